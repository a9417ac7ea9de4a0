// The session slot, its reader thread and the processing of the messages
// that hubd sends. A message is checked whole before anything in it is
// followed: its length lies in [RMI_MSG_MIN_LENGTH, RMI_MSG_MAX_LENGTH], its
// packet entries inside it, and every packet inside it with its 24-bit
// length; the packet checks of the resolver do the rest.
#include "session.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "api.h"
#include "packet_layout.h"
#include "scheduler.h"
#include "trace.h"

using rmi::load16;
using rmi::load32;

rmi_session_t rmi_session;
rmi_shmseg_hooks_t rmi_shmseg_hooks;

namespace {

pthread_once_t slot_once = PTHREAD_ONCE_INIT;

void init_slot() {
    rmi_session = rmi_session_t{};
    pthread_mutex_init(&rmi_session.mutex, nullptr);
    pthread_cond_init(&rmi_session.writer_cond, nullptr);
    (void)mp_init_pool(&rmi_session.xmit_pool, sizeof(rmi_xmit_block_t), 64);
    rmi_session.mask = 1;
    rmi_session.slot = 0;
    rmi_session.fd = -1;
    rmi_session.state = RMI_SESS_IDLE;
}

rmi_error_ctx_t async_ctx() { return {RMI_REPORT_ASYNC, 0, 0, nullptr}; }

// What a read of n bytes came to.
enum ReadResult { READ_OK, READ_EOF, READ_ERROR };

// Reads exactly n bytes.
ReadResult read_full(int fd, uint8_t *p, size_t n, int *err) {
    while (n > 0) {
        ssize_t got = read(fd, p, n);
        int e = errno;
        if (got == 0) return READ_EOF;
        if (got < 0) {
            if (e == EINTR) continue;
            *err = e;
            return READ_ERROR;
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
    return READ_OK;
}

// Waits until the socket has input, its end or an error (which the read
// then finds). Asleep in read, the reader would also be woken each time hubd
// takes in what the writer sent on the same socket, as the kernel wakes
// every sleeper of a socket when room comes free; asleep in a poll for input
// it sleeps through those, and hubd's read wakes no one.
void wait_for_input(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

bool fits(uint64_t off, uint64_t size, uint64_t limit) {
    return off <= limit && size <= limit - off;
}

// A notification packet: inline or one work item.
int process_notification(rmi_session_t *s, rmi_msg_buf_t *m, uint8_t *pkt, uint32_t len,
                         rmi_work_queue_t *items, rmi_error_ctx_t *ctx) {
    if (len < sizeof(rmi_notification_hdr_t)) return RMI_INTERNAL(ctx);
    uint32_t type = static_cast<uint32_t>(rmi_pkt_to_proc_type(load16(pkt + 4)));
    if (type == 3 || type == 4) return rmi_process_inline_notification(s, type, pkt, ctx);
    uint8_t *error = nullptr;
    if (int rc = rmi_resolve_client_notification_pkt(pkt, len, &error, ctx); rc != 0) return rc;
    rmi_target_t t;
    std::memcpy(&t, pkt + offsetof(rmi_notification_hdr_t, target), sizeof t);
    rmi_work_item_t *w;
    if (int rc = rmi_alloc_work_item(&w, ctx); rc != 0) return rc;
    if (int rc = rmi_init_notification_work_item(w, m, s, type, t, pkt, len, ctx); rc != 0) {
        rmi_free_work_item(w);
        return rc;
    }
    w->notify_error = error;
    rmi_queue_add(items, w);
    return 0;
}

// A command group packet: its commands resolved, one work item per target.
int process_cmdgrp(rmi_session_t *s, rmi_msg_buf_t *m, uint8_t *pkt, uint32_t len,
                   rmi_work_queue_t *items, rmi_error_ctx_t *ctx) {
    if (int rc = rmi_check_cmdgrp_pkt(pkt, len, ctx); rc != 0) return rc;
    rmi_cmdgrp_hdr_t h;
    std::memcpy(&h, pkt, sizeof h);
    for (uint32_t j = 0; j < h.cmd_count; ++j) {
        uint32_t clen;
        uint8_t *cmd = rmi_cmdgrp_command(pkt, j, &clen);
        auto type = static_cast<uint16_t>(rmi_pkt_to_proc_type(load16(cmd + 4)));
        if (type == 0) return RMI_INTERNAL(ctx);
        std::memcpy(cmd + 6, &type, 2);
        if (int rc = rmi_resolve_client_command_pkt(cmd, clen, ctx); rc != 0) return rc;
    }
    for (uint32_t i = 0; i < h.target_count; ++i) {
        rmi_target_t t;
        std::memcpy(&t, pkt + h.targets_offset + size_t(i) * sizeof t, sizeof t);
        if (t.cmd_index >= h.cmd_count) return RMI_INTERNAL(ctx);
        uint32_t clen;
        uint8_t *cmd = rmi_cmdgrp_command(pkt, t.cmd_index, &clen);
        uint32_t type = load16(cmd + 6);
        rmi_work_item_t *w;
        if (int rc = rmi_alloc_work_item(&w, ctx); rc != 0) return rc;
        if (int rc = rmi_init_command_group_work_item(w, m, s, type, t, pkt, len, cmd, clen, ctx);
            rc != 0) {
            rmi_free_work_item(w);
            return rc;
        }
        rmi_queue_add(items, w);
    }
    return 0;
}

}  // namespace

void rmi_init_session_slot() { pthread_once(&slot_once, init_slot); }

namespace {

bool start_thread(pthread_t *id, void *(*body)(void *), rmi_session_t *s, const char **call) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    *call = "pthread_attr_init";
    if (rc == 0) {
        *call = "pthread_attr_setdetachstate";
        rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        if (rc == 0) {
            *call = "pthread_attr_setstacksize";
            rc = pthread_attr_setstacksize(&attr, 0x10000);
        }
        if (rc == 0) {
            *call = "pthread_create";
            rc = pthread_create(id, &attr, body, s);
        }
        pthread_attr_destroy(&attr);
    }
    errno = rc;
    return rc == 0;
}

void close_fd(int fd) {
    while (close(fd) < 0 && errno == EINTR) {
    }
    rmi_trace(RMI_TR_COMMPATH, RMI_TR_SOCKET_CLOSED, &fd, sizeof fd);
}

}  // namespace

int rmi_open_session(int fd, rmi_error_ctx_t *ctx) {
    rmi_init_session_slot();
    rmi_session_t *s = &rmi_session;
    pthread_mutex_lock(&s->mutex);
    if (!(s->state & RMI_SESS_IDLE)) {
        pthread_mutex_unlock(&s->mutex);
        return RMI_SESSION_BUSY;
    }
    s->fd = fd;
    s->client_id = 0;
    s->state = RMI_SESS_OPEN;
    s->threads = 0;
    const char *call;
    if (!start_thread(&s->writer, rmi_session_writer, s, &call)) {
        int e = errno;
        // No thread would ever end this session: the slot stays free.
        s->fd = -1;
        s->state = RMI_SESS_IDLE;
        pthread_mutex_unlock(&s->mutex);
        close_fd(fd);
        return RMI_SYSCALL(ctx, call, e);
    }
    s->writer_state = RMI_THREAD_RUNNING;
    ++s->threads;
    int rc = 0;
    if (start_thread(&s->reader, rmi_session_reader, s, &call)) {
        s->reader_state = RMI_THREAD_RUNNING;
        ++s->threads;
    } else {
        // The writer ends the session on its way out, as after a lost
        // connection.
        rc = RMI_SYSCALL(ctx, call, errno);
        rmi_cancel_session_threads(true, s);
    }
    pthread_mutex_unlock(&s->mutex);
    return rc;
}

void rmi_session_cleanup(bool locked, rmi_session_t *s) {
    if (!locked) pthread_mutex_lock(&s->mutex);
    pthread_t self = pthread_self();
    if (s->writer_state != RMI_THREAD_NONE && pthread_equal(s->writer, self))
        s->writer_state = RMI_THREAD_NONE;
    else if (s->reader_state != RMI_THREAD_NONE && pthread_equal(s->reader, self))
        s->reader_state = RMI_THREAD_NONE;
    if (s->threads > 0 && --s->threads == 0) {
        if (s->state & RMI_SESS_OPEN) {
            if (s->fd >= 0) close_fd(s->fd);
            s->fd = -1;
            s->state = static_cast<uint16_t>(s->state & ~RMI_SESS_OPEN);
        }
        rmi_inform_scheduler_client_session_ended(false, s);
    }
    if (!locked) pthread_mutex_unlock(&s->mutex);
}

void rmi_cancel_session_threads(bool locked, rmi_session_t *s) {
    if (!locked) pthread_mutex_lock(&s->mutex);
    pthread_t self = pthread_self();
    bool stop = false;
    if (s->reader_state == RMI_THREAD_RUNNING && !pthread_equal(s->reader, self)) {
        s->reader_state = RMI_THREAD_CANCELLED;
        stop = true;
    }
    if (s->writer_state == RMI_THREAD_RUNNING && !pthread_equal(s->writer, self)) {
        s->writer_state = RMI_THREAD_CANCELLED;
        pthread_cond_broadcast(&s->writer_cond);
        stop = true;
    }
    // The read returns end of file and a write in progress fails; the socket
    // itself stays open until the last thread closes it.
    if (stop && s->fd >= 0) shutdown(s->fd, SHUT_RDWR);
    if (!locked) pthread_mutex_unlock(&s->mutex);
}

void rmi_reset_session(rmi_session_t *s) {
    rmi_error_ctx_t ctx = async_ctx();
    pthread_mutex_lock(&s->mutex);
    if ((s->state & RMI_SESS_OPEN) && s->fd >= 0) close_fd(s->fd);
    s->fd = -1;
    (void)rmi_free_session_xmit_queue(true, s, &s->xmit, &ctx);
    s->client_id = 0;
    s->threads = 0;
    s->reader_state = RMI_THREAD_NONE;
    s->writer_state = RMI_THREAD_NONE;
    s->state = RMI_SESS_IDLE;
    pthread_mutex_unlock(&s->mutex);
}

uint16_t rmi_get_session_client_id(bool locked, rmi_session_t *s) {
    if (!locked) pthread_mutex_lock(&s->mutex);
    uint16_t id = s->client_id;
    if (!locked) pthread_mutex_unlock(&s->mutex);
    return id;
}

namespace {

int queue_pkt(rmi_session_t *s, bool final, rmi_pkt_t *pkt, int *taken, rmi_error_ctx_t *ctx) {
    *taken = 0;
    pthread_mutex_lock(&s->mutex);
    if ((s->state & (RMI_SESS_OPEN | RMI_SESS_FINAL)) != RMI_SESS_OPEN) {
        pthread_mutex_unlock(&s->mutex);
        return 0;
    }
    int status = 0;
    auto *b = static_cast<rmi_xmit_block_t *>(mp_alloc_block(&s->xmit_pool, nullptr, &status));
    if (!b) {
        pthread_mutex_unlock(&s->mutex);
        return RMI_XLATE(ctx, RMI_XLATE_POOL, status == MP_NO_MEMORY ? 1 : status);
    }
    if (final) s->state |= RMI_SESS_FINAL;
    if (rmi_trace_level(RMI_TR_PROTOCOL)) rmi_trace_packet_queued(s->fd, pkt->fixed);
    *b = rmi_xmit_block_t{};
    b->header = pkt->fixed;
    b->header_len = pkt->fixed_len;
    pkt->fixed = nullptr;
    if (pkt->errors && pkt->errors_used) {
        b->item = pkt->errors;
        b->item_len = pkt->errors_used;
        pkt->errors = nullptr;
    }
    if (pkt->values && pkt->values_used) {
        b->data = pkt->values;
        b->data_len = pkt->values_used;
        pkt->values = nullptr;
    }
    // What stays in the packet (empty areas) is freed by the caller.
    rmi_xmit_add(&s->xmit, b);
    *taken = 1;
    pthread_mutex_unlock(&s->mutex);
    // After the unlock: the writer wakes to a free mutex. The slot and its
    // condition live as long as the process.
    pthread_cond_broadcast(&s->writer_cond);
    return 0;
}

}  // namespace

int rmi_queue_pkt_to_session_for_write(void *session, rmi_pkt_t *pkt, int *taken,
                                       rmi_error_ctx_t *ctx) {
    int rc = queue_pkt(static_cast<rmi_session_t *>(session), false, pkt, taken, ctx);
    // The packet's buffers that stayed behind are freed here, so that a
    // taken packet leaves nothing to its caller.
    if (*taken) {
        std::free(pkt->errors);
        std::free(pkt->values);
        *pkt = rmi_pkt_t{};
    }
    return rc;
}

int rmi_queue_final_pkt_to_session_for_write(void *session, rmi_pkt_t *pkt, int *taken,
                                             rmi_error_ctx_t *ctx) {
    int rc = queue_pkt(static_cast<rmi_session_t *>(session), true, pkt, taken, ctx);
    if (*taken) {
        std::free(pkt->errors);
        std::free(pkt->values);
        *pkt = rmi_pkt_t{};
    }
    return rc;
}

int rmi_free_session_xmit_queue(bool locked, rmi_session_t *s, rmi_xmit_queue_t *q,
                                rmi_error_ctx_t *ctx) {
    if (!locked) pthread_mutex_lock(&s->mutex);
    int first = 0;
    while (rmi_xmit_block_t *b = rmi_xmit_take(q)) {
        std::free(b->header);
        std::free(b->item);
        std::free(b->data);
        int status = mp_free_block(&s->xmit_pool, b);
        if (status != 0 && first == 0) first = RMI_XLATE(ctx, RMI_XLATE_POOL, status);
    }
    *q = rmi_xmit_queue_t{};
    if (!locked) pthread_mutex_unlock(&s->mutex);
    return first;
}

void *rmi_session_reader(void *arg) {
    auto *s = static_cast<rmi_session_t *>(arg);
    rmi_error_ctx_t ctx = async_ctx();
    pthread_mutex_lock(&s->mutex);
    int fd = s->fd;
    pthread_mutex_unlock(&s->mutex);
    rmi_msg_buf_t *partial = nullptr;
    int err = 0;
    for (;;) {
        uint32_t length;
        wait_for_input(fd);
        ReadResult r = read_full(fd, reinterpret_cast<uint8_t *>(&length), 4, &err);
        if (r != READ_OK) break;
        if (length < RMI_MSG_MIN_LENGTH || length > RMI_MSG_MAX_LENGTH) {
            // The stream cannot be trusted past a length like this.
            (void)RMI_INTERNAL(&ctx);
            break;
        }
        partial = rmi_alloc_msg_buf(length);
        if (!partial) {
            // The rest of the message is still on the stream: end the session.
            (void)RMI_ERROR(&ctx, 0, RM_COMMON_ERROR(1));
            break;
        }
        partial->refs.store(1, std::memory_order_relaxed);
        r = read_full(fd, partial->msg + 4, length - 4, &err);
        if (r != READ_OK) break;
        rmi_msg_buf_t *m = partial;
        partial = nullptr;
        // A message whose counts, offsets or lengths leave it cannot be
        // trusted, nor the stream behind it.
        bool bounded = rmi_check_client_msg(m, &ctx) == 0;
        if (bounded) (void)rmi_process_client_msg_stream(s, m, &ctx);
        rmi_release_msg_buf(m);
        if (!bounded) break;
    }
    // A partly read message is discarded.
    if (partial) rmi_release_msg_buf(partial);
    pthread_mutex_lock(&s->mutex);
    bool cancelled = s->reader_state == RMI_THREAD_CANCELLED;
    pthread_mutex_unlock(&s->mutex);
    // A read that fails because the session was being stopped is no error.
    if (err != 0 && err != ECONNRESET && !cancelled) (void)RMI_SYSCALL(&ctx, "read", err);
    rmi_trace(RMI_TR_THREAD, RMI_TR_READER_END, nullptr, 0);
    pthread_mutex_lock(&s->mutex);
    rmi_session_cleanup(true, s);
    rmi_cancel_session_threads(true, s);
    pthread_mutex_unlock(&s->mutex);
    return nullptr;
}

int rmi_check_client_msg(const rmi_msg_buf_t *m, rmi_error_ctx_t *ctx) {
    const uint8_t *msg = m->msg;
    uint32_t length = m->length;
    if (length < RMI_MSG_MIN_LENGTH) return RMI_INTERNAL(ctx);
    uint32_t count = load32(msg + 8);
    if (count == 0 || !fits(12, uint64_t(count) * 8, length)) return RMI_INTERNAL(ctx);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t off = load32(msg + 12 + 8 * i);
        if (off == RMI_NO_OFFSET) continue;
        if (!fits(off, 4, length)) return RMI_INTERNAL(ctx);
        uint32_t w0 = load32(msg + off);
        uint32_t plen = RMI_PKT_LENGTH(w0);
        if (plen < 4 || !fits(off, plen, length)) return RMI_INTERNAL(ctx);
        if (RMI_PKT_KIND(w0) == RMI_PKT_CMDGRP) {
            if (int rc = rmi_check_cmdgrp_pkt(msg + off, plen, ctx); rc != 0) return rc;
        } else if (RMI_PKT_KIND(w0) == RMI_PKT_NOTIFICATION) {
            if (plen < sizeof(rmi_notification_hdr_t)) return RMI_INTERNAL(ctx);
        }
    }
    return 0;
}

int rmi_process_client_msg_stream(rmi_session_t *s, rmi_msg_buf_t *m, rmi_error_ctx_t *ctx) {
    uint8_t *msg = m->msg;
    uint32_t length = m->length;
    rmi_work_queue_t items{};
    int rc = 0;
    uint32_t count = load32(msg + 8);
    if (length < RMI_MSG_MIN_LENGTH || count == 0 || !fits(12, uint64_t(count) * 8, length))
        rc = RMI_INTERNAL(ctx);
    for (uint32_t i = 0; rc == 0 && i < count; ++i) {
        uint32_t off = load32(msg + 12 + 8 * i);
        if (off == RMI_NO_OFFSET) continue;
        if (!fits(off, 4, length)) {
            rc = RMI_INTERNAL(ctx);
            break;
        }
        uint8_t *pkt = msg + off;
        uint32_t w0 = load32(pkt);
        uint32_t plen = RMI_PKT_LENGTH(w0);
        if (plen < 4 || !fits(off, plen, length)) {
            rc = RMI_INTERNAL(ctx);
            break;
        }
        if (rmi_trace_level(RMI_TR_PROTOCOL)) {
            pthread_mutex_lock(&s->mutex);
            int fd = s->fd;
            pthread_mutex_unlock(&s->mutex);
            rmi_trace_packet_read(fd, msg, pkt);
        }
        // Values are resolved into pointers to their records in place, which
        // needs the packet on an 8-byte boundary; hubd does not pad the
        // packets it puts into one message, so one that lies off a boundary
        // is taken into a message buffer of its own.
        rmi_msg_buf_t *own = m;
        if (reinterpret_cast<uintptr_t>(pkt) % 8 != 0) {
            own = rmi_alloc_msg_buf(plen);
            if (!own) {
                rc = RMI_INTERNAL(ctx);
                break;
            }
            own->refs.fetch_add(1, std::memory_order_relaxed);  // this loop's, as the reader's
            std::memcpy(own->msg, pkt, plen);
            pkt = own->msg;
        }
        switch (RMI_PKT_KIND(w0)) {
            case RMI_PKT_NOTIFICATION:
                rc = process_notification(s, own, pkt, plen, &items, ctx);
                break;
            case RMI_PKT_CMDGRP:
                rc = process_cmdgrp(s, own, pkt, plen, &items, ctx);
                break;
            default:
                (void)tr_record_data_1(RMI_TRACE_COMPONENT, RMI_TR_BAD_PKT_KIND, 1, &w0, 4);
                rc = RMI_INTERNAL(ctx);
        }
        if (own != m) rmi_release_msg_buf(own);
    }
    if (rc == 0) {
        pthread_mutex_lock(&s->mutex);
        uint16_t id = s->client_id;
        pthread_mutex_unlock(&s->mutex);
        if (id == 0) rc = RMI_INTERNAL(ctx);
    }
    if (rc == 0 && items.count > 0)
        rmi_schedule_work_items(&items);
    else
        rmi_free_work_queue(&items);
    return rc;
}

int rmi_process_inline_notification(rmi_session_t *s, uint32_t type, uint8_t *pkt,
                                    rmi_error_ctx_t *ctx) {
    uint32_t len = RMI_PKT_LENGTH(load32(pkt));
    if (len < sizeof(rmi_notify_word_t)) return RMI_INTERNAL(ctx);
    uint32_t value = load32(pkt + offsetof(rmi_notify_word_t, value));
    if (type == 3) {
        pthread_mutex_lock(&s->mutex);
        bool ok = value == 1;
        if (ok) s->client_id = 1;
        pthread_mutex_unlock(&s->mutex);
        if (!ok) return RMI_INTERNAL(ctx);
        return rmi_send_shmseg_id_notification(s, ctx);
    }
    if (type == 4) {
        if (!rmi_shmseg_hooks.attach) return RMI_INTERNAL(ctx);
        return rmi_shmseg_hooks.attach(static_cast<int>(value), ctx);
    }
    (void)tr_record_data_1(RMI_TRACE_COMPONENT, RMI_TR_BAD_INLINE_TYPE, 1, &type, sizeof type);
    return RMI_INTERNAL(ctx);
}

int rmi_send_shmseg_id_notification(rmi_session_t *s, rmi_error_ctx_t *ctx) {
    rmi_pkt_t pkt;
    if (int rc = rmi_init_notification_pkt(&pkt, nullptr, RMI_NOTIFY_SHMSEG_ID_ANSWER, 0, ctx);
        rc != 0)
        return rc;
    int id = rmi_shmseg_hooks.query ? rmi_shmseg_hooks.query() : -1;
    rmi::store32(pkt.fixed + offsetof(rmi_notify_word_t, value), static_cast<uint32_t>(id));
    return rmi_xmit_pkt(&pkt, rmi_queue_pkt_to_session_for_write, s, ctx);
}
