// Client request frames decoded into plain records, every length and count
// bounded against the body before use.
#ifndef PV_GSD_DECODE_H
#define PV_GSD_DECODE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pv/ygs_frames.h>

namespace pv::gsd {

struct Request {
    uint16_t type = 0;            // ygs_msg_type
    std::vector<uint8_t> body;    // the body as sent (echoed in delayed errors)
    int32_t token = -1;           // provider or subscriber token
    ygs_protocol_token ptoken{};  // protocol token of the request
    uint32_t provider = 0;        // provider identifier as the client gave it
    uint32_t num_phases = 0;
    uint16_t time_limit = 0;
    ygs_gattr gattr{};                   // join and attribute change
    std::string group;                   // group name (bounded copy)
    int16_t instance = 0;                // join
    uint32_t code = 0;                   // leave code, subscription control, vote, ping answer
    uint32_t default_vote = 0;           // vote
    std::optional<std::string> state;    // state change, vote's proposed state
    std::optional<std::string> message;  // provider message, vote's message
    std::vector<uint32_t> expel;         // expel list
    uint32_t deactivate_phase = 0;
    std::string expel_flag;
    ygs_init_body init{};  // registration
};

// Text of a fixed-width field: up to the first NUL, never past the field.
std::string field_text(const char *field, std::size_t width);

// Decodes one frame body of the given type; nullopt when the frame is
// malformed (the connection is then closed).
std::optional<Request> decode_request(uint16_t type, const uint8_t *body, std::size_t length);

}  // namespace pv::gsd

#endif
