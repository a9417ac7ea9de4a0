// A running library without rm_init: the control points of a hand-made
// database, the scheduler thread, and optionally a session whose other end
// (hubd's) the test holds. Methods are the test's processing routines; every
// call is recorded.
#ifndef PV_RMGRAPI_TESTS_LIVE_LIBRARY_H
#define PV_RMGRAPI_TESTS_LIVE_LIBRARY_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hub_wire.h"
#include "objects.h"
#include "scheduler.h"

namespace rmtest {

struct Call {
    uint32_t work_type;
    uint32_t cmd_index;
    rmi_target_t target;
};

class LiveLibrary {
  public:
    // Classes 2 ("ZEL.A") and 5 ("ZEL.B"), both bound in the session.
    explicit LiveLibrary(bool with_session = true);
    ~LiveLibrary();

    rmi_rmcp_t *rmcp() const { return rmcp_; }
    rmi_rccp_t *cls(uint16_t id) const { return rmcp_->classes[id]; }
    int peer() const { return peer_; }

    // A resource of the class, bound in the session; its token.
    uint32_t add_resource(uint16_t class_id);

    // Makes the work type's processing routine record the call and run fn;
    // without with_response no response object is prepared for it.
    void on(uint32_t work_type, std::function<void(rmi_work_item_t *)> fn = {},
            bool with_response = false);
    // Waits (bounded) until n calls were recorded; false on time-out.
    bool wait_calls(size_t n, int ms = 5000);
    std::vector<Call> calls();
    // Waits (bounded) for n asynchronous errors; their ids.
    bool wait_async(size_t n, int ms = 5000);
    std::vector<int> async_ids();

    // Dispatch threads with option 0, stopped at the end.
    void start_dispatchers(int n);

    // hubd's end: write bytes; read the next packet with a deadline, alone
    // in a message as a batch of one is framed (whatever batch it came in).
    void send(const hubwire::Buffer &b);
    bool read_message(hubwire::Buffer *out, int ms = 5000);
    // True when the library closed its end within the deadline.
    bool peer_sees_eof(int ms = 5000);

    // Quiesces, drains with a dispatcher, and waits for the scheduler.
    void stop();

  private:
    static void record(rmi_work_item_t *w);
    static void async_error(rm_object_handle_t, rm_async_error_level, pv_int32_t, cu_error_t *);

    rmi_cdb_image_t *image_ = nullptr;
    rmi_rmcp_t *rmcp_ = nullptr;
    int peer_ = -1;
    bool stopped_ = false;
    std::vector<std::thread> dispatchers_;
    std::deque<hubwire::Buffer> pending_;  // packets read and not yet handed out
    rmi_work_routine_t saved_[RMI_WORK_TYPES];
};

}  // namespace rmtest

#endif
