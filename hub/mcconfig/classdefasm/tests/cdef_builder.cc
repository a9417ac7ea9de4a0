/*
 * Builds small class definition fragments in memory, with known contents, for tests to write to
 * disk, damage and compare. Bytes are appended to a Writer, whose calls return the offset where
 * they landed, and those offsets become the references stored in records and headers. Each section
 * function returns a finished section body, and fragment() lays such bodies behind a header and a
 * directory. The checksum goes in last, because it is computed from the finished bytes. Ids inside
 * the sections are placeholders that the assembler is expected to overwrite.
 */
#include "cdef_builder.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <pv/cdb_reader.h>

namespace pv::cdb::testing {

uint32_t Writer::u16(uint16_t v) { return bytes(&v, 2); }
uint32_t Writer::u32(uint32_t v) { return bytes(&v, 4); }
uint32_t Writer::u64(uint64_t v) { return bytes(&v, 8); }
// Returns where the bytes begin, so a caller can append something and keep its reference in one
// expression. Nothing is aligned here: after the text "ZEL.A" with its terminator, 6 bytes, the
// next item starts at 6.
uint32_t Writer::bytes(const void *p, size_t n) {
    uint32_t at = size();
    const uint8_t *b = static_cast<const uint8_t *>(p);
    buf_.insert(buf_.end(), b, b + n);
    return at;
}
uint32_t Writer::zeros(size_t n) {
    uint32_t at = size();
    buf_.resize(buf_.size() + n, 0);
    return at;
}
// The extra byte is the terminating zero that c_str() provides.
uint32_t Writer::text(const std::string &s) { return bytes(s.c_str(), s.size() + 1); }

namespace {

// Offset 0 is a real place, the first item of an area, so an absent reference needs a value of its
// own.
constexpr uint32_t kNone = HUB_CDB_NONE;

// Overwrites bytes that are already there and does not grow the buffer, so the room has to be made
// first, by zeros() for example.
template <class T>
void put(Buffer &b, size_t at, const T &v) {
    if (at + sizeof v > b.size()) throw std::out_of_range("fixture field");
    std::memcpy(b.data() + at, &v, sizeof v);
}

hub_cdb_ref ref(uint32_t offset) { return hub_cdb_ref{offset, 0}; }
// A small integer sits in the low word itself, like the 42 of "Level"; for text, structured data
// and arrays the low word is an offset into the data area.
hub_cdb_value slot(uint32_t low, uint32_t high = 0) { return hub_cdb_value{{low, high}}; }

}  // namespace

// In the head, references to arrays and areas count from the start of the section, while name,
// text2 and define_sd count from the start of their own area. junk_id goes where the class id
// belongs, so a test can tell whether it was replaced.
Buffer class_section(const std::string &name, uint16_t junk_id, uint32_t properties) {
    // Areas first, each with offsets relative to its own start.
    Writer data, variety, sd, vv;
    const uint32_t t_name = data.text(name);
    const uint32_t t_text2 = data.text("second text");
    const uint32_t t_attr_name = data.text("Name");
    const uint32_t t_none = data.text("none");
    const uint32_t t_a = data.text("a");
    const uint32_t t_b = data.text("b");
    const uint32_t t_info = data.text("Info");
    const uint32_t t_x = data.text("x");
    const uint32_t t_tags = data.text("Tags");
    const uint32_t t_t1 = data.text("t1");
    const uint32_t t_t2 = data.text("t2");
    const uint32_t t_level = data.text("Level");
    const uint32_t t_value = data.text("Value");
    const uint32_t t_expr = data.text("Value > 10");
    const uint32_t t_rearm = data.text("Value < 5");
    const uint32_t t_load = data.text("Load");
    const uint32_t t_reset = data.text("Reset");
    const uint32_t t_force = data.text("Force");
    const uint32_t t_yes = data.text("yes");
    const uint32_t t_count = data.text("Count");
    const uint32_t t_error = data.text("The resource is busy.");
    // Out-of-line values: the structured data {"x", 5} and the array {"t1", "t2"}.
    const uint32_t v_info = data.u32(2);
    data.u32(0);
    data.u32(8), data.u32(0), data.u64(t_x);
    data.u32(2), data.u32(0), data.u64(5);
    // Elements carry no type of their own: a count, a zero word and two 8-byte text offsets make
    // 24 bytes.
    const uint32_t v_tags = data.u32(2);
    data.u32(0);
    data.u64(t_t1), data.u64(t_t2);

    const uint32_t var_1_2 = variety.u32(0);  // ranges 1..2
    variety.u32(1), variety.u32(1), variety.u32(2);
    const uint32_t var_empty = variety.u32(0);  // no ranges
    variety.u32(0);

    // An entry takes 8 + 8 + 2 + 6 = 24 bytes, so this list of two with its 8-byte head is 56
    // bytes long, and vv_force starts at 56.
    const uint32_t vv_name = vv.u32(0);  // "a", "b"
    vv.u32(2);
    vv.u64(t_a), vv.u64(0), vv.u16(10), vv.zeros(6);
    vv.u64(t_b), vv.u64(0), vv.u16(11), vv.zeros(6);
    const uint32_t vv_force = vv.u32(0);  // "yes"
    vv.u32(1);
    vv.u64(t_yes), vv.u64(0), vv.u16(12), vv.zeros(6);

    const uint32_t sd_reset = sd.u32(0);  // {"Force": string, "Count": int32}
    sd.u32(2);
    sd.ref(t_force), sd.u32(8), sd.u16(20), sd.u16(21), sd.ref(vv_force), sd.u32(0), sd.u16(1),
        sd.u16(0);
    sd.ref(t_count), sd.u32(2), sd.u16(22), sd.u16(23), sd.ref(kNone), sd.u32(0), sd.u16(0),
        sd.u16(0);
    const uint32_t sd_info = sd.u32(0);  // {"x": string, "Count": int32}
    sd.u32(2);
    sd.ref(t_x), sd.u32(8), sd.u16(0), sd.u16(0), sd.ref(kNone), sd.u32(0), sd.u16(0), sd.u16(0);
    sd.ref(t_count), sd.u32(2), sd.u16(0), sd.u16(0), sd.ref(kNone), sd.u32(0), sd.u16(0),
        sd.u16(0);

    // The empty braces zero whatever is not assigned. An absent reference therefore has to be set
    // to kNone by hand, as a zero would point at the first item of its area.
    hub_cdb_pattr rp[3] = {};
    rp[0].name = ref(t_attr_name), rp[0].data_type = 8, rp[0].default_value = slot(t_none);
    rp[0].varieties = ref(var_1_2), rp[0].vv_list = ref(vv_name), rp[0].sd = ref(kNone);
    rp[0].attribute_id = 0, rp[0].description_msg = 30;
    rp[1].name = ref(t_info), rp[1].data_type = 11, rp[1].default_value = slot(v_info);
    rp[1].varieties = ref(var_1_2), rp[1].vv_list = ref(kNone), rp[1].sd = ref(sd_info);
    rp[1].attribute_id = 1;
    rp[2].name = ref(t_tags), rp[2].data_type = 19, rp[2].default_value = slot(v_tags);
    rp[2].varieties = ref(var_empty), rp[2].vv_list = ref(kNone), rp[2].sd = ref(kNone);
    rp[2].attribute_id = 2;
    hub_cdb_pattr cp = {};
    cp.name = ref(t_level), cp.data_type = 2, cp.default_value = slot(42);
    cp.varieties = ref(var_empty), cp.vv_list = ref(kNone), cp.sd = ref(kNone);
    hub_cdb_dattr rd = {};
    rd.name = ref(t_value), rd.data_type = 2, rd.variable_type = 0, rd.attribute_id = 3;
    rd.init_value = slot(0), rd.min_value = slot(0), rd.max_value = slot(100);
    rd.varieties = ref(var_1_2), rd.vv_list = ref(kNone), rd.sd = ref(kNone);
    rd.expression = ref(t_expr), rd.rearm_expression = ref(t_rearm), rd.rearm_description_msg = 40;
    rd.var_class = ref(kNone);
    // Starts as a copy, so "Load" shares the limits and varieties of "Value".
    hub_cdb_dattr cd = rd;
    cd.name = ref(t_load), cd.variable_type = 2, cd.attribute_id = 0;
    cd.expression = ref(kNone), cd.rearm_expression = ref(kNone);
    hub_cdb_action act = {};
    act.name = ref(t_reset), act.action_id = 0, act.timeout = 60, act.permissions = 1;
    act.varieties = ref(var_empty), act.input_sd = ref(sd_reset), act.response_sd = ref(kNone);
    hub_cdb_error err = {};
    err.text = ref(t_error), err.varieties = ref(kNone), err.input_sd = ref(kNone);
    const uint8_t entry8[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t further[8] = {9, 9, 9, 9, 8, 8, 8, 8};

    // Then the section: head, arrays, areas, data area last.
    Writer s;
    // Reserves room for the head, which can be filled only when all offsets are known. With the
    // room taken first, what s.bytes() returns already counts from the start of the section.
    s.zeros(sizeof(hub_cdb_class));
    hub_cdb_class h = {};
    h.properties = properties;
    h.class_pattrs = ref(s.bytes(&cp, sizeof cp)), h.class_pattr_count = 1;
    h.rsrc_pattrs = ref(s.bytes(rp, sizeof rp)), h.rsrc_pattr_count = 3;
    h.class_dattrs = ref(s.bytes(&cd, sizeof cd)), h.class_dattr_count = 1;
    h.rsrc_dattrs = ref(s.bytes(&rd, sizeof rd)), h.rsrc_dattr_count = 1;
    h.class_actions = ref(kNone), h.class_action_count = 0;
    h.rsrc_actions = ref(s.bytes(&act, sizeof act)), h.rsrc_action_count = 1;
    h.errors = ref(s.bytes(&err, sizeof err)), h.error_count = 1;
    h.entries = ref(s.bytes(entry8, 8)), h.entry_count = 1;
    h.variety_area = ref(s.bytes(variety.buffer().data(), variety.size()));
    h.variety_size = variety.size();
    h.further_area = ref(s.bytes(further, 8)), h.further_size = 8;
    h.sd_area = ref(s.bytes(sd.buffer().data(), sd.size())), h.sd_size = sd.size();
    h.vv_area = ref(s.bytes(vv.buffer().data(), vv.size())), h.vv_size = vv.size();
    h.data_area = ref(s.bytes(data.buffer().data(), data.size()));
    h.name = ref(t_name), h.text2 = ref(t_text2);
    // sd_reset is offset 0, which is a definition and differs from the kNone given to the other
    // four.
    h.define_sd = ref(sd_reset);
    h.undefine_sd = h.online_sd = h.offline_sd = h.reset_sd = ref(kNone);
    h.class_id = junk_id, h.description_msg = 1, h.display_name_msg = 2, h.locator = 0;
    put(s.buffer(), 0, h);
    return s.buffer();
}

Buffer rsrc_mgr_section(const std::string &name, uint32_t word) {
    Writer s;
    hub_cdb_rsrc_mgr h = {};
    // name_offset counts from the end of the head, where the text follows directly. 0x7777 is a
    // placeholder id.
    h.word = word, h.rm_id = 0x7777, h.name_offset = 0;
    s.bytes(&h, sizeof h);
    s.text(name);
    return s.buffer();
}

Buffer var_class_section(const std::string &name, const char *compat_name) {
    Writer data;
    uint32_t n = data.text(name);
    // Without a compatible name no text is stored and the reference says kNone.
    uint32_t c = compat_name ? data.text(compat_name) : kNone;
    hub_cdb_var_class h = {};
    h.observation_interval = 60, h.reporting_interval = 300;
    h.name_offset = n, h.compat_name_offset = c;
    // The member words start data_size bytes after the head: 9 + 7 = 16 for "ZEL.A_vc" and
    // "compat".
    h.member_count = 2, h.data_size = data.size();
    Writer s;
    s.bytes(&h, sizeof h);
    s.bytes(data.buffer().data(), data.size());
    // 0xABCD holds the place of the class id; bit 15 of the low half tells class attributes from
    // resource attributes.
    s.u32(0xABCD0000u);  // resource dynamic attribute 0
    s.u32(0xABCD8000u);  // class dynamic attribute 0
    return s.buffer();
}

Buffer cmmap_section(const std::string &catalog, uint16_t set, uint16_t first, uint16_t last) {
    Writer s;
    hub_cdb_cmmap h = {};
    h.class_id = 0x1111, h.rm_id = 0x2222;
    h.catalog_offset = 0, h.data_offset = 32;
    h.message_set = set, h.first_class_key = first, h.last_class_key = last;
    // Writes the head only, not the whole struct. These bytes and the two zeros after them have to
    // add up to data_offset, 32, where the catalog name starts.
    s.bytes(&h, HUB_CDB_CMMAP_HEAD);
    s.zeros(2);
    s.text(catalog);
    return s.buffer();
}

Buffer fragment(const std::vector<Section> &sections) {
    Writer f;
    f.zeros(sizeof(hub_cdb_header) + sections.size() * sizeof(hub_cdb_dir_entry));
    hub_cdb_header h = {};
    h.cdb_hdr_format = HUB_CDB_FORMAT;
    // Not zero, unlike in an assembled database, which lets tests tell the two kinds apart.
    h.cdb_hdr_word3 = 0x33;
    // A fixed time makes two fragments built from the same arguments equal byte for byte.
    h.cdb_hdr_time = {1000000000u, 123456u};
    h.cdb_hdr_entries = static_cast<uint32_t>(sections.size());
    h.cdb_hdr_max_rm_id = 0x4444, h.cdb_hdr_max_class_id = 0x5555;
    // Gives 48 different values, 0xA0 to 0xCF, so a shifted or partial copy would show.
    for (int i = 0; i < 48; ++i) h.cdb_hdr_reserved[i] = static_cast<uint8_t>(0xA0 + i);
    for (size_t i = 0; i < sections.size(); ++i) {
        const Buffer &b = sections[i].body;
        // Building the entry also appends the body, and the returned offset goes straight into the
        // entry.
        hub_cdb_dir_entry e{sections[i].type, f.bytes(b.data(), b.size()),
                            static_cast<uint32_t>(b.size()), 0x99};
        put(f.buffer(), sizeof h + i * sizeof e, e);
    }
    // The length word does not count its own 4 bytes: a file of 1000 bytes says 996.
    h.cdb_hdr_length = f.size() - 4;
    put(f.buffer(), 0, h);
    // Must follow the header, since it reads the length back from the buffer.
    fix_fragment_checksum(f.buffer());
    return f.buffer();
}

Buffer class_fragment(const std::string &class_name, const std::string &rm_name,
                      uint32_t properties) {
    // Tests address these sections by position: 0 is CLASS, 1 RSRC_MGR, 2 VAR_CLASS and 3 CMMAP.
    return fragment({{DSECT_CLASS, class_section(class_name, 0x0BAD, properties)},
                     {DSECT_RSRC_MGR, rsrc_mgr_section(rm_name)},
                     {DSECT_VAR_CLASS, var_class_section(class_name + "_vc", "compat")},
                     {DSECT_CMMAP, cmmap_section(class_name + ".cat")}});
}

// Leaves the file unchanged when it is shorter than a header or its length word reaches beyond the
// end. Otherwise the new sum replaces the word at byte 4.
void fix_fragment_checksum(Buffer &file) {
    if (file.size() < sizeof(hub_cdb_header)) return;
    uint32_t length = load<uint32_t>(file.data());
    if (checksum_end(Kind::fragment, length) > file.size()) return;
    put(file, 4, fragment_checksum(file, length));
}

std::string map_line(const std::string &class_name, int id) {
    return class_name + " " + std::to_string(id) + "\n";
}

void write_file(const std::string &path, const Buffer &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // One check covers both a failed open and a failed write, since either leaves the stream in a
    // failed state.
    if (!out) throw std::runtime_error("cannot write " + path);
}

void write_file(const std::string &path, const std::string &text) {
    write_file(path, Buffer(text.begin(), text.end()));
}

// Throws for a missing file, so a test cannot mistake it for an empty one.
Buffer read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Buffer(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace pv::cdb::testing
