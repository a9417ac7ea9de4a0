// Reading the class definition database (and its fragments) out of a byte
// buffer, usually a mapped file: the header and checksum, the directory, and
// bounds-checked views of the sections. Nothing here trusts the file: every
// offset, count and text is checked against the buffer before it is used,
// so a reader that went through these checks may resolve references without
// testing them again.
#ifndef PV_CDB_READER_H
#define PV_CDB_READER_H

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include <pv/cdb_format.h>

namespace pv::cdb {

static_assert(std::endian::native == std::endian::little,
              "the database is little-endian and is read in place");

using Bytes = std::span<const uint8_t>;

// Fields are copied out: sections may start at any offset in the file.
template <class T>
inline T load(const uint8_t *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T>
inline void store(uint8_t *p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// The checksum word of an assembled database: length ^ format ^ word 3, then
// every u32 from offset 24 on, (length - 20) / 4 of them. The checksum itself
// and the assembly time are not covered. The caller makes sure the words lie
// in the buffer (checksum_end).
uint32_t assembled_checksum(Bytes file, uint32_t length);
// The checksum word of a fragment: length, then every u32 from offset 8 on,
// (length - 4) / 4 of them; here the format, word 3 and the time are covered.
uint32_t fragment_checksum(Bytes file, uint32_t length);

enum class Kind { fragment, assembled };

// One past the last byte that the checksum of a file of this kind and length
// word covers.
uint64_t checksum_end(Kind kind, uint32_t length);

// "%d,%d,%d" of the length word, the checksum and word 3.
std::string version_string(const hub_cdb_header &h);

// Why a file was refused, in the order the checks run.
enum class Fault {
    none,
    short_file,    // fewer bytes than a header
    bad_format,    // format word is not HUB_CDB_FORMAT
    bad_length,    // length word above the file, or the checksum would read past it
    bad_checksum,  // checksum word does not match
    bad_directory  // the directory does not fit in the file
};
const char *fault_text(Fault f);

// A file whose header, checksum and directory have been checked. Section
// bodies are checked one by one as they are asked for.
class Database {
  public:
    Database() = default;

    // Checks `file` as a database of `kind`. The buffer must outlive the
    // object. An assembled database also needs a length word of at least 80.
    static Fault open(Bytes file, Kind kind, Database *out);

    const hub_cdb_header &header() const { return header_; }
    uint32_t entry_count() const { return header_.cdb_hdr_entries; }
    hub_cdb_dir_entry entry(uint32_t i) const;
    // The body of entry i, or false when it does not lie in the file.
    bool body(uint32_t i, Bytes *out) const;
    std::string version() const { return version_string(header_); }

    // Checks every section the readers use (types 3 to 6): the body lies in
    // the file and its contents are in bounds. Other types are ignored, as
    // readers ignore them. On failure `error` says which section and why.
    bool check_sections(std::string *error) const;

  private:
    Bytes file_;  // the bytes the length word claims, at most the buffer
    hub_cdb_header header_{};
};

// The name of a section type ("DSECT_CLASS", ...), or "unknown".
const char *section_name(uint32_t type);

// A text in an area: the NUL-terminated string at `offset`, nullptr for
// HUB_CDB_NONE or when the text does not end inside the area.
const char *text_at(Bytes area, uint32_t offset);
// The bytes an offset names in an area: nullptr for HUB_CDB_NONE or when
// `size` bytes from there do not fit.
const uint8_t *locate(Bytes area, uint32_t offset, uint64_t size);

struct RsrcMgrSection {
    hub_cdb_rsrc_mgr head{};
    const char *name = nullptr;
};
bool read_rsrc_mgr(Bytes body, RsrcMgrSection *out, std::string *error);

struct VarClassSection {
    hub_cdb_var_class head{};
    Bytes data;                         // the data area
    const char *name = nullptr;         // nullptr when none
    const char *compat_name = nullptr;  // nullptr when none
    uint32_t members_offset = 0;        // of the member words in the section
};
bool read_var_class(Bytes body, VarClassSection *out, std::string *error);

struct CmmapSection {
    hub_cdb_cmmap head{};
    const char *catalog = nullptr;
};
bool read_cmmap(Bytes body, CmmapSection *out, std::string *error);

// The head of a class section with its areas located. After read_class every
// array and area lies in the section and the name (always present) and the
// second text are terminated in the data area; check_class goes on through
// every record, definition, list and value the head leads to.
struct ClassSection {
    hub_cdb_class head{};
    Bytes body;
    Bytes data, variety, further, sd, vv;  // the areas
    const char *name = nullptr;
    const char *text2 = nullptr;
};
bool read_class(Bytes body, ClassSection *out, std::string *error);
bool check_class(Bytes body, std::string *error);
// The highest last variety of the variety lists of the resource attributes,
// persistent and dynamic, of a class that check_class accepted (0 when
// there is none). Above HUB_CDB_MAX_VARIETY the class is refused, by the
// assembler and by the daemon alike; class attributes are not limited.
uint32_t highest_resource_variety(const ClassSection &c);

}  // namespace pv::cdb

#endif
