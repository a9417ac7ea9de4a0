#include <errno.h>
#include <gtest/gtest.h>
#include <pv/testing/crash.h>
#include <unistd.h>

namespace {

using pv::testing::FaultPlan;

TEST(FaultPlanTest, CountsTheSelectedKindsAndFailsTheArmedStep) {
    FaultPlan plan;  // writes, syncs, truncates and renames
    plan.failAt(2, EIO);
    EXPECT_EQ(FaultPlan::Hook(&plan, pv::testing::kFaultOpen, "/a"), 0);  // not counted
    EXPECT_EQ(FaultPlan::Hook(&plan, pv::testing::kFaultWrite, "/a"), 0);
    EXPECT_EQ(FaultPlan::Hook(&plan, pv::testing::kFaultSync, "/a"), 0);
    EXPECT_FALSE(plan.fired());
    EXPECT_EQ(FaultPlan::Hook(&plan, pv::testing::kFaultRename, "/b"), EIO);
    EXPECT_TRUE(plan.fired());
    EXPECT_EQ(FaultPlan::Hook(&plan, pv::testing::kFaultTruncate, "/a"), 0);
    EXPECT_EQ(plan.count(), 4);
    ASSERT_EQ(plan.steps().size(), 4u);
    EXPECT_EQ(plan.steps()[2], "rename /b");
    plan.reset();
    EXPECT_EQ(plan.count(), 0);
    EXPECT_FALSE(plan.fired());

    FaultPlan opens(pv::testing::FaultMask(pv::testing::kFaultOpen));
    opens.failAt(0, ENOSPC);
    EXPECT_EQ(FaultPlan::Hook(&opens, pv::testing::kFaultWrite, "/a"), 0);
    EXPECT_EQ(FaultPlan::Hook(&opens, pv::testing::kFaultOpen, "/a"), ENOSPC);
}

TEST(KillLoopTest, KillsAChildThatMakesProgressEachTime) {
    pv::testing::KillLoopOptions options;
    options.kills = 5;
    options.maxDelayUs = 2000;
    int verified = 0;
    uint64_t last = 0;
    int kills = pv::testing::RunKillLoop(
        options,
        [](volatile uint64_t *progress) {
            for (;;) {
                *progress = *progress + 1;
                usleep(100);
            }
        },
        [&](int kill, uint64_t progress) {
            EXPECT_EQ(kill, verified++);
            EXPECT_GT(progress, last);  // each child went on from the last
            last = progress;
        });
    EXPECT_EQ(kills, 5);
    EXPECT_EQ(verified, 5);
}

TEST(KillLoopTest, StopsWhenAChildEndsOrStalls) {
    pv::testing::KillLoopOptions options;
    options.kills = 3;
    options.startTimeoutMs = 200;
    int verified = 0;
    EXPECT_EQ(
        pv::testing::RunKillLoop(
            options, [](volatile uint64_t *) { _exit(0); }, [&](int, uint64_t) { ++verified; }),
        -1);
    EXPECT_EQ(
        pv::testing::RunKillLoop(
            options, [](volatile uint64_t *) { pause(); }, [&](int, uint64_t) { ++verified; }),
        -1);
    EXPECT_EQ(verified, 0);
}

}  // namespace
