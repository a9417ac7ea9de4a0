// Class definition fragments for tests: one known class with persistent
// and dynamic attributes, an action, an error and structured data, its
// resource manager, a variable class and the class-manager map, assembled
// into a fragment file with a valid checksum. The class is written as a
// class description and made by the fragment writer; the fields the
// assembler overwrites hold junk, as a fragment's may.
#ifndef PV_CDEFGEN_CDEF_BUILDER_H
#define PV_CDEFGEN_CDEF_BUILDER_H

#include <cstdint>
#include <string>
#include <vector>

#include <pv/cdb_format.h>

#include "cdef_writer.h"

namespace pv::cdb::testing {

using Buffer = cdefgen::Buffer;
using Writer = cdefgen::Writer;
using Section = cdefgen::Section;

// The class section. Resource persistent attributes: "Name" (string, valid
// values "a" and "b"), "Info" (structured data value {"x", 5}), "Tags"
// (string array {"t1", "t2"}); class persistent attribute "Level" (int32,
// default 42); resource dynamic attribute "Value" (int32 counter with an
// expression and a rearm expression); class dynamic attribute "Load"; the
// resource action "Reset" with input structured data {"Force" string with a
// valid value, "Count" int32}, which is also the define arguments; one error.
// Its class id field holds `junk_id`, as a fragment's may.
Buffer class_section(const std::string &name, uint16_t junk_id = 0x0BAD, uint32_t properties = 0x5);
Buffer rsrc_mgr_section(const std::string &name, uint32_t word = 0x00C0FFEE);
// Members: resource dynamic attribute 0 and class dynamic attribute 0, with
// junk in their class id halves.
Buffer var_class_section(const std::string &name, const char *compat_name = nullptr);
Buffer cmmap_section(const std::string &catalog, uint16_t set = 1, uint16_t first = 0,
                     uint16_t last = 0xFFFF);

// A fragment file of these sections, in this order: header (reserved bytes
// 0xA0, 0xA1, ...; word 3 and the ids hold junk), directory, bodies, and the
// fragment checksum.
Buffer fragment(const std::vector<Section> &sections);
// The usual fragment of one class: CLASS, RSRC_MGR, VAR_CLASS, CMMAP.
Buffer class_fragment(const std::string &class_name, const std::string &rm_name,
                      uint32_t properties = 0x5);
using cdefgen::fix_fragment_checksum;

// One line of a class id map.
std::string map_line(const std::string &class_name, int id);

void write_file(const std::string &path, const Buffer &bytes);
void write_file(const std::string &path, const std::string &text);
Buffer read_file(const std::string &path);

}  // namespace pv::cdb::testing

#endif
