// hubd as the controller runs it: started, queried, asked its own requests
// and stopped through dovctl on one node of the sandbox.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "core/core.h"
#include "dov_fixture.h"
#include "pv/testing/node.h"

namespace {

namespace fs = std::filesystem;
using pv::testing::Node;
using pv::testing::NodeConfig;
using ::testing::HasSubstr;
using ::testing::Not;

class HubdDaemon : public ::testing::Test {
  protected:
    void SetUp() override {
        node_ = std::make_unique<Node>(config());
        node_->write_cluster_files();
        version_ = node_->build_class_database();
        node_->install_daemons();
        node_->define_hubd();
        node_->start_master();
    }
    virtual NodeConfig config() { return {}; }

    // The text of the long status exactly as the daemon wrote it, from the
    // text columns of the status entries after the short status. An entry
    // is a line; a full entry (64 characters) goes on in the next one,
    // unless that is a lone newline, which ends it; a newline at the end of
    // an entry is an empty line after it. The controller's doubled '%' is
    // taken back.
    std::string long_status() {
        dovtest::Client client;
        EXPECT_TRUE(client.ok());
        auto replies = client.collect(client.send("pvhub", DOV_SUBSYSTEM, DOV_STATUS, 1));
        std::string text;
        bool body = false, open = false;
        size_t last = 0;
        for (const auto &d : replies) {
            if (d.kind != DOV_STATUS_CONTINUED) continue;
            for (size_t i = 0; i < d.entries(); ++i) {
                std::string t = dov::field(d.entry(i).text, sizeof d.entry(i).text);
                // The daemon's own part begins after the short status.
                if (!body && t.find("Trace flags set:") == std::string::npos) continue;
                body = true;
                if (open && last == 64) {
                    if (t == "\n") {
                        text += "\n";
                        open = false;
                        last = 0;
                    } else {
                        text += t;
                        last = t.size();
                    }
                    continue;
                }
                if (open) text += "\n";
                text += t;
                open = true;
                last = t.size();
            }
        }
        if (open) text += "\n";
        for (size_t at = 0; (at = text.find("%%", at)) != std::string::npos; ++at)
            text.erase(at, 1);
        return text;
    }
    pv::testing::RunResult other(int code, const char *arg = nullptr) {
        std::vector<std::string> a{"other", "pvhub", std::to_string(code)};
        if (arg != nullptr) a.insert(a.end(), {"-a", arg});
        return node_->ctl(a);
    }
    void start() { ASSERT_EQ(node_->start_hubd(), ""); }

    std::unique_ptr<Node> node_;
    std::string version_;
};

// The lines of text from the one that holds from up to the one before the
// one that holds to.
std::vector<std::string> lines_between(const std::string &text, const std::string &from,
                                       const std::string &to) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (!inside && line.find(from) != std::string::npos) {
            inside = true;
            continue;
        }
        if (inside && line.find(to) != std::string::npos) break;
        if (inside && !line.empty()) out.push_back(line);
    }
    return out;
}

TEST_F(HubdDaemon, LongStatusOfAStandAloneDaemonHasTheSectionsInOrder) {
    start();
    std::string st = long_status();
    // Stand-alone: no group services, peer or grid sections.
    for (const char *absent : {"group services", "peer group", "Peer count", "Peers",
                               "Peer Daemon Status", "Remote Clients"})
        EXPECT_THAT(st, Not(HasSubstr(absent)));
    const std::vector<std::string> order = {
        "Trace flags set:\n",
        "\n\nConfiguration Data Base version from local copy of CDB:\n\t" + version_ + "\n",
        "\nDaemon started on ", "\nDaemon has been running 0 days, 0 hours, 0 minutes and ",
        // A line of exactly 64 characters cannot be told from a piece of a
        // longer one in the controller's entries: no line end checked here.
        " seconds", "Daemon communications enabled:      Yes\n",
        "\nLogical Connection Information for Local Clients\n    LCID          FD           PID  "
        "   Start Time\n",
        "\nResource Manager Information\n         Name           ClassKey      ID         FD    "
        "   SHMID   \n",
        "\nHighest file descriptor in use is ", "\n\nInternal Daemon Counters\n",
        "\n\nDaemon Resource Utilization Last Interval\nUser:   ",
        "\n\nDaemon Resource Utilization Total\nUser:   ", "\n\nData segment size:  "};
    size_t at = 0;
    for (const std::string &part : order) {
        size_t found = st.find(part, at);
        ASSERT_NE(found, std::string::npos) << "\"" << part << "\" after offset " << at << " in\n"
                                            << st;
        at = found + part.size();
    }
    // The fixture's one manager: name, class key, id, no connection, no
    // segment.
    EXPECT_TRUE(std::regex_search(
        st,
        std::regex("SHMID   \n+FixtureRM {13}       1       [ 0-9]{3}         -1           -1\n")))
        << st;
    // 25 categories, four to a line.
    auto flags = lines_between(st, "Trace flags set:", "Configuration Data Base");
    ASSERT_EQ(flags.size(), 7u) << st;
    EXPECT_TRUE(std::regex_match(flags[0], std::regex("( {0,11}[a-z]+ = [0-9]{1,3} *){4}")))
        << flags[0];
    EXPECT_TRUE(std::regex_match(flags[6], std::regex(" {0,11}[a-z]+ = [0-9]{1,3} *"))) << flags[6];
    // 85 counters: 42 pairs and the last alone, each label padded to 16
    // and each value right-aligned in 10. Their lines are 64 characters or
    // more, so the entries give them without their line ends: the section
    // is compared as one run of text.
    size_t from = st.find("Internal Daemon Counters\n"), to = st.find("\n\nDaemon Resource");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    std::string section = st.substr(from + 25, to - from - 25);
    section.erase(std::remove(section.begin(), section.end(), '\n'), section.end());
    auto cell = [](const char *label) {
        std::string l = label, e;
        l.resize(std::max<size_t>(l.size(), 16), ' ');
        for (char c : l) {
            if (std::strchr("()[]{}.*+?^$|\\", c)) e += '\\';
            e += c;
        }
        return e + " = [ 0-9-]{10}";
    };
    std::string pattern;
    for (int i = 0; i + 1 < DC_COUNT; i += 2)
        pattern += "    " + cell(dcounts[i]) + "  " + cell(dcounts[i + 1]);
    pattern += "    " + cell(dcounts[DC_COUNT - 1]);
    EXPECT_TRUE(std::regex_match(section, std::regex(pattern))) << section;
}

TEST_F(HubdDaemon, ItsOwnRequestsAnswerWithTheirTextsAndCodes) {
    start();
    struct Case {
        int code;
        const char *arg;
        int status;            // of dovctl: 0 for return code 0
        const char *expected;  // in the output, or null
    } cases[] = {
        // A refusal is the final reply's error text.
        {256, nullptr, 1, "hubtrace: the -a flag must be specified with this command"},
        {257, nullptr, 1, "hubrefresh: the -a flag must be specified with this command"},
        {258, nullptr, 1, "hubtimes: the -a flag must be specified with this command"},
        {257, "anything", 0, nullptr},
        {258, "x", 0, nullptr},
        {258, "b", 0, nullptr},
        {258, "e", 0, "Daemon Resource Utilization Last Interval"},
        {259, nullptr, 0, nullptr},
        {260, nullptr, 0, nullptr},
        {261, nullptr, 1, nullptr},
        {255, "x", 1, nullptr},
    };
    for (const Case &c : cases) {
        auto r = other(c.code, c.arg);
        SCOPED_TRACE(std::to_string(c.code) + " " + (c.arg ? c.arg : "(no argument)"));
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        if (c.expected != nullptr) {
            EXPECT_THAT(r.out, HasSubstr(c.expected));
        }
        if (c.code <= 258 && c.arg != nullptr) {
            EXPECT_THAT(r.out, Not(HasSubstr("must be specified")));
        }
    }
    // hubstartport opens the TCP port: the remote section shows; hubstopport
    // closes it again.
    EXPECT_EQ(other(259, nullptr).status, 0);
    EXPECT_THAT(long_status(), HasSubstr("Logical Connection Information for Remote Clients"));
    EXPECT_EQ(other(260, nullptr).status, 0);
    EXPECT_THAT(long_status(), Not(HasSubstr("Logical Connection Information for Remote Clients")));
}

TEST_F(HubdDaemon, TheControllersTraceRequestsAreNotServed) {
    start();
    for (const char *how : {"on", "off"}) {
        auto r = node_->ctl({"trace", how, "pvhub"});
        EXPECT_NE(r.status, 0) << how << ": " << r.out << r.err;
    }
    EXPECT_THAT(long_status(), HasSubstr("Daemon communications enabled:      Yes"));
}

TEST_F(HubdDaemon, OptionROpensTheRemoteClientSection) {
    node_->define_hubd("-c -r");
    start();
    EXPECT_THAT(long_status(), HasSubstr("\nLogical Connection Information for Remote Clients\n    "
                                         "LCID          FD           PID     Start Time\n"));
}

TEST_F(HubdDaemon, HubtraceAppliesFlagsUpToTheFirstRefusedOne) {
    start();
    std::string st = long_status();
    ASSERT_THAT(st, HasSubstr("       query = 0  "));
    auto r = other(256, "init=3,cci=x,query=4");
    EXPECT_THAT(r.out, HasSubstr("hubtrace: the \"cci=x\" trace flag is invalid"));
    st = long_status();
    EXPECT_THAT(st, HasSubstr("        init = 3  "));
    EXPECT_THAT(st, HasSubstr("         cci = 1  "));
    EXPECT_THAT(st, HasSubstr("       query = 0  "));
    // An unknown category is not refused, but said: the flags after it
    // still apply.
    r = other(256, "nosuchcat=2,query=2,garbage");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string no_effect =
        "\" trace flag names no trace category; it was set with no effect\n";
    EXPECT_THAT(r.out, HasSubstr("hubtrace: the \"nosuchcat=2" + no_effect));
    EXPECT_THAT(r.out, HasSubstr("hubtrace: the \"garbage" + no_effect));
    EXPECT_THAT(r.out, Not(HasSubstr("invalid")));
    EXPECT_THAT(r.out, Not(HasSubstr("\"query=2\"")));
    EXPECT_THAT(r.out, HasSubstr("Return code: 0\n"));
    EXPECT_THAT(long_status(), HasSubstr("       query = 2  "));
    // Names, patterns, dumps and all of them set something: nothing said.
    r = other(256, "QUERY=1,que.*=2,regs,all_but_msgs");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr("invalid")));
}

TEST_F(HubdDaemon, HubtimesReportsTheMeasuredSpanAsItsInterval) {
    start();
    ASSERT_EQ(other(258, "b").status, 0);
    auto r = other(258, "e");
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("Daemon Resource Utilization Last Interval\nUser: +[0-9]+\\.[0-9]{3} "
                          "seconds +[0-9]+\\.[0-9]{3}%\nSystem: +[0-9.]+ seconds +[0-9.]+%\n"
                          "User\\+System: +[0-9.]+ seconds +[0-9.]+%\n\nDaemon Resource "
                          "Utilization Total\n")))
        << r.out;
}

TEST_F(HubdDaemon, RefreshIsAnswered) {
    start();
    auto r = node_->ctl({"refresh", "pvhub"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr("ACL refresh did not succeed")));
}

TEST_F(HubdDaemon, NormalAndForcedStopsEndWithStatusZero) {
    for (const char *how : {"normal", "forced"}) {
        SCOPED_TRACE(how);
        start();
        std::vector<std::string> args{"stop"};
        if (std::string(how) == "forced") args.push_back("-f");
        args.push_back("pvhub");
        auto r = node_->ctl(args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(node_->wait_status("pvhub", "exit status 0"), "");
    }
}

TEST_F(HubdDaemon, ASecondDaemonWaitsOnTheLockAndEnds) {
    start();
    node_->define_hubd("-c", {}, "pvhub2");
    auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(node_->ctl({"start", "pvhub2"}).status, 0);
    // 14 pauses of 250 ms between 15 tries; the lock is taken before the
    // core signals are set, so the end is a plain status 1.
    EXPECT_EQ(node_->wait_status("pvhub2", "exit status 1", 20000), "");
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, std::chrono::milliseconds(3400));
    // The first one goes on.
    EXPECT_THAT(long_status(), HasSubstr("Daemon communications enabled:      Yes"));
}

TEST_F(HubdDaemon, StartKeepsOnlyTheNewestCoreFileAsCoreLast) {
    std::string run = node_->var("/run/mc");
    fs::create_directories(run);
    struct File {
        const char *name;
        time_t mtime;
    } files[] = {{"core", 1000}, {"core.last", 3000}, {"core.4711", 2000}, {"other", 500}};
    for (const File &f : files) {
        std::ofstream(run + "/" + f.name) << f.name;
        utimbuf t{f.mtime, f.mtime};
        ASSERT_EQ(utime((run + "/" + f.name).c_str(), &t), 0);
    }
    start();
    std::vector<std::string> left;
    for (const auto &e : fs::directory_iterator(run)) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"core.last", "other"}));
    EXPECT_EQ(pv::testing::read_text(run + "/core.last"), "core.last");
}

TEST_F(HubdDaemon, WithoutOptionCTheStandAloneDaemonEnds) {
    node_->define_hubd("");
    ASSERT_EQ(node_->ctl({"start", "pvhub"}).status, 0);
    EXPECT_EQ(node_->wait_status("pvhub", "signal 6"), "");
}

struct ModeCase {
    const char *cluster_name;
    const char *force;  // HUBD_FORCE_CLUSTER_MODE, or null
    const char *beat;   // the topology server socket it sets, or null
};

class HubdMode : public HubdDaemon, public ::testing::WithParamInterface<ModeCase> {
  protected:
    NodeConfig config() override {
        NodeConfig c;
        c.cluster_name = GetParam().cluster_name;
        return c;
    }
};

TEST_P(HubdMode, OnlyTheClusterNameXKWithoutForcingIsStandAlone) {
    const ModeCase &m = GetParam();
    std::vector<std::string> env;
    if (m.force != nullptr) env.push_back(std::string("HUBD_FORCE_CLUSTER_MODE=") + m.force);
    node_->define_hubd("-c -d init", env);
    if (m.beat == nullptr) {
        start();
        std::string trace = node_->hubd_trace();
        EXPECT_THAT(trace, HasSubstr("daemon running in stand-alone mode"));
        EXPECT_THAT(trace, Not(HasSubstr("BEAT_SERVER_SOCKET")));
        return;
    }
    // No group services on this node: the daemon stays up and sets up
    // with them again 5 s later (a bound of four periods).
    ASSERT_EQ(node_->ctl({"start", "pvhub"}).status, 0);
    std::string st;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(200))) {
        st = long_status();
        if (st.find("GS init attempts =          2") != std::string::npos) break;
    }
    EXPECT_THAT(st, HasSubstr("GS init attempts =          2")) << node_->logs();
    EXPECT_THAT(node_->default_log(), Not(HasSubstr("Internal error")));
    std::string trace = node_->hubd_trace();
    EXPECT_THAT(trace, HasSubstr("daemon running in cluster mode"));
    EXPECT_THAT(trace, HasSubstr(std::string("init: BEAT_SERVER_SOCKET=") + m.beat + "\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Names, HubdMode,
    ::testing::Values(ModeCase{"XK", nullptr, nullptr},
                      ModeCase{"X", nullptr, "/var/pv/pvnode/soc/pvnorb/server_socket"},
                      ModeCase{"XKK", nullptr, "/var/pv/pvnode/soc/pvnorb/server_socket"},
                      ModeCase{"XK", "VX", "/var/zo/soc/norb/server_socket"},
                      ModeCase{"XK", "1", "/var/pv/pvnode/soc/pvnorb/server_socket"}),
    [](const ::testing::TestParamInfo<ModeCase> &p) {
        return std::string(p.param.cluster_name) + "_" +
               (p.param.force ? std::string("force") + p.param.force : std::string("unforced"));
    });

}  // namespace
