// The object model: classes made by name, operations found by selector
// text (inherited, reaching overrides), arguments converted to the member's
// parameters, and the one-line report for an operation an object lacks.
#include "platform/appkit/NSNotificationCenter.h"
#include "platform/appkit/NSString.h"

#include "platform/base/HXLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace hx::appkit;

namespace {

// The ordered record of member calls. It is static and shared by all tests, and SetUp clears it.
std::vector<std::string>& calls() {
    static std::vector<std::string> c;
    return c;
}

class TestWidget : public NSObject {
    HX_OBJECT(TestWidget, NSObject)
public:
    // The factory sets this default; the test after alloc without init checks it.
    int mSize = 7; // a field default the factory sets
    bool mRefuseInit = false;

    // Returning false makes allocInit answer nil. The answer follows the static gRefuseNextInit.
    bool init() override { return !gRefuseNextInit; }
    void ping() { calls().push_back("ping"); }
    void setSize(int size) {
        mSize = size;
        calls().push_back("setSize " + std::to_string(size));
    }
    // Records origin.x and size.height as ints: NSMakeRect(3, 4, 5, 6) with "hello" gives "place
    // 3,6 hello".
    void placeInText(NSRect r, const char* text) {
        calls().push_back("place " + std::to_string(int(r.origin.x)) + "," +
                          std::to_string(int(r.size.height)) + " " + text);
    }
    // Takes five parameter kinds and returns b * 2, so 21 comes back as the Integer 42.
    int five(id a, int b, double c, bool d, CFStringRef e) {
        calls().push_back("five " + classNameOf(a) + " " + std::to_string(b) + " " +
                          std::to_string(c) + " " + (d ? "YES" : "NO") + " " + utf8String(e));
        return b * 2;
    }
    // The CFStringRef result comes back as an object Value.
    CFStringRef title() const { return CFSTR("knob"); }
    // Virtual, so the "draw" selector registered on TestWidget reaches TestKnob's override.
    virtual void draw() { calls().push_back("TestWidget draw"); }
    // Registered as a class-level operation, so it is reached through performClassSelector and is
    // inherited by TestKnob.
    static bool initiallyAttached() { return true; }

    // A process-wide flag. A test that sets it must reset it, or every later TestWidget build
    // fails.
    static bool gRefuseNextInit;
};
bool TestWidget::gRefuseNextInit = false;

// TestKnob registers no operations of its own; every selector it answers comes from TestWidget.
class TestKnob : public TestWidget {
    HX_OBJECT(TestKnob, TestWidget)
public:
    void draw() override { calls().push_back("TestKnob draw"); }
};

HX_CLASS(TestWidget)
HX_METHOD(TestWidget, "ping", ping)
HX_METHOD(TestWidget, "setSize:", setSize)
HX_METHOD(TestWidget, "placeInRect:text:", placeInText)
HX_METHOD(TestWidget, "a:b:c:d:e:", five)
HX_METHOD(TestWidget, "title", title)
HX_METHOD(TestWidget, "draw", draw)
HX_CLASS_METHOD(TestWidget, "initiallyAttached", initiallyAttached)
HX_CLASS(TestKnob)

class ObjectTest : public ::testing::Test {
protected:
    void SetUp() override { calls().clear(); }
};

} // namespace

TEST_F(ObjectTest, MadeByNameWithFieldDefaultsAndNilForAnUnknownClass) {
    NSObject* o = allocInit("TestKnob");
    ASSERT_NE(o, nullptr);
    // className() reports the class made, not the base where the operations live.
    EXPECT_EQ(o->className(), "TestKnob");
    EXPECT_EQ(objectAs<TestKnob>(o)->mSize, 7);
    o->release();
    // An unknown name gives nullptr at each lookup path rather than failing.
    EXPECT_EQ(classNamed("NoSuchClass"), nullptr);
    EXPECT_EQ(allocInit("NoSuchClass"), nullptr);
    EXPECT_EQ(NSClassFromString(CFSTR("NoSuchClass")), nullptr);
    EXPECT_EQ(NSClassFromString(CFSTR("TestWidget")), classNamed("TestWidget"));
    EXPECT_EQ(utf8String(NSStringFromClass(classNamed("TestWidget"))), "TestWidget");
}

TEST_F(ObjectTest, AnInitAnsweringFalseGivesNil) {
    TestWidget::gRefuseNextInit = true;
    EXPECT_EQ(allocInit("TestWidget"), nullptr);
    TestWidget::gRefuseNextInit = false;
    // The factory alone sets the fields, init not yet run.
    NSObject* o = alloc(classNamed("TestWidget"));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(objectAs<TestWidget>(o)->mSize, 7);
    o->release();
}

TEST_F(ObjectTest, PerformWithZeroOneTwoAndFiveArgumentsAndAResult) {
    NSObject* o = allocInit("TestWidget");
    performSelector(o, "ping");
    // A number object to an int member, read as the readers say.
    performSelector(o, "setSize:", numberWithInt(12).get());
    enum Plain { kNine = 9 };
    // An unscoped enum value converts to the int 9.
    performSelector(o, "setSize:", kNine);
    // The leading number of the text reaches setSize, so "-44 dB" becomes -44, which is also the
    // last size set.
    performSelector(o, "setSize:", CFSTR("-44 dB"));
    performSelector(o, "placeInRect:text:", NSMakeRect(3, 4, 5, 6), "hello");
    // o passes as id and classNameOf reports "TestWidget". std::to_string prints 2.5 as
    // "2.500000", and true is recorded as "YES".
    Value r = performSelector(o, "a:b:c:d:e:", o, 21, 2.5, true, CFSTR("five"));
    EXPECT_EQ(r.kind(), Value::Kind::Integer);
    EXPECT_EQ(r.integer(), 42);
    Value t = performSelector(o, "title");
    EXPECT_TRUE(CFEqual(t.object(), CFSTR("knob")));
    EXPECT_EQ(calls(), (std::vector<std::string>{"ping", "setSize 12", "setSize 9", "setSize -44",
                                                 "place 3,6 hello",
                                                 "five TestWidget 21 2.500000 YES five"}));
    EXPECT_EQ(objectAs<TestWidget>(o)->mSize, -44);
    o->release();
}

TEST_F(ObjectTest, ABaseSelectorReachesTheOverrideAndOperationsAreInherited) {
    NSObject* o = allocInit("TestKnob");
    // ping is registered on TestWidget only, yet the TestKnob object answers it.
    EXPECT_TRUE(o->respondsToSelector("ping"));
    EXPECT_TRUE(respondsToSelector(o, "draw"));
    performSelector(o, "draw");
    performSelector(o, "ping");
    EXPECT_EQ(calls(), (std::vector<std::string>{"TestKnob draw", "ping"}));
    o->release();
}

TEST_F(ObjectTest, AMissingOperationOrAnUntakeableArgumentIsLoggedPerCallAndCallsNothing) {
    NSObject* o = allocInit("TestWidget");
    // Collects the log output from here on, so the later text comparison sees only this test's
    // lines.
    hx::log::Capture log;
    EXPECT_FALSE(respondsToSelector(o, "doKnob:"));
    // The unknown selector yields a none Value. Each call logs its own line, so the two calls give
    // two identical lines.
    Value r = performSelector(o, "doKnob:", o);
    EXPECT_TRUE(r.isNone());
    performSelector(o, "doKnob:", o);
    // A dictionary cannot be an int; a C text cannot be a rectangle; a
    // wrong number of arguments is no operation of the object.
    CFDictionaryRef d = CFDictionaryCreate(nullptr, nullptr, nullptr, 0, nullptr, nullptr);
    // A conversion failure, a wrong argument kind or a wrong argument count each gives the same
    // "does not respond" line as a missing selector.
    performSelector(o, "setSize:", d);
    performSelector(o, "placeInRect:text:", "x", "y");
    performSelector(o, "ping", 1);
    // A CF value is an object of the framework's name for it.
    performSelector(CFSTR("text"), "doKnob:", nullptr);
    CFRelease(d);
    EXPECT_EQ(log.text(), "TestWidget does not respond to doKnob:\n"
                          "TestWidget does not respond to doKnob:\n"
                          "TestWidget does not respond to setSize:\n"
                          "TestWidget does not respond to placeInRect:text:\n"
                          "TestWidget does not respond to ping\n"
                          "NSString does not respond to doKnob:\n");
    // No failed call reached any member.
    EXPECT_TRUE(calls().empty());
    // nil receives everything silently.
    log.clear();
    // A nil receiver is neither logged nor called.
    performSelector(nullptr, "doKnob:", o);
    EXPECT_EQ(log.text(), "");
    o->release();
}

TEST_F(ObjectTest, AClassLevelOperationIsInheritedToo) {
    Class knob = classNamed("TestKnob");
    EXPECT_TRUE(classRespondsToSelector(knob, "initiallyAttached"));
    // Found on TestKnob through its superclass; the static bool result comes back with kind Bool.
    Value v = performClassSelector(knob, "initiallyAttached");
    EXPECT_EQ(v.kind(), Value::Kind::Bool);
    EXPECT_TRUE(v.boolValue());
    // NSObject sits above the class that registers it, so it does not answer.
    EXPECT_FALSE(classRespondsToSelector(classNamed("NSObject"), "initiallyAttached"));
}

TEST_F(ObjectTest, KindOfVersusExactClass) {
    NSObject* o = allocInit("TestKnob");
    Class widget = classNamed("TestWidget");
    Class knob = classNamed("TestKnob");
    // isKindOfClass accepts the class and every superclass; isMemberOfClass accepts the exact
    // class only.
    EXPECT_TRUE(o->isKindOfClass(widget));
    EXPECT_TRUE(o->isKindOfClass(knob));
    EXPECT_TRUE(o->isKindOfClass(classNamed("NSObject")));
    EXPECT_FALSE(o->isMemberOfClass(widget));
    EXPECT_TRUE(o->isMemberOfClass(knob));
    EXPECT_FALSE(isKindOfClass(CFSTR("x"), widget));
    // A C++ object made without the registry has its registered class.
    TestKnob direct;
    EXPECT_EQ(direct.className(), "TestKnob");
    EXPECT_TRUE(direct.isKindOfClass(widget));
    o->release();
}

namespace {
// Not registered itself; the ScopedClass below installs it under the name "TestKnob".
class StandIn : public TestWidget {
public:
    void ping2() { calls().push_back("stand-in ping"); }
};
} // namespace

TEST_F(ObjectTest, AScopedTestClassReplacesThenRestoresARegisteredOne) {
    Class before = classNamed("TestKnob");
    {
        // For the scope's lifetime, "TestKnob" builds a StandIn whose "ping" runs ping2. When the
        // scope ends, the earlier registration comes back, as the later check of the same Class
        // pointer shows.
        ScopedClass scope(
            ClassDef<StandIn>("TestKnob", "TestWidget").method("ping", &StandIn::ping2));
        NSObject* o = allocInit("TestKnob");
        ASSERT_NE(o, nullptr);
        EXPECT_NE(dynamic_cast<StandIn*>(o), nullptr);
        EXPECT_EQ(o->className(), "TestKnob");
        performSelector(o, "ping");
        // setSize: is not in the ClassDef, so it is found on the registered superclass TestWidget.
        performSelector(o, "setSize:", 3); // inherited from the registered superclass
        o->release();
    }
    EXPECT_EQ(classNamed("TestKnob"), before);
    NSObject* o = allocInit("TestKnob");
    EXPECT_EQ(dynamic_cast<StandIn*>(o), nullptr);
    performSelector(o, "ping");
    o->release();
    EXPECT_EQ(calls(), (std::vector<std::string>{"stand-in ping", "setSize 3", "ping"}));
}

TEST_F(ObjectTest, AnObjectInACFDictionaryIsReleasedOnceAndDescribed) {
    NSObject* o = allocInit("TestKnob");
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    // The kCFType value callbacks retain o, so its count goes from 1 to 2.
    CFDictionarySetValue(d, CFSTR("knob"), o);
    EXPECT_EQ(CFGetRetainCount(o), 2);
    EXPECT_TRUE(CFEqual(o, CFDictionaryGetValue(d, CFSTR("knob"))));
    // The dictionary's description includes the object's own, which begins "<TestKnob: 0x"
    // followed by its address.
    CFStringRef desc = CFCopyDescription(d);
    EXPECT_NE(utf8String(desc).find("<TestKnob: 0x"), std::string::npos) << utf8String(desc);
    CFRelease(desc);
    o->release();
    // After the test's own release, the dictionary holds the only reference.
    EXPECT_EQ(CFGetRetainCount(CFDictionaryGetValue(d, CFSTR("knob"))), 1);
    CFRelease(d); // the last reference: freed once (the address sanitizer checks)
}
