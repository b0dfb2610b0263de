// Fonts and text through Cairo's FreeType backend and one built-in
// fontconfig configuration.
//
// The configuration is the process's only one: it reads no system or user
// file (FONTCONFIG_FILE is ignored) and holds one font, DejaVu Sans of the
// Debian package fonts-dejavu-core, so "Arial", "Geneva" and every other
// family resolve to it. When the font is missing, one line names the
// package and text draws nothing. Glyphs are antialiased in grey, without
// hinting, their advances whole pixels; one point is one pixel.
#pragma once

#include "platform/appkit/NSGraphics.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Attribute keys of drawAtPoint:withAttributes:.
#define NSFontAttributeName CFSTR("NSFont")
#define NSForegroundColorAttributeName CFSTR("NSColor")

namespace hx::appkit {

class NSFont : public NSObject {
    HX_OBJECT(NSFont, NSObject)
public:
    NSFont() = default;
    ~NSFont() override;

    // One font object per (name, size), living as long as the process.
    static NSFont* fontWithName(CFStringRef name, CGFloat size);
    static NSFont* systemFontOfSize(CGFloat size);

    CFStringRef fontName() const { return mName; }
    CGFloat pointSize() const { return mSize; }
    // The line box: ascent above the baseline, descent below it, each
    // rounded up to whole points.
    CGFloat ascender() const;
    CGFloat descender() const; // positive, below the baseline
    // Width (advance) and height (ascent + descent) of a line of text.
    NSSize sizeOfString(const std::string& utf8) const;

    cairo_scaled_font_t* scaledFont() const { return mScaled; }

    // A line of text shaped once: its glyphs placed from the origin and its
    // advance, as measuring and drawing the text work them out.
    struct Line {
        std::vector<cairo_glyph_t> glyphs;
        bool shaped = false; // the text gave glyphs
        double advance = 0;
    };
    // The line for the text (kept for the texts last used; null without a
    // font).
    std::shared_ptr<const Line> line(const std::string& utf8) const;

private:
    CFStringRef mName = nullptr;
    CGFloat mSize = 12;
    cairo_scaled_font_t* mScaled = nullptr;
    // The line box's ascent and descent of the font's own (unrounded)
    // metrics: only the advances are whole pixels.
    double mAscent = 0, mDescent = 0;
    mutable std::mutex mLinesLock;
    mutable std::map<std::string, std::shared_ptr<const Line>, std::less<>> mLines;
};

// The font's face, or null (with the one line logged) when the font is
// missing.
cairo_font_face_t* builtInFontFace();
// The line naming the missing package, empty when the font is there.
std::string fontProblem();
// Test seam: the font file the configuration is built from, set before the
// first text is measured or drawn (later calls change nothing).
void setBuiltInFontFileForTesting(const std::string& path);
// The file of the font the family resolves to in the built-in
// configuration (every family gives the same), empty when missing.
std::string fontFileForFamily(const std::string& family);

// drawAtPoint:withAttributes: puts the line box's lower-left corner (its
// upper-left in a flipped context) at the point; font (default: the system
// font at 12) and foreground colour (default black) from the attributes.
void drawStringAtPoint(CFStringRef text, NSPoint point, CFDictionaryRef attributes);
// The attributes {font, foreground colour}.
Ref<CFDictionaryRef> textAttributes(NSFont* font, NSColor* color);
NSSize sizeWithAttributes(CFStringRef text, CFDictionaryRef attributes);

// Glyphs drawn as missing: each glyph 0 (the font's box for a character it
// lacks, a line break among them) that drawStringAtPoint drew since the
// last reset, and the texts that held them (the last few, each once).
struct MissingGlyphs {
    long count = 0;
    std::vector<std::string> texts;
};
MissingGlyphs missingGlyphs();
void resetMissingGlyphs();

} // namespace hx::appkit
