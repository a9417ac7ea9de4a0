// The daemon object's debug options, directories and long status report.
#include "daemon_status.h"

#include <malloc.h>
#include <pv/rmf_control.h>
#include <pv/rmf_exception.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace pv::rmf {

namespace {

enum : int { kAllocs = 1, kNoAllocs = 2, kMemMap = 3, kNoMemMap = 4 };
constexpr std::size_t kItemBuffer = 80;

// What the enumeration callbacks share during one report.
struct Report {
    const StatusPrinter *out;
    unsigned int resources;  // listed for the class in progress
};

// The base from the prefix; a number beyond 32 bits lists nothing rather
// than wrapping to a small size.
std::uint32_t parseSize(const char *value) {
    unsigned long long n = std::strtoull(value, nullptr, 0);
    return n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n);
}

}  // namespace

const DebugOption debugOptionsList[8] = {
    {"ALLOCS", kAllocs}, {"MEMMAP", kMemMap}, {"NOALLOCS", kNoAllocs}, {"NOMEMMAP", kNoMemMap},
    {"allocs", kAllocs}, {"memmap", kMemMap}, {"noallocs", kNoAllocs}, {"nomemmap", kNoMemMap},
};

MemDebugCalls defaultMemDebugCalls() {
    return {db_malloc_stats_1, db_get_memmap_1, db_malloc_list_1, db_free_memmap_1};
}
MemDebugCalls memDebug = defaultMemDebugCalls();

void applyDebugControl(const char *text, std::atomic<std::uint32_t> *info,
                       std::atomic<std::uint32_t> *listSize) {
    if (text == nullptr) return;
    for (const char *item = text;; ++item) {
        std::size_t length = std::strcspn(item, ",");
        if (length > 0 && length < kItemBuffer) {
            char buffer[kItemBuffer];
            std::memcpy(buffer, item, length);
            buffer[length] = '\0';
            char *value = std::strchr(buffer, '=');
            if (value != nullptr) *value++ = '\0';
            const auto *option = static_cast<const DebugOption *>(
                std::bsearch(buffer, debugOptionsList, kDebugOptionCount, sizeof(DebugOption),
                             RMDaemonV1::compareOption));
            if (option != nullptr) {
                switch (option->code) {
                    case kAllocs:
                        info->fetch_or(RMDaemonV1::kDebugAllocs, std::memory_order_relaxed);
                        listSize->store(value != nullptr ? parseSize(value) : 0,
                                        std::memory_order_relaxed);
                        break;
                    case kNoAllocs:
                        info->fetch_and(~RMDaemonV1::kDebugAllocs, std::memory_order_relaxed);
                        break;
                    case kMemMap:
                        info->fetch_or(RMDaemonV1::kDebugMemMap, std::memory_order_relaxed);
                        break;
                    case kNoMemMap:
                        info->fetch_and(~RMDaemonV1::kDebugMemMap, std::memory_order_relaxed);
                        break;
                }
            }
        }
        item += length;
        if (*item == '\0') break;
    }
}

void buildDirectoryPath(char (&buffer)[kPathBufferSize], const char *format, const char *clusterId,
                        const char *name) {
    int n = std::snprintf(buffer, kPathBufferSize, format, clusterId, name);
    if (n < 0 || static_cast<std::size_t>(n) > kMaxPathLength) throw RMPathTooLongV1();
}

void makeDirectories(const char *routine, const char *path) {
    char partial[kPathBufferSize];
    std::size_t length = std::strlen(path);
    if (length >= sizeof partial) throw RMPathTooLongV1();
    std::memcpy(partial, path, length + 1);
    // Each prefix that ends before a '/', then the whole path.
    for (std::size_t i = 1; i <= length; ++i) {
        if (partial[i] != '/' && partial[i] != '\0') continue;
        char saved = partial[i];
        partial[i] = '\0';
        if (mkdir(partial, 0755) != 0 && errno != EEXIST) {
            int error = errno;
            throw RMOperErrorV1(routine, __LINE__, __FILE__, "mkdir", error);
        }
        partial[i] = saved;
    }
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode))
        throw RMOperErrorV1(routine, __LINE__, __FILE__, "mkdir", ENOTDIR);
}

namespace {

void printFigure(const StatusPrinter &out, const char *label, std::uint64_t value) {
    out.print("%s: 0x%08" PRIx64 " (%" PRIu64 ")\n", label, value, value);
}

void writeMemoryDebug(const StatusPrinter &out, std::uint32_t debugInfo,
                      std::uint32_t debugListSize) {
    std::uint64_t total, largest, inUse, blocks, overhead;
    if (memDebug.mallocStats(&total, &largest, &inUse, &blocks, &overhead) >= 0) {
        out.print("Information from Mem Debug:\n");
        printFigure(out, "   Total Bytes Allocated   ", total);
        printFigure(out, "   Largest Block Allocated ", largest);
        out.print("   Number of Blocks in Use : %" PRIu64 "\n", inUse);
        out.print("   Total Number of Blocks  : %" PRIu64 "\n", blocks);
        printFigure(out, "   Overhead Bytes          ", overhead);
        out.print("\n");
    }
    db_memmap_t *map = memDebug.getMemMap(static_cast<int>(getpid()));
    if (map == nullptr) return;
    out.print("Total Address Space Used : 0x%08" PRIx64 " (%" PRIu64 ") \n", map->total,
              map->total);
    for (int type = 0; type < DB_REGION_TYPES; ++type)
        out.print("   %-20s  : 0x%08" PRIx64 " (%" PRIu64 ")\n", db_region_type_names[type],
                  map->type_totals[type], map->type_totals[type]);
    if (debugInfo & RMDaemonV1::kDebugMemMap) {
        out.print("\n");
        for (int type = 0; type < DB_REGION_TYPES; ++type) {
            out.print("%s Regions:\n", db_region_type_names[type]);
            for (const db_region_t *r = map->first; r != nullptr; r = r->next) {
                if (r->type != type) continue;
                std::uint64_t size = r->end - r->start;
                out.print("   0x%08" PRIx64 "-0x%08" PRIx64 " 0x%08" PRIx64 " (%7" PRIu64
                          ") %4.4s %s\n",
                          r->start, r->end, size, size, r->perms, r->name);
            }
        }
    }
    out.print("\n");
    if (debugInfo & RMDaemonV1::kDebugAllocs) {
        out.print("Memory Allocations (size > %" PRIu32 ")\n", debugListSize);
        memDebug.mallocList(map, "   ", debugListSize, out.print);
        out.print("\n");
    }
    memDebug.freeMemMap(map);
}

}  // namespace

void writeStatusReport(const StatusPrinter &out, const struct timeval &startTime,
                       std::uint32_t debugInfo, std::uint32_t debugListSize) {
    RMRmcpV1 *rmcp = pRmcp;
    if (rmcp == nullptr) {
        out.printShort();
        out.print("\n");
        return;
    }
    lockRmcpV1 hold(rmcp);
    out.print("Subsystem         : %s\n", rmcp->getResourceManagerName());
    out.print("PID               : %d\n", static_cast<int>(getpid()));
    out.print("Cluster Name      : %s\n", rmcp->getClusterName());
    out.print("Node Number       : %d\n", rmcp->getNodeNumber());
    char when[80];
    time_t seconds = startTime.tv_sec;
    struct tm local;
    if (localtime_r(&seconds, &local) != nullptr &&
        std::strftime(when, sizeof when, "%c", &local) > 0)
        out.print("Daemon start time : %s\n\n", when);

    struct mallinfo2 m = mallinfo2();
    out.print("Information from malloc about memory use:\n");
    printFigure(out, "   Total Space    ", m.arena);
    printFigure(out, "   Allocated Space", m.uordblks);
    printFigure(out, "   Unused Space   ", m.fordblks);
    printFigure(out, "   Freeable Space ", m.keepcost);
    out.print("\n");

    writeMemoryDebug(out, debugInfo, debugListSize);

    Report report{&out, 0};
    rmcp->enumerateRccps(RMDaemonV1::RccpCallback, &report);
}

}  // namespace pv::rmf

int RMDaemonV1::RccpCallback(void *token, RMRccpV1 *rccp, int) {
    auto *report = static_cast<pv::rmf::Report *>(token);
    report->out->print("Class Name(Id)    : %s(0x%02x) %s\n", rccp->getResourceClassName(),
                       static_cast<unsigned int>(rccp->getResourceClassId()),
                       rccp->isBoundTo() ? "Bound" : "Not Bound");
    report->resources = 0;
    {
        lockRccpV1 hold(rccp);
        rccp->enumerateRcps(RcpCallback, token);
    }
    // After the class's last resource, whichever resource was listed last.
    if (report->resources > 0) report->out->print("\n");
    return 1;
}

int RMDaemonV1::RcpCallback(void *token, RMRcpV1 *rcp, int) {
    auto *report = static_cast<pv::rmf::Report *>(token);
    if (rcp->isDeleted()) return 1;
    const pv_resource_handle_t *h = rcp->getResourceHandle();
    report->out->print("  Resource Handle : 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x %s\n", h->header,
                       h->id.id1, h->id.id2, h->id.id3, h->id.id4,
                       rcp->isBoundTo() ? "Bound" : "NotBound");
    ++report->resources;
    return 1;
}
