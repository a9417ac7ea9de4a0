/*
 * Turns the text of a class description into a filled Class, or throws a DescriptionError that
 * carries the line at fault. The text is cut into lines of tokens, and two passes run over them:
 * the first gathers the names that may be used before they are defined, the second fills the
 * records. In the second pass a keyword line opens a block and the lines after it set fields of
 * the record opened last, so their meaning depends on the current block. References between
 * records are stored as positions in the Class vectors, so both passes have to count records in
 * the same order. Checks that need the complete description run last.
 */
#include "description.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include <pv/cdb_format.h>

#include "data_types.h"

namespace pv::cdefgen {

namespace {

// Indexed by type code, so the order has to follow the enum in data_types.h from 0 (PV_UNKNOWN) to
// 22 (PV_SD_PTR_ARRAY), 23 entries without a gap. Both functions below rely on this, and a new
// type has to be added at the matching place in both files.
const char *const kTypeNames[] = {"PV_UNKNOWN",
                                  "PV_NONE",
                                  "PV_INT32",
                                  "PV_UINT32",
                                  "PV_INT64",
                                  "PV_UINT64",
                                  "PV_FLOAT32",
                                  "PV_FLOAT64",
                                  "PV_CHAR_PTR",
                                  "PV_BINARY_PTR",
                                  "PV_RSRC_HANDLE_PTR",
                                  "PV_SD_PTR",
                                  "PV_SBS_PTR",
                                  "PV_INT32_ARRAY",
                                  "PV_UINT32_ARRAY",
                                  "PV_INT64_ARRAY",
                                  "PV_UINT64_ARRAY",
                                  "PV_FLOAT32_ARRAY",
                                  "PV_FLOAT64_ARRAY",
                                  "PV_CHAR_PTR_ARRAY",
                                  "PV_BINARY_PTR_ARRAY",
                                  "PV_RSRC_HANDLE_PTR_ARRAY",
                                  "PV_SD_PTR_ARRAY"};

}  // namespace

// A linear search for the exact, case-sensitive name; the position found is the code. When the
// name is unknown, `*type` is left unwritten, so callers must look at the result before they use
// it.
bool data_type_by_name(const std::string &name, uint32_t *type) {
    for (uint32_t t = 0; t <= PV_SD_PTR_ARRAY; ++t)
        if (name == kTypeNames[t]) return *type = t, true;
    return false;
}

// Made for messages: a code above 22 gives "invalid" instead of reading past the table, and the
// result is a string literal that needs no freeing.
const char *data_type_name(uint32_t type) {
    return type <= PV_SD_PTR_ARRAY ? kTypeNames[type] : "invalid";
}

namespace {

// Property names by the kind of record they belong to. The framework's
// names (RMF_...) mean the same properties as the client interface's and
// are written as the client interface's bits, which the database holds.
using Names = std::map<std::string, uint32_t>;
// The values are single bits that parse_properties ORs together. A name missing here is refused
// with an error, though its bit can still be given as a number.
const Names kClassProps = {{"MC_RSRC_CLASS_RESERVED", 1u},
                           {"MC_RSRC_CLASS_HAS_RSRC_INSTS", 2u},
                           {"MC_RSRC_CLASS_HAS_CTRL_INTERFACE", 4u},
                           {"MC_RSRC_CLASS_CAN_DEFINE_UNDEFINE", 8u},
                           {"MC_RSRC_CLASS_INVOKE_PHASE0", 16u},
                           {"MC_RSRC_CLASS_INVOKE_PHASE1", 32u},
                           {"MC_RSRC_CLASS_PERFMON_SUPPORTED", 64u},
                           {"MC_RSRC_CLASS_HAS_CONSTRAINTS", 128u},
                           {"MC_RSRC_CLASS_HUB_ELECTS_COORD", 256u},
                           {"MC_RSRC_CLASS_MTYPE_SUBDIVIDED", 0x2000u},
                           {"MC_RSRC_CLASS_MTYPE_CENTRALIZED", 0x4000u},
                           {"MC_RSRC_CLASS_MTYPE_GLOBALIZED", 0x8000u}};
// Both spellings of a property map to the same bit, so giving both changes nothing:
// MC_RSRC_PATTR_PUBLIC and RMF_PAP_PUBLIC are each 32.
const Names kPattrProps = {{"MC_RSRC_PATTR_READ_ONLY", 1u},
                           {"MC_RSRC_PATTR_REQD_FOR_DEFINE", 2u},
                           {"MC_RSRC_PATTR_INVAL_FOR_DEFINE", 4u},
                           {"MC_RSRC_PATTR_OPTION_FOR_DEFINE", 8u},
                           {"MC_RSRC_PATTR_SELECTABLE", 16u},
                           {"MC_RSRC_PATTR_PUBLIC", 32u},
                           {"RMF_PAP_READ_ONLY", 1u},
                           {"RMF_PAP_REQD_FOR_DEFINE", 2u},
                           {"RMF_PAP_INV_FOR_DEFINE", 4u},
                           {"RMF_PAP_OPT_FOR_DEFINE", 8u},
                           {"RMF_PAP_SELECT", 16u},
                           {"RMF_PAP_PUBLIC", 32u}};
const Names kDattrProps = {{"MC_RSRC_DATTR_PUBLIC", 32u}, {"RMF_DAP_PUBLIC", 32u}};
const Names kActionProps = {{"MC_RSRC_ACTION_LONG_RUNNING", 1u}, {"MC_RSRC_ACTION_PUBLIC", 2u}};
// These are codes, not bits: a dynamic attribute has exactly one of them, looked up when its
// opening line is read.
const Names kVariableTypes = {{"Counter", 0u}, {"Quantity", 1u}, {"State", 2u}, {"Quantum", 3u}};

// The kind is kept beside the text because the text alone is ambiguous: a quoted "{" is a value
// and not a brace, and an empty quoted text is still a token.
struct Token {
    enum Kind { word, quoted, punct } kind;
    std::string text;
};

// The number counts from 1 in the input, with blank and comment lines included, so that it matches
// what an editor shows.
struct Line {
    int number;
    std::vector<Token> tokens;
};

[[noreturn]] void fail(int line, const std::string &what) { throw DescriptionError(line, what); }

// Words, quoted texts ("..." with \" and \\) and the punctuation { } , ;
// a '#' that starts a token starts a comment.
std::vector<Token> tokenize(const std::string &s, int line) {
    std::vector<Token> out;
    size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
        } else if (c == '#') {
            // Reached only where a token would start. A '#' inside a word does not end it, so
            // `a#b` is one word, while `a #b` is the word `a` and a comment.
            break;
        } else if (c == '{' || c == '}' || c == ',') {
            out.push_back({Token::punct, std::string(1, c)});
            ++i;
        } else if (c == '"') {
            std::string text;
            for (++i;; ++i) {
                // The input is a single line, so a quoted text cannot run on into the next one.
                if (i >= s.size()) fail(line, "unterminated quoted text");
                if (s[i] == '"') break;
                if (s[i] == '\\') {
                    // Other escapes are refused rather than passed through. The check of `i + 1`
                    // also catches a backslash as the last character, before it is looked past.
                    // With \" the index moves on to the quote, which is then added as an ordinary
                    // character instead of ending the text.
                    if (i + 1 >= s.size() || (s[i + 1] != '"' && s[i + 1] != '\\'))
                        fail(line, "a backslash in quoted text comes before \" or \\ only");
                    ++i;
                }
                text += s[i];
            }
            ++i;
            out.push_back({Token::quoted, text});
        } else {
            // The characters that stop a word are those handled by the branches above, so the word
            // has at least one character and the outer loop moves on. Signs, dots, dashes and
            // colons stay inside: `0-2` and `class:Load` are one word each, taken apart later by
            // their readers.
            size_t j = i;
            while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\r' && s[j] != '{' &&
                   s[j] != '}' && s[j] != ',' && s[j] != '"')
                ++j;
            out.push_back({Token::word, s.substr(i, j - i)});
            i = j;
        }
    }
    return out;
}

// Reads the whole token as a number from 0 to `max`. Base 0 lets the prefix choose the base: `16`,
// `0x10` and `020` all give 16. `what` names the value in the error text. Callers that cast the
// result to a narrower type pass that type's largest value as `max`, which keeps the cast from
// losing bits.
uint64_t parse_unsigned(int line, const Token &t, uint64_t max, const char *what) {
    // A sign has to be refused here, because strtoull accepts "-1" and returns it wrapped round to
    // the largest value. The empty text can come from splitting a range such as `5-`, and strtoull
    // would quietly read it as 0.
    if (t.kind != Token::word || t.text.empty() || t.text[0] == '-' || t.text[0] == '+')
        fail(line, std::string(what) + " must be a number, not \"" + t.text + "\"");
    // strtoull sets errno on overflow but does not clear it on success, so a value left from an
    // earlier call would look like an overflow.
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(t.text.c_str(), &end, 0);
    if (*end != '\0') fail(line, std::string(what) + " must be a number, not \"" + t.text + "\"");
    // Both tests are needed: on overflow strtoull returns its largest value, which is not above
    // `max` when `max` is UINT64_MAX. For a 16-bit field, 70000 converts well but fails as above
    // 65535.
    if (errno == ERANGE || v > max)
        fail(line, std::string(what) + " " + t.text + " is above " + std::to_string(max));
    return v;
}

// The signed counterpart, with the same choice of base by prefix; a leading '-' or '+' is allowed.
// The errno test matters for the 64-bit limits, where an overflowing text is returned as the limit
// itself and would pass the comparison.
int64_t parse_signed(int line, const Token &t, int64_t min, int64_t max, const char *what) {
    if (t.kind != Token::word || t.text.empty())
        fail(line, std::string(what) + " must be a number, not \"" + t.text + "\"");
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(t.text.c_str(), &end, 0);
    if (*end != '\0') fail(line, std::string(what) + " must be a number, not \"" + t.text + "\"");
    if (errno == ERANGE || v < min || v > max)
        fail(line, std::string(what) + " " + t.text + " is out of range");
    return v;
}

// Text that strtod takes but that is no finite number is refused: `inf`, `nan`, and values such as
// 1e999 that overflow to infinity. With `single` the range of float is checked too, so 1e39 is
// good for PV_FLOAT64 but not for PV_FLOAT32. Rounding to float precision is not an error.
double parse_float(int line, const Token &t, bool single) {
    if (t.kind != Token::word || t.text.empty())
        fail(line, "a floating point value is expected, not \"" + t.text + "\"");
    char *end = nullptr;
    double v = std::strtod(t.text.c_str(), &end);
    if (*end != '\0' || !std::isfinite(v))
        fail(line, "a floating point value is expected, not \"" + t.text + "\"");
    if (single && std::fabs(v) > std::numeric_limits<float>::max())
        fail(line, "value " + t.text + " does not fit PV_FLOAT32");
    return v;
}

// A cursor over the tokens of one line.
class Cursor {
  public:
    // Keeps a reference to the line, so the line must outlive the cursor. `pos` is 1 where the
    // keyword has been looked at already.
    Cursor(const Line &l, size_t pos) : l_(l), pos_(pos) {}
    int line() const { return l_.number; }
    bool done() const { return pos_ >= l_.tokens.size(); }
    // The check for the end sits here, and next(), word() and text() go through it, so a line that
    // is too short gives an error instead of a read past the tokens.
    const Token &peek() const {
        if (done()) fail(l_.number, "the line ends too early");
        return l_.tokens[pos_];
    }
    const Token &next() {
        const Token &t = peek();
        ++pos_;
        return t;
    }
    // Steps over the token only when it is this punctuation; otherwise the cursor stays put and
    // the caller can try something else. The kind is compared too, so a quoted "," does not
    // separate list items.
    bool take(const char *punct) {
        if (!done() && l_.tokens[pos_].kind == Token::punct && l_.tokens[pos_].text == punct)
            return ++pos_, true;
        return false;
    }
    void expect(const char *punct) {
        if (!take(punct)) fail(l_.number, std::string("\"") + punct + "\" expected");
    }
    // Refuses quoted text, so keywords, names and numbers have to be written bare.
    std::string word(const char *what) {
        const Token &t = next();
        if (t.kind != Token::word) fail(l_.number, std::string(what) + " expected");
        return t.text;
    }
    // A bare word or a quoted text.
    std::string text(const char *what) {
        const Token &t = next();
        if (t.kind == Token::punct) fail(l_.number, std::string(what) + " expected");
        return t.text;
    }
    // Changes nothing, so it does no harm to call it twice on one line, as happens when a helper
    // such as msg() has already checked the end.
    void end() {
        if (!done()) fail(l_.number, "unexpected \"" + l_.tokens[pos_].text + "\" at the end");
    }

  private:
    const Line &l_;
    size_t pos_;
};

// Declared ahead because element lists and values nest in each other.
Value parse_value(Cursor &c, uint32_t type);

// Reads `{ a, b }` for array types and for structured data. In an array each element has the base
// type: `{1, 2}` for PV_INT32_ARRAY (13) reads two values of type 2. The elements of a
// PV_SD_PTR_ARRAY are themselves of PV_SD_PTR and so bring their own braces. `{}` is an empty
// list.
Value parse_element_list(Cursor &c, uint32_t type) {
    Value v;
    v.type = type;
    c.expect("{");
    if (c.take("}")) return v;
    // Commas are required between elements. After a comma another element must follow, so `{1, }`
    // fails when the brace is read as a value.
    do {
        if (type == PV_SD_PTR) {
            // A structured data element names its own type.
            uint32_t t;
            std::string name = c.word("an element data type");
            if (!data_type_by_name(name, &t)) fail(c.line(), "unknown data type \"" + name + "\"");
            // For example `{PV_INT32 5, PV_CHAR_PTR "x"}` gives one element of type 2 and one of
            // type 8.
            v.elements.push_back(parse_value(c, t));
        } else {
            v.elements.push_back(parse_value(c, base_type(type)));
        }
    } while (c.take(","));
    c.expect("}");
    return v;
}

// Reads one value of the given type and leaves the cursor behind it, without checking the end of
// the line, since the value may stand inside a list or be followed by more fields. The type
// decides which member of Value is filled: `i` for signed, `u` for unsigned, `f` for floating
// point, `text` for characters and bytes, `handle` or `elements` for the rest.
Value parse_value(Cursor &c, uint32_t type) {
    Value v;
    v.type = type;
    int line = c.line();
    switch (type) {
        case PV_INT32:
            v.i = parse_signed(line, c.next(), INT32_MIN, INT32_MAX, "a PV_INT32 value");
            return v;
        case 3:  // PV_UINT32
            v.u = parse_unsigned(line, c.next(), UINT32_MAX, "a PV_UINT32 value");
            return v;
        case 4:  // PV_INT64
            v.i = parse_signed(line, c.next(), INT64_MIN, INT64_MAX, "a PV_INT64 value");
            return v;
        case 5:  // PV_UINT64
            v.u = parse_unsigned(line, c.next(), UINT64_MAX, "a PV_UINT64 value");
            return v;
        case PV_FLOAT32:
        case PV_FLOAT64:
            v.f = parse_float(line, c.next(), type == PV_FLOAT32);
            return v;
        case PV_CHAR_PTR:
            v.text = c.text("a text value");
            return v;
        case PV_BINARY_PTR: {
            std::string hex = c.word("a binary value (0x and hexadecimal digits)");
            // The length counts the two characters of the prefix, so an even length means whole
            // bytes. `0x` alone is accepted and gives an empty binary value.
            if (hex.size() < 2 || hex[0] != '0' || (hex[1] != 'x' && hex[1] != 'X') ||
                hex.size() % 2 != 0 ||
                hex.find_first_not_of("0123456789abcdefABCDEF", 2) != hex.npos)
                fail(line,
                     "a binary value is 0x and pairs of hexadecimal digits, not \"" + hex + "\"");
            // Two digits make one byte: `0x0aff` becomes the bytes 0x0a and 0xff. The digits were
            // checked above, so stoi cannot throw here. The result may contain NUL bytes; its
            // length is that of the string, not up to the first NUL.
            for (size_t k = 2; k < hex.size(); k += 2)
                v.text += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
            return v;
        }
        case PV_RSRC_HANDLE_PTR:
            c.expect("{");
            // A handle is exactly five words in braces, separated by commas.
            for (int k = 0; k < 5; ++k) {
                if (k > 0) c.expect(",");
                v.handle[k] = static_cast<uint32_t>(
                    parse_unsigned(line, c.next(), UINT32_MAX, "a resource handle word"));
            }
            c.expect("}");
            return v;
        case PV_SD_PTR:
            return parse_element_list(c, type);
        case PV_SBS_PTR:
            fail(line, "PV_SBS_PTR values cannot be written in a description");
        case PV_UNKNOWN:
        case PV_NONE:
            fail(line, std::string(data_type_name(type)) + " has no values");
        // What is left are the array types, 13 to 22.
        default:
            return parse_element_list(c, type);
    }
}

// Reads inclusive ranges up to the end of the line: `0-2, 5` gives (0,2) and (5,5). The bare word
// `none` gives an empty list and must stand alone. Ranges are kept in the order written;
// overlapping ones are neither merged nor refused. Upper limits for resource attributes are
// checked in finish().
Varieties parse_varieties(Cursor &c) {
    Varieties list;
    if (!c.done() && c.peek().kind == Token::word && c.peek().text == "none") {
        c.next();
        c.end();
        return list;
    }
    do {
        std::string w = c.word("a variety range (N or N-M)");
        // Without a dash, substr(0, npos) is the whole word and both ends are the same number.
        // With a dash but no number on one side, as in `3-`, that side is empty and parse_unsigned
        // refuses it.
        size_t dash = w.find('-');
        Token first{Token::word, w.substr(0, dash)};
        Token last{Token::word, dash == w.npos ? w : w.substr(dash + 1)};
        uint32_t a =
            static_cast<uint32_t>(parse_unsigned(c.line(), first, UINT32_MAX, "a variety"));
        uint32_t b = static_cast<uint32_t>(parse_unsigned(c.line(), last, UINT32_MAX, "a variety"));
        if (a > b) fail(c.line(), "variety range " + w + " runs backwards");
        // The comma is optional between ranges, so `1 2` and `1, 2` mean the same. A trailing
        // comma still fails, because take() has used it up and word() then finds the end of the
        // line.
        list.emplace_back(a, b);
    } while (c.take(",") || !c.done());
    return list;
}

// ORs together names from `names` and plain numbers, separated by commas or just spaces, up to the
// end of the line. With kPattrProps, `RMF_PAP_READ_ONLY, 0x20` gives 1 | 32 = 33. A number is not
// compared with the known bits, which lets a description set bits that have no name here. At least
// one property is needed.
uint32_t parse_properties(Cursor &c, const Names &names, const char *kind) {
    uint32_t bits = 0;
    do {
        const Token &t = c.next();
        if (t.kind != Token::word) fail(c.line(), "a property expected");
        auto it = names.find(t.text);
        if (it != names.end())
            bits |= it->second;
        else if (!t.text.empty() && t.text[0] >= '0' && t.text[0] <= '9')
            bits |= static_cast<uint32_t>(parse_unsigned(c.line(), t, UINT32_MAX, "properties"));
        else
            fail(c.line(), "unknown " + std::string(kind) + " property \"" + t.text + "\"");
    } while (c.take(",") || !c.done());
    return bits;
}

// What a block header line opens.
enum class Block { none, klass, pattr, dattr, action, error, sd, values, var_class };

// `index` is the position of the record among those of its kind, which is what references in the
// Class hold. `line` is kept for the message about a second definition.
struct Named {
    int index;
    int line;
};

// Holds all state of one reading: the lines, the names from the first pass, the current block and
// the Class being built. It serves one description, since read() moves the result out and the
// members are not reset.
class Reader {
  public:
    explicit Reader(const std::string &text) {
        std::istringstream in(text);
        std::string s;
        int n = 0;
        while (std::getline(in, s)) {
            ++n;
            Line l{n, tokenize(s, n)};
            // Lines with no tokens are dropped, so the passes can look at tokens[0] without a
            // test. A fault in tokenizing throws from this constructor, before any record is made.
            if (!l.tokens.empty()) lines_.push_back(std::move(l));
        }
    }

    Class read() {
        // The order matters: statement() resolves names through the maps filled here, and finish()
        // needs all records to be present.
        collect_names();
        for (const Line &l : lines_) statement(l);
        finish();
        return std::move(c_);
    }

  private:
    // First pass: what can be referred to by name before it is defined.
    void collect_names() {
        // Reads just far enough into each line to learn the name, and for valid value lists the
        // type; the second pass reads the same lines again in full. Lines that start with
        // something other than a word are passed over, as statement() reports them.
        for (const Line &l : lines_) {
            const std::string &k = l.tokens[0].text;
            if (l.tokens[0].kind != Token::word) continue;
            Cursor cur(l, 1);
            if (k == "structure") {
                add_name(sd_names_, cur.word("a structured data definition name"), l.number,
                         "structured data definition");
            } else if (k == "valid-values") {
                std::string name = cur.word("a valid value list name");
                add_name(vv_names_, name, l.number, "valid value list");
                uint32_t t = data_type(cur);
                // PV_UNKNOWN and PV_NONE (codes 0 and 1) have no values to list. For arrays the
                // list is declared with the element type, which is how vv_ref compares it.
                if (is_array(t) || t == PV_SBS_PTR || t <= PV_NONE)
                    fail(l.number, std::string("valid values of ") + data_type_name(t) +
                                       " cannot be listed; give the element type");
                // Added once for each name put into vv_names_, so the index stored there also
                // finds the type here.
                vv_types_.push_back(t);
            } else if (k == "persistent" || k == "dynamic") {
                bool klass = scope(cur);
                cur.next();  // the id, read in the second pass
                std::string name = cur.word("an attribute name");
                // Class and resource attributes have separate maps, as do persistent and dynamic
                // ones. The same name may therefore occur once in each of the four, and each map
                // counts from 0 like the vector it stands for.
                auto &names = k == "persistent" ? (klass ? cpattr_names_ : rpattr_names_)
                                                : (klass ? cdattr_names_ : rdattr_names_);
                add_name(names, name, l.number, "attribute");
            }
        }
    }

    void add_name(std::map<std::string, Named> &names, const std::string &name, int line,
                  const char *what) {
        // The size before insertion is the position the record will get in its vector, because the
        // second pass appends records in the same line order. A duplicate ends the run, so no
        // index is skipped. Anything that made open() append in another order, or leave out a
        // record, would turn references to the wrong one.
        int index = static_cast<int>(names.size());
        if (!names.emplace(name, Named{index, line}).second)
            fail(line, std::string(what) + " \"" + name + "\" is defined twice (first on line " +
                           std::to_string(names.at(name).line) + ")");
    }

    static uint32_t data_type(Cursor &c) {
        std::string name = c.word("a data type");
        uint32_t t;
        if (!data_type_by_name(name, &t)) fail(c.line(), "unknown data type \"" + name + "\"");
        return t;
    }

    static bool scope(Cursor &c) {
        std::string s = c.word("\"class\" or \"resource\"");
        if (s != "class" && s != "resource")
            fail(c.line(), "\"class\" or \"resource\" expected, not \"" + s + "\"");
        return s == "class";
    }

    // Gives the position of a named record, or fails with `what` in the message. A record defined
    // further down in the text is found as well.
    int lookup(const std::map<std::string, Named> &names, const std::string &name, int line,
               const char *what) {
        auto it = names.find(name);
        if (it == names.end()) fail(line, std::string("no ") + what + " named \"" + name + "\"");
        return it->second.index;
    }

    // Guards against a second line with the same field in one block, where the later value would
    // silently replace the earlier. Fields that may repeat take themselves out of the set again in
    // field().
    void once(const std::string &field, int line) {
        if (!seen_.insert(field).second) fail(line, "\"" + field + "\" is given twice here");
    }

    void statement(const Line &l) {
        const Token &first = l.tokens[0];
        if (first.kind != Token::word) fail(l.number, "a line starts with a keyword");
        const std::string &k = first.text;
        Cursor c(l, 1);
        // This list and the branches of open() belong together. The last branch there takes
        // whatever is left as a variable class, so a keyword added here alone would be read as
        // one.
        if (k == "class" || k == "persistent" || k == "dynamic" || k == "action" || k == "error" ||
            k == "structure" || k == "valid-values" || k == "variable-class" || k == "manager" ||
            k == "catalog") {
            // Each block starts with no fields seen; without this, a `description` in one
            // attribute would make the next one's a duplicate.
            seen_.clear();
            open(k, c);
        } else {
            field(k, c);
        }
    }

    // Appends the record that a keyword line starts and sets block_, so that the following lines
    // reach it through back() of its vector. The `manager` and `catalog` lines are complete in
    // themselves and set Block::none, which makes a field line right after them an error.
    void open(const std::string &k, Cursor &c) {
        int line = c.line();
        if (k == "class") {
            // Line numbers start at 1, so 0 means that the line has not been met yet. finish()
            // uses the same convention to find what is missing.
            if (class_line_ != 0)
                fail(line, "a description holds one class (the first is on line " +
                               std::to_string(class_line_) + ")");
            class_line_ = line;
            c_.name = c.word("the class name");
            c.end();
            block_ = Block::klass;
        } else if (k == "manager") {
            if (manager_line_ != 0) fail(line, "the manager is given twice");
            manager_line_ = line;
            c_.manager = c.word("the resource manager name");
            if (!c.done()) {
                if (c.word("\"word\"") != "word") fail(line, "only \"word N\" may follow the name");
                c_.manager_word =
                    static_cast<uint32_t>(parse_unsigned(line, c.next(), UINT32_MAX, "the word"));
            }
            c.end();
            block_ = Block::none;
        } else if (k == "catalog") {
            if (catalog_line_ != 0) fail(line, "the catalog is given twice");
            catalog_line_ = line;
            c_.catalog = c.word("the catalog name");
            // The form is `catalog NAME set N keys FIRST-LAST`, for example `catalog demo.cat set
            // 1 keys 1-20`, which gives message set 1 and keys 1 to 20. Unlike a variety, a key
            // range needs its dash even when it covers a single key.
            if (c.word("\"set\"") != "set") fail(line, "\"set\" expected after the catalog name");
            c_.message_set =
                static_cast<uint16_t>(parse_unsigned(line, c.next(), 0xFFFF, "the message set"));
            if (c.word("\"keys\"") != "keys") fail(line, "\"keys\" expected after the set");
            std::string keys = c.word("the class key range");
            size_t dash = keys.find('-');
            if (dash == keys.npos) fail(line, "the class key range is FIRST-LAST");
            c_.first_class_key = static_cast<uint16_t>(
                parse_unsigned(line, {Token::word, keys.substr(0, dash)}, 0xFFFF, "a class key"));
            c_.last_class_key = static_cast<uint16_t>(
                parse_unsigned(line, {Token::word, keys.substr(dash + 1)}, 0xFFFF, "a class key"));
            if (c_.first_class_key > c_.last_class_key)
                fail(line, "class key range " + keys + " runs backwards");
            c.end();
            block_ = Block::none;
        } else if (k == "persistent" || k == "dynamic") {
            bool klass = scope(c);
            // Points at the common part of the record just appended, so the fields shared by both
            // kinds are read once below. The pointer holds because nothing more is appended to
            // that vector before this branch ends.
            AttrCommon *a;
            if (k == "persistent") {
                auto &v = klass ? c_.class_pattrs : c_.rsrc_pattrs;
                a = &v.emplace_back();
                block_ = Block::pattr;
            } else {
                auto &v = klass ? c_.class_dattrs : c_.rsrc_dattrs;
                a = &v.emplace_back();
                block_ = Block::dattr;
            }
            klass_scope_ = klass;
            a->id = static_cast<uint32_t>(parse_unsigned(line, c.next(), UINT32_MAX, "the id"));
            a->name = c.word("an attribute name");
            a->type = data_type(c);
            // PV_NONE is let through: an attribute may be of that type, but parse_value refuses
            // any default or limit given for it.
            if (a->type == PV_UNKNOWN || a->type == PV_SBS_PTR)
                fail(line, std::string("attributes cannot be of ") + data_type_name(a->type));
            if (k == "dynamic") {
                // Required on every dynamic line, after the data type: `dynamic resource 3 Load
                // PV_INT32 Quantity` appends to rsrc_dattrs an attribute with id 3 and variable
                // type 1.
                std::string vt = c.word("a variable type (Counter, Quantity, State, Quantum)");
                auto it = kVariableTypes.find(vt);
                if (it == kVariableTypes.end())
                    fail(line, "unknown variable type \"" + vt +
                                   "\" (Counter, Quantity, State or Quantum)");
                auto &v = klass ? c_.class_dattrs : c_.rsrc_dattrs;
                v.back().variable_type = it->second;
                DynAttr &d = v.back();
                // The values get their type now, so that they carry it even when the block has no
                // line for them. The same goes for the default of a persistent attribute below.
                d.initial.type = d.min.type = d.max.type = d.type;
            } else {
                auto &v = klass ? c_.class_pattrs : c_.rsrc_pattrs;
                v.back().default_value.type = a->type;
            }
            c.end();
            // Gives 0 or 1 for class or resource persistent attributes and 2 or 3 for dynamic
            // ones; a resource dynamic attribute is 2 + 1 = 3. One line is added for each record,
            // which keeps the list in step with the vector for check_ids.
            lines_of_[(k == "persistent" ? 0 : 2) + (klass ? 0 : 1)].push_back(line);
        } else if (k == "action") {
            bool klass = scope(c);
            auto &v = klass ? c_.class_actions : c_.rsrc_actions;
            Action &a = v.emplace_back();
            klass_scope_ = klass;
            a.id = static_cast<uint32_t>(parse_unsigned(line, c.next(), UINT32_MAX, "the id"));
            a.name = c.word("an action name");
            c.end();
            lines_of_[klass ? 4 : 5].push_back(line);
            block_ = Block::action;
        } else if (k == "error") {
            c_.errors.emplace_back();
            c.end();
            lines_of_[6].push_back(line);
            block_ = Block::error;
        } else if (k == "structure") {
            c_.sds.emplace_back().name = c.word("a name");
            c.end();
            block_ = Block::sd;
        } else if (k == "valid-values") {
            ValidValues &v = c_.valid_values.emplace_back();
            v.name = c.word("a name");
            v.type = data_type(c);
            c.end();
            block_ = Block::values;
        } else {  // variable-class
            c_.var_classes.emplace_back().name = c.word("a variable class name");
            c.end();
            block_ = Block::var_class;
        }
    }

    // Reads a message number as the last item of a line. It checks the end itself, which is why
    // callers in field() can return straight after it.
    uint16_t msg(Cursor &c) {
        auto v =
            static_cast<uint16_t>(parse_unsigned(c.line(), c.next(), 0xFFFF, "a message number"));
        c.end();
        return v;
    }

    // Reads the name of a structured data definition as the last item of a line and gives its
    // position in `sds`. It checks the end of the line like msg().
    int sd_ref(Cursor &c) {
        int i = lookup(sd_names_, c.word("a structured data definition name"), c.line(),
                       "structured data definition");
        c.end();
        return i;
    }

    // A list suits an attribute when its type is the attribute's base type: an attribute of
    // PV_INT32_ARRAY (13 - 11 = 2) takes a list of PV_INT32. The end of the line is left
    // unchecked, because an `element` line may go on after the name.
    int vv_ref(Cursor &c, uint32_t attr_type) {
        std::string name = c.word("a valid value list name");
        int i = lookup(vv_names_, name, c.line(), "valid value list");
        if (vv_types_[i] != base_type(attr_type))
            fail(c.line(), "valid value list \"" + name + "\" holds " +
                               data_type_name(vv_types_[i]) + ", not " +
                               data_type_name(base_type(attr_type)));
        return i;
    }

    // Handles the fields that persistent and dynamic attributes share. It returns false without
    // moving the cursor when the field is not one of them, so that the caller can try its own; on
    // true the line is read to its end.
    bool common_field(const std::string &k, Cursor &c, AttrCommon &a) {
        if (k == "properties")
            a.properties = parse_properties(c, block_ == Block::pattr ? kPattrProps : kDattrProps,
                                            "attribute");
        else if (k == "description")
            a.description_msg = msg(c);
        else if (k == "display-name")
            a.display_name_msg = msg(c);
        else if (k == "group-name")
            a.group_name_msg = msg(c);
        else if (k == "group")
            a.group_id =
                static_cast<uint16_t>(parse_unsigned(c.line(), c.next(), 0xFFFF, "a group"));
        else if (k == "varieties")
            a.varieties = parse_varieties(c);
        else if (k == "values")
            a.values = vv_ref(c, a.type);
        else if (k == "sd") {
            // The attribute's type was fixed on its opening line, so this can be checked at once
            // whatever the order of the fields.
            if (a.type != PV_SD_PTR && a.type != PV_SD_PTR_ARRAY)
                fail(c.line(), "only PV_SD_PTR and PV_SD_PTR_ARRAY attributes have a definition");
            a.sd = sd_ref(c);
        } else
            return false;
        c.end();
        return true;
    }

    // Assigns one field line to the record opened last, according to block_. Branches that use
    // msg() or sd_ref() return at once, as these check the end of the line; the others go on to
    // c.end().
    void field(const std::string &k, Cursor &c) {
        int line = c.line();
        // Runs before the field is known to be valid for the block, so a repeated line is reported
        // as given twice.
        once(k, line);
        switch (block_) {
            case Block::none:
                fail(line, "\"" + k + "\" outside of a block");
            case Block::klass:
                if (k == "properties")
                    c_.properties = parse_properties(c, kClassProps, "class");
                else if (k == "description")
                    c_.description_msg = msg(c);
                else if (k == "display-name")
                    c_.display_name_msg = msg(c);
                else if (k == "locator") {
                    // Stored as a position in the resource persistent attributes. The names come
                    // from the first pass, so the class block may stand before the attribute it
                    // refers to.
                    c_.locator =
                        static_cast<uint16_t>(lookup(rpattr_names_, c.word("an attribute name"),
                                                     line, "resource persistent attribute"));
                    c.end();
                } else {
                    static const char *const args[] = {"define-arguments", "undefine-arguments",
                                                       "online-arguments", "offline-arguments",
                                                       "reset-arguments"};
                    // The position in `args` is the index into arg_sd: `online-arguments` sets
                    // arg_sd[2]. The order of the names is therefore part of the result.
                    for (int i = 0; i < 5; ++i)
                        if (k == args[i]) return void(c_.arg_sd[i] = sd_ref(c));
                    unknown(k, line, "class");
                }
                return;
            case Block::pattr: {
                PersAttr &a = (klass_scope_ ? c_.class_pattrs : c_.rsrc_pattrs).back();
                if (common_field(k, c, a)) return;
                if (k != "default") unknown(k, line, "persistent attribute");
                a.default_value = parse_value(c, a.type);
                c.end();
                return;
            }
            case Block::dattr: {
                DynAttr &a = (klass_scope_ ? c_.class_dattrs : c_.rsrc_dattrs).back();
                if (common_field(k, c, a)) return;
                if (k == "initial")
                    a.initial = parse_value(c, a.type);
                else if (k == "min")
                    a.min = parse_value(c, a.type);
                else if (k == "max")
                    a.max = parse_value(c, a.type);
                else if (k == "expression")
                    a.expression = c.text("an expression");
                else if (k == "rearm")
                    a.rearm_expression = c.text("an expression");
                else if (k == "expression-description")
                    return void(a.expression_description_msg = msg(c));
                else if (k == "rearm-description")
                    return void(a.rearm_description_msg = msg(c));
                else
                    unknown(k, line, "dynamic attribute");
                c.end();
                return;
            }
            case Block::action: {
                Action &a = (klass_scope_ ? c_.class_actions : c_.rsrc_actions).back();
                if (k == "properties")
                    a.properties = parse_properties(c, kActionProps, "action");
                else if (k == "permissions")
                    a.permissions = static_cast<uint32_t>(
                        parse_unsigned(line, c.next(), UINT32_MAX, "permissions"));
                else if (k == "timeout")
                    a.timeout = static_cast<uint16_t>(
                        parse_unsigned(line, c.next(), 0xFFFF, "the time-out"));
                else if (k == "varieties")
                    a.varieties = parse_varieties(c);
                else if (k == "description")
                    return void(a.description_msg = msg(c));
                else if (k == "display-name")
                    return void(a.display_name_msg = msg(c));
                else if (k == "prompt")
                    return void(a.confirm_prompt_msg = msg(c));
                else if (k == "input")
                    return void(a.input_sd = sd_ref(c));
                else if (k == "response")
                    return void(a.response_sd = sd_ref(c));
                else
                    unknown(k, line, "action");
                c.end();
                return;
            }
            case Block::error: {
                Error &e = c_.errors.back();
                if (k == "text")
                    e.text = c.text("the error text");
                else if (k == "varieties")
                    e.varieties = parse_varieties(c);
                else if (k == "input")
                    return void(e.input_sd = sd_ref(c));
                else
                    unknown(k, line, "error");
                c.end();
                return;
            }
            case Block::sd: {
                if (k != "element") unknown(k, line, "structured data definition");
                // Lets `element` appear on many lines of one block; the same is done for `value`
                // and `members`.
                seen_.erase(k);
                SdDef &d = c_.sds.back();
                SdElement &e = d.elements.emplace_back();
                e.name = c.word("an element name");
                e.type = data_type(c);
                if (e.type <= PV_NONE || e.type == PV_SBS_PTR)
                    fail(line, std::string("elements cannot be of ") + data_type_name(e.type));
                // The new element is already in the vector, so it is left out by address;
                // otherwise it would match its own name.
                for (const SdElement &o : d.elements)
                    if (&o != &e && o.name == e.name)
                        fail(line, "element \"" + e.name + "\" is given twice");
                // The optional fields follow on the same line as word and value, in any order. The
                // loop stops only at the end of the line, so no c.end() is needed.
                while (!c.done()) {
                    std::string f = c.word("\"values\", \"display-name\" or \"description\"");
                    if (f == "values")
                        e.values = vv_ref(c, e.type);
                    else if (f == "display-name" || f == "description")
                        (f == "description" ? e.description_msg : e.display_name_msg) =
                            static_cast<uint16_t>(
                                parse_unsigned(line, c.next(), 0xFFFF, "a message number"));
                    else
                        fail(line, "unknown element field \"" + f + "\"");
                }
                return;
            }
            case Block::values: {
                if (k != "value") unknown(k, line, "valid value list");
                seen_.erase(k);
                ValidValues &list = c_.valid_values.back();
                ValidValue &v = list.entries.emplace_back();
                // The form is `value LOW`, then optionally `to HIGH` and `label N`. A list of
                // PV_INT32 with `value 1 to 5 label 7` holds the range 1 to 5 with label message
                // 7.
                v.low = parse_value(c, list.type);
                v.high.type = list.type;
                while (!c.done()) {
                    std::string f = c.word("\"to\" or \"label\"");
                    // Ranges exist only for types held directly in the value cell. For a pointer
                    // type such as PV_CHAR_PTR, `to` ends up in the error below.
                    if (f == "to" && !is_pointer(list.type))
                        v.high = parse_value(c, list.type);
                    else if (f == "label")
                        v.label_msg = static_cast<uint16_t>(
                            parse_unsigned(line, c.next(), 0xFFFF, "a label"));
                    else
                        fail(line, "unknown valid value field \"" + f + "\"");
                }
                // Pointer types have no high end, so the type set above is dropped again and a
                // default Value is left.
                if (is_pointer(list.type)) v.high = Value{};
                return;
            }
            case Block::var_class: {
                VarClass &vc = c_.var_classes.back();
                if (k == "observe")
                    vc.observation_interval = static_cast<uint16_t>(
                        parse_unsigned(line, c.next(), 0xFFFF, "an interval"));
                else if (k == "report")
                    vc.reporting_interval = static_cast<uint16_t>(
                        parse_unsigned(line, c.next(), 0xFFFF, "an interval"));
                else if (k == "compat")
                    vc.compat_name = c.word("a name");
                else if (k == "members") {
                    // Several `members` lines add to one list, in the order written.
                    seen_.erase(k);
                    do {
                        std::string m = c.word("a dynamic attribute name");
                        Member member;
                        // The prefix `class:` picks a class dynamic attribute: `class:Load` looks
                        // up `Load`, the text after the six characters of the prefix. Without it
                        // the name is looked up among the resource dynamic attributes. The index
                        // counts within the group chosen, so it means nothing without
                        // `class_attr`.
                        if (m.rfind("class:", 0) == 0) {
                            member.class_attr = true;
                            member.index = static_cast<uint16_t>(lookup(
                                cdattr_names_, m.substr(6), line, "class dynamic attribute"));
                        } else {
                            member.index = static_cast<uint16_t>(
                                lookup(rdattr_names_, m, line, "resource dynamic attribute"));
                        }
                        vc.members.push_back(member);
                    } while (c.take(",") || !c.done());
                } else
                    unknown(k, line, "variable class");
                c.end();
                return;
            }
        }
    }

    [[noreturn]] void unknown(const std::string &k, int line, const char *block) {
        fail(line, "unknown field \"" + k + "\" in a " + block + " block");
    }

    // Records and the lines that opened them, in the same order.
    template <class T>
    void check_ids(const std::vector<T> &records, const std::vector<int> &lines, const char *what) {
        // Ids have to be unique within one group of records only; a class attribute and a resource
        // attribute may share one. The map keeps the first name for each id, which lets the
        // message name both records. `lines` must have an entry for each record.
        std::map<uint32_t, std::string> ids;
        for (size_t i = 0; i < records.size(); ++i)
            if (!ids.emplace(records[i].id, records[i].name).second)
                fail(lines[i], std::string(what) + " id " + std::to_string(records[i].id) +
                                   " of \"" + records[i].name + "\" is also the id of \"" +
                                   ids[records[i].id] + "\"");
    }

    // Looking at the upper end is enough, since parse_varieties has made sure that the lower end
    // is not above it.
    void check_resource_varieties(const AttrCommon &a, int line) {
        for (const auto &[first, last] : a.varieties)
            if (last > HUB_CDB_MAX_VARIETY)
                fail(line, "resource attribute \"" + a.name + "\" names variety " +
                               std::to_string(last) + "; resource attributes go up to " +
                               std::to_string(HUB_CDB_MAX_VARIETY));
    }

    // Runs after all lines are read, because a missing block or a clash of ids shows only then.
    // The blocks may come in any order, so nothing earlier can tell that one will not follow.
    void finish() {
        if (class_line_ == 0) fail(0, "no \"class\" block");
        if (manager_line_ == 0) fail(0, "no \"manager\" line");
        if (catalog_line_ == 0) fail(0, "no \"catalog\" line");
        check_ids(c_.class_pattrs, lines_of_[0], "class persistent attribute");
        check_ids(c_.rsrc_pattrs, lines_of_[1], "resource persistent attribute");
        check_ids(c_.class_dattrs, lines_of_[2], "class dynamic attribute");
        check_ids(c_.rsrc_dattrs, lines_of_[3], "resource dynamic attribute");
        check_ids(c_.class_actions, lines_of_[4], "class action");
        check_ids(c_.rsrc_actions, lines_of_[5], "resource action");
        for (size_t i = 0; i < c_.rsrc_pattrs.size(); ++i)
            check_resource_varieties(c_.rsrc_pattrs[i], lines_of_[1][i]);
        for (size_t i = 0; i < c_.rsrc_dattrs.size(); ++i)
            check_resource_varieties(c_.rsrc_dattrs[i], lines_of_[3][i]);
        // An error needs a text that is not empty, so `text ""` fails in the same way as leaving
        // the field out.
        for (size_t i = 0; i < c_.errors.size(); ++i)
            if (c_.errors[i].text.empty()) fail(lines_of_[6][i], "the error has no \"text\"");
    }

    std::vector<Line> lines_;
    // Filled during the second pass and moved out by read().
    Class c_;
    Block block_ = Block::none;
    // Tells which of the two vectors the current attribute or action was appended to, so that
    // field() takes back() of the right one. It has a meaning only in pattr, dattr and action
    // blocks.
    bool klass_scope_ = false;
    std::set<std::string> seen_;  // fields of the current block
    int class_line_ = 0, manager_line_ = 0, catalog_line_ = 0;
    // The opening lines of class and resource persistent attributes, class
    // and resource dynamic attributes, class and resource actions, errors.
    std::vector<int> lines_of_[7];
    std::map<std::string, Named> sd_names_, vv_names_;
    // In step with the indexes in vv_names_, and complete before the second pass, so a list's type
    // can be checked even when the list comes later in the text.
    std::vector<uint32_t> vv_types_;
    std::map<std::string, Named> cpattr_names_, rpattr_names_, cdattr_names_, rdattr_names_;
};

}  // namespace

// Each call uses a Reader of its own, so nothing carries over from one description to the next.
Class read_description(const std::string &text) { return Reader(text).read(); }

}  // namespace pv::cdefgen
