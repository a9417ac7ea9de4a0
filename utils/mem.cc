/*
 * Wraps the C allocator and adds a per-thread countdown that can make one chosen allocation return
 * null; freeing is never affected.
 */
#include "mem.h"

#include <cstdlib>
#include <cstring>

namespace pv::cu {
namespace {

thread_local long fail_countdown = 0;

bool injected_failure() {
    if (fail_countdown <= 0) return false;
    // With a countdown of 3, two calls succeed, the third fails, and the counter rests at 0.
    return --fail_countdown == 0;
}

}  // namespace

void *mem_alloc(std::size_t size) { return injected_failure() ? nullptr : std::malloc(size); }

void *mem_calloc(std::size_t count, std::size_t size) {
    return injected_failure() ? nullptr : std::calloc(count, size);
}

void *mem_realloc(void *p, std::size_t size) {
    // A failure leaves p allocated and still owned by the caller.
    return injected_failure() ? nullptr : std::realloc(p, size);
}

void mem_free(void *p) { std::free(p); }

char *mem_strndup(const char *s, std::size_t n) {
    char *copy = static_cast<char *>(mem_alloc(n + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, s, n);
    copy[n] = '\0';
    return copy;
}

char *mem_strdup(const char *s) { return mem_strndup(s, std::strlen(s)); }

void mem_fail_after(long n) { fail_countdown = n; }

}  // namespace pv::cu
