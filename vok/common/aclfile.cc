#include <pv/vok_aclfile.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "rewrite.h"

namespace {

constexpr size_t kMaxIdentity = 128;
constexpr int kLockAttempts = 3;

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The first whitespace-separated token of a line.
std::string_view first_token(std::string_view line) {
    size_t b = 0;
    while (b < line.size() && is_blank(line[b])) ++b;
    size_t e = b;
    while (e < line.size() && !is_blank(line[e])) ++e;
    return line.substr(b, e - b);
}

bool is_header(std::string_view line) {
    return !line.empty() && std::isalpha(static_cast<unsigned char>(line[0])) != 0;
}

bool same_identity(std::string_view token, const char *identity) {
    size_t n = std::strlen(identity);
    return token.size() == n && strncasecmp(token.data(), identity, n) == 0;
}

bool has_control(const char *s) {
    for (; *s != '\0'; ++s)
        if (std::iscntrl(static_cast<unsigned char>(*s))) return true;
    return false;
}

// An identity must read back as the one token it is, a comment must stay on
// its line, and a stanza name must read back as its own header.
bool acceptable(const StanzaEntry &e) {
    if (e.HostNameTooLong || e.HostName[0] == '\0' || e.HostName[0] == '#') return false;
    for (const char *p = e.HostName; *p != '\0'; ++p)
        if (is_blank(*p) || std::iscntrl(static_cast<unsigned char>(*p))) return false;
    return !has_control(e.Comment);
}

bool acceptable_stanza(const char *s) {
    if (s == nullptr || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    for (; *s != '\0'; ++s)
        if (is_blank(*s) || std::iscntrl(static_cast<unsigned char>(*s))) return false;
    return true;
}

void append_entry(vok::TextPieces *out, const StanzaEntry &e) {
    char head[64 + kMaxIdentity];
    std::snprintf(head, sizeof head, "\t%30s\t%s %-2s", e.HostName,
                  ACLFile::get_permission_type(e.PermType),
                  ACLFile::get_permission_level(e.PermLevel));
    std::string line = head;
    if (e.Comment[0] != '\0') {
        line += " # ";
        line += e.Comment;
    }
    line.push_back('\n');
    out->own(std::move(line));
}

// Something new follows: a last line without its break gets one first.
void end_line(vok::TextPieces *out) {
    if (!out->empty() && out->back() != '\n') out->own("\n");
}

StanzaEntry default_entry(int i) {
    StanzaEntry e;
    if (i == 0)
        e.init("root@LOCALHOST", BOTH, READ_WRITE, "root on this node always has access");
    else
        e.init("LOCALHOST", BOTH, READ, "every one else on this node can read only");
    return e;
}

}  // namespace

void StanzaEntry::init(const char *identity, PermissionType type, PermissionLevel level,
                       const char *comment) {
    if (identity == nullptr) identity = "";
    if (comment == nullptr) comment = "";
    HostNameTooLong = std::strlen(identity) > kMaxIdentity;
    std::snprintf(HostName, sizeof HostName, "%s", identity);
    std::snprintf(Comment, sizeof Comment, "%s", comment);
    PermType = type;
    PermLevel = level;
}

void StanzaEntry::dump() const {
    std::printf("[%s][%d][%d][%s]\n", HostName, PermType, PermLevel, Comment);
}

const char *ACLFile::get_permission_type(int type) {
    switch (type) {
        case CLASS:
            return "C";
        case RESOURCE:
            return "R";
        case BOTH:
            return "*";
        default:
            return "";
    }
}

const char *ACLFile::get_permission_level(int level) {
    switch (level) {
        case READ:
            return "r";
        case WRITE:
            return "w";
        case READ_WRITE:
            return "rw";
        default:
            return "";
    }
}

ACLFile::ACLFile(const char *path, const vok::EditorHooks &hooks)
    : _input_file_name(path != nullptr ? path : "/var/pv/cfg/pvhub.acls"), _hooks(hooks) {}

namespace {

bool edit_pieces(const std::string &file, const char *stanza, const StanzaEntry *entries, int count,
                 bool adding, vok::TextPieces *out) {
    if (count < 0 || (count > 0 && entries == nullptr) || !acceptable_stanza(stanza)) return false;
    for (int i = 0; i < count; ++i)
        if (!acceptable(entries[i])) return false;
    auto matches = [&](std::string_view line) {
        std::string_view tok = first_token(line);
        for (int i = 0; i < count; ++i)
            if (same_identity(tok, entries[i].HostName)) return true;
        return false;
    };
    size_t pos = 0;
    std::string_view line;
    bool found = false;
    while (vok::next_line(file, &pos, &line)) {
        if (is_header(line) && first_token(line) == stanza) {
            found = true;
            break;
        }
        out->view(line);
    }
    if (!found) {
        if (!adding) return true;
        end_line(out);
        out->own(std::string(stanza) + "\n");
        for (int i = 0; i < count; ++i) append_entry(out, entries[i]);
        for (int d = 0; d < 2; ++d) {
            StanzaEntry e = default_entry(d);
            bool named = false;
            for (int i = 0; i < count && !named; ++i)
                named = strcasecmp(entries[i].HostName, e.HostName) == 0;
            if (!named) append_entry(out, e);
        }
        return true;
    }
    out->view(line);
    if (adding) {
        end_line(out);
        for (int i = 0; i < count; ++i) append_entry(out, entries[i]);
    }
    while (vok::next_line(file, &pos, &line)) {
        if (is_header(line)) {
            out->view(line);
            out->view(std::string_view(file).substr(pos));
            return true;
        }
        if (!matches(line)) out->view(line);
    }
    return true;
}

}  // namespace

bool ACLFile::EditText(const std::string &file, const char *stanza, const StanzaEntry *entries,
                       int count, bool adding, std::string *out) {
    vok::TextPieces pieces;
    if (!edit_pieces(file, stanza, entries, count, adding, &pieces)) return false;
    *out = pieces.join();
    return true;
}

int ACLFile::pass(const char *stanza, const StanzaEntry *entries, int count, bool adding) {
    vok::TextPieces probe;
    if (!edit_pieces("", stanza, entries, count, adding, &probe)) return 4;
    _created_new_acl_file = false;
    vok::FileRewrite file(_input_file_name, _hooks);
    int rc = file.open_locked(kLockAttempts, false);
    if (rc != 0) return rc;
    _created_new_acl_file = file.created();
    std::unique_lock<std::mutex> guard(_file_mutex, std::try_to_lock);
    if (!guard.owns_lock()) return 2;
    std::string old_text;
    if (!file.read_all(&old_text)) return 3;
    vok::TextPieces new_text;
    edit_pieces(old_text, stanza, entries, count, adding, &new_text);
    if (!file.write_new(new_text)) return 1;
    return file.swap(&_backup_file_created, false);
}

int ACLFile::AddOrUpdateEntries(const char *stanza, const StanzaEntry *entries, int count) {
    int rc = pass(stanza, entries, count, true);
    if (rc == 0 && _created_new_acl_file) rc |= pass("OTHER", nullptr, 0, true);
    return rc;
}

int ACLFile::DeleteEntries(const char *stanza, const char *const *identities, int count) {
    if (count < 0 || (count > 0 && identities == nullptr)) return 4;
    std::vector<StanzaEntry> entries;
    try {
        entries.resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc &) {
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        if (identities[i] == nullptr) return 4;
        entries[static_cast<size_t>(i)].init(identities[i], BOTH, READ, "");
    }
    return pass(stanza, entries.data(), count, false);
}
