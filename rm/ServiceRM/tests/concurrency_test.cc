// Defines of overlapping events from many threads while clients set and
// undefine: every event ends as exactly one resource.
#include <atomic>
#include <map>
#include <thread>

#include "se_support.h"

namespace setest {
namespace {

using ConcurrencyTest = SeTest;

TEST_F(ConcurrencyTest, OverlappingDefinesMakeOneResourcePerEvent) {
    constexpr int kThreads = 8, kEvents = 6, kRounds = 3;
    auto specOf = [](int event) {
        NodeSpec n;
        n.errorCode = "E" + std::to_string(event);
        return n;
    };
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round)
                for (int i = 0; i < kEvents; ++i) {
                    Input in = event(specOf((i + t) % kEvents));
                    cu_error_t *e = nullptr;
                    se->intDefineResource(in.data(), in.size(), &e);
                    if (e != nullptr) {
                        ++failures;
                        cu_rel_error_1(e);
                    }
                }
        });
    // A client sets and undefines what it finds.
    std::thread client([&] {
        int n = 0;
        while (!stop.load()) {
            std::vector<pv_resource_handle_t> all;
            {
                SeGuard hold;
                all = handles();
            }
            for (pv_resource_handle_t &h : all) {
                RMRcpV1 *rcp = se->findAndReserveRcp(&h);
                if (rcp == nullptr) continue;
                Input in;
                in.add(SE_CalledHome, SValue::uint32(static_cast<pv_uint32_t>(n & 1)));
                IdResp r;
                rcp->setAttributeValues(&r, in.data(), in.size());
                rcp->unreserve();
                if (++n % 5 == 0) {
                    UndefineResp u;
                    se->undefineResources(&u, nullptr, &h, 1);
                }
            }
        }
    });
    for (std::thread &t : threads) t.join();
    stop.store(true);
    client.join();
    EXPECT_EQ(failures.load(), 0);
    // A last define of every event, then count them.
    for (int i = 0; i < kEvents; ++i) {
        Input in = event(specOf(i));
        define(in);
    }
    std::map<std::string, int> perEvent;
    for (const pv_resource_handle_t &h : handles()) {
        SValue nodes = field(h, SE_Nodes);
        ASSERT_FALSE(nodes.items.empty());
        ++perEvent[nodes.items[0].items[N_ErrorCode].str];
        EXPECT_NE(se->findSeRcp(h), nullptr);
    }
    EXPECT_EQ(perEvent.size(), static_cast<size_t>(kEvents));
    for (const auto &[code, count] : perEvent) EXPECT_EQ(count, 1) << code;
}

}  // namespace
}  // namespace setest
