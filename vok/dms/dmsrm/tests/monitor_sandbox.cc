// Publications of ZEL.ManagedNode read off the fake hub's session: hubd
// starts monitoring through the session, against the class's own
// definitions in the node's class database.
#include <gtest/gtest.h>

#include <pv/has.h>

#include "class_support.h"

namespace {

using namespace dmstest;
using rec::Lines;

std::string cfdWith(const std::vector<std::string> &hosts) {
    std::string s = "# cfd\n";
    for (const std::string &h : hosts) s += "\t* root=" + h + "\n";
    return s;
}

class ManagedNodeMonitor : public ClassFixture {};

TEST_F(ManagedNodeMonitor, StatusIsPublishedOnlyWhileMonitoredAndFollowsTheInterval) {
    ASSERT_NO_FATAL_FAILURE(makeClass());
    ASSERT_NO_FATAL_FAILURE(bindClass());
    pv_resource_handle_t h{};
    ASSERT_TRUE(define({str(2, "n1")}, &h));
    uint32_t token = bindResource(h);
    monitor(token, true, 1);
    EXPECT_TRUE(node(h)->resAttrMonitored(1));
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
    EXPECT_FALSE(node(h)->resAttrMonitored(1));
    standin::answer("fping", "n1\n", 1);
    calls = standin::count("fping");
    clock.advanceMs(10000);
    ASSERT_TRUE(standin::wait_count("fping", calls + 1));
    EXPECT_EQ(node(h)->getStatus(), 0u);
    EXPECT_FALSE(nextDynValue(token, 1, &value, 300));
}

TEST_F(ManagedNodeMonitor, ClassEventsAndAVanishedPartitionRemoveTheNode) {
    ASSERT_NO_FATAL_FAILURE(makeClass());
    ASSERT_NO_FATAL_FAILURE(bindClass());
    monitor(kClassTarget, true, 0);
    monitor(kClassTarget, true, 1);
    pv_resource_handle_t h{};
    ASSERT_TRUE(define({str(2, "n1")}, &h));
    pv_uint32_t value = 0;
    ASSERT_TRUE(nextDynValue(kClassTarget, 0, &value)) << "awaited ResourceDefined";
    EXPECT_EQ(value, 1u);

    // The node's trusted host entry goes with it, and so does that of a
    // partition without a node.
    const unsigned char key[64] = {1, 2, 3};
    for (const char *host : {"n1", "lonely"}) {
        sec_buffer_t token = nullptr;
        ASSERT_EQ(sec_create_host_token(host, sizeof key, key, SEC_HAS_RSA512, &token), 0);
        ASSERT_EQ(sec_store_host_token(host, token), 0);
        sec_release_host_token(&token);
    }
    ManagedNodeRccp::PartitionDeleteCB(rccp, "n1");
    ManagedNodeRccp::PartitionDeleteCB(rccp, "lonely");
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(node(h), nullptr);
    ASSERT_TRUE(nextDynValue(kClassTarget, 1, &value)) << "awaited ResourceUndefined";
    for (const char *host : {"n1", "lonely"}) {
        sec_buffer_t token = nullptr;
        EXPECT_EQ(sec_get_host_token(host, &token), SEC_HAS_NOT_FOUND) << host;
        if (token != nullptr) sec_release_host_token(&token);
    }
    EXPECT_EQ(standin::read_file(ManagedNodeRccp::kCfdFile), cfdWith({}));
}

}  // namespace
