// hxsim's kernel host child: a run whose machine statistics do not answer
// cannot pass on the facts it did not get.
#include <gtest/gtest.h>

#include "sim/SimKernelHost.h"

TEST(KernelHostChild, StatisticsThatDoNotAnswerAreNamedNotTakenForEmptyFacts) {
    hx::sim::KernelHostChild host; // never started: machine control has no host
    EXPECT_TRUE(host.factsError().empty());
    const hx::harness::MachineFacts facts = host.facts();
    EXPECT_TRUE(facts.driverClass.empty());
    EXPECT_NE(host.factsError().find("the kernel host's machine statistics did not answer"),
              std::string::npos)
        << host.factsError();
    // The first failure stays the one named.
    const std::string first = host.factsError();
    host.facts();
    EXPECT_EQ(host.factsError(), first);
}
