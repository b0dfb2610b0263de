// Without the font (as on a machine lacking fonts-dejavu-core): one line
// names the package, text draws nothing and measures nothing, and the rest
// of the drawing goes on. A program of its own, since the font
// configuration is made once per process.
#include "platform/appkit/NSFont.h"
#include "platform/appkit/NSString.h"

#include "platform/base/HXLog.h"

#include <gtest/gtest.h>

using namespace hx::appkit;

TEST(MissingFont, OneLineNamesThePackageAndTextDrawsNothing) {
    setBuiltInFontFileForTesting("/nonexistent/DejaVuSans.ttf");
    hx::log::Capture log;
    ImageCanvas c(100, 40, true);
    c.clear(0, 0, 0);
    {
        CurrentContextScope s(&c.context());
        Ref<NSColor*> white = NSColor::whiteColor();
        Ref<CFDictionaryRef> attrs =
            textAttributes(NSFont::fontWithName(CFSTR("Geneva"), 10), white);
        drawStringAtPoint(CFSTR("Sample Rate: 48kHz"), NSMakePoint(5, 5), attrs);
        drawStringAtPoint(CFSTR("again"), NSMakePoint(5, 20), attrs);
        EXPECT_EQ(sizeWithAttributes(CFSTR("Sample"), attrs), NSZeroSize);
        white->set();
        NSRectFill(NSMakeRect(90, 30, 10, 10)); // other drawing goes on
    }
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 90; ++x)
            ASSERT_EQ(c.pixel(x, y), (Pixel{0, 0, 0, 255})) << x << "," << y;
    EXPECT_EQ(c.pixel(95, 35), (Pixel{255, 255, 255, 255}));
    EXPECT_EQ(log.text(), "The font DejaVu Sans (/nonexistent/DejaVuSans.ttf) is missing: install "
                          "the Debian package fonts-dejavu-core\n");
    EXPECT_EQ(fontProblem(), log.text());
    EXPECT_EQ(fontFileForFamily("Arial"), "");
}
