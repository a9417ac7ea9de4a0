/* Which errors of a socket call mean the peer's stream connection is gone,
 * shared by hubd and libpv_mc so both ends give up on the same errors. */
#ifndef PV_PMSG_CONN_H
#define PV_PMSG_CONN_H

#include <errno.h>

/* Nonzero when a failed write on a stream socket left the connection lost
 * (EPIPE included: the peer closed its end). */
static inline int pmsg_conn_lost_on_write(int error) {
    switch (error) {
        case EPIPE:
        case ENETDOWN:
        case ENETUNREACH:
        case ENETRESET:
        case ECONNRESET:
        case ENOBUFS:
        case ETIMEDOUT:
        case EHOSTDOWN:
        case EHOSTUNREACH:
            return 1;
        default:
            return 0;
    }
}

#endif
