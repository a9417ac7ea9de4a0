// pvcasd.cfg as the daemon parses it: any bytes give 0 or 21, never a crash,
// and a file that parses leaves settings within their widths; parsing is
// the same every time.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    cas_config a, b;
    const char *text = reinterpret_cast<const char *>(data);
    int rc = cas__parse_config(text, size, &a);
    if (rc != 0 && rc != 21) std::abort();
    if (cas__parse_config(text, size, &b) != rc) std::abort();
    cu_set_no_error_1();
    if (rc != 0) return 0;
    if (a.service_count < 1 || a.service_count > kCasServicesMax) std::abort();
    for (std::size_t i = 0; i < a.service_count; ++i)
        if (a.services[i] != 0x68626173u && a.services[i] != 0x63616973u) std::abort();
    if (a.private_key_file.size() > kCasPathMax || a.public_key_file.size() > kCasPathMax ||
        a.thl_file.size() > kCasPathMax)
        std::abort();
    if (a.keygen_method != 0x2001 && a.keygen_method != 0x2002) std::abort();
    if (a.trace_file != b.trace_file || a.max_threads != b.max_threads ||
        std::memcmp(a.services, b.services, sizeof a.services) != 0)
        std::abort();
    return 0;
}
