// The scheduler thread, the completion calls and the dispatchers.
#include "scheduler.h"

#include <signal.h>

#include <cstring>

#include "api.h"
#include "monitor.h"
#include "notify.h"
#include "objects.h"
#include "packet_layout.h"
#include "responses.h"
#include "trace.h"

// The mutex covers the new and completed queues, the action bits and the in-use mark of the
// reserved item; dispatch_mutex covers the ready queue and the ended mark. The code here does not
// hold both together.
rmi_sched_t rmi_sched;
rmi_server_hooks_t rmi_server_hooks;

namespace {

pthread_once_t sched_once = PTHREAD_ONCE_INIT;

// Scheduler-local state: touched by the scheduler thread only.
uint32_t sched_state;  // 0 running, 1 quiescing, 2 finished
uint32_t sequence;     // the first item gets 2
bool accepting;        // under the scheduler mutex: new work has a reader
bool joinable;         // under the API mutex: a thread to join

// Errors raised under this context have no calling thread to return to, so they are reported
// asynchronously.
rmi_error_ctx_t async_ctx() { return {RMI_REPORT_ASYNC, 0, 0, nullptr}; }

void init_sched() {
    pthread_mutex_init(&rmi_sched.mutex, nullptr);
    pthread_cond_init(&rmi_sched.cond, nullptr);
    pthread_mutex_init(&rmi_sched.dispatch_mutex, nullptr);
    pthread_cond_init(&rmi_sched.dispatch_cond, nullptr);
}

// ---- the object's pending list, by ascending sequence number ----

rmi_work_item_t *&pending_head(rmi_object_t *o) {
    // Gives a reference, so that park and unpark can relink the head through it.
    return reinterpret_cast<rmi_work_item_t *&>(o->pending_head);
}

// Inserts before the first item with an equal or higher number. A group item keeps its number
// between commands, so with 7 and 9 parked, a returning 5 goes to the head.
void park(rmi_object_t *o, rmi_work_item_t *w) {
    rmi_work_item_t **at = &pending_head(o);
    while (*at && (*at)->seq < w->seq) at = &(*at)->pending_next;
    w->pending_next = *at;
    *at = w;
    if (!w->pending_next) o->pending_tail = w;
}

// Takes the head off; the list must not be empty.
rmi_work_item_t *unpark(rmi_object_t *o) {
    rmi_work_item_t *w = pending_head(o);
    pending_head(o) = w->pending_next;
    if (!pending_head(o)) o->pending_tail = nullptr;
    w->pending_next = nullptr;
    return w;
}

// An item runs alone on its object when its whole group asks for it or when the object's
// permissions mark its work type so. An object without permissions sets no such limit.
bool no_interleave(const rmi_work_item_t *w) {
    if (w->flags & RMI_WF_GROUP_EXCL) return true;
    return w->object && w->object->permissions &&
           (w->object->permissions[w->work_type] & RMI_PERM_NO_INTERLEAVE);
}

// Computed afresh for each command, because the answer depends on the work type; a mark left from
// the previous command is cleared.
void set_no_interleave(rmi_work_item_t *w) {
    if (no_interleave(w))
        w->flags |= RMI_WF_NO_INTERLEAVE;
    else
        w->flags &= static_cast<uint16_t>(~RMI_WF_NO_INTERLEAVE);
}

// Starts an item on its object. The caller has checked that it may run beside what is running; the
// exclusive mark then holds back others until a completion clears it.
void run(rmi_object_t *o, rmi_work_item_t *w, rmi_work_queue_t *runnable) {
    ++o->running;
    if (w->flags & RMI_WF_NO_INTERLEAVE) o->exclusive = 1;
    rmi_queue_add(runnable, w);
}

// Whether the item may be had by the scheduler: discards free it.
bool inspect(rmi_work_item_t *w) {
    // Internal items are not tied to a client session, so having an object is all they need.
    if (w->kind == RMI_WORK_INTERNAL) return w->object != nullptr;
    rmi_session_t *s = w->session;
    // Once a session is marked for discard, its later items are dropped too. The mark stays until
    // continue_shutdown clears the session's flags.
    if (s && (s->flags & RMI_SESS_DISCARD)) return false;
    if (!w->object) {
        int unknown = 0;
        w->object =
            rmi_API.rmcp ? rmi_find_obj_from_target(rmi_API.rmcp, &w->target, &unknown) : nullptr;
        if (!w->object) {
            // Only a target reported as unknown condemns the session; another failed lookup, such
            // as when there is no manager, drops just this item.
            if (unknown && s) s->flags |= RMI_SESS_DISCARD;
            return false;
        }
    }
    // The session may work only on objects bound to it: its bit must be set in the object's mask.
    if (s && !(w->object->bound_mask & s->mask)) {
        s->flags |= RMI_SESS_DISCARD;
        return false;
    }
    return true;
}

// Admits new items in order of arrival. Each one is either made runnable or parked on its object,
// which keeps an exclusive item alone and the rest in sequence.
void schedule_new(rmi_work_queue_t *q, rmi_work_queue_t *runnable) {
    while (rmi_work_item_t *w = rmi_queue_take(q)) {
        if (!inspect(w)) {
            rmi_free_work_item(w);
            continue;
        }
        set_no_interleave(w);
        // Counted only after inspection, so a dropped item needs no matching decrement. The count
        // goes down when the whole item is finished, not after each command of a group.
        if (w->session) ++w->session->outstanding;
        w->seq = ++sequence;
        rmi_object_t *o = w->object;
        bool excl = w->flags & RMI_WF_NO_INTERLEAVE;
        // An idle object has nothing parked, since release_parked starts at least the head when
        // the running count is 0. The new item can therefore run at once, exclusive or not.
        if (o->running == 0) {
            o->exclusive = excl;
            ++o->running;
            rmi_queue_add(runnable, w);
        } else if (excl || o->exclusive) {
            park(o, w);
        } else if (pending_head(o) && pending_head(o)->seq < w->seq) {
            park(o, w);  // no overtaking of older parked work
        } else {
            ++o->running;
            rmi_queue_add(runnable, w);
        }
    }
}

// Moves a command-group item to its next command; false when it is done.
bool next_task(rmi_work_item_t *w) {
    rmi_error_ctx_t ctx = async_ctx();
    int done = 1;
    // A failure to move on ends the item just as a finished group does.
    if (rmi_init_next_work_task(w, &done, &ctx) != 0 || done) return false;
    // The previous command's answer is released and its marks are cleared, so that the dispatcher
    // prepares a response object that fits the next command.
    rmi_free_pkt_buffers(&w->rsp_pkt);
    w->rsp_pkt = rmi_pkt_t{};
    w->rsp_kind = 0;
    w->flags &= static_cast<uint16_t>(~RMI_WF_RSP_PREPARED);
    return true;
}

void continue_shutdown(rmi_session_t *s);

// Starts parked work from the head until something has to wait. With 5 shared, 6 exclusive and 7
// shared parked on an idle object, 5 runs and 6 stops the loop; when 5 completes, 6 runs alone; 7
// follows after 6.
void release_parked(rmi_object_t *o, rmi_work_queue_t *runnable) {
    while (rmi_work_item_t *p = pending_head(o)) {
        bool excl = p->flags & RMI_WF_NO_INTERLEAVE;
        if (o->running != 0 && (o->exclusive || excl)) break;
        unpark(o);
        run(o, p, runnable);
    }
}

// Handles items whose current command has ended. An item either goes on with its next command,
// returns to the reserve or is freed; in each case its object may then have room for parked work.
void process_completed(rmi_work_queue_t *q, rmi_work_queue_t *runnable) {
    rmi_work_queue_t done{};
    while (rmi_work_item_t *w = rmi_queue_take(q)) {
        rmi_object_t *o = w->object;
        if (o->running > 0) --o->running;
        // Clearing this is right for both kinds: an exclusive item was the only one running, and
        // beside shared items the mark was 0 already.
        o->exclusive = 0;
        if (next_task(w)) {
            set_no_interleave(w);
            // An exclusive group goes straight back to running, so no parked item gets in between
            // two of its commands. Any other group item is parked under its old number and
            // competes with the rest in release_parked.
            if (w->flags & RMI_WF_GROUP_EXCL) {
                w->flags |= RMI_WF_NO_INTERLEAVE;
                run(o, w, runnable);
            } else {
                park(o, w);
            }
        } else if (w == rmi_sched.enomem) {
            // The reserved item is kept for the next report.
            pthread_mutex_lock(&rmi_sched.mutex);
            // Under the mutex, because rmi_schedule_async_error tests and sets this mark from
            // other threads.
            rmi_sched.enomem_in_use = 0;
            pthread_mutex_unlock(&rmi_sched.mutex);
        } else {
            // Collected here and freed together after the loop.
            rmi_queue_add(&done, w);
            if (rmi_session_t *s = w->session) {
                // The last outstanding item of a session that is shutting down starts the next
                // phase. In normal service the phase is 0 and a count of 0 means nothing.
                if (s->outstanding > 0 && --s->outstanding == 0 && s->phase != 0)
                    continue_shutdown(s);
            }
        }
        release_parked(o, runnable);
    }
    rmi_free_work_queue(&done);
}

// The scheduler may finish only when it is quiescing and the session has reached phase 9; it is
// tried after each of these can have changed.
void attempt_shutdown() {
    if (sched_state == 1 && rmi_session.phase == 9) sched_state = 2;
}

// Walks the session through its shutdown phases. Starting from phase 1, the routines at 2 to 7 are
// run in turn; one that reports a count above 0 suspends the walk, and process_completed resumes
// it when the session's outstanding items are done. Phase 8 means that the routines are through.
void continue_shutdown(rmi_session_t *s) {
    while (s->outstanding == 0 && s->phase >= 1 && s->phase < 8) {
        ++s->phase;
        if (s->phase == 8) break;
        rmi_proxy_routine_t routine = rmi_sess_shutdown_routines[s->phase];
        if (!routine) continue;
        // While quiescing errors are only returned: nobody would run AsyncError.
        rmi_error_ctx_t ctx =
            sched_state == 0 ? async_ctx() : rmi_error_ctx_t{RMI_REPORT_NONE, 0, 0, nullptr};
        uint32_t count = 0;
        // A routine that fails counts as having left no work, so the walk goes on instead of
        // waiting for items that may not come.
        if (routine(s, &count, &ctx) != 0) count = 0;
        if (count > 0) return;
    }
    // Reached with items still outstanding, this returns and leaves the rest to the call made when
    // the last of them completes.
    if (s->phase != 8 || s->outstanding != 0) return;
    // A scheduler that keeps running gets phase 0, ready for another session; a quiescing one gets
    // 9, which attempt_shutdown waits for.
    s->phase = sched_state == 0 ? 0 : 9;
    s->flags = 0;
    s->outstanding = 0;
    rmi_reset_session(s);
    if (sched_state == 0) {
        // Orphaned: the old segment belongs to the ended daemon. Announcing
        // again lets a restarted hubd take the manager back. No attribute
        // may keep a cell in it, nor a monitoring mark that would refuse the
        // next daemon's start, even where a stop was answered with an error.
        rmi_forget_cells(rmi_API.rmcp);
        if (rmi_shmseg_hooks.detach) {
            // The write lock keeps out holders of the cells lock while the segment goes away.
            pthread_rwlock_wrlock(&rmi_cells_lock);
            rmi_shmseg_hooks.detach();
            pthread_rwlock_unlock(&rmi_cells_lock);
        }
        rmi_error_ctx_t ctx = async_ctx();
        rmi_announce_manager(&ctx);
    }
    attempt_shutdown();
}

void process_ended(uint8_t mask) {
    rmi_session_t *s = &rmi_session;
    // A phase other than 0 means that shutdown is under way or over, so a repeated notice does not
    // start it again.
    if (!(mask & s->mask) || s->phase != 0) return;
    s->phase = 1;
    continue_shutdown(s);
}

void quiesce() {
    if (rmi_server_hooks.cancel_and_join) rmi_server_hooks.cancel_and_join();
    rmi_session_t *s = &rmi_session;
    pthread_mutex_lock(&s->mutex);
    if (s->state & RMI_SESS_IDLE)
        s->phase = 9;
    else
        rmi_cancel_session_threads(true, s);
    pthread_mutex_unlock(&s->mutex);
    // From here on the end of the session leads to phase 9 and not to a new announcement of the
    // manager.
    sched_state = 1;
    attempt_shutdown();
}

// Hands the error over for good: false means not borrowed, so it is released with the report.
int async_sink(rm_async_error_level level, int id, cu_error_t *error) {
    return rmi_schedule_async_error(level, id, false, error);
}

// Body of the scheduler thread. It sleeps until there is new work, completed work or an action,
// takes all of it under one lock and then works without the mutex, so that other threads can keep
// queuing. Runnable items are collected during a round and given to the dispatchers together.
void *scheduler_main(void *) {
    rmi_session_t *s = &rmi_session;
    s->phase = 0;
    s->outstanding = 0;
    s->flags = 0;
    sched_state = 0;
    sequence = 1;
    pthread_mutex_lock(&rmi_API.mutex);
    bool active = rmi_API.state == RMI_STATE_ACTIVE;
    pthread_mutex_unlock(&rmi_API.mutex);
    if (active && rmi_server_hooks.start) {
        rmi_error_ctx_t ctx = async_ctx();
        (void)rmi_server_hooks.start(&ctx);
    }
    while (sched_state != 2) {
        rmi_work_queue_t fresh{}, completed{};
        pthread_mutex_lock(&rmi_sched.mutex);
        // Tested in a loop, since a condition wait may return without cause and a wake-up may come
        // for work that was already taken.
        while (!rmi_sched.new_work.count && !rmi_sched.completed.count && !rmi_sched.actions)
            pthread_cond_wait(&rmi_sched.cond, &rmi_sched.mutex);
        rmi_queue_move(&fresh, &rmi_sched.new_work);
        rmi_queue_move(&completed, &rmi_sched.completed);
        uint32_t actions = rmi_sched.actions;
        uint8_t ended = rmi_sched.ended_mask;
        rmi_sched.actions = 0;
        rmi_sched.ended_mask = 0;
        pthread_mutex_unlock(&rmi_sched.mutex);

        rmi_work_queue_t runnable{};
        // The order matters. Quiescing comes first, so that a session end in the same round is
        // handled as final. Completions come before new work, which then sees the objects' current
        // counts. Session ends come last, when the new items of the session are already counted as
        // outstanding and hold back its shutdown.
        if (actions & RMI_ACT_QUIESCE) quiesce();
        if (completed.count) process_completed(&completed, &runnable);
        if (fresh.count) schedule_new(&fresh, &runnable);
        if (actions & RMI_ACT_SESSIONS_ENDED) process_ended(ended);
        if (runnable.count) {
            pthread_mutex_lock(&rmi_sched.dispatch_mutex);
            rmi_queue_move(&rmi_sched.dispatch, &runnable);
            rmi_sched.dispatch.cursor = nullptr;
            pthread_cond_broadcast(&rmi_sched.dispatch_cond);
            pthread_mutex_unlock(&rmi_sched.dispatch_mutex);
        }
    }
    pthread_mutex_lock(&rmi_sched.mutex);
    // Cleared in the same hold of the mutex that empties the new queue, so no item can slip in
    // behind it; later callers have their items freed.
    accepting = false;
    rmi_work_item_t *oom = rmi_sched.enomem;
    // An item in use still sits in a queue, which frees it with the rest.
    if (rmi_sched.enomem_in_use) oom = nullptr;
    rmi_sched.enomem = nullptr;
    rmi_sched.enomem_in_use = 0;
    // Work that arrived too late for this scheduler is never run.
    rmi_work_queue_t late{};
    rmi_queue_move(&late, &rmi_sched.new_work);
    pthread_mutex_unlock(&rmi_sched.mutex);
    rmi_free_work_item(oom);
    rmi_free_work_queue(&late);
    // Removed only if it is still this scheduler's own sink.
    if (rmi_async_error_sink == async_sink) rmi_async_error_sink = nullptr;
    pthread_mutex_lock(&rmi_API.mutex);
    rmi_API.scheduler_running = 0;
    pthread_mutex_unlock(&rmi_API.mutex);
    pthread_mutex_lock(&rmi_sched.dispatch_mutex);
    // Wakes all waiting dispatchers. They see the mark before they look at the queue and return
    // RM_EQUIESCED.
    rmi_sched.ended = 1;
    pthread_cond_broadcast(&rmi_sched.dispatch_cond);
    pthread_mutex_unlock(&rmi_sched.dispatch_mutex);
    return nullptr;
}

// Calls the manager's AsyncError, or the default one when there is no manager or it has no such
// method. Internal reports carry level, id and error in the item's argument words; the others
// carry an error record in the packet.
void process_async_error(rmi_work_item_t *w) {
    rmi_rmcp_t *m = rmi_API.rmcp;
    rm_AsyncError_t fn = m && m->methods.AsyncError ? m->methods.AsyncError : __def_AsyncError;
    rm_object_handle_t token = m ? m->head.caller_token : nullptr;
    auto address = reinterpret_cast<uintptr_t>(fn);
    bool traced = rmi_trace_level(RMI_TR_METHOD) != 0;
    if (traced) (void)tr_record_data_1(RMI_TRACE_COMPONENT, 349, 1, &address, int(sizeof address));
    if (w->kind == RMI_WORK_INTERNAL) {
        auto level = static_cast<rm_async_error_level>(reinterpret_cast<uintptr_t>(w->args.data));
        // The error is not released here: for an internal item, RMI_ARG_OWNED in the arguments
        // tells whose it is.
        fn(token, level, static_cast<pv_int32_t>(w->args.word1),
           static_cast<cu_error_t *>(w->args.word2));
        if (traced)
            (void)tr_record_data_1(RMI_TRACE_COMPONENT, 350, 1, &address, int(sizeof address));
        return;
    }
    // 0x1003 from hubd: its error record, packaged for the manager.
    rmi_error_ctx_t ctx = {RMI_REPORT_NONE, 0, 0, nullptr};
    cu_error_t *e = nullptr;
    if (!w->notify_error ||
        rmi_package_client_error(w->notify_error, w->pkt, w->pkt_len, &e, &ctx) != 0 || !e) {
        (void)tr_record_id_1(RMI_TRACE_COMPONENT, RMI_TR_ASYNC_DROPPED);
        return;
    }
    fn(token, RM_ASYNC_ERROR_SEVERE, e->cu_error_id, e);
    if (traced) (void)tr_record_data_1(RMI_TRACE_COMPONENT, 350, 1, &address, int(sizeof address));
    // This error was built above for the one call, so it is released once the method returns.
    cu_rel_error_1(e);
}

bool check_token(rm_lib_token_t token) {
    return token && static_cast<rmi_object_t *>(token)->tag == RMI_TAG_RMCP;
}

// Step 1 of every service: the token, then the state under the API mutex.
int enter_service(rm_lib_token_t token, rmi_error_ctx_t *ctx, bool count_in) {
    if (!check_token(token)) return RMI_ERROR(ctx, 0, RM_EINVALID_TOKEN);
    pthread_mutex_lock(&rmi_API.mutex);
    uint32_t state = rmi_API.state;
    int rc = 0;
    if (state == RMI_STATE_UNINIT)
        rc = RM_ENOT_INIT;
    else if (state == RMI_STATE_QUIESCED)
        rc = RM_EQUIESCED;
    else if (static_cast<rmi_rmcp_t *>(token) != rmi_API.rmcp)
        rc = RM_EINVALID_TOKEN;
    else if (count_in)
        ++rmi_API.dispatchers;
    pthread_mutex_unlock(&rmi_API.mutex);
    // The error is raised only after the mutex is free.
    return rc ? RMI_ERROR(ctx, 0, rc) : 0;
}

}  // namespace

// The processing routines of the commands and notifications come with the
// transport; until then a work type without one fails its item.
rmi_work_routine_t rmi_work_routines[RMI_WORK_TYPES] = {
    {nullptr, nullptr},                        // 0
    {nullptr, process_async_error},            // 1
    {nullptr, nullptr},                        // 2
    {nullptr, nullptr},                        // 3
    {nullptr, nullptr},                        // 4
    {nullptr, nullptr},                        // 5
    {nullptr, nullptr},                        // 6
    {rmi_init_validate_handles_rsp, nullptr},  // 7
    {rmi_init_bind_rccp_rsp, nullptr},         // 8
    {rmi_init_unbind_rccp_rsp, nullptr},       // 9
    {rmi_init_simple_rsp, nullptr},            // 10
    {rmi_init_simple_rsp, nullptr},            // 11
    {rmi_init_enum_rsrcs_rsp, nullptr},        // 12
    {rmi_init_enum_rsrcs_rsp, nullptr},        // 13
    {rmi_init_simple_rsp, nullptr},            // 14
    {rmi_init_simple_rsp, nullptr},            // 15
    {rmi_init_simple_rsp, nullptr},            // 16
    {rmi_init_bind_rcp_rsp, nullptr},          // 17
    {rmi_init_unbind_rcp_rsp, nullptr},        // 18
    {rmi_init_define_rsrc_rsp, nullptr},       // 19
    {rmi_init_undefine_rsrcs_rsp, nullptr},    // 20
    {rmi_init_simple_rsp, nullptr},            // 21
    {rmi_init_integrity_ck_rsp, nullptr},      // 22
    {rmi_init_action_rsp, nullptr},            // 23
    {rmi_init_constraint_rsp, nullptr},        // 24
    {rmi_init_attribute_value_rsp, nullptr},   // 25
    {rmi_init_attribute_id_rsp, nullptr},      // 26
    {rmi_init_simple_rsp, nullptr},            // 27
    {rmi_init_simple_rsp, nullptr},            // 28
    {rmi_init_simple_rsp, nullptr},            // 29
    {rmi_init_get_control_log_rsp, nullptr},   // 30
    {rmi_init_get_acl_rsp, nullptr},           // 31
    {rmi_init_simple_rsp, nullptr},            // 32
    {rmi_init_get_acl_rsp, nullptr},           // 33
    {rmi_init_simple_rsp, nullptr},            // 34
    {rmi_init_simple_rsp, nullptr},            // 35
    {rmi_init_attribute_value_rsp, nullptr},   // 36
    {rmi_init_attribute_id_rsp, nullptr},      // 37
    {rmi_init_attribute_value_rsp, nullptr},   // 38
    {rmi_init_attribute_id_rsp, nullptr},      // 39
    {rmi_init_simple_rsp, nullptr},            // 40
    {rmi_init_enum_rsrcs_rsp, nullptr},        // 41
    {rmi_init_simple_rsp, nullptr},            // 42
};

void rmi_init_scheduler_data() { pthread_once(&sched_once, init_sched); }

// Prepares the shared state and starts the thread. The previous scheduler must have ended and been
// joined; otherwise the call fails and changes nothing in the queues.
int rmi_start_scheduler(rmi_error_ctx_t *ctx) {
    rmi_init_scheduler_data();
    rmi_init_session_slot();
    rmi_work_item_t *oom;
    // Allocated in advance, because the report of a memory shortage cannot count on getting memory
    // for its own item.
    if (int rc = rmi_alloc_work_item(&oom, ctx); rc != 0) return rc;
    rmi_init_internal_work_item(oom, 1, nullptr, rmi_API.rmcp ? &rmi_API.rmcp->head : nullptr, ctx);
    oom->args.type = RMI_ARG_ASYNC_ERROR;
    // Not marked as owned: this report has an id but no error object to release.
    oom->args.flags = RMI_ARG_IN_USE;
    oom->args.data = reinterpret_cast<void *>(uintptr_t{RM_ASYNC_ERROR_SEVERE});
    oom->args.word1 = RM_COMMON_ERROR(1);
    pthread_mutex_lock(&rmi_API.mutex);
    bool running = rmi_API.scheduler_running || joinable;
    pthread_mutex_unlock(&rmi_API.mutex);
    if (running) {
        rmi_free_work_item(oom);
        return RMI_INTERNAL(ctx);
    }
    // What a previous run left behind (items that completed or were ready
    // after its end) belongs to objects that are gone.
    rmi_work_queue_t stale{};
    pthread_mutex_lock(&rmi_sched.dispatch_mutex);
    rmi_queue_move(&stale, &rmi_sched.dispatch);
    pthread_mutex_unlock(&rmi_sched.dispatch_mutex);
    pthread_mutex_lock(&rmi_sched.mutex);
    rmi_queue_move(&stale, &rmi_sched.completed);
    rmi_queue_move(&stale, &rmi_sched.new_work);
    rmi_sched.enomem = oom;
    rmi_sched.enomem_in_use = 0;
    rmi_sched.actions = 0;
    rmi_sched.ended_mask = 0;
    // Opened before the thread exists, so work queued from now on waits for its first round.
    accepting = true;
    pthread_mutex_unlock(&rmi_sched.mutex);
    pthread_mutex_lock(&rmi_sched.dispatch_mutex);
    rmi_sched.ended = 0;
    pthread_mutex_unlock(&rmi_sched.dispatch_mutex);
    rmi_free_work_queue(&stale);
    rmi_async_error_sink = async_sink;

    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    // Names the last call made. The pthread functions return their error number, which goes into
    // the report together with this name.
    const char *call = "pthread_attr_init";
    if (rc == 0) {
        call = "pthread_attr_setstacksize";
        rc = pthread_attr_setstacksize(&attr, 0x10000);
    }
    if (rc == 0) {
        // The thread starts with the asynchronous signals blocked.
        sigset_t block, old;
        sigemptyset(&block);
        for (int sig = 1; sig <= 30; ++sig)
            if (sig != SIGILL && sig != SIGTRAP && sig != SIGABRT && sig != SIGBUS &&
                sig != SIGFPE && sig != SIGKILL && sig != SIGSEGV && sig != SIGPIPE && sig != 16)
                sigaddset(&block, sig);
        // A new thread inherits the mask of its creator, so the signals are blocked just around
        // the creation and the caller's own mask is put back afterwards. The signals for faults
        // stay open, as they strike the thread that caused them.
        pthread_sigmask(SIG_BLOCK, &block, &old);
        call = "pthread_create";
        rc = pthread_create(&rmi_sched.thread, &attr, scheduler_main, nullptr);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        pthread_attr_destroy(&attr);
    }
    if (rc != 0) {
        // Takes back what was set up for the thread: work is refused again, and the reserved item
        // is withdrawn before it is freed.
        pthread_mutex_lock(&rmi_sched.mutex);
        accepting = false;
        rmi_sched.enomem = nullptr;
        pthread_mutex_unlock(&rmi_sched.mutex);
        rmi_async_error_sink = nullptr;
        rmi_free_work_item(oom);
        return RMI_SYSCALL(ctx, call, rc);
    }
    pthread_mutex_lock(&rmi_API.mutex);
    rmi_API.scheduler_running = 1;
    joinable = true;
    pthread_mutex_unlock(&rmi_API.mutex);
    return 0;
}

void rmi_join_scheduler() {
    pthread_mutex_lock(&rmi_API.mutex);
    // Reading and clearing the mark in one hold lets only one caller join; another returns without
    // waiting. The join itself is outside the mutex, because the ending scheduler needs that mutex
    // to finish.
    bool join = joinable;
    joinable = false;
    pthread_mutex_unlock(&rmi_API.mutex);
    if (join) pthread_join(rmi_sched.thread, nullptr);
}

// Takes over the items in either case: they are queued for the scheduler or, when none accepts
// work, freed. The caller must not use them afterwards.
void rmi_schedule_work_items(rmi_work_queue_t *q) {
    rmi_init_scheduler_data();
    pthread_mutex_lock(&rmi_sched.mutex);
    bool ok = accepting;
    if (ok) rmi_queue_move(&rmi_sched.new_work, q);
    pthread_mutex_unlock(&rmi_sched.mutex);
    // The scheduler's globals live as long as the process: waking it after
    // the unlock is safe, and it does not wake into a held mutex.
    if (ok)
        pthread_cond_broadcast(&rmi_sched.cond);
    else
        rmi_free_work_queue(q);
}

void rmi_schedule_work_item(rmi_work_item_t *w) {
    rmi_work_queue_t q{};
    rmi_queue_add(&q, w);
    rmi_schedule_work_items(&q);
}

namespace {

// Records that one half of an item's work has ended. Without a prepared response the method's end
// is enough; with one, both bits are needed, in either order. If the response is sent before the
// method returns, RMI_WC_RESPONSE is set first and the item is queued only when RMI_WC_METHOD
// follows.
void complete(rmi_work_item_t *w, uint16_t bit) {
    pthread_mutex_lock(&rmi_sched.mutex);
    w->completion |= bit;
    bool done = (w->completion & RMI_WC_METHOD) &&
                (!(w->flags & RMI_WF_RSP_PREPARED) || (w->completion & RMI_WC_RESPONSE));
    if (done) {
        // The reserved out-of-memory item too: its object counts it running.
        w->completion = 0;
        // From here the item is the scheduler's, which may free it or start its next command; only
        // the local result is used after the unlock.
        rmi_queue_add(&rmi_sched.completed, w);
    }
    pthread_mutex_unlock(&rmi_sched.mutex);
    if (done) pthread_cond_broadcast(&rmi_sched.cond);
}

}  // namespace

void rmi_dispatched_work_method_completed(rmi_work_item_t *w) { complete(w, RMI_WC_METHOD); }
void rmi_dispatched_work_response_completed(rmi_work_item_t *w) { complete(w, RMI_WC_RESPONSE); }

// Pass locked as true only while holding the scheduler mutex. Requests add up as bits, so several
// made before the scheduler wakes are served in one round, and the masks of ended sessions are
// merged.
void rmi_schedule_action(uint32_t action, uint8_t mask, bool locked) {
    rmi_init_scheduler_data();
    if (!locked) pthread_mutex_lock(&rmi_sched.mutex);
    rmi_sched.actions |= action;
    if (action & RMI_ACT_SESSIONS_ENDED) rmi_sched.ended_mask |= mask;
    pthread_cond_broadcast(&rmi_sched.cond);
    if (!locked) pthread_mutex_unlock(&rmi_sched.mutex);
}

void rmi_request_scheduler_quiesce(bool locked) { rmi_schedule_action(RMI_ACT_QUIESCE, 0, locked); }

void rmi_inform_scheduler_client_session_ended(bool locked, rmi_session_t *s) {
    rmi_schedule_action(RMI_ACT_SESSIONS_ENDED, static_cast<uint8_t>(s->mask), locked);
}

// Queues a report for the manager's AsyncError. A borrowed error stays the caller's and must last
// until the report has run; otherwise ownership passes here, whether or not the report gets
// through. The result is 0 in every case.
int rmi_schedule_async_error(rm_async_error_level level, int id, bool borrowed, cu_error_t *error) {
    rmi_error_ctx_t quiet{RMI_REPORT_NONE, 0, 0, nullptr};
    rmi_work_item_t *w = nullptr;
    rmi_object_t *target = rmi_API.rmcp ? &rmi_API.rmcp->head : nullptr;
    // The out-of-memory report itself skips the allocation and goes directly to the reserved item.
    if (id != RM_COMMON_ERROR(1) && target && rmi_alloc_work_item(&w, &quiet) == 0) {
        rmi_init_internal_work_item(w, 1, nullptr, target, &quiet);
        w->args.type = RMI_ARG_ASYNC_ERROR;
        w->args.flags = borrowed ? RMI_ARG_IN_USE : RMI_ARG_IN_USE | RMI_ARG_OWNED;
        w->args.data = reinterpret_cast<void *>(static_cast<uintptr_t>(level));
        w->args.word1 = static_cast<uintptr_t>(id);
        w->args.word2 = error;
        rmi_schedule_work_item(w);
        return 0;
    }
    if (error && !borrowed) cu_rel_error_1(error);
    // Out of memory, or no item for the report: the item kept for it.
    pthread_mutex_lock(&rmi_sched.mutex);
    rmi_work_item_t *oom = rmi_sched.enomem;
    // The reserved item can be queued once at a time; a further report during that time is only
    // traced as dropped. It carries its own fixed id and level, not those passed in.
    bool take = accepting && oom && !rmi_sched.enomem_in_use;
    if (take) {
        rmi_sched.enomem_in_use = 1;
        rmi_queue_add(&rmi_sched.new_work, oom);
        pthread_cond_broadcast(&rmi_sched.cond);
    }
    pthread_mutex_unlock(&rmi_sched.mutex);
    if (!take) (void)tr_record_id_1(RMI_TRACE_COMPONENT, RMI_TR_ASYNC_DROPPED);
    return 0;
}

// Runs one command on the calling thread: prepares the response object, then answers a skipped
// command or calls the processing routine, and last reports the method's end. A work type outside
// the table uses entry 0, which has no routines, and so fails.
void rmi_dispatch_work_item(rmi_work_item_t *w) {
    const rmi_work_routine_t &r =
        rmi_work_routines[w->work_type < RMI_WORK_TYPES ? w->work_type : 0];
    rmi_error_ctx_t ctx = async_ctx();
    if (r.init_rsp) {
        // On failure no response counts as prepared and the method is not called; the item then
        // completes on the method's end alone.
        if (r.init_rsp(w, &ctx) != 0)
            w->flags |= RMI_WF_FAILED;
        else
            w->flags |= RMI_WF_RSP_PREPARED;
    } else {
        w->flags &= static_cast<uint16_t>(~RMI_WF_RSP_PREPARED);
    }
    if (!(w->flags & RMI_WF_FAILED)) {
        if ((w->flags & RMI_WF_RSP_PREPARED) && rmi_answer_skipped_command(w, &ctx)) {
            // Answered for the manager: its group stopped after an error.
        } else if (r.process) {
            r.process(w);
        } else {
            (void)tr_record_data_1(RMI_TRACE_COMPONENT, RMI_TR_NO_ROUTINE, 1, &w->work_type, 4);
            w->flags |= RMI_WF_FAILED;
            // No routine will answer, so the item must not wait for a response that would keep its
            // object busy.
            w->flags &= static_cast<uint16_t>(~RMI_WF_RSP_PREPARED);
        }
    }
    // Has to come last: until this bit is set the item cannot complete, so the routine may use it
    // up to its return. Afterwards it may be gone.
    rmi_dispatched_work_method_completed(w);
}

// Lends the calling thread to the library. With RM_DISPATCH_WAIT it runs at most one ready item
// and returns 0 without waiting; with the other accepted values it runs items until the scheduler
// has ended and then returns RM_EQUIESCED.
extern "C" pv_int32_t rmi_DispatchRequests(rm_lib_token_t token, rm_dispatch_opts opt) {
    rmi_run_once();
    rmi_init_scheduler_data();
    rmi_error_ctx_t ctx{RMI_REPORT_THREAD, 1, 0, nullptr};
    if (static_cast<uint32_t>(opt) > RM_DISPATCH_WAIT) return RMI_ERROR(&ctx, 0, RM_EINVALID_PARAM);
    if (int rc = enter_service(token, &ctx, true); rc != 0) return rc;
    int result = 0;
    for (;;) {
        pthread_mutex_lock(&rmi_sched.dispatch_mutex);
        rmi_work_item_t *w = nullptr;
        for (;;) {
            // Tested before the queue, so items still ready after the end are not run; the next
            // rmi_start_scheduler frees them.
            if (rmi_sched.ended) break;
            w = rmi_queue_take(&rmi_sched.dispatch);
            if (w || opt == RM_DISPATCH_WAIT) break;
            pthread_cond_wait(&rmi_sched.dispatch_cond, &rmi_sched.dispatch_mutex);
        }
        bool ended = rmi_sched.ended && !w;
        pthread_mutex_unlock(&rmi_sched.dispatch_mutex);
        if (ended) {
            result = RM_EQUIESCED;
            break;
        }
        // Run without the dispatch mutex, so other dispatchers can take items meanwhile.
        if (w) rmi_dispatch_work_item(w);
        if (opt == RM_DISPATCH_WAIT) break;
    }
    pthread_mutex_lock(&rmi_API.mutex);
    // The last dispatcher to leave after the end makes the state quiesced. With two of them the
    // first lowers the count from 2 to 1 and changes nothing; the second reaches 0 and sets it.
    if (--rmi_API.dispatchers == 0 && result == RM_EQUIESCED) rmi_API.state = RMI_STATE_QUIESCED;
    pthread_mutex_unlock(&rmi_API.mutex);
    if (result == 0 || result == RM_EQUIESCED) (void)cu_set_no_error_1();
    return result;
}

extern "C" pv_int32_t rmi_GetDescriptor(rm_lib_token_t token, int *fd) {
    rmi_run_once();
    rmi_error_ctx_t ctx{RMI_REPORT_THREAD, 1, 0, nullptr};
    if (!fd) return RMI_ERROR(&ctx, 0, RM_EINVALID_PARAM);
    if (int rc = enter_service(token, &ctx, false); rc != 0) return rc;
    // The library has no descriptor to give, whether or not threads dispatch.
    *fd = -1;
    (void)tr_record_id_1(RMI_TRACE_COMPONENT, RMI_TR_DESCRIPTOR);
    return RMI_ERROR(&ctx, 0, RM_COMMON_ERROR(0));
}

extern "C" pv_int32_t rmi_FreeDescriptor(rm_lib_token_t token, int fd) {
    rmi_run_once();
    rmi_error_ctx_t ctx{RMI_REPORT_THREAD, 1, 0, nullptr};
    if (!check_token(token)) return RMI_ERROR(&ctx, 0, RM_EINVALID_TOKEN);
    pthread_mutex_lock(&rmi_API.mutex);
    uint32_t state = rmi_API.state;
    int recorded = rmi_API.dispatch_fd;
    pthread_mutex_unlock(&rmi_API.mutex);
    if (state != RMI_STATE_QUIESCING) return RMI_ERROR(&ctx, 0, RM_ENOT_QUIESCED);
    // Any descriptor but the recorded one leaves nothing to do and counts as success.
    if (fd != recorded) return cu_set_no_error_1();
    return RMI_ERROR(&ctx, 0, RM_COMMON_ERROR(0));
}

extern "C" pv_int32_t rmi_GetResourceClassId(rm_lib_token_t token, const char *name,
                                             pv_uint16_t *id) {
    rmi_run_once();
    rmi_error_ctx_t ctx{RMI_REPORT_THREAD, 1, 0, nullptr};
    if (!name || !id) return RMI_ERROR(&ctx, 0, RM_EINVALID_PARAM);
    if (int rc = enter_service(token, &ctx, false); rc != 0) return rc;
    const rmi_cdb_image_t *img = rmi_API.image;
    // Empty slots are skipped and the comparison is exact, including case. Without an image the
    // loop does not run and the name is reported as not found; the caller's id is written only on
    // a match.
    for (uint32_t i = 0; img && i < img->slots; ++i) {
        if (img->classes[i] && std::strcmp(img->classes[i]->name, name) == 0) {
            *id = img->classes[i]->class_id;
            return cu_set_no_error_1();
        }
    }
    return RMI_ERROR(&ctx, 0, RM_COMMON_ERROR(9));
}

extern "C" pv_int32_t rmi_GetResourceClassName(rm_lib_token_t token, pv_uint16_t id, char *buf,
                                               pv_uint32_t len) {
    rmi_run_once();
    rmi_error_ctx_t ctx{RMI_REPORT_THREAD, 1, 0, nullptr};
    if (!buf) return RMI_ERROR(&ctx, 0, RM_EINVALID_PARAM);
    if (int rc = enter_service(token, &ctx, false); rc != 0) return rc;
    const rmi_cdb_image_t *img = rmi_API.image;
    // The id is used as the slot index, so it must be below the slot count and its slot must be
    // filled.
    if (!img || id >= img->slots || !img->classes[id])
        return RMI_ERROR(&ctx, 0, RM_COMMON_ERROR(7));
    size_t n = std::strlen(img->classes[id]->name);
    // The length includes the terminating zero: a name of 4 characters needs a buffer of at least
    // 5. A short buffer is left untouched, not filled with a cut name.
    if (n + 1 > len) return RMI_ERROR(&ctx, 0, RM_ENAME_TOO_LONG);
    std::memcpy(buf, img->classes[id]->name, n + 1);
    return cu_set_no_error_1();
}

// Stands in when the manager has no method of its own: it traces the token, level and id and
// leaves the error object alone, whose release is the business of the calling side.
extern "C" void __def_AsyncError(rm_object_handle_t token, rm_async_error_level level,
                                 pv_int32_t id, cu_error_t *) {
    struct {
        const void *token;
        uint32_t level;
        int32_t id;
    } args{token, static_cast<uint32_t>(level), id};
    (void)tr_record_data_1(RMI_TRACE_COMPONENT, RMI_TR_ASYNC_ERROR, 1, &args, sizeof args);
}
