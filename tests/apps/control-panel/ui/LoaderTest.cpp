// The interface loader and the composite view base: building from
// descriptions (and damaged ones), tags, lookups, passed-down calls and the
// preference convention.
#include "UiFixture.h"

#include "apps/control-panel/ui/QnKnob.h"
#include "apps/control-panel/ui/QnLevelDisplay.h"
#include "apps/control-panel/ui/QnLevelSlider.h"
#include "apps/control-panel/ui/QnToggleButton.h"
#include "apps/control-panel/ui/QnTristateButton.h"

#include "platform/appkit/NSBundle.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"
#include "platform/cf/HXCF.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <filesystem>

using namespace uitest;

namespace {

// A control that records every operation a description reaches it with.
struct RecordingControl : NSControl {
    // Operations are appended in the order the loader calls them, so a test can check the loader's
    // fixed order of keys.
    std::vector<std::string> ops;
    void rec(const std::string& s) { ops.push_back(s); }
    void setTransparentRec(bool t) { rec(std::string("setTransparent:") + (t ? "YES" : "NO")); }
    void setStringRec(CFStringRef s) { rec("setStringValue:" + utf8String(s)); }
    // Only the number of values is recorded, so a two-text Values array appears as "setValues:2".
    void setValuesRec(CFArrayRef v) { rec("setValues:" + std::to_string(CFArrayGetCount(v))); }
    // Min and max are cut to whole numbers in the record, so 10.0 is recorded as "setMaxValue:10".
    void setMinRec(double v) { rec("setMinValue:" + std::to_string(int(v))); }
    void setMaxRec(double v) { rec("setMaxValue:" + std::to_string(int(v))); }
    void setDefaultRec(std::int64_t v) { rec("setDefaultValue:" + std::to_string(v)); }
    void setTicksRec(NSInteger v) { rec("setNumberOfTickMarks:" + std::to_string(v)); }
    void setIndexSizeRec(NSSize s) {
        rec("setIndexSize:" + std::to_string(int(s.width)) + "x" + std::to_string(int(s.height)));
    }
    void setAcceptsRec(bool b) { rec(std::string("setAcceptsMouseEvents:") + (b ? "YES" : "NO")); }
    // Records the picture's name, or "nil" when the loader clears the image.
    void setImageRec(NSImage* i) {
        rec(std::string("setImage:") + (i ? utf8String(i->name()) : "nil"));
    }
    void setPicturesRec(NSImage*, NSImage*, NSImage*) { rec("setPicturesInactive:on:off:"); }
    void configureRec(std::int32_t v) { rec("configure:" + std::to_string(v)); }
    void resetMixerRec(NSInteger v) { rec("resetMixer:" + std::to_string(v)); }
};

// Returns the class definition unregistered, so a caller can add selectors first; the picture test
// adds setPicturesInactive:on:off: this way.
ClassDef<RecordingControl> recordingControl(const char* name) {
    return ClassDef<RecordingControl>(name, "NSControl")
        .method("setTransparent:", &RecordingControl::setTransparentRec)
        .method("setStringValue:", &RecordingControl::setStringRec)
        .method("setValues:", &RecordingControl::setValuesRec)
        .method("setMinValue:", &RecordingControl::setMinRec)
        .method("setMaxValue:", &RecordingControl::setMaxRec)
        .method("setDefaultValue:", &RecordingControl::setDefaultRec)
        .method("setNumberOfTickMarks:", &RecordingControl::setTicksRec)
        .method("setIndexSize:", &RecordingControl::setIndexSizeRec)
        .method("setAcceptsMouseEvents:", &RecordingControl::setAcceptsRec)
        .method("setImage:", &RecordingControl::setImageRec)
        .method("configure:", &RecordingControl::configureRec)
        .method("resetMixer:", &RecordingControl::resetMixerRec);
}

// A control whose creation fails.
struct FailingControl : NSControl {
    // Registered as initWithFrame:. Answering false makes the loader treat the creation as failed;
    // it then logs "Object bad not created" and lists nothing under that name.
    bool initFails(NSRect) { return false; }
};

// An effect engine of the tests' own.
struct TestEngine : NSObject {
    // Stays -1 until initWithTag: runs. The tag test reads it to check the engine's full tag.
    NSInteger mTag = -1;
    id pane = nullptr;
    id delegateSeen = nullptr;
    // Type 2 entries are created through initWithTag:, which receives the full nested tag.
    bool initWithTag(NSInteger t) {
        mTag = t;
        return true;
    }
    NSInteger tag() const { return mTag; }
    void setEffectPane(NSView* p) { pane = p; }
    void setDelegate(id d) { delegateSeen = d; }
};

// A container that records the picture it is given.
struct PictureContainer : QnPopulatedImageView {
    int imageCalls = 0;
    // Starts as a non-null marker, so that reading nullptr afterwards proves setImage: was called
    // with nil and not skipped.
    NSImage* lastImage = reinterpret_cast<NSImage*>(1);
    void setImageRec(NSImage* i) {
        ++imageCalls;
        lastImage = i;
    }
};

// A composite that checks its children saved before it.
struct OrderPane : QnPopulatedImageView {
    bool childrenFirst = false;
    // The base class saves the children first. The check then looks for child 1's decimal-tag key
    // already in the store before this pane adds its own "Mine" entry.
    void savePrefsTo(CFMutableDictionaryRef store) override {
        QnPopulatedImageView::savePrefsTo(store);
        Ref<CFStringRef> childKey = panel::tagKey(objectAs<NSView>(objectWithLocalTag(1))->tag());
        childrenFirst = CFDictionaryContainsKey(store, childKey.get());
        Ref<CFNumberRef> one = numberWithInt(1);
        panel::storePrefs(store, tag(), "Mine", one.get());
    }
};

// A container that records the loader's calls on it, in order.
struct CallsPane : QnPopulatedImageView {
    std::vector<std::string> calls;
    id delegateSeen = nullptr;
    // Records how many objects this pane's own loader had listed at the time. A nonzero count
    // shows that the content was built before initialize ran.
    void initialize() override {
        calls.push_back("initialize with " +
                        std::to_string(CFArrayGetCount(interfaceLoader()->objectsList())));
    }
    // Passes the delegate to the base class so delegate() answers it, then records the call for
    // the order check.
    void setDelegateRec(id d) {
        delegateSeen = d;
        setDelegate(d);
        calls.push_back("setDelegate:");
    }
    void setupNone() { calls.push_back("setup"); }
    void setupOne(id a) { calls.push_back("setup:" + std::to_string(hx::appkit::intValue(a))); }
    void setupTwo(id a, id b) {
        calls.push_back("setup:" + std::to_string(hx::appkit::intValue(a)) + "," +
                        std::to_string(hx::appkit::intValue(b)));
    }
};

// A plain view as a container: no initWithFrame:andTag:.
struct PlainContainer : NSView {
    id delegateSeen = nullptr;
    void setDelegateRec(id d) { delegateSeen = d; }
    // A null name is stored as an empty string.
    void setNameRec(CFStringRef n) { setObjectName(n ? utf8String(n) : std::string()); }
};

// Each ScopedClass registers its class for the life of the fixture, so descriptions can name these
// classes.
struct LoaderTest : UiFixture {
    LoaderTest()
        : recording(recordingControl("RecordingControl")),
          failing(ClassDef<FailingControl>("FailingControl", "NSControl")
                      .method("initWithFrame:", &FailingControl::initFails)),
          engine(ClassDef<TestEngine>("TestEngine", "NSObject")
                     .method("initWithTag:", &TestEngine::initWithTag)
                     .method("tag", &TestEngine::tag)
                     .method("setEffectPane:", &TestEngine::setEffectPane)
                     .method("setDelegate:", &TestEngine::setDelegate)),
          pictureContainer(ClassDef<PictureContainer>("PictureContainer", "QnPopulatedImageView")
                               .method("setImage:", &PictureContainer::setImageRec)),
          orderPane(ClassDef<OrderPane>("OrderPane", "QnPopulatedImageView")),
          callsPane(ClassDef<CallsPane>("CallsPane", "QnPopulatedImageView")
                        .method("setDelegate:", &CallsPane::setDelegateRec)
                        .method("setup", &CallsPane::setupNone)
                        .method("setup:", &CallsPane::setupOne)
                        .method("setup:with:", &CallsPane::setupTwo)),
          detachedPane(ClassDef<QnPopulatedImageView>("DetachedPane", "QnPopulatedImageView")
                           .classMethod(
                               "initiallyAttached", +[] { return false; })),
          plainContainer(ClassDef<PlainContainer>("PlainContainer", "NSView")
                             .method("setDelegate:", &PlainContainer::setDelegateRec)
                             .method("setObjectName:", &PlainContainer::setNameRec)) {}
    // Looks only in the fixture loader's own list, which holds top-level entries. Children of a
    // container are found through that container.
    id listed(const char* name) {
        Ref<CFStringRef> n = stringWithUTF8(name);
        return loader->objectNamed(n.get());
    }
    ScopedClass recording, failing, engine, pictureContainer, orderPane, callsPane, detachedPane,
        plainContainer;
};

// A Type 1 (control) entry. Any extra keys are passed in as raw plist text in more.
std::string control(const std::string& cls, const std::string& name, const std::string& more = "") {
    return "<dict><key>Type</key><integer>1</integer><key>Class</key><string>" + cls +
           "</string><key>Name</key><string>" + name + "</string>" + more + "</dict>";
}
// No Type key is written, and the loader takes an entry without Type to be a container.
std::string container(const std::string& cls, const std::string& name,
                      const std::string& more = "") {
    return "<dict><key>Class</key><string>" + cls + "</string><key>Name</key><string>" + name +
           "</string>" + more + "</dict>";
}
std::string key(const std::string& k, const std::string& v) {
    return "<key>" + k + "</key>" + v;
}
std::string integer(long v) {
    return "<integer>" + std::to_string(v) + "</integer>";
}
std::string text(const std::string& s) {
    return "<string>" + s + "</string>";
}

TEST_F(LoaderTest, AnEntryWithoutTypeIsAContainerAndTypeSevenIsSkippedSilently) {
    // Type 7 is neither a control nor a container. The entry is skipped without a log line, so
    // only "pane" is listed.
    load(description(container("QnPopulatedImageView", "pane") +
                     control("QnKnob", "seven", key("Type", integer(7)))));
    EXPECT_NE(objectAs<QnPopulatedImageView>(listed("pane")), nullptr);
    EXPECT_EQ(listed("seven"), nullptr);
    EXPECT_EQ(CFArrayGetCount(loader->objectsList()), 1);
    EXPECT_EQ(logText(), "");
}

TEST_F(LoaderTest, AnUnknownClassStopsItsOwnDescriptionOnly) {
    // The unknown k2 ends the pane's content at that point, so k3 and k4 are never built even
    // though their class exists.
    const std::string inner = control("QnKnob", "k1") + control("NoSuchClass", "k2") +
                              control("QnKnob", "k3") + control("QnKnob", "k4");
    load(description(
        container("QnPopulatedImageView", "pane", key("Content", "<array>" + inner + "</array>")) +
        control("QnKnob", "after")));
    auto* pane = objectAs<QnPopulatedImageView>(listed("pane"));
    ASSERT_NE(pane, nullptr);
    EXPECT_EQ(CFArrayGetCount(pane->interfaceLoader()->objectsList()), 1) << "only k1";
    EXPECT_EQ(pane->subviews().size(), 1u);
    EXPECT_NE(listed("after"), nullptr) << "the outer description goes on";
    EXPECT_EQ(logCount("Class NoSuchClass does not exist"), 1);
}

TEST_F(LoaderTest, AFailedCreationIsLoggedAndTheNextEntryBuilt) {
    // The third entry asks for Type 2 creation from QnKnob, which has no initWithTag:. Both
    // failures are logged, and the entries after each failure are still built.
    load(description(
        control("FailingControl", "bad") + control("QnKnob", "good") +
        "<dict><key>Type</key><integer>2</integer><key>Class</key><string>QnKnob</string>"
        "<key>Name</key><string>noEngine</string></dict>" +
        control("QnKnob", "last")));
    EXPECT_EQ(logCount("Object bad not created"), 1);
    EXPECT_EQ(logCount("Object noEngine not created"), 1) << "a class lacking its type's creation";
    EXPECT_NE(listed("good"), nullptr);
    EXPECT_NE(listed("last"), nullptr);
    EXPECT_EQ(listed("bad"), nullptr);
}

TEST_F(LoaderTest, KeysReachARecordingClassInOrder) {
    load(description(control(
        "RecordingControl", "rec",
        key("Active", "<false/>") + key("String", text("hello")) +
            key("Init", "<dict><key>Selector</key><string>configure:</string><key>Argument</key>"
                        "<integer>9</integer></dict>") +
            key("IndexSize",
                "<dict><key>width</key><real>12</real><key>height</key><real>7</real></dict>") +
            key("Range",
                "<dict><key>Ticks</key><integer>11</integer><key>Default</key><integer>5</integer>"
                "<key>Max</key><real>10</real><key>Min</key><real>0</real><key>Values</key>"
                "<array><string>a</string><string>b</string></array></dict>") +
            key("Picture", text("Peak")))));
    auto* rec = objectAs<RecordingControl>(listed("rec"));
    ASSERT_NE(rec, nullptr);
    // The order is set by the loader, not by the description. The Range keys are written as Ticks,
    // Default, Max, Min, Values, but are applied as values, min, max, default, ticks. Picture
    // comes last.
    const std::vector<std::string> want = {"setTransparent:NO",    "setAcceptsMouseEvents:NO",
                                           "setStringValue:hello", "configure:9",
                                           "setIndexSize:12x7",    "setValues:2",
                                           "setMinValue:0",        "setMaxValue:10",
                                           "setDefaultValue:5",    "setNumberOfTickMarks:11",
                                           "setImage:Peak"};
    EXPECT_EQ(rec->ops, want) << "no \"Transparent\": NO applied; Range members in order";
}

TEST_F(LoaderTest, PicturesNeedAllThreeAndAContainerWithoutPictureIsCleared) {
    // A 4 by 4 fully painted picture under a test name. It is unregistered at the end so other
    // tests do not see it.
    registerPicture("LoaderTestPic", NSMakeSize(4, 4),
                    [](cairo_t* cr, NSSize) { cairo_paint(cr); });
    ScopedClass pictureButton(
        recordingControl("PictureButton")
            .method("setPicturesInactive:on:off:", &RecordingControl::setPicturesRec));
    load(description(control("PictureButton", "missingOff",
                             key("InactivePicture", text("LoaderTestPic")) +
                                 key("OnPicture", text("LoaderTestPic")) +
                                 key("OffPicture", text("NoSuchPicture")) +
                                 key("Picture", text("LoaderTestPic"))) +
                     control("PictureButton", "allThree",
                             key("InactivePicture", text("LoaderTestPic")) +
                                 key("OnPicture", text("LoaderTestPic")) +
                                 key("OffPicture", text("LoaderTestPic"))) +
                     container("PictureContainer", "bare")));
    auto* missing = objectAs<RecordingControl>(listed("missingOff"));
    auto* all = objectAs<RecordingControl>(listed("allThree"));
    ASSERT_TRUE(missing && all);
    // One of the three pictures is missing, so setPicturesInactive:on:off: is not called. The
    // plain Picture key that follows is not tried either.
    EXPECT_EQ(missing->ops, std::vector<std::string>{"setTransparent:NO"})
        << "no pictures, Picture not tried";
    EXPECT_EQ(all->ops.back(), "setPicturesInactive:on:off:");
    auto* bare = objectAs<PictureContainer>(listed("bare"));
    ASSERT_NE(bare, nullptr);
    // The container had no Picture key, yet it got exactly one setImage: call, with nil.
    EXPECT_EQ(bare->imageCalls, 1);
    EXPECT_EQ(bare->lastImage, nullptr) << "image cleared";
    unregisterPicture("LoaderTestPic");
}

TEST_F(LoaderTest, WithoutAParentFramesAreEmptyAndNothingIsAttached) {
    // With a null parent view, frames are left empty and nothing is attached, but the entries are
    // still listed and tagged.
    loader->loadContentInView(description(control("QnKnob", "k", key("Tag", integer(2))) +
                                          container("QnPopulatedImageView", "p")),
                              nullptr);
    auto* k = objectAs<QnKnob>(listed("k"));
    auto* p = objectAs<QnPopulatedImageView>(listed("p"));
    ASSERT_TRUE(k && p);
    EXPECT_EQ(k->frame(), NSZeroRect);
    EXPECT_EQ(p->frame(), NSZeroRect);
    EXPECT_EQ(k->superview(), nullptr);
    EXPECT_EQ(p->superview(), nullptr);
    // The fixture loader's tag is 1, so local tag 2 becomes 2 + 32 × 1 = 34.
    EXPECT_EQ(k->tag(), 2 + 32);
}

TEST_F(LoaderTest, ASecondLoadReplacesTheList) {
    load(description(control("QnKnob", "first")));
    auto* first = objectAs<QnKnob>(listed("first"));
    ASSERT_NE(first, nullptr);
    load(description(control("QnKnob", "second")));
    // The second load replaces the list, so "first" can no longer be found by name.
    EXPECT_EQ(listed("first"), nullptr);
    EXPECT_NE(listed("second"), nullptr);
    // The view from the first load is not removed from the window.
    EXPECT_EQ(first->superview(), window->contentView()) << "still in the view tree";
}

TEST_F(LoaderTest, TheListIsPrintedToStandardErrorNamesAndClasses) {
    load(description(control("QnKnob", "firstKnob") + control("QnPanSlider", "somePan")));
    testing::internal::CaptureStderr();
    // dumpList writes to standard error, captured here, and nothing to the log.
    loader->dumpList();
    const std::string printed = testing::internal::GetCapturedStderr();
    for (const char* text : {"firstKnob", "QnKnob", "somePan", "QnPanSlider"})
        EXPECT_NE(printed.find(text), std::string::npos) << text << " in:\n" << printed;
    EXPECT_EQ(logText(), "") << "stderr only, not the system log";
}

TEST_F(LoaderTest, TagsNestInBaseThirtyTwoAndAnEngineIsListedNotAttached) {
    const std::string engineEntry =
        "<dict><key>Type</key><integer>2</integer><key>Class</key><string>TestEngine</string>"
        "<key>Name</key><string>engine</string><key>Tag</key><integer>5</integer></dict>";
    load(description(container(
        "QnPopulatedImageView", "top",
        key("Tag", integer(3)) +
            key("Content", "<array>" +
                               container("QnPopulatedImageView", "pane",
                                         key("Tag", integer(4)) +
                                             key("Content", "<array>" + engineEntry + "</array>")) +
                               "</array>"))));
    auto* top = objectAs<QnPopulatedImageView>(listed("top"));
    ASSERT_NE(top, nullptr);
    // Worked through: top is 3 + 32 × 1 = 35, the pane is 4 + 32 × 35 = 1124, and the engine is 5
    // + 32 × 1124 = 35973.
    EXPECT_EQ(top->tag(), 35);
    Ref<CFStringRef> paneName = stringWithUTF8("pane"), engineName = stringWithUTF8("engine");
    auto* pane = objectAs<QnPopulatedImageView>(top->objectWithNameText(paneName.get()));
    ASSERT_NE(pane, nullptr);
    EXPECT_EQ(pane->tag(), 1124);
    auto* e = objectAs<TestEngine>(pane->objectWithNameText(engineName.get()));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->mTag, 35973);
    EXPECT_EQ(e->pane, static_cast<id>(pane)) << "its effect pane";
    // The engine is not a view, so the pane has no subviews even though its lookups find the
    // engine.
    EXPECT_EQ(pane->subviews().size(), 0u) << "never attached";
    EXPECT_EQ(pane->objectWithLocalTag(5), static_cast<id>(e));
    EXPECT_EQ(pane->objectWithTag(35973), static_cast<id>(e));
}

TEST_F(LoaderTest, AContainerGetsItsDelegateContentInitializeAndInitInOrder) {
    const std::string engineEntry =
        "<dict><key>Type</key><integer>2</integer><key>Class</key><string>TestEngine</string>"
        "<key>Name</key><string>engine</string></dict>";
    // Chooses the Init selector by the arguments given: none gives setup, Argument alone gives
    // setup:, and Argument2 gives setup:with:.
    auto init = [](const std::string& args) {
        return key("Init",
                   "<dict><key>Selector</key><string>" +
                       std::string(args.empty()                                  ? "setup"
                                   : args.find("Argument2") == std::string::npos ? "setup:"
                                                                                 : "setup:with:") +
                       "</string>" + args + "</dict>");
    };
    loader->setDelegate(controller.get());
    load(description(
        container("CallsPane", "none",
                  key("Content", "<array>" + engineEntry + control("QnKnob", "k") + "</array>") +
                      init("")) +
        container("CallsPane", "one", init(key("Argument", integer(4)))) +
        container("CallsPane", "two",
                  init(key("Argument", integer(4)) + key("Argument2", integer(9))))));
    auto* none = objectAs<CallsPane>(listed("none"));
    auto* one = objectAs<CallsPane>(listed("one"));
    auto* two = objectAs<CallsPane>(listed("two"));
    ASSERT_TRUE(none && one && two);
    // Expected order: setDelegate: first, then initialize once the engine and knob exist (count
    // 2), then the Init selector.
    EXPECT_EQ(none->calls, (std::vector<std::string>{"setDelegate:", "initialize with 2", "setup"}))
        << "initialize once the children exist, then Init without an argument";
    EXPECT_EQ(one->calls,
              (std::vector<std::string>{"setDelegate:", "initialize with 0", "setup:4"}));
    EXPECT_EQ(two->calls,
              (std::vector<std::string>{"setDelegate:", "initialize with 0", "setup:4,9"}));
    EXPECT_EQ(none->delegateSeen, static_cast<id>(controller.get()));
    Ref<CFStringRef> engineName = stringWithUTF8("engine");
    auto* e = objectAs<TestEngine>(none->objectWithNameText(engineName.get()));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->delegateSeen, static_cast<id>(controller.get()))
        << "the container's loader hands its delegate on";
    // The knob's target is still null, because the delegate is passed to containers and engines
    // but not to controls.
    auto* k = objectAs<QnKnob>(find<NSView>("none/k"));
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->target(), nullptr) << "a control gets no delegate";
}

TEST_F(LoaderTest, AClassAnsweringNoToInitiallyAttachedIsBuiltDetached) {
    load(description(container("DetachedPane", "pane",
                               key("Content", "<array>" + control("QnKnob", "k") + "</array>")) +
                     container("QnPopulatedImageView", "attached")));
    auto* pane = objectAs<QnPopulatedImageView>(listed("pane"));
    ASSERT_NE(pane, nullptr);
    // The detached pane has no superview, yet its knob is built inside it.
    EXPECT_EQ(pane->superview(), nullptr) << "its owner attaches it";
    Ref<CFStringRef> k = stringWithUTF8("k");
    auto* knob = objectAs<QnKnob>(pane->objectWithNameText(k.get()));
    ASSERT_NE(knob, nullptr);
    EXPECT_EQ(knob->superview(), static_cast<NSView*>(pane)) << "its content is built";
    EXPECT_EQ(objectAs<NSView>(listed("attached"))->superview(), window->contentView());
}

TEST_F(LoaderTest, AContainerWithoutInitWithFrameAndTagIsMadeWithInitWithFrameAndSetTag) {
    loader->setDelegate(controller.get());
    load(description(container(
        "PlainContainer", "plain",
        key("Tag", integer(6)) +
            key("Size",
                "<dict><key>x</key><real>5</real><key>y</key><real>7</real>"
                "<key>width</key><real>50</real><key>height</key><real>30</real></dict>"))));
    auto* plain = objectAs<PlainContainer>(listed("plain"));
    ASSERT_NE(plain, nullptr);
    // Without initWithFrame:andTag:, the container is made with initWithFrame: and given tag 6 +
    // 32 by setTag:. It also gets its name, delegate and parent.
    EXPECT_EQ(plain->tag(), 6 + 32);
    EXPECT_EQ(plain->frame(), NSMakeRect(5, 7, 50, 30));
    EXPECT_EQ(plain->objectName(), "plain");
    EXPECT_EQ(plain->delegateSeen, static_cast<id>(controller.get()));
    EXPECT_EQ(plain->superview(), window->contentView());
}

TEST_F(LoaderTest, AHugeSizeCostsOnlyWhatShowsInTheWindow) {
    // 16,384 points a side would be a 1 GiB picture, 90,000 one past any
    // size the framework keeps, 99,999 x 3 one past the longest side a
    // surface can have; each paints about the window, and the window goes
    // on drawing.
    struct Row {
        const char* cls;
        double width, height;
        const char* picture;
    } rows[] = {{"QnSimpleImage", 16384, 16384, "BARmeter_act"},
                {"QnBigEffectKnob", 90000, 90000, "Dial-L2_700"},
                {"QnSimpleImage", 99999, 3, "Feder_mizo_act"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.cls);
        // x and y of −size/2 + 200 put each huge view's centre at point (200, 200).
        auto number = [](double v) { return "<real>" + std::to_string(v) + "</real>"; };
        const std::size_t before = picturePaintedPixels();
        load(description(control(
            r.cls, "huge",
            key("Picture", text(r.picture)) +
                key("Size", "<dict><key>x</key>" + number(-r.width / 2 + 200) + "<key>y</key>" +
                                number(-r.height / 2 + 200) + "<key>width</key>" + number(r.width) +
                                "<key>height</key>" + number(r.height) + "</dict>"))));
        // The painting is bounded by the visible area, not by the view's declared size.
        EXPECT_LE(picturePaintedPixels() - before, std::size_t(2 * 441 * 401));
        EXPECT_LE(pictureCacheBytes(), pictureCacheByteLimit());
        auto* v = objectAs<NSView>(listed("huge"));
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(differsFromPicture(v, r.picture), 0);
        EXPECT_EQ(cairo_status(window->canvas().context().cairo()), CAIRO_STATUS_SUCCESS)
            << "the window draws on";
        // Removed so the next row starts without the previous huge view in the window.
        v->removeFromSuperview();
    }
}

TEST_F(LoaderTest, AKnobRangeOfElevenTextsWithDefaultFive) {
    std::string values;
    for (int i = 0; i <= 10; ++i)
        values += text("t" + std::to_string(i));
    load(description(
        control("QnKnob", "knob",
                key("Target", integer(0)) + key("Action", text("act:")) +
                    key("Range", "<dict><key>Values</key><array>" + values +
                                     "</array><key>Default</key><integer>5</integer></dict>"))));
    auto* k = objectAs<QnKnob>(listed("knob"));
    ASSERT_NE(k, nullptr);
    // Default 5 picks index 5 of t0 to t10, which is "t5". The eleven texts give min 0, max 10 and
    // 11 tick marks.
    EXPECT_EQ(k->stringValueText(), "t5") << "the sixth text";
    EXPECT_EQ(utf8String(k->cell()->stringValue().get()), "t5");
    EXPECT_EQ(k->minValue(), 0);
    EXPECT_EQ(k->maxValue(), 10);
    EXPECT_EQ(k->sliderCell()->numberOfTickMarks(), 11);
    // Target 0 is the application delegate, the fixture's controller. Applying the range fires
    // act: exactly once.
    EXPECT_EQ(controller->calls.size(), 1u) << "one action";
}

// A "Tag" that is given but is no whole number within 0-31 skips its
// entry with one line: a NaN or a huge one would otherwise be read as 0
// (a tab's first pane), a boolean as 1, 2.5 as 2. A whole real is a tag.
TEST_F(LoaderTest, ATagThatIsNoWholeNumberWithinTheRangeSkipsItsEntry) {
    struct Row {
        const char* name;
        Ref<CFTypeRef> tag;
        bool built;
    };
    // Each row is a Tag value and whether the entry is built. Only the whole real 31.0 is
    // accepted; the rest are rejected with one log line.
    const Row rows[] = {
        {"NaN", Ref<CFTypeRef>::retained(numberWithDouble(std::nan("")).get()), false},
        {"1e30", Ref<CFTypeRef>::retained(numberWithDouble(1e30).get()), false},
        {"true", Ref<CFTypeRef>::retained(kCFBooleanTrue), false},
        {"2.5", Ref<CFTypeRef>::retained(numberWithDouble(2.5).get()), false},
        {"32", Ref<CFTypeRef>::retained(numberWithInt(32).get()), false},
        {"-1", Ref<CFTypeRef>::retained(numberWithInt(-1).get()), false},
        {"31.0", Ref<CFTypeRef>::retained(numberWithDouble(31.0).get()), true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        for (bool isControl : {true, false}) {
            // Each row is tried on a control and on a container, each followed by "next" to show
            // that loading goes on after a rejected tag.
            Ref<CFArrayRef> parsed =
                description(isControl ? control("QnKnob", "tagged") + control("QnKnob", "next")
                                      : container("QnPopulatedImageView", "tagged") +
                                            control("QnKnob", "next"));
            Ref<CFMutableArrayRef> content(CFArrayCreateMutableCopy(nullptr, 0, parsed.get()));
            Ref<CFMutableDictionaryRef> entry(CFDictionaryCreateMutableCopy(
                nullptr, 0, static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(parsed.get(), 0))));
            // The Tag is put into a mutable copy of the parsed entry as a CF object, so NaN, a
            // boolean and the other values reach the loader exactly as they are.
            CFDictionarySetValue(entry.get(), CFSTR("Tag"), r.tag.get());
            CFArraySetValueAtIndex(content.get(), 0, entry.get());
            // Cleared on each pass, so the log counts below are per load.
            log.clear();
            load(content.get());
            auto* tagged = objectAs<NSView>(listed("tagged"));
            EXPECT_EQ(tagged != nullptr, r.built) << isControl;
            if (tagged) {
                // The accepted 31.0 becomes 31 + 32 × the loader's tag.
                EXPECT_EQ(tagged->tag(), 31 + 32 * loader->tag());
            }
            EXPECT_NE(listed("next"), nullptr) << "the next entry is built";
            EXPECT_EQ(logCount("lies outside 0-31 or is no whole number; entry not built"),
                      r.built ? 0 : 1)
                << logText();
            EXPECT_EQ(logCount("has the wrong type"), 0) << logText();
        }
    }
}

// The loader holds what an "Init" hands over: the objects keep it without
// holding it (a delegate, a target), and the description it came from is
// released when the load returns.
TEST_F(LoaderTest, InitArgumentsOutliveTheDescriptionTheyCameFrom) {
    Ref<CFArrayRef> content = description(
        container("QnPopulatedImageView", "pane",
                  key("Init", "<dict><key>Selector</key><string>setDelegate:</string>"
                              "<key>Argument</key><string>x</string></dict>") +
                      key("Content", "<array>" +
                                         control("QnKnob", "knob",
                                                 key("Action", text("doKnob:")) +
                                                     key("Init", "<dict><key>Selector</key>"
                                                                 "<string>setTarget:</string>"
                                                                 "<key>Argument</key><string>y"
                                                                 "</string></dict>")) +
                                         "</array>")));
    auto argumentOf = [](CFDictionaryRef entry) {
        auto init = static_cast<CFDictionaryRef>(CFDictionaryGetValue(entry, CFSTR("Init")));
        // Retains the argument, so the test still holds it after the description is released.
        return Ref<CFTypeRef>::retained(CFDictionaryGetValue(init, CFSTR("Argument")));
    };
    auto paneEntry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(content.get(), 0));
    auto knobEntry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(
        static_cast<CFArrayRef>(CFDictionaryGetValue(paneEntry, CFSTR("Content"))), 0));
    // Held here too, so their counts can be read once the description is gone.
    Ref<CFTypeRef> x = argumentOf(paneEntry), y = argumentOf(knobEntry);
    load(content.get());
    // Releases the test's own hold on the description before the counts below are checked.
    content.reset();
    auto* pane = objectAs<QnPopulatedImageView>(listed("pane"));
    ASSERT_NE(pane, nullptr);
    auto* knob = objectAs<NSControl>(pane->objectWithNameText(CFSTR("knob")));
    ASSERT_NE(knob, nullptr);
    EXPECT_EQ(pane->delegate(), x.get());
    EXPECT_EQ(knob->target(), y.get());
    // A count of 2 means the argument is held by this test and by one loader. The pane, which
    // keeps it as its delegate, adds no hold of its own.
    EXPECT_EQ(CFGetRetainCount(x.get()), 2) << "here and in the pane's loader";
    EXPECT_EQ(CFGetRetainCount(y.get()), 2) << "here and in the knob's loader";
}

// "Picture" goes to a control's setImage: only when its class offers it.
TEST_F(LoaderTest, APictureGoesToAControlOnlyWhenItsClassTakesOne) {
    // PlainContainer registers no setImage:, but its Picture key is still passed over without a
    // "does not respond" line.
    load(description(control("PlainContainer", "plain", key("Picture", text("Peak"))) +
                     control("RecordingControl", "rec", key("Picture", text("Peak")))));
    EXPECT_NE(listed("plain"), nullptr);
    EXPECT_EQ(logCount("does not respond to setImage:"), 0) << logText();
    auto* rec = static_cast<RecordingControl*>(objectAs<NSControl>(listed("rec")));
    ASSERT_NE(rec, nullptr);
    EXPECT_NE(std::find(rec->ops.begin(), rec->ops.end(), "setImage:Peak"), rec->ops.end());
}

struct DamageRow {
    const char* name;
    std::string entries;
    const char* line;  // the line it logs
    const char* built; // a name that must be listed afterwards (or "")
};

TEST_F(LoaderTest, EachDamagedDescriptionLogsItsLine) {
    // Built from the inside out: level0 holds the leaf and level8 is outermost, giving nine nested
    // containers plus the leaf.
    std::string deep = control("QnKnob", "leaf");
    for (int i = 0; i < 9; ++i)
        deep = container("QnPopulatedImageView", "level" + std::to_string(i),
                         key("Content", "<array>" + deep + "</array>"));
    // Each row is a damaged description, the log line it must produce once, and a name that must
    // still be listed afterwards (an empty name skips that check).
    const DamageRow rows[] = {
        {"Type of the wrong type", container("QnPopulatedImageView", "p", key("Type", text("1"))),
         "Key Type of p has the wrong type", "p"},
        {"Class of the wrong type",
         "<dict><key>Class</key><integer>5</integer></dict>" + control("QnKnob", "x"),
         "Class 5 does not exist", ""},
        {"tag 40", control("QnKnob", "t40", key("Tag", integer(40))) + control("QnKnob", "next"),
         "Tag 40 of t40 lies outside 0-31 or is no whole number", "next"},
        {"huge Size",
         control("QnKnob", "big",
                 key("Size", "<dict><key>x</key><real>1e9</real>"
                             "<key>width</key><real>40</real></dict>")),
         "Size of big is not finite or beyond 100000", "big"},
        {"deep Content", deep, "lies deeper than 8 levels", "level8"},
        {"Target 2", control("QnKnob", "tg", key("Target", integer(2))),
         "Target 2 of tg names no receiver", "tg"},
        {"String of the wrong type", control("QnLabel", "s", key("String", integer(3))),
         "Key String of s has the wrong type", "s"},
        {"Init the class does not offer",
         control("QnKnob", "i",
                 key("Init", "<dict><key>Selector</key><string>noSuch:</string>"
                             "<key>Argument</key><integer>1</integer></dict>")),
         "QnKnob does not respond to noSuch:", "i"},
        {"Init argument the operation cannot take",
         control("QnKnob", "a",
                 key("Init", "<dict><key>Selector</key><string>setCurValue:</string>"
                             "<key>Argument</key><dict/></dict>")),
         "QnKnob does not respond to setCurValue:", "a"},
        {"MenuItems holding a number",
         control("NSPopUpButton", "m", key("MenuItems", "<array><integer>1</integer></array>")),
         "addItemsWithTitles: of m cannot take its argument", "m"},
        {"a key the class does not offer", control("QnKnob", "ms", key("MenuItems", "<array/>")),
         "QnKnob does not respond to addItemsWithTitles:", "ms"},
        {"entry of another type", "<string>x</string>" + control("QnKnob", "afterString"),
         "Entry 0 of the description is no dictionary", "afterString"},
    };
    for (const DamageRow& r : rows) {
        SCOPED_TRACE(r.name);
        log.clear();
        load(description(r.entries));
        EXPECT_EQ(logCount(r.line), 1) << logText();
        // An empty built name means no lookup is checked for that row.
        if (*r.built) {
            Ref<CFStringRef> n = stringWithUTF8(r.built);
            bool found = loader->objectNamed(n.get()) != nullptr;
            // The deepest built container is found by walking down.
            if (!found && std::string(r.built) == "level8") {
                auto* v = objectAs<QnPopulatedImageView>(listed("level8"));
                found = v != nullptr;
            }
            EXPECT_TRUE(found) << r.built;
        }
    }
    // The too-deep description built levels 8 down to 0 but not the leaf.
    load(description(deep));
    auto* p = objectAs<QnPopulatedImageView>(listed("level8"));
    for (int level = 7; p && level >= 0; --level) {
        Ref<CFStringRef> n = stringWithUTF8("level" + std::to_string(level));
        p = objectAs<QnPopulatedImageView>(p->objectWithNameText(n.get()));
        ASSERT_NE(p, nullptr) << level;
    }
    Ref<CFStringRef> leaf = stringWithUTF8("leaf");
    ASSERT_NE(p, nullptr);
    // The leaf sits below the depth limit, so level0 is built but empty.
    EXPECT_EQ(p->objectWithNameText(leaf.get()), nullptr);
}

TEST_F(LoaderTest, TargetOneIsTheParentAndAnAbsentDelegateIsNoTarget) {
    // Clears the application delegate, so Target 0 resolves to no receiver.
    NSApp->setDelegate(nullptr);
    load(description(container(
        "QnPopulatedImageView", "pane",
        key("Content", "<array>" + control("QnKnob", "toParent", key("Target", integer(1))) +
                           control("QnKnob", "toDelegate",
                                   key("Target", integer(0)) + key("Action", text("act:"))) +
                           "</array>"))));
    auto* pane = objectAs<QnPopulatedImageView>(listed("pane"));
    ASSERT_NE(pane, nullptr);
    Ref<CFStringRef> a = stringWithUTF8("toParent"), b = stringWithUTF8("toDelegate");
    // Target 1 makes the containing pane the knob's target.
    EXPECT_EQ(objectAs<QnKnob>(pane->objectWithNameText(a.get()))->target(), static_cast<id>(pane));
    auto* k = objectAs<QnKnob>(pane->objectWithNameText(b.get()));
    EXPECT_EQ(k->target(), nullptr);
    // With no target, the value change's action goes nowhere and the controller records nothing.
    k->setCurValue(3); // an absent target: nothing happens
    EXPECT_TRUE(controller->calls.empty());
}

TEST_F(LoaderTest, ADescriptionFileComesFromTheBundleAndAMissingOneDoesNothing) {
    hx::test::TempRoot root;
    // TempRoot maps the application path into a temporary tree, where a minimal bundle with an
    // Info.plist and one resource description is written.
    const std::string app = hx::path::map("/Applications/HX5100 Views.app");
    std::filesystem::create_directories(app + "/Contents/Resources");
    std::ofstream(app + "/Contents/Info.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
           "<string>com.korvex.hx5100.views.test</string></dict></plist>";
    std::ofstream(app + "/Contents/Resources/HX5100Controls.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><array>" + control("QnKnob", "fromFile") +
               "</array></plist>";
    CFBundleRef cf = hx::cf::registerBundle("/Applications/HX5100 Views.app");
    ASSERT_NE(cf, nullptr);
    setMainBundle(cf);
    // The description is named without its extension and looked up in the main bundle's resources.
    loader->loadContentFileInView(CFSTR("HX5100Controls"), window->contentView());
    EXPECT_NE(listed("fromFile"), nullptr);
    log.clear();
    // A name with no file behind it builds nothing, removes nothing and logs nothing.
    loader->loadContentFileInView(CFSTR("HX5100Missing"), window->contentView());
    EXPECT_NE(listed("fromFile"), nullptr) << "a missing file does nothing";
    EXPECT_EQ(logText(), "");
    // Resets the main bundle so later tests do not load from this temporary one.
    setMainBundle(nullptr);
}

// ---- The composite base

TEST_F(LoaderTest, LookupsFindTheFirstOfTwoChildrenOfOneLocalTag) {
    load(description(container(
        "QnPopulatedImageView", "pane",
        key("Tag", integer(2)) +
            key("Content", "<array>" + control("QnKnob", "one", key("Tag", integer(3))) +
                               control("QnKnob", "two", key("Tag", integer(3))) + "</array>"))));
    auto* pane = objectAs<QnPopulatedImageView>(listed("pane"));
    ASSERT_NE(pane, nullptr);
    auto* one = objectAs<QnKnob>(pane->objectWithLocalTag(3));
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->objectName(), "one");
    // The pane is 2 + 32 × 1 = 34, so both children with local tag 3 get 3 + 32 × 34. Lookups by
    // either kind of tag answer the first child, "one".
    EXPECT_EQ(one->tag(), 3 + 32 * 34);
    EXPECT_EQ(utf8String(pane->nameOfObjectWithLocalTag(3)), "one");
    EXPECT_EQ(pane->objectWithTag(3 + 32 * 34), static_cast<id>(one));
    EXPECT_EQ(pane->objectWithLocalTag(4), nullptr);
}

TEST_F(LoaderTest, EnablingPassesDownAndOnlyAContentBuiltViewChangesItself) {
    Ref<QnPopulatedImageView*> byTag(new QnPopulatedImageView());
    // A view created by tag passes setEnabled: down to its children but keeps its own enabled
    // state.
    byTag->initWithFrameAndTag(NSMakeRect(0, 0, 100, 100), 2);
    byTag->addContentAtDepth(description(control("QnKnob", "k")), 1);
    byTag->setEnabled(false);
    EXPECT_TRUE(byTag->isEnabled()) << "keeps its own state";
    Ref<CFStringRef> k = stringWithUTF8("k");
    EXPECT_FALSE(objectAs<QnKnob>(byTag->objectWithNameText(k.get()))->isEnabled());

    Ref<QnPopulatedImageView*> byContent(new QnPopulatedImageView());
    byContent->initWithFrameAndContent(NSMakeRect(0, 0, 100, 100),
                                       description(control("QnKnob", "k")));
    // A view built from content also changes itself when disabled. Its loader has tag 1.
    EXPECT_TRUE(byContent->setEnabledToSuper());
    byContent->setEnabled(false);
    EXPECT_FALSE(byContent->isEnabled());
    EXPECT_EQ(byContent->interfaceLoader()->tag(), 1);
}

TEST_F(LoaderTest, PreferencesRoundTripUnderDecimalTagsChildrenFirst) {
    load(description(container(
        "QnPopulatedImageView", "top",
        key("Tag", integer(3)) +
            key("Content",
                "<array>" +
                    container(
                        "OrderPane", "pane",
                        key("Tag", integer(4)) +
                            key("Content",
                                "<array>" + control("QnKnob", "knob", key("Tag", integer(1))) +
                                    control("QnEffectControl", "plain", key("Tag", integer(2))) +
                                    "</array>")) +
                    "</array>"))));
    auto* top = objectAs<QnPopulatedImageView>(listed("top"));
    Ref<CFStringRef> paneName = stringWithUTF8("pane"), knobName = stringWithUTF8("knob");
    auto* pane = objectAs<OrderPane>(top->objectWithNameText(paneName.get()));
    ASSERT_NE(pane, nullptr);
    auto* knob = objectAs<QnKnob>(pane->objectWithNameText(knobName.get()));
    knob->setDoubleValue(1234);
    Ref<CFMutableDictionaryRef> store = mutableDictionary();
    log.clear();
    top->savePrefsTo(store.get());
    // OrderPane saw its knob's entry already present, so the children were saved before the pane.
    EXPECT_TRUE(pane->childrenFirst);
    EXPECT_EQ(logText(), "") << "a child without savePrefsTo: is skipped quietly";
    EXPECT_TRUE(CFDictionaryContainsKey(store.get(), CFSTR("1124")));
    // The pane is 1124, so knob 1 is 1 + 32 × 1124 = 35969. The keys are decimal strings.
    EXPECT_TRUE(CFDictionaryContainsKey(store.get(), CFSTR("35969"))) << "the knob: 1 + 32 x 1124";
    knob->setDoubleValue(1);
    top->readPrefsFrom(store.get());
    EXPECT_EQ(knob->doubleValue(), 1234);
    // A null store leaves every view as it is, so the restored 1234 stays.
    top->readPrefsFrom(nullptr);
    EXPECT_EQ(knob->doubleValue(), 1234) << "no store keeps the state";
}

TEST_F(LoaderTest, NoStoreKeepsTheBuiltStateOfEveryView) {
    loadKit();
    auto* fader = find<QnLevelSlider>("kit/fader");
    auto* kit = find<QnPopulatedImageView>("kit");
    ASSERT_TRUE(fader && kit);
    fader->setDoubleValue(33);
    controller->calls.clear();
    // A null store leaves the fader at 33 and sends the controller nothing.
    kit->readPrefsFrom(nullptr);
    EXPECT_EQ(fader->doubleValue(), 33);
    EXPECT_TRUE(controller->calls.empty());
}

TEST_F(LoaderTest, AMixerResetReachesTheChildrenOfferingItWithItsValue) {
    load(description(container("QnPopulatedImageView", "pane",
                               key("Content", "<array>" + control("RecordingControl", "a") +
                                                  control("QnLabel", "plain") +
                                                  control("RecordingControl", "b") + "</array>"))));
    auto* pane = objectAs<QnPopulatedImageView>(listed("pane"));
    auto* a = find<RecordingControl>("pane/a");
    auto* b = find<RecordingControl>("pane/b");
    ASSERT_TRUE(pane && a && b);
    a->ops.clear();
    b->ops.clear();
    log.clear();
    // The value 7 reaches every child that offers resetMixer:. The label between them is passed
    // over without a log line.
    pane->resetMixer(7);
    EXPECT_EQ(a->ops, std::vector<std::string>{"resetMixer:7"});
    EXPECT_EQ(b->ops, std::vector<std::string>{"resetMixer:7"});
    EXPECT_EQ(logText(), "") << "a child without resetMixer: is skipped quietly";
}

TEST_F(LoaderTest, HidingAndActivatingPassDown) {
    loadKit();
    auto* kit = find<QnPopulatedImageView>("kit");
    auto* send = find<QnSendDisplay>("kit/sendDisplay");
    auto* onOff = find<QnOnOffButton>("kit/onOff");
    auto* knob = find<QnKnob>("kit/sendKnob");
    ASSERT_TRUE(kit && send && onOff && knob);
    kit->setHidden(true);
    EXPECT_TRUE(knob->isHidden());
    kit->setHidden(false);
    EXPECT_FALSE(knob->isHidden());
    // Showing the kit again does not show the send read-out. Only its own setVisible: does.
    EXPECT_TRUE(send->isHidden()) << "a send read-out stays hidden";
    send->setVisible(true);
    EXPECT_FALSE(send->isHidden());
    // Deactivation passes down to the on/off button, and reactivation restores it.
    kit->setActivated(false);
    EXPECT_FALSE(onOff->active());
    kit->setActivated(true);
    EXPECT_TRUE(onOff->active());
}

} // namespace
