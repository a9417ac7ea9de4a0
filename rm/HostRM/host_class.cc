// The ZEL.Host class: its tables, the host's row, the configuration check,
// the harvest and the computed values.
#include "host_class.h"

#include <pv/ZEL_HostRM_msgtbl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Trace record ids of the class.
enum : unsigned int {
    kTraceHarvest = 120,
    kTraceHarvestFailed = 121,
    kTraceConfigChanged = 122,
};

// ---- tables --------------------------------------------------------------

constexpr pv_uint32_t kSel = RMF_PAP_SELECT, kInv = RMF_PAP_INV_FOR_DEFINE, kRo = RMF_PAP_READ_ONLY,
                      kPub = RMF_PAP_PUBLIC;

// The position of a row is the attribute's id: updateConfig reports changes with the ids 0, 4 and
// 5, meaning Name, NumProcessors and RealMemSize here. Moving or inserting a row means changing
// those numbers and the row count in hostAttrs as well.
const RMPersAttrDefs kPersRes[] = {
    {"Name", PV_CHAR_PTR, nullptr, nullptr, 0, kPub | kSel | RMF_PAP_REQD_FOR_DEFINE, {6}},
    {"ResourceHandle", PV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, kSel | kInv | kRo, {6}},
    {"Variety", PV_UINT32, nullptr, nullptr, 0, kSel | kInv | kRo, {6}},
    {"NodeList", PV_UINT32_ARRAY, nullptr, nullptr, 0, kPub | kSel | kInv | kRo, {6}},
    {"NumProcessors", PV_UINT32, nullptr, nullptr, 0, kPub | kSel | kInv | kRo, {6}},
    {"RealMemSize", PV_INT64, nullptr, nullptr, 0, kPub | kSel | kInv | kRo, {6}},
};

// Resource attribute ids the class computes.
enum : pv_uint32_t {
    // Each value is the attribute's index in kDynRes, and computeDynValues looks up the data type
    // by it. The gaps, such as 12, 13 and 16, are attributes that the table declares but no code
    // here refers to.
    kConfigChanged = 0,
    kProcRunQueue = 1,
    kProcSwapQueue = 2,
    kTotalPgSpSize = 3,
    kTotalPgSpFree = 4,
    kPctTotalPgSpUsed = 5,
    kPctTotalPgSpFree = 6,
    kPctTotalTimeIdle = 7,
    kPctTotalTimeWait = 8,
    kPctTotalTimeUser = 9,
    kPctTotalTimeKernel = 10,
    kPctRealMemFree = 11,
    kVMPgInRate = 14,
    kVMPgOutRate = 15,
    kVMPgSpInRate = 17,
    kVMPgSpOutRate = 18,
    kLoadAverage = 49,
    kNumUsers = 50,
    kUpTime = 51,
    kNumDynRes = 52,
};

// Rows made with this macro carry RMF_DAP_PUBLIC. ConfigChanged is written out by hand because its
// flags are 0.
#define PV_HOST_DYN(name, type, vtype, varieties)                 \
    {                                                             \
        name, type, nullptr, vtype, RMF_DAP_PUBLIC, { varieties } \
    }
// The rows marked V12 are exactly those that computeDynValues has a case for; the rows marked V1
// end in its default branch and yield no value. Keep the two in step when an attribute gains or
// loses its computation.
#define V12 6
#define V1 2

// The order must follow the ids above, since the table is indexed by id: LoadAverage has to stay
// at index 49, for example. A surplus row fails to compile, but a missing one only leaves a zeroed
// row at the end.
const RMDynAttrDefs kDynRes[kNumDynRes] = {
    {"ConfigChanged", PV_UINT32, nullptr, HUB_STATE, 0, {V12}},
    PV_HOST_DYN("ProcRunQueue", PV_FLOAT64, HUB_QUANTITY, V1),
    PV_HOST_DYN("ProcSwapQueue", PV_FLOAT64, HUB_QUANTITY, V1),
    PV_HOST_DYN("TotalPgSpSize", PV_INT64, HUB_QUANTITY, V12),
    PV_HOST_DYN("TotalPgSpFree", PV_INT64, HUB_QUANTITY, V12),
    PV_HOST_DYN("PctTotalPgSpUsed", PV_FLOAT64, HUB_QUANTITY, V12),
    PV_HOST_DYN("PctTotalPgSpFree", PV_FLOAT64, HUB_QUANTITY, V12),
    PV_HOST_DYN("PctTotalTimeIdle", PV_FLOAT64, HUB_QUANTITY, V12),
    PV_HOST_DYN("PctTotalTimeWait", PV_FLOAT64, HUB_QUANTITY, V12),
    PV_HOST_DYN("PctTotalTimeUser", PV_FLOAT64, HUB_QUANTITY, V12),
    PV_HOST_DYN("PctTotalTimeKernel", PV_FLOAT64, HUB_QUANTITY, V12),
    PV_HOST_DYN("PctRealMemFree", PV_INT64, HUB_QUANTITY, V12),
    PV_HOST_DYN("PctRealMemPinned", PV_INT64, HUB_QUANTITY, V1),
    PV_HOST_DYN("RealMemFramesFree", PV_INT64, HUB_QUANTITY, V1),
    PV_HOST_DYN("VMPgInRate", PV_INT64, HUB_COUNTER, V12),
    PV_HOST_DYN("VMPgOutRate", PV_INT64, HUB_COUNTER, V12),
    PV_HOST_DYN("VMPgFaultRate", PV_INT64, HUB_COUNTER, V1),
    PV_HOST_DYN("VMPgSpInRate", PV_INT64, HUB_COUNTER, V12),
    PV_HOST_DYN("VMPgSpOutRate", PV_INT64, HUB_COUNTER, V12),
    PV_HOST_DYN("KMemReqMbufRate", PV_INT64, HUB_COUNTER, V1),
    PV_HOST_DYN("KMemReqSockRate", PV_INT64, HUB_COUNTER, V1),
    PV_HOST_DYN("KMemReqProtcbRate", PV_INT64, HUB_COUNTER, V1),
    PV_HOST_DYN("KMemReqOtherIPRate", PV_INT64, HUB_COUNTER, V1),
    PV_HOST_DYN("KMemReqMblkRate", PV_INT64, HUB_COUNTER, V1),
    PV_HOST_DYN("KMemReqStreamsRate", PV_INT64, HUB_COUNTER, V1),
    PV_HOST_DYN("KMemReqOtherRate", PV_INT64, HUB_COUNTER, V1),
    PV_HOST_DYN("KMemFailMbufRate", PV_INT64, HUB_COUNTER, V1),
    PV_HOST_DYN("KMemFailSockRate", PV_INT64, HUB_COUNTER, V1),
    PV_HOST_DYN("KMemFailProtcbRate", PV_INT64, HUB_COUNTER, V1),
    PV_HOST_DYN("KMemFailOtherIPRate", PV_INT64, HUB_COUNTER, V1),
    PV_HOST_DYN("KMemFailMblkRate", PV_INT64, HUB_COUNTER, V1),
    PV_HOST_DYN("KMemFailStreamsRate", PV_INT64, HUB_COUNTER, V1),
    PV_HOST_DYN("KMemFailOtherRate", PV_INT64, HUB_COUNTER, V1),
    PV_HOST_DYN("KMemNumMbuf", PV_INT64, HUB_QUANTITY, V1),
    PV_HOST_DYN("KMemNumSock", PV_INT64, HUB_QUANTITY, V1),
    PV_HOST_DYN("KMemNumProtcb", PV_INT64, HUB_QUANTITY, V1),
    PV_HOST_DYN("KMemNumOtherIP", PV_INT64, HUB_QUANTITY, V1),
    PV_HOST_DYN("KMemNumMblk", PV_INT64, HUB_QUANTITY, V1),
    PV_HOST_DYN("KMemNumStreams", PV_INT64, HUB_QUANTITY, V1),
    PV_HOST_DYN("KMemNumOther", PV_INT64, HUB_QUANTITY, V1),
    PV_HOST_DYN("KMemSizeMbuf", PV_INT64, HUB_QUANTITY, V1),
    PV_HOST_DYN("KMemSizeSock", PV_INT64, HUB_QUANTITY, V1),
    PV_HOST_DYN("KMemSizeProtcb", PV_INT64, HUB_QUANTITY, V1),
    PV_HOST_DYN("KMemSizeOtherIP", PV_INT64, HUB_QUANTITY, V1),
    PV_HOST_DYN("KMemSizeMblk", PV_INT64, HUB_QUANTITY, V1),
    PV_HOST_DYN("KMemSizeStreams", PV_INT64, HUB_QUANTITY, V1),
    PV_HOST_DYN("KMemSizeOther", PV_INT64, HUB_QUANTITY, V1),
    PV_HOST_DYN("VMActivePageCount", PV_INT64, HUB_QUANTITY, V1),
    PV_HOST_DYN("PctRealMemActive", PV_INT64, HUB_QUANTITY, V1),
    PV_HOST_DYN("LoadAverage", PV_FLOAT64_ARRAY, HUB_STATE, V12),
    PV_HOST_DYN("NumUsers", PV_UINT32, HUB_QUANTITY, V12),
    PV_HOST_DYN("UpTime", PV_INT64, HUB_QUANTITY, V12),
};

#undef PV_HOST_DYN
#undef V12
#undef V1

const RMAttrMessagesV1 kMessages = {"ZEL.HostRM.cat", 1, 1, 3, 5, 6, 7, cu_mesgtbl_HostRM_set};

constexpr int kHostVariety = 2;
constexpr long kFirstHarvestNs = 5000000L;       // 5 ms after the start
// The value does not fit in 32 bits, so this constant and the delay parameter of scheduleHarvest
// rely on a 64-bit long.
constexpr long kHarvestPeriodNs = 20000000000L;  // then every 20 s
constexpr const char kHarvestName[] = "HostHarvest";

// The data groups one report needs, each fetched once per report into a
// fresh zero-filled buffer; a failed fill leaves zeros.
class DataGroups {
  public:
    DataGroups() { std::memset(itsVector, 0, sizeof itsVector); }
    ~DataGroups() {
        for (void *p : itsVector) std::free(p);
    }
    // A copy would free the same buffers a second time in its destructor.
    DataGroups(const DataGroups &) = delete;
    DataGroups &operator=(const DataGroups &) = delete;
    // Returns the whole vector, not the one buffer, because the mt_get_ functions take the vector
    // and pick their group from it. The group indexes the array unchecked, so callers must sort
    // out the -1 of groupOf first.
    void **need(int group) {
        if (itsVector[group] == nullptr) {
            int size = mt_get_datagroup_size(group);
            // At least one byte is asked for, so that a null result means only that memory ran out
            // and a non-null entry marks the group as fetched.
            itsVector[group] = std::calloc(1, static_cast<size_t>(size > 0 ? size : 1));
            if (itsVector[group] == nullptr)
                throw RMOperErrorV1("HostRcp::reportDynAttributeValues", __LINE__, __FILE__,
                                    "malloc", 0);
            (void)mt_get_datagroup(group, itsVector);
        }
        return itsVector;
    }

  private:
    void *itsVector[MT_NUM_DATAGROUPS];
};

// Names the data group that holds an attribute's figures. The result -1 means that no group is
// needed: ConfigChanged and UpTime come from elsewhere, and the remaining ids are not computed. A
// new case in computeDynValues that reads the vector needs its id here too, or it is handed a null
// vector.
int groupOf(pv_uint32_t id) {
    switch (id) {
        case kTotalPgSpSize:
        case kTotalPgSpFree:
        case kPctTotalPgSpUsed:
        case kPctTotalPgSpFree:
        case kPctRealMemFree:
            return 0;
        case kPctTotalTimeIdle:
        case kPctTotalTimeWait:
        case kPctTotalTimeUser:
        case kPctTotalTimeKernel:
        case kVMPgInRate:
        case kVMPgOutRate:
        case kVMPgSpInRate:
        case kVMPgSpOutRate:
            return 1;
        case kNumUsers:
            return 2;
        case kLoadAverage:
            return 3;
        default:
            return -1;
    }
}

// Swap in use, in percent; no swap at all counts as none used.
double pctSwapUsed(void **v) {
    pv_int64_t total = mt_get_total_swap(v);
    // Also keeps the division below from dividing by zero. With a total of 8000 and 6000 free the
    // result is 2000 * 100 / 8000 = 25.0.
    if (total <= 0) return 0.0;
    return static_cast<double>(total - mt_get_free_swap(v)) * 100.0 / static_cast<double>(total);
}

// Runs inside the catch block of the harvest. The mapped error is released only after recordError,
// which is given a pointer to it.
void traceHarvestFailure(const std::exception &e) {
    if (pTrace == nullptr) return;
    cu_error_t *error = RMMapExceptionToErrorV1(e);
    pTrace->recordError(RMD_TRACE_ERRORS, 1, kTraceHarvestFailed, "HostRcp::callback", __LINE__,
                        __FILE__, &error);
    cu_rel_error_1(error);
}

}  // namespace

// The header's extern declaration gives this const object external linkage, so the header has to
// stay included here. The 6 after kPersRes is that table's row count and is not derived from it.
const RMAttrClassV1 hostAttrs = {
    RMAttrVarietyClassAttrV1,
    1,
    RMAttrClassChangesV1,
    3,
    kPersRes,
    6,
    kDynRes,
    kNumDynRes,
    "/ZEL/Host/Class",
    "Variety",
    "/ZEL/Host/Resources",
    "ResourceHandle",
    true,
    &kMessages,
    2,
    static_cast<int>(kConfigChanged),
};

// ---- the system ----------------------------------------------------------

HostSystemV1::~HostSystemV1() = default;

int HostSystemV1::hostName(char *buffer, std::size_t size) { return gethostname(buffer, size); }

long HostSystemV1::configuredProcessors() { return sysconf(_SC_NPROCESSORS_CONF); }

pv_int64_t HostSystemV1::now() { return static_cast<pv_int64_t>(time(nullptr)); }

struct timespec HostSystemV1::wallNow() {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

HostSystemV1 *defaultHostSystem() {
    // Built on the first call and kept until the program ends, so it outlives a class that uses it
    // by default.
    static HostSystemV1 system;
    return &system;
}

// Does its own fetch instead of using DataGroups, where a failed fill would pass for zeros:
// updateConfig would then store and report a wrong memory size as a change.
pv_int64_t getTotalRam() {
    void *vector[MT_NUM_DATAGROUPS] = {};
    int size = mt_get_datagroup_size(0);
    vector[0] = std::calloc(1, static_cast<size_t>(size));
    if (vector[0] == nullptr)
        throw RMOperErrorV1("HostRccp::getTotalRam", __LINE__, __FILE__, "malloc", 0);
    if (mt_get_datagroup(0, vector) == -1) {
        // Saved first, because free may change errno before the exception is built.
        int error = errno;
        std::free(vector[0]);
        throw RMOperErrorV1("HostRccp::getTotalRam", __LINE__, __FILE__, "mt_get_datagroup", error);
    }
    // Read before the buffer goes, since the figure is taken out of the vector.
    pv_int64_t total = static_cast<pv_int64_t>(mt_get_total_ram(vector));
    std::free(vector[0]);
    return total;
}

RMRccpV1 *initHost(const char *className, rm_object_type type, RMRmcpV1 *rmcp) {
    // The remaining constructor arguments keep their defaults, which gives the real system and a
    // plain HostRcp.
    return new HostRccp(className, type, rmcp);
}

// ---- the class control point ---------------------------------------------

HostRccp::HostRccp(const char *className, rm_object_type type, RMRmcpV1 *rmcp, HostSystemV1 *system,
                   RMScheduleClockV1 *monitorClock, HostRcpMakerV1 makeRcp)
    : RMAttrRccpV1(className, type, rmcp, hostAttrs, monitorClock),
      pItsHostRmcp(dynamic_cast<HostRMRmcp *>(rmcp)),
      pItsSystem(system != nullptr ? system : defaultHostSystem()),
      pItsRcp(nullptr),
      itsBootTime(-1),
      itsMetricsStarted(false) {
    // The cast in the initializer list gives null for a manager of another type. Everything below,
    // and the resource too, uses this pointer without a further check.
    if (pItsHostRmcp == nullptr)
        throw RMOperErrorV1("HostRccp::HostRccp", __LINE__, __FILE__, "HostRMRmcp", 0);
    // The library first: the host's row needs its memory figure.
    if (mt_init() != 0)
        throw RMOperErrorV1("HostRccp::HostRccp", __LINE__, __FILE__, "mt_init", errno);
    itsMetricsStarted = true;
    itsBootTime = mt_get_boottime();

    openTables(pItsHostRmcp->getTree());
    RMTableMetadata *metadata = getTable()->getMetadata(0);
    // The count is copied out before the metadata is freed.
    pv_int32_t rows = metadata->number_of_rows;
    getTable()->freeMetadata(metadata);
    // Only an empty table gets a row, so an existing host keeps the handle it was first given.
    if (rows == 0) createResource();

    // Rows after the first are not served.
    pv_value_t handle, variety;
    std::memset(&handle, 0, sizeof handle);
    std::memset(&variety, 0, sizeof variety);
    // Row 0 is either the stored row or the one just added. The handle comes back as memory that
    // this constructor frees, on the normal path and when making the resource throws.
    getTable()->getFieldsByIndexV(0, 2, "ResourceHandle", &handle, "Variety", &variety);
    try {
        pItsRcp = makeRcp != nullptr ? makeRcp(handle.ptr_rsrc_handle, this)
                                     : new HostRcp(handle.ptr_rsrc_handle, this);
    } catch (...) {
        std::free(handle.ptr_rsrc_handle);
        throw;
    }
    std::free(handle.ptr_rsrc_handle);
    // The variety stored in the row takes the place of the kHostVariety that the HostRcp
    // constructor hands to its base.
    pItsRcp->setVariety(variety.val_uint32);
    // Brings an existing row up to date with what changed while the class was not running, without
    // waiting for a harvest, which runs only while ConfigChanged is monitored.
    pItsRcp->updateConfig();
}

// The resource has to go while this object is still whole: its destructor calls back into
// getHostRmcp and forgetRcp. The tables and the metrics library come after it, because a harvest
// uses both through updateConfig.
HostRccp::~HostRccp() {
    deleteMonitor();
    deleteRcps();  // ends the harvest
    closeTables();
    if (itsMetricsStarted) mt_term();
}

void HostRccp::forgetRcp(HostRcp *rcp) {
    lockRccpV1 hold(this);
    // Compared first, so that the end of some other resource does not clear the pointer to the one
    // served.
    if (pItsRcp == rcp) pItsRcp = nullptr;
}

void HostRccp::createResource() {
    char name[256];
    if (pItsSystem->hostName(name, sizeof name) != 0)
        throw RMOperErrorV1("HostRccp::createResource", __LINE__, __FILE__, "gethostname", errno);
    // gethostname need not terminate a name that it had to cut short.
    name[sizeof name - 1] = '\0';
    char *utf8 = nullptr;
    if (pItsHostRmcp->convSysToUtf8(name, &utf8) != 0 || utf8 == nullptr) {
        std::free(utf8);
        utf8 = strdup(name);  // as it is: better than no name
        if (utf8 == nullptr)
            throw RMOperErrorV1("HostRccp::createResource", __LINE__, __FILE__, "malloc", 0);
    }
    // Frees the name on every way out, also when a later step such as getTotalRam throws.
    // FreeArray below does the same for the node list.
    struct Free {
        void *p;
        ~Free() { std::free(p); }
    } freeName{utf8};

    unsigned int node = static_cast<unsigned int>(getRmcp()->getNodeNumber());
    pv_resource_handle_t h;
    makeResourceHandles(node, 1, 1, &h);
    pv_array_t *nodes = RMMakeArrayImmV1(PV_UINT32, 1, static_cast<int>(node));
    struct FreeArray {
        void *p;
        ~FreeArray() { std::free(p); }
    } freeNodes{nodes};

    pv_value_t vHandle, vName, vVariety, vNodes, vProcs, vRam;
    std::memset(&vHandle, 0, sizeof(pv_value_t));
    // Spreads the zeroed value to the others, so it has to come before vHandle is filled in.
    vName = vVariety = vNodes = vProcs = vRam = vHandle;
    vHandle.ptr_rsrc_handle = &h;
    vName.ptr_char = utf8;
    vVariety.val_uint32 = kHostVariety;
    vNodes.ptr_array = nodes;
    vProcs.val_uint32 = static_cast<pv_uint32_t>(pItsSystem->configuredProcessors());
    // May throw. No row has been added by then, so the table stays empty and the next start tries
    // again.
    vRam.val_int64 = getTotalRam();
    // The 6 counts the groups of name, value pointer and type that follow. As variable arguments
    // they are not checked by the compiler, so each type must fit the union member set above and
    // the attribute's row in kPersRes.
    getTable()->addRowV(6, "ResourceHandle", &vHandle, PV_RSRC_HANDLE_PTR, "Name", &vName,
                        PV_CHAR_PTR, "Variety", &vVariety, PV_UINT32, "NodeList", &vNodes,
                        PV_UINT32_ARRAY, "NumProcessors", &vProcs, PV_UINT32, "RealMemSize", &vRam,
                        PV_INT64);
}

void HostRccp::refreshResource(RMAttrRcpV1 *resource) {
    // A resource that is not a HostRcp is passed over without an error.
    if (auto *host = dynamic_cast<HostRcp *>(resource)) host->updateConfig();
}

// ---- the resource control point ------------------------------------------

HostRcp::HostRcp(const pv_resource_handle_t *handle, HostRccp *rccp)
    : RMAttrRcpV1(handle, rccp, kHostVariety),
      pItsHostRccp(rccp),
      itsConfigChanged(0),
      pItsHarvest(nullptr),
      itsHarvestChain(0),
      itsPrevIdle(0),
      itsPrevNice(0),
      itsPrevUser(0),
      itsPrevSystem(0),
      itsPctIdle(0),
      itsPctNice(0),
      itsPctSystem(0),
      itsPctUser(0),
      itsPrevRunQueue(0),
      itsPrevSwapQueue(0) {}

// The harvest is cancelled here because the scheduler holds a pointer to this object. Both later
// calls go through the class, which therefore has to outlive its resource.
HostRcp::~HostRcp() {
    leaveMonitor();
    cancelHarvest();
    pItsHostRccp->forgetRcp(this);
}

// Gathers the present name, processor count and memory first, then collects the differences in
// parallel arrays and writes them in one table call. If a step before that call throws, the stored
// row is unchanged, and the next harvest compares against it again.
void HostRcp::updateConfig() {
    RMBaseTableV1 *table = pItsHostRccp->getTable();
    HostRMRmcp *rmcp = pItsHostRccp->getHostRmcp();
    pv_value_t stored, procs, ram;
    std::memset(&stored, 0, sizeof stored);
    procs = ram = stored;
    table->getFieldsByIndexV(0, 3, "Name", &stored, "NumProcessors", &procs, "RealMemSize", &ram);
    // The name read from the table is this method's to free. The guard covers the throws below.
    struct Free {
        void *p;
        ~Free() { std::free(p); }
    } freeStored{stored.ptr_char};

    char current[256];
    if (pItsHostRccp->getSystem()->hostName(current, sizeof current) != 0)
        throw RMOperErrorV1("HostRccp::updateConfig", __LINE__, __FILE__, "gethostname", errno);
    current[sizeof current - 1] = '\0';

    // The names are compared in the system's encoding, so the stored UTF-8 name is converted back
    // first. A missing name, or one that cannot be converted, counts as changed and is written
    // anew.
    bool nameSame = false;
    if (stored.ptr_char != nullptr) {
        char *local = nullptr;
        if (rmcp->convUtf8ToSys(stored.ptr_char, &local) == 0 && local != nullptr)
            nameSame = std::strcmp(local, current) == 0;
        std::free(local);
    }
    char *newName = nullptr;
    if (!nameSame && (rmcp->convSysToUtf8(current, &newName) != 0 || newName == nullptr)) {
        std::free(newName);
        newName = strdup(current);
        if (newName == nullptr)
            throw RMOperErrorV1("HostRccp::updateConfig", __LINE__, __FILE__, "malloc", 0);
    }
    // The values array holds only a pointer to the new name, so the guard keeps the string alive
    // until the table and the report are done with it. It is null when the name is unchanged.
    struct FreeNew {
        void *p;
        ~FreeNew() { std::free(p); }
    } freeNew{newName};

    pv_uint32_t nowProcs =
        static_cast<pv_uint32_t>(pItsHostRccp->getSystem()->configuredProcessors());
    pv_int64_t nowRam = getTotalRam();

    // Room for the three attributes compared below. The lambda does not check the bound, so a
    // fourth comparison needs larger arrays.
    pv_char_t *names[3];
    pv_value_t values[3];
    pv_value_t *ptrs[3];
    pv_data_type_t types[3];
    pv_uint32_t ids[3];
    pv_uint32_t n = 0;
    // Appends one change to all arrays at the same index. If only the processors went from 4 to 8,
    // the result is n = 1, names[0] = "NumProcessors", ids[0] = 4 and values[0].val_uint32 = 8.
    auto change = [&](pv_uint32_t id, const char *name, pv_data_type_t type, pv_value_t v) {
        names[n] = const_cast<pv_char_t *>(name);
        values[n] = v;
        ptrs[n] = &values[n];
        types[n] = type;
        ids[n] = id;
        ++n;
    };
    if (!nameSame) {
        pv_value_t v;
        std::memset(&v, 0, sizeof v);
        v.ptr_char = newName;
        change(0, "Name", PV_CHAR_PTR, v);
    }
    if (nowProcs != procs.val_uint32) {
        pv_value_t v;
        std::memset(&v, 0, sizeof v);
        v.val_uint32 = nowProcs;
        change(4, "NumProcessors", PV_UINT32, v);
    }
    if (nowRam != ram.val_int64) {
        pv_value_t v;
        std::memset(&v, 0, sizeof v);
        v.val_int64 = nowRam;
        change(5, "RealMemSize", PV_INT64, v);
    }
    if (n == 0) return;

    // The row is written before anything is reported. Were the write to come later or be left out,
    // each harvest would find the same difference and report it again.
    table->setFieldsByIndex(0, names, ptrs, types, n);
    reportPersAttributeValues(ids, n, nullptr);
    // The flag is raised only while somebody monitors it. A change found at other times still
    // updates the row and is reported as persistent values, but leaves no mark for a later
    // monitor.
    if (isMonitored(kConfigChanged)) {
        {
            // Held for the flag alone and released before the report below, in keeping with the
            // locking rule in the header.
            lockRcpV1 hold(this);
            itsConfigChanged = 1;
        }
        if (pTrace != nullptr) pTrace->recordUint32(RMD_TRACE_INFO, 1, kTraceConfigChanged, n);
        pv_uint32_t id = kConfigChanged;
        reportDynAttributeValues(&id, 1, nullptr);
    }
}

// The shares come from the growth of each counter since the last call. If idle grew by 600, user
// by 300, system by 100 and nice by 0, the sum is 1000 and the shares are 60, 30, 10 and 0. The
// previous times start at zero, so the first call covers the whole time the counters have run.
void HostRcp::computeCpuSum(const mt_cpu_times *t) {
    lockRcpV1 hold(this);
    auto delta = [](pv_int64_t now, pv_int64_t &prev) {
        pv_int64_t d = now - prev;
        // Updated even when the counter went back, so that the next difference is taken from the
        // lower value.
        prev = now;
        return d < 0 ? 0 : d;  // a counter that went back counts nothing
    };
    pv_int64_t idle = delta(t->idle, itsPrevIdle);
    pv_int64_t nice = delta(t->nice, itsPrevNice);
    pv_int64_t user = delta(t->user, itsPrevUser);
    pv_int64_t system = delta(t->system, itsPrevSystem);
    pv_int64_t sum = idle + nice + user + system;
    // Nothing moved, as when two calls see the same times. Idle is set to 100 here, which also
    // avoids dividing by zero.
    if (sum == 0) {
        itsPctIdle = 100.0;
        itsPctNice = itsPctSystem = itsPctUser = 0.0;
        return;
    }
    double total = static_cast<double>(sum);
    itsPctUser = static_cast<double>(user) * 100.0 / total;
    itsPctSystem = static_cast<double>(system) * 100.0 / total;
    itsPctNice = static_cast<double>(nice) * 100.0 / total;
    // Taken as the remainder, so that the four shares add up to 100 in spite of rounding. Rounding
    // can push it just below zero, which the next line corrects.
    itsPctIdle = 100.0 - itsPctUser - itsPctSystem - itsPctNice;
    if (!(itsPctIdle > 0.0)) itsPctIdle = 0.0;
}

void HostRcp::getCpuShares(double *idle, double *nice, double *user, double *system) {
    // One lock for all four, so that they belong to the same computation.
    lockRcpV1 hold(this);
    *idle = itsPctIdle;
    *nice = itsPctNice;
    *user = itsPctUser;
    *system = itsPctSystem;
}

void HostRcp::computeDynValues(const pv_uint32_t *ids, pv_uint32_t count,
                               std::vector<rm_attribute_value> &values) {
    // Lives for this one call, so attributes of the same group are drawn from a single fetch and
    // agree with each other: total and free swap, for instance. The next call fetches afresh.
    DataGroups groups;
    bool cpuDone = false;
    double idle = 0, nice = 0, user = 0, system = 0;
    for (pv_uint32_t i = 0; i < count; ++i) {
        pv_uint32_t id = ids[i];
        int group = groupOf(id);
        // Null for ids without a group; their cases do not touch it.
        void **v = group >= 0 ? groups.need(group) : nullptr;
        pv_value_t value;
        std::memset(&value, 0, sizeof value);
        switch (id) {
            case kConfigChanged: {
                // Reading the flag also clears it, under one lock so that a change set by
                // updateConfig in between is not lost. After a change the first read gives 1 and
                // later ones 0 until the next change.
                lockRcpV1 hold(this);
                value.val_uint32 = itsConfigChanged;
                itsConfigChanged = 0;
                break;
            }
            case kTotalPgSpSize:
                value.val_int64 = mt_get_total_swap(v);
                break;
            case kTotalPgSpFree:
                value.val_int64 = mt_get_free_swap(v);
                break;
            case kPctTotalPgSpUsed:
                value.val_float64 = pctSwapUsed(v);
                break;
            case kPctTotalPgSpFree:
                value.val_float64 = 100.0 - pctSwapUsed(v);
                break;
            case kPctTotalTimeIdle:
            case kPctTotalTimeWait:
            case kPctTotalTimeUser:
            case kPctTotalTimeKernel:
                // A second computation would see the same fetched times, find no growth and turn
                // the shares into 100 percent idle. The previous times belong to the resource, so
                // the shares cover the time since any earlier report that asked for one of the
                // four.
                if (!cpuDone) {
                    // One computation per report, whichever share asked first.
                    mt_cpu_times t;
                    mt_get_total_cputimes(v, &t);
                    // Held over both calls, so that no other thread's computation slips in between
                    // them. Both take the same lock again, so it must be one that its owner can
                    // take repeatedly.
                    lockRcpV1 hold(this);
                    computeCpuSum(&t);
                    getCpuShares(&idle, &nice, &user, &system);
                    cpuDone = true;
                }
                value.val_float64 = id == kPctTotalTimeIdle   ? idle
                                    : id == kPctTotalTimeWait ? nice
                                    : id == kPctTotalTimeUser ? user
                                                              : system;
                break;
            // Unlike the swap and processor percentages this one is declared PV_INT64, so the
            // fraction is dropped: 1000 free pages of 3000 give 33. A total of zero gives 0.
            case kPctRealMemFree: {
                pv_int64_t total = mt_get_total_pages(v);
                value.val_int64 =
                    total > 0 ? static_cast<pv_int64_t>(static_cast<double>(mt_get_free_pages(v)) *
                                                        100.0 / static_cast<double>(total))
                              : 0;
                break;
            }
            case kVMPgInRate:
                // This and the next three cases hand out the count as read, not a rate; the table
                // declares these attributes as HUB_COUNTER.
                value.val_int64 = mt_get_pagein_count(v);
                break;
            case kVMPgOutRate:
                value.val_int64 = mt_get_pageout_count(v);
                break;
            case kVMPgSpInRate:
                value.val_int64 = mt_get_pgsp_pagein_count(v);
                break;
            case kVMPgSpOutRate:
                value.val_int64 = mt_get_pgsp_pageout_count(v);
                break;
            case kLoadAverage:
                // The array is not freed here: it leaves with the value appended to the result.
                value.ptr_array = RMMakeArrayImmV1(PV_FLOAT64, 3, mt_get_load_avg_1(v),
                                                   mt_get_load_avg_5(v), mt_get_load_avg_15(v));
                break;
            case kNumUsers:
                value.val_uint32 = mt_get_num_users(v);
                break;
            case kUpTime: {
                pv_int64_t boot = pItsHostRccp->getBootTime();
                // Skipped ids make the result shorter than the request, so values are to be
                // matched by rm_attribute_id and not by position.
                if (boot < 0) continue;  // no boot time known: no value
                value.val_int64 = pItsHostRccp->getSystem()->now() - boot;
                break;
            }
            default:
                continue;  // not computed on this platform
        }
        rm_attribute_value out;
        std::memset(&out, 0, sizeof out);
        out.rm_attribute_id = id;
        // The type comes from the table, while the case above chose the union member. The two must
        // agree, or the reader takes the bits for another type. The id is within the table,
        // because ids without a case never get this far.
        out.rm_data_type = kDynRes[id].dataType;
        out.rm_value = value;
        values.push_back(out);
    }
}

void HostRcp::startAttribute(pv_uint32_t id, int, bool wasMonitored) {
    if (id == kConfigChanged) {
        // A second start keeps the chain that runs.
        if (wasMonitored) return;
        pv_uint64_t chain;
        {
            lockRcpV1 hold(this);
            // A new number for each start. A harvest still running from before a stop carries an
            // older one and cannot continue beside the new chain.
            chain = ++itsHarvestChain;
        }
        scheduleHarvest(kFirstHarvestNs, chain, true);
    } else if (id == kProcRunQueue || id == kProcSwapQueue) {
        lockRcpV1 hold(this);
        (id == kProcRunQueue ? itsPrevRunQueue : itsPrevSwapQueue) = 0;
    }
}

void HostRcp::stopAttribute(pv_uint32_t id) {
    // Only ConfigChanged drives the harvest; stopping any other attribute needs no action.
    if (id == kConfigChanged) cancelHarvest();
}

// Can be called when no harvest is scheduled, and more than once: the handle is taken out under
// the lock, so a repeated call finds null and removes nothing. The destructor relies on this after
// an earlier stop.
void HostRcp::cancelHarvest() {
    void *handle;
    {
        lockRcpV1 hold(this);
        ++itsHarvestChain;  // a harvest running now does not go on
        handle = pItsHarvest;
        pItsHarvest = nullptr;
    }
    RMScheduleV1 *scheduler = pItsHostRccp->getHostRmcp()->getScheduler();
    if (handle != nullptr && scheduler != nullptr) scheduler->removeOperation(handle);
}

// Adds a harvest of the chain and keeps its handle while that chain is
// current and ConfigChanged monitored; otherwise takes it away again. The
// first one of a chain may already have run (and left its successor) by
// the time it is kept: then the successor's handle stays.
void HostRcp::scheduleHarvest(long delayNs, pv_uint64_t chain, bool first) {
    RMScheduleV1 *scheduler = pItsHostRccp->getHostRmcp()->getScheduler();
    if (scheduler == nullptr) return;
    struct timespec at = pItsHostRccp->getSystem()->wallNow();
    // Carries whole seconds over, so that tv_nsec stays below one second. With 999000000 ns now
    // and a delay of 5000000 the total is 1004000000, giving one more second and 4000000 ns.
    long long total = static_cast<long long>(at.tv_nsec) + delayNs;
    at.tv_sec += static_cast<time_t>(total / 1000000000LL);
    at.tv_nsec = static_cast<long>(total % 1000000000LL);
    // The null token is the one that callback accepts; it returns at once for any other.
    void *next =
        scheduler->addOperation(kHarvestName, static_cast<RMCallbackV1 *>(this), nullptr, &at);
    bool keep;
    {
        lockRcpV1 hold(this);
        // The number catches what isMonitored alone would miss. If a harvest of chain 5 is running
        // while a stop makes it 6 and a new start makes it 7, the attribute is monitored again,
        // yet 7 differs from 5 and the old chain ends here. Without this two chains would run side
        // by side.
        keep = isMonitored(kConfigChanged) && itsHarvestChain == chain &&
               (!first || pItsHarvest == nullptr);
        if (keep) pItsHarvest = next;
    }
    if (!keep) scheduler->removeOperation(next);
}

void HostRcp::callback(void *token) {
    if (token != nullptr) return;
    pv_uint64_t chain;
    {
        lockRcpV1 hold(this);
        if (!isMonitored(kConfigChanged)) return;  // stopped before it ran
        // Noted before the work starts, so that scheduleHarvest can tell afterwards whether a stop
        // or a restart came in the meantime.
        chain = itsHarvestChain;
    }
    if (pTrace != nullptr) pTrace->recordId(RMD_TRACE_INFO, 1, kTraceHarvest);
    // A failure is traced and goes no further, so it neither reaches the scheduler nor ends the
    // chain.
    try {
        updateConfig();
    } catch (const std::exception &e) {
        traceHarvestFailure(e);  // the next harvest tries again
    }
    // Scheduled only when the work is done, so harvests of one chain do not overlap. The 20 s
    // count from here, which makes the real period longer by the time a harvest takes.
    scheduleHarvest(kHarvestPeriodNs, chain, false);
}
