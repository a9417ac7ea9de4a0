// Each data group and the interface statistics against the host's own files,
// read directly around the library's call. Counters only grow, so a value
// the library read lies between the two direct readings.
#include <gtest/gtest.h>
#include <pv/metrics.h>
#include <sys/sysinfo.h>
#include <unistd.h>
#include <utmp.h>

#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "metrics_sys.h"

namespace {

// A file that cannot be opened comes back as an empty string, the same as an empty file. Callers
// that must tell the two apart check separately, as UsersAndBootTime does with access().
std::string slurp(const char *path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The numbers after the first token of the first line that starts with key.
std::vector<int64_t> line_values(const std::string &text, const std::string &key) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string first;
        ls >> first;
        // The whole first token must match, so key "cpu" takes the summary line and skips "cpu0",
        // whose counters cover one processor.
        if (first != key) continue;
        std::vector<int64_t> v;
        // Extraction stops at the first token that is not a number: "btime 5" gives {5}.
        int64_t x;
        while (ls >> x) v.push_back(x);
        return v;
    }
    // An absent key and a key with no numbers look alike here. Callers that index the result check
    // its size first or use at(), which throws and so fails the test.
    return {};
}

struct Live : ::testing::Test {
    void SetUp() override {
        // This fixture reads the real host, so any substitute system set by another test is
        // dropped first. mt_term then discards what the library keeps between calls, such as an
        // open /proc/stat or an interface copy, before mt_init starts it again.
        mti_set_sys(nullptr);
        mt_term();
        mt_init();
        for (int g = 0; g < MT_NUM_DATAGROUPS; ++g) {
            // The library states each group's size, so the buffers follow its layout. v points
            // into bufs, so a buffer must not be resized after this loop.
            bufs[g].assign(size_t(mt_get_datagroup_size(g)), 0);
            v[g] = bufs[g].data();
        }
    }
    void TearDown() override { mt_term(); }
    std::vector<unsigned char> bufs[MT_NUM_DATAGROUPS];
    void *v[MT_NUM_DATAGROUPS];
};

TEST_F(Live, MemoryMatchesSysinfo) {
    struct sysinfo si;
    ASSERT_EQ(sysinfo(&si), 0);
    ASSERT_EQ(mt_get_datagroup(0, v), 0);
    // A mem_unit of 0 is taken as 1, meaning the figures are already bytes; multiplying by 0 would
    // make every expected total 0.
    uint64_t unit = si.mem_unit ? si.mem_unit : 1;
    EXPECT_EQ(mt_get_total_ram(v), uint64_t(si.totalram) * unit);
    // The widening to 64 bits comes before the multiplication, since totalram is an unsigned long
    // and the product in bytes can exceed 32 bits.
    EXPECT_EQ(mt_get_total_pages(v), int64_t(uint64_t(si.totalram) * unit / sysconf(_SC_PAGESIZE)));
    EXPECT_EQ(mt_get_total_swap(v), int64_t(uint64_t(si.totalswap) * unit / sysconf(_SC_PAGESIZE)));
    // Free memory and swap move between the direct call and the library's, so they are only
    // bounded by their totals and not compared for equality.
    EXPECT_LE(mt_get_free_pages(v), mt_get_total_pages(v));
    EXPECT_LE(mt_get_free_swap(v), mt_get_total_swap(v));
}

TEST_F(Live, ProcessorTimesAndPagingLieBetweenDirectReads) {
    // Both files are read before the call and both again after it; moving either read across the
    // call would break the bounds checked below.
    std::string s0 = slurp("/proc/stat"), vm0 = slurp("/proc/vmstat");
    ASSERT_EQ(mt_get_datagroup(1, v), 0);
    std::string s1 = slurp("/proc/stat"), vm1 = slurp("/proc/vmstat");
    std::vector<int64_t> a = line_values(s0, "cpu"), b = line_values(s1, "cpu");
    ASSERT_GE(a.size(), 4u);
    mt_cpu_times t;
    mt_get_total_cputimes(v, &t);
    // Arranged in the column order of the cpu line (user, nice, system, idle), so index i means
    // the same counter in a, got and b.
    const int64_t got[] = {t.user, t.nice, t.system, t.idle};
    for (int i = 0; i < 4; ++i) {
        EXPECT_LE(a[size_t(i)], got[i]) << "column " << i;
        EXPECT_LE(got[i], b[size_t(i)]) << "column " << i;
    }
    // Where /proc/stat has its own page line, the library takes paging from there, and a
    // comparison with /proc/vmstat would test the wrong source.
    bool page_line = !line_values(s0, "page").empty();
    if (!page_line) {
        const char *keys[] = {"pgpgin", "pgpgout", "pswpin", "pswpout"};
        const int64_t vals[] = {mt_get_pagein_count(v), mt_get_pageout_count(v),
                                mt_get_pgsp_pagein_count(v), mt_get_pgsp_pageout_count(v)};
        // pgpgin and pgpgout count KiB, reported in pages.
        const int64_t kib_per_page = sysconf(_SC_PAGESIZE) / 1024;
        for (int i = 0; i < 4; ++i) {
            // The swap counters are in pages already and are divided by 1. With 4096-byte pages
            // the first two are divided by 4, so 40963 KiB gives 10240 pages. Rounding down keeps
            // the order of the three readings, so the bounds still hold.
            const int64_t unit = i < 2 ? kib_per_page : 1;
            EXPECT_LE(line_values(vm0, keys[i]).at(0) / unit, vals[i]) << keys[i];
            EXPECT_LE(vals[i], line_values(vm1, keys[i]).at(0) / unit) << keys[i];
        }
    }
}

TEST_F(Live, UsersAndBootTime) {
    std::vector<int64_t> btime = line_values(slurp("/proc/stat"), "btime");
    ASSERT_EQ(btime.size(), 1u);
    uint32_t users = 0;
    int64_t boot = -1;
    std::string raw = slurp("/var/run/utmp");
    // slurp cannot report a failed open, so readability is asked for on its own; it decides the
    // return value expected from group 2.
    bool readable = access("/var/run/utmp", R_OK) == 0;
    // Only whole records are taken; bytes left over at the end are ignored.
    for (size_t off = 0; off + sizeof(struct utmp) <= raw.size(); off += sizeof(struct utmp)) {
        struct utmp u;
        // Copied out because a record's offset in the string need not suit the alignment of struct
        // utmp.
        memcpy(&u, raw.data() + off, sizeof u);
        if (u.ut_type == USER_PROCESS && u.ut_user[0]) ++users;
        // A later boot record replaces an earlier one, so the last in the file counts.
        if (u.ut_type == BOOT_TIME) boot = u.ut_tv.tv_sec;
    }
    if (boot < 0) boot = btime[0];
    // Without a readable utmp the group fails, but the expected values stay defined: users is 0
    // and boot comes from btime.
    EXPECT_EQ(mt_get_datagroup(2, v), readable ? 0 : -1);
    EXPECT_EQ(mt_get_num_users(v), users);
    EXPECT_EQ(mt_get_boottime(), boot);
    EXPECT_GT(boot, 0);
    EXPECT_LE(boot, time(nullptr));
}

TEST_F(Live, LoadAveragesMatchTheFile) {
    // The kernel updates the averages every 5 s: retry until the two direct
    // reads around the call agree on them (the process counts and the last
    // process id behind them change with every process made).
    auto averages = [] {
        std::istringstream in(slurp("/proc/loadavg"));
        // Zeroed at the start, so an unreadable file gives defined values to compare.
        std::array<double, 3> l{};
        in >> l[0] >> l[1] >> l[2];
        return l;
    };
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::array<double, 3> l = averages();
        // Success for this group is 3, where groups 0 to 2 answer 0.
        ASSERT_EQ(mt_get_datagroup(3, v), 3);
        // The averages changed around the call, so it is unknown which set the library saw; this
        // attempt is dropped and nothing is compared.
        if (l != averages()) continue;
        EXPECT_DOUBLE_EQ(mt_get_load_avg_1(v), l[0]);
        EXPECT_DOUBLE_EQ(mt_get_load_avg_5(v), l[1]);
        EXPECT_DOUBLE_EQ(mt_get_load_avg_15(v), l[2]);
        return;
    }
    FAIL() << "/proc/loadavg changed across five attempts";
}

// Receive bytes and transmit packets per interface, read directly.
std::map<std::string, std::pair<int64_t, int64_t>> netdev_direct() {
    std::map<std::string, std::pair<int64_t, int64_t>> out;
    std::istringstream in(slurp("/proc/net/dev"));
    std::string line;
    // The first two lines are column headings, not interfaces.
    std::getline(in, line);
    std::getline(in, line);
    while (std::getline(in, line)) {
        // The split is at the colon and not at white space, as a counter may follow the colon
        // directly.
        size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        std::istringstream ls(line.substr(colon + 1));
        std::vector<int64_t> c;
        int64_t x;
        while (ls >> x) c.push_back(x);
        // Eight receive columns come first, so index 0 is received bytes and index 9 the second
        // transmit column, packets. at() throws on a line with too few columns.
        out[name] = {c.at(0), c.at(9)};
    }
    return out;
}

TEST_F(Live, InterfacesMatchTheFile) {
    auto before = netdev_direct();
    int n = -1;
    ASSERT_EQ(mt_get_num_nddstats(&n), 0);
    std::vector<mt_nddstat_t> recs(size_t(n) + 5);
    int count = -1;
    ASSERT_EQ(mt_get_nddstats(recs.data(), int(recs.size()), &count), 0);
    auto after = netdev_direct();
    // The count is not limited by the capacity passed in, so it must equal n before it is used to
    // index recs.
    ASSERT_EQ(count, n);
    ASSERT_EQ(size_t(count), before.size());
    for (int i = 0; i < count; ++i) {
        const mt_nddstat_t &r = recs[size_t(i)];
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(before.count(r.name));
        EXPECT_LE(before[r.name].first, r.ibytes);
        // Indexing the map with a name missing from it yields zeros, so an interface that
        // disappeared fails a comparison here instead of stopping the test.
        EXPECT_LE(r.ibytes, after[r.name].first);
        EXPECT_LE(before[r.name].second, r.opackets);
        EXPECT_LE(r.opackets, after[r.name].second);
        mt_nddstat_t one;
        ASSERT_EQ(mt_get_nddstat(&one, r.handle), 0);
        // Equality on a moving counter holds only because the listing and the lookup fall within
        // the second for which one copy is kept.
        EXPECT_EQ(one.ibytes, r.ibytes) << "the same copy serves the lookup";
    }
}

// Several threads through every locked path at once; the thread sanitizer
// run checks that the one lock covers the shared state.
TEST_F(Live, ConcurrentUseFromSeveralThreads) {
    std::vector<std::thread> threads;
    // Each thread writes only its own int, so the counts need no lock, and they are read after the
    // join.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            std::vector<unsigned char> b0(64), b1(64);
            // Only groups 0 and 1 are filled here, 64 bytes each; the null entries are never asked
            // for. The buffers belong to one thread, which leaves the library's own state as the
            // only thing shared.
            void *vec[MT_NUM_DATAGROUPS] = {b0.data(), b1.data(), nullptr, nullptr};
            for (int i = 0; i < 50; ++i) {
                mt_nddstat_t recs[64];
                int count = 0;
                // The conditions stop at the first failure, so a round adds at most one. The
                // lookup is skipped when no interface was listed, as recs[0] would then hold no
                // handle.
                if (mt_get_datagroup(0, vec) != 0 || mt_get_datagroup(1, vec) != 0 ||
                    mt_get_nddstats(recs, 64, &count) != 0 ||
                    (count > 0 && mt_get_nddstat(&recs[63 < count ? 63 : 0], recs[0].handle) != 0))
                    ++failures[size_t(t)];
            }
        });
    }
    for (auto &th : threads) th.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
