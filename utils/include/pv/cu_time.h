/* The processor's time-stamp counter and its conversion to wall-clock time.
 *
 * A cu_timeinfo_t describes the counter once, so that any process can later
 * turn counter values into times; trace files keep it in their header, in
 * the writer's byte order:
 *   bytes 0-3   unsigned 32-bit seconds since the epoch at counter value 0
 *   bytes 4-7   signed 32-bit nanoseconds of that time (0 to 999999999)
 *   bytes 8-15  64-bit IEEE floating point: counter ticks per second
 * None of these functions touches the thread's error. */
#ifndef PV_CU_TIME_H
#define PV_CU_TIME_H

#include <pv/cu_value.h>

PV_EXTERN_C_BEGIN

typedef struct cu_timeinfo {
    pv_uint64_t timeinfo1; /* seconds, then nanoseconds */
    pv_uint64_t timeinfo2; /* ticks per second */
} cu_timeinfo_t;

PV_STATIC_ASSERT(sizeof(cu_timeinfo_t) == 16, "time description is 16 bytes");

/* ctr[0] = high half, ctr[1] = low half of the counter. Returns 0. */
PV_EXPORT int cu_get_ctr_1(pv_uint32_t ctr[2]);
/* Describes the counter: its rate (measured once per process) and the
 * wall-clock time at counter value 0. 0, or an errno value (EINVAL when no
 * positive rate could be found). */
PV_EXPORT int cu_get_procspeed_1(cu_timeinfo_t *info);
/* Converts the counter value high * 2^32 + low: out[0] = seconds, out[1] =
 * nanoseconds. 0, or EINVAL (out set to 0, 0) when the description's rate is
 * not a finite value of at least 1 tick per second. */
PV_EXPORT int cu_cvt_time_1(pv_uint32_t high, pv_uint32_t low, const cu_timeinfo_t *info,
                            pv_uint32_t out[2]);

PV_EXTERN_C_END

#endif
