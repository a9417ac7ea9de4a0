/*
 * Holds the process-wide state the other code shares: the cluster id, the exit path, the sequence
 * numbers and the status counters with their labels. A counter and its label are tied together by
 * nothing but their common index. The sequence is a plain variable for one thread, while the
 * counters are atomic because two threads count.
 */
#include "daemon.h"

#include <cstdlib>

char cluster_id[64];
bool core_signals_set = false;

namespace {
pv_uint32_t last_sequence = 0;
}

[[noreturn]] void hubd_exit(int status) {
    // abort() raises SIGABRT and skips the exit handlers, so the core image shows the state at the
    // failure.
    if (status != 0 && core_signals_set) std::abort();
    // The error record a failed library call left in this thread is let go,
    // so that an orderly end leaves nothing allocated behind.
    cu_set_no_error_1();
    std::exit(status);
}

pv_uint32_t unique_sequence_number() {
    // After 0xFFFFFFFF comes 1. Leaving out 0 lets callers use it as a mark, as free_smbs does.
    last_sequence = last_sequence == 0xFFFFFFFFu ? 1 : last_sequence + 1;
    return last_sequence;
}

pv_uint32_t current_sequence_number() { return last_sequence; }
// The next number handed out is last + 1, or 1 when last is 0xFFFFFFFF.
void set_sequence_number(pv_uint32_t last) { last_sequence = last; }

// Indexed by dcount: entry 18, "ctb's created", belongs to DC_CTB_CREATED. A label moved or added
// here needs the same change in the enum.
const char *const dcounts[DC_COUNT] = {
    "GS init attempts",  "GS join attempts",   "GS resp callback", "writev() stream",
    "msgs wrtn stream",  "maxd wrtn stream",   "CCI conn rejects", "HUB conn rejects",
    "Retry req msg",     "Retry rsp msg",      "Intervl usr util", "Total usr util",
    "Intervl sys util",  "Total sys util",     "Intervl time",     "Total time",
    "lccb's created",    "lccb's freed",       "ctb's created",    "ctb's freed",
    "smb's created",     "smb's freed",        "SAMI recs creatd", "SAMI recs freed",
    "rsrc inst creatd",  "rsrc inst freed",    "var inst creatd",  "var inst freed",
    "Events regstrd",    "Events unregstrd",   "Insts assigned",   "Insts unassigned",
    "Smem vars obsrv",   "State vars obsrv",   "Preds evaluated",  "Events generated",
    "RELAY msgs to all", "RELAY msgs to peer", "RELAY resp msgs",  "RELAY msgs rcvd",
    "RELAY_NODATA",      "RELAY_BADMSG errs",  "Sched q elements", "Free q elements",
    "xcb allocated",     "xcb free",           "xcb free cmdlist", "xcb free mcmdlst",
    "xcb free clntcmd",  "xcb free clntrsp",   "xcb free frmpeer", "xcb free allpeer",
    "xcb free topeer",   "xcb free peerrsp",   "xcb free rmrsp",   "xcb free rmcmd",
    "xcb free unknown",  "reserved",           "Generic q elems",  "Free gq elems",
    "Rsearch nodes",     "Free RS nodes",      "Rsrc Hndl CBs",    "Free RHCBs",
    "Peer Msg Anchors",  "Free PMAs",          "Cached PAttr",     "Free CPAs",
    "Event Rsrc CBs",    "free ERCBs",         "NG RH references", "free NRRs",
    "rhcl's created",    "rhcl's freed",       "ACL's created",    "ACL's freed",
    "Sec rec methods",   "Sec authent",        "Missed sec rsps",  "Wake sec thread",
    "Wake main thread",  "Enq sec request",    "Deq sec request",  "Enq sec response",
    "Deq sec response",
};

std::atomic<pv_int32_t> daemon_cntrs[DC_COUNT];

void reset_counters() {
    // The counters are cleared one by one, so a count made by the security thread meanwhile may
    // land before or after its reset.
    for (auto &c : daemon_cntrs) c.store(0, std::memory_order_relaxed);
}
