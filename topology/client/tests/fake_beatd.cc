/*
 * Runs a single poll loop on a background thread that owns the listening socket and the one client
 * connection, while the test's thread only queues work for it. Test calls change the queued
 * output, scripted replies and drop flag under mu_, then write a byte to a pipe so the loop
 * notices at once. Requests read by the loop go into a list that next() searches, sleeping on a
 * condition variable. Route data bypasses the loop: it is written straight into shared memory
 * whose keys depend on the socket file, so that file must exist first.
 */
#include "fake_beatd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace beattest {

// max_nodes becomes the highest node number plus one: nodes {1, 3} give 4, and an empty list
// leaves 1. Node 3 gets address 0x7f000003, stored in network byte order.
Config loopback_config(int16_t local, const std::vector<int> &nodes) {
    Config c;
    c.local = local;
    c.max_nodes = 1;
    for (int n : nodes) c.max_nodes = std::max<uint32_t>(c.max_nodes, static_cast<uint32_t>(n) + 1);
    for (int n : nodes) {
        beat_adapter a{};
        a.ip_address = htonl(0x7f000000u | static_cast<uint32_t>(n));
        a.network = 0;
        std::strncpy(a.adapter_type, "ether", sizeof a.adapter_type);
        a.adapter_num = static_cast<uint16_t>(n);
        c.adapters.push_back(a);
    }
    beat_network net{};
    std::strncpy(net.network_name, "lo", sizeof net.network_name);
    std::strncpy(net.network_type, "ether", sizeof net.network_type);
    c.networks.push_back(net);
    return c;
}

// The head's bytes are copied as they lie in memory. No length word is added here; push() and the
// reply path in run() each put one in front.
std::string packet(const beat_packet_head &head, const std::string &message) {
    return std::string(reinterpret_cast<const char *>(&head), sizeof head) + message;
}

// The adapter and network records follow the head back to back with no separators, so the two
// counts in the head are what tells a reader where each array ends.
std::string config_message(const Config &c) {
    beat_config_head h{};
    h.local_node_number = c.local;
    h.max_nodes = c.max_nodes;
    h.adapters_per_node = c.adapters_per_node;
    h.num_adapters = static_cast<uint32_t>(c.adapters.size());
    h.num_networks = static_cast<uint32_t>(c.networks.size());
    std::string m(reinterpret_cast<const char *>(&h), sizeof h);
    for (const beat_adapter &a : c.adapters) m.append(reinterpret_cast<const char *>(&a), sizeof a);
    for (const beat_network &n : c.networks) m.append(reinterpret_cast<const char *>(&n), sizeof n);
    return m;
}

FakeBeatd::FakeBeatd(std::string path, Config config, uint32_t route_entries)
    : path_(std::move(path)), config_(std::move(config)), entries_(route_entries) {
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    // A socket file left by an earlier run would make bind() fail, so it is removed first.
    unlink(path_.c_str());
    if (bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listen_, 8) != 0)
        throw std::runtime_error("fake beatd: cannot listen on " + path_);
    // Non-blocking ends let the loop drain the pipe until it is empty, and keep a test call from
    // hanging when the pipe is full. A failed write can be ignored then, since the bytes already
    // there wake the loop.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
    // ftok() needs an existing file, so this must come after bind() has created the socket. A
    // client using the same path and ids arrives at the same keys.
    key_t kg = ftok(path_.c_str(), BEAT_KEY_CLIENT), kh = ftok(path_.c_str(), BEAT_KEY_ROUTES);
    key_t kp = ftok(path_.c_str(), BEAT_KEY_SECURITY),
          ki = ftok(path_.c_str(), BEAT_KEY_SEMAPHORES);
    shm_[0] = shmget(kg, sizeof(beat_client_segment), IPC_CREAT | 0600);
    // A new segment of size zero is refused, so at least one entry is allocated even when entries_
    // is 0.
    shm_[1] =
        shmget(kh, std::max<uint32_t>(1, entries_) * sizeof(beat_route_entry), IPC_CREAT | 0600);
    shm_[2] = shmget(kp, BEAT_SECURITY_SEGMENT_SIZE, IPC_CREAT | 0600);
    sem_ = semget(ki, 2, IPC_CREAT | 0600);
    if (shm_[0] < 0 || shm_[1] < 0 || shm_[2] < 0 || sem_ < 0)
        throw std::runtime_error(std::string("fake beatd: segments: ") + std::strerror(errno));
    client_seg_ = static_cast<beat_client_segment *>(shmat(shm_[0], nullptr, 0));
    routes_ = static_cast<beat_route_entry *>(shmat(shm_[1], nullptr, 0));
    security_ = static_cast<uint8_t *>(shmat(shm_[2], nullptr, 0));
    std::memset(routes_, 0, std::max<uint32_t>(1, entries_) * sizeof(beat_route_entry));
    std::memset(security_, 0, BEAT_SECURITY_SEGMENT_SIZE);
    client_seg_->route_entries = entries_;
    // Zeroed entries carry sequence 0, which differs from this starting value until set_route()
    // stamps them.
    client_seg_->route_sequence = 1;
    // Started last, because run() uses the sockets and the pipe as soon as it begins.
    thread_ = std::thread([this] { run(); });
}

FakeBeatd::~FakeBeatd() {
    // The flag is set before the wake-up byte, so the loop sees it on its next check instead of
    // sleeping out the poll timeout.
    stop_ = true;
    char c = 0;
    if (write(wake_[1], &c, 1) < 0) {
    }
    // The descriptors may be closed only after the join; until then the loop may still be polling
    // them.
    thread_.join();
    if (client_ >= 0) close(client_);
    close(listen_);
    close(wake_[0]);
    close(wake_[1]);
    shmdt(client_seg_);
    shmdt(routes_);
    shmdt(security_);
    // System V segments and semaphores outlive the process unless they are removed explicitly.
    for (int id : shm_) shmctl(id, IPC_RMID, nullptr);
    semctl(sem_, 0, IPC_RMID);
    unlink(path_.c_str());
}

void FakeBeatd::set_route(int node, const std::vector<uint32_t> &addresses, bool daemon_routing) {
    // One atomic operation waits until semaphore 0 is zero and raises semaphore 1. SEM_UNDO takes
    // the raise back if the process exits while holding it.
    sembuf lock[2] = {{0, 0, 0}, {1, 1, SEM_UNDO}};
    semop(sem_, lock, 2);
    // The node indexes the table unchecked, so it must lie between 0 and entries_ - 1.
    beat_route_entry &e = routes_[node];
    std::memset(&e, 0, sizeof e);
    e.sequence = client_seg_->route_sequence;
    e.count = static_cast<int16_t>(addresses.size());
    e.daemon_routing = daemon_routing ? 1 : 0;
    std::copy(addresses.begin(), addresses.begin() + std::min<std::size_t>(addresses.size(), 11),
              e.addresses);
    sembuf unlock{1, -1, SEM_UNDO};
    semop(sem_, &unlock, 1);
}

// Changes the stamp alone and leaves the addresses in place, which lets a test make an entry
// disagree with the shared sequence.
void FakeBeatd::set_route_sequence(int node, uint32_t sequence) {
    routes_[node].sequence = sequence;
}
// Entries keep their old stamps: one written at sequence 1 no longer matches after the bump to 2,
// until set_route() writes it again.
void FakeBeatd::bump_sequence() { ++client_seg_->route_sequence; }
uint32_t FakeBeatd::sequence() const { return client_seg_->route_sequence; }

void FakeBeatd::reply(uint32_t kind, const std::string &pkt) {
    std::lock_guard<std::mutex> l(mu_);
    // An empty packet silences the kind, the configuration request included, because run() finds
    // the entry but sends nothing.
    replies_[kind] = pkt;
}

// The length word does not count itself: a 100-byte packet queues 104 bytes.
void FakeBeatd::push(const std::string &pkt) {
    uint32_t len = static_cast<uint32_t>(pkt.size());
    push_raw(std::string(reinterpret_cast<const char *>(&len), 4) + pkt);
}

// Bytes are queued before the wake-up, so the loop finds them when it looks. With no client
// connected they stay queued for the next one.
void FakeBeatd::push_raw(const std::string &bytes) {
    {
        std::lock_guard<std::mutex> l(mu_);
        out_ += bytes;
    }
    char c = 0;
    if (write(wake_[1], &c, 1) < 0) {
    }
}

// Returns before the connection is closed; the loop does that on its next pass.
void FakeBeatd::close_client() {
    {
        std::lock_guard<std::mutex> l(mu_);
        drop_client_ = true;
    }
    char c = 0;
    if (write(wake_[1], &c, 1) < 0) {
    }
}

std::optional<Request> FakeBeatd::next(uint32_t kind, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(mu_);
    // Fixed once, so arrivals of other kinds do not lengthen the wait. Even a zero limit scans the
    // list once.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (std::size_t i = 0; i < requests_.size(); ++i) {
            if (requests_[i].kind == kind) {
                Request r = requests_[i];
                requests_.erase(requests_.begin() + static_cast<long>(i));
                return r;
            }
        }
        if (cv_.wait_until(l, deadline) == std::cv_status::timeout) return std::nullopt;
    }
}

// Returns a copy and consumes nothing; requests already taken by next() are absent.
std::vector<Request> FakeBeatd::requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
}

void FakeBeatd::run() {
    std::string in;
    while (!stop_) {
        pollfd fds[3] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}, {client_, POLLIN, 0}};
        {
            std::lock_guard<std::mutex> l(mu_);
            // Write readiness is requested only with output pending, since an idle socket is
            // nearly always writable and poll() would return at once each time.
            if (client_ >= 0 && !out_.empty()) fds[2].events |= POLLOUT;
        }
        poll(fds, client_ >= 0 ? 3 : 2, 200);
        if (fds[1].revents) {
            char b[64];
            while (read(wake_[0], b, sizeof b) > 0) {
            }
        }
        {
            std::lock_guard<std::mutex> l(mu_);
            if (drop_client_ && client_ >= 0) {
                close(client_);
                client_ = -1;
                // Half a packet from the old connection must not be joined to the first bytes of
                // the next one.
                in.clear();
                out_.clear();
            }
            // Cleared even with no client, so an early close_client() does not hit a later
            // connection.
            drop_client_ = false;
        }
        if (fds[0].revents & POLLIN) {
            int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                if (client_ >= 0) close(client_);
                client_ = fd;
                in.clear();
            }
            // The poll results for slot 2 belong to the previous descriptor, so the new client
            // waits for a fresh poll.
            continue;
        }
        if (client_ < 0) continue;
        if (fds[2].revents & POLLOUT) {
            std::lock_guard<std::mutex> l(mu_);
            ssize_t n = write(client_, out_.data(), out_.size());
            // A write may take only part of the queue; the rest goes out on later passes.
            if (n > 0) out_.erase(0, static_cast<std::size_t>(n));
        }
        if (fds[2].revents & (POLLIN | POLLHUP)) {
            char b[65536];
            ssize_t n = read(client_, b, sizeof b);
            if (n <= 0) {
                close(client_);
                client_ = -1;
                continue;
            }
            in.append(b, static_cast<std::size_t>(n));
            // One read can hold several packets or a fragment. With a length word of 100, nothing
            // is taken until 104 bytes are present, and the remainder stays for the next packet.
            while (in.size() >= 4) {
                uint32_t len;
                std::memcpy(&len, in.data(), 4);
                if (in.size() < 4 + len) break;
                std::string raw = in.substr(4, len);
                in.erase(0, 4 + len);
                // A packet too short for the header is dropped without being recorded or answered.
                if (raw.size() < sizeof(beat_request_hdr)) continue;
                beat_request_hdr h;
                std::memcpy(&h, raw.data(), sizeof h);
                Request r{h.kind, h.length, h.pid, raw.substr(sizeof h), raw};
                std::lock_guard<std::mutex> l(mu_);
                auto it = replies_.find(h.kind);
                std::string answer;
                if (it != replies_.end()) {
                    answer = it->second;
                } else if (h.kind == BEAT_GET_CONFIG_INFO) {
                    beat_packet_head ph{};
                    ph.kind = BEAT_CONFIGURATION_INFO;
                    answer = packet(ph, config_message(config_));
                }
                if (!answer.empty()) {
                    uint32_t alen = static_cast<uint32_t>(answer.size());
                    out_.append(reinterpret_cast<const char *>(&alen), 4);
                    out_ += answer;
                }
                // Recorded under the same lock that queued the answer, so once next() returns a
                // request, anything the test then pushes follows that answer.
                requests_.push_back(std::move(r));
                cv_.notify_all();
            }
        }
    }
}

}  // namespace beattest
