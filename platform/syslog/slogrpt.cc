// ffdc_slogrpt IDENTIFIER FILE: the system-log entry of a failure identifier
// in FILE, a log the node's listener writes. The entry is the line whose
// "Error ID:" field is the identifier; it is printed over several lines:
//   1  TIME HOST TAG[PID]: (Recorded using ...)
//   2  <TAB>Error ID: ...
//   3  <TAB>Reference ID: ...       (the associated identifier after its
//                                    last blank; nothing after it for none)
//   4  <TAB>Template ID: ...
//   5  <TAB>Details File: ...
//   6  <TAB>Location: ...
//   7  the description's first line, then its further lines
// Exits 0 when it found the entry, 1 when not (or FILE cannot be read), 2
// for a usage error.
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Splits text at every occurrence of sep.
std::vector<std::string> split(const std::string &text, const std::string &sep) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (size_t next; (next = text.find(sep, at)) != std::string::npos; at = next + sep.size())
        parts.push_back(text.substr(at, next - at));
    parts.push_back(text.substr(at));
    return parts;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3 || argv[1][0] == '\0') {
        std::cerr << "usage: ffdc_slogrpt IDENTIFIER FILE\n";
        return 2;
    }
    std::ifstream in(argv[2]);
    if (!in) return 1;
    const std::string field = std::string(":::Error ID: ") + argv[1] + ":::";
    std::string entry;
    for (std::string line; std::getline(in, line);)
        if (line.find(field) != std::string::npos) {
            entry = line;
            break;
        }
    if (entry.empty()) return 1;
    // The fields of the entry, then the description after the carriage
    // return and tab that the failure library writes as ^M^I; the listener
    // wrote its line ends as ^J.
    std::string head = entry, description;
    size_t mark = entry.find("^M^I");
    if (mark != std::string::npos) {
        head = entry.substr(0, mark);
        description = entry.substr(mark + 4);
    }
    std::vector<std::string> fields = split(head, ":::");
    std::cout << fields[0] << "\n";
    for (size_t i = 1; i < fields.size(); ++i) std::cout << "\t" << fields[i] << "\n";
    for (size_t i = fields.size(); i < 6; ++i) std::cout << "\n";
    for (const std::string &line : split(description, "^J"))
        if (!line.empty()) std::cout << line << "\n";
    return 0;
}
