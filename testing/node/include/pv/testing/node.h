// One node in the sandbox, as the daemon tests and the main job need it:
// the cluster files of the node, a class definition database assembled by
// classdefasm (from a fixture fragment, or from the product's registered
// classes), hubd and the managers installed at their paths, hubd's
// definition for the controller stand-in, the master, and bounded waits for
// the daemon.
// Later daemon, client and end-to-end tests extend this instead of making
// their own.
#ifndef PV_TESTING_NODE_H
#define PV_TESTING_NODE_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pv/testing/run.h"

namespace pv::testing {

struct NodeConfig {
    std::string cluster_id = "pvnode";  // the /var/pv/<id> directory
    std::string cluster_name = "XK";    // "XK": stand-alone
    int node_number = 1;
    // FixtureRM's definition has AutoStart: hubd starts it at its own start.
    bool rm_autostart = false;
    // The daemons run as the controller's subsystems that it starts again
    // when they crash: pvhub, and the managers, FixtureRM too where the
    // node has the controller's command (the sandbox's own /usr/sbin). A
    // test that needs hubd to start FixtureRM itself, or a killed daemon to
    // stay down, sets it false.
    bool restart = true;
    // The class properties of "PV.Fixture": by default a control interface
    // (0x4) and subdivided (0x2000, its commands route to this node), but no
    // resources; enumerates need 0x2 (it has resources) too.
    unsigned fixture_properties = 0x5 | 0x2000;
    // The node's classes. false: the fixture class "PV.Fixture" of FixtureRM
    // with a class id map of its own. true: the product's classes, as an
    // installation has them: the fragments the build registered
    // (pv_class_fragment) over hub/mcconfig/classid.map, the registered
    // managers' definitions and their programs (pv_install_rm_definitions).
    bool product_classes = false;
    // The folder of the build's lists of registered fragments, definitions
    // and manager programs (fragments.list, mdefs.list, daemons.list);
    // empty: this build's. And the class id map; empty: the tree's.
    std::string definition_lists;
    std::string class_id_map;
    // With product classes: only these classes' fragments go into the
    // database (hubd binds every class of a manager at its start, and
    // starts a manager for its classes only); empty: all of them.
    std::vector<std::string> classes;

    // The stand-alone node of the main job: cluster "XK", node 1, the
    // product's classes.
    static NodeConfig standalone();
    // The test class with resources, a control interface, defines and
    // undefines, subdivided: the client bindings' tests drive every
    // command through it.
    static NodeConfig with_resources();
};

class Node {
  public:
    explicit Node(NodeConfig config = {});

    const NodeConfig &config() const { return config_; }
    // "/var/pv/<id>" and paths below it.
    std::string var(const std::string &rest = "") const;

    // Each step on its own; prepare() runs them all.
    // current_cluster, nodedef.cfg, clusters, and the node's cfg, lck, soc,
    // log, run and registry folders that installation makes.
    void write_cluster_files() const;
    // Fixture classes: assembles the fixture fragment (one class
    // "PV.Fixture" of manager "FixtureRM") into "/var/pv/<id>/cfg/mc.cdb",
    // and writes the manager's definition
    // "/usr/sbin/pavo/cfg/rmdefs/FixtureRM.mdef". Product classes: installs
    // the registered fragments and definitions root-owned 0644 in
    // "/usr/sbin/pavo/cfg/rmdefs" and assembles them there over the class
    // id map. Returns the database's version text.
    std::string build_class_database() const;
    // hubd at /usr/sbin/pavo/bin/hubd, the unix mechanism and pvsec.cfg;
    // the test manager FixtureRM beside hubd, or with product classes every
    // registered manager program at the path its definition (or the
    // controller's definition of its subsystem) starts, and those
    // subsystems' definitions in "/var/dov/subsys"; the built controller
    // command at "/usr/sbin/dovctl" (the sandbox's private /usr/sbin).
    void install_daemons() const;
    // The controller's definition of subsystem name running hubd with args.
    void define_hubd(const std::string &args = "-c", const std::vector<std::string> &env = {},
                     const std::string &name = "pvhub") const;
    // "/var/adm/ffdc/stacks" and "dumps", the failure data commands in
    // "/usr/sbin/pavo/bin", and inside the sandbox, whose network has only
    // the loopback, an Ethernet adapter "eth0" (192.0.2.1 on a link to
    // nowhere) whose address failure identifiers carry.
    void prepare_failure_data() const;
    // The stand-ins of ffdc_sysparse and ffdc_slogrpt in "/usr/sbin/pavo/bin";
    // where the node has a system log, "/etc/syslog.conf" sending every
    // facility and priority to system_log().
    void prepare_system_log() const;
    void prepare() const;
    // Whether the node has a system log: inside testing/sandbox -d, whose
    // private /dev takes the listener's /dev/log and whose /etc/syslog.conf
    // is a private file.
    static bool has_system_log();
    // The node's system log file, "/var/pv/<id>/log/syslog".
    std::string system_log() const;

    // The master; shut down by the destructor. It runs with this node's
    // mark in its environment, which hubd, the managers and every other
    // process started under it inherit. Where the node has a system log,
    // its listener (platform/syslog's syslogd, on /dev/log) starts first,
    // with the mark too.
    void start_master();
    // The running processes (not zombies) that carry this node's mark.
    std::vector<int> processes() const;
    // Shuts the master down and ends every process of the node that is
    // left: SIGTERM, and SIGKILL to what still runs 5 s later. "" once none
    // is left (at most 5 s after that), else the pids that still run. The
    // destructor calls it.
    std::string stop();
    RunResult ctl(const std::vector<std::string> &args) const;

    // dovctl start, then waits (at most timeout_ms) until the daemon answers
    // its long status with its communications enabled (its client socket is
    // listening by then); "" on success, else
    // what was awaited and the last answer.
    std::string start_hubd(const std::string &name = "pvhub", int timeout_ms = 20000) const;
    // Polls the short status until it shows text; "" on success, else what
    // was awaited and the last status.
    std::string wait_status(const std::string &name, const std::string &text,
                            int timeout_ms = 20000) const;
    // Waits (at most timeout_ms) until hubd's client socket
    // "/var/pv/<id>/soc/mc/clsrv" takes a connection; "" on success, else
    // what was awaited.
    std::string wait_client_socket(int timeout_ms) const;
    // The default log of hubd.
    std::string default_log() const;
    // hubd's trace file "/var/pv/<id>/log/mc/trace" as text (tracefmt).
    std::string hubd_trace() const;
    // The controller's log of subsystem name.
    static std::string subsystem_log(const std::string &name);
    // What a failure needs: hubd's log, the logs below "/var/pv/<id>/log"
    // but the trace files (the managers' own logs and start output), and
    // the controller's logs of every subsystem.
    std::string logs() const;

    ~Node();

  private:
    std::string lists(const std::string &name) const;
    // classdefasm over map and the fragments of input, into mc.cdb.
    std::string assemble(const std::string &map, const std::string &input) const;
    std::string build_fixture_database() const;
    // Whether FixtureRM runs as the controller's subsystem here.
    bool fixture_under_controller() const;
    // The restart setting of the controller's definitions of the node.
    std::string restart_lines() const;

    NodeConfig config_;
    bool master_ = false;
    std::string mark_;  // "PV_NODE_RUN=<pid>.<n>", unique per node
};

std::string read_text(const std::string &path);

// The class definition fragment of "PV.Fixture" (testing/node/PV.Fixture.cdesc,
// the class FixtureRM serves) with these class properties.
std::vector<uint8_t> fixture_fragment(unsigned properties);

// A request line to FixtureRM's control socket
// "/var/pv/fixture/FixtureRM.ctl" (README.md), such as "dyn 1 Value 12";
// its one-line answer ("ok ..." or "error ..."), or "error ..." when the
// socket cannot be reached or does not answer within timeout_ms.
std::string fixture_ctl(const std::string &request, int timeout_ms = 20000);

}  // namespace pv::testing

#endif
