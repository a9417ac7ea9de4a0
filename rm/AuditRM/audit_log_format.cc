// Sizes, encoding and checks of record bodies.
#include "audit_log_format.h"

namespace {

constexpr uint32_t kHandleSize = sizeof(pv_resource_handle_t);

// Rounds up to a multiple of 4, so 5 gives 8 and 8 stays 8; an item that starts aligned therefore
// leaves the next one aligned too.
uint64_t pad4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

bool isArray(uint32_t type) { return type >= PV_INT32_ARRAY && type <= PV_RSRC_HANDLE_PTR_ARRAY; }

// Element type of a number array.
pv_data_type_t elementType(pv_data_type_t type) {
    // Relies on the array types standing in the same order as their element types, a fixed
    // distance apart: 13 maps to 2, 14 to 3.
    return static_cast<pv_data_type_t>(type - PV_INT32_ARRAY + PV_INT32);
}

// A null string counts as the empty one: one NUL, padded to 4 bytes. "abcd" needs 5 and takes 8.
uint64_t stringSize(const char *s) { return pad4((s ? strlen(s) : 0) + 1); }
uint64_t binarySize(const pv_binary_t *b) { return pad4(4 + uint64_t{b ? b->length : 0}); }

}  // namespace

// The bytes are summed as unsigned, so 0xFF adds 255 whether or not plain char is signed.
uint32_t auditChecksum(const char *body, uint32_t length) {
    uint32_t sum = 0;
    const auto *p = reinterpret_cast<const unsigned char *>(body);
    for (uint32_t i = 0; i < length; ++i) sum += p[i];
    return sum;
}

bool auditFieldTypeOk(uint32_t type) {
    return (type >= PV_INT32 && type <= PV_RSRC_HANDLE_PTR) ||
           (type >= PV_INT32_ARRAY && type <= PV_RSRC_HANDLE_PTR_ARRAY);
}

// The range takes in the number arrays as well, since they too live in the variable data area and
// leave only an offset in the slot.
bool auditIsPointerType(uint32_t type) { return type >= PV_CHAR_PTR && type <= PV_SD_PTR_ARRAY; }

// Must agree with the layout auditPutItem writes, which zeroes exactly this many bytes. A null
// array counts as one without elements and takes just its 8-byte head.
uint64_t auditItemSize(pv_data_type_t type, pv_value_t value) {
    const pv_array_t *a = isArray(type) ? value.ptr_array : nullptr;
    uint32_t count = a ? a->element_count : 0;
    uint64_t size = 8 + uint64_t{8} * count;
    switch (type) {
        case PV_CHAR_PTR:
            return stringSize(value.ptr_char);
        case PV_BINARY_PTR:
            return binarySize(value.ptr_binary);
        case PV_RSRC_HANDLE_PTR:
            return kHandleSize;
        case PV_CHAR_PTR_ARRAY:
            for (uint32_t i = 0; i < count; ++i) {
                const char *s = a->elements[i].ptr_char;
                // Strings in an array are packed without padding between them; only the total is
                // rounded. "ab" and "c" take 8 + 16 + 3 + 2 = 29 bytes, padded to 32.
                size += (s ? strlen(s) : 0) + 1;
            }
            return pad4(size);
        case PV_BINARY_PTR_ARRAY:
            for (uint32_t i = 0; i < count; ++i) size += binarySize(a->elements[i].ptr_binary);
            return pad4(size);
        case PV_RSRC_HANDLE_PTR_ARRAY:
            return pad4(size + uint64_t{kHandleSize} * count);
        default:
            return isArray(type) ? pad4(size) : 0;
    }
}

void auditPutSlot(char *slot, pv_data_type_t type, pv_value_t value, uint32_t itemOffset) {
    // The checksum covers whole slots, so the bytes a 4-byte value leaves over must have a fixed
    // content.
    memset(slot, 0, kAuditSlot);
    switch (type) {
        case PV_INT32:
        case PV_UINT32:
        case PV_FLOAT32:
            memcpy(slot, &value, 4);
            break;
        case PV_INT64:
        case PV_UINT64:
        case PV_FLOAT64:
            memcpy(slot, &value, 8);
            break;
        default:
            if (auditIsPointerType(type)) store32(slot, itemOffset);
            break;
    }
}

void auditPutItem(char *item, pv_data_type_t type, pv_value_t value) {
    size_t size = static_cast<size_t>(auditItemSize(type, value));
    // The zeros serve as string terminators, padding, the second half of the array head and the
    // empty form of null values, so the code below copies only what is present.
    memset(item, 0, size);
    const pv_array_t *a = isArray(type) ? value.ptr_array : nullptr;
    uint32_t count = a ? a->element_count : 0;
    switch (type) {
        case PV_CHAR_PTR:
            if (value.ptr_char) memcpy(item, value.ptr_char, strlen(value.ptr_char));
            return;
        case PV_BINARY_PTR:
            if (value.ptr_binary) {
                store32(item, value.ptr_binary->length);
                memcpy(item + 4, value.ptr_binary->data, value.ptr_binary->length);
            }
            return;
        case PV_RSRC_HANDLE_PTR:
            if (value.ptr_rsrc_handle) memcpy(item, value.ptr_rsrc_handle, kHandleSize);
            return;
        default:
            break;
    }
    if (!isArray(type)) return;
    store32(item, count);
    // With "ab" and "c", the entries hold 24 and 27: the data starts after the head and two
    // entries, and the first string takes 3 bytes with its NUL.
    uint32_t at = 8 + 8 * count;  // where the next element's data goes, from the head
    for (uint32_t i = 0; i < count; ++i) {
        char *entry = item + 8 + 8 * i;
        pv_value_t e = a->elements[i];
        switch (type) {
            case PV_CHAR_PTR_ARRAY: {
                uint32_t n = e.ptr_char ? static_cast<uint32_t>(strlen(e.ptr_char)) : 0;
                store32(entry, at);
                if (n) memcpy(item + at, e.ptr_char, n);
                at += n + 1;
                break;
            }
            case PV_BINARY_PTR_ARRAY:
                store32(entry, at);
                if (e.ptr_binary) {
                    store32(item + at, e.ptr_binary->length);
                    memcpy(item + at + 4, e.ptr_binary->data, e.ptr_binary->length);
                }
                at += binarySize(e.ptr_binary);
                break;
            case PV_RSRC_HANDLE_PTR_ARRAY:
                store32(entry, at);
                if (e.ptr_rsrc_handle) memcpy(item + at, e.ptr_rsrc_handle, kHandleSize);
                at += kHandleSize;
                break;
            default:
                // Only number elements get here, and they fit in the entry itself, so no item
                // offset is needed.
                auditPutSlot(entry, elementType(type), e, 0);
                break;
        }
    }
}

namespace {

// A NUL-terminated string starting at from, ending before end.
bool stringOk(const char *map, uint64_t from, uint64_t end) {
    // Also keeps end - from below from wrapping around.
    if (from >= end) return false;
    return memchr(map + from, 0, end - from) != nullptr;
}

// Here at, begin and end are file offsets. The first test ensures at < end, so the later end - at
// subtractions cannot wrap.
bool itemOk(const char *map, uint64_t at, uint64_t begin, uint64_t end, uint32_t type) {
    if (at < begin || at >= end || at % 4 != 0) return false;
    switch (type) {
        case PV_CHAR_PTR:
            return stringOk(map, at, end);
        case PV_BINARY_PTR:
            return end - at >= 4 && load32(map + at) <= end - at - 4;
        case PV_RSRC_HANDLE_PTR:
            return end - at >= kHandleSize;
        default:
            break;
    }
    if (!isArray(type) || end - at < 8) return false;
    uint64_t count = load32(map + at);
    // Computed in 64 bits, so a huge stored count cannot wrap to a small offset and pass the next
    // test.
    uint64_t data = at + 8 + 8 * count;  // the first byte after the entries
    if (data > end) return false;
    // Number arrays keep their values in the entries, which were just found to fit.
    if (type < PV_CHAR_PTR_ARRAY) return true;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t e = at + load32(map + at + 8 + 8 * i);
        // An element may not point back into the head or the entries, nor past the body.
        if (e < data || e >= end) return false;
        // Strings are exempt from the alignment test because they are packed; binaries and handles
        // must start on a multiple of 4.
        bool ok = type == PV_CHAR_PTR_ARRAY ? stringOk(map, e, end)
                  : type == PV_BINARY_PTR_ARRAY
                      ? e % 4 == 0 && end - e >= 4 && load32(map + e) <= end - e - 4
                      : e % 4 == 0 && end - e >= kHandleSize;
        if (!ok) return false;
    }
    return true;
}

}  // namespace

bool auditBodyOk(const char *map, uint32_t bodyAt, uint32_t length,
                 const std::vector<pv_data_type_t> &types) {
    uint64_t slots = kAuditFixedBody + uint64_t{kAuditSlot} * types.size();
    // Must come before the loop, which reads the slots: with two template fields the body needs at
    // least 40 + 16 = 56 bytes.
    if (length < slots) return false;
    uint64_t begin = bodyAt + slots, end = uint64_t{bodyAt} + length;
    for (size_t i = 0; i < types.size(); ++i) {
        // A scalar slot holds no offset to follow, so its content is not checked.
        if (!auditIsPointerType(types[i])) continue;
        uint32_t at = load32(map + bodyAt + kAuditFixedBody + kAuditSlot * i);
        if (!itemOk(map, at, begin, end, types[i])) return false;
    }
    return true;
}
