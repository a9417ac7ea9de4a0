/*
 * Plays the hub's end of the manager protocol over Unix stream sockets. A listening socket takes
 * short announcement connections, while a separate session socket, opened towards the manager,
 * carries identification, the segment id and command groups. Session input is cut into messages by
 * the leading length word, split into packets and queued, and the waits for a response or
 * notification draw from that queue. A wait made of several reads turns its milliseconds into one
 * end time that they share.
 */
#include "pv/testing/fakehub_rm.h"

#include <errno.h>
#include <poll.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <pv/testing/fdio.h>
#include <chrono>
#include <cstring>

namespace fakehub {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait forever".
int left_ms(Clock::time_point end) {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return d < 0 ? 0 : static_cast<int>(d);
}

// The end time covers the whole read, so a peer that trickles bytes cannot stretch it. End of file
// before n bytes is a failure, even partway.
bool read_exact(int fd, uint8_t *p, size_t n, Clock::time_point end) {
    while (n > 0) {
        pollfd pf{fd, POLLIN, 0};
        int ms = left_ms(end);
        if (ms <= 0 || poll(&pf, 1, ms) <= 0) return false;
        ssize_t got = read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// For "/var/pv/XK/soc/mc" the loop tries "/", "/var", "/var/pv", "/var/pv/XK" and
// "/var/pv/XK/soc"; the last mkdir makes the full path. EEXIST counts as success.
bool make_dirs(const std::string &path) {
    for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1)) {
        std::string d = path.substr(0, at);
        if (d.empty()) continue;
        if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

int connect_to(const std::string &path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, since the copy below includes the terminator.
    if (path.size() >= sizeof a.sun_path) return -1;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

FakeHubRM::FakeHubRM(std::string cluster_id) : id_(std::move(cluster_id)) {}

// System V segments outlive their process, so the id is removed explicitly. Removal takes effect
// at the last detach, so a manager still attached keeps its mapping.
FakeHubRM::~FakeHubRM() {
    close();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (segment_) shmdt(segment_);
    if (shm_id_ >= 0) shmctl(shm_id_, IPC_RMID, nullptr);
}

bool FakeHubRM::listen() {
    std::string dir = "/var/pv/" + id_ + "/soc/mc";
    if (!make_dirs(dir)) return false;
    std::string path = dir + "/rmsrv";
    // A socket file left by an earlier run would make bind fail.
    unlink(path.c_str());
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return listen_fd_ >= 0 && bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
           ::listen(listen_fd_, 4) == 0;
}

bool FakeHubRM::read_announcement(Buffer *message, int ms) {
    pollfd pf{listen_fd_, POLLIN, 0};
    if (listen_fd_ < 0 || poll(&pf, 1, ms) <= 0) return false;
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return false;
    bool ok = read_message(fd, message, ms);
    ::close(fd);
    return ok;
}

std::string FakeHubRM::manager_path(const std::string &name, int slot) const {
    return "/var/pv/" + id_ + "/soc/mc/RM" + name + "." + std::to_string(slot);
}

bool FakeHubRM::connect(const std::string &name, int slot) {
    // Dropping the old session also empties its packet queue, so no old packet is returned on the
    // new connection.
    close();
    fd_ = connect_to(manager_path(name, slot));
    return fd_ >= 0;
}

int FakeHubRM::connect_other(const std::string &name, int slot) {
    return connect_to(manager_path(name, slot));
}

bool FakeHubRM::identify(int32_t *segment_id) {
    if (!send(hubwire::message({hubwire::notify_word(RMI_NOTIFY_CLIENT_ID, 1)}))) return false;
    Buffer p;
    // Packets queued ahead of the answer are discarded. The segment id is the word at byte 20,
    // behind the notification header, hence the size check.
    if (!next_notification(RMI_NOTIFY_SHMSEG_ID_ANSWER, &p)) return false;
    if (p.size() < sizeof(rmi_notify_word_t)) return false;
    *segment_id = static_cast<int32_t>(hubwire::get32(p.data() + 20));
    return true;
}

int FakeHubRM::create_segment(uint32_t pages) {
    size_t size = size_t(pages) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
    shm_id_ = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (shm_id_ < 0) return -1;
    void *at = shmat(shm_id_, nullptr, 0);
    // shmat reports failure as -1, not null; segment_ then stays null and the destructor detaches
    // nothing.
    if (at == reinterpret_cast<void *>(-1)) return -1;
    segment_ = static_cast<uint8_t *>(at);
    if (!send(hubwire::message(
            {hubwire::notify_word(RMI_NOTIFY_SHMSEG_ID, static_cast<uint32_t>(shm_id_))})))
        return -1;
    return shm_id_;
}

bool FakeHubRM::send(const Buffer &m) { return pv::testing::send_all(fd_, m.data(), m.size()); }

bool FakeHubRM::read_message(int fd, Buffer *out, int ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    uint8_t len[4];
    if (!read_exact(fd, len, 4, end)) return false;
    uint32_t n = hubwire::get32(len);
    // The length counts its own four bytes and must cover the 12-byte fixed header; the 64 MiB cap
    // keeps a garbage length from causing a huge allocation. A length of 36 leaves 32 bytes to
    // read.
    if (n < 12 || n > (1u << 26)) return false;
    out->assign(len, len + 4);
    out->resize(n);
    return read_exact(fd, out->data() + 4, n - 4, end);
}

bool FakeHubRM::next_packet(Buffer *packet, int ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (pending_.empty()) {
        Buffer m;
        if (!read_message(fd_, &m, left_ms(end))) return false;
        ++messages_;
        std::vector<Buffer> ps = hubwire::packets(m);
        if (ps.empty()) return false;
        for (Buffer &p : ps) pending_.push_back(std::move(p));
    }
    *packet = std::move(pending_.front());
    pending_.pop_front();
    return true;
}

// Packets of other kinds met on the way are discarded, not put back.
bool FakeHubRM::next_response(Buffer *packet, int ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (!next_packet(packet, left_ms(end))) return false;
        if (RMI_PKT_KIND(hubwire::get32(packet->data())) == RMI_PKT_RESPONSE) return true;
    }
}

bool FakeHubRM::next_notification(uint16_t code, Buffer *packet, int ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (!next_packet(packet, left_ms(end))) return false;
        if (RMI_PKT_KIND(hubwire::get32(packet->data())) == RMI_PKT_NOTIFICATION &&
            packet->size() >= 8 && hubwire::get16(packet->data() + 4) == code)
            return true;
    }
}

// Consumes and drops whatever arrives before the close. A reset counts as closed, because a peer
// that closes with unread input can cause one.
bool FakeHubRM::sees_eof(int ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        pollfd pf{fd_, POLLIN, 0};
        int left = left_ms(end);
        if (left <= 0 || poll(&pf, 1, left) <= 0) return false;
        uint8_t b[512];
        ssize_t got = read(fd_, b, sizeof b);
        if (got == 0) return true;
        if (got < 0 && errno != EINTR) return errno == ECONNRESET;
    }
}

// Packets already queued count as noise, and so does a hang-up, which also wakes poll.
bool FakeHubRM::quiet_for(int ms) {
    if (!pending_.empty()) return false;
    pollfd pf{fd_, POLLIN, 0};
    return poll(&pf, 1, ms) == 0;
}

void FakeHubRM::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pending_.clear();
}

// A packet shorter than the header gives a zeroed result whose bytes are empty.
Response response(const Buffer &p) {
    Response r{};
    if (p.size() < sizeof(rmi_response_hdr_t)) return r;
    rmi_response_hdr_t h;
    std::memcpy(&h, p.data(), sizeof h);
    r.code = h.code;
    r.flags = h.flags;
    r.group_id = h.group_id;
    r.cmd_index = h.cmd_index;
    r.target = h.target;
    r.bytes = p;
    return r;
}

uint32_t error_id_at(const Buffer &p, uint32_t off) {
    // Subtracting after the range check avoids overflow of off + 4. In a 60-byte packet, 56 passes
    // and 57 gives 0.
    if (off == RMI_NO_OFFSET || off > p.size() || p.size() - off < 4) return 0;
    return hubwire::get32(p.data() + off);
}

}  // namespace fakehub
