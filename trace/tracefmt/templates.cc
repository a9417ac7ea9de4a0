// Trace templates: finding and parsing template files, compiling format
// strings, binding record bytes to parameters and printing.
#include "templates.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

namespace pv::tracefmt {
namespace {

// Finds the template for a record, binds the record's bytes to the template's parameters and
// prints the result. get_format_from_file is the way in: on the first request for a component,
// load_template_file searches the template path, and parse_template_file reads the entries,
// compiling each through parse_format_string into conversions and parameter types. A caller then
// binds data with one of the bld_parm_list functions and passes the result to format_parms, using
// the same template and is64 for both. The sets stay in anchor.templates, so template pointers
// last until free_template_info.
const char *prog() { return anchor.prog.c_str(); }

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The component id's characters up to its first NUL, when they make a safe
// file name.
bool component_file_name(const char component[4], std::string &out) {
    out.clear();
    for (int i = 0; i < 4 && component[i] != '\0'; ++i) {
        char c = component[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_';
        // One character outside the set rejects the whole name. Slash and dot are outside it, so
        // an id taken from a trace record cannot carry a path.
        if (!ok) return false;
        out += c;
    }
    return !out.empty();
}

// A directory of the template path as an absolute name: a relative one is
// taken from the working directory, "./" dropped and each "../" climbing one
// level (never above the root).
bool resolve_dir(const std::string &elem, std::string &out) {
    // Empty elements come from a doubled, leading or trailing colon in the path and are skipped,
    // not read as the working directory.
    if (elem.empty()) return false;
    if (elem[0] == '/') {
        out = elem;
        return true;
    }
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return false;
    out = cwd;
    std::string rest = elem;
    for (;;) {
        // Gives a bare "." or ".." the slash that the two prefix tests below look for.
        if (rest == "." || rest == "..") rest += '/';
        if (rest.compare(0, 2, "./") == 0) {
            rest.erase(0, 2);
        } else if (rest.compare(0, 3, "../") == 0) {
            rest.erase(0, 3);
            std::size_t slash = out.find_last_of('/');
            // Erasing from 1 keeps the root slash. From /a/b, "../../x" goes to /a, then to /, and
            // ends as /x. Only leading dots are handled; "a/../b" is appended as it stands.
            out.erase(slash == 0 || slash == std::string::npos ? 1 : slash);
        } else {
            break;
        }
    }
    if (!rest.empty()) {
        if (out.back() != '/') out += '/';
        out += rest;
    }
    return true;
}

std::FILE *open_template(const std::string &path) {
    // Only a regular file: a FIFO or a device would block or never end.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    std::FILE *f = fdopen(fd, "r");
    // On success the stream owns fd and fclose closes it; only a failed fdopen leaves that to be
    // done here.
    if (f == nullptr) close(fd);
    return f;
}

// Parameter type codes by conversion character and length modifier.
int type_for(char conv, const std::string &len) {
    switch (conv) {
        case 'd':
        case 'i':
            if (len == "h") return kShort;
            if (len == "l") return kLong;
            if (len == "ll" || len == "L") return kLongLong;
            return kInt;
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            if (len == "h") return kShort | kUnsigned;
            if (len == "l") return kLong | kUnsigned;
            if (len == "ll" || len == "L") return kLongLong | kUnsigned;
            return kInt | kUnsigned;
        case 'e':
        case 'f':
        case 'g':
        case 'E':
        case 'G':
            // A long double is taken as eight bytes of trace data and read as a double, whatever
            // its size on this machine.
            if (len == "L" || len == "ll") return kLongDouble;
            if (len == "h") return kFloat;
            return kDouble;
        case 'c':
        case 'C':
            return kChar | kUnsigned;
        case 's':
        case 'S':
            return kString;
        case 'p':
            // A pointer is as wide as a long of the traced program, so it follows is64.
            return kLong | kUnsigned;
        case 'r':
            return kHandle;
        case 'z':
            return kRest;
        default:
            return -1;
    }
}

// Sizes are those in the trace data, not those of this build: is64 comes from the trace file and
// decides only the width of long.
std::size_t type_size(std::uint8_t type, bool is64) {
    switch (type & 0x0f) {
        case kChar:
            return 1;
        case kShort:
            return 2;
        case kInt:
        case kFloat:
            return 4;
        case kLong:
            return is64 ? 8 : 4;
        case kLongLong:
        case kDouble:
        case kLongDouble:
            return 8;
        case kHandle:
            // Two 16-bit and four 32-bit fields: 4 + 16 = 20 bytes.
            return 20;
        default:
            return 1;  // strings and the rest: at least their first byte
    }
}

// Eight-byte types are aligned to 8 in 32-bit traces too. A handle is 20 bytes long but aligned to
// 4, after its widest field.
std::size_t type_align(std::uint8_t type, bool is64) {
    switch (type & 0x0f) {
        case kShort:
            return 2;
        case kInt:
        case kFloat:
        case kHandle:
            return 4;
        case kLong:
            return is64 ? 8 : 4;
        case kLongLong:
        case kDouble:
        case kLongDouble:
            return 8;
        default:
            return 1;
    }
}

// Reads a parameter number "n$" at p. 0 and the number (1..127) or the
// message number of the error; -1 for n = 0, which leaves the entry out
// without a message.
int param_number(const std::string &t, std::size_t &p, int &n) {
    std::size_t q = p;
    long v = 0;
    while (q < t.size() && is_digit(t[q])) {
        // Stops growing at four digits, so a long run cannot overflow; such a value is far enough
        // over the limit to be refused below. p moves only on success.
        if (v < 1000) v = v * 10 + (t[q] - '0');
        ++q;
    }
    if (q == p || q >= t.size() || t[q] != '$') return 19;
    if (v >= kMaxParams) return 20;
    if (v == 0) return -1;
    n = static_cast<int>(v);
    p = q + 1;
    return 0;
}

// The cap keeps the value within 999999, so it fits an int. No digits at all give 0, which makes
// "%.f" a precision of zero, as in printf.
int read_digits(const std::string &t, std::size_t &p) {
    long v = 0;
    while (p < t.size() && is_digit(t[p])) {
        if (v < 100000) v = v * 10 + (t[p] - '0');
        ++p;
    }
    return static_cast<int>(v);
}

// set.line is where the parser stands when the entry is compiled. That happens at the next id or
// at the end of the file, so it can lie beyond the entry itself.
void format_error_message(int msg, const TemplateSet &set, int arg = 0) {
    if (msg == 21)
        output_err_message(21, prog(), set.line, arg);
    else if (msg == 23)
        output_err_message(23, prog(), set.line, arg);
    else
        output_err_message(msg, prog(), set.line);
}

}  // namespace

bool parse_format_string(const std::string &text, TemplateSet &set, Template &out) {
    out.text = text;
    out.convs.clear();
    out.types.clear();
    int style = 0;  // 1 sequential, 2 positional
    int next = 0;   // sequential: the next parameter
    std::vector<bool> named;
    // Naming a parameter again replaces its type, so the last conversion to name it decides how
    // its bytes are bound. print_conversion checks for earlier conversions that no longer fit.
    auto name = [&](int index, std::uint8_t type) {
        if (static_cast<std::size_t>(index) >= out.types.size()) {
            out.types.resize(static_cast<std::size_t>(index) + 1, 0);
            named.resize(static_cast<std::size_t>(index) + 1, false);
        }
        out.types[static_cast<std::size_t>(index)] = type;
        named[static_cast<std::size_t>(index)] = true;
    };
    // A '*' of a positional conversion names its parameter.
    auto star_number = [&](std::size_t &p, int &index) {
        int n = 0;
        int rc = param_number(text, p, n);
        if (rc != 0) return rc;
        index = n - 1;
        return 0;
    };
    auto fail = [&](int msg, int arg = 0) {
        if (msg > 0) format_error_message(msg, set, arg);
        return false;
    };

    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '%') {
            ++i;
            continue;
        }
        Conversion c;
        c.pos = i;
        std::size_t p = i + 1;
        if (p < text.size() && text[p] == '%') {
            c.conv = '%';
            c.len = 2;
            out.convs.push_back(c);
            i = p + 1;
            continue;
        }
        // The first conversion other than "%%" sets the style for the whole string. After "%1$d" a
        // plain "%d" fails with message 19; after "%d" the digits of "%1$d" are read as a width
        // and the '$' fails as a conversion character.
        if (style == 0) {
            std::size_t q = p;
            while (q < text.size() && is_digit(text[q])) ++q;
            style = q > p && q < text.size() && text[q] == '$' ? 2 : 1;
            out.positional = style == 2;
        }
        if (style == 2) {
            int n = 0;
            int rc = param_number(text, p, n);
            if (rc != 0) return fail(rc);
            // Numbers in the text start at 1, indexes into types and params at 0.
            c.value = n - 1;
        }
        // strchr also finds the terminating NUL of its list, so a NUL in the text has to be
        // excluded separately.
        while (p < text.size() && std::strchr("'-+ #0BNJ", text[p]) != nullptr && text[p] != '\0')
            c.flags += text[p++];
        bool width_star = false, prec_star = false;
        if (p < text.size() && text[p] == '*') {
            ++p;
            c.has_width = width_star = true;
            if (style == 2) {
                int rc = star_number(p, c.width);
                if (rc != 0) return fail(rc);
            }
        } else if (p < text.size() && is_digit(text[p])) {
            c.has_width = true;
            c.width_digits = read_digits(text, p);
        }
        if (p < text.size() && text[p] == '.') {
            ++p;
            c.has_prec = true;
            if (p < text.size() && text[p] == '*') {
                ++p;
                prec_star = true;
                if (style == 2) {
                    int rc = star_number(p, c.prec);
                    if (rc != 0) return fail(rc);
                }
            } else {
                c.prec_digits = read_digits(text, p);
            }
        }
        std::string len;
        if (p < text.size() && (text[p] == 'h' || text[p] == 'L')) {
            len = text[p++];
        } else if (p < text.size() && text[p] == 'l') {
            len = text[p++];
            if (p < text.size() && text[p] == 'l') len += text[p++];
        }
        // Nothing is added to convs for it, so format_parms prints these characters as part of the
        // closing literal, and no parameter is used up.
        if (p >= text.size()) break;  // an unfinished conversion at the end stays text
        c.conv = text[p];
        int type = type_for(c.conv, len);
        if (type < 0) return fail(21, static_cast<unsigned char>(c.conv));
        if (style == 1) {
            // The value first, then the '*' width, then the '*' precision.
            c.value = next++;
            if (width_star) c.width = next++;
            if (prec_star) c.prec = next++;
            // Callers bind into arrays of kMaxParams elements, one for each type, so this limit
            // keeps the binding functions inside them.
            if (next > kMaxParams) return fail(20);
        }
        name(c.value, static_cast<std::uint8_t>(type));
        if (c.width >= 0) name(c.width, kInt);
        if (c.prec >= 0) name(c.prec, kInt);
        // The length runs from the '%' through the conversion character: "%5d" has length 3. Both
        // raw and format_parms depend on it to find the end of the conversion.
        c.len = p - i + 1;
        out.convs.push_back(c);
        i = p + 1;
    }
    // A gap has no type, so the size and position of what follows it would be unknown. "%1$d %3$d"
    // fails with message 23 for parameter 2.
    for (std::size_t k = 0; k < named.size(); ++k)
        if (!named[k]) return fail(23, static_cast<int>(k + 1));
    return true;
}

namespace {

// Messages of the file syntax name the line and the file.
void syntax_message(int msg, TemplateSet &set) {
    output_err_message(msg, prog(), set.line, set.file.c_str());
}

bool parse_number(const std::string &run, std::uint32_t &out, std::string &left) {
    errno = 0;
    char *end = nullptr;
    // Base 0 takes the C prefixes: "0x1f" is 31 and "010" is 8. For a malformed run, left gets the
    // part that was not understood, "ab" for "12ab"; for a value over 32 bits it gets the whole
    // run.
    unsigned long long v = std::strtoull(run.c_str(), &end, 0);
    if (end == run.c_str() || *end != '\0') {
        left = end;
        return false;
    }
    if (errno == ERANGE || v > 0xffffffffull) {
        left = run;
        return false;
    }
    out = static_cast<std::uint32_t>(v);
    return true;
}

// Accepts hex digits and 'x' wherever they stand, so a malformed number is collected whole and
// judged by parse_number. The test for 0 is needed because strchr would match its terminator.
bool is_id_char(int c) { return c != 0 && std::strchr("0123456789xabcdefABCDEF", c) != nullptr; }

}  // namespace

void parse_template_file(TemplateSet &set, const std::string &path, std::FILE *in) {
    enum State { kIdle, kId, kBlock, kString, kSkipLine };
    State state = kIdle;
    set.file = path;
    set.line = 0;
    bool have_id = false, have_string = false, ignoring = false;
    std::uint32_t id = 0, block = kNoBlock, run_id = 0;
    std::string text, run, left;

    // Closes the entry read so far. If its format string does not compile, only this entry is left
    // out, and the state is reset either way so that nothing of it leaks into the next.
    auto compile_pending = [&] {
        if (have_id && have_string) {
            Template t;
            if (parse_format_string(text, set, t)) {
                t.trace_id = id;
                t.block_id = block;
                set.entries.push_back(std::move(t));
            }
        }
        have_id = have_string = false;
        text.clear();
    };
    // Adds to the text of the current entry, whose strings are joined and limited together to
    // kMaxText. False means the limit was hit and the state changed, so the caller must add
    // nothing more.
    auto append = [&](char c) {
        if (ignoring) return true;
        if (text.size() >= kMaxText) {
            syntax_message(26, set);
            text.clear();
            have_string = false;
            state = kSkipLine;
            return false;
        }
        text += c;
        return true;
    };

    int c;
    while ((c = std::getc(in)) != EOF) {
        switch (state) {
            case kSkipLine:
                if (c == '\n') {
                    ++set.line;
                    state = kIdle;
                }
                break;
            case kIdle:
                if (c == '\n') {
                    ++set.line;
                } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
                } else if (c == '#') {
                    state = kSkipLine;
                } else if (is_digit(c)) {
                    if (have_id && !have_string) {
                        syntax_message(24, set);
                        have_id = false;
                        text.clear();
                        state = kSkipLine;
                        break;
                    }
                    // An entry may have several strings on several lines, so only the next id
                    // shows that it is complete.
                    compile_pending();
                    run.assign(1, static_cast<char>(c));
                    state = kId;
                } else if (c == '"') {
                    // A string with no id before it is still read up to its closing quote, so its
                    // contents are not mistaken for ids or comments; append just drops them.
                    ignoring = !have_id;
                    state = kString;
                } else {
                    output_err_message(25, prog(), c, set.line, set.file.c_str());
                    state = kSkipLine;
                }
                break;
            case kId:
            case kBlock: {
                if (is_id_char(c)) {
                    if (run.size() >= 63) {
                        syntax_message(28, set);
                        state = kSkipLine;
                    } else {
                        run += static_cast<char>(c);
                    }
                    break;
                }
                // The character that ends the run is consumed.
                std::uint32_t v = 0;
                bool ok = parse_number(run, v, left);
                if (!ok) {
                    output_err_message(27, prog(), left.c_str(), set.line, set.file.c_str());
                } else if (state == kId && c == ':') {
                    run_id = v;
                    run.clear();
                    state = kBlock;
                    break;
                } else {
                    have_id = true;
                    id = state == kId ? v : run_id;
                    block = state == kId ? kNoBlock : v;
                }
                // The newline that ended the number was consumed with it, so it has to be counted
                // here.
                if (c == '\n') ++set.line;
                state = kIdle;
                break;
            }
            case kString:
                if (c == '"') {
                    if (!ignoring) have_string = true;
                    state = kIdle;
                } else if (c == '\\') {
                    int e = std::getc(in);
                    // Leaves the state at kString, so the end of the file is reported below as an
                    // unfinished string.
                    if (e == EOF) break;
                    const char *from = "\"?\\abfnrtv";
                    const char *to = "\"?\\\a\b\f\n\r\t\v";
                    const char *hit = std::strchr(from, e);
                    if (hit != nullptr && e != 0) {
                        // The two lists run in parallel: the index of the letter in from is the
                        // index of its character in to. An escape not listed keeps its backslash.
                        append(to[hit - from]);
                    } else {
                        if (!append('\\')) break;
                        if (e == '\n') ++set.line;
                        append(static_cast<char>(e));
                    }
                } else {
                    if (c == '\n') ++set.line;
                    append(static_cast<char>(c));
                }
                break;
        }
    }
    // No further id follows the last entry, so it is compiled here, provided the file did not end
    // inside a string or a number.
    switch (state) {
        case kString:
            output_err_message(30, prog(), set.file.c_str());
            break;
        case kId:
            output_err_message(31, prog(), set.file.c_str());
            break;
        case kBlock:
            output_err_message(32, prog(), set.file.c_str());
            break;
        default:
            if (have_id && !have_string)
                syntax_message(24, set);
            else
                compile_pending();
    }
}

TemplateSet &load_template_file(const char component[4]) {
    // The set is stored before the search, so a component without a usable file keeps an empty set
    // and is not searched for again at every record.
    anchor.templates.push_back(std::make_unique<TemplateSet>());
    TemplateSet &set = *anchor.templates.back();
    std::memcpy(set.component, component, 4);
    std::string name;
    if (!component_file_name(component, name)) return set;
    const std::string &path = anchor.template_path;
    std::size_t from = 0;
    // The bound is inclusive so that the last element is handled like the others: for "/a:b", from
    // is 0, then 3, then 5, which ends the loop.
    while (from <= path.size()) {
        std::size_t colon = path.find(':', from);
        if (colon == std::string::npos) colon = path.size();
        std::string dir;
        if (resolve_dir(path.substr(from, colon - from), dir)) {
            std::string file = dir + (dir.back() == '/' ? "" : "/") + name + ".tpl";
            if (std::FILE *in = open_template(file)) {
                parse_template_file(set, file, in);
                std::fclose(in);
                // The first file that opens is the only one used; ids it lacks are not looked up
                // in later directories.
                return set;
            }
        }
        from = colon + 1;
    }
    return set;
}

const Template *get_format_from_file(const char component[4], std::uint32_t trace_id,
                                     std::uint32_t block_id) {
    TemplateSet *set = nullptr;
    for (auto &s : anchor.templates)
        if (std::memcmp(s->component, component, 4) == 0) set = s.get();
    if (set == nullptr) set = &load_template_file(component);
    // Searched from the end, so when a file defines the same id and block twice, the later entry
    // wins. The set is complete before a pointer into it is returned, so its entries no longer
    // move.
    for (auto it = set->entries.rbegin(); it != set->entries.rend(); ++it)
        if (it->trace_id == trace_id && it->block_id == block_id) return &*it;
    return nullptr;
}

// Ends the life of every Template pointer that get_format_from_file has returned.
void free_template_info() { anchor.templates.clear(); }

// Binds parameters in the order of t.types, each aligned from the start of the area, not by its
// address. For a char and an int, the char is at 0, the int at 4 and 8 bytes are consumed; of 10
// bytes, 2 are left to the caller. It stops at the first parameter that does not fit, and the
// count returned tells format_parms which ones have data.
std::size_t bld_parm_list_packed(const Template &t, const unsigned char *&data, std::size_t &len,
                                 bool is64, Param *out) {
    std::size_t off = 0, consumed = 0, bound = 0;
    for (std::uint8_t type : t.types) {
        std::size_t align = type_align(type, is64);
        std::size_t at = (off + align - 1) / align * align;
        // Alignment can carry at past the end, and without this test len - at would wrap.
        if (at > len) break;
        std::size_t size;
        if ((type & 0x0f) == kString) {
            // A string without a NUL in the area is not bound, so its bytes stay with those left
            // over.
            const void *nul = std::memchr(data + at, '\0', len - at);
            if (nul == nullptr) break;
            size =
                static_cast<std::size_t>(static_cast<const unsigned char *>(nul) - (data + at)) + 1;
        } else if ((type & 0x0f) == kRest) {
            size = len - at;
        } else {
            size = type_size(type, is64);
        }
        if (size > len - at) break;
        out[bound++] = Param{data + at, size};
        off = consumed = at + size;
    }
    data += consumed;
    len -= consumed;
    return bound;
}

// Pairs block i with parameter i without looking at lengths; print_conversion checks each one
// against its type before reading it.
std::size_t bld_parm_list_unpacked(const Template &t, const std::vector<Param> &blocks,
                                   Param *out) {
    std::size_t n = std::min(t.types.size(), blocks.size());
    for (std::size_t i = 0; i < n; ++i) out[i] = blocks[i];
    return n;
}

namespace {

constexpr int kMaxField = 4095;  // widths and precisions: the output line holds 4096

// What kind of value a conversion character prints, and which parameter
// types can give it one.
enum class Kind { kInteger, kChar, kFloat, kString, kPointer, kHandle, kRest };

Kind kind_of(char conv) {
    switch (conv) {
        case 'c':
        case 'C':
            return Kind::kChar;
        case 'e':
        case 'f':
        case 'g':
        case 'E':
        case 'G':
            return Kind::kFloat;
        case 's':
        case 'S':
            return Kind::kString;
        case 'p':
            return Kind::kPointer;
        case 'r':
            return Kind::kHandle;
        case 'z':
            return Kind::kRest;
        default:
            return Kind::kInteger;
    }
}

bool type_fits(Kind k, std::uint8_t type) {
    int base = type & 0x0f;
    switch (k) {
        case Kind::kInteger:
            // Relies on the codes from kShort to kLongLong being consecutive.
            return base >= kShort && base <= kLongLong;
        case Kind::kPointer:
            return base == kLong;
        case Kind::kChar:
            return base == kChar;
        case Kind::kFloat:
            return base == kDouble || base == kLongDouble || base == kFloat;
        case Kind::kString:
            return base == kString;
        case Kind::kHandle:
            return base == kHandle;
        case Kind::kRest:
            return base == kRest;
    }
    return false;
}

// The flags printf defines for each conversion (others would be undefined
// behaviour).
const char *flags_for(char conv) {
    switch (conv) {
        case 'd':
        case 'i':
        case 'u':
            return "'-+ 0";
        case 'o':
        case 'x':
        case 'X':
            return "-#0";
        case 'f':
        case 'g':
        case 'G':
            return "'-+ #0";
        case 'e':
        case 'E':
            return "-+ #0";
        default:
            return "-";
    }
}

std::uint64_t read_bits(const unsigned char *p, std::size_t size) {
    // Starting from zero leaves the upper bytes clear for short values; the caller extends the
    // sign where one is needed. size must not exceed 8.
    std::uint64_t v = 0;
    std::memcpy(&v, p, size);  // little-endian: the low bytes
    return v;
}

std::int32_t read_int(const Param &p) {
    // Copied because trace data need not be aligned for this machine. The caller must have checked
    // that four bytes are there.
    std::int32_t v;
    std::memcpy(&v, p.p, sizeof v);
    return v;
}

void raw(const Template &t, const Conversion &c) {
    for (std::size_t k = 0; k < c.len; ++k) output_char(t.text[c.pos + k]);
}

void print_conversion(const Template &t, const Conversion &c, const Param *params,
                      std::size_t count, bool is64) {
    if (c.conv == '%') {
        output_char('%');
        return;
    }
    Kind kind = kind_of(c.conv);
    auto bound = [&](int i) { return i >= 0 && static_cast<std::size_t>(i) < count; };
    // A width or precision index below 0 means that no parameter supplies it. A conversion with
    // unbound data is printed as written, which shows the reader what was missing; 'z' prints
    // nothing in either case, as it only claims bytes.
    if (!bound(c.value) || (c.width >= 0 && !bound(c.width)) || (c.prec >= 0 && !bound(c.prec))) {
        if (kind != Kind::kRest) raw(t, c);
        return;
    }
    if (kind == Kind::kRest) return;
    const Param &v = params[c.value];
    std::uint8_t type = t.types[static_cast<std::size_t>(c.value)];
    std::size_t need = type_size(type, is64);
    // Unpacked blocks may be shorter than their type; a value that names a
    // parameter of another kind was retyped by a later conversion.
    bool ok = type_fits(kind, type) && v.len >= need;
    if (c.width >= 0 && params[c.width].len < 4) ok = false;
    if (c.prec >= 0 && params[c.prec].len < 4) ok = false;
    if (!ok) {
        // For example, in "%1$s %2$*1$d" the width retypes parameter 1 as an int, so "%1$s" no
        // longer fits and is printed literally.
        raw(t, c);
        return;
    }

    if (kind == Kind::kHandle) {
        std::uint16_t a, b;
        std::uint32_t w[4];
        std::memcpy(&a, v.p, 2);
        std::memcpy(&b, v.p + 2, 2);
        std::memcpy(w, v.p + 4, 16);
        output_printf("0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x", a, b, w[0], w[1], w[2], w[3]);
        return;
    }

    std::string flags;
    const char *allowed = flags_for(c.conv);
    for (char f : c.flags)
        if (std::strchr(allowed, f) != nullptr && flags.find(f) == std::string::npos) flags += f;
    bool has_width = c.has_width, has_prec = c.has_prec;
    int width = c.width_digits, prec = c.prec_digits;
    // As in printf, a negative width means left-aligned: -8 becomes the flag '-' and width 8.
    // INT32_MIN has no positive counterpart, so it takes the maximum instead.
    if (c.width >= 0) {
        std::int32_t w = read_int(params[c.width]);
        if (w < 0) {
            if (flags.find('-') == std::string::npos) flags += '-';
            w = w == INT32_MIN ? kMaxField : -w;
        }
        width = w;
    }
    if (c.prec >= 0) {
        std::int32_t pr = read_int(params[c.prec]);
        if (pr < 0) has_prec = false;  // as printf: a negative precision is none
        prec = pr;
    }
    width = std::min(width, kMaxField);
    prec = std::min(prec, kMaxField);
    // printf defines no precision for these two.
    if (kind == Kind::kChar || kind == Kind::kPointer) has_prec = false;

    if (kind == Kind::kString) {
        // An unpacked block may have no NUL, so the length is bounded by the block. Passing it on
        // as a precision keeps printf from reading past the end.
        std::size_t avail = strnlen(reinterpret_cast<const char *>(v.p), v.len);
        // Exactly "%s" as written: the whole text, as long as it is.
        if (flags.empty() && !has_width && !has_prec && c.flags.empty()) {
            output_string(reinterpret_cast<const char *>(v.p), avail);
            return;
        }
        // The shorter of precision and text: "%5.2s" over "abc" passes 2 and prints "ab" padded to
        // five columns.
        int p = has_prec
                    ? std::min<int>(prec, static_cast<int>(std::min<std::size_t>(avail, kMaxField)))
                    : static_cast<int>(std::min<std::size_t>(avail, kMaxField));
        std::string f = "%" + flags + (has_width ? std::to_string(width) : "") + ".*s";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        output_printf(f.c_str(), p, reinterpret_cast<const char *>(v.p));
#pragma GCC diagnostic pop
        return;
    }

    // The format is rebuilt from checked parts, not copied from the template, so the length
    // modifier added below matches the argument really passed.
    std::string f = "%" + flags + (has_width ? std::to_string(width) : "");
    if (has_prec) f += "." + std::to_string(prec);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    switch (kind) {
        case Kind::kChar:
            output_printf((f + "c").c_str(), static_cast<int>(v.p[0]));
            break;
        case Kind::kPointer:
            output_printf(
                (f + "p").c_str(),
                reinterpret_cast<void *>(static_cast<std::uintptr_t>(read_bits(v.p, need))));
            break;
        case Kind::kFloat: {
            char conv = c.conv;
            int base = type & 0x0f;
            // The stored type decides how many bytes are read, 4 for a float and 8 otherwise.
            // Reading a float as a double would run past its data.
            if (base == kFloat) {
                float x;
                std::memcpy(&x, v.p, 4);
                output_printf((f + conv).c_str(), static_cast<double>(x));
            } else {
                double x;
                std::memcpy(&x, v.p, 8);
                if (base == kLongDouble)
                    output_printf((f + "L" + conv).c_str(), static_cast<long double>(x));
                else
                    output_printf((f + conv).c_str(), x);
            }
            break;
        }
        default: {
            std::uint64_t bits = read_bits(v.p, need);
            bool is_signed = !(type & kUnsigned);
            if (c.conv == 'd' || c.conv == 'i') {
                long long x;
                if (is_signed && need < 8) {
                    // Extends the sign from the top bit of the stored width. For a short 0xfffe,
                    // sign is 0x8000: the exclusive or gives 0x7ffe, and subtracting 0x8000 gives
                    // -2. A parameter typed as unsigned is left as it is.
                    std::uint64_t sign = std::uint64_t{1} << (need * 8 - 1);
                    x = static_cast<long long>((bits ^ sign) - sign);
                } else {
                    x = static_cast<long long>(bits);
                }
                output_printf((f + "ll" + c.conv).c_str(), x);
            } else {
                // The value has been widened to 64 bits, so "ll" is right for any stored size. No
                // sign is extended here, so a short 0xfffe prints as fffe in hex.
                output_printf((f + "ll" + c.conv).c_str(), static_cast<unsigned long long>(bits));
            }
        }
    }
#pragma GCC diagnostic pop
}

}  // namespace

// Alternates the text between conversions with the converted values; last marks the end of the
// previous conversion. For "id %d\n" it prints "id ", the value, and then one newline, as the
// text's own is held back. count is the number of parameters really bound and may be less than the
// template names.
void format_parms(const Template &t, const Param *params, std::size_t count, bool is64) {
    const std::string &s = t.text;
    std::size_t last = 0;
    auto literal = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to; ++k) {
            // The text's own final newline: the entry ends the line anyway.
            if (k + 1 == s.size() && s[k] == '\n') break;
            output_char(s[k]);
        }
    };
    for (const Conversion &c : t.convs) {
        literal(last, c.pos);
        print_conversion(t, c, params, count, is64);
        last = c.pos + c.len;
    }
    literal(last, s.size());
    output_char('\n');
}

}  // namespace pv::tracefmt
