/*
 * Serves the event response manager's conditions: a class object that defines, undefines, lists
 * and validates them, and one resource object for each condition row in the registry table. A
 * define or set request is checked attribute by attribute, then its expressions are submitted to
 * hubd over the local session, and only then does the table change. Conditions that are being
 * monitored keep registration tokens per node, which are rebuilt or adjusted when a set request
 * changes them. Waits for a lost local session happen outside the class lock, because rebuilding
 * the session needs that lock. Dynamic attributes report occurrences, monitor status and
 * configuration changes to monitoring clients.
 */
#include "Condition.h"

#include "CondMonitor.h"

#include "ERClassUtil.h"
#include "ERrmRmcp.h"
#include "ERrmValueText.h"
#include "EventResponse.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>
#include <set>
#include <string>
#include <vector>

using namespace erclass;

// Written by refreshConfig as 1 or 0. While it is 0, a define request may give NodeNames only as
// the single name localnode, and a set request may not change NodeNames.
std::atomic<int> gblManagedNodeInstalled{0};
pthread_mutex_t condGblMutex;
// Holds the session and serial of registrations that changeNodes could not drop, so that their
// late events can be ignored. Created, used and deleted under condGblMutex.
SessEventTokens *pGblInvTokens = nullptr;

namespace {

// Error ids and message numbers of the condition code alone.
enum : int {
    kErrRange = 0x18002,
    kErrNameExists = 0x110,
    kErrNameInvalid = 0x113,
};
enum : int {
    kMsgNameExists = 24,
    kMsgBadHandle = 25,
    kMsgImmediate = 30,
    kMsgSeverity = 31,
    kMsgHubError = 37,
    kMsgNameBlank = 74,
    kMsgInvalid = 76,
};

const char kClassTable[] = "/ZEL/Condition/Class";
const char kResourceTable[] = "/ZEL/Condition/Resources";
const char kRoutine[] = "ConditionRccp::ConditionRccp";

RMPersAttrDefn *const persClassAttrs = persSelectableClassAttrs;
constexpr pv_uint32_t kNumPersClass = kNumSelectableClassAttrs;

char localnode[] = "localnode";
// The elements of NodeNames' default, as the table layer makes an array of
// them.
char *DefNodeNames[] = {localnode};
// These must have static storage, as persResAttrs keeps their addresses as the default values.
pv_uint32_t DefImmediateEvaluate = 0, DefSeverity = 0;

constexpr pv_uint32_t kRs = kPapSelect | kPapInv | kPapReadOnly;    // 50
constexpr pv_uint32_t kReq = kPapPublic | kPapSelect | kPapReqd;    // 7
constexpr pv_uint32_t kOpt = kPapPublic | kPapOpt;                  // 9
constexpr pv_uint32_t kOptSel = kPapPublic | kPapSelect | kPapOpt;  // 11
// The position in this table is the attribute id: the code looks up persResAttrs[id] directly and
// uses the same number as a bit position in the seen masks. A new row must therefore match its
// kCond id, and ids must stay below 16 while the masks are 16 bits wide.
RMPersAttrDef persResAttrs[kCondNumPersRes] = {
    {"ResourceHandle", PV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, kRs},
    {"Name", PV_CHAR_PTR, nullptr, nullptr, 0, kReq},
    {"Variety", PV_UINT32, nullptr, nullptr, 0, kRs},
    {"ResourceClass", PV_CHAR_PTR, nullptr, nullptr, 0, kReq},
    {"DynamicAttribute", PV_CHAR_PTR, nullptr, nullptr, 0, kReq},
    {"EventExpression", PV_CHAR_PTR, nullptr, nullptr, 0, kReq},
    {"EventDescription", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
    {"RearmExpression", PV_CHAR_PTR, nullptr, nullptr, 0, kOptSel},
    {"RearmDescription", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
    {"SelectionString", PV_CHAR_PTR, nullptr, nullptr, 0, kOptSel},
    {"ImmediateEvaluate", PV_UINT32, nullptr, &DefImmediateEvaluate, 0, kOptSel},
    {"Severity", PV_UINT32, nullptr, &DefSeverity, 0, kOptSel},
    {"NodeNames", PV_CHAR_PTR_ARRAY, nullptr, DefNodeNames, 1, kOptSel},
};

const pv_data_type_t dynClassAttrs[] = {PV_NONE, PV_NONE, PV_NONE};
constexpr pv_uint32_t kNumDynClass = 3;
// Indexed by dynamic attribute id in reportDynAttributeValues, so the order must follow those ids.
const pv_data_type_t dynResAttrs[] = {PV_UINT32, PV_UINT32, PV_SD_PTR};
constexpr pv_uint32_t kNumDynRes = 3;

// Bit sets over resource attribute ids, least significant bit of the first
// byte first.
constexpr std::uint16_t ConditionReqdAttrList = 0x002a;  // Name, ResourceClass, EventExpression
// DynamicAttribute carries the required flag in persResAttrs but is left out of the required mask
// 0x002a (bits 1, 3 and 5), because defineOnce derives it from the event expression when the
// request does not give it.
constexpr std::uint16_t ConditionInvAttrList = 0x0005;   // ResourceHandle, Variety

// Makes a recursive mutex, so a thread that already holds it can take it again without blocking
// itself. Throws RMOperErrorV1 on failure, with the pthread return code inside.
void CondInitMutex(pthread_mutex_t *mutex) {
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0)
        throw RMOperErrorV1("CondInitMutex", __LINE__, __FILE__, "pthread_mutexattr_init", rc);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    rc = pthread_mutex_init(mutex, &attr);
    // The attribute object is not needed once the mutex exists. It is destroyed before rc is
    // tested so that the failure path releases it too.
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) throw RMOperErrorV1("CondInitMutex", __LINE__, __FILE__, "pthread_mutex_init", rc);
}

// Drops the return value of sleep. StopMonitoring sleeps through itsSleeper, which the constructor
// points here.
void realSleep(unsigned seconds) { sleep(seconds); }

using CondTrace = OpTrace;

using ClassLock = ScopedLock<ConditionRccp>;

// condGblMutex is process-wide: the first class made initialises it.
pthread_once_t gblOnce = PTHREAD_ONCE_INIT;
// pthread_once accepts only a function without arguments, hence this wrapper.
void initGblMutex() { CondInitMutex(&condGblMutex); }

// The value of cut name: the variable up to its first at sign.
struct DynAttrCapture {
    // A strdup-style heap string, or null when the expression had no variable. Whoever reads it
    // out must free it.
    char *name = nullptr;
};
// Called by the expression compiler for a variable name. It keeps a copy of the name and returns
// -1, which ends the compilation there, so the rest of the expression is not processed.
int captureFirstVariable(void *data, pv_char_t *name, pv_uint32_t length, pv_int32_t,
                         cu_validate_data_t *) {
    auto *capture = static_cast<DynAttrCapture *>(data);
    if (capture->name == nullptr) {
        // The scan is bounded by length as well as by the terminator. For example, a name passed
        // as Load@P with length 6 stops at n = 4 and yields Load.
        pv_uint32_t n = 0;
        while (n < length && name[n] != '\0' && name[n] != '@') ++n;
        capture->name = strndup(name, n);
    }
    return -1;
}

// Lets an absent selection or rearm expression and an empty one reach the registration call in the
// same form, as null.
const char *emptyAsNull(const char *s) { return s && *s ? s : nullptr; }

// The argument of 2636-063 when the manager's own session with hubd is lost
// and was not rebuilt in time: the request itself was never judged.
constexpr char kHubUnreachable[] =
    "hubd could not be reached: the event response manager's session with it was lost and "
    "was not restored within 5 seconds; try the request again";

// The range error of ImmediateEvaluate (0 or 1) or Severity (0 to 2) in a
// define or set request; none for a value in range.
cu_error_t *rangeError(const char *op, pv_uint32_t id, const pv_value_t &v) {
    // The values are unsigned, so an upper bound is enough: a client's -1 arrives as 4294967295
    // and is refused. Severity 2 passes and 3 does not.
    if (id == kCondImmediateEvaluate && v.val_uint32 > 1)
        return package(op, kErrRange, kMsgImmediate, persResAttrs[id].pName);
    if (id == kCondSeverity && v.val_uint32 > 2)
        return package(op, kErrRange, kMsgSeverity, persResAttrs[id].pName);
    return nullptr;
}

}  // namespace

// ---- the class ----

ConditionRccp::ConditionRccp(const char *className, rm_object_type type, RMRmcpV1 *rmcp,
                             const ERClientCalls *calls)
    : RMTableRccpV1(className, type, rmcp,
                    {persClassAttrs, kNumPersClass, dynClassAttrs, kNumDynClass}),
      ConditionAuditWriter(nullptr, dynamic_cast<ERrmRmcp *>(rmcp)),
      pItsCalls(calls),
      itsSleeper(realSleep) {
    CondTrace trace(kErdTraceCondClassConditionRccp);
    // Both the manager type and its tree are checked before anything is opened, so this failure
    // needs no unwinding. closeTables later relies on this check when it uses a static_cast.
    auto *er = dynamic_cast<ERrmRmcp *>(rmcp);
    if (er == nullptr || er->getTree() == nullptr)
        throw RMOperErrorV1(kRoutine, __LINE__, __FILE__, "ERrmRmcp", 0);
    RMTreeV1 *tree = er->getTree();
    bool mounted = false;
    // Raised by one after each successful initialisation. If pthread_cond_init fails, made is 2,
    // so the handler destroys both mutexes and leaves the condition variable alone.
    int made = 0;  // mutexes made, for the unwinding
    try {
        openClassTables(tree, kClassTable, persClassAttrs, kNumPersClass, kResourceTable,
                        persResAttrs, kCondNumPersRes, pItsClassTable, pItsTable, mounted);
        setResourceTable(pItsTable);
        // Conditions stored by an earlier run get their objects back here. Each constructor
        // receives this class as its owner, which is why the resource table is set first.
        loadStoredResources(pItsTable, true,
                            [this](pv_resource_handle_t *h) { new ConditionRcp(h, this); });
        CondInitMutex(&itsClassMutex);
        made = 1;
        CondInitMutex(&itsUnregMutex);
        made = 2;
        // Must come before the first lock of condGblMutex a few lines below.
        pthread_once(&gblOnce, initGblMutex);
        int rc = pthread_cond_init(&itsUnregCond, nullptr);
        if (rc != 0) throw RMOperErrorV1(kRoutine, __LINE__, __FILE__, "pthread_cond_init", rc);
        made = 3;
        pItsSessions = new CondSessions(pItsCalls);
        pItsNodeList = new ManagedNodeList;
        pthread_mutex_lock(&condGblMutex);
        // A second class object in the same process finds the token store already made and shares
        // it.
        if (pGblInvTokens == nullptr) pGblInvTokens = new SessEventTokens;
        pthread_mutex_unlock(&condGblMutex);
        pItsAuditLog = new ERAuditLog(pItsCalls);
        setAuditLog(pItsAuditLog);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so everything made
        // so far is undone here by hand. Deleting a null pointer is harmless, so the two objects
        // need no test. The tables are closed before the registry server is unmounted, and the
        // exception then goes on to the caller.
        delete pItsNodeList;
        delete pItsSessions;
        pItsNodeList = nullptr;
        pItsSessions = nullptr;
        if (made >= 3) pthread_cond_destroy(&itsUnregCond);
        if (made >= 2) pthread_mutex_destroy(&itsUnregMutex);
        if (made >= 1) pthread_mutex_destroy(&itsClassMutex);
        setResourceTable(nullptr);
        closeTables();
        if (mounted) tree->unmountRegistryServer();
        throw;
    }
}

// Monitoring stops first, because its threads and event callbacks still use the tables, sessions
// and node list released below. The base and the audit writer lose their pointers to the tables
// and the log before those go away. The mutexes go last, since StopMonitoring still takes the
// class lock.
ConditionRccp::~ConditionRccp() {
    CondTrace trace(kErdTraceCondClassDeleteConditionRccp);
    StopMonitoring();
    setResourceTable(nullptr);
    closeTables();
    setAuditLog(nullptr);
    delete pItsSessions;
    delete pItsAuditLog;
    delete pItsNodeList;
    pthread_mutex_lock(&condGblMutex);
    delete pGblInvTokens;
    pGblInvTokens = nullptr;
    pthread_mutex_unlock(&condGblMutex);
    pthread_cond_destroy(&itsUnregCond);
    pthread_mutex_destroy(&itsUnregMutex);
    pthread_mutex_destroy(&itsClassMutex);
}

void ConditionRccp::StopMonitoring() {
    // The exchange lets exactly one caller through, so an explicit stop followed by the destructor
    // does the work once.
    if (itsStopping.exchange(1) != 0) return;
    // Sessions end before the tables close: their event callbacks read the
    // tables until their dispatch threads are out.
    if (pItsRegistration) pItsRegistration->stopping();
    // The handles are collected under the class lock but ended after it is released.
    std::vector<mc_sess_hndl_t> ended;
    if (pItsSessions) {
        ClassLock hold(this);
        ended = pItsSessions->invalidateAll();
    }
    // Ended outside the lock: a dispatch thread cleans its entry under it.
    for (mc_sess_hndl_t h : ended) pItsCalls->endSession(h);
    // Polls once a second, at most kStopChecks times. When the threads are out at the first check
    // there is no sleep at all, and when the limit is reached the shutdown goes on regardless.
    for (int i = 0; i < kStopChecks && !threadsOut(); ++i) itsSleeper(1);
    // The monitoring half's threads are joined before the tables they read
    // close.
    delete pItsOwnRegistration;
    // After StartUp both pointers refer to the same object, so both are cleared. Later calls see a
    // null registration: regCondRcp and unregCondRcp then return kErrNoResource.
    pItsOwnRegistration = nullptr;
    pItsRegistration = nullptr;
}

int ConditionRccp::StartUp() {
    // A registration object that is already set is kept, so a repeated call does not make a second
    // monitor.
    if (pItsRegistration == nullptr) {
        auto *monitor = new CondMonitor(this, pItsCalls);
        // The sink is in place before the monitor is started, so that nothing it produces lacks a
        // receiver.
        monitor->setSink(ERFindEventSink(getRmcp()));
        pItsOwnRegistration = pItsRegistration = monitor;
    }
    // Null when the registration in use is some other implementation. There is then nothing to
    // start and the result is 0.
    auto *monitor = dynamic_cast<CondMonitor *>(pItsRegistration);
    return monitor ? monitor->StartUp() : 0;
}

// Clears each pointer after closing its table, so a second call does nothing and a call after a
// partly failed construction closes just what was opened.
void ConditionRccp::closeTables() {
    RMTreeV1 *tree = static_cast<ERrmRmcp *>(getRmcp())->getTree();
    if (pItsTable) tree->closeTable(pItsTable);
    pItsTable = nullptr;
    if (pItsClassTable) tree->closeTable(pItsClassTable);
    pItsClassTable = nullptr;
}

// The audit log and the local session must be given the same handle: the first uses it for its
// records, the second for hubd checks and for requests waiting on a lost session.
void ConditionRccp::setHUBsesshndl(mc_sess_hndl_t session) {
    pItsAuditLog->setSession(session);
    itsLocalSession.set(session);
}

// Returns 0 for a usable name. Otherwise it returns a nonzero code and sets *error, which the
// caller must release. The callers defineOnce and setAttributeValues hold the class lock from this
// check until the row is written, so two concurrent requests cannot both claim a free name.
int ConditionRccp::validateResourceName(const char *name, cu_error_t **error) {
    CondTrace trace(kErdTraceCondClassValidateResourceName);
    const char op[] = "ConditionRccp::validateResourceName";
    if (name == nullptr) {
        *error = package(op, kErrNameInvalid, kMsgNameBlank);
        return kErrNameInvalid;
    }
    size_t spaces = 0, length = strlen(name);
    for (size_t i = 0; i < length; ++i) {
        // The cast matters for bytes above 127: isspace is undefined for negative values other
        // than EOF, and plain char may be signed.
        if (isspace(static_cast<unsigned char>(name[i]))) ++spaces;
        if (name[i] == '"') {
            *error = package(op, kErrNameInvalid, kMsgInvalid, name);
            return kErrNameInvalid;
        }
    }
    // Covers the empty name as well, where both counts are 0. A name of two blanks gives 2 == 2
    // and is refused, while "a b" gives 1 against 3 and passes.
    if (spaces == length) {
        *error = package(op, kErrNameInvalid, kMsgNameBlank);
        return kErrNameInvalid;
    }
    try {
        pv_char_t *cols[] = {colName("Name")};
        // The name is passed as the $S parameter and not pasted into the selection text, so its
        // characters cannot alter the selection.
        Selection found(pItsTable->select(cols, 1, "Name==$S", name));
        if (found.rows() > 0) {
            *error = package(op, kErrNameExists, kMsgNameExists, name);
            return kErrNameExists;
        }
    } catch (const std::exception &ex) {
        *error = RMMapExceptionToErrorV1(ex);
        traceMapped(op, *error);
        return kCondTableFailed;
    }
    return 0;
}

// Returns 0 for a live condition. An object that is still found but already marked deleted counts
// as missing.
int ConditionRccp::validateCondRH(const pv_resource_handle_t *handle) {
    CondTrace trace(kErdTraceCondClassValidateCondRH);
    RMRcpV1 *rcp = findRcpByHandle(handle);
    return rcp && !rcp->isDeleted() ? 0 : kErrNoResource;
}

int ConditionRccp::regCondRcp(const pv_resource_handle_t *handle) {
    // Held across the lookup and the registration, so that undefineResources, which takes the same
    // lock, cannot remove the condition in between.
    ClassLock hold(this);
    auto *rcp = dynamic_cast<ConditionRcp *>(findRcpByHandle(handle));
    if (rcp == nullptr || pItsRegistration == nullptr) {
        // The caller receives only the return code, so the packaged error is released at once.
        cu_rel_error_1(package("ConditionRccp::regCondRcp", kErrNoResource, kMsgBadHandle));
        return kErrNoResource;
    }
    return pItsRegistration->regHUB(rcp, 2);
}

int ConditionRccp::unregCondRcp(const pv_resource_handle_t *handle) {
    // Same locking rule as in regCondRcp: the object found must stay valid until the call on it
    // returns.
    ClassLock hold(this);
    auto *rcp = dynamic_cast<ConditionRcp *>(findRcpByHandle(handle));
    if (rcp == nullptr || pItsRegistration == nullptr) {
        cu_rel_error_1(package("ConditionRccp::unregCondRcp", kErrNoResource, kMsgBadHandle));
        return kErrNoResource;
    }
    return pItsRegistration->unregHUB(rcp, 2);
}

namespace {
// The registration call takes a callback, but validation registers nothing, so this one has
// nothing to do.
void cond_event_cb(mc_sess_hndl_t, mc_event_t *, void *) {}
}  // namespace

// Has hubd judge the class name, selection and expressions by sending a registration request with
// MC_REG_OPTS_NO_REG, which leaves no registration behind. Returns 0 when they are accepted.
// Otherwise it returns kCondRegSyntax with *error set for the caller to release. *lost is set to
// true only when the session failed, which tells the caller that the expressions were not judged
// and a retry makes sense.
int ConditionRccp::validateHUBregSyntax(const char *className, const char *select, const char *expr,
                                        const char *rearmExpr, cu_error_t **error, bool *lost) {
    CondTrace trace(kErdTraceCondClassValidateHUBregSyntax);
    const char op[] = "ConditionRccp::validateHUBregSyntax";
    if (lost) *lost = false;
    // Only a standing session is used; the caller waits for a lost one
    // without the class lock, which the rebuild needs.
    mc_sess_hndl_t session = itsLocalSession.standing();
    mc_reg_rsp_t *response = nullptr;
    // With no session the call is skipped and rc stays 0. The next test must therefore look at
    // session as well as rc, or a missing session would pass for a completed call.
    int rc = session == 0
                 ? 0
                 : pItsCalls->regEventSelect(session, &response, MC_REG_OPTS_NO_REG, className,
                                             emptyAsNull(select), nullptr, 0, expr,
                                             emptyAsNull(rearmExpr), cond_event_cb, nullptr);
    if (session == 0 || (rc != 0 && ERSessionLost(rc))) {
        // Lost before the dispatch thread saw it, or not rebuilt yet.
        if (session != 0) itsLocalSession.lost(session);
        if (response) pItsCalls->freeResponse(response);
        // Clears the error that the failed call left behind, since the one packaged below replaces
        // it.
        cu_set_no_error_1();
        *error = package(op, kCondHubError, kMsgHubError, kHubUnreachable);
        if (lost) *lost = true;
        return kCondRegSyntax;
    }
    if (rc != 0) {
        // The call failed for a reason other than a lost session. The library's current error
        // supplies the text, and text, error and response are each released on this path.
        cu_error_t *current = nullptr;
        char *text = nullptr;
        cu_get_error_1(&current);
        if (current) cu_get_errmsg_1(current, &text);
        *error = package(op, kCondHubError, kMsgHubError, oneLine(text).c_str());
        if (text) cu_rel_errmsg_1(text);
        if (current) cu_rel_error_1(current);
        if (response) pItsCalls->freeResponse(response);
        return kCondRegSyntax;
    }
    // hubd answers "valid" with 0x30026; anything else, 0 included, refuses.
    int result = 0;
    // A null response is treated as a refusal too, with an empty message.
    if (response == nullptr || response->mc_error.mc_errnum != 0x30026) {
        const char *m =
            response && response->mc_error.mc_error_msg ? response->mc_error.mc_error_msg : "";
        *error = package(op, kCondHubError, kMsgHubError, oneLine(m).c_str());
        result = kCondRegSyntax;
    }
    // Freed only now because the message text used above points into the response.
    if (response) pItsCalls->freeResponse(response);
    return result;
}

// Returns the name of the first variable in the expression, up to its at sign, or null when the
// expression is null or has no variable. The caller releases the result with free.
char *ConditionRccp::getDynAttr(const char *expr) {
    if (expr == nullptr) return nullptr;
    DynAttrCapture capture;
    cu_comp_expr_1(expr, CU_EXPR_OPT_AT_IN_NAMES, captureFirstVariable, &capture, nullptr);
    // The compilation ends at the first variable by design: its error is
    // no fault of the caller's.
    cu_set_no_error_1();
    return capture.name;
}

// Like the other methods here that call straight into RMTableRccpV1, this adds only the trace
// record around the base class's work.
void ConditionRccp::reportDynAttributeValues(pv_uint32_t *ids, pv_uint32_t count,
                                             RMAttributeValueResponseV1 *response) {
    CondTrace trace(kErdTraceCondClassReportDynAttributeValues);
    RMTableRccpV1::reportDynAttributeValues(ids, count, response);
}

void ConditionRccp::reportPersAttributeValues(pv_uint32_t *ids, pv_uint32_t count,
                                              RMAttributeValueResponseV1 *response) {
    CondTrace trace(kErdTraceCondClassReportPersAttributeValues);
    RMTableRccpV1::reportPersAttributeValues(ids, count, response);
}

void ConditionRccp::enumerateResources(RMEnumResourcesResponseV1 *response) {
    CondTrace trace(kErdTraceCondClassEnumerateResources);
    {
        // The inner block ends the lock before the response is completed, so completing it does
        // not hold up other requests.
        ClassLock hold(this);
        answerHandles(pItsTable, response);
    }
    response->responseComplete();
}

void ConditionRccp::enumerateSelectResources(RMEnumResourcesResponseV1 *response,
                                             const char *select) {
    CondTrace trace(kErdTraceCondClassEnumerateSelectResources);
    answerSelectedHandles(pItsTable, select, response);
    response->responseComplete();
}

void ConditionRccp::validateResourceHandles(RMValidateResourceHandlesResponseV1 *response,
                                            pv_resource_handle_t *handles, pv_uint32_t count) {
    CondTrace trace(kErdTraceCondClassValidateResourceHandles);
    // The callback answers true for a bad handle, hence the comparison with 0.
    answerHandleChecks("ConditionRccp::validateResourceHandles", response, handles, count,
                       [this](pv_resource_handle_t *h) { return validateCondRH(h) != 0; });
    response->responseComplete();
}

void ConditionRccp::defineResource(RMDefineResourceResponseV1 *response, pv_structured_data_t *,
                                   rm_attribute_value *values, pv_uint32_t count) {
    CondTrace trace(kErdTraceCondClassDefineResource);
    // A lost local session is waited for between tries, without the class
    // lock, at most until the request's deadline.
    ERLocalSession::Clock::time_point deadline = itsLocalSession.requestDeadline();
    // The retry flag is worked out anew on each pass. While time remains, a lost session makes
    // defineOnce return false without answering. Once the deadline has passed the flag is false,
    // so defineOnce answers with the error and returns true, which ends the loop. The client is
    // thus answered on one pass only.
    while (!defineOnce(response, values, count, !itsLocalSession.expired(deadline)))
        itsLocalSession.await(deadline);
}

// One complete attempt at a define, under the class lock. False means that the session was lost
// and nothing was answered or stored, so the whole request can be run again. True means that the
// client has its answer, good or bad.
bool ConditionRccp::defineOnce(RMDefineResourceResponseV1 *response, rm_attribute_value *values,
                               pv_uint32_t count, bool retry) {
    const char op[] = "ConditionRccp::defineResource";
    ClassLock hold(this);
    // One bit per attribute id already accepted. For example, Name has id 1 and sets 0x0002; the
    // 13 ids fit in 16 bits.
    std::uint16_t seen = 0;
    cu_error_t *e = nullptr;
    const char *resClass = nullptr, *select = nullptr, *expr = nullptr, *rearm = nullptr;
    bool dynGiven = false;
    // The three vectors run in parallel, one entry per column for addRow. Entry 0 is kept free for
    // the resource handle, which is not known until the request has passed its checks.
    std::vector<pv_char_t *> names(1);
    std::vector<pv_value_t *> slots(1);
    std::vector<pv_data_type_t> types(1);
    // Stops at the first bad attribute, because a define request is answered with a single error.
    for (pv_uint32_t i = 0; i < count && e == nullptr; ++i) {
        pv_uint32_t id = values[i].rm_attribute_id;
        const pv_value_t &v = values[i].rm_value;
        // Must pass before id is used below as an index into persResAttrs and as a shift count.
        e = defineError(op, values[i], persResAttrs, kCondNumPersRes, seen, ConditionInvAttrList);
        if (e) break;
        switch (id) {
            case kCondName:
                validateResourceName(v.ptr_char, &e);
                break;
            case kCondResourceClass:
                resClass = v.ptr_char;
                break;
            // A value given by the client is stored as it came. The flag only keeps the derived
            // one from being added as a second column of the same name.
            case kCondDynamicAttribute:
                dynGiven = true;
                break;
            case kCondEventExpression:
                expr = v.ptr_char;
                break;
            case kCondRearmExpression:
                rearm = v.ptr_char;
                break;
            case kCondSelectionString:
                select = v.ptr_char;
                break;
            case kCondImmediateEvaluate:
            case kCondSeverity:
                e = rangeError(op, id, v);
                break;
            case kCondNodeNames:
                // Without a managed node installation, the list must be exactly one element equal
                // to localnode. A list such as nodeA and nodeB, an empty list or a null element is
                // refused.
                if (gblManagedNodeInstalled.load() == 0) {
                    const pv_array_t *a = v.ptr_array;
                    if (a == nullptr || a->element_count != 1 ||
                        a->elements[0].ptr_char == nullptr ||
                        strcmp(a->elements[0].ptr_char, "localnode") != 0)
                        e = package(op, kErrAttr, kMsgInvalid, "NodeNames");
                }
                break;
            default:
                break;
        }
        if (e == nullptr) {
            seen = static_cast<std::uint16_t>(seen | (1u << id));
            // The slots point into the request's own values, with no copy made, so the request
            // must stay intact until addRow returns.
            names.push_back(colName(persResAttrs[id].pName));
            slots.push_back(&values[i].rm_value);
            types.push_back(values[i].rm_data_type);
        }
    }
    // Example: a request with only Name and ResourceClass leaves seen at 0x000a. Against 0x002a
    // the bit 0x0020 is missing, which is EventExpression.
    if (e == nullptr)
        e = missingError(op, ConditionReqdAttrList, seen, persResAttrs, kCondNumPersRes);
    bool lost = false;
    // hubd is asked only once the local checks have passed, which spares a round trip for requests
    // that would fail anyway.
    if (e == nullptr) validateHUBregSyntax(resClass, select, expr, rearm, &e, &lost);
    if (e != nullptr && lost && retry) {
        // The error is dropped unsent, since the next attempt will produce its own result.
        cu_rel_error_1(e);
        return false;
    }
    if (e != nullptr) {
        response->defineResourceResponse(nullptr, e);
        cu_rel_error_1(e);
        return true;
    }

    // An expression such as PercentUsed > 90 gives PercentUsed. dynValue borrows this string, so
    // it may not be freed until the row has been added.
    char *dynAttr = getDynAttr(expr);
    pv_value_t dynValue{};
    dynValue.ptr_char = dynAttr ? dynAttr : const_cast<char *>("");
    if (!dynGiven) {
        names.push_back(colName("DynamicAttribute"));
        slots.push_back(&dynValue);
        types.push_back(PV_CHAR_PTR);
    }
    pv_resource_handle_t handle{};
    ConditionRcp *rcp = nullptr;
    bool answered = false;
    try {
        makeResourceHandles(static_cast<unsigned>(getRmcp()->getNodeNumber()), 0, 1, &handle);
        // The object is made before the row. If addRow then throws, the handler below removes the
        // object again with deleteRcp.
        rcp = new (std::nothrow) ConditionRcp(&handle, this);
        if (rcp == nullptr)
            throw RMOperErrorV1("ConditionRccp::DefineResource", __LINE__, __FILE__,
                                "new ConditionRcp", 0);
        pv_value_t handleValue{}, variety{};
        handleValue.ptr_rsrc_handle = &handle;
        variety.val_uint32 = erclass::kResourceVariety;
        names[0] = colName("ResourceHandle");
        slots[0] = &handleValue;
        types[0] = PV_RSRC_HANDLE_PTR;
        // The same insertion is made in all three vectors to keep them aligned. The final order is
        // ResourceHandle, Variety, the request's attributes in their own order, then the derived
        // DynamicAttribute if there is one.
        names.insert(names.begin() + 1, colName("Variety"));
        slots.insert(slots.begin() + 1, &variety);
        types.insert(types.begin() + 1, PV_UINT32);
        // The row is stored before the client is told its handle, so a handle that has been
        // answered has its row.
        pItsTable->addRow(names.data(), slots.data(), types.data(),
                          static_cast<pv_uint32_t>(names.size()));
        response->defineResourceResponse(&handle, nullptr);
        answered = true;
        pv_uint32_t defined[] = {kCondResourceDefined};
        reportDynAttributeValues(defined, 1, nullptr);
    } catch (const std::exception &ex) {
        e = RMMapExceptionToErrorV1(ex);
        traceMapped(op, e);
        // A failed notification after the answer leaves the condition
        // stored; before it, nothing of it stays.
        if (!answered) {
            if (rcp) rcp->deleteRcp();
            response->defineResourceResponse(&handle, e);
        }
        cu_rel_error_1(e);
    }
    // Reached on success and after an exception alike. A null pointer is fine here.
    free(dynAttr);
    return true;
}

void ConditionRccp::undefineResources(RMUndefineResourcesResponseV1 *response,
                                      pv_structured_data_t *, pv_resource_handle_t *handles,
                                      pv_uint32_t count) {
    CondTrace trace(kErdTraceCondClassUndefineResources);
    // The association class, when served, drops the associations of each
    // condition that goes. It is found before the class lock (the manager
    // takes its own lock and then the classes' when it stops), and called
    // after it: the association class takes this class's lock inside its
    // own.
    RMRccpV1 *assoc = getRmcp()->findRccpByName("ZEL.Association");
    auto *link = dynamic_cast<ERAssociationLink *>(assoc);
    std::vector<pv_resource_handle_t *> undefined;
    // Holds the handles by value, because they are passed on after the class lock has been
    // released.
    std::vector<pv_resource_handle_t> gone;
    {
        ClassLock hold(this);
        undefineHandles(
            "ConditionRccp::undefineResources", response, handles, count,
            [this](pv_resource_handle_t *h) {
                return dynamic_cast<ConditionRcp *>(findRcpByHandle(h));
            },
            undefined, [&](const pv_resource_handle_t &h) { gone.push_back(h); });
    }
    // link is null when the association class is not served or does not implement the interface.
    // The conditions are then undefined without this step.
    if (link)
        for (pv_resource_handle_t &h : gone) link->deleteRHfromTable(1, &h);
    // Completed after the associations have gone, so a client that sees the answer does not find
    // associations left over from this request.
    response->responseComplete();
    if (!gone.empty()) {
        pv_uint32_t ids[] = {kCondResourceUndefined};
        reportDynAttributeValues(ids, 1, nullptr);
    }
    // Sent last and in one batch, outside the class lock.
    if (!undefined.empty())
        notifyResourcesUndefined(undefined.data(), static_cast<pv_uint32_t>(undefined.size()));
}

void ConditionRccp::refreshConfig(RMSimpleResponseV1 *response) {
    CondTrace trace(kErdTraceCondClassRefreshConfig);
    // With no registration object the flag keeps its value and the request still succeeds. A
    // session that is not restored in time also leaves the flag alone, but is answered with an
    // error.
    if (pItsRegistration) {
        // Without the local session the answer would say no managed node.
        if (itsLocalSession.await(itsLocalSession.requestDeadline()) == 0) {
            cu_error_t *e = package("ConditionRccp::refreshConfig", kCondHubError, kMsgHubError,
                                    kHubUnreachable);
            response->simpleResponse(e);
            cu_rel_error_1(e);
            return;
        }
        gblManagedNodeInstalled = pItsRegistration->queryManagedNodeInstalled() ? 1 : 0;
    }
    response->simpleResponse(nullptr);
}

void ConditionRccp::getClassAttributeValues(RMAttributeValueResponseV1 *response, pv_uint32_t *ids,
                                            pv_uint32_t count) {
    CondTrace trace(kErdTraceCondClassGetClassAttributeValues);
    answerClassValues("ConditionRccp::getClassAttributeValues", response, ids, count,
                      persClassAttrs, kNumPersClass, pItsClassTable, false);
}

void ConditionRccp::enablePersClassAttrsNotification(RMAttributeValueResponseV1 *response,
                                                     pv_uint32_t *ids, pv_uint32_t count) {
    CondTrace trace(kErdTraceCondClassEnablePersClassAttrsNotification);
    RMTableRccpV1::enablePersClassAttrsNotification(response, ids, count);
}

void ConditionRccp::disablePersClassAttrsNotification(RMAttributeIdResponseV1 *response,
                                                      pv_uint32_t *ids, pv_uint32_t count) {
    CondTrace trace(kErdTraceCondClassDisablePersClassAttrsNotification);
    RMTableRccpV1::disablePersClassAttrsNotification(response, ids, count);
}

void ConditionRccp::startMonitoringClassAttrs(RMAttributeValueResponseV1 *response,
                                              rm_monitoring_data *data, pv_uint32_t count) {
    CondTrace trace(kErdTraceCondClassStartMonitoringClassAttrs);
    RMTableRccpV1::startMonitoringClassAttrs(response, data, count);
}

void ConditionRccp::stopMonitoringClassAttrs(RMAttributeIdResponseV1 *response, pv_uint32_t *ids,
                                             pv_uint32_t count) {
    CondTrace trace(kErdTraceCondClassStopMonitoringClassAttrs);
    RMTableRccpV1::stopMonitoringClassAttrs(response, ids, count);
}

cu_error_t *ConditionRccp::badClassAttrIdError(const char *method) {
    // The temporary string lives until the whole expression has been evaluated, so the pointer
    // from c_str stays valid during the call to package.
    return package(("ConditionRccp::" + std::string(method)).c_str(), kErrAttr, kMsgBadId);
}

// ---- the resources ----

namespace {

using AttrRead = ResourceValues;

}  // namespace

// Sets up the occurrence record with its own mutex and an empty list of registration tokens. The
// table row is not touched: defineOnce adds it afterwards, and for stored conditions it already
// exists.
ConditionRcp::ConditionRcp(const pv_resource_handle_t *handle, RMRccpV1 *rccp)
    : RMTableRcpV1(handle, rccp, 1, kCondNumPersRes, kNumDynRes) {
    CondTrace trace(kErdTraceCondRsrcConditionRcp);
    std::memset(&itsOccur, 0, sizeof itsOccur);
    int rc = pthread_mutex_init(&itsOccurMutex, nullptr);
    if (rc != 0)
        throw RMOperErrorV1("ConditionRcp::ConditionRcp", __LINE__, __FILE__, "pthread_mutex_init",
                            rc);
    initCondOccur();
    pItsRegList = new (std::nothrow) RegList;
    if (pItsRegList == nullptr) {
        // The destructor will not run after a throw from here, so the strings and the mutex are
        // released by hand.
        freeCondOccur();
        pthread_mutex_destroy(&itsOccurMutex);
        throw CNoMemoryV1();
    }
}

ConditionRcp::~ConditionRcp() {
    CondTrace trace(kErdTraceCondRsrcDeleteConditionRcp);
    delete pItsRegList;
    freeCondOccur();
    pthread_mutex_destroy(&itsOccurMutex);
}

// Resets the numbers to zero and gives every string its own heap copy, so that freeCondOccur can
// free them all alike. The old pointers are overwritten without being freed, so freeCondOccur must
// come first when the record is already in use.
void ConditionRcp::initCondOccur() {
    itsOccur = CondOccurRecord{};
    itsOccur.errMsg = strdup("Default");
    itsOccur.dynAttrSdDataType = strdup("Default");
    itsOccur.dynAttrValue = strdup("Default");
    itsOccur.rsrcName = strdup("Default");
    itsOccur.nodeName = strdup("Default");
}

// Pointers are set to null after freeing, so a second call is harmless. Callers other than the
// constructor and destructor hold itsOccurMutex.
void ConditionRcp::freeCondOccur() {
    for (char **s : {&itsOccur.errMsg, &itsOccur.dynAttrSdDataType, &itsOccur.dynAttrValue,
                     &itsOccur.rsrcName, &itsOccur.nodeName}) {
        free(*s);
        *s = nullptr;
    }
}

// The caller fills in the attribute ids, and the values are read into the same array from the row
// with this handle. On failure the result is nonzero and *error is set for the caller to release.
int ConditionRcp::getPersResourceAttrsFromTable(rm_attribute_value *values, pv_uint32_t count,
                                                cu_error_t **error) {
    CondTrace trace(kErdTraceCondRsrcGetPersResourceAttrsFromTable);
    return readResourceRow("ConditionRcp::getPersResourceAttrsFromTable", getRccp()->getTable(),
                           getResourceHandle(), persResAttrs, values, count, error,
                           kCondTableFailed);
}

int ConditionRcp::setPersResourceAttrsToTable(rm_attribute_value *values, pv_uint32_t count,
                                              cu_error_t **error) {
    CondTrace trace(kErdTraceCondRsrcSetPersResourceAttrsToTable);
    return writeResourceRow("ConditionRcp::setPersResourceAttrsToTable", getRccp()->getTable(),
                            getResourceHandle(), persResAttrs, values, count, error,
                            kCondTableFailed);
}

int ConditionRcp::undefineThisFromTable(cu_error_t **error) {
    CondTrace trace(kErdTraceCondRsrcUndefineThisFromTable);
    try {
        // The registrations are dropped while the row still exists, and the row is deleted after
        // that. A condition that is not being monitored skips the first step. An exception from
        // either step becomes *error and kCondTableFailed.
        ERCondRegistration *reg = getRccp()->getRegistration();
        if (itsRegCnt.load() > 0 && reg) reg->unregHUB(this, 3);
        getRccp()->getTable()->deleteRows("ResourceHandle == $RH", getResourceHandle());
    } catch (const std::exception &ex) {
        *error = RMMapExceptionToErrorV1(ex);
        traceMapped("ConditionRcp::undefineThisFromTable", *error);
        return kCondTableFailed;
    }
    return 0;
}

int ConditionRcp::getConditionName(char **name, cu_error_t **error) {
    // Only the id is known in advance. The type and value are filled in by the read, and *name
    // stays null if that fails.
    rm_attribute_value v{kCondName, PV_UNKNOWN, {}};
    *name = nullptr;
    int rc = getPersResourceAttrsFromTable(&v, 1, error);
    if (rc == 0) *name = v.rm_value.ptr_char;
    return rc;
}

void ConditionRcp::getAttributeValues(RMAttributeValueResponseV1 *response, pv_uint32_t *ids,
                                      pv_uint32_t count) {
    CondTrace trace(kErdTraceCondRsrcGetAttributeValues);
    // Keeps the condition from being undefined or changed by a locked request while its row is
    // read.
    ClassLock hold(getRccp());
    answerResourceValues("ConditionRcp::getAttributeValues", response, ids, count, kCondNumPersRes,
                         isDeleted(),
                         [this](rm_attribute_value *values, pv_uint32_t n, cu_error_t **e) {
                             return getPersResourceAttrsFromTable(values, n, e);
                         });
}

// Works in phases: wait for the session if needed, check each attribute, have hubd judge the
// combined expressions, write the row, then adjust registrations and notify. It is all or nothing:
// one bad attribute means that nothing is written. Only failures get an answer per attribute, and
// responseComplete ends the request on every path.
void ConditionRcp::setAttributeValues(RMAttributeIdResponseV1 *response, rm_attribute_value *values,
                                      pv_uint32_t count) {
    CondTrace trace(kErdTraceCondRsrcSetAttributeValues);
    const char op[] = "ConditionRcp::setAttributeValues";
    ConditionRccp *rccp = getRccp();
    // A change that hubd judges waits for a lost local session first,
    // without the class lock, which the rebuild needs.
    for (pv_uint32_t i = 0; i < count; ++i) {
        pv_uint32_t id = values[i].rm_attribute_id;
        // Only these four attributes are part of what hubd judges. A request that changes just
        // Severity, for example, does not wait.
        if (id == kCondResourceClass || id == kCondSelectionString || id == kCondEventExpression ||
            id == kCondRearmExpression) {
            ERLocalSession &local = rccp->getLocalSession();
            // The result is not needed: if the session is still missing, validateHUBregSyntax
            // finds that out below and supplies the error.
            local.await(local.requestDeadline());
            break;
        }
    }
    ClassLock hold(rccp);
    auto answer = [&](pv_uint32_t id, cu_error_t *e) {
        response->attributeIdResponse(static_cast<int>(id), e);
    };
    if (isDeleted()) {
        answerSetNoResource(op, response, values, count);
        return;
    }
    std::uint16_t seen = 0;
    bool failed = false, nodesChanged = false;
    // Bit s is set when the request supplies regValue[s]. Changing only EventExpression gives 1 <<
    // 2, that is 0x4, and 0xf means that all four are supplied.
    unsigned regMask = 0;
    const pv_array_t *newNodes = nullptr;
    const char *regValue[4] = {};  // class, selection, expression, rearm
    std::vector<pv_uint32_t> regIds;
    // updates is what goes into the table. notify is the part of it for which clients asked to be
    // told of changes.
    std::vector<rm_attribute_value> updates, notify;
    for (pv_uint32_t i = 0; i < count; ++i) {
        pv_uint32_t id = values[i].rm_attribute_id;
        const pv_value_t &v = values[i].rm_value;
        cu_error_t *e = setError(op, values[i], persResAttrs, kCondNumPersRes, seen);
        if (e == nullptr) {
            int slot = -1;
            switch (id) {
                case kCondName:
                    rccp->validateResourceName(v.ptr_char, &e);
                    break;
                case kCondResourceClass:
                    slot = 0;
                    break;
                case kCondSelectionString:
                    slot = 1;
                    break;
                case kCondEventExpression:
                    slot = 2;
                    break;
                case kCondRearmExpression:
                    slot = 3;
                    break;
                case kCondImmediateEvaluate:
                case kCondSeverity:
                    e = rangeError(op, id, v);
                    break;
                case kCondNodeNames:
                    if (gblManagedNodeInstalled.load() == 0) {
                        // Stricter than a define request: with no managed node installed even
                        // localnode is refused here.
                        e = package(op, kErrAttr, kMsgInvalid, "NodeNames");
                    } else {
                        nodesChanged = true;
                        newNodes = v.ptr_array;
                    }
                    break;
                default:
                    break;
            }
            // The ids are remembered because hubd judges the values together, so its error has to
            // be answered for each of them.
            if (slot >= 0) {
                regValue[slot] = v.ptr_char;
                regMask |= 1u << slot;
                regIds.push_back(id);
            }
        }
        // Unlike a define request, this goes on after an error, so that the client hears about
        // every attribute that fails this pass.
        if (e) {
            answer(id, e);
            cu_rel_error_1(e);
            failed = true;
            continue;
        }
        seen = static_cast<std::uint16_t>(seen | (1u << id));
        updates.push_back(values[i]);
        if (isNotified(id)) notify.push_back(values[i]);
    }

    // Declared out here because updates and notify may point to it until the end of the method.
    // Each return below frees it.
    char *dynAttr = nullptr;
    if (regMask != 0) {
        AttrRead current(
            {kCondResourceClass, kCondSelectionString, kCondEventExpression, kCondRearmExpression});
        cu_error_t *e = nullptr;
        // hubd needs the complete set, so the values the client left out come from the stored row.
        // With regMask 0x4, slots 0, 1 and 3 are read from the table and slot 2 comes from the
        // request. The pointers refer to current, so the check has to happen within its scope.
        if (regMask != 0xf)
            getPersResourceAttrsFromTable(current.values.data(), current.count(), &e);
        for (int s = 0; s < 4 && e == nullptr; ++s)
            if (!((regMask >> s) & 1)) regValue[s] = current.values[s].rm_value.ptr_char;
        if (e == nullptr)
            rccp->validateHUBregSyntax(regValue[0], regValue[1], regValue[2], regValue[3], &e);
        if (e != nullptr) {
            for (pv_uint32_t id : regIds) answer(id, e);
            cu_rel_error_1(e);
            failed = true;
        } else if ((regMask >> 2) & 1) {
            // A new event expression may begin with another variable, so DynamicAttribute is
            // derived again, stored in the same write and notified like a change made by the
            // client.
            dynAttr = ConditionRccp::getDynAttr(regValue[2]);
            rm_attribute_value d{kCondDynamicAttribute, PV_CHAR_PTR, {}};
            d.rm_value.ptr_char = dynAttr ? dynAttr : const_cast<char *>("");
            updates.push_back(d);
            if (isNotified(kCondDynamicAttribute)) notify.push_back(d);
        }
    }
    // The attributes that failed have been answered already. Good ones in the same request are
    // dropped without being stored.
    if (failed || updates.empty()) {
        free(dynAttr);
        response->responseComplete();
        return;
    }
    cu_error_t *e = nullptr;
    // The row is written in one call, so on failure the same error is answered for every id in it,
    // including a derived DynamicAttribute.
    if (setPersResourceAttrsToTable(updates.data(), static_cast<pv_uint32_t>(updates.size()), &e) !=
        0) {
        for (const rm_attribute_value &u : updates) answer(u.rm_attribute_id, e);
        cu_rel_error_1(e);
        free(dynAttr);
        response->responseComplete();
        return;
    }
    ERCondRegistration *reg = rccp->getRegistration();
    // Only a condition that is registered now needs this. For the others the stored values are
    // enough until monitoring starts.
    if (itsRegCnt.load() > 0 && reg) {
        if (regMask != 0) {
            // Every node is registered again from the new values; the
            // count stays and no audit record is written.
            reg->unregHUB(this, 1);
            reg->regHUB(this, 5);
        } else if (nodesChanged) {
            // Reached only when no registration value changed, as registering again already covers
            // the new node list. Nodes that remain in the list keep their registrations.
            changeNodes(newNodes);
        }
    }
    response->responseComplete();
    updateMonitorStatus();
    if (!notify.empty())
        notifyPersistentResourceAttrsModified(notify.data(),
                                              static_cast<pv_uint32_t>(notify.size()));
    reportConfigChanged(kCondConfigChanged);
    // Freed after the notification, whose values may point to this string.
    free(dynAttr);
}

// Brings the registrations in line with a new node list: builds the wanted names, drops tokens of
// nodes no longer listed, then adds tokens for new ones. With A and B registered and a new list of
// B and C, A is dropped, B is left untouched and C is added.
void ConditionRcp::changeNodes(const pv_array_t *nodeNames) {
    CondTrace trace(kErdTraceCondRsrcChangeNodes);
    ConditionRccp *rccp = getRccp();
    ERCondRegistration *reg = rccp->getRegistration();
    CondSessions *sessions = rccp->getItsSessions();
    std::vector<std::string> wanted;
    // Ignores null, empty and repeated names, so a node listed twice, or both by name and through
    // the asterisk, is handled once.
    auto add = [&wanted](const char *n) {
        if (n == nullptr || *n == '\0') return;
        for (const std::string &w : wanted)
            if (w == n) return;
        wanted.emplace_back(n);
    };
    for (pv_uint32_t i = 0; nodeNames && i < nodeNames->element_count; ++i) {
        const char *n = nodeNames->elements[i].ptr_char;
        // The asterisk stands for all nodes only as a whole element; it is not a pattern within a
        // name. Slots without a name are skipped by add.
        if (n && strcmp(n, "*") == 0) {
            ManagedNodeList *list = rccp->getItsNodeList();
            for (int j = 0; j < list->numSlots(); ++j) add(list->getNodeName(j));
        } else {
            add(n);
        }
    }
    auto isWanted = [&wanted](const char *n) {
        for (const std::string &w : wanted)
            if (n && w == n) return true;
        return false;
    };
    for (int i = 0; i < pItsRegList->numSlots(); ++i) {
        EventToken *token = pItsRegList->getTokenByIndex(i);
        if (token == nullptr) continue;
        const char *node = sessions->getNodeName(token->nodeId);
        if (isWanted(node)) continue;
        // Copied because the token is deleted before the reference count is lowered.
        pv_int32_t nodeId = token->nodeId;
        if (token->isRegistered && reg->unregHUB_I(this, token) != 0) {
            // Late events of a registration that could not be dropped are
            // recognised by the token's serial and ignored.
            mc_sess_hndl_t *sess = sessions->getSession(nodeId);
            pthread_mutex_lock(&condGblMutex);
            if (pGblInvTokens && sess) pGblInvTokens->createToken(*sess, token->serial);
            pthread_mutex_unlock(&condGblMutex);
        }
        pItsRegList->deleteTokenByIndex(i);
        sessions->decRefCnt(nodeId);
    }
    for (const std::string &name : wanted) {
        int index = reg->addNodeSession(name.c_str());
        // No session entry could be had for this node, so it is passed over and the rest are still
        // handled.
        if (index < 0) continue;
        mc_sess_hndl_t *sess = sessions->getSession(index);
        // A node needs a nonzero session handle or a pending first start according to
        // hasFirstStart. One that already has a token is skipped, which avoids a double
        // registration.
        bool usable = (sess && *sess != 0) || sessions->hasFirstStart(index);
        if (!usable || pItsRegList->getTokenByNodeId(index) != nullptr) continue;
        EventToken *token = pItsRegList->createToken(index);
        if (token == nullptr) continue;
        // The token stays in the list whatever the outcome, and the reference taken next is the
        // one given back when the token is deleted. updateMonitorStatus, run afterwards by the
        // caller, shows whether a token is left unregistered.
        reg->regHUB_I(this, token);
        sessions->incRefCnt(index);
    }
}

bool ConditionRcp::readPersValues(std::vector<rm_attribute_value> &values) {
    return readForReport(this, values);
}

namespace {

// A request's entry record, or its exit record: the next id.
void recordRequest(unsigned int id, bool entering) {
    if (entering)
        pTrace->recordId(kErdInfo, 1, id);
    else
        pTrace->recordId(kErdInfo, 1, id + 1);
}

}  // namespace

// Each id is named where it is written, so that the build finds it for the
// trace templates.
void ConditionRcp::traceRequest(Request request, bool entering) {
    if (!pTrace) return;
    switch (request) {
        case kReportDyn:
            recordRequest(kErdTraceCondRsrcReportDynAttributeValues, entering);
            break;
        case kReportPers:
            recordRequest(kErdTraceCondRsrcReportPersAttributeValues, entering);
            break;
        case kEnable:
            recordRequest(kErdTraceCondRsrcEnablePersResourceAttrsNotification, entering);
            break;
        case kDisable:
            recordRequest(kErdTraceCondRsrcDisablePersResourceAttrsNotification, entering);
            break;
        case kStart:
            recordRequest(kErdTraceCondRsrcStartMonitoringResourceAttrs, entering);
            break;
        case kStop:
            recordRequest(kErdTraceCondRsrcStopMonitoringResourceAttrs, entering);
            break;
    }
}

cu_error_t *ConditionRcp::badResAttrIdError(const char *method) {
    return package(("ConditionRcp::" + std::string(method)).c_str(), kErrAttr, kMsgBadId);
}

void ConditionRcp::reportDynAttributeValues(pv_uint32_t *ids, pv_uint32_t count,
                                            RMAttributeValueResponseV1 *response) {
    CondTrace trace(kErdTraceCondRsrcReportDynAttributeValues);
    // Reduces the request to attributes that are being monitored. When none remain, a pending
    // occurrence is left as it is.
    std::vector<pv_uint32_t> listed = monitoredAmong(ids, count);
    if (listed.empty()) return;
    std::vector<rm_attribute_value> records;
    bool occur = false;
    struct {
        pv_uint32_t element_count;
        pv_uint32_t pad;
        pv_structured_data_element_t elements[12];
    } sd{};
    // The structured value borrows the strings of itsOccur, so the lock is kept until they have
    // been delivered and the record has been reset.
    pthread_mutex_lock(&itsOccurMutex);
    for (pv_uint32_t id : listed) {
        rm_attribute_value r{id, dynResAttrs[id], {}};
        if (id == kCondConfigChanged) {
            r.rm_value.val_uint32 = configChangedValue();
        } else if (id == kCondMonitorStatus) {
            // 0 means not registered, 1 registered on all its nodes, 2 registered with at least
            // one token unregistered. With a count of 0 the result is 0 whatever the flag says;
            // with a count of 3 and the flag set it is 2.
            pv_uint32_t status = itsRegCnt.load() <= 0 ? 0 : itsSomeUnregistered.load() ? 2 : 1;
            itsMonitorStatus = status;
            r.rm_value.val_uint32 = status;
        } else {
            occur = true;
            // Sets an element's type and returns its value by reference, so that each line below
            // keeps type and value together.
            auto set = [&sd](int i, pv_data_type_t t) -> pv_value_t & {
                sd.elements[i].data_type = t;
                return sd.elements[i].value;
            };
            set(0, PV_INT32).val_int32 = itsOccur.eventOccur;
            set(1, PV_INT32).val_int32 = itsOccur.errNum;
            set(2, PV_CHAR_PTR).ptr_char = itsOccur.errMsg;
            set(3, PV_INT32).val_int32 = itsOccur.eventFlags;
            set(4, PV_INT64).val_int64 = itsOccur.eventTimeSec;
            set(5, PV_INT64).val_int64 = itsOccur.eventTimeUsec;
            set(6, PV_RSRC_HANDLE_PTR).ptr_rsrc_handle = &itsOccur.rsrcHndl;
            set(7, PV_INT32).val_int32 = itsOccur.dynAttrDataType;
            set(8, PV_CHAR_PTR).ptr_char = itsOccur.dynAttrSdDataType;
            set(9, PV_CHAR_PTR).ptr_char = itsOccur.dynAttrValue;
            set(10, PV_CHAR_PTR).ptr_char = itsOccur.rsrcName;
            set(11, PV_CHAR_PTR).ptr_char = itsOccur.nodeName;
            sd.element_count = 12;
            r.rm_value.ptr_sd = reinterpret_cast<pv_structured_data_t *>(&sd);
        }
        records.push_back(r);
    }
    // The record is sent before anyone can change it, then reset: each
    // occurrence is reported once.
    deliver(records, response, false);
    if (occur) {
        // Freed first, then filled with defaults, as initCondOccur would otherwise lose the old
        // strings.
        freeCondOccur();
        initCondOccur();
    }
    pthread_mutex_unlock(&itsOccurMutex);
}

void ConditionRcp::updateMonitorStatus() {
    CondTrace trace(kErdTraceCondRsrcUpdateMonitorStatus);
    bool someUnregistered = false;
    for (int i = 0; i < pItsRegList->numSlots(); ++i) {
        EventToken *t = pItsRegList->getTokenByIndex(i);
        if (t && !t->isRegistered) someUnregistered = true;
    }
    // Stored before the report, which reads this flag to work out the status. It is kept current
    // even when nobody monitors the attribute.
    itsSomeUnregistered = someUnregistered ? 1 : 0;
    if (isMonitored(kCondMonitorStatus)) {
        pv_uint32_t ids[] = {kCondMonitorStatus};
        reportDynAttributeValues(ids, 1, nullptr);
    }
}

// Replaces the record with a new occurrence and reports it if the attribute is monitored. An
// earlier occurrence that has not been reported is overwritten, since there is room for one only.
void ConditionRcp::updateCondOccur(const condOccur &u) {
    CondTrace trace(kErdTraceCondRsrcUpdateCondOccur);
    pthread_mutex_lock(&itsOccurMutex);
    freeCondOccur();
    initCondOccur();
    itsOccur.eventOccur = 1;
    itsOccur.kind = u.kind;
    itsOccur.errNum = u.errNum;
    free(itsOccur.nodeName);
    itsOccur.nodeName = strdup(u.nodeName ? u.nodeName : "");
    // The kinds build on each other: 1 brings an error message, 2 to 4 bring flags and times, 3
    // and 4 add the resource, and 4 adds the attribute value. For kind 3 the attribute value
    // therefore remains Default.
    if (u.kind == 1) {
        free(itsOccur.errMsg);
        itsOccur.errMsg = strdup(u.errMsg ? u.errMsg : "");
    } else if (u.kind >= 2 && u.kind <= 4) {
        itsOccur.eventFlags = static_cast<pv_int32_t>(u.eventFlags);
        itsOccur.eventTimeSec = u.eventTimeSec;
        itsOccur.eventTimeUsec = u.eventTimeUsec;
    }
    if (u.kind == 3 || u.kind == 4) {
        if (u.rsrcHndl) itsOccur.rsrcHndl = *u.rsrcHndl;
        free(itsOccur.rsrcName);
        itsOccur.rsrcName = strdup(u.rsrcName ? u.rsrcName : "");
    }
    if (u.kind == 4 && u.attrs) {
        itsOccur.dynAttrDataType = u.attrs[0].mc_at_dtype;
        char *types = nullptr, *text = nullptr;
        // Only the first attribute is recorded. The returned strings are taken over by the record
        // and freed with it later. When no type text comes back, the default one stays.
        ERrmPvValueToString(u.attrs[0].mc_at_dtype, &u.attrs[0].mc_at_value, &types, &text);
        free(itsOccur.dynAttrValue);
        itsOccur.dynAttrValue = text;
        if (types) {
            free(itsOccur.dynAttrSdDataType);
            itsOccur.dynAttrSdDataType = types;
        }
    }
    // Must be released before the report, which takes the same mutex. It was made with default
    // attributes, so it cannot be relied on to be taken twice by one thread.
    pthread_mutex_unlock(&itsOccurMutex);
    if (isMonitored(kCondConditionOccur)) {
        pv_uint32_t ids[] = {kCondConditionOccur};
        reportDynAttributeValues(ids, 1, nullptr);
    }
}

// Makes the class object and hands it to the caller. An exception from the constructor passes
// through unchanged.
RMRccpV1 *initCondition(const char *className, rm_object_type type, ERrmRmcp *rmcp) {
    return new ConditionRccp(className, type, rmcp);
}
