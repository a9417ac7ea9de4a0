#include "rsp_pool.h"

#include <atomic>
#include <cstdlib>

// gcc says so with a macro, clang through __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define POOL_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(POOL_ASAN)
#include <sanitizer/asan_interface.h>
#define POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define POOL_POISON(p, n) ((void)(p), (void)(n))
#define POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

// A block while it is free; the first block of a chain also links chains.
struct free_blk {
    free_blk *next;        // next block of the chain
    free_blk *next_chain;  // first block of the next chain handed over
};

constexpr uint32_t kChainBlocks = 32;
// Chains kept per class at most; beyond, freed blocks go back to malloc,
// so a burst of responses does not stay in the pool for good. A chain
// counts until a thread starts making blocks from it: chains taken over
// but not yet started are still kept, and the freeing threads must not
// fill the pool again behind them.
constexpr uint32_t kMaxChains = 64;

size_t class_bytes(uint32_t cls) { return size_t{64} << cls; }

struct alignas(64) shared_class {
    std::atomic<free_blk *> chains{nullptr};
    std::atomic<uint32_t> chain_cnt{0};
};
shared_class shared[IMC_RSP_POOL_CLASSES + 1];

// A thread's own blocks: those it frees, gathered into a chain until the
// chain is full, and those it took from the pool to make blocks from.
struct local_class {
    free_blk *out = nullptr;
    uint32_t out_cnt = 0;
    free_blk *in = nullptr;         // blocks of the chain in use
    free_blk *in_chains = nullptr;  // further chains taken
};

void free_list(free_blk *b, size_t bytes) {
    while (b) {
        free_blk *n = b->next;
        POOL_UNPOISON(b, bytes);
        free(b);
        b = n;
    }
}

// Set once the thread's pool is gone at its exit: blocks made or freed
// later in the thread's exit go straight to malloc.
thread_local bool pool_gone = false;

struct local_pool {
    local_class cls[IMC_RSP_POOL_CLASSES + 1];
    ~local_pool() {
        pool_gone = true;
        for (uint32_t c = 1; c <= IMC_RSP_POOL_CLASSES; c++) {
            size_t bytes = class_bytes(c);
            free_list(cls[c].out, bytes);
            free_list(cls[c].in, bytes);
            for (free_blk *ch = cls[c].in_chains; ch;) {
                free_blk *n = ch->next_chain;
                shared[c].chain_cnt.fetch_sub(1, std::memory_order_relaxed);
                free_list(ch, bytes);
                ch = n;
            }
        }
    }
};
thread_local local_pool pool;

void hand_over(uint32_t c, local_class &l) {
    shared_class &sh = shared[c];
    free_blk *chain = l.out;
    l.out = nullptr;
    l.out_cnt = 0;
    if (sh.chain_cnt.fetch_add(1, std::memory_order_relaxed) >= kMaxChains) {
        sh.chain_cnt.fetch_sub(1, std::memory_order_relaxed);
        free_list(chain, class_bytes(c));
        return;
    }
    free_blk *head = sh.chains.load(std::memory_order_relaxed);
    do chain->next_chain = head;
    while (!sh.chains.compare_exchange_weak(head, chain, std::memory_order_release,
                                            std::memory_order_relaxed));
}

free_blk *take(uint32_t c, local_class &l) {
    if (!l.in) {
        if (!l.in_chains) {
            // Taking every chain at once cannot meet a chain taken and
            // handed over again in between, as a single pop could.
            l.in_chains = shared[c].chains.exchange(nullptr, std::memory_order_acquire);
        }
        if (!l.in_chains) return nullptr;
        l.in = l.in_chains;
        l.in_chains = l.in_chains->next_chain;
        shared[c].chain_cnt.fetch_sub(1, std::memory_order_relaxed);
    }
    free_blk *b = l.in;
    l.in = b->next;
    return b;
}

}  // namespace

void *imc_rsp_block_alloc(size_t size, uint32_t *cls) {
    uint32_t c = 1;
    while (c <= IMC_RSP_POOL_CLASSES && class_bytes(c) < size) c++;
    if (c > IMC_RSP_POOL_CLASSES) {
        *cls = 0;
        return malloc(size);
    }
    if (pool_gone) {
        *cls = 0;
        return malloc(size);
    }
    *cls = c;
    if (free_blk *b = take(c, pool.cls[c])) {
        POOL_UNPOISON(b, class_bytes(c));
        return b;
    }
    return malloc(class_bytes(c));
}

void imc_rsp_block_free(void *block, uint32_t cls) {
    if (!block) return;
    if (cls == 0 || cls > IMC_RSP_POOL_CLASSES || pool_gone) {
        free(block);
        return;
    }
    local_class &l = pool.cls[cls];
    auto *b = static_cast<free_blk *>(block);
    b->next = l.out;
    b->next_chain = nullptr;
    // Everything but the links is out of bounds while the block is free.
    POOL_POISON(reinterpret_cast<char *>(b) + sizeof *b, class_bytes(cls) - sizeof *b);
    l.out = b;
    if (++l.out_cnt == kChainBlocks) hand_over(cls, l);
}
