// hubd's scheduler on a virtual interval timer, for benchmarks: what was
// armed is what is left when it is stopped, so no time passes and no
// signal comes.
#ifndef BENCH_HUBD_VIRTUAL_TIMER_H
#define BENCH_HUBD_VIRTUAL_TIMER_H

#include "loop/sched.h"

namespace hubd_bench {

inline itimerval armed;
inline int stop(itimerval *left) {
    *left = armed;
    armed = {};
    return 0;
}
inline int arm(const itimerval *v) {
    armed = *v;
    return 0;
}
inline const sched_timer kVirtual = {stop, arm};

}  // namespace hubd_bench

#endif
