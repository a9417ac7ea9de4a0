// The security thread and its two queues.
#include "clients/secthread.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <pv/hubcp_format.h>
#include <pv/sec.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "clients/ced.h"

// Moves security library calls off the main loop by passing heap-allocated requests to one
// detached thread and taking back responses, each queue under its own mutex. A request goes from a
// dsec_ call through srcb to dsec_dispatch, whose process_ routine posts a response on spcb; a
// word in a pipe then brings dsec_get_response to apply it to the session. Sessions are named by
// lcid and sequence, not by pointer, so an answer may outlive its session. A security context has
// one holder at a time: the session between exchanges, the request or response while one is out.
// dsec_enable_security has to come first, as it makes the thread and queues the request that sets
// server_token.
const char unauthent_id[10] = "UNAUTHENT";

namespace {

// The sanitizers' frames are several times larger than the plain build's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStack = kSecThreadStack * 8;
#else
constexpr size_t kStack = kSecThreadStack;
#endif

constexpr pv_uint32_t kFlagsUnix = 0x11000000;  // socket type bit and do-not-bind bit
constexpr pv_uint32_t kFlagsTcp = 0x12000000;

// One block holds the head and both byte strings, so a single free releases it. The thread frees
// it after the process_ routine returns, which lets those routines point buffers straight into
// data without copying.
struct sec_request {
    sec_request *next;
    pv_uint32_t kind;
    pv_uint32_t lcid, sequence;
    void *context;
    pv_uint32_t token;
    pv_int32_t socket;  // the security thread's own duplicate, closed after the request
    pv_uint32_t tcp;
    pv_uint32_t methods_length;  // the reconciled list first, then the client's data
    pv_uint32_t length;
    unsigned char data[];
};

// Owned by the main thread once queued. identity is a separate heap string, or null, that
// dsec_get_response frees; context is set only when an authentication needs another round, and is
// null in every other response.
struct sec_response {
    sec_response *next;
    pv_uint32_t kind;
    pv_uint32_t lcid, sequence;
    void *context;
    pv_uint32_t token;
    char *identity;
    pv_uint32_t error_id;
    pv_uint32_t status;
    char routine[64];
    pv_uint32_t length;
    unsigned char data[];
};

// head and tail are both null when the queue is empty, and whoever takes the last entry must clear
// tail too, or append would link the next entry to freed memory. The condition variable has no
// static initializer: make_sec_thread sets it up.
struct {
    sec_request *head, *tail;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond;
} srcb;

// pfds[0] is the end the main loop watches, pfds[1] the end the security thread writes. Both stay
// -1 until make_sec_thread creates the pipe.
struct {
    sec_response *head, *tail;
    int pfds[2] = {-1, -1};
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
} spcb;

// Goes up by one with each word written to the pipe. The reader throws the words away, so only
// their arrival matters, not their value.
pv_uint32_t wakeup_seqno;  // security thread only
sec_token_t server_token;  // security thread only
bool thread_made;          // main thread only
// Counted up by the security thread and read by the main thread, hence atomic. Together with
// requests_queued it gives the number outstanding without taking a mutex.
std::atomic<pv_uint32_t> requests_done;
pv_uint32_t requests_queued;  // main thread only
bool held;                    // tests: the thread takes no request (under srcb.mutex)

bool sec_traced() { return trc_on(TRC_SEC); }

void lock(pthread_mutex_t *m) {
    if (int rc = pthread_mutex_lock(m); rc != 0)
        log_syscall_exit(HUBD_WHERE, "pthread_mutex_lock", rc);
}
void unlock(pthread_mutex_t *m) {
    if (int rc = pthread_mutex_unlock(m); rc != 0)
        log_syscall_exit(HUBD_WHERE, "pthread_mutex_unlock", rc);
}

// Appends r to a queue held by its mutex; true when it was empty.
template <class T>
bool append(T **head, T **tail, T *r) {
    bool was_empty = *head == nullptr;
    if (*tail != nullptr)
        (*tail)->next = r;
    else
        *head = r;
    *tail = r;
    return was_empty;
}

// Takes ownership of r. Signalling only on the step from empty to non-empty is enough because
// there is one consumer, and it looks at head again before each wait.
void enqueue_request(sec_request *r) {
    ++requests_queued;
    lock(&srcb.mutex);
    bool was_empty = append(&srcb.head, &srcb.tail, r);
    count_up(DC_ENQ_SEC_REQUEST);
    if (was_empty) {
        count_up(DC_WAKE_SEC_THREAD);
        if (int rc = pthread_cond_signal(&srcb.cond); rc != 0)
            log_syscall_exit(HUBD_WHERE, "pthread_cond_signal", rc);
    }
    unlock(&srcb.mutex);
}

// Copies both byte strings, so the caller's buffers may go once this returns. Without a connection
// (enable, end context) lcid, sequence and tcp stay 0 from the cleared allocation; context stays
// null until the caller sets it.
sec_request *new_request(pv_uint32_t kind, lccb *c, pv_uint32_t token, const void *methods,
                         pv_uint32_t methods_length, const void *data, pv_uint32_t length) {
    auto *r = static_cast<sec_request *>(
        hubd_malloc_clear(sizeof(sec_request) + methods_length + length));
    r->kind = kind;
    r->token = token;
    // Zero is a valid descriptor, so the cleared value would make the dispatcher close descriptor
    // 0 after the request.
    r->socket = -1;
    if (c != nullptr) {
        r->lcid = c->lcid;
        r->sequence = c->sequence;
        r->tcp = (c->flags & LCCB_TCP) != 0 ? 1 : 0;
    }
    r->methods_length = methods_length;
    r->length = length;
    if (methods_length > 0) std::memcpy(r->data, methods, methods_length);
    if (length > 0) std::memcpy(r->data + methods_length, data, length);
    return r;
}

// Copies the reply bytes, so the caller still releases its own buffer, but takes over identity and
// context as they are. q may be null, as for the enable answer, which belongs to no session.
void enqueue_response(pv_uint32_t kind, const sec_request *q, void *context, char *identity,
                      const sec_buffer_desc *reply, pv_uint32_t error_id, pv_uint32_t status,
                      const char *routine) {
    // A missing, empty or negative-length reply becomes length 0, so the signed length never turns
    // into a huge unsigned size.
    pv_uint32_t length = reply != nullptr && reply->value != nullptr && reply->length > 0
                             ? static_cast<pv_uint32_t>(reply->length)
                             : 0;
    auto *r = static_cast<sec_response *>(hubd_malloc_clear(sizeof(sec_response) + length));
    r->kind = kind;
    if (q != nullptr) {
        r->lcid = q->lcid;
        r->sequence = q->sequence;
        r->token = q->token;
    }
    r->context = context;
    r->identity = identity;
    r->error_id = error_id;
    r->status = status;
    if (routine != nullptr) std::snprintf(r->routine, sizeof r->routine, "%s", routine);
    r->length = length;
    if (length > 0) std::memcpy(r->data, reply->value, length);

    lock(&spcb.mutex);
    bool was_empty = append(&spcb.head, &spcb.tail, r);
    count_up(DC_ENQ_SEC_RESPONSE);
    unlock(&spcb.mutex);
    // One word is written per step from empty to non-empty, not per response, so a slow main loop
    // can't fill the pipe with a word for each answer. The write comes after the unlock, so a
    // write that blocks would not hold up the main thread at the mutex.
    if (was_empty) {
        count_up(DC_WAKE_MAIN_THREAD);
        pv_uint32_t word = wakeup_seqno++;
        ssize_t n = write(spcb.pfds[1], &word, sizeof word);
        hubd_assert(n == static_cast<ssize_t>(sizeof word), n, errno, "security wake-up write");
    }
}

// Failure here stops at an assertion instead of being reported in a response: without server_token
// no later request could be served. A second enable request trips the first assertion.
void process_enable_security() {
    hubd_assert(server_token == nullptr, 0, 0, "security enabled twice");
    sec_status_desc st{};
    int rc = sec_start(&st, 0, &server_token);
    hubd_assert(rc == 0, rc, st.maj_stat, "sec_start");
    rc = sec_login_as_service(&st, "hub", server_token);
    hubd_assert(rc == 0, rc, st.maj_stat, "sec_login_as_service");
    enqueue_response(SEC_RSP_ENABLE, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr);
}

// Runs before each reconcile and authenticate request, so the service's own identity is renewed
// for kSecIdentityLifetime ahead of the work that depends on it.
void renew_identity() {
    sec_status_desc st{};
    int rc = sec_renew_identity(&st, kSecIdentityLifetime, server_token);
    hubd_assert(rc == 0, rc, st.maj_stat, "sec_renew_identity");
}

// Sends the client's method list through the library and returns the common list, which the main
// thread keeps for the session's later dsec_auth calls. On failure the reply is withheld, and only
// the error, status and routine name go back.
void process_rec_meths(sec_request *q) {
    renew_identity();
    sec_buffer_desc list{static_cast<pv_int32_t>(q->length), q->data};
    sec_buffer_desc reply{0, nullptr};
    pv_uint32_t status = static_cast<pv_uint32_t>(sec_reconcile_auth_methods(&list, &reply));
    pv_uint32_t error = 0;
    // The 2-byte list head alone: no mechanism in common.
    if (status == 0 && reply.length <= 2) status = 8;
    if (status != 0) error = kSecRoutineFailed;
    if (sec_traced())
        tr_record_printf_1(HUBD_TRC, "sec: lcid=%u reconcile status=%u length=%d\n", q->lcid,
                           status, static_cast<int>(reply.length));
    enqueue_response(SEC_RSP_RECONCILE, q, nullptr, nullptr, error == 0 ? &reply : nullptr, error,
                     status, "sec_reconcile_auth_methods");
    sec_release_buffer(&reply);
}

// Runs one round of the token exchange. rc steers the rest: 0 means finished, 1 means the client
// must send another token, 12 means authentication failed, and other values mean a routine failed.
// routine follows the latest step, so that an error names the call that gave it.
void process_authent(sec_request *q) {
    renew_identity();
    sec_status_desc st{};
    sec_token_t ctx = q->context;
    const char *routine = "sec_setup_socket";
    int rc = 0;
    // A null context marks the first round: the context is built on the duplicated socket and
    // given the reconciled methods. Later rounds bring their context along and skip this, although
    // the request carries the methods again.
    if (ctx == nullptr) {
        rc = sec_setup_socket(server_token, q->socket, q->tcp ? kFlagsTcp : kFlagsUnix, 0, &ctx);
        if (rc == 0 && q->methods_length > 0) {
            sec_buffer_desc methods{static_cast<pv_int32_t>(q->methods_length), q->data};
            routine = "sec_set_reconciled_methods";
            rc = sec_set_reconciled_methods(ctx, &methods);
        }
    }
    sec_buffer_desc reply{0, nullptr};
    if (rc == 0) {
        // The client's token lies behind the methods in the same data block. With 6 bytes of
        // methods and a 40-byte token, the methods fill data[0..5] and the token starts at data +
        // 6.
        sec_buffer_desc in{static_cast<pv_int32_t>(q->length), q->data + q->methods_length};
        routine = "sec_receive_sec_context";
        rc = sec_receive_sec_context(&st, server_token, &in, &ctx, &reply);
        if (rc == 3) rc = 12;  // a mechanism's failure to authenticate
    }
    char *identity = nullptr;
    pv_uint32_t error = 0;
    if (rc == 0) {
        char *name = nullptr;
        int id = sec_get_client_identity(&st, ctx, &name, nullptr, nullptr);
        // A finished exchange whose client has no network identity still succeeds: rc stays 0 and
        // the session goes under the UNAUTHENT text.
        if (id == 12) {
            identity = static_cast<char *>(hubd_malloc(sizeof unauthent_id));
            std::memcpy(identity, unauthent_id, sizeof unauthent_id);
        } else if (id == 0 && name != nullptr) {
            size_t n = std::strlen(name) + 1;
            identity = static_cast<char *>(hubd_malloc(n));
            std::memcpy(identity, name, n);
        } else {
            // Only this session ends: the daemon serves the others.
            routine = "sec_get_client_identity";
            // A call that reports success but gives no name would leave rc at 0, which reads as
            // success, so an argument error stands in for it.
            rc = id != 0 ? id : SEC_S_ARGS_ERR;
            error = kSecRoutineFailed;
        }
        sec_release_name(name);
    } else if (rc == 12) {
        // A value of 1 falls past both branches and leaves error at 0, since an unfinished
        // exchange is not a failure.
        error = kSecAuthFailed;
    } else if (rc != 1) {
        error = kSecRoutineFailed;
    }
    if (sec_traced())
        tr_record_printf_1(HUBD_TRC, "sec: lcid=%u authenticate %s=%d identity=%s\n", q->lcid,
                           routine, rc, identity != nullptr ? identity : "-");
    // The context travels back only when another round is needed. The reply goes along even on an
    // error, so that a token made by the failing mechanism can still reach the client.
    enqueue_response(SEC_RSP_AUTHENT, q, rc == 1 ? ctx : nullptr, identity, &reply, error,
                     static_cast<pv_uint32_t>(rc), routine);
    // After rc 1 the context must live on, because the response just queued refers to it. After
    // any other result it ends here, which is why the main thread must not end it again.
    if (rc == 1 || ctx == nullptr) {
        sec_release_buffer(&reply);
    } else {
        int end = sec_end_context(&st, ctx, &reply);
        hubd_assert(end == 0, end, st.maj_stat, "sec_end_context");
    }
}

void process_end_context(sec_request *q) {
    sec_status_desc st{};
    int rc = sec_end_context(&st, q->context, nullptr);
    if (sec_traced())
        tr_record_printf_1(HUBD_TRC, "sec: context of lcid=%u ended (%d)\n", q->lcid, rc);
}

// Serves requests one at a time in queue order, so a slow mechanism delays later requests but not
// the select loop. It never returns.
void *dsec_dispatch(void *) {
    sigset_t blocked;
    sigemptyset(&blocked);
    // With these blocked here, a signal sent to the process is handled by a thread that leaves it
    // unblocked, not in the middle of a security call.
    for (int s : {SIGALRM, SIGTERM, SIGCHLD, SIGPIPE, SIGHUP, SIGINT}) sigaddset(&blocked, s);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    for (;;) {
        lock(&srcb.mutex);
        // Loops because a wait may return without a signal, and because a wake-up while held is
        // set must not release a request.
        while (srcb.head == nullptr || held)
            if (int rc = pthread_cond_wait(&srcb.cond, &srcb.mutex); rc != 0)
                log_syscall_exit(HUBD_WHERE, "pthread_cond_wait", rc);
        sec_request *q = srcb.head;
        srcb.head = q->next;
        if (srcb.head == nullptr) srcb.tail = nullptr;
        count_up(DC_DEQ_SEC_REQUEST);
        unlock(&srcb.mutex);
        switch (q->kind) {
            case SEC_REQ_ENABLE:
                process_enable_security();
                break;
            case SEC_REQ_RECONCILE:
                process_rec_meths(q);
                break;
            case SEC_REQ_AUTHENT:
                process_authent(q);
                break;
            case SEC_REQ_END_CONTEXT:
                process_end_context(q);
                break;
            default:
                log_assert(HUBD_WHERE, q->kind, 0, "security request kind");
        }
        if (q->socket >= 0) close(q->socket);
        std::free(q);
        // Counted last, after the descriptor is closed and the request freed. Anyone who sees the
        // new count also sees the response already queued, and dsec_pending still includes a
        // request being worked on.
        requests_done.fetch_add(1, std::memory_order_release);
    }
}

// The pipe, its loop registration and the condition variable must all be ready before
// pthread_create, because the new thread may use them at once.
void make_sec_thread() {
    if (pipe(spcb.pfds) != 0) log_syscall_exit(HUBD_WHERE, "pipe", errno);
    // The loop waits with select, which can watch only descriptors below a fixed limit.
    hubd_assert(spcb.pfds[0] < kMaxFd, spcb.pfds[0], 0, "security pipe descriptor");
    // dsec_get_response reads until the pipe is empty; on a blocking descriptor its last read
    // would stall the main loop.
    if (fcntl(spcb.pfds[0], F_SETFL, O_NONBLOCK) != 0) log_syscall_exit(HUBD_WHERE, "fcntl", errno);
    set_read_select(spcb.pfds[0], dsec_get_response, 0);
    if (int rc = pthread_cond_init(&srcb.cond, nullptr); rc != 0)
        log_syscall_exit(HUBD_WHERE, "pthread_cond_init", rc);
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0)
        log_syscall_exit(HUBD_WHERE, "pthread_attr_init", rc);
    if (int rc = pthread_attr_setstacksize(&attr, kStack); rc != 0)
        log_syscall_exit(HUBD_WHERE, "pthread_attr_setstacksize", rc);
    // Nobody joins the thread, which runs as long as the process.
    if (int rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED); rc != 0)
        log_syscall_exit(HUBD_WHERE, "pthread_attr_setdetachstate", rc);
    pthread_t id;
    if (int rc = pthread_create(&id, &attr, dsec_dispatch, nullptr); rc != 0)
        log_syscall_exit(HUBD_WHERE, "pthread_create", rc);
    pthread_attr_destroy(&attr);
    thread_made = true;
    hubd_flags |= HUBD_SEC_THREAD;
}

// Whether a TCP session authenticated as identity would pass the bound of
// one identity's sessions (itself not counted twice when it authenticates
// again as the same).
bool identity_full(const lccb *c, const char *identity) {
    // Local sessions and UNAUTHENT are not counted by name, so neither can be full here.
    if (!(c->flags & LCCB_TCP) || identity == nullptr || std::strcmp(identity, unauthent_id) == 0)
        return false;
    // This local count hides the test flag of the same name. If the session already counts under
    // this identity it is taken off: at a count equal to kTcpPerIdentity including itself, the
    // session still passes, while a newcomer is refused.
    int held = cci_tcp_sessions_of(identity);
    const auto *mine = static_cast<const identity_rec *>(c->identity);
    if ((c->flags & LCCB_AUTHENTICATED) && !(c->flags & LCCB_UNAUTHENT) && mine != nullptr &&
        std::strcmp(mine->text, identity) == 0)
        --held;
    return held >= kTcpPerIdentity;
}

}  // namespace

// Returns a heap record that the caller owns. For "a@b" the text length is 4 with its NUL, the
// size 16 + 4 = 20 rounds up to 24, and host_offset is 2, the position of "b".
identity_rec *make_identity_rec(const char *text) {
    size_t length = std::strlen(text) + 1;
    size_t size = (sizeof(identity_rec) + length + 7) & ~size_t{7};
    auto *r = static_cast<identity_rec *>(hubd_malloc_clear(size));
    r->size = static_cast<pv_uint32_t>(size);
    r->kind = 1;
    const char *at = std::strchr(text, '@');
    r->host_offset = at != nullptr ? static_cast<pv_uint32_t>(at - text + 1) : 0;
    r->text_length = static_cast<pv_uint32_t>(length);
    std::memcpy(r->text, text, length);
    return r;
}

bool dsec_thread_running() { return thread_made; }
int dsec_wakeup_fd() { return spcb.pfds[0]; }
pv_uint32_t dsec_requests_done() { return requests_done.load(std::memory_order_acquire); }

// Unsigned subtraction stays right when the counters wrap: 2 queued and 0xFFFFFFFF done gives 3.
// The result covers waiting requests and the one in progress.
pv_uint32_t dsec_pending() { return requests_queued - dsec_requests_done(); }
bool dsec_queue_full() { return dsec_pending() >= kSecQueueMax; }

// The broadcast matters on release: requests added to a non-empty queue send no signal, so without
// it a thread waiting on held could sleep on with work queued.
void dsec_hold_for_tests(bool hold) {
    lock(&srcb.mutex);
    held = hold;
    if (int rc = pthread_cond_broadcast(&srcb.cond); rc != 0)
        log_syscall_exit(HUBD_WHERE, "pthread_cond_broadcast", rc);
    unlock(&srcb.mutex);
}

// Makes the thread on the first call and then queues the enable request, ahead of any client's, so
// that server_token is set before it is needed.
void dsec_enable_security() {
    if (!thread_made) make_sec_thread();
    enqueue_request(new_request(SEC_REQ_ENABLE, nullptr, 0, nullptr, 0, nullptr, 0));
}

// The list travels as the request's data with no methods part, so process_rec_meths finds it at
// the start of data. The answer comes later through dsec_get_response, under the same token.
void dsec_reconcile_methods(lccb *c, pv_uint32_t token, pv_uint32_t length, const void *list) {
    hubd_assert(thread_made, c->lcid, 0, "security thread not made");
    count_up(DC_SEC_REC_METHODS);
    enqueue_request(new_request(SEC_REQ_RECONCILE, c, token, nullptr, 0, list, length));
}

// Starts one round and returns at once. Until the answer arrives auth_in_flight is true and
// sec_context is null, so closing the session meanwhile can't end a context the thread is using.
void dsec_auth(lccb *c, pv_uint32_t token, pv_uint32_t length, const void *context_token) {
    hubd_assert(thread_made, c->lcid, 0, "security thread not made");
    count_up(DC_SEC_AUTHENT);
    sec_request *r = new_request(SEC_REQ_AUTHENT, c, token, c->sec_methods, c->sec_methods_len,
                                 context_token, length);
    // The thread looks at the connection through a descriptor of its own,
    // which cannot come to name another connection if this one closes.
    r->socket = fcntl(c->socket, F_DUPFD_CLOEXEC, 0);
    if (r->socket < 0) log_syscall_err(HUBD_WHERE, "fcntl", errno);
    // While the request is out the context is the thread's.
    r->context = c->sec_context;
    c->sec_context = nullptr;
    c->auth_in_flight = true;
    enqueue_request(r);
}

// Accepts null, so callers may pass a session's context without checking. Otherwise the context
// belongs to the request from here on, and the caller must drop its own pointer.
void dsec_end_context(void *context) {
    if (context == nullptr) return;
    sec_request *r = new_request(SEC_REQ_END_CONTEXT, nullptr, 0, nullptr, 0, nullptr, 0);
    r->context = context;
    enqueue_request(r);
}

// Empties the pipe first and the queue second. In the other order, a word written for a response
// that arrived in between could be swallowed, leaving that response waiting with no wake-up. A
// word that arrives late only causes a pass that finds nothing.
void dsec_get_response(pv_uint32_t) {
    char words[256];
    for (;;) {
        ssize_t n = read(spcb.pfds[0], words, sizeof words);
        if (n > 0) continue;
        int error = errno;
        hubd_assert(n < 0 && (error == EAGAIN || error == EWOULDBLOCK), n, error,
                    "security pipe read");
        break;
    }
    // Takes one response per lock, so the mutex is free while the answer is applied and
    // dsec_end_context can take the request queue's mutex without holding both.
    for (;;) {
        lock(&spcb.mutex);
        sec_response *r = spcb.head;
        if (r != nullptr) {
            spcb.head = r->next;
            if (spcb.head == nullptr) spcb.tail = nullptr;
            count_up(DC_DEQ_SEC_RESPONSE);
        }
        unlock(&spcb.mutex);
        if (r == nullptr) return;
        if (r->kind == SEC_RSP_ENABLE) {
            std::free(r);
            continue;
        }
        lccb *c = lccb_for_lcid(r->lcid);
        // The session may have closed while the request was out, and its lcid may now name another
        // one. The sequence tells them apart, so a late answer is never applied to the wrong
        // session.
        if (c == nullptr || c->sequence != r->sequence) {
            count_up(DC_MISSED_SEC_RSPS);
            // A context left open for a connection that is gone.
            dsec_end_context(r->context);
            std::free(r->identity);
            std::free(r);
            continue;
        }
        ced *detail = nullptr;
        if (r->kind == SEC_RSP_AUTHENT) c->auth_in_flight = false;
        // The bound can be checked only now, since the name is unknown until the exchange has
        // finished. This must come before the success branch, which would mark the session
        // authenticated.
        if (r->error_id == 0 && r->kind == SEC_RSP_AUTHENT && r->status == 0 &&
            identity_full(c, r->identity)) {
            // One identity's TCP sessions are bounded as one uid's local
            // ones: the session ends with the limit error.
            int held = cci_tcp_sessions_of(r->identity);
            if (trc_on(TRC_CCI))
                tr_record_printf_1(HUBD_TRC, "cci: lcid=%u TCP sessions of %s at the bound (%d)\n",
                                   r->lcid, r->identity, held);
            count_up(DC_CCI_CONN_REJECTS);
            r->error_id = kErrDaemonLimit;
            c->flags |= LCCB_ENDING;
            c->sec_context = nullptr;  // the thread ended it with the exchange
            detail = mcp_make_ced(c->msg_locale, kMsgInternalError, "iis", kTcpPerIdentity, held,
                                  "TCP sessions of one identity");
        } else if (r->error_id != 0) {
            c->flags |= LCCB_ENDING;
            // After a failed authentication sec_context is already null, because dsec_auth handed
            // it over and the thread ended it, so this call then does nothing. It matters for a
            // reconcile that fails while the session keeps a context.
            dsec_end_context(c->sec_context);
            c->sec_context = nullptr;
            if (r->error_id == kSecRoutineFailed)
                detail = mcp_make_ced(c->msg_locale, kMsgSecFunctionError, "si", r->routine,
                                      static_cast<pv_int32_t>(r->status));
        } else if (r->kind == SEC_RSP_RECONCILE) {
            // Replaces any earlier list. dsec_auth copies this one into its requests, where the
            // first round applies it to the new context.
            c->flags |= LCCB_RECONCILED;
            std::free(c->sec_methods);
            c->sec_methods = hubd_malloc(r->length);
            std::memcpy(c->sec_methods, r->data, r->length);
            c->sec_methods_len = r->length;
        } else if (r->status == 0) {
            c->flags |= LCCB_AUTHENTICATED;
            // Over TCP, UNAUTHENT is anyone: it keeps the limits of a
            // connection that has not authenticated.
            if ((c->flags & LCCB_TCP) &&
                (r->identity == nullptr || std::strcmp(r->identity, unauthent_id) == 0))
                c->flags |= LCCB_UNAUTHENT;
            std::free(c->identity);
            c->identity = make_identity_rec(r->identity != nullptr ? r->identity : unauthent_id);
            c->sec_context = nullptr;
        } else {
            // The exchange needs another round: the context goes back to the session, and the next
            // dsec_auth hands it to the thread again.
            c->sec_context = r->context;
        }
        std::free(r->identity);
        cci_queue_session_response(
            c, r->kind == SEC_RSP_RECONCILE ? HUBCP_CMD_START_SESSION : HUBCP_CMD_AUTHENTICATE,
            r->token, r->data, r->length, r->error_id, detail);
        if (r->kind == SEC_RSP_AUTHENT && r->error_id == 0 && (c->flags & LCCB_UNAUTHENT))
            cci_idle_from_now(c);
        std::free(detail);
        std::free(r);
    }
}
