// ffdc_logerr: records an incident of a shell script to the system log
// with a new failure identifier, printed for the script to pass on. The exit
// status is the library's error id, so that attentions reach the script.
#include <pv/ffdc.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "logerr_detail.h"

using namespace pv::ffdc;

namespace {

// kFileDropped and kTruncated overlap with ids that the library returns, and main also sets them
// itself after a successful call.
enum { kHelp = 2, kBadOptions = 12, kFileDropped = 26, kTruncated = 36, kUnexpected = 99 };

// Numbers 7 to 12 of the same set are used by the conversion routines in logerr_detail.cc and are
// declared there.
enum {
    kMsgUsage = 1,
    kMsgDescription = 2,
    kMsgNothingRecorded = 3,
    kMsgUnknown = 4,
    kMsgTwice = 5,
    kMsgFileIgnored = 13,
    kMsgNoSyslogMsg = 14,
    kMsgSyslogFailed = 15,
    kMsgCopy = 16,
    kMsgFailure = 17,
    kMsgIncompleteSource = 18,
    kMsgNoResource = 19,
    kMsgNoIdentifier = 22,
};

const cmd::Messages &msgs() { return logerr_messages(); }

// The option values, kept as strings because the log call takes pointers into them. has records
// which letters were given, which tells an option with an empty value from an absent one.
struct Options {
    std::string assoc, message, data, event, file, header, product, line, resource, source;
    std::string label, version, types, lengths;
    bool has[128] = {};
    bool quiet = false, help = false;
};

}  // namespace

int main(int argc, char **argv) {
    cmd::debug_state();
    Options o;
    bool bad = false;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "a:b:d:e:f:hi:l:p:qr:s:t:v:x:y:")) != -1) {
        // A bad option does not end the loop, so the rest of the line is still examined before the
        // command gives up.
        if (!cmd::take_option(c, o.has, msgs(), kMsgUnknown, kMsgTwice)) {
            bad = true;
            continue;
        }
        switch (c) {
            case 'a':
                o.assoc = cmd::kept(optarg, FC_EID_LEN);
                break;
            case 'b':
                o.message = cmd::kept(optarg, FC_LOG_DESC_MAX);
                break;
            case 'd':
                o.data = cmd::kept(optarg, 900);
                break;
            case 'e':
                o.event = cmd::kept(optarg, 17);
                break;
            case 'f':
                o.file = cmd::kept(optarg, 4095);
                break;
            case 'h':
                o.help = true;
                break;
            case 'i':
                o.header = cmd::kept(optarg, 4095);
                break;
            case 'l':
                o.product = cmd::kept(optarg, 46);
                break;
            case 'p':
                o.line = cmd::kept(optarg, 46);
                break;
            case 'q':
                o.quiet = true;
                break;
            case 'r':
                o.resource = cmd::kept(optarg, 17);
                break;
            case 's':
                o.source = cmd::kept(optarg, 46);
                break;
            case 't':
                o.label = cmd::kept(optarg, 46);
                break;
            case 'v':
                o.version = cmd::kept(optarg, 46);
                break;
            case 'x':
                o.types = cmd::kept(optarg, 256);
                break;
            case 'y':
                o.lengths = cmd::kept(optarg, 256);
                break;
        }
    }
    // Tested before the help, so a line with both a mistake and -h counts as a mistake.
    if (bad) {
        msgs().print(stderr, kMsgUsage);
        msgs().print(stdout, kMsgNothingRecorded);
        return kBadOptions;
    }
    if (o.help) {
        msgs().print(stdout, kMsgUsage);
        msgs().print(stdout, kMsgDescription);
        return kHelp;
    }
    // The cast keeps the array index from going negative where char is signed.
    auto has = [&](char letter) { return o.has[static_cast<unsigned char>(letter)]; };

    // Not guarded by has('e'): without -e the name is empty, which gives FFDC_DEBUG and a message,
    // even under -q.
    int event = fc_convert_event(o.event.c_str());
    bool dropped = false;
    // Detail data wins over a detail file. The file is left out of the call below and the exit
    // status tells the script so.
    if (has('d') && has('f')) {
        dropped = true;
        if (!o.quiet) msgs().print(stderr, kMsgFileIgnored);
    }
    int line = has('p') ? atoi(o.line.c_str()) : 0;
    unsigned code = 0;
    // Stays false without -i, or when the file or the label cannot be found. The incident is then
    // still logged, with code 0 and with neither detail data nor file.
    bool templated =
        has('i') && fc_get_template_code(o.header.c_str(), has('t') ? o.label.c_str() : nullptr,
                                         o.quiet, &code) == 0;
    DetailData detail;
    // Converted just when the result will be passed on, so no complaints appear about data that
    // would be left out anyway.
    if (templated && has('d')) detail = fc_convert_detail_data(o.data, o.types, o.lengths, o.quiet);

    // Gives a null pointer for an option that was not given. The other pointers refer to strings
    // inside o, so o must stay unchanged until the log call returns.
    auto opt = [&](char letter, const std::string &v) { return has(letter) ? v.c_str() : nullptr; };
    const void *data = templated && has('d') ? detail.bytes : nullptr;
    size_t data_len = templated && has('d') ? detail.length : 0;
    const char *file = templated && !dropped ? opt('f', o.file) : nullptr;
    // Starts out empty, so that the test before the end can tell whether an identifier was made.
    fc_eid_t fid = {};
    // The message is recorded as it stands, never used as a format.
    int rc =
        has('b') && !o.message.empty()
            ? fc_log_error_1(&fid, opt('a', o.assoc), opt('r', o.resource), opt('l', o.product),
                             opt('s', o.source), opt('v', o.version), line, nullptr, event, code,
                             data, data_len, file, "%s", o.message.c_str())
            : fc_log_error_1(&fid, opt('a', o.assoc), opt('r', o.resource), opt('l', o.product),
                             opt('s', o.source), opt('v', o.version), line, nullptr, event, code,
                             data, data_len, file, nullptr);

    rc = cmd::take_error_id(rc);
    int status = 0;
    // Ids 35 and 36 count as logged, so on their own they end as 0. A dropped file outranks cut
    // data: with both, the status is 26 and not 36.
    if (rc == 0 || rc == 35 || rc == 36) {
        status = dropped ? kFileDropped : detail.truncated ? kTruncated : 0;
    } else {
        // The library's id is the exit status, except in the default branch, which replaces it by
        // 99.
        status = rc;
        int msg = 0;
        switch (rc) {
            case 26:
                msg = kMsgFileIgnored;
                break;
            case 28:
                msg = kMsgNoResource;
                break;
            case 29:
                msg = kMsgIncompleteSource;
                break;
            // Prints its own message because that one takes the file and the directory as
            // arguments; msg stays 0, so nothing is printed a second time.
            case 32:
                if (!o.quiet)
                    msgs().print(stderr, kMsgCopy,
                                 {cmd::str(o.file.c_str()), cmd::str(FC_DUMPS_DIR)});
                break;
            case 34:
                msg = kMsgNoSyslogMsg;
                break;
            case 37:
                msg = kMsgNoIdentifier;
                break;
            case 38:
                msg = kMsgSyslogFailed;
                break;
            default:
                if (!o.quiet)
                    msgs().print(stderr, kMsgFailure, {cmd::str("fc_log_error"), cmd::num(rc)});
                // Set outside the quiet test, so -q does not alter the status.
                status = kUnexpected;
        }
        if (msg != 0 && !o.quiet) msgs().print(stderr, msg);
    }
    fflush(stderr);
    // Decided by the identifier and not by the status, so a call that reported a problem but still
    // made one has it printed.
    if (fid[0] != '\0') fc_display_fid_main_1(fid, 0);
    return status;
}
