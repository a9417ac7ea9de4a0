// Value helpers of table data: stored values to client values, freeing,
// ordering and the printed forms of the dump.
#include <pv/SRTableDat.h>
#include <pv/cu_rsrc.h>
#include <pv/pmsg_value.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

namespace {

// Protocol codes reach callers with the bits 0xFFFFF000 set.
[[noreturn]] void throwProtocol(int code) {
    // The OR runs on unsigned values and the cast turns the result negative: code 5 becomes
    // 0xFFFFF005, which callers see as -4091.
    throw SRException(static_cast<int>(0xFFFFF000u | static_cast<uint32_t>(code)));
}

// PV_SBS_PTR and unknown types have no client form here; they are reported
// with SR_COL_TYPE_ERROR rather than ending the process.
bool convertible(uint32_t t) { return t >= PV_INT32 && t <= PV_SD_PTR_ARRAY && t != PV_SBS_PTR; }

// Indexed by type minus PV_INT32, so the entries must keep the numeric order of the types. The
// nullptr holds the place of PV_SBS_PTR; removing it would shift the array names by one.
const char *const kTypeNames[] = {"PV_INT32",
                                  "PV_UINT32",
                                  "PV_INT64",
                                  "PV_UINT64",
                                  "PV_FLOAT32",
                                  "PV_FLOAT64",
                                  "PV_CHAR_PTR",
                                  "PV_BINARY_PTR",
                                  "PV_RSRC_HANDLE_PTR",
                                  "PV_SD_PTR",
                                  nullptr,
                                  "PV_INT32_ARRAY",
                                  "PV_UINT32_ARRAY",
                                  "PV_INT64_ARRAY",
                                  "PV_UINT64_ARRAY",
                                  "PV_FLOAT32_ARRAY",
                                  "PV_FLOAT64_ARRAY",
                                  "PV_CHAR_PTR_ARRAY",
                                  "PV_BINARY_PTR_ARRAY",
                                  "PV_RSRC_HANDLE_PTR_ARRAY",
                                  "PV_SD_PTR_ARRAY"};

template <typename T>
int order(T l, T r) {
    return l < r ? -1 : (l > r ? 1 : 0);
}

}  // namespace

// Fills out from either of two kinds of source. With fromClient 0, a variable value is the stored
// bytes, whose length sits in the 4 bytes before them; otherwise source is the client pointer
// itself. Variable results are released with FreeField.
void SRTableDat::SetFieldValue(pv_data_type_t type, pv_value_t *out, const void *source,
                               cu_iconv_t *converter, uint8_t fromClient) {
    if (!convertible(type)) throw SRException(SR_COL_TYPE_ERROR);
    if (!IsVariableType(type)) {
        // Fixed types take the full 8 bytes whatever their width, so source must have 8 readable
        // bytes even for PV_INT32.
        std::memcpy(out, source, 8);
        return;
    }
    if (!fromClient) {
        uint32_t length;
        std::memcpy(&length, static_cast<const uint8_t *>(source) - 4, 4);
        // Stored entries are packed; the converter reads records in place,
        // so a value off an 8-byte boundary is read from an aligned copy.
        std::unique_ptr<uint64_t[]> aligned;
        // Length / 8 + 1 words cover any remainder and avoid an empty array: 12 bytes get 2 words,
        // 0 bytes get 1. The array is declared outside this block because the converter still
        // reads from it below.
        if (reinterpret_cast<uintptr_t>(source) % alignof(uint64_t) != 0) {
            aligned.reset(new uint64_t[length / 8 + 1]);
            source = std::memcpy(aligned.get(), source, length);
        }
        pv_pmsg_value_t anchor;
        // The value is the whole buffer handed over, so the anchor starts at 0 and spans length.
        anchor.val_anchor.offset = 0;
        anchor.val_anchor.length = length;
        int rc = pv_pmsg_build_conv_packed_client_value_1(converter, 0, type, out, &anchor, source,
                                                          length);
        if (rc != 0) throwProtocol(rc);
        return;
    }
    // A deep copy of a client value through its protocol form.
    pv_value_t in;
    // Copies the pointer, not what it points to: in becomes a client value that refers to the
    // caller's data.
    std::memcpy(&in, &source, sizeof source);
    pv_pmsg_len_t size = 0;
    int rc = pv_pmsg_size_conv_protocol_value_1(1, 0, type, &in, &size);
    if (rc != 0) throwProtocol(rc);
    // malloc(0) may return null, which the next line would take for a lack of memory.
    void *buffer = std::malloc(size ? size : 1);
    if (!buffer) throw SRException(SR_CANNOT_MALLOC);
    pv_pmsg_value_t slot;
    pv_pmsg_off_t at = 0;
    rc = pv_pmsg_build_conv_protocol_value_1(nullptr, 0, type, &in, &slot, buffer, size, &at);
    if (rc == 0)
        rc = pv_pmsg_build_conv_packed_client_value_1(nullptr, 0, type, out, &slot, buffer, size);
    // Freed before rc is tested, so a failure of either build step releases the buffer too.
    std::free(buffer);
    if (rc != 0) throwProtocol(rc);
}

// The pointer is cleared after the free, so a second call on the same value does nothing. Fixed
// types and PV_SBS_PTR are left as they are. Any pointer type goes through ptr_char, and nothing
// nested is walked.
void SRTableDat::FreeField(pv_data_type_t type, pv_value_t &value) {
    if (IsVariableType(type) && type != PV_SBS_PTR) {
        std::free(value.ptr_char);
        value.ptr_char = nullptr;
    }
}

// Frees the pv_value_t as well, so it must be a malloc block of its own and not an element of an
// array.
void SRTableDat::FreeField(pv_data_type_t type, pv_value_t *value) {
    if (!value) return;
    FreeField(type, *value);
    std::free(value);
}

// Negative, zero or positive as l sorts before, with or after r. Pointer types are dereferenced
// without a null test. A type without a case here gives -1 whichever side comes first, so even a
// value and itself do not compare equal.
int SRTableDat::CompareFields(const pv_value_t &l, const pv_value_t &r, pv_data_type_t type) {
    switch (type) {
        case PV_INT32:
            return order(l.val_int32, r.val_int32);
        case PV_UINT32:
            return order(l.val_uint32, r.val_uint32);
        case PV_INT64:
            return order(l.val_int64, r.val_int64);
        case PV_UINT64:
            return order(l.val_uint64, r.val_uint64);
        case PV_FLOAT32:
            return order(l.val_float32, r.val_float32);
        case PV_FLOAT64:
            return order(l.val_float64, r.val_float64);
        case PV_CHAR_PTR:
            return std::strcmp(l.ptr_char, r.ptr_char);
        case PV_BINARY_PTR: {
            uint32_t a = l.ptr_binary->length, b = r.ptr_binary->length;
            // Length decides before content, so a shorter binary comes first whatever its bytes:
            // lengths 3 and 5 give -2.
            if (a != b) return static_cast<int>(a - b);
            for (uint32_t i = 0; i < a; ++i)
                if (l.ptr_binary->data[i] != r.ptr_binary->data[i])
                    return l.ptr_binary->data[i] < r.ptr_binary->data[i] ? -1 : 1;
            return 0;
        }
        case PV_RSRC_HANDLE_PTR:
            return cu_rsrc_hndl_cmp_1(l.ptr_rsrc_handle, r.ptr_rsrc_handle);
        default:
            return -1;
    }
}

// An unsupported type yields text instead of an exception, so a listing of definition fields can
// go on past it. PV_SBS_PTR must be caught here, since its table entry is null.
SRString SRTableDat::ColumnTypeAsString(pv_data_type_t type) {
    uint32_t t = type;
    if (t < PV_INT32 || t > PV_SD_PTR_ARRAY || t == PV_SBS_PTR) return "PV_UNKNOWN";
    return kTypeNames[t - PV_INT32];
}

SRString SRTableDat::ColumnQualifierAsString(sr_qualifier_t qualifier) {
    switch (qualifier) {
        case SR_STANDARD:
            return "SR_STANDARD";
        case SR_SYSTEM:
            return "SR_SYSTEM";
        case SR_PRIMARY_KEY:
            return "SR_PRIMARY_KEY";
        default:
            return "UNKNOWN";
    }
}

// Takes a pointer into stored data, not a client value: variable types read their length from the
// 4 bytes before source. An unsupported type throws before anything is printed.
void SRTableDat::DumpFieldValue(std::ostream &out, pv_data_type_t type, const void *source) {
    if (!convertible(type)) throw SRException(SR_COL_TYPE_ERROR);
    pv_value_t v{};
    // Copied rather than read through a cast pointer, so source needs no alignment.
    if (!IsVariableType(type)) std::memcpy(&v, source, 8);
    switch (type) {
        case PV_INT32:
            out << v.val_int32;
            break;
        case PV_UINT32:
            out << v.val_uint32;
            break;
        case PV_INT64:
            out << v.val_int64;
            break;
        case PV_UINT64:
            out << v.val_uint64;
            break;
        case PV_FLOAT32:
            out << static_cast<double>(v.val_float32);
            break;
        case PV_FLOAT64:
            out << v.val_float64;
            break;
        case PV_CHAR_PTR: {
            // The entry's length bounds the text even without its zero byte.
            uint32_t length;
            std::memcpy(&length, static_cast<const uint8_t *>(source) - 4, 4);
            const char *text = static_cast<const char *>(source);
            // For "abc" stored with its zero byte the length is 4 and strnlen gives 3, so the zero
            // is not printed.
            out.write(text, static_cast<std::streamsize>(strnlen(text, length)));
            break;
        }
        default: {
            uint32_t length;
            std::memcpy(&length, static_cast<const uint8_t *>(source) - 4, 4);
            out << "length(" << length << ") data:" << std::endl;
            SRMap::DumpStorage(source, length, 16);
            break;
        }
    }
    out.flush();
}

// A null definition still ends the line, because the caller has already printed a label on it.
void SRTableDat::DumpAggregateInfo(std::ostream &out, const sr_sd_def_t *definition) {
    if (!definition) {
        out << std::endl;
        return;
    }
    out << definition->number_of_fields << std::endl;
    for (uint32_t i = 0; i < definition->number_of_fields; ++i)
        out << "    Field(" << i << "): type(" << ColumnTypeAsString(definition->fields[i].type)
            << ") name(" << definition->fields[i].name << ")" << std::endl;
}
