/*
 * Wraps calloc and realloc behind two per-thread switches, a failure countdown that both calls
 * share and a forced move for realloc, so one thread's settings do not touch another's.
 */
#include "alloc.h"

#include <cstdlib>
#include <cstring>

#include <malloc.h>

namespace pv::pmsg {
namespace {

thread_local long fail_countdown = 0;
thread_local bool move_on_realloc = false;

bool fail_now() {
    // With a countdown of 2 the first call succeeds and the second fails; the counter then rests
    // at 0 and failures are off again.
    if (fail_countdown > 0 && --fail_countdown == 0) return true;
    return false;
}

}  // namespace

void *mem_calloc(std::size_t size) {
    if (fail_now()) return nullptr;
    return std::calloc(1, size);
}

void *mem_realloc(void *p, std::size_t size) {
    if (fail_now()) return nullptr;
    if (move_on_realloc && p != nullptr) {
        void *q = std::malloc(size);
        if (q == nullptr) return nullptr;
        std::size_t old = malloc_usable_size(p);
        std::memcpy(q, p, old < size ? old : size);
        std::free(p);
        return q;
    }
    return std::realloc(p, size);
}

void mem_fail_after(long n) { fail_countdown = n > 0 ? n : 0; }

void mem_move_on_realloc(bool on) { move_on_realloc = on; }

}  // namespace pv::pmsg
