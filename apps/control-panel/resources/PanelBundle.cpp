/*
 * Builds an application bundle for the control panel at a mapped path. installPanelBundle makes
 * Contents/Resources, then writes an Info.plist that names the identifier, the executable and
 * MainMenu as the main description. It then copies each name from panelDescriptionNames, as a
 * .plist, out of panelDescriptionFolder into Resources. It returns false at the first failing
 * step.
 */
#include "apps/control-panel/resources/PanelBundle.h"

#include "platform/base/HXPath.h"

#include <filesystem>
#include <fstream>

namespace hx::panel {

const std::vector<std::string>& panelDescriptionNames() {
    static const std::vector<std::string> names = {"MainMenu",
                                                   "HX5100Controls",
                                                   "HX5100ChannelsList",
                                                   "HX5100QnSingleChannel",
                                                   "HX5100QnLinkedChannels",
                                                   "HX5100QnMasterChannels"};
    return names;
}

std::string panelDescriptionFolder() {
    return HX_PANEL_BUNDLE_RESOURCES;
}

bool installPanelBundle(const std::string& appPath, const std::string& identifier) {
    namespace fs = std::filesystem;
    const fs::path app = hx::path::map(appPath);
    std::error_code ec;
    // A folder that already exists is not an error, so installing again over an existing bundle
    // goes ahead.
    fs::create_directories(app / "Contents" / "Resources", ec);
    if (ec) return false;
    std::ofstream info(app / "Contents" / "Info.plist");
    info << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>CFBundleIdentifier</key><string>"
         << identifier
         << "</string><key>CFBundleName</key><string>HXControlPanel</string>"
            "<key>CFBundleExecutable</key><string>"
         << kPanelExecutableName
         << "</string><key>NSMainNibFile</key><string>MainMenu</string></dict></plist>\n";
    // The stream's state catches both a file that failed to open and a failed write.
    if (!info) return false;
    for (const std::string& n : panelDescriptionNames()) {
        // Overwriting lets a repeat install replace older description files.
        fs::copy_file(fs::path(panelDescriptionFolder()) / (n + ".plist"),
                      app / "Contents" / "Resources" / (n + ".plist"),
                      fs::copy_options::overwrite_existing, ec);
        // Files copied before a failure stay in the bundle.
        if (ec) return false;
    }
    return true;
}

} // namespace hx::panel
