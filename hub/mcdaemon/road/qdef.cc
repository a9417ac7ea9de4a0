// Definition queries: the daemon answers them itself from the class
// tables; routing lists the classes to answer on this node.
#include <pv/hubcp_format.h>

#include <pv/pmsg_value.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "road/road.h"

namespace {

constexpr pv_uint32_t kQdefListEye = 0x51444c30;
constexpr pv_uint32_t kOptNoDescriptions = 0x1;  // the client's option word
// Status handed to the response when the entry says QDEF_TEXTS_UNKNOWN; the definition itself is
// still sent with it, only the texts are left out.
constexpr pv_uint32_t kErrNoDescriptions = 0x4000F;
constexpr int kMsgNoDescriptions = 131;  // 2610-414
constexpr const char *kNoDescription = "description is not available";

// Text flags of a list entry.
enum : pv_uint16_t { QDEF_NO_TEXTS = 0, QDEF_TEXTS = 1, QDEF_TEXTS_UNKNOWN = 2 };

// Decided once, at routing, and only read afterwards. node is this daemon's own number, or 0
// together with QDEF_TEXTS_UNKNOWN.
struct qdef_entry {
    pv_uint16_t class_id;
    pv_uint16_t node;
    pv_uint16_t texts;
};
static_assert(sizeof(qdef_entry) == 6, "definition query entries are 6 bytes");
// count is the number of entries filled, next the first one not answered yet. The block is
// allocated zeroed, so both start at 0, and next only moves forward as the query functions take
// entries.
struct qdef_list {
    pv_uint32_t eye;
    pv_uint32_t count;
    pv_uint32_t next;
    qdef_entry entry[];
};

// Reads a word of the client's command record at byte offset at. The queries here use word 12 for
// options, 28 for the number of ids and 32 onward for the ids; words 4 and 8 are passed on to the
// response. The copy makes no demand on the record's alignment.
pv_uint32_t rec32(const ctb *c, pv_uint32_t at) {
    pv_uint32_t v;
    std::memcpy(&v, static_cast<const char *>(c->cmd_buf->entry[0].data) + at, 4);
    return v;
}
void put32(unsigned char *r, pv_uint32_t at, pv_uint32_t v) { std::memcpy(r + at, &v, 4); }
// Response sizes and value areas are padded with this: 131 + 7 = 138, with the low three bits
// cleared 136; 136 stays 136.
pv_uint32_t round8(size_t n) { return static_cast<pv_uint32_t>((n + 7u) & ~size_t{7}); }

// Texts of a class's catalog, or absent.
struct texts {
    // Both pointers are borrowed from the class table and the ctb, so a texts must not outlive the
    // command being answered.
    const rsrc_class_ctrl_t *k;
    const char *locale;
    // Not tested by get(): the callers test it first, and leave the text's offset word at
    // HUBCP_NO_OFFSET when it is false.
    bool wanted;
    std::string get(pv_uint16_t msg) const {
        return mcp_catalog_text(locale, k->catalog_name.c_str(), k->message_set, msg,
                                kNoDescription);
    }
};

// Strings laid out behind a response's fixed part.
struct strings {
    // Starts as the offset of the first string and grows by each string with its terminating zero,
    // so after the last add() it is the unpadded size of the response. Strings are gathered first
    // because the response can only be allocated once that size is known.
    pv_uint32_t at;
    std::vector<std::pair<pv_uint32_t, std::string>> placed;  // {word offset, text}
    void add(pv_uint32_t word, const std::string &s) {
        placed.push_back({word, s});
        at += static_cast<pv_uint32_t>(s.size()) + 1;
    }
    // Works the offsets out again in the order of the adds, so from must be the value at started
    // with. With from 128, the strings "AB" and "C" land at 128 and 131 and end at 133. Call it
    // after the offset words got their HUBCP_NO_OFFSET defaults, or the defaults would wipe the
    // offsets written here.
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
    // Only a class whose texts are unknown gets an error description; otherwise d stays null, the
    // error code is 0, and the free below does nothing.
    ced *d = e.texts == QDEF_TEXTS_UNKNOWN
                 ? mcp_make_ced(c->locale, kMsgNoDescriptions, "s", k->name)
                 : nullptr;
    // The session goes in as it stands, so callers return before this point when the command has
    // none.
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
    // The counts drop before the session is looked at, so a command whose client is gone still
    // comes to its end. This takes back the 1 that route_qdef counts for an empty list.
    if (c->outstanding > 0) --c->outstanding;
    if (c->cmd[0].expected > 0) --c->cmd[0].expected;
    if (s == nullptr) return;
    // The remainder keeps the index below kCmdCodes. The size is the fixed response size of the
    // command, as there are no strings or maps to add.
    pv_uint32_t size = cmd_vgf_funcs[c->cmd[0].code % kCmdCodes].rsp_size;
    auto *r = static_cast<unsigned char *>(mcprsp_d_common({s, {c->peer_id[0], c->peer_id[1]}},
                                                           rec32(c, 4), rec32(c, 8), 1, size, 0,
                                                           nullptr, nullptr, 0, 0));
    // Marks each whole word from 60 to the end of the fixed part as absent; the bound w + 4 <=
    // size keeps the last write inside the response.
    for (pv_uint32_t w = 60; w + 4 <= size; w += 4) put32(r, w, HUBCP_NO_OFFSET);
    put32(r, 12, HUBCP_RSP_FLAG_LAST | HUBCP_RSP_FLAG_ABBREVIATED);
}

// Answers all classes of the list in one call, one response per class. Each round takes one off
// outstanding and expected, which route_qdef set to the number of entries, so they reach zero with
// the last class.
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
        // Without a session nothing is built, but the loop goes on so that the remaining entries
        // are counted off as well.
        if (s == nullptr) continue;
        // The managers' map entries for this class, gathered first because their number decides
        // the length of the fixed part.
        std::vector<const class_mgr_map_t *> maps;
        for (pv_uint32_t i = 0; i < CDB_number_cmmaps; ++i)
            if (class_mgr_maps[i].class_id == e.class_id) maps.push_back(&class_mgr_maps[i]);
        auto m = static_cast<pv_uint32_t>(maps.size());
        // Each map takes three words: offset of the manager's name, first key, last key. With two
        // maps they start at 116 and 128, and the strings begin at 140.
        pv_uint32_t fixed = 116 + 12 * m;
        texts t{k, c->locale, e.texts == QDEF_TEXTS};
        strings str{fixed, {}};
        str.add(60, k->name);
        if (t.wanted) {
            str.add(68, t.get(k->head.display_name_msg));
            str.add(72, t.get(k->head.description_msg));
        }
        // A locator of 0xFFFF, or one beyond the resource's persistent attributes, leaves word 76
        // absent instead of indexing outside the vector.
        if (k->head.locator != 0xFFFF && k->head.locator < k->rsrc_pattrs.size())
            str.add(76, k->rsrc_pattrs[k->head.locator].name);
        for (pv_uint32_t i = 0; i < m; ++i) {
            // The id is checked against the table's highest before it is used as an index. A
            // manager that is not known gets an empty name rather than no offset, so the name word
            // of each map can be followed.
            const rsrc_mgr_ctrl_t *mgr =
                maps[i]->rm_id <= CDB_max_rm_id ? rsrc_mgr_ctrl_ptrs[maps[i]->rm_id] : nullptr;
            str.add(116 + 12 * i, mgr != nullptr ? mgr->head.rm_name : "");
        }
        // The number announced counts down with the list: for three classes 3, then 2, then 1.
        unsigned char *r = qdef_response(c, e, k, list->count - list->next, round8(str.at));
        // Defaults for the optional strings; str.write() below replaces those that were added.
        // Word 60 needs none, since the class name is added in each case.
        for (pv_uint32_t w : {68u, 72u, 76u}) put32(r, w, HUBCP_NO_OFFSET);
        put32(r, 56, k->head.properties);
        put32(r, 64, e.class_id);
        // The order is the response's layout: the seven counts fill words 80 to 104 one after the
        // other.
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
        // The last flag needs more than the end of the list: no other queue element may still hold
        // the ctb and no answer may be outstanding. cmd_qdef gives up its own use before calling,
        // or this test could not succeed.
        if (list->next + 1 == list->count && c->use_count == 0 && c->outstanding == 0)
            put32(r, 12, HUBCP_RSP_FLAG_LAST);
    }
}

// One response for every requested action of a class, in command order.
void query_qdef_action(ctb *c) {
    auto *list = static_cast<qdef_list *>(c->local_targets);
    // Takes a single entry and does not loop over the list. next moves on even if the session
    // turns out to be gone.
    const qdef_entry &e = list->entry[list->next++];
    const rsrc_class_ctrl_t *k = rsrc_class_ctrl_ptrs[e.class_id];
    if (c->outstanding > 0) --c->outstanding;
    if (c->cmd[0].expected > 0) --c->cmd[0].expected;
    if (c->session == nullptr) return;
    // A nonzero word 16 selects the class's actions, zero those of its resources; the ids that
    // follow are looked up in that vector only.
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
    // The fixed part holds at least one 40-byte action slot, even for a request with no ids.
    pv_uint32_t fixed = 64 + 40 * std::max<pv_uint32_t>(n, 1);
    // The variety lists, then the texts.
    pv_uint32_t at = fixed;
    // Lays out the variety lists behind the slots, 8 bytes per range. Two actions with 3 ranges
    // and none: the slots end at 144, the first list is at 144, the second is absent, and the
    // strings start at 168.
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
        // The texts may not have been added, so their words are absent until str.write() runs. The
        // name at w + 4 is added for each action and needs no default.
        for (pv_uint32_t f : {8u, 12u, 16u}) put32(r, w + f, HUBCP_NO_OFFSET);
        put32(r, w, a->file.properties);
        put32(r, w + 20, a->file.action_id);
        put32(r, w + 24, varieties[i]);
        pv_uint32_t count = a->varieties != nullptr ? a->varieties->count : 0;
        put32(r, w + 28, count);
        // The test on count also keeps HUBCP_NO_OFFSET from being used as a position, as
        // varieties[i] is a real offset only for a list with ranges.
        if (count > 0) std::memcpy(r + varieties[i], a->varieties->ranges, 8 * size_t{count});
        put32(r, w + 32, a->file.timeout);
        put32(r, w + 36, a->file.permissions);
    }
    // at has not moved since strings was set up with it, so the offsets start right behind the
    // variety lists.
    str.write(r, at);
    if (c->use_count == 0 && c->outstanding == 0) put32(r, 12, HUBCP_RSP_FLAG_LAST);
}

// Converted values in a response's additional data: a scalar is its slot,
// a pointer type's indirect data goes here and its slot is the anchor.
struct value_data {
    // Gathered before the response exists, because its size depends on them. Values are appended
    // in the order of the adds; no pointer into the vector is kept, as a later resize may move it.
    std::vector<unsigned char> bytes;
    void add(pv_uint32_t type, const pv_value_t &v, unsigned char *slot) {
        // Types outside the pointer range hold their value in the 8 bytes of the union itself, so
        // these are copied as they are and nothing is appended.
        if (type < PV_CHAR_PTR || type > PV_SD_PTR_ARRAY) {
            std::memcpy(slot, &v, 8);
            return;
        }
        // A definition without a value has none to give: the anchor is
        // absent rather than the daemon ended.
        void *ptr = nullptr;
        // The pointer is taken out of the union by its bytes, whichever pointer member the type
        // uses.
        std::memcpy(&ptr, &v, sizeof ptr);
        if (ptr == nullptr) {
            put32(slot, 0, HUBCP_NO_OFFSET);
            put32(slot, 4, 0);
            return;
        }
        auto t = static_cast<pv_data_type_t>(type);
        pv_pmsg_len_t size = 0;
        // size is filled by the call inside the condition, so the assertion has to evaluate its
        // condition in each build; the same holds for the conversion below.
        hubd_assert(pv_pmsg_size_conv_protocol_value_1(1, 0, t, &v, &size) == 0, type, 0,
                    "size of a definition's value");
        // The old end of the bytes: the new value is built behind those already there, and the
        // vector grows by exactly the size asked for.
        auto at = static_cast<pv_pmsg_off_t>(bytes.size());
        bytes.resize(bytes.size() + size);
        pv_pmsg_value_t out{};
        hubd_assert(
            pv_pmsg_build_conv_protocol_value_1(nullptr, 0, t, &v, &out, bytes.data(),
                                                static_cast<pv_pmsg_len_t>(bytes.size()), &at) == 0,
            type, 0, "a definition's value");
        std::memcpy(slot, &out, 8);
    }
    // Placed at the response's offset at: the head's additional data.
    void write(unsigned char *r, pv_uint32_t at) const {
        // Without indirect data the head's words 20 and 24 are left as the response was made.
        if (bytes.empty()) return;
        std::memcpy(r + at, bytes.data(), bytes.size());
        put32(r, 20, at);
        put32(r, 24, static_cast<pv_uint32_t>(bytes.size()));
    }
    // The room to reserve, padded, whereas write() reports the exact length. For 13 bytes the
    // strings start 16 bytes on, but word 24 says 13.
    pv_uint32_t size() const { return round8(bytes.size()); }
};

// Takes the next entry and counts it off before the caller looks at the session. One entry counts
// once, however many responses it leads to, so callers set the last flag by their own loop. The
// reference points into the ctb's list and is good while that list is kept.
const qdef_entry &take_entry(ctb *c, const rsrc_class_ctrl_t **k) {
    auto *list = static_cast<qdef_list *>(c->local_targets);
    const qdef_entry &e = list->entry[list->next++];
    *k = rsrc_class_ctrl_ptrs[e.class_id];
    if (c->outstanding > 0) --c->outstanding;
    if (c->cmd[0].expected > 0) --c->cmd[0].expected;
    return e;
}

template <class T>
const T *by_id(const std::vector<T> &all, pv_uint32_t id, pv_uint16_t class_id) {
    // A plain search that serves persistent and dynamic attributes alike, as both keep their id in
    // file.attribute_id. The result points into the class table and is not to be freed.
    for (const T &x : all)
        if (x.file.attribute_id == id) return &x;
    hubd_assert(false, id, class_id, "validated attribute id");
    return nullptr;
}
const cdb_action *action_by_id(const std::vector<cdb_action> &all, pv_uint32_t id,
                               pv_uint16_t class_id) {
    // Actions are keyed by action_id, so by_id cannot serve them.
    for (const cdb_action &x : all)
        if (x.file.action_id == id) return &x;
    hubd_assert(false, id, class_id, "validated action id");
    return nullptr;
}

// One response per requested attribute: properties, texts, id, group,
// type, variety list and values (persistent: the default; dynamic: the
// variable type, the initial, minimum and maximum values and the
// expressions).
void query_qdef_attrs(ctb *c, bool dynamic) {
    const rsrc_class_ctrl_t *k = nullptr;
    const qdef_entry &e = take_entry(c, &k);
    if (c->session == nullptr) return;
    char kind = static_cast<char>(static_cast<const char *>(c->cmd_buf->entry[0].data)[20]);
    // 'P' and 'D' select the class's own attributes, other letters those of its resources; dynamic
    // then picks between persistent and dynamic.
    const bool of_class = kind == 'P' || kind == 'D';
    pv_uint32_t n = rec32(c, 28);
    texts t{k, c->locale, e.texts == QDEF_TEXTS};
    const pv_uint32_t fixed = dynamic ? 152 : 104;
    for (pv_uint32_t i = 0; i < n; ++i) {
        pv_uint32_t id = rec32(c, 32 + 4 * i);
        // Exactly one of pf and df is set, according to dynamic. The conditional expressions below
        // rely on that and must test dynamic before they follow either.
        const hub_cdb_pattr *pf = nullptr;
        const hub_cdb_dattr *df = nullptr;
        const cdb_variety_list *varieties = nullptr;
        const char *name = nullptr;
        if (dynamic) {
            const cdb_dattr *d = by_id(of_class ? k->class_dattrs : k->rsrc_dattrs, id, e.class_id);
            df = &d->file, varieties = d->varieties, name = d->name;
        } else {
            const cdb_pattr *p = by_id(of_class ? k->class_pattrs : k->rsrc_pattrs, id, e.class_id);
            pf = &p->file, varieties = p->varieties, name = p->name;
        }
        pv_uint32_t ranges = varieties != nullptr ? varieties->count : 0;
        // Slot 0 is the default or initial value, slots 1 and 2 the minimum and maximum of a
        // dynamic attribute. They are filled before the response exists and copied into it later.
        unsigned char slots[3][8] = {};
        value_data values;
        pv_uint32_t type = dynamic ? df->data_type : pf->data_type;
        bool pointer = type >= PV_CHAR_PTR;
        if (dynamic) {
            const cdb_dattr *d = by_id(of_class ? k->class_dattrs : k->rsrc_dattrs, id, e.class_id);
            values.add(type, d->init_value, slots[0]);
            // Only values held in the slot itself have a minimum and maximum; pointer types get
            // absent anchors for them below.
            if (!pointer) {
                std::memcpy(slots[1], &df->min_value, 8);
                std::memcpy(slots[2], &df->max_value, 8);
            }
        } else {
            const cdb_pattr *p = by_id(of_class ? k->class_pattrs : k->rsrc_pattrs, id, e.class_id);
            values.add(type, p->default_value, slots[0]);
        }
        // The parts follow each other: fixed part, ranges, values, strings. A persistent attribute
        // with 2 ranges and 13 bytes of value data has the ranges at 104, the data at 120 and,
        // after padding to 16, the strings at 136.
        pv_uint32_t at = fixed + 8 * ranges;
        pv_uint32_t data_at = at;
        at += values.size();
        strings str{at, {}};
        str.add(60, name);
        if (t.wanted) {
            str.add(64, t.get(dynamic ? df->display_name_msg : pf->display_name_msg));
            str.add(68, t.get(dynamic ? df->group_name_msg : pf->group_name_msg));
            str.add(72, t.get(dynamic ? df->description_msg : pf->description_msg));
        }
        if (dynamic) {
            const cdb_dattr *d = by_id(of_class ? k->class_dattrs : k->rsrc_dattrs, id, e.class_id);
            if (d->expression != nullptr) str.add(128, d->expression);
            if (t.wanted) str.add(132, t.get(df->expression_description_msg));
            if (d->rearm_expression != nullptr) str.add(136, d->rearm_expression);
            // A message number of 0 means that there is no rearm description, so the word stays
            // absent rather than naming a fallback text.
            if (t.wanted && df->rearm_description_msg != 0)
                str.add(140, t.get(df->rearm_description_msg));
        }
        unsigned char *r = qdef_response(c, e, k, 1, round8(str.at));
        for (pv_uint32_t w = 60; w <= 72; w += 4) put32(r, w, HUBCP_NO_OFFSET);
        put32(r, 56, dynamic ? df->properties : pf->properties);
        put32(r, 76, id);
        put32(r, 80, dynamic ? df->group_id : pf->group_id);
        put32(r, 84, type);
        // The dynamic layout has the variable type in word 88, which moves the variety list's
        // offset and count one word on, to 92 and 96; the persistent one has them at 88 and 92.
        pv_uint32_t list_word = dynamic ? 92 : 88;
        put32(r, list_word, ranges > 0 ? fixed : HUBCP_NO_OFFSET);
        put32(r, list_word + 4, ranges);
        if (ranges > 0) std::memcpy(r + fixed, varieties->ranges, 8 * size_t{ranges});
        if (dynamic) {
            put32(r, 88, df->variable_type);
            std::memcpy(r + 104, slots[0], 8);
            if (pointer) {
                // An absent anchor is two words, no offset and length 0, the same form value_data
                // gives a null pointer.
                for (pv_uint32_t w : {112u, 120u}) put32(r, w, HUBCP_NO_OFFSET), put32(r, w + 4, 0);
            } else {
                std::memcpy(r + 112, slots[1], 8);
                std::memcpy(r + 120, slots[2], 8);
            }
            // Covers the four expression and description words, 128 to 140, and word 144, which no
            // string here fills and which therefore stays absent.
            for (pv_uint32_t w = 128; w <= 144; w += 4) put32(r, w, HUBCP_NO_OFFSET);
        } else {
            std::memcpy(r + 96, slots[0], 8);
        }
        values.write(r, data_at);
        str.write(r, at);
        // Decided by position among the requested ids, since take_entry has already counted the
        // whole entry off.
        if (i + 1 == n) put32(r, 12, HUBCP_RSP_FLAG_LAST);
    }
}

// What a usage of the structured data and valid value queries names: the
// definition, the program name and (valid values) an attribute's own list
// and type.
struct usage_source {
    // All pointers are borrowed from the class table. A null sd or vv is a normal result: the
    // definition has no such data, and the answer then lists no elements or values.
    const cdb_sd *sd = nullptr;
    const cdb_vv_list *vv = nullptr;
    const char *name = nullptr;
    pv_uint32_t type = PV_SD_PTR;
};
usage_source source_of(const rsrc_class_ctrl_t *k, pv_uint16_t class_id, pv_uint32_t use,
                       pv_uint32_t id, bool vv) {
    usage_source u;
    // Generic over the vector's type, so that persistent and dynamic attributes share it; an
    // unknown id ends in the assertion of by_id.
    auto attr = [&](const auto &all) {
        const auto *a = by_id(all, id, class_id);
        u.sd = a->sd, u.vv = a->vv, u.name = a->name, u.type = a->file.data_type;
    };
    auto action = [&](const std::vector<cdb_action> &all, bool input) {
        const cdb_action *a = action_by_id(all, id, class_id);
        u.sd = input ? a->input_sd : a->response_sd, u.name = a->name;
    };
    // In the order of the argument usages, which index this array after their first number is
    // subtracted.
    const cdb_sd *args[] = {k->define_sd, k->undefine_sd, k->online_sd, k->offline_sd, k->reset_sd};
    // Usages 0 to 3 name attributes in both queries; the action usages
    // and the first argument usage differ.
    if (use == 0) {
        attr(k->class_pattrs);
    } else if (use == 1) {
        attr(k->rsrc_pattrs);
    } else if (use == 2) {
        attr(k->class_dattrs);
    } else if (use == 3) {
        attr(k->rsrc_dattrs);
    } else if (!vv && use <= 7) {
        // Usages 4 and 5 are resource actions, 6 and 7 class actions; the even one is the input,
        // the odd one the response. Usage 6 is thus the input of a class action.
        action(use <= 5 ? k->rsrc_actions : k->class_actions, use % 2 == 0);
    } else if (vv && use <= 5) {
        // Valid values are asked for input only, so each kind of action has one usage, which
        // shifts the argument usages down by two.
        action(use == 4 ? k->rsrc_actions : k->class_actions, true);
    } else {
        pv_uint32_t first = vv ? 7 : 9;
        // Five usages from first on are accepted, and the gap before them, 8 or 6 with vv, is not.
        // Usage 10, or 8 with vv, gives index 1, the undefine arguments.
        hubd_assert(use >= first && use <= first + 4, use, class_id, "usage of a definition query");
        u.sd = args[use - first];
    }
    if (!vv) return u;
    // Only structured data types take their elements' lists.
    if (use <= 3 && u.type != PV_SD_PTR && u.type != PV_SD_PTR_ARRAY) u.sd = nullptr;
    // Actions and arguments have no value list of their own; their lists come from the elements of
    // the structured data.
    if (use > 3) u.type = PV_SD_PTR, u.vv = nullptr;
    return u;
}

// One response per requested id of a usage (one without ids), built by
// answer from the usage's source; the last is the command's last.
template <class Answer>
void per_usage_id(ctb *c, bool vv, Answer answer) {
    const rsrc_class_ctrl_t *k = nullptr;
    const qdef_entry &e = take_entry(c, &k);
    if (c->session == nullptr) return;
    pv_uint32_t use = rec32(c, 24), n = rec32(c, 28);
    texts t{k, c->locale, e.texts == QDEF_TEXTS};
    // A usage that needs no id still gets one response, built with id 0.
    pv_uint32_t responses = std::max<pv_uint32_t>(n, 1);
    for (pv_uint32_t i = 0; i < responses; ++i) {
        pv_uint32_t id = n > 0 ? rec32(c, 32 + 4 * i) : 0;
        usage_source u = source_of(k, e.class_id, use, id, vv);
        unsigned char *r = answer(e, k, t, use, id, u);
        // Set after answer has filled the response, so answer must return the response it made and
        // need not know its place in the sequence.
        if (i + 1 == responses) put32(r, 12, HUBCP_RSP_FLAG_LAST);
    }
}

void query_qdef_sd(ctb *c) {
    per_usage_id(c, false,
                 [c](const qdef_entry &e, const rsrc_class_ctrl_t *k, const texts &t,
                     pv_uint32_t use, pv_uint32_t id, const usage_source &u) {
                     pv_uint32_t elems = u.sd != nullptr ? u.sd->count : 0;
                     pv_uint32_t fixed = 76 + 20 * elems;
                     strings str{fixed, {}};
                     // Usages above 7 are command arguments, which have no program name; word 60
                     // then stays absent.
                     if (u.name != nullptr && use <= 7) str.add(60, u.name);
                     for (pv_uint32_t j = 0; j < elems; ++j) {
                         const cdb_sd_element &el = u.sd->elements[j];
                         str.add(76 + 20 * j, el.name);
                         if (t.wanted) {
                             str.add(76 + 20 * j + 4, t.get(el.display_name_msg));
                             str.add(76 + 20 * j + 8, t.get(el.description_msg));
                         }
                     }
                     // At least 96 bytes, which is the 76-byte head and one 20-byte element slot,
                     // even when there are no elements and hardly any text.
                     unsigned char *r =
                         qdef_response(c, e, k, 1, round8(std::max<pv_uint32_t>(str.at, 96)));
                     put32(r, 56, id);
                     put32(r, 60, HUBCP_NO_OFFSET);
                     put32(r, 64, use);
                     put32(r, 72, elems);
                     for (pv_uint32_t j = 0; j < elems; ++j) {
                         pv_uint32_t w = 76 + 20 * j;
                         put32(r, w + 4, HUBCP_NO_OFFSET);
                         put32(r, w + 8, HUBCP_NO_OFFSET);
                         put32(r, w + 12, u.sd->elements[j].data_type);
                         // The element's position in the structured data, counted from 0.
                         put32(r, w + 16, j);
                     }
                     str.write(r, fixed);
                     return r;
                 });
}

// One valid value entry of a response.
struct vv_entry {
    const cdb_vv *vv;  // null: the zeroed entry of a source without values
    // element is the position in the structured data, 0 for an attribute's own list. type is the
    // declared type, still an array type where the definition has one.
    pv_uint32_t element, type;
};

void query_qdef_vv(ctb *c) {
    per_usage_id(c, true,
                 [c](const qdef_entry &e, const rsrc_class_ctrl_t *k, const texts &t,
                     pv_uint32_t use, pv_uint32_t id, const usage_source &u) {
                     // queue_vv_sd_rsp takes the lists of the elements that have one,
                     // queue_vv_rsp the source's own list.
                     std::vector<vv_entry> entries;
                     // Structured data goes before the attribute's own list. source_of has cleared
                     // sd for attributes of other types, so those reach the second branch.
                     if (u.sd != nullptr) {
                         for (pv_uint32_t j = 0; j < u.sd->count; ++j) {
                             const cdb_sd_element &el = u.sd->elements[j];
                             // An element without a list adds no entry, so element numbers in the
                             // response may have gaps.
                             if (el.vv == nullptr) continue;
                             for (pv_uint32_t v = 0; v < el.vv->count; ++v)
                                 entries.push_back({&el.vv->entries[v], j, el.data_type});
                         }
                     } else if (u.vv != nullptr) {
                         for (pv_uint32_t v = 0; v < u.vv->count; ++v)
                             entries.push_back({&u.vv->entries[v], 0, u.type});
                     }
                     auto count = static_cast<pv_uint32_t>(entries.size());
                     pv_uint32_t fixed = 80 + 32 * std::max<pv_uint32_t>(count, 1);
                     value_data values;
                     // One 8-byte slot per entry, sized up front. The low values are converted
                     // here because their indirect data must be counted before the response can be
                     // allocated.
                     std::vector<std::array<unsigned char, 8>> lows(entries.size());
                     for (size_t j = 0; j < entries.size(); ++j) {
                         pv_uint32_t type = entries[j].type;
                         // Arrays list values of their element type.
                         if (type >= PV_INT32_ARRAY && type <= PV_SD_PTR_ARRAY)
                             type = cu_dtc_base_types_1[type];
                         values.add(type, entries[j].vv->low, lows[j].data());
                     }
                     pv_uint32_t at = fixed + values.size();
                     strings str{at, {}};
                     if (t.wanted)
                         for (pv_uint32_t j = 0; j < count; ++j)
                             str.add(80 + 32 * j + 16, t.get(entries[j].vv->label_msg));
                     unsigned char *r = qdef_response(c, e, k, 1, round8(str.at));
                     put32(r, 56, id);
                     put32(r, 60, use);
                     // The source's declared type is reported, not the element type that the
                     // values are converted with.
                     put32(r, 64, u.type);
                     put32(r, 68, HUBCP_NO_OFFSET);
                     put32(r, 72, 0);
                     put32(r, 76, count);
                     put32(r, 80 + 16, HUBCP_NO_OFFSET);  // the zeroed entry's label
                     for (pv_uint32_t j = 0; j < count; ++j) {
                         pv_uint32_t w = 80 + 32 * j;
                         std::memcpy(r + w, lows[j].data(), 8);
                         pv_uint32_t type = entries[j].type;
                         if (type >= PV_INT32_ARRAY && type <= PV_SD_PTR_ARRAY)
                             type = cu_dtc_base_types_1[type];
                         // Only scalar values form a range with a high end; for pointer types
                         // those 8 bytes are zeroed.
                         if (type < PV_CHAR_PTR)
                             std::memcpy(r + w + 8, &entries[j].vv->high, 8);
                         else
                             std::memset(r + w + 8, 0, 8);
                         put32(r, w + 16, HUBCP_NO_OFFSET);
                         put32(r, w + 20, entries[j].element);
                         // The declared type again, so the client can tell an array from a scalar
                         // although the values are of the base type.
                         put32(r, w + 24, entries[j].type);
                         put32(r, w + 28, 0);
                     }
                     values.write(r, fixed);
                     str.write(r, at);
                     return r;
                 });
}

}  // namespace

int route_qdef(ctb *c) {
    hubd_assert(c->peer_targets == nullptr, c->index, c->kind, "definition query with peers");
    pv_uint16_t first = c->target_class, last = c->target_class;
    // The whole id range is walked; for a single class first and last are equal and the loop below
    // runs once.
    if (c->target_class == kAllClasses) first = 0, last = CDB_max_class_id;
    bool wanted = c->cmd[0].code != 24 && !(rec32(c, 12) & kOptNoDescriptions);
    // Room for each id of the range, whether defined or not, so the fill loop needs no check. For
    // ids 0 to 9 that is ten 6-byte entries behind the head. The sum is made in size_t, not in the
    // 16 bits of the ids.
    auto *list = static_cast<qdef_list *>(
        hubd_malloc_clear(sizeof(qdef_list) + sizeof(qdef_entry) * (size_t{last} - first + 1)));
    list->eye = kQdefListEye;
    // id is wider than last on purpose of the comparison: a 16-bit counter would wrap at 0xFFFF
    // and never get past it. The second bound keeps a class id beyond the table from being used as
    // an index.
    for (pv_uint32_t id = first; id <= last && id <= CDB_max_class_id; ++id) {
        const rsrc_class_ctrl_t *k = rsrc_class_ctrl_ptrs[id];
        if (k == nullptr) continue;
        qdef_entry &e = list->entry[list->count++];
        e.class_id = static_cast<pv_uint16_t>(id);
        e.node = static_cast<pv_uint16_t>(node_number);
        e.texts = wanted ? QDEF_TEXTS : QDEF_NO_TEXTS;
        // The definition is known from the tables, but no manager serves the class here, so
        // qdef_response adds the error instead of texts. A client that wants no texts gets the
        // plain answer.
        if (wanted && k->serving_manager == nullptr) e.node = 0, e.texts = QDEF_TEXTS_UNKNOWN;
    }
    c->local_targets = list;
    // A query of every class on a database without classes has an empty
    // result; it still gets its one final answer.
    hubd_assert(list->count > 0 || c->target_class == kAllClasses, c->index, c->target_class,
                "definition query without classes");
    // An empty list counts as one answer, the one answer_empty sends and takes off again; with 0
    // the command would have nothing outstanding to wait for.
    c->outstanding = std::max<pv_uint32_t>(list->count, 1);
    c->cmd[0].expected = c->outstanding;
    return ROUTE_LOCAL;
}

void cmd_qdef(gq_elem *e) {
    // The ctb is taken out of the element first, since the element goes back to its pool before
    // the query runs.
    ctb *c = e->cmd;
    // Has to come before the query: the class and action queries put the last flag on a response
    // only when use_count is 0.
    --c->use_count;
    free_element(POOL_GENERIC_Q, e);
    switch (c->cmd[0].code) {
        case 16:
            query_qdef_rsrc_class(c);
            break;
        case 17:
            query_qdef_attrs(c, false);
            break;
        case 18:
            query_qdef_attrs(c, true);
            break;
        case 20:
            query_qdef_sd(c);
            break;
        case 21:
            query_qdef_vv(c);
            break;
        case 22:
            query_qdef_action(c);
            break;
        default:
            hubd_assert(false, c->index, c->cmd[0].code, "definition query not carried");
    }
    // Comes last, when the queries have counted their entries off; the ctb may be gone afterwards,
    // so nothing may touch c behind it.
    free_ctb_check(c);
}
