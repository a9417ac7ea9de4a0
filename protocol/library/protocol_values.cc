// Protocol values from client values: sizing and building.
#include <pv/cu_iconv.h>
#include <pv/pmsg_value.h>

#include <cstdint>
#include <cstring>

#include "bytes.h"

namespace pv::pmsg {
namespace {

// Sizing and building walk client values in the same way: a run goes through records, each value
// passes check_value, and structured data and arrays start a nested run over their elements.
// Sizing adds up in 64 bits and compares with this limit, so that a sum too large for a 32-bit
// length is refused instead of wrapping. Building tracks its position in an Area and writes a
// value's anchor once its indirect data is complete.
constexpr std::uint64_t kMaxLen = 0xFFFFFFFFu;

// Where a run of client value records lies.
struct Records {
    const std::uint8_t *base;
    std::size_t stride;
    std::size_t value_offset;
    // Read only when a run has no fixed type, that is when the type passed is 0.
    std::size_t type_offset;

    // Copies the cell bytewise, so the caller's stride and offsets need not keep it aligned.
    pv_value_t value(std::uint32_t i) const {
        pv_value_t v;
        std::memcpy(&v, base + i * stride + value_offset, sizeof v);
        return v;
    }
    std::uint32_t type(std::uint32_t i) const { return load32(base + i * stride + type_offset); }
};

// The elements of client structured data and arrays as records.
Records sd_records(const pv_structured_data_t *sd) {
    return {reinterpret_cast<const std::uint8_t *>(sd) + offsetof(pv_structured_data_t, elements),
            sizeof(pv_structured_data_element_t), offsetof(pv_structured_data_element_t, value),
            offsetof(pv_structured_data_element_t, data_type)};
}
// The elements are bare values; the type offset of 0 is a filler, as array runs pass their element
// type as the fixed one.
Records array_records(const pv_array_t *a) {
    return {reinterpret_cast<const std::uint8_t *>(a) + offsetof(pv_array_t, elements),
            sizeof(pv_value_t), 0, 0};
}

// The checks that sizing and building make before a value's data.
int check_value(bool in_sd, std::uint32_t t, const pv_value_t &v) {
    // Must come first: the later tests, and the callers' lookup in the base type table, rely on a
    // valid type.
    if (!valid_type(t)) return in_sd ? 4 : 1;
    if (t == PV_NONE) return in_sd ? 4 : 0;
    if (!pointer_type(t)) return 0;
    // Comes before the length test, which follows the pointer, and before the refusal inside
    // structured data: a null PV_SD_PTR element gives 2, not 4.
    if (v.ptr_char == nullptr) return 2;
    if (t == PV_SBS_PTR && v.ptr_sbs->length < 0) return 3;
    if (in_sd && refused_in_sd(t)) return 4;
    return 0;
}

// Declared ahead because size_run and size_value call each other for nested data.
int size_value(std::uint64_t mult, bool in_sd, std::uint32_t t, const pv_value_t &v,
               std::uint64_t &size);

// Adds to total, which may already hold a container's head and slots. When a value fails, done is
// its index and nothing of that value has been added.
int size_run(std::uint64_t mult, bool in_sd, std::uint32_t fixed, std::uint32_t count,
             const Records &r, std::uint64_t &total, std::uint32_t &done) {
    for (done = 0; done < count; ++done) {
        std::uint64_t size = 0;
        int rc = size_value(mult, in_sd, fixed ? fixed : r.type(done), r.value(done), size);
        if (rc != 0) return rc;
        // No data area of 32-bit size could hold more.
        if (total + size > kMaxLen) return 5;
        total += size;
    }
    return 0;
}

int size_value(std::uint64_t mult, bool in_sd, std::uint32_t t, const pv_value_t &v,
               std::uint64_t &size) {
    size = 0;
    // Also the exit for values that live entirely in their slot: code 0 with size 0.
    if (int rc = check_value(in_sd, t, v); rc != 0 || !pointer_type(t)) return rc;
    std::uint32_t done = 0;
    switch (t) {
        case PV_CHAR_PTR:
            // The room reserved for conversion: "abc" with a multiplier of 3 takes 3 * 3 + 1 = 10,
            // rounded to 16.
            size = round8(std::strlen(v.ptr_char) * mult + 1);
            break;
        case PV_BINARY_PTR:
            // The 4 is the length word in front of the data: 5 bytes of data take 9, rounded to
            // 16.
            size = round8(std::uint64_t{v.ptr_binary->length} + 4);
            break;
        case PV_RSRC_HANDLE_PTR:
            // Building copies sizeof(pv_resource_handle_t) rounded up to 8; this number has to
            // cover that for a sized area to suffice.
            size = 24;
            break;
        case PV_SBS_PTR:
            // check_value has refused negative lengths, which this conversion would turn into huge
            // ones.
            size = round8(std::uint64_t(v.ptr_sbs->length) + 4);
            break;
        case PV_SD_PTR:
            // An 8-byte head and 16 bytes per element, so 3 elements take 56. The nested run then
            // adds the elements' own data to the same size.
            size = 8 + 16 * std::uint64_t{v.ptr_sd->element_count};
            if (size > kMaxLen) return 5;
            return size_run(mult, true, 0, v.ptr_sd->element_count, sd_records(v.ptr_sd), size,
                            done);
        default: {  // arrays
            std::uint32_t elem = cu_dtc_base_types_1[t];
            size = 8 + 8 * std::uint64_t{v.ptr_array->element_count};
            if (size > kMaxLen) return 5;
            // Elements that are not pointers lie in the 8-byte slots already counted: 3 integers
            // take 8 + 24 = 32.
            if (!pointer_type(elem)) return 0;
            // in_sd is false even for an array inside structured data, since the elements are
            // judged as array elements.
            return size_run(mult, false, elem, v.ptr_array->element_count,
                            array_records(v.ptr_array), size, done);
        }
    }
    return size > kMaxLen ? 5 : 0;
}

// Where indirect data goes: anchors count from base; the area ends size
// bytes after it; off is where the next piece goes.
struct Area {
    std::uint8_t *base;
    std::uint32_t size = 0;
    std::uint32_t off = 0;

    // Cannot wrap as long as off <= size: the entry points refuse a larger starting offset, and
    // off moves only past pieces that fit.
    std::uint32_t room() const { return size - off; }
    std::uint8_t *at() const { return base + off; }
};

// Where a run of protocol slots is written.
struct Slots {
    std::uint8_t *base;
    std::size_t stride;
    std::size_t value_offset;

    std::uint8_t *slot(std::uint32_t i) const { return base + i * stride + value_offset; }
};

void write_anchor(std::uint8_t *slot, std::uint32_t off, std::uint32_t len) {
    store32(slot, off);
    store32(slot + 4, len);
}

// Declared ahead for the recursion through build_container and build_run.
int build_value(cu_iconv_t *cvt, bool in_sd, std::uint32_t t, const pv_value_t &v,
                std::uint8_t *slot, Area &area);

// The values share one area, each starting where the last one's data ended. A failing value does
// not move area.off, so it stays behind the last complete one, and done is the index of the
// failing one.
int build_run(cu_iconv_t *cvt, bool in_sd, std::uint32_t fixed, std::uint32_t count,
              const Records &r, const Slots &out, Area &area, std::uint32_t &done) {
    for (done = 0; done < count; ++done) {
        int rc = build_value(cvt, in_sd, fixed ? fixed : r.type(done), r.value(done),
                             out.slot(done), area);
        if (rc != 0) return rc;
    }
    return 0;
}

// Copies bytes that need no conversion and pads them to a multiple of 8.
int copy_piece(const void *src, std::uint64_t len, Area &area, std::uint64_t &used) {
    // The padded size is what must fit, as the padding is written too: 9 bytes need 16, of which 7
    // are zeros. The sum is 64 bits wide, so a length near the 32-bit limit does not wrap.
    used = round8(len);
    if (used > area.room()) return 5;
    std::memcpy(area.at(), src, len);
    std::memset(area.at() + len, 0, used - len);
    return 0;
}

int build_string(cu_iconv_t *cvt, const char *s, Area &area, std::uint64_t &used) {
    std::uint32_t room = area.room();
    // The NUL alone needs a byte; a null output would ask the converter to
    // allocate.
    if (room == 0) return 5;
    std::size_t written;
    if (cvt != nullptr) {
        std::size_t in_len = 0;
        char *out = reinterpret_cast<char *>(area.at());
        // Passes the room in and comes back as the number of bytes written.
        std::size_t out_len = room;
        int rc = cu_iconv_str_1(cvt, 0, s, &in_len, &out, &out_len);
        if (rc == 19) return 8;
        if (rc == 20) return 5;
        if (rc != 0) return 9;
        written = out_len;
    } else {
        written = std::strlen(s) + 1;
        if (written > room) return 5;
        std::memcpy(area.at(), s, written);
    }
    used = round8(written);
    // The string may fit where its padding does not: 10 bytes in a room of 12 would be padded to
    // 16. This must be known before the memset.
    if (used > room) return 5;
    std::memset(area.at() + written, 0, used - written);
    return 0;
}

// Structured data and arrays: the head and the element slots, then the
// elements' own data behind them, anchors counting from the head.
int build_container(cu_iconv_t *cvt, std::uint32_t t, const pv_value_t &v, Area &area,
                    std::uint64_t &used) {
    bool sd = t == PV_SD_PTR;
    std::uint32_t n = sd ? v.ptr_sd->element_count : v.ptr_array->element_count;
    // Computed in 64 bits, since the element count alone can fill 32.
    std::uint64_t head = 8 + (sd ? 16 : 8) * std::uint64_t{n};
    if (head > area.room()) return 5;
    std::uint8_t *p = area.at();
    // Clears the spare words as well, so nothing the area held before travels with the message.
    std::memset(p, 0, head);
    store32(p, n);
    // The nested area begins at the head, so element anchors do not depend on where the container
    // lies. With two structured data elements the head is 40, and the first piece of nested data
    // gets offset 40.
    Area inner{p, area.room(), static_cast<std::uint32_t>(head)};
    std::uint32_t done = 0;
    int rc;
    if (sd) {
        Records r = sd_records(v.ptr_sd);
        // The types go in first because build_run fills only the value slots, 8 bytes into each
        // 16-byte element.
        for (std::uint32_t i = 0; i < n; ++i) store32(p + 8 + 16 * std::uint64_t{i}, r.type(i));
        rc = build_run(cvt, true, 0, n, r, {p + 8, 16, 8}, inner, done);
    } else {
        rc = build_run(cvt, false, cu_dtc_base_types_1[t], n, array_records(v.ptr_array),
                       {p + 8, 8, 0}, inner, done);
    }
    // Covers head, slots and nested data. It stays a multiple of 8 because the head and the pieces
    // are; on failure the caller ignores it.
    used = inner.off;
    return rc;
}

int build_value(cu_iconv_t *cvt, bool in_sd, std::uint32_t t, const pv_value_t &v,
                std::uint8_t *slot, Area &area) {
    if (int rc = check_value(in_sd, t, v); rc != 0) return rc;
    if (!pointer_type(t)) {
        // Only the number itself goes on the wire, never what the client
        // left in the rest of the cell.
        std::uint64_t bits = 0;
        // The 4 bytes land in the first half of the slot and the rest stays zero; PV_NONE gives a
        // slot of zeros.
        if (number32_type(t))
            std::memcpy(&bits, &v, 4);
        else if (t != PV_NONE)
            std::memcpy(&bits, &v, 8);
        store64(slot, bits);
        return 0;
    }
    std::uint64_t used = 0;
    int rc;
    switch (t) {
        case PV_CHAR_PTR:
            rc = build_string(cvt, v.ptr_char, area, used);
            break;
        case PV_BINARY_PTR:
            // The client's length word and data are copied in one go, which relies on both layouts
            // placing the data at the same offset.
            rc = copy_piece(v.ptr_binary, std::uint64_t{v.ptr_binary->length} + 4, area, used);
            break;
        case PV_RSRC_HANDLE_PTR:
            rc = copy_piece(v.ptr_rsrc_handle, sizeof(pv_resource_handle_t), area, used);
            break;
        case PV_SBS_PTR:
            rc = copy_piece(v.ptr_sbs, std::uint64_t(v.ptr_sbs->length) + 4, area, used);
            break;
        default:
            rc = build_container(cvt, t, v, area, used);
            break;
    }
    if (rc != 0) return rc;
    // Written last, because the length is known only now. It fits 32 bits, as used never exceeds
    // the room that was left.
    write_anchor(slot, area.off, static_cast<std::uint32_t>(used));
    area.off += static_cast<std::uint32_t>(used);
    return 0;
}

// A multiplier of 0 would reserve one byte for a string of any length, so it counts as 1.
std::uint64_t multiplier(pv_uint16_t m) { return m == 0 ? 1 : m; }

}  // namespace
}  // namespace pv::pmsg

using namespace pv::pmsg;

extern "C" {

// The compat flags are worked out from the two sets of types, so a layout that drifts apart turns
// its flag to 0.
const int pv_pmsg_value_compat = sizeof(pv_value_t) == sizeof(pv_pmsg_value_t);
const int pv_pmsg_binary_compat = offsetof(pv_binary_t, data) == offsetof(pv_pmsg_binary_t, data);
const int pv_pmsg_sbs_compat = offsetof(pv_sbs_t, field1) == offsetof(pv_pmsg_sbs_t, field1) &&
                               sizeof(pv_sbs_field_t) == sizeof(pv_pmsg_sbs_field_t);
const int pv_pmsg_sd_compat =
    offsetof(pv_structured_data_t, elements) == offsetof(pv_pmsg_sd_t, elements) &&
    sizeof(pv_structured_data_element_t) == sizeof(pv_pmsg_sd_elem_t) &&
    offsetof(pv_structured_data_element_t, value) == offsetof(pv_pmsg_sd_elem_t, value);
const int pv_pmsg_array_compat =
    offsetof(pv_array_t, elements) == offsetof(pv_pmsg_array_t, elements);

int pv_pmsg_size_conv_protocol_values_1(pv_uint16_t multiplier, int in_sd, pv_data_type_t data_type,
                                        pv_uint32_t count, const void *base, size_t stride,
                                        size_t value_offset, size_t type_offset,
                                        pv_pmsg_len_t *total, pv_uint32_t *done) {
    std::uint64_t sum = 0;
    std::uint32_t n = 0;
    Records r{static_cast<const std::uint8_t *>(base), stride, value_offset, type_offset};
    // The function is named in full because the parameter multiplier hides it. The sum never
    // passes 32 bits, since size_run refuses a value before adding it, so the narrowing below
    // loses nothing.
    int rc = size_run(pv::pmsg::multiplier(multiplier), in_sd != 0, data_type, count, r, sum, n);
    *total = static_cast<pv_pmsg_len_t>(sum);
    *done = n;
    return rc;
}

int pv_pmsg_size_conv_protocol_value_1(pv_uint16_t multiplier, int in_sd, pv_data_type_t data_type,
                                       const pv_value_t *value, pv_pmsg_len_t *size) {
    std::uint64_t s = 0;
    // On failure the size is reported as 0, whereas the array call above keeps the total of the
    // values before the failing one.
    int rc = size_value(pv::pmsg::multiplier(multiplier), in_sd != 0, data_type, *value, s);
    *size = rc == 0 ? static_cast<pv_pmsg_len_t>(s) : 0;
    return rc;
}

int pv_pmsg_size_conv_protocol_sd_1(pv_uint16_t multiplier, const pv_structured_data_t *sd,
                                    pv_pmsg_len_t *size) {
    if (sd == nullptr) {
        *size = 0;
        return 0;
    }
    pv_value_t v;
    // The cast only fits the pointer into the union; sizing does not write through it.
    v.ptr_sd = const_cast<pv_structured_data_t *>(sd);
    return pv_pmsg_size_conv_protocol_value_1(multiplier, 0, PV_SD_PTR, &v, size);
}

int pv_pmsg_build_conv_protocol_values_1(cu_iconv_t *converter, int in_sd, pv_data_type_t data_type,
                                         pv_uint32_t count, const void *base, size_t stride,
                                         size_t value_offset, size_t type_offset, void *out_base,
                                         size_t out_stride, size_t out_value_offset,
                                         void *data_base, pv_pmsg_len_t data_size,
                                         pv_pmsg_off_t *data_offset, pv_uint32_t *done) {
    // An offset equal to the size is accepted: values without indirect data can still be built
    // when the area is full or empty.
    if (*data_offset > data_size) return 9;
    Records r{static_cast<const std::uint8_t *>(base), stride, value_offset, type_offset};
    Slots out{static_cast<std::uint8_t *>(out_base), out_stride, out_value_offset};
    Area area{static_cast<std::uint8_t *>(data_base), data_size, *data_offset};
    std::uint32_t n = 0;
    // The offset and count are stored on failure too, so the caller knows how much of the area
    // holds complete values.
    int rc = build_run(converter, in_sd != 0, data_type, count, r, out, area, n);
    *data_offset = area.off;
    *done = n;
    return rc;
}

int pv_pmsg_build_conv_protocol_value_1(cu_iconv_t *converter, int in_sd, pv_data_type_t data_type,
                                        const pv_value_t *value, pv_pmsg_value_t *out,
                                        void *data_base, pv_pmsg_len_t data_size,
                                        pv_pmsg_off_t *data_offset) {
    if (*data_offset > data_size) return 9;
    Area area{static_cast<std::uint8_t *>(data_base), data_size, *data_offset};
    int rc = build_value(converter, in_sd != 0, data_type, *value,
                         reinterpret_cast<std::uint8_t *>(out), area);
    // With one value there is no partial progress to report, so on failure the offset stays as it
    // was.
    if (rc == 0) *data_offset = area.off;
    return rc;
}

int pv_pmsg_build_conv_protocol_sd_1(cu_iconv_t *converter, const pv_structured_data_t *sd,
                                     pv_pmsg_value_t *out, void *data_base, pv_pmsg_len_t data_size,
                                     pv_pmsg_off_t *data_offset) {
    // Tested before the null pointer, so a bad offset gives 9 even when nothing would be written
    // to the area.
    if (*data_offset > data_size) return 9;
    if (sd == nullptr) {
        // Takes no room in the data area, so *data_offset stays unchanged.
        write_anchor(reinterpret_cast<std::uint8_t *>(out), kAbsent, 0);
        return 0;
    }
    pv_value_t v;
    v.ptr_sd = const_cast<pv_structured_data_t *>(sd);
    return pv_pmsg_build_conv_protocol_value_1(converter, 0, PV_SD_PTR, &v, out, data_base,
                                               data_size, data_offset);
}

}  // extern "C"
