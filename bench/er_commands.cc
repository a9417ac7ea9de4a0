// Response commands per second through the event response manager's queue
// and its four workers (each command run as root through the shell with a
// 20-entry environment, standard error captured, both audit records made),
// against four threads that start the same command line with posix_spawn
// and wait for it, in the same run.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "RunCommand.h"

extern char **environ;

namespace {

constexpr int kBatch = 64;
constexpr const char kCommand[] = "/bin/true";

std::vector<std::string> environment() {
    std::vector<std::string> env;
    for (int i = 0; i < 20; ++i)
        env.push_back("ERRM_BENCH_" + std::to_string(i) + "=value of entry " + std::to_string(i));
    return env;
}

// Counts completion records.
class Counter : public ERAuditRecorder {
  public:
    int makeAuditRecord(pv_structured_data_t *record) override {
        if (record->elements[2].value.val_uint32 == kERTemplateWillRun) return 0;
        std::lock_guard<std::mutex> lock(mu);
        ++done;
        cv.notify_all();
        return 0;
    }
    void waitFor(long n) {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return done >= n; });
    }
    std::mutex mu;
    std::condition_variable cv;
    long done = 0;
};

void BM_QueueFourWorkers(benchmark::State &state) {
    std::vector<std::string> env = environment();
    std::vector<char *> list;
    for (std::string &e : env) list.push_back(e.data());
    list.push_back(nullptr);
    timeval when = {1700000000, 0};
    Counter counter;
    ERCommandQ queue;
    std::vector<ERThread *> workers;
    for (int i = 0; i < 4; ++i) {
        workers.push_back(new ERThread());
        workers.back()->start(&queue);
    }
    long queued = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            queue.AddRunCommand(new RunCommand(&counter, "Event", "cond", kCommand, kCommand,
                                               "resp", &when, 0, 0, list.data(), 2,
                                               RunCommand::kOutputSize));
        queued += kBatch;
        counter.waitFor(queued);
    }
    queue.shutDown(1000);
    for (ERThread *w : workers) {
        w->join(nullptr);
        delete w;
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_QueueFourWorkers)->UseRealTime()->Unit(benchmark::kMillisecond);

// Baseline: the same shell command line and environment, spawned and
// waited for by each of four threads.
void BM_PosixSpawnFourThreads(benchmark::State &state) {
    std::vector<std::string> env = environment();
    std::vector<char *> list;
    for (std::string &e : env) list.push_back(e.data());
    list.push_back(nullptr);
    char sh[] = "/bin/sh", dashC[] = "-c";
    std::string command = kCommand;
    char *argv[] = {sh, dashC, command.data(), nullptr};
    for (auto _ : state) {
        for (int i = 0; i < kBatch / 4; ++i) {
            pid_t pid;
            if (posix_spawn(&pid, sh, nullptr, nullptr, argv, list.data()) != 0) {
                state.SkipWithError("posix_spawn failed");
                break;
            }
            int status = 0;
            while (waitpid(pid, &status, 0) < 0) {
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * (kBatch / 4));
}
BENCHMARK(BM_PosixSpawnFourThreads)->Threads(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
