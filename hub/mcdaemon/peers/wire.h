// The peer protocol of hubd on the wire: what one daemon of a cluster sends
// another through librelay (UDP service "hub"). Every integer is in the
// sender's byte order (all daemons of a cluster run on one processor
// type); offsets count from the start of the packet.
//
//   packet:  header (32) | data (<= 4040) | entries
//   header:  1 2 addressing kind | sequence | incarnation (8, low word first)
//            | message index | packet no | packet count | data length
//            | entry offset | entry count
//
// A message is the data of packets 1..n in order; entries lie outside it.
// Kind 1 (command): command header (32), locale information, identity,
// command codes (u16, padded to 8), the command packet; its handle entries
// follow the data of the last data packet, then fill packets of their own.
// Kind 2 (response): records {length, 0, body}; a record's 8-byte prefix
// never straddles two packets, its body may; each body ends in a 16-byte
// trailer. Kind 3 (match-set response): a 16-byte record, handles as
// entries at offset 48, or an error text at offset 48.
//
// Nothing here is authenticated: the peer network must be private.
#ifndef HUBD_PEERS_WIRE_H
#define HUBD_PEERS_WIRE_H

#include <pv/cu.h>

#include <cstddef>

enum : pv_uint8_t { PEER_MARK0 = 1, PEER_MARK1 = 2, PEER_TO_ONE = 1, PEER_TO_ALL = 2 };
enum : pv_uint8_t { PEER_KIND_COMMAND = 1, PEER_KIND_RESPONSE = 2, PEER_KIND_SAMI = 3 };

struct peer_pkt_hdr {
    pv_uint8_t mark0;       // 1
    pv_uint8_t mark1;       // 2
    pv_uint8_t addressing;  // PEER_TO_ONE (the only one this daemon writes)
    pv_uint8_t kind;        // PEER_KIND_
    pv_uint32_t sequence;   // of the sender's send block
    pv_uint32_t incarnation[2];
    pv_uint32_t index;  // of the sender's send block
    pv_uint16_t packet_number;
    pv_uint16_t packet_count;
    pv_uint32_t data_length;
    pv_uint16_t entry_offset;  // 0 when none (a match-set packet: 48, then 32, always)
    pv_uint16_t entry_count;
};
static_assert(sizeof(peer_pkt_hdr) == 32, "peer packet header is 32 bytes");
static_assert(offsetof(peer_pkt_hdr, kind) == 3 && offsetof(peer_pkt_hdr, sequence) == 4 &&
                  offsetof(peer_pkt_hdr, incarnation) == 8 && offsetof(peer_pkt_hdr, index) == 16 &&
                  offsetof(peer_pkt_hdr, packet_number) == 20 &&
                  offsetof(peer_pkt_hdr, packet_count) == 22 &&
                  offsetof(peer_pkt_hdr, data_length) == 24 &&
                  offsetof(peer_pkt_hdr, entry_offset) == 28 &&
                  offsetof(peer_pkt_hdr, entry_count) == 30,
              "peer packet header fields");

constexpr pv_uint32_t kPeerHdrSize = 32;
constexpr pv_uint32_t kPeerMaxData = 4040;    // message bytes in one packet
constexpr pv_uint32_t kPeerMaxPacket = 4072;  // header, data and entries
constexpr pv_uint32_t kPeerRecvBuffer = 4092;
static_assert(kPeerMaxData == 0xFC8 && kPeerRecvBuffer == 0xFFC, "peer packet limits");

// Command message header (kind 1), at the start of the message.
enum : pv_uint16_t { PEER_CMD_CLASS = 0x1 };
struct peer_cmd_hdr {
    pv_uint16_t class_id;
    pv_uint16_t flags;  // PEER_CMD_CLASS: a class command
    pv_uint8_t ctb_kind;
    pv_uint8_t zero;
    pv_uint16_t header_length;  // 32
    pv_uint32_t command_count;
    pv_uint32_t four;  // 4
    pv_uint32_t locale_length;
    pv_uint32_t identity_length;
    pv_uint32_t codes_length;   // 2 * count rounded up to 8
    pv_uint32_t packet_length;  // a multiple of 8
};
static_assert(sizeof(peer_cmd_hdr) == 32, "command message header is 32 bytes");
static_assert(offsetof(peer_cmd_hdr, ctb_kind) == 4 && offsetof(peer_cmd_hdr, header_length) == 6 &&
                  offsetof(peer_cmd_hdr, command_count) == 8 &&
                  offsetof(peer_cmd_hdr, locale_length) == 16 &&
                  offsetof(peer_cmd_hdr, identity_length) == 20 &&
                  offsetof(peer_cmd_hdr, codes_length) == 24 &&
                  offsetof(peer_cmd_hdr, packet_length) == 28,
              "command message header fields");

// A resource handle entry of a command message.
struct peer_handle_entry {
    pv_resource_handle_t handle;
    pv_uint16_t command_index;
    pv_uint16_t zero;
};
static_assert(sizeof(pv_resource_handle_t) == 20, "resource handles are 20 bytes");
static_assert(sizeof(peer_handle_entry) == 24 && offsetof(peer_handle_entry, command_index) == 20,
              "handle entries are 24 bytes");
constexpr pv_uint32_t kPeerEntriesPerPacket = 168;  // in a packet of entries only
static_assert(kPeerEntriesPerPacket * sizeof(peer_handle_entry) <= kPeerMaxData,
              "a packet of entries fits");

// Response records (kind 2): the prefix, and the trailer at the end of
// each response body (its offset in word 13 of the body).
struct peer_rsp_prefix {
    pv_uint32_t length;
    pv_uint32_t zero;
};
static_assert(sizeof(peer_rsp_prefix) == 8, "response record prefix is 8 bytes");
enum : pv_uint16_t { PEER_TRAILER_LAST = 0x1 };
struct peer_rsp_trailer {
    pv_uint32_t msg_index;     // header offset 16 of the command message answered
    pv_uint32_t msg_sequence;  // header offset 4 of it
    pv_uint32_t target_index;  // in the handle list sent to this node
    pv_uint16_t flags;         // PEER_TRAILER_LAST: the last for this target here
    pv_uint16_t zero;
};
static_assert(sizeof(peer_rsp_trailer) == 16 && offsetof(peer_rsp_trailer, flags) == 12,
              "response trailer is 16 bytes");
constexpr pv_uint32_t kRspTrailerWord = 13;  // word of a response body naming its trailer

// Match-set (SAMI) response (kind 3): the record in packet 1's data.
enum : pv_uint32_t { SAMI_OK = 0, SAMI_RM_ENDED = 1, SAMI_ENUM_ERROR = 2, SAMI_NO_ACCESS = 3 };
enum : pv_uint32_t { SAMI_ADDED = 1, SAMI_COMPLETE = 2, SAMI_REMOVED = 3 };
struct peer_sami_rec {
    pv_uint32_t outcome;  // SAMI_OK ...
    pv_uint32_t reg_index;
    pv_uint32_t reg_sequence;
    pv_uint32_t change;  // SAMI_ADDED ...
};
static_assert(sizeof(peer_sami_rec) == 16, "match-set record is 16 bytes");
constexpr pv_uint16_t kSamiEntryOffset = 48;
constexpr pv_uint32_t kSamiHandlesPerPacket = 201;
constexpr pv_uint32_t kSamiTextMax = 4024;  // with its terminating 0
static_assert(kSamiEntryOffset + kSamiHandlesPerPacket * sizeof(pv_resource_handle_t) <=
                      kPeerMaxPacket &&
                  kSamiEntryOffset + kSamiTextMax == kPeerMaxPacket,
              "match-set packets fit");

#endif
