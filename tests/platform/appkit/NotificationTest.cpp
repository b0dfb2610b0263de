// The notification centre: synchronous delivery in registration order over
// a snapshot, object filters, removal and addition during delivery, and
// observers destroyed between posts.
#include "platform/appkit/NSNotificationCenter.h"
#include "platform/appkit/NSString.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace hx::appkit;

namespace {

// Each Listener delivery appends one entry here. The list is a function-local static, so all tests
// share it, and SetUp empties it before each test.
std::vector<std::string>& seen() {
    static std::vector<std::string> s;
    return s;
}

// An observer that records every delivery to changed: in seen() and then runs mThen, so a test can
// act from inside a delivery.
class Listener : public NSObject {
    HX_OBJECT(Listener, NSObject)
public:
    std::string mTag;
    std::function<void(NSNotification*)> mThen;
    void changed(NSNotification* n) {
        // Without userInfo the entry is just "tag:name". With it, the "Value" entry is appended
        // after a blank, e.g. "b:EffectChanged 3 dB".
        std::string entry = mTag + ":" + utf8String(n->name());
        if (n->userInfo())
            entry += " " + utf8String(CFDictionaryGetValue(n->userInfo(), CFSTR("Value")));
        seen().push_back(entry);
        // mThen runs after the entry is pushed, so the delivery that removes or adds observers is
        // itself recorded.
        if (mThen) mThen(n);
    }
};
// Registers Listener under its name with "changed:" bound to changed. This is what
// allocInit("Listener") builds and what addObserver's selector text is looked up against.
HX_CLASS(Listener)
HX_METHOD(Listener, "changed:", changed)

Listener* listener(const char* tag) {
    // The caller owns the returned object and must release it.
    auto* l = objectAs<Listener>(allocInit("Listener"));
    l->mTag = tag;
    return l;
}

class NotificationTest : public ::testing::Test {
protected:
    // center is the process-wide default centre, so each test must leave no registrations behind.
    // That is why the tests end by checking observerCount() is zero.
    void SetUp() override { seen().clear(); }
    NSNotificationCenter& center = NSNotificationCenter::defaultCenter();
};

} // namespace

TEST_F(NotificationTest, DeliveredInRegistrationOrderWithAndWithoutUserInfo) {
    Listener* a = listener("a");
    Listener* b = listener("b");
    Listener* c = listener("c");
    // b is registered before a, so b is called first: delivery follows registration order, not
    // creation order. c has a null name, so it hears every name, including "Other".
    center.addObserver(b, "changed:", CFSTR("EffectChanged"), nullptr);
    center.addObserver(a, "changed:", CFSTR("EffectChanged"), nullptr);
    center.addObserver(c, "changed:", nullptr, nullptr); // every name
    const void* k[] = {CFSTR("Value")};
    const void* v[] = {CFSTR("3 dB")};
    CFDictionaryRef info = CFDictionaryCreate(nullptr, k, v, 1, &kCFTypeDictionaryKeyCallBacks,
                                              &kCFTypeDictionaryValueCallBacks);
    // Delivery is synchronous, so all entries exist when postNotificationName returns, and info
    // can be released right after. Only c hears the second post, which carries no userInfo.
    center.postNotificationName(CFSTR("EffectChanged"), nullptr, info);
    center.postNotificationName(CFSTR("Other"), nullptr);
    CFRelease(info);
    EXPECT_EQ(seen(), (std::vector<std::string>{"b:EffectChanged 3 dB", "a:EffectChanged 3 dB",
                                                "c:EffectChanged 3 dB", "c:Other"}));
    // Releasing the listeners alone empties the centre; no removeObserver call is needed.
    a->release();
    b->release();
    c->release();
    EXPECT_EQ(center.observerCount(), 0u);
}

TEST_F(NotificationTest, TheObjectFilterAndRemovalByNameAndObject) {
    Listener* a = listener("a");
    Listener* any = listener("any");
    NSObject* knob1 = allocInit("NSObject");
    NSObject* knob2 = allocInit("NSObject");
    // a hears "Knob" only from knob1; any, with a null object, hears it from every sender.
    center.addObserver(a, "changed:", CFSTR("Knob"), knob1);
    center.addObserver(any, "changed:", CFSTR("Knob"), nullptr);
    // From knob2 only any is called; from knob1 both are called, a first as it was registered
    // first. That gives "any", "a", "any"; after a's removal, the last post adds one more "any".
    center.postNotificationName(CFSTR("Knob"), knob2);
    center.postNotificationName(CFSTR("Knob"), knob1);
    // any was registered with a null object, so a removal naming knob2 matches nothing and any
    // keeps hearing.
    center.removeObserver(any, CFSTR("Knob"), knob2); // no such registration
    center.removeObserver(a, CFSTR("Knob"), knob1);
    center.postNotificationName(CFSTR("Knob"), knob1);
    EXPECT_EQ(seen(), (std::vector<std::string>{"any:Knob", "a:Knob", "any:Knob", "any:Knob"}));
    // With no name or object, every registration of any is dropped.
    center.removeObserver(any);
    EXPECT_EQ(center.observerCount(), 0u);
    for (NSObject* o : {static_cast<NSObject*>(a), static_cast<NSObject*>(any), knob1, knob2})
        o->release();
}

TEST_F(NotificationTest, RemovalAndAdditionDuringDelivery) {
    Listener* a = listener("a");
    Listener* b = listener("b");
    Listener* late = listener("late");
    // Captured by reference and run during a's delivery, before b's turn in the same post.
    a->mThen = [&](NSNotification*) {
        center.removeObserver(b);
        center.addObserver(late, "changed:", CFSTR("N"), nullptr);
    };
    center.addObserver(a, "changed:", CFSTR("N"), nullptr);
    center.addObserver(b, "changed:", CFSTR("N"), nullptr);
    // b, removed mid-post, is not called for the rest of this post. late, added mid-post, waits
    // for the next one.
    center.postNotificationName(CFSTR("N"), nullptr);
    EXPECT_EQ(seen(), (std::vector<std::string>{"a:N"})); // b removed, late waits
    // Cleared so the second post neither removes b again nor adds late a second time.
    a->mThen = nullptr;
    center.postNotificationName(CFSTR("N"), nullptr);
    // The second post calls a, then late (registered after a); b stays removed.
    EXPECT_EQ(seen(), (std::vector<std::string>{"a:N", "a:N", "late:N"}));
    for (Listener* l : {a, b, late})
        l->release();
}

TEST_F(NotificationTest, AnObserverDestroyedBetweenOrDuringPostsIsNotCalled) {
    Listener* a = listener("a");
    Listener* b = listener("b");
    Listener* c = listener("c");
    center.addObserver(a, "changed:", CFSTR("N"), nullptr);
    center.addObserver(b, "changed:", CFSTR("N"), nullptr);
    center.addObserver(c, "changed:", CFSTR("N"), nullptr);
    // This drops b's only reference, and the next post skips it.
    b->release(); // destroyed between posts
    a->mThen = [&](NSNotification*) {
        // c was registered when the post began but is destroyed during a's delivery, and it is not
        // called.
        c->release(); // destroyed during delivery
        c = nullptr;
    };
    center.postNotificationName(CFSTR("N"), nullptr);
    EXPECT_EQ(seen(), (std::vector<std::string>{"a:N"}));
    a->release();
    // With b and c already destroyed, a's release leaves the centre empty.
    EXPECT_EQ(center.observerCount(), 0u);
}
