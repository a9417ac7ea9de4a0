// pvsec.cfg and the table of mechanism slots.
//
// One record a line, fields separated by blanks (spaces or tabs):
//   priority mnemonic code path [flags]
// Numbers are read with strtoul base 0 (0x hexadecimal, a leading 0 octal);
// the path needs a blank behind it even without flags; a line starting with
// '#' is a comment. Lower priority numbers are preferred; two records with
// one priority make the whole file invalid.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "sec_internal.h"

using namespace pv::sec;

namespace {

int config_error() { return set_error(kSecConfig, kMsgConfig); }

bool blank(char c) { return c == ' ' || c == '\t'; }

// The field at *p: a run of non-blank characters that must be followed by a
// blank (need_blank) or may end the line. Moves *p past the blanks behind it.
bool take_field(char **p, char **start, std::size_t *len, bool need_blank) {
    char *s = *p, *e = s;
    while (*e && !blank(*e)) ++e;
    if (e == s || (need_blank && !blank(*e))) return false;
    *start = s;
    *len = static_cast<std::size_t>(e - s);
    while (blank(*e)) ++e;
    *p = e;
    return true;
}

// A number as strtoul base 0 reads it, the whole field, within 32 bits. A
// sign is not part of a number here.
bool take_number(const char *s, std::size_t len, std::uint32_t *out) {
    if (!std::isdigit(static_cast<unsigned char>(s[0]))) return false;
    char buf[64];
    if (len >= sizeof buf) return false;
    std::memcpy(buf, s, len);
    buf[len] = '\0';
    errno = 0;
    char *end = nullptr;
    unsigned long v = std::strtoul(buf, &end, 0);
    if (errno == ERANGE || end != buf + len || v > 0xFFFFFFFFul) return false;
    *out = static_cast<std::uint32_t>(v);
    return true;
}

char *copy_span(const char *s, std::size_t len) {
    char *p = static_cast<char *>(mem_alloc(len + 1));
    if (p) {
        std::memcpy(p, s, len);
        p[len] = '\0';
    }
    return p;
}

void free_record(sec_config_rec_s *r) {
    mem_free(r->name);
    mem_free(r->path);
    mem_free(r);
}

// Inserts before the first record with a greater priority; a record with
// the same priority as one in the list is refused.
bool insert_record(sec_config_rec_s **head, sec_config_rec_s *rec) {
    sec_config_rec_s *p = *head, *last = nullptr;
    for (; p; last = p, p = p->next) {
        if (p->priority == rec->priority) return false;
        if (p->priority > rec->priority) break;
    }
    rec->next = p;
    rec->prev = last;
    if (p) p->prev = rec;
    if (last)
        last->next = rec;
    else
        *head = rec;
    return true;
}

}  // namespace

extern "C" {

int sec__check_cfg_file(time_t *mtime, off_t *size) {
    // The same walk as the reading: a file that will not be read is not
    // worth reading.
    struct stat sb;
    const char *why = nullptr;
    const char *f = SEC_STATE.config.fname;
    int fd = f ? open_trusted(f, &sb, &why) : -1;
    if (fd < 0) return config_error();
    close(fd);
    *mtime = sb.st_mtime;
    *size = sb.st_size;
    return 0;
}

int sec__get_config_rec(char **cursor, char **next) {
    char *p = *cursor;
    while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (!*p || (*p != '#' && !std::isalnum(static_cast<unsigned char>(*p)))) return config_error();
    char *line = p;
    char *nl = std::strchr(p, '\n');
    *next = nullptr;
    if (nl) {
        *nl = '\0';
        char *q = nl + 1;
        while (*q && std::isspace(static_cast<unsigned char>(*q))) ++q;
        if (*q) *next = q;
    }
    *cursor = line;
    return 0;
}

int sec__parse_config_rec(char *line, sec_config_rec_s **record) {
    *record = nullptr;
    if (line[0] == '#') return 0;
    char *p = line, *s = nullptr;
    std::size_t n = 0;
    std::uint32_t priority = 0, code = 0;
    if (!take_field(&p, &s, &n, true) || !take_number(s, n, &priority)) return config_error();
    char *name = nullptr;
    std::size_t name_len = 0;
    if (!take_field(&p, &name, &name_len, true) ||
        !std::isalpha(static_cast<unsigned char>(name[0])))
        return config_error();
    if (!take_field(&p, &s, &n, true) || !take_number(s, n, &code)) return config_error();
    char *path = nullptr;
    std::size_t path_len = 0;
    if (!take_field(&p, &path, &path_len, true)) return config_error();
    std::uint32_t flags = 0;
    for (; *p && !blank(*p); ++p) {
        if (*p == 'i' || *p == 'I') flags |= 1;
        if (*p == 'u' || *p == 'U') flags |= 2;
    }
    auto *rec = static_cast<sec_config_rec_s *>(mem_calloc(1, sizeof(sec_config_rec_s)));
    if (!rec) return set_error(kSecMemory, kMsgMemory);
    rec->code = code;
    rec->priority = priority;
    rec->flags = flags;
    rec->name = copy_span(name, name_len);
    rec->path = copy_span(path, path_len);
    if (!rec->name || !rec->path) {
        free_record(rec);
        return set_error(kSecMemory, kMsgMemory);
    }
    *record = rec;
    return 0;
}

void sec__free_config_recs(sec_config_rec_s *list) {
    while (list) {
        sec_config_rec_s *next = list->next;
        free_record(list);
        list = next;
    }
}

int sec__read_config_file(off_t size, sec_config_rec_s **records, std::int32_t *count) {
    *records = nullptr;
    *count = 0;
    // The file decides which modules root loads: it and its directories
    // pass the checks on the descriptor that is read. One whose size is no
    // longer the size stat gave is being rewritten: its first size bytes
    // would lose its last records until it changed again, so it is refused
    // now and read at the next call.
    struct stat sb;
    const char *why = nullptr;
    int fd = open_trusted(SEC_STATE.config.fname, &sb, &why);
    if (fd < 0) return config_error();
    if (size < 0 || sb.st_size != size) {
        close(fd);
        return config_error();
    }
    std::size_t want = static_cast<std::size_t>(size);
    char *text = static_cast<char *>(mem_alloc(want + 1));
    if (!text) {
        close(fd);
        return set_error(kSecMemory, kMsgMemory);
    }
    std::size_t got = 0;
    while (got < want) {
        ssize_t r = read(fd, text + got, want - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    close(fd);
    text[want] = '\0';
    // A NUL byte would end the text early and hide the rest of the file.
    if (got != want || std::memchr(text, '\0', want) != nullptr) {
        mem_free(text);
        return config_error();
    }
    sec_config_rec_s *head = nullptr;
    std::int32_t n = 0;
    int rc = 0;
    for (char *cursor = text; cursor;) {
        char *next = nullptr;
        sec_config_rec_s *rec = nullptr;
        if ((rc = sec__get_config_rec(&cursor, &next)) != 0) break;
        if ((rc = sec__parse_config_rec(cursor, &rec)) != 0) break;
        if (rec) {
            if (!insert_record(&head, rec)) {
                free_record(rec);
                rc = config_error();
                break;
            }
            ++n;
        }
        cursor = next;
    }
    mem_free(text);
    if (rc != 0) {
        sec__free_config_recs(head);
        return rc;
    }
    *records = head;
    *count = n;
    return 0;
}

int sec__read_config(void) {
    sec_config_s &cfg = SEC_STATE.config;
    for (int i = 0; i < SEC_STATE.mpms.count; ++i) SEC_STATE.mpms.entries[i].state |= kSlotStale;
    time_t mtime = 0;
    off_t size = 0;
    int rc = sec__check_cfg_file(&mtime, &size);
    if (rc != 0) return rc;
    if (cfg.rtime != 0 && mtime <= cfg.rtime) return 0;
    sec_config_rec_s *records = nullptr;
    std::int32_t count = 0;
    rc = sec__read_config_file(size, &records, &count);
    if (rc != 0) return rc;
    sec__free_config_recs(cfg.cfg_recs);
    cfg.cfg_recs = records;
    cfg.count = count;
    cfg.rtime = time(nullptr);
    return 0;
}

int sec__reserve_mpm(sec_config_rec_s *record, sec_mpm_entry_s **slot) {
    sec_mpm_s &m = SEC_STATE.mpms;
    sec_mpm_entry_s *free_slot = m.count == 0 ? &m.entries[0] : nullptr;
    if (m.count != 0) {
        for (auto &e : m.entries) {
            if (e.state != 0 && e.code == record->code) {
                e.state &= ~kSlotStale;
                *slot = &e;
                return 0;
            }
            if (e.state == 0 && !free_slot) free_slot = &e;
        }
    }
    if (!free_slot) return config_error();  // a ninth mechanism
    char *name = mem_strdup(record->name);
    char *path = mem_strdup(record->path);
    if (!name || !path) {
        mem_free(name);
        mem_free(path);
        return set_error(kSecMemory, kMsgMemory);
    }
    free_slot->code = record->code;
    free_slot->name = name;
    free_slot->path = path;
    free_slot->state = kSlotReserved;
    ++m.count;
    *slot = free_slot;
    return 0;
}

int sec__select_mpms(sec_mpm_entry_s ***array) {
    sec_mpm_s &m = SEC_STATE.mpms;
    auto **a = static_cast<sec_mpm_entry_s **>(
        mem_calloc(static_cast<std::size_t>(m.count) + 1, sizeof(sec_mpm_entry_s *)));
    if (!a) return set_error(kSecMemory, kMsgMemory);
    int n = 0;
    for (int i = 0; i < m.count; ++i)
        if (!(m.entries[i].state & kSlotStale)) a[n++] = &m.entries[i];
    *array = a;
    return 0;
}

int sec__read_reserve_select(sec_mpm_entry_s ***array) {
    int rc = sec__read_config();
    if (rc != 0) return rc;
    for (sec_config_rec_s *r = SEC_STATE.config.cfg_recs; r; r = r->next) {
        sec_mpm_entry_s *slot = nullptr;
        if ((rc = sec__reserve_mpm(r, &slot)) != 0) return rc;
    }
    return array ? sec__select_mpms(array) : 0;
}

// A mechanism that left the file keeps its slot (and its loaded module),
// but nothing may reach it by its code any more: a client naming it would
// still be authenticated by what the administrator removed.
sec_mpm_entry_s *sec__get_mpm_entry(pv_uint32_t code) {
    init();
    MutexGuard guard(&SEC_STATE.lock);
    for (int i = 0; i < SEC_STATE.mpms.count; ++i) {
        sec_mpm_entry_s &e = SEC_STATE.mpms.entries[i];
        if (e.code == code) return (e.state & kSlotStale) ? nullptr : &e;
    }
    return nullptr;
}

int sec__check_mech_data(sec_svc_token_s *svc, sec_mpm_entry_s *slot, sec_mech_data_s **record) {
    for (sec_mech_data_s *m = svc->mdata_list; m; m = m->next) {
        if (m->mpm == slot) {
            *record = m;
            return 0;
        }
    }
    auto *m = static_cast<sec_mech_data_s *>(mem_calloc(1, sizeof(sec_mech_data_s)));
    if (!m) return set_error(kSecMemory, kMsgMemory);
    m->mpm = slot;
    m->next = svc->mdata_list;
    svc->mdata_list = m;
    *record = m;
    return 0;
}

int sec__check_mech_data2(sec_svc_token_s *svc, pv_uint32_t code, sec_mech_data_s **record) {
    sec_mpm_entry_s *slot = sec__get_mpm_entry(code);
    if (!slot) return set_error(kSecBadMech, kMsgBadMech);
    return sec__check_mech_data(svc, slot, record);
}

}  // extern "C"

namespace pv::sec {

bool slot_current(sec_mpm_entry_s *slot) {
    MutexGuard guard(&SEC_STATE.lock);
    return !(slot->state & kSlotStale);
}

}  // namespace pv::sec
