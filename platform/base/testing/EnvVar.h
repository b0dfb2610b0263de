// Sets or clears an environment variable for one scope; the old value (or
// its absence) comes back when the object goes.
#pragma once

#include <cstdlib>
#include <string>

namespace hx::test {

class EnvVar {
public:
    EnvVar(const char* name, const char* value) : mName(name) {
        if (const char* old = std::getenv(name)) {
            mHad = true;
            mOld = old;
        }
        set(value);
    }
    ~EnvVar() { set(mHad ? mOld.c_str() : nullptr); }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

    // A new value for the same scope (null clears it).
    void set(const char* value) {
        if (value)
            setenv(mName.c_str(), value, 1);
        else
            unsetenv(mName.c_str());
    }

private:
    std::string mName;
    bool mHad = false;
    std::string mOld;
};

} // namespace hx::test
