// ZEL.ServiceRMd: the service event resource manager. Its daemon object,
// manager control point, the ZEL.ServiceEvent class and resources, the
// ZEL.Vnt class, the error packaging and the debug output.
//
// Locks, in the order they are taken: seGlobalMutex (recursive, held by
// every change of service events and of the class row: define, change,
// undefine, set, prune, node table), then the VntRccp lock (machine table
// and sessions), then the framework's class and resource mutexes and the
// table locks (taken per call by the framework).
#ifndef PV_SERVICERM_SERVICE_RM_H
#define PV_SERVICERM_SERVICE_RM_H

#include <pv/mc.h>
#include <pv/rmf.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sd_value.h"

// Trace component "_SED": categories "Errors" (0) and "Info" (1).
enum { SED_ERRORS = 0, SED_INFO = 1 };
extern CTraceComponentV1 *pSedTrace;
extern tr_category_description_t traceCategories[];
extern const int numberOfCategories;

// Set by a "Debug..." argument; switches on __VDebug.
extern std::atomic<int> VntDEBUG;
// Whether a program argument switches the debug output on.
bool isDebugArgument(const char *argument);

// The error ids of the rules of this manager.
enum : int {
    SE_ERR_INVALID_ATTR = RM_COMMON_ERROR(6),
    SE_ERR_CLASS = RM_COMMON_ERROR(7),
    SE_ERR_HANDLE = RM_COMMON_ERROR(8),
    SE_ERR_READ_ONLY = RM_COMMON_ERROR(5),
    SE_ERR_ACTION = RM_COMMON_ERROR(14),
    SE_ERR_TYPE = RM_COMMON_ERROR(20),
    SE_ERR_VARIETY = RM_COMMON_ERROR(21),
    SE_ERR_DUPLICATE = 0x18004,
    SE_ERR_REQUIRED = 0x18006,
};

// Property bits of the attribute definitions.
enum : pv_uint32_t {
    RMF_PAP_PUBLIC = 1,
    RMF_PAP_SELECT = 2,
    RMF_PAP_REQD_FOR_DEFINE = 4,
    RMF_PAP_OPT_FOR_DEFINE = 8,
    RMF_PAP_INV_FOR_DEFINE = 16,
    RMF_PAP_READ_ONLY = 32,
};

// Errors packaged with "ZEL.ServiceRM.cat" set 1 and traced; the caller owns
// the record (cu_rel_error_1).
cu_error_t *pkg_error(int errorId, int msgNum, const char *routine, const char *ffdcId, ...);
cu_error_t *pkg_common_error(int errorId, const char *routine, const char *ffdcId, ...);
// The default text of message n of the catalog (the fallback outside 1..14).
const char *serviceRmText(int n);

// Debug output: one string record of "_SED", trace id 0xffffffff, at most
// 254 characters; the finished text is never used as a format.
void __VTrace(const char *format, ...) __attribute__((format(printf, 1, 2)));
void __VDebug(const char *format, ...) __attribute__((format(printf, 1, 2)));
void __VWarning(const char *format, ...) __attribute__((format(printf, 1, 2)));
void __VError(const char *format, ...) __attribute__((format(printf, 1, 2)));
void __TRACE_ID(int category, unsigned int level, unsigned int traceId);
void PrintRHandle(const pv_resource_handle_t *handle);
void __PrintMcAttributeT(const mc_attribute_t *attributes, int count);
// The text that __VPrint writes for the prefix and the formatted message.
std::string __VText(const char *prefix, const char *format, va_list args);

// Starts the program with its arguments (no shell) and lets a thread of
// its own reap it: the posix_spawn result.
int spawnInBackground(const char *path, const char *const *argv);

// Console information files "/var/tyk/tykinfo.<serial>": the mask, with
// this console's value in own and the other console's in other (256 bytes
// each, of the caller's call).
int __getTYKInfo(const char *typeModel, const char *serial, char *own, char *other);
void __ParseInfo(const char *text, char *first, char *second, char *third);

class ServiceRMDaemon : public RMDaemonV1 {
  public:
    ServiceRMDaemon(const char *name, unsigned int traceSize, unsigned int workspace,
                    const char *defaultTraceLevels, const char *longTraceLevels);
};

class ServiceRMRmcp : public RMRmcpV1 {
  public:
    ServiceRMRmcp(const char *name, int version);
    ~ServiceRMRmcp() override;
    RMRccpV1 *createRCCP(const char *className, cu_error_t **error) override;
    void asyncError(rm_async_error_level level, int code, cu_error_t *error) override;
    RMTreeV1 *getTree() const { return pItsTree; }
    void cleanup();

  private:
    RMTreeV1 *pItsTree;
};

typedef RMRccpV1 *(*ServiceClassInit)(const char *className, rm_object_type type, RMRmcpV1 *rmcp);
struct ServiceClassEntry {
    const char *className;
    ServiceClassInit init;
};
extern const ServiceClassEntry resourceClasses[];
extern const int numberOfClasses;
RMRccpV1 *initServiceEvent(const char *className, rm_object_type type, RMRmcpV1 *rmcp);
RMRccpV1 *initVnt(const char *className, rm_object_type type, RMRmcpV1 *rmcp);

// seGlobalMutex: one for the process, held through SeGuard.
std::recursive_mutex &initGlobalMutex();
extern std::recursive_mutex *const seGlobalMutex;
class SeGuard {
  public:
    SeGuard();
    ~SeGuard();
    SeGuard(const SeGuard &) = delete;
    SeGuard &operator=(const SeGuard &) = delete;
};

// Ids of the resource attributes of ZEL.ServiceEvent.
enum : pv_uint32_t {
    SE_ResourceHandle = 0,
    SE_ChangeCounter,
    SE_TYKId,
    SE_TYKName,
    SE_Status,
    SE_ErrLogLabel,
    SE_CallHomeCandidate,
    SE_CalledHome,
    SE_CEComments,
    SE_CECommentsNew,
    SE_FRUList,
    SE_FRUListAdditional,
    SE_FRUListNew,
    SE_PtrTykEED,
    SE_Nodes,
    SE_Variety,
    SE_NodeList,
    SE_NumAttrs
};
// Fields of a Nodes element.
enum : size_t {
    N_ErrorClass = 0,
    N_CecMT,
    N_CecMS,
    N_DevMT,
    N_DevMS,
    N_ErrorCode,
    N_ErrorText,
    N_ReportingLocCode,
    N_PartitionId,
    N_PartitionName,
    N_HostName,
    N_OSType,
    N_OrigTimestamp,
    N_LastTimestamp,
    N_ErrLogResource,
    N_ErrLogSeqNum,
    N_DuplicateCount,
    N_PtrLocalEED1,
    N_PtrLocalEED2,
    N_ResourceHandle,
    N_CSPTimestamp,
    N_CSPErrorCode,
    N_CSPErrorText,
    N_CSPLocCode,
    N_CSPIntFRUId,
    N_CSPPriority,
    N_CSPLogDetails,
    N_NumFields = 27
};

const RMPersAttrDefs *serviceEventResourceDefs();  // 17
const RMPersAttrDefs *serviceEventClassDefs();     // 3
const char *serviceEventAttrName(pv_uint32_t id);

// Structured values checked before use: null when v is well formed for
// the attribute, else the reason.
const char *checkStructure(pv_uint32_t id, const SValue &v);

// Data functions of the class.
std::string removeMtPrefix(const std::string &text);
std::string removeMsPrefix(const std::string &text);
bool equivalentSDArrays(const SValue &a, const SValue &b);
int compareSDstring(const SValue &sd1, const SValue &sd2, size_t index);
bool sameText(const SValue &a, const SValue &b);  // both absent, or equal
bool sameTextNoCase(const SValue &a, const SValue &b);
// The first string of a string array field, "" when there is none.
std::string firstOf(const SValue &array);
const SValue &getNodesElement(const SValue &nodes, size_t field, size_t element);
// A Nodes element as stored: the maker prefixes of its first machine type
// and serial gone, device type and serial defaulting to them.
void normaliseNode(SValue &node);

class ServiceEventRcp;
class ServiceEventRccp;
class VntRccp;

// One persistent class attribute of the service classes: its column, its
// type and whether a client may not set it.
struct SeClassAttrDef {
    const char *pName;
    pv_data_type_t dataType;
    bool readOnly;
};

// The class attribute requests that ZEL.ServiceEvent and ZEL.Vnt answer
// alike: persistent ones read from row 0 of the class table, dynamic ones
// all quanta (reported with the value 1), reports only while the class is
// bound.
class SeClassAttrRccp : public RMTableRccpV1<pv_uint8_t, SeClassAttrDef> {
  public:
    // The trace ids of the class's get and set requests.
    SeClassAttrRccp(const char *className, rm_object_type type, RMRmcpV1 *rmcp, ClassAttrs attrs,
                    unsigned int getTraceId, unsigned int setTraceId);

    void getClassAttributeValues(RMAttributeValueResponseV1 *response, pv_uint32_t *ids,
                                 pv_uint32_t count) override;

  protected:
    // Answers each faulty value of a class set; the caller writes the
    // accepted ones, completes the response and then calls notifyWritten.
    std::vector<rm_attribute_value> checkSet(RMAttributeIdResponseV1 *response,
                                             rm_attribute_value *values, pv_uint32_t count);
    void notifyWritten(std::vector<rm_attribute_value> &written);
    bool mayReport() override { return isBoundTo(); }
    cu_error_t *badClassAttrIdError(const char *method) override;

  private:
    void trace(unsigned int traceId, pv_uint32_t id) const;

    unsigned int itsGetTraceId;
    unsigned int itsSetTraceId;
};

// Where the local diagnostics write extended error data.
extern const char *const eedDataDir;
// Opens path read-only when it names what transferEEDFile may send: a
// regular file below eedDataDir, or one inside an "EED_" directory of
// eedBaseDir; every level is reached through no link and every directory
// on the way, from those two down, is owned by root and writable by no
// one else. Else -1.
int openEEDSource(const char *path);
// The read of transferEEDFile; tests put their own.
extern ssize_t (*eedRead)(int fd, void *buffer, size_t size);

// Extended error data directories below eedBaseDir: kEEDSlots of them per
// run, the 21st evicting the oldest; used under seGlobalMutex.
extern const char *const eedBaseDir;
constexpr int kEEDSlots = 20;
// "EED_<type>_<serial>_<code>_<timestamp>", blanks, "*", "," and "/" made
// "_", cut to 255 bytes.
std::string eedDirectoryName(const char *mt, const char *ms, const char *code, const char *ts);
// The slot of the directory (made with its missing levels), or -1.
int CreateEEDPath(const char *mt, const char *ms, const char *code, const char *ts);
int __addNewEEDFilePath(const std::string &path);
std::string eedDirectory(int slot);
void forgetEEDDirectories();
std::string __ParseRemoteFileName(const std::string &path);
// The outside programs and the request directory; tests put their own.
extern const char *tessringPath;
extern const char *callHomeDir;
extern const char *lstykPath;
// The call-home request for these working values; nothing for an error
// class other than "OS" and "CECCSP".
std::optional<std::string> callHomeRequestText(const SValue *values, int search, VntRccp *vnt);
// Writes a new request file "SA_<n>" and starts the service agent on it.
bool writeCallHomeRequest(const SValue *values, int search, VntRccp *vnt);
// The delayed call home: three waits of 60 s, then the call from the
// resource's stored values. The wait answers false when the daemon stops;
// tests put their own. stopCallHomes interrupts the waits and returns when
// no delayed call runs.
extern bool (*callHomeWait)(unsigned int seconds);
bool wakeupForCS(ServiceEventRccp *rccp, const pv_resource_handle_t &handle);
void stopCallHomes();

// The clock of the prune (seconds since the epoch); tests put their own.
extern pv_int64_t (*seClock)();

// One stored row as the identification of events reads it.
struct StoredRowView {
    pv_resource_handle_t handle{};
    SValue status, fru, nodes;
};

// The checks of a define's attributes, in order, stopping at the first
// fault: null, or the packaged error.
cu_error_t *checkDefineAttributes(rm_attribute_value *values, pv_uint32_t count);
// The stored row that an incoming event (checked input) belongs to: its
// index, or -1. Mode 1 a define, 0 a change.
int identifyEvent(const std::vector<StoredRowView> &rows, rm_attribute_value *values,
                  pv_uint32_t count, int mode);

class ServiceEventRccp : public SeClassAttrRccp {
  public:
    ServiceEventRccp(const char *className, rm_object_type type, RMRmcpV1 *rmcp);
    ~ServiceEventRccp() override;

    void enumerateResources(RMEnumResourcesResponseV1 *response) override;
    void enumerateSelectResources(RMEnumResourcesResponseV1 *response, const char *select) override;
    void validateResourceHandles(RMValidateResourceHandlesResponseV1 *response,
                                 pv_resource_handle_t *handles, pv_uint32_t count) override;
    void defineResource(RMDefineResourceResponseV1 *response, pv_structured_data_t *data,
                        rm_attribute_value *values, pv_uint32_t count) override;
    void undefineResources(RMUndefineResourcesResponseV1 *response, pv_structured_data_t *data,
                           pv_resource_handle_t *handles, pv_uint32_t count) override;
    void refreshConfig(RMSimpleResponseV1 *response) override;
    void setClassAttributeValues(RMAttributeIdResponseV1 *response, rm_attribute_value *values,
                                 pv_uint32_t count) override;
    void invokeClassAction(RMActionResponseV1 *response, pv_uint32_t actionId,
                           pv_structured_data_t *data) override;
    void coordinatorElected(RMSimpleResponseV1 *response) override;

    virtual void incrementNodeCounter(const char *ec, const char *mt, const char *ms,
                                      const char *pi, const char *pn);
    virtual pv_uint32_t updateNodeCounters(const char *ec, const char *mt, const char *ms,
                                           const char *pi, const char *pn, pv_uint32_t counter,
                                           int fromConsole);
    // All zero and *error set on failure.
    virtual pv_resource_handle_t intDefineResource(rm_attribute_value *values, pv_uint32_t count,
                                                   cu_error_t **error);
    // false on success.
    virtual bool intChangeResource(mc_attribute_t *changedNames, mc_attribute_t *attrs,
                                   pv_uint32_t count);
    // A new[] array of the hits' handles (null when none).
    virtual pv_resource_handle_t *intFindResource(const char *select, int *count);
    virtual std::optional<pv_resource_handle_t> getResource(rm_attribute_value *values,
                                                            pv_uint32_t count, int mode);
    virtual std::optional<pv_resource_handle_t> createResource(rm_attribute_value *values,
                                                               pv_uint32_t count);
    virtual void pruneResources();
    virtual void getClassData();
    virtual void putClassData();
    // Index into the loaded node table, or -1.
    virtual int getNodeTableEntry(const char *ec, const char *mt, const char *ms, const char *pi,
                                  const char *pn);
    virtual int addNodeTableEntry(const char *ec, const char *mt, const char *ms, const char *pi,
                                  const char *pn, pv_uint32_t counter);
    virtual int getCollectEEDFlag(const char *ec);
    virtual void updateCollectEEDFlag(const char *ec, int on);
    virtual void setEEDCollect(RMActionResponseV1 *r, pv_uint32_t id, pv_structured_data_t *in);
    virtual void getEEDCollect(RMActionResponseV1 *r, pv_uint32_t id, pv_structured_data_t *in);
    virtual void getHighestChangeCounter(RMActionResponseV1 *r, pv_uint32_t id,
                                         pv_structured_data_t *in);
    virtual void transferEEDFile(RMActionResponseV1 *r, pv_uint32_t id, pv_structured_data_t *in);
    virtual pv_uint32_t intGetHighestChangeCounter(const char *mt, const char *ms, const char *ec,
                                                   const char *pi);

    // The loaded class values (0 Variety, 1 NodeTable, 2 CollectEED).
    const SValue &getClassValue(int index) const { return itsClassValues[index]; }
    RMMonitorV1 *getMonitor() const { return pItsMonitor; }
    ServiceEventRcp *findSeRcp(const pv_resource_handle_t &handle);

  private:
    static ClassAttrs classAttrs();
    VntRccp *vnt();
    void deleteRow(const pv_resource_handle_t &handle);
    void release();
    std::vector<std::pair<pv_resource_handle_t, unsigned int>> storedHandles();
    std::vector<StoredRowView> loadRows();
    void handOver(const pv_resource_handle_t &handle);
    void notifyGone(std::vector<pv_resource_handle_t> &gone);

    RMMonitorV1 *pItsMonitor = nullptr;
    bool itsClassLoaded = false;
    // Set while a define of hubd's runs (under seGlobalMutex): the event's
    // reporter defines it, so its first node without a handle is this
    // resource.
    bool itsReporterDefine = false;
    SValue itsClassValues[3];
};

class ServiceEventRcp : public RMTableRcpV1<pv_uint32_t> {
  public:
    ServiceEventRcp(const pv_resource_handle_t *handle, ServiceEventRccp *rccp,
                    unsigned int variety);
    ~ServiceEventRcp() override;

    // Under the daemon's mutex; ConfigChangedName goes once, then is
    // cleared.
    void reportDynAttributeValues(pv_uint32_t *ids, pv_uint32_t count,
                                  RMAttributeValueResponseV1 *response) override;
    void getAttributeValues(RMAttributeValueResponseV1 *response, pv_uint32_t *ids,
                            pv_uint32_t count) override;
    void setAttributeValues(RMAttributeIdResponseV1 *response, rm_attribute_value *values,
                            pv_uint32_t count) override;

    virtual pv_data_type_t getMyValuesDataType(int index);
    virtual pv_uint32_t getMyValuesId(int index);
    virtual SValue &getMyValues(int index);
    virtual void setMyValues(int index, const SValue &value);
    virtual const char *getMyValuesNames(int index);
    virtual void addConfigChangedName(pv_uint32_t id);
    virtual void getMyData();
    virtual void putMyData();
    virtual SValue &getNodeList();
    virtual void updateResource(const SValue *changedNames, rm_attribute_value *values,
                                pv_uint32_t count);
    virtual int getNode(rm_attribute_value *values, pv_uint32_t count);
    virtual int updateNode(int index, const SValue &nodes, bool *duplicateChanged);
    virtual int createNode(rm_attribute_value *values, pv_uint32_t count);
    virtual int updateStatus(const SValue &text);
    virtual int updateCalledHome(pv_uint32_t value);
    virtual pv_uint32_t getCalledHome();
    virtual bool getCallHomeCandidate();
    virtual int updateCEComment(pv_uint32_t id, const SValue &value);
    virtual int updateFRUList(pv_uint32_t id, const SValue &value);
    virtual pv_uint32_t updateNodeCounters(int index);
    // Extended error data and call home, on the working values (written
    // back by the caller).
    virtual void removeEEData();
    virtual void collectEEData(int index);
    // true when the call was placed or scheduled.
    virtual bool doCallHome(int index);
    // Writes the request from these values and starts the service agent.
    virtual bool doCallHome(const SValue *values, int search);
    // 0 nothing collected yet, 1 general data or nothing to collect, 2
    // check-stop data collected.
    int eedState() const { return itsEEDState; }

    const SValue &configChangedName() const { return itsConfigChangedName; }
    ServiceEventRccp *getSeRccp() const { return static_cast<ServiceEventRccp *>(getRccp()); }

  protected:
    cu_error_t *badResAttrIdError(const char *method) override;
    // A persistent attribute of another variety.
    cu_error_t *unservedResAttrError(const char *method, pv_uint32_t id, bool dynamic) override;
    bool readPersValues(std::vector<rm_attribute_value> &values) override;
    // Reports only while the resource is bound.
    bool mayReport() override { return isBoundTo(); }
    // Counter and Quantity go to the class's monitor.
    cu_error_t *startResAttr(pv_uint32_t id, int interval, const char *method) override;
    cu_error_t *stopResAttr(pv_uint32_t id, const char *method) override;

  private:
    void clearConfigChangedName();
    bool validForVariety(pv_uint32_t id);
    VntRccp *vnt();

    int itsEEDState = 0;
    SValue itsConfigChangedName;  // {Count, List}
    SValue itsValues[SE_NumAttrs];
    bool itsReady = false;
};

// One machine of the machine table.
struct _CECState {
    char mtm[25];
    char mts[25];
    char otherTykName[25];
    char otherTykId[25];
    char otherTykAddress[25];
    pv_int32_t infoMask;
    unsigned char otherSynced;
    unsigned char occupied;
    unsigned char callHome;
    unsigned char eedOS, eedCECCSP, eedCEC, eedBPA, eedSWITCH;
};

struct NodeSession;

// Token of a session's event registrations: the client library hands it
// back to the callbacks.
struct _EventCBack {
    pv_int32_t kind;
    VntRccp *vnt;
    NodeSession *slot;
};

// One session slot: the local daemon, or one partition.
enum : pv_int32_t { NS_FREE = 1, NS_ACTIVE = 8, NS_INACTIVE = 16 };
enum : pv_int32_t { NS_WORK_INITIAL = 1, NS_WORK_WORKING = 3, NS_WORK_DISRUPTED = 4 };
struct NodeSession {
    pv_int32_t state;
    unsigned char pendingPropagation;
    pv_resource_handle_t handle;
    pv_int32_t synchronising;
    pv_int32_t eventDuringSync;
    mc_sess_hndl_t session;
    char name[100];
    pv_int32_t startResult;
    char mtm[25];
    char mts[25];
    char lparId[25];
    char osType[25];
    char osVersion[25];
    pv_int32_t powerStatus;
    _EventCBack changeToken;
    _EventCBack changedNamesToken;
    pv_int32_t workingState;

    NodeSession() { setNodeFree(); }
    void setNodeFree();
    bool isMTMS(const char *typeModel, const char *serial) const;
    bool isMTMSLParID(const char *typeModel, const char *serial, const char *partition) const;
};

// What a set action hands its propagation thread (owned by the thread).
struct _PropThreadData {
    pv_int32_t actionId;  // 0 collection setting, 2 call-home setting
    pv_int32_t setting;
    VntRccp *vnt;
    char mtm[25];
    char mts[25];
    char errorClass[26];
};

// The machine's collection setting for the error class into *flag; an
// unknown machine or class leaves it as it is.
void GetEEDCollection(const _CECState *cec, const char *errorClass, int *flag);

// The waits between two attempts to reopen a session: 200 ms, doubled each
// time up to 60 s. A restarted daemon listens a moment after its session is
// seen broken, so the first attempt, made at once, usually fails; the next
// ones come soon, then no more often than once a minute.
class SessionRetryBackoff {
  public:
    static constexpr unsigned kFirstMs = 200;
    static constexpr unsigned kMaxMs = 60000;
    // The wait before the next attempt, in milliseconds.
    unsigned next() {
        unsigned wait = itsNextMs;
        itsNextMs = itsNextMs >= kMaxMs / 2 ? kMaxMs : itsNextMs * 2;
        return wait;
    }
    // A session opened: the next break starts from the first wait.
    void reset() { itsNextMs = kFirstMs; }

  private:
    unsigned itsNextMs = kFirstMs;
};

class VntRccp : public SeClassAttrRccp {
  public:
    VntRccp(const char *className, rm_object_type type, RMRmcpV1 *rmcp);
    ~VntRccp() override;

    void refreshConfig(RMSimpleResponseV1 *response) override;
    void setClassAttributeValues(RMAttributeIdResponseV1 *response, rm_attribute_value *values,
                                 pv_uint32_t count) override;
    void invokeClassAction(RMActionResponseV1 *response, pv_uint32_t actionId,
                           pv_structured_data_t *data) override;
    void coordinatorElected(RMSimpleResponseV1 *response) override;

    virtual int getFreeSessionSlot();
    virtual int getSessionIndex(const char *name);
    virtual void cleanupVntPrivate();
    // The propagation table "/Vnt/PropTable" of the tree mounted from
    // /var/pv/XK/registry/VntCl; closing also ends the propagation thread.
    virtual void createPropTables();
    virtual void closePropTables();
    virtual void addPropTableRow(const pv_resource_handle_t &handle, pv_uint32_t mask);
    virtual void updatePropTableRow(const pv_resource_handle_t &handle, pv_uint32_t mask);
    virtual void delPropTableRow(const pv_resource_handle_t &handle);
    // The owed mask of the event's row, if it has one.
    std::optional<pv_uint32_t> propTableMask(const pv_resource_handle_t &handle);
    // A bounded wait until no pass of the propagation thread runs and none
    // is asked for; false when the limit came first.
    bool waitPropagationIdle(std::chrono::milliseconds limit);
    virtual void caSetEEDCollect(pv_structured_data_t *in, RMActionResponseV1 *r, pv_uint32_t id);
    virtual void caGetEEDCollect(pv_structured_data_t *in, RMActionResponseV1 *r, pv_uint32_t id);
    virtual void caSetCallHome(pv_structured_data_t *in, RMActionResponseV1 *r, pv_uint32_t id);
    virtual void caGetCallHome(pv_structured_data_t *in, RMActionResponseV1 *r, pv_uint32_t id);
    virtual void caSetPrune(pv_structured_data_t *in, RMActionResponseV1 *r, pv_uint32_t id);
    virtual void caGetPrune(pv_structured_data_t *in, RMActionResponseV1 *r, pv_uint32_t id);
    virtual void caGetNodesInfo(pv_structured_data_t *in, RMActionResponseV1 *r, pv_uint32_t id);
    virtual void initVntPrivate();
    virtual bool startUp(int argc, char **argv);
    virtual void miscStartUp();
    virtual bool addCEC(const char *mtm, const char *mts);
    virtual bool removeCEC(const char *mtm, const char *mts);
    virtual _CECState *findCEC(const char *mtm, const char *mts);
    virtual _CECState *findCEC(int index);
    virtual int getCECArrSize();
    virtual bool intGetCallHome(const char *mtm, const char *mts, int *out);
    // The sessions to the local daemon and to the partitions (one slot
    // each, "localNode0" for the local one), each served by a dispatch
    // thread of its own that reopens it when it breaks.
    virtual void initLocalSession();
    virtual void initRemoteSessions();
    // The slot of the partition (made when new), its node data read over
    // the local session and, with action 1 and the power on, a session.
    virtual NodeSession *initOneRemoteSession(const char *name, const pv_resource_handle_t &handle,
                                              int action);
    // Action bits: 2 new nodes, 4 deleted nodes.
    virtual void refreshRemoteSessions(int action);
    virtual void RegisterManagedNodeEvent(NodeSession *local);
    // Starts the slot's dispatch thread (none when it has one); a full
    // thread table of the manager leaves the slot without one until the
    // next refresh.
    virtual int assignEventCBThread(NodeSession *slot);
    // The body of a session thread: 1 when its session ended or its slot
    // went, 0 for an unknown name.
    virtual int HUBdispatch(const char *name);
    virtual mc_sess_hndl_t intGetMTMSHandle(const char *mtm, const char *mts);
    // Ends every session, interrupts the retry waits and returns when no
    // session thread runs; nothing opens a session afterwards.
    void stopSessions();
    // Whether the slot has a dispatch thread now.
    bool hasSessionThread(const NodeSession *slot);
    // The wait between two attempts to reopen a session, in milliseconds
    // (SessionRetryBackoff): false when the sessions stop. Tests put their
    // own.
    std::function<bool(unsigned int milliseconds)> sessionRetryWait;
    virtual NodeSession *getLocSession() { return &itsLocalSession; }
    virtual NodeSession *getRemSession(int index);
    virtual NodeSession *getRemSession(const char *name);
    virtual NodeSession *getRemSession(const char *mtm, const char *mts, const char *lparId);
    virtual NodeSession *getRemSession(const char *mtm, const char *mts);
    // Synchronisation and propagation come with the sessions' work.
    // CECCSP events of each machine's other console, copied once a run.
    virtual void syncWithOtherTYKs();
    virtual void syncWithOneTYK(const char *mtm, const char *mts);
    // Copies the partition's newer events, again while one arrived during
    // the copy, then registers for its changes.
    virtual void syncWithManagedNode(NodeSession *slot);
    virtual void UpdateLocalSessionSE(NodeSession *slot, const char *errorClass);
    virtual void DoSyncSE(mc_sess_hndl_t session, const char *errorClass, pv_uint32_t localHighest,
                          pv_uint32_t remoteHighest);
    virtual void RegisterSEvent(NodeSession *slot);
    // Asks the propagation thread for a pass over the table.
    virtual void processPropTable();
    // Sends a changed setting to the other console (run by the
    // propagation thread of the set action).
    virtual void propagateToOtherTYK(const _PropThreadData &data);
    virtual int getTYKInfo(const char *mtm, const char *mts);
    virtual void getTYKInfo();
    virtual bool intOnTYK() { return itsOnTYK != 0; }
    virtual const char *getTYKName() { return itsTykName; }
    virtual const char *getTYKID() { return itsTykId; }
    virtual const char *getTYKAddress() { return itsTykAddress; }
    // Called under seGlobalMutex after a local define or change: the row
    // owes the change to every element of the event's Nodes, and the
    // propagation thread delivers it.
    virtual void intProcessServiceEvent(const pv_resource_handle_t *handle, mc_attribute_t *attrs,
                                        int count);
    virtual void printAllNodes();
    // With VntDEBUG: every row of the propagation table, as it stands.
    virtual void printPropTable();

    // The vntutil "korvscan" run for a partition whose session has just
    // opened (action 2); it is not waited for.
    virtual void InvokeKorvScan(int action, NodeSession *slot);

    std::recursive_mutex &getLock() { return itsLock; }
    // Propagation threads: one ended; wait until none runs (the destructor
    // does, so that no thread outlives the class).
    void propagationEnded();
    void waitForPropagations();
    // The sleep of startUp's last step, and the wait for the console
    // utility (each call one slice of at most kVntutilSlices); tests put
    // their own.
    void (*startUpSleep)(unsigned int seconds) = nullptr;
    void (*vntutilSlice)() = nullptr;

  private:
    static ClassAttrs classAttrs();
    void answerStatus(RMActionResponseV1 *r, pv_uint32_t id, pv_uint32_t status);
    bool tooFewInputs(const pv_structured_data_t *in, pv_uint32_t need, RMActionResponseV1 *r,
                      pv_uint32_t id);
    bool applyToMachine(const char *mtm, const char *mts,
                        const std::function<void(_CECState &)> &apply);
    void startPropagation(pv_int32_t actionId, pv_int32_t setting, const char *mtm, const char *mts,
                          const char *errorClass);
    int runVntutil(const char *mtm, const char *mts);
    // Under itsPropRowsMutex.
    std::vector<std::pair<pv_resource_handle_t, pv_uint32_t>> propTableRows();
    void dumpPropRows();
    void propagationLoop();
    void propagateRows();

    RMMonitorV1 *pItsMonitor = nullptr;
    pv_uint64_t itsPropTree = 0;   // sr_opaque_handle_t of the propagation tree
    pv_uint64_t itsPropTable = 0;  // and of its table
    unsigned char itsOnTYK = 0;
    char itsTykName[25] = {};
    char itsTykId[25] = {};
    char itsTykAddress[25] = {};
    // Under itsLock: one record per running session thread, the slots being
    // opened, and whether the sessions stop.
    struct SessionThread {
        NodeSession *slot;
        std::string name;
        bool gateOpen;  // recorded by the manager (or refused): it may run
        bool refused;   // the manager's table was full: it leaves at once
    };
    bool ownsSlot(const NodeSession *slot, const std::string &name, bool local);
    void sessionThreadLeaves(const NodeSession *slot, const std::string &name);
    bool waitBeforeRetry(unsigned milliseconds);
    std::vector<SessionThread> itsSessionThreads;
    std::vector<NodeSession *> itsOpening;
    std::condition_variable_any itsSessionChange;
    bool itsSessionStop = false;
    _EventCBack itsNodeDefinedToken{1, nullptr, nullptr};
    _EventCBack itsNodeUndefinedToken{2, nullptr, nullptr};
    _EventCBack itsNodeConfigToken{3, nullptr, nullptr};
    NodeSession itsLocalSession;
    std::vector<NodeSession *> itsSessions;  // slots keep their address while it grows
    std::vector<_CECState *> itsCECs;        // entries keep their address while it grows
    std::recursive_mutex itsLock;
    std::mutex itsPropMutex;
    std::condition_variable itsPropDone;
    int itsPropRunning = 0;
    // The propagation table's rows and thread: taken after seGlobalMutex,
    // never held across a call to a partition.
    std::mutex itsPropRowsMutex;
    std::condition_variable itsPropWake;
    std::thread itsPropThread;
    bool itsPropStop = false;
    bool itsPropPending = false;
    unsigned long itsPropPasses = 0;                         // passes ended
    unsigned long itsPropStarted = 0;                        // passes begun
    std::map<std::string, unsigned long> itsPropGeneration;  // by handle bytes
};

// The client library calls of the synchronisation; tests put their own.
struct VntClientCalls {
    int (*queryPSelect)(mc_sess_hndl_t session, mc_query_rsp_t **responses, pv_uint32_t *count,
                        const pv_char_t *className, const pv_char_t *select,
                        const pv_char_t *const *names, pv_uint32_t nameCount);
    int (*invokeClassAction)(mc_sess_hndl_t session, mc_class_action_rsp_t **responses,
                             pv_uint32_t *count, const pv_char_t *className,
                             const pv_char_t *action, const pv_structured_data_t *data);
    int (*regEventSelect)(mc_sess_hndl_t session, mc_reg_rsp_t **response, mc_reg_opts_t options,
                          const pv_char_t *className, const pv_char_t *select,
                          const pv_char_t *const *names, pv_uint32_t nameCount,
                          const pv_char_t *expr, const pv_char_t *rearm, mc_event_cb_t *callback,
                          void *token);
    int (*freeResponse)(void *response);
    int (*startSession)(pv_contact_t *contacts, pv_uint32_t count, mc_session_opts_t options,
                        mc_sess_hndl_t *session);
    int (*endSession)(mc_sess_hndl_t session);
    // The calls of the sessions themselves.
    int (*queryPHandle)(mc_sess_hndl_t session, mc_query_rsp_t **response,
                        pv_resource_handle_t handle, const pv_char_t *const *names,
                        pv_uint32_t nameCount);
    int (*queryDHandle)(mc_sess_hndl_t session, mc_query_rsp_t **response,
                        pv_resource_handle_t handle, const pv_char_t *const *names,
                        pv_uint32_t nameCount);
    int (*regClassEvent)(mc_sess_hndl_t session, mc_reg_rsp_t **response, mc_reg_opts_t options,
                         const pv_char_t *className, const pv_char_t *const *names,
                         pv_uint32_t nameCount, const pv_char_t *expr, const pv_char_t *rearm,
                         mc_class_event_cb_t *callback, void *token);
    int (*dispatch)(mc_sess_hndl_t session, mc_dispatch_opts_t options);
};
extern VntClientCalls vntCalls;
// The attributes of service events exchanged between peers, in order.
extern const pv_char_t *const kExchangedNames[12];
// Defines (or merges) a peer's event on this node.
void __CreateLocalSE(VntRccp *vnt, const mc_attribute_t *attrs, pv_uint32_t count);
// The change events of a partition's service events; the token is the
// slot's _EventCBack.
void __SEConfigChanged_event_cb(mc_sess_hndl_t session, mc_event_t *event, void *token);

// The ZEL.ManagedNode events of the local session: class events (tokens
// of kind 1 defined, 2 undefined) and configuration or power changes
// (kind 3).
void __ManagedNodeClass_event_cb(mc_sess_hndl_t session, mc_class_event_t *event, void *token);
void __ManagedNodeConfig_event_cb(mc_sess_hndl_t session, mc_event_t *event, void *token);
// The name of the local session's slot.
extern const char kLocalNodeName[];

// Sets the attributes on a partition's own event resource (libpv_mc's
// mc_set_handle_bp_1); tests put their own.
extern bool (*ChangeRemoteSE)(mc_sess_hndl_t session, const pv_resource_handle_t &handle,
                              const mc_attribute_t *attrs, pv_uint32_t count);

// The wait for the console utility: slices of 100 ms, 300 of them (30 s),
// after which it is killed.
constexpr int kVntutilSlices = 300;

// The console utility that writes the information files.
extern const char *vntutilPath;

#endif
