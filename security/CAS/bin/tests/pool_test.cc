// The request queue, the worker pool and the dispatcher, in process: the
// connections are socket pairs queued as the listener queues them, served
// by a test service, with the periods shortened.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <pv/testing/join.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cas_int.h"
#include "daemon.h"
#include "pool.h"
#include "pv/testing/cu_error.h"

namespace {

constexpr pv_uint32_t kTestService = 0x74657374;  // "test"
constexpr pv_uint32_t kEcho = 0x6563686f;         // "echo": the data comes back
constexpr pv_uint32_t kHold = 0x686f6c64;         // "hold": until the client sends a byte
constexpr pv_uint32_t kExit = 0x65786974;         // "exit": the handler ends its thread
constexpr pv_uint32_t kGate = 0x67617465;         // "gate": until the test opens the gate

// The result is allocated with malloc and left to the caller. An empty request still gets one
// byte, so value is not null because of a zero size, and memcpy is skipped for it.
int echo(cas_queue_element *, sec_buffer_desc *in, sec_buffer_desc *out) {
    out->length = in->length;
    out->value = std::malloc(in->length ? in->length : 1);
    if (in->length) std::memcpy(out->value, in->value, in->length);
    return 0;
}

// Served until the client sends one more byte or the connection is shut
// down; bounded so that nothing waits forever.
int hold(cas_queue_element *e, sec_buffer_desc *in, sec_buffer_desc *out) {
    // poll only waits; the recv after it tells the cases apart. A byte gives 1 and the request is
    // echoed, a shut-down connection gives 0, and the time-out after 20 seconds gives -1; the last
    // two both become CAS_E_SOCKET.
    pollfd p{e->socket, POLLIN, 0};
    poll(&p, 1, 20000);
    char b;
    if (recv(e->socket, &b, 1, MSG_DONTWAIT) != 1) return CAS_E_SOCKET;
    return echo(e, in, out);
}

// Does not return, so the code after the handler call in the worker never runs for this request.
int exit_thread(cas_queue_element *, sec_buffer_desc *, sec_buffer_desc *) {
    pthread_exit(nullptr);
}

// A handler that nothing but the test ends (a shut-down connection does
// not); bounded so that nothing waits forever.
std::atomic<bool> gate_open{false};
// Looks at the flag every 2 ms for at most 20 seconds and never touches the socket. A test using
// it has to clear gate_open before it submits.
int gate(cas_queue_element *, sec_buffer_desc *, sec_buffer_desc *) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!gate_open && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return 0;
}

cas_handler test_handlers[] = {{kEcho, echo}, {kHold, hold}, {kExit, exit_thread}, {kGate, gate}};
// The 4 is the number of entries in test_handlers and has to change along with that table.
const cas_service test_service = {kTestService, 0, 4, test_handlers};

// Atomic because the entry may be logged on another thread than the one that reads the count.
std::atomic<int> stop_entries{0};

int quiet_log(fc_eid_t *, const char *, const char *, const char *, const char *, const char *, int,
              void *, int, pv_uint32_t id, const void *, size_t, const char *, const char *, ...) {
    if (id == 0xcffb2385) ++stop_entries;
    return 0;
}

// One request envelope, packed (the caller wipes it).
sec_buffer_desc envelope(pv_uint32_t service, pv_uint32_t msgtype, const std::string &data) {
    // x only borrows the bytes of data, hence the const_cast, and is therefore not released here.
    // The packed copy in out does not depend on the string afterwards.
    cas_xdata_t x{};
    x.hdr.hdr_magic = CAS_HDR_MAGIC;
    x.hdr.hdr_version = CAS_HDR_VERSION;
    x.hdr.hdr_service = service;
    x.hdr.hdr_msgtype = msgtype;
    x.data.length = static_cast<pv_int32_t>(data.size());
    x.data.value = const_cast<char *>(data.data());
    sec_buffer_desc out{0, nullptr};
    EXPECT_EQ(cas__marshal_xdata(&x, &out), 0);
    return out;
}

// Writes one request envelope as a frame: 0 or the transport's error.
int send_request(int fd, pv_uint32_t service, pv_uint32_t msgtype, const std::string &data) {
    // For connections that go through the listener, which reads frames from the socket. The submit
    // functions of the fixture hand the bare envelope to the queue instead.
    sec_buffer_desc out = envelope(service, msgtype, data);
    int rc = cas__send_frame(fd, &out);
    cas__wipe(&out);
    return rc;
}

// Waits up to timeout_ms for pred; false on time-out.
bool eventually(const std::function<bool()> &pred, int timeout_ms = 10000) {
    // pred is tried before the clock is looked at, so it runs at least once and a condition that
    // already holds costs no sleep.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Reads exactly n bytes within timeout_ms; the bytes read (short at EOF).
std::string read_bytes(int fd, std::size_t n, int timeout_ms = 10000) {
    // Asking for one byte and getting none is how the tests show that the daemon closed a
    // connection. A time-out records a failure, so it cannot pass for a close.
    std::string out;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < n) {
        // The limit covers the whole read: each poll gets only what is left of it.
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        until - std::chrono::steady_clock::now())
                                        .count());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) != 1) {
            ADD_FAILURE() << "awaited " << n << " bytes, got " << out.size();
            break;
        }
        char buf[256];
        // Never takes more than was asked for, so anything beyond stays in the socket for a later
        // read.
        ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0) break;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}

// Runs a whole server in the test process. A test that shuts it down itself must also destroy it
// and clear started_, or TearDown would do both again.
class Pool : public ::testing::Test {
  protected:
    void SetUp() override {
        feb_log = quiet_log;
        stop_entries = 0;
        ASSERT_EQ(cas__registry_init(&registry_, 2), 0);
        ASSERT_EQ(cas__registry_add(&registry_, &test_service), 0);
        ASSERT_EQ(cas__registry_add(&registry_, &cas__hbas_service), 0);
    }
    void TearDown() override {
        // The shutdown comes before the clients' ends are closed, so it has to finish without any
        // help from them. The registry goes last, because the server was given a pointer to it.
        if (started_) {
            EXPECT_TRUE(cas__shutdown(&server_)) << "every thread ends at shutdown";
            cas__server_destroy(&server_);
        }
        for (int fd : clients_) close(fd);
        cas__registry_destroy(&registry_);
        feb_log = fc_log_error_1;
    }

    // size is the ring, where 0 gives the default of 64. A failed ASSERT in here leaves only this
    // function, not the test that called it.
    void start(pv_uint32_t size, pv_uint32_t max, pv_uint32_t min, cas_timing t = fast()) {
        cas__server_init(&server_, &registry_, t);
        ASSERT_EQ(cas__queue_init(&server_, size), 0);
        ASSERT_EQ(cas__pool_init(&server_, max, min), 0);
        // Set before any thread is started, so that TearDown also stops a server whose dispatcher
        // or workers failed to start.
        started_ = true;
        ASSERT_EQ(cas__start_dispatcher(&server_), 0);
        ASSERT_EQ(cas__start_workers(&server_), 0);
    }
    // Short enough that growing, trimming and giving up on a full ring all happen well within the
    // 10 seconds that eventually allows. The periods not named here keep their defaults.
    static cas_timing fast() {
        cas_timing t;
        t.room_wait_ms = 100;
        t.busy_wake_ms = 20;
        t.idle_wake_ms = 100;
        t.old_request_ms = 40;
        return t;
    }

    // A connection queued with one request as the listener queues it; the
    // client's end (rc tells whether queueing failed).
    int submit(pv_uint32_t service, pv_uint32_t msgtype, const std::string &data = "x",
               int *rc = nullptr) {
        sec_buffer_desc frame = envelope(service, msgtype, data);
        return submit_frame(&frame, rc);
    }
    // sv[0] is the client's end and stays open until TearDown. The frame is wiped whatever the
    // outcome, so the caller must not use it again.
    int submit_frame(sec_buffer_desc *frame, int *rc = nullptr) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        clients_.push_back(sv[0]);
        int r = cas__queue_request(sv[1], 1, frame, &server_);
        if (rc) *rc = r;
        // A queued socket belongs to the server from then on; a refused one is still ours. Closing
        // it is what lets the client see the end of the connection.
        if (r != 0) close(sv[1]);
        cas__wipe(frame);
        return sv[0];
    }
    // The reply envelope on fd; false when the connection closed without one.
    static bool reply(int fd, cas_xdata_t *x) {
        // poll also reports the end of a connection, in which case cas__recv_frame fails and the
        // result is false. After true, the caller has to release x.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) {
            ADD_FAILURE() << "awaited a reply or the end of the connection";
            return false;
        }
        sec_buffer_desc in{0, nullptr};
        if (cas__recv_frame(fd, &in) != 0) return false;
        int rc = cas__unmarshal_xdata(&in, x);
        cas__wipe(&in);
        return rc == 0;
    }
    // No test sends "(none)" as data, so a missing reply cannot be taken for an echo.
    static std::string echoed(int fd) {
        cas_xdata_t x{};
        if (!reply(fd, &x)) return "(none)";
        std::string out(static_cast<char *>(x.data.value), static_cast<std::size_t>(x.data.length));
        cas_release_xdata(&x);
        return out;
    }
    // The workers on the pool's books. This can differ from threads(), the running ones, for
    // example while a worker whose handler ended its thread awaits a new one.
    pv_uint32_t count() {
        pv_uint32_t c, i;
        cas__pool_counts(&server_, &c, &i);
        return c;
    }
    // The value is copied out while the mutex is held, so the caller compares a snapshot and not
    // the live queue.
    template <typename F>
    auto under_queue(F f) {
        pthread_mutex_lock(&server_.queue.mutex);
        auto v = f(server_.queue);
        pthread_mutex_unlock(&server_.queue.mutex);
        return v;
    }
    // A listening socket for the listener (server_.listen_fd, -1 on
    // failure); its address.
    sockaddr_un listen_at_test_socket() {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, "/var/pv/pool.sock");
        // bind fails on a path that exists, and a run that was broken off leaves its socket file
        // behind.
        unlink(a.sun_path);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd, 128) == 0;
        EXPECT_TRUE(ok) << "a listening socket at " << a.sun_path;
        if (!ok) close(fd);
        server_.listen_fd = ok ? fd : -1;
        return a;
    }
    pv_uint32_t threads() {
        pthread_mutex_lock(&server_.pool.mutex);
        pv_uint32_t t = server_.pool.threads;
        pthread_mutex_unlock(&server_.pool.mutex);
        return t;
    }

    cas_registry registry_;
    cas_server server_;
    bool started_ = false;
    std::vector<int> clients_;
};

TEST_F(Pool, RingSizeAndLimits) {
    // Sizes outside the range fall back to 64 and are not moved to the nearest bound: 300 gives
    // 64, not 256. The -1 arrives as the largest unsigned value.
    for (auto [asked, size] : {std::pair{0u, 64u},
                               {300u, 64u},
                               {static_cast<pv_uint32_t>(-1), 64u},
                               {1u, 1u},
                               {256u, 256u}}) {
        cas_server s;
        cas__server_init(&s, &registry_, cas_timing{});
        ASSERT_EQ(cas__queue_init(&s, asked), 0);
        EXPECT_EQ(s.queue.size, size) << asked;
        // An empty slot holds -1, since 0 is a valid descriptor.
        for (pv_uint32_t i = 0; i < size; ++i) EXPECT_EQ(s.queue.ring[i].socket, -1);
        // Nothing is started, but cas__server_destroy then gets a server with both its queue and
        // its pool set up.
        ASSERT_EQ(cas__pool_init(&s, 1, 1), 0);
        cas__server_destroy(&s);
    }
    // The expected values follow one pattern: a maximum of 0 becomes 10, a minimum of 0 or above
    // the maximum becomes 4, and that is then cut to the maximum. So 8/9 gives 8 and 4, while 3/0
    // gives 3 and 3, and 2/8 gives 2 and 2.
    struct {
        pv_uint32_t max, min, want_max, want_min;
    } limits[] = {{0, 0, 10, 4}, {2, 8, 2, 2}, {8, 9, 8, 4},
                  {3, 0, 3, 3},  {5, 2, 5, 2}, {4, static_cast<pv_uint32_t>(-1), 4, 4}};
    for (auto l : limits) {
        cas_server s;
        cas__server_init(&s, &registry_, cas_timing{});
        ASSERT_EQ(cas__queue_init(&s, 0), 0);
        ASSERT_EQ(cas__pool_init(&s, l.max, l.min), 0);
        EXPECT_EQ(s.pool.max, l.want_max) << l.max << "/" << l.min;
        EXPECT_EQ(s.pool.min, l.want_min) << l.max << "/" << l.min;
        // The pool starts with that many threads.
        ASSERT_EQ(cas__start_workers(&s), 0);
        // The counts are right as soon as cas__start_workers returns, while the threads come up in
        // their own time; that is why only the thread number below is waited for. No dispatcher
        // runs here to change the pool meanwhile.
        pv_uint32_t count = 0, idle = 0;
        cas__pool_counts(&s, &count, &idle);
        EXPECT_EQ(count, l.want_min);
        EXPECT_EQ(idle, l.want_min);
        EXPECT_TRUE(eventually([&] {
            pthread_mutex_lock(&s.pool.mutex);
            bool all = s.pool.threads == l.want_min;
            pthread_mutex_unlock(&s.pool.mutex);
            return all;
        }));
        EXPECT_TRUE(cas__shutdown(&s));
        cas__server_destroy(&s);
    }
}

TEST_F(Pool, StartsTheMinimumAndServesEveryRequestOnce) {
    start(0, 8, 2);
    EXPECT_EQ(count(), 2u);
    EXPECT_TRUE(eventually([&] { return threads() == 2; }));
    // All 20 fit into the ring of 64, so no submit has to wait for room. The two workers may
    // finish them in any order, but each reply comes on its own socket.
    std::vector<int> fds;
    for (int i = 0; i < 20; ++i)
        fds.push_back(submit(kTestService, kEcho, "r" + std::to_string(i)));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(echoed(fds[i]), "r" + std::to_string(i));
    // Each connection carries one reply and is then closed by the daemon.
    for (int fd : fds) EXPECT_EQ(read_bytes(fd, 1).size(), 0u);
    // Read without waiting, so this relies on a worker having taken its request out of in_process
    // by the time the client sees the connection end.
    EXPECT_EQ(under_queue([](cas_request_queue &q) { return q.counter; }), 20);
    EXPECT_EQ(under_queue([](cas_request_queue &q) { return q.in_process + q.queued; }), 0u);
}

TEST_F(Pool, RepliesNameWhatCouldNotBeServed) {
    start(0, 2, 1);
    // In order: a service nobody registered, a real service that this fixture leaves out, a
    // registered service with an unknown request type, and a request type that belongs to another
    // service.
    struct {
        pv_uint32_t service, msgtype, rcode;
    } cases[] = {{0x78797a7a, kEcho, CAS_RC_NOSERVICE},
                 {CAS_SVC_CAIS, CAS_REQ_AUTH, CAS_RC_NOSERVICE},
                 {CAS_SVC_HBAS, 0x6e6f7065, CAS_RC_NOREQUEST},
                 {kTestService, CAS_REQ_AUTH, CAS_RC_NOREQUEST}};
    for (auto c : cases) {
        int fd = submit(c.service, c.msgtype, "data");
        cas_xdata_t x{};
        ASSERT_TRUE(reply(fd, &x));
        EXPECT_EQ(x.hdr.hdr_rcode, c.rcode);
        EXPECT_EQ(x.hdr.hdr_service, c.service) << "the head is echoed";
        EXPECT_EQ(x.hdr.hdr_msgtype, c.msgtype);
        EXPECT_EQ(x.data.length, 0);
        cas_release_xdata(&x);
    }
    // The host-based authentication handlers answer a request record that
    // cannot be read inside their reply.
    for (pv_uint32_t req : {CAS_REQ_ACQC, CAS_REQ_AUTH, CAS_REQ_ACQA}) {
        int fd = submit(CAS_SVC_HBAS, req, "data");
        cas_xdata_t x{};
        ASSERT_TRUE(reply(fd, &x));
        EXPECT_EQ(x.hdr.hdr_rcode, CAS_RC_OK);
        hba_reply_t r{};
        ASSERT_EQ(hba_unmarshal_reply(&x.data, &r), 0);
        EXPECT_EQ(r.rep_rcode, static_cast<pv_uint32_t>(CAS_E_BADARG));
        ASSERT_NE(r.rep_error, nullptr);
        EXPECT_EQ(r.rep_error->cu_msg_num, CAS_M_2651_103);
        hba_release_reply(&r);
        cas_release_xdata(&x);
    }
    // A frame too short for an envelope gets no reply.
    sec_buffer_desc short_frame{3, std::malloc(3)};
    std::memset(short_frame.value, 1, 3);
    int rc = -1;
    int fd = submit_frame(&short_frame, &rc);
    // Queueing succeeds because the content is not looked at until a worker takes the request;
    // that worker then closes the connection.
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(read_bytes(fd, 1).size(), 0u);
}

TEST_F(Pool, AFullRingGetsTheBusyAnswer) {
    // One worker and two slots, so one held request and two queued ones leave no room for a
    // fourth.
    start(2, 1, 1);
    int held = submit(kTestService, kHold);
    // Without this wait the held request might still sit in the ring, and q2 would already find it
    // full.
    ASSERT_TRUE(eventually([&] { return under_queue([](auto &q) { return q.in_process; }) == 1; }));
    int q1 = submit(kTestService, kEcho, "q1"), q2 = submit(kTestService, kEcho, "q2");
    auto began = std::chrono::steady_clock::now();
    int rc = -1;
    int busy = submit(kTestService, kEcho, "late", &rc);
    auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(rc, CAS_E_TIMEOUT);
    auto e = pv::testing::current_error();
    EXPECT_EQ(e.msg, CAS_M_2651_015);
    EXPECT_EQ(e.args, (std::vector<std::string>{"2", "2"}));
    EXPECT_GE(waited, std::chrono::milliseconds(100)) << "it waited for room first";
    // The first four bytes are the length, high byte first: 0x24 is 36, and 4 + 36 makes the 40
    // bytes. The 16 bytes not listed are zero.
    const unsigned char want[40] = {0, 0, 0, 0x24, 0x64, 0x61, 0x63, 0x77, 0, 0, 0, 1,
                                    0, 0, 0, 0,    0,    0,    0,    0,    0, 0, 0, 0x6d};
    // One byte more than the answer has, so that anything sent after it would show; the read comes
    // back short at the end of the connection.
    std::string got = read_bytes(busy, 41);
    EXPECT_EQ(got, std::string(reinterpret_cast<const char *>(want), 40)) << "then EOF";
    // Room again: the held one and the queued ones are served.
    ASSERT_EQ(send(held, "!", 1, 0), 1);
    EXPECT_EQ(echoed(held), "x");
    EXPECT_EQ(echoed(q1), "q1");
    EXPECT_EQ(echoed(q2), "q2");
}

TEST_F(Pool, GrowsOneWorkerPerWakeUpUnderABurstAndShrinksWhenIdle) {
    start(0, 4, 1);
    std::vector<int> held;
    // A held request cannot finish before its client sends a byte, so with eight of them more
    // workers are the only way forward: four are served and four stay queued.
    for (int i = 0; i < 8; ++i) held.push_back(submit(kTestService, kHold));
    EXPECT_TRUE(eventually([&] { return count() == 4; })) << "grew to the maximum, not " << count();
    EXPECT_EQ(count(), 4u) << "never beyond it";
    EXPECT_TRUE(eventually([&] { return under_queue([](auto &q) { return q.in_process; }) == 4; }))
        << "each of them serves one";
    // Four of these are not served yet. Their byte waits in the socket until the handler looks for
    // it.
    for (int fd : held) ASSERT_EQ(send(fd, "!", 1, 0), 1);
    for (int fd : held) EXPECT_EQ(echoed(fd), "x");
    // Both numbers are checked, as a worker must leave the books and its thread must really end.
    EXPECT_TRUE(eventually([&] { return count() == 1 && threads() == 1; }))
        << "back to the minimum, not " << count();
}

TEST_F(Pool, AHandlerThatEndsItsThreadIsReplacedWhenIdle) {
    // Minimum and maximum are equal, so the pool cannot make up for the loss with an extra worker;
    // the record it has must get a new thread.
    start(0, 2, 2);
    int fd = submit(kTestService, kExit);
    // The handler never returned, so the closing cannot depend on the code that follows the
    // handler call.
    EXPECT_EQ(read_bytes(fd, 1).size(), 0u) << "its connection is closed, unanswered";
    EXPECT_TRUE(eventually([&] { return threads() == 2; })) << "a new thread for the record";
    EXPECT_EQ(count(), 2u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(echoed(submit(kTestService, kEcho, "ok")), "ok");
}

TEST_F(Pool, ShutdownClosesServedAndQueuedConnectionsUnanswered) {
    // The only worker is held, so the three requests after it are still queued at the shutdown.
    start(0, 1, 1);
    int served = submit(kTestService, kHold);
    ASSERT_TRUE(eventually([&] { return under_queue([](auto &q) { return q.in_process; }) == 1; }));
    std::vector<int> queued;
    for (int i = 0; i < 3; ++i) queued.push_back(submit(kTestService, kEcho));
    // The held client sends nothing. Its handler comes back because the shutdown ends the
    // connection under it, long before its own 20 seconds are over.
    EXPECT_TRUE(cas__shutdown(&server_));
    EXPECT_EQ(stop_entries.load(), 1);
    EXPECT_EQ(read_bytes(served, 1).size(), 0u);
    for (int fd : queued) EXPECT_EQ(read_bytes(fd, 1).size(), 0u);
    // Nothing more is queued once stopping.
    int rc = 0;
    int late = submit(kTestService, kEcho, "x", &rc);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(read_bytes(late, 1).size(), 0u);
    cas__server_destroy(&server_);
    started_ = false;
}

// Many clients at once through the listener while the dispatcher keeps
// trimming the pool between bursts: every request gets its own answer.
TEST_F(Pool, ManyClientsThroughTheListenerWhileThePoolTrims) {
    // With wake-ups of 2 and 5 ms workers are added and retired all the time, which gives many
    // chances for a request to meet a worker that is just leaving.
    cas_timing t = fast();
    t.busy_wake_ms = 2;
    t.idle_wake_ms = 5;
    t.old_request_ms = 2;
    // Up to 64 requests can be under way at once, against 16 slots and 6 workers, so queueing also
    // has to wait for room. A busy answer would count as wrong.
    start(16, 6, 1, t);
    sockaddr_un a = listen_at_test_socket();
    ASSERT_GE(server_.listen_fd, 0);
    const std::string path = a.sun_path;
    // Needs no atomic: the listener thread writes it, and it is read only after the join.
    bool all_ended = false;
    std::thread listener([&] { all_ended = cas__run_listener(&server_); });
    constexpr int kClients = 64, kRequests = 1000;
    std::atomic<int> answered{0}, wrong{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        // c is captured by value because the loop changes it while the thread runs.
        clients.emplace_back([&, c] {
            for (int i = 0; i < kRequests; ++i) {
                int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                    ++wrong;
                    close(fd);
                    continue;
                }
                std::string data = std::to_string(c) + "/" + std::to_string(i);
                // The result is not needed, since a request that was not sent shows up as a
                // missing echo below.
                send_request(fd, kTestService, kEcho, data);
                std::string got = echoed(fd);
                close(fd);
                if (got == data)
                    ++answered;
                else
                    ++wrong;
            }
        });
    }
    for (auto &t : clients) t.join();
    EXPECT_EQ(answered.load(), kClients * kRequests);
    EXPECT_EQ(wrong.load(), 0);
    // The shutdown is what makes cas__run_listener return, so joining the listener first would
    // never end.
    EXPECT_TRUE(cas__shutdown(&server_));
    listener.join();
    EXPECT_TRUE(all_ended) << "the listener tells its caller that the process may exit";
    cas__server_destroy(&server_);
    started_ = false;
    unlink(path.c_str());
}

// Connections whose request has not all come are bounded and timed by the
// listener, never by a worker: with the limits of each case, five idle
// connections and then one request of the same user; the request is
// answered, and the listener has closed the oldest idle ones.
TEST_F(Pool, TheListenerBoundsAndTimesUnfinishedRequests) {
    auto limits = [](std::size_t uid, std::size_t address, std::size_t total, int first,
                     int frame) {
        cas_listen_limits l;
        l.per_uid = uid;
        l.per_address = address;
        l.total = total;
        l.first_bytes_ms = first;
        l.frame_ms = frame;
        return l;
    };
    // The bounds of 99 are out of reach in the same way, as a case makes only six connections.
    // Each row therefore tests a single limit.
    constexpr int kLong = 3600 * 1000;  // nothing expires during the test
    struct {
        const char *what;
        cas_listen_limits limits;
        // 2 is half of the four-byte length and already counts as first bytes; 6 is the whole
        // length and two bytes of the envelope.
        std::size_t sent;  // bytes of a frame each idle connection sends
        // For a bound of 3: the fourth connection pushes out the first, the fifth the second, and
        // the one with the request the third, which leaves two idle ones open.
        int closed;        // the oldest this many are closed
    } cases[] = {
        {"three per uid", limits(3, 99, 99, kLong, kLong), 0, 3},
        {"three per address", limits(99, 3, 99, kLong, kLong), 0, 3},
        {"three in all", limits(99, 99, 3, kLong, kLong), 0, 3},
        {"within the bounds", limits(99, 99, 99, kLong, kLong), 0, 0},
        {"no first bytes in time", limits(99, 99, 99, 50, kLong), 0, 5},
        {"first bytes in time, no frame", limits(99, 99, 99, 50, kLong), 2, 0},
        {"no whole frame in time", limits(99, 99, 99, kLong, 50), 6, 5},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        cas_timing t = fast();
        t.listen = c.limits;
        start(0, 2, 2, t);
        sockaddr_un a = listen_at_test_socket();
        ASSERT_GE(server_.listen_fd, 0);
        // Given the shutdown as well, because an ASSERT can leave the loop body early, and a plain
        // std::thread destroyed while still joinable would end the process.
        pv::testing::ScopedThread listener([&] { cas__run_listener(&server_); },
                                           [&] { cas__shutdown(&server_); });
        auto dial = [&] {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
            // Closed only in TearDown, so an end of connection seen in the loop comes from the
            // listener's side.
            clients_.push_back(fd);
            return fd;
        };
        sec_buffer_desc part = envelope(kTestService, kEcho, "idle");
        // The length is sent high byte first; filling only the last byte works while the packed
        // envelope is shorter than 256 bytes.
        const unsigned char head[4] = {0, 0, 0, static_cast<unsigned char>(part.length)};
        std::string partial(reinterpret_cast<const char *>(head), 4);
        partial.append(static_cast<const char *>(part.value),
                       static_cast<std::size_t>(part.length));
        cas__wipe(&part);
        std::vector<int> idle;
        for (int i = 0; i < 5; ++i) {
            idle.push_back(dial());
            if (c.sent) {
                ASSERT_EQ(send(idle.back(), partial.data(), c.sent, 0), ssize_t(c.sent));
            }
        }
        // The deadline cases wait for the closing first, bounded.
        if (c.closed == 5) {
            // Waiting here makes sure that the idle connections ran out of time by themselves,
            // before the last one is made. Reading them again further down just reports the end
            // once more.
            for (int fd : idle) EXPECT_EQ(read_bytes(fd, 1).size(), 0u) << "closed";
        }
        int fd = dial();
        // Sent whole and straight after connecting, so it meets the same 50 ms limits that close
        // the idle ones.
        ASSERT_EQ(send_request(fd, kTestService, kEcho, "answered"), 0);
        EXPECT_EQ(echoed(fd), "answered");
        for (int i = 0; i < 5; ++i) {
            pollfd p{idle[i], POLLIN, 0};
            bool closed = i < c.closed;
            if (closed) {
                EXPECT_EQ(read_bytes(idle[i], 1).size(), 0u) << i << " closed";
            } else {
                // With no wait, 0 means neither data nor a hang-up. The answer above has already
                // arrived, so the listener had made room for that connection by then.
                EXPECT_EQ(poll(&p, 1, 0), 0) << i << " still open";
            }
        }
        // The listener thread uses server_, so it has to be joined before the server is destroyed,
        // and the next case starts a new one in the same member.
        EXPECT_TRUE(cas__shutdown(&server_));
        listener.join();
        cas__server_destroy(&server_);
        started_ = false;
        unlink(a.sun_path);
    }
}

// The daemon's main thread ends the process once its listener returns, so
// the listener must not return before the shutdown (run by another thread)
// has finished: here a worker that never ends keeps the shutdown waiting
// its whole bounded time, and the stop entry, its last step, is written
// before the listener comes back, telling that not every thread ended.
TEST_F(Pool, TheListenerReturnsOnlyOnceTheShutdownHasFinished) {
    cas_timing t = fast();
    // Together these two bound how long the shutdown waits for a worker, which keeps the test
    // short although the worker never gives way.
    t.stop_wait_ms = 100;
    t.stop_tries = 2;
    start(0, 1, 1, t);
    // The test leaves the flag set at its end, so a repeated run in the same process would
    // otherwise find the gate open.
    gate_open = false;
    sockaddr_un a = listen_at_test_socket();
    ASSERT_GE(server_.listen_fd, 0);
    const std::string path = a.sun_path;
    int lfd = server_.listen_fd;
    submit(kTestService, kGate);
    ASSERT_TRUE(eventually([&] { return under_queue([](auto &q) { return q.in_process; }) == 1; }))
        << "awaited the worker taking the gated request";
    // -1 means that the listener has not come back at all, 0 that it came back before the stop
    // entry was written.
    std::atomic<int> entries_at_return{-1};
    bool all_ended = true;
    std::thread listener([&] {
        all_ended = cas__run_listener(&server_);
        entries_at_return = stop_entries.load();
    });
    EXPECT_FALSE(cas__shutdown(&server_)) << "the gated worker does not end";
    listener.join();
    EXPECT_EQ(entries_at_return.load(), 1) << "the listener came back before the shutdown ended";
    EXPECT_FALSE(all_ended);
    // Opened only after the checks, since an earlier opening would let the worker end and the
    // shutdown succeed.
    gate_open = true;
    // The worker still uses server_, so its end has to be seen before the server is destroyed.
    EXPECT_TRUE(eventually([&] { return threads() == 0; })) << "awaited the gated worker's end";
    close(lfd);
    cas__server_destroy(&server_);
    started_ = false;
    unlink(path.c_str());
}

}  // namespace
