// The access file editor on arbitrary files: the first two bytes choose the
// edit (add or delete, the stanza, up to three identities), the rest is the
// file. Lines outside the edited stanza must come out unchanged, and the
// result edited again the same way must not change.
#include <pv/vok_aclfile.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char *const kStanzas[] = {"A", "ZEL.ManagedNode", "OTHER", "B"};
const char *const kIds[] = {"root@n1", "LOCALHOST", "n2",        "ROOT@LOCALHOST",
                            "a",       "*",         "UNAUTHENT", "root@A"};

bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Offsets of the stanza's header line and of the next header after it
// (npos when absent), found by a scan of its own.
void locate(const std::string &text, const std::string &stanza, size_t *header, size_t *next) {
    *header = *next = std::string::npos;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        std::string line = text.substr(pos, end - pos);
        bool is_header = !line.empty() && std::isalpha(static_cast<unsigned char>(line[0]));
        if (is_header && *header != std::string::npos) {
            *next = pos;
            return;
        }
        if (is_header && *header == std::string::npos) {
            size_t t = 0;
            while (t < line.size() && !blank(line[t])) ++t;
            if (line.compare(0, t, stanza) == 0 && t == stanza.size()) *header = pos;
        }
        pos = end;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    bool adding = data[0] & 1;
    const std::string stanza = kStanzas[(data[0] >> 1) & 3];
    int count = (data[0] >> 3) & 3;
    std::vector<StanzaEntry> entries(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        int pick = (data[1] >> (i * 3)) & 7;
        entries[static_cast<size_t>(i)].init(kIds[pick], static_cast<PermissionType>(pick % 3),
                                             static_cast<PermissionLevel>(pick % 4),
                                             (pick & 1) ? "a comment" : "");
    }
    std::string file(reinterpret_cast<const char *>(data) + 2, size - 2);
    std::string out, again;
    if (!ACLFile::EditText(file, stanza.c_str(), entries.data(), count, adding, &out)) abort();
    if (!ACLFile::EditText(out, stanza.c_str(), entries.data(), count, adding, &again)) abort();
    if (again != out) abort();

    size_t header, next;
    locate(file, stanza, &header, &next);
    if (header == std::string::npos) {
        // Unchanged, or the stanza appended after the whole file (a last
        // line without its break gets one).
        if (out.compare(0, file.size(), file) != 0) abort();
        if (!adding && out != file) abort();
        return 0;
    }
    if (out.compare(0, header, file, 0, header) != 0) abort();
    if (next != std::string::npos) {
        size_t tail = file.size() - next;
        if (out.size() < tail || out.compare(out.size() - tail, tail, file, next, tail) != 0)
            abort();
    }
    return 0;
}
