// Completion: a command that may go to its manager gets its target list
// and is queued on the manager's connection (cmdu_complete_direct_cmd);
// one that cannot is answered by the daemon itself (cmdu_rm_gone_rsp,
// cmdu_no_access_rsp and _irsp, answer_all), and a ctb nothing waits for
// is released. It calls the common ground, the fetch's answers, the
// instances (an internal command that cannot reach its manager) and the
// manager link; local processing, routing and the managers' answers call
// it.
//
// Internal to road/: the other rooms include road/road.h.
#ifndef HUBD_ROAD_COMPLETE_H
#define HUBD_ROAD_COMPLETE_H

#include "road/common.h"

namespace road_detail {

// The events room's answer of a match-set start (road_set_match_answer).
extern match_answer_fn match_answer;
bool is_match_start(const ctb *c);

// Frees a ctb that nothing waits for any more; a handle-fetch enumeration
// then completes its parent's fetch, and a validation its parent's share.
void release(ctb *c);
// Every command of a ctb answered with one error, and the ctb released:
// what the daemon says for a command that cannot reach any manager.
void answer_all(ctb *c, pv_uint32_t error_id, ced *detail);
void answer_not_available(ctb *c);
// The class commands that wait for a class's bind, answered as not
// available: a class without a manager here, or whose manager cannot run.
void answer_rccp_pending(rsrc_class_ctrl_t *k);

}  // namespace road_detail

#endif
