// Writing class definition fragments (".cdef"): the sections of one class,
// the header, directory and fragment checksum around them. The layout is
// the shared one of <pv/cdb_format.h>; every reference is an offset from the
// base its field names, and this writer lays each area out on its own
// before placing it in the section.
#ifndef PV_CDEFGEN_CDEF_WRITER_H
#define PV_CDEFGEN_CDEF_WRITER_H

#include <cstdint>
#include <string>
#include <vector>

#include <pv/cdb_format.h>

#include "cdef_model.h"

namespace pv::cdefgen {

using Buffer = std::vector<uint8_t>;

// Little-endian fields appended to a buffer; each call returns the offset
// at which its field starts.
class Writer {
  public:
    uint32_t size() const { return static_cast<uint32_t>(buf_.size()); }
    uint32_t u16(uint16_t v);
    uint32_t u32(uint32_t v);
    uint32_t u64(uint64_t v);
    uint32_t ref(uint32_t offset) {
        uint32_t at = u32(offset);
        u32(0);
        return at;
    }
    uint32_t bytes(const void *p, size_t n);
    uint32_t zeros(size_t n);
    // The text and its NUL.
    uint32_t text(const std::string &s);
    // Pads with zeros to a multiple of `n`.
    void align(uint32_t n);
    Buffer &buffer() { return buf_; }

  private:
    Buffer buf_;
};

struct Section {
    uint32_t type;
    Buffer body;
};

// The fields of the fragment header that nothing reads back from a
// fragment: the assembler replaces them or carries them over.
struct FragmentHead {
    uint32_t word3 = 0;
    hub_cdb_timeval time{0, 0};
    uint16_t max_rm_id = 0, max_class_id = 0;
    uint8_t reserved[48] = {};
    uint32_t dir_reserved = 0;  // the last word of every directory entry
};

// The 8-byte slot of `v` for a field of data type `type`; a value of a
// pointer type is written out of line into `data` first.
hub_cdb_value value_slot(Writer &data, uint32_t type, const Value &v);

Buffer class_section(const Class &c);
Buffer rsrc_mgr_section(const std::string &name, uint32_t word, uint16_t rm_id);
// `class_half` goes into the upper 16 bits of every member word (the
// assembler overwrites it).
Buffer var_class_section(const VarClass &vc, uint16_t class_half);
Buffer cmmap_section(const std::string &catalog, uint16_t set, uint16_t first, uint16_t last,
                     uint16_t class_id, uint16_t rm_id);

// A fragment file of these sections in this order, with its checksum.
Buffer fragment(const std::vector<Section> &sections, const FragmentHead &head = {});
// The fragment of one class: CLASS, RSRC_MGR, every VAR_CLASS, CMMAP.
Buffer class_fragment(const Class &c, const FragmentHead &head = {});
// Sets the checksum word, when the length word lets it lie in the file.
void fix_fragment_checksum(Buffer &file);

}  // namespace pv::cdefgen

#endif
