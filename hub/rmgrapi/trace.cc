#include "trace.h"

tr_detail_level_t rmi_trace_levels[RMI_TR_CATEGORIES];

namespace {

char errors[] = "Errors", info[] = "Info", api[] = "API", thread[] = "Thread", method[] = "Method",
     object[] = "Object", protocol[] = "Protocol", work[] = "Work", commpath[] = "CommPath";

const tr_category_description_t categories[RMI_TR_CATEGORIES] = {
    {RMI_TR_ERRORS, errors, 1, 0},     {RMI_TR_INFO, info, 1, 0},
    {RMI_TR_API, api, 1, 0},           {RMI_TR_THREAD, thread, 1, 0},
    {RMI_TR_METHOD, method, 1, 0},     {RMI_TR_OBJECT, object, 1, 0},
    {RMI_TR_PROTOCOL, protocol, 1, 0}, {RMI_TR_WORK, work, 1, 0},
    {RMI_TR_COMMPATH, commpath, 1, 0},
};

}  // namespace

void rmi_trace_register_component() {
    // The library works on whether or not tracing could be set up.
    (void)tr_register_component_1(RMI_TRACE_COMPONENT, rmi_trace_levels, categories,
                                  RMI_TR_CATEGORIES);
}
