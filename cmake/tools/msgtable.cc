// Turns one message source file (the gencat input format) into the built-in
// default-text tables of its sets, so that every text is written once.
//
//   pv_msgtable INPUT.msg PREFIX OUTPUT.c OUTPUT.h [TABLE BADID]
//
// Each "$set N name" starts a set; the rest of the line names it. The tables
// are PREFIX_mesgtbl_<name> (entry 0 "Reserved: DO NOT USE!", entry n the text
// of message n) and PREFIX_badid_<name>. TABLE and BADID, when given, are the
// names to use instead, with "%s" standing for the set name; a BADID of "-"
// makes no fallback text.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Set {
    int number = 0;
    std::string name;
    std::map<int, std::string> texts;
};

[[noreturn]] void fail(const std::string &file, int line, const std::string &what) {
    std::cerr << file << ":" << line << ": " << what << "\n";
    std::exit(1);
}

// Decodes the escapes gencat knows; a quote character ends the text.
std::string decode(const std::string &raw, char quote, const std::string &file, int line) {
    std::string out;
    size_t i = 0, end = raw.size();
    bool quoted = quote != 0 && !raw.empty() && raw[0] == quote;
    if (quoted) {
        i = 1;
        size_t close = std::string::npos;
        for (size_t j = 1; j < raw.size(); ++j) {
            if (raw[j] == '\\') {
                ++j;
            } else if (raw[j] == quote) {
                close = j;
                break;
            }
        }
        if (close == std::string::npos) fail(file, line, "unterminated quoted text");
        end = close;
    }
    while (i < end) {
        char c = raw[i++];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i >= end) fail(file, line, "lone backslash");
        char e = raw[i++];
        switch (e) {
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'v':
                out += '\v';
                break;
            case 'b':
                out += '\b';
                break;
            case 'r':
                out += '\r';
                break;
            case 'f':
                out += '\f';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                if (e >= '0' && e <= '7') {
                    int v = e - '0';
                    for (int k = 0; k < 2 && i < end && raw[i] >= '0' && raw[i] <= '7'; ++k)
                        v = v * 8 + (raw[i++] - '0');
                    out += static_cast<char>(v);
                } else {
                    out += e;  // \" and any other character stand for themselves
                }
        }
    }
    return out;
}

std::string c_literal(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\' || c == '?') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5 && argc != 7) {
        std::cerr << "usage: pv_msgtable INPUT.msg PREFIX OUTPUT.c OUTPUT.h [TABLE BADID]\n";
        return 2;
    }
    std::string file = argv[1], prefix = argv[2];
    std::string table_fmt = argc == 7 ? argv[5] : prefix + "_mesgtbl_%s";
    std::string badid_fmt = argc == 7 ? argv[6] : prefix + "_badid_%s";
    auto name_for = [](std::string fmt, const std::string &set) {
        size_t p = fmt.find("%s");
        if (p != std::string::npos) fmt.replace(p, 2, set);
        return fmt;
    };
    std::ifstream in(file);
    if (!in) fail(file, 0, "cannot open");

    std::vector<Set> sets;
    char quote = 0;
    std::string line, logical;
    int lineno = 0, start = 0;
    while (std::getline(in, line)) {
        ++lineno;
        if (logical.empty()) start = lineno;
        // A backslash at the end of a line joins the next one.
        if (!line.empty() && line.back() == '\\' &&
            (line.size() < 2 || line[line.size() - 2] != '\\')) {
            logical += line.substr(0, line.size() - 1);
            continue;
        }
        logical += line;
        std::string l = logical;
        logical.clear();
        if (l.empty()) continue;
        if (l[0] == '$') {
            std::istringstream words(l.substr(1));
            std::string kw;
            words >> kw;
            if (kw == "set") {
                Set s;
                if (!(words >> s.number) || s.number < 1) fail(file, start, "bad $set number");
                if (!(words >> s.name)) fail(file, start, "$set needs a name after its number");
                for (auto &o : sets)
                    if (o.number == s.number || o.name == s.name) fail(file, start, "set repeated");
                sets.push_back(s);
            } else if (kw == "quote") {
                size_t p = l.find_first_not_of(" \t", 6);
                quote = p == std::string::npos ? 0 : l[p];
            } else if (kw == "delset") {
                fail(file, start, "$delset is not used in message sources");
            }
            continue;  // anything else after '$' is a comment
        }
        if (!std::isdigit(static_cast<unsigned char>(l[0]))) {
            if (l.find_first_not_of(" \t") == std::string::npos) continue;
            fail(file, start, "line is neither a directive nor a message");
        }
        if (sets.empty()) fail(file, start, "message before the first $set");
        size_t p = 0;
        int number = 0;
        while (p < l.size() && std::isdigit(static_cast<unsigned char>(l[p])))
            number = number * 10 + (l[p++] - '0');
        if (number < 1) fail(file, start, "message numbers start at 1");
        if (p < l.size() && l[p] != ' ' && l[p] != '\t') fail(file, start, "bad message number");
        if (p < l.size()) ++p;  // one separator; the rest is the text
        auto &texts = sets.back().texts;
        if (texts.count(number)) fail(file, start, "message repeated");
        texts[number] = decode(l.substr(p), quote, file, start);
    }

    std::ofstream c(argv[3]), h(argv[4]);
    std::string guard = "PV_MSGTABLE_" + prefix + "_";
    for (auto &s : sets) guard += s.name + "_";
    for (auto &ch : guard) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    h << "/* Generated from " << file << "; do not edit. */\n"
      << "#ifndef " << guard << "\n#define " << guard << "\n"
      << "#ifdef __cplusplus\nextern \"C\" {\n#endif\n";
    c << "/* Generated from " << file << "; do not edit. */\n";
    for (auto &s : sets) {
        int count = s.texts.empty() ? 1 : s.texts.rbegin()->first + 1;
        for (int n = 1; n < count; ++n)
            if (!s.texts.count(n))
                fail(file, 0, "set " + s.name + " has no message " + std::to_string(n));
        std::string tbl = name_for(table_fmt, s.name), bad = name_for(badid_fmt, s.name);
        h << "/* Default texts of set " << s.number << ", indexed by message number. */\n"
          << "extern const char *const " << tbl << "[];\n";
        if (bad != "-") h << "extern const char " << bad << "[];\n";
        h << "enum { " << tbl << "_count = " << count << " };\n";
        c << "__attribute__((visibility(\"default\"))) const char *const " << tbl
          << "[] = {\n    \"Reserved: DO NOT USE!\",\n";
        for (auto &[n, text] : s.texts) c << "    /* " << n << " */ " << c_literal(text) << ",\n";
        c << "};\n";
        if (bad != "-")
            c << "__attribute__((visibility(\"default\"))) const char " << bad
              << "[] = " << c_literal("Bad message id for message set " + s.name) << ";\n";
    }
    h << "#ifdef __cplusplus\n}\n#endif\n#endif\n";
    return c && h ? 0 : 1;
}
