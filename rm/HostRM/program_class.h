// The resource class ZEL.Program: a program is a command name and an
// optional filter over four properties of a process (ruser, user, args,
// exec); its dynamic attribute Processes lists the running processes of
// that command name that satisfy the filter, and reports every change.
//
// ProgramRccp keeps the lists current while at least one program's
// Processes is monitored: a scan of the whole process table and a death
// check of the watched processes (program_watch.h), each rescheduled every
// 10 s on the manager's scheduler ("ProgramCheckNewProc",
// "ProgramDetectDeadProc"). One ProcData per interesting process caches
// the properties that filters need, shared by every program of its command
// name. Programs come from stored rows, from define requests, and
// implicitly from match sets whose selection names exactly one program
// (Origin 0); those are counted and undefined when their last match set
// stops.
//
// Locks: the class mutex (RMRccpV1's, recursive) guards the program hash,
// the process records, the user cache, the pid lists of every program and
// every call into the watch layer; a scan and a death check hold it whole.
// Order: class, then resource (a report of Processes takes the resource's
// mutex inside the class's), then the resource table's lock. A program's
// match-set count is under its own mutex. Scheduler calls are made with
// the class mutex held (the scheduler never holds its own while an
// operation runs), except in the destructor.
//
// A program leaves the hash before it is deleted (undefine, the stop of
// its last match set, removeUnused, its destructor): the scans never walk
// a freed program.
#ifndef PV_HOST_PROGRAM_CLASS_H
#define PV_HOST_PROGRAM_CLASS_H

#include <pv/cu_proc.h>
#include <pwd.h>

#include <cstddef>
#include <exception>

#include "attr_services.h"
#include "host_rm.h"
#include "program_match.h"
#include "program_watch.h"

// What the class asks of the system, replaceable in tests.
class ProgramSystemV1 {
  public:
    virtual ~ProgramSystemV1();
    // cu_get_procs_1, cu_get_proc_info_1, cu_get_proc_args_1.
    virtual int procs(cu_proc_info_t **table);
    virtual int procInfo(cu_proc_info_t *info, int pid);
    virtual int procArgs(int pid, void *buffer, unsigned size);
    // getpwuid_r and the buffer size sysconf suggests for it (-1: none).
    virtual int passwordEntry(uid_t uid, struct passwd *entry, char *buffer, std::size_t size,
                              struct passwd **result);
    virtual long passwordBufferSize();
    // The time of day the operations are scheduled from.
    virtual struct timespec wallNow();
};

ProgramSystemV1 *defaultProgramSystem();

// Filter property ids, and the four values a ProcData caches for them.
enum : pv_uint32_t { kPropRuser = 0, kPropUser = 1, kPropArgs = 2, kPropExec = 3, kNumProps = 4 };

struct ProcData {
    ProcData *next, *prev;  // in its bucket of the record hash
    int pid;
    pv_uint64_t startTime;         // a different one under the same pid: reused
    pv_uint32_t cachedUid;         // whose name is in values[kPropRuser]
    pv_uint32_t cachedSuid;        // whose name is in values[kPropUser]
    char name[64];                 // the command name
    pv_value_t values[kNumProps];  // names owned by the user cache, args by the record
    pv_int16_t nameMatches;        // monitored programs of this command name
    pv_int16_t included;           // programs whose pid list holds the process
    unsigned char flags;           // kWatched
};

struct UserNameEntry {
    UserNameEntry *next;
    pv_uint32_t uid;
    char *name;  // points at the text that follows in the same block
};

class ProgramRcp;
class ProgramRccp;

// One match set served by an implicit program.
struct ImplicitMatchSet {
    ImplicitMatchSet *next;  // newest first
    pv_uint64_t matchSetId;
    ProgramRcp *program;
};

// Makes the class's resource control points; tests put their own in place.
typedef ProgramRcp *(*ProgramRcpMakerV1)(const pv_resource_handle_t *handle, ProgramRccp *rccp,
                                         const char *programName, const char *filter,
                                         unsigned int origin);

class ProgramRccp : public RMAttrRccpV1, public RMCallbackV1 {
  public:
    static constexpr unsigned char kWatched = 1;
    static constexpr int kProcBuckets = 128;
    static constexpr int kUserBuckets = 256;
    static constexpr int kProgBuckets = 256;

    // rmcp is the daemon's HostRMRmcp; system (null: the real one) and
    // monitorClock outlive the class; makeRcp null makes plain ProgramRcps.
    ProgramRccp(const char *className, rm_object_type type, RMRmcpV1 *rmcp,
                ProgramSystemV1 *system = nullptr, RMScheduleClockV1 *monitorClock = nullptr,
                ProgramRcpMakerV1 makeRcp = nullptr);
    ~ProgramRccp() override;

    void defineResource(RMDefineResourceResponseV1 *response, pv_structured_data_t *options,
                        rm_attribute_value *values, pv_uint32_t count) override;
    void undefineResources(RMUndefineResourcesResponseV1 *response, pv_structured_data_t *options,
                           pv_resource_handle_t *handles, pv_uint32_t count) override;
    void startMonitoringMatchSet(RMEnumResourcesResponseV1 *response, const char *select,
                                 pv_uint64_t matchSetId, pv_uint32_t options) override;
    void stopMonitoringMatchSet(RMSimpleResponseV1 *response, pv_uint64_t matchSetId) override;
    void connectionChanged(rm_connection_changed_type state) override;

    // The scheduled operations: &itsCheckNewToken the scan, &itsDetectDeadToken
    // the death check.
    void callback(void *token) override;

    // One scan; the number of pid list changes. fromCallback 0 (a program
    // that begins monitoring) schedules the operations not yet pending.
    int checkNewProcs(int fromCallback);
    int detectDeadProcs();
    int checkDeadProcs();
    void sendChanges();

    void addProgHash(ProgramRcp *program);
    void removeProgHash(ProgramRcp *program);
    ProcData *findProcData(int pid);
    void freeProcData(ProcData *record);
    int forgetProc(ProcData *record);

    // A user's name, never null (empty when unknown; not cached then).
    const char *getUserName(pv_uint32_t uid);
    // The command line as a pv_array_t of strings in one block, or null.
    pv_array_t *getProcArgs(int pid);

    // Checks the values, makes the handle, the resource and its row.
    void defineResourceInt(rm_attribute_value *values, pv_uint32_t count, pv_uint32_t origin,
                           ProgramRcp **result, cu_error_t **error);
    // Ends the program's monitoring, deletes its row and the resource.
    void undefineResourcesInt(ProgramRcp *program, cu_error_t **error);
    void removeUnused();

    HostRMRmcp *getHostRmcp() const { return pItsHostRmcp; }
    ProgramSystemV1 *getSystem() const { return pItsSystem; }
    rm_connection_changed_type getConnectionState() const { return itsConnState; }
    int getNumProgs();
    bool isCheckPending();

    // A new resource control point, registered with the class.
    ProgramRcp *newRcp(const pv_resource_handle_t *handle, const char *programName,
                       const char *filter, unsigned int origin);

  private:
    cu_proc_info_t *readProcTable(int *count);
    int removeDeadProc(ProcData *record);
    int checkFilterMatch(const cu_proc_info_t *entry, ProgramRcp *program, ProcData *record);
    int watchProc(ProcData *record);
    ProcData *allocProcData(int pid, const char *name);
    void scheduleOps();
    void *schedule(const char *name, void *token);
    void reportClass(pv_uint32_t id);
    void freeHashes();

    HostRMRmcp *pItsHostRmcp;
    ProgramSystemV1 *pItsSystem;
    ProgramRcpMakerV1 pItsMakeRcp;
    int itsWatchHandle;  // -1 until LDOV_rmassume
    DOV_ke_if *itsWatchIf;
    ProgramMatchPatternsV1 itsMatchPatterns;
    rm_connection_changed_type itsConnState;
    ImplicitMatchSet *itsImplicitMatchSets;
    ProgramRcp **itsProgHash;
    int itsNumProgs;
    ProcData **itsProcHash;
    UserNameEntry **itsUserCache;
    void *itsCheckNewOp;
    void *itsDetectDeadOp;
    int itsCheckNewToken;
    int itsDetectDeadToken;
};

class ProgramRcp : public RMAttrRcpV1 {
  public:
    // name and filter are UTF-8; filter may be null. Throws when the
    // conversion or the filter's compilation fails.
    ProgramRcp(const pv_resource_handle_t *handle, ProgramRccp *rccp, const char *programName,
               const char *filter, unsigned int origin);
    ~ProgramRcp() override;

    void setAttributeValues(RMAttributeIdResponseV1 *response, rm_attribute_value *values,
                            pv_uint32_t count) override;

    // 1 when the pid was new to (removePid: was in) the current list.
    int addPid(int pid);
    int removePid(int pid);
    void flushPidChanges();
    // Enter and leave the class's tracking; with the class mutex held.
    void beginMonitoringProgram();
    void endMonitoringProgram();
    bool isTracked() const { return itsTracked; }

    int incRefCnt();
    int decRefCnt();

    ProgramRccp *getProgramRccp() const { return pItsProgramRccp; }
    const char *getProgName() const { return itsProgName; }
    const char *getProgNameUtf8() const { return itsProgNameUtf8; }
    const char *getFilterString() const { return itsFilterString; }
    const char *getFilterStringUtf8() const { return itsFilterStringUtf8; }
    cu_compiled_expr_t getFilter() const { return itsFilter; }
    pv_uint32_t getFilterVars() const { return itsFilterVars; }
    pv_uint32_t getOrigin() const { return itsOrigin; }
    int getRefCnt();
    ProgramRcp *getHashNext() const { return itsHashNext; }
    void setHashNext(ProgramRcp *p) { itsHashNext = p; }
    ProgramRcp *getHashPrev() const { return itsHashPrev; }
    void setHashPrev(ProgramRcp *p) { itsHashPrev = p; }

  protected:
    void computeDynValues(const pv_uint32_t *ids, pv_uint32_t count,
                          std::vector<rm_attribute_value> &values) override;
    void startAttribute(pv_uint32_t id, int interval, bool wasMonitored) override;
    void stopAttribute(pv_uint32_t id) override;

  private:
    void release();

    ProgramRccp *pItsProgramRccp;
    pv_uint32_t itsConfigChanged;
    char *itsProgName;
    char *itsFilterString;
    char *itsProgNameUtf8;
    char *itsFilterStringUtf8;
    cu_compiled_expr_t itsFilter;
    pv_uint32_t itsFilterVars;
    pv_uint32_t itsOrigin;
    int itsRefCnt;
    int itsChangeKind;  // 0 none, 1 additions, 2 removals pending
    pv_uint32_t itsCurrentCap;
    pv_array_t *itsCurrentList;
    pv_uint32_t itsChangeCap;
    pv_array_t *itsChangeList;
    ProgramRcp *itsHashNext, *itsHashPrev;
    bool itsTracked;                     // in the class's program hash
    std::exception_ptr itsStartFailure;  // of the first scan, answered by the start
};

// The sorted pid lists: 1 when inserted (removed), 0 when present (absent).
int insertInt64ArrayElm(pv_array_t **list, unsigned int *capacity, pv_int64_t value);
int removeInt64ArrayElm(pv_array_t **list, unsigned int *capacity, pv_int64_t value);

RMRccpV1 *initProgram(const char *className, rm_object_type type, RMRmcpV1 *rmcp);

extern const RMAttrClassV1 programAttrs;
extern ProgramRccp *pProgramRccp;

// Dynamic resource attribute ids.
enum : pv_uint32_t { kProgConfigChanged = 0, kProgProcesses = 1 };

#endif
