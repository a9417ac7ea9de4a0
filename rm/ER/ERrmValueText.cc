/*
 * Turns a typed value into text allocated with malloc. ERrmPvValueToString chooses the form by
 * type: a scalar is formatted directly, a top-level string is copied without quotes, and
 * structured data is joined from one appendElement piece per element, with a matching list of type
 * numbers. Text grows in a std::string and is copied out at the end.
 */
#include "ERrmValueText.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void appendf(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string &out, const char *format, ...) {
    va_list args, again;
    va_start(args, format);
    // The first vsnprintf uses up args, so the second pass needs its own copy.
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n > 0) {
        size_t at = out.size();
        // Makes room for the terminator vsnprintf writes, which the second resize drops. For "%u"
        // with 42, n is 2: the string grows by 3 and then shrinks by 1.
        out.resize(at + static_cast<size_t>(n) + 1);
        std::vsnprintf(&out[at], static_cast<size_t>(n) + 1, format, again);
        out.resize(at + static_cast<size_t>(n));
    }
    va_end(again);
}

char *copyOf(const std::string &s) { return strdup(s.c_str()); }

// A scalar inside structured data; strings are quoted there. A null
// string is written as an empty one rather than followed.
void appendScalar(std::string &out, pv_data_type_t type, const pv_value_t &v) {
    switch (type) {
        case PV_INT32:
            appendf(out, "%d", v.val_int32);
            break;
        case PV_UINT32:
            appendf(out, "%u", v.val_uint32);
            break;
        case PV_INT64:
            appendf(out, "%lld", static_cast<long long>(v.val_int64));
            break;
        case PV_UINT64:
            appendf(out, "%llu", static_cast<unsigned long long>(v.val_uint64));
            break;
        case PV_FLOAT32:
            // "%f" writes six decimals, so 1.5 becomes 1.500000.
            appendf(out, "%f", static_cast<double>(v.val_float32));
            break;
        case PV_FLOAT64:
            appendf(out, "%lf", v.val_float64);
            break;
        case PV_CHAR_PTR:
            out += '"';
            if (v.ptr_char) out += v.ptr_char;
            out += '"';
            break;
        default:
            break;
    }
}

// The scalar type of the arrays that have an element text; PV_UNKNOWN for
// the others.
pv_data_type_t arrayItemType(pv_data_type_t type) {
    switch (type) {
        case PV_INT32_ARRAY:
            return PV_INT32;
        case PV_UINT32_ARRAY:
            return PV_UINT32;
        case PV_INT64_ARRAY:
            return PV_INT64;
        case PV_UINT64_ARRAY:
            return PV_UINT64;
        case PV_FLOAT32_ARRAY:
            return PV_FLOAT32;
        case PV_FLOAT64_ARRAY:
            return PV_FLOAT64;
        case PV_CHAR_PTR_ARRAY:
            return PV_CHAR_PTR;
        default:
            return PV_UNKNOWN;
    }
}

// Appends one element's text; false for the types that add nothing.
bool appendElement(std::string &out, const pv_structured_data_element_t &e) {
    switch (e.data_type) {
        case PV_UNKNOWN:
            // Succeeds with nothing appended, so the caller still writes a separator and a type
            // number for this element.
            return true;
        case PV_INT32:
        case PV_UINT32:
        case PV_INT64:
        case PV_UINT64:
        case PV_FLOAT32:
        case PV_FLOAT64:
        case PV_CHAR_PTR:
            appendScalar(out, e.data_type, e.value);
            return true;
        case PV_RSRC_HANDLE_PTR: {
            // A null handle is written as five zero words, keeping the shape of the text.
            pv_resource_handle_t zero{};
            const pv_resource_handle_t *h =
                e.value.ptr_rsrc_handle ? e.value.ptr_rsrc_handle : &zero;
            appendf(out, "0x%08x 0x%08x 0x%08x 0x%08x 0x%08x", h->header, h->id.id1, h->id.id2,
                    h->id.id3, h->id.id4);
            return true;
        }
        default:
            break;
    }
    pv_data_type_t item = arrayItemType(e.data_type);
    if (item == PV_UNKNOWN) return false;
    out += '{';
    // A null array gives the same {} as an empty one.
    if (const pv_array_t *a = e.value.ptr_array) {
        for (pv_uint32_t i = 0; i < a->element_count; ++i) {
            if (i) out += ',';
            appendScalar(out, item, a->elements[i]);
        }
    }
    out += '}';
    return true;
}

}  // namespace

void ERrmPvValueToString(pv_data_type_t type, const pv_value_t *value, char **sdTypes,
                         char **text) {
    *sdTypes = nullptr;
    *text = nullptr;
    std::string out;
    switch (type) {
        case PV_INT32:
        case PV_UINT32:
        case PV_INT64:
        case PV_UINT64:
        case PV_FLOAT32:
        case PV_FLOAT64:
            appendScalar(out, type, *value);
            break;
        case PV_CHAR_PTR:
            // A null string leaves out empty, so the caller gets an empty text, not a null one.
            if (value->ptr_char) out = value->ptr_char;
            break;
        case PV_SD_PTR: {
            std::string types;
            const pv_structured_data_t *sd = value->ptr_sd;
            pv_uint32_t count = sd ? sd->element_count : 0;
            for (pv_uint32_t i = 0; i < count; ++i) {
                // The introducer belongs to the element's position: an element
                // without text still takes its place.
                std::string piece;
                if (!appendElement(piece, sd->elements[i])) continue;
                // An int32 5, a PV_UNKNOWN element and the string ab give [5,,"ab"] once the
                // closing bracket is added.
                out += i == 0 ? '[' : ',';
                out += piece;
                // The type list is built in the same pass, so it covers exactly the elements that
                // were written: '=' precedes the number of element 0 and a comma each later one.
                types += i == 0 ? '=' : ',';
                appendf(types, "%u", static_cast<unsigned>(sd->elements[i].data_type));
            }
            out += ']';
            *sdTypes = copyOf(types);
            break;
        }
        default:
            // Arrays and resource handles have a text only inside structured data; at the top
            // level they leave here with both outputs null, which tells them apart from an empty
            // string.
            return;
    }
    *text = copyOf(out);
}
