// Envelopes, frames and the client's one request per connection.
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <pv/sorbane.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cas_int.h"

namespace {

// Both limits are in milliseconds, the default for a whole frame received and for the wait after
// connect().
constexpr int kFrameMs = 60000;
constexpr int kConnectMs = 15000;
// These are atomics because one thread may set them while another is in a request. Each deadline
// is worked out once when a wait begins, so a new value leaves waits already running alone.
std::atomic<int> frame_ms{kFrameMs};
std::atomic<int> connect_ms{kConnectMs};
std::atomic<unsigned> daemon_uid{0};

// The monotonic clock keeps deadlines steady when the wall clock is set. 2 s and 5000000 ns give
// 2005.
long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until fd is ready for events or the deadline passes: 0 ready, else
// the error set (102 time-out, 10 poll failure or not ready).
int wait_for(int fd, short events, long long deadline) {
    for (;;) {
        long long left = deadline - now_ms();
        if (left <= 0) return cas__set_error(CAS_E_TIMEOUT, CAS_M_2651_008);
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        // A signal restarts the loop, which recomputes the time left, so repeated signals can't
        // stretch the deadline.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return cas__socket_error("poll()", errno);
        if (n == 0) continue;  // the deadline check above answers
        // A hang-up still lets a reader see the end of the stream.
        if (p.revents & (events | ((events & POLLIN) ? POLLHUP : 0))) return 0;
        return cas__set_error(CAS_E_SOCKET, CAS_M_2651_007);
    }
}

// Only an interrupted send() that moved nothing is repeated. A short count is reported as an error
// with both sizes, and the caller then gives up the frame. MSG_NOSIGNAL turns a closed peer into
// an errno instead of a SIGPIPE that could end the process.
int send_all_once(int fd, const void *bytes, std::size_t n) {
    ssize_t sent;
    do {
        sent = send(fd, bytes, n, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return cas__socket_error("send()", errno);
    if (static_cast<std::size_t>(sent) != n)
        return cas__set_error(CAS_E_SOCKET, CAS_M_2651_009, static_cast<int>(n),
                              static_cast<int>(sent));
    return 0;
}

// The caller passes an absolute deadline, so every partial read draws on the same time budget. For
// 10 bytes arriving as 4 and 6, the second wait gets only what the first left over.
int recv_exact(int fd, pv_uint8_t *to, std::size_t n, long long deadline) {
    while (n > 0) {
        int rc = wait_for(fd, POLLIN, deadline);
        if (rc) return rc;
        ssize_t got = recv(fd, to, n, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got < 0) return cas__socket_error("recv()", errno);
        // End of stream before n bytes is an error even at a frame's first byte, so a peer that
        // closes without answering is never taken for an empty reply.
        if (got == 0) return cas__set_error(CAS_E_SOCKET, CAS_M_2651_010);
        to += got;
        n -= static_cast<std::size_t>(got);
    }
    return 0;
}

}  // namespace

// Zero or a negative value restores the default: (500, 0) gives 500 ms for frames and 15000 ms for
// connecting.
void cas__set_deadlines(int f, int c) {
    frame_ms = f > 0 ? f : kFrameMs;
    connect_ms = c > 0 ? c : kConnectMs;
}

void cas__set_daemon_uid(unsigned uid) { daemon_uid = uid; }

extern "C" void cas_release_xdata(cas_xdata_t *x) {
    if (x != nullptr) cas__wipe(&x->data);
}

// Lays out nine 32-bit words, eight header fields and then the data length, followed by the data.
// On success out owns a malloc'd block; on failure out is left untouched.
int cas__marshal_xdata(const cas_xdata_t *x, sec_buffer_desc *out) {
    static const char fn[] = "cas__marshal_xdata()";
    if (x == nullptr || out == nullptr || x->data.length < 0 ||
        (x->data.length > 0 && x->data.value == nullptr))
        return cas__set_error(CAS_E_BADARG, CAS_M_2651_005, fn);
    std::size_t n = static_cast<std::size_t>(x->data.length);
    std::size_t size = CAS_HDR_WIRE_SIZE + n;
    auto *b = static_cast<pv_uint8_t *>(std::malloc(size));
    if (b == nullptr) return cas__alloc_failed(__FILE__, __LINE__);
    const pv_uint32_t words[9] = {
        x->hdr.hdr_magic,     x->hdr.hdr_version,   x->hdr.hdr_service,
        x->hdr.hdr_msgtype,   x->hdr.hdr_rcode,     x->hdr.hdr_reserved1,
        x->hdr.hdr_reserved2, x->hdr.hdr_reserved3, static_cast<pv_uint32_t>(n)};
    for (int i = 0; i < 9; ++i) cas__encode_32int(words[i], b + 4 * i);
    if (n) std::memcpy(b + CAS_HDR_WIRE_SIZE, x->data.value, n);
    out->length = static_cast<pv_int32_t>(size);
    out->value = b;
    return 0;
}

// Reverses cas__marshal_xdata(). The data is copied, so x doesn't depend on the input buffer,
// which exchange() wipes right afterwards.
int cas__unmarshal_xdata(const sec_buffer_desc *in, cas_xdata_t *x) {
    static const char fn[] = "cas__unmarshal_xdata()";
    if (in == nullptr || in->length <= 0 || in->value == nullptr || x == nullptr)
        return cas__set_error(CAS_E_BADARG, CAS_M_2651_005, fn);
    // Clearing x before the size checks means a refused buffer leaves an empty x that can still be
    // released.
    std::memset(x, 0, sizeof *x);
    if (in->length < static_cast<pv_int32_t>(CAS_HDR_WIRE_SIZE))
        return cas__set_error(CAS_E_BADBUF, CAS_M_2651_011, fn);
    auto *b = static_cast<const pv_uint8_t *>(in->value);
    pv_uint32_t w[9];
    for (int i = 0; i < 9; ++i) w[i] = cas__unencode_32int(b + 4 * i);
    std::size_t after = static_cast<std::size_t>(in->length) - CAS_HDR_WIRE_SIZE;
    // The peer's count is checked against the bytes really present before it sizes the malloc and
    // memcpy. With 10 bytes after the header, a count of 11 is refused, while 8 passes and the
    // last two bytes are ignored. The bound also keeps the later cast to a signed length in range.
    if (w[8] > after) return cas__set_error(CAS_E_BADBUF, CAS_M_2651_011, fn);
    x->hdr = cas_header_t{w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]};
    if (w[8] == 0) return 0;
    void *copy = std::malloc(w[8]);
    if (copy == nullptr) return cas__alloc_failed(__FILE__, __LINE__);
    std::memcpy(copy, b + CAS_HDR_WIRE_SIZE, w[8]);
    x->data.length = static_cast<pv_int32_t>(w[8]);
    x->data.value = copy;
    return 0;
}

// A frame is a 32-bit length and then that many bytes, so a 40-byte buffer goes out as 44. An
// empty buffer sends the length alone.
int cas__send_frame(int fd, const sec_buffer_desc *buffer) {
    if (buffer == nullptr || buffer->length < 0 || (buffer->length > 0 && buffer->value == nullptr))
        return cas__set_error(CAS_E_BADARG, CAS_M_2651_005, "cas__send_frame()");
    int rc = wait_for(fd, POLLOUT, now_ms() + frame_ms.load());
    if (rc) return rc;
    pv_uint8_t len[4];
    cas__encode_32int(static_cast<pv_uint32_t>(buffer->length), len);
    rc = send_all_once(fd, len, sizeof len);
    if (rc == 0 && buffer->length > 0)
        rc = send_all_once(fd, buffer->value, static_cast<std::size_t>(buffer->length));
    return rc;
}

int cas__recv_frame(int fd, sec_buffer_desc *buffer) {
    if (buffer == nullptr) return cas__set_error(CAS_E_BADARG, CAS_M_2651_005, "cas__recv_frame()");
    // The buffer is emptied first, so on every error the caller holds nothing to free.
    buffer->length = 0;
    buffer->value = nullptr;
    // The whole frame, not only its first byte, must come within the
    // deadline: a peer that stalls mid-frame must not hold us for ever.
    long long deadline = now_ms() + frame_ms.load();
    pv_uint8_t len[4];
    int rc = recv_exact(fd, len, sizeof len, deadline);
    if (rc) return rc;
    pv_uint32_t n = cas__unencode_32int(len);
    // The length comes from the peer, so it is bounded before any memory is allocated for it.
    if (n > CAS_FRAME_MAX) return cas__set_error(CAS_E_BADBUF, CAS_M_2651_011, "cas__recv_frame()");
    // An empty frame succeeds here with a null value; cas__unmarshal_xdata() then refuses it in
    // exchange().
    if (n == 0) return 0;
    auto *b = static_cast<pv_uint8_t *>(std::malloc(n));
    if (b == nullptr) return cas__alloc_failed(__FILE__, __LINE__);
    rc = recv_exact(fd, b, n, deadline);
    if (rc) {
        // Part of a reply may already be in the block, so it is cleared before it is freed.
        explicit_bzero(b, n);
        std::free(b);
        return rc;
    }
    buffer->length = static_cast<pv_int32_t>(n);
    buffer->value = b;
    return 0;
}

namespace {

// Binds fd to a fresh random name in the client directory; a name in use
// is replaced by another, at most five times.
int bind_client(int fd) {
    // Each pass draws a new number, so r = 0x1a2b gives the name cas00001a2b. Only EADDRINUSE
    // leads to another try, and attempt 4, the fifth, reports even that.
    for (int attempt = 0;; ++attempt) {
        Quib_trng_t state;
        std::memset(&state, 0, sizeof state);
        pv_uint32_t r = 0;
        Quib_trng(&state, &r, sizeof r);
        explicit_bzero(&state, sizeof state);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        int len =
            std::snprintf(a.sun_path, sizeof a.sun_path, "%s/%s%08x", kCasClientDir, "cas", r);
        // The address length is the two bytes of sun_family plus the path without its terminating
        // NUL.
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), static_cast<socklen_t>(len + 2)) == 0)
            return 0;
        if (errno != EADDRINUSE || attempt == 4) return cas__socket_error("bind()", errno);
    }
}

// Only a daemon running as root may answer for pvcasd.
int check_daemon(int fd) {
    // The kernel supplies these credentials, so the peer can't forge them. The expected uid is 0
    // unless cas__set_daemon_uid() changed it.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return cas__socket_error("SO_PEERCRED", errno);
    if (cred.uid != daemon_uid.load()) return cas__socket_error("SO_PEERCRED", EPERM);
    return 0;
}

int exchange(int fd, const cas_xdata_t *request, cas_xdata_t *reply) {
    sockaddr_un srv{};
    srv.sun_family = AF_UNIX;
    std::memcpy(srv.sun_path, kCasServerSocket, sizeof kCasServerSocket);
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<sockaddr *>(&srv), sizeof srv);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EINPROGRESS) return cas__socket_error("connect()", errno);
    rc = wait_for(fd, POLLIN | POLLOUT, now_ms() + connect_ms.load());
    if (rc) return rc;
    // The peer is checked before the first byte of the request is sent, so an impostor never sees
    // its contents.
    rc = check_daemon(fd);
    if (rc) return rc;
    // Both buffers start empty because the two wipes below run whichever step failed.
    sec_buffer_desc out{}, in{};
    rc = cas__marshal_xdata(request, &out);
    if (rc == 0) rc = cas__send_frame(fd, &out);
    if (rc == 0) rc = cas__recv_frame(fd, &in);
    if (rc == 0) rc = cas__unmarshal_xdata(&in, reply);
    cas__wipe(&out);
    cas__wipe(&in);
    if (rc) return rc;
    // Three return codes from the daemon become local errors, and send_request() then releases the
    // reply. Any other code returns 0, and the caller finds it in hdr_rcode.
    switch (reply->hdr.hdr_rcode) {
        case CAS_RC_NOSERVICE:
            return cas__set_error(CAS_E_NOSERVICE, CAS_M_2651_013, reply->hdr.hdr_service);
        case CAS_RC_NOREQUEST:
            return cas__set_error(CAS_E_NOREQUEST, CAS_M_2651_012, reply->hdr.hdr_msgtype,
                                  reply->hdr.hdr_service);
        case CAS_RC_BUSY:
            return cas__set_error(CAS_E_BUSY, CAS_M_2651_024);
        default:
            return 0;
    }
}

// Removes the socket's own file, if it has one.
void unlink_own(int fd) {
    sockaddr_un a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) return;
    // An unbound socket reports only its family, so the length test ends here for
    // cas_send_request_uds(). A leading NUL marks an abstract name, which has no file.
    if (a.sun_family != AF_UNIX || len <= offsetof(sockaddr_un, sun_path) || a.sun_path[0] == '\0')
        return;
    a.sun_path[sizeof a.sun_path - 1] = '\0';
    unlink(a.sun_path);
}

int send_request(const cas_xdata_t *request, cas_xdata_t *reply, bool bound, const char *fn) {
    if (request == nullptr || reply == nullptr)
        return cas__set_error(CAS_E_BADARG, CAS_M_2651_005, fn);
    // The reply is cleared before anything can fail, so the release below works on an empty or a
    // filled structure, never on the caller's old bytes.
    std::memset(reply, 0, sizeof *reply);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return cas__socket_error("socket()", errno);
    int rc = bound ? bind_client(fd) : 0;
    if (rc == 0) rc = exchange(fd, request, reply);
    // The name is read from the descriptor, so this must come before close(). It also runs after a
    // failed exchange, so no socket file is left behind.
    unlink_own(fd);
    close(fd);
    if (rc) {
        cas_release_xdata(reply);
        return rc;
    }
    return cu_set_no_error_1();
}

}  // namespace

// The socket is bound to a name in the client directory for the length of the call, so the daemon
// sees a named peer.
extern "C" int cas_send_request_uds_bind(const cas_xdata_t *request, cas_xdata_t *reply) {
    return send_request(request, reply, true, "cas_send_request_uds_bind");
}

extern "C" int cas_send_request_uds(const cas_xdata_t *request, cas_xdata_t *reply) {
    return send_request(request, reply, false, "cas_send_request_uds");
}
