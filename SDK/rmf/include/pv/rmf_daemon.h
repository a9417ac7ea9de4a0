// The daemon object of a resource manager: CDaemonV1 with the manager's run
// and log directories, the locale, the framework trace, and two controller
// requests of its own, the long status report and the debug-control text.
//
// Directories: /var/pv/<cluster id>/run/mc/<name> and
// /var/pv/<cluster id>/log/mc/<name>, made (0755, with missing parents)
// when they do not exist; a path over 4094 characters is refused.
//
// Locks: getStatus holds the manager control point's mutex for the whole
// report and each class's mutex while it lists that class's resources.
// debugControl writes the report switches without a lock; the next report
// reads them.
#ifndef PV_RMF_DAEMON_H
#define PV_RMF_DAEMON_H

#include <pv/cu.h>
#include <pv/dev.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>

class RMRccpV1;
class RMRcpV1;

class PV_EXPORT RMDaemonV1 : public CDaemonV1 {
  public:
    // Report switches of itsDebugInfo.
    static constexpr std::uint32_t kDebugMemMap = 0x1;
    static constexpr std::uint32_t kDebugAllocs = 0x2;

    // Throws RMOperErrorV1 (cluster information, a directory, the daemon
    // base), RMPathTooLongV1 or RMNoTraceV1.
    RMDaemonV1(const char *name, unsigned int traceSize, unsigned int workspaceAllowance,
               const char *defaultTraceSpec, const char *longTraceSpec);
    ~RMDaemonV1() override;

    void getStatus() override;
    // A comma-separated list of MEMMAP, NOMEMMAP, ALLOCS[=size], NOALLOCS
    // (or the same in lower case); anything else is skipped. Returns 0.
    int debugControl(char *text) override;

    // Reads the cluster information again and moves the daemon to the
    // directories of that cluster; throws as the constructor does, and what
    // switchDirectories throws.
    void refreshClusterInfo(const char *name);

    const char *getClusterId() const { return itsClusterInfo.cu_cluster_ID; }
    const char *getClusterName() const { return itsClusterInfo.cu_cluster_name; }
    int getNodeNumber() const { return itsClusterInfo.cu_node_number; }
    std::uint32_t getDebugInfo() const { return itsDebugInfo.load(std::memory_order_relaxed); }
    std::uint32_t getDebugListSize() const {
        return itsDebugListSize.load(std::memory_order_relaxed);
    }

    // The enumeration callbacks of the report; the token is the report's
    // own. Both return 1 (go on).
    static int RccpCallback(void *token, RMRccpV1 *rccp, int isLast);
    static int RcpCallback(void *token, RMRcpV1 *rcp, int isLast);
    // strcmp of a key with a debug option's name.
    static int compareOption(const void *key, const void *entry);

  protected:
    cu_cluster_info_t itsClusterInfo;
    struct timeval itsStartTime;
    std::atomic<std::uint32_t> itsDebugInfo;
    std::atomic<std::uint32_t> itsDebugListSize;
};

#endif
