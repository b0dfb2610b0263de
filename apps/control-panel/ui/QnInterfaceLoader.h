// The interface loader: builds view trees (and effect engines) from a
// description, an array of object dictionaries, and lists what it made.
//
// A description comes from the panel's bundle or from a person's files, so
// every key is checked: a key of the wrong type counts as absent, a "Tag"
// that is no whole number within 0-31 skips its entry, "Size" members that are not finite or
// lie beyond +-100,000 read 0, "Content" nested deeper than 8 levels is not
// built, and a "Target" other than 0 or 1 sets none, each with one log
// line. An operation the object does not offer gets the object model's one
// line and nothing else.
#pragma once

#include "apps/control-panel/ui/PanelSupport.h"

class QnInterfaceLoader : public NSObject {
    HX_OBJECT(QnInterfaceLoader, NSObject)
public:
    // The deepest nesting of "Content" that is built.
    static constexpr std::int32_t kMaxDepth = 8;
    // Loads running inside one another at most (an "Init" can start a load
    // at a depth of its own choosing, so the depth alone bounds nothing).
    static constexpr int kMaxNestedLoads = 2 * kMaxDepth;

    // Ready as init leaves it, so a loader made without init lists nothing
    // rather than nothing at all.
    QnInterfaceLoader() { QnInterfaceLoader::init(); }
    bool init() override;

    // The bundle resource "<name>.plist" read as an array, loaded into
    // view; a missing or unreadable file does nothing.
    void loadContentFileInView(CFStringRef name, NSView* view);
    // Drops the previous list and builds every entry in order.
    void loadContentInView(CFArrayRef content, NSView* view);
    // The entries {"Name", "Object", "Class"} of the last load.
    CFArrayRef objectsList() const { return mList.get(); }
    // The object listed under name (first match), or nil.
    id objectNamed(CFStringRef name) const;

    NSInteger tag() const { return mTag; }
    void setTag(NSInteger tag) { mTag = tag; }
    std::int32_t depth() const { return mDepth; }
    void setDepth(std::int32_t depth) { mDepth = depth; }
    id delegate() const { return mDelegate; }
    void setDelegate(id delegate) { mDelegate = delegate; }
    // The list's description on the standard error stream.
    void dumpList() const;

    // An object's tag: local tag + 32 x the container's, wrapping rather
    // than overflowing for tags a damaged description could reach.
    static NSInteger objectTag(NSInteger localTag, NSInteger containerTag);

private:
    // False when the entry's class is missing: the rest is not built.
    bool buildEntry(CFDictionaryRef entry, NSView* parent);
    void append(CFStringRef name, id object, CFStringRef className);
    // An "Init" argument kept alive for the loader's life: the objects keep
    // what they are handed (a delegate, a target) without holding it, and
    // the description it came from is released when the load returns.
    CFTypeRef hold(CFTypeRef argument);

    Ref<CFMutableArrayRef> mList;
    Ref<CFMutableArrayRef> mHeldArguments;
    NSInteger mTag = 1;
    std::int32_t mDepth = 0;
    id mDelegate = nullptr; // not held
};
