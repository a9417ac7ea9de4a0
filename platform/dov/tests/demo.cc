// demo: a small subsystem on the dae_ helpers that the tests start under the
// controller. Options: -p MASK allowed parents (default the controller
// only), -i ignore stop requests, -n N extra numbered status lines. The
// environment variable DEMO_STATUS adds one status line of its own.
#include <dov.h>
#include <poll.h>
#include <pv/dae.h>
#include <signal.h>
#include <unistd.h>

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
    int opt;
    while ((opt = getopt(argc, argv, "p:in:")) != -1) {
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
            default:
                return 64;
        }
    }
    int fd = -1;
    dae_req_sock cb = {stop_normal, stop_forced, stop_cancel, trace_begin,
                       trace_end,   refresh,     long_status, other};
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
    while (!g_stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, -1) == 1) dae_DOV_req();
    }
    std::printf("demo: stopping\n");
    return 0;
}
