// The road's common ground, which every stage uses: the classes'
// road records, the tokens of resource binds, the constants of the ctbs
// and of the daemon's own answers, the queue elements, and the class error
// response of one command. It calls no stage of the road.
//
// Internal to road/: the other rooms include road/road.h.
#ifndef HUBD_ROAD_COMMON_H
#define HUBD_ROAD_COMMON_H

#include <pv/hubcp_format.h>

#include <cstring>
#include <unordered_map>
#include <vector>

#include "core/bytes.h"
#include "road/road.h"

namespace road_detail {

constexpr pv_uint32_t kMinus1 = 0xFFFFFFFFu;
constexpr pv_uint32_t kCtbCancelled = 0x200000;
constexpr pv_uint32_t kMtypeSub = 0x2000, kMtypeCentral = 0x4000, kMtypeGlobal = 0x8000;

// Command entry flags: a response of the command is in (class target), its
// final response is in, a client response was built.
enum : pv_uint16_t { CMD_RSP_IN = 0x1, CMD_FINAL_IN = 0x2, CMD_RSP_BUILT = 0x4 };

// Messages of the daemon's own answers (indices into the message table).
constexpr int kMsgNodeNotInCluster = 123;  // 2610-406
constexpr int kMsgRmNotAvailableNode = 126;
constexpr int kMsgRmEndedNode = 127;
constexpr int kMsgRmNoRspNode = 128;
constexpr int kMsgRmNotAvailable = 132;  // 2610-415
constexpr int kMsgRmEnded = 133;
constexpr int kMsgRmNoRsp = 134;
constexpr int kMsgNoAccess = 135;  // 2610-418
constexpr int kMsgBadHandle = 93;  // 2610-350

extern std::vector<road_class> classes;
// The daemon's tokens of resource handle control blocks in bind commands:
// a 32-bit word cannot carry a pointer, so a bind names its block by a
// token that its answer gives back.
extern std::unordered_map<pv_uint32_t, rsrc_hndl_cb *> bind_tokens;
extern pv_uint32_t next_token;

using hubd_bytes::rd16;
using hubd_bytes::rd32;
using hubd_bytes::wr16;
using hubd_bytes::wr32;

rsrc_class_ctrl_t *class_rec(pv_uint16_t id);
rsrc_class_ctrl_t *target_class(const ctb *c);

// Queue elements: each holds one use of its ctb.
gq_elem *new_elem(ctb *c);
ctb *take_off(gq_elem *e);
void append(gq_list *l, gq_elem *e);

lccb *session_of(const ctb *c);

// The resource handle of a resource ctb's first target, or null.
const pv_resource_handle_t *first_handle(const ctb *c);

// The class error response of command i, marked last when last; for a
// peer it ends the answers of its target (the entry of the local list).
void class_error_h(ctb *c, int i, pv_uint32_t count, const pv_resource_handle_t *h,
                   pv_uint32_t error_id, const ced *detail, bool last, pv_uint32_t target = 0);

constexpr pv_uint32_t kCtbFetchEnum = 0x10000;  // a handle-fetch enumeration
constexpr pv_uint32_t kCtbFetching = 0x100;     // a handle fetch is outstanding
constexpr pv_uint32_t kCtbEnumAnswered = 0x40000;
constexpr pv_uint32_t kCtbHandlesFound = 0x4000000;

constexpr pv_uint16_t kCodeValidate = 25;
bool is_validation(const ctb *c);

const char *rm_name_of(const rsrc_class_ctrl_t *k);

rhcl *local_list(const ctb *c);
void set_entry_flags(rhcl_entry &e, pv_uint16_t flags);

}  // namespace road_detail

#endif
