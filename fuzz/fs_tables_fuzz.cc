// Lines of /proc/partitions, /etc/fstab, /etc/mtab and /proc/mounts, as the
// file system probes read them. A decoded field is never longer than the
// line, and a line that counts as a mount line has its six fields.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fs_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
    std::string line(reinterpret_cast<const char *>(data), size);
    FSMountLineV1 m;
    if (FSParseMountLineV1(line, &m)) {
        if (m.device.empty() || m.directory.empty() || m.type.empty() || m.options.empty())
            std::abort();
        if (m.device.size() + m.directory.size() + m.type.size() + m.options.size() > size)
            std::abort();
    }
    std::string name;
    if (FSParsePartitionLineV1(line, &name) && (name.empty() || name.size() > size)) std::abort();
    return 0;
}
