/*
 * Runs the library's scheduler, dispatch and session code against a hand-built database, with the
 * test playing the other end of a socket pair. Bytes written by send reach the session, work items
 * are dispatched to record, and record stores the call and runs the test's action, while replies
 * come back through read_message. The recordings and actions are file-level state under one mutex,
 * and the library's own state is global too, so one instance may exist at a time. Routines should
 * be set with on before the work that needs them is sent, and stop has to finish before the
 * globals are restored.
 */
#include "live_library.h"

#include <pv/testing/fakehub_rm.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>

#include "api.h"
#include "cdb_image.h"
#include "rm_fixture.h"
#include "session.h"

namespace rmtest {

namespace {

// Guards the two recordings and the action map. They live outside the class because the library
// calls record and async_error as plain functions, with no instance to reach them through.
std::mutex mu;
std::condition_variable cv;
std::vector<Call> recorded;
std::vector<int> async_recorded;
std::map<uint32_t, std::function<void(rmi_work_item_t *)>> actions;

}  // namespace

// The action is copied under the lock and run after it is released, so it may block or call on and
// calls without deadlock. Waiters are woken before it runs: a successful wait_calls does not mean
// that the action has finished.
void LiveLibrary::record(rmi_work_item_t *w) {
    std::function<void(rmi_work_item_t *)> fn;
    {
        std::lock_guard<std::mutex> l(mu);
        recorded.push_back({w->work_type, w->cmd_index, w->target});
        auto it = actions.find(w->work_type);
        if (it != actions.end()) fn = it->second;
    }
    cv.notify_all();
    if (fn) fn(w);
}

void LiveLibrary::async_error(rm_object_handle_t, rm_async_error_level, pv_int32_t id,
                              cu_error_t *) {
    {
        std::lock_guard<std::mutex> l(mu);
        async_recorded.push_back(id);
    }
    cv.notify_all();
}

// Does by hand what rm_init would do, and aborts on failure because gtest's ASSERT macros cannot
// be used in a constructor. The globals are filled in before the scheduler starts, so its thread
// finds them complete.
LiveLibrary::LiveLibrary(bool with_session) {
    rmi_run_once();
    {
        std::lock_guard<std::mutex> l(mu);
        recorded.clear();
        async_recorded.clear();
        actions.clear();
    }
    // Keeps the process-wide routine table as it was before on changes entries; the destructor
    // copies it back.
    std::memcpy(saved_, rmi_work_routines, sizeof saved_);
    rmi_error_ctx_t ctx = quiet();
    Buffer db = database({{"ZEL.TestRM", 0}}, {{"ZEL.A", 2, 0}, {"ZEL.B", 5, 0}});
    if (rmi_load_cdb_bytes(db.data(), db.size(), &image_, "ZEL.TestRM", 1, &ctx) != 0) abort();
    rm_RMCP_methods m{};
    m.AsyncError = async_error;
    if (rmi_create_rmcp(&rmcp_, this, &m, image_, 1, &ctx) != 0) abort();
    for (uint16_t id : {uint16_t{2}, uint16_t{5}}) {
        rmi_rccp_t *c;
        if (rmi_create_rccp(&c, rmcp_, image_, id, &ctx) != 0) abort();
        // Marks the class as bound in the session with bit 0x1, without any bind request being
        // exchanged.
        c->head.bound_mask = 1;
        ++rmcp_->rccp_count;
    }
    rmi_API.rmcp = rmcp_;
    rmi_API.image = image_;
    rmi_API.state = RMI_STATE_ACTIVE;
    if (rmi_start_scheduler(&ctx) != 0) abort();
    if (with_session) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
        peer_ = sv[1];
        if (rmi_open_session(sv[0], &ctx) != 0) abort();
    }
}

// The class must be 2 or 5, the ones the constructor created. The token returned is what a target
// uses to name the resource.
uint32_t LiveLibrary::add_resource(uint16_t class_id) {
    rmi_error_ctx_t ctx = quiet();
    rmi_rcp_t *r;
    if (rmi_create_rcp(&r, false, cls(class_id), &ctx) != 0) abort();
    r->head.bound_mask = 1;
    return r->token;
}

// The action is stored before record is installed, so the first call already finds it. An empty fn
// leaves an earlier action for the type in place, and a later call with with_response set does not
// bring back a cleared init_rsp.
void LiveLibrary::on(uint32_t type, std::function<void(rmi_work_item_t *)> fn, bool with_response) {
    if (!with_response) rmi_work_routines[type].init_rsp = nullptr;
    {
        std::lock_guard<std::mutex> l(mu);
        if (fn) actions[type] = std::move(fn);
    }
    rmi_work_routines[type].process = record;
}

// Counts from construction, not from the previous wait: after two calls have been seen, waiting
// for one more means passing 3.
bool LiveLibrary::wait_calls(size_t n, int ms) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return recorded.size() >= n; });
}

std::vector<Call> LiveLibrary::calls() {
    std::lock_guard<std::mutex> l(mu);
    return recorded;
}

bool LiveLibrary::wait_async(size_t n, int ms) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::milliseconds(ms),
                       [&] { return async_recorded.size() >= n; });
}

std::vector<int> LiveLibrary::async_ids() {
    std::lock_guard<std::mutex> l(mu);
    return async_recorded;
}

void LiveLibrary::start_dispatchers(int n) {
    for (int i = 0; i < n; ++i)
        dispatchers_.emplace_back([this] {
            // Loops until the library returns non-zero, which stop relies on after quiescing;
            // without that its join would not return.
            while (rmi_DispatchRequests(rmcp_, RM_DISPATCH_ASSIGN_THREAD) == 0) {
            }
        });
}

namespace {

// Fields the test set directly become visible to the library's threads the
// way the library's own writes do: through the scheduler mutex, which every
// scheduler pass and every new batch of work takes.
void publish() {
    // The empty critical section is enough: whatever was written before the unlock is visible to a
    // thread that locks the mutex afterwards.
    pthread_mutex_lock(&rmi_sched.mutex);
    pthread_mutex_unlock(&rmi_sched.mutex);
}

}  // namespace

void LiveLibrary::send(const hubwire::Buffer &b) {
    publish();
    size_t done = 0;
    while (done < b.size()) {
        // A stream socket may take part of the buffer, so the rest is sent in further rounds. On
        // an error the function just returns, and the test notices by the missing reaction.
        ssize_t n = write(peer_, b.data() + done, b.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// One read can bring several packets; they are queued and handed out one per call, so later calls
// may not touch the socket at all.
bool LiveLibrary::read_message(hubwire::Buffer *out, int ms) {
    while (pending_.empty()) {
        Buffer m;
        if (!fakehub::FakeHubRM::read_message(peer_, &m, ms)) return false;
        std::vector<Buffer> ps = hubwire::packets(m);
        if (ps.empty()) return false;
        for (Buffer &p : ps) pending_.push_back(std::move(p));
    }
    // The packet alone in a message, as the writer frames a batch of one.
    const Buffer &p = pending_.front();
    out->assign(RMI_MSG_HDR_SIZE(1), 0);
    rmi_msg_hdr_t h{static_cast<uint32_t>(RMI_MSG_HDR_SIZE(1) + p.size()),
                    RMI_MSG_VERSION,
                    RMI_MSG_LITTLE_ENDIAN,
                    RMI_MSG_PROTO_RM,
                    0,
                    1};
    std::memcpy(out->data(), &h, sizeof h);
    // The packet begins right after the header, so its offset equals the header size.
    put32(out->data() + 12, RMI_MSG_HDR_SIZE(1));
    out->insert(out->end(), p.begin(), p.end());
    // p refers to the front element, so it can be removed only after its bytes were copied.
    pending_.pop_front();
    return true;
}

// Discards data that arrives before the end of file. The deadline is fixed once: with 5000 ms and
// data after 2000 ms, the next poll gets about 3000. The check for left <= 0 is needed because a
// negative time-out makes poll wait forever.
bool LiveLibrary::peer_sees_eof(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        end - std::chrono::steady_clock::now())
                                        .count());
        pollfd pf{peer_, POLLIN, 0};
        if (left <= 0 || poll(&pf, 1, left) <= 0) return false;
        uint8_t b[256];
        ssize_t got = read(peer_, b, sizeof b);
        if (got == 0) return true;
        if (got < 0) return false;
    }
}

// May be called by the test and again by the destructor. Quiescing comes before the joins, since
// it is what lets the dispatch loops end, and the scheduler is joined last.
void LiveLibrary::stop() {
    if (stopped_) return;
    stopped_ = true;
    publish();
    if (peer_ >= 0) close(peer_);
    peer_ = -1;
    (void)rm_quiesce(rmcp_);
    // Queued work still needs a thread to drain it, even in a test that never started one.
    if (dispatchers_.empty()) start_dispatchers(1);
    for (std::thread &t : dispatchers_) t.join();
    dispatchers_.clear();
    rmi_join_scheduler();
}

LiveLibrary::~LiveLibrary() {
    // No library thread may be running when the routine table is overwritten and the objects are
    // freed below.
    stop();
    std::memcpy(rmi_work_routines, saved_, sizeof saved_);
    rmi_API.rmcp = nullptr;
    rmi_API.image = nullptr;
    rmi_API.state = RMI_STATE_UNINIT;
    rmi_destroy_rmcp(rmcp_);
    rmi_free_cdb(&image_);
    rmi_session.phase = 0;
}

}  // namespace rmtest
