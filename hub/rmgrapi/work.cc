/*
 * Makes, queues and frees work items and counts the references to the messages they come from. An
 * item is taken from a block pool, filled by one of the init functions, passed through doubly
 * linked queues and returned to the pool. The pool, its ready flag and the count in use are
 * guarded by pool_mutex. The queue functions take no lock, so callers must keep others off a queue
 * while they change it. Notification and command group items each hold a reference to their
 * message buffer, and the last release frees it.
 */
#include "work.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "api.h"
#include "packet_layout.h"
#include "pool.h"
#include "trace.h"

namespace {

pthread_mutex_t pool_mutex = PTHREAD_MUTEX_INITIALIZER;
mp_pool_t work_pool;
bool pool_ready = false;
uint32_t in_use = 0;

}  // namespace

// The item must not be in another queue, as both of its links are overwritten.
void rmi_queue_add(rmi_work_queue_t *q, rmi_work_item_t *w) {
    w->older = q->newest;
    w->newer = nullptr;
    if (q->newest)
        q->newest->newer = w;
    else
        q->oldest = w;
    q->newest = w;
    ++q->count;
}

rmi_work_item_t *rmi_queue_take(rmi_work_queue_t *q) {
    rmi_work_item_t *w = q->oldest;
    if (!w) return nullptr;
    q->oldest = w->newer;
    if (q->oldest)
        q->oldest->older = nullptr;
    else
        q->newest = nullptr;
    // The cursor must not go on pointing to an item that has left the queue.
    if (q->cursor == w) q->cursor = nullptr;
    w->newer = w->older = nullptr;
    --q->count;
    return w;
}

void rmi_queue_move(rmi_work_queue_t *to, rmi_work_queue_t *from) {
    // Nothing to splice, and the next line needs an oldest item. Otherwise the chains are joined
    // without a walk: A, B and C, D become A, B, C, D with a count of 4.
    if (!from->oldest) return;
    from->oldest->older = to->newest;
    if (to->newest)
        to->newest->newer = from->oldest;
    else
        to->oldest = from->oldest;
    to->newest = from->newest;
    to->count += from->count;
    *from = {};
}

int rmi_alloc_work_item(rmi_work_item_t **out, rmi_error_ctx_t *ctx) {
    *out = nullptr;
    pthread_mutex_lock(&pool_mutex);
    int status = MP_OK;
    // The pool is set up at first use and again after a purge. If that fails, pool_ready stays
    // false, so the next call tries again, and status carries the reason to the error below.
    if (!pool_ready) {
        status = mp_init_pool(&work_pool, sizeof(rmi_work_item_t), 64);
        pool_ready = status == MP_OK;
    }
    void *b = pool_ready ? mp_alloc_block(&work_pool, nullptr, &status) : nullptr;
    if (b) ++in_use;
    pthread_mutex_unlock(&pool_mutex);
    if (!b) return RMI_XLATE(ctx, RMI_XLATE_POOL, status == MP_NO_MEMORY ? 1 : status);
    // A reused block may still hold an earlier item's bytes; the value initialization zeroes them,
    // so pointers not set later are null when the item is freed.
    auto *w = new (b) rmi_work_item_t{};
    w->tag = RMI_TAG_WORK;
    w->match_slot = -1;
    *out = w;
    return 0;
}

void rmi_free_work_item(rmi_work_item_t *w) {
    if (!w) return;
    if (w->tag != RMI_TAG_WORK) {
        (void)tr_record_id_1(RMI_TRACE_COMPONENT, RMI_TR_BAD_WORK_ITEM);
        return;
    }
    rmi_free_arg_buffer(&w->args);
    rmi_free_arg_buffer(&w->rsp_args[0]);
    rmi_free_arg_buffer(&w->rsp_args[1]);
    rmi_free_pkt_buffers(&w->rsp_pkt);
    for (void *d : w->rsp_data) std::free(d);
    std::free(w->records);
    if (w->msg) rmi_release_msg_buf(w->msg);
    // Cleared before the block goes back, so that the block no longer passes for a live item.
    w->tag = 0;
    pthread_mutex_lock(&pool_mutex);
    if (mp_free_block(&work_pool, w) == MP_OK) --in_use;
    pthread_mutex_unlock(&pool_mutex);
}

void rmi_free_work_queue(rmi_work_queue_t *q) {
    while (rmi_work_item_t *w = rmi_queue_take(q)) rmi_free_work_item(w);
}

void rmi_purge_work_pool() {
    pthread_mutex_lock(&pool_mutex);
    // Blocks still in use keep their chunks.
    if (pool_ready && in_use == 0) {
        (void)mp_purge(&work_pool);
        // Makes the next allocation set up a new pool.
        pool_ready = false;
    }
    pthread_mutex_unlock(&pool_mutex);
}

uint32_t rmi_work_items_in_use() {
    pthread_mutex_lock(&pool_mutex);
    uint32_t n = in_use;
    pthread_mutex_unlock(&pool_mutex);
    return n;
}

rmi_msg_buf_t *rmi_alloc_msg_buf(uint32_t length) {
    // Head and message share one allocation, so a single free releases both. The count starts at
    // 0: the caller stores its own reference before it makes items or releases the buffer.
    void *p = std::calloc(1, sizeof(rmi_msg_buf_t) + length);
    if (!p) return nullptr;
    auto *m = new (p) rmi_msg_buf_t{};
    m->tag = RMI_TAG_SREF;
    m->msg = static_cast<uint8_t *>(p) + sizeof(rmi_msg_buf_t);
    m->length = length;
    // A message begins with its own length, so length must be at least 4.
    std::memcpy(m->msg, &length, 4);
    return m;
}

void rmi_release_msg_buf(rmi_msg_buf_t *m) {
    // fetch_sub returns the count before the subtraction, so 1 marks the last holder. The acquire
    // and release order lets that holder see the others' writes before it frees the buffer.
    if (m->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    m->tag = 0;
    m->~rmi_msg_buf_t();
    std::free(m);
}

int rmi_init_internal_work_item(rmi_work_item_t *w, uint32_t work_type, rmi_session_t *session,
                                rmi_object_t *object, rmi_error_ctx_t *) {
    w->kind = RMI_WORK_INTERNAL;
    w->work_type = work_type;
    w->session = session;
    w->object = object;
    return 0;
}

namespace {

bool allowed(uint32_t work_type, const rmi_target_t &t) {
    // The range checks come first, as kind and work type index the permission table. Work type 0
    // is refused.
    return t.kind <= RMI_TARGET_RCP && work_type > 0 && work_type < RMI_WORK_TYPES &&
           (rmi_proc_maps.permission[t.kind][work_type] & RMI_PERM_VALID);
}

// The fields both kinds of packet item set; one more reference to the
// message.
void init_packet_item(rmi_work_item_t *w, uint32_t kind, rmi_msg_buf_t *m, rmi_session_t *session,
                      uint32_t work_type, const rmi_target_t &target, uint8_t *pkt,
                      uint32_t pkt_len) {
    w->tag = RMI_TAG_WORK;
    w->kind = kind;
    w->session = session;
    w->work_type = work_type;
    w->target = target;
    w->msg = m;
    w->pkt = pkt;
    w->pkt_len = pkt_len;
    // Relaxed order is enough because the caller already holds a reference, so the count cannot
    // drop to 0 meanwhile.
    m->refs.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

int rmi_init_notification_work_item(rmi_work_item_t *w, rmi_msg_buf_t *m, rmi_session_t *session,
                                    uint32_t work_type, const rmi_target_t &target, uint8_t *pkt,
                                    uint32_t pkt_len, rmi_error_ctx_t *ctx) {
    if (!allowed(work_type, target)) return RMI_INTERNAL(ctx);
    init_packet_item(w, RMI_WORK_NOTIFICATION, m, session, work_type, target, pkt, pkt_len);
    return 0;
}

int rmi_init_command_group_work_item(rmi_work_item_t *w, rmi_msg_buf_t *m, rmi_session_t *session,
                                     uint32_t work_type, const rmi_target_t &target, uint8_t *pkt,
                                     uint32_t pkt_len, uint8_t *cmd, uint32_t cmd_len,
                                     rmi_error_ctx_t *ctx) {
    if (!allowed(work_type, target)) return RMI_INTERNAL(ctx);
    rmi_cmdgrp_hdr_t h;
    std::memcpy(&h, pkt, sizeof h);
    init_packet_item(w, RMI_WORK_CMDGRP, m, session, work_type, target, pkt, pkt_len);
    w->group = h;
    w->cmd_index = target.cmd_index;
    w->cmd = cmd;
    w->cmd_len = cmd_len;
    // The offsets count from the start of the packet. Security and locale bytes are not copied;
    // the pointers stay good through the item's reference to the message.
    if (h.sec_offset != RMI_NO_OFFSET && h.sec_length != 0)
        w->sec = {h.sec_length, pkt + h.sec_offset};
    if (h.locale_offset != RMI_NO_OFFSET) {
        w->locale = pkt + h.locale_offset;
        w->locale_length = h.locale_length;
    }
    // Assigned rather than added, so flags from before are dropped.
    w->flags = RMI_WF_TO_HUB;
    if (h.flags & RMI_CMDGRP_NO_INTERLEAVE) w->flags |= RMI_WF_GROUP_EXCL;
    if (h.flags & RMI_CMDGRP_STOP_ON_ERROR) w->flags |= RMI_WF_STOP_ON_ERROR;
    return 0;
}

int rmi_init_next_work_task(rmi_work_item_t *w, int *done, rmi_error_ctx_t *ctx) {
    *done = 1;
    if (w->kind != RMI_WORK_CMDGRP || (w->flags & RMI_WF_FAILED)) return 0;
    // cmd_index counts from 0: with 3 commands the item moves from 0 to 1 to 2 and stops there, as
    // 2 + 1 is not below 3.
    if (w->cmd_index + 1 >= w->group.cmd_count) return 0;
    uint32_t len;
    uint8_t *cmd = rmi_cmdgrp_command(w->pkt, w->cmd_index + 1, &len);
    uint32_t type = rmi::load16(cmd + offsetof(rmi_cmd_hdr_t, work_type));
    // Checked before the item changes, so that on an error it still describes its current command.
    // done is then 1 as well, so the return code must be looked at first.
    if (!allowed(type, w->target)) return RMI_INTERNAL(ctx);
    ++w->cmd_index;
    w->cmd = cmd;
    w->cmd_len = len;
    w->work_type = type;
    *done = 0;
    return 0;
}

int rmi_alloc_queue_of_work_items(rmi_work_queue_t *q, uint32_t count, rmi_error_ctx_t *ctx) {
    // Items gather in a private queue, so a failure halfway frees just these and leaves q as it
    // was.
    rmi_work_queue_t fresh{};
    for (uint32_t i = 0; i < count; ++i) {
        rmi_work_item_t *w;
        if (int rc = rmi_alloc_work_item(&w, ctx); rc != 0) {
            rmi_free_work_queue(&fresh);
            return rc;
        }
        rmi_queue_add(&fresh, w);
    }
    rmi_queue_move(q, &fresh);
    // Cleared on success even if count is 0.
    q->cursor = nullptr;
    return 0;
}
