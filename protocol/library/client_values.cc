// Client values from protocol values: in the message (the ordinary form),
// packed into one block, and their release.
#include <pv/cu_iconv.h>
#include <pv/pmsg_value.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "alloc.h"
#include "bytes.h"

namespace pv::pmsg {
namespace {

// A data area that anchors count from. Pieces of indirect data must start at
// or above floor, which moves past each piece taken: pieces then never
// overlap one another nor the element slots of their container, so nothing
// converted in place can overwrite what an earlier value points to.
struct Area {
    std::uint8_t *base;
    std::uint32_t size;
    std::uint32_t floor;
};

// An anchor is two 32-bit words, offset then length. Returns 2 for an absent value (offset all
// ones or length 0) and 5 for a piece that leaves the area or starts below floor. The sum is taken
// in 64 bits: offset 0xFFFFFFF0 with length 0x20 would wrap to 0x10 in 32 bits and pass. The
// caller raises floor itself once it has accepted the piece.
int take_anchor(const std::uint8_t *slot, const Area &a, std::uint32_t &off, std::uint32_t &len) {
    off = load32(slot);
    len = load32(slot + 4);
    if (off == kAbsent || len == 0) return 2;
    if (std::uint64_t{off} + len > a.size || off < a.floor) return 5;
    return 0;
}

// The head of structured data or an array: its element count, and the size
// of head and slots, which must lie within the anchor's length.
int take_head(std::uint32_t t, const std::uint8_t *p, std::uint32_t len, std::uint32_t &n,
              std::uint32_t &head) {
    if (len < 8) return 5;
    n = load32(p);
    // The head takes 8 bytes, then come 16 per element of structured data or 8 per array element:
    // three elements need 56 or 32. In 32 bits an array count of 0x20000000 would make the slots
    // come out as 0 bytes, so the size is worked out in 64 bits before it is compared with len.
    std::uint64_t h = 8 + (t == PV_SD_PTR ? 16 : 8) * std::uint64_t{n};
    if (h > len) return 5;
    head = static_cast<std::uint32_t>(h);
    return 0;
}

// Element slots of structured data or an array in protocol or client layout
// (the two coincide).
struct Elements {
    std::size_t stride;
    std::size_t value_offset;
};
// A structured data element has its type word at 0 and its value at 8; an array element is a bare
// 8-byte value whose type follows from the array's.
Elements elements_of(std::uint32_t t) { return t == PV_SD_PTR ? Elements{16, 8} : Elements{8, 0}; }

// Checks of a length word at the start of a piece.
int check_binary(const std::uint8_t *p, std::uint32_t len) {
    // The word counts the bytes after itself, so 10 bytes of data need a len of at least 14. A
    // longer piece is accepted, which leaves room for padding.
    return len < 4 || std::uint64_t{load32(p)} + 4 > len ? 5 : 0;
}
int check_sbs(const std::uint8_t *p, std::uint32_t len) {
    if (len < 4) return 5;
    // The length is signed here, so a negative one is refused before the cast to unsigned would
    // turn it into a huge number.
    auto s = static_cast<std::int32_t>(load32(p));
    return s < 0 || std::uint64_t(s) + 4 > len ? 5 : 0;
}

// --- release ---

struct Range {
    std::uintptr_t lo;
    std::uintptr_t hi;
    bool holds(const void *p) const {
        auto a = reinterpret_cast<std::uintptr_t>(p);
        return a >= lo && a < hi;
    }
};

int free_value(bool in_sd, std::uint32_t t, std::uint8_t *slot, const Range &area);

// fixed is the type of every record, or 0 to read a type word from each. Stops at the first
// failure with done as the index of the failing record, which is also the number of records
// handled before it.
int free_run(bool in_sd, std::uint32_t fixed, std::uint32_t count, std::uint8_t *base,
             std::size_t stride, std::size_t value_offset, std::size_t type_offset,
             const Range &area, std::uint32_t &done) {
    for (done = 0; done < count; ++done) {
        std::uint8_t *rec = base + done * stride;
        std::uint32_t t = fixed ? fixed : load32(rec + type_offset);
        if (int rc = free_value(in_sd, t, rec + value_offset, area); rc != 0) return rc;
    }
    return 0;
}

// Releases what the conversion allocated and leaves alone what points into area. A container's
// elements go first, because their slots lie inside the container's own block and cannot be read
// once it is freed.
int free_value(bool in_sd, std::uint32_t t, std::uint8_t *slot, const Range &area) {
    if (!valid_type(t)) return in_sd ? 4 : 1;
    if (in_sd && refused_in_sd(t)) return 4;
    if (!pointer_type(t)) return 0;
    void *p = load_ptr(slot);
    if (p == nullptr || t == PV_RSRC_HANDLE_PTR || t == PV_SBS_PTR) return 0;
    if (t == PV_SD_PTR || array_type(t)) {
        auto *q = static_cast<std::uint8_t *>(p);
        std::uint32_t elem = t == PV_SD_PTR ? 0 : cu_dtc_base_types_1[t];
        if (t == PV_SD_PTR || pointer_type(elem)) {
            Elements e = elements_of(t);
            std::uint32_t done = 0;
            int rc = free_run(t == PV_SD_PTR, elem, load32(q), q + 8, e.stride, e.value_offset, 0,
                              area, done);
            if (rc != 0) return rc;
        }
    }
    // A pointer outside the area is a block of its own. The slot is nulled after the free, so
    // releasing it again does nothing.
    if (!area.holds(p)) {
        std::free(p);
        store_ptr(slot, nullptr);
    }
    return 0;
}

Range range_of(const void *base, std::uint32_t size) {
    auto lo = reinterpret_cast<std::uintptr_t>(base);
    return {lo, lo + size};
}

// --- the ordinary form ---

struct Run {
    // Output and input may be laid out differently, but type words are read from the output
    // records, so the caller must have filled those in before the run. in_place means that both
    // sides describe the same slots.
    std::uint8_t *out;
    std::size_t out_stride;
    std::size_t out_value_offset;
    const std::uint8_t *in;
    std::size_t in_stride;
    std::size_t in_value_offset;
    std::size_t type_offset;  // in the output record
    bool in_place;
};

int client_value(cu_iconv_t *cvt, bool in_sd, std::uint32_t t, std::uint8_t *out,
                 const std::uint8_t *in, bool in_place, Area &a);

// The area is shared by the whole run, so floor carries over and the pieces must lie in the order
// of their records. done has the same meaning as in free_run.
int client_run(cu_iconv_t *cvt, bool in_sd, std::uint32_t fixed, std::uint32_t count, const Run &r,
               Area &a, std::uint32_t &done) {
    for (done = 0; done < count; ++done) {
        std::uint8_t *orec = r.out + done * r.out_stride;
        std::uint32_t t = fixed ? fixed : load32(orec + r.type_offset);
        int rc = client_value(cvt, in_sd, t, orec + r.out_value_offset,
                              r.in + done * r.in_stride + r.in_value_offset, r.in_place, a);
        if (rc != 0) return rc;
    }
    return 0;
}

// Builds the elements of structured data or an array in place; a failure
// releases what the elements built so far allocated.
int client_container(cu_iconv_t *cvt, std::uint32_t t, std::uint8_t *p, std::uint32_t len) {
    std::uint32_t n = 0, head = 0;
    if (int rc = take_head(t, p, len, n, head); rc != 0) return rc;
    bool sd = t == PV_SD_PTR;
    std::uint32_t elem = sd ? 0 : cu_dtc_base_types_1[t];
    if (!sd && !pointer_type(elem)) return 0;  // numbers stay as they are
    Elements e = elements_of(t);
    // Each slot turns from anchor into pointer where it stands, so the message itself is changed
    // and its anchors are gone afterwards; the same bytes cannot be converted a second time.
    Run r{p + 8, e.stride, e.value_offset, p + 8, e.stride, e.value_offset, 0, true};
    // Nested anchors count from the container's start, not the message's. With two structured data
    // elements head is 40, so in a container at message offset 64 the first piece can start at
    // message offset 104 at the earliest.
    Area inner{p, len, head};
    std::uint32_t done = 0;
    int rc = client_run(cvt, sd, elem, n, r, inner, done);
    if (rc != 0) {
        // Only the first done slots hold converted values; the failing one and those after it
        // still hold anchors, which must not be taken for addresses. A nested container that fails
        // has already released its own elements.
        std::uint32_t freed = 0;
        free_run(sd, elem, done, p + 8, e.stride, e.value_offset, 0, range_of(p, len), freed);
    }
    return rc;
}

std::size_t record_alignment(std::uint32_t t) {
    switch (t) {
        case PV_CHAR_PTR:
            return 1;
        case PV_BINARY_PTR:
            return alignof(pv_binary_t);
        case PV_RSRC_HANDLE_PTR:
            return alignof(pv_resource_handle_t);
        case PV_SBS_PTR:
            return alignof(pv_sbs_t);
        case PV_SD_PTR:
            return alignof(pv_structured_data_t);
        default:
            return alignof(pv_array_t);
    }
}

// Without a converter the result is the message's own text; with one it is a separate string,
// which free_value later tells apart by its address. The NUL must lie within len and is counted in
// in_len: abc is passed as 4 bytes.
int client_string(cu_iconv_t *cvt, std::uint8_t *p, std::uint32_t len, void *&ptr) {
    const void *nul = std::memchr(p, 0, len);
    if (nul == nullptr) return 5;
    ptr = p;
    if (cvt == nullptr) return 0;
    std::size_t in_len = static_cast<std::size_t>(static_cast<const std::uint8_t *>(nul) - p) + 1;
    char *res = nullptr;
    std::size_t res_len = 0;
    int rc = cu_iconv_str_1(cvt, 1, reinterpret_cast<char *>(p), &in_len, &res, &res_len);
    if (rc == 15) return 6;
    if (rc == 19) return 8;
    if (rc != 0) return 9;
    ptr = res;
    return 0;
}

// Converts one value. Plain values are copied; for others the anchor is checked, the piece is
// validated by type and a pointer to it is stored in out. Codes shared with the packed form: 1
// unknown type, 4 type not allowed in structured data, 2 absent, 5 bad bounds or length, 6 no
// memory, 8 and 9 failed conversion.
int client_value(cu_iconv_t *cvt, bool in_sd, std::uint32_t t, std::uint8_t *out,
                 const std::uint8_t *in, bool in_place, Area &a) {
    if (!valid_type(t)) return in_sd ? 4 : 1;
    if (!pointer_type(t)) {
        if (t == PV_NONE && in_sd) return 4;
        if (!in_place) std::memmove(out, in, sizeof(pv_value_t));
        return 0;
    }
    std::uint32_t off = 0, len = 0;
    if (int rc = take_anchor(in, a, off, len); rc != 0) return rc;
    std::uint8_t *p = a.base + off;
    // The client reads everything but a string through a pointer of its
    // record type: the piece must lie on that record's boundary (pieces
    // start on 8-byte boundaries as writers lay them out).
    if (reinterpret_cast<std::uintptr_t>(p) % record_alignment(t) != 0) return 5;
    void *ptr = p;
    int rc = 0;
    switch (t) {
        case PV_CHAR_PTR:
            rc = client_string(cvt, p, len, ptr);
            break;
        case PV_BINARY_PTR:
            rc = check_binary(p, len);
            break;
        case PV_RSRC_HANDLE_PTR:
            rc = len < sizeof(pv_resource_handle_t) ? 5 : 0;
            break;
        case PV_SBS_PTR:
            rc = in_sd ? 4 : check_sbs(p, len);
            break;
        default:
            // Structured data refuses structured data and arrays of it as elements, which keeps it
            // from nesting directly within itself.
            rc = in_sd && refused_in_sd(t) ? 4 : client_container(cvt, t, p, len);
            break;
    }
    if (rc != 0) return rc;
    // out may be the very slot that held the anchor, so it is overwritten only after everything
    // has succeeded.
    store_ptr(out, ptr);
    // A piece at 40 of length 12 moves floor to 52: a next piece at 48 gets 5, while one at 56
    // passes the floor test.
    a.floor = off + len;
    return 0;
}

// --- the packed form ---

constexpr int kTooSmall = -1;  // the block is too small: try the maximum multiplier

// One pass over a value: sizing (blk null) adds up need; building writes at
// pos in the block.
struct Pack {
    cu_iconv_t *cvt;
    std::uint64_t mult;
    std::uint8_t *blk;
    std::uint64_t size;
    std::uint64_t pos;
    std::uint64_t need;

    bool sizing() const { return blk == nullptr; }
    std::uint64_t room() const { return size - pos; }
};

int pack_copy(Pack &pk, const void *src, std::uint64_t n) {
    // Both passes round in the same way, so their sizes agree and the next item starts on an
    // 8-byte boundary; 13 bytes take 16.
    std::uint64_t r = round8(n);
    if (pk.sizing()) {
        pk.need += r;
        return 0;
    }
    if (r > pk.room()) return kTooSmall;
    std::memcpy(pk.blk + pk.pos, src, n);
    pk.pos += r;
    return 0;
}

int pack_string(Pack &pk, const std::uint8_t *p, std::size_t slen) {
    if (pk.sizing()) {
        // Reserves mult bytes per input byte plus one for the NUL: a five-byte string takes 8 with
        // a multiplier of 1 and 24 with 4. With a converter this is an estimate, so the building
        // pass can still find the block too small.
        pk.need += round8(slen * pk.mult + 1);
        return 0;
    }
    std::uint64_t room = pk.room();
    if (room == 0) return kTooSmall;
    std::size_t written;
    if (pk.cvt != nullptr) {
        std::size_t in_len = slen + 1;
        char *out = reinterpret_cast<char *>(pk.blk + pk.pos);
        std::size_t out_len = room;
        int rc =
            cu_iconv_str_1(pk.cvt, 0, reinterpret_cast<const char *>(p), &in_len, &out, &out_len);
        if (rc == 19) return 8;
        if (rc == 20) return kTooSmall;
        if (rc != 0) return 9;
        written = out_len;
    } else {
        written = slen + 1;
        if (written > room) return kTooSmall;
        std::memcpy(pk.blk + pk.pos, p, written);
    }
    if (round8(written) > room) return kTooSmall;
    pk.pos += round8(written);
    return 0;
}

int pack_value(Pack &pk, bool in_sd, std::uint32_t t, std::uint8_t *out, const std::uint8_t *in,
               Area &a);

int pack_container(Pack &pk, std::uint32_t t, const std::uint8_t *p, std::uint32_t len) {
    std::uint32_t n = 0, head = 0;
    if (int rc = take_head(t, p, len, n, head); rc != 0) return rc;
    bool sd = t == PV_SD_PTR;
    std::uint32_t elem = sd ? 0 : cu_dtc_base_types_1[t];
    std::uint8_t *q = nullptr;  // the copy's head
    if (pk.sizing()) {
        pk.need += head;
    } else {
        if (head > pk.room()) return kTooSmall;
        q = pk.blk + pk.pos;
        store32(q, n);  // the block is zeroed: pads stay 0
        if (!sd && !pointer_type(elem)) std::memcpy(q + 8, p + 8, head - 8);
        // Moved past the slots before the elements are visited, so that their pieces are laid down
        // behind the slots.
        pk.pos += head;
    }
    if (!sd && !pointer_type(elem)) return 0;
    Elements e = elements_of(t);
    Area inner{const_cast<std::uint8_t *>(p), len, head};
    for (std::uint32_t i = 0; i < n; ++i) {
        std::size_t at = 8 + i * e.stride;
        std::uint32_t et = sd ? load32(p + at) : elem;
        std::uint8_t *slot = nullptr;
        if (q != nullptr) {
            if (sd) store32(q + at, et);
            slot = q + at + e.value_offset;
        }
        int rc = pack_value(pk, sd, et, slot, p + at + e.value_offset, inner);
        if (rc != 0) return rc;
    }
    return 0;
}

// Makes the same checks as client_value, except that a piece may have any alignment, since it is
// copied to an 8-byte boundary in the block. out is null while sizing.
int pack_value(Pack &pk, bool in_sd, std::uint32_t t, std::uint8_t *out, const std::uint8_t *in,
               Area &a) {
    if (!valid_type(t)) return in_sd ? 4 : 1;
    if (!pointer_type(t)) {
        if (t == PV_NONE && in_sd) return 4;
        if (out != nullptr) std::memmove(out, in, sizeof(pv_value_t));
        return 0;
    }
    std::uint32_t off = 0, len = 0;
    if (int rc = take_anchor(in, a, off, len); rc != 0) return rc;
    const std::uint8_t *p = a.base + off;
    std::uint64_t start = pk.pos;
    int rc = 0;
    switch (t) {
        case PV_CHAR_PTR: {
            const void *nul = std::memchr(p, 0, len);
            if (nul == nullptr) return 5;
            rc = pack_string(pk, p,
                             static_cast<std::size_t>(static_cast<const std::uint8_t *>(nul) - p));
            break;
        }
        case PV_BINARY_PTR:
            rc = check_binary(p, len);
            if (rc == 0) rc = pack_copy(pk, p, std::uint64_t{load32(p)} + 4);
            break;
        case PV_RSRC_HANDLE_PTR:
            rc = len < sizeof(pv_resource_handle_t)
                     ? 5
                     : pack_copy(pk, p, sizeof(pv_resource_handle_t));
            break;
        case PV_SBS_PTR:
            rc = in_sd ? 4 : check_sbs(p, len);
            if (rc == 0) rc = pack_copy(pk, p, std::uint64_t{load32(p)} + 4);
            break;
        default:
            rc = in_sd && refused_in_sd(t) ? 4 : pack_container(pk, t, p, len);
            break;
    }
    if (rc != 0) return rc;
    if (out != nullptr) store_ptr(out, pk.blk + start);
    a.floor = off + len;
    return 0;
}

// Types whose indirect data holds no pointers: their block can move freely.
bool flat_type(std::uint32_t t) {
    return t != PV_SD_PTR && !(array_type(t) && pointer_type(cu_dtc_base_types_1[t]));
}

// Works on a copy of area, so each build starts with floor at 0 as the sizing pass did. The slot
// is scratch: the value begins at the block's first byte, so the caller stores blk itself.
int pack_build(cu_iconv_t *cvt, std::uint64_t mult, bool in_sd, std::uint32_t t,
               const std::uint8_t *in, const Area &area, std::uint8_t *blk, std::uint64_t size,
               std::uint64_t &used) {
    Pack pk{cvt, mult, blk, size, 0, 0};
    Area a = area;
    std::uint8_t slot[sizeof(pv_value_t)];
    int rc = pack_value(pk, in_sd, t, slot, in, a);
    used = pk.pos;
    return rc;
}

// Sizes the value, allocates one zeroed block and builds into it. All indirect data ends up in
// that block, so one free releases it. The message is only read and can be converted again.
int packed_value(cu_iconv_t *cvt, bool in_sd, std::uint32_t t, std::uint8_t *out,
                 const std::uint8_t *in, const void *data_base, std::uint32_t data_size) {
    if (!valid_type(t)) return in_sd ? 4 : 1;
    if (!pointer_type(t)) {
        if (t == PV_NONE && in_sd) return 4;
        std::memmove(out, in, sizeof(pv_value_t));
        return 0;
    }
    const Area area{static_cast<std::uint8_t *>(const_cast<void *>(data_base)), data_size, 0};
    std::uint64_t mult = 1, max_mult = 1;
    if (cvt != nullptr) {
        mult = cvt->cui_nominal_multiplier ? cvt->cui_nominal_multiplier : 1;
        max_mult = cvt->cui_maximum_multiplier ? cvt->cui_maximum_multiplier : 1;
    }
    for (;;) {
        Pack sizer{cvt, mult, nullptr, 0, 0, 0};
        Area a = area;
        // The sizing pass also makes the structural checks, so malformed input is refused before
        // anything is allocated.
        if (int rc = pack_value(sizer, in_sd, t, nullptr, in, a); rc != 0) return rc;
        std::uint64_t need = sizer.need;
        auto *blk = static_cast<std::uint8_t *>(mem_calloc(need));
        if (blk == nullptr) return 6;
        std::uint64_t used;
        int rc = pack_build(cvt, mult, in_sd, t, in, area, blk, need, used);
        if (rc == kTooSmall) {
            std::free(blk);
            // There are two rounds at most: the nominal multiplier, then the maximum, after which
            // a block that is still too small gives 9.
            if (mult >= max_mult) return 9;
            mult = max_mult;
            continue;
        }
        if (rc != 0) {
            std::free(blk);
            return rc;
        }
        bool flat = flat_type(t);
        // Flat blocks give back any slack. Others do so only for more than a sixteenth plus 8
        // bytes, because a move means a rebuild: with need 1600 the limit is 108, so 100 spare
        // bytes are kept and 200 are given back.
        if (used < need && (flat || need - used > need / 16 + 8)) {
            // Kept as a number, since the old pointer may not be used once realloc has released
            // the block.
            auto old = reinterpret_cast<std::uintptr_t>(blk);
            auto *nb = static_cast<std::uint8_t *>(mem_realloc(blk, used));
            if (nb == nullptr) {
                std::free(blk);
                return 6;
            }
            blk = nb;
            if (!flat && reinterpret_cast<std::uintptr_t>(nb) != old) {
                // The pointers inside still lead to the old place: build the
                // value again into a block of just the size it needs.
                std::free(nb);
                blk = static_cast<std::uint8_t *>(mem_calloc(used));
                if (blk == nullptr) return 6;
                std::uint64_t again;
                rc = pack_build(cvt, mult, in_sd, t, in, area, blk, used, again);
                if (rc != 0) {
                    std::free(blk);
                    return rc == kTooSmall ? 9 : rc;
                }
            }
        }
        store_ptr(out, blk);
        return 0;
    }
}

}  // namespace
}  // namespace pv::pmsg

using namespace pv::pmsg;

extern "C" {

int pv_pmsg_build_conv_client_values_1(cu_iconv_t *converter, int in_sd, pv_data_type_t data_type,
                                       pv_uint32_t count, void *out_base, size_t out_stride,
                                       size_t out_value_offset, const void *in_base,
                                       size_t in_stride, size_t in_value_offset, size_t type_offset,
                                       void *data_base, pv_pmsg_len_t data_size,
                                       pv_uint32_t *done) {
    bool in_place =
        out_base == in_base && out_stride == in_stride && out_value_offset == in_value_offset;
    Run r{static_cast<std::uint8_t *>(out_base),
          out_stride,
          out_value_offset,
          static_cast<const std::uint8_t *>(in_base),
          in_stride,
          in_value_offset,
          type_offset,
          in_place};
    Area a{static_cast<std::uint8_t *>(data_base), data_size, 0};
    std::uint32_t n = 0;
    // On failure the n records before the failing one are built and own whatever they allocated;
    // pv_pmsg_free_client_values_1 with that count releases them.
    int rc = client_run(converter, in_sd != 0, data_type, count, r, a, n);
    *done = n;
    return rc;
}

int pv_pmsg_build_conv_client_value_1(cu_iconv_t *converter, int in_sd, pv_data_type_t data_type,
                                      pv_value_t *out, const pv_pmsg_value_t *in, void *data_base,
                                      pv_pmsg_len_t data_size) {
    Area a{static_cast<std::uint8_t *>(data_base), data_size, 0};
    return client_value(converter, in_sd != 0, data_type, reinterpret_cast<std::uint8_t *>(out),
                        reinterpret_cast<const std::uint8_t *>(in),
                        static_cast<const void *>(out) == static_cast<const void *>(in), a);
}

int pv_pmsg_build_conv_client_sd_1(cu_iconv_t *converter, pv_structured_data_t **sd,
                                   const pv_pmsg_value_t *in, void *data_base,
                                   pv_pmsg_len_t data_size) {
    // An absent value is a success with a null result here, while client_value would return 2.
    // Only the offset is tested: length 0 with another offset still gives 2.
    if (load32(in) == kAbsent) {
        *sd = nullptr;
        return 0;
    }
    // A scratch slot keeps *sd unchanged on failure and leaves the caller's anchor as it was,
    // though the structured data's own slots are converted inside the message.
    std::uint8_t slot[sizeof(pv_value_t)];
    Area a{static_cast<std::uint8_t *>(data_base), data_size, 0};
    int rc = client_value(converter, false, PV_SD_PTR, slot,
                          reinterpret_cast<const std::uint8_t *>(in), false, a);
    if (rc == 0) *sd = static_cast<pv_structured_data_t *>(load_ptr(slot));
    return rc;
}

int pv_pmsg_client_values_built_conv_without_alloc_1(cu_iconv_t *converter) {
    return pv_pmsg_value_compat && pv_pmsg_binary_compat && pv_pmsg_sbs_compat &&
                   pv_pmsg_sd_compat && pv_pmsg_array_compat && converter == nullptr
               ? 1
               : 0;
}

int pv_pmsg_free_client_values_1(int in_sd, pv_data_type_t data_type, pv_uint32_t count, void *base,
                                 size_t stride, size_t value_offset, size_t type_offset,
                                 const void *data_base, pv_pmsg_len_t data_size,
                                 pv_uint32_t *done) {
    std::uint32_t n = 0;
    int rc = free_run(in_sd != 0, data_type, count, static_cast<std::uint8_t *>(base), stride,
                      value_offset, type_offset, range_of(data_base, data_size), n);
    *done = n;
    return rc;
}

int pv_pmsg_free_client_value_1(int in_sd, pv_data_type_t data_type, pv_value_t *value,
                                const void *data_base, pv_pmsg_len_t data_size) {
    return free_value(in_sd != 0, data_type, reinterpret_cast<std::uint8_t *>(value),
                      range_of(data_base, data_size));
}

int pv_pmsg_free_client_sd_1(pv_structured_data_t **sd, const void *data_base,
                             pv_pmsg_len_t data_size) {
    if (*sd == nullptr) return 0;
    // free_value works on a slot, so the pointer is wrapped in one. *sd becomes null on success
    // even when the structured data lies in the message and its own block was not freed.
    std::uint8_t slot[sizeof(pv_value_t)];
    store_ptr(slot, *sd);
    int rc = free_value(false, PV_SD_PTR, slot, range_of(data_base, data_size));
    if (rc == 0) *sd = nullptr;
    return rc;
}

int pv_pmsg_build_conv_packed_client_value_1(cu_iconv_t *converter, int in_sd,
                                             pv_data_type_t data_type, pv_value_t *out,
                                             const pv_pmsg_value_t *in, const void *data_base,
                                             pv_pmsg_len_t data_size) {
    return packed_value(converter, in_sd != 0, data_type, reinterpret_cast<std::uint8_t *>(out),
                        reinterpret_cast<const std::uint8_t *>(in), data_base, data_size);
}

int pv_pmsg_build_conv_packed_client_sd_1(cu_iconv_t *converter, pv_structured_data_t **sd,
                                          const pv_pmsg_value_t *in, const void *data_base,
                                          pv_pmsg_len_t data_size) {
    // Same rule as in the ordinary form: an absent value gives null and 0, with no block
    // allocated.
    if (load32(in) == kAbsent) {
        *sd = nullptr;
        return 0;
    }
    std::uint8_t slot[sizeof(pv_value_t)];
    int rc = packed_value(converter, false, PV_SD_PTR, slot,
                          reinterpret_cast<const std::uint8_t *>(in), data_base, data_size);
    if (rc == 0) *sd = static_cast<pv_structured_data_t *>(load_ptr(slot));
    return rc;
}

}  // extern "C"
