#include "pv/testing/hubclient.h"

#include <arpa/inet.h>
#include <langinfo.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <pv/cu.h>
#include <pv/pmsg.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstring>

namespace hubclient {

namespace {

using Clock = std::chrono::steady_clock;

void pad8(Bytes &b) { b.resize((b.size() + 7) & ~size_t{7}, 0); }

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

void put32(Bytes &b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4, 0);
    std::memcpy(b.data() + at, &v, 4);
}

uint32_t get32(const Bytes &b, size_t at) {
    uint32_t v = 0;
    if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
    return v;
}

Bytes locale_block(const std::string &locale) {
    int cats[] = {LC_COLLATE, LC_CTYPE, LC_MESSAGES, LC_MONETARY, LC_NUMERIC, LC_TIME};
    char *names[6];
    for (auto &n : names) n = const_cast<char *>(locale.c_str());
    int items[] = {RADIXCHAR};
    char *values[] = {const_cast<char *>(".")};
    int nc = 6, ni = 1;
    pv_pmsg_len_t size = 0;
    if (pv_pmsg_size_protocol_locale_info_1(&nc, cats, names, &ni, items, values, &size) != 0)
        return {};
    Bytes b(size, 0);
    nc = 6;
    ni = 1;
    if (pv_pmsg_build_protocol_locale_info_1(&nc, cats, names, &ni, items, values,
                                             reinterpret_cast<pv_pmsg_locale_info_t *>(b.data()),
                                             size) != 0)
        return {};
    return b;
}

Bytes start_session_cmd(const StartSession &s) {
    Bytes b(sizeof(hubcp_start_session_cmd_t), 0);
    hubcp_start_session_cmd_t c{};
    c.hubcp_hdr.hubcp_cmd_word = HUBCP_CMD_START_SESSION;
    c.hubcp_hdr.hubcp_cmd_id = s.token;
    c.hubcp_hdr.hubcp_reg_id = HUBCP_NO_ID;
    c.hubcp_hdr.hubcp_data_offset = HUBCP_NO_OFFSET;
    Bytes locale = locale_block(s.locale);
    c.hubcp_locale_offset = static_cast<uint32_t>(b.size());
    c.hubcp_locale_length = static_cast<uint32_t>(locale.size());
    b.insert(b.end(), locale.begin(), locale.end());
    if (s.mechs) {
        c.hubcp_mechs_offset = static_cast<uint32_t>(b.size());
        c.hubcp_mechs_length = static_cast<uint32_t>(s.mechs->size());
        b.insert(b.end(), s.mechs->begin(), s.mechs->end());
    } else {
        c.hubcp_mechs_offset = HUBCP_NO_OFFSET;
        c.hubcp_mechs_length = 0;
    }
    c.hubcp_pid = s.pid;
    c.hubcp_start_sec = s.start_sec;
    c.hubcp_start_usec = s.start_usec;
    c.hubcp_prog_name_offset = static_cast<uint32_t>(b.size());
    b.insert(b.end(), s.program.begin(), s.program.end());
    b.push_back(0);
    c.hubcp_group_id_mask = s.group_mask;
    c.hubcp_group_id_shift = s.group_shift;
    c.hubcp_member_id_mask = s.member_mask;
    c.hubcp_member_id_shift = s.member_shift;
    c.hubcp_session_opts = s.options;
    pad8(b);
    c.hubcp_hdr.hubcp_cmd_length = static_cast<uint32_t>(b.size());
    std::memcpy(b.data(), &c, sizeof c);
    return b;
}

Bytes authenticate_cmd(uint32_t token, const std::optional<Bytes> &creds) {
    hubcp_authenticate_cmd_t c{};
    c.hubcp_hdr.hubcp_cmd_word = HUBCP_CMD_AUTHENTICATE;
    c.hubcp_hdr.hubcp_cmd_id = token;
    c.hubcp_hdr.hubcp_reg_id = HUBCP_NO_ID;
    c.hubcp_hdr.hubcp_data_offset = HUBCP_NO_OFFSET;
    Bytes b(sizeof c, 0);
    if (creds) {
        c.hubcp_creds_offset = sizeof c;
        c.hubcp_creds_length = static_cast<uint32_t>(creds->size());
        b.insert(b.end(), creds->begin(), creds->end());
    } else {
        c.hubcp_creds_offset = HUBCP_NO_OFFSET;
    }
    pad8(b);
    c.hubcp_hdr.hubcp_cmd_length = static_cast<uint32_t>(b.size());
    std::memcpy(b.data(), &c, sizeof c);
    return b;
}

Bytes plain_cmd(uint32_t word, uint32_t token, const Bytes &body) {
    hubcp_cmd_hdr_t h{};
    h.hubcp_cmd_word = word;
    h.hubcp_cmd_id = token;
    h.hubcp_reg_id = HUBCP_NO_ID;
    h.hubcp_data_offset = HUBCP_NO_OFFSET;
    Bytes b(sizeof h, 0);
    b.insert(b.end(), body.begin(), body.end());
    pad8(b);
    h.hubcp_cmd_length = static_cast<uint32_t>(b.size());
    std::memcpy(b.data(), &h, sizeof h);
    return b;
}

Bytes message(const std::vector<Bytes> &commands, uint16_t group_flags) {
    uint32_t n = static_cast<uint32_t>(commands.size());
    uint32_t header = HUBCP_HDR_LEN(n);
    Bytes b(header, 0);
    hubcp_msg_hdr_t h{};
    h.hubcp_version = HUBCP_VERSION;
    h.hubcp_byte_order = HUBCP_BYTE_ORDER_LITTLE;
    h.hubcp_proto_type = HUBCP_PROTO_TYPE;
    h.hubcp_magic = HUBCP_MAGIC;
    h.hubcp_kind = HUBCP_KIND_COMMANDS;
    h.hubcp_group_flags = group_flags;
    h.hubcp_sequence = 1;
    h.hubcp_hdr_length = header;
    h.hubcp_item_count = n;
    for (uint32_t i = 0; i < n; ++i) {
        put32(b, sizeof h + 4 * i, static_cast<uint32_t>(b.size()));
        b.insert(b.end(), commands[i].begin(), commands[i].end());
    }
    h.hubcp_length = static_cast<uint32_t>(b.size());
    std::memcpy(b.data(), &h, sizeof h);
    return b;
}

Bytes mech_list(const std::vector<uint32_t> &codes) {
    Bytes b{0x81, 1};
    for (uint32_t c : codes) {
        uint32_t be = htonl(c);
        auto *p = reinterpret_cast<const uint8_t *>(&be);
        b.insert(b.end(), p, p + 4);
    }
    return b;
}

std::string parse(const Bytes &raw, Reply *out) {
    *out = Reply{};
    out->raw = raw;
    if (raw.size() < sizeof(hubcp_msg_hdr_t)) return "shorter than a message header";
    std::memcpy(&out->header, raw.data(), sizeof out->header);
    const hubcp_msg_hdr_t &h = out->header;
    if (h.hubcp_length != raw.size()) return "length word is not the message's length";
    if (h.hubcp_version != HUBCP_VERSION || h.hubcp_magic != HUBCP_MAGIC ||
        h.hubcp_kind != HUBCP_KIND_RESPONSES || h.hubcp_byte_order != HUBCP_BYTE_ORDER_LITTLE)
        return "not a little-endian response message";
    if (h.hubcp_hdr_length != HUBCP_HDR_LEN(h.hubcp_item_count)) return "wrong header length";
    for (uint32_t i = 0; i < h.hubcp_item_count; ++i) {
        uint32_t at = get32(raw, sizeof h + 4 * i);
        uint32_t len = get32(raw, at);
        if (at % 8 != 0 || len < HUBCP_MIN_RSP_LEN || at + uint64_t{len} > raw.size())
            return "response " + std::to_string(i) + " outside the message";
        out->responses.emplace_back(raw.begin() + at, raw.begin() + at + len);
    }
    return "";
}

std::string session_answer(const Bytes &r, SessionAnswer *out) {
    *out = SessionAnswer{};
    if (r.size() < sizeof(hubcp_session_rsp_t)) return "shorter than a session answer";
    hubcp_session_rsp_t s;
    std::memcpy(&s, r.data(), sizeof s);
    out->word = s.hubcp_hdr.hubcp_rsp_word;
    out->token = s.hubcp_hdr.hubcp_cmd_id;
    out->flags = s.hubcp_hdr.hubcp_rsp_flags;
    out->error = s.hubcp_hdr.hubcp_error.hubcp_errnum;
    if (s.hubcp_sec_offset != HUBCP_NO_OFFSET) {
        if (s.hubcp_sec_offset + uint64_t{s.hubcp_sec_length} > r.size())
            return "security buffer outside the response";
        out->has_sec = true;
        out->sec.assign(r.begin() + s.hubcp_sec_offset,
                        r.begin() + s.hubcp_sec_offset + s.hubcp_sec_length);
    }
    auto text_at = [&](uint32_t at, std::string *t) {
        if (at >= r.size()) return false;
        auto *p = reinterpret_cast<const char *>(r.data() + at);
        size_t n = strnlen(p, r.size() - at);
        if (at + n >= r.size()) return false;
        t->assign(p, n);
        return true;
    };
    const hubcp_error_t &e = s.hubcp_hdr.hubcp_error;
    if (e.hubcp_msg_offset != HUBCP_NO_OFFSET && !text_at(e.hubcp_msg_offset, &out->message))
        return "message text outside the response";
    for (uint32_t i = 0; i < e.hubcp_arg_count; ++i) {
        uint64_t at = uint64_t{e.hubcp_args_offset} + 16 * i;
        if (e.hubcp_args_offset == HUBCP_NO_OFFSET || at + 16 > r.size())
            return "argument outside the response";
        hubcp_error_arg_t a;
        std::memcpy(&a, r.data() + at, sizeof a);
        std::string v;
        if (a.hubcp_arg_type == CU_ERROR_ARG_CHAR_STR) {
            if (!text_at(a.hubcp_arg_value.hubcp_arg_offset, &v)) return "string argument outside";
        } else if (a.hubcp_arg_type == CU_ERROR_ARG_LONG_LONG) {
            v = std::to_string(static_cast<int64_t>(a.hubcp_arg_value.hubcp_arg_64));
        } else {
            v = std::to_string(static_cast<int32_t>(a.hubcp_arg_value.hubcp_arg_32));
        }
        out->args.push_back(v);
    }
    return "";
}

Connection::Connection(Connection &&o) noexcept { *this = std::move(o); }

Connection &Connection::operator=(Connection &&o) noexcept {
    if (this != &o) {
        close();
        fd_ = o.fd_;
        eof_ = o.eof_;
        partial_ = std::move(o.partial_);
        drained_ = std::move(o.drained_);
        o.fd_ = -1;
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string Connection::connect_local(const std::string &path) {
    close();
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return std::string("socket: ") + std::strerror(errno);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) return "socket path too long";
    std::memcpy(a.sun_path, path.c_str(), path.size());
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return "connect " + path + ": " + std::strerror(errno);
    return "";
}

std::string Connection::connect_tcp(uint16_t port) {
    close();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return std::string("socket: ") + std::strerror(errno);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return "connect to port " + std::to_string(port) + ": " + std::strerror(errno);
    return "";
}

std::string Connection::send(const Bytes &bytes, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n =
            ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return std::string("send: ") + std::strerror(errno);
        pollfd p{fd_, POLLOUT, 0};
        if (poll(&p, 1, remaining_ms(deadline)) <= 0)
            return "no room to send within " + std::to_string(timeout_ms) + " ms";
    }
    return "";
}

bool Connection::try_read(Bytes *message) {
    for (;;) {
        size_t want = 8;
        if (partial_.size() >= 8) want = get32(partial_, 0);
        if (want < 8) want = 8;
        if (partial_.size() >= want && partial_.size() >= 8) {
            message->assign(partial_.begin(), partial_.begin() + static_cast<long>(want));
            partial_.erase(partial_.begin(), partial_.begin() + static_cast<long>(want));
            return true;
        }
        uint8_t buf[65536];
        ssize_t n = recv(fd_, buf, std::min(sizeof buf, want - partial_.size()), MSG_DONTWAIT);
        if (n > 0) {
            partial_.insert(partial_.end(), buf, buf + n);
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) eof_ = true;
        return false;
    }
}

std::string Connection::read(Bytes *message, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (try_read(message)) return "";
        if (eof_) return "the daemon closed the connection before a whole message came";
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, remaining_ms(deadline)) <= 0)
            return "no whole message within " + std::to_string(timeout_ms) + " ms";
    }
}

bool Connection::wait_closed(int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        Bytes m;
        while (try_read(&m)) drained_.push_back(m);
        if (eof_) return true;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
    }
}

}  // namespace hubclient
