// The daemon object of a resource manager.
#include <locale.h>
#include <pv/rmf_control.h>
#include <pv/rmf_daemon.h>
#include <pv/rmf_exception.h>
#include <pv/rmf_trace.h>

#include <cstring>

#include "daemon_status.h"
#include "library.h"

namespace {

const char kConstructor[] = "RMDaemon::RMDaemon";
const char kRefresh[] = "RMDaemon::refreshClusterInfo";
const char kRunFormat[] = "/var/pv/%s/run/mc/%s";
const char kLogFormat[] = "/var/pv/%s/log/mc/%s";

enum : unsigned int {
    kTraceClusterError = 1,
    kTraceConstruct = 552,
    kTraceConstructArgs = 553,
    kTraceConstructed = 554,
    kTraceDestruct = 555,
    kTraceDestructed = 556,
};

const char *orEmpty(const char *s) { return s != nullptr ? s : ""; }

int textLength(const char *s) { return static_cast<int>(std::strlen(s) + 1); }

void readClusterInfo(const char *routine, cu_cluster_info_t *info) {
    int rc = pv::rmf::library.clusterInfo(info);
    if (rc == 0) return;
    const char *ffdcId = nullptr;
    RMProcessError(rc, &ffdcId, kTraceClusterError, "cu_get_cluster_info", __LINE__, __FILE__);
    throw RMOperErrorV1(routine, __LINE__, __FILE__, ffdcId, "cu_get_cluster_info", rc);
}

// The log, then the run directory of the manager: both paths are checked
// before either directory is made.
void makeDirectoriesOf(const char *routine, const char *clusterId, const char *name,
                       char (&logDirectory)[pv::rmf::kPathBufferSize],
                       char (&runDirectory)[pv::rmf::kPathBufferSize]) {
    pv::rmf::buildDirectoryPath(logDirectory, kLogFormat, clusterId, orEmpty(name));
    pv::rmf::buildDirectoryPath(runDirectory, kRunFormat, clusterId, orEmpty(name));
    pv::rmf::makeDirectories(routine, logDirectory);
    pv::rmf::makeDirectories(routine, runDirectory);
}

}  // namespace

RMDaemonV1::RMDaemonV1(const char *name, unsigned int traceSize, unsigned int workspaceAllowance,
                       const char *defaultTraceSpec, const char *longTraceSpec)
    : itsClusterInfo{}, itsStartTime{}, itsDebugInfo(0), itsDebugListSize(0) {
    RMTraceInit();
    try {
        gettimeofday(&itsStartTime, nullptr);
        cu_prepare_locale_1();
        setlocale(LC_ALL, "");
        cu_assume_utf8_1();

        readClusterInfo(kConstructor, &itsClusterInfo);

        char logDirectory[pv::rmf::kPathBufferSize], runDirectory[pv::rmf::kPathBufferSize];
        makeDirectoriesOf(kConstructor, itsClusterInfo.cu_cluster_ID, name, logDirectory,
                          runDirectory);

        try {
            init(runDirectory, logDirectory, traceSize, static_cast<long>(workspaceAllowance),
                 defaultTraceSpec, longTraceSpec);
        } catch (const std::exception &e) {
            RMMapException(kConstructor, __LINE__, __FILE__, "CDaemon::init", e);
        }

        if (pRmfTrace != nullptr) {
            pRmfTrace->recordId(RM_TRACE_INFO, 1, kTraceConstruct);
            const char *n = orEmpty(name), *d = orEmpty(defaultTraceSpec),
                       *l = orEmpty(longTraceSpec);
            pRmfTrace->recordData(RM_TRACE_INFO, 2, kTraceConstructArgs, 5, n, textLength(n),
                                  &traceSize, static_cast<int>(sizeof traceSize),
                                  &workspaceAllowance, static_cast<int>(sizeof workspaceAllowance),
                                  d, textLength(d), l, textLength(l));
            pRmfTrace->recordId(RM_TRACE_INFO, 1, kTraceConstructed);
        }
    } catch (...) {
        // The destructor does not run for an object that was never made.
        RMTraceTerm();
        throw;
    }
}

RMDaemonV1::~RMDaemonV1() {
    if (pRmfTrace != nullptr) {
        pRmfTrace->recordId(RM_TRACE_INFO, 1, kTraceDestruct);
        pRmfTrace->recordId(RM_TRACE_INFO, 1, kTraceDestructed);
    }
    RMTraceTerm();
}

void RMDaemonV1::getStatus() {
    pv::rmf::writeStatusReport({&CDaemonV1::printString, &CDaemonV1::printShortStatus},
                               itsStartTime, getDebugInfo(), getDebugListSize());
}

int RMDaemonV1::debugControl(char *text) {
    pv::rmf::applyDebugControl(text, &itsDebugInfo, &itsDebugListSize);
    return 0;
}

void RMDaemonV1::refreshClusterInfo(const char *name) {
    readClusterInfo(kRefresh, &itsClusterInfo);
    char logDirectory[pv::rmf::kPathBufferSize], runDirectory[pv::rmf::kPathBufferSize];
    makeDirectoriesOf(kRefresh, itsClusterInfo.cu_cluster_ID, name, logDirectory, runDirectory);
    switchDirectories(runDirectory, logDirectory);
}

int RMDaemonV1::compareOption(const void *key, const void *entry) {
    return std::strcmp(static_cast<const char *>(key),
                       static_cast<const pv::rmf::DebugOption *>(entry)->name);
}
