// Trace templates: per component a file "<component>.tpl" along the template
// path that maps a trace id (and for the blocks of a data record a block
// index) to a format string whose conversions name the types of the values a
// record holds.
//
// Template files are outside input: a component id becomes a file name only
// when it is letters, digits and '_'; each printed value is read only from
// the bytes bound to it; each printf conversion is rebuilt from what the
// template asked for, keeping only the flags, widths and precisions that fit
// the C type actually passed.
#ifndef PV_TRACEFMT_TEMPLATES_H
#define PV_TRACEFMT_TEMPLATES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tracefmt.h"

namespace pv::tracefmt {

// Parameter type codes: the low 4 bits the kind; kUnsigned marks unsigned.
enum TypeCode : std::uint8_t {
    kChar = 1,
    kShort = 2,
    kInt = 3,
    kLong = 4,  // also pointers; 8 bytes in a file of a 64-bit writer
    kLongLong = 5,
    kDouble = 6,
    kLongDouble = 7,  // stored as an 8-byte double
    kString = 8,
    kHandle = 9,  // u16, u16, four u32
    kFloat = 10,
    kRest = 11,  // every byte left
};
inline constexpr std::uint8_t kUnsigned = 0x10;
inline constexpr std::uint32_t kNoBlock = 0xffffffff;
inline constexpr int kMaxParams = 128;
inline constexpr std::size_t kMaxText = (1u << 20) - 1;  // characters of one format text

// The bytes bound to one parameter.
struct Param {
    const unsigned char *p = nullptr;
    std::size_t len = 0;
};

struct Conversion {
    std::size_t pos = 0;  // of the '%' in the text
    std::size_t len = 0;  // from the '%' to the conversion character inclusive
    int value = -1;       // parameter indexes from 0; -1 none
    int width = -1;       // the '*' width's parameter
    int prec = -1;        // the '*' precision's parameter
    std::string flags;
    bool has_width = false;
    bool has_prec = false;
    int width_digits = 0;  // written widths and precisions
    int prec_digits = 0;
    char conv = 0;  // '%' for the escape "%%"
};

struct Template {
    std::uint32_t trace_id = 0;
    std::uint32_t block_id = kNoBlock;
    bool positional = false;
    std::vector<std::uint8_t> types;  // one per parameter
    std::vector<Conversion> convs;
    std::string text;
};

struct TemplateSet {
    char component[4] = {};
    int line = 0;  // of the file being parsed, from 0
    std::string file;
    std::vector<Template> entries;  // in file order; the later of two equal ids wins
};

// The newest template of the component for (trace id, block id), loading the
// component's file on first use; null when there is none.
const Template *get_format_from_file(const char component[4], std::uint32_t trace_id,
                                     std::uint32_t block_id);
TemplateSet &load_template_file(const char component[4]);
void parse_template_file(TemplateSet &set, const std::string &path, std::FILE *in);
// Compiles text; false (after its message) when the entry is left out.
bool parse_format_string(const std::string &text, TemplateSet &set, Template &out);
void free_template_info();

// Binds parameters one after another from the start of [data, data + len),
// each at its packed alignment; the first that does not fit ends the
// binding. Returns the number bound; data and len advance past the bytes
// consumed.
std::size_t bld_parm_list_packed(const Template &t, const unsigned char *&data, std::size_t &len,
                                 bool is64, Param *out);
// Parameter i is block i, for as many as both have.
std::size_t bld_parm_list_unpacked(const Template &t, const std::vector<Param> &blocks, Param *out);
// Prints the template over the bound parameters and ends the line.
void format_parms(const Template &t, const Param *params, std::size_t count, bool is64);

}  // namespace pv::tracefmt

#endif
