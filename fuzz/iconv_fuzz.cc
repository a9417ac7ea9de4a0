// Client text and UTF-8 from peers through the code-set converters. The
// input is:
//   byte 0    the converter: bits 0-2 the code set, bit 3 towards the
//             client, bit 4 without extended escapes
//   byte 1    the caller's output buffer size for the string conversion (0:
//             an allocated result), and the piece size of the buffer one
//   the rest  the text.
// A string conversion returns one of its codes, and on success a result
// that ends in its NUL and fits the caller's buffer. A buffer conversion in
// pieces only ever moves forwards and returns one of its codes.
#include <pv/cu.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char *const codesets[] = {"UTF-8",       "ISO-8859-1",  "ISO-8859-3",     "ISO-8859-8",
                                "ISO-8859-15", "ISO-8859-13", "ANSI_X3.4-1968", "EUC-JP"};
constexpr int kCodesets = sizeof codesets / sizeof codesets[0];

cu_iconv_t *converter(unsigned selector) {
    static cu_iconv_t *open[kCodesets * 4] = {};
    unsigned i = selector % (kCodesets * 4);
    if (open[i] == nullptr) {
        unsigned flags = CU_ICONV_UNSERIALIZED;
        if ((i / kCodesets) & 1) flags |= CU_ICONV_TO_CLIENT;
        if ((i / kCodesets) & 2) flags |= CU_ICONV_NO_EXT_ESCAPES;
        if (cu_iconv_open_1(codesets[i % kCodesets], flags, &open[i]) != 0) std::abort();
    }
    return open[i];
}

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void string_conversion(cu_iconv_t *cd, const std::string &text, std::size_t room) {
    std::string in = text + '\0';
    std::string buffer(room, '\x55');
    std::size_t in_len = in.size(), out_len = room;
    char *out = room != 0 ? buffer.data() : nullptr;
    int rc = cu_iconv_str_1(cd, 0, in.data(), &in_len, &out, &out_len);
    check(rc == 0 || rc == 15 || rc == 17 || rc == 19 || rc == 20 || rc == 24);
    if (rc != 0) return;
    check(in_len == in.size());
    check(out_len >= 1 && out[out_len - 1] == '\0');
    if (room != 0) {
        check(out == buffer.data() && out_len <= room);
    } else {
        std::free(out);
    }
}

void buffer_conversion(cu_iconv_t *cd, const std::string &text, std::size_t piece) {
    char out[256];
    std::size_t given = 0;  // input handed over so far
    char *in = const_cast<char *>(text.data());
    std::size_t in_left = 0;
    for (;;) {
        std::size_t more = text.size() - given < piece ? text.size() - given : piece;
        in_left += more;
        given += more;
        char *before = in, *o = out;
        std::size_t out_left = sizeof out;
        int rc = cu_iconv_buf_1(cd, &in, &in_left, &o, &out_left);
        check(rc == 0 || rc == 17 || rc == 20 || rc == 24);
        check(in >= before && static_cast<std::size_t>(in - text.data()) + in_left == given);
        check(o >= out && out_left == sizeof out - static_cast<std::size_t>(o - out));
        if (rc != 0 && rc != 20) return;
        if (given == text.size() && (in == before || in_left == 0)) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2) return 0;
    cu_iconv_t *cd = converter((data[0] & 7) + ((data[0] >> 3) & 3) * kCodesets);
    std::string text(reinterpret_cast<const char *>(data) + 2, size - 2);
    string_conversion(cd, text, data[1]);
    buffer_conversion(cd, text, data[1] % 32 + 1);
    return 0;
}
