// ffdc_teststack: tells a script whether its shell has a capture
// environment with an error stack that it may record to.
#include <pv/ffdc.h>
#include <pv/ffdc_msgtbl.h>
#include <unistd.h>

#include "cmd.h"

using namespace pv::ffdc;

namespace {

// The codes share the exit status with the test result that main returns at its end, so a new one
// must not collide with the library's results, such as 15 for no environment and 17 for a corrupt
// one.
enum { kHelp = 2, kTooMany = 11, kUnknownOption = 12 };

enum {
    kMsgUsage = 1,
    kMsgDescription = 2,
    kMsgEstablished = 3,
    kMsgNone = 4,
    kMsgUndetermined = 5,
    kMsgTooMany = 6,
    kMsgUnknown = 7,
    kMsgCorrupt = 8,
    kMsgFailure = 9,
};

// The table is built on the first call, and later calls get the same object.
const cmd::Messages &msgs() {
    static const cmd::Messages m(3, fc_mesgtbl_ffdc_teststack, fc_mesgtbl_ffdc_teststack_count);
    return m;
}

}  // namespace

int main(int argc, char **argv) {
    cmd::debug_state();
    // At most one argument is accepted, so "-h -q" is refused here, while "-hq" reaches getopt.
    if (argc > 2) {
        msgs().print(stderr, kMsgTooMany);
        msgs().print(stderr, kMsgUsage);
        msgs().print(stdout, kMsgUndetermined);
        return kTooMany;
    }
    bool quiet = false;
    // This silences getopt's own diagnostics, leaving the catalog's messages as the ones shown.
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
        msgs().print(stdout, kMsgUndetermined);
        return kUnknownOption;
    }
    // The environment to test is the calling shell's.
    int rc = cmd::take_error_id(fc_test_stack_main_1(getppid()));
    if (rc == 0) {
        if (!quiet) msgs().print(stdout, kMsgEstablished);
        return 0;
    }
    // The verdict goes to standard output and the reason for a failed test to standard error; with
    // -q the exit status alone carries the result.
    if (!quiet) {
        if (rc == FC_NO_FC_ENVIR) {
            msgs().print(stdout, kMsgNone);
        } else {
            if (rc == FC_ENV_CORRUPT)
                msgs().print(stderr, kMsgCorrupt);
            else
                msgs().print(stderr, kMsgFailure, {cmd::str("fc_test_stack")});
            msgs().print(stdout, kMsgUndetermined);
        }
    }
    return rc;
}
