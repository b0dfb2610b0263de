// The export of the live DSP block and the mixer buffer (the menu's
// doExport:): a text dump of both, and the block's named words as a
// property list and as CSV lines in the word table's order. Each file is
// written whole or not at all; one that cannot be written beeps and the
// others are still written.
#include <cstdio>
#include <cstring>
#include <string>

#include "apps/control-panel/core/QnHX5100AppDelegate.h"
#include "apps/control-panel/core/QnHX5100AppDelegate_Internal.h"
#include "apps/control-panel/core/dsp/QnBlubberData.h"
#include "platform/appkit/NSAlert.h"
#include "platform/appkit/NSBundle.h"
#include "platform/appkit/NSString.h"

namespace hx::panel {

using namespace hx::appkit;

void linkAppDelegateExport() {}

namespace {

// Rows of 32 bytes as "%02X ", the first row introduced by "00: ", the
// following by "\n20: ", "\n40: " ...
void appendRows(std::string& text, const uint8_t* bytes, size_t size) {
    char cell[8];
    for (size_t row = 0; row < size; row += 32) {
        std::snprintf(cell, sizeof cell, row == 0 ? "%02zX: " : "\n%02zX: ", row);
        text += cell;
        for (size_t i = row; i < row + 32 && i < size; ++i) {
            std::snprintf(cell, sizeof cell, "%02X ", unsigned(bytes[i]));
            text += cell;
        }
    }
}

QnBlubberData blockOf(const uint8_t* bytes) {
    QnBlubberData b;
    std::memcpy(b.bytes, bytes, sizeof b.bytes);
    return b;
}

} // namespace

void QnHX5100AppDelegate::doExport(id) {
    Ref<NSSavePanel*> panel = NSSavePanel::savePanel();
    panel->setCanCreateDirectories(true);
    panel->setAllowedFileTypes({"txt"});
    panel->setDirectory(!mExportDirectory.empty() ? mExportDirectory
                                                  : utf8String(NSHomeDirectory().get()));
    panel->setNameFieldStringValue(!mExportName.empty() ? mExportName : "exportBlubber.txt");
    if (panel->runModal() != NSModalResponseOK) return;
    mExportDirectory = panel->directory();
    mExportName = panel->nameFieldStringValue();
    Ref<CFStringRef> path = stringWithUTF8(panel->path());

    std::string text = "Reverberation:\n";
    appendRows(text, _reverbBuffer, sizeof _reverbBuffer);
    text += "\nMixer:\n";
    appendRows(text, _mixBuffer, sizeof _mixBuffer);
    if (!writeStringToFile(stringWithUTF8(text).get(), path.get())) NSBeep();

    const QnBlubberData live = blockOf(_reverbBuffer);
    Ref<CFMutableDictionaryRef> words(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    std::string csv;
    char line[96];
    for (const BlubberWordName& entry : kBlubberWordNames) {
        const int64_t value = exportValue(live, entry);
        CFDictionarySetValue(words, stringWithCString(entry.name).get(),
                             numberWithInt(value).get());
        std::snprintf(line, sizeof line, "%s;\"0x%08X\"\n", entry.name, unsigned(uint32_t(value)));
        csv += line;
    }
    Ref<CFStringRef> stem = stringByDeletingPathExtension(path.get());
    if (!writePropertyListToFile(words.get(),
                                 stringByAppendingPathExtension(stem.get(), CFSTR("plist")).get()))
        NSBeep();
    if (!writeStringToFile(stringWithUTF8(csv).get(),
                           stringByAppendingPathExtension(stem.get(), CFSTR("csv")).get()))
        NSBeep();
}
HX_METHOD(QnHX5100AppDelegate, "doExport:", doExport)

} // namespace hx::panel
