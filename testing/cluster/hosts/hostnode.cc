// The set-up of one host of `cluster hosts`: the node's files and hubd by
// testing/node's set-up (stand-alone cluster XK), pvcasd and the host key
// commands at their installed paths, the controller stand-in, then pvcasd
// and `hubd -c -r` started under it and awaited.
//
//   hostnode N          set up host N (run by the harness inside the host)
//   hostnode --trace    print hubd's trace file (tracefmt)
//   hostnode --wait-cas wait (60 s at most) until pvcasd answers
//   hostnode --busy     stand in for a busy pvcasd (its server socket must
//                       be free): the next connection, within 30 s, gets
//                       the "server busy" envelope after its request
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>

#include "pv/testing/node.h"
#include "pv/testing/run.h"

namespace fs = std::filesystem;

namespace {

constexpr char kCasSocket[] = "/var/pv/XK/soc/pvcas/server/.vorkeltamsquindrelo";

void install(const char *from, const std::string &to, fs::perms mode) {
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, mode);
}

bool cas_answers() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, kCasSocket);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// pvcasd makes the host keys at its first start: rsa1024 under the
// sanitizers takes a while, hence the minute.
std::string wait_for_cas(const pv::testing::Node &node) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        if (cas_answers()) return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "pvcasd's socket did not answer within 60 s; its status:\n" +
           node.ctl({"status", "-l", "pvcas"}).out + pv::testing::Node::subsystem_log("pvcas");
}

// Reads the request frame (a 4-byte length and the envelope), then answers
// as a daemon whose ring stayed full: the 40 bytes of the busy envelope.
int busy() {
    int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, kCasSocket);
    unlink(kCasSocket);
    if (bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        chmod(kCasSocket, 0666) != 0 || listen(lfd, 8) != 0) {
        std::perror("hostnode --busy");
        return 1;
    }
    std::printf("busy\n");
    std::fflush(stdout);
    pollfd p{lfd, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) {
        std::fprintf(stderr, "hostnode --busy: no connection within 30 s\n");
        return 1;
    }
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    unsigned char len[4];
    std::size_t got = 0;
    pollfd c{fd, POLLIN, 0};
    while (got < sizeof len && poll(&c, 1, 10000) == 1) {
        ssize_t r = recv(fd, len + got, sizeof len - got, 0);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    std::size_t want =
        got == 4 ? (std::size_t{len[0]} << 24 | len[1] << 16 | len[2] << 8 | len[3]) : 0;
    char sink[512];
    while (want > 0 && poll(&c, 1, 10000) == 1) {
        ssize_t r = recv(fd, sink, std::min(sizeof sink, want), 0);
        if (r <= 0) break;
        want -= static_cast<std::size_t>(r);
    }
    static const unsigned char kBusy[40] = {0, 0, 0, 0x24, 0x64, 0x61, 0x63, 0x77, 0, 0, 0, 1,
                                            0, 0, 0, 0,    0,    0,    0,    0,    0, 0, 0, 0x6d};
    bool sent = send(fd, kBusy, sizeof kBusy, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kBusy);
    close(fd);
    close(lfd);
    unlink(kCasSocket);
    return sent ? 0 : 1;
}

int setup(int n) {
    pv::testing::Node node;  // cluster XK: stand-alone
    node.prepare();
    node.define_hubd("-c -r");
    for (const char *prog : {"pvskeygen", "pvsthl"})
        install((std::string(HOSTNODE_BIN_DIR) + "/" + prog).c_str(),
                std::string("/usr/sbin/pavo/bin/") + prog, fs::perms(0755));
    install(HOSTNODE_PVCASD, "/usr/sbin/pavo/bin/pvcasd", fs::perms(0755));
    install(HOSTNODE_PVCASD_CFG, "/usr/sbin/pavo/cfg/pvcasd.cfg", fs::perms(0644));
    install(HOSTNODE_PVCAS_DEFINITION, "/var/dov/subsys/pvcas", fs::perms(0644));
    // The folders of the stand-alone node that installation makes.
    for (const char *d : {"/var/pv/XK/soc", "/var/pv/XK/run", "/var/pv/cfg"})
        fs::create_directories(d);
    // The master outlives this program (the host's init reaps it at the end).
    pv::testing::RunResult r = pv::testing::run({HOSTNODE_DOVMSTR});
    if (r.status != 0) {
        std::fprintf(stderr, "host %d: dovmstr did not start: %s\n", n, r.err.c_str());
        return 1;
    }
    r = node.ctl({"start", "pvcas"});
    std::string err = r.status == 0 ? wait_for_cas(node) : "dovctl start pvcas: " + r.out + r.err;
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
    try {
        if (argc == 2 && std::strcmp(argv[1], "--trace") == 0) {
            // The host's directories are its namespace's own.
            setenv("PV_SANDBOXED", "1", 0);
            std::fputs(pv::testing::Node().hubd_trace().c_str(), stdout);
            return 0;
        }
        if (argc == 2 && std::strcmp(argv[1], "--busy") == 0) return busy();
        if (argc == 2 && std::strcmp(argv[1], "--wait-cas") == 0) {
            setenv("PV_SANDBOXED", "1", 0);
            std::string err = wait_for_cas(pv::testing::Node());
            if (!err.empty()) std::fprintf(stderr, "%s\n", err.c_str());
            return err.empty() ? 0 : 1;
        }
        if (argc == 2) return setup(std::atoi(argv[1]));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "hostnode: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: hostnode N | --trace\n");
    return 2;
}
