// ffdc_stackrpt: shows one error stack file of this node, chosen by name or
// by a failure identifier recorded in it, as one summary line or a full
// report per record, in recording order, related records together, by
// process, or one identifier only. ffdc_report runs it (also on other nodes)
// and parses its full output in the "C" locale.
#include <unistd.h>

#include <cstring>
#include <string>

#include "stack_report.h"

using namespace pv::ffdc;

namespace {

// Exit statuses.
enum {
    kDone = 0,
    kHelp = 2,
    kMissingOption = 10,
    kLaterVersion = 11,
    kUnknownOption = 12,
    kNoMemory = 18,
    // Shared by a file that is gone and one that cannot be accessed; the message tells them apart.
    kNoFile = 20,
    kLockFailed = 22,
    kCorrupt = 24,
    // Also the status for an option among -f, -p, -r and -s given twice.
    kConflict = 26,
    kInvalid = 27,
    kRemote = 43,
    kUnexpected = 99,
};

// Messages of set 6 issued here.
enum {
    kMsgUsage = 1,
    kMsgDescription = 2,
    kMsgCorruptRest = 6,
    kMsgNoMemory = 27,
    kMsgNoOption = 29,
    kMsgTwice = 30,
    kMsgUnknown = 31,
    kMsgConflict = 32,
    kMsgNeeds = 33,
    kMsgLater = 34,
    kMsgNotStack = 36,
    kMsgCannotOpen = 38,
    kMsgFailure = 39,
    kMsgNoName = 40,
    kMsgGone = 41,
    kMsgOneOf = 42,
    kMsgRemote = 43,
    kMsgLock = 44,
    kMsgCorrupt = 45,
    kMsgFidAccess = 46,
    kMsgFileAccess = 47,
};

const cmd::Messages &msgs() { return stackrpt_messages(); }

// For codes without a message of their own. The text names the routine and code held in why, not
// the code the caller switched on, so why has to be filled where the failure arose.
int failure(const Failure &why) {
    msgs().print(stderr, kMsgFailure, {cmd::str(why.routine), cmd::num(why.code)});
    return kUnexpected;
}

// The outcome of reading or showing the file.
int report_result(int rc, const Failure &why) {
    switch (rc) {
        case 0:
            return kDone;
        case FFDC_LOCK:
            msgs().print(stderr, kMsgLock);
            return kLockFailed;
        case FFDC_NO_MEMORY:
            msgs().print(stderr, kMsgNoMemory);
            return kNoMemory;
        case FFDC_FILE_CORRUPT:
            // Written to stderr even when kMsgCorruptRest already stands in the report on stdout:
            // one marks the place in the output, the other explains the exit status.
            msgs().print(stderr, kMsgCorrupt);
            return kCorrupt;
        default:
            return failure(why);
    }
}

struct Options {
    bool all = false, record_order = false, help = false, only = false, by_process = false;
    bool related = false;
    std::string fid, file;
    bool has_fid = false, has_file = false;
};

}  // namespace

int main(int argc, char **argv) {
    cmd::debug_state();
    cmd::escape_terminal_output();
    if (argc < 2) {
        msgs().print(stderr, kMsgNoOption);
        msgs().print(stderr, kMsgUsage);
        return kMissingOption;
    }
    Options o;
    int errors = 0;
    bool unknown = false;
    // Stops getopt from printing its own text; the default case below reports the option from the
    // catalog.
    opterr = 0;
    int c;
    // An -f or -s without its argument also comes back as '?', with the letter in optopt, and so
    // is reported as an unknown option.
    while ((c = getopt(argc, argv, "adf:hiprs:")) != -1) {
        // Counts the error and goes on, so one run reports every bad option. Only options passed
        // through here object to repetition: -a -a is accepted, -p -p is not.
        auto once = [&](bool &seen) {
            if (seen) {
                msgs().print(stderr, kMsgTwice, {cmd::chr(static_cast<char>(c))});
                ++errors;
            }
            seen = true;
        };
        switch (c) {
            case 'a':
                o.all = true;
                break;
            case 'd':
                o.record_order = true;
                break;
            case 'h':
                o.help = true;
                break;
            case 'i':
                o.only = true;
                break;
            case 'f':
                once(o.has_fid);
                o.fid = cmd::kept(optarg, FC_EID_LEN);
                break;
            case 'p':
                once(o.by_process);
                break;
            case 'r':
                once(o.related);
                break;
            case 's':
                once(o.has_file);
                o.file = cmd::kept(optarg, FC_PATH_MAX - 1);
                break;
            default:
                msgs().print(stderr, kMsgUnknown, {cmd::chr(static_cast<char>(optopt))});
                unknown = true;
                ++errors;
        }
    }
    // An unknown option outranks a repeated one: -x -p -p exits with 12, -p -p alone with 26. Both
    // come before -h, which gives its help only when the options parsed without error.
    if (errors > 0) return unknown ? kUnknownOption : kConflict;
    if (o.help) {
        msgs().print(stdout, kMsgUsage);
        msgs().print(stdout, kMsgDescription, {cmd::str(FC_STACKS_DIR)});
        return kHelp;
    }
    if (!o.has_fid && !o.has_file) {
        msgs().print(stderr, kMsgOneOf, {cmd::chr('f'), cmd::chr('s')});
        msgs().print(stdout, kMsgUsage);
        return kMissingOption;
    }
    // Pairs that exclude each other, tried in this order with the first hit ending the run: -f and
    // -s together with -d and -r report only f and s.
    const struct {
        bool a, b;
        char ca, cb;
    } conflicts[] = {{o.has_fid, o.has_file, 'f', 's'},
                     {o.record_order, o.related, 'd', 'r'},
                     {o.record_order, o.by_process, 'd', 'p'},
                     {o.by_process, o.related, 'p', 'r'},
                     {o.record_order, o.only, 'd', 'i'}};
    for (const auto &k : conflicts) {
        if (k.a && k.b) {
            msgs().print(stderr, kMsgConflict, {cmd::chr(k.ca), cmd::chr(k.cb)});
            msgs().print(stdout, kMsgUsage);
            return kConflict;
        }
    }
    if (o.only && !o.has_fid) {
        msgs().print(stderr, kMsgNeeds, {cmd::chr('i'), cmd::chr('f')});
        msgs().print(stdout, kMsgUsage);
        return kMissingOption;
    }
    if (!o.record_order && !o.by_process) o.related = true;

    int fd = -1;
    Failure why;
    if (o.has_fid) {
        const char *id = o.fid.c_str();
        switch (fc_open_stack_with_fid(id, &fd, &why)) {
            case FidOpen::kOpened:
                break;
            case FidOpen::kLaterVersion:
                msgs().print(stderr, kMsgLater, {cmd::str(id)});
                return kLaterVersion;
            case FidOpen::kRemote:
                msgs().print(stderr, kMsgRemote, {cmd::str(id)});
                return kRemote;
            case FidOpen::kInvalid:
                msgs().print(stderr, kMsgNotStack, {cmd::str(id)});
                return kInvalid;
            case FidOpen::kNoName:
                msgs().print(stderr, kMsgNoName, {cmd::str(id)});
                return kInvalid;
            case FidOpen::kAccess:
                msgs().print(stderr, kMsgFidAccess, {cmd::str(id)});
                return kNoFile;
            case FidOpen::kMissing:
                msgs().print(stderr, kMsgGone, {cmd::str(id)});
                return kNoFile;
            // No file is open after any outcome but kOpened, so these returns have nothing to
            // close.
            case FidOpen::kLock:
                return report_result(FFDC_LOCK, why);
            case FidOpen::kUnexpected:
                return failure(why);
        }
    } else {
        // A name such as abc is looked up in the stacks directory, an absolute one is used as it
        // is. For an empty name file[0] is the terminator, so it takes the relative branch.
        std::string path = o.file[0] == '/' ? o.file : std::string(FC_STACKS_DIR) + "/" + o.file;
        switch (int rc = fc_open_stack_file(path.c_str(), &fd)) {
            case FFDC_SUCCESS:
                break;
            case FFDC_FILE_MISSING:
                msgs().print(stderr, kMsgCannotOpen, {cmd::str(path.c_str())});
                return kNoFile;
            case FFDC_FILE_ACCESS:
                msgs().print(stderr, kMsgFileAccess, {cmd::str(path.c_str())});
                return kNoFile;
            case FFDC_LOCK:
                return report_result(rc, why);
            default:
                // fc_open_stack_file takes no Failure, so the routine is named here.
                return failure({"fc_open_stack_file", rc});
        }
    }

    int rc;
    if (o.only) {
        // The header argument can be 1 even with -a, since fc_dump_stack prints the heading only
        // when full is 0.
        rc = fc_dump_stack(1, o.all, o.fid.c_str(), 0, fd, &why);
    } else if (o.record_order) {
        rc = fc_dump_stack(1, o.all, nullptr, 0, fd, &why);
    } else {
        // These two orders need the whole file before the first line is printed, as a later record
        // may belong to an earlier group or process. The view owns the copies and so has to last
        // until they are shown.
        StackView view;
        rc = fc_read_stack(fd, o.by_process ? View::kProcess : View::kRelation, &view, &why);
        // What was read before a corruption is shown all the same.
        if (rc == 0 || rc == FFDC_REC_CORRUPT || rc == FFDC_FILE_CORRUPT) {
            int shown = fc_show_stack(view, o.all);
            // fc_read_stack stops at a bad record without a message, so it is printed here, after
            // the good records, unless showing them failed as well. The code is then changed
            // because report_result has no case for FFDC_REC_CORRUPT and would call it an
            // unexpected failure.
            if (rc == FFDC_REC_CORRUPT && shown == 0) {
                msgs().print(stdout, kMsgCorruptRest);
                rc = FFDC_FILE_CORRUPT;
            } else if (shown != 0) {
                rc = shown;
            }
        }
    }
    // Flushed before report_result writes to stderr, so that the error follows the records when
    // both streams go to the same place.
    fflush(stdout);
    fc_close_stack_file(fd);
    return report_result(rc, why);
}
