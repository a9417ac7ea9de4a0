/*
 * Tests the conversion of a raw tick counter to wall-clock time, and the calls that supply the
 * counter and its description. A cu_timeinfo_t is handled as 16 bytes: describe packs chosen
 * values for the table of exact conversions, and parts unpacks what cu_get_procspeed_1 returns.
 * The live tests then set the counter against __rdtsc, the raw monotonic clock and the real-time
 * clock.
 */
#include <gtest/gtest.h>
#include <pv/cu.h>
#include <time.h>
#include <x86intrin.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Builds a description byte by byte, as a trace file header holds it.
cu_timeinfo_t describe(pv_uint32_t seconds, pv_int32_t nanoseconds, double rate) {
    unsigned char bytes[16];
    std::memcpy(bytes, &seconds, 4);
    std::memcpy(bytes + 4, &nanoseconds, 4);
    std::memcpy(bytes + 8, &rate, 8);
    cu_timeinfo_t info;
    std::memcpy(&info, bytes, 16);
    return info;
}

struct Parts {
    pv_uint32_t seconds;
    pv_int32_t nanoseconds;
    double rate;
};

// Reverses describe: seconds at offset 0, nanoseconds at 4, rate in ticks per second at 8, each in
// the machine's own byte order.
Parts parts(const cu_timeinfo_t &info) {
    Parts p;
    unsigned char bytes[16];
    std::memcpy(bytes, &info, 16);
    std::memcpy(&p.seconds, bytes, 4);
    std::memcpy(&p.nanoseconds, bytes + 4, 4);
    std::memcpy(&p.rate, bytes + 8, 8);
    return p;
}

struct CvtCase {
    const char *what;
    pv_uint32_t base_s;
    pv_int32_t base_ns;
    double rate;
    pv_uint64_t counter;
    pv_uint32_t s, ns;
};

TEST(ClockConvert, Table) {
    const pv_uint64_t top = 0x8000000000000000ull;
    // The result is the stored time plus counter / rate, carried into whole seconds. At 5e8 ticks
    // a second, 1500000000 ticks are 3 s, so 7 s 123 ns becomes 10 s 123 ns. A stored 2000000001
    // ns is folded into 2 s and 1 ns, so 10 s becomes 12 s.
    const CvtCase cases[] = {
        {"counter 0 is the stored time", 100, 999999999, 1e9, 0, 100, 999999999},
        {"one tick carries into seconds", 100, 999999999, 1e9, 1, 101, 0},
        {"whole seconds keep the stored nanoseconds", 7, 123, 5e8, 1500000000, 10, 123},
        {"part-second", 0, 0, 3, 10, 3, 333333333},
        {"top bit set is a large positive counter", 0, 0, 1e9, top,
         static_cast<pv_uint32_t>(top / 1000000000), static_cast<pv_uint32_t>(top % 1000000000)},
        {"every counter bit", 5, 0, 1e9, ~0ull, static_cast<pv_uint32_t>(~0ull / 1000000000 + 5),
         static_cast<pv_uint32_t>(~0ull % 1000000000)},
        {"high word", 0, 0, 4294967296.0, 3ull << 32, 3, 0},
        {"seconds wrap in 32 bits", 0xFFFFFFFF, 0, 1e9, 1000000000, 0, 0},
        {"damaged: nanoseconds beyond a second", 10, 2000000001, 1e9, 0, 12, 1},
        {"damaged: negative nanoseconds", 10, -1, 1e9, 0, 9, 999999999},
    };
    for (const CvtCase &c : cases) {
        SCOPED_TRACE(c.what);
        cu_timeinfo_t info = describe(c.base_s, c.base_ns, c.rate);
        // Filled with 1 so that an expected 0 must really have been written.
        pv_uint32_t out[2] = {1, 1};
        EXPECT_EQ(cu_cvt_time_1(static_cast<pv_uint32_t>(c.counter >> 32),
                                static_cast<pv_uint32_t>(c.counter), &info, out),
                  0);
        EXPECT_EQ(out[0], c.s);
        EXPECT_EQ(out[1], c.ns);
    }
}

TEST(ClockConvert, RefusesRatesBelowOneTick) {
    for (double rate : {0.0, -1e9, 0.5, std::nan(""), std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(rate);
        cu_timeinfo_t info = describe(1, 2, rate);
        // A refusal still writes the output: both 7s must become 0.
        pv_uint32_t out[2] = {7, 7};
        EXPECT_EQ(cu_cvt_time_1(0, 5, &info, out), EINVAL);
        EXPECT_EQ(out[0], 0u);
        EXPECT_EQ(out[1], 0u);
    }
}

pv_uint64_t counter() {
    pv_uint32_t c[2];
    // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and does not
    // compile in a function that has a result.
    EXPECT_EQ(cu_get_ctr_1(c), 0);
    return (static_cast<pv_uint64_t>(c[0]) << 32) | c[1];
}

TEST(Clock, CounterHighWordFirst) {
    pv_uint64_t before = __rdtsc();
    // With the two words swapped, the joined value would hardly fall between the direct readings
    // around it.
    pv_uint64_t c = counter();
    pv_uint64_t after = __rdtsc();
    EXPECT_LE(before, c);
    EXPECT_LE(c, after);
}

double seconds_between(const struct timespec &a, const struct timespec &b) {
    return static_cast<double>(b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
}

// The description turns the current counter into the current time, and its
// rate matches the counter's progress against the raw clock.
TEST(Clock, DescriptionMatchesTheClocks) {
    cu_timeinfo_t info;
    ASSERT_EQ(cu_get_procspeed_1(&info), 0);
    Parts p = parts(info);
    EXPECT_GE(p.nanoseconds, 0);
    EXPECT_LT(p.nanoseconds, 1000000000);
    EXPECT_GT(p.rate, 1e6);
    EXPECT_LT(p.rate, 1e11);

    struct timespec raw0, raw1, pause = {0, 50000000};
    clock_gettime(CLOCK_MONOTONIC_RAW, &raw0);
    // The counter is read right after the clock both times, so the delay between the two reads
    // largely cancels out of the difference.
    pv_uint64_t c0 = counter();
    nanosleep(&pause, nullptr);
    clock_gettime(CLOCK_MONOTONIC_RAW, &raw1);
    pv_uint64_t c1 = counter();
    double measured = static_cast<double>(c1 - c0) / seconds_between(raw0, raw1);
    EXPECT_NEAR(measured / p.rate, 1.0, 0.01);

    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    pv_uint64_t c = counter();
    pv_uint32_t out[2];
    ASSERT_EQ(
        cu_cvt_time_1(static_cast<pv_uint32_t>(c >> 32), static_cast<pv_uint32_t>(c), &info, out),
        0);
    struct timespec converted = {static_cast<time_t>(out[0]), static_cast<long>(out[1])};
    EXPECT_NEAR(seconds_between(now, converted), 0.0, 0.5);

    // A second description agrees with the first.
    cu_timeinfo_t again;
    ASSERT_EQ(cu_get_procspeed_1(&again), 0);
    Parts q = parts(again);
    // Exact equality: both calls must give one and the same rate, while the times stored for
    // counter 0 may differ by up to 10 ms.
    EXPECT_EQ(q.rate, p.rate);
    double t0 = p.seconds + p.nanoseconds / 1e9, t1 = q.seconds + q.nanoseconds / 1e9;
    EXPECT_NEAR(t1 - t0, 0.0, 0.01);
}

}  // namespace
