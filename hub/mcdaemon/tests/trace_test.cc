// Trace levels from -d and hubtrace, the message trace file and its records.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace {

using hubd_test::Recorder;
using hubd_test::word;

std::vector<int> initial_after(const char *flag, int *rc) {
    for (auto &l : init_trace_levels) l = 0;
    *rc = set_initial_trace_level(flag);
    return std::vector<int>(init_trace_levels, init_trace_levels + TRC_CATEGORIES);
}

TEST(InitialTraceLevels, FlagsOfOptionD) {
    int rc;
    auto all3 = initial_after("all=3", &rc);
    EXPECT_EQ(rc, 0);
    for (int i = 0; i < TRC_CATEGORIES; ++i) EXPECT_EQ(all3[i], i == TRC_IOLISTS ? 0 : 3) << i;
    auto but = initial_after("all_but_msgs", &rc);
    for (int i = 0; i < TRC_CATEGORIES; ++i)
        EXPECT_EQ(but[i], i == TRC_IOLISTS || i == TRC_MSGS ? 0 : 1) << i;
    struct Case {
        const char *flag;
        int rc, category, level;
    } cases[] = {
        {"cci", 0, TRC_CCI, 1},       {"cci=999", 0, TRC_CCI, 255},
        {"sched=2", 0, TRC_SCHED, 2}, {"iolists=7", 0, TRC_IOLISTS, 7},
        {"nosuch=2", -1, TRC_CCI, 0}, {"cc", -1, TRC_CCI, 0},
    };
    for (const auto &c : cases) {
        auto levels = initial_after(c.flag, &rc);
        EXPECT_EQ(rc, c.rc) << c.flag;
        EXPECT_EQ(levels[c.category], c.level) << c.flag;
    }
}

TEST(Registry, AsASourceOfTheClassDefinitionsItEndsTheDaemon) {
    auto say = [](const errlog_record &r) {
        std::fprintf(stderr, "template %d [%s]\n", r.index, static_cast<const char *>(r.data) + 8);
    };
    EXPECT_EXIT(
        {
            log_set_writer(say);
            sri_get_CDB_version();
        },
        testing::ExitedWithCode(1), "template 4 \\[sri_get_CDB_version\\]");
    EXPECT_EXIT(
        {
            log_set_writer(say);
            sri_get_CDB();
        },
        testing::ExitedWithCode(1), "template 4 \\[sri_get_CDB\\]");
}

class Tracing : public testing::Test {
  protected:
    void SetUp() override {
        for (auto &l : init_trace_levels) l = 0;
        set_initial_trace_level("cmdproc=2");
        trc_enable();
    }
    void TearDown() override {
        trc_suspend();
        tr_unregister_component_1(HUBD_TRC);
    }
    static std::string msgtrace() { return Recorder::log_dir() + "/msgtrace"; }
    Recorder recorder_;
};

TEST_F(Tracing, EnableAppliesInitialAndDefaultLevels) {
    EXPECT_EQ(trc_level(TRC_CMDPROC), 2u);
    EXPECT_EQ(trc_level(TRC_CCI), 1u);
    EXPECT_EQ(trc_level(TRC_SCHED), 0u);
    EXPECT_EQ(trace_msg_fd, -1);
    EXPECT_TRUE(hubd_test::logged().empty());
    struct stat st;
    EXPECT_EQ(stat((Recorder::log_dir() + "/trace").c_str(), &st), 0);
}

TEST_F(Tracing, HubtraceFlagsChangeLevels) {
    EXPECT_EQ(trc_set_level("sched=3"), 0);
    EXPECT_EQ(trc_level(TRC_SCHED), 3u);
    EXPECT_EQ(trc_set_level("cci=0"), 0);
    EXPECT_EQ(trc_level(TRC_CCI), 1u);  // its minimum
    EXPECT_EQ(trc_set_level("all=4"), 0);
    EXPECT_EQ(trc_level(TRC_RDI), 4u);
    EXPECT_EQ(trc_level(TRC_IOLISTS), 0u);
    EXPECT_EQ(trc_level(TRC_MSGS), 4u);
    EXPECT_GE(trace_msg_fd, 0);
    EXPECT_EQ(trc_set_level("all_but_msgs"), 0);
    EXPECT_EQ(trc_level(TRC_MSGS), 0u);
    EXPECT_EQ(trace_msg_fd, -1);
    EXPECT_EQ(trc_set_level("nosuch=2"), 0);  // names nothing: no error
    EXPECT_NE(trc_set_level("sched=x=y:"), 0);
}

int dumps;
TEST_F(Tracing, OneTimeDumpsRunAndTheFlagStillGoesOn) {
    set_onetime_dump(DUMP_REG_EVENTS, [] { ++dumps; });
    EXPECT_EQ(check_onetime_trace("olists"), 0);
    EXPECT_EQ(check_onetime_trace("cci"), -1);
    EXPECT_EQ(trc_set_level("regs"), 0);
    EXPECT_EQ(dumps, 1);
}

TEST_F(Tracing, AMessageRecordHasItsExactBytesAndTheFileIsPrivate) {
    unlink(msgtrace().c_str());
    ASSERT_EQ(trc_set_level("msgs=1"), 0);
    ASSERT_GE(trace_msg_fd, 0);
    struct stat st;
    ASSERT_EQ(stat(msgtrace().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    xcb *x = alloc_xcb(nullptr, 2, 60, 40);
    x->kind = XCB_TOPEER;
    x->flags = XCB_KEEP;
    x->used = 2;
    for (int i = 0; i < 60; ++i) static_cast<char *>(x->entry[0].data)[i] = static_cast<char>(i);
    for (int i = 0; i < 40; ++i)
        static_cast<char *>(x->entry[1].data)[i] = static_cast<char>(100 + i);
    x->entry[0].length = 60;
    x->entry[1].length = 40;
    x->total_length = 100;
    dump_msg(x, 0x1234);
    dump_msg(x, 9);
    free_xcb(x);

    std::ifstream in(msgtrace(), std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(file.size(), 264u);
    EXPECT_EQ(file.substr(0, 4), "gMrT");
    EXPECT_EQ(word(file, 4), 1u);
    EXPECT_EQ(word(file, 8), 132u);
    EXPECT_EQ(word(file, 12), 8u);
    EXPECT_EQ(word(file, 16), 2u);
    EXPECT_EQ(word(file, 20), 0x1234u);
    EXPECT_NEAR(word(file, 24), static_cast<double>(time(nullptr)), 5.0);
    EXPECT_LT(word(file, 28), 1000000u);
    for (int i = 0; i < 60; ++i) EXPECT_EQ(file[32 + i], static_cast<char>(i));
    for (int i = 0; i < 40; ++i) EXPECT_EQ(file[92 + i], static_cast<char>(100 + i));
    EXPECT_EQ(word(file, 132 + 4), 2u);
    EXPECT_EQ(word(file, 132 + 20), 9u);

    // Closed around the daemon base library's set-up, and opened again.
    trc_suspend();
    EXPECT_EQ(trace_msg_fd, -1);
    trc_restore();
    EXPECT_GE(trace_msg_fd, 0);
    ASSERT_EQ(trc_set_level("msgs=0"), 0);
    EXPECT_EQ(trace_msg_fd, -1);
    trc_restore();
    EXPECT_EQ(trace_msg_fd, -1);
}

// A client message of one command, little-endian.
std::vector<unsigned char> client_message(pv_uint32_t code, bool response) {
    std::vector<unsigned char> m(128, 0);
    auto put = [&](size_t at, pv_uint32_t v) { std::memcpy(&m[at], &v, 4); };
    put(0, 128);
    m[4] = 0x10;
    m[5] = 2;
    m[6] = 1;
    put(8, 0x48554250);
    put(24, 1);
    put(28, 32);  // the command at 32
    put(32, 96);
    put(36, code);
    pv_uint32_t word_at = response ? 14 : code == 1 ? 10 : 8;
    put(32 + word_at * 4, 80);  // the buffer at 32 + 80
    put(32 + word_at * 4 + 4, 16);
    for (int i = 0; i < 16; ++i) m[112 + i] = 0xA5;
    return m;
}

TEST_F(Tracing, SessionSecurityBuffersAreZeroedInTheRecordOnly) {
    unlink(msgtrace().c_str());
    ASSERT_EQ(trc_set_level("msgs=1"), 0);
    struct Case {
        pv_uint32_t code;
        pv_uint8_t kind;
        bool zeroed;
    } cases[] = {
        {1, XCB_CLNTCMD, true},  {2, XCB_CLNTCMD, true}, {2 | 0x04000000, XCB_CLNTCMD, true},
        {1, XCB_CLNTRSP, true},  {2, XCB_CLNTRSP, true}, {3, XCB_CLNTCMD, false},
        {2, XCB_FRMPEER, false},
    };
    for (const auto &c : cases) {
        auto m = client_message(c.code, c.kind == XCB_CLNTRSP);
        xcb *x = alloc_xcb(nullptr, 2, 1, 1);
        x->kind = c.kind;
        x->used = 2;
        x->entry[0].data = m.data();  // split in two pieces
        x->entry[0].length = 100;
        x->entry[1].data = m.data() + 100;
        x->entry[1].length = 28;
        x->total_length = 128;
        dump_msg(x, 1);
        free_xcb(x);
        EXPECT_EQ(m[112], 0xA5);  // the message itself is untouched
    }
    std::ifstream in(msgtrace(), std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(file.size(), 160u * 7);
    for (size_t i = 0; i < 7; ++i) {
        std::string body = file.substr(i * 160 + 32, 128);
        std::string buffer = body.substr(112, 16);
        EXPECT_EQ(buffer, std::string(16, cases[i].zeroed ? '\0' : '\xA5')) << i;
        EXPECT_EQ(static_cast<unsigned char>(body[36]), cases[i].code & 0xFF) << i;
    }
}

TEST_F(Tracing, OffsetsOutsideTheMessageAreIgnored) {
    ASSERT_EQ(trc_set_level("msgs=1"), 0);
    auto m = client_message(1, false);
    pv_uint32_t far = 0xFFFFFF00u, count = 0x40000000u;
    std::memcpy(&m[32 + 40], &far, 4);  // buffer offset beyond the message
    xcb *x = alloc_xcb(nullptr, 1, 1);
    x->kind = XCB_CLNTCMD;
    x->used = 1;
    x->entry[0].data = m.data();
    x->entry[0].length = 128;
    x->total_length = 128;
    dump_msg(x, 1);
    std::memcpy(&m[24], &count, 4);  // more commands than offsets
    dump_msg(x, 1);
    free_xcb(x);
}

TEST_F(Tracing, AnUnopenableMessageTraceSwitchesMsgsOff) {
    std::snprintf(cluster_id, sizeof cluster_id, "%s", "no_such_cluster");
    ASSERT_EQ(trc_set_level("msgs=1"), 0);
    EXPECT_EQ(trace_msg_fd, -1);
    EXPECT_EQ(trc_level(TRC_MSGS), 0u);
    ASSERT_FALSE(hubd_test::logged().empty());
    EXPECT_EQ(hubd_test::logged().back().index, HUBD_2610_115_ER);
    EXPECT_EQ(std::string(hubd_test::logged().back().data.c_str() + 4),
              "/var/pv/no_such_cluster/log/mc/msgtrace");
}

}  // namespace
