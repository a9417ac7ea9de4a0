/* librelay: reliable datagrams between daemons of one kind on the nodes of
 * the cluster, over one UDP socket per process.
 *
 * Peers are node numbers 0 to 2048; their addresses and routes come from
 * the topology services client. Each message is acknowledged, retransmitted
 * and ends in one outcome callback. Single-threaded and driven by the
 * caller: it watches the UDP socket and calls RelayRecvFrom when it is
 * readable, sleeps at most RelayNextTime() and then calls RelayRetry.
 * Functions answer 0, or -1 with the error in RelayErrno, unless stated.
 *
 * Datagram header (16 bytes, eight 16-bit fields):
 *   MsgType Length SourceNode DestNode ConnNbr PresumedNxt SeqNbr1 SeqNbr2
 * MsgType is written with its bytes exchanged and the mark 0x0800; the
 * other fields in the writer's order.
 *
 * Compiles as C11 and C++.
 */
#ifndef PV_RELAY_H
#define PV_RELAY_H

#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define RELAY_EXPORT __attribute__((visibility("default")))
#else
#define RELAY_EXPORT
#endif

typedef struct {
    uint16_t MsgType;
    int16_t Length; /* whole datagram, header included */
    int16_t SourceNode;
    int16_t DestNode; /* RELAY_ANY_NODE: any node */
    int16_t ConnNbr;
    uint16_t PresumedNxt;
    uint16_t SeqNbr1;
    uint16_t SeqNbr2;
} _RelayHdr;

#define RELAY_HDR_SIZE 16
#define RELAY_ANY_NODE 0x7fff
#define RELAY_MAX_NODE 2048

/* MsgType bits. */
#define RELAY_KIND_MASK 0x001F
#define RELAY_DATA 1
#define RELAY_DATAACK 2
#define RELAY_SYN 4
#define RELAY_SYNACK 8
#define RELAY_ORDER_MASK 0x0C00
#define RELAY_ORDER_MARK 0x0800
#define RELAY_NOACK 0x4000
#define RELAY_OOB 0x8000

/* Send flags (bits 29 to 31 only). */
#define RELAY_UNREACH_AT_ONCE 0x20000000u
#define RELAY_FLAG_OOB 0xC0000000u
#define RELAY_FLAG_NOACK 0x80000000u
#define RELAY_FLAG_URGENT 0x40000000u

/* Outcome of one message, as the callback's arguments. */
typedef struct {
    int32_t Node; /* -1: a multicast sent without acknowledgement */
    int32_t ApplHandle;
    int32_t RC;     /* 0 delivered (or sent), -1 failed */
    int32_t Errno;  /* 0, 113 unreachable, 110 timed out, 111 refused, 1028 dropped */
    int32_t UseCnt; /* destinations still outstanding */
} RelayResult_t;

typedef void (*RelayCallback)(int node, int appl_handle, int rc, int errno_value, int use_count);

/* Error numbers beyond the system's. */
enum {
    RELAY_E_UNKNOWN = 1000,
    RELAY_E_QFULL = 1001,
    RELAY_E_QEMPTY = 1002,
    RELAY_E_NOLOCAL = 1003,
    RELAY_E_NOROUTE = 1004,
    RELAY_E_BADMSG = 1005,
    RELAY_E_SHORTICMP = 1006,
    RELAY_E_NOMSG = 1007,
    RELAY_E_NOSERVICE = 1008,
    RELAY_E_SELF = 1009,
    RELAY_E_INITDATA = 1010,
    RELAY_E_UDPSOCK = 1011,
    RELAY_E_ICMPSOCK = 1012,
    RELAY_E_NOMEM = 1013,
    RELAY_E_ENQUEUE = 1014,
    RELAY_E_NODEST = 1015,
    RELAY_E_NOHANDLE = 1016,
    RELAY_E_WINEMPTY = 1017,
    RELAY_E_BADSEQ = 1018,
    RELAY_E_NOTIME = 1019,
    RELAY_E_BADSTATE = 1020,
    RELAY_E_ROUTEAPI = 1021,
    RELAY_E_GIVEUP = 1028,
    RELAY_E_INTERNAL = 1099
};

RELAY_EXPORT extern int RelayErrno;

/* The interface. */
RELAY_EXPORT int RelayInit(const char *service, RelayCallback callback, int *udp_socket,
                           int *icmp_socket);
RELAY_EXPORT int RelaySet(int interval_secs, int intervals, int total_secs, int send_window);
RELAY_EXPORT int *RelaySetDelayFactor(int microseconds_per_kb);
RELAY_EXPORT int RelaySendMsg(int dest_node, const struct iovec *iov, int iovcnt, int appl_handle,
                              unsigned flags);
RELAY_EXPORT int RelaySendTo(int dest_node, void *buffer, int length, int appl_handle,
                             unsigned flags);
RELAY_EXPORT int RelayMcastMsg(const int *dest_nodes, int node_count, const struct iovec *iov,
                               int iovcnt, int appl_handle, unsigned flags);
RELAY_EXPORT int RelayMcastTo(const int *dest_nodes, int node_count, void *buffer, int length,
                              int appl_handle, unsigned flags);
/* 0: data received; -2: nothing for the caller; -1: error. */
RELAY_EXPORT int RelayRecvMsg(int *source_node, const struct iovec *iov, int iovcnt, int *length,
                              unsigned *flags);
RELAY_EXPORT int RelayRecvFrom(int *source_node, void *buffer, int *length, unsigned *flags);
RELAY_EXPORT int RelayRecvICMP(void);
RELAY_EXPORT struct timeval RelayNextTime(void);
RELAY_EXPORT int RelayRetry(void);
RELAY_EXPORT int RelayTryAgain(int node, int appl_handle, int rc, int errno_value, int use_count);
RELAY_EXPORT int RelayGiveUp(int node, int appl_handle, int rc, int errno_value, int use_count,
                             int purge);
RELAY_EXPORT int RelayPurge(int appl_handle);
RELAY_EXPORT int RelayWaiting(void);
RELAY_EXPORT int RelayMessages(void);
RELAY_EXPORT int RelayDumpState(int node);
RELAY_EXPORT const char *RelayStrerror(int error);
RELAY_EXPORT int RelayMaxTrailerSize(void);
RELAY_EXPORT int RelaySecStatus(void);

/* Sockets and names; each answers the descriptor or 0, or -1 with the
 * errno in RelayErrno. Ports are in network byte order. */
RELAY_EXPORT int OpenUdpSocket(int port);
RELAY_EXPORT int OpenICMPSocket(int ignored);
RELAY_EXPORT int OpenUnixSocket(const char *path);
RELAY_EXPORT int CreateSockaddr_un(const char *path, struct sockaddr_un *address, int *length);
RELAY_EXPORT int CloseSocket(int fd);
RELAY_EXPORT int NbioSocket(int fd);
RELAY_EXPORT int BioSocket(int fd);
RELAY_EXPORT int ServiceToPort(const char *name, const char *protocol, int *port);
RELAY_EXPORT int ProtoToNbr(const char *name, int *number);
RELAY_EXPORT int HostToInaddr(const char *name, struct in_addr *address);
RELAY_EXPORT int IpaddrToInaddr(const char *text, struct in_addr *address);
/* text receives at most 16 bytes. */
RELAY_EXPORT int InaddrToIpaddr(struct in_addr address, char *text);
RELAY_EXPORT int SetSrcRt(int socket, const void *option, int length);

/* Debug output: RELAY_DBGLVL sets the level (read once); the switches and
 * the file are set by a caller. */
RELAY_EXPORT extern int RelayPrtDbg;
RELAY_EXPORT extern int RelayPrtIcmp;
RELAY_EXPORT extern int RelayPrtTime;
RELAY_EXPORT extern int RelayPrtXmit;
RELAY_EXPORT extern FILE *RelayPrtFile;
RELAY_EXPORT void relay_dbgf(int level, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
RELAY_EXPORT void relay_dbgf_notime(int level, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
RELAY_EXPORT void pr_dbg(const char *format, ...) __attribute__((format(printf, 1, 2)));
RELAY_EXPORT void pr_icmp(const char *format, ...) __attribute__((format(printf, 1, 2)));
RELAY_EXPORT void pr_time(const char *format, ...) __attribute__((format(printf, 1, 2)));
RELAY_EXPORT void pr_xmit(const char *format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
