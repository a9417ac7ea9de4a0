// A test client of hubd that speaks the client wire format directly: it
// builds command messages byte by byte (so a test can break any field),
// connects to the daemon's local socket or TCP port, sends, and reads whole
// response messages with a bounded wait or without waiting (for tests that
// drive the daemon's loop in the same thread). Little-endian hosts; it
// writes in its own order and reads the daemon's.
#ifndef PV_TESTING_HUBCLIENT_H
#define PV_TESTING_HUBCLIENT_H

#include <pv/hubcp_format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hubclient {

using Bytes = std::vector<uint8_t>;

void put32(Bytes &b, size_t at, uint32_t v);
uint32_t get32(const Bytes &b, size_t at);

// The locale block of a session: every category named locale, radix ".".
Bytes locale_block(const std::string &locale = "C");

struct StartSession {
    uint32_t token = 1;
    std::string locale = "C";
    std::optional<Bytes> mechs;  // a mechanism list; none: the offset -1
    int64_t pid = 4242;
    int64_t start_sec = 1700000000;
    uint32_t start_usec = 7;
    std::string program = "hubclient";
    uint32_t group_mask = 0xFFFF, group_shift = 16, member_mask = 0xFFFF, member_shift = 0;
    uint32_t options = 0;
};
// One command: the start session, its locale block, list and name.
Bytes start_session_cmd(const StartSession &s);
// One authenticate command; no credentials: the offset -1.
Bytes authenticate_cmd(uint32_t token, const std::optional<Bytes> &creds);
// Any other command: the 32-byte prefix with word and token, then body,
// padded to 8.
Bytes plain_cmd(uint32_t word, uint32_t token, const Bytes &body = {});
// A command group message of these commands.
Bytes message(const std::vector<Bytes> &commands, uint16_t group_flags = HUBCP_GRP_FLAG_ORDERED);
// A mechanism list [0x81, 1, codes big-endian].
Bytes mech_list(const std::vector<uint32_t> &codes);

// A response message as received.
struct Reply {
    Bytes raw;
    hubcp_msg_hdr_t header{};
    std::vector<Bytes> responses;  // each response's bytes
};
// The message split into its responses; "" or what is wrong with it.
std::string parse(const Bytes &raw, Reply *out);

// What a session answer (start session or authenticate) carries.
struct SessionAnswer {
    uint32_t word = 0, token = 0, flags = 0, error = 0;
    Bytes sec;                      // the security buffer; empty when none
    bool has_sec = false;           // its offset is not -1
    std::string message;            // the error detail's text, empty when none
    std::vector<std::string> args;  // strings as they are, integers in decimal
};
std::string session_answer(const Bytes &response, SessionAnswer *out);

class Connection {
  public:
    Connection() = default;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    Connection(Connection &&other) noexcept;
    Connection &operator=(Connection &&other) noexcept;
    ~Connection();

    // "" or why it failed.
    std::string connect_local(const std::string &path);
    std::string connect_tcp(uint16_t port);
    int fd() const { return fd_; }
    void close();

    // Writes every byte (the socket may be non-blocking: waits at most
    // timeout_ms for room); "" or why not.
    std::string send(const Bytes &bytes, int timeout_ms = 5000);
    // One whole message, without waiting: true when one is complete; false
    // when more must come, or when the peer closed (then closed() is true).
    bool try_read(Bytes *message);
    // A whole message within timeout_ms: "" or what was awaited.
    std::string read(Bytes *message, int timeout_ms = 10000);
    // The daemon closed the connection within timeout_ms (everything it
    // sent before is read and kept in drained()).
    bool wait_closed(int timeout_ms = 10000);
    bool closed() const { return eof_; }
    const std::vector<Bytes> &drained() const { return drained_; }

  private:
    int fd_ = -1;
    bool eof_ = false;
    Bytes partial_;
    std::vector<Bytes> drained_;
};

}  // namespace hubclient

#endif
