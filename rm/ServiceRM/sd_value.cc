// Conversion between system values and SValue trees.
#include "sd_value.h"

#include <pv/rmf.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {}  // namespace

// Converts the system's typed values into SValue trees and back, so that callers can compare and
// edit them without tracking pointers. fromPv copies a value recursively; toPv first measures the
// tree with blockSize, then lets writeBlock lay it out in a single allocation that freePv
// releases. Those two functions must agree on every size, since the writer does no bounds check of
// its own. isPointerType decides throughout whether a value sits in the cell itself or behind a
// pointer that may be null.
bool isPointerType(pv_data_type_t type) {
    return (type >= PV_CHAR_PTR && type <= PV_SD_PTR) ||
           (type >= PV_INT32_ARRAY && type <= PV_SD_PTR_ARRAY);
}

pv_data_type_t elementType(pv_data_type_t arrayType) {
    if (arrayType < PV_INT32_ARRAY || arrayType > PV_SD_PTR_ARRAY) return PV_UNKNOWN;
    // Relies on the array types being numbered in the same order as their element types, so
    // PV_INT32_ARRAY maps to PV_INT32 and PV_SD_PTR_ARRAY to PV_SD_PTR.
    return static_cast<pv_data_type_t>(arrayType - PV_INT32_ARRAY + PV_INT32);
}

SValue SValue::text(const std::string &s) {
    SValue v;
    v.type = PV_CHAR_PTR;
    v.present = true;
    v.str = s;
    return v;
}
// A typed null string. It does not compare equal to text(""), which is present.
SValue SValue::absentText() {
    SValue v;
    v.type = PV_CHAR_PTR;
    return v;
}
SValue SValue::uint32(pv_uint32_t n) {
    SValue v;
    v.type = PV_UINT32;
    v.present = true;
    v.num = n;
    return v;
}
SValue SValue::int32(pv_int32_t n) {
    SValue v;
    v.type = PV_INT32;
    v.present = true;
    // Goes through the unsigned 32-bit type, so -1 is kept as 0xffffffff without sign extension,
    // the same bits fromPv stores for it.
    v.num = static_cast<pv_uint32_t>(n);
    return v;
}
SValue SValue::handle(const pv_resource_handle_t &h) {
    SValue v;
    v.type = PV_RSRC_HANDLE_PTR;
    v.present = true;
    v.rh = h;
    return v;
}
SValue SValue::sd(std::vector<SValue> fields) {
    SValue v;
    v.type = PV_SD_PTR;
    v.present = true;
    v.items = std::move(fields);
    return v;
}
SValue SValue::array(pv_data_type_t type, std::vector<SValue> elements) {
    SValue v;
    v.type = type;
    v.present = true;
    v.items = std::move(elements);
    return v;
}

bool SValue::operator==(const SValue &o) const {
    if (type != o.type || present != o.present) return false;
    // Scalars are compared by their bits, floating-point values included.
    if (!isPointerType(type)) return num == o.num;
    // Two nulls of one type are equal whatever their other members hold.
    if (!present) return true;
    switch (type) {
        case PV_CHAR_PTR:
            return str == o.str;
        case PV_BINARY_PTR:
            return bin == o.bin;
        case PV_RSRC_HANDLE_PTR:
            return std::memcmp(&rh, &o.rh, sizeof rh) == 0;
        default:
            return items == o.items;
    }
}

SValue fromPv(pv_data_type_t type, const pv_value_t &value) {
    SValue v;
    v.type = type;
    if (!isPointerType(type)) {
        v.present = true;
        // Only the 64-bit types use the whole cell; for the others the remaining bytes may be
        // unset and must not get into num.
        v.num = (type == PV_INT64 || type == PV_UINT64 || type == PV_FLOAT64) ? value.val_uint64
                                                                              : value.val_uint32;
        return v;
    }
    // The pointer members share the cell's storage, so testing one of them covers each pointer
    // type.
    if (value.ptr_char == nullptr) return v;
    v.present = true;
    switch (type) {
        case PV_CHAR_PTR:
            v.str = value.ptr_char;
            break;
        case PV_BINARY_PTR:
            v.bin.assign(value.ptr_binary->data, value.ptr_binary->data + value.ptr_binary->length);
            break;
        case PV_RSRC_HANDLE_PTR:
            v.rh = *value.ptr_rsrc_handle;
            break;
        case PV_SD_PTR:
            for (pv_uint32_t i = 0; i < value.ptr_sd->element_count; ++i)
                v.items.push_back(
                    fromPv(value.ptr_sd->elements[i].data_type, value.ptr_sd->elements[i].value));
            break;
        default: {
            // Array elements carry no type of their own, unlike structured data fields, so it is
            // derived from the array's type.
            pv_data_type_t et = elementType(type);
            for (pv_uint32_t i = 0; i < value.ptr_array->element_count; ++i) {
                SValue e = fromPv(et, value.ptr_array->elements[i]);
                // Scalars of arrays are 32-bit cells for the 32-bit types.
                v.items.push_back(std::move(e));
            }
            break;
        }
    }
    return v;
}

namespace {

// Rounds up to a multiple of 8: 6 becomes 8, 8 stays 8 and 9 becomes 16.
size_t round8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

// Bytes of a present pointer value with everything it points to, each
// part on an 8-byte boundary.
size_t blockSize(const SValue &v) {
    switch (v.type) {
        case PV_CHAR_PTR:
            return round8(v.str.size() + 1);
        case PV_BINARY_PTR:
            return round8(4 + v.bin.size());
        case PV_RSRC_HANDLE_PTR:
            return round8(sizeof(pv_resource_handle_t));
        default:
            break;
    }
    // An 8-byte header holds the count, then come 16 bytes per field (type and cell) or 8 per
    // array element; an empty list still reserves one slot. Structured data with a number and the
    // text "OS" takes 8 + 2 * 16 = 40 bytes plus 8 for the string, 48 in all.
    size_t n = round8(8 + (v.type == PV_SD_PTR ? 16 : 8) * (v.items.empty() ? 1 : v.items.size()));
    for (const SValue &e : v.items)
        if (isPointerType(e.type) && e.present) n += blockSize(e);
    return n;
}

// Writes v at *cursor and returns where; an empty array stays a present,
// empty array (the registry takes no null array inside structured data).
void *writeBlock(const SValue &v, unsigned char **cursor) {
    unsigned char *at = *cursor;
    switch (v.type) {
        case PV_CHAR_PTR:
            std::memcpy(at, v.str.c_str(), v.str.size() + 1);
            *cursor += round8(v.str.size() + 1);
            return at;
        case PV_BINARY_PTR: {
            pv_uint32_t length = static_cast<pv_uint32_t>(v.bin.size());
            std::memcpy(at, &length, 4);
            // The data pointer of an empty vector may be null, which memcpy must not be given even
            // for zero bytes.
            if (!v.bin.empty()) std::memcpy(at + 4, v.bin.data(), v.bin.size());
            *cursor += round8(4 + v.bin.size());
            return at;
        }
        case PV_RSRC_HANDLE_PTR:
            std::memcpy(at, &v.rh, sizeof v.rh);
            *cursor += round8(sizeof v.rh);
            return at;
        default:
            break;
    }
    bool sd = v.type == PV_SD_PTR;
    size_t slot = sd ? 16 : 8;
    *cursor += round8(8 + slot * (v.items.empty() ? 1 : v.items.size()));
    pv_uint32_t count = static_cast<pv_uint32_t>(v.items.size());
    std::memcpy(at, &count, 4);
    for (size_t i = 0; i < v.items.size(); ++i) {
        const SValue &e = v.items[i];
        // Starts as zero, so an absent pointer element is written as null.
        pv_value_t cell{};
        if (!isPointerType(e.type))
            cell.val_uint64 = e.num;
        else if (e.present)
            cell.ptr_char = static_cast<char *>(writeBlock(e, cursor));
        unsigned char *to = at + 8 + slot * i;
        if (sd) {
            std::memcpy(to, &e.type, 4);
            to += 8;
        }
        std::memcpy(to, &cell, 8);
    }
    return at;
}

}  // namespace

pv_value_t toPv(const SValue &value) {
    pv_value_t out{};
    if (!isPointerType(value.type)) {
        out.val_uint64 = value.num;
        return out;
    }
    if (!value.present) return out;
    // Zeroed memory keeps the padding and the unused slot of an empty list defined.
    auto *block = static_cast<unsigned char *>(std::calloc(1, blockSize(value)));
    if (block == nullptr) throw CNoMemoryV1();
    unsigned char *cursor = block;
    out.ptr_char = static_cast<char *>(writeBlock(value, &cursor));
    return out;
}

void freePv(pv_data_type_t type, pv_value_t *value) {
    if (value == nullptr || !isPointerType(type)) return;
    // One free is enough, because nested parts lie in the same block. The pointer is then cleared,
    // so a second call does no harm.
    std::free(value->ptr_char);
    value->ptr_char = nullptr;
}
