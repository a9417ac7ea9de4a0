// Dispatch: the threads that call mc_dispatch_1 take entries off a session's
// receive queue and deliver them; each thread's dispatch data; the session
// descriptor, a pipe readable exactly when a dispatch would find work.
//
// Lock order as in objects.h. Every pipe operation runs with the session
// mutex held, which keeps the byte-pending bit in step with the pipe.
#ifndef PV_MC_DISPATCH_H
#define PV_MC_DISPATCH_H

#include "objects.h"

// Thread dispatch data: one per thread, through one process-wide key.
#define IMC_THDA_TAG 0x4855424174686461ull  // "HUBAthda"
struct imc_dispatch_thread_data_t {
    uint64_t thda_tag;
    uint32_t thda_dispatch_depth;  // dispatch loops of this thread running
    uint32_t thda_event_cb_depth;  // event callbacks of this thread running
};

#define IMC_THDA_MAY_BE_ABSENT 0
#define IMC_THDA_MUST_EXIST 1
#define IMC_THDA_CREATE 2

// Creates the key once per process (the first session start).
int imc_dispatch_thread_data_enable(cu_error_t **slot);
int imc_dispatch_thread_data_access(int mode, imc_dispatch_thread_data_t **data, cu_error_t **slot);
void imc_dispatch_thread_data_destroy();

// The readiness rule of the session descriptor (session locked).
bool imc_ses_pipe_rule_holds(const imc_session *s);
int imc_ses_pipe_create(imc_session *s);
void imc_ses_pipe_ready(imc_session *s);
void imc_ses_pipe_notready(imc_session *s);
void imc_ses_pipe_destroy(imc_session *s);

// The dispatch loop, session locked on entry and on return.
int imc_dispatch_session(imc_session *s, bool deliver_one);

// Called, when set, at the start of every pass of the dispatch loop, the
// session locked and pinned, before the loop looks at the receive queue: a
// test counts the passes to tell a dispatcher that blocks from one that spins.
extern void (*imc_dispatch_pass_hook)(imc_session *s);

#endif
