// Blocks of received responses (an entry and its response in one block),
// handed back by the threads that free them to the reader that makes them.
//
// The reader of a session makes a block for every response, and the
// caller's threads free them, usually in a callback on a dispatching
// thread. Through malloc, each block made on one thread and freed on
// another goes back to the reader's arena under the arena's lock, which
// the reader takes again for the next block: the two sides meet on that
// lock at every response. Here a freeing thread gathers its blocks in
// chains and hands a whole chain over with one atomic exchange; the reader
// takes every chain handed over with another.
#ifndef PV_MC_RSP_POOL_H
#define PV_MC_RSP_POOL_H

#include <cstddef>
#include <cstdint>

// Block size classes: 1 to IMC_RSP_POOL_CLASSES hold up to 64 << class
// bytes; 0 is a block of its own size straight from malloc.
#define IMC_RSP_POOL_CLASSES 4u

// A block of at least size bytes, or null; *cls says where it came from.
void *imc_rsp_block_alloc(size_t size, uint32_t *cls);
// Gives a block back, with the class imc_rsp_block_alloc gave for it.
void imc_rsp_block_free(void *block, uint32_t cls);

#endif
