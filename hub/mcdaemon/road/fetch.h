// The client's side of the commands the daemon makes for a client's
// command: the enumeration of a handle fetch gives its parent the handles
// or its error (cmd_enumerate_rsp), its end completes the fetch
// (cmd_fetch_handles_complete), and a validation answers its handles to
// its parent. It calls only the common ground; completion, routing and
// the managers' answers call it.
//
// Internal to road/: the other rooms include road/road.h.
#ifndef HUBD_ROAD_FETCH_H
#define HUBD_ROAD_FETCH_H

#include "road/common.h"

namespace road_detail {

// The client's ctb that an internal command names by its peer words.
ctb *parent_of(pv_uint32_t index, pv_uint32_t sequence);
// The internal validation n answered (or ended): its parent x expects
// one share less and is freed once nothing more is due.
void settle_validation(ctb *n, ctb *x);
// A validation's handles answered to its parent with one error, and the
// parent's share settled; 0 error: not available or ended, by whether it
// was sent.
void answer_validation(ctb *n, pv_uint32_t error);
// A validation that ends without its answer (no manager, or it went away)
// answers its handles to the parent as not available or ended.
void validation_ended(ctb *n);

}  // namespace road_detail

#endif
