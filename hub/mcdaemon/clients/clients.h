// Room clients/ of hubd: client connections and their sessions (conn.h),
// the session layer that checks every client message, the security thread
// (secthread.h) and the error details of its answers (ced.h). It uses
// net/ and libpv_sec. clients_start fills the loop's hooks of this room;
// start-up reaches the listeners through its own hooks (main.cc).
//
// Threads: the main thread, except the security thread's own routines.
#ifndef HUBD_CLIENTS_CLIENTS_H
#define HUBD_CLIENTS_CLIENTS_H

#include "clients/ced.h"
#include "clients/conn.h"
#include "clients/secthread.h"

// The loop's steps of this room: completing the responses of a pass and
// writing each session on the response queue.
inline void clients_start() {
    ctrl_loop_hooks.complete_responses = mcp_complete_response_queue;
    ctrl_loop_hooks.send_response = cci_send_queued;
}

#endif
