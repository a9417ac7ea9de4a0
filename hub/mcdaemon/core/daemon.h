// Process-wide state of hubd that every room reads: the cluster id in every
// path, the exit path, the daemon-wide sequence numbers and the 85 counters
// of the long status.
//
// Threads: the main thread, except that the security thread counts its own
// counters (the last nine) and may end the daemon through hubd_exit.
#ifndef HUBD_CORE_DAEMON_H
#define HUBD_CORE_DAEMON_H

#include <pv/cu.h>

#include <atomic>

// The %s of every /var/pv/%s path of the daemon; set at start-up.
extern char cluster_id[64];
// Set once the core signals are installed: from then on a failing exit
// leaves a core image.
extern bool core_signals_set;

// exit(status), or abort() for a non-zero status once core_signals_set.
[[noreturn]] void hubd_exit(int status);

// The next daemon-wide unique number: incremented before use, 0xFFFFFFFF
// wraps to 1, never 0.
pv_uint32_t unique_sequence_number();
// The last number handed out (for tests and dumps); 0 before the first.
pv_uint32_t current_sequence_number();
void set_sequence_number(pv_uint32_t last);

// The long status counters, in the order of their labels in dcounts.
enum dcount : int {
    DC_GS_INIT_ATTEMPTS,
    DC_GS_JOIN_ATTEMPTS,
    DC_GS_RESP_CALLBACK,
    DC_WRITEV_STREAM,
    DC_MSGS_WRTN_STREAM,
    DC_MAXD_WRTN_STREAM,
    DC_CCI_CONN_REJECTS,
    DC_HUB_CONN_REJECTS,
    DC_RETRY_REQ_MSG,
    DC_RETRY_RSP_MSG,
    DC_INTERVL_USR_UTIL,
    DC_TOTAL_USR_UTIL,
    DC_INTERVL_SYS_UTIL,
    DC_TOTAL_SYS_UTIL,
    DC_INTERVL_TIME,
    DC_TOTAL_TIME,
    DC_LCCB_CREATED,
    DC_LCCB_FREED,
    DC_CTB_CREATED,
    DC_CTB_FREED,
    DC_SMB_CREATED,
    DC_SMB_FREED,
    DC_SAMI_CREATED,
    DC_SAMI_FREED,
    DC_RSRC_INST_CREATED,
    DC_RSRC_INST_FREED,
    DC_VAR_INST_CREATED,
    DC_VAR_INST_FREED,
    DC_EVENTS_REGISTERED,
    DC_EVENTS_UNREGISTERED,
    DC_INSTS_ASSIGNED,
    DC_INSTS_UNASSIGNED,
    DC_SMEM_VARS_OBSRV,
    DC_STATE_VARS_OBSRV,
    DC_PREDS_EVALUATED,
    DC_EVENTS_GENERATED,
    DC_RELAY_MSGS_TO_ALL,
    DC_RELAY_MSGS_TO_PEER,
    DC_RELAY_RESP_MSGS,
    DC_RELAY_MSGS_RCVD,
    DC_RELAY_NODATA,
    DC_RELAY_BADMSG,
    DC_SCHED_Q_ELEMENTS,
    DC_FREE_Q_ELEMENTS,
    DC_XCB_ALLOCATED,
    DC_XCB_FREE,
    DC_XCB_FREE_KIND0,  // then one per xcb kind 1, 4..11, and the unknown ones
    DC_XCB_FREE_UNKNOWN = DC_XCB_FREE_KIND0 + 10,
    DC_RESERVED,
    DC_POOL_FIRST,  // created / free pairs of the seven element pools
    DC_RHCL_CREATED = DC_POOL_FIRST + 14,
    DC_RHCL_FREED,
    DC_ACL_CREATED,
    DC_ACL_FREED,
    DC_SEC_REC_METHODS,  // from here on counted by the security thread too
    DC_SEC_AUTHENT,
    DC_MISSED_SEC_RSPS,
    DC_WAKE_SEC_THREAD,
    DC_WAKE_MAIN_THREAD,
    DC_ENQ_SEC_REQUEST,
    DC_DEQ_SEC_REQUEST,
    DC_ENQ_SEC_RESPONSE,
    DC_DEQ_SEC_RESPONSE,
    DC_COUNT
};
static_assert(DC_COUNT == 85, "the long status shows 85 counters");
static_assert(DC_CTB_CREATED == 18 && DC_SCHED_Q_ELEMENTS == 42 && DC_XCB_ALLOCATED == 44 &&
                  DC_RESERVED == 57 && DC_RHCL_CREATED == 72 && DC_SEC_REC_METHODS == 76,
              "counters stand where their labels do");

extern const char *const dcounts[DC_COUNT];
extern std::atomic<pv_int32_t> daemon_cntrs[DC_COUNT];

// Counters of the main thread only are bumped without a locked instruction;
// those the security thread shares are relaxed read-modify-writes.
inline void count_up(dcount c, pv_int32_t n = 1) {
    if (c >= DC_SEC_REC_METHODS)
        daemon_cntrs[c].fetch_add(n, std::memory_order_relaxed);
    else
        daemon_cntrs[c].store(daemon_cntrs[c].load(std::memory_order_relaxed) + n,
                              std::memory_order_relaxed);
}
inline pv_int32_t counter(dcount c) { return daemon_cntrs[c].load(std::memory_order_relaxed); }
void reset_counters();

#endif
