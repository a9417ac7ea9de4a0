// mc_rdwr: the reader and writer threads of a session.
#include "rdwr.h"

#include "dispatch.h"

#include <pv/pmsg_conn.h>
#include <pv/pmsg_hubcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "errors.h"
#include "trace.h"

// Moves messages between a session's queues and its socket with one writer thread and one reader
// thread. The writer takes command groups off the send queue and writes them in batches; the
// reader reads response messages, splits them into entries and queues those for dispatching
// threads or for a waiting sender. Session state is guarded by ses_mutex, and a group or
// registration group mutex is taken inside it. When either thread fails, it marks the session,
// cancels the other and drops its references; the last reference closes the socket and destroys
// the session. Both threads can be cancelled during I/O, so cleanup handlers own whatever would
// otherwise leak.
#define IMC_UNIT "mc_rdwr"

// imc_writev and imc_readv call the system through these pointers, so storing another function
// here redirects the socket traffic of all sessions.
ssize_t (*imc_sys_writev)(int, const struct iovec *, int) = ::writev;
ssize_t (*imc_sys_readv)(int, const struct iovec *, int) = ::readv;

namespace {

// Passed to a new thread on the heap. The thread frees it once it has copied the fields;
// start_thread frees it if no thread came into being.
struct start_rec {
    imc_session *session;
    // Read once at the start, so the threads need not look at ses_socket, which is set to -1 when
    // the last of them leaves.
    int sock;
};

// Protocol records are written only at the exact levels named.
bool proto_at(unsigned level) { return imc_tr_level(IMC_TR_PROTOCOL) == level; }
bool commpath_io() { return imc_tr_level(IMC_TR_COMMPATH) >= 8; }

// Does not test the trace level itself, so callers check proto_at first.
void trace_data(pv_uint32_t id, const void *a, int al, const void *b, int bl, const void *c,
                int cl) {
    tr_record_data_1(IMC_TRACE_COMPONENT, id, 3, a, al, b, bl, c, cl);
}

void trace_sock(pv_uint32_t id, int sock) {
    if (commpath_io()) tr_record_data_1(IMC_TRACE_COMPONENT, id, 1, &sock, (int)sizeof(sock));
}

void trace_sock_val(pv_uint32_t id, int sock, long value) {
    if (commpath_io())
        tr_record_data_1(IMC_TRACE_COMPONENT, id, 2, &sock, (int)sizeof(sock), &value,
                         (int)sizeof(value));
}

// Records the array's address and its entries, that is the addresses and lengths of the pieces,
// and not the data they point to.
void trace_pieces(pv_uint32_t id, int sock, const struct iovec *iov, int count) {
    if (!commpath_io()) return;
    const void *addr = iov;
    tr_record_data_1(IMC_TRACE_COMPONENT, id, 4, &sock, (int)sizeof(sock), &count,
                     (int)sizeof(count), &addr, (int)sizeof(addr), iov,
                     (int)(sizeof(*iov) * (size_t)count));
}

void trace_thread(pv_uint32_t id) {
    if (imc_tr_any(IMC_TR_THREAD)) tr_record_id_1(IMC_TRACE_COMPONENT, id);
}

// With null data it writes the bare id.
void trace_ctrl(pv_uint32_t id, const void *data, int len) {
    if (!imc_tr_any(IMC_TR_THREADCTRL)) return;
    if (data)
        tr_record_data_1(IMC_TRACE_COMPONENT, id, 1, data, len);
    else
        tr_record_id_1(IMC_TRACE_COMPONENT, id);
}

// If a cancellation is pending, the thread ends inside the middle call: its cleanup handlers run
// and record 791 does not appear.
void test_cancel() {
    trace_ctrl(790, nullptr, 0);
    pthread_testcancel();
    trace_ctrl(791, nullptr, 0);
}

bool lost_on_write(int e) { return pmsg_conn_lost_on_write(e) != 0; }

// Reading uses the write rule except for EPIPE, which on a read is reported as an internal error
// and not as a lost connection.
bool lost_on_read(int e) { return e != EPIPE && lost_on_write(e); }

// Copies the bytes, so p needs no alignment. The byte order is left as it is.
uint32_t load32(const void *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// The group message and piece array that a cancelled write leaves behind.
struct write_ctx {
    imc_pmsg_cmdgrp_t *msg;
    struct iovec *pieces;
};

// Runs both when a write is cancelled and, through pthread_cleanup_pop(1), at its normal end, so
// the pieces and the message are freed in one place.
void write_cleanup(void *arg) {
    auto *c = static_cast<write_ctx *>(arg);
    free(c->pieces);
    imc_free_pmsg_cmdgrp(c->msg);
}

struct writer_ctx {
    imc_session *session;
    // Tells writer_cleanup whether the thread held ses_mutex when it was cancelled.
    bool locked;
};

void writer_cleanup(void *arg) {
    auto *c = static_cast<writer_ctx *>(arg);
    // The unlock must come first, because imc_session_disassociate locks the same mutex.
    if (c->locked) pthread_mutex_unlock(&c->session->ses_mutex);
    imc_session_disassociate(c->session, false);
    trace_thread(713);
}

struct reader_ctx {
    imc_session *session;
    imc_srs_t *srs;
};

// Passes result 0 and no error, because being cancelled is not a failure in itself. If the writer
// failed, it has set the session flags already and these drive the signalling; with no flags set
// the second call does nothing. The disassociate comes last, as the session may be gone
// afterwards.
void reader_cleanup(void *arg) {
    auto *c = static_cast<reader_ctx *>(arg);
    imc_clean_srs(c->srs);
    imc_cancel_writer_and_signal_recv_queues(c->session, 0, nullptr);
    imc_session_disassociate(c->session, true);
    trace_thread(711);
}

// Loops until a write fails or the thread is cancelled while waiting or writing.
void *writer_rtn(void *arg) {
    auto *rec = static_cast<start_rec *>(arg);
    imc_session *s = rec->session;
    int sock = rec->sock;
    free(rec);
    trace_thread(712);
    writer_ctx ctx{s, false};
    // Declared before the cleanup push because push and pop open and close a block, and both
    // variables are needed after it.
    int rc = 0;
    cu_error_t *err = nullptr;
    pthread_cleanup_push(writer_cleanup, &ctx);
    for (;;) {
        pthread_mutex_lock(&s->ses_mutex);
        ctx.locked = true;
        // The wait is a cancellation point and takes the mutex again before the cleanup handlers
        // run, so locked is rightly true during it. The loop tests the queue again because a
        // wakeup need not mean there is work.
        while (imc_list_empty(&s->ses_send_queue))
            pthread_cond_wait(&s->ses_send_cond, &s->ses_mutex);
        imc_link *l = imc_list_first(&s->ses_send_queue);
        imc_list_remove(l);
        s->ses_send_queue_cnt--;
        ctx.locked = false;
        pthread_mutex_unlock(&s->ses_mutex);
        // Done without the mutex, so senders can go on queueing while the socket blocks. The call
        // frees the message whether it succeeds or not.
        rc = imc_write_pmsg_cmdgrp(sock, IMC_CONTAINER(l, imc_pmsg_cmdgrp_t, pcg_link), &err);
        if (rc != 0) break;
    }
    // Drops the handler without running it, as the steps below do its work and also report rc and
    // err.
    pthread_cleanup_pop(0);
    // From here the thread lets go of the session; a cancellation asked for
    // meanwhile must not stop it half-way (in the close of the socket, say).
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    // Must come before the disassociate, after which the session may no longer exist. The reader,
    // once cancelled, wakes those waiting for responses.
    imc_cancel_reader_to_signal_recv_queues(s, rc, err);
    imc_session_disassociate(s, false);
    trace_thread(713);
    return nullptr;
}

// Reads outside the mutex, then queues all it has got under one hold of it. It leaves the loop
// when a read fails, a response cannot be placed or the session has been flagged, and then takes
// the whole session's receive side down.
void *reader_rtn(void *arg) {
    auto *rec = static_cast<start_rec *>(arg);
    imc_session *s = rec->session;
    int sock = rec->sock;
    free(rec);
    trace_thread(710);
    imc_srs_t srs;
    imc_init_srs(&srs);
    reader_ctx ctx{s, &srs};
    int rc = 0;
    cu_error_t *err = nullptr;
    pthread_cleanup_push(reader_cleanup, &ctx);
    bool stop = false;
    while (!stop) {
        imc_pmsg_rsp_t *entry = nullptr;
        // Can block, and so runs without ses_mutex.
        rc = imc_read_pmsg_rsp(sock, &srs, &entry, &err);
        if (rc != 0) break;
        pthread_mutex_lock(&s->ses_mutex);
        // Every entry the last read completed is queued in this one hold of
        // the session mutex (handing out a read entry does no I/O): the
        // dispatching threads then wake once for them all rather than fight
        // the reader for the mutex at every response.
        for (;;) {
            // A session that has failed or ended takes no more responses. The entry is still the
            // reader's at this point and has to be freed here.
            if (s->ses_flags != 0) {
                imc_free_pmsg_rsp(entry);
                stop = true;
                break;
            }
            int type = 0;
            imc_cmdgrp *g = nullptr;
            bool event = (entry->prl_flags & IMC_PRL_EVENT) != 0;
            rc = event ? imc_queue_type_for_pmsg_event(s, entry, &type, &err)
                       : imc_queue_type_for_pmsg_rsp(s, entry, &type, &g, &err);
            // The entry has already been freed by the function that failed; rc and err are kept
            // for the shutdown after the loop.
            if (rc != 0) {
                stop = true;
                break;
            }
            // A response of a group whose sender waits is the sender's alone:
            // a thread in mc_dispatch_1 must never run its callbacks, so it
            // goes on the group's queue only.
            if (type == 1) {
                // Waiters are woken only when the queue goes from empty to filled, so this test
                // has to come before the append. They cannot run until the mutex is released, by
                // which time the entry is in place.
                if (imc_list_empty(&s->ses_recv_queue)) pthread_cond_broadcast(&s->ses_recv_cond);
                imc_list_append(&s->ses_recv_queue, &entry->prl_prime_link);
                s->ses_recv_queue_cnt++;
                // Events and responses are counted apart, and for a response the group also counts
                // how many of its entries sit on the session queue. For an event g stays null.
                if (event)
                    s->ses_events_active_cnt++;
                else
                    g->cgp_ses_recv_queue_cnt++;
            }
            if (type == 1) {
                // Signals the pipe when the count leaves 0 and no thread is dispatching.
                if (s->ses_recv_queue_only_cnt++ == 0 && s->ses_dispatching_thread_cnt == 0)
                    imc_ses_pipe_ready(s);
            } else if (type == 2) {
                // Taken while ses_mutex is held. Other code that needs both must use the same
                // order or risk a deadlock.
                pthread_mutex_lock(&g->cgp_mutex);
                if (imc_list_empty(&g->cgp_recv_queue)) pthread_cond_broadcast(&g->cgp_cond);
                // Uses the second link of the entry; the first is the one for the session queue.
                // Type 0 comes to neither branch, since that entry has been dealt with already.
                imc_list_append(&g->cgp_recv_queue, &entry->prl_secnd_link);
                g->cgp_recv_queue_cnt++;
                pthread_mutex_unlock(&g->cgp_mutex);
            }
            // Once all read entries are handed out, another call would go to the socket and block
            // with the mutex held.
            if (srs.srs_out_cnt >= srs.srs_read_cnt) break;
            entry = nullptr;
            if ((rc = imc_read_pmsg_rsp(sock, &srs, &entry, &err)) != 0) {
                stop = true;
                break;
            }
        }
        pthread_mutex_unlock(&s->ses_mutex);
    }
    pthread_cleanup_pop(0);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);  // as in the writer
    // Same steps as reader_cleanup but with the real result. The unread state goes first and the
    // session reference last.
    imc_clean_srs(&srs);
    imc_cancel_writer_and_signal_recv_queues(s, rc, err);
    imc_session_disassociate(s, true);
    trace_thread(711);
    return nullptr;
}

// Changes the session's counts and state without locking, so the caller has to hold ses_mutex.
// Otherwise a thread that ends at once could store IMC_THREAD_ENDED before IMC_THREAD_RUNNING is
// stored over it.
int start_thread(imc_session *s, void *(*rtn)(void *), pthread_attr_t *attr, pthread_t *tid,
                 int *state) {
    auto *rec = static_cast<start_rec *>(malloc(sizeof(start_rec)));
    if (!rec) return imc_set_error(IMC_HERE, IMC_E_NOMEM);
    rec->session = s;
    rec->sock = s->ses_socket;
    // Both references are taken for the new thread before it exists, because it may drop them
    // before pthread_create has returned here.
    s->ses_refcnt++;
    s->ses_comm_refcnt++;
    trace_ctrl(786, nullptr, 0);
    int rc = pthread_create(tid, attr, rtn, rec);
    if (rc != 0) {
        // No thread will drop the references or free the record, so both are undone here.
        s->ses_refcnt--;
        s->ses_comm_refcnt--;
        free(rec);
        return imc_set_error(IMC_HERE, rc == EAGAIN ? IMC_E_NORESOURCE : IMC_E_INTERNAL);
    }
    trace_ctrl(787, tid, (int)sizeof(*tid));
    *state = IMC_THREAD_RUNNING;
    return 0;
}

}  // namespace

// The session commands and their responses carry security buffers: their
// trace records hold only the fixed part, whose words give the lengths.
uint32_t imc_traced_cmd_bytes(const hubcp_cmd_hdr_t *cmd) {
    uint32_t len = cmd->hubcp_cmd_length;
    // Takes the smaller of length and struct size, so a command shorter than its struct is not
    // read beyond its end.
    if (cmd->hubcp_cmd_word == HUBCP_CMD_START_SESSION)
        return len < sizeof(hubcp_start_session_cmd_t) ? len : sizeof(hubcp_start_session_cmd_t);
    if (cmd->hubcp_cmd_word == HUBCP_CMD_AUTHENTICATE)
        return len < sizeof(hubcp_authenticate_cmd_t) ? len : sizeof(hubcp_authenticate_cmd_t);
    return len;
}

uint32_t imc_traced_rsp_bytes(const hubcp_rsp_hdr_t *rsp) {
    uint32_t len = rsp->hubcp_rsp_length;
    // A response carries the word of the command it answers, which is why command constants are
    // compared here.
    if (rsp->hubcp_rsp_word == HUBCP_CMD_START_SESSION ||
        rsp->hubcp_rsp_word == HUBCP_CMD_AUTHENTICATE)
        return len < sizeof(hubcp_session_rsp_t) ? len : sizeof(hubcp_session_rsp_t);
    return len;
}

// Adds ns and carries whole seconds over: 10 s and 980000000 ns plus 50000000 ns gives 11 s and
// 30000000 ns. The argument must not be negative, as there is no borrowing.
struct timespec imc_deadline_after(struct timespec now, long ns) {
    now.tv_nsec += ns;
    while (now.tv_nsec >= 1000000000L) {
        now.tv_nsec -= 1000000000L;
        now.tv_sec += 1;
    }
    return now;
}

// Starts the writer and then the reader. On failure a thread that did start has been asked to stop
// but has not been waited for.
int imc_session_create_rdwr_threads(imc_session *s) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    // Joinable, because imc_session_join_rdwr_threads waits for these threads later.
    if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    if (rc == 0) rc = pthread_attr_setstacksize(&attr, IMC_THREAD_STACK);
    if (rc != 0) {
        pthread_attr_destroy(&attr);
        return imc_set_error(IMC_HERE, rc == ENOMEM ? IMC_E_NOMEM : IMC_E_INTERNAL);
    }
    // Both threads inherit a mask that leaves only the synchronous signals.
    sigset_t block, old;
    sigemptyset(&block);
    // Signals raised by a thread's own faults stay unblocked; the rest of 1 to 30 is kept away
    // from the two threads.
    for (int sig = 1; sig <= 30; sig++)
        if (sig != SIGILL && sig != SIGTRAP && sig != SIGABRT && sig != SIGBUS && sig != SIGFPE &&
            sig != SIGSEGV)
            sigaddset(&block, sig);
    // A new thread inherits its creator's mask, so the mask is set before the creation and put
    // back after it. There is thus no moment when a new thread runs with the signals open.
    pthread_sigmask(SIG_BLOCK, &block, &old);
    rc = start_thread(s, writer_rtn, &attr, &s->ses_writer, &s->ses_writer_state);
    if (rc == 0) {
        rc = start_thread(s, reader_rtn, &attr, &s->ses_reader, &s->ses_reader_state);
        // A writer without a reader is of no use, so it is cancelled again. Its own cleanup drops
        // the references it holds.
        if (rc != 0 && s->ses_writer_state == IMC_THREAD_RUNNING) {
            pthread_cancel(s->ses_writer);
            s->ses_writer_state = IMC_THREAD_CANCELLED;
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    return rc;
}

// Writes all the pieces before it returns 0, however many calls that takes. It moves the entries
// of iov as it goes, so the array cannot be used again without refilling it. The bytes argument
// must equal the sum of the lengths.
int imc_writev(int sock, struct iovec *iov, int count, size_t bytes, cu_error_t **err) {
    if (!iov || count < 1 || bytes == 0) return imc_pkg_error(err, IMC_HERE, IMC_E_INTERNAL);
    for (;;) {
        test_cancel();
        trace_pieces(700, sock, iov, count);
        ssize_t n = imc_sys_writev(sock, iov, count);
        if (n < 0) {
            int e = errno;
            // An interrupted call has written nothing and is tried again, after another test for
            // cancellation.
            if (e == EINTR) {
                trace_sock(701, sock);
                continue;
            }
            // The lost connection gets its own result and no error object, so that mark_failed can
            // tell it from a failure.
            if (lost_on_write(e)) {
                trace_sock(702, sock);
                return IMC_RDWR_LOST;
            }
            trace_sock_val(703, sock, e);
            return imc_pkg_error(err, IMC_HERE, IMC_E_INTERNAL);
        }
        trace_sock_val(704, sock, (long)n);
        // A count of 0, or more than was asked for, cannot be accounted for and counts as an
        // internal error.
        if (n < 1 || (size_t)n > bytes) return imc_pkg_error(err, IMC_HERE, IMC_E_INTERNAL);
        bytes -= (size_t)n;
        if (bytes == 0) return 0;
        // Steps over the pieces that were written whole and trims the next one. With pieces of 32
        // and 100 bytes and 50 written, the first is passed and the second starts 18 bytes later
        // with 82 left.
        size_t left = (size_t)n;
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            iov++;
            count--;
        }
        // Bytes are still due but no piece is left, so the total given by the caller did not match
        // the pieces.
        if (count == 0) return imc_pkg_error(err, IMC_HERE, IMC_E_INTERNAL);
        iov->iov_base = static_cast<char *>(iov->iov_base) + left;
        iov->iov_len -= left;
    }
}

// Takes over the message and frees it on every way out, cancellation included. The header and the
// commands are sent as separate pieces of gathered writes, so nothing is copied together.
int imc_write_pmsg_cmdgrp(int sock, imc_pmsg_cmdgrp_t *msg, cu_error_t **err) {
    hubcp_msg_hdr_t *hdr = msg->pcg_hdr;
    // The header has a 4-byte offset per item from byte 28 on, so 3 items need at least 40 bytes.
    // The 64-bit product keeps a huge item count from wrapping past the test.
    if (!hdr || hdr->hubcp_item_count == 0 ||
        hdr->hubcp_hdr_length < 28u + 4u * (uint64_t)hdr->hubcp_item_count) {
        imc_free_pmsg_cmdgrp(msg);
        return imc_pkg_error(err, IMC_HERE, IMC_E_INTERNAL);
    }
    // The header counts as one piece beside the items.
    uint64_t total = (uint64_t)hdr->hubcp_item_count + 1;
    int slots = total < IMC_MAX_PIECES ? (int)total : IMC_MAX_PIECES;
    auto *pieces = static_cast<struct iovec *>(calloc((size_t)slots, sizeof(struct iovec)));
    if (!pieces) {
        imc_free_pmsg_cmdgrp(msg);
        return imc_pkg_error(err, IMC_HERE, IMC_E_NOMEM_UNUSABLE);
    }
    if (proto_at(1))
        trace_data(676, &sock, (int)sizeof(sock), &hdr, (int)sizeof(hdr), hdr, 32);
    else if (proto_at(8))
        trace_data(677, &sock, (int)sizeof(sock), &hdr, (int)sizeof(hdr), hdr,
                   (int)hdr->hubcp_hdr_length);
    write_ctx ctx{msg, pieces};
    int rc = 0;
    // From here on the handler frees the message and the array. The returns above come before it
    // and free the message by hand.
    pthread_cleanup_push(write_cleanup, &ctx);
    // Keeps its place across batches, so a command that did not fit into one batch starts the
    // next.
    imc_link *next = msg->pcg_cmds.link_fwd_p;
    bool header_done = false;
    uint64_t remaining = total;
    while (remaining > 0 && rc == 0) {
        int n = 0;
        size_t bytes = 0;
        if (!header_done) {
            pieces[n].iov_base = hdr;
            pieces[n].iov_len = hdr->hubcp_hdr_length;
            bytes = hdr->hubcp_hdr_length;
            n++;
            header_done = true;
        }
        // Fills one batch, limited by the number of pieces, by the bytes and by what is left to
        // send.
        while (n < IMC_MAX_PIECES && (uint64_t)n < remaining) {
            // The list ended before the item count in the header was reached; sending on would
            // leave the peer waiting for missing items.
            if (next == &msg->pcg_cmds) {
                rc = imc_pkg_error(err, IMC_HERE, IMC_E_INTERNAL);
                break;
            }
            auto *cm = IMC_CONTAINER(next, imc_pmsg_cmd_t, pcm_link);
            if (!cm->pcm_cmd || (int32_t)cm->pcm_cmd->hubcp_cmd_length < 0) {
                rc = imc_pkg_error(err, IMC_HERE, IMC_E_INTERNAL);
                break;
            }
            uint32_t len = cm->pcm_cmd->hubcp_cmd_length;
            // The test on n lets a command larger than the limit go out alone. Without it such a
            // command would never fit and the outer loop would make no progress.
            if (n > 0 && bytes + len > IMC_MAX_IO_BYTES) break;
            if (proto_at(1))
                trace_data(678, &sock, (int)sizeof(sock), &cm->pcm_cmd, (int)sizeof(void *),
                           cm->pcm_cmd, 32);
            else if (proto_at(8))
                trace_data(679, &sock, (int)sizeof(sock), &cm->pcm_cmd, (int)sizeof(void *),
                           cm->pcm_cmd, (int)imc_traced_cmd_bytes(cm->pcm_cmd));
            pieces[n].iov_base = cm->pcm_cmd;
            pieces[n].iov_len = len;
            bytes += len;
            n++;
            next = next->link_fwd_p;
        }
        if (rc != 0) break;
        rc = imc_writev(sock, pieces, n, bytes, err);
        // The array is filled from the start for each batch, which makes up for imc_writev having
        // moved its entries.
        remaining -= (uint64_t)n;
    }
    // The argument 1 runs the handler now, which frees the array and the message.
    pthread_cleanup_pop(1);
    return rc;
}

void imc_init_srs(imc_srs_t *srs) {
    *srs = imc_srs_t{};
    imc_list_init(&srs->srs_pending);
    imc_list_init(&srs->srs_ready);
}

// Frees the entries that were read or being read but not handed out; those handed out belong to
// whoever received them. All counters go back to 0, so the state matches an empty one again.
void imc_clean_srs(imc_srs_t *srs) {
    for (imc_link *head : {&srs->srs_pending, &srs->srs_ready})
        while (imc_link *l = imc_list_first(head)) {
            imc_list_remove(l);
            imc_free_pmsg_rsp(IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_prime_link));
        }
    free(srs->srs_pieces);
    srs->srs_pieces = nullptr;
    srs->srs_pieces_cap = 0;
    srs->srs_rsp_cnt = srs->srs_read_cnt = srs->srs_out_cnt = 0;
    srs->srs_cur = 0;
    srs->srs_pending_pieces = 0;
    srs->srs_pending_bytes = 0;
}

// Returns as soon as at least one piece is complete, and not when all are. The three in-out
// arguments then describe what is still to be read, so the caller can go on with them. They are
// updated on failure as well.
int imc_readv(int sock, struct iovec **pieces, int *count, size_t *bytes, cu_error_t **err) {
    if (!pieces || !count || !bytes || !*pieces || *count < 1 || *bytes == 0)
        return imc_pkg_error(err, IMC_HERE, IMC_E_INTERNAL);
    struct iovec *iov = *pieces;
    int n = *count;
    size_t missing = *bytes;
    int rc = 0;
    bool completed = false;
    while (!completed && rc == 0) {
        test_cancel();
        trace_pieces(705, sock, iov, n);
        ssize_t got = imc_sys_readv(sock, iov, n);
        if (got < 0) {
            int e = errno;
            if (e == EINTR) {
                trace_sock(706, sock);
                continue;
            }
            if (lost_on_read(e)) {
                trace_sock(707, sock);
                rc = IMC_RDWR_LOST;
                break;
            }
            trace_sock_val(708, sock, e);
            rc = imc_pkg_error(err, IMC_HERE, IMC_E_INTERNAL);
            break;
        }
        // A read of 0 bytes is the end of the stream: the other side has closed, which is handled
        // as a lost connection.
        if (got == 0) {
            trace_sock(707, sock);
            rc = IMC_RDWR_LOST;
            break;
        }
        trace_sock_val(709, sock, (long)got);
        if ((size_t)got > missing) {
            rc = imc_pkg_error(err, IMC_HERE, IMC_E_INTERNAL);
            break;
        }
        missing -= (size_t)got;
        size_t left = (size_t)got;
        // Passes the pieces that are now full. If none is, completed stays false and the outer
        // loop reads again.
        while (n > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            iov++;
            n--;
            completed = true;
        }
        // A piece read in part keeps its unread end: of pieces with 8 and 24 bytes, a read of 20
        // completes the first and leaves 12 bytes of the second.
        if (n > 0 && left > 0) {
            iov->iov_base = static_cast<char *>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
        // Bytes and pieces must run out together, or the total did not match the lengths.
        if ((missing == 0) != (n == 0)) rc = imc_pkg_error(err, IMC_HERE, IMC_E_INTERNAL);
    }
    *pieces = iov;
    *count = n;
    *bytes = missing;
    return rc;
}

namespace {

struct rsplens_ctx {
    void *hdr;
    uint32_t *lens;
};

// Frees the length array if the thread is cancelled while the offsets are still being read.
void rsplens_cleanup(void *arg) {
    auto *c = static_cast<rsplens_ctx *>(arg);
    free(c->hdr);
    free(c->lens);
}

// Reads exactly len bytes into buf.
int read_full(int sock, void *buf, size_t len, cu_error_t **err) {
    // len must not be 0, because imc_readv refuses an empty request.
    struct iovec one = {buf, len};
    struct iovec *p = &one;
    int n = 1;
    size_t bytes = len;
    int rc = 0;
    while (rc == 0 && n > 0) rc = imc_readv(sock, &p, &n, &bytes, err);
    return rc;
}

}  // namespace

// Reads a message header and returns the length of each item; the items stay in the socket. On
// success the caller owns the array, and on failure nothing is returned through the pointers.
int imc_read_pmsg_rsplens(int sock, uint32_t **lengths, uint32_t *count, int *convert,
                          cu_error_t **err) {
    // The message header is read on the stack: only the lengths outlive the call.
    uint8_t header[32];
    uint8_t *buf = header;
    rsplens_ctx ctx{nullptr, nullptr};
    int rc = 0;
    uint32_t n = 0;
    int cnv = 0;
    pthread_cleanup_push(rsplens_cleanup, &ctx);
    // Split so that imc_readv can return after the first 8 bytes. These are checked before the
    // code waits for the other 24, which might never come from a peer that speaks something else.
    struct iovec two[2] = {{buf, 8}, {buf + 8, 24}};
    struct iovec *p = two;
    int pieces = 2;
    size_t bytes = 32;
    rc = imc_readv(sock, &p, &pieces, &bytes, err);
    if (rc == 0) {
        if (pv_pmsg_cnv_required_1(reinterpret_cast<pv_pmsg_header_t *>(buf), &cnv) != 0 ||
            load32(buf) < 32)
            rc = imc_pkg_error(err, IMC_HERE, IMC_E_INTERNAL);
    }
    while (rc == 0 && pieces > 0) rc = imc_readv(sock, &p, &pieces, &bytes, err);
    auto *h = reinterpret_cast<hubcp_msg_hdr_t *>(buf);
    // Converts the first 32 bytes including the first offset, which is why just n - 1 offsets
    // remain to be converted further down.
    if (rc == 0 && cnv && pv_pmsg_convert_hubcp_hdr_1(buf, 1) != 0)
        rc = imc_pkg_error(err, IMC_HERE, IMC_E_INTERNAL);
    if (rc == 0) {
        if (h->hubcp_hdr_length < 32 || h->hubcp_hdr_length > h->hubcp_length ||
            h->hubcp_version != HUBCP_VERSION || h->hubcp_proto_type != HUBCP_PROTO_TYPE ||
            h->hubcp_magic != HUBCP_MAGIC || h->hubcp_kind != HUBCP_KIND_RESPONSES ||
            h->hubcp_item_count == 0)
            rc = imc_pkg_error(err, IMC_HERE, IMC_E_INTERNAL);
    }
    if (rc == 0) {
        if (proto_at(1) || proto_at(8))
            trace_data(680, &sock, (int)sizeof(sock), &buf, (int)sizeof(buf), buf, 32);
        n = h->hubcp_item_count;
        // The offset of the first item is the last word of the 32 bytes read so far.
        uint32_t first = load32(buf + 28);
        if (h->hubcp_hdr_length == 32) {
            // A 32-byte header has space for a single offset. The order of the tests matters:
            // first must not exceed the total before the unsigned subtraction is done.
            if (n != 1 || first > h->hubcp_length || h->hubcp_length - first == 0) {
                rc = imc_pkg_error(err, IMC_HERE, IMC_E_INTERNAL);
            } else if (!(ctx.lens = static_cast<uint32_t *>(malloc(sizeof(uint32_t))))) {
                rc = imc_pkg_error(err, IMC_HERE, IMC_E_NOMEM_UNUSABLE);
            } else {
                ctx.lens[0] = h->hubcp_length - first;
            }
        } else if (h->hubcp_hdr_length < 28u + 4u * (uint64_t)n) {
            rc = imc_pkg_error(err, IMC_HERE, IMC_E_INTERNAL);
        } else {
            // Room for the first offset in front and the total length behind.
            size_t rest = h->hubcp_hdr_length - 32;
            // With 3 items and a 40-byte header, rest is 8 and 4 words are allocated: the two
            // offsets read go into slots 1 and 2, the first offset into 0 and the total length
            // into 3. The check on the header length above makes sure that slot n exists.
            size_t words = rest / 4 + 2;
            ctx.lens = static_cast<uint32_t *>(malloc(words * sizeof(uint32_t)));
            if (!ctx.lens) rc = imc_pkg_error(err, IMC_HERE, IMC_E_NOMEM_UNUSABLE);
            // Can be cancelled, and ctx.lens is freed by the handler in that case.
            if (rc == 0 && rest > 0) rc = read_full(sock, ctx.lens + 1, rest, err);
            if (rc == 0) {
                if (proto_at(8))
                    trace_data(681, &sock, (int)sizeof(sock), &buf, (int)sizeof(buf), ctx.lens + 1,
                               (int)rest);
                if (cnv) pv_pmsg_convert_hubcp_offsets_1(ctx.lens + 1, (int)(n - 1));
                ctx.lens[0] = first;
                // Stored after the read, since a header longer than its offsets need has put other
                // bytes into this slot.
                ctx.lens[n] = h->hubcp_length;
                // Items follow one another from the header on: each length is
                // the next offset minus its own, and none may be 0 or negative.
                if (first != h->hubcp_hdr_length) rc = imc_pkg_error(err, IMC_HERE, IMC_E_INTERNAL);
                // Works in place because slot i + 1 still holds an offset when slot i is replaced.
                // Offsets 40, 100 and 180 with a total of 240 become lengths 60, 80 and 60.
                for (uint32_t i = 0; rc == 0 && i < n; i++) {
                    if (ctx.lens[i + 1] <= ctx.lens[i])
                        rc = imc_pkg_error(err, IMC_HERE, IMC_E_INTERNAL);
                    else
                        ctx.lens[i] = ctx.lens[i + 1] - ctx.lens[i];
                }
            }
        }
    }
    // Nothing below can be cancelled, so the array is now freed by hand on failure or given to the
    // caller.
    pthread_cleanup_pop(0);
    if (rc != 0) {
        free(ctx.lens);
        return rc;
    }
    *lengths = ctx.lens;
    *count = n;
    *convert = cnv;
    return 0;
}

namespace {

// Removes the oldest ready entry and gives it to the caller, who must free or queue it.
int hand_out(imc_srs_t *srs, imc_pmsg_rsp_t **entry, cu_error_t **err) {
    imc_link *l = imc_list_first(&srs->srs_ready);
    if (!l) return imc_pkg_error(err, IMC_HERE, IMC_E_INTERNAL);
    imc_list_remove(l);
    srs->srs_out_cnt++;
    *entry = IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_prime_link);
    return 0;
}

// Checks, converts and labels one completely read item.
int finish_item(int sock, imc_srs_t *srs, uint32_t len, cu_error_t **err) {
    imc_link *l = imc_list_first(&srs->srs_pending);
    if (!l) return imc_pkg_error(err, IMC_HERE, IMC_E_INTERNAL);
    imc_list_remove(l);
    // Moved before the checks, so that an entry that fails them is still on a list and gets freed
    // by imc_clean_srs.
    imc_list_append(&srs->srs_ready, l);
    auto *e = IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_prime_link);
    // The header fields read below exist only if the item is at least this long.
    if (len < HUBCP_MIN_RSP_LEN) return imc_pkg_error(err, IMC_HERE, IMC_E_INTERNAL);
    hubcp_rsp_hdr_t *r = e->prl_rsp;
    // The response's own length must match before the converter trusts it
    // to bound what it touches.
    uint32_t own = load32(r);
    if (srs->srs_convert) own = __builtin_bswap32(own);
    if (own != len) return imc_pkg_error(err, IMC_HERE, IMC_E_INTERNAL);
    if (srs->srs_convert && pv_pmsg_convert_hubcp_response_1(r) != 0)
        return imc_pkg_error(err, IMC_HERE, IMC_E_INTERNAL);
    // Checked once more on the converted header, because the later code goes by this field.
    if (r->hubcp_rsp_length != len) return imc_pkg_error(err, IMC_HERE, IMC_E_INTERNAL);
    if (proto_at(1))
        trace_data(682, &sock, (int)sizeof(sock), &r, (int)sizeof(r), r, 56);
    else if (proto_at(8))
        trace_data(683, &sock, (int)sizeof(sock), &r, (int)sizeof(r), r,
                   (int)imc_traced_rsp_bytes(r));
    // An event is filed under its registration id and a response under its command id. Both end up
    // in prl_id, so the flag is needed to know which table to search.
    if (r->hubcp_rsp_word & HUBCP_CMD_FLAG_EVENT) {
        e->prl_flags |= IMC_PRL_EVENT;
        e->prl_id = r->hubcp_reg_id;
        if (!(r->hubcp_rsp_word & HUBCP_CMD_FLAG_EVENT_KINDS))
            return imc_pkg_error(err, IMC_HERE, IMC_E_INTERNAL);
    } else {
        e->prl_id = r->hubcp_cmd_id;
    }
    return 0;
}

}  // namespace

// Returns one entry per call. It first serves entries that are already read, then continues a
// batch under way, and starts a new batch or a new message only when it must. The counters keep
// the order handed out <= read <= items in the message, which the first test enforces.
int imc_read_pmsg_rsp(int sock, imc_srs_t *srs, imc_pmsg_rsp_t **entry, cu_error_t **err) {
    if (srs->srs_pending_pieces < 0 || srs->srs_out_cnt > srs->srs_read_cnt ||
        srs->srs_read_cnt > srs->srs_rsp_cnt)
        return imc_pkg_error(err, IMC_HERE, IMC_E_INTERNAL);
    // The whole message has been handed out, so the counters start again for the next one. The
    // piece array stays for reuse.
    if (srs->srs_rsp_cnt > 0 && srs->srs_out_cnt == srs->srs_rsp_cnt) {
        srs->srs_rsp_cnt = srs->srs_read_cnt = srs->srs_out_cnt = 0;
        srs->srs_cur = 0;
    }
    // No I/O on this path. The reader depends on that when it calls with ses_mutex held.
    if (srs->srs_out_cnt < srs->srs_read_cnt) return hand_out(srs, entry, err);
    if (srs->srs_rsp_cnt == 0) {
        uint32_t *lens = nullptr;
        uint32_t n = 0;
        int rc = imc_read_pmsg_rsplens(sock, &lens, &n, &srs->srs_convert, err);
        if (rc != 0) return rc;
        // The piece array is kept from message to message and grows when
        // a message has more items than any before.
        if (n > srs->srs_pieces_cap) {
            // The old entries are of no more use, so the array is replaced and not copied. The
            // capacity is 0 in between, which keeps the state consistent if the allocation fails.
            free(srs->srs_pieces);
            srs->srs_pieces_cap = 0;
            srs->srs_pieces = static_cast<struct iovec *>(calloc(n, sizeof(struct iovec)));
            if (!srs->srs_pieces) {
                free(lens);
                return imc_pkg_error(err, IMC_HERE, IMC_E_NOMEM_UNUSABLE);
            }
            srs->srs_pieces_cap = n;
        } else {
            memset(srs->srs_pieces, 0, n * sizeof(struct iovec));
        }
        for (uint32_t i = 0; i < n; i++) srs->srs_pieces[i].iov_len = lens[i];
        free(lens);
        // Set only after the array is complete, as a count above 0 means that a message is under
        // way.
        srs->srs_rsp_cnt = n;
        srs->srs_cur = 0;
    }
    // The last batch is finished, so the next one is formed from the items that follow.
    if (srs->srs_pending_pieces == 0) {
        if (srs->srs_cur != srs->srs_read_cnt) return imc_pkg_error(err, IMC_HERE, IMC_E_INTERNAL);
        srs->srs_pending_bytes = 0;
        for (uint32_t i = srs->srs_cur;
             srs->srs_pending_pieces < IMC_MAX_PIECES && i < srs->srs_rsp_cnt; i++) {
            size_t len = srs->srs_pieces[i].iov_len;
            // As in the writer, the first item of a batch is taken whatever its size, so an item
            // over the limit is read alone.
            if (srs->srs_pending_pieces > 0 && srs->srs_pending_bytes + len > IMC_MAX_IO_BYTES)
                break;
            // The entry and its response in one block: the reader makes
            // one block per response.
            imc_pmsg_rsp_t *e = imc_new_inline_pmsg_rsp(len);
            if (!e) return imc_pkg_error(err, IMC_HERE, IMC_E_NOMEM_UNUSABLE);
            // Pending entries stand in the same order as their pieces, and finish_item relies on
            // that when it takes the first one.
            imc_list_append(&srs->srs_pending, &e->prl_prime_link);
            srs->srs_pieces[i].iov_base = e->prl_rsp;
            srs->srs_pending_pieces++;
            srs->srs_pending_bytes += len;
        }
    }
    struct iovec *p = srs->srs_pieces + srs->srs_cur;
    int pieces = srs->srs_pending_pieces;
    size_t bytes = srs->srs_pending_bytes;
    // Lengths of the pieces that are about to complete, before readv moves them.
    uint32_t before = srs->srs_cur;
    int rc = imc_readv(sock, &p, &pieces, &bytes, err);
    // imc_readv moves p by one for each piece completed, so the difference is the number of items
    // that are now whole.
    uint32_t done = (uint32_t)(p - (srs->srs_pieces + before));
    // The progress is stored before rc is looked at, so that the state matches the array even
    // after a failure.
    srs->srs_cur = before + done;
    srs->srs_pending_pieces = pieces;
    srs->srs_pending_bytes = bytes;
    if (rc != 0) return rc;
    if (done == 0) return imc_pkg_error(err, IMC_HERE, IMC_E_INTERNAL);
    srs->srs_read_cnt += done;
    for (uint32_t i = before; i < before + done; i++) {
        // A piece read in part has its start advanced and its length cut, so
        // start plus length is always the end of the entry's buffer.
        auto *end =
            static_cast<uint8_t *>(srs->srs_pieces[i].iov_base) + srs->srs_pieces[i].iov_len;
        imc_link *l = imc_list_first(&srs->srs_pending);
        if (!l) return imc_pkg_error(err, IMC_HERE, IMC_E_INTERNAL);
        auto *e = IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_prime_link);
        // Recovers the full length after a split read: a 100-byte item read as 30 and 70 has its
        // start moved by 30 and 70 left, and start plus length is still byte 100.
        uint32_t len = (uint32_t)(end - reinterpret_cast<uint8_t *>(e->prl_rsp));
        if ((rc = finish_item(sock, srs, len, err)) != 0) return rc;
    }
    // Gives out the first of the completed items. The others wait on the ready list for the next
    // calls.
    return hand_out(srs, entry, err);
}

// Finds the group by the id and says where the response belongs: 1 for the session queue, 2 for
// the group's own queue, 0 when it has been consumed here. On an error the entry is freed. The
// caller holds ses_mutex.
int imc_queue_type_for_pmsg_rsp(imc_session *s, imc_pmsg_rsp_t *entry, int *type,
                                imc_cmdgrp **group, cu_error_t **err) {
    void *found = nullptr;
    if (!ih_get_elem(&s->ses_cmdgrps, HUBCP_ID_GROUP(entry->prl_id), &found)) {
        imc_free_pmsg_rsp(entry);
        return imc_pkg_error(err, IMC_HERE, IMC_E_INTERNAL);
    }
    auto *g = static_cast<imc_cmdgrp *>(found);
    pthread_mutex_lock(&g->cgp_mutex);
    if (!(g->cgp_flags & IMC_CGP_ACTIVE)) {
        pthread_mutex_unlock(&g->cgp_mutex);
        imc_free_pmsg_rsp(entry);
        return imc_pkg_error(err, IMC_HERE, IMC_E_INTERNAL);
    }
    // The sender that waited has given up, so no thread will come for the response. The group's
    // handler gets it directly, or it is freed.
    if ((g->cgp_flags & IMC_CGP_WAITED) && (g->cgp_flags & IMC_CGP_ABANDONED)) {
        int old;
        // The handler runs with both mutexes held; a cancellation inside it would leave them
        // locked.
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
        if (g->cgp_rsp_handler)
            g->cgp_rsp_handler(g, entry);
        else
            imc_free_pmsg_rsp(entry);
        pthread_setcancelstate(old, nullptr);
        // Read while the lock is held. The destruction waits until after the unlock, as the mutex
        // is part of the group.
        uint32_t refs = g->cgp_refcnt;
        pthread_mutex_unlock(&g->cgp_mutex);
        if (refs == 0) imc_destroy_cmdgrp(g);
        *type = 0;
        *group = nullptr;
        return 0;
    }
    *type = (g->cgp_flags & IMC_CGP_WAITED) ? 2 : 1;
    *group = g;
    pthread_mutex_unlock(&g->cgp_mutex);
    return 0;
}

// Looks up the registration group and then the registration inside it. Events go to the session
// queue, so the type is 1, and the entry is also linked to its registration through the second
// link.
int imc_queue_type_for_pmsg_event(imc_session *s, imc_pmsg_rsp_t *entry, int *type,
                                  cu_error_t **err) {
    void *found = nullptr;
    if (!ih_get_elem(&s->ses_reggrps, HUBCP_ID_GROUP(entry->prl_id), &found)) {
        imc_free_pmsg_rsp(entry);
        return imc_pkg_error(err, IMC_HERE, IMC_E_INTERNAL);
    }
    auto *rg = static_cast<imc_reggrp *>(found);
    pthread_mutex_lock(&rg->rgp_mutex);
    void *r = nullptr;
    if (!ih_get_elem(&rg->rgp_regs, HUBCP_ID_MEMBER(entry->prl_id), &r) ||
        static_cast<imc_reg *>(r)->reg_unregistered) {
        pthread_mutex_unlock(&rg->rgp_mutex);
        imc_free_pmsg_rsp(entry);
        return imc_pkg_error(err, IMC_HERE, IMC_E_INTERNAL);
    }
    pthread_mutex_unlock(&rg->rgp_mutex);
    auto *reg = static_cast<imc_reg *>(r);
    // Done after rgp_mutex is released but still under the ses_mutex that the reader holds.
    imc_list_append(&reg->reg_events, &entry->prl_secnd_link);
    reg->reg_ses_recv_queue_event_cnt++;
    *type = 1;
    return 0;
}

namespace {

// Translates a thread's result into session flags and disposes of err in every case, by releasing
// it or handing it to the session. Result 0 leaves the flags as they are. Called with ses_mutex
// held.
void mark_failed(imc_session *s, int result, cu_error_t *err) {
    if (result == IMC_RDWR_LOST) {
        s->ses_flags |= IMC_SES_INTERRUPTED;
        if (err) cu_rel_error_1(err);
    } else if (result != 0) {
        s->ses_flags |= IMC_SES_FAILED;
        if (err)
            imc_sess_pset_error(s, IMC_HERE, err);
        else
            imc_sess_set_error(s, IMC_HERE, IMC_E_INTERNAL);
    } else if (err) {
        cu_rel_error_1(err);
    }
}

void cancel_thread(pthread_t tid) {
    trace_ctrl(788, &tid, (int)sizeof(tid));
    pthread_cancel(tid);  // a thread that has gone is accepted
    trace_ctrl(789, &tid, (int)sizeof(tid));
}

// The completion marker goes to whoever completes the group: the waiting
// sender through the group queue, else a dispatching thread.
void queue_marker(imc_session *s, imc_cmdgrp *g, bool waiter) {
    // The marker is a member of the group, so queueing it needs no memory and cannot fail. The
    // tests for being on a list keep it from being linked twice when a session is signalled again.
    imc_pmsg_rsp_t *m = &g->cgp_rsp_link;
    if (!waiter && !imc_on_list(&m->prl_prime_link)) {
        if (imc_list_empty(&s->ses_recv_queue)) pthread_cond_broadcast(&s->ses_recv_cond);
        imc_list_append(&s->ses_recv_queue, &m->prl_prime_link);
        s->ses_recv_queue_cnt++;
        // Counted like an ordinary response, so that taking it off the queue can lower the same
        // counters.
        g->cgp_ses_recv_queue_cnt++;
        s->ses_recv_queue_only_cnt++;
    }
    if (waiter && !imc_on_list(&m->prl_secnd_link)) {
        if (imc_list_empty(&g->cgp_recv_queue)) pthread_cond_broadcast(&g->cgp_cond);
        imc_list_append(&g->cgp_recv_queue, &m->prl_secnd_link);
        g->cgp_recv_queue_cnt++;
    }
}

}  // namespace

void imc_propagate_reggrp_sess_flags(imc_session *s) {
    // Ids may have gaps, so the loop walks the id range and ends once it has met as many groups as
    // the session has.
    for (uint32_t i = 0, seen = 0; seen < s->ses_reggrp_cnt && i <= IMC_ID_TABLE_MAX; i++) {
        void *found = nullptr;
        if (!ih_get_elem(&s->ses_reggrps, i, &found)) continue;
        auto *rg = static_cast<imc_reggrp *>(found);
        pthread_mutex_lock(&rg->rgp_mutex);
        // The groups carry a copy of the flags that can be read under their own mutex, without
        // ses_mutex.
        rg->rgp_ses_flags = s->ses_flags;
        pthread_mutex_unlock(&rg->rgp_mutex);
        seen++;
    }
}

// Makes sure that nobody goes on waiting for responses that will not come. Each active group gets
// a marker on the queue its owner watches, or its handler is called if the owner has gone.
void imc_signal_cmdgrp_recv_queues(imc_session *s) {
    // Completing an abandoned group unlinks it: count against the groups
    // there were at the start, not those left.
    uint32_t total = s->ses_cmdgrp_cnt;
    for (uint32_t i = 0, seen = 0; seen < total && i <= IMC_ID_TABLE_MAX; i++) {
        void *found = nullptr;
        if (!ih_get_elem(&s->ses_cmdgrps, i, &found)) continue;
        seen++;
        auto *g = static_cast<imc_cmdgrp *>(found);
        pthread_mutex_lock(&g->cgp_mutex);
        // The flags and the error are stored before the waiter is woken, so it finds the reason
        // when it looks.
        g->cgp_ses_flags = s->ses_flags;
        imc_sess_dup_error(s, g);
        bool destroy = false;
        if (g->cgp_flags & IMC_CGP_ACTIVE) {
            bool waited = g->cgp_flags & IMC_CGP_WAITED;
            bool abandoned = g->cgp_flags & IMC_CGP_ABANDONED;
            if (!waited) {
                queue_marker(s, g, false);
            } else if (!abandoned) {
                queue_marker(s, g, true);
            } else {
                int old;
                pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
                // The null entry tells the handler that no response will arrive.
                if (g->cgp_rsp_handler) g->cgp_rsp_handler(g, nullptr);
                pthread_setcancelstate(old, nullptr);
                destroy = g->cgp_refcnt == 0;
            }
        }
        pthread_mutex_unlock(&g->cgp_mutex);
        // After the unlock, because destroying the group also ends its mutex.
        if (destroy) imc_destroy_cmdgrp(g);
    }
}

// The reader's last report on the session. When the flags are clear, neither thread has failed and
// the session has not been ended, so there is nobody to notify.
void imc_cancel_writer_and_signal_recv_queues(imc_session *s, int result, cu_error_t *err) {
    pthread_mutex_lock(&s->ses_mutex);
    mark_failed(s, result, err);
    if (s->ses_flags == 0) {
        pthread_mutex_unlock(&s->ses_mutex);
        return;
    }
    // The state changes together with the cancellation, so a later pass does not treat the writer
    // as still running.
    if (s->ses_writer_state == IMC_THREAD_RUNNING) {
        cancel_thread(s->ses_writer);
        s->ses_writer_state = IMC_THREAD_CANCELLED;
    }
    // Both walks copy ses_flags and so must follow mark_failed.
    imc_propagate_reggrp_sess_flags(s);
    imc_signal_cmdgrp_recv_queues(s);
    // Wakes all dispatching threads, even if no marker was queued, so that they see the flags.
    pthread_cond_broadcast(&s->ses_recv_cond);
    if (imc_ses_pipe_rule_holds(s)) imc_ses_pipe_ready(s);
    pthread_mutex_unlock(&s->ses_mutex);
}

// The writer's counterpart does not signal the queues itself. It marks the session and cancels the
// reader, whose cleanup finds the flags set and does the signalling. The flags must therefore be
// set before the cancellation.
void imc_cancel_reader_to_signal_recv_queues(imc_session *s, int result, cu_error_t *err) {
    pthread_mutex_lock(&s->ses_mutex);
    mark_failed(s, result, err);
    if (s->ses_reader_state == IMC_THREAD_RUNNING) {
        cancel_thread(s->ses_reader);
        s->ses_reader_state = IMC_THREAD_CANCELLED;
    }
    pthread_mutex_unlock(&s->ses_mutex);
}

// The last session call of each thread: it records the end, wakes those waiting for it and gives
// back the references taken in start_thread. The caller must not touch the session afterwards.
void imc_session_disassociate(imc_session *s, bool reader) {
    pthread_mutex_lock(&s->ses_mutex);
    if (reader)
        s->ses_reader_state = IMC_THREAD_ENDED;
    else
        s->ses_writer_state = IMC_THREAD_ENDED;
    pthread_cond_broadcast(&s->ses_thread_cond);
    // With the reader gone and no thread dispatching or waiting, nobody else is left to complete
    // the active groups of an ended session.
    if (reader && s->ses_dispatching_thread_cnt == 0 && s->ses_waiting_thread_cnt == 0 &&
        (s->ses_flags & IMC_SES_ENDED))
        imc_unlink_destroy_sess_active_cmdgrps(s);
    int sock = -1;
    // The socket stays open until both threads have let go of it, so neither can use a descriptor
    // number that has been given to something else.
    if (--s->ses_comm_refcnt == 0) {
        sock = s->ses_socket;
        s->ses_socket = -1;
    }
    bool last = --s->ses_refcnt == 0;
    if (last) imc_unlink_destroy_sess_reggrps(s);
    pthread_mutex_unlock(&s->ses_mutex);
    // Both steps work after the unlock: closing may take time, and destroying the session destroys
    // the mutex too.
    if (sock >= 0) close(sock);
    if (last) imc_destroy_sess(s);
}

// The first request goes to running threads; a repeated one goes to threads that were cancelled
// but have not ended yet. Needs ses_mutex, as it reads and sets the states.
void imc_session_request_cancel_rdwr_threads(imc_session *s, bool first) {
    int want = first ? IMC_THREAD_RUNNING : IMC_THREAD_CANCELLED;
    if (s->ses_reader_state == want) {
        cancel_thread(s->ses_reader);
        s->ses_reader_state = IMC_THREAD_CANCELLED;
    }
    if (s->ses_writer_state == want) {
        cancel_thread(s->ses_writer);
        s->ses_writer_state = IMC_THREAD_CANCELLED;
    }
}

void imc_session_cancel_rdwr_threads(imc_session *s) {
    imc_session_request_cancel_rdwr_threads(s, true);
}

// Cancels the threads and waits for them in up to four rounds of 50 ms, about 200 ms in all,
// repeating the request after each of the first three. The caller holds ses_mutex, which the wait
// releases so that the threads can finish.
void imc_session_cancel_wait_rdwr_threads(imc_session *s) {
    imc_session_request_cancel_rdwr_threads(s, true);
    int old;
    // The timed wait is a cancellation point; being cancelled there would leave the extra
    // reference behind.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    // Keeps the session alive while the mutex is released, when both threads may drop their
    // references.
    s->ses_refcnt++;
    trace_ctrl(794, nullptr, 0);
    int timeouts = 0;
    int rc = 0;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct timespec deadline = imc_deadline_after(now, 50000000L);
    while (s->ses_reader_state == IMC_THREAD_CANCELLED ||
           s->ses_writer_state == IMC_THREAD_CANCELLED) {
        // A wakeup before the deadline just tests the states again with the same deadline, so it
        // does not prolong the round.
        rc = pthread_cond_timedwait(&s->ses_thread_cond, &s->ses_mutex, &deadline);
        if (rc == ETIMEDOUT) {
            if (++timeouts >= 4) break;
            imc_session_request_cancel_rdwr_threads(s, false);
            clock_gettime(CLOCK_REALTIME, &now);
            deadline = imc_deadline_after(now, 50000000L);
        }
    }
    trace_ctrl(795, &rc, (int)sizeof(rc));
    s->ses_refcnt--;
    if ((s->ses_reader_state == IMC_THREAD_CANCELLED ||
         s->ses_writer_state == IMC_THREAD_CANCELLED) &&
        s->ses_socket >= 0) {
        // Blocked reads and writes return once the socket is shut down.
        if (imc_tr_any(IMC_TR_COMMPATH))
            tr_record_data_1(IMC_TRACE_COMPONENT, 796, 1, &s->ses_socket, (int)sizeof(int));
        // Does not close the descriptor. That is left to the last thread in
        // imc_session_disassociate.
        int r = shutdown(s->ses_socket, SHUT_RDWR);
        if (imc_tr_any(IMC_TR_COMMPATH))
            tr_record_data_1(IMC_TRACE_COMPONENT, 797, 2, &s->ses_socket, (int)sizeof(int), &r,
                             (int)sizeof(r));
    }
    pthread_setcancelstate(old, nullptr);
}

// On entry count is the room in ids, on return the number filled in. The ids are copied so that
// the caller can join the threads later without the session.
void imc_session_identify_rdwr_threads(imc_session *s, int min_state, pthread_t *ids, int *count) {
    int n = 0;
    if (n < *count && s->ses_reader_state >= min_state) ids[n++] = s->ses_reader;
    if (n < *count && s->ses_writer_state >= min_state) ids[n++] = s->ses_writer;
    *count = n;
}

// Must be called without ses_mutex, because the threads need it in imc_session_disassociate before
// they can end.
void imc_session_join_rdwr_threads(const pthread_t *ids, int count) {
    int old;
    // pthread_join is a cancellation point, and being cancelled in it would leave threads that
    // nobody joins.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    for (int i = 0; i < count; i++) {
        trace_ctrl(792, &ids[i], (int)sizeof(ids[i]));
        pthread_join(ids[i], nullptr);
        trace_ctrl(793, &ids[i], (int)sizeof(ids[i]));
    }
    pthread_setcancelstate(old, nullptr);
}
