/*
 * Checks how monitoring a dynamic attribute takes, shares and gives back its shared-memory cell,
 * and which requests are refused. Fake allocation hooks over a small static array stand in for the
 * real segment and count their calls. SetUp resets counters, array and attributes, so the first
 * cell of each test lies at offset 8.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "monitor.h"
#include "rm_fixture.h"

namespace {

// A segment of a few cells.
uint8_t segment[64];
int allocated = 0, freed = 0;
// Hands out 8-byte cells from offset 8 upwards: 8, 16 and so on. The 64-byte array has room for
// seven, the last at 56, and freed ones are not reused.
int alloc_cell(void **cell, int size_index, uint32_t *offset, rmi_error_ctx_t *) {
    uint32_t at = 8 + 8 * static_cast<uint32_t>(allocated++);
    *cell = segment + at;
    *offset = at;
    (void)size_index;
    return 0;
}
int free_cell(void *, rmi_error_ctx_t *) {
    ++freed;
    return 0;
}

class MonitorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        allocated = freed = 0;
        std::memset(segment, 0, sizeof segment);
        rmi_shm_cells = {alloc_cell, free_cell};
        // Three attributes for three cases: a 64-bit counter, a state and a 4-byte quantity. A
        // null cell with index -1 means that no cell is assigned.
        attrs[0] = {PV_INT64, HUB_COUNTER, 0, 0, nullptr, -1};
        attrs[1] = {PV_INT32, HUB_STATE, 0, 0, nullptr, -1};
        attrs[2] = {PV_FLOAT32, HUB_QUANTITY, 0, 0, nullptr, -1};
        obj.dyn = attrs;
        obj.dyn_count = 3;
    }
    // Removes the hooks, so that later tests in this process do not allocate from this array.
    void TearDown() override { rmi_shm_cells = {nullptr, nullptr}; }
    rmi_dyn_attr_t attrs[3]{};
    rmi_object_t obj{};
    rmi_error_ctx_t ctx = rmtest::quiet();
};

// Each session is one bit of the monitoring mask: 0x1 and 0x2 make 0x3. Stopping 0x1 leaves 0x2,
// so the cell stays; stopping 0x2 empties the mask and frees it.
TEST_F(MonitorTest, SessionsShareOneCellUntilTheLastStops) {
    rm_attribute_value v{0, PV_INT64, {}};
    v.rm_value.val_int64 = 0x1122334455667788;
    ASSERT_EQ(rmi_start_monitor_dyn_attr(&obj, 0x1, &v, 1, &ctx), 0);
    ASSERT_NE(attrs[0].cell, nullptr);
    EXPECT_EQ(attrs[0].cell_index, 8);
    int64_t got;
    std::memcpy(&got, segment + 8, 8);
    EXPECT_EQ(got, 0x1122334455667788) << "the first value is in the cell";
    ASSERT_EQ(rmi_start_monitor_dyn_attr(&obj, 0x2, &v, 1, &ctx), 0);
    EXPECT_EQ(allocated, 1) << "the second session gets the same cell";
    EXPECT_EQ(attrs[0].monitoring, 0x3);
    ASSERT_EQ(rmi_stop_monitor_dyn_attr(&obj, &attrs[0], 0x1, 1, &ctx), 0);
    EXPECT_EQ(freed, 0);
    EXPECT_EQ(attrs[0].cell_index, 8);
    ASSERT_EQ(rmi_stop_monitor_dyn_attr(&obj, &attrs[0], 0x2, RMI_MONITOR_PROXY, &ctx), 0);
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(attrs[0].cell, nullptr);
    EXPECT_EQ(attrs[0].cell_index, -1);
    EXPECT_EQ(rmi_stop_monitor_dyn_attr(&obj, &attrs[0], 0x2, 1, &ctx), 0);
    EXPECT_EQ(freed, 1) << "a session that does not monitor stops nothing";
}

TEST_F(MonitorTest, StatesGetNoCellAndKindsAreHonoured) {
    rm_attribute_value s{1, PV_INT32, {}};
    ASSERT_EQ(rmi_start_monitor_dyn_attr(&obj, 0x1, &s, 1, &ctx), 0);
    EXPECT_EQ(attrs[1].cell, nullptr);
    EXPECT_EQ(attrs[1].monitoring, 0x1);
    EXPECT_EQ(allocated, 0);
    rm_attribute_value f{2, PV_INT64, {}};  // wider than the 4-byte cell
    f.rm_value.val_int64 = -1;
    // The same request with three different kinds: 2 is an error, 3 succeeds without recording a
    // monitor, and 1 really starts monitoring.
    EXPECT_EQ(rmi_start_monitor_dyn_attr(&obj, 0x1, &f, 2, &ctx), RM_EINTERNAL);
    EXPECT_EQ(rmi_start_monitor_dyn_attr(&obj, 0x1, &f, 3, &ctx), 0);
    EXPECT_EQ(attrs[2].monitoring, 0);
    ASSERT_EQ(rmi_start_monitor_dyn_attr(&obj, 0x1, &f, 1, &ctx), 0);
    uint32_t cell;
    std::memcpy(&cell, segment + 8, 4);
    // The value was -1, so copying any of its bytes would have left a non-zero cell.
    EXPECT_EQ(cell, 0u) << "a value of another width is not written into the cell";
    // Id 3 is one past the last of the three attributes.
    rm_attribute_value bad{3, PV_INT32, {}};
    EXPECT_EQ(rmi_start_monitor_dyn_attr(&obj, 0x1, &bad, 1, &ctx), 0x10006);
    rmi_shm_cells = {nullptr, nullptr};
    rm_attribute_value c{0, PV_INT64, {}};
    EXPECT_EQ(rmi_start_monitor_dyn_attr(&obj, 0x1, &c, 1, &ctx), RM_EINTERNAL)
        << "no segment attached";
    EXPECT_EQ(attrs[0].monitoring, 0) << "a failure changes nothing";
}

}  // namespace
