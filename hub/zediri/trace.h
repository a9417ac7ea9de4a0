// The library's trace component "_MCA": its twelve categories and the level
// tests that every writer makes before it gathers anything.
#ifndef PV_MC_TRACE_H
#define PV_MC_TRACE_H

#include <pv/tr.h>

#define IMC_TRACE_COMPONENT "_MCA"

enum imc_trace_category {
    IMC_TR_ERRORS = 0,
    IMC_TR_INFO = 1,
    IMC_TR_API = 2,
    IMC_TR_CALLBACKS = 3,
    IMC_TR_RESPONSES = 4,
    IMC_TR_RSPPTRS = 5,
    IMC_TR_PROTOCOL = 6,
    IMC_TR_APITOPROTO = 7,
    IMC_TR_PROTOTORSP = 8,
    IMC_TR_COMMPATH = 9,
    IMC_TR_THREAD = 10,
    IMC_TR_THREADCTRL = 11,
    IMC_TR_CATEGORY_COUNT = 12
};

// Written by the trace facility at registration and whenever the trace
// specification changes; read without a lock.
extern tr_detail_level_t imc_trace_detail_levels[IMC_TR_CATEGORY_COUNT];
extern const tr_category_description_t imc_trace_categories[IMC_TR_CATEGORY_COUNT];

void imc_trace_register_component();
// Registers the component once per process (the first session start).
void imc_trace_register_once();

inline unsigned imc_tr_level(int category) {
    return __atomic_load_n(&imc_trace_detail_levels[category], __ATOMIC_RELAXED);
}
inline bool imc_tr_any(int category) { return imc_tr_level(category) != 0; }
// "API", "Callbacks": only the exact levels 1, 4 and 8 write.
inline bool imc_tr_exact_148(int category) {
    unsigned l = imc_tr_level(category);
    return l == 1 || l == 4 || l == 8;
}

// Entry and exit records of an exported function whose first id is n.
void imc_trace_api_entry(pv_uint32_t n, const void *arg, int arg_len);
void imc_trace_api_exit(pv_uint32_t n, int result);

#endif
