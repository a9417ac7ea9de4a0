// A scripted group services daemon for the client's tests: it listens where
// the client looks in the cluster layout (cluster "c1", node 4), answers the
// registration and then moves exact frames both ways on cue. Every wait is
// bounded. Runs under the sandbox (the system's fixed paths).
#ifndef PV_YGS_TESTS_FAKE_DAEMON_H
#define PV_YGS_TESTS_FAKE_DAEMON_H

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <pv/ygs_frames.h>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace gstest {

inline const std::string kDaemonSocket = "/var/pv/c1/soc/pvzogs/pvzogsdsocket";
inline const std::string kClientDir = "/var/pv/c1/soc/pvzogs/pvzogs.clients";

// The node's cluster files for cluster "c1" (id "cid"), node 4, and the
// socket directories.
inline void write_cluster_files() {
    for (const char *d :
         {"/var/pv/cfg", "/var/pv/cid", "/var/pv/cid/cfg", "/var/pv/c1", "/var/pv/c1/soc",
          "/var/pv/c1/soc/pvzogs", "/var/pv/c1/soc/pvzogs/pvzogs.clients"})
        mkdir(d, 0755);
    std::ofstream("/var/pv/cfg/current_cluster") << "cid\n";
    std::ofstream("/var/pv/cid/cfg/nodedef.cfg") << "4 x y cid c1\n";
}

// Little-endian body builder.
struct Body {
    std::string b;
    template <typename T>
    Body &put(T v) {
        b.append(reinterpret_cast<const char *>(&v), sizeof v);
        return *this;
    }
    Body &bytes(const std::string &s) {
        b += s;
        return *this;
    }
    Body &u32(uint32_t v) { return put(v); }
};

struct Frame {
    uint16_t type = 0;
    std::string body;
};

class FakeDaemon {
  public:
    explicit FakeDaemon(std::string path = kDaemonSocket) : path_(std::move(path)) {
        write_cluster_files();
        unlink(path_.c_str());
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
        bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listen_fd_, 4);
    }
    ~FakeDaemon() {
        if (accepter_.joinable()) accepter_.join();
        close_client();
        close(listen_fd_);
        unlink(path_.c_str());
    }

    // Accepts the next client on a thread, reads its registration and
    // answers with these frames (node number 4 unless others are given).
    void serve_registration(std::vector<Frame> answer = {node_number(4)}) {
        accepter_ = std::thread([this, answer] {
            pollfd p{listen_fd_, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1) return;
            fd_ = accept(listen_fd_, nullptr, nullptr);
            Frame init;
            if (!recv(&init)) return;
            init_ = init;
            ++registrations_;
            for (const Frame &f : answer) send(f);
        });
    }
    // Accepts the next client on a thread and, once its registration has
    // arrived, closes the connection without reading it (a daemon not
    // ready for clients yet).
    void close_unread() {
        accepter_ = std::thread([this] {
            pollfd p{listen_fd_, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1) return;
            fd_ = accept(listen_fd_, nullptr, nullptr);
            pollfd c{fd_, POLLIN, 0};
            poll(&c, 1, 10000);
            close_client();
        });
    }
    void wait_registration() {
        if (accepter_.joinable()) accepter_.join();
    }

    bool recv(Frame *f, int ms = 10000) {
        ygs_msg_hdr h;
        if (!read_n(&h, sizeof h, ms)) return false;
        f->type = h.type;
        f->body.assign(h.length, '\0');
        return h.length == 0 || read_n(f->body.data(), h.length, ms);
    }
    void send(const Frame &f) {
        ygs_msg_hdr h{f.type, static_cast<uint16_t>(f.body.size())};
        std::string all(reinterpret_cast<const char *>(&h), sizeof h);
        all += f.body;
        send_raw(all);
    }
    void send_raw(const std::string &bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    // Nothing more arrives within ms.
    bool quiet(int ms = 100) {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, ms) == 0;
    }
    void close_client() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    const Frame &init() const { return init_; }
    // Registrations served (read after wait_registration).
    int registrations() const { return registrations_; }

    static Frame node_number(int16_t n) {
        return {YGS_N_NODE_NUMBER, Body().u32(YGS_N_NODE_NUMBER).put(n).put<uint16_t>(0).b};
    }

  private:
    bool read_n(void *p, std::size_t n, int ms) {
        auto *c = static_cast<char *>(p);
        std::size_t got = 0;
        while (got < n) {
            pollfd pf{fd_, POLLIN, 0};
            if (poll(&pf, 1, ms) != 1) return false;
            ssize_t r = read(fd_, c + got, n - got);
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }

    std::string path_;
    int listen_fd_ = -1;
    int fd_ = -1;
    std::thread accepter_;
    Frame init_;
    int registrations_ = 0;
};

// Proposal fields.
inline std::string field(uint32_t id, const std::string &content) {
    return Body().u32(id).u32(static_cast<uint32_t>(content.size())).bytes(content).b;
}
inline std::string providers(std::initializer_list<uint32_t> ids) {
    Body b;
    b.u32(static_cast<uint32_t>(ids.size()));
    for (uint32_t i : ids) b.u32(i);
    return b.b;
}
inline std::string sized(const std::string &s) {
    return Body().u32(static_cast<uint32_t>(s.size())).bytes(s).b;
}
inline Frame proposal(uint16_t type, int32_t token, uint32_t proto, uint32_t summary,
                      const std::string &fields, uint32_t use_cached = 0) {
    Body b;
    b.u32(type).put(token).u32(proto).u32(summary).put<uint16_t>(10).put<uint16_t>(0).u32(0).u32(
        use_cached);
    return {type, b.b + fields};
}

}  // namespace gstest

#endif
