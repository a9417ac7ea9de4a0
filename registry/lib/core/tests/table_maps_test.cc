/*
 * Tests how SRTableMaps keeps a table consistent on disk. State, columns, rows and variable data
 * each have two file copies, and a one-byte key file names the copy that readers use. A change
 * runs from beginWrite through writes to the maps to commitWrite or cancelWrite. The tests write
 * numbered generations, stamp the number into each map, and read it back through the same object
 * or a freshly opened one, so a mixture of two commits is noticed. The later tests make single I/O
 * steps fail and kill a writing process.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pv/SR.h>
#include <pv/testing/crash.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "sr_test.h"

namespace {

using sr_test::thrown;

using namespace sr_format;

bool exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Returns -1 when the file is missing, empty or unreadable, so a failure cannot pass for key 0 or
// 1.
int keyByte(const std::string &key) {
    int fd = open(key.c_str(), O_RDONLY);
    uint8_t b;
    int n = fd >= 0 ? static_cast<int>(read(fd, &b, 1)) : -1;
    if (fd >= 0) close(fd);
    return n == 1 ? b : -1;
}

// Truncates first, so n = 0 leaves an empty key file. There is no O_CREAT: the key file must
// already exist.
void putKey(const std::string &key, const void *bytes, size_t n) {
    int fd = open(key.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes, n), static_cast<ssize_t>(n));
    close(fd);
}

// Map writes stop at the first failure (a failed growth unmaps the map).
struct Writer {
    int rc = 0;
    void put(SRMap *m, uint32_t off, const void *v, uint32_t n) {
        ptrdiff_t d;
        // The first error stays in rc and turns later puts into no-ops, so callers check rc once,
        // after a whole run of writes.
        if (rc == 0) rc = m->set(off, v, n, d, 0, 0);
    }
    void put32(SRMap *m, uint32_t off, uint32_t v) { put(m, off, &v, 4); }
    void put64(SRMap *m, uint32_t off, uint64_t v) { put(m, off, &v, 8); }
};
void put32(SRMap *m, uint32_t off, uint32_t v) {
    Writer w;
    w.put32(m, off, v);
    ASSERT_EQ(w.rc, 0);
}
uint32_t get32(SRMap *m, uint32_t off) {
    uint32_t v;
    // Copying with memcpy works at any offset; the state fields need not be aligned.
    std::memcpy(&v, m->locate(off), 4);
    return v;
}
uint64_t get64(SRMap *m, uint32_t off) {
    uint64_t v;
    std::memcpy(&v, m->locate(off), 8);
    return v;
}

// Generation g of a test table: one column, a row count and variable data
// that change size with g (so commits grow and trim the maps), and g
// written into every map, so a mixture of two commits shows.
uint32_t rowsOf(uint64_t g) { return static_cast<uint32_t>(g % 5) * 300; }
// Yields 8, 5008 or 10008 bytes. The added 8 leaves room for the generation number at offset 0
// even in the smallest case. Together with the row count, the sizes repeat only after 15
// generations.
uint32_t variableOf(uint64_t g) { return static_cast<uint32_t>(g % 3) * 5000 + 8; }

// Fills all four maps but commits nothing. The caller must have called beginWrite and must still
// commit or cancel.
int writeGeneration(SRTableMaps &t, uint64_t g) {
    Writer w;
    SRMap *s = t.stateMap(), *c = t.columnMap(), *r = t.rowMap(), *v = t.variableMap();
    uint32_t rows = rowsOf(g), var = variableOf(g);
    w.put32(s, kStateTotal, kStateTotalBytes);
    w.put32(s, kStateUnused, 0);
    w.put32(s, kTotalColumns, 1);
    w.put32(s, kTotalRows, rows);
    w.put64(s, kTableChangeCounter, g);
    w.put32(s, kVariableTotal, var);
    w.put32(s, kVariableUnused, 0);
    w.put32(s, kRowChangeCounterColumn, 0);
    w.put32(s, kKeyColumn, 0);
    w.put(s, kKeyEstablished, "\0", 1);
    w.put32(s, kNewColumnOffset, kColumnRecordBytes);
    w.put32(s, kNewRowOffset, rows * kSlotBytes);
    w.put(s, kTableName, "t", 2);
    w.put(c, 0, "c", 2);
    w.put64(c, 264, g);
    for (uint32_t i = 0; i < rows; ++i) w.put64(r, i * kSlotBytes, g);
    std::string fill(var, static_cast<char>(g & 0xff));
    // The fill covers the whole range, and the number then overwrites its first eight bytes. In
    // the other order the fill would wipe out the number.
    w.put(v, 0, fill.data(), var);
    w.put64(v, 0, g);
    return w.rc;
}

int commitGeneration(SRTableMaps &t, uint64_t g) {
    int rc = t.beginWrite();
    if (rc != 0) return rc;
    rc = writeGeneration(t, g);
    // An error returns without cancelWrite, so the change is still open and the caller has to
    // cancel it.
    if (rc != 0) return rc;
    // The four sizes are the bytes in use in each map, in the order state, columns, rows, variable
    // data; the commit trims the maps to them. Generation 4 passes 1200 * 8 = 9600 for the rows
    // and 5008 for the variable data.
    return t.commitWrite(kStateTotalBytes, kColumnRecordBytes, rowsOf(g) * kSlotBytes,
                         variableOf(g));
}

// The generation that every map of the mapped copy agrees on, or -1.
int64_t readGeneration(SRTableMaps &t) {
    // Validation comes first because the reads below rely on the sizes that the state claims.
    if (t.validateState() != 0) return -1;
    SRMap *s = t.stateMap(), *c = t.columnMap(), *r = t.rowMap(), *v = t.variableMap();
    uint64_t g = get64(s, kTableChangeCounter);
    // The recorded sizes must match those derived from g before the loops use them as bounds.
    if (get32(s, kTotalRows) != rowsOf(g) || get32(s, kVariableTotal) != variableOf(g)) return -1;
    if (get64(c, 264) != g || get64(v, 0) != g) return -1;
    for (uint32_t i = 0; i < rowsOf(g); ++i)
        if (get64(r, i * kSlotBytes) != g) return -1;
    // Starts at 8 because the first eight bytes hold the number, not the fill.
    for (uint32_t i = 8; i < variableOf(g); ++i)
        if (v->locate(i)[0] != static_cast<uint8_t>(g & 0xff)) return -1;
    return static_cast<int64_t>(g);
}

// Initial sizes of the state, column, row and variable maps. They are small enough that commits
// must grow them: generation 1 needs 300 * 8 = 2400 row bytes against 800, and generation 2 needs
// 10008 variable bytes against 10000.
constexpr uint32_t kSizes[] = {400, 2800, 800, 10000};

class SRTableMapsTest : public ::testing::Test {
  protected:
    // Create also accepts files that already exist, which several tests use to go on with a table.
    std::unique_ptr<SRTableMaps> make(SRTableMaps::Mode mode = SRTableMaps::Create) {
        return std::make_unique<SRTableMaps>(kSizes[0], kSizes[1], kSizes[2], kSizes[3],
                                             base.c_str(), mode);
    }
    // Opens the table afresh, as another process would, and reads it.
    int64_t reopenAndRead() {
        // The result tells two failures apart: -1 means the table opened but its maps disagree, -2
        // that opening threw.
        try {
            auto t = make(SRTableMaps::Open);
            return readGeneration(*t);
        } catch (const SRException &e) {
            ADD_FAILURE() << "open failed with " << e.code;
            return -2;
        }
    }
    std::string files[10] = {".key",       ".lock",   ".state.0", ".state.1",    ".columns.0",
                             ".columns.1", ".rows.0", ".rows.1",  ".variable.0", ".variable.1"};
    // Members are initialised in the order of declaration, so dir has to come before base, and
    // base before key.
    sr_test::TempDir dir;
    std::string base = dir.path + "/t";
    std::string key = base + ".key";
};

TEST_F(SRTableMapsTest, NewTableCommitFlipsTheKeyAroundTheBackup) {
    auto t = make();
    for (const auto &f : files) {
        struct stat st;
        ASSERT_EQ(stat((base + f).c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
    EXPECT_EQ(keyByte(key), 0);
    ASSERT_EQ(t->beginWrite(), 0);
    EXPECT_EQ(keyByte(key), 1);  // readers fall back on the backup now
    ASSERT_EQ(writeGeneration(*t, 1), 0);
    // Passes 2400 row bytes and 5008 variable bytes. The commit writes copy 0 and then turns the
    // key back from 1 to 0.
    ASSERT_EQ(t->commitWrite(kStateTotalBytes, kColumnRecordBytes, rowsOf(1) * 8, variableOf(1)),
              0);
    EXPECT_EQ(keyByte(key), 0);
    EXPECT_EQ(reopenAndRead(), 1);
    ASSERT_EQ(t->beginRead(), 0);
    EXPECT_EQ(t->currentCopy(), 0);
    EXPECT_EQ(readGeneration(*t), 1);
}

TEST_F(SRTableMapsTest, CancelLeavesTheBackupAndTheNextCommitWorksOnTheOtherCopy) {
    auto t = make();
    ASSERT_EQ(commitGeneration(*t, 1), 0);
    ASSERT_EQ(t->beginWrite(), 0);
    ASSERT_EQ(writeGeneration(*t, 2), 0);
    ASSERT_EQ(t->cancelWrite(), 0);
    // Cancelling leaves the key as beginWrite set it, at the backup copy, so generation 2 is not
    // seen by readers.
    EXPECT_EQ(keyByte(key), 1);
    // The object still has the abandoned copy mapped; beginRead follows the key and switches it to
    // copy 1.
    ASSERT_EQ(t->beginRead(), 0);
    EXPECT_EQ(t->currentCopy(), 1);
    EXPECT_EQ(readGeneration(*t), 1);
    EXPECT_EQ(reopenAndRead(), 1);
    // Copy 1 now holds the committed state: the next change works on it and
    // backs it up into copy 0.
    ASSERT_EQ(commitGeneration(*t, 3), 0);
    EXPECT_EQ(keyByte(key), 1);
    EXPECT_EQ(reopenAndRead(), 3);
    ASSERT_EQ(commitGeneration(*t, 4), 0);
    EXPECT_EQ(keyByte(key), 1);
    EXPECT_EQ(reopenAndRead(), 4);
}

TEST_F(SRTableMapsTest, CommitWithSizesZeroOnlyFlushesAndFlips) {
    auto t = make();
    ASSERT_EQ(commitGeneration(*t, 4), 0);  // rows and variable data grew
    struct stat before, after;
    ASSERT_EQ(stat((base + ".variable.0").c_str(), &before), 0);
    ASSERT_EQ(t->beginWrite(), 0);
    // Zero sizes mean that nothing is trimmed, so the file must keep its length.
    ASSERT_EQ(t->commitWrite(0, 0, 0, 0), 0);
    ASSERT_EQ(stat((base + ".variable.0").c_str(), &after), 0);
    EXPECT_EQ(before.st_size, after.st_size);
    EXPECT_EQ(keyByte(key), 0);
    ASSERT_EQ(commitGeneration(*t, 6), 0);  // 300 rows: 2400 bytes
    ASSERT_EQ(stat((base + ".rows.0").c_str(), &after), 0);
    // The 2400 bytes in use are rounded up to one 4096-byte page, down from the 9600 bytes that
    // generation 4 needed.
    EXPECT_EQ(after.st_size, 4096);
}

TEST_F(SRTableMapsTest, BadKeyBytesAreRefused) {
    auto t = make();
    putKey(key, "", 0);
    EXPECT_EQ(t->beginRead(), -1);
    EXPECT_EQ(t->beginWrite(), -1);
    // Only 0 and 1 name a copy; an empty file and any other value make both begin calls return -1.
    putKey(key, "\x02", 1);
    EXPECT_EQ(t->beginRead(), -1);
    EXPECT_EQ(t->beginWrite(), -1);
    putKey(key, "\x01", 1);
    // The same object accepts the key once it is valid again, so the key is read from the file at
    // each call.
    EXPECT_EQ(t->beginRead(), 0);
    EXPECT_EQ(t->currentCopy(), 1);
}

TEST_F(SRTableMapsTest, MissingFilesOnOpen) {
    { make(); }
    // One copy of a map without the other, in either mode.
    ASSERT_EQ(unlink((base + ".rows.1").c_str()), 0);
    EXPECT_EQ(thrown([&] { make(); }), SR_FILE_STAT_ERROR);
    EXPECT_EQ(thrown([&] { make(SRTableMaps::Open); }), SR_FILE_STAT_ERROR);
    // Both copies gone: opening never makes fill-pattern data of them.
    ASSERT_EQ(unlink((base + ".rows.0").c_str()), 0);
    EXPECT_EQ(thrown([&] { make(SRTableMaps::Open); }), SR_FILE_STAT_ERROR);
    EXPECT_FALSE(exists(base + ".rows.0"));
}

TEST_F(SRTableMapsTest, LostKeyFileIsRecreatedNamingCopyZero) {
    {
        auto t = make();
        ASSERT_EQ(commitGeneration(*t, 2), 0);
    }
    // The commit left the key at 0, so a new key that names copy 0 still leads to generation 2.
    ASSERT_EQ(unlink(key.c_str()), 0);
    EXPECT_EQ(reopenAndRead(), 2);
    EXPECT_EQ(keyByte(key), 0);
}

TEST_F(SRTableMapsTest, OpenValidatesTheState) {
    { make(); }
    // Created but never committed: the state is still fill pattern.
    EXPECT_EQ(thrown([&] { make(SRTableMaps::Open); }), SR_INCONSISTENT_FILE_COPIES);
    {
        auto t = make();
        ASSERT_EQ(commitGeneration(*t, 4), 0);
    }
    // Each entry breaks one rule of the state for generation 4, which has 1200 rows, one column
    // and 5008 variable bytes. For example, a new row offset of 8 does not match 1200 * 8 = 9600,
    // and 1000000 unused bytes exceed the total.
    struct Damage {
        uint32_t offset;
        uint32_t value;
    } damages[] = {
        {kStateTotal, 354},    {kTotalRows, 100000},         {kNewRowOffset, 8},
        {kNewColumnOffset, 0}, {kVariableTotal, 0x7fffffff}, {kVariableUnused, 1000000},
    };
    for (const auto &d : damages) {
        {
            // Create mode does not reject a damaged state. The loop depends on that, as the damage
            // of the previous round is still in the files here.
            auto t = make();
            ASSERT_EQ(t->beginWrite(), 0);
            ASSERT_EQ(writeGeneration(*t, 4), 0);
            put32(t->stateMap(), d.offset, d.value);
            // Zero sizes flush the damaged state as it is, with no trimming based on sizes that no
            // longer hold.
            ASSERT_EQ(t->commitWrite(0, 0, 0, 0), 0);
        }
        EXPECT_EQ(thrown([&] { make(SRTableMaps::Open); }), SR_INCONSISTENT_FILE_COPIES)
            << d.offset;
    }
    {
        auto t = make();
        ASSERT_EQ(commitGeneration(*t, 4), 0);
    }
    EXPECT_EQ(reopenAndRead(), 4);
}

TEST_F(SRTableMapsTest, MarkedDeletedRemovesAllTenFiles) {
    {
        auto t = make();
        ASSERT_EQ(commitGeneration(*t, 1), 0);
        t->markDeleted();
    }
    // The files are checked only after the block has destroyed the object that was marked.
    for (const auto &f : files) EXPECT_FALSE(exists(base + f)) << f;
}

TEST_F(SRTableMapsTest, TransientTablesOnlyTrimAtCommit) {
    SRTableMaps t(kSizes[0], kSizes[1], kSizes[2], kSizes[3]);
    EXPECT_FALSE(t.isPersistent());
    EXPECT_EQ(t.beginRead(), 0);
    EXPECT_EQ(t.beginWrite(), 0);
    ASSERT_EQ(writeGeneration(t, 4), 0);
    EXPECT_EQ(t.commitWrite(kStateTotalBytes, kColumnRecordBytes, rowsOf(4) * 8, variableOf(4)), 0);
    EXPECT_EQ(t.stateMap()->totalBytes(), kStateTotalBytes);
    // Without files there is no rounding to pages: the row map ends at exactly 1200 * 8 = 9600
    // bytes.
    EXPECT_EQ(t.rowMap()->totalBytes(), rowsOf(4) * 8);
    EXPECT_EQ(readGeneration(t), 4);
    EXPECT_EQ(t.cancelWrite(), 0);
}

// Every write, sync and length change of a commit fails in turn, as an I/O
// error and as a full device: the commit reports it, the previous state
// stays readable, and the commit succeeds once nothing fails. Each attempt
// starts from the same committed state, so it takes the same steps.
TEST_F(SRTableMapsTest, EachFailedStepOfACommitLeavesThePreviousState) {
    auto t = make();
    ASSERT_EQ(commitGeneration(*t, 1), 0);
    uint64_t g = 1;
    for (int error : {EIO, ENOSPC}) {
        long failed = 0;
        std::string kinds;
        // Step i fails in round i. The loop ends in the first round where i lies beyond the last
        // step of the commit, so that no fault fires.
        for (long i = 0;; ++i) {
            pv::testing::FaultPlan plan;
            plan.failAt(i, error);
            SRSetIoHook(pv::testing::FaultPlan::Hook, &plan);
            int code = 0;
            try {
                code = commitGeneration(*t, g + 1);
            } catch (const SRException &e) {
                // A step may fail by return value or by exception; both end up in code, so the
                // checks below treat them alike.
                code = e.code;
            }
            // The hook must go before cancelWrite and the reopening, or their I/O would pass
            // through the plan too.
            SRSetIoHook(nullptr, nullptr);
            if (!plan.fired()) {
                ASSERT_EQ(code, 0);
                // The clean commit raises g, so the ENOSPC rounds start from generation 2.
                EXPECT_EQ(reopenAndRead(), static_cast<int64_t>(++g));
                for (const auto &step : plan.steps()) kinds += step.substr(0, step.find(' ')) + ",";
                break;
            }
            ++failed;
            // Ends the half-done change, so that the next round begins again from the backup copy.
            t->cancelWrite();
            const std::string step = plan.steps().back();
            EXPECT_NE(code, 0) << "a failed " << step << " was reported as success";
            if (error == ENOSPC && step.rfind("write", 0) == 0) {
                EXPECT_EQ(code, SR_DEVICE_FULL) << step;
            }
            EXPECT_EQ(reopenAndRead(), static_cast<int64_t>(g)) << "after a failed " << step;
        }
        // Guards against an empty test: if the hook saw few steps or none, the loop would end
        // early and prove little.
        EXPECT_GE(failed, 10);
        for (const char *kind : {"write", "sync", "truncate"})
            EXPECT_NE(kinds.find(kind), std::string::npos) << kind << " in " << kinds;
    }
    // Growing commits: the next generations add rows and values.
    for (int k = 0; k < 3; ++k) ASSERT_EQ(commitGeneration(*t, ++g), 0);
    EXPECT_EQ(reopenAndRead(), static_cast<int64_t>(g));
}

// A child commits in a loop and is killed at random points: every time, the
// table reopens in the last or the next generation, never a mixture.
TEST_F(SRTableMapsTest, KilledWriterLeavesTheLastOrPreviousCommit) {
    {
        auto t = make();
        ASSERT_EQ(commitGeneration(*t, 0), 0);
    }
    pv::testing::KillLoopOptions options;
    options.kills = 40;
    options.seed = 43;
    options.maxDelayUs = 30000;
    int64_t last = 0;
    int kills = pv::testing::RunKillLoop(
        options,
        [&](volatile uint64_t *progress) {
            // Each new child opens the files as the last kill left them and goes on from the
            // generation it finds there.
            auto t = make(SRTableMaps::Open);
            SRRWLock lock(strdup((base + ".lock").c_str()));
            uint64_t g = static_cast<uint64_t>(readGeneration(*t));
            for (;;) {
                // The lock is held for the whole commit, from beginWrite to the last key change.
                lock.lockWrite(1, 0);
                int rc = commitGeneration(*t, g + 1);
                lock.unlockWrite();
                // _exit ends the child at once, without the exit handlers and static destructors
                // it inherited from the parent.
                if (rc != 0) _exit(3);
                *progress = ++g;
            }
        },
        [&](int kill, uint64_t progress) {
            int64_t g = reopenAndRead();
            // The child raises the counter only after a commit has returned. A kill between the
            // two leaves the files one generation ahead, so with progress 7 both 7 and 8 are
            // right.
            EXPECT_TRUE(g == static_cast<int64_t>(progress) ||
                        g == static_cast<int64_t>(progress) + 1)
                << "kill " << kill << ": read " << g << ", child had committed " << progress;
            // A kill may lose the commit in progress but must not bring back a generation older
            // than one already read.
            EXPECT_GE(g, last);
            last = g;
        });
    EXPECT_EQ(kills, options.kills);
    // Without this check the test would also pass if no child ever completed a commit.
    EXPECT_GT(last, 0);
}

}  // namespace
