// ffdc_dispfid: shows a failure identifier in the standard message form on
// standard error, for a script to show its user.
#include <pv/ffdc.h>
#include <pv/ffdc_msgtbl.h>
#include <unistd.h>

#include "cmd.h"

using namespace pv::ffdc;

namespace {

// kInvalid is also compared with the id that comes back from the library, so it has to stay equal
// to the library's number for a bad identifier.
enum { kHelp = 2, kNoArgument = 10, kUnknownOption = 12, kInvalid = 27 };

enum {
    kMsgUsage = 1,
    kMsgDescription = 2,
    kMsgNoArgument = 3,
    kMsgUnknown = 4,
    kMsgInvalid = 5,
    kMsgFailure = 6,
};

const cmd::Messages &msgs() {
    static const cmd::Messages m(5, fc_mesgtbl_ffdc_dispfid, fc_mesgtbl_ffdc_dispfid_count);
    return m;
}

}  // namespace

int main(int argc, char **argv) {
    cmd::debug_state();
    if (argc < 2) {
        msgs().print(stderr, kMsgNoArgument);
        msgs().print(stderr, kMsgUsage);
        return kNoArgument;
    }
    bool quiet = false;
    // Keeps getopt from writing its own text beside the catalog's message.
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "hq")) != -1) {
        if (c == 'h') {
            msgs().print(stdout, kMsgUsage);
            msgs().print(stdout, kMsgDescription);
            return kHelp;
        }
        if (c == 'q') {
            quiet = true;
            continue;
        }
        msgs().print(stderr, kMsgUnknown, {cmd::chr(static_cast<char>(optopt))});
        msgs().print(stderr, kMsgUsage);
        return kUnknownOption;
    }
    // With options alone, as in "ffdc_dispfid -q", argc is 2 and the first test passes; the
    // library then gets a null pointer in place of an identifier.
    int rc = cmd::take_error_id(fc_display_fid_1(optind < argc ? argv[optind] : nullptr));
    // quiet holds back the messages, but the exit status stays the same.
    if (rc == kInvalid && !quiet)
        msgs().print(stderr, kMsgInvalid);
    else if (rc != 0 && !quiet)
        msgs().print(stderr, kMsgFailure, {cmd::str("fc_display_fid")});
    return rc;
}
