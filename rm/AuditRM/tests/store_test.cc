// The log's start: intermediate states of a rebuild, checks, recovery and
// conversion, and single-record changes.
#include "audit_fixture.h"

#include <pv/rmf_exception.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <thread>

namespace {

using Walk = std::vector<std::pair<uint64_t, int64_t>>;

// The pairs are sequence number and time. The call's parentheses also keep the commas of a braced
// list from splitting the arguments of a test macro.
Walk seqTimes(std::initializer_list<std::pair<uint64_t, int64_t>> l) { return Walk(l); }

void copyFile(const std::string &from, const std::string &to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// Opens the log at path as a heap without starting it, to damage it.
struct RawLog {
    // Nothing here calls prepareFile, so the damage stays in the file until an AuditLog starts on
    // it.
    explicit RawLog(const std::string &path) : map(path.c_str(), kAuditUserArea, 0, nullptr) {}
    AuditMapHdr *hdr() { return reinterpret_cast<AuditMapHdr *>(map.pItsUserHdr); }
    // An offset counts from the start of the mapping and leads to the record header; the body
    // follows right behind it.
    RecHdr *rec(uint32_t off) { return reinterpret_cast<RecHdr *>(map.pItsMap + off); }
    char *body(uint32_t off) { return map.pItsMap + off + sizeof(RecHdr); }
    // Makes the checksum match a changed body. Without it the rebuild would drop the record for
    // its checksum, and the check a test is after would never be reached.
    void reseal(uint32_t off) { rec(off)->checksum = auditChecksum(body(off), rec(off)->length); }
    CMemMapV1 map;
};

TEST_F(AuditTest, OnDiskStatesOfARebuild) {
    writeLog(2);
    copyFile(path, dir + "/sound");
    {  // a damaged copy: its list is cut after the first record
        RawLog raw(path);
        // The shortened list is consistent in itself: one record that is both first and last. What
        // gives the damage away is the second record's block, which is still allocated.
        raw.rec(raw.hdr()->first)->next = 0;
        raw.hdr()->last = raw.hdr()->first;
    }
    copyFile(path, dir + "/damaged");
    const Walk two = seqTimes({{1, 10}, {2, 20}});

    // The rows rest on one rule: a log at its own path wins, and a copy beside it is discarded as
    // unfinished. The copy counts when it is alone, and is then recovered like a log if it is
    // damaged.
    struct {
        const char *what;
        const char *log;  // file under "auditlog", or null
        const char *bak;  // file under "auditlog.bak", or null
        Walk records;
    } cases[] = {
        {"nothing: a new log", nullptr, nullptr, {}},
        {"the log alone", "sound", nullptr, two},
        {"the log and a growing copy", "sound", "damaged", two},
        {"the complete copy alone", nullptr, "sound", two},
        {"a damaged copy alone is recovered", nullptr, "damaged", two},
        {"a damaged log is recovered", "damaged", nullptr, two},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Both files go first, so that a row with null really starts without that file and not
        // with the one the last row left.
        std::filesystem::remove(path);
        std::filesystem::remove(bak);
        if (c.log) copyFile(dir + "/" + c.log, path);
        if (c.bak) copyFile(dir + "/" + c.bak, bak);
        AuditLog log(schema, path.c_str());
        log.prepareFile();
        // Whatever the start found, it leaves one file; a leftover copy could be mistaken for the
        // log later.
        EXPECT_FALSE(exists(bak));
        EXPECT_EQ(log.getMapHdr()->magic, kAuditMagic);
        EXPECT_EQ(walk(log), c.records);
        EXPECT_EQ(log.getNumRecords(), c.records.size());
        EXPECT_EQ(log.checkLogOk(), 1);
        if (c.records.empty()) {
            EXPECT_EQ(log.getMemMap()->itsTotalSize, 4096u);
        }
    }
}

TEST_F(AuditTest, StartCountsRecordsPerSubsystem) {
    {
        AuditLog log(schema, path.c_str());
        log.prepareFile();
        // The sequence number is passed as 0 and the log assigns the next one, so these three
        // records get 1, 2 and 3 in the order of writing.
        writeRecord(log, schema, Rec{0, 1, 50, 0, 0, {str("a"), u32(1)}});
        writeRecord(log, schema, Rec{3, 7, 40, 0, 0, {pv_value_t{}}});
        writeRecord(log, schema, Rec{0, 2, 90, 0, 0, {}});
    }
    // The sizes kept while writing are the reference; after the clear, the second start has to
    // work them out again from the file.
    FakeSchema::Stats before0 = schema.stats[0], before3 = schema.stats[3];
    schema.stats.clear();
    AuditLog log(schema, path.c_str());
    log.prepareFile();
    EXPECT_EQ(log.getNumRecords(), 3u);
    EXPECT_EQ(schema.stats[0].count, 2u);
    EXPECT_EQ(schema.stats[0].size, before0.size);
    EXPECT_EQ(schema.stats[0].oldest, 50);
    EXPECT_EQ(schema.stats[0].newest, 90);
    EXPECT_EQ(schema.stats[3].size, before3.size);
    // The list runs by time, not by number: record 2 with time 40 comes before record 1 with time
    // 50.
    EXPECT_EQ(walk(log), seqTimes({{2, 40}, {1, 50}, {3, 90}}));
}

// Each row damages a sound log of records 1..4 (times 10..40); the start
// must rebuild it into the records listed.
TEST_F(AuditTest, RecoveryCases) {
    writeLog(4);
    copyFile(path, dir + "/sound");
    struct {
        const char *what;
        // Each function gets the offsets of the four records in list order, so recs[0] is record 1
        // and recs[3] is record 4.
        void (*damage)(RawLog &, std::vector<uint32_t> &recs);
        Walk records;
        uint64_t lastSeq;
        uint32_t dropped;
    } cases[] = {
        {"one allocated block more than records",
         [](RawLog &raw, std::vector<uint32_t> &) { ASSERT_NE(raw.map.alloc(100, 0), nullptr); },
         seqTimes({{1, 10}, {2, 20}, {3, 30}, {4, 40}}), 4, 0},
        {"one record more than allocated blocks",
         [](RawLog &raw, std::vector<uint32_t> &recs) { raw.map.free(raw.map.pItsMap + recs[2]); },
         seqTimes({{1, 10}, {2, 20}, {4, 40}}), 4, 0},
        {"shuffled times",
         [](RawLog &raw, std::vector<uint32_t> &recs) {
             // Records 1 to 4 get the times 30, 10, 40 and 20, so the rebuilt list must run 2, 4,
             // 1, 3.
             const int64_t t[] = {30, 10, 40, 20};
             for (int i = 0; i < 4; ++i) {
                 store64(raw.body(recs[i]) + kAuditTimeAt, static_cast<uint64_t>(t[i]));
                 raw.reseal(recs[i]);
             }
             // An empty list over four allocated blocks can't be sound, which forces the rebuild.
             // The new times are sealed and need this extra damage.
             raw.hdr()->first = 0;
         },
         seqTimes({{2, 10}, {4, 20}, {1, 30}, {3, 40}}), 4, 0},
        {"equal times: the one found later comes first",
         [](RawLog &raw, std::vector<uint32_t> &recs) {
             // Record 4 now has the same time as record 3. The rebuild meets it later and puts it
             // ahead of record 3.
             store64(raw.body(recs[3]) + kAuditTimeAt, 30);
             raw.reseal(recs[3]);
             // The first record must have no predecessor, so this link is the damage that starts
             // the rebuild.
             raw.rec(recs[0])->prev = 99;
         },
         seqTimes({{1, 10}, {2, 20}, {4, 30}, {3, 30}}), 4, 0},
        {"a bad checksum drops the record",
         [](RawLog &raw, std::vector<uint32_t> &recs) {
             // One flipped bit without a new seal. The record is lost, but getDropped stays 0,
             // unlike in the rows below where a resealed record is refused for its contents.
             raw.body(recs[1])[kAuditCategoryAt] ^= 1;
             raw.hdr()->first = 0;
         },
         seqTimes({{1, 10}, {3, 30}, {4, 40}}), 4, 0},
        {"a deleted image is never copied",
         [](RawLog &raw, std::vector<uint32_t> &recs) {
             // A magic and length of 0 are what removeRecord leaves behind. Here the block is
             // still allocated and linked, as after a deletion that stopped halfway.
             raw.rec(recs[2])->magic = 0;
             raw.rec(recs[2])->length = 0;
             raw.hdr()->first = 0;
         },
         seqTimes({{1, 10}, {2, 20}, {4, 40}}), 4, 0},
        {"the header's sequence counter is behind a record",
         [](RawLog &raw, std::vector<uint32_t> &recs) {
             // The rebuild must raise the counter to the highest number it finds, here 77. With
             // the header's 2 kept, later records would get numbers that are already in use.
             store64(raw.body(recs[1]) + kAuditSeqAt, 77);
             raw.reseal(recs[1]);
             raw.hdr()->lastSeq = 2;
             raw.hdr()->first = 0;
         },
         seqTimes({{1, 10}, {77, 20}, {3, 30}, {4, 40}}), 77, 0},
        {"an item offset outside its record",
         [](RawLog &raw, std::vector<uint32_t> &recs) {
             // The first slot behind the fixed body holds the offset of the string. The seal is
             // valid, so the range check on the offset has to catch this one.
             store32(raw.body(recs[0]) + kAuditFixedBody, 0x7ffffff0);
             raw.reseal(recs[0]);
         },
         seqTimes({{2, 20}, {3, 30}, {4, 40}}), 4, 1},
        {"an unknown subsystem",
         [](RawLog &raw, std::vector<uint32_t> &recs) {
             // The schema has no subsystem 9. The record is intact but has no owner, so it is
             // dropped and counted.
             store32(raw.body(recs[3]) + kAuditSubsystemAt, 9);
             raw.reseal(recs[3]);
         },
         seqTimes({{1, 10}, {2, 20}, {3, 30}}), 4, 1},
        {"a broken block chain",
         [](RawLog &raw, std::vector<uint32_t> &) {
             // This breaks the heap's own header while all four records stay intact, so they must
             // be found without the heap's block chain.
             reinterpret_cast<CMemMapHeaderV1 *>(raw.map.pItsMap)->lastBlock = 4;
         },
         seqTimes({{1, 10}, {2, 20}, {3, 30}, {4, 40}}), 4, 0},
        {"a foreign audit magic over records",
         [](RawLog &raw, std::vector<uint32_t> &) { raw.hdr()->magic = 0x58585858; },
         seqTimes({{1, 10}, {2, 20}, {3, 30}, {4, 40}}), 4, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from the sound log again, so damage does not add up.
        copyFile(dir + "/sound", path);
        {
            RawLog raw(path);
            std::vector<uint32_t> recs;
            // The offsets are collected before the damage, since many rows break the very list
            // this loop follows.
            for (uint32_t off = raw.hdr()->first; off; off = raw.rec(off)->next)
                recs.push_back(off);
            ASSERT_EQ(recs.size(), 4u);
            c.damage(raw, recs);
        }
        AuditLog log(schema, path.c_str());
        log.prepareFile();
        EXPECT_EQ(walk(log), c.records);
        // The counter may exceed the highest number left: with record 4 dropped it stays 4, and
        // that number is not given out twice.
        EXPECT_EQ(log.getMapHdr()->lastSeq, c.lastSeq);
        EXPECT_EQ(log.getDropped(), c.dropped);
        EXPECT_EQ(log.getNumRecords(), c.records.size());
        EXPECT_EQ(log.checkLogOk(), 1);
        EXPECT_FALSE(exists(bak));
        // The moved offsets still reach each record's own text.
        for (uint32_t off = log.getMapHdr()->first; off;
             off = reinterpret_cast<RecHdr *>(log.record(off))->next)
            EXPECT_EQ(fieldText(log, off, 0), "rec");
    }
}

// The newest record fills the heap up to the end of the file (or to 4 bytes
// before it); a deletion of the older record is cut short after its unseal.
// The rebuild must keep the newest record: its image ends the mapping.
TEST_F(AuditTest, RecoveryKeepsTheRecordThatEndsTheFile) {
    // With 0 the image ends exactly at the end of the mapping, with 4 just before it. A scan whose
    // end condition is off by one step would miss the record in one of the two.
    for (uint32_t gap : {0u, 4u}) {
        SCOPED_TRACE(gap);
        std::filesystem::remove(path);
        uint32_t older = 0;
        std::string text;
        {
            AuditLog log(schema, path.c_str());
            log.prepareFile();
            // The older record exists to be damaged below, which makes the start rebuild.
            older = writeRecord(log, schema, Rec{0, 1, 10, 0, 0, {str("rec"), u32(1)}});
            CMemMapV1 *m = log.getMemMap();
            // The last block of the heap is the free remainder, and the next record is cut from
            // it.
            const uint32_t rest = reinterpret_cast<CMemMapHeaderV1 *>(m->pItsMap)->lastBlock;
            const uint32_t end = m->itsTotalSize;
            // Record header, common slots, two field slots, the string.
            const uint32_t item = end - gap - (rest + kAuditBlockHdr) - sizeof(RecHdr) -
                                  kAuditFixedBody - 2 * kAuditSlot;
            // The string's terminating null byte is part of the item, hence one character less.
            text.assign(item - 1, 'z');
            uint32_t newer =
                writeRecord(log, schema, Rec{0, 1, 20, 0, 0, {str(text.c_str()), u32(2)}});
            ASSERT_EQ(newer, rest + kAuditBlockHdr);
            // Confirms the size arithmetic above: if the record ended anywhere else, the test
            // would pass without touching the edge case.
            ASSERT_EQ(
                newer + sizeof(RecHdr) + reinterpret_cast<RecHdr *>(log.record(newer))->length,
                end - gap);
            // A larger file would leave space behind the record, and it would no longer end the
            // mapping.
            ASSERT_EQ(m->itsTotalSize, end) << "the log grew";
        }
        {
            RawLog raw(path);
            // The state between unsealing and unlinking: the older record is no longer valid but
            // still in the list and still allocated.
            raw.rec(older)->magic = 0;
            raw.rec(older)->length = 0;
        }
        AuditLog log(schema, path.c_str());
        log.prepareFile();
        EXPECT_EQ(walk(log), seqTimes({{2, 20}}));
        EXPECT_EQ(log.getDropped(), 0u);
        EXPECT_EQ(log.checkLogOk(), 1);
        uint32_t first = log.getMapHdr()->first;
        EXPECT_NE(first, 0u);
        // EXPECT_NE lets the test go on, and offset 0 is the start of the file, not a record.
        if (first != 0) {
            EXPECT_EQ(fieldText(log, first, 0), text);
        }
    }
}

TEST_F(AuditTest, ForeignFilesAreSetAside) {
    {
        std::ofstream out(path, std::ios::binary);
        // 8192 equal bytes are neither a heap nor a log. Nothing can be recovered from them, so
        // the file is renamed and an empty log takes its place.
        out << std::string(8192, 'q');
    }
    AuditLog log(schema, path.c_str());
    log.prepareFile();
    EXPECT_TRUE(exists(path + ".bad"));
    EXPECT_EQ(log.getMapHdr()->magic, kAuditMagic);
    EXPECT_EQ(log.getMapHdr()->first, 0u);
    EXPECT_EQ(log.getNumRecords(), 0u);
}

// An "AUDT" log of five records whose list breaks after the third.
TEST_F(AuditTest, ConvertsOldLogUpToABrokenLink) {
    const std::vector<pv_data_type_t> &types = schema.subsystems[0][1];
    const char *texts[] = {"one", "two", "three", "four", "five"};
    {
        RawLog raw(path);
        raw.hdr()->magic = kAuditOldMagic;
        raw.hdr()->lastSeq = 5;
        uint32_t prev = 0, third = 0;
        for (int i = 0; i < 5; ++i) {
            Rec r{0, 1, 100 + i, static_cast<uint64_t>(i + 1), 0, {str(texts[i]), u32(i)}};
            // The body is made twice. Its item offsets depend on where the record lies, which is
            // known after the allocation, so the first one, for offset 0, serves for its length
            // alone.
            uint32_t length = static_cast<uint32_t>(makeBody(r, types, 0).size());
            char *data = static_cast<char *>(raw.map.alloc(length + kAuditOldRecHdr, 1));
            ASSERT_NE(data, nullptr);
            uint32_t off = static_cast<uint32_t>(data - raw.map.pItsMap);
            // The old record header has its own size, so the body starts kAuditOldRecHdr behind
            // the block's data, and its items are addressed from there.
            std::string body = makeBody(r, types, off + kAuditOldRecHdr);
            memcpy(data + kAuditOldRecHdr, body.data(), body.size());
            // Links the record both ways: back to the one before and, from that one or from the
            // header for the first record, forward to this one.
            reinterpret_cast<OldRecHdr *>(data)->prev = prev;
            if (prev)
                reinterpret_cast<OldRecHdr *>(raw.map.pItsMap + prev)->next = off;
            else
                raw.hdr()->first = off;
            if (i == 2) third = off;
            prev = off;
        }
        // The link is broken after the list is complete. Records 4 and 5 are still in the file,
        // but the conversion follows the links and ends at the third.
        reinterpret_cast<OldRecHdr *>(raw.map.pItsMap + third)->next = 0x7ffffff0;
    }
    AuditLog log(schema, path.c_str());
    log.prepareFile();
    EXPECT_EQ(walk(log), seqTimes({{1, 100}, {2, 101}, {3, 102}}));
    EXPECT_EQ(log.getMapHdr()->magic, kAuditMagic);
    // The counter keeps the old header's 5 although the last record copied is 3, so the numbers of
    // the lost records are not used again.
    EXPECT_EQ(log.getMapHdr()->lastSeq, 5u);
    EXPECT_EQ(log.checkLogOk(), 1);
    EXPECT_FALSE(exists(bak));
    uint32_t off = log.getMapHdr()->first;
    for (int i = 0; i < 3; ++i, off = reinterpret_cast<RecHdr *>(log.record(off))->next)
        EXPECT_EQ(fieldText(log, off, 0), texts[i]);
    // The next start finds an ordinary sound log.
    AuditLog again(schema, path.c_str());
    // Converting twice would misread the new record headers as old ones; the new magic prevents
    // that.
    again.prepareFile();
    EXPECT_EQ(again.getNumRecords(), 3u);
}

TEST_F(AuditTest, LinkOrdersByTime) {
    AuditLog log(schema, path.c_str());
    log.prepareFile();
    const int64_t times[] = {5, 3, 5, 1, 9, 5};
    std::vector<uint32_t> recs;
    for (int64_t t : times) recs.push_back(writeRecord(log, schema, Rec{0, 2, t, 0, 0, {}}));
    // A new record goes behind those of equal time: the three with time 5 stay in the order
    // written, 1, 3, 6.
    EXPECT_EQ(walk(log), seqTimes({{4, 1}, {2, 3}, {1, 5}, {3, 5}, {6, 5}, {5, 9}}));
    // Relinked ahead of its equals, the last 5 goes first among them.
    log.unlinkRecord(recs[5]);
    // Unlinking leaves the record's block in place, so the same offset can be linked again. With
    // true, the record goes ahead of its equals.
    log.linkRecord(recs[5], true);
    EXPECT_EQ(walk(log), seqTimes({{4, 1}, {2, 3}, {6, 5}, {1, 5}, {3, 5}, {5, 9}}));
}

TEST_F(AuditTest, RemoveRecordKeepsTheLogSound) {
    AuditLog log(schema, path.c_str());
    log.prepareFile();
    std::vector<uint32_t> recs;
    for (int i = 0; i < 5; ++i)
        recs.push_back(writeRecord(log, schema, Rec{0, 1, i, 0, 0, {str("x"), u32(0)}}));
    // The records have equal contents except for time and number, so one block size holds for all
    // five.
    const uint32_t size = log.getMemMap()->getBlkSize(log.record(recs[0]));
    const uint32_t before = schema.stats[0].size;
    // The rows work on one log in turn. Between them they cover a record with two neighbours, one
    // at the head of the list and one at its tail, where the header's links change too.
    struct {
        const char *what;
        int index;
        Walk left;
    } cases[] = {
        {"a middle record", 2, seqTimes({{1, 0}, {2, 1}, {4, 3}, {5, 4}})},
        {"the oldest", 0, seqTimes({{2, 1}, {4, 3}, {5, 4}})},
        {"the newest", 4, seqTimes({{2, 1}, {4, 3}})},
    };
    int removed = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(log.removeRecord(recs[c.index]), size);
        ++removed;
        // The block is free by now, but its bytes are still mapped. The cleared header keeps a
        // later recovery from taking the old image for a record.
        const RecHdr *r = reinterpret_cast<const RecHdr *>(log.record(recs[c.index]));
        EXPECT_EQ(r->magic, 0u);
        EXPECT_EQ(r->length, 0u);
        EXPECT_EQ(walk(log), c.left);
        EXPECT_EQ(log.getNumRecords(), 5u - removed);
        // The subsystem's size shrinks by the block size that removeRecord returns.
        EXPECT_EQ(schema.stats[0].size, before - removed * size);
    }
    EXPECT_EQ(log.checkLogOk(), 1);
}

TEST_F(AuditTest, FailedRebuildLeavesTheLog) {
    writeLog(3);
    {
        RawLog raw(path);
        raw.hdr()->first = 0;
    }
    // Takes every byte of the damaged file for the comparison after the failure.
    std::ifstream in(path, std::ios::binary);
    std::string damaged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    struct Failing : AuditLog {
        using AuditLog::AuditLog;
        // The rebuild calls this with the number of records copied so far. The exception stands
        // for a failed allocation in the middle of the copy.
        void rebuildStep(uint32_t) override {
            throw RMOperErrorV1("test", __LINE__, __FILE__, "CMemMap::alloc", 0);
        }
    } log(schema, path.c_str());
    EXPECT_THROW(log.prepareFile(), RMOperErrorV1);
    std::ifstream again(path, std::ios::binary);
    std::string after((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
    // A rebuild reads the damaged log and writes to the copy alone. If it repaired anything in
    // place, a failure could cost records that were still readable.
    EXPECT_EQ(after, damaged);
    // The next start discards the partial copy and rebuilds again.
    AuditLog next(schema, path.c_str());
    next.prepareFile();
    EXPECT_EQ(next.getNumRecords(), 3u);
}

// A recovery of 10,000 records killed at random points: each next start
// must still find every record.
TEST_F(AuditTest, KilledRecoveryLosesNothing) {
    constexpr uint32_t kRecords = 10000;
    {
        AuditLog log(schema, path.c_str());
        log.prepareFile();
        // Three records in a row share a time, so the recovery also has to deal with many equal
        // times.
        for (uint32_t i = 0; i < kRecords; ++i)
            writeRecord(log, schema, Rec{0, 1, i / 3, 0, 0, {str("r"), u32(i)}});
        // One block more than there are records makes the log unsound, so a start has to rebuild
        // it.
        ASSERT_NE(log.getMemMap()->alloc(64, 1), nullptr);  // damaged: a block without record
    }
    struct Killed : AuditLog {
        Killed(AuditLogSchema &s, const char *p, uint32_t at) : AuditLog(s, p), itsAt(at) {}
        void rebuildStep(uint32_t copied) override {
            // SIGKILL can't be caught: no destructor or other cleanup runs, and the files stay as
            // they are at that moment.
            if (copied == itsAt) raise(SIGKILL);
        }
        uint32_t itsAt;
    };
    // The fixed seed gives the same kill points in every run, so a failure can be repeated.
    std::mt19937 random(20261227);
    // The two ends are always tested: right after the first record and right after the last, when
    // the copy is full but the start has not finished.
    std::vector<uint32_t> points = {1, kRecords};
    for (int i = 0; i < 4; ++i) points.push_back(1 + random() % kRecords);
    // The kills follow one another on the same files, so each start also meets what the previous
    // one left behind.
    for (uint32_t at : points) {
        SCOPED_TRACE(at);
        // The recovery runs in a child, so the signal ends that process and not the test.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Killed log(schema, path.c_str(), at);
            log.prepareFile();
            // Reached if the rebuild never comes to the kill point. The parent then sees a normal
            // exit and fails, and _exit keeps the child from running the rest of the test program.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The signal also proves that the log was still in need of a rebuild: one that an earlier
        // start had finished would not have reached the kill point.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    AuditLog log(schema, path.c_str());
    log.prepareFile();
    EXPECT_EQ(log.getNumRecords(), kRecords);
    // 10000 different numbers between 1 and 10000 mean that each is there; the record count above
    // rules out duplicates.
    std::set<uint64_t> seqs;
    for (const auto &[seq, time] : walk(log)) seqs.insert(seq);
    EXPECT_EQ(seqs.size(), kRecords);
    EXPECT_EQ(*seqs.begin(), 1u);
    EXPECT_EQ(*seqs.rbegin(), kRecords);
    EXPECT_EQ(log.checkLogOk(), 1);
}

TEST(AuditFixedPath, FirstStartMakesTheNodeLog) {
    FakeSchema schema;
    std::filesystem::create_directories("/var/pv/XK/run/mc/ZEL.AuditRM");
    {
        // Without a path, the log opens at AuditLog::kLogPath, whose directory has to exist first.
        AuditLog log(schema);
        log.prepareFile();
        EXPECT_EQ(log.getNumRecords(), 0u);
    }
    struct stat st;
    ASSERT_EQ(stat(AuditLog::kLogPath, &st), 0);
    EXPECT_EQ(st.st_size, 4096);
    // The node's log can be read and written by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace

namespace {

// One hour in microseconds, the unit of record times and thresholds.
constexpr int64_t kHour = 3600000000LL;

// Records of subsystems 0 and 3 interleaved: 0 at hours 1, 2, 4, 5 and 3
// at hours 3 and 6 (sequence numbers 1 to 6 in that time order).
class PruneTest : public AuditTest {
  protected:
    void SetUp() override {
        AuditTest::SetUp();
        log = std::make_unique<AuditLog>(schema, path.c_str());
        log->prepareFile();
        const uint32_t ss[] = {0, 0, 3, 0, 0, 3};
        for (int i = 0; i < 6; ++i) {
            // The values must fit the template: template 1 of subsystem 0 takes a string and a
            // number, template 7 of subsystem 3 a single value.
            Rec r = ss[i] == 0 ? Rec{0, 1, (i + 1) * kHour, 0, 0, {str("p"), u32(0)}}
                               : Rec{3, 7, (i + 1) * kHour, 0, 0, {pv_value_t{}}};
            writeRecord(*log, schema, r);
        }
        // The four records of subsystem 0 have equal contents, so a quarter of its total is the
        // size of one block.
        block0 = schema.stats[0].size / 4;
    }
    std::vector<uint64_t> seqs() {
        std::vector<uint64_t> out;
        for (const auto &[seq, time] : walk(*log)) out.push_back(seq);
        return out;
    }
    std::unique_ptr<AuditLog> log;
    uint32_t block0 = 0;
};

TEST_F(PruneTest, ByTime) {
    // The rows prune one log in turn, and the threshold is inclusive. With two hours, the records
    // of hours 1 and 2 go; the run passes over hour 3, which belongs to subsystem 3, and stops at
    // hour 4. That is the stop time: the oldest record kept in this subsystem.
    struct {
        const char *what;
        int64_t threshold;
        uint32_t removed;
        bool stopped;
        int64_t stopTime;
        std::vector<uint64_t> left;
    } cases[] = {
        {"nothing old enough", kHour - 1, 0, true, kHour, {1, 2, 3, 4, 5, 6}},
        {"exactly two hours old", 2 * kHour, 2, true, 4 * kHour, {3, 4, 5, 6}},
        {"everything", 10 * kHour, 2, false, 0, {3, 6}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint32_t> seen;
        // The callback gets the offset of each removed record, so it must run exactly as often as
        // the count says.
        AuditLog::Pruned p =
            log->deleteSSRecordsByTime(0, c.threshold, [&](uint32_t off) { seen.push_back(off); });
        EXPECT_EQ(p.removed, c.removed);
        EXPECT_EQ(seen.size(), c.removed);
        EXPECT_EQ(p.stopped, c.stopped);
        // The last row runs to the end of the list without meeting a record to keep, so there is
        // no stop time to compare.
        if (c.stopped) {
            EXPECT_EQ(p.stopTime, c.stopTime);
        }
        EXPECT_EQ(seqs(), c.left);
    }
    EXPECT_EQ(schema.stats[0].count, 0u);
    EXPECT_EQ(schema.stats[3].count, 2u);
    EXPECT_EQ(log->checkLogOk(), 1);
}

TEST_F(PruneTest, BySize) {
    // Whole records go, oldest first, until their blocks add up to the bytes asked for. One byte
    // more than a block therefore takes two records, here 4 and 5, and a request of 0 still takes
    // one.
    struct {
        const char *what;
        int64_t bytes;
        uint32_t removed;
        std::vector<uint64_t> left;
    } cases[] = {
        {"less than the oldest block", 1, 1, {2, 3, 4, 5, 6}},
        {"nothing asked still removes one", 0, 1, {3, 4, 5, 6}},
        {"more than one block", int64_t{block0} + 1, 2, {3, 6}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(log->deleteSSRecordsBySize(0, c.bytes).removed, c.removed);
        EXPECT_EQ(seqs(), c.left);
    }
    EXPECT_EQ(log->deleteSSRecordsBySize(0, 100).removed, 0u);  // none left
    // A negative size behaves like 0 and removes the oldest record, number 3.
    EXPECT_EQ(log->deleteSSRecordsBySize(3, -5).removed, 1u);
    EXPECT_EQ(seqs(), std::vector<uint64_t>{6});
}

// The log lock is shared for readers and exclusive for a writer.
TEST_F(AuditTest, LogLock) {
    AuditLog log(schema, path.c_str());
    log.rdlock_log();
    // A second read lock by the same thread would hang here if readers shut each other out. Each
    // lock needs its own unlock before a writer can enter.
    log.rdlock_log();
    log.unlock_log();
    log.unlock_log();
    std::atomic<bool> released{false};
    log.wrlock_log();
    // The main thread holds the write lock when this thread starts, so the thread can't get past
    // its own lock call before the release.
    std::thread writer([&] {
        log.wrlock_log();
        EXPECT_TRUE(released.load());
        log.unlock_log();
    });
    // Set before the unlock: in the other order, the writer could enter first and still read
    // false.
    released = true;
    log.unlock_log();
    writer.join();
}

}  // namespace
