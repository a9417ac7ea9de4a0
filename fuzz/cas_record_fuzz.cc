// The authentication daemon's envelope, record and block readers on
// arbitrary bytes. The first byte picks the reader.
#include <pv/cas.h>

#include <cstddef>
#include <cstdint>

#include "cas_int.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    // Borrows the fuzzer's bytes, so it is never released here; a one-byte input gives length 0.
    sec_buffer_desc in{static_cast<pv_int32_t>(size - 1), const_cast<std::uint8_t *>(data + 1)};
    // Remainders 0 to 4 pick a case and 5 falls to the default: a first byte of 13 gives 1, the
    // request reader.
    switch (data[0] % 6) {
        case 0: {
            cas_xdata_t x{};
            if (cas__unmarshal_xdata(&in, &x) == 0) cas_release_xdata(&x);
            break;
        }
        case 1: {
            hba_request_t r{};
            hba_unmarshal_request(&in, &r);
            // Runs whatever the reader returned, so a request refused halfway must still be
            // releasable; the zeroed start covers fields never reached. The other hba cases do the
            // same, while case 0 releases only on success.
            hba_release_request(&r);
            break;
        }
        case 2: {
            hba_reply_t r{};
            if (hba_unmarshal_reply(&in, &r) == 0 && r.rep_error) {
                // A record from the wire must render safely.
                char *text = nullptr;
                cu_get_errmsg_1(r.rep_error, &text);
                cu_rel_errmsg_1(text);
            }
            hba_release_reply(&r);
            break;
        }
        case 3: {
            hba_creds_t c{};
            hba_unmarshal_creds(&in, &c);
            hba_release_creds(&c);
            break;
        }
        case 4: {
            hba_encdata_t e{};
            hba_unmarshal_encdata(&in, &e);
            hba_release_encdata(&e);
            break;
        }
        default: {
            const pv_uint8_t *p = data + 1;
            cu_error_t *e = nullptr;
            // Takes a cursor and an end pointer, one past the last input byte, instead of a buffer
            // descriptor.
            if (cas__unmarshal_errblock(&p, data + size, &e) == 0) {
                char *text = nullptr;
                cu_get_errmsg_1(e, &text);
                cu_rel_errmsg_1(text);
                cu_rel_error_1(e);
            }
            break;
        }
    }
    return 0;
}
