// The ZEL.Program class control point: its tables, the process records,
// the scan, the death check and their scheduled operations.
#include "program_class.h"

#include <pv/ZEL_HostRM_msgtbl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Trace record ids of the class, on "Errors" and "Info".
enum : unsigned int {
    kTraceScanFailed = 130,
    kTraceDeadFailed = 131,
    kTraceReapFailed = 132,
    kTraceReapUnknown = 133,
    kTraceScan = 134,
};

constexpr pv_uint32_t kPub = RMF_PAP_PUBLIC, kSel = RMF_PAP_SELECT, kReqd = RMF_PAP_REQD_FOR_DEFINE,
                      kOpt = RMF_PAP_OPT_FOR_DEFINE, kInv = RMF_PAP_INV_FOR_DEFINE,
                      kRo = RMF_PAP_READ_ONLY;
#define V1 2  // variety 1

const RMPersAttrDefs kPersRes[] = {
    {"Name", PV_CHAR_PTR, nullptr, nullptr, 0, kPub | kSel | kReqd | kRo, {V1}},
    {"ResourceHandle", PV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, kSel | kInv | kRo, {V1}},
    {"Variety", PV_UINT32, nullptr, nullptr, 0, kSel | kInv | kRo, {V1}},
    {"NodeList", PV_UINT32_ARRAY, nullptr, nullptr, 0, kPub | kSel | kReqd | kRo, {V1}},
    {"ProgramName", PV_CHAR_PTR, nullptr, nullptr, 0, kPub | kSel | kOpt, {V1}},
    {"Filter", PV_CHAR_PTR, nullptr, nullptr, 0, kPub | kSel | kOpt, {V1}},
    {"Origin", PV_UINT32, nullptr, nullptr, 0, kPub | kSel | kInv | kRo, {V1}},
};

// Processes_sd_dr: the four elements of Processes.
struct ProcessesSd {
    pv_uint32_t number_of_fields;
    sr_sd_field_def_t fields[4];
} kProcessesSd = {4,
                  {{PV_INT32, const_cast<pv_char_t *>("CurPidCount")},
                   {PV_INT32, const_cast<pv_char_t *>("PrevPidCount")},
                   {PV_INT64_ARRAY, const_cast<pv_char_t *>("CurrentList")},
                   {PV_INT64_ARRAY, const_cast<pv_char_t *>("ChangeList")}}};

const RMDynAttrDefs kDynRes[] = {
    {"ConfigChanged", PV_UINT32, nullptr, HUB_STATE, 0, {V1}},
    {"Processes",
     PV_SD_PTR,
     reinterpret_cast<sr_sd_def_t *>(&kProcessesSd),
     HUB_STATE,
     RMF_DAP_PUBLIC,
     {V1}},
};
#undef V1

const RMAttrMessagesV1 kMessages = {"ZEL.HostRM.cat", 1, 1, 3, 5, 6, 7, cu_mesgtbl_HostRM_set};

constexpr long kPeriodSeconds = 10;
constexpr std::size_t kPasswordFallback = 1024;
constexpr std::size_t kPasswordMax = 1 << 20;
constexpr unsigned kArgsFirst = 1024;
constexpr unsigned kArgsMax = 4u << 20;

// The watch layer reads processes through the class's system object.
ProgramSystemV1 *watchSystem = nullptr;
int watchReader(cu_proc_info_t *info, int pid) {
    return watchSystem != nullptr ? watchSystem->procInfo(info, pid)
                                  : cu_get_proc_info_1(info, pid);
}

unsigned bucketOf(const char *name) { return static_cast<unsigned char>(name[0]); }

void traceException(unsigned int id, const std::exception &e) {
    cu_error_t *error = RMMapExceptionToErrorV1(e);
    if (pTrace != nullptr)
        pTrace->recordFmtString(RMD_TRACE_ERRORS, 1, id, "0x%x %s",
                                error != nullptr ? static_cast<unsigned>(error->cu_error_id) : 0u,
                                e.what());
    if (error != nullptr) cu_rel_error_1(error);
}

}  // namespace

const RMAttrClassV1 programAttrs = {
    RMAttrVarietyClassAttrV1,
    1,
    RMAttrClassChangesV1,
    3,
    kPersRes,
    7,
    kDynRes,
    2,
    "/ZEL/Program/Class",
    "Variety",
    "/ZEL/Program/Resources",
    "ResourceHandle",
    true,
    &kMessages,
    2,
    -1,  // the resource's ConfigChanged is raised by ProgramRcp's own set
};

ProgramRccp *pProgramRccp = nullptr;

// ---- the system -----------------------------------------------------------

ProgramSystemV1::~ProgramSystemV1() = default;
int ProgramSystemV1::procs(cu_proc_info_t **table) { return cu_get_procs_1(table); }
int ProgramSystemV1::procInfo(cu_proc_info_t *info, int pid) {
    return cu_get_proc_info_1(info, pid);
}
int ProgramSystemV1::procArgs(int pid, void *buffer, unsigned size) {
    return cu_get_proc_args_1(pid, buffer, size);
}
int ProgramSystemV1::passwordEntry(uid_t uid, struct passwd *entry, char *buffer, std::size_t size,
                                   struct passwd **result) {
    return getpwuid_r(uid, entry, buffer, size, result);
}
long ProgramSystemV1::passwordBufferSize() { return sysconf(_SC_GETPW_R_SIZE_MAX); }
struct timespec ProgramSystemV1::wallNow() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct timespec t;
    t.tv_sec = tv.tv_sec;
    t.tv_nsec = tv.tv_usec;  // the microseconds taken as nanoseconds
    return t;
}

ProgramSystemV1 *defaultProgramSystem() {
    static ProgramSystemV1 system;
    return &system;
}

RMRccpV1 *initProgram(const char *className, rm_object_type type, RMRmcpV1 *rmcp) {
    return new ProgramRccp(className, type, rmcp);
}

// ---- construction ---------------------------------------------------------

ProgramRccp::ProgramRccp(const char *className, rm_object_type type, RMRmcpV1 *rmcp,
                         ProgramSystemV1 *system, RMScheduleClockV1 *monitorClock,
                         ProgramRcpMakerV1 makeRcp)
    : RMAttrRccpV1(className, type, rmcp, programAttrs, monitorClock),
      pItsHostRmcp(dynamic_cast<HostRMRmcp *>(rmcp)),
      pItsSystem(system != nullptr ? system : defaultProgramSystem()),
      pItsMakeRcp(makeRcp),
      itsWatchHandle(-1),
      itsWatchIf(nullptr),
      itsMatchPatterns{},
      itsConnState(RM_HUB_DISCONNECTED),
      itsImplicitMatchSets(nullptr),
      itsProgHash(nullptr),
      itsNumProgs(0),
      itsProcHash(nullptr),
      itsUserCache(nullptr),
      itsCheckNewOp(nullptr),
      itsDetectDeadOp(nullptr),
      itsCheckNewToken(1),
      itsDetectDeadToken(2) {
    if (pItsHostRmcp == nullptr)
        throw RMOperErrorV1("ProgramRccp::ProgramRccp", __LINE__, __FILE__, "HostRMRmcp", 0);
    itsWatchIf = loadDOVke();
    try {
        openTables(pItsHostRmcp->getTree());
        RMTableMetadata *metadata = getTable()->getMetadata(0);
        pv_int32_t rows = metadata->number_of_rows;
        getTable()->freeMetadata(metadata);
        for (pv_int32_t i = 0; i < rows; ++i) {
            pv_value_t h, name, filter, origin;
            std::memset(&h, 0, sizeof h);
            name = filter = origin = h;
            getTable()->getFieldsByIndexV(i, 4, "ResourceHandle", &h, "ProgramName", &name,
                                          "Filter", &filter, "Origin", &origin);
            struct Free {
                pv_value_t *a, *b, *c;
                ~Free() {
                    std::free(a->ptr_rsrc_handle);
                    std::free(b->ptr_char);
                    std::free(c->ptr_char);
                }
            } release{&h, &name, &filter};
            // Registers itself with the class.
            newRcp(h.ptr_rsrc_handle, name.ptr_char != nullptr ? name.ptr_char : "",
                   filter.ptr_char, origin.val_uint32);
        }
        if (compileMatchPatterns(&itsMatchPatterns) != 0)
            throw CErrorExceptionV1();  // the compiler's error
        itsProcHash = static_cast<ProcData **>(std::calloc(kProcBuckets, sizeof *itsProcHash));
        itsUserCache =
            static_cast<UserNameEntry **>(std::calloc(kUserBuckets, sizeof *itsUserCache));
        itsProgHash = static_cast<ProgramRcp **>(std::calloc(kProgBuckets, sizeof *itsProgHash));
        if (itsProcHash == nullptr || itsUserCache == nullptr || itsProgHash == nullptr)
            throw RMOperErrorV1("ProgramRccp::ProgramRccp", __LINE__, __FILE__, "malloc", 0);
        watchSystem = pItsSystem;
        LDOV_setProcReader(watchReader);
        itsWatchHandle = itsWatchIf->LDOV_rmassume(10, 12);
        if (itsWatchHandle == -1)
            throw RMOperErrorV1("ProgramRccp::ProgramRccp", __LINE__, __FILE__, "DOV_rmassume",
                                errno);
    } catch (...) {
        deleteMonitor();
        deleteRcps();
        freeMatchPatterns(&itsMatchPatterns);
        freeHashes();
        throw;
    }
    pProgramRccp = this;
}

ProgramRccp::~ProgramRccp() {
    void *check, *dead;
    {
        lockRccpV1 hold(this);
        check = itsCheckNewOp;
        dead = itsDetectDeadOp;
        itsCheckNewOp = itsDetectDeadOp = nullptr;
    }
    RMScheduleV1 *scheduler = pItsHostRmcp->getScheduler();
    if (scheduler != nullptr) {
        if (check != nullptr) scheduler->removeOperation(check);
        if (dead != nullptr) scheduler->removeOperation(dead);
    }
    deleteMonitor();
    deleteRcps();  // each leaves the program hash while the class is whole
    {
        lockRccpV1 hold(this);
        freeHashes();
        while (itsImplicitMatchSets != nullptr) {
            ImplicitMatchSet *next = itsImplicitMatchSets->next;
            std::free(itsImplicitMatchSets);
            itsImplicitMatchSets = next;
        }
        if (itsWatchHandle != -1) itsWatchIf->LDOV_rmabdicate(itsWatchHandle);
        itsWatchHandle = -1;
    }
    freeMatchPatterns(&itsMatchPatterns);
    closeTables();
    if (watchSystem == pItsSystem) {
        watchSystem = nullptr;
        LDOV_setProcReader(nullptr);
    }
    if (pProgramRccp == this) pProgramRccp = nullptr;
}

ProgramRcp *ProgramRccp::newRcp(const pv_resource_handle_t *handle, const char *programName,
                                const char *filter, unsigned int origin) {
    if (pItsMakeRcp != nullptr) return pItsMakeRcp(handle, this, programName, filter, origin);
    return new ProgramRcp(handle, this, programName, filter, origin);
}

void ProgramRccp::freeHashes() {
    if (itsUserCache != nullptr) {
        for (int b = 0; b < kUserBuckets; ++b) {
            for (UserNameEntry *e = itsUserCache[b]; e != nullptr;) {
                UserNameEntry *next = e->next;
                std::free(e);
                e = next;
            }
        }
        std::free(itsUserCache);
        itsUserCache = nullptr;
    }
    if (itsProcHash != nullptr) {
        for (int b = 0; b < kProcBuckets; ++b)
            while (itsProcHash[b] != nullptr) freeProcData(itsProcHash[b]);
        std::free(itsProcHash);
        itsProcHash = nullptr;
    }
    std::free(itsProgHash);  // the programs belong to the framework
    itsProgHash = nullptr;
    itsNumProgs = 0;
}

int ProgramRccp::getNumProgs() {
    lockRccpV1 hold(this);
    return itsNumProgs;
}

bool ProgramRccp::isCheckPending() {
    lockRccpV1 hold(this);
    return itsCheckNewOp != nullptr || itsDetectDeadOp != nullptr;
}

// ---- records and hashes ---------------------------------------------------

ProcData *ProgramRccp::allocProcData(int pid, const char *name) {
    lockRccpV1 hold(this);
    ProcData *r = static_cast<ProcData *>(std::calloc(1, sizeof *r));
    if (r == nullptr)
        throw RMOperErrorV1("ProgramRccp::allocProcData", __LINE__, __FILE__, "malloc", 0);
    r->pid = pid;
    std::strncpy(r->name, name, sizeof r->name - 1);
    r->cachedUid = r->cachedSuid = 0xFFFFFFFFu;
    ProcData *&head = itsProcHash[(pid & 0xff) >> 1];
    r->next = head;
    if (head != nullptr) head->prev = r;
    head = r;
    return r;
}

void ProgramRccp::freeProcData(ProcData *r) {
    lockRccpV1 hold(this);
    forgetProc(r);  // no watch entry outlives its record
    if (r->prev != nullptr)
        r->prev->next = r->next;
    else
        itsProcHash[(r->pid & 0xff) >> 1] = r->next;
    if (r->next != nullptr) r->next->prev = r->prev;
    std::free(r->values[kPropArgs].ptr_array);
    std::free(r);
}

ProcData *ProgramRccp::findProcData(int pid) {
    for (ProcData *r = itsProcHash[(pid & 0xff) >> 1]; r != nullptr; r = r->next)
        if (r->pid == pid) return r;
    return nullptr;
}

void ProgramRccp::addProgHash(ProgramRcp *p) {
    lockRccpV1 hold(this);
    ProgramRcp *&head = itsProgHash[bucketOf(p->getProgName())];
    p->setHashPrev(nullptr);
    p->setHashNext(head);
    if (head != nullptr) head->setHashPrev(p);
    head = p;
    ++itsNumProgs;
}

void ProgramRccp::removeProgHash(ProgramRcp *p) {
    lockRccpV1 hold(this);
    if (p->getHashPrev() != nullptr)
        p->getHashPrev()->setHashNext(p->getHashNext());
    else
        itsProgHash[bucketOf(p->getProgName())] = p->getHashNext();
    if (p->getHashNext() != nullptr) p->getHashNext()->setHashPrev(p->getHashPrev());
    p->setHashNext(nullptr);
    p->setHashPrev(nullptr);
    --itsNumProgs;
}

int ProgramRccp::watchProc(ProcData *r) {
    if ((r->flags & kWatched) != 0) return 0;
    int rc = itsWatchIf->LDOV_watchproc(itsWatchHandle, r->pid);
    if (rc == 0) r->flags |= kWatched;
    return rc;
}

int ProgramRccp::forgetProc(ProcData *r) {
    if ((r->flags & kWatched) == 0) return 0;
    r->flags &= static_cast<unsigned char>(~kWatched);
    return itsWatchIf->LDOV_forgetproc(itsWatchHandle, r->pid);
}

// ---- properties -----------------------------------------------------------

const char *ProgramRccp::getUserName(pv_uint32_t uid) {
    UserNameEntry *&head = itsUserCache[uid & 0xff];
    for (UserNameEntry *e = head; e != nullptr; e = e->next)
        if (e->uid == uid) return e->name;
    long suggested = pItsSystem->passwordBufferSize();
    std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : kPasswordFallback;
    for (;;) {
        std::vector<char> buffer(size);
        struct passwd entry, *found = nullptr;
        int rc = pItsSystem->passwordEntry(uid, &entry, buffer.data(), size, &found);
        if (rc == ERANGE && size < kPasswordMax) {
            size *= 2;
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_name == nullptr) return "";
        std::size_t length = std::strlen(found->pw_name);
        UserNameEntry *e =
            static_cast<UserNameEntry *>(std::malloc(sizeof(UserNameEntry) + length + 1));
        if (e == nullptr) return "";
        e->uid = uid;
        e->name = reinterpret_cast<char *>(e + 1);
        std::memcpy(e->name, found->pw_name, length + 1);
        e->next = head;
        head = e;
        return e->name;
    }
}

pv_array_t *ProgramRccp::getProcArgs(int pid) {
    unsigned size = kArgsFirst;
    for (;;) {
        char *buffer = static_cast<char *>(std::calloc(size, 1));
        if (buffer == nullptr) return nullptr;
        errno = 0;
        int rc = pItsSystem->procArgs(pid, buffer, size);
        if (rc == 1 || (rc == -1 && errno == EFAULT)) {
            std::free(buffer);
            if (size >= kArgsMax) return nullptr;  // beyond: as if unreadable
            size *= 2;
            continue;
        }
        if (rc != 0) {
            std::free(buffer);
            return nullptr;
        }
        // NUL-terminated arguments up to a terminator followed by a NUL; the
        // buffer was cleared, so the text read ends within it.
        std::vector<std::size_t> starts;
        std::size_t pos = 0;
        while (pos < size) {
            std::size_t length = strnlen(buffer + pos, size - pos);
            if (length == size - pos) break;
            starts.push_back(pos);
            pos += length + 1;
            if (pos >= size || buffer[pos] == '\0') break;
        }
        std::size_t head = 8 + 8 * starts.size();
        pv_array_t *out = static_cast<pv_array_t *>(std::malloc(head + pos + 1));
        if (out == nullptr) {
            std::free(buffer);
            return nullptr;
        }
        char *text = reinterpret_cast<char *>(out) + head;
        std::memcpy(text, buffer, pos);
        text[pos] = '\0';
        std::free(buffer);
        out->element_count = static_cast<pv_uint32_t>(starts.size());
        out->pad = 0;
        for (std::size_t i = 0; i < starts.size(); ++i) {
            std::memset(&out->elements[i], 0, sizeof out->elements[i]);
            out->elements[i].ptr_char = text + starts[i];
        }
        return out;
    }
}

int ProgramRccp::checkFilterMatch(const cu_proc_info_t *e, ProgramRcp *program, ProcData *r) {
    pv_uint32_t vars = program->getFilterVars();
    if ((vars & (1u << kPropRuser)) != 0 && e->pi_uid != r->cachedUid) {
        r->values[kPropRuser].ptr_char = const_cast<char *>(getUserName(e->pi_uid));
        r->cachedUid = e->pi_uid;
    }
    if ((vars & (1u << kPropUser)) != 0 && e->pi_suid != r->cachedSuid) {
        r->values[kPropUser].ptr_char = const_cast<char *>(getUserName(e->pi_suid));
        r->cachedSuid = e->pi_suid;
    }
    if ((vars & (1u << kPropArgs)) != 0 && r->values[kPropArgs].ptr_array == nullptr)
        r->values[kPropArgs].ptr_array = getProcArgs(r->pid);
    r->values[kPropExec].val_int32 = (e->pi_flags & 0x40) == 0 ? 1 : 0;
    // Unread values are evaluated as empty, never as null pointers.
    pv_value_t values[kNumProps];
    std::memcpy(values, r->values, sizeof values);
    if (values[kPropRuser].ptr_char == nullptr)
        values[kPropRuser].ptr_char = const_cast<char *>("");
    if (values[kPropUser].ptr_char == nullptr) values[kPropUser].ptr_char = const_cast<char *>("");
    if (values[kPropArgs].ptr_array == nullptr) values[kPropArgs].ptr_array = cu_ptr_empty_array_1;
    int result = 0;
    if (cu_exec_expr_1(program->getFilter(), CU_EXPR_OPT_CLIENT_LAYOUT, values, kNumProps,
                       &result) != 0)
        return 0;
    return result != 0 ? 1 : 0;
}

// ---- the scan and the death check ---------------------------------------

cu_proc_info_t *ProgramRccp::readProcTable(int *count) {
    cu_proc_info_t *table = nullptr;
    int n = pItsSystem->procs(&table);
    if (n < 0)
        throw RMOperErrorV1("ProgramRccp::readProcTable", __LINE__, __FILE__, "taskwalk", errno);
    *count = n;
    return table;
}

int ProgramRccp::checkNewProcs(int fromCallback) {
    lockRccpV1 hold(this);
    int changes = 0, count = 0;
    cu_proc_info_t *table = readProcTable(&count);
    struct Free {
        cu_proc_info_t *t;
        ~Free() { std::free(t); }
    } release{table};
    for (int i = 0; i < count; ++i) {
        const cu_proc_info_t &e = table[i];
        // Blank, zombie, exiting or starting: neither added nor removed.
        if (e.pi_state == ' ' || e.pi_state == 'Z' || (e.pi_flags & 0x6) != 0) continue;
        int pid = static_cast<int>(e.pi_pid);
        char comm[sizeof e.pi_comm];
        std::memcpy(comm, e.pi_comm, sizeof comm);
        comm[sizeof comm - 1] = '\0';
        ProcData *r = findProcData(pid);
        if (r != nullptr && r->startTime != e.pi_start) {
            // The pid belongs to another process now.
            forgetProc(r);
            changes += removeDeadProc(r);
            r = nullptr;
        }
        if (r != nullptr) {
            if (comm[0] != r->name[0]) {
                for (ProgramRcp *p = itsProgHash[bucketOf(r->name)];
                     p != nullptr && r->nameMatches > 0; p = p->getHashNext()) {
                    if (std::strcmp(p->getProgName(), r->name) != 0) continue;
                    if (p->removePid(pid) != 0) {
                        ++changes;
                        --r->included;
                    }
                    --r->nameMatches;
                }
            }
            if (std::strcmp(r->name, comm) != 0) {
                std::strncpy(r->name, comm, sizeof r->name - 1);
                std::free(r->values[kPropArgs].ptr_array);
                r->values[kPropArgs].ptr_array = nullptr;  // read again
            }
        }
        int matches = 0, included = 0;
        for (ProgramRcp *p = itsProgHash[bucketOf(comm)]; p != nullptr; p = p->getHashNext()) {
            if (std::strcmp(p->getProgName(), comm) != 0) {
                changes += p->removePid(pid);
                continue;
            }
            ++matches;
            if (r == nullptr) {
                r = allocProcData(pid, comm);
                r->startTime = e.pi_start;
            }
            if (p->getFilter() != nullptr && checkFilterMatch(&e, p, r) == 0) {
                changes += p->removePid(pid);
            } else {
                changes += p->addPid(pid);
                ++included;
            }
        }
        if (matches == 0) {
            if (r != nullptr) freeProcData(r);
            continue;
        }
        r->nameMatches = static_cast<pv_int16_t>(matches);
        r->included = static_cast<pv_int16_t>(included);
        if (included == 0)
            forgetProc(r);
        else if (watchProc(r) != 0 && errno == ESRCH)
            changes += removeDeadProc(r);
    }
    if (fromCallback == 0 && itsNumProgs != 0) scheduleOps();
    if (pTrace != nullptr) pTrace->recordInt32(RMD_TRACE_INFO, 2, kTraceScan, changes);
    return changes;
}

int ProgramRccp::removeDeadProc(ProcData *r) {
    int changes = 0;
    for (ProgramRcp *p = itsProgHash[bucketOf(r->name)]; p != nullptr && r->nameMatches > 0;
         p = p->getHashNext()) {
        if (std::strcmp(p->getProgName(), r->name) != 0) continue;
        --r->nameMatches;
        if (p->removePid(r->pid) != 0) {
            ++changes;
            --r->included;
        }
    }
    freeProcData(r);
    return changes;
}

int ProgramRccp::detectDeadProcs() {
    lockRccpV1 hold(this);
    if (LDOV_checkproc() > 0) checkDeadProcs();
    return 0;
}

int ProgramRccp::checkDeadProcs() {
    lockRccpV1 hold(this);
    int changes = 0;
    for (;;) {
        int pid = itsWatchIf->LDOV_reapaproc(itsWatchHandle);
        if (pid == 0) break;
        if (pid == -1) {
            if (pTrace != nullptr)
                pTrace->recordInt32(RMD_TRACE_ERRORS, 1, kTraceReapFailed, errno);
            break;
        }
        ProcData *r = findProcData(pid);
        if (r == nullptr) {
            if (pTrace != nullptr) pTrace->recordInt32(RMD_TRACE_INFO, 1, kTraceReapUnknown, pid);
            continue;
        }
        r->flags &= static_cast<unsigned char>(~kWatched);  // the layer dropped it
        changes += removeDeadProc(r);
    }
    if (changes != 0) sendChanges();
    return changes;
}

void ProgramRccp::sendChanges() {
    lockRccpV1 hold(this);
    for (int b = 0; b < kProgBuckets; ++b)
        for (ProgramRcp *p = itsProgHash[b]; p != nullptr; p = p->getHashNext())
            p->flushPidChanges();
}

// ---- scheduled operations -------------------------------------------------

void *ProgramRccp::schedule(const char *name, void *token) {
    RMScheduleV1 *scheduler = pItsHostRmcp->getScheduler();
    if (scheduler == nullptr) return nullptr;
    struct timespec at = pItsSystem->wallNow();
    at.tv_sec += kPeriodSeconds;
    return scheduler->addOperation(name, static_cast<RMCallbackV1 *>(this), token, &at);
}

void ProgramRccp::scheduleOps() {
    if (itsCheckNewOp == nullptr)
        itsCheckNewOp = schedule("ProgramCheckNewProc", &itsCheckNewToken);
    if (itsDetectDeadOp == nullptr)
        itsDetectDeadOp = schedule("ProgramDetectDeadProc", &itsDetectDeadToken);
}

// A failed run is traced and its successor still scheduled while a program
// is monitored: one unreadable /proc must not end the tracking for good.
void ProgramRccp::callback(void *token) {
    lockRccpV1 hold(this);
    if (token == &itsCheckNewToken) {
        itsCheckNewOp = nullptr;
        try {
            if (checkNewProcs(1) != 0) sendChanges();
        } catch (const std::exception &e) {
            traceException(kTraceScanFailed, e);
        }
        if (itsNumProgs != 0 && itsCheckNewOp == nullptr)
            itsCheckNewOp = schedule("ProgramCheckNewProc", &itsCheckNewToken);
    } else if (token == &itsDetectDeadToken) {
        itsDetectDeadOp = nullptr;
        try {
            detectDeadProcs();
        } catch (const std::exception &e) {
            traceException(kTraceDeadFailed, e);
        }
        if (itsNumProgs != 0 && itsDetectDeadOp == nullptr)
            itsDetectDeadOp = schedule("ProgramDetectDeadProc", &itsDetectDeadToken);
    }
}

void ProgramRccp::reportClass(pv_uint32_t id) { reportDynAttributeValues(&id, 1, nullptr); }
