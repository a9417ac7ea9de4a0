// What the security library parses from outside: a client's mechanism list
// (first byte 0) and the lines of the configuration file (otherwise). Either
// is refused or taken, never read past its end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <pv/sec.h>

#include "sec_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    if (data[0] == 0) {
        // An exact-size copy, so that any read past the buffer is caught.
        std::vector<uint8_t> copy(data + 1, data + size);
        sec_buffer_desc in{static_cast<pv_int32_t>(copy.size()), copy.data()};
        sec_buffer_desc out{0, nullptr};
        if (sec_reconcile_auth_methods(&in, &out) == 0) {
            if (out.length < 2) std::abort();
            sec_release_buffer(&out);
        }
        return 0;
    }
    std::vector<char> text(data + 1, data + size);
    text.push_back('\0');
    for (char *cursor = text.data(); cursor != nullptr;) {
        char *next = nullptr;
        if (sec__get_config_rec(&cursor, &next) != 0) break;
        sec_config_rec_s *rec = nullptr;
        if (sec__parse_config_rec(cursor, &rec) != 0) break;
        if (rec != nullptr) sec__free_config_recs(rec);
        cursor = next;
    }
    return 0;
}
