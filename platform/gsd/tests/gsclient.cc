// gsclient: a scripted group services client for the tests. It speaks the
// frames directly (the client library is not used), takes one command per
// line on standard input and prints every notification as one line.
//
//   gsclient [SOCKET]   (default: the cluster layout's daemon socket)
//
// Commands:
//   join TOKEN GROUP INSTANCE PHASES TIME_LIMIT DEFAULT_VOTE
//   state TOKEN PHASES TEXT       message TOKEN PHASES TEXT
//   leave TOKEN PHASES            goodbye TOKEN
//   vote TOKEN VOTE DEFAULT [STATE]
//   autovote TOKEN VOTE           (vote VOTE on every proposal of TOKEN)
//   subscribe TOKEN GROUP CTRL    noping (stop answering pings)
//   raw TYPE HEXBODY              quit        die (killed by SIGKILL)
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <pv/cu.h>
#include <pv/ygs_frames.h>

namespace {

int g_fd = -1;
bool g_ping = true;
// Protocol tokens by provider token. A running proposal updates g_transient alone, while an
// approval or rejection updates both. Votes quote the transient token and new requests the current
// one, so mixing them up would name the wrong protocol.
std::map<int, ygs_protocol_token> g_current, g_transient;
// For g_autovote the presence of a key is what counts: notification looks it up with count, so a
// stored vote value of 0 still votes.
std::map<int, uint32_t> g_provider, g_autovote;

// Copies the object's memory as it stands, in host byte order and with padding, so T has to be
// trivially copyable and laid out like the frame.
template <typename T>
std::string bytes(const T &v) {
    return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}

// Header and body go out in one write, and a short write counts as a failure. The length field has
// 16 bits and leaves out the 4-byte header, so a body must stay below 65536 bytes.
void send_frame(uint16_t type, const std::string &body) {
    ygs_msg_hdr h{type, static_cast<uint16_t>(body.size())};
    std::string f = bytes(h) + body;
    if (write(g_fd, f.data(), f.size()) != static_cast<ssize_t>(f.size())) {
        std::printf("write-failed\n");
        std::fflush(stdout);
    }
}

// Prints each id as high half, dot, low half: 0x00040001 becomes "4.1". An empty list prints "-"
// so the output keeps a word there. The caller must have checked that 4 * count bytes are
// readable.
std::string ids(const uint8_t *p, uint32_t count) {
    std::string s;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t id;
        // The ids sit at arbitrary offsets inside a received frame, so they are copied out and not
        // read through a cast pointer.
        std::memcpy(&id, p + 4 * i, 4);
        s += (i ? "," : "") + std::to_string(id >> 16) + "." + std::to_string(id & 0xffff);
    }
    return s.empty() ? "-" : s;
}

// Builds the head that state, message and leave requests share. It quotes the token of the last
// finished protocol, which fields stored; for a token never seen, the map supplies a zeroed one.
std::string fixed(int token, uint32_t phases, uint16_t limit) {
    ygs_fixed_part f{};
    f.provider_token = token;
    f.token = g_current[token];
    f.provider = g_provider[token];
    f.num_phases = phases;
    f.time_limit = limit;
    return bytes(f);
}

// After the head come a state length, the state bytes and a message length that stays zero. A null
// state and an empty one give the same frame, ending in two zero words.
void vote(int token, uint32_t v, uint32_t dflt, const std::string *state) {
    ygs_vote_head h{};
    h.provider_token = token;
    // The transient token names the proposal now under way, which is the one a vote has to answer.
    h.token = g_transient[token];
    h.provider = g_provider[token];
    h.vote_value = v;
    h.default_vote_value = dflt;
    std::string body = bytes(h);
    int32_t n = state ? static_cast<int32_t>(state->size()) : 0;
    body += bytes(n);
    if (state) body += *state;
    int32_t zero = 0;
    body += bytes(zero);
    send_frame(YGS_VOTE_MSG, body);
}

// Walks the fields of a proposal or subscription and prints the ones the
// tests look at.
std::string fields(const uint8_t *p, std::size_t n, int token, bool outcome) {
    std::string out;
    std::size_t pos = 0;
    // pos never passes n, so the unsigned subtraction cannot wrap; fewer than 8 bytes left cannot
    // hold another id and length.
    while (n - pos >= 8) {
        uint32_t id, len;
        std::memcpy(&id, p + pos, 4);
        std::memcpy(&len, p + pos + 4, 4);
        pos += 8;
        // A field that claims more than remains ends the walk; what was gathered so far is still
        // returned.
        if (len > n - pos) break;
        const uint8_t *c = p + pos;
        uint32_t w = 0;
        // A field shorter than a word leaves w at zero.
        if (len >= 4) std::memcpy(&w, c, 4);
        switch (id) {
            case YGS_PROTOCOL_TOKEN_FIELD: {
                ygs_protocol_token t;
                std::memcpy(&t, c, sizeof t);
                (outcome ? g_current : g_transient)[token] = t;
                // Once a protocol has ended, its token becomes the base for both requests and
                // votes until the next proposal arrives.
                if (outcome) g_transient[token] = t;
                out += " seq=" + std::to_string(t.sequence_number);
                break;
            }
            case YGS_PHASE_INFO_FIELD:
                // The phase number is the high half of the word: 0x00020000 prints as phase 2.
                out += " phase=" + std::to_string(w >> 16);
                break;
            case YGS_CURRENT_PROVIDERS_FIELD:
                // Dividing the space instead of multiplying the count keeps a huge count from
                // wrapping round. A 12-byte field holds (12 - 4) / 4 = 2 ids, so a count of 3 is
                // left out.
                if (len >= 4 && (len - 4) / 4 >= w) out += " providers=" + ids(c + 4, w);
                break;
            case YGS_CHANGING_PROVIDERS_FIELD:
                if (len >= 4 && (len - 4) / 4 >= w) out += " changing=" + ids(c + 4, w);
                break;
            case YGS_LEAVE_INFO_FIELD:
                // Twelve bytes are the count and one two-word entry; only the first entry's reason
                // is printed.
                if (len >= 12) {
                    uint32_t reason;
                    std::memcpy(&reason, c + 4, 4);
                    out += " leave=" + std::to_string(reason);
                }
                break;
            case YGS_CURRENT_GROUP_STATE_FIELD:
            case YGS_PROPOSED_GROUP_STATE_FIELD:
            case YGS_PROVIDER_MESSAGE_FIELD:
                // w is the text length here and the field may be longer than the text, so only w
                // bytes are taken; an empty text prints as "-".
                if (len >= 4 && w <= len - 4)
                    out += std::string(id == YGS_CURRENT_GROUP_STATE_FIELD    ? " state="
                                       : id == YGS_PROPOSED_GROUP_STATE_FIELD ? " proposed="
                                                                              : " message=") +
                           (w ? std::string(reinterpret_cast<const char *>(c + 4), w) : "-");
                break;
            default:
                break;
        }
        // Advancing by the stated length, whatever the id, is what lets unknown fields be skipped.
        pos += len;
    }
    return out;
}

void notification(uint16_t type, const uint8_t *b, std::size_t n) {
    uint32_t w[4] = {};
    // A body shorter than four words leaves the rest of w zero.
    std::memcpy(w, b, std::min<std::size_t>(n, sizeof w));
    int token = static_cast<int>(w[1]);
    switch (type) {
        case YGS_N_NODE_NUMBER: {
            ygs_node_number_body nb{};
            // Copying the smaller of the two sizes accepts a body shorter or longer than the
            // struct; absent bytes stay zero.
            std::memcpy(&nb, b, std::min(n, sizeof nb));
            std::printf("node %d\n", nb.node_number);
            break;
        }
        case YGS_N_ADAPTER_INFO: {
            ygs_adapter_info_head h{};
            std::memcpy(&h, b, std::min(n, sizeof h));
            std::printf("adapters %d\n", h.number_of_entries);
            break;
        }
        case YGS_N_RESPONSIVENESS: {
            ygs_ping_body p{};
            std::memcpy(&p, b, std::min(n, sizeof p));
            std::printf("ping\n");
            // The ping line is printed either way, so a test can see that a ping came and went
            // unanswered.
            if (g_ping) {
                ygs_responsiveness_body r{1, p.token};
                send_frame(YGS_RESPONSIVENESS_MSG, bytes(r));
            }
            break;
        }
        case YGS_N_DELAYED_ERROR:
            std::printf("delayed tok=%d proto=%u rc=%u\n", token, w[2], w[3]);
            break;
        case YGS_N_N_PHASE:
        case YGS_N_APPROVED:
        case YGS_N_REJECTED: {
            if (n < sizeof(ygs_proposal_head)) break;
            ygs_proposal_head h;
            std::memcpy(&h, b, sizeof h);
            // Runs before any automatic vote, because it stores the token that vote will quote.
            // Anything but an N-phase notification is an outcome and settles the token.
            std::string f = fields(b + sizeof h, n - sizeof h, token, type != YGS_N_N_PHASE);
            const char *name = type == YGS_N_N_PHASE    ? "nphase"
                               : type == YGS_N_APPROVED ? "approved"
                                                        : "rejected";
            std::printf("%s tok=%d proto=%u summary=%u%s\n", name, token, h.protocol_type,
                        h.summary_code, f.c_str());
            // Applies to every phase: if the vote is one that asks for a further phase, the next
            // proposal is answered in the same way.
            if (type == YGS_N_N_PHASE && g_autovote.count(token))
                vote(token, g_autovote[token], 0, nullptr);
            break;
        }
        case YGS_N_ANNOUNCEMENT:
            // The head is four words with the count in the last. The count is checked against the
            // remaining bytes before ids reads them.
            if (n >= 16 && (n - 16) / 4 >= w[3])
                std::printf("announce tok=%d summary=%u providers=%s\n", token, w[2],
                            ids(b + 16, w[3]).c_str());
            break;
        case YGS_N_SUBSCRIPTION:
            std::printf("sub tok=%d type=%u%s\n", token, w[2],
                        fields(b + 12, n - 12, token, false).c_str());
            break;
        default:
            std::printf("other type=%u\n", type);
            break;
    }
    // Standard output to a pipe is fully buffered, so without the flush the test would wait for a
    // line still held here.
    std::fflush(stdout);
}

// Words are split on white space, so a group name or state text cannot contain blanks. An empty
// line or an unknown command does nothing.
void command(const std::string &line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "join") {
        int token, instance, phases, limit, dflt;
        std::string group;
        in >> token >> group >> instance >> phases >> limit >> dflt;
        ygs_join_body j{};
        j.provider_token = token;
        j.gattr.ygs_version = 1;
        j.gattr.length = sizeof j.gattr;
        j.gattr.supp_version = 8;
        j.gattr.num_phases = static_cast<uint16_t>(phases);
        j.gattr.default_vote = static_cast<uint16_t>(dflt);
        j.gattr.time_limit = static_cast<uint16_t>(limit);
        // strncpy fills the rest of the field with zeros; a name as long as the field is sent
        // without a terminator.
        std::strncpy(j.gattr.group_name, group.c_str(), sizeof j.gattr.group_name);
        j.provider_instance = static_cast<int16_t>(instance);
        std::strncpy(j.provider_name, "gsclient", sizeof j.provider_name);
        send_frame(YGS_JOIN_MSG, bytes(j));
    } else if (cmd == "state" || cmd == "message") {
        int token, phases;
        std::string text;
        in >> token >> phases >> text;
        int32_t len = static_cast<int32_t>(text.size());
        std::string body = fixed(token, phases, 0) + bytes(len) + text;
        // A state change carries one more zero word after the text, which a provider message does
        // not have.
        if (cmd == "state") body += std::string(4, '\0');
        send_frame(cmd == "state" ? YGS_CHANGE_STATE_MSG : YGS_PROVIDER_MSG_MSG, body);
    } else if (cmd == "leave") {
        int token, phases;
        in >> token >> phases;
        uint32_t code = 7;
        send_frame(YGS_LEAVE_MSG, fixed(token, phases, 0) + bytes(code));
    } else if (cmd == "goodbye") {
        // The token's four bytes are the entire body, hence the fixed-width type.
        int32_t token;
        in >> token;
        send_frame(YGS_GOODBYE_MSG, bytes(token));
    } else if (cmd == "vote") {
        int token;
        uint32_t v, d;
        std::string state;
        in >> token >> v >> d;
        // The state is optional; a missing word sends a null state rather than stopping the
        // command.
        bool has = static_cast<bool>(in >> state);
        vote(token, v, d, has ? &state : nullptr);
    } else if (cmd == "autovote") {
        int token;
        uint32_t v;
        in >> token >> v;
        g_autovote[token] = v;
    } else if (cmd == "subscribe") {
        ygs_subscribe_body s{};
        std::string group;
        in >> s.subscriber_token >> group >> s.subscription_ctrl;
        std::strncpy(s.group_name, group.c_str(), sizeof s.group_name);
        send_frame(YGS_SUBSCRIBE_MSG, bytes(s));
    } else if (cmd == "noping") {
        g_ping = false;
    } else if (cmd == "raw") {
        unsigned type;
        std::string hex, body;
        in >> type >> hex;
        // Two digits make one byte, and an odd last digit is dropped: "abc" sends the single byte
        // 0xab.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            body += static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
        send_frame(static_cast<uint16_t>(type), body);
    } else if (cmd == "quit") {
        // No goodbye frame is sent; the daemon sees only the connection close.
        std::exit(0);
    } else if (cmd == "die") {
        raise(SIGKILL);  // a member's process killed: no goodbye, no close
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::string path;
    if (argc > 1) {
        path = argv[1];
    } else {
        cu_cluster_info_t info;
        if (cu_get_cluster_info_1(&info) != 0) {
            std::printf("no-cluster\n");
            return 1;
        }
        path = std::string("/var/pv/") + info.cu_cluster_name + "/soc/pvzogs/pvzogsdsocket";
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    // The daemon refuses connections until it holds the cluster's state;
    // bounded retries, like the library's YGSD_CONNECT_TRIES.
    for (int i = 0;; ++i) {
        // Each attempt gets a new socket, because POSIX leaves a socket's state unspecified after
        // a failed connect.
        g_fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(g_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) break;
        close(g_fd);
        // Gives up on the 201st failure, after 200 sleeps of 50 ms, about ten seconds.
        if (i == 200) {
            std::printf("connect-failed\n");
            return 1;
        }
        usleep(50000);
    }
    // One number sets both the ping interval and the time allowed for an answer: "1" means a ping
    // each second, answered within one. "0" or no variable sends type 0.
    std::string resp_interval = std::getenv("GSCLIENT_PING") ? std::getenv("GSCLIENT_PING") : "0";
    ygs_init_body init{};
    init.pid = getpid();
    init.resp.type = resp_interval == "0" ? 0 : 1;
    init.resp.interval = static_cast<uint32_t>(std::atoi(resp_interval.c_str()));
    init.resp.response_time_limit = static_cast<uint16_t>(init.resp.interval);
    init.supp_version = 8;
    init.supp_euid = geteuid();
    init.supp_egid = getegid();
    // Has to match the "/" appended after the struct below.
    init.supp_cwd_len = 1;
    init.sock_ctrl = 2;
    // Must be the first frame on the connection; the daemon closes one that opens with another
    // request.
    send_frame(YGS_INIT_MSG, bytes(init) + "/");

    std::string in, sock;
    for (;;) {
        pollfd fds[2] = {{0, POLLIN, 0}, {g_fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents) {
            char buf[4096];
            ssize_t n = read(0, buf, sizeof buf);
            // The end of standard input ends the client too, which closes its socket.
            if (n <= 0) return 0;
            in.append(buf, static_cast<std::size_t>(n));
            std::size_t nl;
            // One read may bring several commands or part of one; an unfinished line waits in the
            // buffer for the next read.
            while ((nl = in.find('\n')) != std::string::npos) {
                command(in.substr(0, nl));
                in.erase(0, nl + 1);
            }
        }
        if (fds[1].revents) {
            char buf[65536];
            ssize_t n = read(g_fd, buf, sizeof buf);
            if (n <= 0) {
                std::printf("closed\n");
                std::fflush(stdout);
                return 0;
            }
            sock.append(buf, static_cast<std::size_t>(n));
            // The socket is a byte stream, so frames may arrive joined or split. With a header
            // length of 8, nothing is handled until 12 bytes are here.
            while (sock.size() >= 4) {
                ygs_msg_hdr h;
                std::memcpy(&h, sock.data(), 4);
                if (sock.size() < 4u + h.length) break;
                notification(h.type, reinterpret_cast<const uint8_t *>(sock.data()) + 4, h.length);
                // The frame is removed only after it was handled, because notification reads
                // straight from this buffer.
                sock.erase(0, 4u + h.length);
            }
        }
    }
}
