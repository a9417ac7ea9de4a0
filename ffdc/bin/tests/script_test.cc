// The script environment commands: ffdc_initstack, ffdc_ismd,
// ffdc_teststack, ffdc_dispfid and ffdc_check.
#include <unistd.h>

#include <regex>

#include "command_fixture.h"

namespace pv::ffdc::testing {
namespace {

using pv::testing::kUnset;

// One run of a command: arguments, environment changes, and the exact status and output expected.
// An empty out or err means that nothing may be printed there.
struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string out, err;
};

class ScriptCommands : public CommandTest {
  protected:
    // The trace names the command and its arguments, so a failure in a long table can be matched
    // to its row.
    void check(const std::string &command, const std::vector<Case> &cases) {
        for (const Case &c : cases) {
            SCOPED_TRACE(command + " " + ::testing::PrintToString(c.args));
            RunResult r = run(command, c.args, c.env);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, c.err);
        }
    }
    // Passed with -n as the process of the calling script, and used as FFDCPID where the
    // environment is to belong to that caller.
    std::string pid_ = std::to_string(getpid());
};

TEST_F(ScriptCommands, InitstackOptions) {
    const char *const *m = fc_mesgtbl_ffdc_initstack;
    std::string usage = m[1];
    // Statuses tell the mistakes apart: 11 for options that do not go together, 12 for an unknown
    // option or value, 26 for one given twice. A repeated -p is the exception, with 99 and a
    // message of its own. Except for -h, the usage goes to standard error, because a script
    // evaluates what appears on standard output.
    check("ffdc_initstack",
          {
              {{"-h"}, {}, 2, usage + m[2], ""},
              {{"-t", "i"}, {}, 11, "", usage},
              {{"-s", "c", "-t", "c"}, {}, 11, "", usage},
              {{"-t", "x"}, {}, 12, "", text(m[6], 't', 'x') + usage},
              {{"-s", "cx"}, {}, 12, "", text(m[6], 's', 'x') + usage},
              {{"-q"}, {}, 12, "", text(m[6], '-', 'q') + usage},
              {{"-s", "c", "-s", "i"}, {}, 26, "", text(m[5], 's') + usage},
              {{"-l", "-l"}, {}, 26, "", text(m[5], 'l') + usage},
              {{"-p", "a", "-p", "b"}, {}, 99, "", text(m[17], "ffdc_initstack") + usage},
          });
}

TEST_F(ScriptCommands, InitstackEnvironments) {
    REQUIRE_LOCAL_NODE();
    const char *const *m = fc_mesgtbl_ffdc_initstack;
    // Without an inherited FFDCADDR the command has to find the node's address itself and print
    // it.
    std::map<std::string, std::string> clean = {{"FFDCADDR", kUnset}};
    RunResult r = run("ffdc_initstack", {"-s", "c", "-n", pid_, "-p", "/usr/bin/myscript"}, clean);
    EXPECT_EQ(r.status, 0) << r.err;
    // Date and time are matched by their number of digits, since they depend on the moment of the
    // run. Dots and slashes of the address are escaped to match themselves. The path given with -p
    // is reduced to its last component.
    EXPECT_TRUE(std::regex_match(
        r.out,
        std::regex("FFDCSTACK=/var/adm/ffdc/stacks/myscript\\." + pid_ +
                   "\\.[0-9]{8}\\.[0-9]{6}\nFFDCORIG=" + pid_ + "\nFFDCPID=" + pid_ +
                   "\nFFDCADDR=" + std::regex_replace(local_addr_, std::regex("[./]"), "\\$&") +
                   "\nFFDCPNAME=myscript\n")))
        << r.out;
    EXPECT_EQ(r.err, "");

    // A complete environment that belongs to process 1. A script asking for a new one joins it
    // instead: status 1, and only its own process and name are printed.
    std::map<std::string, std::string> parents = {{"FFDCSTACK", "/var/adm/ffdc/stacks/p.1.2"},
                                                  {"FFDCORIG", "1"},
                                                  {"FFDCPID", "1"},
                                                  {"FFDCPNAME", "p"}};
    std::string addr = "FFDCADDR=" + local_addr_ + "\n";
    // The same environment, but already belonging to the caller, so asking to inherit it gives 14.
    // With nothing to inherit the status is 15.
    std::map<std::string, std::string> owned = parents;
    owned["FFDCPID"] = pid_;
    // Disabled recording still prints the address and the name before the final message, with
    // status 42.
    std::map<std::string, std::string> disabled = clean;
    disabled["FFDCSDISABLE"] = "1";
    check("ffdc_initstack",
          {
              // Inherited from the parent's environment.
              {{"-s", "c", "-n", pid_, "-p", "me"},
               parents,
               1,
               "FFDCPID=" + pid_ + "\nFFDCPNAME=me\n",
               ""},
              {{"-s", "i", "-n", pid_}, owned, 14, m[4], m[11]},
              {{"-s", "i", "-n", pid_}, clean, 15, m[4], m[10]},
              {{"-l", "-n", pid_, "-p", "me"}, clean, 0, addr + "FFDCPNAME=me\n", ""},
              {{"-s", "c", "-n", pid_, "-p", "me"},
               disabled,
               42,
               addr + "FFDCPNAME=me\n" + m[4],
               m[18]},
              {{"-s", "c", "-p", "me"}, clean, 16, m[4], m[14]},
          });
    // rmdir() removes only an empty directory, so this also shows that the calls above named a
    // stack file without creating it.
    ASSERT_EQ(rmdir("/var/adm/ffdc/stacks"), 0);
    check("ffdc_initstack",
          {{{"-s", "c", "-n", pid_}, clean, 19, m[4], text(m[16], "/var/adm/ffdc/stacks")}});
}

TEST_F(ScriptCommands, Ismd) {
    const char *const *m = fc_mesgtbl_ffdc_initstack;
    // Messages exist for the numbers 1 to 3, and a leading zero is accepted. Any other number
    // gives 3, even one too long for an integer type; text that is not wholly a number gives 2,
    // and a wrong count of arguments gives 1.
    check("ffdc_ismd", {
                           {{"1"}, {}, 0, m[1], ""},
                           {{"2"}, {}, 0, m[2], ""},
                           {{"03"}, {}, 0, m[9], ""},
                           {{"4"}, {}, 3, "", ""},
                           {{"99999999999999999999999"}, {}, 3, "", ""},
                           {{"1x"}, {}, 2, "", ""},
                           {{""}, {}, 2, "", ""},
                           {{}, {}, 1, "", ""},
                           {{"1", "2"}, {}, 1, "", ""},
                       });
}

TEST_F(ScriptCommands, Teststack) {
    const char *const *m = fc_mesgtbl_ffdc_teststack;
    std::string usage = m[1];
    std::map<std::string, std::string> none = {{"FFDCADDR", kUnset}};
    // The caller counts as having an environment when FFDCPID is its own process; with another
    // process there the answer is 15, the same as with none.
    std::map<std::string, std::string> owned = {{"FFDCSTACK", "/var/adm/ffdc/stacks/s.1.2"},
                                                {"FFDCORIG", pid_},
                                                {"FFDCPID", pid_},
                                                {"FFDCADDR", "a"},
                                                {"FFDCPNAME", "s"}};
    std::map<std::string, std::string> other = owned;
    other["FFDCPID"] = "1";
    // One variable of the set without the others is reported as damaged, status 17, not as absent.
    std::map<std::string, std::string> corrupt = {{"FFDCSTACK", "/var/adm/ffdc/stacks/s.1.2"}};
    // With -q the status alone carries the answer. Option errors still print their messages, as
    // the pair -q -h shows.
    check("ffdc_teststack", {
                                {{}, owned, 0, m[3], ""},
                                {{"-q"}, owned, 0, "", ""},
                                {{"-q"}, none, 15, "", ""},
                                {{}, other, 15, m[4], ""},
                                {{}, corrupt, 17, m[5], m[8]},
                                {{"-q"}, corrupt, 17, "", ""},
                                {{"-q", "-h"}, none, 11, m[5], std::string(m[6]) + usage},
                                {{"-x"}, none, 12, m[5], text(m[7], 'x') + usage},
                                {{"-h"}, none, 2, usage + m[2], ""},
                            });
}

TEST_F(ScriptCommands, Dispfid) {
    const char *const *m = fc_mesgtbl_ffdc_dispfid;
    std::string usage = m[1];
    std::string fid = "72.....XDL8f/ZMf/.1U.0....................";
    // The formatted identifier goes to standard error. Dropping the first character leaves 41 and
    // makes it malformed. With -q a missing identifier gives 27, like a malformed one, instead of
    // 10 and the usage.
    check("ffdc_dispfid", {
                              {{}, {}, 10, "", std::string(m[3]) + usage},
                              {{fid}, {}, 0, "", "2615-000 " + fid + "\n"},
                              {{fid.substr(1)}, {}, 27, "", m[5]},
                              {{"-q", fid.substr(1)}, {}, 27, "", ""},
                              {{"-q"}, {}, 27, "", ""},
                              {{"-x"}, {}, 12, "", text(m[4], 'x') + usage},
                              {{"-h"}, {}, 2, usage + m[2], ""},
                          });
}

TEST_F(ScriptCommands, Check) {
    const char *const *m = fc_mesgtbl_ffdc_check;
    std::string stacks = "/var/adm/ffdc/stacks", dumps = "/var/adm/ffdc/dumps";
    check("ffdc_check", {
                            {{}, {}, 0, m[11], ""},
                            {{"-q"}, {}, 0, "", ""},
                            {{}, {{"FFDCSDISABLE", ""}}, 42, std::string(m[3]) + m[10], ""},
                            {{"-x"}, {}, 12, "", m[12]},
                            {{"-h"}, {}, 2, std::string(m[1]) + m[2], ""},
                        });
    // The checks above must have left both directories empty, or rmdir() would fail.
    ASSERT_EQ(rmdir(dumps.c_str()), 0);
    check("ffdc_check", {{{}, {}, 32, text(m[8], dumps.c_str()) + m[10], ""}});
    ASSERT_EQ(rmdir(stacks.c_str()), 0);
    // The last problem found sets the status.
    check("ffdc_check",
          {{{}, {}, 19, text(m[8], dumps.c_str()) + text(m[5], stacks.c_str()) + m[10], ""},
           {{"-q"}, {}, 19, "", ""}});
    // Restored so that the full file system is the one problem left; otherwise the message about
    // the missing directory would appear too.
    mkdir(dumps.c_str(), 0755);
    mount_small_fs(stacks, 64 * 1024);
    fill_fs(stacks, 0);
    check("ffdc_check", {{{}, {}, 40, text(m[6], stacks.c_str(), 8192) + m[10], ""}});
}

}  // namespace
}  // namespace pv::ffdc::testing
