// Sockets and name lookups of the library.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "relay_debug.h"

namespace {

// Creates and configures descriptors and translates names into the forms the socket calls take.
// Ports stay in network byte order throughout, so what ServiceToPort stores can go straight into
// OpenUdpSocket. Failures go through one helper that stores the error in RelayErrno, writes a
// trace line and gives -1 for the caller to return. A descriptor that was opened but could not be
// bound is closed before the error is reported, so the caller owns one only on success.
int failed(const char *function, const char *call, int error) {
    RelayErrno = error;
    relay::relay_trace_fail(function, call, error);
    return -1;
}

}  // namespace

extern "C" {

int OpenUdpSocket(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failed("OpenUdpSocket", "socket", errno);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // No htons here: the port arrives in network order, and swapping it again would bind port 5000
    // as 34835.
    a.sin_port = static_cast<in_port_t>(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        // Saved first, because close may overwrite errno and hide why bind failed.
        int e = errno;
        close(fd);
        return failed("OpenUdpSocket", "bind", e);
    }
    return fd;
}

int OpenICMPSocket(int) {
    int proto = 0;
    // A host without a protocols database still gets a socket, through the built-in number.
    if (ProtoToNbr("icmp", &proto) != 0) proto = IPPROTO_ICMP;
    relay_dbgf(5, "icmp is protocol number %d\n", proto);
    int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, proto);
    if (fd < 0) return failed("OpenICMPSocket", "socket", errno);
    return fd;
}

int CreateSockaddr_un(const char *path, struct sockaddr_un *address, int *length) {
    if (!path || !address || !length) return failed("CreateSockaddr_un", "argument", EINVAL);
    std::size_t n = std::strlen(path);
    // The terminator must fit too, so a path exactly as long as sun_path is refused.
    if (n >= sizeof address->sun_path) return failed("CreateSockaddr_un", "path", ENAMETOOLONG);
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    // The length set next counts the two-byte family and the path without its terminator: "/a/b"
    // gives 6.
    std::memcpy(address->sun_path, path, n + 1);
    *length = static_cast<int>(n + 2);
    return 0;
}

int OpenUnixSocket(const char *path) {
    sockaddr_un a;
    int len = 0;
    if (CreateSockaddr_un(path, &a, &len) != 0) return -1;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failed("OpenUnixSocket", "socket", errno);
    // bind refuses a path that already exists, such as a socket file left by an earlier run. The
    // result is ignored because the path is often absent.
    unlink(path);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), static_cast<socklen_t>(len)) != 0) {
        int e = errno;
        close(fd);
        return failed("OpenUnixSocket", "bind", e);
    }
    return fd;
}

int CloseSocket(int fd) {
    if (close(fd) != 0) return failed("CloseSocket", "close", errno);
    return 0;
}

static int set_nbio(int fd, int on, const char *function) {
    if (ioctl(fd, FIONBIO, &on) != 0) return failed(function, "ioctl", errno);
    return 0;
}

int NbioSocket(int fd) { return set_nbio(fd, 1, "NbioSocket"); }
int BioSocket(int fd) { return set_nbio(fd, 0, "BioSocket"); }

int ServiceToPort(const char *name, const char *protocol, int *port) {
    if (!name || !port) return failed("ServiceToPort", "argument", EINVAL);
    // A null protocol matches the service under any protocol.
    servent *s = getservbyname(name, protocol);
    if (!s) return failed("ServiceToPort", "getservbyname", ENOENT);
    *port = s->s_port;
    return 0;
}

int ProtoToNbr(const char *name, int *number) {
    if (!name || !number) return failed("ProtoToNbr", "argument", EINVAL);
    protoent *p = getprotobyname(name);
    if (!p) return failed("ProtoToNbr", "getprotobyname", ENOENT);
    *number = p->p_proto;
    return 0;
}

int HostToInaddr(const char *name, struct in_addr *address) {
    if (!name || !address) return failed("HostToInaddr", "argument", EINVAL);
    hostent *h = gethostbyname(name);
    if (!h || h->h_addrtype != AF_INET || !h->h_addr_list[0])
        return failed("HostToInaddr", "gethostbyname", ENOENT);
    // Only the first address is taken, copied out because the resolver's static result is
    // overwritten by later lookups.
    std::memcpy(address, h->h_addr_list[0], 4);
    return 0;
}

int IpaddrToInaddr(const char *text, struct in_addr *address) {
    if (!text || !address) return failed("IpaddrToInaddr", "argument", EINVAL);
    // inet_aton, not inet_addr: 255.255.255.255 is an address, not an error.
    if (inet_aton(text, address) == 0) return failed("IpaddrToInaddr", "inet_addr", EINVAL);
    return 0;
}

int InaddrToIpaddr(struct in_addr address, char *text) {
    if (!text) return failed("InaddrToIpaddr", "argument", EINVAL);
    if (!inet_ntop(AF_INET, &address, text, 16))
        return failed("InaddrToIpaddr", "inet_ntoa", errno);
    return 0;
}

int SetSrcRt(int socket, const void *option, int length) {
    // The options stay on the socket for later datagrams until replaced; a length of 0 clears
    // them.
    if (setsockopt(socket, IPPROTO_IP, IP_OPTIONS, option, static_cast<socklen_t>(length)) != 0)
        return failed("SetSrcRt", "setsockopt", errno);
    return 0;
}

}  // extern "C"
