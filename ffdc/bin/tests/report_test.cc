// ffdc_report over chains of identifiers. The platform programs it runs
// (host, ping, evdump, the system-log helpers and the remote shell) are
// fakes that log their arguments; "another node" is a fake remote shell
// that runs the command line through a shell here, with the programs of
// the remote node taken from /var/pv/remote. Nothing reaches the network.
#include <unistd.h>

#include <cstring>

#include "command_fixture.h"

namespace pv::ffdc::testing {
namespace {

// Expected texts come from the message table by number, so the tests check which message appears
// and where, not its wording.
const char *const *const kMsg = fc_mesgtbl_ffdc_report;
// Taken from a range reserved for documentation, so it is no real host. Identifiers made after
// as_remote_node() are expected to lead ffdc_report to this address.
const char *const kRemoteIp = "198.51.100.7";
const char *const kRsh = "/var/pv/rsh";

// Common ground of the ffdc_report tests: fake reachability programs, a fake remote shell, the
// real ffdc_stackrpt, and a stack environment owned by the test process. Tests push records
// through the library in this process, run the command as a child, then compare its output and the
// argument logs the fakes have written.
class Report : public CommandTest {
  protected:
    // The base SetUp() comes first and own_environment() last. A skip raised in here ends just
    // this function, so a derived SetUp() has to look at IsSkipped() before it pushes records.
    void SetUp() override {
        CommandTest::SetUp();
        make_writable("/usr/bin");
        make_writable("/usr/sbin");
        // Fakes of these three left by an earlier test would answer in this one. The fixtures that
        // need them write them again after this SetUp().
        for (const char *f : {"/usr/bin/evdump", "/usr/sbin/pavo/bin/ffdc_sysparse",
                              "/usr/sbin/pavo/bin/ffdc_slogrpt"})
            unlink(f);
        // The fakes append to their logs and the tests compare whole log files, so a leftover line
        // would make a later comparison fail.
        clear_dir("/var/pv/remote");
        clear_dir("/var/pv/log");
        mkdir("/usr/sbin/pavo", 0755);
        mkdir("/usr/sbin/pavo/bin", 0755);
        // The real command, not a fake, so the stack records in the expected output are formatted
        // by the program that ffdc_report depends on.
        write_file("/usr/sbin/pavo/bin/ffdc_stackrpt", read_file(bin("ffdc_stackrpt")), 0755);
        // The reachability tests answer as /var/pv/reachable says.
        const char *probe = "echo \"$0 $*\" >> /var/pv/log/calls\ntest -e /var/pv/reachable\n";
        // The script's status is that of its last command, the test for /var/pv/reachable. A test
        // therefore makes the node answer by creating that file, and the call is logged in either
        // case.
        write_script("/usr/bin/host", probe);
        write_script("/usr/sbin/ping", probe);
        // Nodes start out unreachable; a test that wants an answer creates the file itself.
        unlink("/var/pv/reachable");
        // Each argument is logged on its own numbered line, which shows where one word ends and
        // the next begins. After the shift drops the node's address, the rest is joined and parsed
        // again by a shell, so quoting mistakes take effect here. The env -i empties the
        // environment: a variable reaches the remote program only when the command line sets it.
        write_script(kRsh,
                     "n=0; for a in \"$@\"; do n=$((n+1)); echo \"$n:$a\"; done >> "
                     "/var/pv/log/rsh\n"
                     "shift\n"
                     "cmd=$(printf '%s' \"$*\" | sed 's#/usr/sbin/pavo/bin/#/var/pv/remote/#g; "
                     "s#/usr/bin/evdump#/var/pv/remote/evdump#g')\n"
                     "exec env -i PATH=/usr/bin:/bin /bin/sh -c \"$cmd\"\n");
        REQUIRE_LOCAL_NODE();
        own_environment();
    }

    // Leaves the directory existing and empty. The path is put between single quotes, so it must
    // not contain one. A failed assertion returns from this helper but does not stop the caller.
    static void clear_dir(const std::string &dir) {
        std::string cmd = "rm -rf '" + dir + "' && mkdir -p '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // FFDCRSH is set last and replaces a value from the caller, so a run started through this
    // helper uses the fake remote shell. Tests that call run_on_terminal() directly have to pass
    // it themselves.
    RunResult report(const std::vector<std::string> &args,
                     std::map<std::string, std::string> env = {}) {
        env["FFDCRSH"] = kRsh;
        return run("ffdc_report", args, env);
    }

    // What ffdc_report shows of a stack record: its heading, the
    // information line and the summary that ffdc_stackrpt prints.
    std::string shown_stack_record(const std::string &fid, const std::string &desc,
                                   const char *name = "script") {
        // The digits are the fixed clock as month, day, hour, minute and year: 0909 0146 2001,
        // with the 40 seconds dropped. The name is padded or cut to 16 columns. The column heading
        // comes from the table of ffdc_stackrpt, the two lines before it from that of ffdc_report.
        return std::string(kMsg[8]) + text(kMsg[7], fid.c_str()) + fc_mesgtbl_ffdc_stackrpt[25] +
               text("090901462001 %-16.16s ", name) + desc + "\n";
    }

    // The closing line names the identifier the report was started with, not the last one reached,
    // so callers pass the first of the chain.
    std::string end(const std::string &first) {
        return std::string(kMsg[4]) + text(kMsg[5], first.c_str());
    }

    // A stack identifier made by the remote node for the stack file there.
    std::string remote_stack_fid() {
        // The identifier is made from the local stack file under another node's address, and no
        // record is pushed for it. Callers push a record first so that the file exists.
        as_remote_node();
        fc_eid_t fid = {};
        EXPECT_EQ(fc_generate_eid_2(0, nullptr, stack_.c_str(), 0, -1, 0, nullptr, fid), 0);
        // Puts the local address back; otherwise records pushed later in the test would also count
        // as those of the other node.
        setenv("FFDCADDR", local_addr_.c_str(), 1);
        return fid;
    }
};

TEST_F(Report, OptionsAndMalformedIdentifiers) {
    // No identifier gives status 10 with the usage on standard output, and -a alone counts as
    // none. Of the two malformed identifiers, the first has 41 characters instead of 42; the
    // second has the full length but contains '*'. Both give 27 and are quoted back in the
    // message.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err, out;
    } cases[] = {
        {{}, 10, text(kMsg[12], ""), kMsg[1]},
        {{"-a"}, 10, text(kMsg[12], ""), kMsg[1]},
        {{"-x", "id"}, 12, text(kMsg[11], 'x'), ""},
        {{"-h"}, 2, "", std::string(kMsg[1]) + kMsg[2]},
        {{"72.....XDL8f/ZMf/.1U.0..................."},
         27,
         text(kMsg[12], "72.....XDL8f/ZMf/.1U.0..................."),
         ""},
        {{"72.....XDL8f/Z*f/.1U.0...................."},
         27,
         text(kMsg[12], "72.....XDL8f/Z*f/.1U.0...................."),
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        RunResult r = report(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, c.out);
    }
}

TEST_F(Report, ChainOfThreeStackRecords) {
    // Each push names the record before it as its cause, so r3 leads to r2 and r2 to r1. The
    // report starts from the newest effect and works back until r1, which names no cause.
    std::string r1 = push(nullptr, "cause %1$s");
    std::string r2 = push(r1.c_str(), "middle %1$s");
    std::string r3 = push(r2.c_str(), "effect %1$s");
    RunResult r = report({r3});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, shown_stack_record(r3, "effect disk") + kMsg[4] +
                         shown_stack_record(r2, "middle disk") + kMsg[4] +
                         shown_stack_record(r1, "cause disk") + end(r3));

    // In detail: the full report of every record.
    r = report({"-a", r3});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(count(r.out, "Associated FFDC Error Identifier:"), 3);
    EXPECT_NE(r.out.find("Description:\nmiddle disk"), std::string::npos);
}

// A record that names itself (or an identifier already shown) ends the
// chain.
TEST_F(Report, IdentifierSeenTwiceEndsTheChain) {
    // Creates the stack file, which must exist before an identifier can be made for it.
    push(nullptr, "first %1$s");
    // The next identifier of the stack, made ahead of the push at the same
    // moment, is the record's own.
    fc_eid_t own = {};
    // Moves the clock so that the new identifier differs from that of the first record. It must
    // then stand still until the push below, or the push would make a different one.
    fixed_time.tv_usec += 1000;
    ASSERT_EQ(fc_generate_eid_2(0, nullptr, stack_.c_str(), 0, -1, 0, nullptr, own), 0);
    fc_eid_t fid = {};
    ASSERT_EQ(fc_push_stack_1(&fid, own, "res", "prod", "file.sh", "1.0", 12, nullptr, "d", nullptr,
                              "x.cat", 1, 2, "self %1$s", "disk"),
              0);
    // The test rests on this. With a different identifier the record would name something that
    // does not exist, and the chain would end for another reason.
    ASSERT_STREQ(fid, own);
    RunResult r = report({own});
    EXPECT_EQ(r.status, 0);
    // The record appears once. A separator is already out when the repeated identifier is noticed,
    // and end() begins with its own, so two stand in a row here.
    EXPECT_EQ(r.out, shown_stack_record(own, "self disk") + kMsg[4] + end(own));
}

TEST_F(Report, IdentifiersThatCannotBeFollowed) {
    std::string r1 = push(nullptr, "kept %1$s");
    std::string later = r1;
    // The first character carries version bits, and 'F' turns the identifier into one of a later
    // version.
    later[0] = 'F';
    // First identifiers end the report with an error.
    RunResult r = report({later});
    EXPECT_EQ(r.status, 11);
    EXPECT_EQ(r.err, text(kMsg[13], later.c_str()));

    // Starts a second stack file, so the first can be removed while r2 and r3 stay readable.
    own_environment("second");
    std::string r2 = push(r1.c_str(), "after %1$s");
    std::string r3 = push(later.c_str(), "before a later version %1$s");
    // The first stack file is named after the script, this process and the fixed time of its
    // creation. Once it is gone, r1 is well formed but leads to no record.
    ASSERT_EQ(
        unlink(("/var/adm/ffdc/stacks/script." + std::to_string(getpid()) + ".20010909.014640")
                   .c_str()),
        0);
    r = report({r1});
    EXPECT_EQ(r.status, 20);
    EXPECT_EQ(r.err, text(kMsg[14], r1.c_str()));

    // Later ones end the chain with the status of what was shown.
    r = report({r2});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              shown_stack_record(r2, "after disk", "second") + kMsg[4] + text(kMsg[3], r1.c_str()));
    // The later version that gave status 11 as the first identifier costs nothing here, because r3
    // itself was shown.
    r = report({r3});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(std::string(kMsg[4]) + text(kMsg[3], later.c_str())), std::string::npos);
}

TEST_F(Report, NodeThatCannotBeContacted) {
    push(nullptr, "here %1$s");
    std::string remote = remote_stack_fid();
    // SetUp() removed /var/pv/reachable, so the host fake fails. As the first identifier this is
    // an error on standard error with nothing on standard output.
    RunResult r = report({remote});
    EXPECT_EQ(r.status, 27);
    EXPECT_EQ(r.err, text(kMsg[16], remote.c_str(), kRemoteIp));
    EXPECT_EQ(r.out, "");
    // The log holds one line: after host has failed, ping is not tried.
    EXPECT_EQ(read_file("/var/pv/log/calls"), std::string("/usr/bin/host ") + kRemoteIp + "\n");

    std::string local = push(remote.c_str(), "caused remotely %1$s");
    r = report({local});
    EXPECT_EQ(r.status, 0);
    // Further down the chain the same failure is a line of the report itself, with a message of
    // its own in place of the closing line, and the status stays 0.
    EXPECT_EQ(r.out, shown_stack_record(local, "caused remotely disk") + kMsg[4] +
                         text(kMsg[6], remote.c_str(), kRemoteIp));
    // The fake creates this log on its first run, so its absence shows that the remote shell was
    // not started.
    EXPECT_FALSE(exists("/var/pv/log/rsh"));
}

TEST_F(Report, PingFoundWhereThisSystemKeepsIt) {
    // Without /usr/sbin/ping, the one in /usr/bin answers.
    push(nullptr, "local cause %1$s");
    std::string remote = remote_stack_fid();
    unlink("/usr/sbin/ping");
    // This ping logs its call and then fails, so the report stops after the reachability tests.
    // The host fake does succeed, because /var/pv/reachable exists.
    write_script("/usr/bin/ping", "echo \"$0 $*\" >> /var/pv/log/calls\nexit 1\n");
    write_file("/var/pv/reachable", "");
    RunResult r = report({remote});
    EXPECT_EQ(read_file("/var/pv/log/calls"), std::string("/usr/bin/host ") + kRemoteIp +
                                                  "\n/usr/bin/ping -c 1 " + kRemoteIp + "\n");
    // SetUp() does not remove this one, so it would stay behind for the tests that follow.
    unlink("/usr/bin/ping");
}

TEST_F(Report, RecordOfAnotherNode) {
    std::string r1 = push(nullptr, "local cause %1$s");
    std::string remote = remote_stack_fid();
    write_file("/var/pv/reachable", "");
    // Stands in for ffdc_stackrpt on the other node and prints the locale and arguments it
    // receives. Its last two lines have the form of a full report and name r1, so the chain leads
    // from the remote record back to the local stack.
    write_script("/var/pv/remote/ffdc_stackrpt",
                 "echo \"remote record LANG=$LANG LC_ALL=$LC_ALL LC_TIME=$LC_TIME args=$*\"\n"
                 "echo 'Associated FFDC Error Identifier:'\n"
                 "printf '\\t %s\\n' '" +
                     r1 + "'\n");
    // LANG is a plain locale name and is expected to travel along. LC_TIME holds shell syntax and
    // is expected to be left out, which the fake shows as an empty LC_TIME.
    RunResult r = report({remote}, {{"LANG", "fr_FR.UTF-8"}, {"LC_TIME", "x;touch /var/pv/owned"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kMsg[8]) + text(kMsg[7], remote.c_str()) +
                         "remote record LANG=fr_FR.UTF-8 LC_ALL= LC_TIME= args=-i -f " + remote +
                         "\nAssociated FFDC Error Identifier:\n\t " + r1 + "\n" + kMsg[4] +
                         shown_stack_record(r1, "local cause disk") + end(remote));
    // The node is probed once, host first and then ping, although the remote shell runs twice.
    EXPECT_EQ(read_file("/var/pv/log/calls"), std::string("/usr/bin/host ") + kRemoteIp +
                                                  "\n/usr/sbin/ping -c 1 " + kRemoteIp + "\n");
    // The display run with the caller's locale, the parse run in "C"; every
    // word quoted for the remote shell.
    std::string stackrpt = "'/usr/sbin/pavo/bin/ffdc_stackrpt'";
    // The fake numbers its arguments, so this also checks that the command goes over as one
    // argument, number 2, after the address. The first run asks for the summary, the second adds
    // -a to obtain the associated identifier.
    EXPECT_EQ(read_file("/var/pv/log/rsh"),
              std::string("1:") + kRemoteIp + "\n2:LANG='fr_FR.UTF-8' " + stackrpt +
                  " '-i' '-f' '" + remote + "'\n1:" + kRemoteIp + "\n2:LC_ALL='C' " + stackrpt +
                  " '-a' '-i' '-f' '" + remote + "'\n");
    // The fake passes the command line to a real shell, so the file would exist if the LC_TIME
    // value had got through unquoted.
    EXPECT_FALSE(exists("/var/pv/owned"));
}

// Adds fakes of the two system-log helpers. ffdc_sysparse names the log file, ffdc_slogrpt prints
// the entry found in it, and the entry refers to a stack record, so the chain runs from the system
// log into the local stack.
class SyslogReport : public Report {
  protected:
    void SetUp() override {
        Report::SetUp();
        if (IsSkipped()) return;
        cause_ = push(nullptr, "cause %1$s");
        fid_ = syslog_fid(24, 3);
        // Must come after fid_ is set, because lines() writes it into the entry.
        slogrpt("\tReference ID: " + cause_);
    }

    // The line becomes the format string of printf in the script, so a \t in it turns into a tab
    // there; it must contain no single quote and no stray percent sign.
    void sysparse(const std::string &line) {
        write_script(
            "/usr/sbin/pavo/bin/ffdc_sysparse",
            "echo \"$* LC_ALL=$LC_ALL\" >> /var/pv/log/sysparse\nprintf '" + line + "\\n'\n");
    }
    // Also resets ffdc_sysparse to a usable file name, so a test that wants another one calls
    // sysparse() afterwards. The quoted EOF keeps the shell from expanding the entry's text.
    void slogrpt(const std::string &reference) {
        sysparse("daemon.err\\t/var/pv/log/messages");
        write_script(
            "/usr/sbin/pavo/bin/ffdc_slogrpt",
            "echo \"$*\" >> /var/pv/log/slogrpt\ncat <<'EOF'\n" + lines(reference) + "EOF\n");
    }
    // An entry of seven lines. The summary takes the time and the resource "disk", without its
    // "[42]", from the first, the cause from the second and the description from the seventh, so
    // the filler lines have to stay.
    std::string lines(const std::string &reference) {
        return "Sep  9 01:46:40 node1 disk[42]: (Recorded using libpv_ffdc.a cv 2):::Error ID: " +
               fid_ + "\n" + reference +
               "\nline 3\nline 4\nline 5\nline 6\nthe description of the entry\n";
    }

    std::string cause_, fid_;
};

TEST_F(SyslogReport, SummaryLineAndChain) {
    RunResult r = report({fid_});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kMsg[8]) + text(kMsg[7], fid_.c_str()) +
                         text(kMsg[10], "Sep  9 01:46:40", "disk", "the description of the entry") +
                         kMsg[4] + shown_stack_record(cause_, "cause disk") + end(fid_));
    // ffdc_sysparse gets six characters of the identifier, those after the first, and the system's
    // configuration file, and it runs in the C locale.
    EXPECT_EQ(read_file("/var/pv/log/sysparse"),
              fid_.substr(1, 6) + " /etc/syslog.conf LC_ALL=C\n");
    // The file name is the second, tab-separated field of what ffdc_sysparse printed.
    EXPECT_EQ(read_file("/var/pv/log/slogrpt"), fid_ + " /var/pv/log/messages\n");

    r = report({"-a", fid_}, {{"COLUMNS", "40"}});
    EXPECT_EQ(r.status, 0);
    // In detail the entry is passed on whole: 40 columns do not shorten it. The comparison stops
    // at the first separator, where the cause begins.
    EXPECT_EQ(
        r.out.substr(0, r.out.find(kMsg[4])),
        std::string(kMsg[8]) + text(kMsg[7], fid_.c_str()) + lines("\tReference ID: " + cause_));
}

TEST_F(SyslogReport, EntryWithoutReferenceEndsTheChain) {
    // Blanks where the identifier would be mean that no cause was recorded. The report closes in
    // the ordinary way, with status 0.
    slogrpt("\tReference ID:  ");
    RunResult r = report({fid_}, {{"COLUMNS", "40"}});
    EXPECT_EQ(r.status, 0);
    // The description cut to 40 - 32 columns.
    EXPECT_EQ(r.out, std::string(kMsg[8]) + text(kMsg[7], fid_.c_str()) +
                         text(kMsg[10], "Sep  9 01:46:40", "disk", "the desc") + end(fid_));
}

// System-log lines and stack records are written by any user: ffdc_report
// shows their control characters escaped when its output is a terminal,
// both in the lines it prints itself and in what it fetched.
TEST_F(SyslogReport, ControlCharactersEscapedOnATerminal) {
    // The third argument takes the place of "disk" in the text, which puts control characters into
    // the stack record.
    std::string cause = push(nullptr, "cause %1$s", "\x1b]0;owned\x07");
    // Replaces the ffdc_slogrpt fake alone; the log file name still comes from the ffdc_sysparse
    // fake written by SetUp().
    write_script(
        "/usr/sbin/pavo/bin/ffdc_slogrpt",
        "cat <<'EOF'\nSep  9 01:46:40 node1 disk\x07\x1b]2;x[42]: entry\n\tReference ID: " + cause +
            "\nline 3\nline 4\nline 5\nline 6\nthe \x1b[31mred\x1b[0m entry\nEOF\n");
    auto raw_free = [](const std::string &out) {
        return out.find_first_of("\x1b\x07") == std::string::npos;
    };
    std::map<std::string, std::string> env = {
        {"FFDCRSH", kRsh}, {"COLUMNS", "200"}, {"LC_ALL", "C"}};
    RunResult r = run_on_terminal("ffdc_report", {fid_}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(raw_free(r.out)) << r.out;
    // The resource is padded to its 16 columns before it is escaped.
    EXPECT_NE(
        r.out.find("Sep  9 01:46:40 disk\\007\\033]2;x       the \\033[31mred\\033[0m entry\n"),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("cause \\033]0;owned\\007\n"), std::string::npos) << r.out;

    r = run_on_terminal("ffdc_report", {"-a", fid_}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(raw_free(r.out)) << r.out;
    // With -a the fetched line is shown complete, "[42]" included, and escaped as a whole.
    EXPECT_NE(r.out.find("node1 disk\\007\\033]2;x[42]: entry\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Description:\ncause \\033]0;owned\\007\n"), std::string::npos);

    // Into a pipe, as they are.
    r = report({fid_}, {{"COLUMNS", "200"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("the \x1b[31mred\x1b[0m entry"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("cause \x1b]0;owned\x07\n"), std::string::npos);
}

TEST_F(SyslogReport, UnusableLogFileName) {
    // A relative name, an absolute one followed by shell syntax, and an empty one: each gives the
    // message that no information was obtained.
    for (const char *name : {"messages", "/var/log/messages;touch /var/pv/owned", ""}) {
        SCOPED_TRACE(name);
        sysparse(std::string("daemon.err\\t") + name);
        RunResult r = report({fid_});
        EXPECT_EQ(r.status, 27);
        EXPECT_EQ(r.out, text(kMsg[3], fid_.c_str()));
    }
    // The ffdc_slogrpt fake is still installed and would have logged a call, so the missing log
    // shows it was not run.
    EXPECT_FALSE(exists("/var/pv/log/slogrpt"));
    EXPECT_FALSE(exists("/var/pv/owned"));
}

// Adds a fake evdump whose listing holds two entries of one error template. Choosing the right one
// takes a comparison of identifiers, and sequence number 17 in the output proves that it was made.
class ErrorLogReport : public Report {
  protected:
    void SetUp() override {
        Report::SetUp();
        if (IsSkipped()) return;
        cause_ = push(nullptr, "cause %1$s");
        fid_ = template_fid(0x1234abcd);
        std::string other = template_fid(0x1234abcd);
        // The listing is printed only when -a is the first argument. A call such as "-l 17 -a"
        // takes the other branch and echoes its arguments. The first entry's reference code is 42
        // blanks, the length of an identifier, so it names no cause.
        write_script("/usr/bin/evdump",
                     "echo \"$* LC_ALL=$LC_ALL\" >> /var/pv/log/evdump\n"
                     "if [ \"$1\" = -a ]; then cat <<'EOF'\n"
                     "LABEL:          OTHER\n"
                     "Sequence Number: 16\n"
                     "ERROR ID\n" +
                         other + "\nREFERENCE CODE\n" + std::string(42, ' ') +
                         "\nLABEL:          FFDC_TEST\n"
                         "Sequence Number: 17\n"
                         "ERROR ID\n" +
                         fid_ + "\nREFERENCE CODE\n" + cause_ +
                         "\nEOF\nelse echo \"entry $*\"; fi\n");
    }
    std::string cause_, fid_;
};

TEST_F(ErrorLogReport, EntryFoundBySearch) {
    RunResult r = report({fid_});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kMsg[8]) + text(kMsg[7], fid_.c_str()) + "entry -l 17\n" +
                         kMsg[4] + shown_stack_record(cause_, "cause disk") + end(fid_));
    // The search spans the identifier's minute and two more.
    EXPECT_EQ(read_file("/var/pv/log/evdump"),
              "-a -j 1234abcd -s 0909014601 -e 0909014801 LC_ALL=C\n-l 17 LC_ALL=\n");

    r = report({"-a", fid_});
    EXPECT_EQ(r.status, 0);
    // In detail the entry appears without the summary heading that stands above it otherwise.
    EXPECT_EQ(r.out.substr(0, r.out.find(kMsg[4])),
              text(kMsg[7], fid_.c_str()) + "entry -l 17 -a\n");
}

TEST_F(ErrorLogReport, NoInformationWithoutTheErrorLog) {
    unlink("/usr/bin/evdump");
    RunResult r = report({fid_});
    EXPECT_EQ(r.status, 27);
    // A missing evdump counts as no information: the line goes to standard output, and standard
    // error stays empty.
    EXPECT_EQ(r.out, text(kMsg[3], fid_.c_str()));
    EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace pv::ffdc::testing
