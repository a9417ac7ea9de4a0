/*
 * Turns the text of a class id map into a linked list of name and id entries, and looks names up
 * in it. Read splits each line with words, checks the second word with parse_id and appends an
 * entry, whose constructor parses the same text again to get the number. The list is owned from
 * its head, so dropping the head frees all of it.
 */
#include "class_id.h"

#include <cctype>
#include <optional>
#include <vector>

namespace pv::cdb {

namespace {

// The decimal number at the start of `s` ("%d": an optional sign, then
// digits; what follows the digits is ignored), kept to 16 bits.
std::optional<uint16_t> parse_id(const std::string &s) {
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
    uint32_t v = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i)
        v = v * 10 + static_cast<uint32_t>(s[i] - '0');
    // Wrapping modulo 2^32 does not disturb the low 16 bits, so "-1" becomes 65535 and long digit
    // strings still reduce modulo 65536.
    if (negative) v = 0u - v;
    return static_cast<uint16_t>(v);
}

std::vector<std::string> words(const std::string &line) {
    std::vector<std::string> w;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) w.push_back(line.substr(start, i - start));
    }
    return w;
}

}  // namespace

// id_ is computed from the stored id_text_, not the moved-from parameter, so id_text_ must stay
// declared before id_; text without a number gives 0.
ClassId::ClassId(std::string name, std::string id_text)
    : name_(std::move(name)), id_text_(std::move(id_text)), id_(parse_id(id_text_).value_or(0)) {}

// Unlinks the tail one entry at a time: a long map must not recurse deeply.
ClassId::~ClassId() {
    std::unique_ptr<ClassId> rest = std::move(next_);
    while (rest) rest = std::move(rest->next_);
}

const ClassId *ClassId::find(const std::string &name) const {
    for (const ClassId *e = this; e; e = e->next())
        if (e->name_ == name) return e;
    return nullptr;
}

std::unique_ptr<ClassId> ClassId::Read(std::FILE *in) {
    std::unique_ptr<ClassId> head;
    ClassId *tail = nullptr;
    std::string line;
    unsigned number = 0;
    bool too_long = false;
    int c;
    while ((c = std::getc(in)) != EOF) {
        if (c != '\n') {
            if (line.size() < kMaxLine)
                line.push_back(static_cast<char>(c));
            else
                too_long = true;
            continue;
        }
        ++number;
        // Checked before the comment test, so an overlong comment line is refused too.
        if (too_long)
            throw SyntaxError{number,
                              "line longer than " + std::to_string(kMaxLine) + " characters"};
        // An empty line is no comment: it yields no words and is refused below.
        if (line.empty() || line[0] != '#') {
            std::vector<std::string> w = words(line);
            if (w.size() < 2) throw SyntaxError{number, "a class name and a class id are needed"};
            if (!parse_id(w[1])) throw SyntaxError{number, "the class id is not a number"};
            auto entry = std::make_unique<ClassId>(std::move(w[0]), std::move(w[1]));
            ClassId *raw = entry.get();
            if (tail)
                tail->next_ = std::move(entry);
            else
                head = std::move(entry);
            tail = raw;
        }
        line.clear();
    }
    return head;
}

}  // namespace pv::cdb
