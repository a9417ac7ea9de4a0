#include "road/route.h"

#include "road/complete.h"
#include "road/fetch.h"
#include "road/local.h"

using namespace road_detail;

// ---- Routing ----

namespace {

// Unsent entries of a target list.
bool has_unsent(const void *list) {
    const auto *r = static_cast<const rhcl *>(list);
    return r != nullptr && rhcl_next(r) < r->count;
}
int by_target_lists(const ctb *c) {
    return (has_unsent(c->local_targets) ? ROUTE_LOCAL : 0) |
           (has_unsent(c->peer_targets) ? ROUTE_PEERS : 0);
}
void count_local(ctb *c) {
    if (c->kind == CTB_KIND_REGISTER) return;
    c->outstanding = c->commands;
    for (int i = 0; i < c->commands; ++i) c->cmd[i].expected = 1;
}

}  // namespace

int route_mtype_1(ctb *c) {
    if (c->local_targets != nullptr || c->peer_targets != nullptr) return by_target_lists(c);
    if (c->kind == CTB_KIND_UNREG) return ROUTE_PEERS;
    int set = 0;
    if (c->flags & CTB_LOCAL_SCOPE) {
        set = ROUTE_LOCAL;
    } else if (c->flags & CTB_ONE_NODE) {
        set = c->nodes.node == node_number ? ROUTE_LOCAL : ROUTE_PEERS;
    } else if (c->nodes.list != nullptr) {
        const auto *l = static_cast<const node_list *>(c->nodes.list);
        set = ROUTE_PEERS;
        for (pv_uint32_t i = 0; i < l->count; ++i)
            if (l->range[i].low <= node_number && node_number <= l->range[i].high) {
                set |= ROUTE_LOCAL;
                break;
            }
    } else {
        const node_list_map *m = class_nlm(c->target_class);
        bool here = check_node_in_nlm(m, node_number) != 0;
        if (m != nullptr && m->members > 1) set |= ROUTE_PEERS;
        if (here && !(c->flags & 0x2000000))
            set |= ROUTE_LOCAL;
        else if (!here)
            set |= ROUTE_PEERS;
    }
    if (set & ROUTE_LOCAL) count_local(c);
    return set;
}

int route_mtype_2(ctb *c) {
    if (!(c->flags & CTB_LOCAL_SCOPE)) {
        if (c->local_targets != nullptr || c->peer_targets != nullptr) return by_target_lists(c);
    } else if (c->local_targets != nullptr) {
        return has_unsent(c->local_targets) ? ROUTE_LOCAL : 0;
    }
    count_local(c);
    return ROUTE_LOCAL;
}

int route_mtype_3(ctb *) { return 0; }

namespace {
void (*peer_step)(gq_elem *list) = nullptr;
bool peers_on() { return peer_step != nullptr && (hubd_flags & HUBD_CLUSTER_MODE); }
}  // namespace

void road_set_peer_step(void (*step)(gq_elem *list)) { peer_step = step; }

void rtg_route_cmds(gq_elem *first) {
    gq_list local{nullptr, nullptr}, unplaced{nullptr, nullptr}, peers{nullptr, nullptr};
    for (gq_elem *e = first; e != nullptr;) {
        gq_elem *next = e->next;
        ctb *c = take_off(e);
        c->flags &= ~CTB_ON_ROUTING;
        if (c->flags & kCtbCancelled) {
            hubd_assert(free_ctb_check(c) == 1, c->index, c->use_count, "cancelled ctb still held");
            e = next;
            continue;
        }
        int set = 0;
        if (c->flags & CTB_LOCAL_ONLY) {
            set = ROUTE_LOCAL;
        } else if (c->kind == CTB_KIND_DEF_QUERY) {
            set = route_qdef(c);
        } else {
            pv_uint32_t m = c->flags & CTB_MTYPE_MASK;
            if (m == kMtypeSub)
                set = route_mtype_1(c);
            else if (m == kMtypeCentral)
                set = route_mtype_2(c);
            else if (m == kMtypeGlobal)
                set = route_mtype_3(c);
            // A class whose definition names no single management type
            // has no target: it is answered below, not fatal.
        }
        // A stand-alone node has no peers: what only they could carry, and
        // what no node carries, is answered rather than left waiting.
        // A validation is answered here: its answer could not come back
        // from a peer, which returns handles only to a handle fetch.
        bool to_peers = (set & ROUTE_PEERS) && peers_on() && !is_validation(c);
        // A registration that ended while it waited here (unregistered, or
        // its session closed) goes to no peer any more: its unregistration
        // went before it, and the peer would keep it for no one.
        if (c->kind == CTB_KIND_REGISTER && !(c->flags & (CTB_EVENT_REG | CTB_PREP_DUE)) &&
            (set & ROUTE_PEERS)) {
            to_peers = false;
            if (!(set & ROUTE_LOCAL)) {
                free_ctb_check(c);
                e = next;
                continue;
            }
        }
        if (to_peers) append(&peers, new_elem(c));
        if (set & ROUTE_LOCAL)
            append(&local, new_elem(c));
        else if (!to_peers)
            append(&unplaced, new_elem(c));
        e = next;
    }
    if (peers.head != nullptr) peer_step(peers.head);
    for (gq_elem *e = unplaced.head; e != nullptr;) {
        gq_elem *next = e->next;
        ctb *c = take_off(e);
        if ((c->flags & CTB_ONE_NODE) && c->nodes.node != node_number) {
            // A validation for a node of the cluster is kept off the peers
            // (they answer internal commands of handle fetches only): its
            // manager is not available from here, which is true, where
            // "not in the cluster" would not be.
            const bool member = is_validation(c) && peers_on() &&
                                check_node_in_nlm(class_nlm(c->target_class), c->nodes.node) != 0;
            const pv_uint32_t error =
                member ? pv_uint32_t{kErrRmNotAvailable} : pv_uint32_t{kErrNodeNotInCluster};
            // A validation for that node tells its client's command so.
            if (is_validation(c)) answer_validation(c, error);
            answer_all(
                c, error,
                member ? mcp_make_ced(c->locale, kMsgRmNotAvailableNode, "si",
                                      rm_name_of(target_class(c)), static_cast<int>(c->nodes.node))
                       : mcp_make_ced(c->locale, kMsgNodeNotInCluster, "i",
                                      static_cast<int>(c->nodes.node)));
        } else
            answer_not_available(c);
        e = next;
    }
    if (local.head != nullptr) cmd_process_cmds(local.head);
    mcp_complete_response_queue();
}

int road_accepts(const ctb *c) {
    // Handles of other nodes are carried once the peers' step is there.
    bool targets_ok = c->peer_targets == nullptr || peers_on();
    if (c->kind == CTB_KIND_REGISTER || c->kind == CTB_KIND_UNREG)
        return event_step != nullptr && c->commands == 1 && targets_ok;
    if (c->kind == CTB_KIND_VALIDATE) return c->commands == 1;
    if (c->kind == CTB_KIND_QUERY_D) return c->commands == 1 && targets_ok;
    if (c->kind == CTB_KIND_DEF_QUERY)
        return c->commands == 1 && c->cmd[0].code >= 16 && c->cmd[0].code <= 22 &&
               c->cmd[0].code != 19 && c->peer_targets == nullptr;
    if (c->kind != CTB_KIND_RM_CMDGRP || c->commands < 1 || !targets_ok) return 0;
    // The commands whose answers have their handlers.
    if (c->flags & CTB_CLASS_CMD) {
        if (c->local_targets != nullptr || c->commands != 1) return 0;
        switch (c->cmd[0].code) {
            case 9:   // enumerate
            case 14:  // query of the class's persistent attributes
            case 26:  // define
            case 32:  // set of the class's persistent attributes
            case 27:  // undefine
            case 28:  // refresh configuration
            case 34:  // class action
                return 1;
            default:
                return 0;
        }
    }
    // Resources by handle, or by a selection whose handles are fetched
    // first (a query); an ordered group acts on its first command's target.
    bool no_targets = c->local_targets == nullptr && c->peer_targets == nullptr;
    if (no_targets != ((c->flags & CTB_PREP_DUE) != 0)) return 0;
    if ((c->flags & CTB_PREP_DUE) && c->cmd[0].code != 10 && c->cmd[0].code != 30) return 0;
    for (int i = 0; i < c->commands; ++i) switch (c->cmd[i].code) {
            case 10:  // query of persistent attributes by selection
            case 12:  // by handle
            case 30:  // set of persistent attributes by selection
            case 31:  // by handle
            case 38:  // online
            case 39:  // offline
            case 33:  // action
                break;
            default:
                return 0;
        }
    return 1;
}
