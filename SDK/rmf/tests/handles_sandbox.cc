// New resource handles, made with the node's id generator: runs under
// testing/sandbox, which gives it a private /var/pv.
#include <pv/rmf.h>

#include <sys/stat.h>

#include <array>
#include <set>
#include <thread>

#include "control_support.h"

namespace rmftest {
namespace {

class HandleTest : public ControlTest {
  protected:
    void SetUp() override {
        ::mkdir("/var/pv/lck", 0755);
        ControlTest::SetUp();
    }
};

TEST_F(HandleTest, HeadersFollowTheFixedFlagAndIdsNeverRepeat) {
    pv_resource_handle_t floating[3], fixed[2];
    rccp->makeResourceHandles(9, 0, 3, floating);
    rccp->makeResourceHandles(9, 1, 2, fixed);
    for (const auto &h : floating) EXPECT_EQ(h.header, 0xffff0000u | 3u);  // no bit 14
    for (const auto &h : fixed) EXPECT_EQ(h.header, (9u << 16) | 0x4000u | 3u);
    std::set<std::array<pv_uint32_t, 4>> ids;
    auto idOf = [](const pv_resource_handle_t &h) {
        return std::array<pv_uint32_t, 4>{h.id.id1, h.id.id2, h.id.id3, h.id.id4};
    };
    for (const auto *list : {floating, fixed})
        for (int i = 0; i < (list == floating ? 3 : 2); ++i) ids.insert(idOf(list[i]));
    EXPECT_EQ(ids.size(), 5u);
    // Made from two threads at once the generator is set up once, and the
    // ids stay unique.
    pv_resource_handle_t a[50], b[50];
    std::thread t([&] { rccp->makeResourceHandles(0, 0, 50, a); });
    rccp->makeResourceHandles(0, 0, 50, b);
    t.join();
    for (int i = 0; i < 50; ++i) {
        ids.insert(idOf(a[i]));
        ids.insert(idOf(b[i]));
    }
    EXPECT_EQ(ids.size(), 105u);
}

}  // namespace
}  // namespace rmftest
