// The C interface over the process-wide engine.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine.h"
#include "relay_debug.h"

using relay::global;

extern "C" {

// Without a callback, the engine is handed a default-constructed Outcome.
int RelayInit(const char *service, RelayCallback callback, int *udp_socket, int *icmp_socket) {
    relay::Outcome cb;
    if (callback) cb = callback;
    return global().init(service, cb, udp_socket, icmp_socket);
}

int RelaySet(int interval_secs, int intervals, int total_secs, int send_window) {
    return global().set(interval_secs, intervals, total_secs, send_window);
}

int *RelaySetDelayFactor(int microseconds_per_kb) {
    return global().set_delay_factor(microseconds_per_kb);
}

int RelaySendMsg(int dest_node, const struct iovec *iov, int iovcnt, int appl_handle,
                 unsigned flags) {
    return global().send_msg(dest_node, iov, iovcnt, appl_handle, flags);
}

// Wraps the flat buffer in a one-element vector and takes the same engine path as RelaySendMsg. A
// length of zero is passed on to the engine.
int RelaySendTo(int dest_node, void *buffer, int length, int appl_handle, unsigned flags) {
    // Must precede the cast to size_t, which would turn -1 into an enormous length.
    if (length < 0) {
        RelayErrno = EINVAL;
        return -1;
    }
    iovec v{buffer, static_cast<std::size_t>(length)};
    return global().send_msg(dest_node, &v, 1, appl_handle, flags);
}

int RelayMcastMsg(const int *dest_nodes, int node_count, const struct iovec *iov, int iovcnt,
                  int appl_handle, unsigned flags) {
    return global().mcast_msg(dest_nodes, node_count, iov, iovcnt, appl_handle, flags);
}

// The flat-buffer form of RelayMcastMsg, with the same refusal of negative lengths before the
// unsigned conversion. The destination list and its count go to the engine unchecked.
int RelayMcastTo(const int *dest_nodes, int node_count, void *buffer, int length, int appl_handle,
                 unsigned flags) {
    if (length < 0) {
        RelayErrno = EINVAL;
        return -1;
    }
    iovec v{buffer, static_cast<std::size_t>(length)};
    return global().mcast_msg(dest_nodes, node_count, &v, 1, appl_handle, flags);
}

int RelayRecvMsg(int *source_node, const struct iovec *iov, int iovcnt, int *length,
                 unsigned *flags) {
    return global().recv_msg(source_node, iov, iovcnt, length, flags);
}

// length works in both directions: it gives the buffer's capacity on entry, and the same pointer
// is then handed to the engine as its length argument.
int RelayRecvFrom(int *source_node, void *buffer, int *length, unsigned *flags) {
    // Unlike the send calls, zero is refused too. The null test comes first so that the
    // dereference is never reached with a null pointer.
    if (!length || *length <= 0) {
        RelayErrno = EINVAL;
        return -1;
    }
    iovec v{buffer, static_cast<std::size_t>(*length)};
    return global().recv_msg(source_node, &v, 1, length, flags);
}

int RelayRecvICMP(void) { return global().recv_icmp(); }
struct timeval RelayNextTime(void) {
    return global().next_time();
}
int RelayRetry(void) { return global().retry(); }

// The three unnamed arguments are accepted for the signature's sake and have no effect; only the
// node and the handle reach the engine.
int RelayTryAgain(int node, int appl_handle, int, int, int) {
    return global().try_again(node, appl_handle);
}

// As in RelayTryAgain, the unnamed arguments are ignored, but purge is passed through.
int RelayGiveUp(int node, int appl_handle, int, int, int, int purge) {
    return global().give_up(node, appl_handle, purge);
}

int RelayPurge(int appl_handle) { return global().purge(appl_handle); }
int RelayWaiting(void) { return global().waiting(); }
int RelayMessages(void) { return global().messages(); }
// The dump goes to the process's standard output, so it mixes with whatever else the caller prints
// there.
int RelayDumpState(int node) { return global().dump_state(node, stdout); }
// This and RelaySecStatus return constants without consulting the engine, so they give the same
// result before and after RelayInit.
int RelayMaxTrailerSize(void) { return 0; }
int RelaySecStatus(void) { return 0; }

// Maps an error number to text without touching RelayErrno. The table is indexed by error minus
// 1000, so its order is part of the interface: 1004 selects entry 4, "No RELAY route to
// destination". A new text belongs at the end, together with a higher upper bound in the range
// test.
const char *RelayStrerror(int error) {
    static const char *const texts[] = {
        "Unknown RELAY error",
        "RELAY queue full",
        "RELAY queue empty",
        "Local node not in configuration for RELAY",
        "No RELAY route to destination",
        "Bad RELAY message",
        "Short RELAY ICMP message",
        "No such RELAY message",
        "No such RELAY service",
        "Cannot send RELAY message to self",
        "Cannot allocate RELAY init data",
        "Cannot open RELAY UDP socket",
        "Cannot open RELAY ICMP socket",
        "Cannot allocate memory for RELAY",
        "Cannot enqueue RELAY message",
        "Destination node not in configuration for RELAY",
        "Specified RELAY handle does not exist",
        "RELAY send window empty",
        "Bad RELAY message seqence number receipt",
        "RELAY time not set",
        "Unknown RELAY state",
        "Daemon routing API returned error",
        "No Security service is available",
        "No key or keyfile exist",
        "RELAY message might be corrupted or damaged",
        "RELAY message is not secured but expected secure",
        "RELAY message is secure but expected not-secure",
        "The received msg is too old",
        "RelayGiveUp() removes RelayPreTxQ msgs",
    };
    // Tested ahead of the ranges, so this code gets its own text whatever its value.
    if (error == RELAY_E_INTERNAL) return "Internal RELAY error";
    if (error >= 1000 && error <= 1028) return texts[error - 1000];
    // Values below 1000 are treated as system errno values, such as the EINVAL set by the length
    // checks above. The returned string belongs to the C library and a later strerror() call may
    // overwrite it, whereas the table's texts are permanent.
    if (error >= 0 && error <= 999) return std::strerror(error);
    // Negative numbers and those above 1028 end here, so the result is never null.
    return texts[0];
}

}  // extern "C"
