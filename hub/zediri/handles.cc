// mc_hndl_utils: the session and command group handle tables.
#include "handles.h"

#include <cstdlib>

#include "errors.h"

#define IMC_UNIT "mc_hndl_utils"

namespace {

// Disabling a handle nulls she_session but leaves the entry at its index, so a late caller gets
// IMC_E_ENDED until imc_destroy_sess_hndl frees the entry.
struct imc_sess_hndl_entry {
    mc_sess_hndl_t she_sess_hndl;
    imc_session *she_session;  // null once disabled
};

// Guards the four variables below and the fields of the entries stored in the heap.
pthread_mutex_t imc_sess_hndl_mutex = PTHREAD_MUTEX_INITIALIZER;
bool imc_sess_hndl_heap_initialized;
ih_heap_t imc_sess_hndl_heap;
// Highest index handed out so far. It is raised but never lowered, so it still bounds the scan in
// imc_first_or_next_sess_hndl after entries have gone.
uint32_t imc_sess_hndl_ndx_max_used;
uint32_t imc_sess_hndl_randomizer;

pthread_mutex_t imc_cmdgrp_hndl_mutex = PTHREAD_MUTEX_INITIALIZER;
bool imc_cmdgrp_hndl_heap_initialized;
ih_heap_t imc_cmdgrp_hndl_heap;
uint32_t imc_cmdgrp_hndl_randomizer;

// Index 3 with the counter going from 0x1FF to 0x200 gives handle 0x300. A reused index repeats an
// old handle only when a multiple of 256 handles lie between the two. The counter is a plain
// integer, so the table's mutex must be held.
uint32_t make_handle(uint32_t index, uint32_t *counter) {
    *counter += 1;
    return (index << 8) | (*counter & 0xFFu);
}

// Sets the heap up on first use. The flag is a plain bool, so the table's mutex must be held;
// after a failure it stays false and the next call tries again.
int init_heap(ih_heap_t *heap, bool *initialized) {
    if (*initialized) return 0;
    int rc = ih_init(heap, IMC_HNDL_NDX_MAX);
    if (rc != 0) return imc_set_error(IMC_HERE, rc == -2 ? IMC_E_NOMEM : IMC_E_INTERNAL);
    *initialized = true;
    return 0;
}

// Adds element; an index past 24 bits cannot form a handle: the table is full.
int add_to(ih_heap_t *heap, void *element, uint32_t *index) {
    int rc = ih_add_elem(heap, index, element);
    if (rc != 0) return imc_set_error(IMC_HERE, rc == -2 ? IMC_E_NOMEM : IMC_E_INTERNAL);
    // The heap hands out the lowest free index, so 0xFFFFFF turns up only when 0 to 0xFFFFFE are
    // all taken. The element is removed again because the caller keeps it on failure.
    if (*index > IMC_HNDL_NDX_MAX) {
        void *out;
        ih_rem_elem(heap, *index, &out);
        return imc_set_error(IMC_HERE, IMC_E_NORESOURCE);
    }
    return 0;
}

}  // namespace

int imc_init_sess_hndl_heap() {
    return init_heap(&imc_sess_hndl_heap, &imc_sess_hndl_heap_initialized);
}

int imc_init_cmdgrp_hndl_heap() {
    return init_heap(&imc_cmdgrp_hndl_heap, &imc_cmdgrp_hndl_heap_initialized);
}

int imc_create_sess_hndl(mc_sess_hndl_t *handle, imc_session *s) {
    mc_sess_hndl_t h;
    int rc = imc_reserve_sess_hndl(&h, s);
    if (rc != 0) return rc;
    // This reference belongs to the table entry; imc_access_or_disable_sess_hndl gives it back
    // when it disables the handle.
    s->ses_refcnt++;
    s->ses_hndl = h;
    *handle = h;
    return 0;
}

int imc_reserve_sess_hndl(mc_sess_hndl_t *handle, imc_session *s) {
    // Allocated before the mutex is taken, and freed below if the heap cannot store it.
    auto *e = static_cast<imc_sess_hndl_entry *>(calloc(1, sizeof(imc_sess_hndl_entry)));
    if (!e) return imc_set_error(IMC_HERE, IMC_E_NOMEM);
    pthread_mutex_lock(&imc_sess_hndl_mutex);
    uint32_t index = 0;
    int rc = imc_init_sess_hndl_heap();
    if (rc == 0) rc = add_to(&imc_sess_hndl_heap, e, &index);
    if (rc != 0) {
        pthread_mutex_unlock(&imc_sess_hndl_mutex);
        free(e);
        return rc;
    }
    if (index > imc_sess_hndl_ndx_max_used) imc_sess_hndl_ndx_max_used = index;
    mc_sess_hndl_t h = make_handle(index, &imc_sess_hndl_randomizer);
    // Both fields are set before the mutex is released, so no lookup meets a half-filled entry.
    e->she_sess_hndl = h;
    e->she_session = s;
    pthread_mutex_unlock(&imc_sess_hndl_mutex);
    *handle = h;
    return 0;
}

// Finds the entry by the upper 24 bits, then checks the whole handle. On success the caller owns
// the session's mutex and must release it; on failure neither mutex is held and *out is untouched.
int imc_access_or_disable_sess_hndl(mc_sess_hndl_t handle, imc_session **out, bool disable) {
    pthread_mutex_lock(&imc_sess_hndl_mutex);
    int rc = imc_init_sess_hndl_heap();
    if (rc != 0) {
        pthread_mutex_unlock(&imc_sess_hndl_mutex);
        return rc;
    }
    void *found = nullptr;
    auto *e = ih_get_elem(&imc_sess_hndl_heap, handle >> 8, &found)
                  ? static_cast<imc_sess_hndl_entry *>(found)
                  : nullptr;
    // Comparing the counter byte too rejects an old handle whose index now serves another session.
    if (!e || e->she_sess_hndl != handle) {
        pthread_mutex_unlock(&imc_sess_hndl_mutex);
        return imc_set_error(IMC_HERE, IMC_E_BAD_SESS_HNDL);
    }
    if (!e->she_session) {
        pthread_mutex_unlock(&imc_sess_hndl_mutex);
        return imc_set_error(IMC_HERE, IMC_E_ENDED);
    }
    imc_session *s = e->she_session;
    // Taken while the table is still locked, so the handle cannot be disabled between finding the
    // session and locking it.
    pthread_mutex_lock(&s->ses_mutex);
    // Also met when imc_reserve_sess_hndl has made the entry but its caller has not yet stored
    // ses_hndl.
    if (s->ses_hndl != handle) {
        pthread_mutex_unlock(&s->ses_mutex);
        pthread_mutex_unlock(&imc_sess_hndl_mutex);
        return imc_set_error(IMC_HERE, IMC_E_INTERNAL);
    }
    if (disable) {
        e->she_session = nullptr;
        s->ses_refcnt--;
    }
    pthread_mutex_unlock(&imc_sess_hndl_mutex);
    *out = s;
    return 0;
}

int imc_access_sess_by_hndl(mc_sess_hndl_t handle, imc_session **out) {
    return imc_access_or_disable_sess_hndl(handle, out, false);
}

int imc_disable_sess_hndl(mc_sess_hndl_t handle, imc_session **out) {
    return imc_access_or_disable_sess_hndl(handle, out, true);
}

// Frees the entry and its index, but only after the handle was disabled; a live, stale or unknown
// handle is silently left alone.
void imc_destroy_sess_hndl(mc_sess_hndl_t handle) {
    pthread_mutex_lock(&imc_sess_hndl_mutex);
    void *found = nullptr;
    if (imc_sess_hndl_heap_initialized && ih_get_elem(&imc_sess_hndl_heap, handle >> 8, &found)) {
        auto *e = static_cast<imc_sess_hndl_entry *>(found);
        if (e->she_sess_hndl == handle && !e->she_session) {
            void *out = nullptr;
            IMC_ASSERT(ih_rem_elem(&imc_sess_hndl_heap, handle >> 8, &out) == 1 && out == e);
            e->she_sess_hndl = MC_NO_HANDLE;
            free(e);
        }
    }
    pthread_mutex_unlock(&imc_sess_hndl_mutex);
}

// Walks by index, so the handle passed in need not exist any more. With index 1 disabled, the
// successor of a handle at index 0 is the one at index 2. Returns 1 with *handle set, or 0 at the
// end. The session comes back unlocked and may be disabled before the caller looks it up.
int imc_first_or_next_sess_hndl(mc_sess_hndl_t *handle, bool first) {
    uint32_t start = 0;
    if (!first) {
        if ((*handle >> 8) >= IMC_HNDL_NDX_MAX) return 0;
        start = (*handle >> 8) + 1;
    }
    int result = 0;
    pthread_mutex_lock(&imc_sess_hndl_mutex);
    if (imc_sess_hndl_heap_initialized) {
        for (uint32_t i = start; i <= imc_sess_hndl_ndx_max_used; i++) {
            void *found = nullptr;
            if (!ih_get_elem(&imc_sess_hndl_heap, i, &found)) continue;
            auto *e = static_cast<imc_sess_hndl_entry *>(found);
            if (e->she_session) {
                *handle = e->she_sess_hndl;
                result = 1;
                break;
            }
        }
    }
    pthread_mutex_unlock(&imc_sess_hndl_mutex);
    return result;
}

int imc_first_sess_hndl(mc_sess_hndl_t *handle) {
    return imc_first_or_next_sess_hndl(handle, true);
}
int imc_next_sess_hndl(mc_sess_hndl_t *handle) {
    return imc_first_or_next_sess_hndl(handle, false);
}

// The group itself is the heap element, with no entry between, so a destroyed handle leaves no
// trace and later gives IMC_E_BAD_CMDGRP_HNDL.
int imc_create_cmdgrp_hndl(mc_cmdgrp_hndl_t *handle, imc_cmdgrp *g) {
    pthread_mutex_lock(&imc_cmdgrp_hndl_mutex);
    uint32_t index = 0;
    int rc = imc_init_cmdgrp_hndl_heap();
    if (rc == 0) rc = add_to(&imc_cmdgrp_hndl_heap, g, &index);
    if (rc != 0) {
        pthread_mutex_unlock(&imc_cmdgrp_hndl_mutex);
        return rc;
    }
    mc_cmdgrp_hndl_t h = make_handle(index, &imc_cmdgrp_hndl_randomizer);
    g->cgp_refcnt++;
    g->cgp_cmdgrp_hndl = h;
    pthread_mutex_unlock(&imc_cmdgrp_hndl_mutex);
    *handle = h;
    return 0;
}

int imc_access_or_destroy_cmdgrp_hndl(mc_cmdgrp_hndl_t handle, imc_cmdgrp **out, bool destroy) {
    pthread_mutex_lock(&imc_cmdgrp_hndl_mutex);
    int rc = imc_init_cmdgrp_hndl_heap();
    if (rc != 0) {
        pthread_mutex_unlock(&imc_cmdgrp_hndl_mutex);
        return rc;
    }
    void *found = nullptr;
    if (!ih_get_elem(&imc_cmdgrp_hndl_heap, handle >> 8, &found)) {
        pthread_mutex_unlock(&imc_cmdgrp_hndl_mutex);
        return imc_set_error(IMC_HERE, IMC_E_BAD_CMDGRP_HNDL);
    }
    auto *g = static_cast<imc_cmdgrp *>(found);
    // The handle to compare with lives in the group, so the group has to be locked before the
    // check.
    pthread_mutex_lock(&g->cgp_mutex);
    if (g->cgp_cmdgrp_hndl != handle) {
        pthread_mutex_unlock(&g->cgp_mutex);
        pthread_mutex_unlock(&imc_cmdgrp_hndl_mutex);
        return imc_set_error(IMC_HERE, IMC_E_BAD_CMDGRP_HNDL);
    }
    // Removal and the dropped reference happen under both mutexes. The group is still handed back
    // locked, leaving the caller to act on the remaining count.
    if (destroy) {
        void *removed = nullptr;
        IMC_ASSERT(ih_rem_elem(&imc_cmdgrp_hndl_heap, handle >> 8, &removed) == 1 && removed == g);
        g->cgp_refcnt--;
        g->cgp_cmdgrp_hndl = MC_NO_HANDLE;
    }
    pthread_mutex_unlock(&imc_cmdgrp_hndl_mutex);
    *out = g;
    return 0;
}

int imc_access_cmdgrp_by_hndl(mc_cmdgrp_hndl_t handle, imc_cmdgrp **out) {
    return imc_access_or_destroy_cmdgrp_hndl(handle, out, false);
}

int imc_destroy_cmdgrp_hndl(mc_cmdgrp_hndl_t handle, imc_cmdgrp **out) {
    return imc_access_or_destroy_cmdgrp_hndl(handle, out, true);
}
