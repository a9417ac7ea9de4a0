// ZEL.HostRMd's daemon object, manager control point and class table.
#include "host_rm.h"

#include "host_class.h"
#include "netdevice_class.h"
#include "program_class.h"

#include <langinfo.h>
#include <pv/ZEL_HostRM_msgtbl.h>

#include <clocale>
#include <cstdio>
#include <new>

namespace {

// Trace record ids of the manager control point.
enum : unsigned int {
    kTraceRmcpEnter = 20,
    kTraceRmcpExit = 21,
    kTraceOpenSysToUtf8 = 22,
    kTraceOpenUtf8ToSys = 23,
    kTraceConvert = 24,
    kTraceConvertResult = 25,
    kTraceRmcpDelete = 26,
};

// Open flags of the two converters: no extended escapes either way, and
// the second one towards the locale's code set.
constexpr pv_uint32_t kSysToUtf8Flags = CU_ICONV_NO_EXT_ESCAPES;
constexpr pv_uint32_t kUtf8ToSysFlags = CU_ICONV_NO_EXT_ESCAPES | CU_ICONV_TO_CLIENT;

// Also the answer to a null output pointer or a null input string, so 17 alone does not prove that
// a converter failed to open.
constexpr int kNoConverter = 17;

// Called through hostFrame. The nothrow form turns a failed allocation into a null result, but an
// exception from a constructor would still pass through.
RMDaemonV1 *newHostDaemon(const RMDFrameV1 &f) {
    return new (std::nothrow)
        HostRMDaemon(f.name, f.traceSize, f.workspace, f.defaultTraceLevels, f.longTraceLevels);
}
// The version comes from kHostRmVersion, not from the frame. An exception that the HostRMRmcp
// constructor rethrows leaves this function too; only a failed allocation of the object itself
// gives null.
RMRmcpV1 *newHostRmcp(const RMDFrameV1 &f) {
    return new (std::nothrow) HostRMRmcp(f.name, kHostRmVersion);
}

}  // namespace

// A class not in the table is answered "not recognized".
namespace {
// createRCCP hands this table to the frame with the requested class name. Serving another class
// means adding a row here.
const RMDClassEntryV1 kClasses[] = {
    {"ZEL.ATMDevice", initATMDevice},
    {"ZEL.EthernetDevice", initEthernetDevice},
    {"ZEL.FDDIDevice", initFDDIDevice},
    {"ZEL.TokenRingDevice", initTokenRingDevice},
    {"ZEL.Host", initHost},
    {"ZEL.Program", initProgram},
};
}  // namespace
const RMDClassEntryV1 *const resourceClasses = kClasses;
// Derived from the table, so a new row is counted without a change here; the six rows above give
// 6.
const int numberOfClasses = sizeof kClasses / sizeof kClasses[0];

const RMDCatalogV1 hostCatalog = {"ZEL.HostRM.cat", 1, 8, 9, cu_mesgtbl_HostRM_set};

// The values are matched to the members of RMDFrameV1 by position, so a reordering here would
// change their meaning. The two functions near the end are the ones that build the daemon object
// and the control point.
const RMDFrameV1 hostFrame = {
    "_HOD",
    "ZEL.HostRM",
    0x40000,
    0x100000,
    "*:Errors=255,_RMF:Info=2,_HOD:Info=1,_SRA:*=255,_SDK:*=255",
    "*:*=255",
    "HostRMDaemon",
    "HostRMRmcp",
    true,
    true,
    1,
    newHostDaemon,
    newHostRmcp,
    nullptr,
};

HostRMDaemon::HostRMDaemon(const char *name, unsigned int traceSize, unsigned int workspace,
                           const char *defaultTraceLevels, const char *longTraceLevels)
    : RMDaemonV1(name, traceSize, workspace, defaultTraceLevels, longTraceLevels) {}

// The pointers start as null so that release() can run whichever of the two allocations below
// fails.
HostRMRmcp::HostRMRmcp(const char *name, int version)
    : RMRmcpV1(name, version),
      pItsTree(nullptr),
      pItsScheduler(nullptr),
      pItsSysToUtf8(nullptr),
      pItsUtf8ToSys(nullptr) {
    if (pTrace != nullptr) pTrace->recordString(RMD_TRACE_INFO, 1, kTraceRmcpEnter, name);
    try {
        // If the scheduler's allocation throws, the tree already exists; the catch block deletes
        // it through release() before passing the exception on.
        pItsTree = new RMTreeV1(RMD_LOCAL_TREE);
        pItsScheduler = new RMScheduleV1();
    } catch (...) {
        // The base's destructor leaves these members alone.
        release();
        throw;
    }
    // Must come before nl_langinfo: until the environment's locale is adopted, the process runs in
    // the "C" locale and the code set reported would be that one's.
    std::setlocale(LC_ALL, "");
    const char *codeset = nl_langinfo(CODESET);
    int rc = cu_iconv_open_1(codeset, kSysToUtf8Flags, &pItsSysToUtf8);
    // A failed open does not stop construction. The null pointer makes later conversions in this
    // direction return 17, while the other direction can still work.
    if (rc != 0) pItsSysToUtf8 = nullptr;
    if (pTrace != nullptr)
        pTrace->recordFmtString(RMD_TRACE_INFO, 1, kTraceOpenSysToUtf8, "%s to UTF-8: %d", codeset,
                                rc);
    rc = cu_iconv_open_1(codeset, kUtf8ToSysFlags, &pItsUtf8ToSys);
    if (rc != 0) pItsUtf8ToSys = nullptr;
    if (pTrace != nullptr)
        pTrace->recordFmtString(RMD_TRACE_INFO, 1, kTraceOpenUtf8ToSys, "UTF-8 to %s: %d", codeset,
                                rc);
    if (pTrace != nullptr) pTrace->recordId(RMD_TRACE_INFO, 1, kTraceRmcpExit);
}

HostRMRmcp::~HostRMRmcp() {
    if (pTrace != nullptr) pTrace->recordId(RMD_TRACE_INFO, 1, kTraceRmcpDelete);
    // The scheduler is gone after this call, so no operation it runs can still be using a
    // converter when the two are closed below.
    release();
    if (pItsSysToUtf8 != nullptr) cu_iconv_close_1(pItsSysToUtf8);
    if (pItsUtf8ToSys != nullptr) cu_iconv_close_1(pItsUtf8ToSys);
    pItsSysToUtf8 = pItsUtf8ToSys = nullptr;
}

// Shared by the destructor and the constructor's failure path. Each pointer is cleared after its
// delete, and deleting null does nothing, so a partly built object is handled as well.
void HostRMRmcp::release() {
    delete pItsScheduler;
    pItsScheduler = nullptr;
    cleanup();
    delete pItsTree;
    pItsTree = nullptr;
}

RMRccpV1 *HostRMRmcp::createRCCP(const char *className, cu_error_t **error) {
    return RMDCreateRccpV1(resourceClasses, numberOfClasses, hostCatalog, className, this, error);
}

void HostRMRmcp::asyncError(rm_async_error_level level, int code, cu_error_t *error) {
    RMDAsyncErrorV1(level, code, error);
}

int HostRMRmcp::convSysToUtf8(const char *in, char **out) {
    return convert(pItsSysToUtf8, "convSysToUtf8", in, out);
}

int HostRMRmcp::convUtf8ToSys(const char *in, char **out) {
    return convert(pItsUtf8ToSys, "convUtf8ToSys", in, out);
}

int HostRMRmcp::convert(cu_iconv_t *converter, const char *operation, const char *in, char **out) {
    // Checked before *out is written: on this return the caller's pointer keeps its old value.
    if (converter == nullptr || out == nullptr) return kNoConverter;
    // The level is tested first so that no text is formatted when it would not be recorded. Longer
    // text is cut to 254 bytes plus the terminator, which affects only the trace.
    if (pTrace != nullptr && pTrace->getDetailLevel(RMD_TRACE_INFO) >= 1) {
        // The input is data, never a format.
        char text[255];
        std::snprintf(text, sizeof text, "%s: %s", operation, in != nullptr ? in : "(null)");
        pTrace->recordString(RMD_TRACE_INFO, 1, kTraceConvert, text);
    }
    *out = nullptr;
    // Stays the result for a null input; unlike the early return above, *out has been set to null
    // by then.
    int rc = kNoConverter;
    if (in != nullptr) {
        size_t inLength = 0, outLength = 0;
        rc = cu_iconv_str_1(converter, 0, in, &inLength, out, &outLength);
    }
    if (pTrace != nullptr) pTrace->recordInt32(RMD_TRACE_INFO, 1, kTraceConvertResult, rc);
    return rc;
}
