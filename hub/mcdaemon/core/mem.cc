/*
 * Gives the daemon memory that is either there or ends the process, and builds its small-record
 * bookkeeping on that. Index tables and element pools take their storage from the hubd_malloc
 * family, so they carry no null checks for it; a full index table is reported to the caller
 * instead. Pools carve each chunk into a free list threaded through the elements themselves, and
 * the peer anchors are drawn from such a pool. Tables, pools and anchors change shared state
 * without a lock, so they belong to one thread. kleenup stands apart and works on the calling
 * process's descriptors and signals.
 */
#include "mem.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "blocks.h"
#include "daemon.h"
#include "log.h"

// ---- Allocation ----

namespace {

[[noreturn]] void out_of_memory(const void *old, size_t size, const char *what) {
    char text[80];
    std::snprintf(text, sizeof text, "%s %p", what, old);
    log_assert(HUBD_WHERE, static_cast<pv_uint32_t>(reinterpret_cast<uintptr_t>(old)),
               static_cast<pv_uint32_t>(size), text);
}

}  // namespace

void *hubd_malloc(size_t size) {
    // Size 0 becomes 1, because malloc(0) may return null and that would be taken for exhaustion.
    void *p = std::malloc(size != 0 ? size : 1);
    if (p == nullptr) log_assert(HUBD_WHERE, static_cast<pv_uint32_t>(size), 0, "hubd_malloc");
    return p;
}

void *hubd_malloc_clear(size_t size) {
    void *p = std::calloc(1, size != 0 ? size : 1);
    if (p == nullptr)
        log_assert(HUBD_WHERE, static_cast<pv_uint32_t>(size), 0, "hubd_malloc_clear");
    return p;
}

void *hubd_realloc(void *old, size_t size) {
    // With size 0, realloc may free the block and return null; asking for 1 byte avoids that.
    void *p = std::realloc(old, size != 0 ? size : 1);
    if (p == nullptr) out_of_memory(old, size, "hubd_realloc");
    return p;
}

void *hubd_realloc_clear(void *old, size_t size, size_t old_size) {
    void *p = std::realloc(old, size != 0 ? size : 1);
    if (p == nullptr) out_of_memory(old, size, "hubd_realloc_clear");
    // Only growth has a tail to clear; when shrinking, size - old_size would wrap to a huge count.
    // An old_size below the true one would zero live bytes.
    if (size > old_size) std::memset(static_cast<char *>(p) + old_size, 0, size - old_size);
    return p;
}

// ---- Pointer-to-index tables ----

namespace {

constexpr pv_uint32_t kIdxGrowth = 32;

size_t table_bytes(pv_uint32_t slots) { return sizeof(idx_table) + slots * sizeof(void *); }

}  // namespace

// Searches circularly from hint and grows the table by 32 slots only when used equals the slot
// count. The block must not be null, since null marks a free slot; a block saved twice gets two
// indices. Growth may move the table, so callers must go through *table afterwards.
int save_ptr_get_index(idx_table **table, void *block) {
    idx_table *t = *table;
    if (t == nullptr) {
        t = static_cast<idx_table *>(hubd_malloc_clear(table_bytes(kIdxGrowth)));
        t->size = static_cast<pv_uint32_t>(table_bytes(kIdxGrowth));
        t->highest = kIdxGrowth - 1;
        *table = t;
    }
    pv_uint32_t slots = t->highest + 1u;
    if (t->used == slots) {
        if (slots >= kIdxSlotsMax) return kIdxFull;
        // The last step is shorter: 65504 + 32 would be 65536, so the table stops at 65535 slots
        // and highest is 65534.
        pv_uint32_t grown = slots + kIdxGrowth > kIdxSlotsMax ? kIdxSlotsMax : slots + kIdxGrowth;
        t = static_cast<idx_table *>(hubd_realloc_clear(t, table_bytes(grown), table_bytes(slots)));
        t->size = static_cast<pv_uint32_t>(table_bytes(grown));
        t->highest = static_cast<pv_uint16_t>(grown - 1);
        // The old slots are all taken, so the search starts at the first new one.
        t->hint = static_cast<pv_uint16_t>(slots);
        *table = t;
        slots = grown;
    }
    pv_uint32_t start = t->hint < slots ? t->hint : 0;
    for (pv_uint32_t n = 0; n < slots; ++n) {
        pv_uint32_t i = (start + n) % slots;
        if (t->slot[i] == nullptr) {
            t->slot[i] = block;
            ++t->used;
            // Moving on past i delays reuse of a released index: after index 5 is given, the
            // search starts at 6 even if 5 is freed. After the last slot it returns to 0.
            t->hint = static_cast<pv_uint16_t>(i + 1 < slots ? i + 1 : 0);
            return static_cast<int>(i);
        }
    }
    // Reached only if used disagrees with the slots, as the count promised a free one.
    log_assert(HUBD_WHERE, t->used, slots, "index table has no free slot");
}

void remove_ptr_for_index(idx_table **table, pv_uint16_t index) {
    idx_table *t = *table;
    if (t == nullptr || index > t->highest || t->slot[index] == nullptr) return;
    t->slot[index] = nullptr;
    // An empty slot returned earlier, so removing an index twice cannot lower the count twice.
    // Once the table is freed, the next save starts again with 32 slots at index 0.
    if (--t->used == 0) {
        std::free(t);
        *table = nullptr;
    }
}

void *ptr_for_index(const idx_table *table, pv_uint16_t index) {
    if (table == nullptr || index > table->highest) return nullptr;
    return table->slot[index];
}

// ---- Element pools ----

namespace {

struct chunk_header {
    char tag[4];
    pv_uint16_t element_size;
    pv_uint16_t element_count;
};
static_assert(sizeof(chunk_header) == 8, "chunk header: tag, size, count");

struct pool_row {
    char tag[4];
    void *free_list;
    size_t element_size;
    pv_uint16_t per_chunk;
};

// Rows follow the order of pool_kind. An element size of 0 means pool_set_element_size must come
// before the first allocation.
pool_row alloc_ctrl_table[POOL_KINDS] = {
    {{'0', 'e', 'q', 'g'}, nullptr, sizeof(gq_elem), 16},
    {{'0', 'n', 's', 'r'}, nullptr, 0, 127},
    {{'b', 'c', 'h', 'r'}, nullptr, sizeof(rsrc_hndl_cb), 127},
    {{'0', 'a', 'm', 'p'}, nullptr, sizeof(pma), 16},
    {{'0', 'a', 'p', 'c'}, nullptr, 0, 16},
    {{'0', 'b', 'r', 'e'}, nullptr, 0, 127},
    {{'0', 'r', 'r', 'n'}, nullptr, 0, 16},
};

// Chunks are never freed; the list keeps them reachable for leak checkers.
std::vector<void *> &chunks() {
    static auto *all = new std::vector<void *>;
    return *all;
}

// Each kind owns two neighbouring counters, so kind 2 uses DC_POOL_FIRST + 4 for created and + 5
// for free; the dcount enumerators must keep that layout.
dcount created_counter(int kind) { return static_cast<dcount>(DC_POOL_FIRST + 2 * kind); }
dcount free_counter(int kind) { return static_cast<dcount>(DC_POOL_FIRST + 2 * kind + 1); }

void check_kind(int kind) { hubd_assert(kind >= 0 && kind < POOL_KINDS, kind, 0, "pool kind"); }

}  // namespace

void pool_set_element_size(int kind, size_t size) {
    check_kind(kind);
    // Rounds up to a multiple of 8, so 20 becomes 24, which keeps neighbouring elements aligned.
    // The limit below lets the size fit the chunk header's 16-bit field.
    size = (size + 7) & ~size_t{7};
    hubd_assert(size <= 0xFFFF, kind, size, "pool element size");
    alloc_ctrl_table[kind].element_size = size;
}

// Returns the head of the free list with its old contents, including the link in its first bytes,
// so callers must initialise the element.
void *alloc_element(int kind) {
    check_kind(kind);
    pool_row &row = alloc_ctrl_table[kind];
    if (row.free_list == nullptr) {
        size_t size = (row.element_size + 7) & ~size_t{7};
        // A free element stores the link in its own first bytes, so it needs room for a pointer.
        hubd_assert(size >= sizeof(void *), kind, size, "pool element size not given");
        auto *c =
            static_cast<chunk_header *>(hubd_malloc(sizeof(chunk_header) + size * row.per_chunk));
        std::memcpy(c->tag, row.tag, 4);
        c->element_size = static_cast<pv_uint16_t>(size);
        c->element_count = row.per_chunk;
        chunks().push_back(c);
        char *first = reinterpret_cast<char *>(c + 1);
        // Pushing from last to first leaves the lowest address at the head, so a new chunk is
        // handed out in ascending order.
        for (int i = row.per_chunk - 1; i >= 0; --i) {
            void *e = first + static_cast<size_t>(i) * size;
            *static_cast<void **>(e) = row.free_list;
            row.free_list = e;
        }
        count_up(created_counter(kind), row.per_chunk);
        count_up(free_counter(kind), row.per_chunk);
    }
    void *e = row.free_list;
    row.free_list = *static_cast<void **>(e);
    count_up(free_counter(kind), -1);
    return e;
}

// The element must come from the same kind and be freed once; a second free would make the list
// point back into itself.
void free_element(int kind, void *element) {
    check_kind(kind);
    pool_row &row = alloc_ctrl_table[kind];
    *static_cast<void **>(element) = row.free_list;
    row.free_list = element;
    count_up(free_counter(kind));
}

// ---- Peer message anchors ----

pma_list peer_msg_anchor_list;
pma **peer_msg_anchor_ptrs;

pma *get_pma(pv_uint32_t node_index) {
    hubd_assert(node_index < 0xFFFF, node_index, 0, "peer message anchor index");
    if (peer_msg_anchor_ptrs == nullptr)
        peer_msg_anchor_ptrs = static_cast<pma **>(hubd_malloc_clear(0xFFFF * sizeof(pma *)));
    pma *a = peer_msg_anchor_ptrs[node_index];
    if (a != nullptr) return a;
    a = static_cast<pma *>(alloc_element(POOL_PMA));
    // Pool memory is not cleared, and the link and state fields must start as null.
    std::memset(a, 0, sizeof *a);
    a->node_index = static_cast<pv_uint16_t>(node_index);
    if (peer_msg_anchor_list.tail != nullptr)
        peer_msg_anchor_list.tail->link = a;
    else
        peer_msg_anchor_list.head = a;
    peer_msg_anchor_list.tail = a;
    peer_msg_anchor_ptrs[node_index] = a;
    return a;
}

void free_pma(pma *anchor) {
    if (peer_msg_anchor_ptrs != nullptr && peer_msg_anchor_ptrs[anchor->node_index] == anchor)
        peer_msg_anchor_ptrs[anchor->node_index] = nullptr;
    free_element(POOL_PMA, anchor);
}

// ---- Comparators ----

int hubd_cmp_uint16(const void *a, const void *b) {
    pv_uint16_t x = *static_cast<const pv_uint16_t *>(a), y = *static_cast<const pv_uint16_t *>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

namespace {
// Compares instead of subtracting, because the difference of two 32-bit values can overflow and
// flip the sign.
int cmp_id(const void *a, const void *b) {
    pv_int32_t x = *static_cast<const pv_int32_t *>(a), y = *static_cast<const pv_int32_t *>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}
}  // namespace

int hubd_cmp_attr_id(const void *a, const void *b) { return cmp_id(a, b); }
int hubd_cmp_action_id(const void *a, const void *b) { return cmp_id(a, b); }
int hubd_cmp_error_id(const void *a, const void *b) { return cmp_id(a, b); }

// ---- Child clean-up ----

namespace {
bool listed(const int *list, int sig) {
    for (; list != nullptr && *list != 0; ++list)
        if (*list == sig) return true;
    return false;
}
}  // namespace

void kleenup(int first, const int *ignored, const int *kept) {
    // Every inherited descriptor, however high: a child must not hold the
    // daemon's sockets open.
    if (first < 0) first = 0;
    // If close_range fails, descriptors are closed one by one up to the process limit, or up to
    // 65536 when sysconf gives none.
    if (close_range(static_cast<unsigned>(first), ~0u, 0) != 0) {
        long max = sysconf(_SC_OPEN_MAX);
        for (long fd = first; fd < (max > 0 ? max : 65536); ++fd) close(static_cast<int>(fd));
    }
    for (int sig = 1; sig < 64; ++sig) {
        // This test comes first, so a signal in both lists stays untouched rather than ignored.
        if (sig == SIGKILL || sig == SIGSTOP || sig == SIGTRAP || listed(kept, sig)) continue;
        struct sigaction sa = {};
        sigemptyset(&sa.sa_mask);
        sa.sa_handler = listed(ignored, sig) ? SIG_IGN : SIG_DFL;
        sigaction(sig, &sa, nullptr);  // the C library's own signals refuse; that is fine
    }
}
