/* The public header as C11, against the shared library. */
#include <errno.h>
#include <string.h>

#include <pv/relay.h>
#include <pv/testing/c_check.h>

int main(void) {
    CHECK(sizeof(_RelayHdr) == RELAY_HDR_SIZE);
    CHECK(sizeof(RelayResult_t) == 20);
    CHECK(strcmp(RelayStrerror(1005), "Bad RELAY message") == 0);
    CHECK(strcmp(RelayStrerror(1099), "Internal RELAY error") == 0);
    /* A count of zero is refused with EINVAL, and RelayErrno is read straight after the call so
       that no later call can change it. */
    CHECK(RelaySet(2, 0, 0, 1) == -1);
    CHECK(RelayErrno == EINVAL);
    CHECK(RelaySet(2, 3, 0, 1) == 0);
    struct timeval t = RelayNextTime();
    /* Nothing has been sent, so no retransmission is due. */
    CHECK(t.tv_sec == -1 && t.tv_usec == -1);
    CHECK(*RelaySetDelayFactor(7) == 7);
    CHECK(RelayMaxTrailerSize() == 0 && RelaySecStatus() == 0);
    return pv_c_check_failed;
}
