/*
 * Implements a composite image view whose children are created by a QnInterfaceLoader. The
 * loader's objects list holds dictionaries with "Object" and "Name" entries. Lookups and broadcast
 * calls all walk a copy of that list through forEachChild and take the first match in list order.
 * Most broadcast calls reach only children that respond to the selector. addContentAtDepth
 * replaces the loader, so only the newest content's children are seen afterwards.
 */
#include "apps/control-panel/ui/QnPopulatedImageView.h"

using namespace hx::appkit;

HX_CLASS(QnPopulatedImageView)
HX_PANEL_OBJECT_NAME(QnPopulatedImageView)
HX_METHOD(QnPopulatedImageView, "initWithFrame:andTag:", initWithFrameAndTag)
HX_METHOD(QnPopulatedImageView, "initWithFrame:andContent:", initWithFrameAndContent)
HX_METHOD(QnPopulatedImageView, "addContent:atDepth:", addContentAtDepth)
HX_METHOD(QnPopulatedImageView, "initialize", initialize)
HX_CLASS_METHOD(QnPopulatedImageView, "initiallyAttached", initiallyAttached)
HX_METHOD(QnPopulatedImageView, "interfaceLoader", interfaceLoader)
HX_METHOD(QnPopulatedImageView, "delegate", delegate)
HX_METHOD(QnPopulatedImageView, "setDelegate:", setDelegate)
HX_METHOD(QnPopulatedImageView, "objectWithName:", objectWithNameText)
HX_METHOD(QnPopulatedImageView, "objectWithLocalTag:", objectWithLocalTag)
HX_METHOD(QnPopulatedImageView, "objectWithTag:", objectWithTag)
HX_METHOD(QnPopulatedImageView, "nameOfObjectWithLocalTag:", nameOfObjectWithLocalTag)
HX_METHOD(QnPopulatedImageView, "setActivated:", setActivated)
HX_METHOD(QnPopulatedImageView, "savePrefsTo:", savePrefsTo)
HX_METHOD(QnPopulatedImageView, "readPrefsFrom:", readPrefsFrom)
HX_METHOD(QnPopulatedImageView, "resetToDefault", resetToDefault)
HX_METHOD(QnPopulatedImageView, "resetEffects", resetEffects)
HX_METHOD(QnPopulatedImageView, "resetMixer:", resetMixer)

namespace {

// The new loader is initialised before it is returned.
Ref<QnInterfaceLoader*> freshLoader() {
    Ref<QnInterfaceLoader*> l(new QnInterfaceLoader());
    l->init();
    return l;
}

// The tag of a listed child: a view's, or what an engine answers.
std::optional<NSInteger> tagOf(id child) {
    // Views give their own tag. Any other object is asked through the "tag" selector, and the
    // answer is read as an int64. A child without a readable tag returns nullopt, and tag lookups
    // skip it.
    if (auto* v = objectAs<NSView>(child)) return v->tag();
    if (hx::appkit::respondsToSelector(child, "tag")) {
        Value t = hx::appkit::performSelector(child, "tag");
        bool ok = true;
        const std::int64_t i = detail::readInt64(t, &ok);
        if (ok) return NSInteger(i);
    }
    return std::nullopt;
}

NSInteger localTagOf(NSInteger tag) {
    // Example: tag 70 gives local tag 6. C++ % keeps the sign, so -5 gives -5.
    return tag % 32;
}

} // namespace

QnPopulatedImageView::~QnPopulatedImageView() = default;

bool QnPopulatedImageView::initWithFrame(NSRect frame) {
    if (!NSImageView::initWithFrame(frame)) return false;
    // A loader already present is kept.
    if (!mLoader) mLoader = freshLoader();
    return true;
}

bool QnPopulatedImageView::initWithFrameAndTag(NSRect frame, NSInteger tag) {
    if (!NSImageView::initWithFrame(frame)) return false;
    // This init always replaces the loader.
    mLoader = freshLoader();
    setTag(tag);
    return true;
}

bool QnPopulatedImageView::initWithFrameAndContent(NSRect frame, CFArrayRef content) {
    if (!NSImageView::initWithFrame(frame)) return false;
    // Only this init sets mEnabledToSuper, so only views built this way pass setEnabled to the
    // image view itself.
    mEnabledToSuper = true;
    mLoader = freshLoader();
    mLoader->loadContentInView(content, this);
    return true;
}

void QnPopulatedImageView::addContentAtDepth(CFArrayRef content, std::int32_t depth) {
    // Tag, delegate and depth are set before loading, so the loaded content sees them. The earlier
    // loader and its list are dropped from this view's lookups.
    mLoader = freshLoader();
    mLoader->setTag(tag());
    mLoader->setDelegate(mDelegate);
    mLoader->setDepth(depth);
    mLoader->loadContentInView(content, this);
}

void QnPopulatedImageView::setTag(NSInteger tag) {
    NSImageView::setTag(tag);
    // Keeps the loader's tag in step with the view's.
    if (mLoader) mLoader->setTag(tag);
}

template <class F> void QnPopulatedImageView::forEachChild(F f) const {
    // With no loader there are no children to visit.
    if (!mLoader) return;
    // A snapshot: a child's call may replace this view's list.
    Ref<CFArrayRef> list(CFArrayCreateCopy(nullptr, mLoader->objectsList()));
    for (CFIndex i = 0, n = CFArrayGetCount(list.get()); i < n; ++i) {
        // Each entry is read as a dictionary keyed by "Object" and "Name".
        auto e = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(list.get(), i));
        f(CFDictionaryGetValue(e, CFSTR("Object")),
          static_cast<CFStringRef>(CFDictionaryGetValue(e, CFSTR("Name"))));
    }
}

id QnPopulatedImageView::objectWithNameText(CFStringRef name) const {
    return mLoader ? mLoader->objectNamed(name) : nullptr;
}

id QnPopulatedImageView::objectWithLocalTag(NSInteger localTag) const {
    id found = nullptr;
    forEachChild([&](id child, CFStringRef) {
        std::optional<NSInteger> t = tagOf(child);
        // The whole list is still walked, but only the first match is kept.
        if (!found && t && localTagOf(*t) == localTag) found = child;
    });
    return found;
}

id QnPopulatedImageView::objectWithTag(NSInteger tag) const {
    id found = nullptr;
    forEachChild([&](id child, CFStringRef) {
        std::optional<NSInteger> t = tagOf(child);
        if (!found && t && *t == tag) found = child;
    });
    return found;
}

CFStringRef QnPopulatedImageView::nameOfObjectWithLocalTag(NSInteger localTag) const {
    CFStringRef found = nullptr;
    forEachChild([&](id child, CFStringRef name) {
        std::optional<NSInteger> t = tagOf(child);
        // Compares local tags, the same way objectWithLocalTag does.
        if (!found && t && localTagOf(*t) == localTag) found = name;
    });
    // The name lives in this view's list, which outlives the call.
    return found;
}

NSView* QnPopulatedImageView::objectWithName(const std::string& name) {
    // Converts the name from UTF-8. The result is null when the named object is not an NSView.
    Ref<CFStringRef> n = stringWithUTF8(name);
    return objectAs<NSView>(objectWithNameText(n.get()));
}

void QnPopulatedImageView::setHidden(bool hidden) {
    NSImageView::setHidden(hidden);
    forEachChild([&](id child, CFStringRef) {
        if (auto* v = objectAs<NSView>(child)) v->setHidden(hidden);
    });
}

void QnPopulatedImageView::setEnabled(bool enabled) {
    // Every child is sent setEnabled: without a respondsToSelector check, unlike the other
    // broadcast methods.
    if (mEnabledToSuper) NSImageView::setEnabled(enabled);
    forEachChild(
        [&](id child, CFStringRef) { hx::appkit::performSelector(child, "setEnabled:", enabled); });
}

void QnPopulatedImageView::setActivated(bool activated) {
    // Only children that respond to setActivated: receive it.
    forEachChild([&](id child, CFStringRef) {
        if (hx::appkit::respondsToSelector(child, "setActivated:"))
            hx::appkit::performSelector(child, "setActivated:", activated);
    });
}

// The base class stores nothing of its own; it only forwards to the children.
void QnPopulatedImageView::savePrefsTo(CFMutableDictionaryRef store) {
    forEachChild([&](id child, CFStringRef) {
        if (hx::appkit::respondsToSelector(child, "savePrefsTo:"))
            hx::appkit::performSelector(child, "savePrefsTo:", store);
    });
}

void QnPopulatedImageView::readPrefsFrom(CFDictionaryRef store) {
    forEachChild([&](id child, CFStringRef) {
        if (hx::appkit::respondsToSelector(child, "readPrefsFrom:"))
            hx::appkit::performSelector(child, "readPrefsFrom:", store);
    });
}

void QnPopulatedImageView::resetToDefault() {
    forEachChild([&](id child, CFStringRef) {
        if (hx::appkit::respondsToSelector(child, "resetToDefault"))
            hx::appkit::performSelector(child, "resetToDefault");
    });
}

void QnPopulatedImageView::resetEffects() {
    forEachChild([&](id child, CFStringRef) {
        if (hx::appkit::respondsToSelector(child, "resetEffects"))
            hx::appkit::performSelector(child, "resetEffects");
    });
}

// The value is passed to each responding child unchanged.
void QnPopulatedImageView::resetMixer(NSInteger value) {
    forEachChild([&](id child, CFStringRef) {
        if (hx::appkit::respondsToSelector(child, "resetMixer:"))
            hx::appkit::performSelector(child, "resetMixer:", value);
    });
}
