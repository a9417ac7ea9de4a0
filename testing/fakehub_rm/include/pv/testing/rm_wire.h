// hubd's side of the manager protocol in tests: messages, notifications and
// command groups laid out as hubd lays them out (packets and commands on
// 8-byte boundaries), and the reading of what a manager sends.
#ifndef PV_TESTING_RM_WIRE_H
#define PV_TESTING_RM_WIRE_H

#include <pv/rm_format.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace hubwire {

using Buffer = std::vector<uint8_t>;

inline void put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void put16(uint8_t *p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void align8(Buffer &b) {
    while (b.size() % 8) b.push_back(0);
}
template <class T>
void append(Buffer &b, const T &v) {
    // Grown first and copied into: g++ 12 takes an insert into an empty
    // vector for a write past its end.
    size_t at = b.size();
    b.resize(at + sizeof v);
    std::memcpy(b.data() + at, &v, sizeof v);
}

// The 32-bit words one after another, as a packet body.
inline Buffer words(std::initializer_list<uint32_t> w) {
    Buffer b;
    for (uint32_t v : w) append(b, v);
    return b;
}

// The terminated text at off within p ("" when off lies outside; never
// read past p's end).
inline std::string stringAt(const Buffer &p, uint32_t off) {
    if (off >= p.size()) return "";
    const char *s = reinterpret_cast<const char *>(p.data() + off);
    return std::string(s, strnlen(s, p.size() - off));
}

// One stream message holding the packets.
inline Buffer message(const std::vector<Buffer> &packets) {
    Buffer m(RMI_MSG_HUB_HDR_SIZE(packets.size()), 0);
    for (size_t i = 0; i < packets.size(); ++i) {
        align8(m);
        put32(m.data() + 12 + 8 * i, static_cast<uint32_t>(m.size()));
        m.insert(m.end(), packets[i].begin(), packets[i].end());
    }
    rmi_msg_hdr_t h{static_cast<uint32_t>(m.size()),
                    RMI_MSG_VERSION,
                    RMI_MSG_LITTLE_ENDIAN,
                    RMI_MSG_PROTO_RM,
                    0,
                    static_cast<uint32_t>(packets.size())};
    std::memcpy(m.data(), &h, sizeof h);
    return m;
}

// A notification carrying one word (0x1001, 0x1002).
inline Buffer notify_word(uint16_t code, uint32_t value, rmi_target_t target = {}) {
    rmi_notify_word_t n{};
    n.hdr.word0 = RMI_PKT_WORD0(RMI_PKT_NOTIFICATION, sizeof n);
    n.hdr.code = code;
    n.hdr.target = target;
    n.value = value;
    Buffer b;
    append(b, n);
    return b;
}

// hubd's asynchronous error 0x10004 for the manager: its error record at
// 28, the catalog name and the text behind it.
inline Buffer severe_async_error() {
    Buffer async = words({0, RMI_NOTIFY_ASYNC_ERROR, 0, 0, 0, 28, 0});
    append(async, rmi_error_data_t{0x10004, RMI_NO_OFFSET, 68, 1, 5, 78, 0, 0});
    async.resize(68, 0);
    for (const char *t : {"pv_rm.cat", "2610-804 text\n"})
        async.insert(async.end(), t, t + std::strlen(t) + 1);
    while (async.size() % 4) async.push_back(0);
    put32(async.data(), RMI_PKT_WORD0(RMI_PKT_NOTIFICATION, async.size()));
    put32(async.data() + 8, RMI_TARGET_RMCP);
    return async;
}

// A command: its header and body (the length is filled in).
inline Buffer command(uint16_t code, Buffer body = {}) {
    Buffer c(8, 0);
    put16(c.data() + 4, code);
    c.insert(c.end(), body.begin(), body.end());
    put32(c.data(), static_cast<uint32_t>(c.size()));
    return c;
}
// A command whose body is a count of 0 entries.
inline Buffer counted(uint16_t code) { return command(code, Buffer(4, 0)); }

inline rmi_target_t rccp(uint16_t class_id, uint16_t first = 0) {
    return {RMI_TARGET_RCCP, first, class_id, 0, 0};
}
inline rmi_target_t rcp(uint16_t class_id, uint32_t token, uint16_t first = 0) {
    return {RMI_TARGET_RCP, first, class_id, 0, token};
}
inline rmi_target_t rmcp(uint16_t first = 0) { return {RMI_TARGET_RMCP, first, 0, 0, 0}; }

inline Buffer group(const std::vector<rmi_target_t> &targets, const std::vector<Buffer> &commands,
                    uint32_t flags = 0, uint32_t group_id = 7) {
    Buffer p(sizeof(rmi_cmdgrp_hdr_t) + 8 * commands.size(), 0);
    rmi_cmdgrp_hdr_t h{};
    h.group_id = group_id;
    h.daemon_word = 0x5151;
    h.flags = flags;
    h.target_count = static_cast<uint32_t>(targets.size());
    h.cmd_count = static_cast<uint32_t>(commands.size());
    h.sec_offset = RMI_NO_OFFSET;
    h.locale_offset = RMI_NO_OFFSET;
    align8(p);
    h.targets_offset = static_cast<uint32_t>(p.size());
    for (const rmi_target_t &t : targets) append(p, t);
    for (size_t j = 0; j < commands.size(); ++j) {
        align8(p);
        put32(p.data() + sizeof h + 8 * j, static_cast<uint32_t>(p.size()));
        p.insert(p.end(), commands[j].begin(), commands[j].end());
    }
    h.word0 = RMI_PKT_WORD0(RMI_PKT_CMDGRP, p.size());
    std::memcpy(p.data(), &h, sizeof h);
    return p;
}

inline uint32_t get32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint16_t get16(const uint8_t *p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// The packets of one message from a manager, each as its bytes (its length
// from word 0); empty when the message does not hold together.
inline std::vector<Buffer> packets(const Buffer &m) {
    std::vector<Buffer> out;
    if (m.size() < 12 || get32(m.data()) != m.size()) return {};
    uint32_t n = get32(m.data() + 8);
    if (m.size() < 12 + 8 * uint64_t(n)) return {};
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t off = get32(m.data() + 12 + 8 * i);
        if (off > m.size() || m.size() - off < 4) return {};
        uint32_t len = RMI_PKT_LENGTH(get32(m.data() + off));
        if (len > m.size() - off) return {};
        out.emplace_back(m.begin() + off, m.begin() + off + len);
    }
    return out;
}

}  // namespace hubwire

#endif
