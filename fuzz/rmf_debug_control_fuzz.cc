// The debug-control text a resource manager daemon takes from the
// controller: any bytes change only the two report switches.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "daemon_status.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    std::atomic<std::uint32_t> info{0}, listSize{0};
    pv::rmf::applyDebugControl(text.c_str(), &info, &listSize);
    if ((info.load() & ~(RMDaemonV1::kDebugMemMap | RMDaemonV1::kDebugAllocs)) != 0) std::abort();
    return 0;
}
