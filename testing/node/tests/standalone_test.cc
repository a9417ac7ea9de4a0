// The node set-up with the product's classes (as the main job uses it),
// over registration lists that the test writes with the fixture class in
// them, and mcshow through hubd against FixtureRM.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <pv/cdb_reader.h>

#include "cdef_builder.h"
#include "pv/testing/hub_client.h"
#include "pv/testing/node.h"

namespace pv::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char *kLists = "/var/pv/fixture/lists";

void write(const std::string &path, const std::string &text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
}

unsigned mode_of(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

class ProductNode : public ::testing::Test {
  protected:
    // What the build would have registered: the fixture class (with
    // resources), its manager's definition and program.
    static NodeConfig config() {
        const std::string l = kLists;
        fs::create_directories(l);
        cdb::testing::write_file(l + "/PV.Fixture.cdef", fixture_fragment(0x2 | 0x4 | 0x2000));
        write(l + "/FixtureRM.mdef",
              "ResourceManager\n\tClassKey=1\n\tStartCommand=/usr/sbin/pavo/bin/FixtureRM\n"
              "\tStopCommand=/bin/true\n\tStartTime=30\n");
        write(l + "/fragments.list", l + "/PV.Fixture.cdef\n");
        write(l + "/mdefs.list", l + "/FixtureRM.mdef\n\n");
        write(l + "/daemons.list",
              std::string(PV_TEST_FIXTURE_RM) + " /usr/sbin/pavo/bin/FixtureRM\n");
        write(l + "/classid.map", "# the test's map\nPV.Fixture 1\n");
        NodeConfig c = NodeConfig::standalone();
        c.definition_lists = l;
        c.class_id_map = l + "/classid.map";
        return c;
    }
};

TEST_F(ProductNode, InstallsAndAssemblesTheRegisteredClasses) {
    Node node(config());
    EXPECT_EQ(node.var(), "/var/pv/XK");
    node.prepare();
    EXPECT_EQ(read_text("/var/pv/cfg/current_cluster"), "XK\n");
    EXPECT_EQ(read_text("/var/pv/XK/cfg/nodedef.cfg"), "1 0 0 XK XK\n");
    for (const char *d : {"cfg", "lck", "soc", "log", "run", "registry"})
        EXPECT_TRUE(fs::is_directory(std::string("/var/pv/XK/") + d)) << d;
    // Installed as the build installs them, and the fixture's own map and
    // folder are not used.
    EXPECT_EQ(mode_of("/usr/sbin/pavo/cfg/rmdefs/PV.Fixture.cdef"), 0644u);
    EXPECT_EQ(mode_of("/usr/sbin/pavo/cfg/rmdefs/FixtureRM.mdef"), 0644u);
    EXPECT_EQ(mode_of("/usr/sbin/pavo/bin/FixtureRM"), 0755u);
    EXPECT_EQ(mode_of("/usr/sbin/pavo/bin/hubd"), 0755u);
    EXPECT_EQ(mode_of("/usr/sbin/pavo/cfg/pvsec.cfg"), 0644u);
    EXPECT_FALSE(fs::exists("/var/pv/fixture/rmdefs"));
    EXPECT_NE(read_text("/var/dov/subsys/pvhub").find("args=-c\n"), std::string::npos);

    cdb::testing::Buffer bytes = cdb::testing::read_file("/var/pv/XK/cfg/mc.cdb");
    cdb::Database db;
    ASSERT_EQ(cdb::Database::open(bytes, cdb::Kind::assembled, &db), cdb::Fault::none);
    EXPECT_EQ(db.header().cdb_hdr_max_class_id, 1);
    EXPECT_EQ(db.entry_count(), 4u);  // manager, class, variable class, map
}

// Failure data inside the node: the commands where ffdc_report finds them,
// the folders they write, and an adapter whose address the identifiers
// carry, so that a failure pushed by a script is followed by ffdc_report.
TEST_F(ProductNode, FailureIdentifiersAreMadeAndFollowedInTheNode) {
    Node node(config());
    node.prepare();
    for (const char *d : {"/var/adm/ffdc/stacks", "/var/adm/ffdc/dumps"})
        EXPECT_TRUE(fs::is_directory(d)) << d;
    for (const char *p : {"ffdc_report", "ffdc_stackrpt", "ffdc_pushstack", "ffdc_initstack"})
        EXPECT_EQ(mode_of(std::string("/usr/sbin/pavo/bin/") + p), 0755u) << p;
    const std::string script =
        "cd /usr/sbin/pavo/bin && eval \"$(./ffdc_initstack -sc -n $$ -p /usr/bin/demo | "
        "sed 's/^/export /')\" && ./ffdc_pushstack -r disk -l demo -s demo.sh -v 1.1 -p 10 "
        // (its status is an attention: the record has no details)
        "'the disk failed' >/tmp/pushed 2>/dev/null; "
        "fid=$(sed -n 's/^2615-000 //p' /tmp/pushed); rm -f /tmp/pushed; ./ffdc_report \"$fid\"";
    RunResult r = run({"/bin/bash", "-c", script});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(" demo             the disk failed\n"), std::string::npos) << r.out;
}

// Without an adapter address hubd says why it captures no failure data, in
// one line of the controller's log of pvhub.
TEST_F(ProductNode, HubdSaysWhenNoAdapterAddressCanBeFound) {
    Node node(config());
    node.write_cluster_files();
    node.build_class_database();
    node.install_daemons();
    node.define_hubd();
    node.start_master();
    ASSERT_EQ(node.start_hubd(), "");
    const std::string line =
        "hubd: no Ethernet or token-ring adapter has an address, so failure data capture is off "
        "(return code 16): failure identifiers name the node by it.\n";
    EXPECT_NE(Node::subsystem_log("pvhub").find(line), std::string::npos)
        << Node::subsystem_log("pvhub");
}

TEST_F(ProductNode, BadListsStopTheSetUp) {
    NodeConfig c = config();
    c.definition_lists = "/var/pv/fixture/nowhere";
    Node missing(c);
    missing.write_cluster_files();
    EXPECT_THROW(missing.build_class_database(), std::runtime_error);

    // A manager program is installed below /usr/sbin/pavo only, the part of
    // the machine the sandbox renews.
    for (const char *to : {"/usr/sbin/FixtureRM", "/usr/sbin/pavo/../FixtureRM"}) {
        c = config();
        write(c.definition_lists + "/daemons.list",
              std::string(PV_TEST_FIXTURE_RM) + " " + to + "\n");
        Node node(c);
        EXPECT_THROW(node.install_daemons(), std::runtime_error) << to;
        EXPECT_FALSE(fs::exists(to)) << to;
    }
}

TEST_F(ProductNode, McshowThroughHubd) {
    Node node(config());
    node.prepare();
    node.start_master();
    ASSERT_EQ(node.ctl({"start", "pvhub"}).status, 0);
    ASSERT_EQ(node.wait_client_socket(30000), "");

    // hubd starts FixtureRM for the enumerate, which answers with two
    // resources, one block each with the persistent and dynamic values the
    // manager reports through hubd.
    RunResult r = run({PV_TEST_MCSHOW, "PV.Fixture"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "PV.Fixture: 2 resources") << r.out;
    EXPECT_NE(r.out.find("\nr1  0x00010001 0x00000010 0x00000020 0x00000030 0x00000001\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nr2  0x00010001 0x00000010 0x00000020 0x00000030 0x00000002\n"),
              std::string::npos)
        << r.out;
    for (const char *line :
         {"    Size                  4294967298\n", "    Blob                  0xb002\n",
          "    Ratio                 0.50\n", "    Tags                  {t1, t2}\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    EXPECT_EQ(r.err, "");

    // The selection goes to hubd, which refuses one on an attribute that
    // is not selectable: the refusal's text, and no count that would read
    // as an empty class.
    r = run({PV_TEST_MCSHOW, "-s", "Tags == {\"t1\"}", "PV.Fixture"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("\"Tags\""), std::string::npos) << r.err;

    r = run({PV_TEST_MCSHOW, "PV.Nothing"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.empty());

    r = run({PV_TEST_MCSHOW});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "usage: mcshow [-s SELECTION] CLASS\n");
    r = run({PV_TEST_MCSHOW, "-x", "PV.Fixture"});
    EXPECT_EQ(r.status, 2);
}

// A manager that hubd starts through the controller, as the product's
// managers with a start command "/usr/sbin/dovctl start NAME" are: the
// subsystem's definition comes from the lists, the controller's command is
// on the sandbox's own /usr/sbin; and only the classes asked for go into
// the database.
// The lists of a node whose FixtureRM hubd starts through the controller,
// from the subsystem's program and the manager's start window.
class ControllerStarted : public HubdManagerTest {
  protected:
    using HubdManagerTest::HubdManagerTest;
    static NodeConfig lists(const std::string &program, int start_time) {
        const std::string l = kLists;
        fs::create_directories(l);
        cdb::testing::write_file(l + "/PV.Fixture.cdef", fixture_fragment(0x2 | 0x4 | 0x2000));
        cdb::testing::write_file(l + "/PV.Extra.cdef",
                                 cdb::testing::class_fragment("PV.Extra", "ExtraRM", 0x5 | 0x2000));
        write(l + "/FixtureRM.mdef",
              "ResourceManager\n\tClassKey=1\n\tStartCommand=\"/usr/sbin/dovctl start "
              "FixtureRM\"\n\tStopCommand=/bin/true\n\tStartTime=" +
                  std::to_string(start_time) + "\n");
        write(l + "/subsys/FixtureRM", "program=" + program + "\nchannel=socket\n");
        write(l + "/fragments.list", l + "/PV.Fixture.cdef\n" + l + "/PV.Extra.cdef\n");
        write(l + "/mdefs.list", l + "/FixtureRM.mdef\n");
        write(l + "/subsys.list", l + "/subsys/FixtureRM\n");
        write(l + "/daemons.list",
              std::string(PV_TEST_FIXTURE_RM) + " /usr/sbin/pavo/bin/FixtureRM\n");
        write(l + "/classid.map", "PV.Fixture 1\nPV.Extra 2\n");
        NodeConfig c = HubdManagerTest::classes({"PV.Fixture"});
        c.definition_lists = l;
        c.class_id_map = l + "/classid.map";
        return c;
    }
};

class ControllerStartedManager : public ControllerStarted {
  protected:
    ControllerStartedManager() : ControllerStarted(lists("/usr/sbin/pavo/bin/FixtureRM", 30)) {}
};

TEST_F(ControllerStartedManager, HubdStartsItThroughTheControllerAndItAnswers) {
    EXPECT_EQ(mode_of("/var/dov/subsys/FixtureRM"), 0644u);
    EXPECT_EQ(mode_of("/usr/sbin/dovctl"), 0755u);
    EXPECT_EQ(fs::file_size("/usr/sbin/dovctl"), fs::file_size(PV_TEST_DOVCTL));
    EXPECT_TRUE(fs::exists("/usr/sbin/pavo/cfg/rmdefs/PV.Fixture.cdef"));
    EXPECT_FALSE(fs::exists("/usr/sbin/pavo/cfg/rmdefs/PV.Extra.cdef")) << "not asked for";
    EXPECT_EQ(program_pid("FixtureRM"), 0) << "not started before the first command";

    std::vector<pv_resource_handle_t> handles;
    ASSERT_EQ(hub_.enumerate("PV.Fixture", &handles), "");
    EXPECT_EQ(handles.size(), 2u);
    EXPECT_NE(program_pid("FixtureRM"), 0);
    RunResult status = node_.ctl({"status", "FixtureRM"});
    EXPECT_NE(status.out.find("active"), std::string::npos) << status.out << status.err;

    // The manager answers the query; the extra class is unknown, and the
    // failure says what was asked and how it was answered.
    Attributes attrs;
    ASSERT_EQ(hub_.query_p(handles.at(0), {"Name"}, &attrs), "");
    EXPECT_EQ(attrs["Name"].text, "r1");
    EXPECT_EQ(hub_.enumerate("PV.Extra", &handles).rfind("the enumerate of PV.Extra ", 0), 0u);
    EXPECT_TRUE(handles.empty());
}

// hubd dies by SIGKILL while the manager runs: the controller starts hubd
// again, its start of the manager is answered "already active", and the
// running manager identifies itself within the window and answers.
TEST_F(ControllerStartedManager, AfterHubdIsKilledTheRunningManagerStillAnswers) {
    std::vector<pv_resource_handle_t> handles;
    ASSERT_EQ(hub_.enumerate("PV.Fixture", &handles), "");
    int manager = program_pid("FixtureRM");
    int hubd = program_pid("hubd");
    ASSERT_NE(manager, 0);
    ASSERT_NE(hubd, 0);
    hub_.end_session();
    ASSERT_EQ(kill(hubd, SIGKILL), 0);
    // The controller starts it again (at most 20 s, twice its grace).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int again = 0;
    while ((again = program_pid("hubd")) == 0 || again == hubd) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "hubd was not started again";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(node_.wait_client_socket(20000), "");
    ASSERT_EQ(hub_.start_session(), "");
    Attributes attrs;
    ASSERT_EQ(hub_.query_p(handles.at(0), {"Name"}, &attrs), "");
    EXPECT_EQ(attrs["Name"].text, "r1");
    EXPECT_EQ(program_pid("FixtureRM"), manager) << "answered by the manager that ran";
}

// The subsystem's program is missing: the controller's start ends with 127
// and its reason, and hubd answers the first command at once with 2610-415
// instead of at the end of the start window (10 minutes here; the client
// waits at most 30 s for any answer).
class MissingManagerProgram : public ControllerStarted {
  protected:
    MissingManagerProgram() : ControllerStarted(lists("/usr/sbin/pavo/bin/NoSuchRM", 600)) {}
};

TEST_F(MissingManagerProgram, TheFirstCommandIsAnsweredAtOnceAndTheLogSaysWhy) {
    HubClient quick(node_, 30);
    ASSERT_EQ(quick.start_session(), "");
    std::vector<pv_resource_handle_t> handles;
    std::string answer = quick.enumerate("PV.Fixture", &handles);
    EXPECT_NE(answer.find("2610-415"), std::string::npos) << answer;
    EXPECT_EQ(quick.end_session(), "");
    const std::string cause = "cannot run /usr/sbin/pavo/bin/NoSuchRM: No such file or directory";
    std::string log = node_.default_log();
    EXPECT_NE(log.find("the subsystem FixtureRM did not start: " + cause), std::string::npos)
        << log;
    EXPECT_EQ(log.find("has started"), std::string::npos) << log;
    RunResult status = node_.ctl({"status", "FixtureRM"});
    EXPECT_NE(status.out.find("exit status 127: " + cause), std::string::npos) << status.out;

    // hubd's error-log entry for the start is in the node's system log,
    // with its failure identifier, and ffdc_report finds it there.
    ASSERT_TRUE(Node::has_system_log()) << "the daemons' sandbox gives the node a system log";
    std::string syslog;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((syslog = read_text(node_.system_log())).find("HUBD_2610_111_ER") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string field = ":::Error ID: ";
    size_t entry = syslog.rfind("HUBD_2610_111_ER");
    ASSERT_NE(entry, std::string::npos) << syslog;
    size_t at = syslog.rfind(field, entry);
    ASSERT_NE(at, std::string::npos) << syslog;
    EXPECT_NE(syslog.rfind(" HUBdaemon[", at), std::string::npos) << syslog;
    const std::string fid = syslog.substr(at + field.size(), 42);
    EXPECT_EQ(syslog.compare(at + field.size() + 42, 3, ":::"), 0) << syslog;
    RunResult report = run({"/usr/sbin/pavo/bin/ffdc_report", fid});
    EXPECT_EQ(report.status, 0) << report.out << report.err;
    EXPECT_NE(report.out.find("Information for " + fid), std::string::npos) << report.out;
    EXPECT_NE(report.out.find(" HUBdaemon        HUBD_2610_111_ER\n"), std::string::npos)
        << report.out;
    report = run({"/usr/sbin/pavo/bin/ffdc_report", "-a", fid});
    EXPECT_NE(report.out.find("\tError ID: " + fid + "\n"), std::string::npos) << report.out;
    EXPECT_NE(report.out.find("Cannot start resource manager."), std::string::npos) << report.out;
}

}  // namespace
}  // namespace pv::testing
