/*
 * Turns a fixed text description into the bytes of a class definition fragment with known
 * contents. The class name and properties are substituted into the text, read_description parses
 * it into a model, and a few fields the text cannot express are set before the cdefgen writer lays
 * out the section. The other section builders fill small models or pass arguments straight to the
 * same writer, and class_fragment joins one section of each kind. Every builder returns its own
 * buffer and keeps no state between calls, while the file helpers report failure by throwing
 * std::runtime_error.
 */
#include "cdef_builder.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "description.h"

namespace pv::cdb::testing {

namespace {

// The test class; @NAME@ and @PROPERTIES@ are filled in.
const char kDescription[] = R"(
class @NAME@
    properties @PROPERTIES@
    description 1
    display-name 2
    locator Name
    define-arguments Reset
manager unused
catalog unused set 1 keys 0-65535

valid-values NameValues PV_CHAR_PTR
    value "a" label 10
    value "b" label 11
valid-values ForceValues PV_CHAR_PTR
    value "yes" label 12
structure Reset
    element Force PV_CHAR_PTR values ForceValues display-name 20 description 21
    element Count PV_INT32 display-name 22 description 23
structure Info
    element x PV_CHAR_PTR
    element Count PV_INT32

persistent class 0 Level PV_INT32
    default 42
persistent resource 0 Name PV_CHAR_PTR
    default "none"
    varieties 1-2
    values NameValues
    description 30
persistent resource 1 Info PV_SD_PTR
    default {PV_CHAR_PTR "x", PV_INT32 5}
    varieties 1-2
    sd Info
persistent resource 2 Tags PV_CHAR_PTR_ARRAY
    default {"t1", "t2"}
dynamic class 0 Load PV_INT32 State
    max 100
    varieties 1-2
    rearm-description 40
dynamic resource 3 Value PV_INT32 Counter
    max 100
    varieties 1-2
    expression "Value > 10"
    rearm "Value < 5"
    rearm-description 40
action resource 0 Reset
    timeout 60
    permissions 1
    input Reset
error
    text "The resource is busy."
)";

// Replaces every occurrence of key. Each search starts again at the front of the text, so value
// must not contain key, or the loop would find it again without end.
std::string substitute(std::string text, const std::string &key, const std::string &value) {
    for (size_t at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, key.size(), value);
    return text;
}

}  // namespace

// The name becomes part of the description text, so it has to be one that read_description accepts
// there. Properties are written in decimal.
Buffer class_section(const std::string &name, uint16_t junk_id, uint32_t properties) {
    cdefgen::Class c = cdefgen::read_description(substitute(
        substitute(kDescription, "@NAME@", name), "@PROPERTIES@", std::to_string(properties)));
    // What no description says: the fields carried without meaning.
    c.class_id = junk_id;
    c.text2 = "second text";
    // Eight bytes make exactly one entry; the writer throws if the length is not a multiple of 8.
    // The further area has no such rule.
    c.entries = {1, 2, 3, 4, 5, 6, 7, 8};
    c.further = {9, 9, 9, 9, 8, 8, 8, 8};
    return cdefgen::class_section(c);
}

Buffer rsrc_mgr_section(const std::string &name, uint32_t word) {
    return cdefgen::rsrc_mgr_section(name, word, 0x7777);
}

// A null compat_name leaves the optional empty, and the writer then stores the "none" marker. An
// empty string would instead be written as a text of one NUL byte.
Buffer var_class_section(const std::string &name, const char *compat_name) {
    cdefgen::VarClass vc;
    vc.name = name;
    if (compat_name) vc.compat_name = compat_name;
    vc.observation_interval = 60, vc.reporting_interval = 300;
    // With 0xABCD as the upper half, these two members become the words 0xABCD0000 and 0xABCD8000;
    // bit 0x8000 marks the class attribute.
    vc.members = {{false, 0}, {true, 0}};
    return cdefgen::var_class_section(vc, 0xABCD);
}

Buffer cmmap_section(const std::string &catalog, uint16_t set, uint16_t first, uint16_t last) {
    return cdefgen::cmmap_section(catalog, set, first, last, 0x1111, 0x2222);
}

Buffer fragment(const std::vector<Section> &sections) {
    cdefgen::FragmentHead head;
    head.word3 = 0x33;
    head.time = {1000000000u, 123456u};
    head.max_rm_id = 0x4444, head.max_class_id = 0x5555;
    // The bytes run from 0xA0 to 0xCF, all different, so a shifted or lost byte can be noticed.
    for (int i = 0; i < 48; ++i) head.reserved[i] = static_cast<uint8_t>(0xA0 + i);
    head.dir_reserved = 0x99;
    return cdefgen::fragment(sections, head);
}

// The other names derive from class_name: "X" gives the variable class "X_vc" and the catalog
// "X.cat". Callers that compare contents depend on these suffixes.
Buffer class_fragment(const std::string &class_name, const std::string &rm_name,
                      uint32_t properties) {
    return fragment({{DSECT_CLASS, class_section(class_name, 0x0BAD, properties)},
                     {DSECT_RSRC_MGR, rsrc_mgr_section(rm_name)},
                     {DSECT_VAR_CLASS, var_class_section(class_name + "_vc", "compat")},
                     {DSECT_CMMAP, cmmap_section(class_name + ".cat")}});
}

std::string map_line(const std::string &class_name, int id) {
    return class_name + " " + std::to_string(id) + "\n";
}

// Replaces any existing file. The check after the write also catches a failed open, since the
// stream is then already in a failed state.
void write_file(const std::string &path, const Buffer &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Goes through the byte overload, so the text is written as it stands, with no NUL added and no
// newline translation.
void write_file(const std::string &path, const std::string &text) {
    write_file(path, Buffer(text.begin(), text.end()));
}

// Throws if the file cannot be opened; an empty file gives an empty buffer.
Buffer read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Buffer(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace pv::cdb::testing
