// What the security library parses from outside: by the first byte, a
// client's mechanism list (0), a context buffer from the peer (1), sealed
// data from the peer (2), or the lines of the configuration file
// (otherwise). Each is refused or taken, never read past its end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <pv/sec.h>

#include "sec_internal.h"

namespace {

// A buffer that was taken must come back whole: the token or data is
// the bytes behind a header of hlen.
void check_split(const std::vector<uint8_t> &in, std::size_t hlen, pv_uint32_t code,
                 const sec_buffer_desc &part) {
    if (in.size() < hlen) std::abort();
    std::size_t rest = in.size() - hlen;
    if (static_cast<std::size_t>(part.length) != rest) std::abort();
    if (rest != 0 && std::memcmp(part.value, in.data() + hlen, rest) != 0) std::abort();
    pv_uint32_t want = (pv_uint32_t{in[2]} << 24) | (pv_uint32_t{in[3]} << 16) |
                       (pv_uint32_t{in[4]} << 8) | pv_uint32_t{in[5]};
    if (code != want) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    if (data[0] <= 2) {
        // An exact-size copy, so that any read past the buffer is caught.
        std::vector<uint8_t> copy(data + 1, data + size);
        sec_buffer_desc in{static_cast<pv_int32_t>(copy.size()), copy.data()};
        sec_buffer_desc out{0, nullptr};
        pv_uint32_t code = 0;
        pv_uint16_t version = 0;
        if (data[0] == 0) {
            if (sec_reconcile_auth_methods(&in, &out) == 0) {
                if (out.length < 2) std::abort();
                sec_release_buffer(&out);
            }
        } else if (data[0] == 1) {
            pv_uint8_t sequence = 0, flags = 0;
            if (sec__unwrap_mech_ccdb(&in, &code, &version, &sequence, &flags, &out) == 0) {
                check_split(copy, version == 2 ? 8 : 6, code, out);
                sec_release_buffer(&out);
            }
        } else if (sec__unwrap_seal_buff(&in, &code, &version, &out) == 0) {
            check_split(copy, 6, code, out);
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
