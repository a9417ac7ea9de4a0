// The security thread of hubd: every call into libpv_sec is made here, so
// that a mechanism that blocks never stops the select loop. The main thread
// queues requests (enable security, reconcile a client's methods,
// authenticate its context token, end a context) and goes back to select;
// the thread answers through a second queue whose first entry writes one
// word into a pipe that the loop watches.
//
// Threads: the dsec_ entry points and dsec_get_response run on the main
// thread; dsec_dispatch and the process_ routines on the security thread.
// Lock order: the two queue mutexes are never held together.
#ifndef HUBD_CLIENTS_SECTHREAD_H
#define HUBD_CLIENTS_SECTHREAD_H

#include "clients/conn.h"

enum sec_request_kind : pv_uint32_t {
    SEC_REQ_ENABLE = 0,
    SEC_REQ_RECONCILE = 1,
    SEC_REQ_AUTHENT = 2,
    // Ends the server context of a connection that closed in the middle of
    // an exchange: the context is the security thread's alone.
    SEC_REQ_END_CONTEXT = 3,
};
enum sec_response_kind : pv_uint32_t {
    SEC_RSP_ENABLE = 16,
    SEC_RSP_RECONCILE = 17,
    SEC_RSP_AUTHENT = 18,
};

constexpr pv_uint32_t kSecRoutineFailed = 0x70001;  // a security routine failed
constexpr pv_uint32_t kSecAuthFailed = 0x70002;     // authentication failed
constexpr int kMsgSecFunctionError = 114;           // 2610-371
constexpr size_t kSecThreadStack = 102400;
constexpr long kSecIdentityLifetime = 300;

// The identity record of an authenticated connection (and of its command
// groups): 16 bytes of head, then the text with its NUL, rounded up to 8.
struct identity_rec {
    pv_uint32_t size;
    pv_uint32_t kind;         // always 1
    pv_uint32_t host_offset;  // the character after the first '@' in text; 0 without one
    pv_uint32_t text_length;  // NUL included
    char text[];
};
static_assert(sizeof(identity_rec) == 16, "identity record head is 16 bytes");
identity_rec *make_identity_rec(const char *text);

extern const char unauthent_id[10];  // "UNAUTHENT"

void dsec_enable_security();
void dsec_reconcile_methods(lccb *c, pv_uint32_t token, pv_uint32_t length, const void *list);
void dsec_auth(lccb *c, pv_uint32_t token, pv_uint32_t length, const void *context_token);
// Ends a kept context on the security thread.
void dsec_end_context(void *context);
void dsec_get_response(pv_uint32_t argument);
bool dsec_thread_running();
// The read end of the wake-up pipe, -1 before the thread is made (tests
// that reset the loop's tables register it again).
int dsec_wakeup_fd();
// Requests the thread has finished, of all kinds (tests wait for it to be
// idle).
pv_uint32_t dsec_requests_done();
// Requests of clients the thread may have waiting at once (each holds a
// descriptor of its connection); past it a start session or authenticate
// is answered with the limit error at once. The thread's own clean-up
// (ending a context) is never refused.
constexpr pv_uint32_t kSecQueueMax = 256;
pv_uint32_t dsec_pending();
bool dsec_queue_full();
// Tests: the thread takes no request while held.
void dsec_hold_for_tests(bool hold);

#endif
