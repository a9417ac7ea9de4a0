// The capture environment: environment variables that a process sets for
// itself and its children, naming the error stack file, its creator and
// owner, the node address and the process name.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "lib_internal.h"
#include "seams.h"
#include "util_internal.h"

namespace pv::ffdc {
namespace {

// Bit i selects kNames[i], kValueMax[i] and Values::str[i], so masks and tables must keep the same
// order.
constexpr unsigned kMaskStack = 0x01;
constexpr unsigned kMaskOrig = 0x02;
constexpr unsigned kMaskPid = 0x04;
constexpr unsigned kMaskAddr = 0x08;
constexpr unsigned kMaskPname = 0x10;
// 31 is 0x1f, all five bits; set_env_values refuses any larger mask.
constexpr unsigned kMaskCreate = 31;
// Inheriting replaces the owner and the process name only. The stack path, the creator and the
// address stay, so parent and child record to one stack.
constexpr unsigned kMaskInherit = kMaskPid | kMaskPname;
constexpr unsigned kMaskLog = kMaskAddr | kMaskPname;

constexpr const char *kNames[] = {"FFDCSTACK", "FFDCORIG", "FFDCPID", "FFDCADDR", "FFDCPNAME"};
// Each limit includes the terminating null: FFDCORIG gets 8 + 1 + 4095 = 4104 bytes, which leaves
// room for a value of 4094 characters.
constexpr size_t kValueMax[] = {4096, 4095, 4095, 4095, 4095};

// putenv keeps the strings it is given: they stay allocated for the life of
// the process, and this list keeps them reachable.
std::mutex kept_mutex;
// Held by pointer and never deleted, so no destructor at exit takes the list away while the
// environment still refers to the strings.
std::vector<char *> *kept_strings = nullptr;

// Call this only after putenv has accepted the string; from then on nobody may free it. The lock
// covers the creation of the list as well as the append.
void keep(char *s) {
    std::lock_guard<std::mutex> guard(kept_mutex);
    if (kept_strings == nullptr) kept_strings = new std::vector<char *>;
    kept_strings->push_back(s);
}

// Names become parts of file names: a '/' would lead into another directory.
std::string file_name_part(const char *name) {
    std::string s = name;
    for (char &c : s)
        if (c == '/') c = '_';
    return s;
}

// The shell evaluates what display-only mode prints: a value with anything
// but plain characters (a process name may hold blanks, ";" or "$(") is
// printed in single quotes, so that it is assigned as it stands and never
// run.
void print_assignment(const char *assignment) {
    // The argument must contain '='. The strings made by fill do, since each buffer has room for
    // the name and the sign.
    const char *eq = strchr(assignment, '=');
    const char *value = eq + 1;
    fwrite(assignment, 1, static_cast<size_t>(value - assignment), stdout);
    // strspn counts the leading plain characters, so equality with strlen means that all of them
    // are plain. An empty value does not count as plain and goes through shell_quote.
    const bool plain =
        value[0] != '\0' && strspn(value,
                                   "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                   "0123456789_./:@%+,-=") == strlen(value);
    fputs(plain ? value : shell_quote(value).c_str(), stdout);
    fputc('\n', stdout);
}

// Owns the strings until putenv takes them. Entries handed over are set to null first, so every
// early return and display-only mode free just what is left.
struct Values {
    char *str[5] = {};  // "NAME=value", allocated for the selected variables
    ~Values() {
        for (char *s : str) free(s);
    }
};

// Works in two phases: all selected values are allocated and computed first, and only then is the
// environment changed. A failure in the first phase therefore leaves the environment as it was.
// The result is FC_SUCCESS or an id which the caller turns into a message; the current error is
// not set here.
int set_env_values(const Debug &d, unsigned mask, const char *proc_name, pid_t pid,
                   int display_only) {
    if (mask > kMaskCreate) return kUnexpected;
    Values v;
    for (int i = 0; i < 5; ++i) {
        if ((mask & (1u << i)) == 0) continue;
        v.str[i] = static_cast<char *>(malloc(strlen(kNames[i]) + 1 + kValueMax[i]));
        if (v.str[i] == nullptr) return FC_NO_MEMORY;
    }
    cu_proc_info_t pi;
    memset(&pi, 0, sizeof pi);
    // The lookup supplies the command name used when no process name is given. It must succeed
    // even if proc_name is there, so a pid without process information ends in FC_ENV_FAILED.
    if (cu_get_proc_info_1(&pi, static_cast<int>(pid)) != 1) {
        dbg(d.active, d.file, "fc_set_env_values", "no process information for pid %d",
            static_cast<int>(pid));
        return FC_ENV_FAILED;
    }
    // Index i must be selected in the mask, or its buffer is null. A value too long for the buffer
    // is cut.
    auto fill = [&](int i, const char *value) {
        snprintf(v.str[i], strlen(kNames[i]) + 1 + kValueMax[i], "%s=%s", kNames[i], value);
    };
    if (mask & kMaskStack) {
        // The file is named after process, pid and time: "backup" with pid 4711 gives
        // "backup.4711." followed by the stamp, under FC_STACKS_DIR.
        std::string name = file_name_part(proc_name != nullptr ? proc_name : pi.pi_comm);
        struct timeval tv = {};
        if (clock_now(&tv) != 0) return kUnexpected;
        char stamp[16];
        date_stamp(tv.tv_sec, stamp);
        char path[FC_PATH_MAX];
        int n = snprintf(path, sizeof path, "%s/%s.%d.%s", FC_STACKS_DIR, name.c_str(),
                         static_cast<int>(pid), stamp);
        // snprintf returns the length it needed, so a result equal to the size already means a cut
        // path, which would name a different file.
        if (n >= static_cast<int>(sizeof path)) return kUnexpected;
        // A missing file is the good outcome, since a new environment needs a name not yet in use.
        // The path is only tested and recorded here; this function does not create the file.
        switch (fc_test_for_file(d.active, d.file, path)) {
            case FFDC_SUCCESS:
                return kStackFileExists;
            case FFDC_FILE_ACCESS:
            case FFDC_DIR_MISSING:
            case FFDC_DIR_ACCESS:
                return kStackDirAccess;
            case FFDC_IS_DIR:  // the first push reports it
            case FFDC_FILE_MISSING:
                break;
            default:
                return kUnexpected;
        }
        fill(0, path);
    }
    char pid_text[16];
    snprintf(pid_text, sizeof pid_text, "%d", static_cast<int>(pid));
    // On creation FFDCORIG and FFDCPID receive the same pid. Inheriting later rewrites FFDCPID
    // alone, so FFDCORIG goes on naming the creator.
    if (mask & kMaskOrig) fill(1, pid_text);
    if (mask & kMaskPid) fill(2, pid_text);
    if (mask & kMaskAddr) {
        char addr[FC_ADDR_LEN + 1];
        char type = 0;
        if (fc_get_ipaddr(d.active, d.file, addr, &type) != FFDC_SUCCESS) return FC_ENV_FAILED;
        // One byte more than addr, for the type character that is appended to the address.
        char value[FC_ADDR_LEN + 2];
        snprintf(value, sizeof value, "%s%c", addr, type);
        fill(3, value);
    }
    if (mask & kMaskPname) {
        // A null name and an empty base name both end up as the command name from pi.
        const char *base = proc_name != nullptr ? base_name(proc_name) : "";
        fill(4, file_name_part(base[0] != '\0' ? base : pi.pi_comm).c_str());
    }

    for (int i = 0; i < 5; ++i) {
        if (v.str[i] == nullptr) continue;
        if (display_only) {
            print_assignment(v.str[i]);
            continue;
        }
        // putenv stores the pointer itself, not a copy. Ownership therefore moves on success: keep
        // records the string and the null stops the destructor from freeing live environment
        // memory. If a call fails, its string is still freed by v, but variables set in earlier
        // rounds stay set.
        if (putenv(v.str[i]) != 0) return FC_ENV_FAILED;
        keep(v.str[i]);
        v.str[i] = nullptr;
    }
    fflush(stdout);

    if (d.active && !display_only) {
        // Read back what was set; the outcome is for the debug file only.
        const char *stack = getenv(kNames[0]), *orig = getenv(kNames[1]);
        const char *owner = getenv(kNames[2]), *addr = getenv(kNames[3]);
        const char *pname = getenv(kNames[4]);
        bool ok = true;
        if (mask & kMaskStack) ok &= stack != nullptr;
        // In a creation both numbers must match pid; in an inheritance the mask leaves FFDCORIG
        // out, as it may name another process.
        if (mask & kMaskOrig) ok &= orig != nullptr && atoi(orig) == pid;
        if (mask & kMaskPid) ok &= owner != nullptr && atoi(owner) == pid;
        if (mask & kMaskAddr) ok &= addr != nullptr && strlen(addr) >= FC_ADDR_LEN;
        if (mask & kMaskPname) ok &= pname != nullptr;
        dbg(d.active, d.file, "fc_set_env_values", "mask %u for pid %d set %s", mask,
            static_cast<int>(pid), ok ? "as meant" : "NOT as meant");
    }
    return FC_SUCCESS;
}

// FC_ENV_EXIST is no final failure: fc_init_main_1 answers it by inheriting. A creator or owner
// without a stack is a corrupt environment. FFDCADDR and FFDCPNAME left by an error-log
// environment do not stand in the way and are overwritten.
int create_env(const Debug &d, const char *proc_name, pid_t pid, int display_only) {
    if (env_value("FFDCSTACK") != nullptr) return FC_ENV_EXIST;
    if (env_value("FFDCORIG") != nullptr || env_value("FFDCPID") != nullptr) return FC_ENV_CORRUPT;
    return set_env_values(d, kMaskCreate, proc_name, pid, display_only);
}

// The checks run from none to damaged to already owned by pid, and only an environment that passes
// all three gets a new owner. Success becomes FC_INHERIT_SUCCESS, which is 1, so that callers can
// tell it from a creation.
int inherit_env(const Debug &d, const char *proc_name, pid_t pid, int display_only) {
    if (env_value("FFDCSTACK") == nullptr) return FC_NO_FC_ENVIR;
    const char *owner = env_value("FFDCPID");
    if (env_value("FFDCORIG") == nullptr || owner == nullptr) return FC_ENV_CORRUPT;
    if (atoi(owner) == pid) return FC_ENV_EXIST;
    int rc = set_env_values(d, kMaskInherit, proc_name, pid, display_only);
    return rc != FC_SUCCESS ? rc : FC_INHERIT_SUCCESS;
}

// Used for the debug line, which is written before the option is checked, so any value must be
// accepted.
const char *option_name(int option) {
    switch (option) {
        case FC_LOG:
            return "FC_LOG";
        case FC_STACK_CREAT:
            return "FC_STACK_CREAT";
        case FC_STACK_INHERIT:
            return "FC_STACK_INHERIT";
        case FC_STACK_CREAT | FC_STACK_INHERIT:
            return "FC_STACK_CREAT FC_STACK_INHERIT";
        default:
            return "unknown";
    }
}

// Failures of create and inherit that share their messages.
int stack_failure(int rc, const char *routine) {
    // Ids without a message of their own, such as kUnexpected, fall to the default, which names
    // the routine that failed.
    switch (rc) {
        case FC_ENV_FAILED:
            return set_error(rc, 27);
        case FC_ENV_CORRUPT:
            return set_error(rc, 25);
        case FC_NO_MEMORY:
            return set_error(rc, 26);
        case kStackDirAccess:
            return set_error(rc, 29, FC_STACKS_DIR);
        case kStackFileExists:
            return set_error(rc, 28, FC_STACKS_DIR);
        default:
            return set_error(rc, 30, routine);
    }
}

// Strict comparison: the whole text must be a number in range. "123x", an empty text and an
// overflowing number do not match, and pid is compared as a long, so no large value is narrowed
// into a match.
bool owner_is(const char *owner, pid_t pid) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(owner, &end, 10);
    return errno == 0 && end != owner && *end == '\0' && v == pid;
}

}  // namespace
}  // namespace pv::ffdc

using namespace pv::ffdc;

extern "C" {

int fc_init_1(int option_code) { return fc_init_main_1(option_code, nullptr, getpid(), 0); }

// Every path leaves the thread's current error in step with the result. The stack options return
// inside the first block; only FC_LOG, chosen or forced, reaches the set_env_values call at the
// end.
int fc_init_main_1(int option_code, const char *proc_name, pid_t pid_to_use, int display_only) {
    Debug d = debug_start();
    dbg(d.active, d.file, "fc_init_main", "Routine Startup - option_code parameter is 0x%x, %s, %s",
        option_code, proc_name != nullptr ? proc_name : "No procname provided",
        option_name(option_code));
    // 3 passes this range check on purpose: it is both stack options together, which the next test
    // refuses with a message of its own.
    if (option_code < 0 || option_code > 3) return set_error(FC_UNKNOWN_OPTION, 20);
    if (option_code == (FC_STACK_CREAT | FC_STACK_INHERIT))
        return set_error(FC_INHERIT_INV, 22, "FC_STACK_CREATE", "FC_STACK_INHERIT", "fc_init_main");
    bool disabled = false;
    // The presence of the variable is enough, whatever its value. The call then sets up the
    // error-log variables, and a success is still reported as kStacksDisabled, so a caller learns
    // that it has no new stack.
    if (option_code != FC_LOG && getenv("FFDCSDISABLE") != nullptr) {
        disabled = true;
        option_code = FC_LOG;
    }

    if (option_code != FC_LOG) {
        const char *name = proc_name != nullptr ? base_name(proc_name) : nullptr;
        // An empty name becomes null, which makes set_env_values use the command name for the
        // stack file too.
        if (name != nullptr && name[0] == '\0') name = nullptr;
        bool inherit = option_code == FC_STACK_INHERIT;
        if (option_code == FC_STACK_CREAT) {
            int rc = create_env(d, name, pid_to_use, display_only);
            if (rc == FC_SUCCESS) return cu_set_no_error_1();
            if (rc != FC_ENV_EXIST) return stack_failure(rc, "fc_create_env");
            inherit = true;  // an environment is there: take it over
        }
        if (inherit) {
            int rc = inherit_env(d, name, pid_to_use, display_only);
            // Every case returns. Inheriting is a success that still sets a current error, so
            // callers must accept 1 as well as 0.
            switch (rc) {
                case FC_INHERIT_SUCCESS:
                    return set_error(rc, 17);
                case FC_ENV_EXIST:
                    return set_error(rc, 24);
                case FC_NO_FC_ENVIR:
                    return set_error(rc, 23);
                default:
                    return stack_failure(rc, "fc_inherit_env");
            }
        }
    }

    // The full proc_name may be passed, because set_env_values takes its base name for FFDCPNAME.
    // With this mask the pid serves only to look up the process.
    int rc = set_env_values(d, kMaskLog, proc_name, pid_to_use, display_only);
    switch (rc) {
        case FC_SUCCESS:
            return disabled ? set_error(kStacksDisabled, 44) : cu_set_no_error_1();
        case FC_ENV_FAILED:
            return set_error(rc, 27);
        case FC_NO_MEMORY:
            return set_error(rc, 26);
        default:
            return set_error(rc, 30, "fc_set_env_values");
    }
}

int fc_test_stack_1(void) { return fc_test_stack_main_1(getpid()); }

// Judges the variables alone and does not look at the stack file. The pid is a parameter so that a
// command can ask on behalf of the shell that runs it.
int fc_test_stack_main_1(pid_t pid_to_check) {
    Debug d = debug_start();
    const char *stack = env_value("FFDCSTACK"), *orig = env_value("FFDCORIG");
    const char *owner = env_value("FFDCPID"), *addr = getenv("FFDCADDR");
    const char *pname = getenv("FFDCPNAME");
    dbg(d.active, d.file, "fc_test_stack_main",
        "FFDCSTACK=%s FFDCORIG=%s FFDCPID=%s FFDCADDR=%s FFDCPNAME=%s pid %d",
        stack ? stack : "NULL", orig ? orig : "NULL", owner ? owner : "NULL", addr ? addr : "NULL",
        pname ? pname : "NULL", static_cast<int>(pid_to_check));
    // FFDCSTACK is the reference: its creator and owner must be present exactly when it is. A
    // stack with an owner but no FFDCORIG gives 17, while an address and a name without these
    // three give 15.
    bool s = stack != nullptr;
    int rc;
    if ((orig != nullptr) != s || (owner != nullptr) != s)
        rc = FC_ENV_CORRUPT;
    else if (addr != nullptr && !s)
        rc = FC_NO_FC_ENVIR;  // an environment for the error log only
    else if (addr == nullptr && s)
        rc = FC_ENV_CORRUPT;
    else if (pname != nullptr && !s)
        rc = FC_NO_FC_ENVIR;
    else if (pname == nullptr && s)
        rc = FC_ENV_CORRUPT;
    else if (!s)
        rc = FC_NO_FC_ENVIR;
    else if (owner_is(owner, pid_to_check))
        rc = FC_SUCCESS;
    else {
        // The variables are there but this process has not inherited them;
        // an owner that is no number at all is a corruption.
        char *end = nullptr;
        // For pid 600, an owner of "500" gives 15, as this process has yet to inherit, but "50x"
        // gives 17.
        strtol(owner, &end, 10);
        rc = end != owner && *end == '\0' ? FC_NO_FC_ENVIR : FC_ENV_CORRUPT;
    }
    dbg(d.active, d.file, "fc_test_stack_main", "verdict %d", rc);
    // The verdict also becomes the current error, and a positive result clears any earlier one.
    switch (rc) {
        case FC_SUCCESS:
            return cu_set_no_error_1();
        case FC_NO_FC_ENVIR:
            return set_error(rc, 1);
        default:
            return set_error(rc, 25);
    }
}

}  // extern "C"
