/*
 * Checks the panel's description property lists against the classes the program registers and
 * against the pictures their painters draw, without building any window. The descriptions come
 * from files or the main bundle as a map from file name to property list. Linter::run turns each
 * loaded description into a tree of Node, one per entry, with the nesting, local tags and full
 * tags the loader would give it, and hangs the channel list's pairs under the mixer pane. It then
 * walks every tree, applying per-entry and per-container rules, and checks the channel list, the
 * main interface, the told lines and the knob pointers' colour. Every problem becomes a Finding of
 * file, path, rule and detail, and lint returns them all at the end of one run.
 */
#include "tests/apps/control-panel/ui/DescriptionLint.h"

#include "apps/control-panel/core/QnHX5100AppDelegate.h"
#include "apps/control-panel/core/engines/QnEffectEngine.h"
#include "apps/control-panel/resources/EffectPictures.h"
#include "apps/control-panel/resources/MixerPictures.h"
#include "apps/control-panel/resources/PanelBundle.h"
#include "apps/control-panel/resources/PanelPictures.h"
#include "apps/control-panel/ui/PanelSupport.h"
#include "apps/control-panel/ui/QnInterfaceLoader.h"
#include "apps/control-panel/ui/QnSingleChannel.h"

#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSBundle.h"
#include "platform/appkit/NSFont.h"
#include "platform/appkit/NSImage.h"
#include "platform/appkit/NSNotificationCenter.h"
#include "platform/appkit/NSString.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <sstream>

namespace lint {

using namespace hx::appkit;

// Each row gives the file name, how it is read, and the class its entries are loaded into, which
// becomes the root node's class; the empty class marks the two files that are read as dictionaries
// and never built into a view tree. The list is a function-local static, built once and returned
// by reference.
const std::vector<DescriptionFile>& applicationDescriptions() {
    // The controller loads the controls into the window's content view; the
    // mixer pane reads the channel list; the strips and the master pair
    // load their layouts into themselves.
    static const std::vector<DescriptionFile> files = {
        {"HX5100Controls", Kind::Description, "NSView"},
        {"HX5100ChannelsList", Kind::ChannelList, ""},
        {"HX5100QnSingleChannel", Kind::Description, "QnUnlinkedChannel"},
        {"HX5100QnLinkedChannels", Kind::Description, "QnLinkedChannels"},
        {"HX5100QnMasterChannels", Kind::Description, "QnMasterPair"},
        {"MainMenu", Kind::MainInterface, ""}};
    return files;
}

std::ostream& operator<<(std::ostream& out, const Finding& f) {
    // An empty path stands for the whole file, as in the findings for a file that could not be
    // read, and prints as "/".
    return out << f.file << ": " << (f.path.empty() ? "/" : f.path) << ": " << f.rule << ": "
               << f.detail;
}

std::string describe(const std::vector<Finding>& findings) {
    // One finding per line, each ended by a newline; no findings give an empty string.
    std::ostringstream s;
    for (const Finding& f : findings)
        s << f << "\n";
    return s.str();
}

// ---- Reading

CFTypeRef member(CFDictionaryRef d, const char* key) {
    // Returning null for a null or non-dictionary argument lets the helpers below be chained over
    // missing parts: a lookup in an absent "Size" or "Range" gives null rather than failing.
    if (!d || CFGetTypeID(d) != CFDictionaryGetTypeID()) return nullptr;
    return CFDictionaryGetValue(d, stringWithCString(key).get());
}

std::string text(CFDictionaryRef d, const char* key) {
    CFTypeRef v = member(d, key);
    // A missing member and a member that is not a string both read as "", so callers cannot tell
    // them from an empty string.
    return v && CFGetTypeID(v) == CFStringGetTypeID() ? utf8String(v) : "";
}

double number(CFDictionaryRef d, const char* key) {
    return doubleValue(member(d, key));
}

CFDictionaryRef dictionary(CFDictionaryRef d, const char* key) {
    CFTypeRef v = member(d, key);
    return v && CFGetTypeID(v) == CFDictionaryGetTypeID() ? static_cast<CFDictionaryRef>(v)
                                                          : nullptr;
}

CFArrayRef array(CFDictionaryRef d, const char* key) {
    CFTypeRef v = member(d, key);
    return v && CFGetTypeID(v) == CFArrayGetTypeID() ? static_cast<CFArrayRef>(v) : nullptr;
}

std::vector<CFDictionaryRef> entries(CFArrayRef a) {
    std::vector<CFDictionaryRef> v;
    // A null array gives an empty list, and elements that are not dictionaries are skipped without
    // a finding.
    for (CFIndex i = 0; a && i < CFArrayGetCount(a); ++i) {
        CFTypeRef e = CFArrayGetValueAtIndex(a, i);
        if (e && CFGetTypeID(e) == CFDictionaryGetTypeID())
            v.push_back(static_cast<CFDictionaryRef>(e));
    }
    return v;
}

CFDictionaryRef named(CFArrayRef a, const std::string& name) {
    // The first entry with that Name wins; later entries of the same name are never reached by
    // name.
    for (CFDictionaryRef e : entries(a))
        if (text(e, "Name") == name) return e;
    return nullptr;
}

CFDictionaryRef entryAt(CFArrayRef root, const std::string& path) {
    CFArrayRef list = root;
    CFDictionaryRef e = nullptr;
    std::size_t at = 0;
    // Walks a slash-separated path one name at a time, stepping into each found entry's "Content".
    // For "/mixerPane/fader" the leading slash is skipped, "mixerPane" is found in the root list,
    // then "fader" in its Content. Any missing name gives null, and an empty path gives null
    // because the loop never runs.
    while (at < path.size()) {
        if (path[at] == '/') ++at;
        const std::size_t end = std::min(path.find('/', at), path.size());
        e = named(list, path.substr(at, end - at));
        if (!e) return nullptr;
        list = array(e, "Content");
        at = end;
    }
    return e;
}

NSRect frameOf(CFDictionaryRef entry) {
    CFDictionaryRef s = dictionary(entry, "Size");
    // The frame comes from the entry's "Size" dictionary; a missing Size or member reads as
    // whatever number() makes of a null member.
    return NSMakeRect(number(s, "x"), number(s, "y"), number(s, "width"), number(s, "height"));
}

Ref<CFPropertyListRef> readDescriptionFile(const std::string& name) {
    const std::string path = hx::panel::panelDescriptionFolder() + "/" + name + ".plist";
    FILE* f = std::fopen(path.c_str(), "rb");
    // A file that cannot be opened gives an empty Ref; callers see the same empty result when the
    // bytes do not parse as a property list, since the parse errors are discarded.
    if (!f) return Ref<CFPropertyListRef>();
    std::string bytes;
    char buf[4096];
    // Reads the whole file in 4096-byte chunks until fread returns 0, then parses the bytes as an
    // immutable property list.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        bytes.append(buf, n);
    std::fclose(f);
    Ref<CFDataRef> data(
        CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()), CFIndex(bytes.size())));
    return Ref<CFPropertyListRef>(CFPropertyListCreateWithData(
        nullptr, data.get(), kCFPropertyListImmutable, nullptr, nullptr));
}

Descriptions readFromMainBundle(const std::vector<DescriptionFile>& files) {
    Descriptions d;
    NSBundle* bundle = NSBundle::mainBundle();
    // Files the bundle lacks are left out of the map; run then reports each as holding no readable
    // description.
    for (const DescriptionFile& f : files) {
        Ref<CFStringRef> path =
            bundle
                ? bundle->pathForResource(stringWithCString(f.name.c_str()).get(), CFSTR("plist"))
                : Ref<CFStringRef>();
        if (!path) continue;
        // The channel list and the main interface are read as dictionaries and every other file as
        // an array, the same split that run uses to check each file's type.
        if (f.kind == Kind::ChannelList || f.kind == Kind::MainInterface) {
            Ref<CFDictionaryRef> list = dictionaryWithContentsOfFile(path.get());
            if (list) d[f.name] = Ref<CFPropertyListRef>::retained(list.get());
        } else {
            Ref<CFArrayRef> content = arrayWithContentsOfFile(path.get());
            if (content) d[f.name] = Ref<CFPropertyListRef>::retained(content.get());
        }
    }
    return d;
}

Descriptions mutableCopy(const Descriptions& d) {
    Descriptions copy;
    for (const auto& [name, p] : d)
        copy[name].reset(
            CFPropertyListCreateDeepCopy(nullptr, p.get(), kCFPropertyListMutableContainers));
    return copy;
}

namespace {

// ---- The tree the rules walk: each container with the children its
// loader lists, where the views look them up.

struct Node {
    // A node is one description entry as the loader would build it; file and path name it in
    // findings, and path is its parent's path plus its name, or "(Class)" for an unnamed entry.
    std::string file;
    std::string path;
    std::string name;
    std::string cls;
    CFDictionaryRef entry = nullptr; // null for a file's root
    // 0 when the entry has no "Type", -1 when it has one that is not an integer, which entryRules
    // reports as an unknown type.
    std::int64_t type = 0;
    // Set the same way as type: absent is 0, unreadable is -1. An entry without a Tag therefore
    // counts as tag 0 in the tag rules.
    std::int64_t localTag = 0;
    // The root's 1 is the seed that QnInterfaceLoader::objectTag combines with each child's local
    // tag, level by level.
    std::int64_t fullTag = 1;
    // Points into the parent's kids; the children are held by unique_ptr, so these pointers stay
    // valid while vectors grow.
    const Node* parent = nullptr;
    std::vector<std::unique_ptr<Node>> kids;
};

Class classOf(const std::string& name) {
    // An empty class name never reaches the registry and counts as no class.
    return name.empty() ? nullptr : classNamed(name);
}

bool isKind(const std::string& cls, const char* base) {
    Class c = classOf(cls), b = classNamed(base);
    // False when either class is unregistered, so a rule guarded by isKind stays silent for an
    // unknown class; entryRules reports that class itself.
    return c && b && c->isSubclassOf(b);
}

bool answers(const std::string& cls, const std::string& sel) {
    Class c = classOf(cls);
    // Looks for an instance method of that selector name; a class method does not count.
    return c && c->findMethod(sel) != nullptr;
}

// A class the loader builds detached: the panes, which their owners attach.
bool detached(const std::string& cls) {
    Class c = classOf(cls);
    // Only a class that declares initiallyAttached and answers false counts as detached; a class
    // without that method counts as attached.
    return c && c->findClassMethod("initiallyAttached") &&
           !performClassSelector(c, "initiallyAttached").boolValue();
}

bool overlap(NSRect a, NSRect b) {
    // Strict comparisons: rectangles that only share an edge do not overlap. With a at x 0 width
    // 10 and b at x 10, b.origin.x < 10 fails and the result is false.
    return a.origin.x < b.origin.x + b.size.width && b.origin.x < a.origin.x + a.size.width &&
           a.origin.y < b.origin.y + b.size.height && b.origin.y < a.origin.y + a.size.height;
}

// An integer as the loader reads one: a number, a fraction truncated.
std::optional<std::int64_t> integerMember(CFDictionaryRef d, const char* key) {
    // Reads any number as a double and truncates it toward zero, so 3.9 gives 3 and -2.5 gives -2.
    // Non-numbers, NaN, infinities and magnitudes of 9e18 or more give nullopt, which keeps the
    // cast to a 64-bit integer in range.
    CFTypeRef v = member(d, key);
    if (!v || CFGetTypeID(v) != CFNumberGetTypeID()) return std::nullopt;
    double x = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberDoubleType, &x);
    if (!std::isfinite(x) || std::fabs(x) >= 9.0e18) return std::nullopt;
    return std::int64_t(x);
}

// A text beginning with an ASCII number: an optional sign, then a digit
// (or a point and a digit).
bool beginsWithNumber(const std::string& t) {
    // "+.5" and "12 ms" pass; "-", ".x", "ms" and "" fail. Only the first characters are looked
    // at, so "3 apples" passes too.
    std::size_t i = t.size() > 0 && (t[0] == '-' || t[0] == '+') ? 1 : 0;
    if (i < t.size() && t[i] == '.') ++i;
    return i < t.size() && t[i] >= '0' && t[i] <= '9';
}

// The distance between two rectangles (0 when they touch or overlap).
double gap(NSRect a, NSRect b) {
    // Each axis takes the larger of the two one-sided distances, floored at 0. With a spanning x
    // 0-10 and b spanning x 13-20, dx is max(0, 0-20, 13-10) = 3; with dy 4 the gap is 5.
    const double dx = std::max(
        {0.0, a.origin.x - (b.origin.x + b.size.width), b.origin.x - (a.origin.x + a.size.width)});
    const double dy = std::max({0.0, a.origin.y - (b.origin.y + b.size.height),
                                b.origin.y - (a.origin.y + a.size.height)});
    return std::hypot(dx, dy);
}

// Whether the caption's middle stands over the part (within its width).
bool centredOver(NSRect caption, NSRect part) {
    // Both edges are inclusive, so a caption whose middle lies exactly on the part's edge still
    // counts as centred.
    const double mid = NSMidX(caption);
    return mid >= part.origin.x && mid <= part.origin.x + part.size.width;
}

// The width of a caption's text as a label draws it (14 points).
double captionWidth(const std::string& t) {
    // Without the built-in font the width is 0, and every width check then passes.
    cairo_font_face_t* font = builtInFontFace();
    if (!font) return 0;
    // A 1x1 scratch surface is enough: only the extents are measured, nothing is drawn, and both
    // cairo objects are destroyed before returning.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cairo_t* cr = cairo_create(s);
    cairo_set_font_face(cr, font);
    cairo_set_font_size(cr, 14);
    cairo_text_extents_t e;
    cairo_text_extents(cr, t.c_str(), &e);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    return e.x_advance;
}

// Whether a knob's text ends in a unit a person knows.
bool hasUnit(const std::string& t) {
    // A unit must follow a space and the text must be longer than the suffix: "10 ms" passes,
    // "10ms" and " ms" alone fail. " s" also matches any text ending in a space and "s".
    for (const char* unit : {" ms", " s", " Hz", " kHz", " dB", " %", " oct"}) {
        const std::size_t n = std::strlen(unit);
        if (t.size() > n && t.compare(t.size() - n, n, unit) == 0) return true;
    }
    return false;
}

// A label with its text in the description (a display whose text the
// views set is none).
bool isCaption(const Node& n) {
    // Presence of "String" is enough here, whatever its type; the text checks read it with text().
    return isKind(n.cls, "QnLabel") && member(n.entry, "String");
}

// Whether the control is one a person turns: a knob or dial.
bool isKnob(const Node& n) {
    // Only Type 1 entries count, so a knob class used as a container is no knob here.
    return n.type == 1 && isKind(n.cls, "QnKnob");
}

// Holds references to the caller's descriptions and file list, which must outlive run, and owns
// the node trees and the findings. run moves the findings out, so each Linter is run once.
class Linter {
public:
    Linter(const Descriptions& d, const std::vector<DescriptionFile>& files)
        : mDescriptions(d), mFiles(files) {}

    std::vector<Finding> run();

private:
    void add(const Node& n, const char* rule, const std::string& detail) {
        // Every finding of a rule names the node's file and path, so a pair from the channel list
        // reports under that list even when it hangs under the mixer pane.
        mFindings.push_back({n.file, n.path, rule, detail});
    }
    void build(Node& container, CFArrayRef content, int depth);
    void addChannelPairs(Node& mixer);
    void mainInterface(const std::string& file, CFDictionaryRef ui, CFArrayRef controls);
    void walk(const Node& n, const std::function<void(const Node&)>& f) const {
        // Pre-order, depth first: a node is visited before its children, which lets run add
        // children to a node from inside its own visit.
        f(n);
        for (const auto& k : n.kids)
            walk(*k, f);
    }
    const Node* kid(const Node& n, const std::string& name) const {
        // The first child of that name; a later duplicate is never returned.
        for (const auto& k : n.kids)
            if (k->name == name) return k.get();
        return nullptr;
    }
    const Node* kidWithTag(const Node& n, std::int64_t tag) const {
        // The first child with that local tag. Untagged children have tag 0 and unreadable ones
        // -1, so a lookup of 0 can return an untagged child.
        for (const auto& k : n.kids)
            if (k->localTag == tag) return k.get();
        return nullptr;
    }
    const Node* find(const std::function<bool(const Node&)>& f) const {
        const Node* found = nullptr;
        // Walks every tree in file order even after a match and keeps the first node found in
        // pre-order.
        for (const auto& r : mRoots)
            walk(*r, [&](const Node& n) {
                if (!found && f(n)) found = &n;
            });
        return found;
    }

    void entryRules(const Node& n);
    void containerRules(const Node& n);
    void lookups(const Node& n);
    void tables(const Node& n);
    void switcher(const Node& n);
    void tabs(const Node& n);
    void paneButtons(const Node& root);
    void effectPane(const Node& n);
    void captions(const Node& n);
    void overlaps(const Node& n);
    void bandNames(CFDictionaryRef list);
    void scales(CFDictionaryRef list);
    void stripMarks(CFDictionaryRef list);
    void names(const Node& n);
    void told();
    void pictures(const std::string& file, const std::string& path, CFDictionaryRef d,
                  std::initializer_list<const char*> keys);

    const Descriptions& mDescriptions;
    const std::vector<DescriptionFile>& mFiles;
    std::vector<std::unique_ptr<Node>> mRoots;
    std::vector<Finding> mFindings;
};

void Linter::build(Node& container, CFArrayRef content, int depth) {
    for (CFIndex i = 0; i < CFArrayGetCount(content); ++i) {
        CFTypeRef v = CFArrayGetValueAtIndex(content, i);
        // A non-dictionary element is reported and skipped, but the index keeps counting, so later
        // entries keep their position in messages.
        if (!v || CFGetTypeID(v) != CFDictionaryGetTypeID()) {
            add(container, kResource, "entry " + std::to_string(i) + " is no dictionary");
            continue;
        }
        auto e = static_cast<CFDictionaryRef>(v);
        auto n = std::make_unique<Node>();
        n->file = container.file;
        n->entry = e;
        n->parent = &container;
        n->name = text(e, "Name");
        n->cls = text(e, "Class");
        n->path = container.path + "/" + (n->name.empty() ? "(" + n->cls + ")" : n->name);
        // Absent keys default to 0 and present but unreadable ones to -1, so the rules can tell a
        // missing Tag from a bad one.
        n->type = member(e, "Type") ? integerMember(e, "Type").value_or(-1) : 0;
        n->localTag = member(e, "Tag") ? integerMember(e, "Tag").value_or(-1) : 0;
        // The full tag is computed as the loader computes it, from the local tag and the
        // container's full tag; effectPane hands it to the engine's initWithTag: and uses it in
        // notification names.
        n->fullTag =
            QnInterfaceLoader::objectTag(NSInteger(n->localTag), NSInteger(container.fullTag));
        // Content is descended into only where the loader would build it: an array, on a Type 0
        // container whose class answers addContent:atDepth:, within QnInterfaceLoader::kMaxDepth.
        // Otherwise it is reported and its entries get no nodes, so no rule checks children the
        // loader never makes.
        if (CFTypeRef c = member(e, "Content")) {
            if (CFGetTypeID(c) != CFArrayGetTypeID())
                add(*n, kResource, "\"Content\" is no array: nothing of it is built");
            else if (n->type != 0 || !answers(n->cls, "addContent:atDepth:"))
                add(*n, kResource, "\"Content\" of an object that does not load content");
            else if (depth + 1 > QnInterfaceLoader::kMaxDepth)
                add(*n, kResource, "\"Content\" nested deeper than the loader builds");
            else
                build(*n, static_cast<CFArrayRef>(c), depth + 1);
        }
        container.kids.push_back(std::move(n));
    }
}

void Linter::addChannelPairs(Node& mixer) {
    // Hangs the channel list's pairs under the mixer pane so the mixer's lookups by name find
    // them. The pairs keep the channel list's file, which makes run skip them in entryRules, and a
    // missing Tag reads -1 here rather than build's 0.
    const std::string file = "HX5100ChannelsList";
    auto it = mDescriptions.find(file);
    if (it == mDescriptions.end()) return;
    auto list = static_cast<CFDictionaryRef>(it->second.get());
    for (CFDictionaryRef e : entries(array(list, "ChannelPairs"))) {
        auto n = std::make_unique<Node>();
        n->file = file;
        n->entry = e;
        n->parent = &mixer;
        n->name = text(e, "Name");
        n->cls = "QnChannelPair";
        // The path starts from "/ChannelPairs", as a finding in the channel list names it, not
        // from the mixer pane's path.
        n->path = "/ChannelPairs/" + n->name;
        n->localTag = integerMember(e, "Tag").value_or(-1);
        n->fullTag = QnInterfaceLoader::objectTag(NSInteger(n->localTag), NSInteger(mixer.fullTag));
        mixer.kids.push_back(std::move(n));
    }
}

// The main interface: the window's delegate class exists, its size holds
// the controls' top-level objects exactly, every menu item's action is
// answered by its target (the delegate, the application) and no key
// equivalent is taken twice.
void Linter::mainInterface(const std::string& file, CFDictionaryRef ui, CFArrayRef controls) {
    CFDictionaryRef win = dictionary(ui, "Window");
    const std::string delegateClass = text(win, "Delegate");
    // The delegate is made so that menu actions can be checked with respondsToSelector on a real
    // instance; an empty or unregistered class leaves it null and is reported.
    Ref<NSObject*> delegate;
    if (!delegateClass.empty()) delegate.reset(allocInit(delegateClass));
    if (!delegate) mFindings.push_back({file, "/Window", kMenu, "no class " + delegateClass});
    NSSize want{0, 0};
    // The wanted size is the farthest right and top edge of the top-level controls: controls at
    // (0, 0, 600, 400) and (600, 0, 200, 400) want 800 x 400.
    for (CFDictionaryRef e : entries(controls)) {
        const NSRect r = frameOf(e);
        want.width = std::max(want.width, r.origin.x + r.size.width);
        want.height = std::max(want.height, r.origin.y + r.size.height);
    }
    CFArrayRef size = array(win, "Size");
    // Non-number elements read -1 so they never match; the lambda runs only once the array is
    // known to hold two elements.
    auto at = [&](CFIndex i) {
        CFTypeRef v = CFArrayGetValueAtIndex(size, i);
        return v && CFGetTypeID(v) == CFNumberGetTypeID() ? doubleValue(v) : -1.0;
    };
    // The comparison is exact, so a size off by a fraction of a point is reported.
    if (!size || CFArrayGetCount(size) != 2 || at(0) != want.width || at(1) != want.height)
        mFindings.push_back({file, "/Window", kMenu,
                             "the size is not the controls' " + std::to_string(int(want.width)) +
                                 " x " + std::to_string(int(want.height))});
    std::set<std::string> keys;
    // Descends into submenus without checking the submenu item itself; every leaf needs an action
    // answered by its target, and only the targets "Delegate" and "Application" have a receiver.
    std::function<void(CFArrayRef, const std::string&)> items = [&](CFArrayRef menu,
                                                                    const std::string& path) {
        for (CFDictionaryRef d : entries(menu)) {
            const std::string here = path + "/" + text(d, "Title");
            if (CFArrayRef sub = array(d, "Submenu")) {
                items(sub, here);
                continue;
            }
            const std::string action = text(d, "Action");
            const std::string target = text(d, "Target");
            id receiver = target == "Delegate"      ? static_cast<id>(delegate.get())
                          : target == "Application" ? static_cast<id>(NSApp)
                                                    : nullptr;
            if (action.empty() || !receiver || !respondsToSelector(receiver, action.c_str()))
                mFindings.push_back(
                    {file, here, kMenu, "action " + action + " unanswered by " + target});
            const std::string key = text(d, "Key");
            // Keys are collected over the whole menu tree, so a key taken in two different menus
            // is reported at its second use.
            if (!key.empty() && !keys.insert(key).second)
                mFindings.push_back({file, here, kMenu, "key " + key + " taken twice"});
        }
    };
    items(array(ui, "Menu"), "/Menu");
}

std::vector<Finding> Linter::run() {
    // The pictures are registered first: the pixel rules look them up by name.
    hx::panel::registerPanelPictures();
    hx::panel::registerMixerPictures();
    hx::panel::registerEffectPictures();

    for (const DescriptionFile& f : mFiles) {
        auto it = mDescriptions.find(f.name);
        const bool dictionaryFile = f.kind == Kind::ChannelList || f.kind == Kind::MainInterface;
        const CFTypeID want = dictionaryFile ? CFDictionaryGetTypeID() : CFArrayGetTypeID();
        // A missing file, a failed read and a property list of the wrong type all give one finding
        // with an empty path, and the file is skipped.
        if (it == mDescriptions.end() || !it->second || CFGetTypeID(it->second.get()) != want) {
            mFindings.push_back({f.name, "", kResource,
                                 "the bundle holds no readable " +
                                     std::string(dictionaryFile ? "dictionary" : "array")});
            continue;
        }
        if (f.kind == Kind::MainInterface) {
            auto controls = mDescriptions.find("HX5100Controls");
            // The controls are passed only when they are an array; null makes every entries() call
            // empty, so the wanted size becomes 0 x 0.
            mainInterface(f.name, static_cast<CFDictionaryRef>(it->second.get()),
                          controls != mDescriptions.end() && controls->second &&
                                  CFGetTypeID(controls->second.get()) == CFArrayGetTypeID()
                              ? static_cast<CFArrayRef>(controls->second.get())
                              : nullptr);
            continue;
        }
        // The channel list passes through here and gets no tree: its rules run further down, and
        // its pairs are attached to the mixer pane instead.
        if (f.kind != Kind::Description) continue;
        auto root = std::make_unique<Node>();
        root->file = f.name;
        root->name = f.name;
        root->cls = f.loadedInto;
        build(*root, static_cast<CFArrayRef>(it->second.get()), 0);
        mRoots.push_back(std::move(root));
    }
    // Attaching pairs during the walk is possible because walk calls the visitor before iterating
    // the node's children; the const_cast only undoes walk's const view of trees this Linter owns.
    for (const auto& r : mRoots)
        walk(*r, [&](const Node& n) {
            if (n.cls == "QnHX5100MixerPane") addChannelPairs(const_cast<Node&>(n));
        });

    // The channel list's own pictures and layouts.
    auto list = mDescriptions.find("HX5100ChannelsList");
    // The channel list's rules run only when it parsed as a dictionary; the earlier loop already
    // reported it otherwise.
    if (list != mDescriptions.end() && list->second &&
        CFGetTypeID(list->second.get()) == CFDictionaryGetTypeID()) {
        auto l = static_cast<CFDictionaryRef>(list->second.get());
        const std::string file = "HX5100ChannelsList";
        if (entries(array(l, "ChannelPairs")).empty())
            mFindings.push_back({file, "/ChannelPairs", kResource, "no channel pairs"});
        for (CFDictionaryRef e : entries(array(l, "ChannelPairs")))
            pictures(file, "/ChannelPairs/" + text(e, "Name"), e,
                     {"PictureLeft", "PictureRight", "PictureLink", "PictureLeftSelectOn",
                      "PictureLeftSelectOff", "PictureRightSelectOn", "PictureRightSelectOff",
                      "PictureLinkSelectOn", "PictureLinkSelectOff"});
        bandNames(l);
        scales(l);
        stripMarks(l);
        for (const char* layout : {"Linked", "Unlinked"}) {
            CFDictionaryRef d = dictionary(l, layout);
            // A missing layout is reported, and pictures then finds no members in the null
            // dictionary and adds nothing more.
            if (!d) mFindings.push_back({file, std::string("/") + layout, kResource, "missing"});
            pictures(file, std::string("/") + layout + "/LinkButton", dictionary(d, "LinkButton"),
                     {"Picture"});
        }
    }

    // Each entry is checked by itself except the channel pairs; each container and each root,
    // which has no entry, gets the rules over its children.
    for (const auto& r : mRoots)
        walk(*r, [&](const Node& n) {
            if (n.entry && n.file != "HX5100ChannelsList") entryRules(n);
            if (!n.kids.empty() || !n.entry) containerRules(n);
        });
    told();

    // Every knob and dial points in one colour: a pointer's colour has no
    // meaning a person must learn.
    const std::pair<const char*, const char*> knobs[] = {
        {"Level_1200", "Level_0700"},
        {"Level_G_1200", "Level_G_0700"},
        {"Dial-S2_1200", "Dial-S2_700"},
        {"Dial-L2_1200", "Dial-L2_700"},
        {"REVERB_DELAY_TYPE_Dial-3", "REVERB_DELAY_TYPE_Dial-1"}};
    // The first pointer colour found is the reference; each later knob is compared with it channel
    // by channel and reported once when any channel differs by more than 40. With a reference of
    // #FF0000, #D00000 differs by 47 in red and is reported.
    std::optional<std::uint32_t> first;
    for (const auto& [up, away] : knobs) {
        const std::optional<std::uint32_t> c = pointerColour(up, away);
        auto channel = [](std::uint32_t v, int shift) { return int((v >> shift) & 0xFF); };
        if (!c) {
            mFindings.push_back({"pictures", up, kPointers, "no pointer found"});
        } else if (!first) {
            first = c;
        } else {
            for (int shift : {16, 8, 0})
                if (std::abs(channel(*c, shift) - channel(*first, shift)) > 40) {
                    char detail[96];
                    std::snprintf(detail, sizeof detail, "points in #%06X, the first knob in #%06X",
                                  unsigned(*c), unsigned(*first));
                    mFindings.push_back({"pictures", up, kPointers, detail});
                    break;
                }
        }
    }
    // Moving leaves mFindings empty; the trees stay built.
    return std::move(mFindings);
}

void Linter::pictures(const std::string& file, const std::string& path, CFDictionaryRef d,
                      std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        // Only keys present in the entry are checked; "no painter" is reported in place of the
        // caption check, never both for one key.
        if (!member(d, key)) continue;
        const std::string p = text(d, key);
        if (hx::appkit::pictureKey(p).empty())
            mFindings.push_back(
                {file, path, kPicture, std::string(key) + " \"" + p + "\" has no painter"});
        else if (!hx::panel::captionFits(p))
            mFindings.push_back(
                {file, path, kCaptions,
                 std::string(key) + " \"" + p + "\": its caption touches the button's edges"});
    }
}

// The rules of one entry by itself.
void Linter::entryRules(const Node& n) {
    Class c = classOf(n.cls);
    // A Type outside 0-2, including -1 for an unreadable one, and an unregistered class both end
    // this entry's checks: the remaining rules need a class.
    if (n.type < 0 || n.type > 2) {
        add(n, kClass, "\"Type\" is not 0, 1 or 2: the entry is skipped");
        return;
    }
    if (!c) {
        add(n, kClass, "class \"" + n.cls + "\" is not registered: the load stops here");
        return;
    }
    const bool view = c->isSubclassOf(classNamed("NSView"));
    // Each type needs what the loader calls on it: a container view answers initWithFrame:andTag:
    // or initWithFrame:, a control view initWithFrame: and an engine initWithTag:.
    if (n.type == 0 &&
        !(view && (answers(n.cls, "initWithFrame:andTag:") || answers(n.cls, "initWithFrame:"))))
        add(n, kClass, n.cls + " is no container view");
    if (n.type == 1 && !(view && answers(n.cls, "initWithFrame:")))
        add(n, kClass, n.cls + " is no control");
    if (n.type == 2 && !answers(n.cls, "initWithTag:")) add(n, kClass, n.cls + " is no engine");

    // What the loader applies without asking.
    auto offered = [&](const char* key, const char* sel) {
        if (member(n.entry, key) && !answers(n.cls, sel))
            add(n, kOperation, std::string(key) + ": " + n.cls + " does not offer " + sel);
    };
    if (n.type == 1) {
        offered("String", "setStringValue:");
        offered("MenuItems", "addItemsWithTitles:");
        offered("IndexSize", "setIndexSize:");
        CFDictionaryRef range = dictionary(n.entry, "Range");
        const std::pair<const char*, const char*> members[] = {{"Values", "setValues:"},
                                                               {"Min", "setMinValue:"},
                                                               {"Max", "setMaxValue:"},
                                                               {"Default", "setDefaultValue:"},
                                                               {"Ticks", "setNumberOfTickMarks:"}};
        for (const auto& [key, sel] : members)
            if (member(range, key) && !answers(n.cls, sel))
                add(n, kOperation,
                    std::string("Range ") + key + ": " + n.cls + " does not offer " + sel);
        // A picture button takes its three pictures together; once OnPicture is given, each of the
        // three must be, and a picture button without OnPicture is reported further down.
        const bool pictureButton = answers(n.cls, "setPicturesInactive:on:off:");
        if (!pictureButton) offered("Picture", "setImage:");
        if (!pictureButton)
            for (const char* key : {"OnPicture", "OffPicture", "InactivePicture"})
                if (member(n.entry, key))
                    add(n, kOperation, std::string(key) + ": " + n.cls + " shows no such picture");
        if (pictureButton)
            for (const char* key : {"OnPicture", "OffPicture", "InactivePicture"})
                if (!member(n.entry, key) && member(n.entry, "OnPicture"))
                    add(n, kOperation, std::string(key) + " missing: no picture is set");
    }
    if (CFDictionaryRef init = dictionary(n.entry, "Init"))
        if (!answers(n.cls, text(init, "Selector")))
            add(n, kOperation, "Init: " + n.cls + " does not offer " + text(init, "Selector"));

    // The action and its target.
    if (member(n.entry, "Action") || member(n.entry, "Target")) {
        const std::string action = text(n.entry, "Action");
        // The target must be the integer 0, the application delegate, or 1, the entry's own
        // container; any other value or a non-number is reported.
        const std::optional<std::int64_t> target = integerMember(n.entry, "Target");
        if (action.empty()) {
            add(n, kAction, "a Target without an Action");
        } else if (!target || (*target != 0 && *target != 1)) {
            add(n, kAction, action + " has no Target 0 or 1: it reaches nothing");
        } else {
            // n.parent is set for every entry node; a top-level entry's parent is the root, whose
            // class is the file's loadedInto class.
            const std::string receiver = *target == 0 ? "QnHX5100AppDelegate" : n.parent->cls;
            if (!classOf(receiver))
                add(n, kAction,
                    "Target " + std::to_string(*target) + " (" + receiver +
                        ") is not linked: " + action + " cannot be checked");
            else if (!answers(receiver, action))
                add(n, kAction,
                    action + " is not answered by Target " + std::to_string(*target) + " (" +
                        receiver + ")");
            // A pull-down hands its menu's choice to its own parent as
            // "<its name>Menu:".
            if (*target == 1 && action == "doMenu:" && isKind(n.parent->cls, "QnPulldownMenu") &&
                n.parent->parent && !answers(n.parent->parent->cls, n.parent->name + "Menu:"))
                add(n, kAction,
                    n.parent->parent->cls + " does not answer " + n.parent->name +
                        "Menu: for the pull-down's choice");
        }
    }

    pictures(n.file, n.path, n.entry, {"Picture", "OnPicture", "OffPicture", "InactivePicture"});
    // Every button picture shows words, the inactive send selector's
    // (class-wide) included; the master's FX lamp, a display the mouse
    // does not move, is drawn as a lamp, never as a button.
    std::vector<std::string> shown;
    // The pictures the entry names, plus for a send selector the six class-wide pictures it shows
    // whatever its entry says.
    for (const char* key : {"Picture", "OnPicture", "OffPicture", "InactivePicture"})
        if (!text(n.entry, key).empty()) shown.push_back(text(n.entry, key));
    if (isKind(n.cls, "QnSendSelector"))
        shown.insert(shown.end(), {"send_off_0", "send_pre_1", "send_pre_0", "send_post_1",
                                   "send_post_0", "send_0"});
    for (const std::string& p : shown) {
        // A picture that buttonCaption knows gives its words, and an empty result marks a button
        // picture with no words; nullopt means it is no button picture at all.
        const std::optional<std::string> words = hx::panel::buttonCaption(p);
        if (words && words->empty()) add(n, kCaptions, "\"" + p + "\" is a button without words");
        if (words && n.name == "masterSoloButton")
            add(n, kCaptions, "the FX lamp's picture \"" + p + "\" is drawn as a button");
        // A worded button stands on whole points: at half a point its
        // caption is drawn between pixels, a pixel off its face's middle.
        const NSRect f = frameOf(n.entry);
        // Only x, y and width must be whole points; height is not checked. A worded button at x
        // 10.5 is reported once for each worded picture it shows.
        if (words && !words->empty() &&
            (f.origin.x != std::floor(f.origin.x) || f.origin.y != std::floor(f.origin.y) ||
             f.size.width != std::floor(f.size.width)))
            add(n, kCaptions,
                "the worded button \"" + p +
                    "\" stands at half a point: its caption is off centre");
        // A group's title reads as its title, never as one more button.
        if (words && n.name == "groupTitle")
            add(n, kCaptions, "the group's title \"" + p + "\" is drawn as a button");
    }
    // A picture button draws only its pictures (a strip's select button
    // takes its pictures from its channel pair); a pane draws its
    // background.
    const bool givenByPair = n.name == "selectButton" && isKind(n.parent->cls, "QnSingleChannel");
    // The select button of a strip gets its pictures from its channel pair, so it alone may lack
    // OnPicture.
    if (n.type == 1 && answers(n.cls, "setPicturesInactive:on:off:") && !givenByPair &&
        !member(n.entry, "OnPicture"))
        add(n, kPicture, "a picture button without pictures: it draws nothing");
    if (n.type == 0 && detached(n.cls) && !member(n.entry, "Picture"))
        add(n, kPicture, "a pane without a background picture");
    tables(n);
}

void Linter::tables(const Node& n) {
    // Each branch matches by class: a level slider, a knob or a level meter; other entries have no
    // table rules.
    CFDictionaryRef range = dictionary(n.entry, "Range");
    CFArrayRef values = array(range, "Values");
    auto at = [&](CFIndex i) { return utf8String(CFArrayGetValueAtIndex(values, i)); };
    if (isKind(n.cls, "QnLevelSlider")) {
        const CFIndex count = values ? CFArrayGetCount(values) : 0;
        // Every rule below reads the fader table by index, so a table of the wrong length is
        // reported once and no further.
        if (count != panel::kFaderEntries) {
            add(n, kTables,
                "a fader table of " + std::to_string(count) + " texts, not " +
                    std::to_string(panel::kFaderEntries));
            return;
        }
        if (at(panel::kFaderTop) != "MUTE") add(n, kTables, "the bottom text is not \"MUTE\"");
        // The strip's scale beside the fader: each mark where the handle's
        // centre line stands for its text (one point a position, the handle
        // drawn a point below its place).
        const NSRect f = frameOf(n.entry);
        const double K = NSSliderCell::kKnobThickness;
        for (const hx::panel::FaderMark& m : hx::panel::faderMarks()) {
            CFIndex i = 0;
            // Each mark's table text is searched for; one not found leaves i at count and is
            // reported.
            while (i < count && at(i) != m.table)
                ++i;
            // The handle's centre for table index i, counted down from the frame's top. Taking K
            // as 20 for the sake of example, a frame at y 0 of height 200 with 101 entries gives,
            // for index 50, 200 - (50 * 180 / 100 + 1 + 10) = 99; a mark more than half a point
            // from that is reported.
            const double want = f.origin.y + f.size.height -
                                (double(i) * (f.size.height - K) / double(count - 1) + 1 + K / 2);
            if (i == count || std::fabs(m.y - want) > 0.5)
                add(n, kCaptions,
                    "the scale's mark \"" + std::string(m.text) + "\" stands at " +
                        std::to_string(m.y) + ", the handle for \"" + m.table + "\" at " +
                        std::to_string(want));
        }
        // The texts above the bottom entry must be ASCII numbers falling strictly from first to
        // last; a text that does not begin with a number reads 0 in strtod and is reported as
        // well.
        double last = INFINITY;
        for (CFIndex i = 0; i < panel::kFaderTop; ++i) {
            const std::string t = at(i);
            const double v = std::strtod(t.c_str(), nullptr);
            if (!beginsWithNumber(t) || !(v < last))
                add(n, kTables,
                    "fader text " + std::to_string(i) + " \"" + t +
                        "\" is no falling ASCII number");
            last = v;
        }
    } else if (isKind(n.cls, "QnKnob")) {
        // Min and Max default to what number() reads for missing members; a Default outside them
        // is reported whether or not there is a table.
        const double lo = number(range, "Min"), hi = number(range, "Max");
        if (member(range, "Default") &&
            (number(range, "Default") < lo || number(range, "Default") > hi))
            add(n, kTables, "the default lies outside Min..Max");
        if (!values) return;
        const CFIndex count = CFArrayGetCount(values);
        // A table needs one text per position: Min 0 and Max 20 want 21 texts. A table without Max
        // is reported whatever its length.
        if (!member(range, "Max") || double(count) != hi - lo + 1)
            add(n, kTables,
                "a table of " + std::to_string(count) + " texts for positions " +
                    std::to_string(lo) + ".." + std::to_string(hi));
        // The engines read a number from the text; the type dial's read its
        // position, and its texts are the type buttons' words (captions).
        for (CFIndex i = 0; i < count && n.name != "TypeDial"; ++i)
            if (!beginsWithNumber(at(i)))
                add(n, kTables,
                    "text " + std::to_string(i) + " \"" + at(i) +
                        "\" does not begin with an ASCII number");
        // The engines' tables: what their readers take.
        const Node* pane = n.parent;
        // The engine limits apply only to knobs whose pane holds a child named "engine".
        const Node* engine = pane ? kid(*pane, "engine") : nullptr;
        if (!engine) return;
        struct Limit {
            const char* engine;
            const char* knob;
            CFIndex positions;
            std::function<std::string(CFIndex)> text; // exact texts, when fixed
        };
        // Knobs with a text function must show exactly that many positions and those texts: the
        // reverb time reads "0.1 s" at position 0 and "10.0 s" at 99, the pre-delay "p ms", the
        // chorus depth "15 %" at position 3. The others may show fewer positions but no more than
        // the engine reads.
        const Limit limits[] = {{"QnReverbEngine", "ReverbTimeKnob", 100,
                                 [](CFIndex p) {
                                     char t[16];
                                     std::snprintf(t, sizeof t, "%.1f s", double(p + 1) / 10);
                                     return std::string(t);
                                 }},
                                {"QnReverbEngine", "PreDelayKnob", 251,
                                 [](CFIndex p) { return std::to_string(p) + " ms"; }},
                                {"QnChorusEngine", "DepthKnob", 21,
                                 [](CFIndex p) { return std::to_string(5 * p) + " %"; }},
                                {"QnCompressorEngine", "RatioKnob", 15, nullptr},
                                {"QnEqualizerEngine", "LowGainKnob", 25, nullptr},
                                {"QnEqualizerEngine", "MidGainKnob", 25, nullptr},
                                {"QnEqualizerEngine", "HiGainKnob", 25, nullptr},
                                {"QnEqualizerEngine", "MidFreqQKnob", 7, nullptr},
                                {"QnEqualizerEngine", "LowFreqKnob", 64, nullptr},
                                {"QnEqualizerEngine", "MidFreqKnob", 64, nullptr},
                                {"QnEqualizerEngine", "HiFreqKnob", 32, nullptr}};
        for (const Limit& l : limits) {
            if (engine->cls != l.engine || n.name != l.knob) continue;
            if (l.text ? count != l.positions : count > l.positions)
                add(n, kTables,
                    std::to_string(count) + " positions; the engine reads " +
                        (l.text ? "" : "at most ") + std::to_string(l.positions));
            for (CFIndex p = 0; l.text && p < count; ++p)
                if (at(p) != l.text(p))
                    add(n, kTables,
                        "position " + std::to_string(p) + " shows \"" + at(p) + "\", not \"" +
                            l.text(p) + "\"");
        }
    } else if (isKind(n.cls, "QnLevelMeter")) {
        const CFIndex count = values ? CFArrayGetCount(values) : 0;
        // A meter table must hold exactly 128 thresholds; the position rules below depend on that
        // count.
        if (count != 128) {
            add(n, kTables, "a meter table of " + std::to_string(count) + " thresholds, not 128");
            return;
        }
        double last = INFINITY;
        for (CFIndex i = 0; i < count; ++i) {
            CFTypeRef v = CFArrayGetValueAtIndex(values, i);
            const double t = doubleValue(v);
            // Each threshold must be a number, lower than the one before, and every one but the
            // last above -42.
            if (CFGetTypeID(v) != CFNumberGetTypeID() || !(t < last) || (i < 127 && t <= -42.0))
                add(n, kTables,
                    "threshold " + std::to_string(i) + " is no falling number above -42 dB");
            last = t;
        }
        // The strip's scale beside the meter: each mark where the lit
        // column ends at its level.
        const NSRect f = frameOf(n.entry);
        for (const hx::panel::MeterMark& m : hx::panel::meterMarks()) {
            CFIndex i = 0;
            // Finds the first threshold at or below the mark's level, compared in single
            // precision; the column then ends 127 - i steps up the frame, i of 0 at the top and
            // 127 at the bottom.
            while (i < count &&
                   !(float(m.decibels) >= float(doubleValue(CFArrayGetValueAtIndex(values, i)))))
                ++i;
            const double want = f.origin.y + f.size.height * double(127 - i) / 127.0;
            if (std::fabs(m.y - want) > 0.5)
                add(n, kCaptions,
                    "the scale's mark \"" + std::string(m.text) + "\" stands at " +
                        std::to_string(m.y) + ", the column ends there at " + std::to_string(want));
        }
    }
}

// The rules over one container's child list.
void Linter::containerRules(const Node& n) {
    // Local tags.
    std::map<std::int64_t, std::vector<std::string>> byTag;
    for (const auto& k : n.kids) {
        CFTypeRef t = member(k->entry, "Tag");
        // An unreadable Tag is reported without being counted; tags outside 0-31 are reported and
        // also left out of the duplicate check.
        if (t && !integerMember(k->entry, "Tag"))
            add(*k, kTags, "\"Tag\" is no integer");
        else if (k->localTag < 0 || k->localTag > 31)
            add(*k, kTags, "local tag " + std::to_string(k->localTag) + " outside 0-31");
        else
            byTag[k->localTag].push_back(k->name);
    }
    for (const auto& [tag, names] : byTag) {
        // The one allowed sharing is onOffSwitch followed by onOffButton in exactly that list
        // order; the reverse order, or a third name on the tag, is reported.
        const bool onOffPair = names == std::vector<std::string>{"onOffSwitch", "onOffButton"};
        if (names.size() > 1 && !onOffPair) {
            std::string list;
            for (const std::string& s : names)
                list += " " + s;
            add(n, kTags, "local tag " + std::to_string(tag) + " used by" + list);
        }
    }
    // Engines belong to effect panes.
    if (!isKind(n.cls, "QnPaneView"))
        for (const auto& k : n.kids)
            if (k->type == 2) add(*k, kEngine, "an engine outside an effect pane");

    // Only a root, which has no entry, is checked for top-level panes and their buttons.
    if (!n.entry) paneButtons(n);
    lookups(n);
    if (isKind(n.cls, "QnButtonSwitcherGroup") || isKind(n.cls, "QnEffectsSwitcherGroup"))
        switcher(n);
    if (isKind(n.cls, "QnTabView")) tabs(n);
    if (isKind(n.cls, "QnPaneView")) effectPane(n);
    captions(n);
    names(n);
    overlaps(n);
}

// ---- Captions

// The channel list's pairs, in the controller's pair order, name their
// strips in their backgrounds' name bands; the master says "Master".
void Linter::bandNames(CFDictionaryRef list) {
    const std::string file = "HX5100ChannelsList";
    struct Pair {
        const char* words;
        int first;
    };
    // The pairs must come in this order: the third pair's PictureLink must name "Computer 1-2" and
    // the fourth's PictureRight "Computer 4".
    const Pair order[] = {{"Analog", 1}, {"Digital", 1}, {"Computer", 1}, {"Computer", 3}};
    auto words = [](const std::string& picture) -> std::string {
        for (const hx::panel::BandName& b : hx::panel::bandNames())
            if (picture == b.picture) return b.text;
        return "";
    };
    std::size_t n = 0;
    for (CFDictionaryRef e : entries(array(list, "ChannelPairs"))) {
        const std::string path = "/ChannelPairs/" + text(e, "Name");
        // A fifth pair is reported once and the remaining pairs are not checked.
        if (n >= std::size(order)) {
            mFindings.push_back({file, path, kCaptions, "a fifth pair has no name of its own"});
            break;
        }
        const Pair& p = order[n++];
        const std::string a = std::to_string(p.first), b = std::to_string(p.first + 1);
        const std::pair<const char*, std::string> want[] = {
            {"PictureLeft", std::string(p.words) + " " + a},
            {"PictureRight", std::string(p.words) + " " + b},
            {"PictureLink", std::string(p.words) + " " + a + "-" + b}};
        for (const auto& [key, name] : want) {
            const std::string picture = text(e, key);
            // A picture that names the wrong words is reported for that, and only a correctly
            // named picture is checked for text in its band.
            if (words(picture) != name)
                mFindings.push_back({file, path, kCaptions,
                                     std::string(key) + " \"" + picture + "\" names \"" +
                                         words(picture) + "\", not \"" + name + "\""});
            else if (!bandHoldsText(picture))
                mFindings.push_back(
                    {file, path, kCaptions,
                     std::string(key) + " \"" + picture + "\" draws no text in its name band"});
        }
    }
    // The first master pair node across all trees gives the master's background.
    const Node* master = find([](const Node& m) { return m.cls == "QnMasterPair"; });
    if (master) {
        const std::string picture = text(master->entry, "Picture");
        if (words(picture) != "Master" || !bandHoldsText(picture))
            add(*master, kCaptions, "the background \"" + picture + "\" does not say \"Master\"");
    }
}

// Every send knob (the strips' and the master's send and return) stands in
// the 0-100 scale its background paints around it, and every fader and
// meter scale says its unit: a control moved off its scale, or a painter
// that drops a mark, is found. The strips' backgrounds are those of the
// pairs with a send block, single or linked.
void Linter::scales(CFDictionaryRef list) {
    std::map<std::string, std::vector<std::string>> backgrounds;
    for (CFDictionaryRef e : entries(array(list, "ChannelPairs"))) {
        // Only pairs with IsLong true carry a send block, so only their backgrounds are expected
        // to paint the send scale.
        CFTypeRef isLong = member(e, "IsLong");
        if (!isLong || !hx::appkit::boolValue(isLong)) continue;
        backgrounds["HX5100QnSingleChannel"].push_back(text(e, "PictureLeft"));
        backgrounds["HX5100QnSingleChannel"].push_back(text(e, "PictureRight"));
        backgrounds["HX5100QnLinkedChannels"].push_back(text(e, "PictureLink"));
    }
    if (const Node* m = find([](const Node& k) { return k.cls == "QnMasterPair"; }))
        backgrounds["HX5100QnMasterChannels"] = {text(m->entry, "Picture")};
    auto picturesOf = [&](const Node& n) -> std::vector<std::string> {
        // A knob inside a container entry is drawn on that container's picture; a top-level knob
        // on the backgrounds of its file.
        if (n.parent && n.parent->entry) return {text(n.parent->entry, "Picture")};
        auto it = backgrounds.find(n.file);
        return it == backgrounds.end() ? std::vector<std::string>{} : it->second;
    };
    for (const auto& r : mRoots)
        walk(*r, [&](const Node& n) {
            const bool master = n.parent && n.parent->cls == "QnHX5100MixerPane" &&
                                (n.name == "masterSendKnob" || n.name == "masterReturnKnob");
            if (!n.entry || (!isKind(n.cls, "QnSendKnob") && !master)) return;
            for (const std::string& picture : picturesOf(n))
                for (const hx::panel::KnobMark& m : hx::panel::knobMarks()) {
                    const NSPoint p = hx::panel::knobMarkPoint(frameOf(n.entry), m);
                    // An 8 x 8 square centred on each mark's point must hold ink on every
                    // background the knob is drawn on.
                    if (!inkAt(picture, NSMakeRect(p.x - 4, p.y - 4, 8, 8)))
                        add(n, kCaptions,
                            "the scale's mark \"" + std::string(m.text) +
                                "\" is not beside it on \"" + picture + "\"");
                }
        });
    // The unit over the fader's scale (left of the fader) and over the
    // meters' (right of the last meter).
    for (const auto& r : mRoots)
        walk(*r, [&](const Node& n) {
            const Node* fader = nullptr;
            const Node* meter = nullptr;
            for (const auto& k : n.kids) {
                if (isKind(k->cls, "QnLevelSlider")) fader = k.get();
                // The meter farthest right is kept: the meters' unit stands beside the last one.
                if (isKind(k->cls, "QnLevelMeter") &&
                    (!meter || frameOf(k->entry).origin.x > frameOf(meter->entry).origin.x))
                    meter = k.get();
            }
            if (!fader || !meter) return;
            // The unit squares are 9 x 6 points, 12 points left of the fader and 2 points right of
            // the last meter, at a height kScaleUnitRise over each scale's first mark.
            const std::vector<std::string> pictures =
                n.entry ? std::vector<std::string>{text(n.entry, "Picture")}
                        : (backgrounds.count(n.file) ? backgrounds[n.file]
                                                     : std::vector<std::string>{});
            const NSRect f = frameOf(fader->entry), m = frameOf(meter->entry);
            const double faderUnit = hx::panel::faderMarks().front().y + hx::panel::kScaleUnitRise;
            const double meterUnit = hx::panel::meterMarks().front().y + hx::panel::kScaleUnitRise;
            for (const std::string& picture : pictures) {
                if (!inkAt(picture, NSMakeRect(f.origin.x - 12, faderUnit - 3, 9, 6)))
                    add(*fader, kCaptions,
                        "no unit \"" + std::string(hx::panel::kScaleUnit) +
                            "\" over its scale on \"" + picture + "\"");
                if (!inkAt(picture, NSMakeRect(m.origin.x + m.size.width + 2, meterUnit - 3, 9, 6)))
                    add(*meter, kCaptions,
                        "no unit \"" + std::string(hx::panel::kScaleUnit) +
                            "\" over its scale on \"" + picture + "\"");
            }
        });
}

// Each strip's send knob says "SEND" over it and each pan shows its L,
// C and R marks, all in the backgrounds the strips are drawn on (the
// slider draws only its handle): a part moved from its words, or a
// painter that drops them, is found.
void Linter::stripMarks(CFDictionaryRef list) {
    std::map<std::string, std::vector<std::string>> backgrounds;
    for (CFDictionaryRef e : entries(array(list, "ChannelPairs"))) {
        // Every pair's backgrounds take the pan marks; only the IsLong ones also take the send
        // caption, through the sending set below.
        backgrounds["HX5100QnSingleChannel"].push_back(text(e, "PictureLeft"));
        backgrounds["HX5100QnSingleChannel"].push_back(text(e, "PictureRight"));
        backgrounds["HX5100QnLinkedChannels"].push_back(text(e, "PictureLink"));
    }
    std::set<std::string> sending;
    for (CFDictionaryRef e : entries(array(list, "ChannelPairs"))) {
        CFTypeRef isLong = member(e, "IsLong");
        if (!isLong || !hx::appkit::boolValue(isLong)) continue;
        sending.insert(text(e, "PictureLeft"));
        sending.insert(text(e, "PictureRight"));
        sending.insert(text(e, "PictureLink"));
    }
    for (const auto& r : mRoots)
        walk(*r, [&](const Node& n) {
            // Only entries standing directly in a strip's file, not those inside a container
            // entry, are drawn on the strip backgrounds.
            if (!n.entry || (n.parent && n.parent->entry)) return;
            auto it = backgrounds.find(n.file);
            if (it == backgrounds.end()) return;
            const NSRect f = frameOf(n.entry);
            for (const std::string& picture : it->second) {
                // The SEND caption is looked for in a 20 x 6 area centred over the knob, starting
                // 7 points above its top.
                if (isKind(n.cls, "QnSendKnob") && sending.count(picture) &&
                    !inkAt(picture, NSMakeRect(NSMidX(f) - 10, NSMaxY(f) + 7, 20, 6)))
                    add(n, kCaptions, "no caption \"SEND\" over it on \"" + picture + "\"");
                if (!isKind(n.cls, "QnPanSlider")) continue;
                const double y = NSMidY(f);
                // L left of the pan and R right of it at its middle height, C just above its
                // middle at its centre.
                const std::pair<const char*, NSRect> marks[] = {
                    {"L", NSMakeRect(f.origin.x - 7, y - 3, 6, 6)},
                    {"C", NSMakeRect(NSMidX(f) - 2, y + 1, 4, 5)},
                    {"R", NSMakeRect(NSMaxX(f) + 1, y - 3, 6, 6)}};
                for (const auto& [mark, area] : marks)
                    if (!inkAt(picture, area))
                        add(n, kCaptions,
                            "no mark \"" + std::string(mark) + "\" beside it on \"" + picture +
                                "\"");
            }
        });
}

void Linter::captions(const Node& n) {
    // Every caption is words.
    for (const auto& k : n.kids)
        if (isCaption(*k)) {
            const std::string t = text(k->entry, "String");
            if (!isWords(t)) add(*k, kCaptions, "\"" + t + "\" is no words a person reads");
            // A caption that equals a sibling's name is reported, as is text isWords rejects.
            for (const auto& other : n.kids)
                if (!other->name.empty() && t == other->name)
                    add(*k, kCaptions, "\"" + t + "\" is an object's name");
            // A label draws its text 2 points in from each side: the whole
            // text stands inside its frame, none of it cut off.
            const double w = captionWidth(t);
            // A text 60 points wide in a frame 62 points wide is reported, since only 58 points
            // remain inside the 2-point margins.
            if (w > frameOf(k->entry).size.width - 4)
                add(*k, kCaptions,
                    "\"" + t + "\" (" + std::to_string(int(std::ceil(w))) +
                        " points) runs out of its frame");
        }
    // Every knob and dial of an effect pane, and the mixer's master knobs,
    // captioned beside it by "<its name>Caption".
    const bool pane = isKind(n.cls, "QnPaneView");
    for (const auto& k : n.kids) {
        const bool master = n.cls == "QnHX5100MixerPane" &&
                            (k->name == "masterSendKnob" || k->name == "masterReturnKnob");
        // Only knobs in effect panes and the mixer's two master knobs need a "<name>Caption"
        // sibling; the three failures are checked in turn and only the first is reported.
        if (!(pane && isKnob(*k)) && !master) continue;
        const Node* c = kid(n, k->name + "Caption");
        if (!c || !isCaption(*c))
            add(*k, kCaptions, "no caption \"" + k->name + "Caption\" (QnLabel)");
        else if (gap(frameOf(c->entry), frameOf(k->entry)) > kCaptionReach)
            add(*k, kCaptions,
                "its caption stands farther than " + std::to_string(int(kCaptionReach)) +
                    " points");
        else if (!centredOver(frameOf(c->entry), frameOf(k->entry)))
            add(*k, kCaptions, "its caption is not centred over it: it names another part");
    }
    // The type buttons beside a type dial: a caption of their own over
    // them, so the dial's caption names the dial alone.
    if (pane)
        if (const Node* d = kid(n, "TypeDisplay")) {
            const Node* c = kid(n, "TypeDisplayCaption");
            // The caption must be a label, within kCaptionReach and centred over the type buttons.
            if (!c || !isCaption(*c) || gap(frameOf(c->entry), frameOf(d->entry)) > kCaptionReach ||
                !centredOver(frameOf(c->entry), frameOf(d->entry)))
                add(*d, kCaptions,
                    "the type buttons have no caption \"TypeDisplayCaption\" over them");
        }
    // The monitor mix's two marks, the unit's (the indicator) and the one
    // a person drags (the slider), each told in words on its own row.
    if (n.cls == "QnHX5100MixerPane")
        for (const char* name : {"monMixView", "monMixSlider"}) {
            const Node* k = kid(n, name);
            if (!k) continue;
            const Node* c = kid(n, k->name + "Caption");
            const NSRect f = frameOf(k->entry);
            const double mid = c ? NSMidY(frameOf(c->entry)) : -1;
            // The caption's middle height must lie within the part's frame, inclusive of its
            // bottom and top.
            if (!c || !isCaption(*c) || mid < f.origin.y || mid > f.origin.y + f.size.height)
                add(*k, kCaptions, "no caption \"" + k->name + "Caption\" on its row");
        }
    // A control that has nothing to set but its switch says so beside it.
    if (isKind(n.cls, "QnLowLimPaneView"))
        if (const Node* k = kid(n, "onOffButtonLimiter")) {
            const Node* c = kid(n, k->name + "Caption");
            if (!c || !isCaption(*c) || gap(frameOf(c->entry), frameOf(k->entry)) > kCaptionReach)
                add(*k, kCaptions,
                    "the limiter's switch, its only control, has no caption \"" + k->name +
                        "Caption\" beside it");
        }
    // Every value a knob of an effect pane shows carries its unit, or is a
    // ratio under a caption that says "ratio".
    if (pane)
        for (const auto& k : n.kids) {
            // The type dial's values are the type buttons' words (below).
            if (!isKnob(*k) || k->name == "TypeDial") continue;
            CFArrayRef values = array(dictionary(k->entry, "Range"), "Values");
            const Node* c = kid(n, k->name + "Caption");
            std::string caption = c ? text(c->entry, "String") : "";
            std::transform(caption.begin(), caption.end(), caption.begin(),
                           [](unsigned char ch) { return char(std::tolower(ch)); });
            for (CFIndex i = 0; values && i < CFArrayGetCount(values); ++i) {
                const std::string t = utf8String(CFArrayGetValueAtIndex(values, i));
                // A value ending in ":1" counts as a ratio, and the caption is searched for
                // "ratio" in lower case.
                const bool ratio = t.size() > 2 && t.compare(t.size() - 2, 2, ":1") == 0;
                if (ratio && caption.find("ratio") == std::string::npos) {
                    add(*k, kUnits,
                        "the ratio \"" + t + "\" under a caption that does not say \"ratio\"");
                    break;
                }
                if (!ratio && !hasUnit(t)) {
                    add(*k, kUnits, "\"" + t + "\" has no unit");
                    break;
                }
            }
        }
    // A read-out shows its knob's value from the first frame: it is built
    // before the knob, whose default sends the action as it is built.
    if (pane)
        for (std::size_t i = 0; i < n.kids.size(); ++i) {
            const Node& k = *n.kids[i];
            if (text(k.entry, "Action") != "doKnob:") continue;
            // A knob with tag 3 and doKnob: makes any later sibling with tag 13 a finding.
            for (std::size_t j = i + 1; j < n.kids.size(); ++j)
                if (n.kids[j]->localTag == k.localTag + 10)
                    add(*n.kids[j], kCaptions, "a read-out listed after its control " + k.name);
        }
    // The type dial says which type it stands at in the type buttons' own
    // words ("TYPE 1" ...), value i the caption of the button with local
    // tag i, on a read-out (its local tag + 10) built before it.
    if (pane)
        if (const Node* dial = kid(n, "TypeDial")) {
            CFArrayRef values = array(dictionary(dial->entry, "Range"), "Values");
            const Node* buttons = kid(n, "TypeDisplay");
            // The values must number the type buttons, and value i must equal the words of the
            // button with local tag i.
            bool same =
                values && buttons && CFArrayGetCount(values) == CFIndex(buttons->kids.size());
            for (CFIndex i = 0; same && i < CFArrayGetCount(values); ++i) {
                const Node* b = kidWithTag(*buttons, i);
                same = b && hx::panel::buttonCaption(text(b->entry, "OnPicture")) ==
                                utf8String(CFArrayGetValueAtIndex(values, i));
            }
            if (!same) add(*dial, kCaptions, "its values are not the type buttons' words");
            bool readOut = false;
            // Only siblings listed before the dial count as its read-out.
            for (const auto& k : n.kids) {
                if (k.get() == dial) break;
                readOut = readOut || k->localTag == dial->localTag + 10;
            }
            if (!readOut)
                add(*dial, kCaptions,
                    "no read-out (its local tag + 10) built before it shows the type it stands at");
        }
    // A caption's local tag is none a lookup by tag uses: a control's, its
    // read-out's (+ 10), a type indicator's (0-4), a tab button's (10 + a
    // pane's).
    std::set<std::int64_t> used;
    for (const auto& k : n.kids) {
        // A knob with tag 2 and doKnob: reserves 2 and 12; a doField: read-out at 12 reserves 12
        // and 2.
        if (member(k->entry, "Action")) {
            used.insert(k->localTag);
            // An edited read-out sets the control 10 below it.
            used.insert(text(k->entry, "Action") == "doField:" ? k->localTag - 10
                                                               : k->localTag + 10);
        }
        if (isKind(n.cls, "QnTabView") && k->type == 0) used.insert(10 + k->localTag);
    }
    // Effect panes and type displays reserve tags 0-4 for the type buttons and indicators.
    if (pane || isKind(n.cls, "QnTypeDisplay"))
        for (std::int64_t t = 0; t <= 4; ++t)
            used.insert(t);
    for (const auto& k : n.kids)
        if (isCaption(*k) && used.count(k->localTag))
            add(*k, kCaptions,
                "local tag " + std::to_string(k->localTag) + " is one a lookup by tag uses");
    // The send selector and the pre/post pair beside it show one setting:
    // no word of the selector's (class-wide) pictures stands on a picture
    // of another control of its strip, else the strip shows it twice.
    for (const auto& sel : n.kids) {
        if (!isKind(sel->cls, "QnSendSelector")) continue;
        // The selector's words come from its six class-wide pictures.
        std::set<std::string> selectorWords;
        for (const char* p :
             {"send_off_0", "send_pre_1", "send_pre_0", "send_post_1", "send_post_0", "send_0"})
            if (auto w = hx::panel::buttonCaption(p); w && !w->empty()) selectorWords.insert(*w);
        for (const auto& other : n.kids) {
            if (other.get() == sel.get()) continue;
            for (const char* key : {"Picture", "OnPicture", "OffPicture", "InactivePicture"}) {
                const std::optional<std::string> w =
                    hx::panel::buttonCaption(text(other->entry, key));
                // Each sibling picture whose words match one of the selector's is reported
                // separately.
                if (w && selectorWords.count(*w))
                    add(*sel, kCaptions,
                        "shows \"" + *w + "\" as " + other->name +
                            " beside it does: one setting shown twice");
            }
        }
    }
}

// What names a pane and the parts whose purpose no control says by
// itself: each effect pane and each top-level pane has a heading naming
// it (the words of the button that chooses it), the two on/off controls
// of an effect pane stand on one row, touching, so the switch's words
// (which every worded button must show) name the pair,
// the insert-effect select bar's marker and the monitor mix's two ends are
// captioned, and the compressor's input meter is named.
void Linter::names(const Node& n) {
    auto lower = [](std::string t) {
        std::transform(t.begin(), t.end(), t.begin(),
                       [](unsigned char ch) { return char(std::tolower(ch)); });
        return t;
    };
    // Checks that a pane's heading is a label inside the pane's own bounds and, when words are
    // given, that its text contains them in any case; empty words check only presence and place.
    auto heading = [&](const Node& pane, const std::string& words) {
        const Node* h = kid(pane, "PaneHeading");
        if (!h || !isCaption(*h)) {
            add(pane, kCaptions, "no heading \"PaneHeading\" (QnLabel) names the pane");
            return;
        }
        const NSRect f = frameOf(h->entry), p = frameOf(pane.entry);
        // The heading's frame is in the pane's coordinates, so the pane's bounds start at 0, 0.
        if (!NSContainsRect(NSMakeRect(0, 0, p.size.width, p.size.height), f))
            add(*h, kCaptions, "the heading lies outside its pane");
        if (!words.empty() &&
            lower(text(h->entry, "String")).find(lower(words)) == std::string::npos)
            add(*h, kCaptions,
                "\"" + text(h->entry, "String") + "\" does not name the pane \"" + words + "\"");
    };
    // The top-level panes, named as the buttons that choose them.
    if (!n.entry)
        for (const auto& p : n.kids) {
            if (p->type != 0 || !detached(p->cls)) continue;
            std::string words;
            // A gotoPane: button anywhere in the tree with the pane's local tag names it; when
            // several do, the last in walk order wins.
            walk(n, [&](const Node& b) {
                if (b.entry && text(b.entry, "Action") == "gotoPane:" && b.localTag == p->localTag)
                    words = hx::panel::buttonCaption(text(b.entry, "OnPicture")).value_or("");
            });
            heading(*p, words);
        }
    if (isKind(n.cls, "QnPaneView")) {
        // Named as the selector buttons of the effects it turns on and off.
        const Node* tab = n.parent;
        const Node* group = tab ? find([&](const Node& g) {
            return g.name == tab->name && isKind(g.cls, "QnEffectsSwitcherGroup");
        })
                                : nullptr;
        // Without a heading the pane is reported once; with one, each on/off control that has a
        // selector button of the same tag checks the heading against that button's words.
        if (!kid(n, "PaneHeading"))
            heading(n, "");
        else
            for (const char* onOff : {"onOffButton", "onOffButtonLowCut", "onOffButtonLimiter"})
                if (const Node* c = kid(n, onOff); c && group)
                    if (const Node* b = kidWithTag(*group, c->localTag))
                        heading(n,
                                hx::panel::buttonCaption(text(b->entry, "OnPicture")).value_or(""));
        // The lamp and the switch: one control to a person.
        const Node* lamp = kid(n, "onOffButton");
        const Node* sw = kid(n, "onOffSwitch");
        if (lamp && sw) {
            const NSRect l = frameOf(lamp->entry), s = frameOf(sw->entry);
            // The two must share an edge exactly, stand at the same y and have the same height.
            const bool touching = NSMaxX(l) == s.origin.x || NSMaxX(s) == l.origin.x;
            if (!touching || l.origin.y != s.origin.y || l.size.height != s.size.height)
                add(*lamp, kCaptions,
                    "does not stand beside onOffSwitch, on its row, as one switch");
        }
        if (const Node* d = kid(n, "compressorDisplay")) {
            const Node* c = kid(n, "InputMeterCaption");
            // The input meter's caption must be a label near the display and say "input" in any
            // case.
            if (!c || !isCaption(*c) || gap(frameOf(c->entry), frameOf(d->entry)) > kCaptionReach ||
                lower(text(c->entry, "String")).find("input") == std::string::npos)
                add(*d, kCaptions,
                    "its input meter has no caption \"InputMeterCaption\" naming it");
        }
    }
    if (n.cls == "QnHX5100MixerPane") {
        // Beside the select bar's marker, and at the slider's ends on its row.
        const struct {
            const char* part;
            const char* caption;
            bool left, right;
        } wants[] = {{"dynamicsPosition", "dynamicSelectBarCaption", false, false},
                     {"monMixSlider", "monMixInputsCaption", true, false},
                     {"monMixSlider", "monMixComputerCaption", false, true}};
        for (const auto& w : wants) {
            const Node* k = kid(n, w.part);
            if (!k) continue;
            const Node* c = kid(n, w.caption);
            const NSRect f = frameOf(k->entry);
            const NSRect cf = c ? frameOf(c->entry) : NSRect{};
            // Only used for the slider's ends: the caption's middle height must lie within the
            // part's rows.
            const bool row = NSMidY(cf) >= f.origin.y && NSMidY(cf) <= NSMaxY(f);
            if (!c || !isCaption(*c) || gap(cf, f) > kCaptionReach ||
                (w.left && !(row && NSMaxX(cf) <= f.origin.x)) ||
                (w.right && !(row && cf.origin.x >= NSMaxX(f))))
                add(*k, kCaptions,
                    std::string("no caption \"") + w.caption + "\" " +
                        (w.left    ? "at its left end"
                         : w.right ? "at its right end"
                                   : "beside it"));
        }
    }
}

// ---- Lines that tell

void Linter::told() {
    for (const ToldLine& t : toldLines()) {
        // The containers are looked up by path in the controls file only; one not found is
        // skipped.
        const Node* container = find(
            [&](const Node& n) { return n.file == "HX5100Controls" && n.path == t.container; });
        if (!container) continue; // a missing container is the lookups' finding
        const Node* line = kid(*container, t.label);
        // The line's frame is in the container's coordinates, so the bounds start at 0, 0 with the
        // container's size.
        const NSRect bounds{{0, 0}, frameOf(container->entry).size};
        if (!line || !isCaption(*line))
            add(*container, kCaptions,
                std::string("no caption \"") + t.label + "\" saying \"" + t.words + "\"");
        else if (text(line->entry, "String").find(t.words) == std::string::npos)
            add(*container, kCaptions,
                std::string("\"") + t.label + "\" does not say \"" + t.words + "\"");
        else if (!NSContainsRect(bounds, frameOf(line->entry)))
            add(*container, kCaptions, std::string("\"") + t.label + "\" lies outside it");
    }
}

// No two parts of one container overlap (the panes a container shows one
// at a time excepted).
void Linter::overlaps(const Node& n) {
    std::vector<const Node*> parts;
    // Engines, entries without a Size and detached panes, which are shown one at a time, are left
    // out.
    for (const auto& k : n.kids)
        if (k->type != 2 && dictionary(k->entry, "Size") && !(k->type == 0 && detached(k->cls)))
            parts.push_back(k.get());
    // Within a container of its own size (the panes that fill their
    // parent, the top level and the channel list's pairs aside).
    const NSRect bounds =
        NSMakeRect(0, 0, frameOf(n.entry).size.width, frameOf(n.entry).size.height);
    // Containment is checked only for containers with a Size; roots have no entry and skip it.
    if (n.entry && dictionary(n.entry, "Size"))
        for (const Node* p : parts)
            if (!NSContainsRect(bounds, frameOf(p->entry)))
                add(*p, kOverlap, "reaches out of " + n.name);
    // Each overlapping pair is reported once, on the later-listed part.
    for (std::size_t i = 0; i < parts.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (overlap(frameOf(parts[i]->entry), frameOf(parts[j]->entry)))
                add(*parts[i], kOverlap, "overlaps " + parts[j]->name);
}

// Every child the views look up by name: where they look (the container's
// class, and its name where only some containers of the class are meant),
// the name, the class it must be and whether it must be there.
enum class Need { Required, Optional, Absent };
struct Lookup {
    // The "where" class must match the container's class exactly, except for QnSingleChannel,
    // whose rows also apply to its subclasses.
    const char* where;     // the class, or its subclasses for a strip's base
    const char* onlyNamed; // nullptr: every container of the class
    const char* name;      // "": a child of the class, by class alone
    // The class the child must be.
    const char* fits;
    // Required must be present, Optional is checked only for its class, Absent must not be there.
    Need need;
};

// clang-format off
const Lookup kLookups[] = {
    // The controller, in the controls it loads.
    {"NSView", "HX5100Controls", "settingsPane", "QnHX5100SettingsPane", Need::Required},
    {"NSView", "HX5100Controls", "mixerPane", "QnHX5100MixerPane", Need::Required},
    {"NSView", "HX5100Controls", "effectsPane", "QnHX5100EffectsPane", Need::Required},
    // The mixer pane (its pairs come from the channel list).
    {"QnHX5100MixerPane", nullptr, "monMixView", "QnMonMixView", Need::Required},
    {"QnHX5100MixerPane", nullptr, "digital12", "QnChannelPair", Need::Required},
    {"QnHX5100MixerPane", nullptr, "analog12", "QnChannelPair", Need::Required},
    {"QnHX5100MixerPane", nullptr, "computer12", "QnChannelPair", Need::Required},
    {"QnHX5100MixerPane", nullptr, "computer34", "QnChannelPair", Need::Required},
    {"QnHX5100MixerPane", nullptr, "master", "QnMasterPair", Need::Required},
    {"QnHX5100MixerPane", nullptr, "masterSendKnob", "QnKnob", Need::Required},
    {"QnHX5100MixerPane", nullptr, "masterSendDisplay", "QnLevelDisplay", Need::Required},
    {"QnHX5100MixerPane", nullptr, "masterReturnKnob", "QnKnob", Need::Required},
    {"QnHX5100MixerPane", nullptr, "masterReturnDisplay", "QnLevelDisplay", Need::Required},
    {"QnHX5100MixerPane", nullptr, "dynamicSelectBar", "QnDynSelectBar", Need::Required},
    {"QnHX5100MixerPane", nullptr, "statusDisplay", "QnStatusDisplay", Need::Required},
    {"QnHX5100MixerPane", nullptr, "sendEffects", "QnReverbGroup", Need::Required},
    {"QnHX5100MixerPane", nullptr, "dynamicEffects", "QnDynamicEffectorGroup", Need::Required},
    {"QnHX5100MixerPane", nullptr, "LineOutputsRouting", "QnLineOutputsRoutingGroup", Need::Required},
    {"QnHX5100MixerPane", nullptr, "DigitalOutputsRouting", "QnDigitalOutputsRoutingGroup", Need::Required},
    {"QnHX5100MixerPane", nullptr, "DigitalOutputsFormat", "QnDigitalOutputsFormatGroup", Need::Required},
    {"QnHX5100MixerPane", nullptr, "dynamicsPosition", "NSView", Need::Required},
    {"QnHX5100MixerPane", nullptr, "exportButton", "NSView", Need::Optional},
    // The strips (both variants are single channels), and the second
    // channel's parts only in the linked strip.
    {"QnSingleChannel", nullptr, "fader", "QnLevelSlider", Need::Required},
    {"QnSingleChannel", nullptr, "faderValue", "QnLevelDisplay", Need::Required},
    {"QnSingleChannel", nullptr, "sendSelector", "QnSendSelector", Need::Required},
    {"QnSingleChannel", nullptr, "sendKnob", "QnSendKnob", Need::Required},
    {"QnSingleChannel", nullptr, "sendValue", "QnSendDisplay", Need::Required},
    {"QnSingleChannel", nullptr, "levelMeter", "QnLevelMeter", Need::Required},
    {"QnSingleChannel", nullptr, "peak", "QnPeak", Need::Required},
    {"QnSingleChannel", nullptr, "pan", "QnPanSlider", Need::Required},
    {"QnSingleChannel", nullptr, "selectButton", "QnSelectButton", Need::Required},
    {"QnSingleChannel", nullptr, "title", "NSImageView", Need::Required},
    {"QnSingleChannel", nullptr, "soloButton", "QnToggleButton", Need::Required},
    {"QnSingleChannel", nullptr, "muteButton", "QnToggleButton", Need::Required},
    {"QnSingleChannel", nullptr, "trsButton", "QnToggleButton", Need::Required},
    {"QnSingleChannel", nullptr, "xlrButton", "QnToggleButton", Need::Required},
    {"QnSingleChannel", nullptr, "preButton", "QnToggleButton", Need::Required},
    {"QnSingleChannel", nullptr, "postButton", "QnToggleButton", Need::Required},
    {"QnUnlinkedChannel", nullptr, "levelMeter2", "QnLevelMeter", Need::Absent},
    {"QnUnlinkedChannel", nullptr, "peak2", "QnPeak", Need::Absent},
    {"QnUnlinkedChannel", nullptr, "trsButton2", "QnToggleButton", Need::Absent},
    {"QnUnlinkedChannel", nullptr, "xlrButton2", "QnToggleButton", Need::Absent},
    {"QnLinkedChannels", nullptr, "levelMeter2", "QnLevelMeter", Need::Required},
    {"QnLinkedChannels", nullptr, "peak2", "QnPeak", Need::Required},
    {"QnLinkedChannels", nullptr, "trsButton2", "QnToggleButton", Need::Required},
    {"QnLinkedChannels", nullptr, "xlrButton2", "QnToggleButton", Need::Required},
    // The master pair.
    {"QnMasterPair", nullptr, "masterSelectButton", "QnSelectButton", Need::Required},
    {"QnMasterPair", nullptr, "masterSelectBar", "NSImageView", Need::Required},
    {"QnMasterPair", nullptr, "masterSoloButton", "QnToggleButton", Need::Required},
    {"QnMasterPair", nullptr, "masterMuteButton", "QnToggleButton", Need::Required},
    {"QnMasterPair", nullptr, "masterFader", "QnLevelSlider", Need::Required},
    {"QnMasterPair", nullptr, "masterFaderValue", "QnLevelDisplay", Need::Required},
    {"QnMasterPair", nullptr, "lMasterLevelMeter", "QnLevelMeter", Need::Required},
    {"QnMasterPair", nullptr, "rMasterLevelMeter", "QnLevelMeter", Need::Required},
    {"QnMasterPair", nullptr, "lMasterPeak", "QnPeak", Need::Required},
    {"QnMasterPair", nullptr, "rMasterPeak", "QnPeak", Need::Required},
    // The selector and switcher groups' titles.
    {"QnReverbGroup", nullptr, "groupTitle", "QnToggleButton", Need::Required},
    {"QnDynamicEffectorGroup", nullptr, "groupTitle", "QnToggleButton", Need::Required},
    {"QnLineOutputsRoutingGroup", nullptr, "groupTitle", "QnToggleButton", Need::Required},
    {"QnDigitalOutputsRoutingGroup", nullptr, "groupTitle", "QnToggleButton", Need::Required},
    {"QnDigitalOutputsFormatGroup", nullptr, "groupTitle", "QnToggleButton", Need::Required},
    // The settings pane, its pull-downs and its information display.
    {"QnHX5100SettingsPane", nullptr, "infosDisplay", "QnInfosDisplay", Need::Required},
    {"QnHX5100SettingsPane", nullptr, "sampleClockSource", "QnPulldownMenu", Need::Required},
    {"QnHX5100SettingsPane", nullptr, "mixerMode", "QnPulldownMenu", Need::Required},
    {"QnHX5100SettingsPane", nullptr, "linkLineButton", "QnPulldownMenu", Need::Required},
    {"QnHX5100SettingsPane", nullptr, "autoPowersave", "QnPulldownMenu", Need::Required},
    {"QnPulldownMenu", nullptr, "label", "NSTextField", Need::Required},
    {"QnPulldownMenu", nullptr, "menu", "NSPopUpButton", Need::Required},
    {"QnInfosDisplay", nullptr, "sampleRate", "QnMutableLabel", Need::Required},
    {"QnInfosDisplay", nullptr, "sampleWidth", "QnMutableLabel", Need::Required},
    {"QnInfosDisplay", nullptr, "digitalInputStatus", "QnMutableLabel", Need::Required},
    {"QnInfosDisplay", nullptr, "sampleClockSource", "QnMutableLabel", Need::Required},
    {"QnInfosDisplay", nullptr, "firmwareVersion", "QnMutableLabel", Need::Required},
    {"QnInfosDisplay", nullptr, "driverVersion", "QnMutableLabel", Need::Required},
    {"QnInfosDisplay", nullptr, "connectionType", "QnMutableLabel", Need::Required},
    {"QnInfosDisplay", nullptr, "device", "QnMutableLabel", Need::Required},
    // The effects pane, its effect panes and their displays.
    {"QnHX5100EffectsPane", nullptr, "sendEffects", "QnTabView", Need::Required},
    {"QnHX5100EffectsPane", nullptr, "dynamicEffects", "QnTabView", Need::Required},
    {"QnPaneView", nullptr, "onOffSwitch", "QnOnOffButton", Need::Required},
    {"QnPaneView", nullptr, "onOffButton", "NSButton", Need::Required},
    {"QnPaneView", "reverb", "TypeDial", "QnTypeDial", Need::Required},
    {"QnPaneView", "reverb", "TypeDisplay", "QnTypeDisplay", Need::Required},
    {"QnPaneView", "delay", "TypeDial", "QnTypeDial", Need::Required},
    {"QnPaneView", "delay", "TypeDisplay", "QnTypeDisplay", Need::Required},
    // The reverb's engine sets these knobs and read-outs for a type; the
    // compressor's display follows the threshold and ratio knobs.
    {"QnPaneView", "reverb", "ReverbTimeKnob", "QnKnob", Need::Required},
    {"QnPaneView", "reverb", "PreDelayKnob", "QnKnob", Need::Required},
    {"QnPaneView", "reverb", "ReverbTimeValue", "NSTextField", Need::Required},
    {"QnPaneView", "reverb", "PreDelayValue", "NSTextField", Need::Required},
    {"QnPaneView", "compressor", "ThresholdKnob", "QnKnob", Need::Required},
    {"QnPaneView", "compressor", "RatioKnob", "QnKnob", Need::Required},
    {"QnPaneView", "compressor", "", "QnCompressorDisplay", Need::Required},
    {"QnPaneView", "eq", "", "QnEqualizerDisplay", Need::Required},
    {"QnLowLimPaneView", nullptr, "onOffButtonLowCut", "NSButton", Need::Required},
    {"QnLowLimPaneView", nullptr, "onOffButtonLimiter", "NSButton", Need::Required},
    {"QnCompressorDisplay", nullptr, "inputCompressorMeter", "QnCompressorMeter", Need::Required},
    {"QnCompressorDisplay", nullptr, "outputCompressorMeter", "QnCompressorMeter", Need::Required},
    {"QnCompressorDisplay", nullptr, "gainCompressorMeter", "QnCompressorMeter", Need::Required},
};
// clang-format on

void Linter::lookups(const Node& n) {
    for (const Lookup& l : kLookups) {
        // A row applies to a container of its exact class, or of a strip subclass for the strip
        // rows, and only to the named container when onlyNamed is set.
        const bool strip = std::string(l.where) == "QnSingleChannel" && isKind(n.cls, l.where);
        if ((n.cls != l.where && !strip) || (l.onlyNamed && n.name != l.onlyNamed)) continue;
        const Node* k = nullptr;
        if (*l.name) {
            k = kid(n, l.name);
        } else {
            // With no name, the first child of the fitting class is taken, so its class check
            // always passes.
            for (const auto& c : n.kids)
                if (!k && isKind(c->cls, l.fits)) k = c.get();
        }
        const std::string what =
            *l.name ? "\"" + std::string(l.name) + "\"" : std::string("a child");
        if (!k && l.need == Need::Required)
            add(n, kLookup, what + " (" + l.fits + ") is not among the children");
        // An Absent row is reported on the child, with no class check.
        if (k && l.need == Need::Absent) add(*k, kLookup, "not looked up in a " + n.cls);
        if (k && l.need != Need::Absent && !isKind(k->cls, l.fits))
            add(*k, kLookup, k->cls + " where " + n.cls + " looks for a " + l.fits);
    }
    // Looked up by local tag: a type display's five buttons; a knob's
    // read-out at its tag + 10 and an edited read-out's control 10 below.
    if (isKind(n.cls, "QnTypeDisplay"))
        for (std::int64_t t = 0; t <= 4; ++t)
            if (const Node* k = kidWithTag(n, t); !k || !isKind(k->cls, "NSButton"))
                add(n, kLookup, "no type button at local tag " + std::to_string(t));
    // Every doKnob: control needs a text field at its tag + 10, and every doField: read-out a
    // doKnob: control at its tag - 10.
    if (isKind(n.cls, "QnPaneView"))
        for (const auto& k : n.kids) {
            const std::string action = text(k->entry, "Action");
            if (action == "doKnob:") {
                const Node* r = kidWithTag(n, k->localTag + 10);
                if (!r || !isKind(r->cls, "NSTextField"))
                    add(*k, kLookup,
                        "no read-out at local tag " + std::to_string(k->localTag + 10));
            }
            if (action == "doField:") {
                const Node* c = kidWithTag(n, k->localTag - 10);
                if (!c || text(c->entry, "Action") != "doKnob:")
                    add(*k, kLookup,
                        "no knob at local tag " + std::to_string(k->localTag - 10) + " to set");
            }
        }
}

// The effect selector groups' buttons, by group: local tag = effect number.
const std::map<std::string, std::vector<std::string>>& effectButtons() {
    // Each group's buttons in effect-number order from 1: "eq" is effect 4 of dynamicEffects and
    // "chorus" effect 3 of sendEffects.
    static const std::map<std::string, std::vector<std::string>> b = {
        {"sendEffects", {"reverb", "delay", "chorus"}},
        {"dynamicEffects",
         {"compressor", "noiseSuppressor", "exciter", "eq", "deesser", "lowcut", "limiter"}}};
    return b;
}

void Linter::switcher(const Node& n) {
    // A switcher's bitmap counts its objects in list order: 16 at most, the
    // buttons first with local tags 1, 2, 3, ... (item = local tag - 1).
    if (n.kids.size() > 16)
        add(n, kSwitcher, std::to_string(n.kids.size()) + " objects; the bitmap holds 16");
    // The buttons are the leading run of children with an Action, stopped at groupTitle.
    std::size_t buttons = 0;
    while (buttons < n.kids.size() && n.kids[buttons]->name != "groupTitle" &&
           member(n.kids[buttons]->entry, "Action"))
        ++buttons;
    for (std::size_t i = 0; i < n.kids.size(); ++i) {
        const Node& k = *n.kids[i];
        if (i < buttons) {
            // The leading button at list index i must carry local tag i + 1 and be a toggle.
            if (k.localTag != std::int64_t(i + 1))
                add(k, kSwitcher,
                    "button " + std::to_string(i) + " has local tag " + std::to_string(k.localTag) +
                        ", not " + std::to_string(i + 1));
            if (!isKind(k.cls, "QnToggleButton")) add(k, kSwitcher, "a button that is no toggle");
        } else if (member(k.entry, "Action")) {
            add(k, kSwitcher, "a button listed after another object");
        }
    }
    // The routing groups need five buttons, the format group two, and each effect group as many as
    // its named list; 0 means no count is checked.
    std::size_t want = 0;
    if (n.cls == "QnLineOutputsRoutingGroup" || n.cls == "QnDigitalOutputsRoutingGroup") want = 5;
    if (n.cls == "QnDigitalOutputsFormatGroup") want = 2;
    auto fixed = effectButtons().find(n.name);
    if (isKind(n.cls, "QnEffectsSwitcherGroup")) {
        // An effect group whose name is not in the list is reported and gets no further checks.
        if (fixed == effectButtons().end()) {
            add(n, kSwitcher, "an effect group named neither sendEffects nor dynamicEffects");
            return;
        }
        want = fixed->second.size();
        // Only as many names as both the run and the list hold are compared.
        for (std::size_t i = 0; i < std::min(buttons, want); ++i)
            if (n.kids[i]->name != fixed->second[i])
                add(*n.kids[i], kSwitcher,
                    "effect " + std::to_string(i + 1) + " is \"" + fixed->second[i] + "\"");
    }
    if (want && buttons != want)
        add(n, kSwitcher, std::to_string(buttons) + " buttons first, not " + std::to_string(want));
}

// The top-level panes of a loaded file, each with its explicit "Size", and
// the buttons that choose them (gotoPane:, local tag = the pane's number),
// outside every pane's frame so they stay reachable whichever is shown.
void Linter::paneButtons(const Node& root) {
    std::vector<const Node*> panes;
    for (const auto& k : root.kids)
        if (k->type == 0 && detached(k->cls)) {
            panes.push_back(k.get());
            if (!dictionary(k->entry, "Size")) add(*k, kTabs, "a pane without an explicit Size");
        }
    std::set<std::int64_t> chosen;
    std::vector<std::pair<const Node*, NSRect>> buttons;
    walk(root, [&](const Node& b) {
        if (!b.entry || text(b.entry, "Action") != "gotoPane:") return;
        // A button's tag must name one of the panes, counted from 0, and no earlier button may
        // have taken it; a tag of 3 with three panes is reported.
        if (b.localTag >= std::int64_t(panes.size()) || !chosen.insert(b.localTag).second)
            add(b, kTabs,
                "pane button at local tag " + std::to_string(b.localTag) +
                    " chooses no pane of its own");
        NSRect r = frameOf(b.entry);
        // Adds each ancestor entry's origin to the button's frame to compare it with the panes in
        // the root's coordinates.
        for (const Node* up = b.parent; up && up->entry; up = up->parent) {
            r.origin.x += frameOf(up->entry).origin.x;
            r.origin.y += frameOf(up->entry).origin.y;
        }
        for (const Node* p : panes)
            if (overlap(r, frameOf(p->entry))) add(b, kTabs, "lies within the frame of " + p->name);
        buttons.emplace_back(&b, r);
    });
    // Each pane marks itself open under its own button, under no other.
    for (const Node* p : panes)
        for (const auto& [b, r] : buttons) {
            const bool own = b->localTag == p->localTag;
            // Each pane's picture must show the open mark at the button's middle, measured from
            // the pane's left edge, for its own button and for no other.
            if (marksOpenAt(text(p->entry, "Picture"), NSMidX(r) - frameOf(p->entry).origin.x) !=
                own)
                add(*p, kOpenPane,
                    std::string(own ? "no" : "a") + " mark of the open pane under " + b->name);
        }
}

void Linter::tabs(const Node& n) {
    // Panes at local tags 0..n-1; each pane's button "<pane>Tab" at 10 +
    // its tag, acting through switchPaneButton:; the panes named as the
    // selector buttons of the mixer's group of the same name.
    std::set<std::int64_t> paneTags;
    const Node* group = find(
        [&](const Node& g) { return g.name == n.name && isKind(g.cls, "QnEffectsSwitcherGroup"); });
    for (const auto& k : n.kids) {
        if (k->type == 0) {
            paneTags.insert(k->localTag);
            // Each pane at tag t needs a "<pane>Tab" button at tag 10 + t that acts through
            // switchPaneButton:.
            const Node* b = kidWithTag(n, 10 + k->localTag);
            if (!b || b->name != k->name + "Tab" || text(b->entry, "Action") != "switchPaneButton:")
                add(*k, kTabs,
                    "no button \"" + k->name + "Tab\" (switchPaneButton:) at local tag " +
                        std::to_string(10 + k->localTag));
            if (!isKind(k->cls, "QnPaneView")) add(*k, kTabs, "a tab pane that is no effect pane");
            if (!group || !kid(*group, k->name))
                add(*k, kTabs,
                    "no selector button of the group \"" + n.name + "\" bears the pane's name");
        } else if (text(k->entry, "Action") == "switchPaneButton:") {
            const Node* p = kidWithTag(n, k->localTag - 10);
            if (!p || p->type != 0 || k->name != p->name + "Tab")
                add(*k, kTabs, "a tab button with no pane at its local tag - 10");
        }
    }
    // Each pane marks itself open under its own tab, under no other.
    for (const auto& k : n.kids) {
        if (k->type != 0) continue;
        for (const auto& b : n.kids) {
            if (text(b->entry, "Action") != "switchPaneButton:") continue;
            const bool own = b->localTag == 10 + k->localTag;
            // The tab's middle x in the tab view's coordinates, shifted by the pane's origin into
            // the pane's picture.
            const double x = NSMidX(frameOf(b->entry)) - frameOf(k->entry).origin.x;
            if (marksOpenAt(text(k->entry, "Picture"), x) != own)
                add(*k, kOpenPane,
                    std::string(own ? "no" : "a") + " mark of the open pane under " + b->name);
        }
    }
    std::int64_t expect = 0;
    // The tags, sorted by the set, must run 0, 1, 2, ...; with {0, 1, 3} the 3 meets an expected 2
    // and is reported once.
    for (std::int64_t t : paneTags)
        if (t != expect++)
            add(n, kTabs, "pane local tags are not 0.." + std::to_string(paneTags.size() - 1));
    if (!group) {
        add(n, kTabs, "the mixer has no selector group named \"" + n.name + "\"");
        return;
    }
    // Effect numbers: each selector button's effect is reported by a pane.
    std::set<std::int64_t> reported;
    // Every on/off control in any pane of the tab view reports its tag; each action button of the
    // group needs one.
    for (const auto& k : n.kids)
        for (const char* onOff :
             {"onOffSwitch", "onOffButton", "onOffButtonLowCut", "onOffButtonLimiter"})
            if (const Node* c = kid(*k, onOff)) reported.insert(c->localTag);
    for (const auto& b : group->kids)
        if (member(b->entry, "Action") && !reported.count(b->localTag))
            add(n, kEffectNumbers,
                "no pane reports effect " + std::to_string(b->localTag) + " (" + b->name + ")");
}

void Linter::effectPane(const Node& n) {
    // The engine: an effect engine named "engine", listed first (a knob
    // set to its default while loading posts, and a payload no engine takes
    // is never given back).
    const Node* engine = kid(n, "engine");
    // A missing engine, or one that is no effect engine of Type 2, is reported and set to null so
    // the observer check below is skipped.
    if (!engine || engine->type != 2 || !isKind(engine->cls, "QnEffectEngine")) {
        add(n, kEngine, "no effect engine \"engine\" (Type 2)");
        engine = nullptr;
    } else if (n.kids.front().get() != engine) {
        add(*engine, kEngine, "listed after other objects");
    }
    // Index 0 is skipped: a first engine is either the one found or was reported above.
    for (std::size_t i = 1; i < n.kids.size(); ++i)
        if (n.kids[i]->type == 2 && n.kids[i].get() != engine)
            add(*n.kids[i], kEngine, "a second engine");

    // Effect numbers: the on/off controls carry the number of the selector
    // button that bears the pane's name (the low-cut pane: low cut's and the
    // limiter's).
    const Node* tab = n.parent;
    const Node* group = tab ? find([&](const Node& g) {
        return g.name == tab->name && isKind(g.cls, "QnEffectsSwitcherGroup");
    })
                            : nullptr;
    auto expectNumber = [&](const char* control, const std::string& button) {
        const Node* c = kid(n, control);
        const Node* b = group ? kid(*group, button) : nullptr;
        // Only pairs where both the control and the group button exist are compared.
        if (c && b && c->localTag != b->localTag)
            add(*c, kEffectNumbers,
                "local tag " + std::to_string(c->localTag) + ", but \"" + button + "\" is effect " +
                    std::to_string(b->localTag));
    };
    if (n.cls == "QnLowLimPaneView") {
        expectNumber("onOffButtonLowCut", "lowcut");
        expectNumber("onOffButtonLimiter", "limiter");
    } else {
        expectNumber("onOffSwitch", n.name);
        expectNumber("onOffButton", n.name);
    }

    // Every knob and dial posts "<name>_<pane tag>": the pane's engine,
    // made as the loader makes it, must observe each.
    if (!engine) return;
    // The engine is made as the loader makes it, alloc then initWithTag: with its full tag; a
    // failed init ends the pane's check with one finding.
    Ref<NSObject*> made(alloc(classOf(engine->cls)));
    if (!made ||
        !performSelector(made.get(), "initWithTag:", NSInteger(engine->fullTag)).boolValue()) {
        add(*engine, kEngine, engine->cls + " could not be made");
        return;
    }
    NSNotificationCenter& centre = NSNotificationCenter::defaultCenter();
    std::set<std::string> checked;
    for (const auto& k : n.kids) {
        const std::string action = text(k->entry, "Action");
        if (action != "doKnob:" && action != "doDial:" && !isKind(k->cls, "QnKnob")) continue;
        // Each name is checked once, even when two children share it.
        if (!checked.insert(k->name).second) continue;
        const std::string posted = k->name + "_" + std::to_string(n.fullTag);
        const std::size_t before = centre.observerCount();
        // Removing the engine's observer for one name lowers the center's observer count only when
        // the engine observed it: a pane with full tag 37 needs "DepthKnob_37" observed for a
        // child named DepthKnob.
        centre.removeObserver(made.get(), stringWithCString(posted.c_str()).get(), nullptr);
        if (centre.observerCount() == before)
            add(*k, kObserved,
                "\"" + posted + "\" is not observed by " + engine->cls +
                    ": its payload would never be given back");
    }
    // Drops whatever observers the made engine still has.
    centre.removeObserver(made.get());
}

} // namespace

bool bandHoldsText(const std::string& picture) {
    NSImage* image = NSImage::imageNamed(picture);
    if (!image) return false;
    // Only the top kNameBandHeight rows, counted from the surface's first row, are scanned, across
    // the full width.
    const int w = int(image->size().width), h = int(hx::panel::kNameBandHeight);
    cairo_surface_t* s = image->paintedSurface(w, int(image->size().height));
    if (!s) return false;
    cairo_surface_flush(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    // The text's ink is near white; the band and the face are not.
    int ink = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Each pixel is read as a 32-bit word with red, green and blue in the low three bytes.
            const auto* p = reinterpret_cast<const std::uint32_t*>(data + y * stride) + x;
            const int r = (*p >> 16) & 0xFF, g = (*p >> 8) & 0xFF, b = *p & 0xFF;
            if (r > 200 && g > 200 && b > 200) ++ink;
        }
    // At least 12 near-white pixels count as text; a missing image or surface counts as none.
    return ink >= 12;
}

bool inkAt(const std::string& picture, NSRect area) {
    NSImage* image = NSImage::imageNamed(picture);
    if (!image) return false;
    const int w = int(image->size().width), h = int(image->size().height);
    cairo_surface_t* s = image->paintedSurface(w, h);
    if (!s) return false;
    cairo_surface_flush(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    int ink = 0;
    // The area is in the picture's points with y growing upward, and rows count down from the top:
    // with a height of 300, an area at y 100 of height 6 covers rows 194 to 199. Rows and columns
    // are clamped to the surface.
    const int top = int(std::floor(h - (area.origin.y + area.size.height)));
    for (int y = std::max(0, top); y < std::min(h, int(std::ceil(h - area.origin.y))); ++y)
        for (int x = std::max(0, int(std::floor(area.origin.x)));
             x < std::min(w, int(std::ceil(area.origin.x + area.size.width))); ++x) {
            const auto* p = reinterpret_cast<const std::uint32_t*>(data + y * stride) + x;
            const int r = (*p >> 16) & 0xFF, g = (*p >> 8) & 0xFF, b = *p & 0xFF;
            if (r > 90 && g > 90 && b > 90) ++ink;
        }
    // Two pixels brighter than 90 in every channel are enough ink.
    return ink >= 2;
}

namespace {
std::uint32_t pixelAt(cairo_surface_t* s, int x, int y) {
    const unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    // The alpha byte is dropped; the caller must keep x and y within the surface.
    return *(reinterpret_cast<const std::uint32_t*>(data + y * stride) + x) & 0xFFFFFF;
}
} // namespace

bool marksOpenAt(const std::string& picture, double x) {
    NSImage* image = NSImage::imageNamed(picture);
    if (!image) return false;
    const int w = int(image->size().width), h = int(image->size().height);
    // An x outside the picture or a picture under 3 rows counts as no mark.
    if (!(x >= 0 && x < w) || h < 3) return false;
    cairo_surface_t* s = image->paintedSurface(w, h);
    if (!s) return false;
    cairo_surface_flush(s);
    // The mark's amber, on its second row (the first is the face's rim).
    const std::uint32_t p = pixelAt(s, int(x), 2);
    const int r = int(p >> 16), g = int((p >> 8) & 0xFF), b = int(p & 0xFF);
    // Amber: strong red, middling green, little blue.
    return r > 220 && g > 150 && g < 215 && b < 100;
}

std::optional<std::uint32_t> pointerColour(const std::string& up, const std::string& away) {
    NSImage* a = NSImage::imageNamed(up);
    NSImage* b = NSImage::imageNamed(away);
    // The two frames must have the same size; a missing frame gives nullopt.
    if (!a || !b || a->size().width != b->size().width || a->size().height != b->size().height)
        return std::nullopt;
    const int w = int(a->size().width), h = int(a->size().height);
    cairo_surface_t* sa = a->paintedSurface(w, h);
    cairo_surface_t* sb = b->paintedSurface(w, h);
    if (!sa || !sb) return std::nullopt;
    cairo_surface_flush(sa);
    cairo_surface_flush(sb);
    auto sum = [](std::uint32_t p) { return int(p >> 16) + int((p >> 8) & 0xFF) + int(p & 0xFF); };
    std::optional<std::uint32_t> best;
    // Scans the top half of the two middle columns, 19 and 20 for a picture 40 wide, where the
    // pointer stands in the upward frame.
    for (int y = 0; y < h / 2; ++y)
        for (int x = w / 2 - 1; x <= w / 2; ++x) {
            const std::uint32_t pa = pixelAt(sa, x, y), pb = pixelAt(sb, x, y);
            // A pixel whose brightness sum changes by less than 60 between the frames is
            // background; of the rest, the brightest pixel of the upward frame is returned.
            if (std::abs(sum(pa) - sum(pb)) < 60) continue;
            if (!best || sum(pa) > sum(*best)) best = pa;
        }
    return best;
}

const std::vector<ToldLine>& toldLines() {
    // Each row names the container's path in the controls file, the label's name and words its
    // text must contain.
    static const std::vector<ToldLine> lines = {
        {"/effectsPane/sendEffects/reverb", "TypeLine1", "TYPE 1:"},
        {"/effectsPane/sendEffects/reverb", "TypeLine2", "TYPE 2:"},
        {"/effectsPane/sendEffects/reverb", "TypeLine3", "TYPE 3:"},
        {"/effectsPane/sendEffects/reverb", "TypeLine4", "TYPE 4:"},
        {"/effectsPane/sendEffects/reverb", "TypeLine5", "TYPE 5:"},
        // Outside both tab views, which the rate dims.
        {"/effectsPane", "RatesHint", "No effects at 176,400 and 192,000 Hz"},
        // An effect switched on turns off the one of its kind that was on.
        {"/effectsPane", "OneAtATimeHint", "turns off the one of its kind"},
        // The compressor's meters show the unit's report alone.
        {"/effectsPane/dynamicEffects/compressor", "MetersHint1", "Lit only by the unit's report"},
        {"/effectsPane/dynamicEffects/compressor", "MetersHint2", "never by"},
        {"/effectsPane/dynamicEffects/compressor", "MetersHint5", "signal through it"},
        {"/effectsPane/dynamicEffects/compressor", "MetersHint6", "sends none; the graph tells"},
        // The gain-reduction meter's reading has no dB mapping.
        {"/effectsPane/dynamicEffects/compressor", "GainReductionHint", "no decibel scale"},
        // The one DSP word the compressor's and the noise gate's attack and
        // the send effects' feedback delay all write: each pane says so, and
        // why their knobs read apart (each keeps its own value; the unit
        // holds the one sent last).
        {"/effectsPane/dynamicEffects/compressor", "SharedSettingHint1", "noise gate's attack"},
        {"/effectsPane/dynamicEffects/compressor", "SharedSettingHint2", "one unit setting"},
        {"/effectsPane/dynamicEffects/compressor", "SharedSettingHint3", "knob keeps its own"},
        {"/effectsPane/dynamicEffects/noiseSuppressor", "SharedSettingHint1",
         "compressor's attack"},
        {"/effectsPane/dynamicEffects/noiseSuppressor", "SharedSettingHint2", "the one sent last"},
        {"/effectsPane/sendEffects/delay", "SharedSettingHint", "each knob keeps its own"},
        {"/effectsPane/sendEffects/chorus", "SharedSettingHint", "each knob keeps its own"},
        // What the bracketed numbers of the reverb's type lines are.
        {"/effectsPane/sendEffects/reverb", "TypeHint", "in brackets, its first"},
        // The master's knobs beside the notes are the master's.
        {"/mixerPane", "masterSendKnobCaption", "Master effect send"},
        {"/mixerPane", "masterReturnKnobCaption", "Master effect return"},
        // The monitor mix's centre in words.
        {"/mixerPane", "monMixCaption", "centre: half each"},
        // The link-line button's choices while its list is closed.
        {"/settingsPane/linkLineButton", "label", "Separate or Linked"},
        // The delay's types keep no settings of their own.
        {"/effectsPane/sendEffects/delay", "TypeHintMore", "all five share"},
        // The settings' link-line button is not the strips' LINK.
        {"/settingsPane", "linkLineButtonHintMore", "Not the mixer's LINK"},
        {"/effectsPane/sendEffects/chorus", "FeedbackDelayHint", "Feedback delay:"},
        {"/effectsPane/sendEffects/chorus", "FeedbackLevelHint", "Feedback level:"},
        {"/effectsPane/dynamicEffects/exciter", "FrequencyHint", "Exciter: adds brightness"},
        {"/effectsPane/dynamicEffects/deesser", "FrequencyHint", "De-esser: tames sharp"},
        {"/settingsPane/infosDisplay", "sampleRateHint", "sample rate is the computer's choice"},
    };
    return lines;
}

bool isWords(const std::string& t) {
    if (t.empty()) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(t[i]);
        // Only printable ASCII without underscores passes.
        if (c < 0x20 || c > 0x7E || c == '_') return false;
        // A lower-case letter followed by an upper-case one is taken as a joined name: "sendLevel"
        // fails, and so does "10 kHz".
        if (i > 0 && std::islower(static_cast<unsigned char>(t[i - 1])) && std::isupper(c))
            return false;
    }
    return true;
}

std::vector<Finding> lint(const Descriptions& d, const std::vector<DescriptionFile>& files) {
    // The controller answers the actions of Target 0: this reference links
    // its class (and the operations registered beside it) into the program.
    static void (hx::panel::QnHX5100AppDelegate::*volatile const launch)(id) =
        &hx::panel::QnHX5100AppDelegate::applicationDidFinishLaunching;
    (void)launch;
    // The Linter holds references to the arguments only for the length of this call.
    return Linter(d, files).run();
}

} // namespace lint
