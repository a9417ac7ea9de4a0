/*
 * Runs ffdc_decode and compares its exit status, standard output and standard error with texts
 * built from the command's own message table. heading gives the part that the kinds of identifier
 * share, and a test adds what is particular to a stack, syslog or template identifier. Local
 * identifiers are made before as_remote_node changes FFDCADDR, remote ones after it. The command
 * inherits the changed FFDCADDR and is still expected to tell the two apart.
 */
#include <time.h>
#include <unistd.h>

#include "command_fixture.h"

namespace pv::ffdc::testing {
namespace {

const char *const *const kMsg = fc_mesgtbl_ffdc_decode;
// This is second 1000000000 after the epoch. The ticks between identifiers are milliseconds, so
// the printed second is expected to stay the same.
const char *const kMade = "Sun Sep  9 01:46:40 2001 UTC";

class Decode : public CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        REQUIRE_LOCAL_NODE();
        own_environment();
    }
    std::string heading(const std::string &fid, bool local = true) {
        return text(kMsg[3], fid.c_str()) +
               (local ? std::string(kMsg[4]) : text(kMsg[5], "198.51.100.7")) +
               text(kMsg[6], kMade);
    }
};

TEST_F(Decode, Options) {
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{}, 10, kMsg[1], kMsg[19]},
        {{"-h"}, 2, std::string(kMsg[1]) + kMsg[2], ""},
        {{"-x"}, 12, "", text(kMsg[18], 'x')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        RunResult r = run("ffdc_decode", c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(Decode, StackIdentifiers) {
    std::string fid = push(nullptr, "record %1$s");
    std::string file = stack_.substr(stack_.rfind('/') + 1);
    as_remote_node();
    fc_eid_t remote = {};
    // Stack file and clock are those of the local record above; the address alone makes this
    // identifier a remote one, for which no file name is expected.
    ASSERT_EQ(fc_generate_eid_2(0, nullptr, stack_.c_str(), 0, -1, 0, nullptr, remote), 0);

    RunResult r = run("ffdc_decode", {fid + "," + remote});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, heading(fid) + text(kMsg[9], "/var/adm/ffdc/stacks", file.c_str()) +
                         heading(remote, false) + kMsg[8]);

    // A hard link gives the stack file a second name. Both names are then expected, in no fixed
    // order, so the output is searched for them.
    ASSERT_EQ(link(stack_.c_str(), "/var/adm/ffdc/stacks/again"), 0);
    r = run("ffdc_decode", {fid});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find(heading(fid) + kMsg[16]), 0u) << r.out;
    EXPECT_NE(r.out.find(text(kMsg[17], "/var/adm/ffdc/stacks", file.c_str())), std::string::npos);
    EXPECT_NE(r.out.find(text(kMsg[17], "/var/adm/ffdc/stacks", "again")), std::string::npos);

    // A stack file that is gone is told, and the identifier stays valid.
    unlink(stack_.c_str());
    unlink("/var/adm/ffdc/stacks/again");
    r = run("ffdc_decode", {fid});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, heading(fid) + kMsg[11]);
}

TEST_F(Decode, SyslogAndErrorLogIdentifiers) {
    // 24 is the daemon facility (3 * 8) and 3 the err priority.
    std::string syslog = syslog_fid(24, 3);
    std::string templ = template_fid(0xbeef);
    as_remote_node();
    std::string remote = syslog_fid(16 * 8, 6);  // local0, info

    RunResult r = run("ffdc_decode", {syslog + "," + templ + "," + remote});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, heading(syslog) + text(kMsg[14], "daemon", "err") + heading(templ) +
                         text(kMsg[7], 0xbeef) +
                         text(kMsg[12], "TZ=UTC", 0xbeef, 9, 9, 1, 46, 1, templ.c_str()) +
                         heading(remote, false) + text(kMsg[15], "local0", "info"));

    r = run("ffdc_decode", {templ}, {{"TZ", ""}});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(text(kMsg[12], "", 0xbeef, 9, 9, 1, 46, 1, templ.c_str())),
              std::string::npos);

    // Facilities without a name of their own are shown by number.
    std::string unnamed = syslog_fid(13 * 8, 3);
    r = run("ffdc_decode", {unnamed});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(text(kMsg[15], "104", "err")), std::string::npos) << r.out;
}

TEST_F(Decode, InvalidIdentifiersAmongValidOnes) {
    std::string fid = push(nullptr, "record %1$s");
    // Both valid identifiers are made before the clock is moved ahead, or they would lie in the
    // future too.
    std::string syslog = syslog_fid(24, 3);
    std::string bad_selector = syslog;
    bad_selector[1] = 'z';
    std::string later = fid;
    later[0] = 'F';
    // Made two hours from now: forged.
    fixed_time.tv_sec = time(nullptr) + 7200;
    std::string future = push(nullptr, "future %1$s");

    // The empty item between the two commas counts as an identifier and is reported with an empty
    // name. Errors come in the order of the arguments, and the valid identifiers are decoded all
    // the same.
    RunResult r = run("ffdc_decode", {fid + ",0123456789," + bad_selector + "," + later + "," +
                                      future + ",," + syslog});
    EXPECT_EQ(r.status, 27);
    EXPECT_EQ(r.err, text(kMsg[21], "0123456789") + text(kMsg[21], bad_selector.c_str()) +
                         text(kMsg[22], later.c_str()) + text(kMsg[21], future.c_str()) +
                         text(kMsg[21], ""));
    EXPECT_EQ(count(r.out, "Information for First Failure Data Capture identifier"), 2);
    EXPECT_NE(r.out.find(fid), std::string::npos);
    EXPECT_NE(r.out.find(syslog), std::string::npos);
}

}  // namespace
}  // namespace pv::ffdc::testing
