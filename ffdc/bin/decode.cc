// ffdc_decode: explains failure identifiers to a person: for each of a
// comma-separated list, on which node and when it was made, where its
// record is kept and how to find it.
#include <arpa/inet.h>
#include <pv/ffdc.h>
#include <pv/ffdc_msgtbl.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "cmd.h"

// The system's own names of syslog facilities and priorities.
#define SYSLOG_NAMES
#include <syslog.h>

using namespace pv::ffdc;

namespace {

// Exit statuses of the command. One rejected identifier in the list is enough for kInvalid, even
// when the others were shown; kUnexpected ends the run at once.
enum {
    kDone = 0,
    kHelp = 2,
    kNoArgument = 10,
    kUnknownOption = 12,
    kInvalid = 27,
    kUnexpected = 99,
};

// Message numbers, tied to the table that msgs() hands over. A number changed here without that
// table would print another text.
enum {
    kMsgUsage = 1,
    kMsgDescription = 2,
    kMsgHeading = 3,
    kMsgLocal = 4,
    kMsgRemote = 5,
    kMsgGenerated = 6,
    kMsgTemplate = 7,
    kMsgRemoteStack = 8,
    kMsgStackFile = 9,
    kMsgNewer = 10,
    kMsgStackGone = 11,
    kMsgLocalEvdump = 12,
    kMsgRemoteEvdump = 13,
    kMsgLocalSyslog = 14,
    kMsgRemoteSyslog = 15,
    kMsgStackFiles = 16,
    kMsgOneFile = 17,
    kMsgUnknown = 18,
    kMsgNoArgument = 19,
    kMsgBadFormat = 21,
    kMsgLater = 22,
    kMsgFailure = 23,
    kMsgUndecodable = 24,
};

// Both the number of rows in the names array of explain and the bound given to fc_decode_eid_2, so
// the two must change together.
constexpr int kMaxNames = 4;
constexpr time_t kForgedAfter = 3600;  // seconds an identifier may lie ahead of now

// The object is built on the first call and then shared by main and explain.
const cmd::Messages &msgs() {
    static const cmd::Messages m(7, fc_mesgtbl_ffdc_decode, fc_mesgtbl_ffdc_decode_count);
    return m;
}

// The first name the system gives to value, or the number when it has none.
std::string syslog_name(const CODE *table, int value) {
    // The table carries no length; an entry with a null name marks its end.
    for (const CODE *c = table; c->c_name != nullptr; ++c)
        if (c->c_val == value) return c->c_name;
    return std::to_string(value);
}

// What became of one identifier. main goes on after kInvalid and remembers it, but stops the whole
// list at kUnexpected.
enum class Outcome { kShown, kInvalid, kUnexpected };

// Rejects first and prints afterwards: length, decoding and time stamp are checked before the
// heading, so an identifier refused by them leaves nothing on standard output. now and tz are
// fetched once by main, so that every identifier of the list is judged against the same moment.
Outcome explain(const std::string &id, time_t now, const std::string &tz) {
    const char *fid = id.c_str();
    // An empty identifier ends here too, because its size is 0.
    if (id.size() != FC_EID_LEN) {
        msgs().print(stderr, kMsgBadFormat, {cmd::str(fid)});
        return Outcome::kInvalid;
    }
    const cmd::Debug &d = cmd::debug_state();
    // Zeroed, so that a row with an empty first character means no further name. The rows are
    // handed over as one flat block starting at names[0].
    char names[kMaxNames][FC_STACK_NAME_SLOT] = {};
    int local = 0, version = 0, location = 0, ipv6 = 0, facility = -1, priority = -1;
    pv_uint32_t templ = 0, stamp[2] = {0, 0};
    unsigned char addr[16] = {};
    int rc = fc_decode_eid_2(d.active, d.file, fid, &local, &version, &location, names[0],
                             kMaxNames, &templ, stamp, addr, &ipv6, &facility, &priority);
    switch (rc) {
        case FFDC_SUCCESS:
        case FFDC_FILE_MISSING:  // shown, with the attention that the file is gone
            break;
        case FFDC_UNSUPPORTED:
            msgs().print(stderr, kMsgLater, {cmd::str(fid)});
            return Outcome::kInvalid;
        // Every argument is ours; these codes come from the identifier's
        // text (a template of 0, a syslog selector out of range).
        case FFDC_INV_FID:
        case FFDC_FAILURE:
        case FFDC_INV_PARAM3:
        case FFDC_INV_PARAM4:
            msgs().print(stderr, kMsgBadFormat, {cmd::str(fid)});
            return Outcome::kInvalid;
        // Other codes are put down to the call and not to the identifier, so the message names the
        // routine and its return code, and main stops.
        default:
            msgs().print(stderr, kMsgFailure, {cmd::str("fc_decode_eid_2"), cmd::num(rc)});
            return Outcome::kUnexpected;
    }
    time_t made = static_cast<time_t>(stamp[0]);
    // Allows for clocks that differ between nodes. With now at 1000000, a stamp of 1003600 is
    // still accepted and 1003601 is refused.
    if (made > now + kForgedAfter) {
        msgs().print(stderr, kMsgBadFormat, {cmd::str(fid)});
        return Outcome::kInvalid;
    }

    msgs().print(stdout, kMsgHeading, {cmd::str(fid)});
    if (local) {
        msgs().print(stdout, kMsgLocal);
    } else {
        // The buffer has the size of the longest IPv6 text, so an IPv4 address fits as well. For
        // AF_INET, inet_ntop reads just the first 4 of the 16 bytes.
        char text[INET6_ADDRSTRLEN] = "";
        inet_ntop(ipv6 ? AF_INET6 : AF_INET, addr, text, sizeof text);
        msgs().print(stdout, kMsgRemote, {cmd::str(text)});
    }
    // The local time is used twice: for the text below, and field by field for the template
    // command further down.
    struct tm tm = {};
    localtime_r(&made, &tm);
    char when[256];
    // strftime returns 0 when the text does not fit and then leaves the buffer undefined, hence
    // the explicit empty string.
    if (strftime(when, sizeof when, "%c %Z", &tm) == 0) when[0] = '\0';
    msgs().print(stdout, kMsgGenerated, {cmd::str(when)});

    switch (location) {
        case FC_LOC_STACK: {
            // Counts the rows up to the first empty one, at most 4. This covers one, several or no
            // stack files with the same data.
            int count = 0;
            while (count < kMaxNames && names[count][0] != '\0') ++count;
            // Tested before the count, so for a record made on another node the names found are
            // not printed.
            if (!local) {
                msgs().print(stdout, kMsgRemoteStack);
            } else if (count == 0) {
                msgs().print(stdout, kMsgStackGone);
            } else if (count == 1) {
                msgs().print(stdout, kMsgStackFile, {cmd::str(FC_STACKS_DIR), cmd::str(names[0])});
            } else {
                msgs().print(stdout, kMsgStackFiles);
                for (int i = 0; i < count; ++i)
                    msgs().print(stdout, kMsgOneFile,
                                 {cmd::str(FC_STACKS_DIR), cmd::str(names[i])});
            }
            break;
        }
        case FC_LOC_SYSLOG: {
            std::string f = syslog_name(facilitynames, facility);
            std::string p = syslog_name(prioritynames, priority);
            msgs().print(stdout, local ? kMsgLocalSyslog : kMsgRemoteSyslog,
                         {cmd::str(f.c_str()), cmd::str(p.c_str())});
            break;
        }
        case FC_LOC_TEMPLATE:
            msgs().print(stdout, kMsgTemplate, {cmd::num(static_cast<int>(templ))});
            // struct tm counts months from 0 and years from 1900, while the message takes a month
            // from 1 and a two-digit year: March 2024 is held as 2 and 124 and is passed as 3 and
            // 24.
            msgs().print(stdout, local ? kMsgLocalEvdump : kMsgRemoteEvdump,
                         {cmd::str(tz.c_str()), cmd::num(static_cast<int>(templ)),
                          cmd::num(tm.tm_mon + 1), cmd::num(tm.tm_mday), cmd::num(tm.tm_hour),
                          cmd::num(tm.tm_min), cmd::num(tm.tm_year % 100), cmd::str(fid)});
            break;
        // The heading, origin and time are already on standard output at this point; the
        // identifier still counts as invalid in the exit status.
        default:
            msgs().print(stderr, kMsgUndecodable, {cmd::str(fid)});
            return Outcome::kInvalid;
    }
    // A version above 2 is no error: what could be decoded stands, and the notice follows it.
    if (version > 2) msgs().print(stdout, kMsgNewer);
    return Outcome::kShown;
}

}  // namespace

int main(int argc, char **argv) {
    cmd::debug_state();
    if (argc < 2) {
        msgs().print(stderr, kMsgNoArgument);
        msgs().print(stdout, kMsgUsage);
        return kNoArgument;
    }
    // Silences getopt's own texts, so that the user sees the catalog's message alone.
    opterr = 0;
    int c;
    // Both branches of the body return, so the loop never comes round a second time.
    while ((c = getopt(argc, argv, "h")) != -1) {
        if (c == 'h') {
            msgs().print(stdout, kMsgUsage);
            msgs().print(stdout, kMsgDescription);
            return kHelp;
        }
        msgs().print(stderr, kMsgUnknown, {cmd::chr(static_cast<char>(optopt))});
        return kUnknownOption;
    }
    // Reached when there are arguments but no operand, as with a lone "--", which the argc test
    // above lets through.
    if (optind >= argc) {
        msgs().print(stderr, kMsgNoArgument);
        msgs().print(stdout, kMsgUsage);
        return kNoArgument;
    }
    const char *tz_value = getenv("TZ");
    // The prefix is put on here, so TZ set to UTC gives "TZ=UTC", while an unset or empty variable
    // gives an empty text.
    std::string tz =
        tz_value != nullptr && tz_value[0] != '\0' ? std::string("TZ=") + tz_value : "";
    time_t now = time(nullptr);
    bool invalid = false;
    std::vector<std::string> ids = cmd::split_list(argv[optind]);
    if (ids.empty()) ids.emplace_back();  // an empty list is one empty, invalid identifier
    for (const std::string &id : ids) {
        Outcome o = explain(id, now, tz);
        // The identifiers after this one are not looked at.
        if (o == Outcome::kUnexpected) return kUnexpected;
        if (o == Outcome::kInvalid) invalid = true;
        // Standard error is unbuffered and standard output may not be; flushing after each
        // identifier keeps the two in step when both go to one place.
        fflush(stdout);
    }
    return invalid ? kInvalid : kDone;
}
