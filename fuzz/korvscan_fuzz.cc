// One request of the inventory daemon, read from a socket pair the way a
// service process reads it and served by the dispatcher. A fatal report
// unwinds back here instead of ending the process; nothing is logged.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korv.h"

namespace {
struct Died {};
[[noreturn]] void die(int) { throw Died{}; }
int check(const char *, const char *p) { return strcmp(p, "right") == 0; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 60000) return 0;
    korv_die = die;
    korv_check_passwd = check;
    korv_sleep = [](unsigned) {};
    verbosity = 0;  // no log lines: the log is a fixed path
    mode = 1;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    int big = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    if (write(sv[0], data, size) != static_cast<ssize_t>(size)) abort();
    shutdown(sv[0], SHUT_WR);
    clt_sockfd = sv[1];
    memset(readbuf, 0, sizeof readbuf);
    korv_begin_request();
    bool died = false;
    try {
        sreadn(1, clt_sockfd, readbuf, kReadSize);
        if (excess_bytes_read > size) abort();
        process();
    } catch (const Died &) {
        died = true;
    }
    shutdown(sv[1], SHUT_WR);
    std::string reply;
    char buf[65536];
    ssize_t n;
    while ((n = read(sv[0], buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
    if (!died && ACTION == A_URLDECODE && reply.rfind("RESULT=0\n\n", 0) != 0) abort();
    if (!died && (ACTION == A_URLDECODE || ACTION == A_ECHO) &&
        (reply.empty() || reply.back() != '\0'))
        abort();
    close(sv[0]);
    close(sv[1]);
    clt_sockfd = -1;
    return 0;
}
