// hubd's observation pass: 10,000 Counter variables in the System V
// segments of 10 managers (1,000 cells each), sampled and turned into
// rates by one regular pass of their observation control, beside plain
// loops that read the same cells in the same run: one with an integer
// difference per cell, one that makes each rate as a counter's value is
// made (floating point over the elapsed time, truncated). The clock and the
// interval timer are virtual; the segments are private to the process.
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/state.h"
#include "hubd_virtual_timer.h"
#include "ratios.h"
#include "road/inst.h"

namespace {

constexpr int kManagers = 10, kCells = 1000;
constexpr pv_uint32_t kPage = 4096;

timeval virtual_now{1000, 0};
void virtual_clock(timeval *tv) { *tv = virtual_now; }
using hubd_bench::kVirtual;

struct Node {
    rsrc_mgr_ctrl_t mgr[kManagers]{};
    shm_seg_t seg[kManagers]{};
    int ids[kManagers]{};
    pv_uint32_t *cells[kManagers]{};
    std::unique_ptr<rsrc_class_ctrl_t> cls[kManagers];
    rsrc_inst_t ri[kManagers]{};
    rsrc_variable_class_ctrl_t vc{};
    cdb_dattr def{};
    std::vector<var_inst_t> vars;

    Node() : vars(static_cast<size_t>(kManagers) * kCells) {
        // As the daemon's start does: the cell reads take the page size from
        // here rather than asking the system each time.
        hubd_pagesize = static_cast<pv_int32_t>(sysconf(_SC_PAGESIZE));
        sched_set_timer(&kVirtual);
        rvo_set_clock(virtual_clock);
        vc.head.observation_interval = 10;
        vc.head.reporting_interval = 10;
        def.file.data_type = PV_UINT32;
        def.file.variable_type = kVarCounter;
        def.var_class = &vc;
        for (int m = 0; m < kManagers; ++m) {
            pv_uint32_t size = kPage + 4 * kCells;
            ids[m] = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
            cells[m] = static_cast<pv_uint32_t *>(shmat(ids[m], nullptr, 0));
            seg[m].id = ids[m];
            seg[m].size = size;
            mgr[m].rm_shm = &seg[m];
            mgr[m].head.rm_ID = static_cast<pv_uint16_t>(m);
            cls[m] = std::make_unique<rsrc_class_ctrl_t>();
            cls[m]->serving_manager = &mgr[m];
            ri[m].cls = cls[m].get();
            for (int c = 0; c < kCells; ++c) {
                var_inst_t &v = vars[static_cast<size_t>(m * kCells + c)];
                v.def = &def;
                v.ri = &ri[m];
                v.cell = kCellBase + kPage + 4 * static_cast<pv_uint32_t>(c);
                rvo_add_shm_var(&v);
            }
        }
        // The first raw values, the first rates after the delay, and the
        // move to the regular lists.
        rvo_immediate();
        while (wwq_elem *e = work_queue) {
            work_queue = e->next;
            if (e->work.arg1 != 0 && e->work.callback != nullptr &&
                reinterpret_cast<const char *>(e->work.arg1)[0] == 'D')
                e->work.callback(e->work.arg1, e->work.arg2);
            free_wwq(e);
        }
        virtual_now.tv_sec += 12;
        rvo_pass_all();
    }
    ~Node() {
        for (var_inst_t &v : vars) rvo_del_shm_var(&v);
        for (int m = 0; m < kManagers; ++m) {
            shmdt(cells[m]);
            shmctl(ids[m], IPC_RMID, nullptr);
        }
    }
    void tick() {
        virtual_now.tv_sec += 10;
        for (int m = 0; m < kManagers; ++m)
            for (int c = 0; c < kCells; ++c) cells[m][kPage / 4 + c] += 7;
    }
};

Node &node() {
    static Node *n = new Node;
    return *n;
}

// The same cells read by a plain loop, with the same difference per cell.
void BM_PlainLoop(benchmark::State &state) {
    Node &n = node();
    std::vector<pv_uint32_t> before(static_cast<size_t>(kManagers) * kCells);
    std::vector<pv_uint32_t> rate(before.size());
    for (auto _ : state) {
        state.PauseTiming();
        n.tick();
        state.ResumeTiming();
        for (int m = 0; m < kManagers; ++m) {
            const volatile pv_uint32_t *cell = n.cells[m] + kPage / 4;
            for (int c = 0; c < kCells; ++c) {
                size_t i = static_cast<size_t>(m * kCells + c);
                pv_uint32_t now = cell[c];
                rate[i] = (now - before[i]) / 10;
                before[i] = now;
            }
        }
        benchmark::DoNotOptimize(rate.data());
    }
    state.SetItemsProcessed(state.iterations() * kManagers * kCells);
}
BENCHMARK(BM_PlainLoop);

// The same, with the rate that a counter's value is: the difference times
// 1000 over the elapsed milliseconds, in floating point, truncated.
void BM_PlainRateLoop(benchmark::State &state) {
    Node &n = node();
    std::vector<pv_uint32_t> before(static_cast<size_t>(kManagers) * kCells);
    std::vector<pv_uint32_t> rate(before.size());
    double elapsed = 10000.0;
    for (auto _ : state) {
        state.PauseTiming();
        n.tick();
        state.ResumeTiming();
        benchmark::DoNotOptimize(elapsed);
        for (int m = 0; m < kManagers; ++m) {
            const volatile pv_uint32_t *cell = n.cells[m] + kPage / 4;
            for (int c = 0; c < kCells; ++c) {
                size_t i = static_cast<size_t>(m * kCells + c);
                pv_uint32_t now = cell[c];
                rate[i] = static_cast<pv_uint32_t>(static_cast<pv_int64_t>(
                    static_cast<double>(now - before[i]) * 1000.0 / elapsed));
                before[i] = now;
            }
        }
        benchmark::DoNotOptimize(rate.data());
    }
    state.SetItemsProcessed(state.iterations() * kManagers * kCells);
}
BENCHMARK(BM_PlainRateLoop);

void BM_ObservationPass(benchmark::State &state) {
    Node &n = node();
    for (auto _ : state) {
        state.PauseTiming();
        n.tick();
        state.ResumeTiming();
        rvo_pass_all();
    }
    benchmark::DoNotOptimize(n.vars[0].value);
    state.SetItemsProcessed(state.iterations() * kManagers * kCells);
}
BENCHMARK(BM_ObservationPass);

}  // namespace

// The pass beside each plain loop (a cost: 2 is twice its time).
int main(int argc, char **argv) {
    auto beside = [](const char *baseline) {
        return [baseline](const std::string &row) {
            return row == "BM_ObservationPass" ? std::string(baseline) : std::string();
        };
    };
    return pvbench::run_with_ratios(argc, argv,
                                    {{"x_plain_loop", beside("BM_PlainLoop"), true},
                                     {"x_plain_rate_loop", beside("BM_PlainRateLoop"), true}});
}
