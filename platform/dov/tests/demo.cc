// demo: a small subsystem on the dae_ helpers that the tests start under the
// controller. Options: -p MASK allowed parents (default the controller
// only), -i ignore stop requests, -n N extra numbered status lines, -x PATH
// run exclusively (semaphore of PATH and 'D'), -q KEY take requests from
// the message queue KEY, -w FILE write the daemon's pid there once it runs,
// -a POLICY paging-space policy, -s NORMAL:FORCED take requests as signals,
// -t serve no trace requests.
// The environment variable DEMO_STATUS adds one status line of its own.
#include <dov.h>
#include <poll.h>
#include <pv/dae.h>
#include <signal.h>
#include <unistd.h>

#include <fcntl.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

volatile sig_atomic_t g_stop;
bool g_ignore_stop;
int g_lines;

void stop_normal() {
    if (!g_ignore_stop) g_stop = 1;
}
void stop_forced() {
    if (!g_ignore_stop) g_stop = 1;
}
void stop_cancel(int) { g_stop = 1; }
void trace_begin(int l) { dae_inform_printf("trace on (%s)\n", l ? "long" : "short"); }
void trace_end() { dae_inform_puts("trace off\n"); }
void refresh() { dae_inform_puts("refreshed\n"); }

void long_status() {
    dae_status_short();
    dae_status_printf("\n");
    dae_margin_puts(0, "");
    dae_status_flush();
    dae_margin_puts(10, "Name");
    dae_status_puts("demo\n");
    dae_margin_puts(10, "Load");
    dae_status_puts("100%\n");
    dae_margin_puts(0, "");
    if (const char *text = getenv("DEMO_STATUS")) {
        int rc = dae_status_puts(text);
        dae_status_printf("\nstatus text result %d\n", rc);
    }
    for (int i = 1; i <= g_lines; ++i) dae_status_printf("line %d\n", i);
}

int other(int16_t action, int16_t, int16_t, char *data, int len) {
    switch (action) {
        case 256:  // informational text
            dae_inform_puts(data ? data : "");
            return 0;
        case 257:  // error text
            dae_error_puts(data ? data : "");
            return 0;
        case 258:  // refused
            return 1;
        case 259: {  // the name the controller knows us by
            char *name = dae_subsysname();
            dae_inform_printf("name %s\n", name ? name : "(none)");
            free(name);
            return 0;
        }
        case 260:  // what arrived as data
            dae_inform_printf("data %s len %d last %c\n", data ? "given" : "none", len,
                              data && len > 0 ? data[len - 1] : '-');
            return 0;
        default:
            return 1;
    }
}

}  // namespace

int main(int argc, char **argv) {
    setlocale(LC_ALL, "");
    int mask = DAE_M_DOV;
    int opt, key = 0, normal = -1, forced = -1;
    const char *pid_file = nullptr;
    bool no_trace = false;
    while ((opt = getopt(argc, argv, "p:in:x:q:w:a:s:t")) != -1) {
        switch (opt) {
            case 'p':
                mask = std::atoi(optarg);
                break;
            case 'i':
                g_ignore_stop = true;
                break;
            case 'n':
                g_lines = std::atoi(optarg);
                break;
            case 'x':
                dae_init_exclusive(DAE_M_ALL, optarg, 'D');
                break;
            case 'q':
                key = std::atoi(optarg);
                break;
            case 'w':
                pid_file = optarg;
                break;
            case 'a':
                dae_init_psalloc(DAE_M_ALL, static_cast<dae_psalloc>(std::atoi(optarg)), 0, 0);
                break;
            case 's':
                if (std::sscanf(optarg, "%d:%d", &normal, &forced) != 2) return 64;
                break;
            case 't':
                no_trace = true;
                break;
            default:
                return 64;
        }
    }
    int fd = -1;
    dae_req_sock cb = {stop_normal, stop_forced, stop_cancel, trace_begin,
                       trace_end,   refresh,     long_status, other};
    if (no_trace) cb.dae_trace_begin = nullptr, cb.dae_trace_end = nullptr;
    dae_req_sig sig_cb = {stop_normal, stop_forced, stop_cancel};
    if (normal >= 0)
        dae_init_DOV_sig(normal, forced, &sig_cb, 0);
    else if (key)
        dae_init_DOV_msq(&fd, key, 1, &cb, 1);
    else
        dae_init_DOV_sock(&fd, &cb, 1);
    dae_error_detail detail;
    int rc = dae_init(&mask, &detail);
    if (rc != 0) {
        std::fprintf(stderr, "demo: dae_init %d mask %d %s %s %s:%d\n", rc, mask,
                     detail.dae_routine, detail.dae_error_string, detail.dae_filename,
                     detail.dae_fileline);
        return rc;
    }
    std::printf("demo: running, parent mask %d, channel %d, inform outside a request %d\n", mask,
                fd, dae_inform_printf("x\n"));
    std::fflush(stdout);
    if (pid_file) {
        int f = open(pid_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (f >= 0) {
            dprintf(f, "%d\n", static_cast<int>(getpid()));
            close(f);
        }
    }
    while (!g_stop) {
        if (key || fd < 0) {
            // A queue cannot be polled; without a channel dae_DOV_req waits
            // for a signal itself.
            dae_DOV_req();
            if (key) usleep(10000);
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, -1) == 1) dae_DOV_req();
    }
    std::printf("demo: stopping\n");
    return 0;
}
