// The emulated user's preference domains as a machine target booted them,
// put back after each input: every input starts from the same settings, and
// the domains stay the size boot left them.
//
// The plug-in stores what a kernel state change names under a key of its
// own ("WolfsonRegister_<codec>_<register>" for a codec register written):
// fuzzed state changes named a new codec and register nearly every time, so
// the domain grew by a key every few inputs for the whole run. Each store
// merges and writes the whole domain, and its keys are found by a walk:
// four minutes into a run from a grown corpus, 75 % of
// server_properties' processor went to finding keys in that domain
// (HXCFDictionary::find under CFPreferencesSynchronize), and the rate fell
// from 600 inputs a second to 140. Settings an input left also changed what
// the next one did, so a finding's input need not trip alone.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>

#include "platform/base/HXPath.h"
#include "platform/cf/HXCF.h"
#include "platform/sys/Files.h"

namespace hxfuzz {

class PreferencesSnapshot {
public:
    // Takes the domains' files as they are now.
    void take() {
        mFolder = hx::path::map(hx::sys::userPreferencesFolder());
        mFiles = read();
        mTaken = true;
    }

    // Puts back every domain file that changed, came or went since take(),
    // and has the preferences forget what they read or hold pending, so
    // the next look reads the files as put back.
    void restore() {
        if (!mTaken) return;
        const std::map<std::string, std::string> now = read();
        for (const auto& [name, bytes] : now) {
            auto was = mFiles.find(name);
            std::error_code ec;
            if (was == mFiles.end())
                std::filesystem::remove(mFolder + "/" + name, ec);
            else if (was->second != bytes)
                write(name, was->second);
        }
        for (const auto& [name, bytes] : mFiles)
            if (!now.count(name)) write(name, bytes);
        hx::cf::resetPreferences();
    }

private:
    static bool isDomain(const std::filesystem::path& p) { return p.extension() == ".plist"; }

    std::map<std::string, std::string> read() const {
        std::map<std::string, std::string> files;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(mFolder, ec)) {
            if (!entry.is_regular_file(ec) || !isDomain(entry.path())) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            files[entry.path().filename().string()].assign(std::istreambuf_iterator<char>(in),
                                                           std::istreambuf_iterator<char>());
        }
        return files;
    }

    void write(const std::string& name, const std::string& bytes) const {
        std::error_code ec;
        std::filesystem::create_directories(mFolder, ec);
        const std::string path = mFolder + "/" + name, temporary = path + ".put-back";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), std::streamsize(bytes.size()));
        }
        std::filesystem::rename(temporary, path, ec);
    }

    std::string mFolder;
    std::map<std::string, std::string> mFiles;
    bool mTaken = false;
};

} // namespace hxfuzz
