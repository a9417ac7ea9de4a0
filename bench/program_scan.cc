// One scan of the process table by the ZEL.Program class while 10 programs
// are monitored (five of them with a filter on the effective user), over
// 1,000 processes the benchmark starts (100 per program name). The
// baseline in the same run is what a scan cannot do without: reading the
// stat and status entries of every process in a plain loop.
//
// The manager runs over the real library with the scripted fake hub, on
// the system's fixed paths, in the sandbox's own process namespace: run it
// under testing/sandbox -d.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pv/testing/fakehub_rm.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "program_class.h"
#include "rm_fixture.h"

namespace {

constexpr int kPrograms = 10;
constexpr int kPerProgram = 100;

// Accepts whatever a monitoring request reports and drops it: 0 goes back for values and errors
// alike, so nothing is stored or printed while the scans are timed.
class Sink : public RMAttributeValueResponseV1 {
  public:
    Sink() : RMAttributeValueResponseV1(nullptr) {}
    int attributeValueResponse(rm_attribute_value *, unsigned int) override { return 0; }
    int attributeValueErrorResponse(int, cu_error_t *) override { return 0; }
    int responseComplete() override { return 0; }
    int redirectResponse(unsigned int) override { return 0; }
    int getClientLocale(rm_get_locale_type, int, const char **) override { return -1; }
};

class DefineSink : public RMDefineResourceResponseV1 {
  public:
    DefineSink() : RMDefineResourceResponseV1(nullptr) {}
    // The handle is copied out so that it can be looked up after defineResource returns. With a
    // null h the member keeps its zeroed value.
    int defineResourceResponse(pv_resource_handle_t *h, cu_error_t *) override {
        if (h != nullptr) handle = *h;
        return 0;
    }
    int redirectResponse(unsigned int) override { return 0; }
    int getClientLocale(rm_get_locale_type, int, const char **) override { return -1; }
    pv_resource_handle_t handle{};
};

// nameOf(3) gives "pvbench3". At 8 characters the names stay under the 15 that PR_SET_NAME keeps,
// so no two of them are cut to the same name.
std::string nameOf(int i) { return "pvbench" + std::to_string(i); }

struct Manager {
    fakehub::FakeHubRM hub;
    HostRMRmcp *rmcp = nullptr;
    ProgramRccp *rccp = nullptr;
    std::vector<pid_t> children;

    Manager() {
        // This check has to come first: the next steps delete and create directories at fixed
        // system paths.
        if (getenv("PV_SANDBOXED") == nullptr) {
            std::fprintf(stderr, "runs under testing/sandbox -d\n");
            std::exit(2);
        }
        namespace fs = std::filesystem;
        fs::remove_all("/var/pv/XK/registry");
        fs::create_directories("/var/pv/lck");
        // Children 0, 10, 20 up to 990 get the name of program 0, and so on, which makes 100 per
        // name. They are forked before the hub listens and the manager exists, so they inherit
        // nothing that those open.
        for (int i = 0; i < kPrograms * kPerProgram; ++i) {
            pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_NAME, nameOf(i % kPrograms).c_str());
                // pause() returns after a handled signal; the loop keeps a child from running on
                // into the parent's set-up.
                for (;;) pause();
            }
            if (pid < 0) std::abort();
            children.push_back(pid);
        }
        if (!rmtest::write_node_files(
                rmtest::database({{"ZEL.HostRM", 3}}, {{"ZEL.Program", 2, 3}})) ||
            !hub.listen())
            std::abort();
        cu_assume_utf8_1();
        rmcp = new HostRMRmcp("ZEL.HostRM", 1);
        fakehub::Buffer announcement;
        int32_t segment = 0;
        // The steps depend on their order, and || stops at the first that fails: the announcement
        // is read, then the hub connects, then it identifies itself. Only after that is the
        // manager started.
        if (!hub.read_announcement(&announcement) || !hub.connect("ZEL.HostRM", 0) ||
            !hub.identify(&segment))
            std::abort();
        rmcp->start(nullptr);
        rccp = new ProgramRccp("ZEL.Program", RM_OBJECT_BASIC, rmcp);
        for (int i = 0; i < kPrograms; ++i) {
            std::string name = nameOf(i);
            rm_attribute_value v[3];
            std::memset(v, 0, sizeof v);
            for (int k = 0; k < 3; ++k) v[k].rm_data_type = PV_CHAR_PTR;
            v[0].rm_attribute_id = 0;
            v[0].rm_value.ptr_char = const_cast<char *>(name.c_str());
            v[1].rm_attribute_id = 4;
            v[1].rm_value.ptr_char = const_cast<char *>(name.c_str());
            v[2].rm_attribute_id = 5;
            v[2].rm_value.ptr_char = const_cast<char *>("user == \"root\"");
            DefineSink d;
            // The last argument is how many entries of v count. Even programs pass 2 and leave the
            // filter in v[2] out; odd ones (1, 3, 5, 7, 9) pass 3, which gives the five filtered
            // programs.
            rccp->defineResource(&d, nullptr, v, i % 2 == 0 ? 2 : 3);
            RMRcpV1 *program = rccp->findRcpByHandle(&d.handle);
            if (program == nullptr) std::abort();
            Sink s;
            rm_monitoring_data m{kProgProcesses, 0};
            program->startMonitoringResourceAttrs(&s, &m, 1);
        }
    }
    ~Manager() {
        delete rmcp;
        // All children are killed before the first wait, so they end side by side; the second loop
        // then reaps them.
        for (pid_t pid : children) kill(pid, SIGKILL);
        for (pid_t pid : children) waitpid(pid, nullptr, 0);
    }
};

Manager &manager() {
    // Built on first use and shared by both benchmarks, so the 1,000 forks happen once and outside
    // the timed loops.
    static Manager m;
    return m;
}

void BM_ProgramScan(benchmark::State &state) {
    Manager &m = manager();
    for (auto _ : state) benchmark::DoNotOptimize(m.rccp->checkNewProcs(1));
    // Counts the 1,000 started processes per scan, 10 * 100; others in the process table are not
    // counted.
    state.SetItemsProcessed(state.iterations() * kPrograms * kPerProgram);
}
BENCHMARK(BM_ProgramScan)->Unit(benchmark::kMicrosecond);

// Reads a whole small file; the bytes read.
ssize_t slurp(const char *path, char *buffer, size_t size) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -1;
    // A single read, so at most size bytes arrive, with no terminating zero added.
    ssize_t n = read(fd, buffer, size);
    close(fd);
    return n;
}

void BM_BaselineReadStatAndStatus(benchmark::State &state) {
    // Called only for its effect: the same processes must exist even when a filter selects this
    // benchmark alone.
    manager();
    char buffer[4096], path[300];
    for (auto _ : state) {
        DIR *dir = opendir("/proc");
        size_t bytes = 0;
        while (struct dirent *e = readdir(dir)) {
            // Entries that start with a digit are processes; names such as "self" or "meminfo" are
            // skipped.
            if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
            // A d_name has at most 255 characters, so the longest path takes 6 + 255 + 7 + 1 = 269
            // of the 300 bytes.
            std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
            bytes += static_cast<size_t>(slurp(path, buffer, sizeof buffer));
            std::snprintf(path, sizeof path, "/proc/%s/status", e->d_name);
            bytes += static_cast<size_t>(slurp(path, buffer, sizeof buffer));
        }
        closedir(dir);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * kPrograms * kPerProgram);
}
BENCHMARK(BM_BaselineReadStatAndStatus)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
