// Runs a whole-stack row in a process of its own (the plug-in is one per
// process): the test binary forks for the row, and the row's failures come
// back as its exit code and its messages on standard error.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace servertest {

// The row's failures on standard error, where the parent shows them.
[[noreturn]] inline void exitWithFailures() {
    const testing::TestResult* result =
        testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = 0; i < result->total_part_count(); ++i) {
        const testing::TestPartResult& part = result->GetTestPartResult(i);
        if (part.failed())
            std::fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?",
                         part.line_number(), part.message());
    }
    std::fflush(nullptr);
    std::_Exit(testing::Test::HasFailure() ? 1 : 0);
}

inline void inOwnProcess(void (*row)()) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            row();
            exitWithFailures();
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace servertest
