// Selection strings of commands: the client's selection narrowed to the
// resources of this node (a clause on the class's node attribute) and to
// the varieties the command names, before validation compiles it.
//
// Threads: the main thread only.
#ifndef HUBD_COMMANDS_SELECT_H
#define HUBD_COMMANDS_SELECT_H

#include "core/core.h"

// A new string (hubd_malloc, the caller frees it): node clause
// "(<node_attr> |< {<node_number>}) && " when node_attr is given, variety
// clause "(Variety |< {1..3,5,6,9}) && " when varieties (bit 0 of word 0 is
// variety 1) names any, then the selection in parentheses; without a
// selection the clauses lose their last " && ", without clauses the
// selection is copied as it is. Bits above variety_count are ignored.
// Internal errors: a null selection without a node clause or with a
// variety clause, and a variety mask that names no variety up to
// variety_count.
char *alloc_select_str_buf(const char *selection, const char *node_attr,
                           const pv_uint32_t varieties[2], int variety_count);

#endif
