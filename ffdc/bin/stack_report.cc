/*
 * Finds, reads and prints error stack files. An identifier is decoded into candidate file names,
 * the candidates are opened and, when there are several, searched, and the descriptor left open
 * then feeds fc_dump_stack or fc_read_stack. Both readers go through each_record, which hands the
 * raw bytes of one record at a time to a callback that parses them into a Parsed. fc_dump_stack
 * prints as it reads, while fc_read_stack first copies the records into a StackView, which
 * fc_show_stack walks and parses again.
 */
#include "stack_report.h"

#include <pv/ffdc_eid.h>
#include <pv/ffdc_msgtbl.h>
#include <sys/stat.h>
#include <time.h>

#include <cstring>
#include <new>
#include <string>

namespace pv::ffdc {
namespace {

// Messages of set 6 shown in reports.
enum {
    kMsgFid = 3,
    kMsgNoFid = 4,
    kMsgAssoc = 5,
    kMsgCorruptRest = 6,
    kMsgProcName = 7,
    kMsgPid = 8,
    kMsgParent = 9,
    kMsgThread = 10,
    kMsgFile = 11,
    kMsgVersion = 12,
    kMsgProduct = 13,
    kMsgLine = 14,
    kMsgDetails = 17,
    kMsgSeparator = 22,
    kMsgTimestamp = 23,
    kMsgDescription = 24,
    kMsgHeading = 25,
    kMsgSummary = 26,
};

constexpr int kSummaryStart = 30;  // columns before the description

// An empty identifier matches nothing, not even another empty one, so records without an
// identifier are neither search hits nor the target of a reply.
bool same_fid(const char *a, const char *b) {
    return a[0] != '\0' && b[0] != '\0' && strncmp(a, b, FC_EID_LEN) == 0;
}

// A parsed record, freed with its scope.
struct Parsed {
    fc_stack_rec_info_t info;
    int rc;
    Parsed(const unsigned char *record, pv_uint32_t length)
        : rc(fc_parse_stack_rec(record, length, &info)) {}
    // Runs after a failed parse too, so it relies on fc_parse_stack_rec leaving info in a state
    // that can be freed whatever it returns.
    ~Parsed() { fc_free_stack_rec_info(&info); }
};

// The catalog a record names by a path is opened only when it is a regular
// file: a pipe or a device put there by whoever wrote the record would stop
// the report.
std::string description(const fc_stack_rec_info_t &info) {
    // A shallow copy: only its msg_catalog pointer is replaced, so the caller's info keeps the
    // pointer it has to free.
    fc_stack_rec_info_t use = info;
    struct stat st;
    // A name without a slash skips the check. stat follows symbolic links, so a link to a regular
    // file passes.
    if (strchr(info.msg_catalog, '/') != nullptr &&
        (stat(info.msg_catalog, &st) != 0 || !S_ISREG(st.st_mode)))
        use.msg_catalog = "";
    char *text = fc_stack_rec_desc(&use);
    // The text is copied before it is released, and a null result becomes an empty description,
    // since a std::string cannot be built from null.
    std::string out = text != nullptr ? text : "";
    cu_rel_errmsg_1(text);
    return out;
}

// A summary line holds the description on one line: line ends and tabs
// become blanks, trailing ones go.
std::string one_line(std::string text) {
    // Blanks first, trimming second: "disk\tfull\r\n" becomes "disk full" with two blanks at the
    // end, then "disk full". Trimming first would leave the blanks made from the line end.
    for (char &c : text)
        if (c == '\n' || c == '\t' || c == '\r') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    // fc_truncate_description gets a writable, terminated copy to cut in place; an empty text
    // still gives a buffer of one byte, the terminator.
    std::vector<char> cut(text.begin(), text.end());
    cut.push_back('\0');
    fc_truncate_description(cut.data(), kSummaryStart);
    return cut.data();
}

void show_summary(const fc_stack_rec_info_t &info) {
    time_t when = static_cast<time_t>(info.timestamp);
    // Zeroed so that the fields have defined values even if localtime_r fails without filling
    // them.
    struct tm tm = {};
    localtime_r(&when, &tm);
    std::string desc = one_line(description(info));
    // tm_mon counts from 0 and tm_year from 1900, so 2 and 124 print as 3 and 2024. Message texts
    // refer to arguments by position, so a changed order here needs changed texts and
    // translations.
    stackrpt_messages().print(
        stdout, kMsgSummary,
        {cmd::num(tm.tm_mon + 1), cmd::num(tm.tm_mday), cmd::num(tm.tm_hour), cmd::num(tm.tm_min),
         cmd::num(tm.tm_year + 1900), cmd::str(info.proc_name), cmd::str(desc.c_str())});
}

// The order of the messages is the layout of the full report, which ffdc_report parses, so a field
// moved or added here concerns that command too. The associated identifier is printed even when it
// is empty.
void show_full(const fc_stack_rec_info_t &info, bool separator) {
    const cmd::Messages &m = stackrpt_messages();
    if (info.this_fid[0] != '\0')
        m.print(stdout, kMsgFid, {cmd::str(info.this_fid)});
    else
        m.print(stdout, kMsgNoFid);
    m.print(stdout, kMsgAssoc, {cmd::str(info.assoc_fid)});
    time_t when = static_cast<time_t>(info.timestamp);
    struct tm tm = {};
    localtime_r(&when, &tm);
    char stamp[256];
    // strftime returns 0 when the result does not fit and then leaves the buffer undefined, so a
    // bare line end stands in. Either way the stamp brings its own line end.
    if (strftime(stamp, sizeof stamp, "%c %Z\n", &tm) == 0) snprintf(stamp, sizeof stamp, "\n");
    m.print(stdout, kMsgTimestamp, {cmd::str(stamp)});
    m.print(stdout, kMsgProcName, {cmd::str(info.proc_name)});
    m.print(stdout, kMsgPid, {cmd::num(info.my_pid)});
    m.print(stdout, kMsgParent, {cmd::num(info.my_parent)});
    m.print(stdout, kMsgThread, {cmd::num(info.my_thread)});
    m.print(stdout, kMsgFile, {cmd::str(info.source_file)});
    m.print(stdout, kMsgVersion, {cmd::str(info.version)});
    m.print(stdout, kMsgProduct, {cmd::str(info.lpp_name)});
    m.print(stdout, kMsgLine, {cmd::num(info.line_pos)});
    // The temporary string lives until the end of the statement, so its c_str() stays valid while
    // print runs.
    m.print(stdout, kMsgDescription, {cmd::str(description(info).c_str())});
    m.print(stdout, kMsgDetails, {cmd::str(info.detail)});
    if (separator) m.print(stdout, kMsgSeparator);
}

// Shows one record: 0, FFDC_NO_MEMORY, or FFDC_REC_CORRUPT when it cannot be
// parsed.
int show_record(const unsigned char *record, pv_uint32_t length, bool full, bool separator) {
    Parsed p(record, length);
    // Lack of memory says nothing about the record, so it is kept apart from the other parse
    // errors, which count as corruption.
    if (p.rc == FFDC_NO_MEMORY) return FFDC_NO_MEMORY;
    if (p.rc != FFDC_SUCCESS) return FFDC_REC_CORRUPT;
    if (full)
        show_full(p.info, separator);
    else
        show_summary(p.info);
    return 0;
}

// Runs fn over each record of fd from the oldest on; a nonzero result of fn
// ends the reading and is returned. A record shorter than its length word
// gives FFDC_REC_CORRUPT.
template <class Fn>
int each_record(int fd, Failure *why, Fn fn) {
    fc_stack_reader_t r;
    int rc = fc_stack_reader_init(&r, fd);
    // Returned without filling why, because callers have a message of its own for this code.
    if (rc == FFDC_FILE_CORRUPT) return rc;
    // A later version is read as version one.
    if (rc != FFDC_SUCCESS && rc != FFDC_UNSUPPORTED) {
        *why = {"fc_get_stack_ctrl_info", rc};
        return rc;
    }
    // One buffer serves the whole file: the next read overwrites the bytes fn was given, so a
    // callback that keeps a record has to copy it.
    unsigned char buf[FC_STACK_READ_MAX];
    for (;;) {
        pv_uint32_t length = 0;
        rc = fc_stack_read_next(&r, buf, &length);
        if (rc == 0) return 0;
        // Tested ahead of the general failure check so that corruption comes back as a plain code,
        // with no Failure filled in.
        if (rc == FFDC_REC_CORRUPT || rc == FFDC_FILE_CORRUPT) return rc;
        if (rc < 0) {
            *why = {"fc_stack_read_next", rc};
            return rc;
        }
        // Results of fn and codes of the reader leave through the same return value. The search
        // uses 1 for a hit; the other callbacks return FFDC codes, and 0 asks for the next record.
        int done = fn(buf, length);
        if (done != 0) return done;
    }
}

}  // namespace

const cmd::Messages &stackrpt_messages() {
    // Built on the first call and shared from then on, also by the main program, with the built-in
    // table as the default texts of set 6.
    static const cmd::Messages m(6, fc_mesgtbl_ffdc_stackrpt, fc_mesgtbl_ffdc_stackrpt_count);
    return m;
}

int fc_scan_files_for_fid(const char *fid, const char *list, int count, int *fd, char *path) {
    for (int i = 0; i < count; ++i) {
        char full[FC_PATH_MAX];
        // Names lie in slots of fixed size: candidate 2 starts 2 * FC_STACK_NAME_SLOT bytes into
        // the list, however short the names before it are.
        snprintf(full, sizeof full, "%s/%s", FC_STACKS_DIR,
                 list + static_cast<size_t>(i) * FC_STACK_NAME_SLOT);
        if (count == 1) {
            // The only file of that i-node is the one.
            if (fd != nullptr) {
                int rc = fc_open_stack_file(full, fd);
                if (rc != FFDC_SUCCESS) return rc;
            }
            if (path != nullptr) snprintf(path, FC_PATH_MAX, "%s", full);
            return FFDC_SUCCESS;
        }
        // I-nodes are reused: only the file that holds the record counts.
        int f = -1;
        int rc = fc_open_stack_file(full, &f);
        // A candidate that cannot be opened ends the search with its own code. Passing over it
        // could report FFDC_FILE_MISSING for a record that is there.
        if (rc != FFDC_SUCCESS) return rc;
        if (fc_dump_stack(0, 0, fid, 1, f, nullptr) == 1) {
            // With fd given, the open and locked file passes to the caller, who has to close it;
            // otherwise it is closed here.
            if (fd != nullptr)
                *fd = f;
            else
                fc_close_stack_file(f);
            if (path != nullptr) snprintf(path, FC_PATH_MAX, "%s", full);
            return FFDC_SUCCESS;
        }
        // Closed before the next candidate is opened, so the search holds one stack file at a
        // time.
        fc_close_stack_file(f);
    }
    return FFDC_FILE_MISSING;
}

FidOpen fc_open_stack_with_fid(const char *fid, int *fd, Failure *why) {
    // The bound of one more than the length is enough to tell a longer text from an exact one
    // without scanning all of it.
    if (fid == nullptr || strnlen(fid, FC_EID_LEN + 1) != FC_EID_LEN) return FidOpen::kInvalid;
    const cmd::Debug &d = cmd::debug_state();
    // Zero-filled, so the first empty slot marks the end of the names. The 4 has to agree with the
    // count given to fc_decode_eid_2 and with the counting loop below.
    char names[4][FC_STACK_NAME_SLOT] = {};
    int local = 0, version = 0, location = 0, ipv6 = 0, facility = 0, priority = 0;
    pv_uint32_t templ = 0, stamp[2] = {0, 0};
    unsigned char addr[16];
    int rc = fc_decode_eid_2(d.active, d.file, fid, &local, &version, &location, names[0], 4,
                             &templ, stamp, addr, &ipv6, &facility, &priority);
    switch (rc) {
        case FFDC_SUCCESS:
            break;
        case FFDC_UNSUPPORTED:
            return FidOpen::kLaterVersion;
        case FFDC_FILE_MISSING:
            return FidOpen::kMissing;
        // Every argument is ours: these come from the identifier's text (a
        // template of 0, a syslog selector out of range).
        case FFDC_INV_FID:
        case FFDC_FAILURE:
        case FFDC_INV_PARAM3:
        case FFDC_INV_PARAM4:
            return FidOpen::kInvalid;
        default:
            *why = {"fc_decode_eid_2", rc};
            return FidOpen::kUnexpected;
    }
    // Tested before the node, so an identifier of another kind is reported as invalid wherever it
    // was made.
    if (location != FC_LOC_STACK) return FidOpen::kInvalid;
    if (!local) return FidOpen::kRemote;
    int count = 0;
    while (count < 4 && names[count][0] != '\0') ++count;
    if (count == 0) return FidOpen::kNoName;
    rc = fc_scan_files_for_fid(fid, names[0], count, fd, nullptr);
    switch (rc) {
        case FFDC_SUCCESS:
            return FidOpen::kOpened;
        case FFDC_FILE_MISSING:
            return FidOpen::kMissing;
        case FFDC_FILE_ACCESS:
            return FidOpen::kAccess;
        case FFDC_LOCK:
            return FidOpen::kLock;
        default:
            *why = {"fc_open_stack_file", rc};
            return FidOpen::kUnexpected;
    }
}

int fc_dump_stack(int header, int full, const char *fid, int searching, int fd, Failure *why) {
    Failure scratch;
    // The candidate search passes no Failure; scratch gives each_record a place to write to.
    if (why == nullptr) why = &scratch;
    if (searching) {
        // A record that cannot be parsed cannot be the one: go on.
        int rc = each_record(fd, why, [&](const unsigned char *rec, pv_uint32_t len) {
            Parsed p(rec, len);
            return p.rc == FFDC_SUCCESS && fid != nullptr && same_fid(p.info.this_fid, fid) ? 1 : 0;
        });
        // A file that turns out corrupt or unreadable before a hit counts as not holding the
        // identifier.
        return rc == 1 ? 1 : 0;
    }
    if (header && !full) stackrpt_messages().print(stdout, kMsgHeading);
    int rc = each_record(fd, why, [&](const unsigned char *rec, pv_uint32_t len) {
        // The identifier is known only after parsing, so a record that cannot be parsed ends the
        // listing even when it might belong to another identifier. A match is parsed a second time
        // by show_record.
        if (fid != nullptr) {
            Parsed p(rec, len);
            if (p.rc == FFDC_NO_MEMORY) return FFDC_NO_MEMORY;
            if (p.rc != FFDC_SUCCESS) return FFDC_REC_CORRUPT;
            if (!same_fid(p.info.this_fid, fid)) return 0;
        }
        return show_record(rec, len, full != 0, full != 0 && fid == nullptr);
    });
    if (rc == FFDC_REC_CORRUPT) {
        // Goes to stdout, right after the records already shown. The changed code tells the caller
        // that this message is out.
        stackrpt_messages().print(stdout, kMsgCorruptRest);
        return FFDC_FILE_CORRUPT;
    }
    return rc;
}

int fc_read_stack(int fd, View view, StackView *out, Failure *why) {
    out->view = view;
    // The ends of the two lists, kept so that groups and processes are appended in file order
    // without walking the list.
    fc_stack_rec_t *last_group = nullptr;
    fc_proc_list_t *last_proc = nullptr;
    try {
        return each_record(fd, why, [&](const unsigned char *rec, pv_uint32_t len) {
            Parsed p(rec, len);
            if (p.rc == FFDC_NO_MEMORY) return FFDC_NO_MEMORY;
            if (p.rc != FFDC_SUCCESS) return FFDC_REC_CORRUPT;
            const fc_stack_rec_info_t &info = p.info;
            fc_proc_list_t *proc = nullptr;
            if (view == View::kProcess) {
                for (fc_proc_list_t *q = out->processes; q != nullptr; q = q->next)
                    if (q->process_id == info.my_pid) proc = q;
                // Pid 40 with parent 1 and later pid 40 with parent 7 stops here, before the
                // record is added, so the view keeps the records read so far.
                if (proc != nullptr && proc->parent_id != info.my_parent) return FFDC_FILE_CORRUPT;
            }
            // Adding at the end of a deque does not move its elements, so the pointers kept into
            // recs, procs and bytes stay valid while the view grows. A vector of records would
            // break the links.
            out->bytes.emplace_back(rec, rec + len);
            out->recs.push_back({});
            fc_stack_rec_t *r = &out->recs.back();
            memcpy(r->fid, info.this_fid, sizeof r->fid);
            r->record = out->bytes.back().data();
            r->length = len;
            if (view == View::kProcess) {
                if (proc == nullptr) {
                    out->procs.push_back({info.my_pid, info.my_parent, nullptr, nullptr});
                    proc = &out->procs.back();
                    (last_proc != nullptr ? last_proc->next : out->processes) = proc;
                    last_proc = proc;
                }
                fc_stack_rec_t **tail = &proc->records;
                while (*tail != nullptr) tail = &(*tail)->next;
                *tail = r;
                return 0;
            }
            // A reply goes right after the record it answers, ahead of the
            // earlier replies to it.
            if (info.assoc_fid[0] != '\0') {
                // With A, B, then C and D both answering A, the first group becomes A, D, C and
                // the second B. A reply to C would follow C directly. A reply whose target has not
                // been read falls through and starts a group.
                for (fc_stack_rec_t *g = out->groups; g != nullptr; g = g->next)
                    for (fc_stack_rec_t *q = g; q != nullptr; q = q->related)
                        if (same_fid(q->fid, info.assoc_fid)) {
                            r->related = q->related;
                            q->related = r;
                            return 0;
                        }
            }
            (last_group != nullptr ? last_group->next : out->groups) = r;
            // Replies never become last_group, so in this view next links first records of groups
            // only.
            last_group = r;
            return 0;
        });
    } catch (const std::bad_alloc &) {
        return FFDC_NO_MEMORY;
    }
}

int fc_show_stack(const StackView &v, int full) {
    if (!full) stackrpt_messages().print(stdout, kMsgHeading);
    auto show = [&](const fc_stack_rec_t *r) {
        int rc = show_record(r->record, r->length, full != 0, full != 0);
        if (rc == FFDC_REC_CORRUPT) {
            stackrpt_messages().print(stdout, kMsgCorruptRest);
            return FFDC_FILE_CORRUPT;
        }
        return rc;
    };
    // The field next has two meanings: the next record of the same process in this view, the next
    // group in the other, where related links the records inside a group.
    if (v.view == View::kProcess) {
        for (const fc_proc_list_t *p = v.processes; p != nullptr; p = p->next)
            for (const fc_stack_rec_t *r = p->records; r != nullptr; r = r->next)
                if (int rc = show(r); rc != 0) return rc;
        return 0;
    }
    for (const fc_stack_rec_t *g = v.groups; g != nullptr; g = g->next)
        for (const fc_stack_rec_t *r = g; r != nullptr; r = r->related)
            if (int rc = show(r); rc != 0) return rc;
    return 0;
}

}  // namespace pv::ffdc
