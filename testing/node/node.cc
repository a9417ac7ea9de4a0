#include "pv/testing/node.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <pv/cdb_reader.h>
#include <pv/testing/proc.h>

#include "cdef_builder.h"
#include "description.h"

namespace fs = std::filesystem;

namespace pv::testing {

namespace {

void write(const std::string &path, const std::string &text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream f(path, std::ios::trunc);
    f << text;
    if (!f) throw std::runtime_error("cannot write " + path);
}

// Into a new file renamed over the old one: a program or module of an
// earlier node in the same process (the client library keeps its security
// module loaded) keeps its own file, which writing in place would change
// under it.
void copy(const std::string &from, const std::string &to, fs::perms mode) {
    fs::create_directories(fs::path(to).parent_path());
    std::string next = to + ".new";
    fs::copy_file(from, next, fs::copy_options::overwrite_existing);
    fs::permissions(next, mode);
    fs::rename(next, to);
}

using Clock = std::chrono::steady_clock;

// The lines of a list file, blank lines left out.
std::vector<std::string> read_list(const std::string &path) {
    std::ifstream f(path);
    if (!f) throw std::runtime_error("cannot read the list " + path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

constexpr const char *kRmDefs = "/usr/sbin/pavo/cfg/rmdefs";

// Whether path is a mount point of this mount namespace: inside the daemons'
// sandbox /usr/sbin is a private overlay, and only then may a test install
// a program there.
bool is_mount_point(const std::string &path) {
    std::ifstream f("/proc/self/mountinfo");
    for (std::string line; std::getline(f, line);) {
        // "ID PARENT MAJ:MIN ROOT MOUNT-POINT ..."
        std::istringstream fields(line);
        std::string id, parent, dev, root, point;
        if (fields >> id >> parent >> dev >> root >> point && point == path) return true;
    }
    return false;
}

// The source of the topmost mount at path in this namespace ("" when none).
std::string mount_source(const std::string &path) {
    std::ifstream f("/proc/self/mountinfo");
    std::string source;
    for (std::string line; std::getline(f, line);) {
        // "ID PARENT MAJ:MIN ROOT MOUNT-POINT OPTIONS ... - TYPE SOURCE ..."
        std::istringstream fields(line);
        std::string id, parent, dev, root, point;
        if (!(fields >> id >> parent >> dev >> root >> point) || point != path) continue;
        size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type;
        source.clear();
        tail >> type >> source;
    }
    return source;
}

}  // namespace

NodeConfig NodeConfig::standalone() {
    NodeConfig c;
    c.cluster_id = "XK";
    c.cluster_name = "XK";
    c.node_number = 1;
    c.product_classes = true;
    return c;
}

NodeConfig NodeConfig::with_resources() {
    NodeConfig c;
    // Has resources, a control interface, defines and undefines
    // (MC_RSRC_CLASS_ 0x2, 0x4, 0x8), subdivided (0x2000).
    c.fixture_properties = 0x2 | 0x4 | 0x8 | 0x2000;
    return c;
}

std::string read_text(const std::string &path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

Node::Node(NodeConfig config) : config_(std::move(config)) {
    if (getenv("PV_SANDBOXED") == nullptr)
        throw std::runtime_error("a node is set up only inside testing/sandbox -d");
    static int made = 0;
    mark_ = "PV_NODE_RUN=" + std::to_string(getpid()) + "." + std::to_string(++made);
}

std::string Node::var(const std::string &rest) const {
    return "/var/pv/" + config_.cluster_id + rest;
}

void Node::write_cluster_files() const {
    write("/var/pv/cfg/current_cluster", config_.cluster_id + "\n");
    write(var("/cfg/nodedef.cfg"), std::to_string(config_.node_number) + " 0 0 " +
                                       config_.cluster_id + " " + config_.cluster_name + "\n");
    write("/var/pv/cfg/clusters", config_.cluster_id + " " + config_.cluster_name + "\n");
    // The daemons make their own folders below these, never these.
    for (const char *sub : {"/cfg", "/lck", "/soc", "/log", "/run", "/registry"})
        fs::create_directories(var(sub));
    // The node's resource id generator keeps its lock here (ids.lock).
    fs::create_directories("/var/pv/lck");
}

std::string Node::lists(const std::string &name) const {
    return (config_.definition_lists.empty() ? std::string(PV_NODE_DEFINITION_LISTS)
                                             : config_.definition_lists) +
           "/" + name;
}

std::string Node::assemble(const std::string &map, const std::string &input) const {
    std::string cfg = var("/cfg");
    fs::create_directories(cfg);
    RunResult r = run({PV_NODE_CLASSDEFASM, map}, {{"HUB_CLASSDEFASM_INPUT_DIRECTORY", input},
                                                   {"HUB_CLASSDEFASM_OUTPUT_DIRECTORY", cfg}});
    if (r.status != 0)
        throw std::runtime_error("classdefasm failed (" + std::to_string(r.status) + "): " + r.err);
    fs::rename(cfg + "/assembled.cdb", cfg + "/mc.cdb");
    cdb::testing::Buffer bytes = cdb::testing::read_file(cfg + "/mc.cdb");
    cdb::Database db;
    if (cdb::Database::open(cdb::Bytes(bytes.data(), bytes.size()), cdb::Kind::assembled, &db) !=
        cdb::Fault::none)
        throw std::runtime_error("classdefasm wrote a database that does not open");
    return db.version();
}

std::string Node::build_class_database() const {
    if (config_.product_classes) {
        // As installed: the fragments and definitions in the rmdefs folder,
        // root-owned (the sandbox runs as root) and readable by all.
        fs::create_directories(kRmDefs);
        for (const std::string &file : read_list(lists("fragments.list"))) {
            std::string name = fs::path(file).filename().string();
            if (!config_.classes.empty() &&
                std::find(config_.classes.begin(), config_.classes.end(),
                          fs::path(file).stem().string()) == config_.classes.end())
                continue;
            copy(file, std::string(kRmDefs) + "/" + name, fs::perms(0644));
        }
        // hubd reads the definition of a manager of the database's classes
        // only, so every definition may lie there.
        for (const std::string &file : read_list(lists("mdefs.list")))
            copy(file, std::string(kRmDefs) + "/" + fs::path(file).filename().string(),
                 fs::perms(0644));
        return assemble(config_.class_id_map.empty() ? PV_NODE_CLASS_ID_MAP : config_.class_id_map,
                        kRmDefs);
    }
    return build_fixture_database();
}

std::string Node::build_fixture_database() const {
    std::string in = "/var/pv/fixture/rmdefs";
    fs::create_directories(in);
    // A class of the node's own manager: subdivided, so that commands of
    // the class route to this node.
    cdb::testing::write_file(in + "/fixture.cdef", fixture_fragment(config_.fixture_properties));
    write(in + "/classid.map", cdb::testing::map_line("PV.Fixture", 1));
    std::string version = assemble(in + "/classid.map", in);
    // The manager's definition, which the daemon reads as it loads the
    // database; without AutoStart only a command for its class starts it.
    // Under the controller it is a subsystem that the controller reaches by
    // signals (it serves none of its requests) and starts again when it
    // crashes.
    std::string start = "/usr/sbin/pavo/bin/FixtureRM", stop = "/bin/true";
    if (fixture_under_controller()) {
        start = "\"/usr/sbin/dovctl start FixtureRM\"";
        stop = "\"/usr/sbin/dovctl stop FixtureRM\"";
        write("/var/dov/subsys/FixtureRM",
              "program=/usr/sbin/pavo/bin/FixtureRM\nchannel=signal\n" + restart_lines());
    }
    write(std::string(kRmDefs) + "/FixtureRM.mdef",
          "ResourceManager\n\tClassKey=1\n\tStartCommand=" + start + "\n\tStopCommand=" + stop +
              "\n\tStartTime=30\n" + (config_.rm_autostart ? "\tProperties=AutoStart\n" : ""));
    return version;
}

void Node::install_daemons() const {
    bool through_controller = false;
    copy(PV_NODE_HUBD, "/usr/sbin/pavo/bin/hubd", fs::perms(0755));
    if (config_.product_classes) {
        // "BUILT-PROGRAM START-PATH" lines.
        for (const std::string &line : read_list(lists("daemons.list"))) {
            size_t blank = line.rfind(' ');
            if (blank == std::string::npos) throw std::runtime_error("bad daemon line: " + line);
            // The sandbox gives a fresh /usr/sbin/pavo, not the rest of
            // the machine.
            std::string to = line.substr(blank + 1);
            if (to.rfind("/usr/sbin/pavo/", 0) != 0 || to.find("/../") != std::string::npos)
                throw std::runtime_error("a manager program outside /usr/sbin/pavo: " + line);
            copy(line.substr(0, blank), to, fs::perms(0755));
        }
        // The controller's definitions of the managers started through it
        // ("/usr/sbin/dovctl start NAME"); a list folder of a test's own may
        // have none.
        if (fs::exists(lists("subsys.list")))
            for (const std::string &file : read_list(lists("subsys.list"))) {
                const std::string to = "/var/dov/subsys/" + fs::path(file).filename().string();
                copy(file, to, fs::perms(0644));
                std::ofstream(to, std::ios::app) << restart_lines();
                through_controller = true;
            }
    } else {
        copy(PV_NODE_FIXTURE_RM, "/usr/sbin/pavo/bin/FixtureRM", fs::perms(0755));
    }
    // The security services of the daemon: the unix mechanism and the
    // installed configuration that names it.
    copy(PV_NODE_UNIX_MPM, "/usr/sbin/pavo/lib/unix.mpm", fs::perms(0755));
    copy(PV_NODE_PVSEC_CFG, "/usr/sbin/pavo/cfg/pvsec.cfg", fs::perms(0644));
    // The components' trace templates, so that tracefmt prints records as text.
    for (const auto &e : fs::directory_iterator(PV_NODE_TRCTMPLTS))
        if (e.path().extension() == ".tpl")
            copy(e.path().string(), "/usr/sbin/pavo/trctmplts/" + e.path().filename().string(),
                 fs::perms(0644));
    // The controller's command, which the managers' start and stop commands
    // name, where a node has it: only on the sandbox's private /usr/sbin
    // (the cluster's nodes have none, and start no manager through it).
    if (is_mount_point("/usr/sbin"))
        copy(PV_NODE_DOVCTL, "/usr/sbin/dovctl", fs::perms(0755));
    else if (through_controller)
        throw std::runtime_error(
            "managers start through /usr/sbin/dovctl, but /usr/sbin is the machine's own here: "
            "such a node is set up only inside testing/sandbox -d");
}

bool Node::fixture_under_controller() const {
    return config_.restart && is_mount_point("/usr/sbin");
}

std::string Node::restart_lines() const { return config_.restart ? "restart=on\n" : ""; }

void Node::define_hubd(const std::string &args, const std::vector<std::string> &env,
                       const std::string &name) const {
    // hubd takes none of the controller's trace requests: its own request
    // does the tracing.
    std::string text = "program=/usr/sbin/pavo/bin/hubd\nchannel=socket\n" + restart_lines() +
                       "trace_help=Its trace is set with: dovctl other " + name +
                       " 256 -a FLAGS (the hubtrace request).\n";
    if (!args.empty()) text += "args=" + args + "\n";
    for (const std::string &e : env) text += "env=" + e + "\n";
    write("/var/dov/subsys/" + name, text);
}

void Node::prepare_failure_data() const {
    // The folders that the failure data commands and libraries write.
    for (const char *dir : {"/var/adm/ffdc/stacks", "/var/adm/ffdc/dumps"})
        fs::create_directories(dir);
    // The commands, where ffdc_report and the scripts look for them.
    for (const auto &e : fs::directory_iterator(PV_NODE_FFDC_BIN)) {
        const std::string name = e.path().filename().string();
        if (e.is_regular_file() && name.rfind("ffdc_", 0) == 0)
            copy(e.path().string(), "/usr/sbin/pavo/bin/" + name, fs::perms(0755));
    }
    // A failure identifier names the node by the address of an Ethernet
    // adapter. The sandbox's own network has only the loopback: give it
    // one, on a link of its own that reaches nowhere.
    if (std::getenv("PV_SANDBOXED") == nullptr) return;
    // The links of this network namespace (sysfs may still show the
    // machine's): only the loopback, or links that carry nothing, such as
    // the kernel's ifb devices of a fresh namespace.
    bool own_network = true;
    if (struct if_nameindex *links = if_nameindex()) {
        for (struct if_nameindex *l = links; l->if_index != 0; ++l) {
            const std::string name = l->if_name;
            if (name != "lo" && name.rfind("ifb", 0) != 0) own_network = false;
        }
        if_freenameindex(links);
    }
    if (!own_network) return;
    for (const std::vector<std::string> &cmd :
         {std::vector<std::string>{"/bin/ip", "link", "add", "eth0", "type", "veth", "peer", "name",
                                   "eth0peer"},
          {"/bin/ip", "addr", "add", "192.0.2.1/24", "dev", "eth0"},
          {"/bin/ip", "link", "set", "eth0peer", "up"},
          {"/bin/ip", "link", "set", "eth0", "up"}}) {
        RunResult r = run(cmd);
        if (r.status != 0)
            throw std::runtime_error("the node's adapter for failure identifiers: " + cmd[1] + " " +
                                     cmd[2] + " failed: " + r.err);
    }
}

bool Node::has_system_log() {
    // Only the sandbox's own copies: the machine's /dev and /etc are never
    // written.
    return std::getenv("PV_SANDBOXED") != nullptr && mount_source("/dev") == "pv-sandbox" &&
           is_mount_point("/etc/syslog.conf");
}

std::string Node::system_log() const { return var("/log/syslog"); }

void Node::prepare_system_log() const {
    // The two programs through which ffdc_report finds a system-log record.
    copy(PV_NODE_SYSPARSE, "/usr/sbin/pavo/bin/ffdc_sysparse", fs::perms(0755));
    copy(PV_NODE_SLOGRPT, "/usr/sbin/pavo/bin/ffdc_slogrpt", fs::perms(0755));
    if (!has_system_log()) return;
    // Written in place: the file is the sandbox's bound copy.
    std::ofstream conf("/etc/syslog.conf", std::ios::trunc);
    conf << "# The node's system log, which its listener writes.\n*.debug\t" << system_log()
         << "\n";
    if (!conf.flush()) throw std::runtime_error("cannot write the node's /etc/syslog.conf");
}

void Node::prepare() const {
    write_cluster_files();
    build_class_database();
    install_daemons();
    prepare_failure_data();
    prepare_system_log();
    define_hubd();
}

void Node::start_master() {
    const std::pair<std::string, std::string> mark = {"PV_NODE_RUN",
                                                      mark_.substr(mark_.find('=') + 1)};
    // The system log listener first, so that the daemons' first entries land.
    // (A node beside another one of the same sandbox logs into the first
    // one's file.)
    if (has_system_log() && read_text("/etc/syslog.conf").find(system_log()) != std::string::npos) {
        RunResult s = run({PV_NODE_SYSLOGD}, {mark});
        if (s.status != 0 && s.err.find("another listener serves") == std::string::npos)
            throw std::runtime_error("the node's syslogd did not start: " + s.err);
    }
    RunResult r = run({PV_NODE_DOVMSTR}, {mark});
    if (r.status != 0) throw std::runtime_error("dovmstr did not start: " + r.err);
    master_ = true;
}

RunResult Node::ctl(const std::vector<std::string> &args) const {
    std::vector<std::string> argv{PV_NODE_DOVCTL};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

std::string Node::wait_status(const std::string &name, const std::string &text,
                              int timeout_ms) const {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string last;
    while (Clock::now() < deadline) {
        last = ctl({"status", name}).out;
        if (last.find(text) != std::string::npos) return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "the status of " + name + " did not show \"" + text + "\" within " +
           std::to_string(timeout_ms) + " ms; last status:\n" + last;
}

std::string Node::start_hubd(const std::string &name, int timeout_ms) const {
    RunResult r = ctl({"start", name});
    if (r.status != 0) return "dovctl start " + name + " failed:\n" + r.out + r.err;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string last;
    while (Clock::now() < deadline) {
        RunResult s = ctl({"status", "-l", name});
        last = s.out + s.err;
        if (s.status == 0 &&
            last.find("Daemon communications enabled:      Yes") != std::string::npos)
            return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return name + " did not answer its long status with communications enabled within " +
           std::to_string(timeout_ms) + " ms; last answer:\n" + last + "\ncontroller log:\n" +
           subsystem_log(name);
}

std::string Node::wait_client_socket(int timeout_ms) const {
    const std::string path = var("/soc/mc/clsrv");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return "the client socket path is too long: " + path;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string last = "not tried";
    while (Clock::now() < deadline) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::string("socket: ") + strerror(errno);
        int rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        int error = errno;
        close(fd);
        if (rc == 0) return "";
        last = strerror(error);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "hubd's client socket " + path + " did not take a connection within " +
           std::to_string(timeout_ms) + " ms (last: " + last + ")";
}

std::string Node::default_log() const { return read_text(var("/log/mc/default")); }

std::string Node::hubd_trace() const {
    RunResult r = run({PV_NODE_TRACEFMT, var("/log/mc/trace")});
    return r.out + r.err;
}

std::string Node::logs() const {
    std::string out = "hubd's log:\n" + default_log();
    std::error_code ec;
    for (const auto &e : fs::recursive_directory_iterator(var("/log"), ec))
        if (e.is_regular_file() && e.path().filename() != "trace" &&
            e.path() != fs::path(var("/log/mc/default")))
            out += "\n--- " + e.path().string() + ":\n" + read_text(e.path());
    for (const auto &e : fs::directory_iterator("/var/dov/log", ec))
        if (e.is_regular_file()) out += "\n--- " + e.path().string() + ":\n" + read_text(e.path());
    return out;
}

std::string Node::subsystem_log(const std::string &name) {
    return read_text("/var/dov/log/" + name);
}

std::vector<uint8_t> fixture_fragment(unsigned properties) {
    std::string text = read_text(PV_NODE_FIXTURE_CDESC);
    const std::string key = "@PROPERTIES@";
    size_t at = text.find(key);
    if (at == std::string::npos)
        throw std::runtime_error("no " + key + " in " PV_NODE_FIXTURE_CDESC);
    text.replace(at, key.size(), std::to_string(properties));
    try {
        return cdefgen::class_fragment(cdefgen::read_description(text));
    } catch (const cdefgen::DescriptionError &e) {
        throw std::runtime_error(std::string(PV_NODE_FIXTURE_CDESC ":") + std::to_string(e.line) +
                                 ": " + e.what());
    }
}

std::string fixture_ctl(const std::string &request, int timeout_ms) {
    const char path[] = "/var/pv/fixture/FixtureRM.ctl";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, sizeof path);
    // The manager makes its socket once it runs: connect until then.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int fd = -1;
    std::string why;
    while (fd < 0) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::string("error socket: ") + strerror(errno);
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) break;
        why = std::string("error FixtureRM's control socket: ") + strerror(errno);
        close(fd);
        fd = -1;
        if (Clock::now() >= deadline) return why;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string line = request + "\n", answer;
    bool sent = send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size());
    while (sent && answer.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) break;
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    size_t end = answer.find('\n');
    if (end == std::string::npos)
        return "error no answer to \"" + request + "\" within " + std::to_string(timeout_ms) +
               " ms (got \"" + answer + "\")";
    return answer.substr(0, end);
}

namespace {

// A file of /proc, "" when it cannot be read: its process may end while it
// is read.
std::string read_proc(const std::string &path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

// Whether a process still runs (a zombie has ended).
bool running(int pid) {
    std::string stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
           stat[close + 2] != 'X';
}

}  // namespace

std::vector<int> Node::processes() const {
    std::vector<int> out;
    for (int pid : pv::testing::proc_ids()) {
        if (pid == getpid()) continue;
        fs::path dir = "/proc/" + std::to_string(pid);
        std::string stat = read_proc(dir / "stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ||
            stat[close + 2] == 'X')
            continue;
        std::string env = read_proc(dir / "environ");
        for (size_t at = 0; at < env.size();) {
            size_t end = env.find('\0', at);
            if (end == std::string::npos) end = env.size();
            if (env.compare(at, end - at, mark_) == 0) {
                out.push_back(pid);
                break;
            }
            at = end + 1;
        }
    }
    return out;
}

std::string Node::stop() {
    // A process on its way out has lost its environment before it is a
    // zombie, so the mark no longer finds it: what ran before the stop is
    // waited for by its pid as well.
    std::vector<int> seen = processes();
    auto still = [this, &seen] {
        std::vector<int> out = processes();
        for (int pid : seen)
            if (running(pid) && std::find(out.begin(), out.end(), pid) == out.end())
                out.push_back(pid);
        return out;
    };
    if (master_) ctl({"shutdown"});
    master_ = false;
    // The shutdown gave the master's subsystems their grace times; what
    // hubd started (its managers) is no subsystem and outlives it.
    std::vector<int> left = still();
    for (int signal : {SIGTERM, SIGKILL}) {
        for (int pid : left) kill(pid, signal);
        auto deadline = Clock::now() + std::chrono::seconds(5);
        while (!(left = still()).empty() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (left.empty()) return "";
    }
    std::string pids;
    for (int pid : left) pids += " " + std::to_string(pid);
    return "processes of the node still run:" + pids;
}

Node::~Node() {
    std::string left = stop();
    if (!left.empty()) std::fprintf(stderr, "%s\n", left.c_str());
}

}  // namespace pv::testing
