// Allocation for the library's own records. Every allocation goes through
// here so that tests can make the n-th one fail and prove that each failure
// path frees what it built.
#ifndef PV_UTILS_MEM_H
#define PV_UTILS_MEM_H

#include <cstddef>

namespace pv::cu {

void *mem_alloc(std::size_t size);
void *mem_calloc(std::size_t count, std::size_t size);
void *mem_realloc(void *p, std::size_t size);
void mem_free(void *p);
char *mem_strdup(const char *s);
char *mem_strndup(const char *s, std::size_t n);

// Makes the n-th allocation of the calling thread from now on fail (n >= 1);
// 0 turns failures off. For tests.
void mem_fail_after(long n);

}  // namespace pv::cu

#endif
