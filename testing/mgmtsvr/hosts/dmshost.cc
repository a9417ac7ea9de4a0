// The set-up of one host for the management server's two-host test
// (`cluster hosts -s dmshost`): the stand-alone node with the product's
// classes and, beside them, the stand-in manager of ZEL.ManagementServer;
// pvcasd, and hubd with its TCP port; an access control file that lets
// root of every host of the run work on the classes here (none of them
// with DMSHOST_GRANT_HOSTS=none).
//   dmshost I   ->  "host I ready", or the failure on standard error
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "pv/testing/node.h"
#include "pv/testing/run.h"

namespace fs = std::filesystem;

namespace {

constexpr char kCasSocket[] = "/var/pv/XK/soc/pvcas/server/.vorkeltamsquindrelo";

void install(const std::string &from, const std::string &to, fs::perms mode) {
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, mode);
}

bool casAnswers() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, kCasSocket);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Identities of the access control file as the editor writes them.
std::string line(const std::string &identity, const char *level) {
    return "\t" + std::string(identity.size() < 30 ? 30 - identity.size() : 0, ' ') + identity +
           "\t* " + level + "\n";
}

int setup(int n, int hosts) {
    // The management server's classes and the stand-in's, from lists of
    // this run's own: their managers start without the controller's
    // command, which a host of the run does not have.
    pv::testing::NodeConfig config = pv::testing::NodeConfig::standalone();
    config.definition_lists = DMSHOST_LISTS;
    pv::testing::Node node(config);
    node.prepare();
    node.define_hubd("-c -r");
    for (const char *prog : {"pvskeygen", "pvsthl"})
        install(std::string(DMSHOST_BIN_DIR) + "/" + prog,
                std::string("/usr/sbin/pavo/bin/") + prog, fs::perms(0755));
    install(DMSHOST_PVCASD, "/usr/sbin/pavo/bin/pvcasd", fs::perms(0755));
    install(DMSHOST_PVCASD_CFG, "/usr/sbin/pavo/cfg/pvcasd.cfg", fs::perms(0644));
    install(DMSHOST_PVCAS_DEFINITION, "/var/dov/subsys/pvcas", fs::perms(0644));
    for (const char *d : {"/var/pv/XK/soc", "/var/pv/XK/run", "/var/pv/cfg"})
        fs::create_directories(d);
    std::string acl = "OTHER\n" + line("root@LOCALHOST", "rw") + line("LOCALHOST", "r ");
    // DMSHOST_GRANT_HOSTS=none: the other hosts get nothing here.
    const char *grant = std::getenv("DMSHOST_GRANT_HOSTS");
    if (grant == nullptr || std::strcmp(grant, "none") != 0)
        for (int i = 1; i <= hosts; ++i) acl += line("root@host" + std::to_string(i), "rw");
    FILE *f = std::fopen("/var/pv/cfg/pvhub.acls", "w");
    if (f == nullptr || std::fputs(acl.c_str(), f) < 0 || std::fclose(f) != 0) {
        std::fprintf(stderr, "host %d: cannot write the access control file\n", n);
        return 1;
    }
    pv::testing::RunResult r = pv::testing::run({DMSHOST_DOVMSTR});
    if (r.status != 0) {
        std::fprintf(stderr, "host %d: dovmstr did not start: %s\n", n, r.err.c_str());
        return 1;
    }
    r = node.ctl({"start", "pvcas"});
    std::string err = r.status == 0 ? "" : "dovctl start pvcas: " + r.out + r.err;
    // pvcasd makes the host keys at its first start: a minute at most.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (err.empty() && !casAnswers()) {
        if (std::chrono::steady_clock::now() > until) err = "pvcasd's socket did not answer";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (err.empty()) err = node.start_hubd("pvhub", 60000);
    if (!err.empty()) {
        std::fprintf(stderr, "host %d: %s\n", n, err.c_str());
        return 1;
    }
    std::printf("host %d ready\n", n);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: dmshost HOST-NUMBER\n");
        return 2;
    }
    const char *nodes = std::getenv("CLUSTER_NODES");
    try {
        return setup(std::atoi(argv[1]), nodes != nullptr ? std::atoi(nodes) : 2);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "host %s: %s\n", argv[1], e.what());
        return 1;
    }
}
