#include "trace.h"

#include <pthread.h>

tr_detail_level_t imc_trace_detail_levels[IMC_TR_CATEGORY_COUNT];

#define IMC_CATEGORY(id, name) \
    { id, const_cast<char *>(name), 0, 0 }
const tr_category_description_t imc_trace_categories[IMC_TR_CATEGORY_COUNT] = {
    IMC_CATEGORY(0, "Errors"),    IMC_CATEGORY(1, "Info"),       IMC_CATEGORY(2, "API"),
    IMC_CATEGORY(3, "Callbacks"), IMC_CATEGORY(4, "Responses"),  IMC_CATEGORY(5, "RspPtrs"),
    IMC_CATEGORY(6, "Protocol"),  IMC_CATEGORY(7, "APItoProto"), IMC_CATEGORY(8, "PrototoRsp"),
    IMC_CATEGORY(9, "CommPath"),  IMC_CATEGORY(10, "Thread"),    IMC_CATEGORY(11, "ThreadCtrl"),
};

static pthread_once_t imc_trace_register_once_ctrl = PTHREAD_ONCE_INIT;

void imc_trace_register_component() {
    // A failed registration leaves every level at 0: the library runs untraced.
    (void)tr_register_component_1(IMC_TRACE_COMPONENT, imc_trace_detail_levels,
                                  imc_trace_categories, IMC_TR_CATEGORY_COUNT);
}

void imc_trace_register_once() {
    pthread_once(&imc_trace_register_once_ctrl, imc_trace_register_component);
}

void imc_trace_api_entry(pv_uint32_t n, const void *arg, int arg_len) {
    unsigned l = imc_tr_level(IMC_TR_API);
    if (l == 1) {
        tr_record_id_1(IMC_TRACE_COMPONENT, n);
    } else if (l == 4 || l == 8) {
        tr_record_data_1(IMC_TRACE_COMPONENT, n + 1, 1, arg, arg_len);
    }
}

void imc_trace_api_exit(pv_uint32_t n, int result) {
    unsigned l = imc_tr_level(IMC_TR_API);
    if (l == 1) {
        tr_record_id_1(IMC_TRACE_COMPONENT, n + 2);
    } else if (l == 4 || l == 8) {
        tr_record_data_1(IMC_TRACE_COMPONENT, n + 3, 1, &result, (int)sizeof(result));
    }
}
