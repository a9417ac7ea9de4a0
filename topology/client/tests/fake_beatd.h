// A scripted topology daemon in the test's own process: it serves one
// socket path, keeps the segments and semaphores with keys from that path,
// answers the configuration request, records every request byte for byte,
// and sends scripted replies and events on cue.
#ifndef FAKE_BEATD_H
#define FAKE_BEATD_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pv/beat_frames.h>

namespace beattest {

struct Request {
    uint32_t kind;
    uint32_t length;  // the header's length field
    uint32_t pid;
    std::string data;  // everything after the 76-byte header
    std::string raw;   // the whole packet without its length word
};

struct Config {
    int16_t local = 1;
    uint32_t max_nodes = 4;
    uint32_t adapters_per_node = 1;
    std::vector<beat_adapter> adapters;
    std::vector<beat_network> networks;
};

// One adapter per node (adapter = node), address 127.0.0.<node>, network 0.
Config loopback_config(int16_t local, const std::vector<int> &nodes);

// A reply or event: the head and a message.
std::string packet(const beat_packet_head &head, const std::string &message);
std::string config_message(const Config &c);

class FakeBeatd {
  public:
    FakeBeatd(std::string path, Config config, uint32_t route_entries);
    ~FakeBeatd();
    FakeBeatd(const FakeBeatd &) = delete;
    FakeBeatd &operator=(const FakeBeatd &) = delete;

    const std::string &path() const { return path_; }
    // Routes: written under the writer's side of the semaphores.
    void set_route(int node, const std::vector<uint32_t> &addresses, bool daemon_routing = false);
    void set_route_sequence(int node, uint32_t sequence);
    void bump_sequence();
    uint32_t sequence() const;
    int semaphores() const { return sem_; }
    uint8_t *security() { return security_; }

    // The answer to every later request of `kind` (replacing the built-in
    // one for the configuration).
    void reply(uint32_t kind, const std::string &pkt);
    // Sends a packet (framed) to the connected client now.
    void push(const std::string &pkt);
    // Sends raw bytes to the connected client.
    void push_raw(const std::string &bytes);
    // The next request of `kind` that arrived, waiting at most `limit`.
    std::optional<Request> next(uint32_t kind, std::chrono::milliseconds limit);
    std::vector<Request> requests();
    void close_client();

  private:
    void run();

    std::string path_;
    Config config_;
    int listen_ = -1;
    int client_ = -1;
    int wake_[2] = {-1, -1};
    int shm_[3] = {-1, -1, -1};
    int sem_ = -1;
    beat_client_segment *client_seg_ = nullptr;
    beat_route_entry *routes_ = nullptr;
    uint8_t *security_ = nullptr;
    uint32_t entries_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Request> requests_;
    std::map<uint32_t, std::string> replies_;
    std::string out_;
    bool drop_client_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace beattest

#endif
