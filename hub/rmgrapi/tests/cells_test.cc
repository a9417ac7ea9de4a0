// The cells of monitored attributes in the segment that hubd creates: the
// attach checks, the pages of each cell size, the free lists, exhaustion.
#include <gtest/gtest.h>

#include <sys/shm.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "live_library.h"
#include "rm_fixture.h"
#include "session.h"
#include "shm_cells.h"

namespace {

using hubwire::Buffer;
using rmtest::u16;

const uint32_t kPage = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));

// A segment of size bytes in the sandbox's IPC namespace, removed at the end.
struct Segment {
    explicit Segment(size_t size) : id(shmget(IPC_PRIVATE, size, IPC_CREAT | 0600)) {}
    ~Segment() {
        rmi_detach_shmseg();
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }
    int id;
};

struct Cell {
    void *at = nullptr;
    uint32_t offset = 0;
    int rc = 0;
};

Cell alloc(int size_class) {
    Cell c;
    rmi_error_ctx_t ctx = rmtest::quiet();
    c.rc = rmi_alloc_shm_cell(&c.at, size_class, &c.offset, &ctx);
    return c;
}

TEST(ShmCells, AttachRefusesSegmentsThatAreNotWholePagesAndOtherIds) {
    rmi_error_ctx_t ctx = rmtest::quiet();
    struct Case {
        const char *name;
        size_t size;
        int want;
    } cases[] = {{"one page", kPage, RM_EINTERNAL},
                 {"not a whole number of pages", kPage * 2 + 100, RM_EINTERNAL},
                 {"two pages", kPage * 2, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Segment s(c.size);
        ASSERT_GE(s.id, 0);
        EXPECT_EQ(rmi_attach_shmseg(s.id, &ctx), c.want);
        EXPECT_EQ(rmi_query_shmseg_id(), c.want == 0 ? s.id : -1);
    }
    Segment a(kPage * 3), b(kPage * 3);
    ASSERT_EQ(rmi_attach_shmseg(a.id, &ctx), 0);
    EXPECT_EQ(rmi_attach_shmseg(a.id, &ctx), 0) << "the same id again";
    EXPECT_EQ(rmi_attach_shmseg(b.id, &ctx), RM_EINTERNAL) << "another id while attached";
    EXPECT_EQ(rmi_query_shmseg_id(), a.id);
    EXPECT_EQ(rmi_attach_shmseg(-5, &ctx), RM_EINTERNAL) << "not attached twice";
    rmi_detach_shmseg();
    EXPECT_EQ(rmi_query_shmseg_id(), -1);
    EXPECT_EQ(rmi_attach_shmseg(-5, &ctx), RM_ESYSCALL) << "shmat of a bad id";
    EXPECT_EQ(alloc(0).rc, RM_EINTERNAL) << "no cells without a segment";
}

TEST(ShmCells, EachPageHoldsCellsOfOneSizeAndLowPagesComeFirst) {
    Segment s(size_t(kPage) * 6);
    rmi_error_ctx_t ctx = rmtest::quiet();
    ASSERT_EQ(rmi_attach_shmseg(s.id, &ctx), 0);
    auto *base = static_cast<uint8_t *>(shmat(s.id, nullptr, 0));
    // Page 1 takes kPage / 4 cells of 4 bytes, at offsets from one page up.
    std::set<uint32_t> page1;
    uint8_t *mine = nullptr;  // the library's mapping
    for (uint32_t i = 0; i < kPage / 4; ++i) {
        Cell c = alloc(0);
        if (i == 0) mine = static_cast<uint8_t *>(c.at) - c.offset;
        ASSERT_EQ(c.rc, 0);
        ASSERT_GE(c.offset, kPage);
        ASSERT_LT(c.offset, 2 * kPage);
        EXPECT_EQ(c.offset % 4, 0u);
        page1.insert(c.offset);
    }
    EXPECT_EQ(page1.size(), kPage / 4);
    EXPECT_EQ(*page1.begin(), kPage) << "hubd sees the first cell at one page";
    // An 8-byte cell opens page 2; page 2 holds kPage / 8 of them.
    Cell wide = alloc(1);
    ASSERT_EQ(wide.rc, 0);
    EXPECT_EQ(wide.offset, 2 * kPage);
    for (uint32_t i = 1; i < kPage / 8; ++i) ASSERT_EQ(alloc(1).offset / kPage, 2u);
    EXPECT_EQ(alloc(1).offset, 3 * kPage) << "the next 8-byte cell opens page 3";
    // Pages 4 and 5 of 4-byte cells; a cell freed on page 1 is handed out
    // before the current page's.
    std::vector<Cell> p4;
    for (uint32_t i = 0; i < kPage / 4; ++i) p4.push_back(alloc(0));
    EXPECT_EQ(p4.front().offset, 4 * kPage);
    Cell p5 = alloc(0);
    EXPECT_EQ(p5.offset, 5 * kPage);
    void *back = mine + kPage + 40;
    ASSERT_EQ(rmi_free_shm_cell(back, &ctx), 0);
    Cell again = alloc(0);
    EXPECT_EQ(again.offset, kPage + 40);
    EXPECT_EQ(alloc(0).offset, 5 * kPage + 4) << "then the current page again";
    // The cell's address and offset agree with hubd's mapping.
    *static_cast<uint32_t *>(again.at) = 0xC0FFEE;
    EXPECT_EQ(*reinterpret_cast<uint32_t *>(base + again.offset), 0xC0FFEEu);
    shmdt(base);
}

TEST(ShmCells, BadAddressesAreRefusedAndChangeNothing) {
    Segment s(size_t(kPage) * 3);
    rmi_error_ctx_t ctx = rmtest::quiet();
    ASSERT_EQ(rmi_attach_shmseg(s.id, &ctx), 0);
    Cell a = alloc(1), b = alloc(1);
    ASSERT_EQ(a.rc, 0);
    auto *cell = static_cast<uint8_t *>(a.at);
    uint8_t *page0 = cell - kPage;
    struct Case {
        const char *name;
        void *at;
    } bad[] = {{"misaligned", cell + 4},
               {"the header page", page0},
               {"a page not in use", cell + kPage},
               {"before the segment", page0 - 8}};
    for (const Case &c : bad) EXPECT_EQ(rmi_free_shm_cell(c.at, &ctx), RM_EINTERNAL) << c.name;
    // The free list is as it was: the next cell follows b.
    EXPECT_EQ(alloc(1).offset, b.offset + 8);
    // The last cell of a page ends its list.
    std::vector<Cell> rest;
    for (uint32_t i = 3; i < kPage / 8; ++i) rest.push_back(alloc(1));
    EXPECT_EQ(rest.back().offset, 2 * kPage - 8);
    ASSERT_EQ(rmi_free_shm_cell(rest.back().at, &ctx), 0);
    EXPECT_EQ(alloc(1).offset, 2 * kPage - 8);
}

TEST(ShmCells, AFullSegmentIsReportedToHubd) {
    rmtest::LiveLibrary lib;
    lib.send(hubwire::message({hubwire::notify_word(RMI_NOTIFY_CLIENT_ID, 1)}));
    Buffer m;
    ASSERT_TRUE(lib.read_message(&m)) << "awaited the 0x2002 answer";
    Segment s(size_t(kPage) * 2);
    rmi_error_ctx_t ctx = rmtest::quiet();
    ASSERT_EQ(rmi_attach_shmseg(s.id, &ctx), 0);
    // The one cell page goes to the first size that asks.
    EXPECT_EQ(alloc(0).offset, kPage);
    EXPECT_EQ(alloc(1).rc, RM_EINTERNAL);
    ASSERT_TRUE(lib.read_message(&m)) << "awaited 0x2009";
    std::vector<Buffer> p = hubwire::packets(m);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(u16(p[0].data() + 4), RMI_NOTIFY_SHMSEG_EXHAUSTED);
    EXPECT_EQ(p[0].size(), sizeof(rmi_notification_hdr_t)) << "without data";
    // Once per failed extension.
    EXPECT_EQ(alloc(1).rc, RM_EINTERNAL);
    ASSERT_TRUE(lib.read_message(&m));
    EXPECT_EQ(u16(hubwire::packets(m).at(0).data() + 4), RMI_NOTIFY_SHMSEG_EXHAUSTED);
    EXPECT_EQ(alloc(0).rc, 0) << "the other size still has room";
}

}  // namespace
