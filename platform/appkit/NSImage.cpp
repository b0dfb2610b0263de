#include "platform/appkit/NSImage.h"

#include "platform/appkit/NSFont.h"
#include "platform/appkit/NSString.h"

#include "platform/base/HXLog.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

namespace hx::appkit {

namespace {

struct Picture {
    NSSize natural;
    Painter painter;
    NSImage* image = nullptr; // made on first use, lives for the process
};

struct CacheEntry {
    std::string key;
    int width;
    int height;
    cairo_surface_t* surface;
    // The surface composited at an opacity below 1 onto nothing, for the
    // last few opacities drawn: drawing it is a plain copy over, the same
    // bytes as compositing the surface at that opacity, at less cost.
    std::vector<std::pair<double, cairo_surface_t*>> faded;
    // Every pixel of the surface opaque: -1 not yet looked at, 0 no, 1 yes.
    int opaque = -1;

    std::size_t surfaceBytes() const { return std::size_t(width) * std::size_t(height) * 4; }
    std::size_t bytes() const { return surfaceBytes() * (1 + faded.size()); }
    void destroy() {
        cairo_surface_destroy(surface);
        for (auto& f : faded)
            cairo_surface_destroy(f.second);
    }
};

constexpr std::size_t kFadedPerEntry = 4;
// The largest side a picture is drawn at: beyond it nothing is drawn (and
// the coordinates stay far inside Cairo's fixed-point range).
constexpr double kMaxSide = 1 << 20;
// The largest side of an image surface Cairo makes; a larger request gives
// a surface in error, and setting that as a source leaves an error pattern
// no one frees and the drawing context in error for good (nothing it draws
// afterwards shows). A picture this large is painted in parts instead.
constexpr int kMaxSurfaceSide = 32767;
constexpr std::size_t kDefaultCacheBytes = std::size_t(256) << 20;

struct Pictures {
    std::recursive_mutex lock;
    std::map<std::string, Picture> byKey;
    std::set<std::string> unknownLogged;
    std::vector<NSImage*> retired; // images of forgotten registrations
    // Most recently drawn at the front.
    std::list<CacheEntry> cache;
    std::map<std::tuple<std::string, int, int>, std::list<CacheEntry>::iterator> index;
    std::size_t limit = 512;
    std::size_t byteLimit = kDefaultCacheBytes;
    std::size_t bytes = 0; // of every cached surface, faded ones too
    std::size_t paints = 0;
    std::size_t paintedPixels = 0;

    // A picture is cached when it and its faded copies take at most five
    // eighths of the byte bound, so the entry being drawn is never the one
    // trimmed; a larger one is painted afresh, only where it shows.
    bool cacheable(int width, int height) const {
        return width <= kMaxSurfaceSide && height <= kMaxSurfaceSide &&
               std::size_t(width) * std::size_t(height) * 4 * 8 <= byteLimit;
    }
    // Least recently drawn out first, down to the bounds; the most
    // recently drawn entry stays.
    void trim() {
        while (cache.size() > 1 && (cache.size() > limit || bytes > byteLimit)) {
            CacheEntry& e = cache.back();
            index.erase({e.key, e.width, e.height});
            bytes -= e.bytes();
            e.destroy();
            cache.pop_back();
        }
    }
};

Pictures& pictures() {
    static Pictures* p = new Pictures; // outlives static objects
    return *p;
}

void logLine(const std::string& line) {
    std::string text = line + "\n";
    hx::log::write(text.data(), text.size());
}

// "X.png", "X.tif", "X.tiff" → "X".
std::string stripExtension(const std::string& name) {
    for (const char* ext : {".png", ".tiff", ".tif"}) {
        std::size_t n = std::char_traits<char>::length(ext);
        if (name.size() > n && name.compare(name.size() - n, n, ext) == 0)
            return name.substr(0, name.size() - n);
    }
    return name;
}

// A new transparent image surface, or null where Cairo cannot make one.
cairo_surface_t* newSurface(int w, int h) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) return s;
    cairo_surface_destroy(s);
    return nullptr;
}

// The part {x, y, w, h} of the picture painted at width x height pixels:
// the same pixels as that part of the whole painted picture; null when no
// surface of w x h can be made.
cairo_surface_t* paintPart(Pictures& ps, const Picture& p, int width, int height, int x, int y,
                           int w, int h) {
    cairo_surface_t* s = newSurface(w, h);
    if (!s) return nullptr;
    cairo_t* cr = cairo_create(s);
    cairo_translate(cr, -x, -y);
    cairo_scale(cr, width / p.natural.width, height / p.natural.height);
    p.painter(cr, p.natural);
    cairo_destroy(cr);
    cairo_surface_flush(s);
    ++ps.paints;
    ps.paintedPixels += std::size_t(w) * std::size_t(h);
    return s;
}

// The surface composited at opacity fraction onto nothing, or null.
cairo_surface_t* fadedCopy(cairo_surface_t* s, double fraction) {
    cairo_surface_t* f =
        newSurface(cairo_image_surface_get_width(s), cairo_image_surface_get_height(s));
    if (!f) return nullptr;
    cairo_t* cr = cairo_create(f);
    cairo_set_source_surface(cr, s, 0, 0);
    cairo_paint_with_alpha(cr, fraction);
    cairo_destroy(cr);
    cairo_surface_flush(f);
    return f;
}

// The picture at width x height in the cache (painted now if it is not
// there, the most recently drawn first), or null. Called with the lock held.
CacheEntry* cachedEntry(Pictures& ps, const std::string& key, int width, int height) {
    if (width <= 0 || height <= 0 || !ps.cacheable(width, height)) return nullptr;
    auto found = ps.index.find({key, width, height});
    if (found != ps.index.end()) {
        ps.cache.splice(ps.cache.begin(), ps.cache, found->second);
        return &*found->second;
    }
    auto it = ps.byKey.find(key);
    if (it == ps.byKey.end()) return nullptr;
    cairo_surface_t* s = paintPart(ps, it->second, width, height, 0, 0, width, height);
    if (!s) return nullptr;
    ps.cache.push_front(CacheEntry{key, width, height, s, {}, -1});
    ps.index[{key, width, height}] = ps.cache.begin();
    ps.bytes += ps.cache.front().bytes();
    ps.trim();
    return &ps.cache.front();
}

// The entry's picture at opacity fraction (below 1), made from the painted
// surface without painting again and kept for the last few opacities.
cairo_surface_t* fadedSurface(Pictures& ps, CacheEntry& e, double fraction) {
    for (std::size_t i = 0; i < e.faded.size(); ++i) {
        if (e.faded[i].first != fraction) continue;
        std::rotate(e.faded.begin(), e.faded.begin() + std::ptrdiff_t(i),
                    e.faded.begin() + std::ptrdiff_t(i) + 1);
        return e.faded.front().second;
    }
    cairo_surface_t* f = fadedCopy(e.surface, fraction);
    if (!f) return nullptr;
    if (e.faded.size() == kFadedPerEntry) {
        cairo_surface_destroy(e.faded.back().second);
        e.faded.pop_back();
        ps.bytes -= e.surfaceBytes();
    }
    e.faded.insert(e.faded.begin(), {fraction, f});
    ps.bytes += e.surfaceBytes();
    ps.trim(); // e is the most recently drawn: it stays
    return f;
}

bool paintsSomething(cairo_surface_t* s) {
    const unsigned char* data = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    int w = cairo_image_surface_get_width(s);
    int h = cairo_image_surface_get_height(s);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (data[y * stride + x * 4 + 3] != 0) return true; // alpha (little-endian)
    return false;
}

} // namespace

bool registerPicture(const std::string& name, NSSize natural, Painter painter) {
    std::string key = stripExtension(name);
    if (key.empty() || !(natural.width > 0) || !(natural.height > 0) || !painter) {
        logLine("Picture " + name + " refused: no name, size or painter");
        return false;
    }
    Pictures& ps = pictures();
    std::lock_guard<std::recursive_mutex> g(ps.lock);
    if (ps.byKey.count(key)) {
        logLine("Picture " + name + " registered twice; the first painter stays");
        return false;
    }
    ps.byKey.emplace(key, Picture{natural, std::move(painter), nullptr});
    return true;
}

void unregisterPicture(const std::string& name) {
    std::string key = stripExtension(name);
    Pictures& ps = pictures();
    std::lock_guard<std::recursive_mutex> g(ps.lock);
    auto it = ps.byKey.find(key);
    if (it == ps.byKey.end()) return;
    for (auto e = ps.cache.begin(); e != ps.cache.end();) {
        if (e->key == key) {
            ps.index.erase({e->key, e->width, e->height});
            ps.bytes -= e->bytes();
            e->destroy();
            e = ps.cache.erase(e);
        } else {
            ++e;
        }
    }
    // The NSImage stays (callers may hold it); it finds no painter now.
    if (it->second.image) ps.retired.push_back(it->second.image);
    ps.byKey.erase(it);
}

std::vector<std::string> registeredPictureNames() {
    Pictures& ps = pictures();
    std::lock_guard<std::recursive_mutex> g(ps.lock);
    std::vector<std::string> names;
    for (const auto& [key, p] : ps.byKey)
        names.push_back(key);
    return names;
}

std::string pictureKey(const std::string& name) {
    std::string key = stripExtension(name);
    Pictures& ps = pictures();
    std::lock_guard<std::recursive_mutex> g(ps.lock);
    return ps.byKey.count(key) ? key : std::string();
}

std::size_t pictureCacheCount() {
    Pictures& ps = pictures();
    std::lock_guard<std::recursive_mutex> g(ps.lock);
    return ps.cache.size();
}

void setPictureCacheLimit(std::size_t entries) {
    Pictures& ps = pictures();
    std::lock_guard<std::recursive_mutex> g(ps.lock);
    ps.limit = std::max<std::size_t>(entries, 1);
    ps.trim();
}

std::size_t pictureCacheLimit() {
    Pictures& ps = pictures();
    std::lock_guard<std::recursive_mutex> g(ps.lock);
    return ps.limit;
}

std::size_t picturePaintCount() {
    Pictures& ps = pictures();
    std::lock_guard<std::recursive_mutex> g(ps.lock);
    return ps.paints;
}

std::size_t picturePaintedPixels() {
    Pictures& ps = pictures();
    std::lock_guard<std::recursive_mutex> g(ps.lock);
    return ps.paintedPixels;
}

std::size_t pictureCacheBytes() {
    Pictures& ps = pictures();
    std::lock_guard<std::recursive_mutex> g(ps.lock);
    return ps.bytes;
}

void setPictureCacheByteLimit(std::size_t bytes) {
    Pictures& ps = pictures();
    std::lock_guard<std::recursive_mutex> g(ps.lock);
    ps.byteLimit = bytes;
    // Entries too large for the new bound go too.
    for (auto e = ps.cache.begin(); e != ps.cache.end();) {
        if (ps.cacheable(e->width, e->height)) {
            ++e;
            continue;
        }
        ps.index.erase({e->key, e->width, e->height});
        ps.bytes -= e->bytes();
        e->destroy();
        e = ps.cache.erase(e);
    }
    ps.trim();
}

std::size_t pictureCacheByteLimit() {
    Pictures& ps = pictures();
    std::lock_guard<std::recursive_mutex> g(ps.lock);
    return ps.byteLimit;
}

// ---- NSImage

HX_CLASS(NSImage)
HX_METHOD(NSImage, "size", size)
HX_METHOD(NSImage, "name", name)

NSImage* NSImage::imageNamed(CFStringRef name) {
    return imageNamed(utf8String(name));
}

NSImage* NSImage::imageNamed(const std::string& name) {
    std::string key = stripExtension(name);
    Pictures& ps = pictures();
    std::lock_guard<std::recursive_mutex> g(ps.lock);
    auto it = ps.byKey.find(key);
    if (it == ps.byKey.end()) {
        if (ps.unknownLogged.insert(name).second) logLine("No picture named " + name);
        return nullptr;
    }
    Picture& p = it->second;
    if (!p.image) {
        p.image = new NSImage();
        p.image->mKey = key;
        p.image->mName = stringWithUTF8(key).release();
        p.image->mSize = p.natural;
    }
    return p.image;
}

cairo_surface_t* NSImage::paintedSurface(int width, int height) const {
    Pictures& ps = pictures();
    std::lock_guard<std::recursive_mutex> g(ps.lock);
    CacheEntry* e = cachedEntry(ps, mKey, width, height);
    return e ? e->surface : nullptr;
}

bool NSImage::isOpaqueAt(int width, int height) const {
    Pictures& ps = pictures();
    std::lock_guard<std::recursive_mutex> g(ps.lock);
    CacheEntry* e = cachedEntry(ps, mKey, width, height);
    if (!e) return false;
    if (e->opaque < 0) {
        cairo_surface_flush(e->surface);
        const cairo_format_t format = cairo_image_surface_get_format(e->surface);
        const unsigned char* data = cairo_image_surface_get_data(e->surface);
        const int stride = cairo_image_surface_get_stride(e->surface);
        bool all = data && (format == CAIRO_FORMAT_RGB24 || format == CAIRO_FORMAT_ARGB32);
        for (int y = 0; all && format == CAIRO_FORMAT_ARGB32 && y < height; ++y) {
            const auto* row =
                reinterpret_cast<const std::uint32_t*>(data + std::ptrdiff_t(y) * stride);
            all = std::all_of(row, row + width, [](std::uint32_t p) { return p >> 24 == 0xFF; });
        }
        e->opaque = all ? 1 : 0;
    }
    return e->opaque == 1;
}

void NSImage::drawInRect(NSRect rect) const {
    drawInRect(rect, NSZeroRect, NSCompositeSourceOver, 1.0, true, nullptr);
}

void NSImage::drawInRect(NSRect rect, NSRect fromRect, NSCompositingOperation, CGFloat fraction,
                         bool respectFlipped, CFDictionaryRef) const {
    NSGraphicsContext* context = NSGraphicsContext::currentContext();
    if (!context || NSIsEmptyRect(rect) || !(fraction > 0)) return;
    if (NSIsEmptyRect(fromRect)) fromRect = NSRect{{0, 0}, mSize};
    // The whole picture painted at the scale the part is drawn at.
    const double sx = rect.size.width / fromRect.size.width;
    const double sy = rect.size.height / fromRect.size.height;
    const double widthD = std::ceil(mSize.width * sx - 1e-9);
    const double heightD = std::ceil(mSize.height * sy - 1e-9);
    if (!(widthD >= 1 && heightD >= 1 && widthD <= kMaxSide && heightD <= kMaxSide)) return;
    const int width = int(widthD), height = int(heightD);
    Pictures& ps = pictures();
    // A reference, so another thread's draw evicting the entry cannot free
    // the surface under this one.
    cairo_surface_t* s = nullptr;
    bool whole = false;
    {
        std::lock_guard<std::recursive_mutex> g(ps.lock);
        if (!ps.byKey.count(mKey)) return;
        whole = ps.cacheable(width, height);
        if (whole) {
            CacheEntry* e = cachedEntry(ps, mKey, width, height);
            if (!e) return;
            s = fraction >= 1.0 ? e->surface : fadedSurface(ps, *e, fraction);
            if (!s) return;
            cairo_surface_reference(s);
        }
    }
    cairo_t* cr = context->cairo();
    cairo_save(cr);
    cairo_rectangle(cr, rect.origin.x, rect.origin.y, rect.size.width, rect.size.height);
    cairo_clip(cr);
    // The part's rectangle is in the picture's own y-up space (origin at
    // its lower left), as the framework counts it.
    const double fx = fromRect.origin.x * sx;
    const double fyTop = (mSize.height - NSMaxY(fromRect)) * sy; // from the picture's top
    const bool upright = context->isFlipped() && respectFlipped;
    if (upright) {
        cairo_translate(cr, rect.origin.x - fx, rect.origin.y - fyTop);
    } else {
        // y up (or a flipped space not respected): the picture's top row
        // goes to the rectangle's maximum y.
        cairo_translate(cr, rect.origin.x - fx, NSMaxY(rect) + fyTop);
        cairo_scale(cr, 1, -1);
    }
    // User space is now the painted picture's pixels.
    cairo_scale(cr, mSize.width * sx / width, mSize.height * sy / height);
    int ox = 0, oy = 0;
    if (!whole) {
        // Too large to keep (a view can be far larger than its window):
        // only the pixels that can show, within the clip, are painted.
        double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
        cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
        const double px0 = std::max(0.0, std::floor(x1)), py0 = std::max(0.0, std::floor(y1));
        const double px1 = std::min(widthD, std::ceil(x2)), py1 = std::min(heightD, std::ceil(y2));
        if (!(px1 > px0 && py1 > py0)) {
            cairo_restore(cr);
            return;
        }
        ox = int(px0);
        oy = int(py0);
        std::lock_guard<std::recursive_mutex> g(ps.lock);
        auto it = ps.byKey.find(mKey);
        if (it != ps.byKey.end()) {
            s = paintPart(ps, it->second, width, height, ox, oy, int(px1) - ox, int(py1) - oy);
            if (s && fraction < 1.0) {
                cairo_surface_t* f = fadedCopy(s, fraction);
                cairo_surface_destroy(s);
                s = f;
            }
        }
        if (!s) {
            cairo_restore(cr);
            return;
        }
    }
    cairo_set_source_surface(cr, s, ox, oy);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_paint(cr); // the opacity is in the surface
    cairo_restore(cr);
    cairo_surface_destroy(s);
}

void NSDrawThreePartImage(NSRect frame, NSImage* startCap, NSImage* centerFill, NSImage* endCap,
                          bool vertical, NSCompositingOperation op, CGFloat alphaFraction,
                          bool flipped) {
    if (NSIsEmptyRect(frame)) return;
    // flipped: the caller draws in a flipped space and wants the pictures
    // upright there.
    const bool respect = flipped;
    if (!vertical) {
        CGFloat a = startCap ? std::min(startCap->size().width, frame.size.width) : 0;
        CGFloat b = endCap ? std::min(endCap->size().width, frame.size.width - a) : 0;
        NSRect left{frame.origin, {a, frame.size.height}};
        NSRect right{{NSMaxX(frame) - b, frame.origin.y}, {b, frame.size.height}};
        NSRect middle{{frame.origin.x + a, frame.origin.y},
                      {frame.size.width - a - b, frame.size.height}};
        if (startCap) startCap->drawInRect(left, NSZeroRect, op, alphaFraction, respect, nullptr);
        if (centerFill && middle.size.width > 0)
            centerFill->drawInRect(middle, NSZeroRect, op, alphaFraction, respect, nullptr);
        if (endCap) endCap->drawInRect(right, NSZeroRect, op, alphaFraction, respect, nullptr);
    } else {
        // Vertical: the start cap at the top in a flipped space, the bottom
        // otherwise.
        CGFloat a = startCap ? std::min(startCap->size().height, frame.size.height) : 0;
        CGFloat b = endCap ? std::min(endCap->size().height, frame.size.height - a) : 0;
        NSRect first{frame.origin, {frame.size.width, a}};
        NSRect last{{frame.origin.x, NSMaxY(frame) - b}, {frame.size.width, b}};
        NSRect middle{{frame.origin.x, frame.origin.y + a},
                      {frame.size.width, frame.size.height - a - b}};
        if (startCap) startCap->drawInRect(first, NSZeroRect, op, alphaFraction, respect, nullptr);
        if (centerFill && middle.size.height > 0)
            centerFill->drawInRect(middle, NSZeroRect, op, alphaFraction, respect, nullptr);
        if (endCap) endCap->drawInRect(last, NSZeroRect, op, alphaFraction, respect, nullptr);
    }
}

// ---- PNG

bool writePNG(cairo_surface_t* surface, const std::string& hostPath) {
    if (!surface) return false;
    cairo_surface_flush(surface);
    return cairo_surface_write_to_png(surface, hostPath.c_str()) == CAIRO_STATUS_SUCCESS;
}

cairo_surface_t* readPNG(const std::string& hostPath) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(hostPath.c_str());
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return nullptr;
    }
    if (cairo_image_surface_get_format(s) == CAIRO_FORMAT_ARGB32) return s;
    // An opaque file comes back RGB24: the same pixels as ARGB32.
    int w = cairo_image_surface_get_width(s);
    int h = cairo_image_surface_get_height(s);
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(out);
    cairo_set_source_surface(cr, s, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    cairo_surface_flush(out);
    return out;
}

bool writeContactSheet(const std::string& hostPath) {
    constexpr double kMargin = 8, kLabel = 14, kMaxRow = 1200;
    const std::vector<std::string> names = registeredPictureNames();
    struct Cell {
        NSImage* image;
        double x, y, w, h;
    };
    std::vector<Cell> cells;
    NSFont* font = NSFont::fontWithName(CFSTR("Geneva"), 9);
    double x = kMargin, y = kMargin, rowHeight = 0, sheetWidth = 0;
    for (const std::string& name : names) {
        NSImage* image = NSImage::imageNamed(name);
        if (!image) continue;
        NSSize size = image->size();
        double labelWidth = font->sizeOfString(name).width;
        double w = std::max(std::ceil(size.width), std::ceil(labelWidth));
        double h = std::ceil(size.height) + kLabel;
        if (x > kMargin && x + w > kMaxRow) {
            x = kMargin;
            y += rowHeight + kMargin;
            rowHeight = 0;
        }
        cells.push_back(Cell{image, x, y, w, h});
        x += w + kMargin;
        rowHeight = std::max(rowHeight, h);
        sheetWidth = std::max(sheetWidth, x);
    }
    const int width = int(std::max(sheetWidth, 2 * kMargin));
    const int height = int(y + rowHeight + kMargin);
    ImageCanvas canvas(width, height, true);
    canvas.clear(255, 255, 255);
    CurrentContextScope scope(&canvas.context());
    bool ok = true;
    Ref<CFDictionaryRef> attributes = textAttributes(font, NSColor::blackColor());
    for (const Cell& c : cells) {
        NSSize size = c.image->size();
        cairo_surface_t* painted =
            c.image->paintedSurface(int(std::ceil(size.width)), int(std::ceil(size.height)));
        if (!painted || !paintsSomething(painted)) {
            logLine("Contact sheet: the painter of " + utf8String(c.image->name()) +
                    " paints nothing");
            ok = false;
            continue;
        }
        c.image->drawInRect(NSRect{{c.x, c.y}, size}, NSZeroRect, NSCompositeSourceOver, 1.0, true,
                            nullptr);
        drawStringAtPoint(c.image->name(), NSMakePoint(c.x, c.y + std::ceil(size.height) + 1),
                          attributes);
    }
    if (!ok) return false;
    if (!writePNG(canvas.surface(), hostPath)) {
        logLine("Contact sheet: cannot write " + hostPath);
        return false;
    }
    return true;
}

} // namespace hx::appkit
