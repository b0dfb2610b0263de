/*
 * Builds and swaps the strips of one stereo pair. initAsWithNumber reads flags, pictures and
 * frames from the layout dictionaries and makes the link button. showWithLinkedStateCopy then
 * builds whichever variant _linked names, optionally copies mixer state from the other variant,
 * and removes that other variant. Each strip is registered by name in the interface loader's
 * objects list so that it can be found and unregistered later. Link state, select enabling and
 * solo mode are saved as preferences, and solo mode also follows a notification; readPrefsFrom is
 * the first call that builds strips, and it does so without copying.
 */
#include "apps/control-panel/ui/QnChannelPair.h"

#include "apps/control-panel/resources/MixerPictures.h"
#include "apps/control-panel/ui/QnSingleChannel.h"
#include "apps/control-panel/ui/QnToggleButton.h"

#include "platform/appkit/NSNotificationCenter.h"

#include <cmath>

using namespace hx::appkit;

HX_CLASS(QnChannelPair)
HX_METHOD(QnChannelPair, "initWithFrame:andTag:", initWithFrameAndTag)
HX_METHOD(QnChannelPair, "initAs:withNumber:linkedDesc:unlinkedDesc:", initAsWithNumber)
HX_METHOD(QnChannelPair, "createLinkButton", createLinkButton)
HX_METHOD(QnChannelPair, "createUnlink", createUnlink)
HX_METHOD(QnChannelPair, "removeUnlink", removeUnlink)
HX_METHOD(QnChannelPair, "createLink", createLink)
HX_METHOD(QnChannelPair, "removeLink", removeLink)
HX_METHOD(QnChannelPair, "showWithLinkedStateCopy:", showWithLinkedStateCopy)
HX_METHOD(QnChannelPair, "linkAction:", linkAction)
HX_METHOD(QnChannelPair, "linkedPropertyChanged:", linkedPropertyChanged)
HX_METHOD(QnChannelPair, "setLinkedState:", setLinkedState)
HX_METHOD(QnChannelPair, "linkedState", linkedState)
HX_METHOD(QnChannelPair, "setEnableSelect:", setEnableSelect)
HX_METHOD(QnChannelPair, "updateLevelsLeft:right:", updateLevelsLeftRight)
HX_METHOD(QnChannelPair, "updateLinkButton", updateLinkButton)
HX_METHOD(QnChannelPair, "soloModeChanged:", soloModeChanged)

namespace {

// Returns the nested dictionary only when the member really is one; any other type gives null.
CFDictionaryRef dictionaryMember(CFDictionaryRef d, const char* key) {
    CFTypeRef v = panel::member(d, key);
    return v && CFGetTypeID(v) == CFDictionaryGetTypeID() ? static_cast<CFDictionaryRef>(v)
                                                          : nullptr;
}

// True only for a boolean or number member whose value is true; a missing member or one of any
// other type reads false.
bool flagMember(CFDictionaryRef d, const char* key) {
    CFTypeRef v = panel::member(d, key);
    return v && (CFGetTypeID(v) == CFBooleanGetTypeID() || CFGetTypeID(v) == CFNumberGetTypeID()) &&
           hx::appkit::boolValue(v);
}

// The member must be a picture name string. The mixer pictures are registered before the lookup,
// so a name can resolve even on the first call.
NSImage* pictureMember(CFDictionaryRef d, const char* key) {
    CFTypeRef v = panel::member(d, key);
    if (!v || CFGetTypeID(v) != CFStringGetTypeID()) return nullptr;
    hx::panel::registerMixerPictures();
    return NSImage::imageNamed(static_cast<CFStringRef>(v));
}

// A frame from the "Size" of a layout part; a missing one leaves zero.
void frameMember(CFDictionaryRef part, const char* label, NSRect& frame) {
    // If the part has no "Size", the frame keeps whatever value it held, which is the zero
    // rectangle for a pair's members.
    CFDictionaryRef size = dictionaryMember(part, "Size");
    if (!size) return;
    frame = panel::frameOfSize(size, stringWithUTF8(label).get());
}

} // namespace

// Each of x, y, width and height is read on its own, so one bad member zeroes only that
// coordinate. A non-number reads 0 silently, while a non-finite or out-of-range number reads 0 and
// sets damaged; several bad members still give only one log line. For example, a width of 1e6
// reads 0 and logs, and a width given as a string reads 0 with no log.
NSRect panel::frameOfSize(CFDictionaryRef size, CFStringRef label) {
    bool damaged = false;
    auto read = [&](const char* key) {
        CFTypeRef v = panel::member(size, key);
        if (!v || CFGetTypeID(v) != CFNumberGetTypeID()) return 0.0;
        double x = 0;
        CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberDoubleType, &x);
        // Going through float rounds the value to single precision before it widens back to
        // double.
        if (std::isfinite(x) && std::fabs(x) <= 100000) return double(float(x));
        damaged = true;
        return 0.0;
    };
    const NSRect frame = NSMakeRect(read("x"), read("y"), read("width"), read("height"));
    if (damaged) NSLog(panel::kLogBadSize, label);
    return frame;
}

QnChannelPair::~QnChannelPair() {
    // Undoes the observer registration that initWithFrameAndTag makes.
    NSNotificationCenter::defaultCenter().removeObserver(this);
}

bool QnChannelPair::initWithFrameAndTag(NSRect frame, NSInteger tag) {
    if (!QnPopulatedImageView::initWithFrameAndTag(frame, tag)) return false;
    // A null object means solo-mode notifications from any sender reach this pair.
    NSNotificationCenter::defaultCenter().addObserver(
        this, "soloModeChanged:", CFSTR("LX420SoloModeChanged"), nullptr);
    return true;
}

// Resets the pair to unlinked, active and select-enabled. The entry supplies the flags and strip
// pictures; the unlinked description supplies the link button's picture and the single-strip
// frames, and the linked description supplies the unlink picture and the linked frames. No strips
// are made here.
void QnChannelPair::initAsWithNumber(CFDictionaryRef entry, std::int32_t n, CFDictionaryRef linked,
                                     CFDictionaryRef unlinked) {
    _channelPair = n;
    _linked = false;
    _active = true;
    _enableSelect = true;
    _isLong = flagMember(entry, "IsLong");
    _hasInSelectors = flagMember(entry, "HasButtonsBlock");
    _pictureLeft = pictureMember(entry, "PictureLeft");
    _pictureRight = pictureMember(entry, "PictureRight");
    _pictureLink = pictureMember(entry, "PictureLink");
    _pictureLinkButton = pictureMember(dictionaryMember(unlinked, "LinkButton"), "Picture");
    _pictureUnlinkButton = pictureMember(dictionaryMember(linked, "LinkButton"), "Picture");
    _pictureLeftSelectOn = pictureMember(entry, "PictureLeftSelectOn");
    _pictureLeftSelectOff = pictureMember(entry, "PictureLeftSelectOff");
    _pictureRightSelectOn = pictureMember(entry, "PictureRightSelectOn");
    _pictureRightSelectOff = pictureMember(entry, "PictureRightSelectOff");
    _pictureLinkSelectOn = pictureMember(entry, "PictureLinkSelectOn");
    _pictureLinkSelectOff = pictureMember(entry, "PictureLinkSelectOff");
    frameMember(dictionaryMember(unlinked, "LeftChannel"), "LeftChannel", _frameLeft);
    frameMember(dictionaryMember(unlinked, "RightChannel"), "RightChannel", _frameRight);
    frameMember(dictionaryMember(unlinked, "LinkButton"), "the unlinked LinkButton",
                _frameLinkButton);
    frameMember(dictionaryMember(linked, "Channel"), "the linked Channel", _frameLink);
    frameMember(dictionaryMember(linked, "LinkButton"), "the linked LinkButton",
                _frameUnlinkButton);
    // This call must follow the picture reads, because the button takes both link pictures as it
    // is made. Its frame stays zero until createUnlink or createLink places it.
    createLinkButton();
    addSubview(_link.get());
    appendChild("_link", _link.get(), "QnToggleButton");
}

// Each entry is {Name, Object, Class}. The dictionary's CF type callbacks retain the object for as
// long as the entry exists.
void QnChannelPair::appendChild(const char* name, id object, const char* className) {
    auto list = (CFMutableArrayRef)interfaceLoader()->objectsList();
    Ref<CFMutableDictionaryRef> e(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFDictionarySetValue(e, CFSTR("Name"), stringWithCString(name).get());
    CFDictionarySetValue(e, CFSTR("Object"), object);
    CFDictionarySetValue(e, CFSTR("Class"), stringWithCString(className).get());
    CFArrayAppendValue(list, e.get());
}

void QnChannelPair::removeChild(const char* name, QnSingleChannel* strip) {
    // The strip lives until both the list and the view tree let it go.
    Ref<QnSingleChannel*> hold = Ref<QnSingleChannel*>::retained(strip);
    auto list = (CFMutableArrayRef)interfaceLoader()->objectsList();
    Ref<CFStringRef> n = stringWithCString(name);
    // Only the first entry with a matching name is removed.
    for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
        auto e = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(list, i));
        if (CFEqual(CFDictionaryGetValue(e, CFSTR("Name")), n.get())) {
            CFArrayRemoveValueAtIndex(list, i);
            break;
        }
    }
    strip->removeNotifications();
    strip->removeFromSuperview();
}

// The button gets local tag 1 within the pair's tag, a state that mirrors _linked, and linkAction
// on this pair as its action.
void QnChannelPair::createLinkButton() {
    _link.reset(static_cast<QnToggleButton*>(allocInit("QnToggleButton")));
    _link->initWithFrame(NSZeroRect);
    _link->setTag(QnInterfaceLoader::objectTag(1, tag()));
    _link->setObjectName("_link");
    _link->setImage(_pictureLinkButton);
    _link->setPicturesInactiveOnOff(_pictureLinkButton, _pictureUnlinkButton, _pictureLinkButton);
    _link->setState(_linked ? 1 : 0);
    _link->setTarget(this);
    _link->setAction("linkAction:");
}

template <class Strip>
Strip* QnChannelPair::makeStrip(NSRect f, NSInteger localTag, std::int32_t channel,
                                std::int32_t type, NSImage* background, NSImage* selectOn,
                                NSImage* selectOff, bool secondIsLong) {
    Ref<Strip*> s(static_cast<Strip*>(allocInit(Strip::kClassName)));
    // The layout gives x, y and width, but the height always comes from the pair's own frame.
    const NSRect frame =
        NSMakeRect(f.origin.x, f.origin.y, f.size.width, this->frame().size.height);
    // The strip also receives the pair's delegate, flags, pair number, active state and current
    // solo mode, so a later solo-mode change does not reach strips that already exist.
    s->initWithFrameAndTag(frame, QnInterfaceLoader::objectTag(localTag, tag()));
    s->setDelegate(delegate());
    s->setIsLong(_isLong);
    s->setHasInSelectors(_hasInSelectors);
    s->setChannelNum(channel);
    s->setChannelPairNumber(_channelPair);
    s->setType(type);
    s->setActive(_active);
    s->setSoloMode(_soloMode);
    s->setImage(background);
    if (secondIsLong) s->setIsLong(_isLong);
    s->setSelectImageOnAndOff(selectOn, selectOff);
    addSubview(s.get());
    return s.get(); // the view tree holds it
}

void QnChannelPair::createUnlink() {
    // The left strip gets local tag 2, channel 2n and type 1; the right strip gets local tag 3,
    // channel 2n+1 and type 2. Pair 3 therefore gives channels 6 and 7.
    _left = makeStrip<QnUnlinkedChannel>(_frameLeft, 2, 2 * _channelPair, 1, _pictureLeft,
                                         _pictureLeftSelectOn, _pictureLeftSelectOff, true);
    _right = makeStrip<QnUnlinkedChannel>(_frameRight, 3, 2 * _channelPair + 1, 2, _pictureRight,
                                          _pictureRightSelectOn, _pictureRightSelectOff, false);
    // The button moves to its unlinked-layout frame whenever single strips are built.
    if (_link) _link->setFrame(_frameLinkButton);
    appendChild("_left", _left, "QnUnlinkedChannel");
    appendChild("_right", _right, "QnUnlinkedChannel");
}

void QnChannelPair::createLink() {
    // The linked strip gets local tag 4, channel equal to the pair number and type 0, and the
    // button moves to its linked-layout frame.
    _linkedChannels =
        makeStrip<QnLinkedChannels>(_frameLink, 4, _channelPair, 0, _pictureLink,
                                    _pictureLinkSelectOn, _pictureLinkSelectOff, false);
    if (_link) _link->setFrame(_frameUnlinkButton);
    appendChild("_linkedChannels", _linkedChannels, "QnLinkedChannels");
}

void QnChannelPair::removeUnlink() {
    // Nothing is removed unless both single strips exist.
    if (!_left || !_right) return;
    removeChild("_left", _left);
    _left = nullptr;
    removeChild("_right", _right);
    _right = nullptr;
}

void QnChannelPair::removeLink() {
    if (!_linkedChannels) return;
    removeChild("_linkedChannels", _linkedChannels);
    _linkedChannels = nullptr;
}

void QnChannelPair::showWithLinkedStateCopy(bool copy) {
    // hold keeps the link button alive while it is out of the view tree; it is added again after
    // the strips, in both branches.
    Ref<QnToggleButton*> hold = _link;
    if (_link) _link->removeFromSuperview();
    // Each branch runs only when its variant is missing, so a call that leaves _linked unchanged
    // only re-adds the button.
    if (_linked) {
        if (!_linkedChannels) {
            createLink();
            QnLinkedChannels* k = _linkedChannels;
            // The linked strip takes the left strip's select enabling and active state, and the
            // right strip loses its solo and select. If the left strip was soloed, the solo moves
            // to the linked strip, which is force-muted when the mute for the current solo mode
            // was on.
            if (copy && _left && _right) {
                k->setEnableSelect(_left->enableSelect());
                k->setActive(_left->active());
                QnStripValues L = _left->values();
                const QnStripValues R = _right->values();
                // C is copied before L is changed, so the linked strip receives the left strip's
                // values as they were, with only the pan centred.
                QnStripValues C = L;
                if (_right->soloState()) _right->setSoloState(false);
                if (R._selectOn) _right->setSelectState(false);
                if (L._soloOn) {
                    if ((_soloMode && L._inSoloModeMuteOn) || (!_soloMode && L._outSoloModeMuteOn))
                        k->forceMute();
                    k->setSoloState(true);
                    _left->setSoloState(false);
                    L._soloOn = 0;
                }
                // Both single strips keep the left strip's values with solo cleared and the
                // current mute taken from the present solo mode; they are written without an
                // update because the strips are about to be removed.
                L._curMuteOn = _soloMode ? L._inSoloModeMuteOn : L._outSoloModeMuteOn;
                L._soloOn = 0;
                _left->setValuesNoUpdate(L);
                _right->setValuesNoUpdate(L);
                C._panVal = 0;
                k->setValues(C);
                k->doSelect(nullptr);
                // Each input-button pair is taken from the first button of each single strip: left
                // goes to index 0 and right goes to index 1.
                k->setXlr0State(_left->getXlr0State());
                k->setXlr1State(_right->getXlr0State());
                k->setTrs0State(_left->getTrs0State());
                k->setTrs1State(_right->getTrs0State());
            }
            // The old strips are removed only after all their state has been read.
            removeUnlink();
            addSubview(k);
        }
    } else if (!_left) {
        createUnlink();
        QnLinkedChannels* k = _linkedChannels;
        // With copy, both single strips take the linked strip's select enabling, active state and
        // values with the pan centred; only the left strip keeps the select.
        if (copy && k) {
            const bool e = k->enableSelect(), a = k->active();
            _left->setEnableSelect(e);
            _left->setActive(a);
            _right->setEnableSelect(e);
            _right->setActive(a);
            QnStripValues V = k->values();
            // The select state is saved before it is cleared for the right strip's copy.
            const std::uint8_t selected = V._selectOn;
            V._panVal = 0;
            _left->setValues(V);
            V._selectOn = 0;
            _right->setValues(V);
            // The right strip's report of select off clears every select
            // button: it goes first and the left strip's select is shown
            // and reported last, so the select stays with the left strip.
            _right->doSelect(nullptr);
            if (_left->selectButton()) _left->selectButton()->setState(selected);
            _left->doSelect(nullptr);
            // A linked solo becomes solo on both single strips, each force-muted if the linked
            // strip's current mute was on. The linked strip is marked setWillDie before its solo
            // is cleared.
            if (V._soloOn) {
                if (V._curMuteOn) {
                    _left->forceMute();
                    _right->forceMute();
                }
                _left->setSoloState(true);
                _right->setSoloState(true);
                k->setWillDie(true);
                k->setSoloState(false);
            }
            _left->setXlr0State(k->getXlr0State());
            _right->setXlr0State(k->getXlr1State());
            _left->setTrs0State(k->getTrs0State());
            _right->setTrs0State(k->getTrs1State());
        }
        removeLink();
        addSubview(_left);
        addSubview(_right);
    }
    if (hold) addSubview(hold.get());
}

// Each press flips the link state and rebuilds the strips, copying state across.
void QnChannelPair::linkAction(id) {
    _linked = !_linked;
    showWithLinkedStateCopy(true);
}

void QnChannelPair::linkedPropertyChanged(id sender) {
    // Acts exactly like a press of the link button and then logs.
    linkAction(sender);
    NSLog("link moved");
}

void QnChannelPair::setLinkedState(bool linked) {
    _linked = linked;
    showWithLinkedStateCopy(true);
}

void QnChannelPair::setEnableSelect(bool enable) {
    _enableSelect = enable;
    // Only strips that exist now receive the setting; _enableSelect keeps it for the pair's saved
    // preferences.
    if (_left) _left->setEnableSelect(enable);
    if (_right) _right->setEnableSelect(enable);
    if (_linkedChannels) _linkedChannels->setEnableSelect(enable);
}

void QnChannelPair::updateLevelsLeftRight(float l, float r) {
    // While linked, both levels go to the one linked strip; otherwise each level goes to its own
    // single strip.
    if (_linked) {
        if (_linkedChannels) _linkedChannels->setLevelLeftAndRight(l, r);
        return;
    }
    if (_left) _left->setLevel(l);
    if (_right) _right->setLevel(r);
}

void QnChannelPair::updateLinkButton() {
    // The button is lit only when the pair is enabled and linked.
    if (_link) _link->setState(NSImageView::isEnabled() && _linked ? 1 : 0);
}

void QnChannelPair::soloModeChanged(id notification) {
    auto* n = objectAs<NSNotification>(notification);
    CFDictionaryRef info = n ? n->userInfo() : nullptr;
    // A notification without userInfo is logged and leaves the solo mode unchanged.
    if (!info) {
        NSLog("Bad %@ no params!", n ? n->name() : CFSTR("notification"));
        return;
    }
    _soloMode = hx::appkit::boolValue(panel::member(info, "soloMode"));
}

void QnChannelPair::resetMixer(NSInteger kind) {
    // Only a linked pair is changed: it is unlinked with its state copied, and solo mode is
    // cleared. An unlinked pair keeps its solo mode.
    if (_linked) {
        _linked = false;
        _soloMode = false;
        if (_link) _link->setState(0);
        showWithLinkedStateCopy(true);
    }
    QnPopulatedImageView::resetMixer(kind);
}

// The base class saves first, then {State, EnableSelect, SoloMode} are written as 0 or 1 under the
// pair's tag key.
void QnChannelPair::savePrefsTo(CFMutableDictionaryRef store) {
    QnPopulatedImageView::savePrefsTo(store);
    if (!store) return;
    Ref<CFMutableDictionaryRef> d(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFDictionarySetValue(d, CFSTR("State"), numberWithInt(_linked ? 1 : 0).get());
    CFDictionarySetValue(d, CFSTR("EnableSelect"), numberWithInt(_enableSelect ? 1 : 0).get());
    CFDictionarySetValue(d, CFSTR("SoloMode"), numberWithInt(_soloMode ? 1 : 0).get());
    CFDictionarySetValue(store, panel::tagKey(tag()).get(), d.get());
}

// Each saved number is truncated to an integer, and any nonzero result means true, so 0.5 reads
// false. A missing key keeps the current value, and a missing entry only unlinks.
void QnChannelPair::readPrefsFrom(CFDictionaryRef store) {
    if (CFDictionaryRef d = panel::prefsFor(store, tag())) {
        if (std::optional<double> v = panel::prefNumber(d, "State"))
            _linked = std::int64_t(*v) != 0;
        if (std::optional<double> v = panel::prefNumber(d, "SoloMode"))
            _soloMode = std::int64_t(*v) != 0;
        if (std::optional<double> v = panel::prefNumber(d, "EnableSelect"))
            _enableSelect = std::int64_t(*v) != 0;
    } else {
        _linked = false;
    }
    // The strips are built without copying, because there is no previous variant to copy from.
    // They are built and added to the objects list before the base class reads.
    showWithLinkedStateCopy(false);
    QnPopulatedImageView::readPrefsFrom(store);
}

void QnChannelPair::setNeedsDisplayInRect(NSRect) {
    // Any invalidation is widened to the pair's whole bounds.
    QnPopulatedImageView::setNeedsDisplayInRect(bounds());
}
