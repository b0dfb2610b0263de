/*
 * Implements the mixer fixture's recording controller, its setup and its pair builder. The
 * Recorder's methods are bound to selectors on the runtime class MixerTestController, and each
 * call from a strip is appended to reports as a Report; select and solo changes also post the
 * notifications described in the header. The constructor installs the panel bundle, makes it the
 * main bundle, and replaces the window with a 1000 by 720 one that driver runs. The destructor
 * removes the views and runs out pending timers before unsetting the bundle. pair() builds a
 * QnChannelPair from the bundle's channel list, and positionOf maps a fader text to its position.
 */
#include "tests/apps/control-panel/ui/MixerFixture.h"

#include "apps/control-panel/ui/QnLevelSlider.h"

namespace uitest {

namespace {

// A null dictionary yields 0, so a report is still recorded when a view sends no info.
double number(CFDictionaryRef d, const char* key) {
    return d ? hx::appkit::doubleValue(CFDictionaryGetValue(d, stringWithCString(key).get())) : 0;
}

void post(const char* name, CFDictionaryRef info) {
    NSNotificationCenter::defaultCenter().postNotificationName(stringWithCString(name).get(),
                                                               nullptr, info);
}

// Later keys replace earlier equal ones, because CFDictionarySetValue overwrites an existing
// value.
Ref<CFMutableDictionaryRef> info(std::initializer_list<std::pair<const char*, CFTypeRef>> kv) {
    Ref<CFMutableDictionaryRef> d = mutableDictionary();
    for (const auto& [k, v] : kv)
        CFDictionarySetValue(d, stringWithCString(k).get(), v);
    return d;
}

CFTypeRef flag(bool b) {
    return b ? kCFBooleanTrue : kCFBooleanFalse;
}

} // namespace

// A pan report carries the left value in value and the right value in value2; every other type
// carries "value", with value2 set to 0.
void Recorder::mixerValueChanged(CFDictionaryRef d, std::int32_t c, bool l, CFStringRef type,
                                 bool sync) {
    const std::string t = utf8String(type);
    reports.push_back(Report{t, c, l, number(d, t == "pan" ? "lvalue" : "value"),
                             t == "pan" ? number(d, "rvalue") : 0.0, sync});
}

// Both pointers are dereferenced, so neither may be null; the state is kept in records as well as
// being reported as "values".
void Recorder::setChannelValues(const hx::panel::QnChannelState* record,
                                const std::int32_t* channel) {
    records.emplace_back(*record, *channel);
    reports.push_back(Report{"values", *channel, false, 0, 0, false});
}

void Recorder::setSendState(std::int32_t state, std::int32_t channel) {
    reports.push_back(Report{"sendState", channel, false, double(state), 0, false});
}

void Recorder::doSendValue(float value, std::int32_t channel, bool sync) {
    reports.push_back(Report{"send", channel, false, double(value), 0, sync});
}

void Recorder::selectStateChanged(bool state, std::int32_t channel, bool linked, id) {
    reports.push_back(Report{"select", channel, linked, double(state), 0, false});
    Ref<CFNumberRef> c = numberWithInt(channel);
    post("LX420SelectStateChanged",
         info({{"state", flag(state)}, {"channel", c.get()}, {"linked", flag(linked)}}).get());
}

void Recorder::soloStateChanged(bool state, std::int32_t channel, bool linked) {
    reports.push_back(Report{"solo", channel, linked, double(state), 0, false});
    // Linked strips are stored 12 slots after unlinked ones, so linked channel 3 goes to index 15;
    // an index outside 0 to 17 is still reported but leaves solo unchanged.
    const int index = channel + (linked ? 12 : 0);
    if (index >= 0 && index < 18) solo[std::size_t(index)] = state;
    // The solo mode is on when any of the 18 slots is on, including slots set by earlier calls.
    bool mode = false;
    for (bool s : solo)
        mode = mode || s;
    // With postSolo false, the solo state is still tracked but no notification is posted.
    if (!postSolo) return;
    Ref<CFNumberRef> c = numberWithInt(channel);
    post("LX420SoloModeChanged", info({{"soloMode", flag(mode)},
                                       {"state", flag(state)},
                                       {"channel", c.get()},
                                       {"linked", flag(linked)}})
                                     .get());
}

// The input choice is stored as both the channel and the value.
void Recorder::doXlrTrsL(std::int32_t v) {
    reports.push_back(Report{"xlrTrsL", v, false, double(v), 0, false});
}

void Recorder::doXlrTrsR(std::int32_t v) {
    reports.push_back(Report{"xlrTrsR", v, false, double(v), 0, false});
}

// The fixed argument is stored in the channel field.
void Recorder::masterFaderValueChanged(const float* v, std::uint32_t fixed) {
    reports.push_back(Report{"master", std::int32_t(fixed), false, double(*v), 0, false});
}

void Recorder::masterEffectKnobValueChanged(const float* v, std::uint32_t fixed, CFStringRef t) {
    reports.push_back(
        Report{"master " + utf8String(t), std::int32_t(fixed), false, double(*v), 0, false});
}

void Recorder::doMonMixSlider(std::int32_t v) {
    reports.push_back(Report{"monMix", v, false, double(v), 0, false});
}

// The routing type goes in the channel field and the pair in value.
void Recorder::setRouting(std::int32_t type, std::int32_t pair) {
    reports.push_back(Report{"routing", type, false, double(pair), 0, false});
}

void Recorder::setDigitalOutModeItem(std::int32_t item) {
    reports.push_back(Report{"format", item, false, double(item), 0, false});
}

void Recorder::refreshLevels() {
    reports.push_back(Report{"refreshLevels", 0, false, 0, 0, false});
}

// Keeps the order in which the reports arrived.
std::vector<Report> Recorder::of(const std::string& what) const {
    std::vector<Report> r;
    for (const Report& x : reports)
        if (x.what == what) r.push_back(x);
    return r;
}

// Each selector string is bound to the Recorder or PartStandIn method with matching arguments; a
// view's call to a selector not listed here reaches neither class.
MixerFixture::MixerFixture()
    : recorderClass(
          ClassDef<Recorder>("MixerTestController", "NSObject")
              .method("mixerValueChanged:forChannel:linked:type:sync:",
                      &Recorder::mixerValueChanged)
              .method("setChannelValues:forChannel:", &Recorder::setChannelValues)
              .method("setSendState:forChannel:", &Recorder::setSendState)
              .method("doSendValue:forChannel:withSync:", &Recorder::doSendValue)
              .method("selectStateChanged:forChannel:linked:sender:", &Recorder::selectStateChanged)
              .method("soloStateChanged:forChannel:linked:", &Recorder::soloStateChanged)
              .method("doXlrTrsL:", &Recorder::doXlrTrsL)
              .method("doXlrTrsR:", &Recorder::doXlrTrsR)
              .method("masterFaderValueChanged:fixed:", &Recorder::masterFaderValueChanged)
              .method("masterEffectKnobValueChanged:fixed:type:",
                      &Recorder::masterEffectKnobValueChanged)
              .method("doMonMixSlider:", &Recorder::doMonMixSlider)
              .method("refreshLevels", &Recorder::refreshLevels)
              .method("setRouting:forPair:", &Recorder::setRouting)
              .method("setDigitalOutModeItem:", &Recorder::setDigitalOutModeItem)),
      standInClass(ClassDef<PartStandIn>("MixerPartStandIn", "NSView")
                       .method("selectButton:", &PartStandIn::selectButton)
                       .method("enableButtons:", &PartStandIn::enableButtons)
                       .method("setMixerMode:", &PartStandIn::setMixerMode)
                       .method("setEnabled:", &PartStandIn::setEnabled)) {
    // The recorder is made through its runtime class name, so recorderClass, declared before
    // recorder, must already be built.
    recorder.reset(static_cast<Recorder*>(allocInit("MixerTestController")));
    EXPECT_TRUE(hx::panel::installPanelBundle(kPanelApp, "com.korvex.hx5100.control.test"));
    CFBundleRef cf = hx::cf::registerBundle(kPanelApp);
    EXPECT_NE(cf, nullptr);
    // Becomes the main bundle so that NSBundle::mainBundle lookups, such as the one in
    // channelList, find the installed panel's resources.
    setMainBundle(cf);
    // The panel's window size.
    window->close();
    window.reset(new NSWindow());
    window->initWithContentRect(NSMakeRect(0, 0, 1000, 720));
    driver.emplace(window.get());
}

MixerFixture::~MixerFixture() {
    // The views go before the recorder they report to.
    for (NSView* v : std::vector<NSView*>(window->contentView()->subviews()))
        v->removeFromSuperview();
    // Pending read-out and lamp timers hold their views: let them end.
    driver->runFor(1.0);
    // Runs only after the views and their timers are gone.
    setMainBundle(nullptr);
}

// Reads the list again from the main bundle on each call; if the file is not found, it returns an
// empty Ref.
Ref<CFDictionaryRef> MixerFixture::channelList() {
    Ref<CFStringRef> path =
        NSBundle::mainBundle()->pathForResource(CFSTR("HX5100ChannelsList"), CFSTR("plist"));
    return path ? dictionaryWithContentsOfFile(path) : Ref<CFDictionaryRef>();
}

QnChannelPair* MixerFixture::pair(const std::string& entryName, std::int32_t number,
                                  NSInteger fullTag) {
    Ref<CFDictionaryRef> list = channelList();
    auto pairs = static_cast<CFArrayRef>(CFDictionaryGetValue(list.get(), CFSTR("ChannelPairs")));
    CFDictionaryRef entry = nullptr;
    // The last entry whose Name matches wins.
    for (CFIndex i = 0; i < CFArrayGetCount(pairs); ++i) {
        auto e = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(pairs, i));
        if (utf8String(CFDictionaryGetValue(e, CFSTR("Name"))) == entryName) entry = e;
    }
    // A missing entry is reported, but the pair is still built.
    EXPECT_NE(entry, nullptr) << entryName;
    Ref<QnChannelPair*> p(static_cast<QnChannelPair*>(allocInit("QnChannelPair")));
    // The same 138 by 372 frame as the single strips.
    p->initWithFrameAndTag(NSMakeRect(0, 0, 138, 372), fullTag);
    p->setObjectName(entryName);
    p->initAsWithNumber(
        entry, number,
        static_cast<CFDictionaryRef>(CFDictionaryGetValue(list.get(), CFSTR("Linked"))),
        static_cast<CFDictionaryRef>(CFDictionaryGetValue(list.get(), CFSTR("Unlinked"))));
    // With the recorder as delegate, the pair's reports land in reports.
    p->setDelegate(recorder.get());
    window->contentView()->addSubview(p.get());
    return p.get();
}

// The table index i gives position kFaderTop - i; "0.0 dB", at index 26 of the bundle's table,
// gives kFaderTop - 26.
std::int32_t MixerFixture::positionOf(QnLevelSlider* fader, const std::string& text) {
    CFArrayRef t = fader->values();
    for (CFIndex i = 0; i < CFArrayGetCount(t); ++i)
        if (utf8String(CFArrayGetValueAtIndex(t, i)) == text)
            return panel::kFaderTop - std::int32_t(i);
    // A text that is not in the table fails the test and yields position 0.
    ADD_FAILURE() << text << " is not in the table";
    return 0;
}

} // namespace uitest
