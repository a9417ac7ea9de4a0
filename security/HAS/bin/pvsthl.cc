// pvsthl: adds, removes and lists the entries of the trusted host list.
#include <getopt.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cmd_msg.h"
#include "has_int.h"

using namespace pv::has;

namespace {

// Checks the whole command line before touching the host list, then runs an add or a delete, and
// after it a listing if asked. Each step returns 0 or a code that becomes the exit status, and a
// non-zero code stops the steps after it. Most library failures go through report, which picks the
// message and may change the code. The path in thl_file serves only to name a directory in a
// message.
constexpr size_t kMaxValue = 4095;
const char *thl_file = "/var/pv/cfg/pv_has.thl";

// Index 0 means the specific message is already out, so only the usage text follows.
int usage_error(int index, const char *a = nullptr, const char *b = nullptr) {
    if (index) say(stderr, index, a, b);
    say(stderr, 7);
    return 4;
}

// Library failures of the list operations, by code.
int report(int rc, const char *op, const char *routine) {
    switch (rc) {
        case SEC_HAS_NO_MEMORY:
        case SEC_HAS_CONVERSION:
            say(stderr, 44);
            return rc;
        case SEC_HAS_ACCESS:
            say(stderr, 39);
            return rc;
        case SEC_HAS_FILE:
            say(stderr, 45, dir_of(thl_file).c_str());
            return rc;
        case SEC_HAS_LOCK:
            say(stderr, 43);
            return rc;
        default:
            // The code is swapped before the message, so the number printed and the exit status
            // agree.
            if (rc == SEC_HAS_BAD_PARAM) rc = SEC_HAS_INTERNAL;
            say(stderr, 42, op, rc, routine);
            return rc;
    }
}

int add_host(const char *host, unsigned method, const char *hex) {
    sec_buffer_t token = nullptr;
    int rc = sec_set_host_token(hex, method, &token);
    if (rc == SEC_HAS_NO_MEMORY) {
        say(stderr, 44);
        return rc;
    }
    if (rc) {
        say(stderr, 42, "sec_set_host_token", rc, "pvsthl_add_host");
        return rc;
    }
    // One replacing store: a failure keeps the old entry instead of none.
    rc = sec_store_host_token(host, token);
    // Released before rc is looked at, so a failed store frees the token as well.
    sec_release_host_token(&token);
    return rc ? report(rc, "sec_store_host_token", "pvsthl_add_host") : 0;
}

int delete_host(const char *host) {
    int rc = sec_delete_host_token(host);
    if (rc == 0)
        say(stdout, 9, host);
    else if (rc == SEC_HAS_NOT_FOUND)
        say(stderr, 48, host);
    else
        rc = report(rc, "sec_delete_host_token", "pvsthl_delete_host");
    return rc;
}

int print_host_token(sec_thlist_t n) {
    char *name = nullptr, *hex = nullptr, *method = nullptr;
    int rc = sec__conv_utf8_to_str(n->stl_hostname, &name);
    if (rc == SEC_HAS_NO_MEMORY || rc == SEC_HAS_CONVERSION) {
        say(stderr, 44);
        return SEC_HAS_NO_MEMORY;
    }
    if (rc) {
        say(stderr, 42, "sec__conv_utf8_to_str", rc, "pvsthl_print_host_token");
        return rc;
    }
    rc = sec_print_host_token(n->stl_id, &hex, &method);
    if (rc == SEC_HAS_NO_MEMORY)
        say(stderr, 44);
    else if (rc)
        say(stderr, 42, "sec_print_host_token", rc, "pvsthl_print_host_token");
    else {
        fflush(stdout);
        say(stdout, 6, name, method, hex);
    }
    free(name);
    // strlen needs a real string, hence the null test; the plain free calls accept null.
    if (hex != nullptr) sec__safe_free(hex, strlen(hex) + 1);
    free(method);
    return rc;
}

int display_thl() {
    sec_thlist_t list = nullptr;
    int rc = sec_get_thl_list(&list);
    if (rc) return report(rc, "sec_get_thl_list", "pvsthl_display_thl");
    say(stdout, 8);
    // The first entry that fails ends the listing and gives the return code. The head stays in
    // list for the release below.
    for (sec_thlist_t n = list; n != nullptr && rc == 0; n = n->stl_next) rc = print_host_token(n);
    sec_release_thl_list(list);
    return rc;
}

}  // namespace

int run(int argc, char **argv) {
    if (argc < 2) return usage_error(46);
    bool a = false, d = false, l = false;
    const char *file = nullptr, *host = nullptr, *method = nullptr, *hex = nullptr;
    int errors = 0, c;
    // Counts a repeat instead of stopping, so several mistakes show up in one run. With -a -a -z,
    // the second -a prints message 47 and the unknown -z message 53; errors is then 2 and the
    // usage text follows once.
    auto once = [&](bool seen, const char *name) {
        if (seen) {
            say(stderr, 47, name);
            errors++;
        }
        return !seen;
    };
    // A value of 4095 bytes passes, one of 4096 is an error.
    auto value = [&](const char *v) -> const char * {
        if (strlen(v) > kMaxValue) {
            say(stderr, 53);
            errors++;
            return nullptr;
        }
        return v;
    };
    while ((c = getopt(argc, argv, "adf:hln:m:p:")) != -1) {
        switch (c) {
            case 'a':
                if (once(a, "-a")) a = true;
                break;
            case 'd':
                if (once(d, "-d")) d = true;
                break;
            case 'l':
                if (once(l, "-l")) l = true;
                break;
            case 'f':
                // An overlong value leaves an empty string rather than null, so a second -f still
                // counts as a repeat. The empty string is never used, because errors ends the run
                // after the loop.
                if (once(file != nullptr, "-f")) file = value(optarg) ? optarg : "";
                break;
            case 'n':
                if (once(host != nullptr, "-n")) host = value(optarg) ? optarg : "";
                break;
            case 'm':
                if (once(method != nullptr, "-m")) method = value(optarg) ? optarg : "";
                break;
            case 'p':  // the identifier is kept whole
                if (once(hex != nullptr, "-p")) hex = optarg;
                break;
            case 'h':
                say(stdout, 7);
                return 0;
            default:
                say(stderr, 53);
                errors++;
        }
    }
    if (errors) return usage_error(0);
    if (!a && !d && !l) return usage_error(46);
    if (a && d) return usage_error(49, "-a", "-d");
    if (d && host == nullptr) return usage_error(50, "-n", "-d");
    if (a && host == nullptr) return usage_error(50, "-n", "-a");
    if (a && method == nullptr) return usage_error(50, "-m", "-a");
    if (a && (hex == nullptr || *hex == 0)) return usage_error(50, "-p", "-a");
    // Without -a, a given -m is not checked. Zero means the method is not supported.
    unsigned code = a ? verify_method(method) : 0;
    if (a && code == 0) {
        say(stderr, 51, method);
        say(stderr, 7);
        return 4;
    }
    // Done before the first list operation and only once the options have passed.
    if (file != nullptr) {
        setenv("PVSEC_TESTING_THL_FILE", file, 1);
        thl_file = file;
    }
    int rc = 0;
    if (a) rc = add_host(host, code, hex);
    // -a and -d were refused together above, so one change at most comes before the listing. With
    // -d -l and an unknown host, the not-found code skips the listing.
    if (rc == 0 && d) rc = delete_host(host);
    if (rc == 0 && l) rc = display_thl();
    return rc;
}

int main(int argc, char **argv) {
    open_msgcat();
    int rc = run(argc, argv);
    cu_set_no_error_1();  // the thread's error record goes with it
    return rc;
}
