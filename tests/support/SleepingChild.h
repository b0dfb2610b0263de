// A child running /bin/sleep under a given argv[0] and environment (a
// process of that name on the machine the environment's HX_ROOT names),
// ended and reaped when the object goes, also when an assertion leaves the
// test early.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

extern char** environ;

namespace hx::testsupport {

class SleepingChild {
public:
    explicit SleepingChild(const char* argv0, char* const* env = environ) {
        char arg1[] = "100";
        char* argv[] = {const_cast<char*>(argv0), arg1, nullptr};
        EXPECT_EQ(posix_spawn(&mPid, "/bin/sleep", nullptr, nullptr, argv, env), 0);
    }
    ~SleepingChild() { end(); }
    SleepingChild(const SleepingChild&) = delete;
    SleepingChild& operator=(const SleepingChild&) = delete;
    pid_t pid() const { return mPid; }
    void end() {
        if (mPid <= 0) return;
        kill(mPid, SIGKILL);
        int status;
        waitpid(mPid, &status, 0);
        mPid = -mPid;
    }

private:
    pid_t mPid = 0;
};

} // namespace hx::testsupport
