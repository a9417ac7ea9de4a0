// Allocation of the blocks this library hands out (freed with free()). Tests
// make the n-th allocation fail, or every realloc move its block, to prove
// that each failure path frees what it built.
#ifndef PV_PMSG_ALLOC_H
#define PV_PMSG_ALLOC_H

#include <cstddef>

namespace pv::pmsg {

void *mem_calloc(std::size_t size);
void *mem_realloc(void *p, std::size_t size);

// Makes the n-th allocation of the calling thread from now on fail (n >= 1);
// 0 turns failures off. For tests.
void mem_fail_after(long n);
// Makes every realloc of the calling thread move the block. For tests.
void mem_move_on_realloc(bool on);

}  // namespace pv::pmsg

#endif
