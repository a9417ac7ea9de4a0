#include "work.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "pool.h"
#include "trace.h"

namespace {

pthread_mutex_t pool_mutex = PTHREAD_MUTEX_INITIALIZER;
mp_pool_t work_pool;
bool pool_ready = false;
uint32_t in_use = 0;

}  // namespace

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
    if (q->cursor == w) q->cursor = nullptr;
    w->newer = w->older = nullptr;
    --q->count;
    return w;
}

void rmi_queue_move(rmi_work_queue_t *to, rmi_work_queue_t *from) {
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
    if (!pool_ready) {
        status = mp_init_pool(&work_pool, sizeof(rmi_work_item_t), 64);
        pool_ready = status == MP_OK;
    }
    void *b = pool_ready ? mp_alloc_block(&work_pool, nullptr, &status) : nullptr;
    if (b) ++in_use;
    pthread_mutex_unlock(&pool_mutex);
    if (!b) return RMI_XLATE(ctx, RMI_XLATE_POOL, status == MP_NO_MEMORY ? 1 : status);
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
    void *p = std::calloc(1, sizeof(rmi_msg_buf_t) + length);
    if (!p) return nullptr;
    auto *m = new (p) rmi_msg_buf_t{};
    m->tag = RMI_TAG_SREF;
    m->msg = static_cast<uint8_t *>(p) + sizeof(rmi_msg_buf_t);
    m->length = length;
    std::memcpy(m->msg, &length, 4);
    return m;
}

void rmi_release_msg_buf(rmi_msg_buf_t *m) {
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
