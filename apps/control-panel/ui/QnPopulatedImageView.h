// The composite view base: an image view that builds its children with its
// own interface loader, finds them by name and tag, and passes the
// application-wide calls down to them. Every view that keeps state stores
// one dictionary under its tag in decimal; a composite's children save and
// read before it.
#pragma once

#include "apps/control-panel/ui/QnInterfaceLoader.h"

class QnPopulatedImageView : public NSImageView {
    HX_OBJECT(QnPopulatedImageView, NSImageView)
public:
    QnPopulatedImageView() = default;
    ~QnPopulatedImageView() override;

    bool initWithFrame(NSRect frame) override;
    bool initWithFrameAndTag(NSRect frame, NSInteger tag);
    // setEnabledToSuper YES, a fresh loader (tag 1, depth 0), the content
    // loaded at once.
    bool initWithFrameAndContent(NSRect frame, CFArrayRef content);
    // A fresh loader with this view's tag and delegate at depth, loading
    // the content into this view.
    virtual void addContentAtDepth(CFArrayRef content, std::int32_t depth);
    // Called once the content exists; subclasses find their children here.
    virtual void initialize() {}
    static bool initiallyAttached() { return true; }
    void setTag(NSInteger tag) override;

    QnInterfaceLoader* interfaceLoader() const { return mLoader.get(); }
    id delegate() const { return mDelegate; }
    void setDelegate(id delegate) { mDelegate = delegate; }
    bool setEnabledToSuper() const { return mEnabledToSuper; }

    // ---- Lookups (first match in list order, or nil)
    id objectWithNameText(CFStringRef name) const;
    id objectWithLocalTag(NSInteger localTag) const;
    id objectWithTag(NSInteger tag) const;
    CFStringRef nameOfObjectWithLocalTag(NSInteger localTag) const;
    // The listed child view of that name (the test driver's step).
    NSView* objectWithName(const std::string& name) override;

    // ---- Passed down to the children, after this view's own part
    void setHidden(bool hidden) override;
    void setEnabled(bool enabled) override;
    virtual void setActivated(bool activated);
    // YES when this view puts that child button out of use for now (its
    // effect cannot run, its send does not exist): the button then draws
    // its inactive picture, whatever its state, and keeps the state.
    virtual bool showsInactiveLook(const NSView* child) const {
        (void)child;
        return false;
    }
    virtual void savePrefsTo(CFMutableDictionaryRef store);
    virtual void readPrefsFrom(CFDictionaryRef store);
    virtual void resetToDefault();
    virtual void resetEffects();
    virtual void resetMixer(NSInteger value);

protected:
    // Each listed child, in order, over a snapshot of the list.
    template <class F> void forEachChild(F f) const;

private:
    Ref<QnInterfaceLoader*> mLoader;
    bool mEnabledToSuper = false;
    id mDelegate = nullptr; // not held
};
