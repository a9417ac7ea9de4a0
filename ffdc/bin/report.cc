// ffdc_report: follows a chain of incidents. For one failure identifier it
// finds where the record was made (which node, which store), fetches and
// shows that record from the node that made it, takes the record's
// associated identifier (the incident that caused it) and goes on, until a
// record has none or an identifier comes back a second time.
//
// Records are kept in error stacks (shown by ffdc_stackrpt), in the
// operating system's Error Log (evdump) and in the system log (found by
// ffdc_sysparse and ffdc_slogrpt); the programs of the other stores run only
// when they are present.
#include <arpa/inet.h>
#include <pv/ffdc_eid.h>
#include <pv/ffdc_msgtbl.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cmd.h"
#include "report_run.h"

using namespace pv::ffdc;

namespace {

enum {
    kDone = 0,
    kHelp = 2,
    kNoIdentifier = 10,
    kLaterVersion = 11,
    kUnknownOption = 12,
    kNoMemory = 18,
    kStackGone = 20,
    kNotAvailable = 27,
    kUnexpected = 99,
};

enum {
    kMsgUsage = 1,
    kMsgDescription = 2,
    kMsgNoInformation = 3,
    kMsgSeparator = 4,
    kMsgEnd = 5,
    kMsgUnreachable = 6,
    kMsgInformation = 7,
    kMsgHeading = 8,
    kMsgSyslogSummary = 10,
    kMsgUnknown = 11,
    kMsgBadFormat = 12,
    kMsgLater = 13,
    kMsgStackGone = 14,
    kMsgFailure = 15,
    kMsgUnreachableFirst = 16,
    kMsgNoMemory = 17,
};

constexpr const char *kStackrpt = "/usr/sbin/pavo/bin/ffdc_stackrpt";
constexpr const char *kSysparse = "/usr/sbin/pavo/bin/ffdc_sysparse";
constexpr const char *kSlogrpt = "/usr/sbin/pavo/bin/ffdc_slogrpt";
constexpr const char *kEvdump = "/usr/bin/evdump";
constexpr const char *kHost = "/usr/bin/host";
// ping lives in /usr/sbin on some systems and in /usr/bin or /bin on others.
constexpr const char *kPings[] = {"/usr/sbin/ping", "/usr/bin/ping", "/bin/ping"};
constexpr const char *kSyslogConf = "/etc/syslog.conf";
constexpr const char *kAssocHeading = "Associated FFDC Error Identifier:";
constexpr const char *kReferenceLine = "\tReference ID: ";
constexpr int kWindow = 120;         // seconds of the Error Log search after the identifier's time
constexpr int kSyslogTimeLen = 15;   // "Mar 15 09:07:02"
constexpr size_t kResourceMax = 31;  // characters of a resource name in a summary line
constexpr int kSyslogSummaryStart = 32;

const cmd::Messages &msgs() {
    static const cmd::Messages m(9, fc_mesgtbl_ffdc_report, fc_mesgtbl_ffdc_report_count);
    return m;
}

// Where and when an identifier's record was made.
struct Located {
    std::string node;  // address text of the node; empty for this node
    std::string start, end;
    int location = 0;
    pv_uint32_t templ = 0;
    char selector[7] = {};
};

bool is_local(const Located &l) { return l.node.empty(); }

// "%.2d%.2d%.2d%.2d%.2d": month, day, hour, minute, two-digit year.
std::string search_time(time_t t) {
    struct tm tm = {};
    localtime_r(&t, &tm);
    char out[32];
    snprintf(out, sizeof out, "%.2d%.2d%.2d%.2d%.2d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
             tm.tm_min, tm.tm_year % 100);
    return out;
}

int fc_locate_node_for_fid(const std::string &fid, Located *out) {
    const cmd::Debug &d = cmd::debug_state();
    char names[4][FC_STACK_NAME_SLOT] = {};
    int local = 0, version = 0, ipv6 = 0, facility = 0, priority = 0;
    pv_uint32_t stamp[2] = {0, 0};
    unsigned char addr[16] = {};
    int rc = fc_decode_eid_2(d.active, d.file, fid.c_str(), &local, &version, &out->location,
                             names[0], 4, &out->templ, stamp, addr, &ipv6, &facility, &priority);
    if (rc != FFDC_SUCCESS) return rc;
    if (!local) {
        char text[INET6_ADDRSTRLEN] = "";
        inet_ntop(ipv6 ? AF_INET6 : AF_INET, addr, text, sizeof text);
        out->node = text;
    }
    out->start = search_time(static_cast<time_t>(stamp[0]));
    out->end = search_time(static_cast<time_t>(stamp[0]) + kWindow);
    fc_selector_substr(fid.c_str(), out->selector);
    return FFDC_SUCCESS;
}

const char *ping_path() {
    for (const char *p : kPings)
        if (access(p, X_OK) == 0) return p;
    return kPings[0];
}

bool reachable(const std::string &node) {
    return run_command({{kHost, node}, {}}, -1) == 0 &&
           run_command({{ping_path(), "-c", "1", node}, {}}, -1) == 0;
}

// A program of this system or of the platform runs only when it is there;
// on another node that shows when it is run.
bool present(const Located &l, const char *program) {
    return !is_local(l) || access(program, X_OK) == 0;
}

enum class Fetch { kShown, kNoInformation, kFailed };

struct Fetched {
    Fetch kind = Fetch::kNoInformation;
    std::string assoc;  // the associated identifier, when the record has one
    const char *routine = "";
    int code = 0;
};

Fetched failed(const char *routine, int code) {
    Fetched f;
    f.kind = Fetch::kFailed;
    f.routine = routine;
    f.code = code;
    return f;
}

// Runs cmd on the node into a temporary file: its exit status, or -2 when
// there is no temporary file.
int run_to_file(const Located &l, const Command &cmd, TempFile *out) {
    if (out->fd() < 0) return -2;
    return run_command(on_node(l.node, cmd), out->fd());
}

// fc_display_cmd_output: the heading (with heading), the information line
// and every line of the output; false when there is no output at all.
bool display_output(TempFile *out, const std::string &fid, bool heading) {
    FILE *in = out->reopen();
    std::string line;
    if (in == nullptr || !read_line(in, &line)) return false;
    if (heading) msgs().print(stdout, kMsgHeading);
    msgs().print(stdout, kMsgInformation, {cmd::str(fid.c_str())});
    do {
        cmd::put(stdout, line + "\n");
    } while (read_line(in, &line));
    return true;
}

bool starts_with(const std::string &s, const char *prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}

std::string trimmed(const std::string &s) {
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

Fetched fc_get_stack_entry(const std::string &fid, const Located &l, bool all) {
    if (!present(l, kStackrpt)) return {};
    std::vector<std::string> locale = is_local(l) ? std::vector<std::string>() : locale_words();
    Command display{{kStackrpt}, locale};
    if (all) display.argv.push_back("-a");
    display.argv.insert(display.argv.end(), {"-i", "-f", fid});
    TempFile shown;
    int rc = run_to_file(l, display, &shown);
    if (rc == -2) return failed("fc_get_stack_entry", -1);
    if (rc != 0 || !display_output(&shown, fid, true)) return {};

    Fetched f;
    f.kind = Fetch::kShown;
    Command parse{{kStackrpt, "-a", "-i", "-f", fid}, {"LC_ALL=C"}};
    TempFile parsed;
    if (run_to_file(l, parse, &parsed) != 0) return f;
    FILE *in = parsed.reopen();
    std::string line;
    while (in != nullptr && read_line(in, &line)) {
        if (!starts_with(line, kAssocHeading)) continue;
        if (read_line(in, &line)) {
            // "\t <identifier>"; anything else means none.
            std::string id = starts_with(line, "\t ") ? line.substr(2) : "";
            if (id.size() == FC_EID_LEN) f.assoc = id;
        }
        break;
    }
    return f;
}

Fetched fc_get_errlog_entry(const std::string &fid, const Located &l, bool all) {
    if (!present(l, kEvdump)) return {};
    char templ[16];
    snprintf(templ, sizeof templ, "%x", static_cast<unsigned>(l.templ));
    Command search{{kEvdump, "-a", "-j", templ, "-s", l.start, "-e", l.end}, {"LC_ALL=C"}};
    TempFile found;
    int rc = run_to_file(l, search, &found);
    if (rc == -2) return failed("fc_get_errlog_entry", -1);
    if (rc != 0) return {};

    // Entries begin with "LABEL:"; the one whose ERROR ID is fid gives the
    // sequence number and the associated identifier.
    FILE *in = found.reopen();
    std::string line, seq, assoc, entry_seq, entry_assoc;
    bool matched = false, entry_matched = false;
    auto end_entry = [&] {
        if (entry_matched && !matched) {
            matched = true;
            seq = entry_seq;
            assoc = entry_assoc;
        }
        entry_seq.clear();
        entry_assoc.clear();
        entry_matched = false;
    };
    while (in != nullptr && read_line(in, &line)) {
        if (starts_with(line, "LABEL:")) {
            end_entry();
            continue;
        }
        size_t colon = line.find(':');
        if (colon != std::string::npos && trimmed(line.substr(0, colon)) == "Sequence Number") {
            entry_seq = trimmed(line.substr(colon + 1));
        } else if (starts_with(line, "ERROR ID")) {
            if (read_line(in, &line) && starts_with(line, fid.c_str())) entry_matched = true;
        } else if (starts_with(line, "REFERENCE CODE")) {
            if (read_line(in, &line)) {
                std::string id = trimmed(line.substr(0, FC_EID_LEN));
                entry_assoc = id.size() == FC_EID_LEN ? id : "";
            }
        }
    }
    end_entry();
    // The number goes on a command line: digits only.
    if (!matched || !cmd::all_digits(seq.c_str())) return {};

    Command entry{{kEvdump, "-l", seq}, is_local(l) ? std::vector<std::string>() : locale_words()};
    if (all) entry.argv.push_back("-a");
    TempFile shown;
    rc = run_to_file(l, entry, &shown);
    if (rc == -2) return failed("fc_get_errlog_entry", -1);
    if (rc != 0 || !display_output(&shown, fid, !all)) return {};
    Fetched f;
    f.kind = Fetch::kShown;
    f.assoc = assoc;
    return f;
}

// A log file name from a program's output: absolute, and nothing that a
// shell would read as more than a name.
bool usable_log_name(const std::string &name) {
    if (name.size() < 2 || name[0] != '/') return false;
    for (char ch : name) {
        unsigned char c = static_cast<unsigned char>(ch);
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  strchr("/._-+@,:", c) != nullptr;
        if (!ok) return false;
    }
    return true;
}

// The resource of a system-log line: after the time and the host name, up
// to "[".
std::string syslog_resource(const std::string &line) {
    if (line.size() <= static_cast<size_t>(kSyslogTimeLen)) return "";
    size_t host = line.find_first_not_of(' ', kSyslogTimeLen);
    if (host == std::string::npos) return "";
    size_t gap = line.find(' ', host);
    if (gap == std::string::npos) return "";
    size_t start = line.find_first_not_of(' ', gap);
    if (start == std::string::npos) return "";
    std::string res = line.substr(start, line.find('[', start) - start);
    if (res.size() > kResourceMax) res.resize(kResourceMax);
    return res;
}

Fetched fc_get_syslog_entry(const std::string &fid, const Located &l, bool all) {
    if (!present(l, kSysparse) || !present(l, kSlogrpt)) return {};
    std::string logfile;
    {
        PipeReader parse(on_node(l.node, {{kSysparse, l.selector, kSyslogConf}, {"LC_ALL=C"}}));
        if (!parse.started()) return failed("fc_get_syslog_entry", -1);
        std::string first;
        if (!parse.next(&first)) return {};
        size_t tab = first.find('\t');
        if (tab == std::string::npos) return {};
        logfile = first.substr(tab + 1);
    }
    if (!usable_log_name(logfile)) return {};

    PipeReader entry(on_node(l.node, {{kSlogrpt, fid, logfile},
                                      is_local(l) ? std::vector<std::string>() : locale_words()}));
    if (!entry.started()) return failed("fc_get_syslog_entry", -1);
    Fetched f;
    std::string line, time, resource, desc;
    int n = 0;
    while (entry.next(&line)) {
        if (++n == 1) {
            msgs().print(stdout, kMsgHeading);
            msgs().print(stdout, kMsgInformation, {cmd::str(fid.c_str())});
            time = line.substr(0, kSyslogTimeLen);
            resource = syslog_resource(line);
        }
        if (n == 7) desc = line;
        if (starts_with(line, kReferenceLine)) {
            size_t blank = line.find_last_of(' ');
            f.assoc = line.substr(blank + 1);
        }
        if (all) cmd::put(stdout, line + "\n");
    }
    if (n == 0) return {};
    if (!all) {
        std::vector<char> cut(desc.begin(), desc.end());
        cut.push_back('\0');
        fc_truncate_description(cut.data(), kSyslogSummaryStart);
        msgs().print(stdout, kMsgSyslogSummary,
                     {cmd::str(time.c_str()), cmd::str(resource.c_str()), cmd::str(cut.data())});
    }
    f.kind = Fetch::kShown;
    return f;
}

}  // namespace

int main(int argc, char **argv) {
    cmd::debug_state();
    cmd::escape_terminal_output();
    bool all = false;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "ah")) != -1) {
        if (c == 'a') {
            all = true;
            continue;
        }
        if (c == 'h') {
            msgs().print(stdout, kMsgUsage);
            msgs().print(stdout, kMsgDescription);
            return kHelp;
        }
        msgs().print(stderr, kMsgUnknown, {cmd::chr(static_cast<char>(optopt))});
        return kUnknownOption;
    }
    if (optind >= argc) {
        msgs().print(stderr, kMsgBadFormat, {cmd::str("")});
        msgs().print(stdout, kMsgUsage);
        return kNoIdentifier;
    }
    const std::string given = cmd::kept(argv[optind], FC_EID_LEN);
    const char *first_id = given.c_str();

    std::vector<std::string> reported;  // fc_store_fid
    std::string current = given;
    bool first = true;
    for (;;) {
        const char *id = current.c_str();
        if (!first) {
            msgs().print(stdout, kMsgSeparator);
            fflush(stdout);
        }
        bool seen = false;
        for (const std::string &r : reported) seen = seen || r == current;  // fc_is_fid_in_list
        if (seen) {
            msgs().print(stdout, kMsgSeparator);
            msgs().print(stdout, kMsgEnd, {cmd::str(first_id)});
            return kDone;
        }
        try {
            reported.push_back(current);
        } catch (const std::bad_alloc &) {
            msgs().print(stderr, kMsgNoMemory, {cmd::str(first_id)});
            return kNoMemory;
        }
        // A later identifier that cannot be followed ends the chain.
        auto no_information = [&](int first_status) {
            msgs().print(stdout, kMsgNoInformation, {cmd::str(id)});
            return first ? first_status : kDone;
        };

        Located where;
        int rc = fc_locate_node_for_fid(current, &where);
        switch (rc) {
            case FFDC_SUCCESS:
                break;
            case FFDC_UNSUPPORTED:
                if (!first) return no_information(kDone);
                msgs().print(stderr, kMsgLater, {cmd::str(id)});
                return kLaterVersion;
            case FFDC_FILE_MISSING:
                if (!first) return no_information(kDone);
                msgs().print(stderr, kMsgStackGone, {cmd::str(id)});
                return kStackGone;
            // The identifier's own text is at fault: its length, its
            // characters, a template of 0 or a syslog selector out of range.
            case FFDC_INV_PARAM2:
            case FFDC_INV_FID:
            case FFDC_FAILURE:
            case FFDC_INV_PARAM3:
            case FFDC_INV_PARAM4:
                if (!first) return no_information(kDone);
                msgs().print(stderr, kMsgBadFormat, {cmd::str(id)});
                return kNotAvailable;
            default:
                msgs().print(stderr, kMsgFailure,
                             {cmd::str("fc_locate_node_for_fid"), cmd::num(rc)});
                return kUnexpected;
        }
        if (!is_local(where) && !reachable(where.node)) {
            if (first) {
                msgs().print(stderr, kMsgUnreachableFirst,
                             {cmd::str(id), cmd::str(where.node.c_str())});
                return kNotAvailable;
            }
            msgs().print(stdout, kMsgUnreachable, {cmd::str(id), cmd::str(where.node.c_str())});
            return kDone;
        }

        Fetched f;
        switch (where.location) {
            case FC_LOC_TEMPLATE:
                f = fc_get_errlog_entry(current, where, all);
                break;
            case FC_LOC_STACK:
                f = fc_get_stack_entry(current, where, all);
                break;
            case FC_LOC_SYSLOG:
                f = fc_get_syslog_entry(current, where, all);
                break;
            default:
                msgs().print(stderr, kMsgLater, {cmd::str(id)});
                return first ? kNotAvailable : kDone;
        }
        switch (f.kind) {
            case Fetch::kShown:
                break;
            case Fetch::kNoInformation:
                return no_information(kNotAvailable);
            case Fetch::kFailed:
                msgs().print(stderr, kMsgFailure, {cmd::str(f.routine), cmd::num(f.code)});
                return kUnexpected;
        }
        fflush(stdout);
        if (f.assoc.empty()) {
            msgs().print(stdout, kMsgSeparator);
            msgs().print(stdout, kMsgEnd, {cmd::str(first_id)});
            return kDone;
        }
        current = f.assoc;
        first = false;
    }
}
