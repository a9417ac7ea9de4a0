// The inventory relay asks all partitions at once: eight partitions that
// each answer after 200 ms should take about as long as one.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

int start_partition(const std::string &addr) {
    std::string d = "/tmp/bench-" + addr;
    mkdir(d.c_str(), 0700);
    std::ofstream(d + "/answer") << "RESULT=0\n\nv1\nv2\n";
    std::ofstream(d + "/how") << "delay 200\n";
    pid_t p = fork();
    if (p == 0) {
        execl(KORVPART, "korvpart", d.c_str(), addr.c_str(), (char *)nullptr);
        _exit(127);
    }
    daemons.push_back(p);
    for (int i = 0; i < 1000; ++i) {
        std::ifstream f(d + "/port");
        int port = 0;
        if (f >> port) return port;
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
}
BENCHMARK(BM_Relay)->Arg(1)->Arg(8)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    if (geteuid() != 0) {
        fprintf(stderr, "korv_relay bench: needs root for its private /tmp and /var/log\n");
        return 0;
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
