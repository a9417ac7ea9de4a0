// The group protocol machine. Every daemon of the cluster feeds the same
// events in the same (agreed) order into its own machine, so all machines
// hold the same groups and decide the same outcomes; each daemon then sends
// only the notifications addressed to its own node's clients.
#ifndef PV_GSD_MACHINE_H
#define PV_GSD_MACHINE_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "decode.h"

namespace pv::gsd {

// A client connection anywhere in the cluster: its node, the number its
// daemon gave it, and that daemon's pid (a restarted daemon numbers its
// clients anew while its old instance may still be leaving).
struct Conn {
    uint16_t node = 0;
    uint32_t id = 0;
    uint32_t pid = 0;
    auto operator<=>(const Conn &) const = default;
};

// A notification frame (header and body) for one client.
struct Output {
    Conn to;
    std::vector<uint8_t> frame;
};

// A time limit the daemon must arm: when it expires, it puts a time-out
// event for (group, seq, phase) into the ordered stream.
struct Timer {
    std::string group;
    uint32_t seq = 0;
    uint16_t phase = 0;
    uint16_t seconds = 0;
};

class Machine {
  public:
    // A decoded request from a client (registration is handled locally).
    void request(Conn from, const Request &r);
    // The client's connection closed: failure leave of its memberships.
    void client_gone(Conn c);
    // A whole node left the membership.
    void node_down(uint16_t node);
    // One daemon instance of a node left (its node may have a new one).
    void daemon_down(uint16_t node, uint32_t pid);
    // The time limit of a protocol phase expired on some daemon.
    void timeout(const std::string &group, uint32_t seq, uint16_t phase);
    // A ping went unanswered (responded false) or was answered again.
    void responsiveness(Conn c, bool responded);

    std::vector<Output> take_outputs();
    std::vector<Timer> take_timers();

    // The whole state, for a daemon that joins the cluster.
    std::string snapshot() const;
    bool load(const std::string &snap);
    void clear();

    // For tests and the debug dump.
    struct Member {
        uint32_t provider;
        Conn conn;
        int32_t token;
        uint16_t client_version;
    };
    std::vector<uint32_t> providers(const std::string &group) const;
    std::string state(const std::string &group) const;
    bool exists(const std::string &group) const { return groups_.count(group) != 0; }

  private:
    struct Subscriber {
        Conn conn;
        int32_t token;
        uint32_t ctrl;
    };
    struct Proto {
        uint32_t type = 0;
        uint32_t proposer = 0;
        Conn from;  // requesting connection (for delayed errors)
        int32_t from_token = -1;
        std::vector<Member> joining;        // join
        std::vector<uint32_t> changing;     // leaving, failing or expelled providers
        std::vector<uint32_t> leave_codes;  // pairs (reason, code) per changing provider
        std::vector<uint32_t>
            unaware;  // failure leave: joiners whose approval never listed the failed
        uint32_t num_phases = 1;
        uint16_t time_limit = 0;
        uint16_t phase = 1;
        std::optional<std::string> proposed_state;
        std::optional<std::string> message;
        std::optional<ygs_gattr> new_attrs;
        std::map<uint32_t, uint32_t> votes;     // provider -> vote of this phase
        std::map<uint32_t, uint32_t> defaults;  // provider -> default vote given
        uint32_t summary = 0;
        bool hidden = false;  // goodbye: the leaver sees nothing
    };
    struct Group {
        std::string name;
        ygs_gattr attrs{};
        std::vector<Member> members;
        std::string state;
        ygs_protocol_token token{};
        std::optional<Proto> proto;
        std::deque<Proto> queue;
        std::vector<Subscriber> subscribers;
        std::vector<uint32_t> unresponsive;
    };

    void dispatch(Conn from, const Request &r);
    void sweep();
    void join(Conn from, const Request &r);
    void proposal(Conn from, const Request &r);
    void vote(Conn from, const Request &r);
    void subscribe(Conn from, const Request &r);
    void unsubscribe(Conn from, const Request &r);
    void fail_where(const std::function<bool(Conn)> &gone, uint32_t reason);
    void failure_leave(Group &g, const std::vector<uint32_t> &failed, uint32_t reason);
    void delayed_error(Conn to, const Request &r, uint32_t protocol, uint32_t rc);
    void start_next(Group &g);
    void start(Group &g, Proto p);
    void send_phase(Group &g);
    void evaluate(Group &g, bool timed_out);
    void finish(Group &g, bool approved);
    void notify_subscribers(Group &g, uint32_t changes, const std::vector<uint32_t> &joined,
                            const std::vector<uint32_t> &left);
    std::vector<uint32_t> voters(const Group &g) const;
    std::vector<Member> audience(const Group &g) const;
    std::vector<uint8_t> proposal_frame(const Group &g, uint16_t ntype, const Member &to,
                                        bool approved_view) const;
    void send(Conn to, uint16_t type, const std::vector<uint8_t> &body);
    Member *find_member(Group &g, Conn c, int32_t token);
    Group *group_of(Conn c, int32_t token);

    std::map<std::string, Group> groups_;
    std::vector<Output> out_;
    std::vector<Timer> timers_;
};

}  // namespace pv::gsd

#endif
