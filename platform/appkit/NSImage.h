// Pictures by name, painted by the project's own code with Cairo (no asset
// file), and PNG files.
//
// A painter is registered by name with its natural size; it paints into a
// Cairo context whose user space is its natural size (y down, the picture
// upright), scaled to the size drawn, so a picture is painted at the size it
// is drawn at and never a scaled bitmap. "X", "X.png", "X.tif" and "X.tiff"
// name one picture. Painted pictures are cached per name and pixel size, up
// to bounds on entries and bytes (least recently drawn out first).
//
// An unknown name gives nil, logged once per name; drawing nil changes
// nothing; a name registered twice is refused, logged.
#pragma once

#include "platform/appkit/NSGraphics.h"

#include <functional>
#include <string>
#include <vector>

namespace hx::appkit {

// Paints the picture in its natural size's user space.
using Painter = std::function<void(cairo_t* cr, NSSize natural)>;

// False (logged) for an empty name, a non-positive size or a name already
// registered.
bool registerPicture(const std::string& name, NSSize natural, Painter painter);
// Test seam: forgets a registration (and its painted copies); an NSImage
// already handed out for it then draws nothing.
void unregisterPicture(const std::string& name);
// Names of the registered pictures, in name order.
std::vector<std::string> registeredPictureNames();
// The registered name for any of its forms ("X.png" → "X"), empty for none.
std::string pictureKey(const std::string& name);

// The cache of painted pictures (tests): entries now held, and the bound
// (default 512 entries).
std::size_t pictureCacheCount();
void setPictureCacheLimit(std::size_t entries);
std::size_t pictureCacheLimit();
// The bytes the cache holds, and their bound (default 256 MiB). A picture
// drawn so large that it and its faded copies would take more than five
// eighths of the bound is not kept: each draw paints only its pixels that
// lie within the clip, so a huge view costs what its visible part does
// (the same pixels, but that a gradient's parameter may round one step
// the other way at the part's offset).
std::size_t pictureCacheBytes();
void setPictureCacheByteLimit(std::size_t bytes);
std::size_t pictureCacheByteLimit();
// Times a painter has run (a cache miss, or a part of a picture too large
// to keep), and the pixels painted in all.
std::size_t picturePaintCount();
std::size_t picturePaintedPixels();

class NSImage : public NSObject {
    HX_OBJECT(NSImage, NSObject)
public:
    NSImage() = default;

    // The picture of that name (one object per picture, living as long as
    // the process), or nil.
    static NSImage* imageNamed(CFStringRef name);
    static NSImage* imageNamed(const std::string& name);

    NSSize size() const { return mSize; }
    CFStringRef name() const { return mName; }

    // Draws the part fromRect (of the picture's natural size; a zero
    // rectangle: the whole picture) into rect, source-over, at opacity
    // fraction. In a flipped context the picture is upright only when
    // respectFlipped is YES; upside down otherwise, as the framework does.
    void drawInRect(NSRect rect, NSRect fromRect, NSCompositingOperation op, CGFloat fraction,
                    bool respectFlipped, CFDictionaryRef hints) const;
    void drawInRect(NSRect rect) const;

    // The picture painted at width x height pixels (cached), or null (also
    // for a size too large to keep).
    cairo_surface_t* paintedSurface(int width, int height) const;
    // Whether the picture painted at width x height pixels is opaque in
    // every pixel (drawn at opacity 1 onto whole pixels it hides all that
    // lies behind); false when that cannot be told (too large to keep).
    bool isOpaqueAt(int width, int height) const;

private:
    std::string mKey;
    CFStringRef mName = nullptr;
    NSSize mSize;
};

// A horizontal (or vertical) bar of three pictures: the caps at their
// natural width (height), the centre filling what is left between them.
void NSDrawThreePartImage(NSRect frame, NSImage* startCap, NSImage* centerFill, NSImage* endCap,
                          bool vertical, NSCompositingOperation op, CGFloat alphaFraction,
                          bool flipped);

// ---- PNG files (paths of this machine)

bool writePNG(cairo_surface_t* surface, const std::string& hostPath);
// An ARGB32 surface (the caller destroys it), or null when the file is not
// a readable PNG.
cairo_surface_t* readPNG(const std::string& hostPath);

// One PNG of every registered picture at its natural size, its name
// beneath, in name order. False (logged) when it cannot be written or a
// painter paints nothing.
bool writeContactSheet(const std::string& hostPath);

} // namespace hx::appkit
