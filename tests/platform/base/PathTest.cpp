/*
 * Checks how hx::path picks a root folder and maps absolute paths under it. Each test sets
 * HX_ROOT, XDG_DATA_HOME or HOME through EnvVar (a null value unsets one) and expects root() to
 * follow them at each call, so scoped changes show up at once. TempRoot makes a fresh folder that
 * root() returns while it lives and removes it when it ends.
 */
#include "platform/base/HXPath.h"
#include "platform/base/testing/EnvVar.h"
#include "platform/base/testing/TempRoot.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <utility>

namespace {

using hx::test::EnvVar;

TEST(PathRoot, DefaultRootIsInTheUsersDataDirectory) {
    // With HX_ROOT unset the user's data folder decides: "/data/me/" plus "hx5100" gives
    // "/data/me/hx5100", the trailing slash not doubled.
    EnvVar root("HX_ROOT", nullptr);
    {
        EnvVar xdg("XDG_DATA_HOME", "/data/me/");
        EXPECT_EQ(hx::path::root(), "/data/me/hx5100");
    }
    // With XDG_DATA_HOME unset too, HOME's ".local/share" takes its place.
    EnvVar xdg("XDG_DATA_HOME", nullptr);
    EnvVar home("HOME", "/home/someone");
    EXPECT_EQ(hx::path::root(), "/home/someone/.local/share/hx5100");
}

TEST(PathRoot, EnvironmentRootWins) {
    EnvVar root("HX_ROOT", "/srv/hx//");
    // Trailing slashes are dropped, and map puts the rest of an absolute path after that root.
    EXPECT_EQ(hx::path::root(), "/srv/hx");
    EXPECT_EQ(hx::path::map("/Users/Shared/x.plist"), "/srv/hx/Users/Shared/x.plist");
}

// The root a value names is the one root() takes from it: two spellings of
// one folder name one root; a relative or empty value names none.
TEST(PathRoot, AValueNamesTheRootRootTakesFromIt) {
    const std::pair<const char*, const char*> cases[] = {
        {"/srv/hx", "/srv/hx"},
        {"/srv/hx//", "/srv/hx"},
        {"//srv/./x/../hx", "/srv/hx"},
        {"/", "/"},
        {"///", "/"},
        {"", ""},
        {"rel", ""},
        {"./srv/hx", ""},
    };
    for (const auto& [value, named] : cases) {
        EXPECT_EQ(hx::path::rootNamed(value), named) << value;
        // An empty result means the value names no root, so only values that name one are tried as
        // HX_ROOT.
        if (*named) {
            EnvVar root("HX_ROOT", value);
            EXPECT_EQ(hx::path::root(), named) << value;
        }
    }
}

TEST(PathRoot, ARelativeEnvironmentRootIsAProblemNamedInOneLine) {
    struct Case {
        const char* value; // null: unset
        const char* problem;
    };
    // An unset or empty value is no problem; a relative one is, quoted exactly as set, e.g. "./x/"
    // with its slash.
    const Case cases[] = {{nullptr, ""},
                          {"", ""},
                          {"/srv/hx", ""},
                          {"rel", "HX_ROOT must be an absolute path, not rel"},
                          {"./x/", "HX_ROOT must be an absolute path, not ./x/"}};
    for (const Case& c : cases) {
        EnvVar root("HX_ROOT", c.value);
        EXPECT_EQ(hx::path::rootProblem(), c.problem) << (c.value ? c.value : "(unset)");
    }
}

TEST(PathRoot, MapsAbsolutePathsUnderTheRoot) {
    hx::test::TempRoot tmp;
    const std::string r = tmp.path();
    EXPECT_EQ(hx::path::root(), r);
    struct Case {
        const char* in;
        std::string out;
    };
    // Leading ".." stops at the root, so "/../../etc/passwd" stays inside it; a trailing slash is
    // kept, and relative or empty paths come back unchanged.
    const Case cases[] = {
        {"/Users/Shared/HX/settings.xml", r + "/Users/Shared/HX/settings.xml"},
        {"/tmp/x", r + "/tmp/x"},
        {"/Library//Preferences/./a.plist", r + "/Library/Preferences/a.plist"},
        {"/a/b/../c", r + "/a/c"},
        {"/../../etc/passwd", r + "/etc/passwd"}, // never climbs out of the root
        {"/tmp/dir/", r + "/tmp/dir/"},
        {"/", r},
        {"relative/file", "relative/file"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hx::path::map(c.in), c.out) << c.in;
    // Mapping is idempotent.
    EXPECT_EQ(hx::path::map(hx::path::map("/tmp/x")), r + "/tmp/x");
}

TEST(PathRoot, TempRootIsCreatedAndRemoved) {
    std::string where;
    {
        hx::test::TempRoot tmp;
        where = tmp.path();
        EXPECT_TRUE(std::filesystem::is_directory(where));
        std::filesystem::create_directories(hx::path::map("/Users/Shared/deep/dir"));
    }
    EXPECT_FALSE(std::filesystem::exists(where));
    // Once the TempRoot is gone, root() no longer gives its folder.
    EXPECT_NE(hx::path::root(), where);
}

} // namespace
