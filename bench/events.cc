// hubd's event generation: 10,000 registrations by handle on one State
// attribute of one resource (the fixture class table of hubd's tests, one
// session, a manager that never answers), and one value change evaluated
// for all of them until the last event is queued for the session, beside
// a plain loop that runs the same compiled expressions over the same
// values in the same run. Each value makes every expression true, so every
// registration gets its event.
#include <benchmark/benchmark.h>
#include <pv/hubcp_format.h>
#include <pv/testing/hubclient.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "class_fixture.h"
#include "clients/acl.h"
#include "commands/commands.h"
#include "events/events.h"
#include "hubd_virtual_timer.h"
#include "ratios.h"

namespace {

constexpr int kRegistrations = 10000;

struct Node {
    hubd_test::ClassFixture classes;
    rsrc_mgr_ctrl_t mgr{};
    lccb *session = nullptr;
    var_inst_t *var = nullptr;
    std::vector<cu_compiled_expr_t> exprs;

    Node() {
        sched_set_timer(&hubd_bench::kVirtual);
        init_call_tables();
        clients_start();
        commands_start();
        node_number = 5;
        road_start();
        events_start();
        mgr.head.rm_name = const_cast<char *>("ZEL.NodeRM");
        mgr.rm_fd = -1;
        mgr.rm_flags = RMGR_READY | RMGR_CONNECTED;
        classes.node_.serving_manager = &mgr;
        classes.node_.head.class_id = 1;
        classes.node_.rsrc_dattrs[2].file.variable_type = kVarState;
        // A registration that names no persistent attribute returns every
        // one, cached first: without any, the events carry the monitored
        // attribute alone and no registration waits for the caching.
        classes.node_.rsrc_pattrs.clear();
        acl_refresh_from(nullptr);
        cdb_load_hooks.class_loaded(1);
        cdb_load_hooks.peers_to_all_classes();
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        session = common_accept(sv[0], 'U');
        hubclient::Bytes loc = hubclient::locale_block("C");
        session->locale_info = static_cast<pv_pmsg_locale_info_t *>(hubd_malloc(loc.size()));
        std::memcpy(session->locale_info, loc.data(), loc.size());
        session->locale_info_len = static_cast<pv_uint32_t>(loc.size());
        session->flags |= LCCB_RECONCILED | LCCB_AUTHENTICATED;
        session->grp_mask = session->mem_mask = 0xFFFF;
        session->grp_shift = 16;
        session->identity = make_identity_rec("root@LOCALHOST");
        pv_resource_handle_t h{};
        h.header = 1 | (5u << 16);
        h.id = {1, 2, 3, 4};
        for (int i = 0; i < kRegistrations; ++i) register_one(h, static_cast<pv_uint32_t>(i));
        auto *r = static_cast<rsrc_hndl_cb *>(classes.node_.instances.root->object);
        var = static_cast<rsrc_inst_t *>(r->instance)->vars[22];
        // The manager never answers: monitoring counts as started.
        var->flags = VAR_STARTED_REG;
        for (int i = 0; i < kRegistrations; ++i) {
            cu_compiled_expr_t e = nullptr;
            mcp_compile_reg_expr(expr(static_cast<pv_uint32_t>(i)).c_str(), 1, 'd', &e);
            exprs.push_back(e);
        }
        drain();
    }
    static std::string expr(pv_uint32_t i) { return "Temp > " + std::to_string(i % 10); }
    void register_one(const pv_resource_handle_t &h, pv_uint32_t i) {
        std::string e = expr(i);
        // A registration command by handle: words 8..12 the handle, 13
        // options, 14 the expression, 15 no re-arm, 16 no attributes.
        std::vector<pv_uint32_t> w(9, 0);
        std::memcpy(w.data(), &h, sizeof h);
        w[6] = 32 + 4 * 9;
        w[7] = HUBCP_NO_OFFSET;
        hubclient::Bytes cmd(32 + 4 * w.size(), 0);
        cmd.insert(cmd.end(), e.begin(), e.end());
        cmd.push_back(0);
        while (cmd.size() % 8) cmd.push_back(0);
        pv_uint32_t head[8] = {static_cast<pv_uint32_t>(cmd.size()),
                               HUBCP_CMD_REG_EVENT_HANDLE,
                               i,
                               0,
                               HUBCP_ID(i >> 16, i & 0xFFFF),
                               HUBCP_NO_OFFSET,
                               0,
                               0};
        std::memcpy(cmd.data(), head, sizeof head);
        std::memcpy(cmd.data() + 32, w.data(), 4 * w.size());
        hubclient::Bytes m = hubclient::message({cmd}, 0);
        void *copy = hubd_malloc(m.size());
        std::memcpy(copy, m.data(), m.size());
        cci_command_group(session, copy);
        while (routing_queue.head != nullptr) {
            gq_elem *list = routing_queue.head;
            routing_queue.head = routing_queue.tail = nullptr;
            rtg_route_cmds(list);
        }
        mcp_complete_response_queue();
        drain();
    }
    // What the session's writer would send goes.
    void drain() {
        while (xcb *x = session->wq_head) {
            session->wq_head = x->next;
            free_xcb(x);
        }
        session->wq_tail = nullptr;
    }
};

Node &node() {
    static Node *n = new Node;
    return *n;
}

// The same compiled expressions over the same value group, in a loop.
void BM_PlainLoop(benchmark::State &state) {
    Node &n = node();
    pv_uint64_t value = 20;
    for (auto _ : state) {
        n.var->prev_value = n.var->value;
        n.var->value = n.var->raw = ++value;
        int trues = 0;
        for (cu_compiled_expr_t e : n.exprs) {
            int result = 0;
            cu_exec_expr_1(e, CU_EXPR_OPT_MEM_FUNCS, &n.var->value, 4, &result, &mcp_mem_funcs);
            trues += result;
        }
        benchmark::DoNotOptimize(trues);
    }
    state.SetItemsProcessed(state.iterations() * kRegistrations);
}
BENCHMARK(BM_PlainLoop);

void BM_ValueChangeToLastEvent(benchmark::State &state) {
    Node &n = node();
    pv_uint64_t value = 20;
    for (auto _ : state) {
        n.var->prev_value = n.var->value;
        n.var->value = n.var->raw = ++value;
        var_inst_t *v = n.var;
        evgen_eval(&v, 1, -1);
        state.PauseTiming();
        n.drain();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRegistrations);
}
BENCHMARK(BM_ValueChangeToLastEvent);

}  // namespace

// The value change beside the plain loop (a cost: 2 is twice its time).
int main(int argc, char **argv) {
    return pvbench::run_with_ratios(argc, argv,
                                    {{"x_plain_loop",
                                      [](const std::string &row) {
                                          return row == "BM_ValueChangeToLastEvent"
                                                     ? std::string("BM_PlainLoop")
                                                     : std::string();
                                      },
                                      true}});
}
