// The group table: one record per membership or subscription (its index is
// the token), recycling of ended records oldest first, per-group caches of
// proposal values, and the sequence counters that keep one group's callbacks
// in arrival order.
//
// Lock order: table lock, then record locks in slot order (the own record
// first when recycling), then the sequence lock; slot conditions alone.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "gs_internal.h"

namespace zogs {

Table g_table;

namespace {

uint32_t g_subscribe_counter = 0;
uint32_t g_recycle_counter = 0;

zo_gs_rwlock_t *new_rwlock() {
    auto *l = static_cast<zo_gs_rwlock_t *>(std::calloc(1, sizeof(zo_gs_rwlock_t)));
#ifdef ZO_GS_THREADED
    if (l) zo_gs_rwlock_init(l);
#endif
    return l;
}

zo_gs_condition_t *new_condition() {
    auto *c = static_cast<zo_gs_condition_t *>(std::calloc(1, sizeof(zo_gs_condition_t)));
#ifdef ZO_GS_THREADED
    if (c) zo_gs_condition_init(c);
#endif
    return c;
}

void destroy_condition(zo_gs_condition_t *c) {
#ifdef ZO_GS_THREADED
    pthread_mutex_destroy(&c->mutex);
    pthread_cond_destroy(&c->cond);
#endif
    std::free(c);
}

template <typename T>
bool grow(T **arr, int old, int now) {
    T *n = static_cast<T *>(std::calloc(static_cast<std::size_t>(now), sizeof(T)));
    if (!n) return false;
    if (old) std::memcpy(n, *arr, static_cast<std::size_t>(old) * sizeof(T));
    std::free(*arr);
    *arr = n;
    return true;
}

void reset_record(grp_info *g) {
    grp_info *link = g->next_free;
    std::memset(static_cast<void *>(g), 0, sizeof *g);
    g->next_free = link;
    g->reusable = 1;
    g->provider.gs_provider_id = -2;
    g->grp_flags = grp_NotInGroup;
}

// Grows the table by 4 slots (table lock held for writing).
bool grow_table() {
    Table &t = g_table;
    int old = t.slots, now = old + 4;
    grp_info *recs[4] = {};
    zo_gs_rwlock_t *locks[4] = {};
    zo_gs_condition_t *conds[4] = {};
    bool ok = true;
    for (int i = 0; i < 4 && ok; ++i) {
        recs[i] = static_cast<grp_info *>(std::calloc(1, sizeof(grp_info)));
        locks[i] = new_rwlock();
        conds[i] = new_condition();
        ok = recs[i] && locks[i] && conds[i];
    }
    // Every existing record is held while its slot's arrays move.
    for (int i = 0; i < old; ++i) wr_lock(t.lock[i]);
    if (ok) {
        grp_info **info = nullptr;
        zo_gs_rwlock_t **lock = nullptr;
        uint32_t *sa = nullptr, *sp = nullptr;
        zo_gs_condition_t **cond = nullptr;
        int *users = nullptr;
        ok = grow(&info, 0, now) && grow(&lock, 0, now) && grow(&sa, 0, now) && grow(&sp, 0, now) &&
             grow(&cond, 0, now) && grow(&users, 0, now);
        if (ok) {
            if (old) {
                std::memcpy(info, t.info, sizeof(*info) * static_cast<std::size_t>(old));
                std::memcpy(lock, t.lock, sizeof(*lock) * static_cast<std::size_t>(old));
                std::memcpy(sa, t.seq_assign, sizeof(*sa) * static_cast<std::size_t>(old));
                std::memcpy(sp, t.seq_process, sizeof(*sp) * static_cast<std::size_t>(old));
                std::memcpy(cond, t.cond, sizeof(*cond) * static_cast<std::size_t>(old));
                std::memcpy(users, t.users, sizeof(*users) * static_cast<std::size_t>(old));
            }
            for (int i = 0; i < 4; ++i) {
                lock[old + i] = locks[i];
                cond[old + i] = conds[i];
            }
            std::swap(info, t.info);
            std::swap(lock, t.lock);
            std::swap(sa, t.seq_assign);
            std::swap(sp, t.seq_process);
            std::swap(cond, t.cond);
            std::swap(users, t.users);
            t.slots = now;
        }
        std::free(info);
        std::free(sa);
        std::free(sp);
        std::free(cond);
        std::free(users);
        // The old lock array's entries live on in the new one.
        std::free(lock);
    }
    for (int i = 0; i < old; ++i) wr_unlock(t.lock[i]);
    if (!ok) {
        for (int i = 0; i < 4; ++i) {
            std::free(recs[i]);
            std::free(locks[i]);
            if (conds[i]) destroy_condition(conds[i]);
        }
        return false;
    }
    // New records join the free list lowest index first.
    for (int i = 3; i >= 0; --i) {
        reset_record(recs[i]);
        recs[i]->provider_token = old + i;
        recs[i]->next_free = t.free_list;
        t.free_list = recs[i];
    }
    return true;
}

// Frees the record at token (table lock held for writing when asked).
void free_slot(int token) {
    Table &t = g_table;
    grp_info *g = t.info[token];
    if (!g) return;
    GSDBG(8, "token_recycle:  Deallocate token %d name=%.32s\n", token, g->group_name);
    delete_grp_info(g);
    free_group_attributes(g->attributes_info);
    g->attributes_info = nullptr;
    reset_record(g);
    g->provider_token = token;
    g->next_free = t.free_list;
    t.free_list = g;
    t.info[token] = nullptr;
    ll_lock(&g_locks.sequence_lock);
    t.seq_assign[token] = 0;
    t.seq_process[token] = 0;
#ifdef ZO_GS_THREADED
    // A condition is renewed only when nobody waits on it or is about to.
    pthread_mutex_lock(&t.cond[token]->mutex);
    bool idle = t.cond[token]->waiting == 0 && t.users[token] == 0;
    pthread_mutex_unlock(&t.cond[token]->mutex);
    if (idle) {
        zo_gs_condition_t *fresh = new_condition();
        if (fresh) {
            destroy_condition(t.cond[token]);
            t.cond[token] = fresh;
        }
    }
#endif
    ll_unlock(&g_locks.sequence_lock);
}

void reclaim_oldest_reusable(bool subscriber) {
    Table &t = g_table;
    wr_lock(&g_locks.table_lock);
    int best = -1;
    for (int i = 0; i < t.slots; ++i) {
        grp_info *g = t.info[i];
        if (!g || !g->reusable) continue;
        if (g->i_am_subscriber && !subscriber) continue;
        // A record whose callbacks are under way (maybe this very thread's)
        // stays.
        if (t.users[i] > 0) continue;
        if (best < 0 || g->last_check_point < t.info[best]->last_check_point) best = i;
    }
    if (best >= 0)
        free_slot(best);
    else
        GSDBG(8, "token_recycle: no token will be reclaimed\n");
    wr_unlock(&g_locks.table_lock);
}

template <typename T>
bool ensure(T **ptr, int32_t *capacity, std::size_t need_elems, std::size_t room) {
    if (*capacity != 0 && static_cast<std::size_t>(*capacity) >= need_elems) return true;
    T *n = static_cast<T *>(std::malloc(room ? room * sizeof(T) : 1));
    if (!n) return false;
    std::free(*ptr);
    *ptr = n;
    *capacity = static_cast<int32_t>(room);
    return true;
}

}  // namespace

uint32_t get_next_global_sequence(bool subscription) {
    zo_gs_llock_t *l = subscription ? &g_locks.seq_subscribe_lock : &g_locks.seq_recycle_lock;
    ll_lock(l);
    uint32_t v = ++(subscription ? g_subscribe_counter : g_recycle_counter);
    ll_unlock(l);
    return v;
}

int alloc_grp_info(const char *name, int is_subscriber) {
    Table &t = g_table;
    wr_lock(&g_locks.table_lock);
    if (!t.free_list) {
        wr_unlock(&g_locks.table_lock);
        reclaim_oldest_reusable(is_subscriber != 0);
        wr_lock(&g_locks.table_lock);
    }
    if (!t.free_list && !grow_table()) {
        wr_unlock(&g_locks.table_lock);
        return -1;
    }
    grp_info *g = t.free_list;
    t.free_list = g->next_free;
    g->next_free = nullptr;
    int token = g->provider_token;
    t.info[token] = g;
    std::strncpy(g->group_name, name, sizeof g->group_name);
    g->provider.gs_provider_id = -2;
    g->grp_flags = grp_InsertPending | grp_RequestSubmitted;
    g->reusable = 0;
    g->last_check_point = INT_MAX;
    g->i_am_subscriber = is_subscriber;
    GSDBG(8, "token_recycle: Initialize token %d\n", token);
    wr_unlock(&g_locks.table_lock);
    return token;
}

void free_grp_info(int token, int take_locks) {
    if (take_locks) wr_lock(&g_locks.table_lock);
    if (token >= 0 && token < g_table.slots) free_slot(token);
    if (take_locks) wr_unlock(&g_locks.table_lock);
}

void free_all_groups() {
    wr_lock(&g_locks.table_lock);
    for (int i = 0; i < g_table.slots; ++i) free_slot(i);
    wr_unlock(&g_locks.table_lock);
}

grp_info *get_grp_info(int token) {
    rd_lock(&g_locks.table_lock);
    grp_info *g = (token >= 0 && token < g_table.slots) ? g_table.info[token] : nullptr;
    rd_unlock(&g_locks.table_lock);
    return g;
}

// The table lock (read) stays held with the record's lock, in that order, so
// that a growing table never waits for a record whose holder waits for it.
void lock_grp(int token) {
    rd_lock(&g_locks.table_lock);
    if (token >= 0 && token < g_table.slots) wr_lock(g_table.lock[token]);
}

void unlock_grp(int token) {
    if (token >= 0 && token < g_table.slots) wr_unlock(g_table.lock[token]);
    rd_unlock(&g_locks.table_lock);
}

int get_proto_info(int token, ProtoInfo *out) {
    rd_lock(&g_locks.table_lock);
    int rc = -1;
    if (token >= 0 && token < g_table.slots && g_table.info[token]) {
        wr_lock(g_table.lock[token]);
        grp_info *g = g_table.info[token];
        if (!(g->grp_flags & (grp_DeletePending | grp_NotInGroup | grp_SaidGoodbye))) {
            out->current = g->current_protocol_token;
            out->transient = g->transient_protocol_token;
            out->provider = g->provider;
            out->flags = g->grp_flags;
            rc = 0;
        }
        wr_unlock(g_table.lock[token]);
    }
    rd_unlock(&g_locks.table_lock);
    return rc;
}

uint32_t flags_of(int token) {
    uint32_t f = 0;
    rd_lock(&g_locks.table_lock);
    if (token >= 0 && token < g_table.slots && g_table.info[token]) {
        wr_lock(g_table.lock[token]);
        f = g_table.info[token]->grp_flags;
        wr_unlock(g_table.lock[token]);
    }
    rd_unlock(&g_locks.table_lock);
    return f;
}

void set_flags(int token, uint32_t set, uint32_t clear) {
    rd_lock(&g_locks.table_lock);
    if (token >= 0 && token < g_table.slots && g_table.info[token]) {
        wr_lock(g_table.lock[token]);
        g_table.info[token]->grp_flags = (g_table.info[token]->grp_flags & ~clear) | set;
        wr_unlock(g_table.lock[token]);
    }
    rd_unlock(&g_locks.table_lock);
}

void agent_free_grp_info(int token) {
    uint32_t v = get_next_global_sequence(false);
    rd_lock(&g_locks.table_lock);
    if (token >= 0 && token < g_table.slots && g_table.info[token]) {
        wr_lock(g_table.lock[token]);
        grp_info *g = g_table.info[token];
        g->grp_flags |= grp_NotInGroup;
        g->reusable = 1;
        g->last_check_point = v;
        wr_unlock(g_table.lock[token]);
    }
    rd_unlock(&g_locks.table_lock);
}

void mark_past_deletable_grp_infos(int token) {
    uint32_t v = get_next_global_sequence(false);
    Table &t = g_table;
    rd_lock(&g_locks.table_lock);
    if (token < 0 || token >= t.slots || !t.info[token]) {
        rd_unlock(&g_locks.table_lock);
        return;
    }
    wr_lock(t.lock[token]);
    grp_info *me = t.info[token];
    for (int i = 0; i < t.slots; ++i) {
        if (i == token || !t.info[i]) continue;
        wr_lock(t.lock[i]);
        grp_info *g = t.info[i];
        if ((g->grp_flags & grp_NotInGroup) && !g->reusable &&
            !std::memcmp(g->group_name, me->group_name, sizeof g->group_name)) {
            if (me->i_am_subscriber) {
                if (!g->i_am_subscriber) {
                    GSDBG(8, "token_recycle: skip provider token %d\n", i);
                } else if (g->last_check_point + 8 < me->last_check_point) {
                    GSDBG(8, "token_recycle:  REMOVE token %d as subscriber\n", i);
                    g->reusable = 1;
                    g->last_check_point = v;
                } else {
                    GSDBG(8, "token_recycle: postpone token %d to delete, prot_seq=%d\n", i,
                          static_cast<int>(g->last_check_point));
                }
            } else {
                if (g->i_am_subscriber) {
                    GSDBG(8, "token_recycle: skip subscriber token %d\n", i);
                } else if (g->current_protocol_token.gs_sequence_number + 2 <
                           me->current_protocol_token.gs_sequence_number) {
                    GSDBG(8, "token_recycle: REMOVE token %d with prot_seq=%d\n", i,
                          static_cast<int>(g->current_protocol_token.gs_sequence_number));
                    g->reusable = 1;
                    g->last_check_point = v;
                } else {
                    GSDBG(8, "token_recycle: postpone token %d to delete, prot_seq=%d\n", i,
                          static_cast<int>(g->current_protocol_token.gs_sequence_number));
                }
            }
        }
        wr_unlock(t.lock[i]);
    }
    wr_unlock(t.lock[token]);
    rd_unlock(&g_locks.table_lock);
}

void delete_special_data(zo_gs_special_data_t *s) {
    if (!s) return;
    zo_gs_special_block_t *b = s->gs_special_data;
    while (b) {
        zo_gs_special_block_t *next = b->gs_next_special_block;
        std::free(b->gs_special);
        std::free(b);
        b = next;
    }
    std::free(s);
}

void delete_grp_info(grp_info *g) {
    std::free(g->current_providers.ptr);
    std::free(g->changing_providers.ptr);
    std::free(g->current_state.ptr);
    std::free(g->proposed_state.ptr);
    std::free(g->source_state.ptr);
    std::free(g->leave_info.ptr);
    std::free(g->expel_info.ptr);
    std::free(g->message_info.ptr);
    g->current_providers = {};
    g->changing_providers = {};
    g->current_state = {};
    g->proposed_state = {};
    g->source_state = {};
    g->leave_info = {};
    g->expel_info = {};
    g->message_info = {};
    delete_special_data(g->special_info);
    g->special_info = nullptr;
}

void set_goodbye_status(grp_info *g) {
    if (g->lowest_daemon_level > 3 && g->lowest_client_level > 3)
        g->grp_flags |= grp_CanUseGoodbye;
    else
        g->grp_flags &= ~grp_CanUseGoodbye;
}

bool cache_membership(MembershipCache *c, uint32_t count, const uint8_t *ids) {
    if (!ensure(&c->ptr, &c->capacity, count, static_cast<std::size_t>(count) + 10)) return false;
    std::memcpy(c->ptr, ids, static_cast<std::size_t>(count) * 4);
    c->rec.gs_count = count;
    c->rec.gs_providers = c->ptr;
    return true;
}

bool cache_state(StateCache *c, uint32_t len, const uint8_t *bytes) {
    if (!ensure(&c->ptr, &c->capacity, len, len)) return false;
    if (len) std::memcpy(c->ptr, bytes, len);
    c->rec.gs_length = static_cast<int32_t>(len);
    c->rec.gs_state = c->ptr;
    return true;
}

bool cache_leave(LeaveCache *c, uint32_t count, const uint8_t *pairs) {
    if (!ensure(&c->ptr, &c->capacity, count, static_cast<std::size_t>(count) + 10)) return false;
    std::memcpy(c->ptr, pairs, static_cast<std::size_t>(count) * 8);
    c->rec.gs_count = count;
    c->rec.gs_leave_codes = c->ptr;
    return true;
}

bool cache_expel(ExpelCache *c, uint32_t phase, uint32_t len, const uint8_t *flag) {
    // The flag is handed out with a terminating zero.
    if (!ensure(&c->ptr, &c->capacity, static_cast<std::size_t>(len) + 1,
                static_cast<std::size_t>(len) + 1))
        return false;
    if (len) std::memcpy(c->ptr, flag, len);
    c->ptr[len] = 0;
    c->rec.gs_deactivate_phase = phase;
    c->rec.gs_expel_flag_length = len;
    c->rec.gs_expel_flag = c->ptr;
    return true;
}

bool cache_message(MessageCache *c, uint32_t len, const uint8_t *bytes) {
    if (!ensure(&c->ptr, &c->capacity, len, 2 * static_cast<std::size_t>(len) + 8)) return false;
    if (len) std::memcpy(c->ptr, bytes, len);
    c->rec.gs_length = static_cast<int32_t>(len);
    c->rec.gs_message = c->ptr;
    return true;
}

zo_gs_group_attributes_t *allocate_group_attributes() {
    auto *a =
        static_cast<zo_gs_group_attributes_t *>(std::calloc(1, sizeof(zo_gs_group_attributes_t)));
    if (!a) return nullptr;
    a->gs_group_name = static_cast<char *>(std::calloc(1, 33));
    a->gs_source_group_name = static_cast<char *>(std::calloc(1, 33));
    if (!a->gs_group_name || !a->gs_source_group_name) {
        free_group_attributes(a);
        return nullptr;
    }
    return a;
}

void copy_the_group_attributes(zo_gs_group_attributes_t *to, const ygs_gattr *from) {
    to->gs_version = from->ygs_version;
    to->gs_sizeof_group_attributes = from->length;
    to->gs_client_version = from->supp_version;
    to->gs_batch_control = static_cast<zo_gs_batch_ctrl_t>(from->batch_control);
    to->gs_num_phases = static_cast<zo_gs_num_phases_t>(from->num_phases);
    to->gs_source_reflection_num_phases =
        static_cast<zo_gs_num_phases_t>(from->source_reflection_num_phases);
    to->gs_group_default_vote = static_cast<zo_gs_vote_value_t>(from->default_vote);
    to->gs_merge_control = static_cast<zo_gs_merge_ctrl_t>(from->merge_ctrl);
    to->gs_time_limit = from->time_limit;
    to->gs_source_reflection_time_limit = from->source_reflection_time_limit;
    std::memcpy(to->gs_group_name, from->group_name, 32);
    to->gs_group_name[32] = 0;
    std::memcpy(to->gs_source_group_name, from->source_group_name, 32);
    to->gs_source_group_name[32] = 0;
}

void free_group_attributes(zo_gs_group_attributes_t *a) {
    if (!a) return;
    std::free(a->gs_group_name);
    std::free(a->gs_source_group_name);
    std::free(a);
}

bool cache_attributes(grp_info *g, const ygs_gattr *a) {
    if (!g->attributes_info) g->attributes_info = allocate_group_attributes();
    if (!g->attributes_info) return false;
    copy_the_group_attributes(g->attributes_info, a);
    return true;
}

uint32_t get_next_group_sequence_number(int token) {
    rd_lock(&g_locks.table_lock);
    uint32_t n = 0;
    if (token >= 0 && token < g_table.slots) {
        ll_lock(&g_locks.sequence_lock);
        n = g_table.seq_assign[token]++;
        ll_unlock(&g_locks.sequence_lock);
        zo_gs_condition_t *c = g_table.cond[token];
        mx_lock(&c->mutex);
        g_table.users[token]++;
        mx_unlock(&c->mutex);
    }
    rd_unlock(&g_locks.table_lock);
    return n;
}

#ifdef ZO_GS_THREADED
// The slot's counters, read afresh under the table lock: a growing table
// moves its arrays, so no pointer into them is kept across a wait.
static uint32_t process_of(int token) {
    rd_lock(&g_locks.table_lock);
    uint32_t v = token < g_table.slots ? g_table.seq_process[token] : UINT32_MAX;
    rd_unlock(&g_locks.table_lock);
    return v;
}

static int users_of(int token) {
    rd_lock(&g_locks.table_lock);
    int v = token < g_table.slots ? g_table.users[token] : 0;
    rd_unlock(&g_locks.table_lock);
    return v;
}
#endif

void my_turn_sequence_number(int token, uint32_t n) {
#ifdef ZO_GS_THREADED
    rd_lock(&g_locks.table_lock);
    if (token < 0 || token >= g_table.slots) {
        rd_unlock(&g_locks.table_lock);
        return;
    }
    // The condition object stays while this slot has users.
    zo_gs_condition_t *c = g_table.cond[token];
    rd_unlock(&g_locks.table_lock);
    GSDBG(2, "sequence: token %d waits for turn %u\n", token, n);
    pthread_mutex_lock(&c->mutex);
    while (process_of(token) < n) {
        c->waiting++;
        pthread_cond_wait(&c->cond, &c->mutex);
        c->waiting--;
    }
    pthread_mutex_unlock(&c->mutex);
    GSDBG(2, "sequence: token %d runs turn %u\n", token, n);
#else
    (void)token;
    (void)n;
#endif
}

void set_next_group_sequence_number(int token) {
    rd_lock(&g_locks.table_lock);
    if (token < 0 || token >= g_table.slots) {
        rd_unlock(&g_locks.table_lock);
        return;
    }
    zo_gs_condition_t *c = g_table.cond[token];
    mx_lock(&c->mutex);
    g_table.seq_process[token]++;
    if (g_table.users[token] > 0) g_table.users[token]--;
    // Wake the next turn and anyone freeing the record.
    if (kThreaded && c->waiting > 0) pthread_cond_broadcast(&c->cond);
    mx_unlock(&c->mutex);
    rd_unlock(&g_locks.table_lock);
}

void wait_groups_idle() {
#ifdef ZO_GS_THREADED
    for (int i = 0;; ++i) {
        rd_lock(&g_locks.table_lock);
        if (i >= g_table.slots) {
            rd_unlock(&g_locks.table_lock);
            return;
        }
        zo_gs_condition_t *c = g_table.cond[i];
        rd_unlock(&g_locks.table_lock);
        pthread_mutex_lock(&c->mutex);
        while (users_of(i) > 0) {
            c->waiting++;
            pthread_cond_wait(&c->cond, &c->mutex);
            c->waiting--;
        }
        pthread_mutex_unlock(&c->mutex);
    }
#endif
}

int slot_users(int token) {
    rd_lock(&g_locks.table_lock);
    int n = 0;
    if (token >= 0 && token < g_table.slots) {
        mx_lock(&g_table.cond[token]->mutex);
        n = g_table.users[token];
        mx_unlock(&g_table.cond[token]->mutex);
    }
    rd_unlock(&g_locks.table_lock);
    return n;
}

void print_grp_info() {
    if (!zo_gs_debugging(8)) return;
    Table &t = g_table;
    rd_lock(&g_locks.table_lock);
    zo_gs_debug(8, "%d Groups Exist\n", t.slots);
    for (int i = 0; i < t.slots; ++i) {
        grp_info *g = t.info[i];
        if (!g) continue;
        zo_gs_debug(8,
                    "[%d] token=%d addr=%p size=%d name=%.32s flags=0x%x subscriber=%d "
                    "seq=%u/%u provider=%08x current=%u/%u transient=%u/%u levels=%u/%u "
                    "providers=%u changing=%u state=%d proposed=%d\n",
                    i, g->provider_token, static_cast<void *>(g), 184, g->group_name, g->grp_flags,
                    g->i_am_subscriber, t.seq_assign[i], t.seq_process[i],
                    static_cast<unsigned>(g->provider.gs_provider_id),
                    g->current_protocol_token.gs_sequence_number,
                    g->current_protocol_token.gs_group_state_level,
                    g->transient_protocol_token.gs_sequence_number,
                    g->transient_protocol_token.gs_group_state_level, g->lowest_daemon_level,
                    g->lowest_client_level, g->current_providers.rec.gs_count,
                    g->changing_providers.rec.gs_count, g->current_state.rec.gs_length,
                    g->proposed_state.rec.gs_length);
    }
    for (grp_info *f = t.free_list; f; f = f->next_free)
        zo_gs_debug(8, "provider_token=%d\n", f->provider_token);
    rd_unlock(&g_locks.table_lock);
}

}  // namespace zogs
