// What the pvcasd benchmarks share: a quiet error log, socket helpers, a
// scratch directory, and the daemon's machinery (listener, ring, pool with
// their default periods and limits) on a socket of its own.
#ifndef PV_BENCH_PVCASD_BENCH_H
#define PV_BENCH_PVCASD_BENCH_H

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "cas_int.h"
#include "pool.h"

#include "scratch.h"

namespace pvcasd_bench {

inline int quiet_log(fc_eid_t *, const char *, const char *, const char *, const char *,
                     const char *, int, void *, int, pv_uint32_t, const void *, size_t,
                     const char *, const char *, ...) {
    return 0;
}

inline sockaddr_un address(const std::string &path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
}

inline int listening(const std::string &path) {
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = address(path);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 128) != 0) abort();
    return fd;
}

inline const std::string &scratch_dir() {
    static const std::string dir = bench_scratch::MakeDir("bench_pvcasd");
    static struct Cleanup {
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup;
    return dir;
}

// The daemon's machinery serving the given service (none: every request is
// answered 100) on scratch_dir()/daemon.
struct Daemon {
    cas_registry registry;
    cas_server server;
    std::string path = scratch_dir() + "/daemon";
    std::thread listener;
    explicit Daemon(const cas_service *service) {
        feb_log = quiet_log;
        cas__registry_init(&registry, 1);
        if (service && cas__registry_add(&registry, service)) abort();
        cas__server_init(&server, &registry, cas_timing{});
        if (cas__queue_init(&server, 64) || cas__pool_init(&server, 10, 4) ||
            cas__start_dispatcher(&server) || cas__start_workers(&server))
            abort();
        server.listen_fd = listening(path);
        listener = std::thread([this] { cas__run_listener(&server); });
    }
};

// The baseline server: accept, read the frame, answer it with the given
// return code (with the request's data echoed, or none), close, all on one
// thread.
struct Inline {
    std::string path = scratch_dir() + "/inline";
    int fd = listening(path);
    std::thread thread;
    Inline(pv_uint32_t rcode, bool echo) {
        thread = std::thread([this, rcode, echo] {
            for (;;) {
                int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                sec_buffer_desc in{0, nullptr}, out{0, nullptr};
                cas_xdata_t x{};
                if (cas__recv_frame(c, &in) == 0 && cas__unmarshal_xdata(&in, &x) == 0) {
                    x.hdr.hdr_rcode = rcode;
                    if (!echo) cas_release_xdata(&x);
                    if (cas__marshal_xdata(&x, &out) == 0) cas__send_frame(c, &out);
                }
                cas_release_xdata(&x);
                cas__wipe(&in);
                cas__wipe(&out);
                close(c);
            }
        });
    }
};

}  // namespace pvcasd_bench

#endif
