#include "platform/appkit/NSFont.h"

#include "platform/appkit/NSString.h"

#include "platform/base/HXLog.h"

#include <cairo-ft.h>
#include <fontconfig/fontconfig.h>

#include "platform/base/Sanitizers.h"
#if HX_ASAN
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <utility>

namespace hx::appkit {

namespace {

constexpr const char* kFontFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

std::string& fontFile() {
    static std::string* file = new std::string(kFontFile);
    return *file;
}

// Fontconfig keeps the font's character set (and the patterns holding it)
// for the process through offsets rather than pointers, which the leak
// checker cannot follow; what it allocates for the one configuration and the
// fonts made from it lives as long as the process on purpose.
class LongLivedFontState {
public:
    LongLivedFontState() {
#if HX_ASAN
        __lsan_disable();
#endif
    }
    ~LongLivedFontState() {
#if HX_ASAN
        __lsan_enable();
#endif
    }
    LongLivedFontState(const LongLivedFontState&) = delete;
    LongLivedFontState& operator=(const LongLivedFontState&) = delete;
};

struct Fonts {
    FcConfig* config = nullptr;
    cairo_font_face_t* face = nullptr;
    std::string problem;
    std::string file;
};

// The pattern of the one font with the rendering this stand-in fixes (grey
// antialiasing, no hinting), so nothing the configuration or the machine
// says changes the pixels.
void fixRendering(FcPattern* p) {
    FcPatternDel(p, FC_ANTIALIAS);
    FcPatternDel(p, FC_HINTING);
    FcPatternDel(p, FC_HINT_STYLE);
    FcPatternDel(p, FC_AUTOHINT);
    FcPatternDel(p, FC_RGBA);
    FcPatternDel(p, FC_LCD_FILTER);
    FcPatternDel(p, FC_EMBEDDED_BITMAP);
    FcPatternAddBool(p, FC_ANTIALIAS, FcTrue);
    FcPatternAddBool(p, FC_HINTING, FcFalse);
    FcPatternAddInteger(p, FC_HINT_STYLE, FC_HINT_NONE);
    FcPatternAddBool(p, FC_AUTOHINT, FcFalse);
    FcPatternAddInteger(p, FC_RGBA, FC_RGBA_NONE);
    FcPatternAddBool(p, FC_EMBEDDED_BITMAP, FcFalse);
}

Fonts& fonts() {
    static Fonts* f = [] {
        LongLivedFontState longLived;
        auto* f = new Fonts; // lives as long as the process
        struct stat st {};
        // An empty configuration (no file read, FONTCONFIG_FILE ignored) made
        // the current one before anything loads the default, holding the
        // one font file.
        f->config = FcConfigCreate();
        FcConfigSetCurrent(f->config);
        const std::string& path = fontFile();
        if (::stat(path.c_str(), &st) != 0 ||
            !FcConfigAppFontAddFile(f->config, reinterpret_cast<const FcChar8*>(path.c_str()))) {
            f->problem = std::string("The font DejaVu Sans (") + path +
                         ") is missing: install the Debian package fonts-dejavu-core\n";
            hx::log::write(f->problem.data(), f->problem.size());
            return f;
        }
        FcPattern* want = FcPatternCreate();
        FcPatternAddString(want, FC_FAMILY, reinterpret_cast<const FcChar8*>("DejaVu Sans"));
        FcConfigSubstitute(f->config, want, FcMatchPattern);
        FcDefaultSubstitute(want);
        FcResult result = FcResultNoMatch;
        FcPattern* match = FcFontMatch(f->config, want, &result);
        FcPatternDestroy(want);
        if (!match) {
            f->problem = "The font DejaVu Sans cannot be loaded: install the Debian package "
                         "fonts-dejavu-core\n";
            hx::log::write(f->problem.data(), f->problem.size());
            return f;
        }
        FcChar8* file = nullptr;
        if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch)
            f->file = reinterpret_cast<const char*>(file);
        fixRendering(match);
        f->face = cairo_ft_font_face_create_for_pattern(match);
        FcPatternDestroy(match);
        return f;
    }();
    return *f;
}

cairo_font_options_t* fontOptions() {
    static cairo_font_options_t* o = [] {
        cairo_font_options_t* o = cairo_font_options_create();
        cairo_font_options_set_antialias(o, CAIRO_ANTIALIAS_GRAY);
        cairo_font_options_set_hint_style(o, CAIRO_HINT_STYLE_NONE);
        // Advances of whole pixels: the rasteriser puts each glyph on a
        // whole pixel, so with fractional advances two glyphs' distance
        // changed with where the line began, and a narrow gap (the one
        // between "r" and "n" at 14 points) closed at some starts.
        cairo_font_options_set_hint_metrics(o, CAIRO_HINT_METRICS_ON);
        cairo_font_options_set_subpixel_order(o, CAIRO_SUBPIXEL_ORDER_DEFAULT);
        return o;
    }();
    return o;
}

std::mutex gLock;

std::mutex gMissingLock;
MissingGlyphs gMissing;

// Counts the line's missing glyphs as drawn.
void countMissing(const NSFont::Line& line, const std::string& utf8) {
    long n = 0;
    for (const cairo_glyph_t& g : line.glyphs)
        n += g.index == 0;
    if (n == 0) return;
    std::lock_guard<std::mutex> g(gMissingLock);
    gMissing.count += n;
    constexpr std::size_t kTexts = 32;
    if (std::find(gMissing.texts.begin(), gMissing.texts.end(), utf8) == gMissing.texts.end() &&
        gMissing.texts.size() < kTexts)
        gMissing.texts.push_back(utf8);
}

} // namespace

MissingGlyphs missingGlyphs() {
    std::lock_guard<std::mutex> g(gMissingLock);
    return gMissing;
}

void resetMissingGlyphs() {
    std::lock_guard<std::mutex> g(gMissingLock);
    gMissing = MissingGlyphs{};
}

void setBuiltInFontFileForTesting(const std::string& path) {
    fontFile() = path;
}

cairo_font_face_t* builtInFontFace() {
    return fonts().face;
}

std::string fontProblem() {
    return fonts().problem;
}

std::string fontFileForFamily(const std::string& family) {
    Fonts& f = fonts();
    if (!f.face) return std::string();
    FcPattern* want = FcPatternCreate();
    FcPatternAddString(want, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcConfigSubstitute(f.config, want, FcMatchPattern);
    FcDefaultSubstitute(want);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(f.config, want, &result);
    FcPatternDestroy(want);
    std::string out;
    FcChar8* file = nullptr;
    if (match && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch)
        out = reinterpret_cast<const char*>(file);
    if (match) FcPatternDestroy(match);
    return out;
}

HX_CLASS(NSFont)
HX_METHOD(NSFont, "pointSize", pointSize)
HX_METHOD(NSFont, "fontName", fontName)

NSFont::~NSFont() {
    if (mName) CFRelease(mName);
    if (mScaled) cairo_scaled_font_destroy(mScaled);
}

NSFont* NSFont::fontWithName(CFStringRef name, CGFloat size) {
    if (!(size > 0) || size > 10000) size = 12;
    std::string key = utf8String(name);
    std::lock_guard<std::mutex> g(gLock);
    static auto* known = new std::map<std::pair<std::string, CGFloat>, NSFont*>;
    NSFont*& font = (*known)[{key, size}];
    if (!font) {
        font = new NSFont();
        font->mName = stringWithUTF8(key).release();
        font->mSize = size;
        if (cairo_font_face_t* face = builtInFontFace()) {
            LongLivedFontState longLived;
            cairo_matrix_t fm, ctm;
            cairo_matrix_init_scale(&fm, size, size);
            cairo_matrix_init_identity(&ctm);
            font->mScaled = cairo_scaled_font_create(face, &fm, &ctm, fontOptions());
            cairo_font_options_t* box = cairo_font_options_copy(fontOptions());
            cairo_font_options_set_hint_metrics(box, CAIRO_HINT_METRICS_OFF);
            cairo_scaled_font_t* unrounded = cairo_scaled_font_create(face, &fm, &ctm, box);
            cairo_font_extents_t e;
            cairo_scaled_font_extents(unrounded, &e);
            font->mAscent = e.ascent;
            font->mDescent = e.descent;
            cairo_scaled_font_destroy(unrounded);
            cairo_font_options_destroy(box);
        }
    }
    return font;
}

NSFont* NSFont::systemFontOfSize(CGFloat size) {
    return fontWithName(CFSTR("Lucida Grande"), size);
}

CGFloat NSFont::ascender() const {
    if (!mScaled) return 0;
    // Whole points: a line at a whole point then has its baseline on a pixel
    // edge, where the glyph rasteriser (which rounds the baseline) keeps it,
    // so the glyphs stay inside the line box.
    return std::ceil(mAscent);
}

CGFloat NSFont::descender() const {
    if (!mScaled) return 0;
    return std::ceil(mDescent);
}

std::shared_ptr<const NSFont::Line> NSFont::line(const std::string& utf8) const {
    if (!mScaled) return nullptr;
    // A panel shows a few dozen texts over and over (levels, names); past
    // this many the kept ones go and are shaped again as they come.
    constexpr std::size_t kKept = 512;
    {
        std::lock_guard<std::mutex> g(mLinesLock);
        auto it = mLines.find(utf8);
        if (it != mLines.end()) return it->second;
    }
    auto made = std::make_shared<Line>();
    cairo_text_extents_t t;
    cairo_scaled_font_text_extents(mScaled, utf8.c_str(), &t);
    made->advance = t.x_advance;
    cairo_glyph_t* glyphs = nullptr;
    int count = 0;
    if (cairo_scaled_font_text_to_glyphs(mScaled, 0, 0, utf8.data(), int(utf8.size()), &glyphs,
                                         &count, nullptr, nullptr,
                                         nullptr) == CAIRO_STATUS_SUCCESS &&
        glyphs) {
        made->glyphs.assign(glyphs, glyphs + count);
        made->shaped = true;
    }
    cairo_glyph_free(glyphs);
    std::lock_guard<std::mutex> g(mLinesLock);
    if (mLines.size() >= kKept) mLines.clear();
    return mLines.emplace(utf8, std::move(made)).first->second;
}

NSSize NSFont::sizeOfString(const std::string& utf8) const {
    if (!mScaled) return NSSize{};
    const std::shared_ptr<const Line> l = line(utf8);
    return NSSize{l->advance, ascender() + descender()};
}

namespace {

NSFont* fontOf(CFDictionaryRef attributes) {
    NSFont* f = attributes ? objectAs<NSFont>(CFDictionaryGetValue(attributes, NSFontAttributeName))
                           : nullptr;
    return f ? f : NSFont::systemFontOfSize(12);
}

} // namespace

Ref<CFDictionaryRef> textAttributes(NSFont* font, NSColor* color) {
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 2, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    if (font) CFDictionarySetValue(d, NSFontAttributeName, font);
    if (color) CFDictionarySetValue(d, NSForegroundColorAttributeName, color);
    return Ref<CFDictionaryRef>(d);
}

NSSize sizeWithAttributes(CFStringRef text, CFDictionaryRef attributes) {
    return fontOf(attributes)->sizeOfString(utf8String(text));
}

void drawStringAtPoint(CFStringRef text, NSPoint point, CFDictionaryRef attributes) {
    NSGraphicsContext* context = NSGraphicsContext::currentContext();
    NSFont* font = fontOf(attributes);
    std::string utf8 = utf8String(text);
    if (!context || !font->scaledFont() || utf8.empty()) return;
    NSColor* color =
        attributes
            ? objectAs<NSColor>(CFDictionaryGetValue(attributes, NSForegroundColorAttributeName))
            : nullptr;
    cairo_t* cr = context->cairo();
    cairo_save(cr);
    if (context->isFlipped()) {
        // The box's upper-left corner at the point; y grows down, as glyphs do.
        cairo_translate(cr, point.x, point.y + font->ascender());
    } else {
        // The box's lower-left corner at the point; glyphs drawn upright in
        // a y-up space need their own flip about the baseline.
        cairo_translate(cr, point.x, point.y + font->descender());
        cairo_scale(cr, 1, -1);
    }
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    if (color)
        cairo_set_source_rgba(cr, color->redComponent(), color->greenComponent(),
                              color->blueComponent(), color->alphaComponent());
    else
        cairo_set_source_rgba(cr, 0, 0, 0, 1);
    cairo_set_font_face(cr, builtInFontFace());
    cairo_set_font_size(cr, font->pointSize());
    cairo_set_font_options(cr, fontOptions());
    // The glyphs shaped once, at the origin, where the text is drawn from;
    // a space that scales the text shapes it afresh (its glyphs may fall
    // elsewhere by a fraction).
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    const bool unitScale = std::fabs(m.xx) == 1 && std::fabs(m.yy) == 1 && m.xy == 0 && m.yx == 0;
    const std::shared_ptr<const NSFont::Line> shapedOnce = font->line(utf8);
    if (shapedOnce) countMissing(*shapedOnce, utf8);
    const std::shared_ptr<const NSFont::Line> l = unitScale ? shapedOnce : nullptr;
    if (l && l->shaped) {
        if (!l->glyphs.empty()) cairo_show_glyphs(cr, l->glyphs.data(), int(l->glyphs.size()));
    } else {
        cairo_move_to(cr, 0, 0);
        cairo_show_text(cr, utf8.c_str());
    }
    cairo_new_path(cr);
    cairo_restore(cr);
}

} // namespace hx::appkit
