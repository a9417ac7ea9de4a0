/*
 * Logs through a captured writer and checks the text, priority and call order that reach it, then
 * checks the message builder and the identifier printer on their own. The logging tests swap in
 * three callbacks that append to shared vectors, so a test reads back what its own calls produced
 * and clears the entries between cases. The writer has to be in place before a test logs and is
 * taken out again when the test ends. The message builder tests fill a local buffer and use none
 * of the captured state.
 */
#include <nl_types.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib_fixture.h"
#include "lib_internal.h"

namespace pv::ffdc::testing {
namespace {

// What reached the system log layer, in order.
struct Entry {
    std::string ident;
    // A priority of -1 marks an entry that was opened but not yet written; 0 could not serve,
    // because LOG_EMERG is 0.
    int option = 0, facility = 0, priority = -1;
    std::string line;
};
// Guards both vectors, but only for the length of one callback. Keeping the open, write and close
// of one entry together is left to the library, which is what the thread test relies on.
std::mutex captured_mutex;
std::vector<Entry> captured;
std::vector<char> calls;  // 'o', 'w', 'c' as they came

void cap_open(const char *ident, int option, int facility) {
    std::lock_guard<std::mutex> g(captured_mutex);
    calls.push_back('o');
    // A std::string cannot be built from a null pointer, so a missing ident is stored as a marker
    // that tests can compare with.
    captured.push_back({ident != nullptr ? ident : "<none>", option, facility, -1, ""});
}
void cap_write(int priority, const char *line) {
    std::lock_guard<std::mutex> g(captured_mutex);
    calls.push_back('w');
    // Completes the entry that the preceding open appended. A write without an open would call
    // back() on an empty vector, which is undefined.
    captured.back().priority = priority;
    captured.back().line = line;
}
void cap_close() {
    std::lock_guard<std::mutex> g(captured_mutex);
    calls.push_back('c');
}
const SyslogWriter capture = {cap_open, cap_write, cap_close};

// Expected identifiers are put together as a seven-character start, which carries facility and
// priority, then T, then N.
const std::string T = ".cgav..7S.";
const std::string N = std::string(kAddr) + ".";

class Log : public FfdcTest {
  protected:
    void SetUp() override {
        FfdcTest::SetUp();
        // The vectors outlive each test, so what an earlier test left would be counted in this
        // one.
        captured.clear();
        calls.clear();
        set_syslog_writer(&capture);
        ASSERT_EQ(fc_init_main_1(FC_LOG, "hubd", getpid(), 0), 0);
    }
    void TearDown() override {
        // The capture ends before the base class tears down, while the environment that SetUp
        // built still stands.
        set_syslog_writer(nullptr);
        FfdcTest::TearDown();
    }
};

std::string location(const std::string &text) { return text + std::string(46 - text.size(), ' '); }

TEST_F(Log, WritesTheFixedLayout) {
    fc_eid_t fid;
    const std::string assoc = "6jvPfS1" + T + N;
    int rc =
        fc_log_error_1(&fid, assoc.c_str(), "hubd", "pavo", "/src/hub/main.c", "1.2.3.4", 123,
                       nullptr, FFDC_ERROR, 0x1a2b, "abc", 3, nullptr, "disk %s failed", "sda");
    EXPECT_EQ(rc, 0);
    expect_error(0, 0);
    ASSERT_EQ(captured.size(), 1u);
    const Entry &e = captured[0];
    EXPECT_EQ(e.ident, "hubd");
    EXPECT_EQ(e.option, LOG_PID | LOG_NDELAY);
    EXPECT_EQ(e.facility, LOG_DAEMON);
    EXPECT_EQ(e.priority, LOG_ERR);
    const std::string id = "822...." + T + N;  // daemon facility, priority 3
    // The location drops the directory of the source path, right-aligns the version in 15 columns
    // and the line number in 4. The "^M^I" before the description is four printable characters,
    // not control codes.
    EXPECT_EQ(e.line, "(Recorded using libpv_ffdc.a cv 2):::Error ID: " + id + ":::Reference ID: " +
                          assoc + ":::Template ID: 1a2b:::Details File:  :::Location: " +
                          location("pavo,main.c,        1.2.3.4, 123") + "^M^Idisk sda failed");
    EXPECT_EQ(std::string(fid), id);
    EXPECT_EQ(calls, (std::vector<char>{'o', 'w', 'c'}));
}

TEST_F(Log, MissingSourceInformationGetsDefaults) {
    fc_eid_t fid;
    int rc = fc_log_error_1(&fid, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                            FFDC_STATE, 0, "x", 1, nullptr, "%s", "text");
    EXPECT_EQ(rc, 29);  // the later flag wins over the missing resource
    expect_error(29, 3, msg_text(3, "fc_log_error"));
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].ident, "<none>");
    // With the defaults the location text is exactly 45 characters, so a single space separates it
    // from the marker.
    EXPECT_EQ(captured[0].line,
              "(Recorded using libpv_ffdc.a cv 2):::Error ID: 824...." + T + N +
                  ":::Reference ID:  :::Template ID: 0:::Details File:  :::Location: " +
                  location("qxs_product,unknown_file, no_version_num,   0") + "^M^Itext");
}

// The last two cases pass event types outside the known ones: they are still logged, at LOG_DEBUG,
// and the call returns 33.
TEST_F(Log, EventTypesMapToPriorities) {
    struct Case {
        int event, priority, rc;
    } cases[] = {
        {FFDC_EMERG, LOG_EMERG, 0},  {FFDC_ERROR, LOG_ERR, 0},  {FFDC_STATE, LOG_NOTICE, 0},
        {FFDC_PERF, LOG_WARNING, 0}, {FFDC_TRACE, LOG_INFO, 0}, {FFDC_RECOV, LOG_DEBUG, 0},
        {FFDC_DEBUG, LOG_DEBUG, 0},  {9, LOG_DEBUG, 33},        {-1, LOG_DEBUG, 33}};
    // The identifier's third character is found at the priority plus one: LOG_ERR is 3 and gives
    // digits[4], '2', while LOG_EMERG is 0 and gives '/'.
    const char digits[] = "./0123456789";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.event);
        captured.clear();
        fc_eid_t fid;
        EXPECT_EQ(fc_log_error_1(&fid, nullptr, "r", "l", "s", "v", 1, nullptr, c.event, 0, "d", 1,
                                 nullptr, "m"),
                  c.rc);
        if (c.rc != 0) expect_error(c.rc, 12, msg_text(12, "fc_log_error"));
        ASSERT_EQ(captured.size(), 1u);
        EXPECT_EQ(captured[0].priority, c.priority);
        EXPECT_EQ(fid[0], '8');
        EXPECT_EQ(fid[1], '2');  // the daemon facility
        EXPECT_EQ(fid[2], digits[c.priority + 1]);
    }
}

TEST_F(Log, CutsTheLocationTheDescriptionAndTheLine) {
    std::string product(40, 'p');
    fc_eid_t fid;
    fc_log_error_1(&fid, nullptr, "r", product.c_str(), "main.c", "1", 5, nullptr, FFDC_ERROR, 0,
                   "d", 1, nullptr, "short");
    ASSERT_EQ(captured.size(), 1u);
    std::string line = captured[0].line;
    // 13 is the length of ":::Location: ", so the position is that of the first location
    // character.
    size_t at = line.find(":::Location: ") + 13;
    // 40 letters and ",main." make 46 characters; the field keeps 45, up to ",main", and the space
    // that ends the field is still there.
    EXPECT_EQ(line.substr(at), (product + ",main.").substr(0, 45) + " ^M^Ishort");

    captured.clear();
    std::string description(2000, 'x');
    fc_log_error_1(&fid, nullptr, "r", "l", "s", "v", 1, nullptr, FFDC_ERROR, 0, "d", 1, nullptr,
                   "%s", description.c_str());
    ASSERT_EQ(captured.size(), 1u);
    line = captured[0].line;
    EXPECT_EQ(line.size(), 992u);
    size_t desc = line.find("^M^I") + 4;
    // Everything after the marker is still the caller's text, so the cut leaves no sign of its own
    // in the line.
    EXPECT_EQ(line.find_first_not_of('x', desc), std::string::npos);
    EXPECT_LE(line.size() - desc, 946u);
}

// The caller's "%s" is expanded once and the result passes on as plain text. A second expansion
// would take "%s" and "%n" in it as conversions with no arguments behind them.
TEST_F(Log, TheDescriptionIsNeverAFormatAgain) {
    fc_eid_t fid;
    fc_log_error_1(&fid, nullptr, "r", "l", "s", "v", 1, nullptr, FFDC_ERROR, 0, "d", 1, nullptr,
                   "%s", "100% %s %n done");
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_NE(captured[0].line.find("^M^I100% %s %n done"), std::string::npos);
}

TEST_F(Log, NamesTheCopyOfTheDetailFile) {
    write_file("/var/adm/ffdc/detail", "details");
    fc_eid_t fid;
    EXPECT_EQ(fc_log_error_1(&fid, nullptr, "r", "l", "s", "v", 1, nullptr, FFDC_ERROR, 7, nullptr,
                             0, "/var/adm/ffdc/detail", "m"),
              0);
    // The fixed time, 1000000000 seconds, is 2001-09-09 01:46:40 UTC, which gives the last two
    // parts of the name.
    std::string copy = "/var/adm/ffdc/dumps/hubd." + std::to_string(getpid()) + ".20010909.014640";
    EXPECT_EQ(read_file(copy), "details");
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_NE(captured[0].line.find(":::Template ID: 7:::Details File: " + copy + ":::"),
              std::string::npos);

    // Missing: nothing is named.
    captured.clear();
    EXPECT_EQ(fc_log_error_1(&fid, nullptr, "r", "l", "s", "v", 1, nullptr, FFDC_ERROR, 7, nullptr,
                             0, "/var/adm/ffdc/none", "m"),
              32);
    expect_error(32, 4, msg_text(4, "fc_log_error", "/var/adm/ffdc/none", "/var/adm/ffdc/dumps"));
    EXPECT_NE(captured[0].line.find(":::Details File:  :::"), std::string::npos);

    // With detail data as well, the file is ignored.
    captured.clear();
    // One second later a copy would end in .014641, so it could not be mistaken for the first one.
    fixed_time.tv_sec += 1;
    EXPECT_EQ(fc_log_error_1(&fid, nullptr, "r", "l", "s", "v", 1, nullptr, FFDC_ERROR, 7, "d", 1,
                             "/var/adm/ffdc/detail", "m"),
              26);
    expect_error(26, 8, msg_text(8, "fc_log_error"));
    EXPECT_NE(captured[0].line.find(":::Details File:  :::"), std::string::npos);
}

TEST_F(Log, AttentionsStillLog) {
    struct Case {
        const char *what;
        bool fid;
        const void *data;
        size_t len;
        const char *message;
        int rc, msg;
    } cases[] = {
        {"no identifier pointer", false, "d", 1, "m", 27, 9},
        {"empty detail data", true, "d", 0, "m", 36, 7},
        {"no details", true, nullptr, 0, "m", 35, 6},
        {"no message", true, "d", 1, nullptr, 34, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        captured.clear();
        fc_eid_t fid;
        EXPECT_EQ(fc_log_error_1(c.fid ? &fid : nullptr, nullptr, "r", "l", "s", "v", 1, nullptr,
                                 FFDC_ERROR, 0, c.data, c.len, nullptr, c.message),
                  c.rc);
        expect_error(c.rc, c.msg, msg_text(c.msg, "fc_log_error"));
        ASSERT_EQ(captured.size(), 1u);
    }
    // This reads the entry of the last case, the one without a message, so that case has to stay
    // last in the table. The line then ends right at the marker.
    EXPECT_EQ(captured[0].line.substr(captured[0].line.size() - 4), "^M^I");

    unsetenv("FFDCADDR");
    captured.clear();
    fc_eid_t fid;
    // The fill shows that the whole identifier is zeroed on failure, not just its first byte.
    memset(fid, 'x', sizeof fid);
    EXPECT_EQ(fc_log_error_1(&fid, nullptr, "r", "l", "s", "v", 1, nullptr, FFDC_ERROR, 0, "d", 1,
                             nullptr, "m"),
              37);
    expect_error(37, 10);
    EXPECT_EQ(std::string(fid, sizeof fid), std::string(sizeof fid, '\0'));
    EXPECT_NE(captured[0].line.find("Error ID:  :::"), std::string::npos);
}

// 4 threads times 25 entries times 3 callbacks make 300 calls. If two entries overlapped, an 'o'
// would be followed by another 'o' and some group of three would be out of order.
TEST_F(Log, EntriesAreWrittenOneAtATime) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 25; ++i) {
                fc_eid_t fid;
                fc_log_error_1(&fid, nullptr, "r", "l", "s", "v", 1, nullptr, FFDC_ERROR, 0, "d", 1,
                               nullptr, "m");
            }
        });
    for (auto &t : threads) t.join();
    ASSERT_EQ(calls.size(), 300u);
    for (size_t i = 0; i < calls.size(); i += 3) {
        ASSERT_EQ(calls[i], 'o');
        ASSERT_EQ(calls[i + 1], 'w');
        ASSERT_EQ(calls[i + 2], 'c');
    }
}

class SyslogMessage : public ::testing::Test {
  protected:
    // The first number of each item is its width in the data: 4 + 4 + 6 fill the 14 bytes. This
    // array is declared before the table because the table points at it.
    fc_err_detail_t details[3] = {
        {4, 1, 3, const_cast<char *>("Count"), FC_ERROR_DETAIL_DEC},
        {4, 1, 4, const_cast<char *>("Code"), FC_ERROR_DETAIL_HEX},
        {6, 1, 5, const_cast<char *>("Name"), FC_ERROR_DETAIL_ALPHA},
    };
    fc_err_tbl_t tbl = {0x1a2b, const_cast<char *>("DISK_FAIL"),   1,
                        2,      const_cast<char *>("Disk failed"), 3,
                        details};
    unsigned char data[14] = {};
    void SetUp() override {
        pv_int32_t count = 12, code = 0xbeef;
        memcpy(data, &count, 4);
        memcpy(data + 4, &code, 4);
        // Three of the item's six bytes are set; the zeros after them end the text, so it prints
        // as "sda".
        memcpy(data + 8, "sda", 3);
    }
    // The value catopen returns on failure, so the texts built into the table are used.
    nl_catd none = reinterpret_cast<nl_catd>(-1);
};

TEST_F(SyslogMessage, ListsLabelDescriptionAndDetails) {
    char buf[2000];
    fc_mk_syslog_msg_1(&tbl, data, sizeof data, buf, sizeof buf, none);
    EXPECT_STREQ(buf, "DISK_FAIL\nDisk failed\nCount\n12\nCode\n0000beef\nName\nsda\n");
    // The data ends before the last item: it is not read past its end.
    fc_mk_syslog_msg_1(&tbl, data, 6, buf, sizeof buf, none);
    // Six bytes hold Count and half of Code: the heading of Code appears, its value does not, and
    // Name is not reached.
    EXPECT_STREQ(buf, "DISK_FAIL\nDisk failed\nCount\n12\nCode\n");
    fc_mk_syslog_msg_1(&tbl, data, 10, buf, sizeof buf, none);
    // After the two numbers 2 of the 10 bytes are left, so a text item is shortened where a number
    // would be left out.
    EXPECT_STREQ(buf, "DISK_FAIL\nDisk failed\nCount\n12\nCode\n0000beef\nName\nsd\n");
    // Texts come from the catalog where it has them.
    nl_catd cat = catopen(PV_FFDC_CATALOG, 0);
    ASSERT_NE(cat, none);
    tbl.desc_msg_number = 19;
    fc_mk_syslog_msg_1(&tbl, nullptr, 0, buf, sizeof buf, cat);
    // The catalog text brings its own newline and the builder adds another. Its "%1$s" is copied
    // unexpanded, and with no data no item heading appears.
    EXPECT_STREQ(buf, "DISK_FAIL\n2615-000 %1$s\n\n");
    catclose(cat);
}

TEST_F(SyslogMessage, StaysWithinItsRoom) {
    std::string label(3000, 'L');
    tbl.error_label = label.data();
    char buf[2000];
    // The fill lets the check at 946 see whether anything was written past the limit, which holds
    // although the buffer has 2000 bytes.
    memset(buf, 'z', sizeof buf);
    fc_mk_syslog_msg_1(&tbl, data, sizeof data, buf, sizeof buf, none);
    EXPECT_EQ(strlen(buf), 945u);  // 946 bytes with the NUL
    EXPECT_EQ(buf[946], 'z');

    tbl.error_label = const_cast<char *>("DISK_FAIL");
    char small[20];
    fc_mk_syslog_msg_1(&tbl, data, sizeof data, small, sizeof small, none);
    // 19 characters and the NUL fill the 20 bytes.
    EXPECT_STREQ(small, "DISK_FAIL\nDisk fail");
    // A detail item that does not fit whole is left out.
    char middle[40];
    fc_mk_syslog_msg_1(&tbl, data, sizeof data, middle, sizeof middle, none);
    // These are 36 characters; "0000beef" and its newline would make 45, more than the 39 that fit
    // before the NUL.
    EXPECT_STREQ(middle, "DISK_FAIL\nDisk failed\nCount\n12\nCode\n");
}

TEST(DisplayFid, PrintsTheStandardForm) {
    const std::string fid = "822...." + T + N;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(fc_display_fid_1(fid.c_str()), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "2615-000 " + fid + "\n");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(fc_display_fid_main_1(fid.c_str(), 0), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "2615-000 " + fid + "\n");

    ::testing::internal::CaptureStderr();
    // One character short of an identifier is refused just as a null pointer is, and nothing is
    // printed.
    EXPECT_EQ(fc_display_fid_1(fid.substr(1).c_str()), 27);
    EXPECT_EQ(fc_display_fid_1(nullptr), 27);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    expect_error(27, 13, msg_text(13, "fc_display_fid"));
    // This test has no fixture, so it clears the current error itself.
    cu_set_no_error_1();
}

}  // namespace
}  // namespace pv::ffdc::testing
