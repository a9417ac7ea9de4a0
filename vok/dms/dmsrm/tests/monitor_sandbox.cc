// Publications of ZEL.ManagedNode read off the fake hub's session: hubd
// starts monitoring through the session, against the class's own
// definitions in the node's class database.
#include <gtest/gtest.h>

#include "class_support.h"

namespace {

using namespace dmstest;
using rec::Lines;

class ManagedNodeMonitor : public ClassFixture {
  protected:
    void SetUp() override {
        ClassFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(useClassDefinitions());
    }
};

TEST_F(ManagedNodeMonitor, StatusIsPublishedOnlyWhileMonitoredAndFollowsTheInterval) {
    ASSERT_NO_FATAL_FAILURE(makeClass());
    ASSERT_NO_FATAL_FAILURE(bindClass());
    pv_resource_handle_t h{};
    ASSERT_TRUE(define({str(2, "n1")}, &h));
    uint32_t token = bindResource(h);
    monitor(token, true, 1);
    EXPECT_TRUE(node(h)->isMonitored(1));
    EXPECT_EQ(node(h)->getStatus(), 127u) << "not polled yet";

    int calls = standin::count("fping");
    clock.advanceMs(5000);
    ASSERT_TRUE(standin::wait_count("fping", calls + 1)) << "awaited the next reachability cycle";
    pv_uint32_t value = 0;
    ASSERT_TRUE(nextDynValue(token, 1, &value)) << "awaited Status";
    EXPECT_EQ(value, 1u);

    standin::answer("fping", "n1\n", 1);
    clock.advanceMs(5000);
    ASSERT_TRUE(nextDynValue(token, 1, &value)) << "awaited Status";
    EXPECT_EQ(value, 0u);

    // A new interval: nothing before it has passed, a cycle when it has.
    rec::Ids s;
    rm_attribute_value iv = u32(2, 10000);
    rccp->setClassAttributeValues(&s, &iv, 1);
    EXPECT_EQ(s.lines, Lines{"done"});
    calls = standin::count("fping");
    standin::answer("fping", "", 0);
    clock.advanceMs(9999);
    EXPECT_FALSE(standin::wait_count("fping", calls + 1, std::chrono::milliseconds(200)));
    clock.advanceMs(1);
    ASSERT_TRUE(standin::wait_count("fping", calls + 1)) << "awaited the cycle 10000 ms on";
    ASSERT_TRUE(nextDynValue(token, 1, &value)) << "awaited Status";
    EXPECT_EQ(value, 1u);

    // Not monitored: changes are not published.
    monitor(token, false, 1);
    EXPECT_FALSE(node(h)->isMonitored(1));
    standin::answer("fping", "n1\n", 1);
    calls = standin::count("fping");
    clock.advanceMs(10000);
    ASSERT_TRUE(eventually([&] { return node(h)->getStatus() == 0; }));
    EXPECT_FALSE(nextDynValue(token, 1, &value, 300));
}

TEST_F(ManagedNodeMonitor, ClassEventsArePublishedWhileMonitored) {
    ASSERT_NO_FATAL_FAILURE(makeClass());
    ASSERT_NO_FATAL_FAILURE(bindClass());
    monitor(kClassTarget, true, 0);
    pv_resource_handle_t h{};
    ASSERT_TRUE(define({str(2, "n1")}, &h));
    pv_uint32_t value = 0;
    EXPECT_TRUE(nextDynValue(kClassTarget, 0, &value)) << "awaited ResourceDefined";
    pv_structured_data_t keep{};
    keep.element_count = 1;
    keep.elements[0].data_type = PV_UINT32;
    rec::Undefine r;
    rccp->undefineResources(&r, &keep, &h, 1);
    EXPECT_EQ(r.lines, (Lines{"h", "done"}));
    EXPECT_FALSE(nextDynValue(kClassTarget, 1, &value, 300))
        << "ResourceUndefined is not monitored";
    monitor(kClassTarget, true, 1);
    ASSERT_TRUE(define({str(2, "n2")}, &h));
    rccp->undefineResources(&r, &keep, &h, 1);
    EXPECT_TRUE(nextDynValue(kClassTarget, 1, &value)) << "awaited ResourceUndefined";
    // A class set pulses ConfigChanged while it is monitored.
    monitor(kClassTarget, true, 2);
    rec::Ids s;
    rm_attribute_value t = u32(1, 600);
    rccp->setClassAttributeValues(&s, &t, 1);
    EXPECT_TRUE(nextDynValue(kClassTarget, 2, &value)) << "awaited ConfigChanged";
}

}  // namespace
