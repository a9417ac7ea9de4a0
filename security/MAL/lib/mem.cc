// Allocation for everything the library hands out or keeps. Buffers given to
// callers come from malloc, as the interface promises; tests can make the
// n-th allocation of a thread fail to walk the no-memory paths.
#include <cstdlib>
#include <cstring>

#include "sec_internal.h"

namespace pv::sec {

namespace {
thread_local long fail_countdown = 0;

bool should_fail() {
    if (fail_countdown <= 0) return false;
    return --fail_countdown == 0;
}
}  // namespace

void mem_fail_after(long n) { fail_countdown = n > 0 ? n : 0; }

void *mem_alloc(std::size_t size) { return should_fail() ? nullptr : std::malloc(size ? size : 1); }

void *mem_calloc(std::size_t count, std::size_t size) {
    if (should_fail()) return nullptr;
    if (count == 0 || size == 0) count = size = 1;
    return std::calloc(count, size);
}

char *mem_strdup(const char *s) {
    std::size_t n = std::strlen(s) + 1;
    char *p = static_cast<char *>(mem_alloc(n));
    if (p) std::memcpy(p, s, n);
    return p;
}

void mem_free(void *p) { std::free(p); }

void mem_wipe_free(void *p, std::size_t size) {
    if (!p) return;
    // explicit_bzero: the wipe must survive the optimiser, the bytes may be
    // secrets.
    explicit_bzero(p, size);
    std::free(p);
}

}  // namespace pv::sec
