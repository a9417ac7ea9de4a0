// The daemon's class commands with one answer (the binds and unbinds of
// resource control points), made as ctbs or, when the table is full and
// the command is owed, as drafts; and the collection of the blocks of
// undefined resources (cmdu_garbage_collect_rh), whose unbinds are such
// commands. It stands above the own commands, the drafts and the
// instances (a collected block frees its instance); local processing
// calls own_class_cmd for its binds.
//
// Internal to road/: the other rooms include road/road.h.
#ifndef HUBD_ROAD_CLASSCMD_H
#define HUBD_ROAD_CLASSCMD_H

#include "road/common.h"

namespace road_detail {

// A class command of the daemon's own with one answer: its buffer of size
// bytes begins with the length, the code and the count. kept: a draft
// while no ctb is left (road_own_cmd), never null.
ctb *own_class_cmd(pv_uint16_t class_id, ctb *origin, pv_uint32_t size, pv_uint16_t code,
                   pv_uint32_t count, void **p, bool kept = false);

}  // namespace road_detail

#endif
