// Inside the framework: the parts of the daemon object that need no daemon
// process, so that tests reach them: the debug options, the directory
// paths, and the long status report with the memory-debug calls it makes
// through a table that tests replace.
#ifndef PV_SDK_RMF_DAEMON_STATUS_H
#define PV_SDK_RMF_DAEMON_STATUS_H

#include <pv/db.h>
#include <pv/rmf_daemon.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>

namespace pv::rmf {

struct MemDebugCalls {
    int (*mallocStats)(uint64_t *, uint64_t *, uint64_t *, uint64_t *, uint64_t *);
    db_memmap_t *(*getMemMap)(int pid);
    void (*mallocList)(db_memmap_t *, const char *, uint32_t, int (*)(const char *, ...));
    void (*freeMemMap)(db_memmap_t *);
};
MemDebugCalls defaultMemDebugCalls();
extern MemDebugCalls memDebug;

// Where the report goes: printString and printShortStatus in a daemon.
struct StatusPrinter {
    int (*print)(const char *format, ...);
    int (*printShort)();
};

struct DebugOption {
    const char *name;
    int code;
};
// Sorted by byte value for bsearch with RMDaemonV1::compareOption.
extern const DebugOption debugOptionsList[8];
constexpr std::size_t kDebugOptionCount = 8;

// Applies a debug-control text to the two switches.
void applyDebugControl(const char *text, std::atomic<std::uint32_t> *info,
                       std::atomic<std::uint32_t> *listSize);

constexpr std::size_t kPathBufferSize = 4096;
constexpr std::size_t kMaxPathLength = 4094;
// format has two %s, the cluster id and the name; throws RMPathTooLongV1
// when the result is over kMaxPathLength characters.
void buildDirectoryPath(char (&buffer)[kPathBufferSize], const char *format, const char *clusterId,
                        const char *name);
// Makes the directory and its missing parents (0755); throws RMOperErrorV1
// naming "mkdir" with errno.
void makeDirectories(const char *routine, const char *path);

// The long status report of the process's manager control point (pRmcp).
void writeStatusReport(const StatusPrinter &out, const struct timeval &startTime,
                       std::uint32_t debugInfo, std::uint32_t debugListSize);

}  // namespace pv::rmf

#endif
