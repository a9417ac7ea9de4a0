// The process watch layer: plain polling of /proc.
#include "program_watch.h"

#include <cerrno>
#include <cstdlib>
#include <new>

#include "rmd_frame.h"

namespace {

// Trace record ids of the layer, on "Info".
enum : unsigned int {
    kTraceAssume = 200,
    kTraceAbdicate = 201,
    kTraceWatch = 202,
    kTraceForget = 203,
    kTraceReap = 204,
    kTraceCheck = 205,
};

// LDOV_watchproc makes every entry kAlive. Only LDOV_checkproc writes kDead, and LDOV_reapaproc
// acts on nothing else.
enum : int { kAlive = 1, kDead = 2 };

// Allocated one at a time. The table holds pointers, so growing it moves the pointers and leaves
// the entries where they are.
struct WatchEntry {
    int pid;
    int state;
    bool startKnown;  // false when the process could not be read
    pv_uint32_t start;
};

constexpr int kFirstSlots = 20;

// The three table variables change together: while this is true the table is non-null and
// itsNumWatch is its length, otherwise the table is null and the length 0.
bool isInited = false;
int itsNumWatch = 0;
WatchEntry **pWatchPidTable = nullptr;
LDOVProcReaderV1 procReader = cu_get_proc_info_1;

void trace2(unsigned int id, int a, int b) {
    if (pTrace != nullptr) pTrace->recordFmtString(RMD_TRACE_INFO, 2, id, "%d %d", a, b);
}

// A zombie can still be read from /proc, so a successful read alone does not show that the process
// runs. A blank state counts the same way.
bool goneOrZombie(const cu_proc_info_t &info) {
    return info.pi_state == ' ' || info.pi_state == 'Z';
}

// A second call while initialised keeps the table with its entries and also returns 0.
int LDOV_rmassume(int, int) {
    if (!isInited) {
        // calloc makes every slot null, which is the mark of a free slot.
        WatchEntry **table = static_cast<WatchEntry **>(std::calloc(kFirstSlots, sizeof *table));
        if (table == nullptr) {
            trace2(kTraceAssume, -1, ENOMEM);
            return -1;
        }
        pWatchPidTable = table;
        itsNumWatch = kFirstSlots;
        isInited = true;
    }
    trace2(kTraceAssume, 0, itsNumWatch);
    return 0;
}

// Works without a table too: the loop then runs zero times and free accepts null, as it does for
// free slots. Afterwards LDOV_rmassume can start over.
int LDOV_rmabdicate(int) {
    for (int i = 0; i < itsNumWatch; ++i) std::free(pWatchPidTable[i]);
    std::free(pWatchPidTable);
    pWatchPidTable = nullptr;
    itsNumWatch = 0;
    isInited = false;
    trace2(kTraceAbdicate, 0, 0);
    return 0;
}

int LDOV_pollprocs(int, unsigned long, int) { return 0; }

int LDOV_watchproc(int, int pid) {
    if (!isInited) {
        errno = EINVAL;
        return -1;
    }
    cu_proc_info_t info;
    // A process that cannot be read is still accepted, with startKnown false, and the next check
    // decides about it. Only one that was read and found gone or a zombie is refused with ESRCH.
    bool known = procReader(&info, pid) == 1;
    if (known && goneOrZombie(info)) {
        trace2(kTraceWatch, pid, -1);
        errno = ESRCH;
        return -1;
    }
    int slot = 0;
    while (slot < itsNumWatch && pWatchPidTable[slot] != nullptr) ++slot;
    if (slot == itsNumWatch) {
        // With 20 full slots the table grows to 40 and the new entry goes into slot 20, where the
        // search stopped. The old table is given up only once the new one exists, so a failed
        // allocation leaves every watch in place.
        int grown = itsNumWatch * 2;
        WatchEntry **table = static_cast<WatchEntry **>(std::calloc(grown, sizeof *table));
        if (table == nullptr) {
            trace2(kTraceWatch, pid, -1);
            errno = ENOMEM;
            return -1;
        }
        for (int i = 0; i < itsNumWatch; ++i) table[i] = pWatchPidTable[i];
        std::free(pWatchPidTable);
        pWatchPidTable = table;
        itsNumWatch = grown;
    }
    WatchEntry *entry = static_cast<WatchEntry *>(std::malloc(sizeof *entry));
    if (entry == nullptr) {
        trace2(kTraceWatch, pid, -1);
        errno = ENOMEM;
        return -1;
    }
    *entry = {pid, kAlive, known, known ? info.pi_start : 0};
    pWatchPidTable[slot] = entry;
    trace2(kTraceWatch, pid, slot);
    return 0;
}

int LDOV_forgetproc(int, int pid) {
    for (int i = 0; i < itsNumWatch; ++i) {
        if (pWatchPidTable[i] != nullptr && pWatchPidTable[i]->pid == pid) {
            std::free(pWatchPidTable[i]);
            pWatchPidTable[i] = nullptr;
            trace2(kTraceForget, pid, i);
            return 0;
        }
    }
    trace2(kTraceForget, pid, -1);
    return -1;
}

// Reads no process itself: it goes by the states that the last LDOV_checkproc left. Returns 0 when
// no entry is dead.
int LDOV_reapaproc(int handle) {
    for (int i = 0; i < itsNumWatch; ++i) {
        if (pWatchPidTable[i] != nullptr && pWatchPidTable[i]->state == kDead) {
            // Taken out first, because LDOV_forgetproc frees the entry.
            int pid = pWatchPidTable[i]->pid;
            LDOV_forgetproc(handle, pid);
            trace2(kTraceReap, pid, i);
            return pid;
        }
    }
    trace2(kTraceReap, 0, -1);
    return 0;
}

DOV_ke_if theInterface = {LDOV_rmassume,  LDOV_rmabdicate, LDOV_pollprocs,
                          LDOV_watchproc, LDOV_forgetproc, LDOV_reapaproc};

}  // namespace

DOV_ke_if *loadDOVke() { return &theInterface; }

int LDOV_checkproc() {
    int dead = 0;
    for (int i = 0; i < itsNumWatch; ++i) {
        WatchEntry *e = pWatchPidTable[i];
        if (e == nullptr) continue;
        cu_proc_info_t info;
        // An entry made with start 500 whose pid now shows start 900 belongs to another process
        // and is dead. Without a known start time the comparison is left out and the process state
        // decides alone.
        bool alive = procReader(&info, e->pid) == 1 && !goneOrZombie(info) &&
                     (!e->startKnown || info.pi_start == e->start);
        e->state = alive ? kAlive : kDead;
        if (!alive) ++dead;
    }
    trace2(kTraceCheck, dead, itsNumWatch);
    return dead;
}

LDOVProcReaderV1 LDOV_setProcReader(LDOVProcReaderV1 reader) {
    LDOVProcReaderV1 old = procReader;
    procReader = reader != nullptr ? reader : cu_get_proc_info_1;
    return old;
}

int LDOV_numSlots() { return itsNumWatch; }

int LDOV_slotPid(int slot) {
    // The range test comes first, so the table is not touched while it is null and itsNumWatch is
    // 0.
    if (slot < 0 || slot >= itsNumWatch || pWatchPidTable[slot] == nullptr) return 0;
    return pWatchPidTable[slot]->pid;
}
