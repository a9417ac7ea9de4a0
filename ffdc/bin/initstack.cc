// ffdc_initstack: prints the variables of a capture environment for the
// shell whose pid it is given, for the wrapper ffdc_init to evaluate in the
// script's own shell (a command cannot change its caller's environment).
#include <pv/ffdc.h>
#include <pv/ffdc_msgtbl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cmd.h"

using namespace pv::ffdc;

namespace {

// Statuses for mistakes on the command line and for help. Failures of the library leave with its
// own error id instead, from the end of main.
enum {
    kHelp = 2,
    kRefused = 11,
    kUnknownOption = 12,
    kTwice = 26,
    kUnexpected = 99,
};

enum {
    kMsgUsage = 1,
    kMsgDescription = 2,
    kMsgUnable = 4,
    kMsgTwice = 5,
    kMsgUnknown = 6,
    kMsgNothingToInherit = 10,
    kMsgExists = 11,
    kMsgCorrupt = 12,
    kMsgNoMemory = 13,
    kMsgCannotEstablish = 14,
    kMsgStackExists = 15,
    kMsgNoStackDir = 16,
    kMsgFailure = 17,
    kMsgForbidden = 18,
};

const cmd::Messages &msgs() {
    static const cmd::Messages m(2, fc_mesgtbl_ffdc_initstack, fc_mesgtbl_ffdc_initstack_count);
    return m;
}

// Returns the status it is given, so that a caller can print the usage and leave in one statement.
int usage_error(int status) {
    msgs().print(stderr, kMsgUsage);
    return status;
}

// The letter after -s or -t: "c" or "i"; else the offending character.
bool stack_letter(const char *arg, char *bad) {
    // Traced by example: "c" is accepted, "cx" reports x, "z" reports z, and an empty argument
    // reports a blank, since a null character could not be shown in the message.
    if ((arg[0] == 'c' || arg[0] == 'i') && arg[1] == '\0') return true;
    *bad = arg[0] == 'c' || arg[0] == 'i' ? arg[1] : arg[0];
    if (*bad == '\0') *bad = ' ';
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    cmd::debug_state();
    // Indexed by the option letter itself. getopt yields letters of its option string or '?', and
    // '?' is handled before the lookup, so the index stays below 128.
    bool seen[128] = {};
    bool help = false, refused = false;
    char stack = 0;
    pid_t pid = 0;
    const char *name = nullptr;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "hln:p:s:t:")) != -1) {
        // getopt gives '?' both for an unknown letter and for a missing argument; optopt holds the
        // letter in either case.
        if (c == '?') {
            msgs().print(stderr, kMsgUnknown, {cmd::chr('-'), cmd::chr(static_cast<char>(optopt))});
            return usage_error(kUnknownOption);
        }
        if (seen[c]) {
            // A repeated -p has its own message and status 99; the other letters share status 26.
            if (c == 'p') {
                msgs().print(stderr, kMsgFailure, {cmd::str("ffdc_initstack")});
                return usage_error(kUnexpected);
            }
            msgs().print(stderr, kMsgTwice, {cmd::chr(static_cast<char>(c))});
            return usage_error(kTwice);
        }
        seen[c] = true;
        char bad = 0;
        switch (c) {
            case 'h':
                // Acted on after the loop, so a wrong or repeated option later on the line takes
                // precedence over the help.
                help = true;
                break;
            case 'n':
                pid = static_cast<pid_t>(atoi(optarg));
                break;
            case 'p':
                // Points into argv, which lasts as long as the process, so no copy is needed.
                name = optarg;
                break;
            case 's':
            case 't':
                if (!stack_letter(optarg, &bad)) {
                    msgs().print(stderr, kMsgUnknown,
                                 {cmd::chr(static_cast<char>(c)), cmd::chr(bad)});
                    return usage_error(kUnknownOption);
                }
                // -t has its letter checked like -s but leads to a refusal, so "-t z" ends with 12
                // and "-t c" with 11.
                if (c == 's')
                    stack = optarg[0];
                else
                    refused = true;  // accepted on the command line, not supported
                break;
            default:  // -l: the error log only, which is also the default
                break;
        }
    }
    // Help comes before the refusal: "-h -t c" prints the help and ends with 2.
    if (help) {
        msgs().print(stdout, kMsgUsage);
        msgs().print(stdout, kMsgDescription);
        return kHelp;
    }
    if (refused) return usage_error(kRefused);

    // stack is still 0 when -s was not given, which selects FC_LOG.
    int option = stack == 'c' ? FC_STACK_CREAT : stack == 'i' ? FC_STACK_INHERIT : FC_LOG;
    int rc = fc_init_main_1(option, name, pid, 1);
    int id = cmd::take_error_id(rc);
    // Success is judged and returned by the raw code rc, so that the caller can tell a new
    // environment from an inherited one. id serves the failures below.
    if (rc == FC_SUCCESS || rc == FC_INHERIT_SUCCESS) return rc;
    switch (id) {
        case FC_ENV_EXIST:
            msgs().print(stderr, kMsgExists);
            break;
        case FC_NO_FC_ENVIR:
            msgs().print(stderr, kMsgNothingToInherit);
            break;
        case FC_ENV_FAILED:
            msgs().print(stderr, kMsgCannotEstablish);
            break;
        case FC_ENV_CORRUPT:
            msgs().print(stderr, kMsgCorrupt);
            break;
        case FC_NO_MEMORY:
            msgs().print(stderr, kMsgNoMemory);
            break;
        // This and the two other bare numbers are library error ids like the named cases above.
        case 19:
            msgs().print(stderr, kMsgNoStackDir, {cmd::str(FC_STACKS_DIR)});
            break;
        case 21:
            msgs().print(stderr, kMsgStackExists, {cmd::str(FC_STACKS_DIR)});
            break;
        case 42:
            msgs().print(stderr, kMsgForbidden);
            break;
        default:
            msgs().print(stderr, kMsgFailure, {cmd::str("fc_init_main")});
    }
    // The reason went to standard error; this line follows on standard output, which is what the
    // wrapper evaluates.
    msgs().print(stdout, kMsgUnable);
    return id;
}
