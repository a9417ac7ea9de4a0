// The processor clock: counter reads, the counter's description, and the
// conversion of counter values into wall-clock time.
//
// The counter's rate is measured once per process against the raw monotonic
// clock: neither the current processor clock in "/proc/cpuinfo" nor any fixed
// line of it says how fast the time-stamp counter runs.
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include <pv/cu.h>

namespace {

constexpr long ns_per_s = 1000000000;
constexpr int calibration_ms = 20;

pv_uint64_t read_counter() {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    // Without a time-stamp counter the raw monotonic clock in nanoseconds
    // stands in for it.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<pv_uint64_t>(ts.tv_sec) * ns_per_s + static_cast<pv_uint64_t>(ts.tv_nsec);
#endif
}

// A counter value and a clock reading taken together: the reading bracketed
// by two counter reads, the narrowest of a few brackets, taken at its middle.
struct Pair {
    pv_uint64_t counter;
    struct timespec reading;
};

Pair sample(clockid_t id) {
    Pair best{};
    pv_uint64_t best_width = ~pv_uint64_t{0};
    for (int i = 0; i < 5; ++i) {
        struct timespec ts;
        pv_uint64_t before = read_counter();
        clock_gettime(id, &ts);
        pv_uint64_t after = read_counter();
        if (after < before || after - before >= best_width) continue;
        best_width = after - before;
        best = Pair{before + best_width / 2, ts};
    }
    return best;
}

double measure_rate() {
    Pair a = sample(CLOCK_MONOTONIC_RAW);
    struct timespec pause = {0, calibration_ms * 1000000L};
    while (nanosleep(&pause, &pause) < 0 && errno == EINTR) {
    }
    Pair b = sample(CLOCK_MONOTONIC_RAW);
    long double ns = static_cast<long double>(b.reading.tv_sec - a.reading.tv_sec) * ns_per_s +
                     static_cast<long double>(b.reading.tv_nsec - a.reading.tv_nsec);
    if (ns <= 0 || b.counter <= a.counter) return 0;
    return static_cast<double>(static_cast<long double>(b.counter - a.counter) * ns_per_s / ns);
}

double counter_rate() {
    static std::once_flag once;
    static double rate = 0;
    std::call_once(once, [] { rate = measure_rate(); });
    return rate;
}

// At least one tick a second keeps every quotient within 64 bits.
bool usable_rate(double f) { return std::isfinite(f) && f >= 1.0; }

// Splits a counter value into whole seconds and the nanoseconds of the last
// part-second (0 to 999999999). Extended precision holds every 64-bit counter
// value exactly.
void split(pv_uint64_t c, double rate, pv_uint64_t *seconds, pv_int64_t *nanoseconds) {
    long double f = rate, lc = static_cast<long double>(c);
    pv_uint64_t s = static_cast<pv_uint64_t>(std::floor(lc / f));
    long double r = lc - static_cast<long double>(s) * f;
    // Rounding of the quotient can leave the remainder a hair outside [0, f).
    if (r < 0) {
        --s;
        r += f;
    } else if (r >= f) {
        ++s;
        r -= f;
    }
    pv_int64_t ns = static_cast<pv_int64_t>(std::floor(r * ns_per_s / f));
    if (ns >= ns_per_s) ns = ns_per_s - 1;
    *seconds = s;
    *nanoseconds = ns;
}

void store(cu_timeinfo_t *info, pv_uint32_t seconds, pv_int32_t nanoseconds, double rate) {
    unsigned char bytes[sizeof(cu_timeinfo_t)];
    std::memcpy(bytes, &seconds, 4);
    std::memcpy(bytes + 4, &nanoseconds, 4);
    std::memcpy(bytes + 8, &rate, 8);
    std::memcpy(info, bytes, sizeof bytes);
}

void load(const cu_timeinfo_t *info, pv_uint32_t *seconds, pv_int32_t *nanoseconds, double *rate) {
    unsigned char bytes[sizeof(cu_timeinfo_t)];
    std::memcpy(bytes, info, sizeof bytes);
    std::memcpy(seconds, bytes, 4);
    std::memcpy(nanoseconds, bytes + 4, 4);
    std::memcpy(rate, bytes + 8, 8);
}

}  // namespace

extern "C" {

int cu_get_ctr_1(pv_uint32_t ctr[2]) {
    pv_uint64_t c = read_counter();
    ctr[0] = static_cast<pv_uint32_t>(c >> 32);
    ctr[1] = static_cast<pv_uint32_t>(c);
    return 0;
}

int cu_get_procspeed_1(cu_timeinfo_t *info) {
    double rate = counter_rate();
    if (!usable_rate(rate)) return EINVAL;
    Pair now = sample(CLOCK_REALTIME);
    pv_uint64_t s;
    pv_int64_t rn;
    split(now.counter, rate, &s, &rn);
    pv_int64_t ns = now.reading.tv_nsec - rn;
    pv_int64_t wall_s = now.reading.tv_sec;
    if (ns < 0) {
        ns += ns_per_s;
        --wall_s;
    }
    store(info, static_cast<pv_uint32_t>(static_cast<pv_uint64_t>(wall_s) - s),
          static_cast<pv_int32_t>(ns), rate);
    return 0;
}

int cu_cvt_time_1(pv_uint32_t high, pv_uint32_t low, const cu_timeinfo_t *info,
                  pv_uint32_t out[2]) {
    pv_uint32_t base_s;
    pv_int32_t base_ns;
    double rate;
    load(info, &base_s, &base_ns, &rate);
    if (!usable_rate(rate)) {
        out[0] = out[1] = 0;
        return EINVAL;
    }
    pv_uint64_t s;
    pv_int64_t ns;
    split((static_cast<pv_uint64_t>(high) << 32) | low, rate, &s, &ns);
    // A description from a damaged file may hold nanoseconds outside one
    // second; carry them whole.
    ns += base_ns;
    pv_int64_t carry = ns / ns_per_s;
    ns %= ns_per_s;
    if (ns < 0) {
        ns += ns_per_s;
        --carry;
    }
    out[0] = static_cast<pv_uint32_t>(s + static_cast<pv_uint64_t>(carry) + base_s);
    out[1] = static_cast<pv_uint32_t>(ns);
    return 0;
}

}  // extern "C"
