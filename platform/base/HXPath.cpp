/*
 * Maps absolute paths of the other system onto one root directory here. root() takes, in order, a
 * root given to setRoot, a usable HX_ROOT, or a default built from XDG_DATA_HOME, HOME, the
 * password entry or /tmp. map() normalises a path lexically and puts that root in front, unless
 * the path already lies under it. gLock guards only the override, so the environment is read again
 * on each call and a changed HX_ROOT takes effect at once.
 */
#include "platform/base/HXPath.h"

#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace hx::path {

namespace {

std::mutex gLock;
// Made on first use and never destroyed: a machine thread may still ask for
// a path while the static destructors run at exit.
std::string& overrideRoot() {
    static auto* root = new std::string;
    return *root;
}

// The size check keeps a lone "/", so "///" becomes "/" and "/a//" becomes "/a".
std::string stripTrailingSlashes(std::string s) {
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

std::string defaultRoot() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') return stripTrailingSlashes(xdg) + "/hx5100";
    const char* home = std::getenv("HOME");
    std::string h;
    if (home && home[0] == '/') {
        h = home;
    } else if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
        h = pw->pw_dir;
    } else {
        h = "/tmp";
    }
    return stripTrailingSlashes(h) + "/.local/share/hx5100";
}

// Lexical normalisation of an absolute path: "a//b", "a/./b" and "a/x/../b"
// all become "a/b"; ".." at the top stays at the top.
std::string normalise(const std::string& p) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i < p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        std::string part = p.substr(i, j - i);
        // Empty parts come from "//" and from the leading slash; "/a/./b/../c" keeps a, then c,
        // and gives "/a/c".
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else {
            parts.push_back(std::move(part));
        }
        i = j + 1;
    }
    std::string out;
    for (auto& s : parts)
        out += "/" + s;
    // A trailing slash survives, so "/a/b/" stays "/a/b/", but "/x/.." gives a plain "/" with no
    // second slash.
    if (p.size() > 1 && p.back() == '/' && !out.empty()) out += "/";
    return out.empty() ? "/" : out;
}

} // namespace

std::string root() {
    {
        std::lock_guard<std::mutex> g(gLock);
        if (!overrideRoot().empty()) return overrideRoot();
    }
    const char* env = std::getenv("HX_ROOT");
    std::string named = rootNamed(env ? env : "");
    return named.empty() ? defaultRoot() : named;
}

std::string rootNamed(std::string_view value) {
    if (value.empty() || value.front() != '/') return {};
    return stripTrailingSlashes(normalise(std::string(value)));
}

std::string rootProblem() {
    const char* env = std::getenv("HX_ROOT");
    if (!env || !env[0] || env[0] == '/') return {};
    return std::string("HX_ROOT must be an absolute path, not ") + env;
}

void setRoot(const std::string& dir) {
    std::lock_guard<std::mutex> g(gLock);
    overrideRoot() = dir.empty() ? std::string() : stripTrailingSlashes(normalise(dir));
}

std::string map(const std::string& otherPath) {
    if (otherPath.empty() || otherPath[0] != '/') return otherPath;
    const std::string r = root();
    std::string n = normalise(otherPath);
    // With root "/r", "/r/x" is already mapped and comes back as it is, while "/rx" has no slash
    // after r and maps to "/r/rx".
    if (r != "/" && (n == r || n.compare(0, r.size() + 1, r + "/") == 0)) return n;
    if (n == "/") return r;
    return r == "/" ? n : r + n;
}

std::string userPreferencesFolder() {
    return "/Users/user/Library/Preferences";
}

} // namespace hx::path
