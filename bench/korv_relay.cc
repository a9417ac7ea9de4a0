// The inventory relay asks all partitions at once: eight partitions that
// each answer after 200 ms should take about as long as one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "korv.h"

namespace {

CECInfo parts;
std::vector<pid_t> daemons;
// The stand-in partition, opened before the private /tmp hides a build tree
// that lies under it (a clone made in a temporary directory).
int korvpart_fd = -1;
// Seconds per relay to one partition: the eight-partition row divides by it.
double one_partition_s = 0;

int start_partition(const std::string &addr) {
    std::string d = "/tmp/bench-" + addr;
    mkdir(d.c_str(), 0700);
    std::ofstream(d + "/answer") << "RESULT=0\n\nv1\nv2\n";
    std::ofstream(d + "/how") << "delay 200\n";
    pid_t p = fork();
    if (p == 0) {
        char *args[] = {const_cast<char *>("korvpart"), d.data(), const_cast<char *>(addr.c_str()),
                        nullptr};
        fexecve(korvpart_fd, args, environ);
        _exit(127);
    }
    daemons.push_back(p);
    for (int i = 0; i < 1000; ++i) {
        std::ifstream f(d + "/port");
        int port = 0;
        if (f >> port) return port;
        if (waitpid(p, nullptr, WNOHANG) == p) break;  // it will never listen
        usleep(10000);
    }
    return -1;
}

void BM_Relay(benchmark::State &state) {
    int n = static_cast<int>(state.range(0));
    CECInfo ci;
    ci.count = n;
    for (int i = 0; i < n; ++i) {
        ci.IP.push_back(parts.IP[static_cast<size_t>(i)]);
        ci.port.push_back(parts.port[static_cast<size_t>(i)]);
        ci.passwd.push_back("pw");
    }
    std::vector<std::string> mesgs(static_cast<size_t>(n), "ACTION=VERSIONS");
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::vector<std::string> files;
        if (!jvo_client(mesgs, ci, nullptr, files)) state.SkipWithError("relay failed");
        for (const std::string &f : files) {
            std::ifstream in(f);
            std::string first;
            std::getline(in, first);
            if (first != "RESULT=0") state.SkipWithError("a partition did not answer");
            unlink(f.c_str());
        }
    }
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    double per = d.count() / static_cast<double>(state.iterations());
    if (n == 1) one_partition_s = per;
    // The aim: eight partitions take about as long as one.
    if (one_partition_s > 0) state.counters["ratio_to_one"] = per / one_partition_s;
}
BENCHMARK(BM_Relay)->Arg(1)->Arg(8)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    if (geteuid() != 0) {
        fprintf(stderr, "korv_relay bench: needs root for its private /tmp and /var/log\n");
        return 0;
    }
    korvpart_fd = open(KORVPART, O_PATH | O_CLOEXEC);
    if (korvpart_fd < 0) {
        perror("korv_relay bench: " KORVPART);
        return 1;
    }
    // The relay's fixed paths (/tmp/korvscan, the log) stay private.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("korvbench", "/tmp", "tmpfs", 0, "mode=1777") ||
        mount("korvbench", "/var/log", "tmpfs", 0, "mode=755")) {
        perror("korv_relay bench: private paths");
        return 1;
    }
    mkdir("/tmp/korvscan", 0700);
    snprintf(prog_name, sizeof prog_name, "korvbench");
    for (int i = 0; i < 8; ++i) {
        std::string addr = "127.0.0." + std::to_string(i + 2);
        int port = start_partition(addr);
        if (port < 0) {
            fprintf(stderr, "korv_relay bench: partition %s did not listen\n", addr.c_str());
            return 1;
        }
        parts.IP.push_back(addr);
        parts.port.push_back(static_cast<int16_t>(port));
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    for (pid_t p : daemons) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
    return 0;
}
