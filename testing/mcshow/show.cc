/*
 * Queries a class over one session and prints a block for each of its resources. show gathers the
 * handles and both sets of definitions first, then asks each resource for its persistent
 * attributes, whose Variety decides which dynamic ones are asked for next. answer_rows matches an
 * answer to the definitions and passes the values through format_attribute and format_value, and
 * print_block lays the rows out. Errors along the way are collected rather than ending the run, so
 * what could be read is still printed, and the first one becomes the message.
 */
#include "show.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace pv::mcshow {

namespace {

std::string printf_text(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string printf_text(const char *format, ...) {
    // Text beyond 127 characters is cut off, so this suits numbers and handles; strings of open
    // length are appended by the callers themselves.
    char buf[128];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

// A text as printed: control characters (a sensor's output, say) would
// drive the terminal or break the block's lines, so they are written as
// escapes: \n, \r, \t, and \xNN for the others.
std::string escaped(const char *text) {
    std::string s;
    for (const char *p = text; p != nullptr && *p != '\0'; ++p) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the test for below
        // 0x20. As unsigned they are copied unchanged, which keeps UTF-8 text readable.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\n')
            s += "\\n";
        else if (c == '\r')
            s += "\\r";
        else if (c == '\t')
            s += "\\t";
        else if (c < 0x20 || c == 0x7f)
            s += printf_text("\\x%02x", c);
        else
            s += static_cast<char>(c);
    }
    return s;
}

// The array itself carries no element type here, so the caller passes it. A null array prints as
// an empty pair of braces.
std::string element_list(pv_data_type_t element, const pv_array_t *a) {
    std::string s = "{";
    for (uint32_t i = 0; a != nullptr && i < a->element_count; ++i)
        s += (i ? ", " : "") + format_value(element, a->elements[i]);
    return s + "}";
}

}  // namespace

std::string format_handle(const pv_resource_handle_t &h) {
    return printf_text("0x%08" PRIx32 " 0x%08" PRIx32 " 0x%08" PRIx32 " 0x%08" PRIx32
                       " 0x%08" PRIx32,
                       h.header, h.id.id1, h.id.id2, h.id.id3, h.id.id4);
}

// The type says which member of the value is read, so a wrong type would read the wrong one. Null
// pointers are accepted: a text or handle gives an empty string, a binary gives a bare 0x, and
// structured data gives empty braces.
std::string format_value(pv_data_type_t type, const pv_value_t &v) {
    switch (type) {
        case PV_INT32:
            return std::to_string(v.val_int32);
        case PV_UINT32:
            return std::to_string(v.val_uint32);
        case PV_INT64:
            return std::to_string(v.val_int64);
        case PV_UINT64:
            return std::to_string(v.val_uint64);
        case PV_FLOAT32:
            return printf_text("%.2f", static_cast<double>(v.val_float32));
        case PV_FLOAT64:
            return printf_text("%.2f", v.val_float64);
        case PV_CHAR_PTR:
            return escaped(v.ptr_char);
        case PV_BINARY_PTR: {
            std::string s = "0x";
            for (uint32_t i = 0; v.ptr_binary != nullptr && i < v.ptr_binary->length; ++i)
                s += printf_text("%02x", v.ptr_binary->data[i]);
            return s;
        }
        case PV_RSRC_HANDLE_PTR:
            return v.ptr_rsrc_handle != nullptr ? format_handle(*v.ptr_rsrc_handle) : "";
        case PV_SD_PTR: {
            std::string s = "{";
            const pv_structured_data_t *sd = v.ptr_sd;
            // Each element carries its own type, so the elements go back through this function,
            // and nested structures or arrays print as braces within braces.
            for (uint32_t i = 0; sd != nullptr && i < sd->element_count; ++i)
                s += (i ? ", " : "") +
                     format_value(sd->elements[i].data_type, sd->elements[i].value);
            return s + "}";
        }
        case PV_SBS_PTR:
            return printf_text("(%d bytes)", v.ptr_sbs != nullptr ? v.ptr_sbs->length : 0);
        default:
            break;
    }
    // The array types form a range in the enumeration, and the table gives the element type for
    // each. Types outside that range which no case above handles print as nothing.
    if (type >= PV_INT32_ARRAY && type <= PV_SD_PTR_ARRAY)
        return element_list(cu_dtc_base_types_1[type], v.ptr_array);
    return "";
}

// At most one unit is added and the first match wins: a dynamic counter whose name starts with Pct
// gets /s, not %.
std::string format_attribute(const AttrDef &def, pv_data_type_t type, const pv_value_t &value) {
    std::string s = format_value(type, value);
    if (def.dynamic && def.variable_type == HUB_COUNTER) return s + " /s";
    if (def.name.rfind("Pct", 0) == 0) return s + " %";
    // The plain number stays in front: 16620945408 divided by 2 to the 30th is about 15.48, so the
    // note reads 15.5 GiB.
    if (def.name == "RealMemSize" && type == PV_INT64)
        return s + printf_text("  (%.1f GiB)", static_cast<double>(value.val_int64) / (1 << 30));
    // The value is taken as seconds: 345678 is 4 days of 86400 and 78 seconds over, printed as 4 d
    // 00:01:18. A negative value is left without the note, since its remainders would be negative
    // too.
    if (def.name == "UpTime" && type == PV_INT64 && value.val_int64 >= 0) {
        int64_t t = value.val_int64;
        return s + printf_text("  (%" PRId64 " d %02d:%02d:%02d)", t / 86400,
                               static_cast<int>(t % 86400 / 3600), static_cast<int>(t % 3600 / 60),
                               static_cast<int>(t % 60));
    }
    return s;
}

bool applies(const AttrDef &def, uint32_t variety) {
    // Tested before the ranges, so a quantum is refused even when its ranges hold the variety or
    // it has none.
    if (def.dynamic && def.variable_type == HUB_QUANTUM) return false;
    if (def.varieties.empty()) return true;
    // Both ends belong to the range: {1, 2} holds 1 and 2 but not 3.
    for (const auto &[first, last] : def.varieties)
        if (variety >= first && variety <= last) return true;
    return false;
}

void print_header(std::ostream &out, const std::string &class_name, size_t resources) {
    out << class_name << ": " << resources << (resources == 1 ? " resource\n" : " resources\n");
}

void print_block(std::ostream &out, const Block &b) {
    out << "\n" << b.title << "\n";
    auto rows = [&](const char *title, const std::vector<Row> &list) {
        if (list.empty()) return;
        out << "  " << title << "\n";
        for (const Row &r : list) {
            std::string name = r.name;
            // Pads the name to 22 columns so that the values line up. A name of 22 characters or
            // more gets a single space instead, so it never runs into its value.
            name.resize(std::max<size_t>(22, name.size() + 1), ' ');
            out << "    " << name << r.value << "\n";
        }
    };
    rows("Persistent attributes", b.persistent);
    rows("Dynamic attributes", b.dynamic);
}

namespace {

// The text of the calling thread's error record.
std::string last_error() {
    cu_error_t *e = nullptr;
    cu_get_error_1(&e);
    if (e == nullptr) return "unknown error";
    pv_char_t *t = nullptr;
    cu_get_errmsg_1(e, &t);
    // Copied before the message and the error record are released below.
    std::string r = t != nullptr ? t : "unknown error";
    std::free(t);
    cu_rel_error_1(e);
    return r;
}

// Turns the error inside a response into text; the number stands in when the response brings no
// message.
std::string response_error(const mc_errnum_t &e) {
    if (e.mc_error_msg != nullptr) return e.mc_error_msg;
    return "error " + std::to_string(e.mc_errnum);
}

// Keeps the first error; later ones are dropped.
struct Errors {
    std::string first;
    void add(const std::string &text) {
        if (first.empty()) first = text;
    }
};

// Serves both kinds of definition response, whose common fields have the same names. An entry with
// an error is recorded and skipped, and the rest are kept. Names and ranges are copied into the
// result, so the caller can free the response straight away.
template <class Rsp>
std::vector<AttrDef> definitions(Rsp *r, uint32_t count, bool dynamic, Errors *errors) {
    std::vector<AttrDef> defs;
    for (uint32_t i = 0; i < count; ++i) {
        if (r[i].mc_error.mc_errnum != 0) {
            errors->add(response_error(r[i].mc_error));
            continue;
        }
        AttrDef d;
        d.name = r[i].mc_program_name != nullptr ? r[i].mc_program_name : "";
        d.id = r[i].mc_attribute_id;
        d.type = r[i].mc_data_type;
        d.dynamic = dynamic;
        // Decided at compile time, because the member is read only from the dynamic response type;
        // persistent definitions keep the default.
        if constexpr (std::is_same_v<Rsp, mc_qdef_dattr_rsp_t>)
            d.variable_type = r[i].mc_variable_type;
        for (uint32_t k = 0; k < r[i].mc_variety_count; ++k)
            d.varieties.emplace_back(r[i].mc_variety_list[k].mc_first_variety,
                                     r[i].mc_variety_list[k].mc_last_variety);
        defs.push_back(d);
    }
    return defs;
}

}  // namespace

// Goes through the names rather than the answer, which gives the rows the order asked for. A name
// without a definition, or without an attribute in the answer, gives no row. The variety and name
// outputs are left untouched when the answer lacks them, so the caller sets their defaults
// beforehand.
std::vector<Row> answer_rows(const std::vector<AttrDef> &defs,
                             const std::vector<const char *> &names, const mc_query_rsp_t &r,
                             uint32_t *variety, std::string *name) {
    std::vector<Row> out;
    for (const char *n : names) {
        const AttrDef *d = nullptr;
        for (const AttrDef &x : defs)
            if (x.name == n) d = &x;
        const mc_attribute_t *a = nullptr;
        for (uint32_t i = 0; d != nullptr && a == nullptr && i < r.mc_attr_count; ++i) {
            const mc_attribute_t &x = r.mc_attrs[i];
            // A name in the answer decides alone; the id is compared only when there is no name.
            if (x.mc_at_name != nullptr ? d->name == x.mc_at_name : x.mc_at_id == d->id) a = &x;
        }
        if (a == nullptr) continue;
        // Formatted by the type the answer gives for this value, not by the one in the definition.
        out.push_back({d->name, format_attribute(*d, a->mc_at_dtype, a->mc_at_value)});
        // The type is checked before the member is read, so a Variety of another type leaves the
        // caller's default in place.
        if (variety != nullptr && d->name == "Variety" && a->mc_at_dtype == PV_UINT32)
            *variety = a->mc_at_value.val_uint32;
        if (name != nullptr && d->name == "Name" && a->mc_at_dtype == PV_CHAR_PTR &&
            a->mc_at_value.ptr_char != nullptr)
            *name = escaped(a->mc_at_value.ptr_char);
    }
    return out;
}

int show(const std::string &class_name, const char *selection, std::ostream &out,
         std::string *error) {
    Errors errors;
    mc_sess_hndl_t session = MC_NO_HANDLE;
    // The one failure that ends the run at once, as every later call needs the session.
    if (mc_start_session_1(nullptr, 0, MC_SESSION_OPTS_NONE, &session) != 0) {
        *error = last_error();
        return 1;
    }
    const char *cls = class_name.c_str();

    std::vector<pv_resource_handle_t> handles;
    mc_enumerate_rsp_t *en = nullptr;
    uint32_t en_count = 0;
    // A count beside a failed enumeration would read as an empty class.
    bool enumerated = false;
    if (mc_enumerate_resources_bp_1(session, &en, &en_count, cls, selection) != 0) {
        errors.add(last_error());
    } else {
        enumerated = true;
        for (uint32_t i = 0; i < en_count; ++i) {
            if (en[i].mc_error.mc_errnum != 0) {
                errors.add(response_error(en[i].mc_error));
                // The handles that did arrive are still gathered and shown, only without a header,
                // whose count could be too low.
                enumerated = false;
            }
            // The handles are copied out, because the response that holds them is freed after the
            // loop.
            for (uint32_t k = 0; k < en[i].mc_rsrc_handle_count; ++k)
                handles.push_back(en[i].mc_rsrc_handles[k]);
        }
        mc_free_response_1(en);
    }

    std::vector<AttrDef> pdefs, ddefs;
    mc_qdef_pattr_rsp_t *pq = nullptr;
    uint32_t pq_count = 0;
    if (mc_qdef_p_attribute_bp_1(session, &pq, &pq_count, MC_QDEF_OPTS_NODSCRP, cls, 0, nullptr,
                                 0) != 0) {
        errors.add(last_error());
    } else {
        pdefs = definitions(pq, pq_count, false, &errors);
        mc_free_response_1(pq);
    }
    mc_qdef_dattr_rsp_t *dq = nullptr;
    uint32_t dq_count = 0;
    if (mc_qdef_d_attribute_bp_1(session, &dq, &dq_count, MC_QDEF_OPTS_NODSCRP, cls, 0, nullptr,
                                 0) != 0) {
        errors.add(last_error());
    } else {
        // The true marks these definitions as dynamic, which the /s unit and the quantum test
        // depend on.
        ddefs = definitions(dq, dq_count, true, &errors);
        mc_free_response_1(dq);
    }

    if (enumerated) print_header(out, class_name, handles.size());
    std::vector<const char *> pnames;
    // The pointers lead into the strings of pdefs, so pdefs must not change while pnames is in
    // use; the same holds for dnames and ddefs below.
    for (const AttrDef &d : pdefs) pnames.push_back(d.name.c_str());
    for (pv_resource_handle_t &h : handles) {
        Block b;
        // The variety assumed when the persistent query fails or its answer has no Variety.
        uint32_t variety = 1;
        std::string name;
        mc_query_rsp_t *r = nullptr;
        if (!pnames.empty()) {
            if (mc_query_p_handle_bp_1(session, &r, h, pnames.data(),
                                       static_cast<uint32_t>(pnames.size())) != 0) {
                errors.add(last_error());
            } else {
                // An error in the response is noted, but whatever attributes came with it are
                // still turned into rows.
                if (r->mc_error.mc_errnum != 0) errors.add(response_error(r->mc_error));
                b.persistent = answer_rows(pdefs, pnames, *r, &variety, &name);
                mc_free_response_1(r);
            }
        }
        // Built anew for each resource, since resources of one class can differ in variety.
        std::vector<const char *> dnames;
        for (const AttrDef &d : ddefs)
            if (applies(d, variety)) dnames.push_back(d.name.c_str());
        if (!dnames.empty()) {
            if (mc_query_d_handle_bp_1(session, &r, h, dnames.data(),
                                       static_cast<uint32_t>(dnames.size())) != 0) {
                errors.add(last_error());
            } else {
                if (r->mc_error.mc_errnum != 0) errors.add(response_error(r->mc_error));
                b.dynamic = answer_rows(ddefs, dnames, *r, nullptr, nullptr);
                mc_free_response_1(r);
            }
        }
        // Without a Name the title is the handle alone, so a resource whose queries failed still
        // gets a block that identifies it.
        b.title = (name.empty() ? "" : name + "  ") + format_handle(h);
        print_block(out, b);
    }
    mc_end_session_1(session);
    if (errors.first.empty()) return 0;
    *error = errors.first;
    return 1;
}

}  // namespace pv::mcshow
