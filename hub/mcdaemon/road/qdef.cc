// Definition queries: the daemon answers them itself from the class
// tables; routing lists the classes to answer on this node.
#include <pv/hubcp_format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "road/road.h"

namespace {

constexpr pv_uint32_t kQdefListEye = 0x51444c30;
constexpr pv_uint32_t kOptNoDescriptions = 0x1;  // the client's option word
constexpr pv_uint32_t kErrNoDescriptions = 0x4000F;
constexpr int kMsgNoDescriptions = 131;  // 2610-414
constexpr const char *kNoDescription = "description is not available";

// Text flags of a list entry.
enum : pv_uint16_t { QDEF_NO_TEXTS = 0, QDEF_TEXTS = 1, QDEF_TEXTS_UNKNOWN = 2 };

struct qdef_entry {
    pv_uint16_t class_id;
    pv_uint16_t node;
    pv_uint16_t texts;
};
static_assert(sizeof(qdef_entry) == 6, "definition query entries are 6 bytes");
struct qdef_list {
    pv_uint32_t eye;
    pv_uint32_t count;
    pv_uint32_t next;
    qdef_entry entry[];
};

pv_uint32_t rec32(const ctb *c, pv_uint32_t at) {
    pv_uint32_t v;
    std::memcpy(&v, static_cast<const char *>(c->cmd_buf->entry[0].data) + at, 4);
    return v;
}
void put32(unsigned char *r, pv_uint32_t at, pv_uint32_t v) { std::memcpy(r + at, &v, 4); }
pv_uint32_t round8(size_t n) { return static_cast<pv_uint32_t>((n + 7u) & ~size_t{7}); }

// Texts of a class's catalog, or absent.
struct texts {
    const rsrc_class_ctrl_t *k;
    const char *locale;
    bool wanted;
    std::string get(pv_uint16_t msg) const {
        return mcp_catalog_text(locale, k->catalog_name.c_str(), k->message_set, msg,
                                kNoDescription);
    }
};

// Strings laid out behind a response's fixed part.
struct strings {
    pv_uint32_t at;
    std::vector<std::pair<pv_uint32_t, std::string>> placed;  // {word offset, text}
    void add(pv_uint32_t word, const std::string &s) {
        placed.push_back({word, s});
        at += static_cast<pv_uint32_t>(s.size()) + 1;
    }
    void write(unsigned char *r, pv_uint32_t from) const {
        pv_uint32_t p = from;
        for (const auto &[word, s] : placed) {
            std::memcpy(r + p, s.c_str(), s.size() + 1);
            put32(r, word, p);
            p += static_cast<pv_uint32_t>(s.size()) + 1;
        }
    }
};

// A response of the query for the class of entry e (count announced for
// a new message), with 2610-414 when the class's texts are not known here.
unsigned char *qdef_response(ctb *c, const qdef_entry &e, const rsrc_class_ctrl_t *k,
                             pv_uint32_t count, pv_uint32_t size) {
    ced *d = e.texts == QDEF_TEXTS_UNKNOWN
                 ? mcp_make_ced(c->locale, kMsgNoDescriptions, "s", k->name)
                 : nullptr;
    auto *r = static_cast<unsigned char *>(mcprsp_d_common(
        {static_cast<lccb *>(c->session), {c->peer_id[0], c->peer_id[1]}}, rec32(c, 4), rec32(c, 8),
        count, size, d != nullptr ? kErrNoDescriptions : 0, nullptr, d, 0, 0));
    std::free(d);
    return r;
}

// The answer of a query whose result is empty: one final response that
// carries nothing (the client library delivers no response for it).
void answer_empty(ctb *c) {
    auto *s = static_cast<lccb *>(c->session);
    if (c->outstanding > 0) --c->outstanding;
    if (c->cmd[0].expected > 0) --c->cmd[0].expected;
    if (s == nullptr) return;
    pv_uint32_t size = cmd_vgf_funcs[c->cmd[0].code % kCmdCodes].rsp_size;
    auto *r = static_cast<unsigned char *>(mcprsp_d_common({s, {c->peer_id[0], c->peer_id[1]}},
                                                           rec32(c, 4), rec32(c, 8), 1, size, 0,
                                                           nullptr, nullptr, 0, 0));
    for (pv_uint32_t w = 60; w + 4 <= size; w += 4) put32(r, w, HUBCP_NO_OFFSET);
    put32(r, 12, HUBCP_RSP_FLAG_LAST | HUBCP_RSP_FLAG_ABBREVIATED);
}

void query_qdef_rsrc_class(ctb *c) {
    auto *list = static_cast<qdef_list *>(c->local_targets);
    auto *s = static_cast<lccb *>(c->session);
    if (list->count == 0) {
        answer_empty(c);
        return;
    }
    for (; list->next < list->count; ++list->next) {
        const qdef_entry &e = list->entry[list->next];
        const rsrc_class_ctrl_t *k = rsrc_class_ctrl_ptrs[e.class_id];
        if (c->outstanding > 0) --c->outstanding;
        if (c->cmd[0].expected > 0) --c->cmd[0].expected;
        if (s == nullptr) continue;
        std::vector<const class_mgr_map_t *> maps;
        for (pv_uint32_t i = 0; i < CDB_number_cmmaps; ++i)
            if (class_mgr_maps[i].class_id == e.class_id) maps.push_back(&class_mgr_maps[i]);
        auto m = static_cast<pv_uint32_t>(maps.size());
        pv_uint32_t fixed = 116 + 12 * m;
        texts t{k, c->locale, e.texts == QDEF_TEXTS};
        strings str{fixed, {}};
        str.add(60, k->name);
        if (t.wanted) {
            str.add(68, t.get(k->head.display_name_msg));
            str.add(72, t.get(k->head.description_msg));
        }
        if (k->head.locator != 0xFFFF && k->head.locator < k->rsrc_pattrs.size())
            str.add(76, k->rsrc_pattrs[k->head.locator].name);
        for (pv_uint32_t i = 0; i < m; ++i) {
            const rsrc_mgr_ctrl_t *mgr =
                maps[i]->rm_id <= CDB_max_rm_id ? rsrc_mgr_ctrl_ptrs[maps[i]->rm_id] : nullptr;
            str.add(116 + 12 * i, mgr != nullptr ? mgr->head.rm_name : "");
        }
        unsigned char *r = qdef_response(c, e, k, list->count - list->next, round8(str.at));
        for (pv_uint32_t w : {68u, 72u, 76u}) put32(r, w, HUBCP_NO_OFFSET);
        put32(r, 56, k->head.properties);
        put32(r, 64, e.class_id);
        size_t counts[] = {k->class_pattrs.size(), k->class_dattrs.size(), k->rsrc_pattrs.size(),
                           k->rsrc_dattrs.size(),  k->rsrc_actions.size(), k->class_actions.size(),
                           k->errors.size()};
        for (pv_uint32_t i = 0; i < 7; ++i)
            put32(r, 80 + 4 * i, static_cast<pv_uint32_t>(counts[i]));
        put32(r, 108, 0);
        put32(r, 112, m);
        for (pv_uint32_t i = 0; i < m; ++i) {
            put32(r, 116 + 12 * i + 4, maps[i]->first_key);
            put32(r, 116 + 12 * i + 8, maps[i]->last_key);
        }
        str.write(r, fixed);
        if (list->next + 1 == list->count && c->use_count == 0 && c->outstanding == 0)
            put32(r, 12, HUBCP_RSP_FLAG_LAST);
    }
}

// One response for every requested action of a class, in command order.
void query_qdef_action(ctb *c) {
    auto *list = static_cast<qdef_list *>(c->local_targets);
    const qdef_entry &e = list->entry[list->next++];
    const rsrc_class_ctrl_t *k = rsrc_class_ctrl_ptrs[e.class_id];
    if (c->outstanding > 0) --c->outstanding;
    if (c->cmd[0].expected > 0) --c->cmd[0].expected;
    if (c->session == nullptr) return;
    const std::vector<cdb_action> &all = rec32(c, 16) != 0 ? k->class_actions : k->rsrc_actions;
    pv_uint32_t n = rec32(c, 28);
    std::vector<const cdb_action *> acts;
    for (pv_uint32_t i = 0; i < n; ++i) {
        // Validation put the actions' ids into the record.
        pv_uint32_t id = rec32(c, 32 + 4 * i);
        auto it = std::find_if(all.begin(), all.end(),
                               [id](const cdb_action &a) { return a.file.action_id == id; });
        hubd_assert(it != all.end(), id, e.class_id, "validated action id");
        acts.push_back(&*it);
    }
    pv_uint32_t fixed = 64 + 40 * std::max<pv_uint32_t>(n, 1);
    // The variety lists, then the texts.
    pv_uint32_t at = fixed;
    std::vector<pv_uint32_t> varieties;
    for (const cdb_action *a : acts) {
        varieties.push_back(a->varieties != nullptr && a->varieties->count > 0 ? at
                                                                               : HUBCP_NO_OFFSET);
        if (a->varieties != nullptr) at += 8 * a->varieties->count;
    }
    texts t{k, c->locale, e.texts == QDEF_TEXTS};
    strings str{at, {}};
    for (pv_uint32_t i = 0; i < n; ++i) {
        const cdb_action *a = acts[i];
        pv_uint32_t w = 64 + 40 * i;
        str.add(w + 4, a->name);
        if (t.wanted) {
            str.add(w + 8, t.get(a->file.display_name_msg));
            str.add(w + 12, t.get(a->file.description_msg));
            str.add(w + 16, t.get(a->file.confirm_prompt_msg));
        }
    }
    unsigned char *r = qdef_response(c, e, k, 1, round8(str.at));
    put32(r, 56, e.class_id);
    put32(r, 60, n);
    for (pv_uint32_t i = 0; i < n; ++i) {
        const cdb_action *a = acts[i];
        pv_uint32_t w = 64 + 40 * i;
        for (pv_uint32_t f : {8u, 12u, 16u}) put32(r, w + f, HUBCP_NO_OFFSET);
        put32(r, w, a->file.properties);
        put32(r, w + 20, a->file.action_id);
        put32(r, w + 24, varieties[i]);
        pv_uint32_t count = a->varieties != nullptr ? a->varieties->count : 0;
        put32(r, w + 28, count);
        if (count > 0) std::memcpy(r + varieties[i], a->varieties->ranges, 8 * size_t{count});
        put32(r, w + 32, a->file.timeout);
        put32(r, w + 36, a->file.permissions);
    }
    str.write(r, at);
    if (c->use_count == 0 && c->outstanding == 0) put32(r, 12, HUBCP_RSP_FLAG_LAST);
}

}  // namespace

int route_qdef(ctb *c) {
    hubd_assert(c->peer_targets == nullptr, c->index, c->kind, "definition query with peers");
    pv_uint16_t first = c->target_class, last = c->target_class;
    if (c->target_class == kAllClasses) first = 0, last = CDB_max_class_id;
    bool wanted = c->cmd[0].code != 24 && !(rec32(c, 12) & kOptNoDescriptions);
    auto *list = static_cast<qdef_list *>(
        hubd_malloc_clear(sizeof(qdef_list) + sizeof(qdef_entry) * (size_t{last} - first + 1)));
    list->eye = kQdefListEye;
    for (pv_uint32_t id = first; id <= last && id <= CDB_max_class_id; ++id) {
        const rsrc_class_ctrl_t *k = rsrc_class_ctrl_ptrs[id];
        if (k == nullptr) continue;
        qdef_entry &e = list->entry[list->count++];
        e.class_id = static_cast<pv_uint16_t>(id);
        e.node = static_cast<pv_uint16_t>(node_number);
        e.texts = wanted ? QDEF_TEXTS : QDEF_NO_TEXTS;
        if (wanted && k->serving_manager == nullptr) e.node = 0, e.texts = QDEF_TEXTS_UNKNOWN;
    }
    c->local_targets = list;
    // A query of every class on a database without classes has an empty
    // result; it still gets its one final answer.
    hubd_assert(list->count > 0 || c->target_class == kAllClasses, c->index, c->target_class,
                "definition query without classes");
    c->outstanding = std::max<pv_uint32_t>(list->count, 1);
    c->cmd[0].expected = c->outstanding;
    return ROUTE_LOCAL;
}

void cmd_qdef(gq_elem *e) {
    ctb *c = e->cmd;
    --c->use_count;
    free_element(POOL_GENERIC_Q, e);
    switch (c->cmd[0].code) {
        case 16:
            query_qdef_rsrc_class(c);
            break;
        case 22:
            query_qdef_action(c);
            break;
        default:
            hubd_assert(false, c->index, c->cmd[0].code, "definition query not carried");
    }
    free_ctb_check(c);
}
