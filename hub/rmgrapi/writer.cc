// The session writer: takes the whole transmit queue at once, packs as many
// packets as fit into one stream message (at most 15 descriptors besides the
// header's, so at most 14 packets) and writes each message with one
// gathering write, resuming after short writes. Producers are never blocked
// by a write in progress: the session mutex is held only to take the queue
// and to free blocks.
#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstring>

#include "session.h"
#include "trace.h"

namespace {

rmi_error_ctx_t async_ctx() { return {RMI_REPORT_ASYNC, 0, 0, nullptr}; }

// Moves all of from onto the newer end of to.
void move_all(rmi_xmit_queue_t *to, rmi_xmit_queue_t *from) {
    while (rmi_xmit_block_t *b = rmi_xmit_take(from)) rmi_xmit_add(to, b);
    *from = rmi_xmit_queue_t{};
}

bool stopping(const rmi_session_t *s) { return s->writer_state == RMI_THREAD_CANCELLED; }

}  // namespace

int rmi_writev(int fd, size_t bytes, iovec *vec, int count, rmi_error_ctx_t *ctx) {
    while (bytes > 0) {
        msghdr mh{};
        mh.msg_iov = vec;
        mh.msg_iovlen = static_cast<size_t>(count);
        ssize_t n;
        do {
            n = sendmsg(fd, &mh, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        int e = errno;
        if (rmi_trace_level(RMI_TR_COMMPATH)) {
            int64_t left = static_cast<int64_t>(bytes), result = n;
            (void)tr_record_data_1(RMI_TRACE_COMPONENT, RMI_TR_WRITEV, 3, &fd, 4, &left, 8, &result,
                                   8);
        }
        // The peer is gone: the session ends quietly.
        if (n == 0 || (n < 0 && (e == EPIPE || e == ECONNRESET))) return -1;
        if (n < 0) return RMI_SYSCALL(ctx, "writev", e);
        bytes -= static_cast<size_t>(n);
        if (bytes == 0) return 0;
        // Continue exactly at the next unwritten byte.
        size_t done = static_cast<size_t>(n);
        while (count > 0 && done >= vec->iov_len) {
            done -= vec->iov_len;
            ++vec;
            --count;
        }
        if (count > 0) {
            vec->iov_base = static_cast<uint8_t *>(vec->iov_base) + done;
            vec->iov_len -= done;
        }
    }
    return 0;
}

int rmi_write_xmit_queue(rmi_session_t *s, rmi_xmit_queue_t *taken, rmi_error_ctx_t *ctx) {
    if (taken->count == 0) return 0;
    pthread_mutex_lock(&s->mutex);
    int fd = s->fd;
    pthread_mutex_unlock(&s->mutex);
    rmi_xmit_queue_t written{};
    int rc = 0;
    struct {
        rmi_msg_hdr_t h;
        rmi_msg_pkt_entry_t e[RMI_WRITE_MAX_PACKETS];
    } head;
    while (rc == 0 && taken->count > 0) {
        iovec vec[RMI_WRITE_VECTORS] = {};
        bool starts[RMI_WRITE_VECTORS] = {};
        int used = 1;
        uint32_t n = 0;
        while (rmi_xmit_block_t *b = taken->oldest) {
            int need = 1 + (b->item ? 1 : 0) + (b->data ? 1 : 0);
            if (used + need >= RMI_WRITE_VECTORS) break;
            rmi_xmit_add(&written, rmi_xmit_take(taken));
            starts[used] = true;
            vec[used++] = {b->header, b->header_len};
            if (b->item) vec[used++] = {b->item, b->item_len};
            if (b->data) vec[used++] = {b->data, b->data_len};
            ++n;
        }
        std::memset(&head, 0, sizeof head);
        vec[0] = {&head, RMI_MSG_HDR_SIZE(n)};
        uint32_t total = 0, k = 0;
        for (int i = 0; i < used; ++i) {
            if (starts[i]) head.e[k++].offset = total;
            total += static_cast<uint32_t>(vec[i].iov_len);
        }
        head.h = {total, RMI_MSG_VERSION, RMI_MSG_LITTLE_ENDIAN, RMI_MSG_PROTO_RM, 0, n};
        if (rmi_trace_level(RMI_TR_PROTOCOL))
            (void)tr_record_data_1(RMI_TRACE_COMPONENT, RMI_TR_MESSAGE_WRITE, 3, &n, 4, &fd, 4,
                                   &total, 4);
        rc = rmi_writev(fd, total, vec, used, ctx);
    }
    pthread_mutex_lock(&s->mutex);
    int freed = rmi_free_session_xmit_queue(true, s, &written, ctx);
    int rest = rmi_free_session_xmit_queue(true, s, taken, ctx);
    pthread_mutex_unlock(&s->mutex);
    if (rc == 0) rc = freed != 0 ? freed : rest;
    return rc;
}

void *rmi_session_writer(void *arg) {
    auto *s = static_cast<rmi_session_t *>(arg);
    rmi_error_ctx_t ctx = async_ctx();
    rmi_trace(RMI_TR_THREAD, RMI_TR_WRITER_START, nullptr, 0);
    rmi_xmit_queue_t taken{};
    bool running = true;
    while (running) {
        pthread_mutex_lock(&s->mutex);
        uint32_t count = s->xmit.count;
        if (s->state & RMI_SESS_FINAL) running = false;
        while (count == 0 && running && !stopping(s)) {
            pthread_cond_wait(&s->writer_cond, &s->mutex);
            count = s->xmit.count;
            if (s->state & RMI_SESS_FINAL) running = false;
        }
        if (stopping(s)) {
            // Stopped by the reader: what is queued is never sent.
            rmi_trace(RMI_TR_THREAD, RMI_TR_WRITER_CANCELLED, nullptr, 0);
            pthread_mutex_unlock(&s->mutex);
            break;
        }
        move_all(&taken, &s->xmit);
        pthread_mutex_unlock(&s->mutex);
        if (rmi_write_xmit_queue(s, &taken, &ctx) != 0) running = false;
    }
    pthread_mutex_lock(&s->mutex);
    (void)rmi_free_session_xmit_queue(true, s, &taken, &ctx);
    rmi_session_cleanup(true, s);
    rmi_cancel_session_threads(true, s);
    pthread_mutex_unlock(&s->mutex);
    return nullptr;
}
