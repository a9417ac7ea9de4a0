// The parsers over fixture copies of the files.
#include <gtest/gtest.h>
#include <unistd.h>
#include <utmp.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "proc_parse.h"

namespace {

// Runs the parsers of proc_parse.h over text and records built in memory and compares the results
// with worked values. mti_parse_stat fills an mti_stat_t that mti_parse_vmstat then completes, so
// the tests call them in that order on one struct. The network tests parse the header first: its
// layout gives the offset where interface lines begin and the meaning of the columns, and the line
// and counter parsers need both. Results are often filled with a byte pattern beforehand, so a
// field left unset shows up.
struct StatCase {
    const char *name;
    std::string text;
    int64_t user, nice, system, idle, pgin, pgout, pswpin, pswpout;
    bool have_page, have_swap;
};

// 6 characters and 100 times 6 make 606 before the line end. With a buffer of 127 bytes that is
// four full pieces and a rest of 98, and none of them begins with a name the parser looks for.
std::string long_intr() {
    std::string s = "intr 1";
    for (int i = 0; i < 100; ++i) s += " 12345";
    return s + "\n";
}

TEST(StatParse, Table) {
    // The expected numbers follow the order of the StatCase fields. A counter too large for 64
    // bits is held at INT64_MAX instead of wrapping, and a missing page or swap line gives zeros
    // with its flag false.
    const StatCase cases[] = {
        {"extra numbers and processor lines",
         "cpu  10 20 30 40 50 60 70\ncpu0 1 2 3 4\npage 5 6\nswap 7 8\n", 10, 20, 30, 40, 5, 6, 7,
         8, true, true},
        {"processor lines around the total", "cpu0 1 2 3 4\ncpu 11 12 13 14\ncpu1 9 9 9 9\n", 11,
         12, 13, 14, 0, 0, 0, 0, false, false},
        {"counters at 2^31, 2^32 and beyond",
         "cpu 2147483648 4294967296 4294967297 99999999999999999999\n", 2147483648LL, 4294967296LL,
         4294967297LL, INT64_MAX, 0, 0, 0, 0, false, false},
        {"tabs separate as blanks", "cpu\t1\t2 \t3\t4\n", 1, 2, 3, 4, 0, 0, 0, 0, false, false},
        {"fewer numbers leave the rest 0", "cpu 7 8\n", 7, 8, 0, 0, 0, 0, 0, 0, false, false},
        {"a long line does not hide the next", long_intr() + "page 5 6\nswap 7 8\ncpu 1 2 3 4\n", 1,
         2, 3, 4, 5, 6, 7, 8, true, true},
        // The line buffer holds 127 bytes: what follows is read as a line.
        {"each piece of a long line is a line", std::string(127, 'x') + "page 3 4\n", 0, 0, 0, 0, 3,
         4, 0, 0, true, false},
        {"a line end right after the piece", std::string(127, 'x') + "\npage 3 4\n", 0, 0, 0, 0, 3,
         4, 0, 0, true, false},
        {"no final line end", "swap 1 2", 0, 0, 0, 0, 0, 0, 1, 2, false, true},
        {"cpu must be the whole token", "cpux 1 2 3 4\n pages 1 2\n", 0, 0, 0, 0, 0, 0, 0, 0, false,
         false},
    };
    for (const StatCase &c : cases) {
        SCOPED_TRACE(c.name);
        mti_stat_t st;
        // The pattern makes the zeros expected below meaningful: they must come from the parser,
        // not from a struct that was zero before.
        memset(&st, 0x5a, sizeof st);
        mti_parse_stat(c.text.data(), c.text.size(), &st);
        EXPECT_EQ(st.user, c.user);
        EXPECT_EQ(st.nice, c.nice);
        EXPECT_EQ(st.system, c.system);
        EXPECT_EQ(st.idle, c.idle);
        EXPECT_EQ(st.pgin, c.pgin);
        EXPECT_EQ(st.pgout, c.pgout);
        EXPECT_EQ(st.pswpin, c.pswpin);
        EXPECT_EQ(st.pswpout, c.pswpout);
        EXPECT_EQ(st.have_page, c.have_page);
        EXPECT_EQ(st.have_swap, c.have_swap);
    }
}

// The page line of stat wins, so pgpgin 100 is ignored, while the absent swap line lets pswpin and
// pswpout in. The name pgpgin_x must not be taken for pgpgin.
TEST(StatParse, BootTimeAndVmstatFillOnlyWhatStatLacks) {
    std::string stat = "cpu 1 2 3 4\npage 5 6\nbtime 1798353425\n";
    mti_stat_t st;
    mti_parse_stat(stat.data(), stat.size(), &st);
    EXPECT_TRUE(st.have_btime);
    EXPECT_EQ(st.btime, 1798353425);
    std::string vm = "nr_free_pages 9\npgpgin 100\npgpgout 200\npswpin 3\npswpout 4\npgpgin_x 7\n";
    mti_parse_vmstat(vm.data(), vm.size(), &st);
    EXPECT_EQ(st.pgin, 5);
    EXPECT_EQ(st.pgout, 6);
    EXPECT_EQ(st.pswpin, 3);
    EXPECT_EQ(st.pswpout, 4);

    // The 12 is the length of the text with its line end. Parsing into the used struct must clear
    // the flags of the first text, or vmstat would find page values already present.
    mti_parse_stat("cpu 1 2 3 4\n", 12, &st);
    EXPECT_FALSE(st.have_btime);
    // vmstat counts KiB: the counts become pages.
    vm = "pgpgin 4096\npgpgout 8192\npswpin 3\npswpout 4\n";
    mti_parse_vmstat(vm.data(), vm.size(), &st);
    // The expected counts depend on the system's page size: with 4096 bytes, 4096 KiB are 1024
    // pages and 8192 KiB are 2048.
    const int64_t page = sysconf(_SC_PAGESIZE);
    EXPECT_EQ(st.pgin, 4096 * 1024 / page);
    EXPECT_EQ(st.pgout, 8192 * 1024 / page);
    EXPECT_EQ(st.pswpin, 3) << "swap counts are pages already";
    // A count at the type's end converts without wrapping.
    mti_parse_stat("cpu 1 2 3 4\n", 12, &st);
    // Multiplying this count by 1024 would overflow. With pages of 4 KiB the result is INT64_MAX /
    // 4.
    vm = "pgpgin 9223372036854775807\npgpgout 0\n";
    mti_parse_vmstat(vm.data(), vm.size(), &st);
    EXPECT_EQ(st.pgin, INT64_MAX / (page / 1024));
}

// Counted are USER_PROCESS records with a name: ann and the second bob, but not the empty name,
// the dead or the login process. Of two boot records the later one in the array gives the time.
TEST(UtmpScan, UsersAndTheLastBootRecord) {
    const struct utmp recs[] = {
        utmp_record(BOOT_TIME, "reboot", 1000), utmp_record(USER_PROCESS, "ann", 1),
        utmp_record(USER_PROCESS, "", 2),       utmp_record(DEAD_PROCESS, "bob", 3),
        utmp_record(LOGIN_PROCESS, "LOGIN", 4), utmp_record(USER_PROCESS, "bob", 5),
        utmp_record(BOOT_TIME, "reboot", 2000), utmp_record(RUN_LVL, "runlevel", 6),
    };
    mti_utmp_t acc{};
    // The records are passed as bytes, but the 8 counts records.
    mti_scan_utmp(reinterpret_cast<const unsigned char *>(recs), 8, &acc);
    EXPECT_EQ(acc.users, 2u);
    EXPECT_TRUE(acc.have_boot);
    EXPECT_EQ(acc.boot_time, 2000);

    mti_utmp_t none{};
    // The window of three starts after the first boot record and holds ann, the empty name and the
    // dead bob.
    mti_scan_utmp(reinterpret_cast<const unsigned char *>(recs + 1), 3, &none);
    EXPECT_FALSE(none.have_boot);
    EXPECT_EQ(none.users, 1u);
}

// The return value is 3 when three averages were read and -1 when the text is empty, too short or
// not a number.
TEST(LoadavgParse, Table) {
    struct {
        const char *text;
        int rc;
        double v[3];
    } cases[] = {
        {"0.52 0.58 0.59 1/467 12345\n", 3, {0.52, 0.58, 0.59}},
        {"1.5\t2.25   3.0", 3, {1.5, 2.25, 3.0}},
        {"10.00 5.00", -1, {}},
        {"", -1, {}},
        {"x 1 2", -1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        double v[3] = {-1, -1, -1};
        ASSERT_EQ(mti_parse_loadavg(c.text, strlen(c.text), v), c.rc);
        // After a failure the contents of v are left unchecked.
        if (c.rc == 3) {
            for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(v[i], c.v[i]);
        }
    }
}

// ncols is one past the last column that has a meaning, not the number of labels: the kernel's
// header has 16 columns, but the last one used is the thirteenth.
TEST(NetdevHeader, ColumnMeanings) {
    struct {
        const char *name;
        std::string header;
        std::vector<int> meaning;  // per column, MTI_IGNORE for none
        int ncols;
    } cases[] = {
        {"the kernel's header",
         netdev_header(),
         {MTI_IBYTES, MTI_IPACKETS, MTI_IERRORS, MTI_IDROP, MTI_IGNORE, MTI_IGNORE, MTI_IGNORE,
          MTI_IGNORE, MTI_OBYTES, MTI_OPACKETS, MTI_OERRORS, MTI_ODROP, MTI_OFIFO, MTI_IGNORE,
          MTI_IGNORE, MTI_IGNORE},
         13},
        {"unknown labels are ignored and keep their place",
         "Inter-| Receive | Transmit\n face |bytes weird packets|bytes Drop drop\n",
         {MTI_IBYTES, MTI_IGNORE, MTI_IPACKETS, MTI_OBYTES, MTI_IGNORE, MTI_ODROP},
         6},
        {"the half decides: fifo counts only when sent",
         "a\n f |fifo errs|colls fifo\n",
         {MTI_IGNORE, MTI_IERRORS, MTI_IGNORE, MTI_OFIFO},
         4},
        {"no column after the sixteenth", "a\n f |x x x x x x x x x x x x x x x x|bytes\n", {}, 0},
        {"no bar: no labels", "a\n face bytes packets\n", {}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The interface line gives the header something to end at; body must be the offset of its
        // first blank, which is the header's size.
        std::string text = c.header + "  eth0: 1 2\n";
        mti_netdev_layout_t lay;
        mti_parse_netdev_header(text.data(), text.size(), &lay);
        EXPECT_EQ(lay.body, c.header.size());
        EXPECT_EQ(lay.ncols, c.ncols);
        // All columns are compared, also those past the listed meanings, because lay was not
        // initialised before the call.
        for (int i = 0; i < MTI_NETDEV_COLUMNS; ++i)
            EXPECT_EQ(lay.meaning[i], i < int(c.meaning.size()) ? c.meaning[i] : MTI_IGNORE)
                << "column " << i;
    }
}

// Without an interface line body is the text's end and the labels are not used. Without a header
// body is 0, so the first line is still read as an interface.
TEST(NetdevHeader, NoInterfaceOrNoHeader) {
    mti_netdev_layout_t lay;
    std::string only = netdev_header();
    mti_parse_netdev_header(only.data(), only.size(), &lay);
    EXPECT_EQ(lay.body, only.size());
    EXPECT_EQ(lay.ncols, 0);
    mti_parse_netdev_header("eth0: 1 2\n", 10, &lay);
    EXPECT_EQ(lay.body, 0u);
    EXPECT_EQ(lay.ncols, 0);
}

TEST(NetdevLines, NamesCountersAndLineEnds) {
    std::string text = netdev_header() + "  lo:1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n" +
                       "eth0: 5000000000 1 2 3 4 5 6 7 -8 9\n\n  bad line\n";
    mti_netdev_layout_t lay;
    mti_parse_netdev_header(text.data(), text.size(), &lay);
    // The position starts behind the header, and mti_next_netdev_line moves it on with each line
    // it gives.
    size_t pos = lay.body;
    mti_netdev_line_t line;
    ASSERT_EQ(mti_next_netdev_line(text.data(), text.size(), &pos, &line), 1);
    EXPECT_EQ(std::string(line.name, line.name_len), "lo");
    mt_nddstat_t rec;
    memset(&rec, 0x77, sizeof rec);
    mti_parse_netdev_counters(text.data(), text.size(), &line, &lay, &rec);
    // The numbers of lo equal their column, counted from 1, so a value tells which column was
    // read: 9 is the first sent column and 13 the sent fifo errors.
    EXPECT_EQ(rec.ibytes, 1);
    EXPECT_EQ(rec.ipackets, 2);
    EXPECT_EQ(rec.ierrors, 3);
    EXPECT_EQ(rec.ipackets_drop, 4);
    EXPECT_EQ(rec.obytes, 9);
    EXPECT_EQ(rec.opackets, 10);
    EXPECT_EQ(rec.oerrors, 11);
    EXPECT_EQ(rec.opackets_drop, 12);
    EXPECT_EQ(rec.ofifo_errors, 13);

    // A line that ends early leaves the later counters 0.
    ASSERT_EQ(mti_next_netdev_line(text.data(), text.size(), &pos, &line), 1);
    EXPECT_EQ(std::string(line.name, line.name_len), "eth0");
    memset(&rec, 0x77, sizeof rec);
    mti_parse_netdev_counters(text.data(), text.size(), &line, &lay, &rec);
    // Ten numbers reach only the second sent column. The first is beyond 32 bits, and -8 shows
    // that the sign is kept.
    EXPECT_EQ(rec.ibytes, 5000000000LL);
    EXPECT_EQ(rec.obytes, -8);
    EXPECT_EQ(rec.opackets, 9);
    EXPECT_EQ(rec.oerrors, 0);
    EXPECT_EQ(rec.ofifo_errors, 0);

    // What remains is an empty line and one without a colon; both are passed over, and -1 reports
    // the end.
    EXPECT_EQ(mti_next_netdev_line(text.data(), text.size(), &pos, &line), -1);
}

}  // namespace
