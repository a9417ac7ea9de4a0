/*
 * Opens a class database held in memory and checks it before its offsets are followed.
 * Database::open() tests the header, checksum and directory; entry() and body() then cut sections
 * out of the accepted range, and the read_ functions turn a section into a head plus pointers into
 * it. check_class() goes further and follows the references of a class section, relying on the
 * bounds that read_class() has tested first. The results are views into the caller's bytes, which
 * must outlive them. Faults come back as a Fault, or as false with a reason in the error string.
 */
#include <pv/cdb_reader.h>

#include <pv/cu_value.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <utility>

namespace pv::cdb {

namespace {

// 64-bit sums throughout: offsets and counts come from the file.
bool fits(uint64_t offset, uint64_t size, uint64_t limit) {
    // The first test keeps the subtraction from wrapping, and comparing against the room left
    // avoids adding offset and size. Offset 90 with size 20 and limit 100 fails, as only 10 bytes
    // are left; offset 100 with size 0 passes.
    return offset <= limit && size <= limit - offset;
}

// Returns false so that a check can set its reason and leave in one statement. A caller that wants
// no reason may pass a null error.
bool fail(std::string *error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

}  // namespace

// XORs the length, the format word, word3 and the whole words from byte 24 on. Length 96 gives (96
// - 20) / 4 = 19 words, ending at byte 100, which is length + 4. Up to three bytes left over at
// the end are not covered. Nothing is bounds-checked here: the file must hold at least
// checksum_end() bytes.
uint32_t assembled_checksum(Bytes file, uint32_t length) {
    uint32_t sum = length ^ load<uint32_t>(file.data() + offsetof(hub_cdb_header, cdb_hdr_format)) ^
                   load<uint32_t>(file.data() + offsetof(hub_cdb_header, cdb_hdr_word3));
    // Without the test, a length below 20 would wrap to a huge word count.
    uint32_t words = length >= 20 ? (length - 20) / 4 : 0;
    const uint8_t *p = file.data() + 24;
    for (uint32_t i = 0; i < words; ++i) sum ^= load<uint32_t>(p + 4 * static_cast<size_t>(i));
    return sum;
}

// Differs from the assembled sum in walking the words from byte 8 on without a gap. Length 96
// gives (96 - 4) / 4 = 23 words, which again end at byte 100. The same demand on the file size
// applies.
uint32_t fragment_checksum(Bytes file, uint32_t length) {
    uint32_t sum = length;
    uint32_t words = length >= 4 ? (length - 4) / 4 : 0;
    const uint8_t *p = file.data() + 8;
    for (uint32_t i = 0; i < words; ++i) sum ^= load<uint32_t>(p + 4 * static_cast<size_t>(i));
    return sum;
}

// Gives the byte at which the matching checksum walk stops, so open() can test it before walking.
// The word counts must stay the same as in the two functions above. The sum is 64 bits wide
// because a length near the 32-bit limit would otherwise wrap to a small number and pass.
uint64_t checksum_end(Kind kind, uint32_t length) {
    if (kind == Kind::assembled) return 24 + 4 * uint64_t(length >= 20 ? (length - 20) / 4 : 0);
    return 8 + 4 * uint64_t(length >= 4 ? (length - 4) / 4 : 0);
}

std::string version_string(const hub_cdb_header &h) {
    // Room for the longest case: three numbers of 11 characters, two commas and the ending zero
    // make 36. The words are printed as signed, so 0xFFFFFFFF appears as -1.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%d,%d,%d", static_cast<int32_t>(h.cdb_hdr_length),
                  static_cast<int32_t>(h.cdb_hdr_checksum), static_cast<int32_t>(h.cdb_hdr_word3));
    return buf;
}

const char *fault_text(Fault f) {
    switch (f) {
        case Fault::none:
            return "valid";
        case Fault::short_file:
            return "filesize is less than sizeof(hub_cdb_header).";
        case Fault::bad_format:
            return "invalid cdb_hdr_format.";
        case Fault::bad_length:
            return "cdb_hdr_length is greater than the actual file size.";
        case Fault::bad_checksum:
            return "invalid checksum.";
        case Fault::bad_directory:
            return "section directory is beyond the end of the file.";
    }
    // Reached only for a value outside the listed faults.
    return "unknown fault";
}

const char *section_name(uint32_t type) {
    switch (type) {
        case DSECT_RSRC_MGR:
            return "DSECT_RSRC_MGR";
        case DSECT_VAR_CLASS:
            return "DSECT_VAR_CLASS";
        case DSECT_CLASS:
            return "DSECT_CLASS";
        case DSECT_CMMAP:
            return "DSECT_CMMAP";
        case DSECT_CLASS_HASH:
            return "DSECT_CLASS_HASH";
    }
    return "unknown";
}

// Each test makes the next one possible: the size before the header is loaded, the end of the walk
// before the checksum is computed, the claimed length before the directory is placed. Nothing is
// written to out unless all of them pass. The Database keeps a view of the file, so the caller
// must hold the bytes for as long as it is used.
Fault Database::open(Bytes file, Kind kind, Database *out) {
    if (file.size() < sizeof(hub_cdb_header)) return Fault::short_file;
    hub_cdb_header h = load<hub_cdb_header>(file.data());
    if (h.cdb_hdr_format != HUB_CDB_FORMAT) return Fault::bad_format;
    if (h.cdb_hdr_length > file.size()) return Fault::bad_length;
    // A length word within 4 bytes of the file size can still make the checksum
    // walk end past the file; and an assembled database with a length word
    // below 80 cannot hold its own header.
    if (checksum_end(kind, h.cdb_hdr_length) > file.size()) return Fault::bad_length;
    if (kind == Kind::assembled && h.cdb_hdr_length < sizeof(hub_cdb_header))
        return Fault::bad_length;
    uint32_t sum = kind == Kind::assembled ? assembled_checksum(file, h.cdb_hdr_length)
                                           : fragment_checksum(file, h.cdb_hdr_length);
    if (sum != h.cdb_hdr_checksum) return Fault::bad_checksum;
    // Bytes behind the claimed length are cut off, so no section can reach them. The minimum
    // matters for a length close to the file size: 98 in a file of 101 bytes passes the walk test,
    // which ends at byte 100, but 98 + 4 = 102 would run past the file, so 101 is used.
    Bytes claimed = file.first(std::min<uint64_t>(uint64_t(h.cdb_hdr_length) + 4, file.size()));
    // Also turns away a fragment whose claimed bytes end before the header does, since the length
    // test against the header size above covers only the assembled kind.
    if (!fits(sizeof(hub_cdb_header), uint64_t(h.cdb_hdr_entries) * sizeof(hub_cdb_dir_entry),
              claimed.size()))
        return Fault::bad_directory;
    out->file_ = claimed;
    out->header_ = h;
    return Fault::none;
}

// Does not test i, which must be below entry_count(); open() has shown that the directory up to
// that count lies within the file.
hub_cdb_dir_entry Database::entry(uint32_t i) const {
    return load<hub_cdb_dir_entry>(file_.data() + sizeof(hub_cdb_header) +
                                   size_t(i) * sizeof(hub_cdb_dir_entry));
}

// The offset and length of an entry are first tested here, not in open(), so the result must be
// looked at for each section. On false, out is left as it was.
bool Database::body(uint32_t i, Bytes *out) const {
    hub_cdb_dir_entry e = entry(i);
    if (!fits(e.offset, e.length, file_.size())) return false;
    *out = file_.subspan(e.offset, e.length);
    return true;
}

// Checks the sections one by one and stops at the first bad one. Types outside the range are
// passed over, and nothing compares one section with another. The reason is put behind its place,
// as in "section 3 (DSECT_CLASS): shorter than its head".
bool Database::check_sections(std::string *error) const {
    for (uint32_t i = 0; i < entry_count(); ++i) {
        hub_cdb_dir_entry e = entry(i);
        if (e.type < DSECT_RSRC_MGR || e.type > DSECT_CMMAP) continue;
        Bytes b;
        std::string why;
        bool ok = body(i, &b);
        if (!ok) {
            why = "the body lies outside the file";
        } else if (e.type == DSECT_RSRC_MGR) {
            RsrcMgrSection s;
            ok = read_rsrc_mgr(b, &s, &why);
        } else if (e.type == DSECT_VAR_CLASS) {
            VarClassSection s;
            ok = read_var_class(b, &s, &why);
        } else if (e.type == DSECT_CLASS) {
            ok = check_class(b, &why);
        } else {
            CmmapSection s;
            ok = read_cmmap(b, &s, &why);
        }
        if (!ok) {
            // The longest text here is 38 characters: 8 for "section ", 10 digits, 2, a name of 15
            // and 3 for the closing part.
            char where[64];
            std::snprintf(where, sizeof where, "section %" PRIu32 " (%s): ", i,
                          section_name(e.type));
            return fail(error, where + why);
        }
    }
    return true;
}

// Returns a pointer only if the text also ends within the area, so callers can use it as a C
// string. Null stands both for an absent text and for a bad offset; a caller that allows absence
// has to compare the offset with HUB_CDB_NONE itself. An empty text is valid and not null.
const char *text_at(Bytes area, uint32_t offset) {
    if (offset == HUB_CDB_NONE || offset >= area.size()) return nullptr;
    const void *nul = std::memchr(area.data() + offset, 0, area.size() - offset);
    return nul ? reinterpret_cast<const char *>(area.data() + offset) : nullptr;
}

// The pointer covers just the size asked for. Counted data therefore takes two calls: one for the
// head that holds the count, then one for the head and all its elements. The address may have any
// alignment, so values are read through load().
const uint8_t *locate(Bytes area, uint32_t offset, uint64_t size) {
    if (offset == HUB_CDB_NONE || !fits(offset, size, area.size())) return nullptr;
    return area.data() + offset;
}

// The name offset counts from the data area behind the head, which runs to the end of the section.
// A name is required. On false, out may be partly filled, as with the other read_ functions.
bool read_rsrc_mgr(Bytes body, RsrcMgrSection *out, std::string *error) {
    if (body.size() < HUB_CDB_RSRC_MGR_DATA) return fail(error, "shorter than its head");
    out->head = load<hub_cdb_rsrc_mgr>(body.data());
    out->name = text_at(body.subspan(HUB_CDB_RSRC_MGR_DATA), out->head.name_offset);
    if (!out->name) return fail(error, "the manager name is not in its data area");
    return true;
}

// The section is a head, then data_size bytes of data, then the member words. With data_size 20
// and 3 members, the members begin 20 bytes behind the head and take 12 bytes.
bool read_var_class(Bytes body, VarClassSection *out, std::string *error) {
    if (body.size() < HUB_CDB_VAR_CLASS_DATA) return fail(error, "shorter than its head");
    out->head = load<hub_cdb_var_class>(body.data());
    const hub_cdb_var_class &h = out->head;
    if (!fits(HUB_CDB_VAR_CLASS_DATA, h.data_size, body.size()))
        return fail(error, "the data area is beyond the section");
    uint64_t members = uint64_t(HUB_CDB_VAR_CLASS_DATA) + h.data_size;
    if (!fits(members, uint64_t(h.member_count) * 4, body.size()))
        return fail(error, "the members are beyond the section");
    // Cut to data_size, so that a name has to end before the member words begin.
    out->data = body.subspan(HUB_CDB_VAR_CLASS_DATA, h.data_size);
    out->members_offset = static_cast<uint32_t>(members);
    out->name = text_at(out->data, h.name_offset);
    // Both names may be absent. Only an offset other than HUB_CDB_NONE that leads to no text is a
    // fault.
    if (h.name_offset != HUB_CDB_NONE && !out->name)
        return fail(error, "the name is not in the data area");
    out->compat_name = text_at(out->data, h.compat_name_offset);
    if (h.compat_name_offset != HUB_CDB_NONE && !out->compat_name)
        return fail(error, "the compatibility name is not in the data area");
    return true;
}

bool read_cmmap(Bytes body, CmmapSection *out, std::string *error) {
    if (body.size() < HUB_CDB_CMMAP_HEAD) return fail(error, "shorter than its head");
    out->head = hub_cdb_cmmap{};
    // Copies the head bytes alone, so a section no longer than its head is not read past its end;
    // what the struct holds beyond them stays zero.
    std::memcpy(&out->head, body.data(), HUB_CDB_CMMAP_HEAD);
    // The offset counts from the start of the section and may be smaller than the head size. An
    // offset equal to the section size gives an empty area, and the catalog name then fails.
    if (out->head.data_offset > body.size())
        return fail(error, "the data area is beyond the section");
    out->catalog = text_at(body.subspan(out->head.data_offset), out->head.catalog_offset);
    if (!out->catalog) return fail(error, "the catalog name is not in the data area");
    return true;
}

namespace {

// With size 0 the offset is ignored, so an empty array or area may carry any offset, HUB_CDB_NONE
// included.
bool area(Bytes body, hub_cdb_ref ref, uint64_t size, Bytes *out) {
    if (size == 0) {
        *out = Bytes();
        return true;
    }
    if (!fits(ref.offset, size, body.size())) return false;
    *out = body.subspan(ref.offset, size);
    return true;
}

}  // namespace

// Bounds the arrays and areas named in the head and finds the two class texts, but does not look
// inside the arrays; that is left to ClassChecker. The pointers and spans in out lead into body.
bool read_class(Bytes body, ClassSection *out, std::string *error) {
    if (body.size() < sizeof(hub_cdb_class)) return fail(error, "shorter than its head");
    out->head = load<hub_cdb_class>(body.data());
    out->body = body;
    const hub_cdb_class &h = out->head;
    struct Array {
        const char *what;
        hub_cdb_ref ref;
        uint64_t bytes;
    } arrays[] = {
        {"class persistent attributes", h.class_pattrs,
         h.class_pattr_count * sizeof(hub_cdb_pattr)},
        {"class dynamic attributes", h.class_dattrs, h.class_dattr_count * sizeof(hub_cdb_dattr)},
        {"resource persistent attributes", h.rsrc_pattrs,
         h.rsrc_pattr_count * sizeof(hub_cdb_pattr)},
        {"resource dynamic attributes", h.rsrc_dattrs, h.rsrc_dattr_count * sizeof(hub_cdb_dattr)},
        {"class actions", h.class_actions, h.class_action_count * sizeof(hub_cdb_action)},
        {"resource actions", h.rsrc_actions, h.rsrc_action_count * sizeof(hub_cdb_action)},
        {"errors", h.errors, h.error_count * sizeof(hub_cdb_error)},
        {"8-byte entries", h.entries, h.entry_count * 8ull},
    };
    Bytes unused;
    // The checks in ClassChecker and highest_resource_variety() load array records without testing
    // their place again. A new array in the head needs a row in this table before its records are
    // read.
    for (const Array &a : arrays)
        if (!area(body, a.ref, a.bytes, &unused))
            return fail(error, std::string("the ") + a.what + " are beyond the section");
    if (!area(body, h.variety_area, h.variety_size, &out->variety))
        return fail(error, "the variety area is beyond the section");
    if (!area(body, h.further_area, h.further_size, &out->further))
        return fail(error, "the area at offset 136 is beyond the section");
    if (!area(body, h.sd_area, h.sd_size, &out->sd))
        return fail(error, "the structured data area is beyond the section");
    if (!area(body, h.vv_area, h.vv_size, &out->vv))
        return fail(error, "the valid value area is beyond the section");
    // The data area has an offset but no size here, so it runs to the end of the section.
    if (h.data_area.offset > body.size()) return fail(error, "the data area is beyond the section");
    out->data = body.subspan(h.data_area.offset);
    out->name = text_at(out->data, h.name.offset);
    if (!out->name) return fail(error, "the class name is not in the data area");
    out->text2 = text_at(out->data, h.text2.offset);
    if (h.text2.offset != HUB_CDB_NONE && !out->text2)
        return fail(error, "the second class text is not in the data area");
    return true;
}

namespace {

// These three depend on the numeric order of the data types: the out-of-line types form one run,
// the arrays are its last part, and each array type stands at the same distance from its element
// type. PV_INT32_ARRAY thus maps back to PV_INT32. A type inserted out of step would be checked as
// another one.
bool is_pointer(uint32_t type) { return type >= PV_CHAR_PTR && type <= PV_SD_PTR_ARRAY; }
bool is_array(uint32_t type) { return type >= PV_INT32_ARRAY && type <= PV_SD_PTR_ARRAY; }
uint32_t base_type(uint32_t type) {
    return is_array(type) ? type - (PV_INT32_ARRAY - PV_INT32) : type;
}

// Walks everything a class head leads to, in the order the daemon resolves
// it, and stops at the first reference that leaves its area.
class ClassChecker {
  public:
    // Keeps a reference to the section, which must live until run() has returned.
    ClassChecker(const ClassSection &c, std::string *error) : c_(c), error_(error) {}

    bool run();

  private:
    bool bad(const std::string &what) { return fail(error_, what); }

    bool type_ok(uint32_t type, const std::string &what) {
        return type <= PV_DATA_TYPE_MAX ||
               bad(what + ": data type " + std::to_string(type) + " is not a data type");
    }
    // An absent text passes unless it is required; an offset that is present must lead to a text
    // that ends within the data area.
    bool text(uint32_t offset, bool required, const std::string &what) {
        if (offset == HUB_CDB_NONE && !required) return true;
        return text_at(c_.data, offset) || bad(what + " is not in the data area");
    }
    // The slot holds the value itself or, for out-of-line types, its offset. in_sd tells that the
    // value is already inside structured data, where a structured data array is refused.
    bool value(uint32_t type, const uint8_t *slot, bool in_sd, const std::string &what);
    bool sd(hub_cdb_ref ref, const std::string &what);
    bool vv(hub_cdb_ref ref, uint32_t type, const std::string &what);
    bool varieties(hub_cdb_ref ref, bool required, const std::string &what);
    bool pattrs(hub_cdb_ref ref, uint32_t count, const char *what);
    bool dattrs(hub_cdb_ref ref, uint32_t count, const char *what);
    bool actions(hub_cdb_ref ref, uint32_t count, const char *what);
    bool errors();

    const ClassSection &c_;
    std::string *error_;
};

std::string nth(const char *what, uint32_t i) {
    return std::string(what) + " " + std::to_string(i);
}

// An out-of-line value (the table of the format): the slot's low word is a
// data area offset, never HUB_CDB_NONE.
bool ClassChecker::value(uint32_t type, const uint8_t *slot, bool in_sd, const std::string &what) {
    // Such a value lies in the slot itself, so there is no reference to follow.
    if (!is_pointer(type)) return true;
    uint32_t off = load<uint32_t>(slot);
    const std::string where = what + " value";
    Bytes d = c_.data;
    switch (type) {
        case PV_CHAR_PTR:
            return text_at(d, off) || bad(where + " is not in the data area");
        // A 4-byte length comes before the bytes: length 10 needs 14 bytes from the offset on. The
        // length itself must be within the area before it can be read.
        case PV_BINARY_PTR: {
            const uint8_t *p = locate(d, off, 4);
            return (p && locate(d, off, 4 + uint64_t(load<uint32_t>(p)))) ||
                   bad(where + " is not in the data area");
        }
        case PV_RSRC_HANDLE_PTR:
            return locate(d, off, sizeof(pv_resource_handle_t)) ||
                   bad(where + " is not in the data area");
        // The length is signed here. The -1 put in for an unreadable length falls under the same
        // test as a negative length from the file.
        case PV_SBS_PTR: {
            const uint8_t *p = locate(d, off, 4);
            int32_t len = p ? load<int32_t>(p) : -1;
            return (len >= 0 && locate(d, off, 4 + uint64_t(len))) ||
                   bad(where + " is not in the data area");
        }
        // The count is in the first of 8 head bytes, and each element takes 16: the type at its
        // start, the value slot at byte 8. Two elements need 8 + 2 * 16 = 40 bytes.
        case PV_SD_PTR: {
            const uint8_t *p = locate(d, off, 8);
            uint32_t n = p ? load<uint32_t>(p) : 0;
            if (!p || !locate(d, off, 8 + 16 * uint64_t(n)))
                return bad(where + " is not in the data area");
            for (uint32_t i = 0; i < n; ++i) {
                const uint8_t *e = p + 8 + 16 * size_t(i);
                uint32_t et = load<uint32_t>(e);
                std::string ew = where + " element " + std::to_string(i);
                if (!type_ok(et, ew)) return false;
                // As in every structured data value: no nesting, so the walk
                // is bounded.
                if (et == PV_NONE || et == PV_SD_PTR || et == PV_SBS_PTR || et == PV_SD_PTR_ARRAY)
                    return bad(ew + ": data type " + std::to_string(et) +
                               " is not allowed in structured data");
                // Passing true limits the recursion. A structured data array can lead to a
                // structured data value, that to an array of strings, and that to a string, where
                // the walk ends.
                if (!value(et, e + 8, true, ew)) return false;
            }
            return true;
        }
        // Here 8 head bytes with the count are followed by 8-byte slots, so 3 elements need 32
        // bytes.
        default: {  // arrays
            const uint8_t *p = locate(d, off, 8);
            uint32_t n = p ? load<uint32_t>(p) : 0;
            if (!p || !locate(d, off, 8 + 8 * uint64_t(n)))
                return bad(where + " is not in the data area");
            if (in_sd && type == PV_SD_PTR_ARRAY)
                return bad(where + ": a structured data array is not allowed in structured data");
            uint32_t et = base_type(type);
            // For an element type kept in the slot the loop does not run at all, as the bounds
            // test above is all that such an array needs.
            for (uint32_t i = 0; i < n && is_pointer(et); ++i)
                if (!value(et, p + 8 + 8 * size_t(i), in_sd,
                           where + " element " + std::to_string(i)))
                    return false;
            return true;
        }
    }
}

// An absent definition passes. Otherwise the count is read first and the whole element table is
// bounded before the loop, with 64-bit arithmetic so that a large count cannot wrap.
bool ClassChecker::sd(hub_cdb_ref ref, const std::string &what) {
    if (ref.offset == HUB_CDB_NONE) return true;
    const uint8_t *p = locate(c_.sd, ref.offset, sizeof(hub_cdb_sd));
    uint32_t n = p ? load<hub_cdb_sd>(p).element_count : 0;
    if (!p ||
        !locate(c_.sd, ref.offset, sizeof(hub_cdb_sd) + n * uint64_t(sizeof(hub_cdb_sd_element))))
        return bad(what + " structured data definition is not in its area");
    for (uint32_t i = 0; i < n; ++i) {
        hub_cdb_sd_element e =
            load<hub_cdb_sd_element>(p + sizeof(hub_cdb_sd) + i * sizeof(hub_cdb_sd_element));
        std::string ew = what + " structured data element " + std::to_string(i);
        // The type is tested before the valid value list below is read with it.
        if (!text(e.name.offset, false, ew + " name") || !type_ok(e.data_type, ew)) return false;
        // The list reference is followed only if has_vv is 1; otherwise its content is not looked
        // at.
        if (e.has_vv == 1 && !vv(e.vv_list, e.data_type, ew)) return false;
    }
    return true;
}

bool ClassChecker::vv(hub_cdb_ref ref, uint32_t type, const std::string &what) {
    if (ref.offset == HUB_CDB_NONE) return true;
    const uint8_t *p = locate(c_.vv, ref.offset, sizeof(hub_cdb_vv_list));
    uint32_t n = p ? load<hub_cdb_vv_list>(p).entry_count : 0;
    if (!p ||
        !locate(c_.vv, ref.offset, sizeof(hub_cdb_vv_list) + n * uint64_t(sizeof(hub_cdb_vv))))
        return bad(what + " valid value list is not in its area");
    // For an array attribute the valid values are checked as single elements, so PV_INT32_ARRAY is
    // treated as PV_INT32 and its entries hold no references. Callers have already run type_ok()
    // on the type.
    uint32_t bt = base_type(type);
    for (uint32_t i = 0; i < n && is_pointer(bt); ++i) {
        const uint8_t *entry = p + sizeof(hub_cdb_vv_list) + i * sizeof(hub_cdb_vv);
        if (!value(bt, entry + offsetof(hub_cdb_vv, low), false,
                   what + " valid value " + std::to_string(i)))
            return false;
    }
    return true;
}

// With required set, an absent list falls through to locate(), which returns null for it, and is
// reported like a misplaced one. Attributes and actions need a list; errors may go without. The
// ranges are bounded here but their numbers are not compared.
bool ClassChecker::varieties(hub_cdb_ref ref, bool required, const std::string &what) {
    if (ref.offset == HUB_CDB_NONE && !required) return true;
    const uint8_t *p = locate(c_.variety, ref.offset, sizeof(hub_cdb_variety_list));
    uint32_t n = p ? load<hub_cdb_variety_list>(p).range_count : 0;
    if (!p || !locate(c_.variety, ref.offset,
                      sizeof(hub_cdb_variety_list) + n * uint64_t(sizeof(hub_cdb_variety_range))))
        return bad(what + " variety list is not in its area");
    return true;
}

// read_class() has bounded the array, so the records can be loaded directly. Each one is copied
// into a local struct, and value() gets the slot of that copy. The tests stop at the first
// failure, which has already set the reason.
bool ClassChecker::pattrs(hub_cdb_ref ref, uint32_t count, const char *what) {
    for (uint32_t i = 0; i < count; ++i) {
        hub_cdb_pattr a =
            load<hub_cdb_pattr>(c_.body.data() + ref.offset + i * sizeof(hub_cdb_pattr));
        std::string w = nth(what, i);
        if (!text(a.name.offset, false, w + " name") || !type_ok(a.data_type, w) ||
            !value(a.data_type, reinterpret_cast<const uint8_t *>(&a.default_value), false,
                   w + " default") ||
            !varieties(a.varieties, true, w) || !vv(a.vv_list, a.data_type, w) || !sd(a.sd, w))
            return false;
    }
    return true;
}

// Name, expression and rearm expression may each be absent, but one that is present must end
// within the data area. The initial value is checked as the default is for persistent attributes.
bool ClassChecker::dattrs(hub_cdb_ref ref, uint32_t count, const char *what) {
    for (uint32_t i = 0; i < count; ++i) {
        hub_cdb_dattr a =
            load<hub_cdb_dattr>(c_.body.data() + ref.offset + i * sizeof(hub_cdb_dattr));
        std::string w = nth(what, i);
        if (!text(a.name.offset, false, w + " name") ||
            !text(a.expression.offset, false, w + " expression") ||
            !text(a.rearm_expression.offset, false, w + " rearm expression") ||
            !type_ok(a.data_type, w) ||
            !value(a.data_type, reinterpret_cast<const uint8_t *>(&a.init_value), false,
                   w + " initial") ||
            !varieties(a.varieties, true, w) || !vv(a.vv_list, a.data_type, w) || !sd(a.sd, w))
            return false;
    }
    return true;
}

// An action has two structured data definitions, input and response, and either may be absent.
bool ClassChecker::actions(hub_cdb_ref ref, uint32_t count, const char *what) {
    for (uint32_t i = 0; i < count; ++i) {
        hub_cdb_action a =
            load<hub_cdb_action>(c_.body.data() + ref.offset + i * sizeof(hub_cdb_action));
        std::string w = nth(what, i);
        if (!text(a.name.offset, false, w + " name") || !varieties(a.varieties, true, w) ||
            !sd(a.input_sd, w + " input") || !sd(a.response_sd, w + " response"))
            return false;
    }
    return true;
}

// Unlike attributes and actions, an error may come without a variety list.
bool ClassChecker::errors() {
    const hub_cdb_class &h = c_.head;
    for (uint32_t i = 0; i < h.error_count; ++i) {
        hub_cdb_error e =
            load<hub_cdb_error>(c_.body.data() + h.errors.offset + i * sizeof(hub_cdb_error));
        std::string w = nth("error", i);
        if (!text(e.text.offset, false, w + " text") || !varieties(e.varieties, false, w) ||
            !sd(e.input_sd, w + " input"))
            return false;
    }
    return true;
}

// The chain ends at the first failing part, so error_ describes a single fault and the parts
// behind it stay unchecked.
bool ClassChecker::run() {
    const hub_cdb_class &h = c_.head;
    return sd(h.define_sd, "define arguments") && sd(h.undefine_sd, "undefine arguments") &&
           sd(h.online_sd, "online arguments") && sd(h.offline_sd, "offline arguments") &&
           sd(h.reset_sd, "reset arguments") &&
           actions(h.class_actions, h.class_action_count, "class action") &&
           actions(h.rsrc_actions, h.rsrc_action_count, "resource action") && errors() &&
           pattrs(h.class_pattrs, h.class_pattr_count, "class persistent attribute") &&
           dattrs(h.class_dattrs, h.class_dattr_count, "class dynamic attribute") &&
           pattrs(h.rsrc_pattrs, h.rsrc_pattr_count, "resource persistent attribute") &&
           dattrs(h.rsrc_dattrs, h.rsrc_dattr_count, "resource dynamic attribute");
}

}  // namespace

// Takes the largest upper end among the ranges of the resource attributes: ranges 0 to 3 and 5 to
// 9 give 9, and a class without resource attributes gives 0. Class attributes, actions and errors
// do not count. Call it only on a section that has passed check_class(), because the counts and
// the 32-bit offsets in the loop rely on the lists lying within their area.
uint32_t highest_resource_variety(const ClassSection &c) {
    uint32_t highest = 0;
    auto list = [&](hub_cdb_ref ref) {
        const uint8_t *p = locate(c.variety, ref.offset, sizeof(hub_cdb_variety_list));
        if (!p) return;
        uint32_t n = load<hub_cdb_variety_list>(p).range_count;
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t *r = locate(c.variety,
                                      ref.offset + uint32_t(sizeof(hub_cdb_variety_list)) +
                                          i * uint32_t(sizeof(hub_cdb_variety_range)),
                                      sizeof(hub_cdb_variety_range));
            if (r) highest = std::max(highest, load<hub_cdb_variety_range>(r).last);
        }
    };
    const hub_cdb_class &h = c.head;
    for (uint32_t i = 0; i < h.rsrc_pattr_count; ++i)
        list(load<hub_cdb_pattr>(c.body.data() + h.rsrc_pattrs.offset + i * sizeof(hub_cdb_pattr))
                 .varieties);
    for (uint32_t i = 0; i < h.rsrc_dattr_count; ++i)
        list(load<hub_cdb_dattr>(c.body.data() + h.rsrc_dattrs.offset + i * sizeof(hub_cdb_dattr))
                 .varieties);
    return highest;
}

// read_class() must succeed first, as the checker relies on its bounds and areas. The ClassSection
// lives on the stack for the length of the walk, so a caller that needs the parsed section has to
// call read_class() itself, as Assembler::add() does.
bool check_class(Bytes body, std::string *error) {
    ClassSection c;
    if (!read_class(body, &c, error)) return false;
    return ClassChecker(c, error).run();
}

}  // namespace pv::cdb
