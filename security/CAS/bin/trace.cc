// The daemon's trace component "_CAS": one category, Errors, whose records
// say why a request was refused where the reply can only say that it was.
#include <pv/tr.h>

#include <atomic>

#include "pvcasd_unit.h"

namespace {

constexpr char kComponent[] = "_CAS";
constexpr pv_uint32_t kRefused = 1;

tr_detail_level_t levels[1];
char kErrors[] = "Errors";
const tr_category_description_t kCategories[1] = {{0, kErrors, 1, 0}};

}  // namespace

void cas__trace_register() {
    if (tr_register_component_1(kComponent, levels, kCategories, 1) != 0) {
        cu_error_t *e = nullptr;
        cu_get_error_1(&e);
        cu_rel_error_1(e);
    }
}

void cas__trace_refusal(const char *what, const char *why) {
    if (std::atomic_ref<tr_detail_level_t>(levels[0]).load(std::memory_order_relaxed) == 0) return;
    tr_record_strings_1(kComponent, kRefused, 2, what, why);
}
