// What the tests of hubd's rooms share: a recorder in the place of the
// system error log, and a cluster directory under the sandbox's /var/pv.
#ifndef HUBD_TESTS_SUPPORT_H
#define HUBD_TESTS_SUPPORT_H

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <cmath>

#include "core/core.h"
#include "loop/loop.h"
#include "loop/sched.h"
#include "pv/testing/run.h"

namespace hubd_test {

// What a printf-like printer of the long status printed (status_print
// appends to it).
inline std::string &status_text() {
    static std::string text;
    return text;
}
inline int status_print(const char *format, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    status_text() += line;
    return n;
}

struct Logged {
    int index;
    int type;
    std::string data;
    std::string text;
};

inline std::vector<Logged> &logged() {
    static std::vector<Logged> all;
    return all;
}

inline void record(const errlog_record &r) {
    // An internal error ends the test program: say why.
    if (r.index == HUBD_2610_101_ER) std::fprintf(stderr, "internal error: %s\n", r.text);
    logged().push_back({r.index, r.type,
                        std::string(static_cast<const char *>(r.data), r.data ? r.length : 0),
                        r.text});
}

// Error-log records go to logged() while it lives; the cluster id names a
// directory of the sandbox.
class Recorder {
  public:
    Recorder() {
        logged().clear();
        log_set_writer(record);
        std::snprintf(cluster_id, sizeof cluster_id, "%s", "testcl");
        std::filesystem::create_directories(log_dir());
    }
    ~Recorder() { log_set_writer(nullptr); }
    static std::string log_dir() { return std::string("/var/pv/") + cluster_id + "/log/mc"; }
};

// What work writes into a new trace, with the levels of option -d's flag
// levels (null: as they are), as tracefmt prints it through hubd's
// templates.
template <typename Work>
inline std::string traced_text(const char *levels, Work work) {
    const std::string trace = Recorder::log_dir() + "/trace";
    std::filesystem::remove(trace);
    if (levels != nullptr) set_initial_trace_level(levels);
    trc_enable();
    work();
    tr_unregister_component_1(HUBD_TRC);
    if (levels != nullptr)
        for (auto &l : init_trace_levels) l = 0;
    pv::testing::RunResult r = pv::testing::run({HUBD_TEST_TRACEFMT, trace},
                                                {{"PV_TR_TEMPLATE_PATH", HUBD_TEST_TEMPLATE_DIR}});
    return r.out + r.err;
}

// A one-time dump of hubtrace ("regs", "olists") written with tracing on.
inline std::string onetime_dump_text(const char *flag) {
    return traced_text(nullptr, [flag] { check_onetime_trace(flag); });
}

// The target entry of packet n of a multi-command ctb (its offset at 48).
inline void mcmd_target(const ctb *c, int n, void *out, size_t size) {
    const auto *pkt = static_cast<const char *>(c->cmd_buf->entry[n].data);
    pv_uint32_t at;
    std::memcpy(&at, pkt + 48, 4);
    std::memcpy(out, pkt + at, size);
}

inline pv_uint32_t word(const std::string &s, size_t at) {
    pv_uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

// The interval timer on a clock the test moves by hand.
struct VirtualTimer {
    static inline double now;
    static inline double deadline = -1;  // < 0: not armed
    static inline int arms;

    static int stop(itimerval *left) {
        *left = {};
        if (deadline >= 0) {
            double rest = deadline - now;
            left->it_value.tv_sec = static_cast<time_t>(std::floor(rest));
            left->it_value.tv_usec =
                static_cast<suseconds_t>(std::lround((rest - std::floor(rest)) * 1e6));
        }
        deadline = -1;
        return 0;
    }
    static int arm(const itimerval *v) {
        ++arms;
        double t = static_cast<double>(v->it_value.tv_sec) + v->it_value.tv_usec / 1e6;
        deadline = t > 0 ? now + t : -1;
        return 0;
    }
    // Moves the clock; an expiry does what SIGALRM and the loop would.
    static void advance(double seconds) {
        now += seconds;
        if (deadline >= 0 && now + 1e-9 >= deadline) {
            deadline = -1;
            caught_alrm = 1;
        }
        run_due();
    }
    static void run_due() {
        while (caught_alrm) {
            caught_alrm = 0;
            hubd_flags &= ~HUBD_SKIP_WAIT;
            sched_process_work_queue();
        }
    }
};
inline const sched_timer kVirtual = {VirtualTimer::stop, VirtualTimer::arm};

}  // namespace hubd_test

#endif
