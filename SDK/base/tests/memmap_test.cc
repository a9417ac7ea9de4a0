// The memory-mapped block heap: file format, allocation against a model,
// growth, damaged files and a crash in the middle of the work.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pv/dev.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "dev_test.h"

namespace {

namespace fs = std::filesystem;

const uint32_t kPage = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));

class MemMap : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "pv-memmap.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/heap";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::unique_ptr<CMemMapV1> open(uint32_t userHdr = 20, uint32_t maxSize = 0) {
        return std::make_unique<CMemMapV1>(path_.c_str(), userHdr, maxSize, nullptr);
    }
    std::string bytes(const std::string &p) const {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void write_bytes(const std::string &p, const std::string &b) const {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << b;
    }
    template <typename T>
    void poke(uint32_t offset, T value) {
        int fd = ::open(path_.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, &value, sizeof value, offset), static_cast<ssize_t>(sizeof value));
        close(fd);
    }
    static CMemMapHeaderV1 *hdr(CMemMapV1 &m) {
        return reinterpret_cast<CMemMapHeaderV1 *>(m.pItsMap);
    }
    static CMemMapFreeBlockV1 *blk(CMemMapV1 &m, uint32_t off) {
        return reinterpret_cast<CMemMapFreeBlockV1 *>(m.pItsMap + off);
    }
    static uint32_t offset_of(CMemMapV1 &m, void *p) {
        return static_cast<uint32_t>(static_cast<char *>(p) - m.pItsMap);
    }
    std::string dir_, path_;
};

TEST_F(MemMap, NewFileIsOnePageWithOneFreeBlock) {
    auto m = open(21);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<uint32_t>(st.st_size), kPage);
    EXPECT_EQ(m->itsTotalSize, kPage);
    CMemMapHeaderV1 *h = hdr(*m);
    EXPECT_EQ(h->magic, 0x0AB00FE0u);
    EXPECT_EQ(h->firstBlock, 56u + 24u);  // 21 rounded up to 4
    EXPECT_EQ(h->lastBlock, h->firstBlock);
    EXPECT_EQ(h->firstFree, h->firstBlock);
    EXPECT_EQ(h->freeSize, kPage - 80);
    EXPECT_EQ(h->freeInProgress, 0u);
    for (int i = 0; i < 21; ++i) EXPECT_EQ(m->pItsUserHdr[i], 0) << i;
    CMemMapFreeBlockV1 *b = blk(*m, 80);
    EXPECT_EQ(b->hdr.prev, 0x80000000u);
    EXPECT_EQ(b->hdr.next, kPage);
    EXPECT_EQ(b->size, kPage - 80);
    EXPECT_EQ(m->getFreeSize(), kPage - 80 - 20);
    EXPECT_FALSE(m->isBad());
    EXPECT_EQ(m->check(), nullptr);
}

TEST_F(MemMap, BlockSizesAndWholeTakeover) {
    auto m = open(0);
    struct Case {
        uint32_t request, block;
    } cases[] = {{0, 20}, {1, 20}, {12, 20}, {13, 24}, {16, 24}, {17, 28}, {100, 108}};
    for (const Case &c : cases) {
        void *p = m->alloc(c.request, 0);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(m->getBlkSize(p), c.block) << c.request;
        m->free(p);
    }
    // A free block of exactly the need + 20 bytes is taken whole.
    CMemMapHeaderV1 *h = hdr(*m);
    uint32_t whole = h->freeSize;
    void *p = m->alloc(whole - 8 - 20, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(m->getBlkSize(p), whole);
    EXPECT_EQ(h->firstFree, 0u);
    EXPECT_EQ(m->getFreeSize(), 0u);
    EXPECT_EQ(m->alloc(1, 0), nullptr);
    m->free(p);
    EXPECT_EQ(h->freeSize, whole);
    EXPECT_EQ(m->check(), nullptr);
}

TEST_F(MemMap, ReleasingNeighboursMergesThem) {
    const int orders[][3] = {{0, 2, 1}, {0, 1, 2}, {2, 1, 0}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}};
    for (const auto &order : orders) {
        fs::remove(path_);
        auto m = open(0);
        void *p[4];
        for (void *&q : p) q = m->alloc(40, 0);
        uint32_t first = offset_of(*m, p[0]) - 8;
        for (int i : order) m->free(p[i]);
        EXPECT_EQ(m->check(), nullptr);
        // One free block spans the three; the fourth block stays.
        CMemMapFreeBlockV1 *b = blk(*m, first);
        EXPECT_TRUE(b->hdr.prev & 0x80000000u);
        EXPECT_EQ(b->hdr.next, first + 3 * 48);
        EXPECT_EQ(b->size, 3u * 48);
        EXPECT_EQ(m->itsBlockCount, 1u);
        m->free(p[3]);
        CMemMapHeaderV1 *h = hdr(*m);
        EXPECT_EQ(h->firstFree, h->firstBlock);
        EXPECT_EQ(h->lastBlock, h->firstBlock);
        EXPECT_EQ(h->freeSize, m->itsTotalSize - h->firstBlock);
    }
}

// Random allocations and releases against a model of the blocks and their
// contents, with reopening between rounds.
TEST_F(MemMap, RoundTripsAgainstModel) {
    for (unsigned seed : {1u, 2u, 3u, 42u, 2026u}) {
        SCOPED_TRACE(seed);
        fs::remove(path_);
        std::mt19937 rng(seed);
        struct Block {
            uint32_t size;
            unsigned char fill;
        };
        std::map<uint32_t, Block> model;  // block offset -> what was written
        auto m = open(20);
        std::memcpy(m->pItsUserHdr, "user header of test", 20);
        for (int round = 0; round < 6; ++round) {
            for (int op = 0; op < 300; ++op) {
                if (model.empty() || rng() % 3 != 0) {
                    uint32_t size = rng() % 700;
                    void *p = m->alloc(size, 1);
                    ASSERT_NE(p, nullptr);
                    uint32_t off = offset_of(*m, p) - 8;
                    ASSERT_EQ(model.count(off), 0u);
                    ASSERT_GE(m->getBlkSize(p), size + 8);
                    auto fill = static_cast<unsigned char>(rng());
                    std::memset(p, fill, size);
                    model[off] = {size, fill};
                } else {
                    auto it = model.begin();
                    std::advance(it, rng() % model.size());
                    m->free(m->pItsMap + it->first + 8);
                    model.erase(it);
                }
                ASSERT_EQ(m->itsBlockCount, model.size());
            }
            ASSERT_EQ(m->check(), nullptr);
            ASSERT_EQ(m->itsViolation, nullptr);
            m.reset();
            m = open(20);
            ASSERT_FALSE(m->isBad()) << m->itsViolation;
            ASSERT_EQ(m->itsBlockCount, model.size());
            ASSERT_EQ(std::memcmp(m->pItsUserHdr, "user header of test", 20), 0);
            for (const auto &[off, b] : model) {
                const unsigned char *p = reinterpret_cast<unsigned char *>(m->pItsMap + off + 8);
                for (uint32_t i = 0; i < b.size; ++i) ASSERT_EQ(p[i], b.fill) << off << "+" << i;
            }
        }
        for (const auto &[off, b] : model) m->free(m->pItsMap + off + 8);
        CMemMapHeaderV1 *h = hdr(*m);
        EXPECT_EQ(h->firstFree, h->firstBlock);
        EXPECT_EQ(h->freeSize, m->itsTotalSize - h->firstBlock);
        EXPECT_EQ(m->itsTotalSize % kPage, 0u);
        EXPECT_EQ(m->itsBlockCount, 0u);
    }
}

TEST_F(MemMap, GrowthOnlyWithExtendFlag) {
    auto m = open(0);
    EXPECT_EQ(m->alloc(2 * kPage, 0), nullptr);
    EXPECT_EQ(fs::file_size(path_), kPage);
    void *p = m->alloc(2 * kPage, 1);
    ASSERT_NE(p, nullptr);
    uint64_t size = fs::file_size(path_);
    EXPECT_EQ(size % kPage, 0u);
    EXPECT_EQ(size, m->itsTotalSize);
    // The grown free space held at least 16 KiB (or the need when larger).
    EXPECT_GE(m->itsTotalSize - hdr(*m)->firstBlock, 16384u);
    EXPECT_EQ(m->check(), nullptr);

    // A large need grows by the need, in whole pages.
    uint32_t before = m->itsTotalSize;
    CMemMapFreeBlockV1 *last = blk(*m, hdr(*m)->lastBlock);
    uint32_t lastFree = (last->hdr.prev & 0x80000000u) ? last->size : 0;
    void *q = m->alloc(40000, 1);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(m->itsTotalSize - before, (40008 - lastFree + kPage - 1) / kPage * kPage);
    EXPECT_EQ(m->check(), nullptr);
}

// The grown last block need not be at the head of the free list: the
// allocation still succeeds, and the next one does not grow the file again.
TEST_F(MemMap, GrowthIsFoundWhereverTheGrownBlockLies) {
    auto m = open(0);
    void *a = m->alloc(40, 0);
    void *b = m->alloc(40, 0);
    ASSERT_NE(b, nullptr);
    // Leave the last (free) block small, then free a block at the front so
    // it heads the free list.
    uint32_t rest = m->getFreeSize();
    void *c = m->alloc(rest - 200, 0);
    ASSERT_NE(c, nullptr);
    m->free(a);
    CMemMapHeaderV1 *h = hdr(*m);
    ASSERT_NE(h->firstFree, h->lastBlock);
    ASSERT_TRUE(blk(*m, h->lastBlock)->hdr.prev & 0x80000000u);

    void *d = m->alloc(3000, 1);
    ASSERT_NE(d, nullptr);
    uint32_t grown = m->itsTotalSize;
    EXPECT_GT(grown, kPage);
    void *e = m->alloc(3000, 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(m->itsTotalSize, grown);
    EXPECT_EQ(m->check(), nullptr);
}

TEST_F(MemMap, PartialPageAtTheEndIsNotMapped) {
    { auto m = open(0); }
    {
        std::ofstream out(path_, std::ios::binary | std::ios::app);
        out << std::string(100, 'x');
    }
    auto m = open(0);
    EXPECT_FALSE(m->isBad());
    EXPECT_EQ(m->itsTotalSize, kPage);
    // Growth starts right after the mapped page.
    ASSERT_NE(m->alloc(kPage, 1), nullptr);
    EXPECT_EQ(fs::file_size(path_), m->itsTotalSize);
    EXPECT_EQ(m->check(), nullptr);
}

TEST_F(MemMap, FileWithoutHeapIsSetAsideNotLost) {
    const std::string junk = std::string(kPage + 10, 'j');
    write_bytes(path_, junk);
    {
        auto m = open(0);
        EXPECT_FALSE(m->isBad());
        EXPECT_EQ(m->itsBlockCount, 0u);
    }
    EXPECT_EQ(bytes(path_ + ".bad"), junk);
    // A short file with content and a second bad file go aside as well,
    // under the next free name.
    write_bytes(path_, "short");
    {
        auto m = open(0);
        EXPECT_EQ(hdr(*m)->magic, 0x0AB00FE0u);
    }
    EXPECT_EQ(bytes(path_ + ".bad"), junk);
    EXPECT_EQ(bytes(path_ + ".bad.1"), "short");
    EXPECT_EQ(fs::file_size(path_), kPage);
}

TEST_F(MemMap, RefusesWhatIsNotARegularFile) {
    ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
    EXPECT_THROW(open(0), CNotRegFileV1);
    EXPECT_THROW(CMemMapV1((dir_ + "/no/such/dir/heap").c_str(), 0, 0, nullptr), COpenErrorV1);
}

// Damage to the file between two runs: the heap opens bad, refuses to
// allocate and release, and leaves the file as it was.
TEST_F(MemMap, DamagedHeapOpensBadAndStaysUntouched) {
    struct Damage {
        const char *what;
        uint32_t offset;  // from the first block when relative
        bool relative;
        uint32_t value;
    } cases[] = {
        {"firstFree outside", 4, false, 0x7FFFFFF0},
        {"firstFree misaligned", 4, false, 0x3E},
        {"lastBlock wrong", 12, false, 56},
        {"freeSize wrong", 16, false, 12345},
        {"block prev wrong", 0, true, 4},
        {"block next backwards", 4, true, 56},
        {"block next beyond", 4, true, 0x10000000},
        {"free bit of a free block lost", 0, true, 0},  // the free list misses it
        {"free list loops", 12, true, 0},               // nextFree names the block itself
    };
    for (const Damage &d : cases) {
        SCOPED_TRACE(d.what);
        fs::remove(path_);
        uint32_t first, freeBlock;
        void *held[2];
        {
            auto m = open(0);
            first = hdr(*m)->firstBlock;
            held[0] = m->alloc(30, 0);
            held[1] = m->alloc(30, 0);
            m->free(held[0]);  // a free block at the first block
            freeBlock = first;
        }
        uint32_t at = d.relative ? freeBlock + d.offset : d.offset;
        uint32_t value = d.value;
        if (std::strcmp(d.what, "free list loops") == 0) value = freeBlock;
        poke(at, value);
        std::string before = bytes(path_);
        {
            auto m = open(0);
            EXPECT_TRUE(m->isBad());
            EXPECT_NE(m->itsViolation, nullptr);
            EXPECT_EQ(m->alloc(10, 1), nullptr);
            m->free(m->pItsMap + first + 8 + 40);
        }
        EXPECT_EQ(bytes(path_), before);
    }
}

// Addresses that are not allocated blocks of the heap change nothing.
TEST_F(MemMap, FreeRefusesWhatIsNotAnAllocatedBlock) {
    auto m = open(0);
    char *a = static_cast<char *>(m->alloc(40, 0));
    char *b = static_cast<char *>(m->alloc(40, 0));
    ASSERT_NE(b, nullptr);
    std::strcpy(b, "still here");
    m->free(a);
    std::string before(m->pItsMap, m->itsTotalSize);
    char outside[16];
    char *cases[] = {
        a,                                  // released already
        b + 4,                              // inside a block, aligned
        b + 1,                              // misaligned
        m->pItsMap + 4,                     // inside the heap header
        m->pItsMap + m->itsTotalSize + 64,  // past the end
        outside,                            // another object altogether
    };
    for (char *p : cases) {
        m->itsViolation = nullptr;
        m->free(p);
        EXPECT_NE(m->itsViolation, nullptr);
        EXPECT_EQ(std::string(m->pItsMap, m->itsTotalSize), before);
    }
    // A block whose header was overwritten in memory is refused as well.
    reinterpret_cast<CMemMapBlockHeaderV1 *>(b - 8)->next = 7;
    before.assign(m->pItsMap, m->itsTotalSize);
    m->free(b);
    EXPECT_EQ(std::string(m->pItsMap, m->itsTotalSize), before);
    EXPECT_EQ(m->itsBlockCount, 1u);
}

// A process killed at any moment of allocating, writing and releasing
// leaves a file that opens either intact or marked bad, never one that
// crashes or hands out overlapping blocks.
TEST_F(MemMap, KilledWriterLeavesAUsableOrBadHeap) {
    for (int delay_us : {0, 300, 1000, 3000, 7000, 15000}) {
        SCOPED_TRACE(delay_us);
        fs::remove(path_);
        { auto m = open(16); }
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            CMemMapV1 m(path_.c_str(), 16, 0, nullptr);
            std::mt19937 rng(static_cast<unsigned>(delay_us));
            std::vector<uint32_t> live;
            char c = 1;
            if (write(ready[1], &c, 1) != 1) _exit(1);
            for (;;) {
                if (live.size() < 200 && rng() % 3 != 0) {
                    uint32_t size = rng() % 3000;
                    void *p = m.alloc(size, 1);
                    if (p == nullptr) _exit(2);
                    std::memset(p, 0xAB, size);
                    live.push_back(static_cast<uint32_t>(static_cast<char *>(p) - m.pItsMap));
                } else if (!live.empty()) {
                    size_t i = rng() % live.size();
                    m.free(m.pItsMap + live[i]);
                    live.erase(live.begin() + static_cast<long>(i));
                }
            }
        }
        close(ready[1]);
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        usleep(static_cast<useconds_t>(delay_us));
        kill(pid, SIGKILL);
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended with " << status;

        auto m = open(16);
        if (m->isBad()) {
            EXPECT_EQ(m->alloc(8, 1), nullptr);
            continue;
        }
        EXPECT_EQ(m->check(), nullptr);
        // Blocks handed out now never overlap and the heap stays sound.
        // Growth moves the mapping: blocks are kept as offsets.
        std::vector<uint32_t> got;
        for (int i = 0; i < 50; ++i) {
            void *p = m->alloc(100, 1);
            ASSERT_NE(p, nullptr);
            std::memset(p, i, 100);
            got.push_back(offset_of(*m, p));
        }
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(static_cast<unsigned char>(m->pItsMap[got[i] + 99]), i);
        for (uint32_t off : got) m->free(m->pItsMap + off);
        EXPECT_EQ(m->check(), nullptr);
    }
}

// What the heap writes to the trace: each record at its category and level.
using devtest::find;

class MemMapTrace : public devtest::TraceFixture {
  protected:
    static CMemMapHeaderV1 *hdr(CMemMapV1 &m) {
        return reinterpret_cast<CMemMapHeaderV1 *>(m.pItsMap);
    }
    std::unique_ptr<CMemMapV1> open() {
        return std::make_unique<CMemMapV1>((dir_.path() + "/heap").c_str(), 0, 0, nullptr);
    }
    static std::vector<std::uint64_t> values(const std::vector<devtest::TraceRecord> &r) {
        return r.empty() ? std::vector<std::uint64_t>{} : r[0].values;
    }
};

constexpr std::uint32_t kTraceOpenCheck = 50, kTraceAlloc = 51, kTraceExtend = 52,
                        kTraceViolated = 53;

TEST_F(MemMapTrace, AllocationsOnlyAtTheDetailedLevel) {
    struct Case {
        const char *levels;
        bool traced;
    } cases[] = {{"_SDK:Info=1", false}, {"_SDK:Info=4", true}, {"_SDK:Info=0", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.levels);
        std::error_code ec;
        fs::remove(dir_.path() + "/heap", ec);
        ASSERT_EQ(tr_set_trace_levels_1(c.levels), 0);
        auto m = open();
        auto before = find(records(), "_SDK", kTraceAlloc).size();
        void *p = m->alloc(30, 0);
        ASSERT_NE(p, nullptr);
        auto recs = find(records(), "_SDK", kTraceAlloc);
        ASSERT_EQ(recs.size(), before + (c.traced ? 1 : 0));
        if (c.traced) {
            // The block's size (30 + 8 rounded to 4) and its offset.
            EXPECT_EQ(recs.back().values, (std::vector<std::uint64_t>{40, 56}));
        }
    }
}

TEST_F(MemMapTrace, GrowthRecordsTheNewLength) {
    auto m = open();
    ASSERT_NE(m->alloc(3 * kPage, 1), nullptr);
    auto recs = find(records(), "_SDK", kTraceExtend);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(values(recs), std::vector<std::uint64_t>{m->itsTotalSize});
    EXPECT_GT(m->itsTotalSize, kPage);
    // Without growth nothing more.
    ASSERT_NE(m->alloc(0, 1), nullptr);
    EXPECT_EQ(find(records(), "_SDK", kTraceExtend).size(), 1u);
}

// A damaged heap names the condition and the offending value at opening;
// with the Errors category off nothing is written.
TEST_F(MemMapTrace, FailedOpeningCheckNamesConditionAndValue) {
    std::string path = dir_.path() + "/heap";
    { auto m = open(); }
    int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::uint32_t wrong = 12345;
    ASSERT_EQ(pwrite(fd, &wrong, sizeof wrong, 16), 4);  // freeSize
    close(fd);
    ASSERT_EQ(tr_set_trace_levels_1("_SDK:Errors=0"), 0);
    EXPECT_TRUE(open()->isBad());
    EXPECT_TRUE(find(records(), "_SDK", kTraceOpenCheck).empty());
    ASSERT_EQ(tr_set_trace_levels_1("_SDK:Errors=1"), 0);
    EXPECT_TRUE(open()->isBad());
    auto recs = find(records(), "_SDK", kTraceOpenCheck);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].strings,
              std::vector<std::string>{"freeSize is the size of the free blocks: 12345"});
}

TEST_F(MemMapTrace, ViolatedInvariantIsTraced) {
    auto m = open();
    char *p = static_cast<char *>(m->alloc(30, 0));
    ASSERT_NE(p, nullptr);
    m->free(p + 4);  // not the start of a block
    auto recs = find(records(), "_SDK", kTraceViolated);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].strings, std::vector<std::string>{"free: the address is an allocated block"});
    // check reports through the same record.
    hdr(*m)->freeSize += 4;
    EXPECT_STREQ(m->check(), "size == pMapHdr->freeSize");
    recs = find(records(), "_SDK", kTraceViolated);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].strings, std::vector<std::string>{"size == pMapHdr->freeSize"});
    hdr(*m)->freeSize -= 4;
}

}  // namespace
