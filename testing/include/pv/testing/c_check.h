/* CHECK for the C programs that test each library's C interface: a failed
 * condition is reported and makes the program exit non-zero. */
#ifndef PV_TESTING_C_CHECK_H
#define PV_TESTING_C_CHECK_H

#include <stdio.h>

static int pv_c_check_failed;

#define CHECK(cond)                                                    \
    do {                                                               \
        if (!(cond)) {                                                 \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            pv_c_check_failed = 1;                                     \
        }                                                              \
    } while (0)

#endif
