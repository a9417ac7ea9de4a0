// What the code-set converter shows its tests.
#ifndef PV_UTILS_ICONV_INTERNAL_H
#define PV_UTILS_ICONV_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include <pv/cu_iconv.h>

namespace pv::cu {

struct cu_codeset_index_entry {
    const char *name;
    int codeset_index;
};

struct cu_codeset_info {
    std::int32_t codeset_index;  // its own position in cu_codesets_info
    std::uint16_t codeset_flags;
    std::uint16_t to_utf8_nominal;
    std::uint16_t to_utf8_maximum;
    std::uint16_t to_client_nominal;
    std::uint16_t to_client_maximum;
    std::uint16_t spare;
};

constexpr int cu_codeset_index_elements = 12;
constexpr int cu_codeset_info_elements = 20;
extern cu_codeset_index_entry cu_codesets_index[cu_codeset_index_elements];
extern const cu_codeset_info cu_codesets_info[cu_codeset_info_elements];

// A plain-text scan: the offset of the first byte at or above 0x80 (or of
// the first '<' when find_lt), or n; the bytes before it are copied to dst
// when dst is not null.
using ScanCopy = std::size_t (*)(const unsigned char *p, unsigned char *dst, std::size_t n,
                                 bool find_lt);
// Every scan this machine can run, into out (room for 3); their count.
int scan_copy_variants(ScanCopy *out);

// Whether n bytes of text can stand unchanged in the converter's direction.
// buffer: the text may end inside an escape that more input completes.
bool pass_through(const cu_iconv_t *cd, const char *text, std::size_t n, bool buffer);

}  // namespace pv::cu

#endif
