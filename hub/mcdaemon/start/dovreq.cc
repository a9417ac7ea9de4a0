// The subsystem controller's requests to hubd: the stops, the refresh, the
// long status and the five requests of its own (codes 256..260).
#include <regex.h>
#include <sys/times.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <pv/dae.h>

#include "start/start.h"

// Carries out what the subsystem controller asks of the daemon. The stops only set a bit in
// hubd_flags, the refresh runs the access list hook, and the numbered requests go through
// d_other_req, which checks code and argument before it picks a case. The utilization lines take
// their output function as a parameter, so the long status and hubtimes share them. What other
// rooms add to the status comes through start_hooks, and a hook that is not set leaves its part
// out.
int DOV_sock = -1;
// Indexed by request code minus 256, so the order must match the enum below: code 258 gives
// "hubtimes".
const char *const request_names[5] = {"hubtrace", "hubrefresh", "hubtimes", "hubstartport",
                                      "hubstopport"};

namespace {

enum { HUBTRACE = 256, HUBREFRESH, HUBTIMES, HUBSTARTPORT, HUBSTOPPORT };

// A label of the daemon's message set, formatted.
template <typename... A>
const char *label(char (&buffer)[256], int number, A... args) {
    // The text lives in the caller's buffer, so the next call with the same buffer overwrites it:
    // print each label before making another.
    cat_get_infomsg(buffer, sizeof buffer, number, args...);
    return buffer;
}

using printer = int (*)(const char *format, ...);

// The times are clock ticks. At 100 ticks a second, elapsed 1000, user 250 and sys 50 give 2.5 s
// (25%), 0.5 s (5%) and together 3.0 s (30%).
void print_util_lines(printer print, pv_int32_t elapsed, pv_int32_t user, pv_int32_t sys) {
    double tck = hubd_clk_tck > 0 ? hubd_clk_tck : 100;
    double t = elapsed / tck, u = user / tck, s = sys / tck;
    // No time passed yet: no share either, rather than a division by zero.
    auto pct = [t](double x) { return t > 0 ? x / t * 100 : 0.0; };
    char b[256];
    print("%s\n", label(b, 28, u, pct(u)));
    print("%s\n", label(b, 29, s, pct(s)));
    print("%s\n", label(b, 30, u + s, pct(u + s)));
}

// Whether a flag that the trace facility took names anything of the
// daemon's: one of its categories (the name part is a pattern, as the
// facility reads it), a one-time dump, or all of them.
bool names_a_category(const char *flag) {
    // Only the part before "=" is matched, without trailing blanks: "regs =3" becomes "regs".
    std::string name(flag, std::strcspn(flag, "="));
    while (!name.empty() && name.back() == ' ') name.pop_back();
    for (const char *word : {"all", "all_but_msgs", "regs", "olists", "*"})
        if (name == word) return true;
    regex_t re;
    // The pattern is not anchored and ignores case, so matching a part of a category name is
    // enough.
    if (regcomp(&re, name.c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB | REG_NEWLINE) != 0)
        return true;  // the facility has its own say on patterns
    bool found = false;
    for (const auto &c : trace_categories)
        if (regexec(&re, c.category_name, 0, nullptr, 0) == 0) found = true;
    regfree(&re);
    return found;
}

void hubtrace(char *arg) {
    // strtok_r writes into the string it splits, so it works on a copy and the caller's argument
    // stays whole.
    char *copy = static_cast<char *>(hubd_malloc(std::strlen(arg) + 1));
    std::strcpy(copy, arg);
    char *save = nullptr;
    for (char *flag = strtok_r(copy, ",", &save); flag != nullptr;
         flag = strtok_r(nullptr, ",", &save)) {
        // A refused flag ends the list: those before it stay set, those after it are not tried.
        // The break still reaches the free below.
        if (trc_set_level(flag) != 0) {
            dae_error_printf("%s: the \"%s\" trace flag is invalid\n", request_names[0], flag);
            break;
        }
        // A flag that names no category is not refused (it is kept for
        // later components), but the operator learns that it set nothing,
        // in words unlike the refusal's: the flags after it still apply.
        if (!names_a_category(flag))
            dae_inform_printf(
                "%s: the \"%s\" trace flag names no trace category; it was set with no effect\n",
                request_names[0], flag);
    }
    std::free(copy);
}

// Prints the counters as they stand, interval first and then totals; it takes no new sample, so
// hubtimes calls get_utilization_stats just before.
void print_util_stats(printer print) {
    char b[256];
    print("\n%s\n", label(b, 27));
    print_util_lines(print, counter(DC_INTERVL_TIME), counter(DC_INTERVL_USR_UTIL),
                     counter(DC_INTERVL_SYS_UTIL));
    print("\n%s\n", label(b, 31));
    print_util_lines(print, counter(DC_TOTAL_TIME), counter(DC_TOTAL_USR_UTIL),
                     counter(DC_TOTAL_SYS_UTIL));
}

}  // namespace

void d_stop_normal() { hubd_flags |= HUBD_STOP_NORMAL; }
void d_stop_forced() { hubd_flags |= HUBD_STOP_FORCED; }

// A hook that is not set counts as success, like a result of 0; any other result is told to the
// operator.
void d_refresh() {
    // Until the access control room is built there are no access lists to
    // re-read.
    if (cdb_load_hooks.acl_refresh == nullptr || cdb_load_hooks.acl_refresh(0) == 0) return;
    dae_error_printf("ACL refresh did not succeed. Previous ACLs remain in effect.\n");
    dae_error_printf("Refer to %s for specific error information.\n",
                     (std::string("/var/pv/") + cluster_id + "/log/mc/default").c_str());
}

void print_util_stats() { print_util_stats(dae_status_printf); }

// Returns 1 only for a code outside 256..260. A missing argument is reported to the operator and
// still returns 0.
int d_other_req(int16_t code, int16_t p1, int16_t p2, char *arg, int len) {
    if (trc_on(TRC_RDI))
        tr_record_printf_1(HUBD_TRC, "rdi: DOV \"other\" req=%d,p1=%d,p2=%d,p3len=%d,p3=%s\n", code,
                           p1, p2, len, arg != nullptr ? arg : "no arg");
    if (code < HUBTRACE || code > HUBSTOPPORT) return 1;
    const char *name = request_names[code - HUBTRACE];
    // The first three requests need an argument; this check lets their cases read arg without
    // testing for null.
    if (code <= HUBTIMES && arg == nullptr) {
        dae_error_printf("%s: the -a flag must be specified with this command\n", name);
        return 0;
    }
    switch (code) {
        case HUBTRACE:
            hubtrace(arg);
            break;
        case HUBREFRESH:
            break;
        case HUBTIMES:
            // Only the first letter counts: "b" samples and marks the timing as running, "e"
            // clears the mark, samples again and prints. Other text does nothing.
            if (arg[0] == 'b') {
                get_utilization_stats();
                hubd_flags |= HUBD_TIMES_RUNNING;
            } else if (arg[0] == 'e') {
                hubd_flags &= ~HUBD_TIMES_RUNNING;
                get_utilization_stats();
                // Outside a status request only informational text reaches
                // the operator.
                print_util_stats(dae_inform_printf);
            }
            break;
        case HUBSTARTPORT:
            hubd_flags |= HUBD_TCP_WANTED;
            get_daemon_port_number();
            // The flag is tested again after the port lookup, so a lookup that clears it keeps the
            // server from being made.
            if ((hubd_flags & HUBD_TCP_WANTED) && start_hooks.make_internet_server)
                start_hooks.make_internet_server(0);
            break;
        case HUBSTOPPORT:
            if (start_hooks.rm_internet_server) start_hooks.rm_internet_server();
            break;
    }
    return 0;
}

namespace {

void cluster_status(int step) {
    if ((hubd_flags & HUBD_CLUSTER_MODE) && start_hooks.status_cluster)
        start_hooks.status_cluster(step, dae_status_printf);
}

}  // namespace

void d_long_status() {
    char b[256];
    if (trc_on(TRC_RDI)) tr_record_strings_1(HUBD_TRC, 6, 1, "DOV requested long status\n");
    dae_status_short();
    dae_status_printf("\n");
    dae_margin_puts(0, "");
    dae_status_flush();

    dae_status_printf("%s\n", label(b, 1));
    for (int i = 0; i < TRC_CATEGORIES; ++i) {
        const tr_category_description_t &c = trace_categories[i];
        dae_status_printf("%12s = %-3d", c.category_name,
                          static_cast<int>(trc_level(static_cast<trc_category>(c.category_id))));
        // Four categories to a row; the line after the loop ends a last row that is not full.
        if (i % 4 == 3) dae_status_printf("\n");
    }
    if (TRC_CATEGORIES % 4 != 0) dae_status_printf("\n");

    dae_status_printf("\n%s\n\t%s\n", label(b, hubd_flags & HUBD_CDB_VERSION_LOCAL ? 3 : 4),
                      CDB_version);

    char when[256];
    label(b, 5);
    // Label 5 is itself the strftime format. On a result of 0 the buffer's contents are undefined,
    // so it is made empty.
    if (strftime(when, sizeof when, b, &Dst) == 0) when[0] = '\0';
    dae_status_printf("\n%s\n", when);
    timeval now;
    gettimeofday(&now, nullptr);
    long up = now.tv_sec - Daemon_start_time.tv_sec;
    // The wall clock may have been set back since the start. An uptime of 93784 s prints as 1 day,
    // 2 hours, 3 minutes and 4 seconds.
    if (up < 0) up = 0;
    dae_status_printf("%s\n",
                      label(b, 6, static_cast<int>(up / 86400), static_cast<int>(up % 86400 / 3600),
                            static_cast<int>(up % 3600 / 60), static_cast<int>(up % 60)));

    cluster_status(5);
    dae_status_printf("%s\n", label(b, hubd_flags & HUBD_COMM_ENABLED ? 11 : 12));
    cluster_status(7);

    dae_status_printf("\n%s\n", label(b, 15));
    dae_status_printf("%s\n", label(b, 16));
    if (start_hooks.status_connections) start_hooks.status_connections(false);
    bool remote = start_hooks.remote_clients && start_hooks.remote_clients();
    // Remote clients are listed even when the port is no longer wanted; a wanted port without
    // clients shows the headings alone.
    if ((hubd_flags & HUBD_TCP_WANTED) || remote) {
        dae_status_printf("\n%s\n", label(b, 17));
        dae_status_printf("%s\n", label(b, 16));
        if (remote && start_hooks.status_connections) start_hooks.status_connections(true);
    }

    cluster_status(10);
    dae_status_printf("\n%s\n", label(b, 20));
    dae_status_printf("%s\n", label(b, 21));
    // The table runs up to and including CDB_max_rm_id and may have null slots.
    for (int id = 0; rsrc_mgr_ctrl_ptrs != nullptr && id <= CDB_max_rm_id; ++id) {
        const rsrc_mgr_ctrl_t *m = rsrc_mgr_ctrl_ptrs[id];
        if (m == nullptr) continue;
        int shm = m->rm_shm != nullptr && start_hooks.rm_shm_id ? start_hooks.rm_shm_id(m) : -1;
        dae_status_printf("%-22s    %4d       %3d        %3d       %6d\n", m->head.rm_name,
                          m->head.rm_classkey, m->head.rm_ID, m->rm_fd, shm);
    }

    dae_status_printf("\n%s\n", label(b, 24, highest_fd));
    cluster_status(13);

    dae_status_printf("\n%s\n", label(b, 26));
    for (int i = 0; i + 1 < DC_COUNT; i += 2)
        dae_status_printf("    %-16s = %10d  %-16s = %10d\n", dcounts[i],
                          counter(static_cast<dcount>(i)), dcounts[i + 1],
                          counter(static_cast<dcount>(i + 1)));
    // The name comes from the last index and the value from DC_DEQ_SEC_RESPONSE, so they match
    // only while that counter stays last.
    dae_status_printf("    %-16s = %10d\n", dcounts[DC_COUNT - 1], counter(DC_DEQ_SEC_RESPONSE));

    print_util_stats();

    // sbrk(0) reads the end of the data segment without moving it; adding 1023 rounds up, so 1025
    // bytes show as 2 KB.
    auto data = static_cast<const char *>(sbrk(0)) - static_cast<const char *>(daemon_data_start);
    dae_status_printf("\n%s\n", label(b, 32, static_cast<int>((data + 1023) / 1024)));
}
