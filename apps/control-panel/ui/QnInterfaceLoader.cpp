// The interface loader. Every value of a description is read through the
// entry reader below, which turns a key of the wrong type into an absent
// key with one log line, so the steps of a build see only well-typed values.
#include "apps/control-panel/ui/QnInterfaceLoader.h"

#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSBundle.h"

#include <cmath>
#include <cstdio>
#include <syslog.h>

using namespace hx::appkit;

// The selector strings the loader answers, each mapped to the C++ method that follows it.
HX_CLASS(QnInterfaceLoader)
HX_METHOD(QnInterfaceLoader, "loadContentFile:inView:", loadContentFileInView)
HX_METHOD(QnInterfaceLoader, "loadContent:inView:", loadContentInView)
HX_METHOD(QnInterfaceLoader, "objectsList", objectsList)
HX_METHOD(QnInterfaceLoader, "tag", tag)
HX_METHOD(QnInterfaceLoader, "setTag:", setTag)
HX_METHOD(QnInterfaceLoader, "depth", depth)
HX_METHOD(QnInterfaceLoader, "setDepth:", setDepth)
HX_METHOD(QnInterfaceLoader, "delegate", delegate)
HX_METHOD(QnInterfaceLoader, "setDelegate:", setDelegate)
HX_METHOD(QnInterfaceLoader, "dumpList", dumpList)

namespace {

// Largest magnitude accepted for a Size or IndexSize member; beyond it the member reads as 0 and
// the rectangle is reported damaged.
constexpr double kMaxCoordinate = 100000;

// The typed readings of one object dictionary.
class EntryReader {
public:
    // The label names the entry in log lines: its Name if that is a string, else its Class if that
    // is a string, else a fixed placeholder.
    explicit EntryReader(CFDictionaryRef d) : mDict(d) {
        CFTypeRef n = raw(panel::kKeyName);
        CFTypeRef c = raw(panel::kKeyClass);
        mLabel = n && CFGetTypeID(n) == CFStringGetTypeID()
                     ? Ref<CFStringRef>::retained(CFStringRef(n))
                 : c && CFGetTypeID(c) == CFStringGetTypeID()
                     ? Ref<CFStringRef>::retained(CFStringRef(c))
                     : stringWithUTF8("an entry");
    }
    CFStringRef label() const { return mLabel.get(); }

    // A plain lookup with no type check; the key string is built on each call.
    CFTypeRef raw(const char* key) const {
        Ref<CFStringRef> k = stringWithUTF8(key);
        return CFDictionaryGetValue(mDict, k.get());
    }
    // The value when it has the type; nil (one line when present) else.
    CFTypeRef typed(const char* key, CFTypeID type) const {
        // An absent key returns null with no log, while a present value of another type logs one
        // line and reads as absent.
        CFTypeRef v = raw(key);
        if (!v || CFGetTypeID(v) == type) return v;
        wrongType(key);
        return nullptr;
    }
    void wrongType(const char* key) const { NSLog(panel::kLogWrongType, key, mLabel.get()); }

    CFStringRef string(const char* key) const {
        return static_cast<CFStringRef>(typed(key, CFStringGetTypeID()));
    }
    CFArrayRef array(const char* key) const {
        return static_cast<CFArrayRef>(typed(key, CFArrayGetTypeID()));
    }
    CFDictionaryRef dictionary(const char* key) const {
        return static_cast<CFDictionaryRef>(typed(key, CFDictionaryGetTypeID()));
    }
    // A finite number; a boolean or any other type is the wrong type.
    std::optional<double> number(const char* key) const {
        // CFBoolean is a type of its own, so true or false here counts as the wrong type; a NaN or
        // an infinity is logged the same way.
        CFTypeRef v = raw(key);
        if (!v) return std::nullopt;
        if (CFGetTypeID(v) == CFNumberGetTypeID()) {
            double d = 0;
            CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberDoubleType, &d);
            if (std::isfinite(d)) return d;
        }
        wrongType(key);
        return std::nullopt;
    }
    // An integer: a finite number within 64 bits, truncated.
    std::optional<std::int64_t> integer(const char* key) const {
        // Integer-typed numbers are read whole. Floating ones must be finite with a magnitude
        // under 9e18, which stays below the 64-bit limit, and are truncated toward zero, so 2.7
        // gives 2 and -2.7 gives -2.
        CFTypeRef v = raw(key);
        if (!v) return std::nullopt;
        if (CFGetTypeID(v) == CFNumberGetTypeID()) {
            if (!CFNumberIsFloatType(static_cast<CFNumberRef>(v))) {
                SInt64 i = 0;
                CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, &i);
                return i;
            }
            double d = 0;
            CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberDoubleType, &d);
            if (std::isfinite(d) && std::fabs(d) < 9.0e18) return std::int64_t(d);
        }
        wrongType(key);
        return std::nullopt;
    }
    std::optional<bool> boolean(const char* key) const {
        // Only a CFBoolean counts; a number 1 or 0 is logged as the wrong type.
        CFTypeRef v = typed(key, CFBooleanGetTypeID());
        if (!v) return std::nullopt;
        return CFBooleanGetValue(static_cast<CFBooleanRef>(v));
    }

private:
    // Not retained, so a reader must not outlive the dictionary it reads; the label, by contrast,
    // is retained.
    CFDictionaryRef mDict;
    Ref<CFStringRef> mLabel;
};

// A member of a "Size" or "IndexSize" dictionary: missing or of another
// type is 0; not finite or beyond the bound is 0 and marks the rectangle
// damaged.
double geometryMember(CFDictionaryRef d, const char* key, bool& damaged) {
    // A missing or non-number member gives 0 without marking damage.
    Ref<CFStringRef> k = stringWithUTF8(key);
    CFTypeRef v = CFDictionaryGetValue(d, k.get());
    if (!v || CFGetTypeID(v) != CFNumberGetTypeID()) return 0;
    double x = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberDoubleType, &x);
    if (!std::isfinite(x) || std::fabs(x) > kMaxCoordinate) {
        damaged = true;
        return 0;
    }
    return x;
}

// The result of an initialiser: a bool answer, or none from one that
// answers nothing (taken as success); a missing one answers false.
bool initialised(id object, SEL sel, const Value& result) {
    // An object that lacks the selector fails. An answer of kind None counts as initialised;
    // otherwise the answer's bool decides, so an init that returns false fails.
    if (!hx::appkit::respondsToSelector(object, sel)) return false;
    return result.kind() == Value::Kind::None || result.boolValue();
}

NSImage* imageFor(CFStringRef name) {
    // A null name gives no image instead of a lookup.
    return name ? NSImage::imageNamed(name) : nullptr;
}

} // namespace

// Tags start at 1, so children built at the root get full tags of local + 32.
bool QnInterfaceLoader::init() {
    mList.reset(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
    mHeldArguments.reset(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
    mTag = 1;
    mDepth = 0;
    mDelegate = nullptr;
    return true;
}

NSInteger QnInterfaceLoader::objectTag(NSInteger localTag, NSInteger containerTag) {
    // Computed unsigned, so a large container tag wraps instead of overflowing a signed value.
    // Local 5 in container 3 gives 5 + 96 = 101, and tag % 32 gives 5 back while the local tag
    // stays within 0–31.
    return NSInteger(NSUInteger(localTag) + 32u * NSUInteger(containerTag));
}

void QnInterfaceLoader::loadContentFileInView(CFStringRef name, NSView* view) {
    // Each failing step (no string, no bundle, no plist resource, an unreadable array) returns
    // without a log and leaves the previous object list in place.
    if (!name || CFGetTypeID(name) != CFStringGetTypeID()) return;
    NSBundle* bundle = NSBundle::mainBundle();
    if (!bundle) return;
    Ref<CFStringRef> path = bundle->pathForResource(name, CFSTR("plist"));
    if (!path) return;
    Ref<CFArrayRef> content = arrayWithContentsOfFile(path);
    if (content) loadContentInView(content, view);
}

void QnInterfaceLoader::loadContentInView(CFArrayRef content, NSView* view) {
    // Reset before the content is checked, so even a rejected description leaves objectsList
    // empty.
    mList.reset(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
    if (!content || CFGetTypeID(content) != CFArrayGetTypeID()) return;
    // Counts the loads in progress across every loader, because an entry's init selector can start
    // another load; the limit ends runaway nesting with one log line.
    static int nested = 0; // main thread only
    if (nested >= kMaxNestedLoads) {
        NSLog(panel::kLogTooDeep, stringWithUTF8(view ? view->objectName() : "a view").get());
        return;
    }
    // The guard decrements on every exit path, the break below included.
    struct Nesting {
        Nesting() { ++nested; }
        ~Nesting() { --nested; }
    } nesting;
    // The description and the view stay alive while the entries build
    // (an entry's operations may reload or detach things).
    Ref<CFArrayRef> holdContent = Ref<CFArrayRef>::retained(content);
    Ref<NSView*> holdView = Ref<NSView*>::retained(view);
    Ref<QnInterfaceLoader*> holdSelf = Ref<QnInterfaceLoader*>::retained(this);
    for (CFIndex i = 0, n = CFArrayGetCount(content); i < n; ++i) {
        CFTypeRef entry = CFArrayGetValueAtIndex(content, i);
        // A non-dictionary entry is logged with its index and skipped; the remaining entries still
        // build.
        if (!entry || CFGetTypeID(entry) != CFDictionaryGetTypeID()) {
            NSLog(panel::kLogNoEntry, long(i));
            continue;
        }
        // buildEntry answers false only for an unknown class, which abandons the rest of this
        // description.
        if (!buildEntry(static_cast<CFDictionaryRef>(entry), view)) break;
    }
}

CFTypeRef QnInterfaceLoader::hold(CFTypeRef argument) {
    // Non-null arguments are appended to mHeldArguments and stay retained as long as the loader; a
    // null passes through unrecorded.
    if (argument) CFArrayAppendValue(mHeldArguments.get(), argument);
    return argument;
}

void QnInterfaceLoader::append(CFStringRef name, id object, CFStringRef className) {
    if (!name) return; // built and attached, but found by nothing
    const void* keys[] = {CFSTR("Name"), CFSTR("Object"), CFSTR("Class")};
    const void* values[] = {name, object, className};
    // The dictionary callbacks retain the name, the object and the class, so the list holds every
    // listed object.
    Ref<CFDictionaryRef> entry(CFDictionaryCreate(nullptr, keys, values, 3,
                                                  &kCFTypeDictionaryKeyCallBacks,
                                                  &kCFTypeDictionaryValueCallBacks));
    CFArrayAppendValue(mList.get(), entry.get());
}

id QnInterfaceLoader::objectNamed(CFStringRef name) const {
    // A linear search: with duplicate names the earliest entry wins, and the object is returned
    // without an extra retain.
    if (!name || !mList) return nullptr;
    for (CFIndex i = 0, n = CFArrayGetCount(mList.get()); i < n; ++i) {
        auto e = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(mList.get(), i));
        CFTypeRef entryName = CFDictionaryGetValue(e, CFSTR("Name"));
        if (entryName && CFEqual(entryName, name)) return CFDictionaryGetValue(e, CFSTR("Object"));
    }
    return nullptr;
}

void QnInterfaceLoader::dumpList() const {
    Ref<CFStringRef> d(CFCopyDescription(mList.get()));
    // Writes the list's description to standard error.
    std::fprintf(stderr, "%s\n", utf8String(d.get()).c_str());
}

bool QnInterfaceLoader::buildEntry(CFDictionaryRef entry, NSView* parent) {
    // Returns false only when the class cannot be resolved; every other problem logs or skips just
    // this entry and returns true.
    EntryReader r(entry);

    // A missing Type means 0. A wrongly typed one is logged and also becomes 0. Type 0 builds a
    // container view, 1 a control and 2 an effect engine.
    const std::int64_t type = r.integer(panel::kKeyType).value_or(0);
    if (type < 0 || type > 2) return true; // another kind of entry: skipped silently

    CFTypeRef classValue = r.raw(panel::kKeyClass);
    CFStringRef className = classValue && CFGetTypeID(classValue) == CFStringGetTypeID()
                                ? static_cast<CFStringRef>(classValue)
                                : nullptr;
    // Only a string value can name a class.
    Class cls = className ? NSClassFromString(className) : nullptr;
    if (!cls) {
        // The class as read: a missing one, or a value of another type,
        // names none.
        const std::string read =
            !classValue ? std::string("(null)")
            : className ? utf8String(className)
                        : utf8String(Ref<CFStringRef>(CFCopyDescription(classValue)).get());
        // Logged through syslog; returning false makes loadContentInView stop.
        syslog(LOG_WARNING, "Class %s does not exist", read.c_str());
        return false;
    }

    // A "Tag" given but no whole number within 0-31 would be read back as
    // another object's tag (a NaN or a huge one as 0, where it can shadow
    // a tab's first pane): the entry is not built.
    std::int32_t localTag = 0;
    if (CFTypeRef tagValue = r.raw(panel::kKeyTag)) {
        std::optional<std::int32_t> t = panel::localTagValue(tagValue);
        if (!t) {
            NSLog(panel::kLogBadTag, tagValue, r.label());
            // Only this entry is left out, and the entries after it still build.
            return true;
        }
        localTag = *t;
    }
    CFStringRef name = r.string(panel::kKeyName);
    // With mTag 1, local tag 3 becomes 3 + 32 = 35.
    const NSInteger tag = objectTag(NSInteger(localTag), mTag);
    const std::string nameText = name ? utf8String(name) : std::string("(null)");

    // Without a Size, the entry takes the parent's whole frame, or the zero rectangle when there
    // is no parent. Damaged members read as 0 and the entry is still built.
    NSRect frame = parent ? parent->frame() : NSZeroRect;
    if (CFDictionaryRef size = r.dictionary(panel::kKeySize)) {
        bool damaged = false;
        frame = NSMakeRect(geometryMember(size, "x", damaged), geometryMember(size, "y", damaged),
                           geometryMember(size, "width", damaged),
                           geometryMember(size, "height", damaged));
        if (damaged) NSLog(panel::kLogBadSize, r.label());
    }

    if (type == 1) {
        Ref<NSObject*> object(alloc(cls));
        // A class without initWithFrame: yields Value(false), which initialised turns into a
        // failure.
        Value made = object && hx::appkit::respondsToSelector(object.get(), "initWithFrame:")
                         ? hx::appkit::performSelector(object.get(), "initWithFrame:", frame)
                         : Value(false);
        auto* view = dynamic_cast<NSView*>(object.get());
        // A failed init, or an object that is not a view, is logged and skipped.
        if (!object || !view || !initialised(object.get(), "initWithFrame:", made)) {
            syslog(LOG_WARNING, "Object %s not created", nameText.c_str());
            return true;
        }
        id o = object.get();
        // The tag and frame are set after init even though init took the frame, so both are fixed
        // whatever init did.
        view->setTag(tag);
        view->setFrame(frame);
        if (name && hx::appkit::respondsToSelector(o, "setObjectName:"))
            hx::appkit::performSelector(o, "setObjectName:", name);
        // setTransparent: always receives a value, false when the key is absent;
        // setAcceptsMouseEvents: is sent only when Active is present.
        const bool transparent = r.boolean(panel::kKeyTransparent).value_or(false);
        if (hx::appkit::respondsToSelector(o, "setTransparent:"))
            hx::appkit::performSelector(o, "setTransparent:", transparent);
        if (std::optional<bool> active = r.boolean(panel::kKeyActive))
            if (hx::appkit::respondsToSelector(o, "setAcceptsMouseEvents:"))
                hx::appkit::performSelector(o, "setAcceptsMouseEvents:", *active);
        if (CFStringRef text = r.string(panel::kKeyString))
            hx::appkit::performSelector(o, "setStringValue:", text);
        if (CFArrayRef items = r.array(panel::kKeyMenuItems)) {
            // Only an explicit false answer is logged; no answer passes without a log.
            Value added = hx::appkit::performSelector(o, "addItemsWithTitles:", items);
            if (added.kind() == Value::Kind::Bool && !added.boolValue())
                NSLog(panel::kLogBadArgument, "addItemsWithTitles:", r.label());
        }
        if (CFDictionaryRef init = r.dictionary(panel::kKeyInit)) {
            EntryReader ir(init);
            if (CFStringRef sel = ir.string(panel::kKeySelector)) {
                const std::string s = utf8String(sel);
                // The argument is held before the call; without one, the selector is sent bare.
                if (CFTypeRef arg = hold(ir.raw(panel::kKeyArgument)))
                    hx::appkit::performSelector(o, s.c_str(), arg);
                else
                    hx::appkit::performSelector(o, s.c_str());
            }
        }
        if (std::optional<std::int64_t> target = r.integer(panel::kKeyTarget)) {
            // Target 0 is the application delegate and 1 the parent view; any other number is
            // logged and no target is set.
            if (*target == 0)
                hx::appkit::performSelector(o, "setTarget:", NSApp->delegate());
            else if (*target == 1)
                hx::appkit::performSelector(o, "setTarget:", static_cast<id>(parent));
            else
                NSLog(panel::kLogBadTarget, long(*target), r.label());
        }
        if (CFStringRef action = r.string(panel::kKeyAction)) {
            const std::string a = utf8String(action);
            hx::appkit::performSelector(o, "setAction:", a.c_str());
        }
        if (CFDictionaryRef index = r.dictionary(panel::kKeyIndexSize)) {
            bool damaged = false;
            const NSSize s = NSMakeSize(geometryMember(index, "width", damaged),
                                        geometryMember(index, "height", damaged));
            if (damaged) NSLog(panel::kLogBadSize, r.label());
            // The size is sent even when damaged, with the damaged members as 0.
            hx::appkit::performSelector(o, "setIndexSize:", s);
        }
        if (CFDictionaryRef range = r.dictionary(panel::kKeyRange)) {
            EntryReader rr(range);
            if (CFArrayRef values = rr.array(panel::kKeyValues))
                hx::appkit::performSelector(o, "setValues:", values);
            if (std::optional<double> v = rr.number(panel::kKeyMin))
                hx::appkit::performSelector(o, "setMinValue:", *v);
            if (std::optional<double> v = rr.number(panel::kKeyMax))
                hx::appkit::performSelector(o, "setMaxValue:", *v);
            // Default and Ticks are read as integers, so 2.5 is sent as 2; Min and Max keep their
            // fractions.
            if (std::optional<std::int64_t> v = rr.integer(panel::kKeyDefault))
                hx::appkit::performSelector(o, "setDefaultValue:", *v);
            if (std::optional<std::int64_t> v = rr.integer(panel::kKeyTicks))
                hx::appkit::performSelector(o, "setNumberOfTickMarks:", *v);
        }
        // The three-picture setter is used only if all three named images load; otherwise neither
        // it nor setImage: is called.
        if (hx::appkit::respondsToSelector(o, "setPicturesInactive:on:off:")) {
            NSImage* inactive = imageFor(r.string(panel::kKeyInactivePicture));
            NSImage* on = imageFor(r.string(panel::kKeyOnPicture));
            NSImage* off = imageFor(r.string(panel::kKeyOffPicture));
            if (inactive && on && off)
                hx::appkit::performSelector(o, "setPicturesInactive:on:off:", inactive, on, off);
        } else if (hx::appkit::respondsToSelector(o, "setImage:")) {
            if (CFStringRef picture = r.string(panel::kKeyPicture))
                hx::appkit::performSelector(o, "setImage:", imageFor(picture));
        }
        // The control is added to the parent only after every setting above, and listed only if it
        // has a name.
        if (parent) parent->addSubview(view);
        append(name, o, className);
        return true;
    }

    if (type == 0) {
        Ref<NSObject*> object(alloc(cls));
        bool ok = false;
        // initWithFrame:andTag: is preferred. A class with only initWithFrame: gets its tag
        // afterwards, and a class with neither is not created.
        if (object && hx::appkit::respondsToSelector(object.get(), "initWithFrame:andTag:")) {
            ok = initialised(
                object.get(), "initWithFrame:andTag:",
                hx::appkit::performSelector(object.get(), "initWithFrame:andTag:", frame, tag));
        } else if (object && hx::appkit::respondsToSelector(object.get(), "initWithFrame:")) {
            ok = initialised(object.get(), "initWithFrame:",
                             hx::appkit::performSelector(object.get(), "initWithFrame:", frame));
            if (ok) hx::appkit::performSelector(object.get(), "setTag:", tag);
        }
        auto* view = dynamic_cast<NSView*>(object.get());
        if (!ok || !view) {
            syslog(LOG_WARNING, "Object %s not created", nameText.c_str());
            return true;
        }
        id o = object.get();
        // A container gets the loader's delegate and its name; setObjectName: receives null when
        // the entry has no name.
        hx::appkit::performSelector(o, "setDelegate:", mDelegate);
        hx::appkit::performSelector(o, "setObjectName:", name);
        if (hx::appkit::respondsToSelector(o, "setImage:"))
            hx::appkit::performSelector(o, "setImage:", imageFor(r.string(panel::kKeyPicture)));
        // A class answering initiallyAttached with false is built but not added to its parent, as
        // QnPaneView and QnHX5100EffectsPane declare; a class without the method is attached.
        const bool detached =
            classRespondsToSelector(cls, "initiallyAttached") &&
            !hx::appkit::performClassSelector(cls, "initiallyAttached").boolValue();
        if (parent && !detached) parent->addSubview(view);
        // The view is attached before its content, so children are built into a view already in
        // place. Depth grows by one per container, and beyond kMaxDepth the content is logged and
        // left out.
        if (CFArrayRef content = r.array(panel::kKeyContent)) {
            if (hx::appkit::respondsToSelector(o, "addContent:atDepth:")) {
                if (mDepth + 1 > kMaxDepth)
                    NSLog(panel::kLogTooDeep, r.label());
                else
                    hx::appkit::performSelector(o, "addContent:atDepth:", content,
                                                std::int32_t(mDepth + 1));
            }
        }
        // initialize runs after the content so it can find children by name;
        // QnEffectsSwitcherGroup looks up its title here.
        if (hx::appkit::respondsToSelector(o, "initialize"))
            hx::appkit::performSelector(o, "initialize");
        if (CFDictionaryRef init = r.dictionary(panel::kKeyInit)) {
            EntryReader ir(init);
            if (CFStringRef sel = ir.string(panel::kKeySelector)) {
                const std::string s = utf8String(sel);
                CFTypeRef a1 = hold(ir.raw(panel::kKeyArgument));
                CFTypeRef a2 = hold(ir.raw(panel::kKeyArgument2));
                // Two arguments are sent only when both are present; a second argument without a
                // first means the selector is sent bare.
                if (a1 && a2)
                    hx::appkit::performSelector(o, s.c_str(), a1, a2);
                else if (a1)
                    hx::appkit::performSelector(o, s.c_str(), a1);
                else
                    hx::appkit::performSelector(o, s.c_str());
            }
        }
        append(name, o, className);
        return true;
    }

    // An effect engine: no frame, never attached; the list alone holds it.
    Ref<NSObject*> object(alloc(cls));
    // Engines are built with initWithTag: alone and take no frame.
    const bool ok =
        object && initialised(object.get(), "initWithTag:",
                              hx::appkit::respondsToSelector(object.get(), "initWithTag:")
                                  ? hx::appkit::performSelector(object.get(), "initWithTag:", tag)
                                  : Value(false));
    if (!ok) {
        syslog(LOG_WARNING, "Object %s not created", nameText.c_str());
        return true;
    }
    // The containing view becomes the engine's pane, and the engine gets the same delegate the
    // containers get.
    hx::appkit::performSelector(object.get(), "setEffectPane:", static_cast<id>(parent));
    hx::appkit::performSelector(object.get(), "setDelegate:", mDelegate);
    append(name, object.get(), className);
    return true;
}
