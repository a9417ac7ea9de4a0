// The library's interface over fixture files served by FakeSystem.
#include <gtest/gtest.h>
#include <pv/metrics.h>
#include <unistd.h>
#include <utmp.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_system.h"
#include "fixtures.h"

namespace {

// These paths are keys into the fake's files and its open counts, so they must match the library's
// spelling exactly.
const char kStat[] = "/proc/stat";
const char kVmstat[] = "/proc/vmstat";
const char kUtmp[] = "/var/run/utmp";
const char kLoadavg[] = "/proc/loadavg";
const char kNetdev[] = "/proc/net/dev";

// A data-group vector that owns its buffers.
struct Groups {
    // v holds pointers into these buffers; a copied Groups would still point into the original.
    std::vector<unsigned char> bufs[MT_NUM_DATAGROUPS];
    void *v[MT_NUM_DATAGROUPS] = {};
    Groups() {
        for (int g = 0; g < MT_NUM_DATAGROUPS; ++g) {
            // Filled with 0xee and not zero, so that a field the library fails to write does not
            // pass for a genuine 0.
            bufs[g].assign(size_t(mt_get_datagroup_size(g)), 0xee);
            v[g] = bufs[g].data();
        }
    }
    // Hands back the library's own result: 0 for groups 0 to 2, 3 for the load averages, -1 on
    // failure.
    int fill(int g) { return mt_get_datagroup(g, v); }
};

class Metrics : public ::testing::Test {
  protected:
    // The members are built before SetUp runs, so Groups asks for the group sizes before mt_init;
    // the size query has to work that early.
    void SetUp() override { mt_init(); }
    FakeSystem sys;
    Groups g;
};

TEST_F(Metrics, GroupSizesAndGroupsOutOfRange) {
    // Group 2 takes 12 bytes: a 4-byte user count followed at once by an 8-byte boot time. Group 3
    // is three doubles, 24 bytes. A group number outside 0 to 3 has size 0.
    const int sizes[][2] = {{0, 64}, {1, 64}, {2, 12}, {3, 24}, {4, 0}, {-1, 0}};
    for (const auto &s : sizes) EXPECT_EQ(mt_get_datagroup_size(s[0]), s[1]) << s[0];
    EXPECT_EQ(mt_get_datagroup(4, g.v), -1);
    EXPECT_EQ(mt_get_datagroup(-1, g.v), -1);
    // A valid group number with no buffer behind it must be refused, not written through.
    void *empty[MT_NUM_DATAGROUPS] = {};
    EXPECT_EQ(mt_get_datagroup(0, empty), -1);
    // An accessor over a group the caller did not allocate reads nothing.
    EXPECT_EQ(mt_get_total_ram(empty), 0u);
    EXPECT_EQ(mt_get_num_users(nullptr), 0u);
}

TEST_F(Metrics, MemoryInBytesWithTheMemoryUnitApplied) {
    // 3,000,000 units of 4 KB: 12.288e9 bytes, more than 32 bits hold.
    sys.info.totalram = 3000000;
    sys.info.freeram = 1000000;
    sys.info.totalswap = 500000;
    sys.info.freeswap = 250000;
    sys.info.mem_unit = 4096;
    ASSERT_EQ(g.fill(0), 0);
    const int64_t page = sysconf(_SC_PAGESIZE);
    // The ull suffix makes the expected product 64 bits wide. With 4096-byte pages the page counts
    // below come back to the unit counts, 3,000,000 and 1,000,000.
    EXPECT_EQ(mt_get_total_ram(g.v), 3000000ull * 4096);
    EXPECT_EQ(mt_get_total_pages(g.v), 3000000ll * 4096 / page);
    EXPECT_EQ(mt_get_free_pages(g.v), 1000000ll * 4096 / page);
    EXPECT_EQ(mt_get_total_swap(g.v), 500000ll * 4096 / page);
    EXPECT_EQ(mt_get_free_swap(g.v), 250000ll * 4096 / page);

    // The buffer still holds the earlier figures, so only the return value tells the caller that
    // this fill failed.
    sys.sysinfo_rc = -1;
    EXPECT_EQ(g.fill(0), -1);
}

TEST_F(Metrics, ProcessorTimesAndPagingFromStat) {
    // The values differ so that swapped columns show up: the line's order is user, nice, system,
    // idle, while the checks go by field. The fifth column and the cpu0 line must not affect the
    // totals.
    sys.files[kStat] = "cpu  10 20 30 40 50\ncpu0 1 1 1 1\npage 5 6\nswap 7 8\n";
    // The figures differ from those in stat, so a count taken from the wrong file would be seen.
    sys.files[kVmstat] = "pgpgin 100\npgpgout 200\npswpin 300\npswpout 400\n";
    ASSERT_EQ(g.fill(1), 0);
    mt_cpu_times t;
    mt_get_total_cputimes(g.v, &t);
    EXPECT_EQ(t.idle, 40);
    EXPECT_EQ(t.user, 10);
    EXPECT_EQ(t.system, 30);
    EXPECT_EQ(t.nice, 20);
    EXPECT_EQ(mt_get_pagein_count(g.v), 5);
    EXPECT_EQ(mt_get_pageout_count(g.v), 6);
    EXPECT_EQ(mt_get_pgsp_pagein_count(g.v), 7);
    EXPECT_EQ(mt_get_pgsp_pageout_count(g.v), 8);
    EXPECT_EQ(sys.opens[kVmstat], 0) << "vmstat is read only for what stat lacks";
}

TEST_F(Metrics, PagingFromVmstatWhenStatHasNoPageOrSwapLine) {
    sys.files[kStat] = "cpu 1 2 3 4\n";
    // With 4096-byte pages, 40960 KiB is 10240 pages and 81920 KiB is 20480. The swap counts are
    // pages already and pass through unchanged.
    sys.files[kVmstat] = "pgpgin 40960\npgpgout 81920\npswpin 300\npswpout 400\n";
    ASSERT_EQ(g.fill(1), 0);
    const int64_t page = sysconf(_SC_PAGESIZE);
    EXPECT_EQ(mt_get_pagein_count(g.v), 40960 * 1024 / page) << "KiB become pages";
    EXPECT_EQ(mt_get_pageout_count(g.v), 81920 * 1024 / page);
    EXPECT_EQ(mt_get_pgsp_pagein_count(g.v), 300);
    EXPECT_EQ(mt_get_pgsp_pageout_count(g.v), 400);

    // Without vmstat the counts are 0 and the group still fills.
    sys.files.erase(kVmstat);
    // Drops any stream the library holds, so the next fill has to open the files again and finds
    // vmstat gone. That fill also works without another mt_init.
    mt_term();
    ASSERT_EQ(g.fill(1), 0);
    EXPECT_EQ(mt_get_pagein_count(g.v), 0);
    mt_cpu_times t;
    mt_get_total_cputimes(g.v, &t);
    EXPECT_EQ(t.user, 1);
}

TEST_F(Metrics, StatStaysOpenAndIsReadAfreshEachTime) {
    sys.files[kStat] = "cpu 1 2 3 4\npage 0 0\nswap 0 0\n";
    // Seven bytes end the first piece at "cpu 1 2", in the middle of the line, so the pieces must
    // be joined before parsing.
    sys.chunk = 7;       // /proc hands out a file in pieces
    sys.interrupts = 1;  // and a read may be interrupted
    ASSERT_EQ(g.fill(1), 0);
    // The new text must be seen through the stream that is already open: the open count below
    // stays at 1.
    sys.files[kStat] = "cpu 100 2 3 4\npage 0 0\nswap 0 0\n";
    ASSERT_EQ(g.fill(1), 0);
    mt_cpu_times t;
    mt_get_total_cputimes(g.v, &t);
    EXPECT_EQ(t.user, 100);
    EXPECT_EQ(sys.opens[kStat], 1);
    // Stat has both the page and the swap line here, so vmstat is not opened and one stream
    // remains.
    EXPECT_EQ(sys.open_files(), 1);

    mt_term();
    EXPECT_EQ(sys.open_files(), 0);
    // A fill after mt_term opens the file once more, which takes the count to 2.
    ASSERT_EQ(g.fill(1), 0);
    EXPECT_EQ(sys.opens[kStat], 2);

    sys.files.erase(kStat);  // the open stream now fails to read
    // Asked twice, because the first failure must not leave a state in which the next call
    // succeeds with old data.
    EXPECT_EQ(g.fill(1), -1);
    EXPECT_EQ(g.fill(1), -1);
}

TEST_F(Metrics, UsersAndBootTimeFromUtmpAcrossChunks) {
    // 20 records span two 16-record chunks; short reads split records too.
    std::vector<struct utmp> recs;
    // An early boot record that the one at the end must override.
    recs.push_back(utmp_record(BOOT_TIME, "reboot", 1000));
    // Multiples of 3 from 0 to 17 give six dead records, the other twelve are users. With the two
    // boot records that makes 20 in all.
    for (int i = 0; i < 18; ++i)
        recs.push_back(utmp_record(i % 3 ? USER_PROCESS : DEAD_PROCESS, "u", i));
    recs.push_back(utmp_record(BOOT_TIME, "reboot", 1700000000));
    // The trailing 7 bytes are less than a record and must be ignored, not counted or treated as
    // an error.
    sys.files[kUtmp] = utmp_file(recs) + "partial";
    // This btime is a decoy: a boot record in utmp takes precedence over it.
    sys.files[kStat] = "cpu 1 2 3 4\nbtime 5\n";
    // Where a record is 384 bytes, a 1000-byte read ends 232 bytes into the third one, so a record
    // has to be pieced together from two reads.
    sys.chunk = 1000;
    ASSERT_EQ(g.fill(2), 0);
    EXPECT_EQ(mt_get_num_users(g.v), 12u);
    int64_t boot;
    // The boot time sits at offset 4, right after the user count, which is not aligned for 8
    // bytes; hence a copy and not a pointer cast.
    memcpy(&boot, g.bufs[2].data() + 4, 8);
    EXPECT_EQ(boot, 1700000000);
    EXPECT_EQ(mt_get_boottime(), 1700000000);
    EXPECT_EQ(sys.open_files(), 0);
}

TEST_F(Metrics, BootTimeFallsBackToStatBtime) {
    sys.files[kStat] = "cpu 1 2 3 4\nbtime 1798353425\n";
    // utmp without a boot record
    sys.files[kUtmp] = utmp_file({utmp_record(USER_PROCESS, "ann", 1)});
    // Asked before any group is filled, so the function finds the time by itself and does not
    // depend on fill(2).
    EXPECT_EQ(mt_get_boottime(), 1798353425);
    ASSERT_EQ(g.fill(2), 0);
    EXPECT_EQ(mt_get_num_users(g.v), 1u);
    int64_t boot;
    memcpy(&boot, g.bufs[2].data() + 4, 8);
    EXPECT_EQ(boot, 1798353425);

    // no utmp at all: the group fails, the boot time does not
    sys.files.erase(kUtmp);
    EXPECT_EQ(g.fill(2), -1);
    EXPECT_EQ(mt_get_boottime(), 1798353425);

    // btime holds while the system runs: it is read once per library state
    sys.files[kStat] = "cpu 1 2 3 4\n";
    // Neither file can supply the time any more, so this answer comes from the value the library
    // kept.
    EXPECT_EQ(mt_get_boottime(), 1798353425);
    // Ends the library state and the kept boot time with it, after which the same question gives
    // -1.
    mt_term();
    EXPECT_EQ(mt_get_boottime(), -1) << "nothing to tell it from";
}

TEST_F(Metrics, LoadAverages) {
    sys.files[kLoadavg] = "0.52 1.58 2.59 1/467 12345\n";
    // This group reports success as 3, not 0.
    ASSERT_EQ(g.fill(3), 3);
    EXPECT_DOUBLE_EQ(mt_get_load_avg_1(g.v), 0.52);
    EXPECT_DOUBLE_EQ(mt_get_load_avg_5(g.v), 1.58);
    EXPECT_DOUBLE_EQ(mt_get_load_avg_15(g.v), 2.59);
    EXPECT_EQ(sys.open_files(), 0);
    // One good number is not enough: if the second cannot be read, the whole group fails.
    sys.files[kLoadavg] = "0.52 garbage\n";
    EXPECT_EQ(g.fill(3), -1);
    sys.files.erase(kLoadavg);
    EXPECT_EQ(g.fill(3), -1);
}

// Interface statistics --------------------------------------------------

class Netdev : public Metrics {
  protected:
    // Replaces the file's contents only. The library goes on using the copy it has until a second
    // has passed on the fake clock or mt_term is called.
    void serve(const std::string &lines) { sys.files[kNetdev] = netdev_header() + lines; }
    // Every interface's record, by a full listing.
    std::vector<mt_nddstat_t> list() {
        int n = -1;
        // EXPECT is used throughout because the ASSERT macros return without a value and cannot
        // stand in a function that returns one.
        EXPECT_EQ(mt_get_num_nddstats(&n), 0);
        // The spare record keeps the array non-empty even with no interfaces; it is cut off again
        // before the return.
        std::vector<mt_nddstat_t> recs(size_t(n) + 1);
        int count = -1;
        EXPECT_EQ(mt_get_nddstats(recs.data(), int(recs.size()), &count), 0);
        EXPECT_EQ(count, n);
        recs.resize(size_t(count));
        return recs;
    }
    mt_if_handle_t handle_of(const std::string &name) {
        for (const mt_nddstat_t &r : list())
            if (name == r.name) return r.handle;
        ADD_FAILURE() << "no interface " << name;
        // 0 is not a valid handle: mt_get_nddstat answers -1 to it.
        return 0;
    }
    // The fake clock counts microseconds. Exactly 1,000,000 is enough for the next call to read
    // the file again.
    void next_second() { sys.now_us += 1000000; }
};

TEST_F(Netdev, EveryColumnGoesToItsCounter) {
    // Most values are simply the column's position, so a misplaced counter names its source. The
    // two byte counters are above 32 bits, which would expose a narrowing on the way.
    serve(netdev_line(
        "eth0", {5000000000LL, 2, 3, 4, 5, 6, 7, 8, 9000000000LL, 10, 11, 12, 13, 14, 15, 16}));
    std::vector<mt_nddstat_t> recs = list();
    ASSERT_EQ(recs.size(), 1u);
    const mt_nddstat_t &r = recs[0];
    EXPECT_STREQ(mt_get_nddstat_name(recs.data(), 0), "eth0");
    EXPECT_NE(mt_get_nddstat_handle(recs.data(), 0), 0u);
    EXPECT_EQ(mt_get_nddstat_ibytes(&r), 5000000000LL);
    EXPECT_EQ(mt_get_nddstat_ipackets(&r), 2);
    EXPECT_EQ(mt_get_nddstat_ierrors(&r), 3);
    EXPECT_EQ(mt_get_nddstat_ipackets_drop(&r), 4);
    EXPECT_EQ(mt_get_nddstat_obytes(&r), 9000000000LL);
    EXPECT_EQ(mt_get_nddstat_opackets(&r), 10);
    EXPECT_EQ(mt_get_nddstat_oerrors(&r), 11);
    EXPECT_EQ(mt_get_nddstat_opackets_drop(&r), 12);
    EXPECT_EQ(r.ofifo_errors, 13);
    // No column feeds this counter, so it is expected to be 0.
    EXPECT_EQ(mt_get_nddstat_xmitque_ovf(&r), 0);
}

TEST_F(Netdev, Eth1AndEth10AreToldApartInEitherOrder) {
    const std::string eth1 = netdev_seq("eth1", 100), eth10 = netdev_seq("eth10", 1000);
    // "eth1" is a prefix of "eth10", so a match on the beginning of a name would pick whichever
    // line comes first. Running both orders rules that out.
    for (const std::string &lines : {eth1 + eth10, eth10 + eth1}) {
        SCOPED_TRACE(lines);
        // The fake clock stands still between the rounds; without this the second would be served
        // the first one's copy.
        mt_term();
        serve(lines);
        mt_if_handle_t h1 = 0, h10 = 0;
        std::vector<mt_nddstat_t> recs(4);
        int count = 0;
        ASSERT_EQ(mt_get_nddstats(recs.data(), 4, &count), 0);
        ASSERT_EQ(count, 2);
        // The conditional chooses which variable is assigned: the record named "eth1" sets h1, the
        // other sets h10.
        for (int i = 0; i < 2; ++i)
            (std::string(recs[size_t(i)].name) == "eth1" ? h1 : h10) = recs[size_t(i)].handle;
        ASSERT_NE(h1, h10);
        mt_nddstat_t r;
        ASSERT_EQ(mt_get_nddstat(&r, h1), 0);
        EXPECT_STREQ(r.name, "eth1");
        EXPECT_EQ(r.ibytes, 100);
        ASSERT_EQ(mt_get_nddstat(&r, h10), 0);
        EXPECT_STREQ(r.name, "eth10");
        EXPECT_EQ(r.ibytes, 1000);
    }
}

TEST_F(Netdev, MaximumBoundsTheRecordsNotTheCount) {
    serve(netdev_seq("lo", 0) + netdev_seq("eth0", 10) + netdev_seq("eth1", 20));
    int count = -1;
    // A null array with a maximum of 0 is a valid way to ask for the count alone.
    EXPECT_EQ(mt_get_nddstats(nullptr, 0, &count), 0);
    EXPECT_EQ(count, 3);
    std::vector<mt_nddstat_t> recs(3);
    // The byte pattern marks records the library leaves alone; the third must still hold it after
    // a call limited to two.
    memset(recs.data(), 0x5a, sizeof(mt_nddstat_t) * 3);
    ASSERT_EQ(mt_get_nddstats(recs.data(), 2, &count), 0);
    EXPECT_EQ(count, 3);
    EXPECT_STREQ(recs[0].name, "lo");
    EXPECT_STREQ(recs[1].name, "eth0");
    EXPECT_EQ(recs[1].ibytes, 10);
    EXPECT_EQ(recs[2].ibytes, 0x5a5a5a5a5a5a5a5aLL) << "past the maximum nothing is written";
}

TEST_F(Netdev, OneCopyServesEveryCallWithinASecond) {
    serve(netdev_seq("lo", 0) + netdev_seq("eth0", 10));
    mt_if_handle_t h = handle_of("eth0");
    for (int i = 0; i < 100; ++i) {
        mt_nddstat_t r;
        ASSERT_EQ(mt_get_nddstat(&r, h), 0);
    }
    int n;
    ASSERT_EQ(mt_get_num_nddstats(&n), 0);
    // The listing in handle_of, the hundred lookups and the count all shared one opening of the
    // file.
    EXPECT_EQ(sys.opens[kNetdev], 1);

    // Changes within the second are not seen; after it they are.
    serve(netdev_seq("lo", 0) + netdev_seq("eth0", 77));
    // The last microsecond at which the copy still holds; one more makes it a full second old and
    // forces a new read.
    sys.now_us += 999999;
    mt_nddstat_t r;
    ASSERT_EQ(mt_get_nddstat(&r, h), 0);
    EXPECT_EQ(r.ibytes, 10);
    sys.now_us += 1;
    ASSERT_EQ(mt_get_nddstat(&r, h), 0);
    EXPECT_EQ(r.ibytes, 77);
    EXPECT_EQ(sys.opens[kNetdev], 2);
    // Unlike /proc/stat, this file is closed again after each copy.
    EXPECT_EQ(sys.open_files(), 0);
}

TEST_F(Netdev, AFileInShortPiecesIsReadWhole) {
    // 60 interfaces: well past the first buffer, and past one read.
    std::string lines;
    for (int i = 0; i < 60; ++i) lines += netdev_seq("veth" + std::to_string(i), i * 100);
    serve(lines);
    sys.chunk = 500;
    sys.interrupts = 3;
    std::vector<mt_nddstat_t> recs = list();
    ASSERT_EQ(recs.size(), 60u);
    EXPECT_STREQ(recs[59].name, "veth59");
    // Interface 59 has base 5900, and transmit packets is the column at index 9, which gives 5909.
    EXPECT_EQ(recs[59].opackets, 5900 + 9);
}

TEST_F(Netdev, AVanishedInterfaceLeavesTheRecordAlone) {
    serve(netdev_seq("lo", 0) + netdev_seq("eth1", 10));
    mt_if_handle_t h = handle_of("eth1");
    // The replacement's name begins with the lost one's, so a prefix match would wrongly fill the
    // record from eth10.
    serve(netdev_seq("lo", 0) + netdev_seq("eth10", 10));
    next_second();
    mt_nddstat_t r, before;
    memset(&r, 0x33, sizeof r);
    before = r;
    // The call answers 0 even though the interface is gone. A caller can tell only from the record
    // being unchanged, so it has to set the record to a known state first.
    EXPECT_EQ(mt_get_nddstat(&r, h), 0);
    EXPECT_EQ(memcmp(&r, &before, sizeof r), 0);
}

TEST_F(Netdev, HandlesLastForOneNameUntilTerm) {
    const std::string long_name(40, 'n');
    serve(netdev_seq("lo", 0) + netdev_seq("eth0", 10) + netdev_seq(long_name, 20));
    mt_if_handle_t lo = handle_of("lo"), eth0 = handle_of("eth0");
    // The listing gives the cut name, so the search must use the 31-byte form; the full 40
    // characters would match no record.
    mt_if_handle_t lng = handle_of(long_name.substr(0, 31));
    next_second();
    // Same names, same handles, whatever the order; a long name is cut to
    // 31 bytes and keeps its one entry.
    serve(netdev_seq(long_name, 20) + netdev_seq("eth0", 10) + netdev_seq("lo", 0));
    EXPECT_EQ(handle_of("lo"), lo);
    EXPECT_EQ(handle_of("eth0"), eth0);
    EXPECT_EQ(handle_of(long_name.substr(0, 31)), lng);

    mt_nddstat_t r;
    EXPECT_EQ(mt_get_nddstat(&r, 0), -1);
    EXPECT_EQ(mt_get_nddstat(&r, 0x4000000000000001ull), -1) << "a handle never issued";

    mt_term();
    EXPECT_EQ(mt_get_nddstat(&r, eth0), -1) << "a handle from before mt_term";
    mt_if_handle_t again = handle_of("eth0");
    // The new handle differs from the old one, so a handle kept across mt_term cannot come to mean
    // an interface again by accident.
    EXPECT_NE(again, eth0);
    EXPECT_EQ(mt_get_nddstat(&r, again), 0);
    EXPECT_EQ(r.ibytes, 10);
}

TEST_F(Netdev, UnreadableFileAndLinesWithoutColon) {
    int n = -1;
    mt_nddstat_t r;
    // No file has been served yet, so there is nothing to read.
    EXPECT_EQ(mt_get_num_nddstats(&n), -1);
    EXPECT_EQ(mt_get_nddstats(&r, 1, &n), -1);
    EXPECT_EQ(n, 0);

    // The clock has not moved, yet the new file is seen: a failed read is not kept for the second
    // as a good copy is.
    serve(netdev_seq("eth0", 10) + "  broken line\n");
    // The listing as a whole fails, but records parsed before the bad line are already in the
    // caller's array.
    EXPECT_EQ(mt_get_nddstats(&r, 1, &n), -1);
    mt_if_handle_t h = r.handle;  // written before the broken line was met
    EXPECT_STREQ(r.name, "eth0");
    EXPECT_EQ(mt_get_nddstat(&r, h), 0) << "found before the broken line";

    serve(netdev_seq("lo", 0) + "  broken line\n" + netdev_seq("eth0", 10));
    // The previous copy was read successfully, so it must age before the new contents count.
    next_second();
    // Now the bad line comes before eth0, so the search meets it first and fails. This is not the
    // 0 of a vanished interface.
    EXPECT_EQ(mt_get_nddstat(&r, h), -1);
}

}  // namespace
