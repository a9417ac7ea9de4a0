// ns per request through a class stub at trace level 0: the stub makes the
// response object, the class's refreshConfig answers simpleResponse, and
// the object frees itself. The baseline in the same run is what a request
// cannot do without: a new and delete of the object's size and a direct
// call of the record's SimpleResponse entry.
#include <benchmark/benchmark.h>
#include <pv/rmf.h>
#include <pv/tr.h>

#include <cstring>

#include "library.h"

namespace {

pv_int32_t answer(rm_simple_response *, cu_error_t *) { return 0; }
pv_int32_t redirect(rm_simple_response *, pv_uint32_t) { return 0; }
pv_int32_t locale(rm_simple_response *, rm_get_locale_type, pv_int32_t, const char **) { return 0; }

// The library side: just what the control points need to exist.
pv_int32_t classId(rm_lib_token_t, const char *, pv_uint16_t *id) {
    *id = 1;
    return 0;
}
pv_int32_t init(const char *, pv_uint32_t, rm_object_handle_t, const rm_RMCP_methods *,
                rm_lib_token_t *token) {
    *token = reinterpret_cast<rm_lib_token_t>(1);
    return 0;
}
pv_int32_t done(rm_lib_token_t) { return 0; }
pv_int32_t rmcpTable(rm_RMCP_methods *m) {
    *m = rm_RMCP_methods{};
    m->GetResourceClassId = classId;
    return 0;
}
pv_int32_t rccpTable(rm_object_type, rm_RCCP_methods *m) {
    *m = rm_RCCP_methods{};
    return 0;
}
pv_int32_t rcpTable(rm_object_type, rm_RCP_methods *m) {
    *m = rm_RCP_methods{};
    return 0;
}
int cluster(cu_cluster_info_t *info) {
    *info = cu_cluster_info_t{};
    return 0;
}
void sleepFor(unsigned int) {}

class Manager : public RMRmcpV1 {
  public:
    Manager() : RMRmcpV1("ZEL.BenchRM", 1) {}
    ~Manager() override { cleanup(); }
};

class Class : public RMRccpV1 {
  public:
    explicit Class(RMRmcpV1 *m) : RMRccpV1("ZEL.Bench", RM_OBJECT_BASIC, m) {}
    void refreshConfig(RMSimpleResponseV1 *r) override { r->simpleResponse(nullptr); }
};

rm_simple_response record() {
    rm_simple_response r{};
    r.data_p = &r;
    r.SimpleResponse = answer;
    r.RedirectResponse = redirect;
    r.GetClientLocale = locale;
    return r;
}

void BM_RequestThroughStub(benchmark::State &state) {
    pv::rmf::library = {init, done, done, rmcpTable, rccpTable, rcpTable, cluster, sleepFor};
    Manager manager;
    tr_set_trace_levels_1("_RMF:*=0");
    Class rccp(&manager);
    rm_RCCP_methods *table = rccp.getRccpMethods();
    rm_simple_response r = record();
    for (auto _ : state) {
        table->RefreshConfig(&rccp, &r);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RequestThroughStub);

void BM_BaselineNewDeleteAndEntry(benchmark::State &state) {
    rm_simple_response r = record();
    rm_simple_response *volatile target = &r;
    for (auto _ : state) {
        void *object = ::operator new(sizeof(RMxSimpleResponseV1));
        benchmark::DoNotOptimize(object);
        rm_simple_response *p = target;
        benchmark::DoNotOptimize(p->SimpleResponse(p, nullptr));
        ::operator delete(object);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BaselineNewDeleteAndEntry);

}  // namespace

BENCHMARK_MAIN();
