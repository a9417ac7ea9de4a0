// Both ends of one TCP connection authenticated through the security
// library and the unix mechanism, without hubd in between, so that a test
// sees the statuses that hubd and the client library fold into their own:
//
//   secpeer serve PORT         as a server logged in as service "hub": one
//                              connection, one context; prints
//                              "receive rc=RC maj=M min=N identity=ID error=TEXT"
//   secpeer connect HOST PORT  as a client asking for mutual authentication;
//                              prints "start rc=RC ..." and "complete rc=RC ..."
//
// A buffer crosses the connection as a 4-byte big-endian length and its
// bytes (an empty one means "nothing": the other end failed).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pv/cu.h>
#include <pv/sec.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "error_line.h"

namespace {

void report(const char *what, int rc, const sec_status_desc &st, const std::string &extra = "") {
    std::string err = rc > 1 ? error_line() : "";
    std::printf("%s rc=%d maj=%u min=%u%s error=%s\n", what, rc, st.maj_stat, st.min_stat,
                extra.c_str(), err.c_str());
    std::fflush(stdout);
}

bool send_buffer(int fd, const sec_buffer_desc &b) {
    uint32_t n = htonl(static_cast<uint32_t>(b.length > 0 ? b.length : 0));
    if (send(fd, &n, 4, MSG_NOSIGNAL) != 4) return false;
    return b.length <= 0 ||
           send(fd, b.value, static_cast<size_t>(b.length), MSG_NOSIGNAL) == b.length;
}

// Reads exactly n bytes, each wait bounded by 60 s.
bool read_exactly(int fd, void *to, size_t n) {
    auto *p = static_cast<char *>(to);
    while (n > 0) {
        pollfd w{fd, POLLIN, 0};
        if (poll(&w, 1, 60000) != 1) return false;
        ssize_t got = recv(fd, p, n, 0);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// The buffer's bytes come from malloc, as the library's own.
bool recv_buffer(int fd, sec_buffer_desc *b) {
    uint32_t n = 0;
    if (!read_exactly(fd, &n, 4)) return false;
    n = ntohl(n);
    if (n > (1u << 20)) return false;
    b->length = static_cast<pv_int32_t>(n);
    b->value = n ? std::malloc(n) : nullptr;
    return n == 0 || read_exactly(fd, b->value, n);
}

// A failed call may have released the context and cleared the handle.
void end(sec_token_t svc, sec_token_t ctx) {
    sec_status_desc st{};
    if (ctx != nullptr) sec_end_context(&st, ctx, nullptr);
    sec_end(&st, 0, svc);
}

int serve(int port) {
    sec_status_desc st{};
    sec_token_t svc = nullptr;
    if (int rc = sec_start(&st, 0, &svc); rc != 0) return report("sec_start", rc, st), 1;
    if (int rc = sec_login_as_service(&st, "hub", svc); rc != 0)
        return report("sec_login_as_service", rc, st), 1;
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(lfd, 4) != 0) {
        std::perror("secpeer serve");
        return 1;
    }
    std::printf("listening\n");
    std::fflush(stdout);
    pollfd w{lfd, POLLIN, 0};
    if (poll(&w, 1, 60000) != 1) return std::fprintf(stderr, "no client within 60 s\n"), 1;
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    sec_token_t ctx = nullptr;
    sec_buffer_desc in{0, nullptr}, reply{0, nullptr};
    int rc = sec_setup_socket(svc, fd, 0x2000000u, nullptr, &ctx);
    if (rc != 0) return report("sec_setup_socket", rc, st), 1;
    if (!recv_buffer(fd, &in)) return std::fprintf(stderr, "no context buffer\n"), 1;
    rc = sec_receive_sec_context(&st, svc, &in, &ctx, &reply);
    std::string identity;
    if (rc <= 1) {
        sec_status_desc ist{};
        char *name = nullptr;
        int id = sec_get_client_identity(&ist, ctx, &name, nullptr, nullptr);
        identity = id == 0 && name ? name : "(" + std::to_string(id) + ")";
        sec_release_name(name);
    }
    report("receive", rc, st, " identity=" + identity);
    send_buffer(fd, reply);
    sec_release_buffer(&reply);
    std::free(in.value);
    end(svc, ctx);
    close(fd);
    close(lfd);
    return 0;
}

int connect_to(const char *host, int port) {
    sec_status_desc st{};
    sec_token_t svc = nullptr;
    if (int rc = sec_start(&st, 0, &svc); rc != 0) return report("sec_start", rc, st), 1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host, &a.sin_addr) != 1) return std::fprintf(stderr, "%s?\n", host), 2;
    // The server may still be starting: refused connections are tried
    // again, for 30 s at most.
    for (int tries = 0; connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0; ++tries) {
        if (errno != ECONNREFUSED || tries == 1500) {
            std::perror("secpeer connect");
            return 1;
        }
        close(fd);
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        usleep(20000);
    }
    sec_token_t ctx = nullptr;
    sec_buffer_desc mechs{0, nullptr}, out{0, nullptr}, reply{0, nullptr};
    pv_int32_t count = 0;
    int rc = sec_setup_socket(svc, fd, 0x2000000u, nullptr, &ctx);
    if (rc == 0) rc = sec_get_auth_methods(&mechs, &count);
    if (rc != 0) return report("setup", rc, st), 1;
    rc = sec_start_sec_context(&st, svc, &mechs, "hub", host, 1, &ctx, &out);
    report("start", rc, st);
    if (rc == 1) {
        send_buffer(fd, out);
        if (!recv_buffer(fd, &reply)) {
            std::printf("complete no reply\n");
        } else if (reply.length == 0) {
            std::printf("complete none\n");
        } else {
            sec_buffer_desc more = out;
            rc = sec_complete_sec_context(&st, &reply, &ctx, &more);
            report("complete", rc, st);
            if (more.value != out.value) sec_release_buffer(&more);
        }
    }
    sec_release_buffer(&out);
    sec_release_buffer(&mechs);
    std::free(reply.value);
    end(svc, ctx);
    close(fd);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "serve") == 0) return serve(std::atoi(argv[2]));
    if (argc == 4 && std::strcmp(argv[1], "connect") == 0)
        return connect_to(argv[2], std::atoi(argv[3]));
    std::fprintf(stderr, "usage: secpeer serve PORT | secpeer connect ADDRESS PORT\n");
    return 2;
}
