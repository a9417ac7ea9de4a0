// A scripted fake hubd for the manager protocol: it listens on "rmsrv" for a
// manager's announcement, connects back to the manager's socket, identifies
// itself, hands over a shared memory segment it created, sends command
// groups and notifications as bytes and reads what the manager sends, every
// wait with a deadline. Runs on the system's paths inside the sandbox.
#ifndef PV_TESTING_FAKEHUB_RM_H
#define PV_TESTING_FAKEHUB_RM_H

#include <pv/testing/rm_wire.h>

#include <cstdint>
#include <deque>
#include <string>

namespace fakehub {

using hubwire::Buffer;

class FakeHubRM {
  public:
    explicit FakeHubRM(std::string cluster_id = "XK");
    ~FakeHubRM();
    FakeHubRM(const FakeHubRM &) = delete;
    FakeHubRM &operator=(const FakeHubRM &) = delete;

    // Listens on "/var/pv/<id>/soc/mc/rmsrv" (its directories made).
    bool listen();
    // Accepts one announcement on rmsrv and reads its whole message.
    bool read_announcement(Buffer *message, int ms = 5000);
    // "/var/pv/<id>/soc/mc/RM<name>.<slot>".
    std::string manager_path(const std::string &name, int slot) const;
    // Connects the session to the manager's socket.
    bool connect(const std::string &name, int slot = 0);
    // Another connection to the manager's socket (-1 on failure); the
    // caller owns it.
    int connect_other(const std::string &name, int slot = 0);
    // Sends 0x1001 with client id 1 and reads the 0x2002 answer.
    bool identify(int32_t *segment_id);
    // Creates a segment of pages pages (hubd's header page included) and
    // sends its id in 0x1002; -1 on failure.
    int create_segment(uint32_t pages);
    uint8_t *segment() const { return segment_; }

    bool send(const Buffer &message);
    // The next packet the manager sent, in order, across messages.
    bool next_packet(Buffer *packet, int ms = 5000);
    // The next response packet (notifications on the way are kept in
    // notifications()).
    bool next_response(Buffer *packet, int ms = 5000);
    // The next notification packet of the code (other packets on the way
    // are dropped).
    bool next_notification(uint16_t code, Buffer *packet, int ms = 5000);
    // Whether the manager closed the session within the deadline.
    bool sees_eof(int ms = 5000);
    // Whether nothing arrives within ms.
    bool quiet_for(int ms);
    void close();
    int fd() const { return fd_; }
    uint32_t messages_read() const { return messages_; }

    // Reads one whole message from fd with a deadline.
    static bool read_message(int fd, Buffer *out, int ms);

  private:
    std::string id_;
    int listen_fd_ = -1;
    int fd_ = -1;
    int shm_id_ = -1;
    uint8_t *segment_ = nullptr;
    std::deque<Buffer> pending_;
    uint32_t messages_ = 0;
};

// The fields of a response packet.
struct Response {
    uint16_t code;
    uint16_t flags;
    uint32_t group_id;
    uint32_t cmd_index;
    rmi_target_t target;
    Buffer bytes;
};
Response response(const Buffer &packet);
// The error id of the error record at offset off of a packet (0 when the
// offset is RMI_NO_OFFSET or outside it).
uint32_t error_id_at(const Buffer &packet, uint32_t off);

}  // namespace fakehub

#endif
