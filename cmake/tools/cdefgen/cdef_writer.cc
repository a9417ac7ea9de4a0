/*
 * Serialises the class model into the binary sections of a fragment file. Records refer to other
 * data by offset, so class_section first collects texts, values and lists in separate growing
 * areas, makes records that hold offsets into those areas, and then appends records and areas
 * behind a reserved header. fragment does the same one level up: it reserves the header and
 * directory, appends the section bodies, and patches in the directory, length and checksum.
 * Numbers are copied in the host's byte order. Data that cannot be represented, such as an index
 * out of range or too many records, raises an exception.
 */
#include "cdef_writer.h"

#include <cstring>
#include <map>
#include <stdexcept>

#include <pv/cdb_reader.h>

#include "data_types.h"

namespace pv::cdefgen {

// Each append returns the offset at which its data starts, which callers store as the reference to
// it. No alignment is added, so a caller that needs it calls align first.
uint32_t Writer::u16(uint16_t v) { return bytes(&v, 2); }
uint32_t Writer::u32(uint32_t v) { return bytes(&v, 4); }
uint32_t Writer::u64(uint64_t v) { return bytes(&v, 8); }
// The source must not lie inside this writer's own buffer, since the insert may move the storage.
uint32_t Writer::bytes(const void *p, size_t n) {
    uint32_t at = size();
    const uint8_t *b = static_cast<const uint8_t *>(p);
    buf_.insert(buf_.end(), b, b + n);
    return at;
}
// Besides padding, this reserves room for headers whose contents are known only later; put then
// overwrites the zeros.
uint32_t Writer::zeros(size_t n) {
    uint32_t at = size();
    buf_.resize(buf_.size() + n, 0);
    return at;
}
// The terminating NUL is included, so "abc" takes four bytes and an empty string one.
uint32_t Writer::text(const std::string &s) { return bytes(s.c_str(), s.size() + 1); }
// Pads with zeros up to a multiple of n, counted from the start of this buffer and not of the
// final file. n must not be zero.
void Writer::align(uint32_t n) {
    while (buf_.size() % n != 0) buf_.push_back(0);
}

namespace {

// Marks an absent reference. Zero cannot do this, because offset 0 is a real position: the first
// item of an area.
constexpr uint32_t kNone = HUB_CDB_NONE;

hub_cdb_ref ref(uint32_t offset) { return hub_cdb_ref{offset, 0}; }

// Overwrites bytes already in the buffer and never grows it, so the space must have been reserved.
// memcpy allows any offset, aligned or not.
template <class T>
void put(Buffer &b, size_t at, const T &v) {
    if (at + sizeof v > b.size()) throw std::out_of_range("field outside the buffer");
    std::memcpy(b.data() + at, &v, sizeof v);
}

// The low word carries either a 32-bit value or an offset into the data area; the data type
// decides which.
hub_cdb_value word_slot(uint32_t low, uint32_t high = 0) { return hub_cdb_value{{low, high}}; }

hub_cdb_value u64_slot(uint64_t v) {
    hub_cdb_value s;
    std::memcpy(&s, &v, 8);
    return s;
}

// Out-of-line values come in whole 8-byte steps, so that a reader that
// turns them into memory forms in place finds its words aligned.
uint32_t begin_value(Writer &data) {
    // With 13 bytes in the data area, three zeros are added and the value starts at 16.
    data.align(8);
    return data.size();
}

}  // namespace

// Numbers are stored in the returned slot itself; other supported types are appended to data and
// the slot holds their offset there. The type argument decides the form, not v.type, so it must
// agree with the member of v that was filled. Nested values are written by recursion.
hub_cdb_value value_slot(Writer &data, uint32_t type, const Value &v) {
    switch (type) {
        case PV_INT32:
            // Only the low 32 bits are kept: -1 becomes 0xFFFFFFFF.
            return word_slot(static_cast<uint32_t>(static_cast<int32_t>(v.i)));
        case PV_UINT32:
            return word_slot(static_cast<uint32_t>(v.u));
        case PV_INT64:
            return u64_slot(static_cast<uint64_t>(v.i));
        case PV_UINT64:
            return u64_slot(v.u);
        case PV_FLOAT32: {
            float f = static_cast<float>(v.f);
            uint32_t w;
            std::memcpy(&w, &f, 4);
            // The slot holds the bit pattern and not a converted integer: 1.0 is stored as
            // 0x3F800000.
            return word_slot(w);
        }
        case PV_FLOAT64: {
            uint64_t w;
            std::memcpy(&w, &v.f, 8);
            return u64_slot(w);
        }
        case PV_CHAR_PTR:
            return word_slot(data.text(v.text));
        case PV_BINARY_PTR: {
            uint32_t at = begin_value(data);
            // The length comes first because the bytes may contain zeros and no NUL is added.
            data.u32(static_cast<uint32_t>(v.text.size()));
            data.bytes(v.text.data(), v.text.size());
            return word_slot(at);
        }
        case PV_RSRC_HANDLE_PTR: {
            uint32_t at = begin_value(data);
            for (uint32_t w : v.handle) data.u32(w);
            return word_slot(at);
        }
        case PV_SD_PTR: {
            // Inner values first: the elements hold their offsets.
            std::vector<hub_cdb_value> slots;
            for (const Value &e : v.elements) slots.push_back(value_slot(data, e.type, e));
            uint32_t at = begin_value(data);
            // A count and a zero word make an 8-byte head, and each element takes 16 bytes: type,
            // zero word, slot. In an empty data area {"x", 5} puts "x" at 0, pads to 8, and writes
            // 40 bytes there; the slots hold 0 (the offset of "x") and 5.
            data.u32(static_cast<uint32_t>(v.elements.size()));
            data.u32(0);
            for (size_t k = 0; k < slots.size(); ++k) {
                data.u32(v.elements[k].type);
                data.u32(0);
                data.bytes(&slots[k], sizeof slots[k]);
            }
            return word_slot(at);
        }
        case PV_SBS_PTR:
            throw std::invalid_argument("structured byte strings have no written form here");
        default:
            break;
    }
    if (is_array(type)) {
        const uint32_t element = base_type(type);
        std::vector<hub_cdb_value> slots;
        // Elements use the array's base type, and their out-of-line parts are written before the
        // array itself. For {"t1", "t2"} in an empty area the texts go to 0 and 3, and the array
        // starts at 8 with count 2, a zero word and the slots 0 and 3.
        for (const Value &e : v.elements) slots.push_back(value_slot(data, element, e));
        uint32_t at = begin_value(data);
        data.u32(static_cast<uint32_t>(slots.size()));
        data.u32(0);
        for (const hub_cdb_value &s : slots) data.bytes(&s, sizeof s);
        return word_slot(at);
    }
    // Any other code that is_array does not accept also ends here and gives a zero slot without an
    // error.
    return word_slot(0);  // PV_UNKNOWN, PV_NONE
}

namespace {

// The areas of one class section, filled as the records are made.
struct Areas {
    // Each area is a buffer of its own, so offsets into it start at 0 and stay correct wherever
    // the area is later placed in the section.
    Writer data, variety, sd, vv;
    std::map<Varieties, uint32_t> variety_lists;
    // Parallel to Class::valid_values and Class::sds: entry k is the offset of definition k. They
    // are filled in model order, so an index from the model can be used directly.
    std::vector<uint32_t> vv_offsets, sd_offsets;

    // Identical lists are stored once and share an offset. A record is a zero word, the number of
    // ranges, then first and last of each: the single range 1-2 gives 0, 1, 1, 2. An empty list
    // still gets a record, with count 0.
    uint32_t varieties(const Varieties &list) {
        auto it = variety_lists.find(list);
        if (it != variety_lists.end()) return it->second;
        uint32_t at = variety.u32(0);
        variety.u32(static_cast<uint32_t>(list.size()));
        for (const auto &[first, last] : list) variety.u32(first), variety.u32(last);
        variety_lists.emplace(list, at);
        return at;
    }
    // A negative index means no list. at() throws for an index whose list has not been written
    // yet, so the lists have to be made before any record that refers to them.
    uint32_t vv_ref(int index) const { return index < 0 ? kNone : vv_offsets.at(index); }
    uint32_t sd_ref(int index) const { return index < 0 ? kNone : sd_offsets.at(index); }
};

void common(Areas &a, const AttrCommon &src, hub_cdb_ref *name, hub_cdb_ref *varieties,
            hub_cdb_ref *vv, hub_cdb_ref *sd) {
    *name = ref(a.data.text(src.name));
    *varieties = ref(a.varieties(src.varieties));
    *vv = ref(a.vv_ref(src.values));
    *sd = ref(a.sd_ref(src.sd));
}

// The default is encoded by the attribute's type, so default_value has to be filled to suit
// p.type.
hub_cdb_pattr pattr(Areas &a, const PersAttr &p) {
    hub_cdb_pattr r = {};
    r.properties = p.properties;
    common(a, p, &r.name, &r.varieties, &r.vv_list, &r.sd);
    r.description_msg = p.description_msg, r.display_name_msg = p.display_name_msg;
    r.group_name_msg = p.group_name_msg, r.group_id = p.group_id;
    r.default_value = value_slot(a.data, p.type, p.default_value);
    r.attribute_id = p.id, r.data_type = p.type;
    return r;
}

hub_cdb_dattr dattr(Areas &a, const DynAttr &d) {
    hub_cdb_dattr r = {};
    r.properties = d.properties;
    common(a, d, &r.name, &r.varieties, &r.vv_list, &r.sd);
    // The link to a variable class is left as "none"; membership is written only in the variable
    // class section.
    r.var_class = ref(kNone);
    r.init_value = value_slot(a.data, d.type, d.initial);
    r.min_value = value_slot(a.data, d.type, d.min);
    r.max_value = value_slot(a.data, d.type, d.max);
    // An absent expression becomes the "none" marker, while one that is present but empty is
    // written as a one-byte text.
    r.expression = ref(d.expression ? a.data.text(*d.expression) : kNone);
    r.rearm_expression = ref(d.rearm_expression ? a.data.text(*d.rearm_expression) : kNone);
    r.data_type = d.type, r.variable_type = d.variable_type;
    r.description_msg = d.description_msg, r.display_name_msg = d.display_name_msg;
    r.group_name_msg = d.group_name_msg, r.group_id = d.group_id;
    r.attribute_id = d.id;
    r.expression_description_msg = d.expression_description_msg;
    r.rearm_description_msg = d.rearm_description_msg;
    return r;
}

hub_cdb_action action(Areas &a, const Action &x) {
    hub_cdb_action r = {};
    r.action_id = x.id, r.properties = x.properties;
    r.description_msg = x.description_msg, r.display_name_msg = x.display_name_msg;
    r.confirm_prompt_msg = x.confirm_prompt_msg, r.timeout = x.timeout;
    r.permissions = x.permissions;
    r.name = ref(a.data.text(x.name));
    r.varieties = ref(a.varieties(x.varieties));
    r.input_sd = ref(a.sd_ref(x.input_sd));
    r.response_sd = ref(a.sd_ref(x.response_sd));
    return r;
}

// Copies the records exactly as they lie in memory, so their struct layout is the file layout. An
// empty vector writes nothing and gives the "none" marker instead of an offset.
template <class T>
uint32_t array(Writer &s, const std::vector<T> &records) {
    if (records.empty()) return kNone;
    return s.bytes(records.data(), records.size() * sizeof(T));
}

// Counts are 16-bit fields. Without this check 65,536 records would wrap to 0 and disappear
// without notice.
uint16_t count(size_t n, const char *what) {
    if (n > 0xFFFF) throw std::length_error(std::string("too many ") + what);
    return static_cast<uint16_t>(n);
}

}  // namespace

// The order of the steps decides both correctness and byte layout: lists before the records that
// index them, records before the areas are copied, and the header last. Reordering calls that
// append to an area moves its offsets, even where the result stays readable.
Buffer class_section(const Class &c) {
    Areas a;
    // Valid value lists and structured data definitions first: the records
    // refer to them.
    for (const ValidValues &list : c.valid_values) {
        std::vector<hub_cdb_vv> entries;
        for (const ValidValue &e : list.entries) {
            hub_cdb_vv v = {};
            v.low = value_slot(a.data, list.type, e.low);
            // For pointer types the upper bound has no meaning, and encoding it would add an
            // unused item to the data area.
            v.high = is_pointer(list.type) ? word_slot(0) : value_slot(a.data, list.type, e.high);
            v.label_msg = e.label_msg;
            entries.push_back(v);
        }
        // The list starts with a zero word and the entry count. Its offset is pushed once per
        // list, even an empty one, to keep vv_offsets in step with the model.
        uint32_t at = a.vv.u32(0);
        a.vv.u32(static_cast<uint32_t>(entries.size()));
        for (const hub_cdb_vv &v : entries) a.vv.bytes(&v, sizeof v);
        a.vv_offsets.push_back(at);
    }
    for (const SdDef &d : c.sds) {
        std::vector<hub_cdb_sd_element> elements;
        for (const SdElement &e : d.elements) {
            hub_cdb_sd_element x = {};
            x.name = ref(a.data.text(e.name));
            x.data_type = e.type;
            x.display_name_msg = e.display_name_msg, x.description_msg = e.description_msg;
            // Needs the valid value lists from the loop above; an index beyond them throws here.
            x.vv_list = ref(a.vv_ref(e.values));
            x.has_vv = e.values >= 0 ? 1 : 0;
            elements.push_back(x);
        }
        uint32_t at = a.sd.u32(0);
        a.sd.u32(static_cast<uint32_t>(elements.size()));
        for (const hub_cdb_sd_element &x : elements) a.sd.bytes(&x, sizeof x);
        a.sd_offsets.push_back(at);
    }

    // The variety lists of resource attributes come first in their area,
    // those of class attributes, actions and errors after them.
    for (const PersAttr &p : c.rsrc_pattrs) a.varieties(p.varieties);
    // The returned offsets are dropped on purpose. These calls only fix the position of the lists;
    // pattr and dattr later get the same offsets from the map.
    for (const DynAttr &d : c.rsrc_dattrs) a.varieties(d.varieties);

    const uint32_t t_name = a.data.text(c.name);
    const uint32_t t_text2 = c.text2 ? a.data.text(*c.text2) : kNone;
    std::vector<hub_cdb_pattr> cp, rp;
    std::vector<hub_cdb_dattr> cd, rd;
    std::vector<hub_cdb_action> ca, ra;
    std::vector<hub_cdb_error> errors;
    for (const PersAttr &p : c.class_pattrs) cp.push_back(pattr(a, p));
    for (const DynAttr &d : c.class_dattrs) cd.push_back(dattr(a, d));
    for (const PersAttr &p : c.rsrc_pattrs) rp.push_back(pattr(a, p));
    for (const DynAttr &d : c.rsrc_dattrs) rd.push_back(dattr(a, d));
    for (const Action &x : c.class_actions) ca.push_back(action(a, x));
    for (const Action &x : c.rsrc_actions) ra.push_back(action(a, x));
    for (const Error &e : c.errors) {
        hub_cdb_error r = {};
        r.text = ref(a.data.text(e.text));
        // No list at all and an empty list differ: the first is stored as "none", the second
        // refers to a record with count 0.
        r.varieties = ref(e.varieties ? a.varieties(*e.varieties) : kNone);
        r.input_sd = ref(a.sd_ref(e.input_sd));
        errors.push_back(r);
    }
    // The count stored below is the size divided by 8, so 12 bytes would be counted as one entry
    // with four stray bytes behind it.
    if (c.entries.size() % 8 != 0) throw std::invalid_argument("entries come in 8 bytes each");

    Writer s;
    // Reserving the header first makes every offset returned by s relative to the start of the
    // section.
    s.zeros(sizeof(hub_cdb_class));
    hub_cdb_class h = {};
    h.properties = c.properties;
    h.name = ref(t_name), h.text2 = ref(t_text2);
    // Record arrays are referred to by section offset, while the references inside the records are
    // offsets within an area.
    h.class_pattrs = ref(array(s, cp)), h.class_pattr_count = count(cp.size(), "attributes");
    h.class_dattrs = ref(array(s, cd)), h.class_dattr_count = count(cd.size(), "attributes");
    h.rsrc_pattrs = ref(array(s, rp)), h.rsrc_pattr_count = count(rp.size(), "attributes");
    h.rsrc_dattrs = ref(array(s, rd)), h.rsrc_dattr_count = count(rd.size(), "attributes");
    h.class_actions = ref(array(s, ca)), h.class_action_count = count(ca.size(), "actions");
    h.rsrc_actions = ref(array(s, ra)), h.rsrc_action_count = count(ra.size(), "actions");
    h.errors = ref(array(s, errors)), h.error_count = count(errors.size(), "errors");
    h.entries = ref(array(s, c.entries)), h.entry_count = count(c.entries.size() / 8, "entries");
    // A reader adds the area's start to an offset from a record: area at 400, list at 24, gives
    // 424. An empty variety, sd or vv area still gets a position, with size 0; only the further
    // area uses "none".
    h.variety_area = ref(s.bytes(a.variety.buffer().data(), a.variety.size()));
    h.variety_size = a.variety.size();
    h.further_area = ref(c.further.empty() ? kNone : s.bytes(c.further.data(), c.further.size()));
    h.further_size = static_cast<uint32_t>(c.further.size());
    h.sd_area = ref(s.bytes(a.sd.buffer().data(), a.sd.size())), h.sd_size = a.sd.size();
    h.vv_area = ref(s.bytes(a.vv.buffer().data(), a.vv.size())), h.vv_size = a.vv.size();
    // The data area is appended last, so it runs to the end of the section. Nothing may be added
    // to a.data after this copy, as it would not reach the file.
    h.data_area = ref(s.bytes(a.data.buffer().data(), a.data.size()));
    // Offsets within the sd area, in the fixed order define, undefine, online, offline, reset.
    h.define_sd = ref(a.sd_ref(c.arg_sd[0]));
    h.undefine_sd = ref(a.sd_ref(c.arg_sd[1]));
    h.online_sd = ref(a.sd_ref(c.arg_sd[2]));
    h.offline_sd = ref(a.sd_ref(c.arg_sd[3]));
    h.reset_sd = ref(a.sd_ref(c.arg_sd[4]));
    h.class_id = c.class_id, h.description_msg = c.description_msg;
    h.display_name_msg = c.display_name_msg, h.locator = c.locator;
    put(s.buffer(), 0, h);
    return s.buffer();
}

Buffer rsrc_mgr_section(const std::string &name, uint32_t word, uint16_t rm_id) {
    Writer s;
    hub_cdb_rsrc_mgr h = {};
    h.word = word, h.rm_id = rm_id, h.name_offset = 0;
    // The name follows the head directly, and name_offset 0 counts from there.
    s.bytes(&h, sizeof h);
    s.text(name);
    return s.buffer();
}

// Layout: head, texts, then one word per member. For "X_vc" and "compat" the texts take 5 + 7 = 12
// bytes, so the members begin 12 bytes after the head; they are not aligned.
Buffer var_class_section(const VarClass &vc, uint16_t class_half) {
    Writer data;
    uint32_t n = data.text(vc.name);
    uint32_t c = vc.compat_name ? data.text(*vc.compat_name) : kNone;
    hub_cdb_var_class h = {};
    h.observation_interval = vc.observation_interval;
    h.reporting_interval = vc.reporting_interval;
    h.name_offset = n, h.compat_name_offset = c;
    h.member_count = static_cast<uint32_t>(vc.members.size()), h.data_size = data.size();
    Writer s;
    s.bytes(&h, sizeof h);
    s.bytes(data.buffer().data(), data.size());
    // The upper half carries class_half, bit 0x8000 tells class attributes from resource ones, and
    // 15 bits remain for the index. Class attribute 3 with class half 0x0012 gives 0x00128003.
    for (const Member &m : vc.members)
        s.u32(uint32_t{class_half} << 16 | (m.class_attr ? 0x8000u : 0u) | (m.index & 0x7FFFu));
    return s.buffer();
}

Buffer cmmap_section(const std::string &catalog, uint16_t set, uint16_t first, uint16_t last,
                     uint16_t class_id, uint16_t rm_id) {
    Writer s;
    hub_cdb_cmmap h = {};
    h.class_id = class_id, h.rm_id = rm_id;
    h.catalog_offset = 0, h.data_offset = 32;
    h.message_set = set, h.first_class_key = first, h.last_class_key = last;
    // Only the head length is copied, not sizeof h, as the struct may be larger than its written
    // form. data_offset is the literal 32, so a change to the head length or the two padding bytes
    // has to change it as well.
    s.bytes(&h, HUB_CDB_CMMAP_HEAD);
    s.zeros(2);
    s.text(catalog);
    return s.buffer();
}

Buffer fragment(const std::vector<Section> &sections, const FragmentHead &head) {
    Writer f;
    // The directory's size depends only on the number of sections, so its room can be reserved
    // before any body is written.
    f.zeros(sizeof(hub_cdb_header) + sections.size() * sizeof(hub_cdb_dir_entry));
    hub_cdb_header h = {};
    h.cdb_hdr_format = HUB_CDB_FORMAT;
    h.cdb_hdr_word3 = head.word3;
    h.cdb_hdr_time = head.time;
    h.cdb_hdr_entries = static_cast<uint32_t>(sections.size());
    h.cdb_hdr_max_rm_id = head.max_rm_id, h.cdb_hdr_max_class_id = head.max_class_id;
    std::memcpy(h.cdb_hdr_reserved, head.reserved, sizeof h.cdb_hdr_reserved);
    for (size_t i = 0; i < sections.size(); ++i) {
        const Buffer &b = sections[i].body;
        // Braced initialisers are evaluated left to right. The append inside yields the body's
        // offset from the start of the file, and the entry is then put into its reserved place.
        hub_cdb_dir_entry e{sections[i].type, f.bytes(b.data(), b.size()),
                            static_cast<uint32_t>(b.size()), head.dir_reserved};
        put(f.buffer(), sizeof h + i * sizeof e, e);
    }
    // The stored length leaves out four bytes, so a file of 1,000 bytes records 996. It can be set
    // only after the last body has been appended.
    h.cdb_hdr_length = f.size() - 4;
    put(f.buffer(), 0, h);
    // Must follow the header's put: the length is read back from the buffer, and a later change to
    // the header could make the checksum stale.
    fix_fragment_checksum(f.buffer());
    return f.buffer();
}

// The class and manager ids go into several sections, all from the same fields of c, so they agree
// within the fragment. Variable classes come between the manager and the map, in model order.
Buffer class_fragment(const Class &c, const FragmentHead &head) {
    std::vector<Section> sections{
        {DSECT_CLASS, class_section(c)},
        {DSECT_RSRC_MGR, rsrc_mgr_section(c.manager, c.manager_word, c.manager_id)}};
    for (const VarClass &vc : c.var_classes)
        sections.push_back({DSECT_VAR_CLASS, var_class_section(vc, c.class_id)});
    sections.push_back({DSECT_CMMAP, cmmap_section(c.catalog, c.message_set, c.first_class_key,
                                                   c.last_class_key, c.class_id, c.manager_id)});
    return fragment(sections, head);
}

// Can be called again after a test edits a fragment. A file shorter than the header, or one whose
// length word points past its end, is left unchanged and without an error.
void fix_fragment_checksum(Buffer &file) {
    if (file.size() < sizeof(hub_cdb_header)) return;
    uint32_t length = cdb::load<uint32_t>(file.data());
    // Compares the end of the checksummed range with the real size, so a damaged length cannot
    // cause a read outside the buffer.
    if (cdb::checksum_end(cdb::Kind::fragment, length) > file.size()) return;
    // The checksum is the second word of the file, directly after the length.
    put(file, 4, cdb::fragment_checksum(file, length));
}

}  // namespace pv::cdefgen
