// ffdc_check: checks that this node can keep failure data: the dumps and
// stacks directories, the room on their file systems, and whether stacks
// are disabled. Each problem sets the exit status; a later one replaces an
// earlier one.
#include <pv/ffdc_msgtbl.h>
#include <unistd.h>

#include <cstdlib>

#include "cmd.h"

using namespace pv::ffdc;

namespace {

enum {
    kHelp = 2,
    kUnknownOption = 12,
    kStackDirMissing = 19,
    kStackDirAccess = 20,
    kDumpDirAccess = 24,
    kDumpDirMissing = 32,
    kNoSpace = 40,
    kCannotQuery = 41,
    kStacksDisabled = 42,
    kUnexpected = 99,
};

enum {
    kMsgUsage = 1,
    kMsgDescription = 2,
    kMsgDisabled = 3,
    kMsgStackAccess = 4,
    kMsgStackMissing = 5,
    kMsgStackSpace = 6,
    kMsgDumpAccess = 7,
    kMsgDumpMissing = 8,
    kMsgDumpSpace = 9,
    kMsgProblems = 10,
    kMsgAllFine = 11,
    kMsgUnknown = 12,
    kMsgFailure = 13,
    kMsgCannotQuery = 14,
};

const cmd::Messages &msgs() {
    static const cmd::Messages m(10, fc_mesgtbl_ffdc_check, fc_mesgtbl_ffdc_check_count);
    return m;
}

// One directory's test: what each outcome of the space test means.
struct DirTest {
    const char *dir;
    const char *file;
    int requested, minimum;
    int space_status, missing_status, access_status;
    int space_msg, missing_msg, access_msg;
};

}  // namespace

int main(int argc, char **argv) {
    const cmd::Debug &d = cmd::debug_state();
    bool quiet = false;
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
        msgs().print(stderr, kMsgUnknown);
        return kUnknownOption;
    }
    auto status = [&](int number, std::initializer_list<cu_error_arg_t> args = {}) {
        if (!quiet) msgs().print(stdout, number, args);
    };

    const DirTest tests[] = {
        {FC_DUMPS_DIR, FC_DUMPS_DIR "/ffdc_check", 1024, 1024, kNoSpace, kDumpDirMissing,
         kDumpDirAccess, kMsgDumpSpace, kMsgDumpMissing, kMsgDumpAccess},
        {FC_STACKS_DIR, FC_STACKS_DIR "/ffdc_check", 16384, 8192, kNoSpace, kStackDirMissing,
         kStackDirAccess, kMsgStackSpace, kMsgStackMissing, kMsgStackAccess},
    };
    int result = 0;
    for (const DirTest &t : tests) {
        int size = 0;
        int rc = fc_determine_max_fsize(d.active, d.file, t.file, t.requested, t.minimum, &size);
        switch (rc) {
            case FFDC_SUCCESS:
                break;
            case FFDC_NO_SPACE:
                result = t.space_status;
                status(t.space_msg, {cmd::str(t.dir), cmd::num(t.minimum)});
                break;
            case FFDC_DIR_MISSING:
            case FFDC_STALE:
                result = t.missing_status;
                status(t.missing_msg, {cmd::str(t.dir)});
                break;
            case FFDC_DIR_ACCESS:
                result = t.access_status;
                status(t.access_msg, {cmd::str(t.dir)});
                break;
            case FFDC_FAILURE:
                msgs().print(stderr, kMsgCannotQuery, {cmd::str(t.dir)});
                return kCannotQuery;
            default:
                msgs().print(stderr, kMsgFailure,
                             {cmd::str("fc_determine_max_fsize"), cmd::num(rc)});
                return kUnexpected;
        }
    }
    if (getenv("FFDCSDISABLE") != nullptr) {
        result = kStacksDisabled;
        status(kMsgDisabled);
    }
    status(result != 0 ? kMsgProblems : kMsgAllFine);
    return result;
}
