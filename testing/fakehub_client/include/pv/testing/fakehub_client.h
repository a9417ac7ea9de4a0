// A scripted stand-in for hubd's client side: it listens where the daemon
// does (the local socket of the current cluster, or a TCP port), accepts one
// client, and for each step of its script reads one command group message,
// checks its command words, keeps the commands' bytes as received and
// answers with the step's response items, or does the step's fault instead.
// Little-endian hosts only: it reads what the client writes in its order and
// answers in the same.
#ifndef PV_TESTING_FAKEHUB_CLIENT_H
#define PV_TESTING_FAKEHUB_CLIENT_H

#include <pv/hubcp_format.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fakehub {

using Bytes = std::vector<uint8_t>;

// One argument of an answer's error part: a string when str is set.
struct ErrArg {
    bool is_string = false;
    std::string str;
    int32_t value = 0;
};

// One response item.
struct Answer {
    uint32_t cmd_index = 0;  // the command of the received message it answers
    int step = -1;           // the step whose message holds it: -1 this one
    uint32_t flags = HUBCP_RSP_FLAG_LAST;
    uint32_t errnum = 0;
    std::vector<ErrArg> args;
    // Bytes from offset 56 on; offsets in it count from the response start.
    Bytes body;
    // The data area inside the body (structured data of action answers).
    uint32_t data_offset = HUBCP_NO_OFFSET;
    uint32_t data_length = 0;
};

enum class Fault {
    none,
    close_on_receipt,    // reads the message and closes the connection
    no_answer,           // reads the message and answers nothing
    close_after_answer,  // answers (and sends its events), then closes
};

// One event notification, sent in a message of its own after the step's
// answers. It names the registration of a registration command received
// earlier: command cmd_index of the message of step `step` (-1: this step).
struct Event {
    int step = -1;
    uint32_t cmd_index = 0;
    uint32_t word = HUBCP_CMD_EVENT;
    Bytes body;  // bytes from offset 56 on (see event_body)
};

struct Step {
    Step(std::vector<uint32_t> w = {}, std::vector<Answer> a = {}, Fault f = Fault::none,
         std::vector<Event> e = {})
        : words(std::move(w)), answers(std::move(a)), fault(f), events(std::move(e)) {}
    std::vector<uint32_t> words;  // expected command words, in order
    std::vector<Answer> answers;
    Fault fault;
    std::vector<Event> events;
};

// What a step's message held.
struct Received {
    uint16_t group_flags = 0;
    std::vector<Bytes> commands;
};

class FakeHub {
  public:
    explicit FakeHub(std::vector<Step> script);
    ~FakeHub();
    // The cluster's local socket, "/var/pv/<cluster id>/soc/mc/clsrv".
    void listen_local();
    // TCP on 127.0.0.1:port.
    void listen_tcp(uint16_t port);
    // Serves one client in a thread of its own until the script ends and the
    // client closes (or the fault ends it).
    void start();
    // Waits (bounded) for the thread to finish; false on time-out.
    bool finish(int timeout_ms = 10000);
    std::vector<Received> received();
    // Every difference from the script, one line each.
    std::vector<std::string> problems();
    // The path listened on.
    const std::string &path() const { return path_; }

  private:
    void serve();
    bool read_message(int fd, Bytes *msg);
    bool send_items(int fd, const std::vector<Bytes> &items, uint32_t *seq);
    void note(const std::string &what);

    std::vector<Step> script_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::string path_;
    std::thread thread_;
    std::mutex mu_;
    std::vector<Received> received_;
    std::vector<std::string> problems_;
    bool done_ = false;
};

// The body of a session step response: security data offset and length,
// then the data itself.
Bytes session_body(const Bytes &sec_data);
// The steps of a handshake of a client with one test mechanism (code): the
// start-session answer carries the daemon's list of that one mechanism, the
// authenticate answer carries no data.
std::vector<Step> handshake(uint32_t code);
// An enumerate response's body: the key handle (20 bytes), the class name
// offset (its text appended), the handle count and the handles.
Bytes enumerate_body(const Bytes &key, const std::string &class_name,
                     const std::vector<Bytes> &handles);
// An event notification's body: flags, the resource handle (20 bytes), the
// class name (appended), the time, and no attributes.
Bytes event_body(uint32_t flags, const Bytes &handle, const std::string &class_name = "",
                 uint32_t seconds = 0, uint32_t usec = 0);
// Writes the cluster files that make "cid" the current cluster id.
void write_cluster_files(const std::string &id);
// Installs the security library's test mechanism module (from module) as
// /var/pv/mods/alpha.mpm with code and names it in both pvsec.cfg files,
// with the modes the library insists on for code it loads.
void write_test_mechanism(const std::string &module, uint32_t code);

}  // namespace fakehub

#endif
