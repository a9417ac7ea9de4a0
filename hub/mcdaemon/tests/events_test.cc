// The events room in process: registrations through validation,
// formatting, routing and local registration against a manager in hand,
// the evaluation of their expressions over values that the manager's
// answers and notifications bring, the event records byte for byte,
// unregistration and session end, and match sets.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <pv/hubcp_format.h>
#include <pv/rm_format.h>
#include <pv/testing/hubclient.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "class_fixture.h"
#include "client_cmd.h"
#include "clients/acl.h"
#include "clients/clients.h"
#include "commands/commands.h"
#include "events/events.h"
#include "loop/sched.h"
#include "peers/proto.h"
#include "recording_relay.h"
#include "road/road.h"
#include "support.h"

namespace {

using hubclient::Bytes;

constexpr pv_uint32_t kNone = 0xFFFFFFFFu;

pv_uint32_t u32(const Bytes &b, size_t at) {
    pv_uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
// An event's flags. A registration that names no persistent attribute
// returns every one; the tests' manager answers their caching with values,
// so none is missing.
pv_uint32_t flags_of(const Bytes &e) { return u32(e, 56); }
std::string text_at(const Bytes &b, size_t at) {
    return reinterpret_cast<const char *>(b.data() + at);
}
std::string arg_text(const Bytes &rsp, pv_uint32_t k) {
    return text_at(rsp, u32(rsp, u32(rsp, 44) + 16 * k + 8));
}

using hubd_test::Cmd;

// A registration: by handle (h), by selection (sel) or of the class.
// Names: the persistent attributes its events return (none named: all).
Cmd registration(pv_uint32_t word, pv_uint32_t id, const std::string &expr, const char *rearm,
                 pv_uint32_t options, const pv_resource_handle_t *h = nullptr,
                 const char *sel = nullptr, const std::vector<std::string> &names = {}) {
    Cmd c(word);
    c.reg_id = id;
    if (h != nullptr) {
        c.handle(*h);
    } else {
        c.str(8, "ZEL.Node");
        if (sel != nullptr)
            c.str(9, sel);
        else
            c.set(9, kNone);
    }
    c.set(13, options).str(14, expr);
    if (rearm != nullptr)
        c.str(15, rearm);
    else
        c.set(15, kNone);
    c.set(16, static_cast<pv_uint32_t>(names.size()));
    for (size_t i = 0; i < names.size(); ++i) c.str(17 + i, names[i]);
    return c;
}
Cmd unregistration(pv_uint32_t id) {
    Cmd c(0x10000008);
    c.reg_id = id;
    return c;
}

pv_resource_handle_t handle_of(pv_uint32_t n) {
    pv_resource_handle_t h{};
    h.header = 1 | (5u << 16);
    h.id = {n, 2, 3, 4};
    return h;
}

int noop_stop(itimerval *left) {
    *left = {};
    return 0;
}
int noop_arm(const itimerval *) { return 0; }
const sched_timer kNoTimer = {noop_stop, noop_arm};

void fixed_clock(timeval *tv) { *tv = {1700000000, 250000}; }

// A manager's response: the head with the echo of the ctb's target entry,
// the body from byte 36.
Bytes rm_response(pv_uint16_t code, const ctb *c, const std::vector<pv_uint32_t> &body,
                  int target = 0) {
    rmi_response_hdr_t h{};
    h.code = code;
    h.flags = RMI_RSP_FINAL;
    if (c != nullptr && c->kind == CTB_KIND_RM_MCMD) {
        // The target entry of packet target.
        h.group_id = c->index;
        hubd_test::mcmd_target(c, target, &h.target, sizeof h.target);
    } else if (c != nullptr) {
        h.group_id = c->index;
        const xcb *x = c->cmd_buf;
        std::memcpy(&h.target, static_cast<const char *>(x->entry[x->used - 1].data) + 12 * target,
                    sizeof h.target);
    } else {
        h.target.kind = RMI_TARGET_RMCP;
    }
    Bytes p(sizeof h + 4 * body.size());
    h.word0 = RMI_PKT_WORD0(RMI_PKT_RESPONSE, p.size());
    std::memcpy(p.data(), &h, sizeof h);
    std::memcpy(p.data() + sizeof h, body.data(), 4 * body.size());
    return p;
}

class Events : public ::testing::Test {
  protected:
    void SetUp() override {
        sched_set_timer(&kNoTimer);
        hubd_flags = 0;
        init_call_tables();
        clients_start();
        commands_start();
        saved_node_ = node_number;
        node_number = 5;
        road_reset_for_tests();
        road_start();
        events_start();
        evgen_set_clock(fixed_clock);
        mgr_.head.rm_name = const_cast<char *>("ZEL.NodeRM");
        mgr_.rm_fd = -1;
        mgr_.rm_flags = RMGR_READY | RMGR_CONNECTED;
        classes_.node_.serving_manager = &mgr_;
        classes_.node_.head.class_id = 1;
        classes_.plain_.head.class_id = 2;
        for (int i : {0, 2})
            classes_.node_.rsrc_dattrs[static_cast<size_t>(i)].file.variable_type = kVarState;
        ASSERT_EQ(acl_refresh_from(nullptr), 0);
        cdb_load_hooks.class_loaded(1);
        cdb_load_hooks.peers_to_all_classes();
    }
    void TearDown() override {
        for (auto [c, lcid] : sessions_)
            if (lccb_for_lcid(lcid) == c) close_client_conn(c);
        for (int fd : peers_) close(fd);
        route_all();
        answer_stop();
        // Every ctb of a test is answered and freed.
        EXPECT_EQ(road_tables_empty(), 1) << left_over();
        hubd_flags |= HUBD_SKIP_WAIT;
        ctrl_loop_once();
        free_class_nlms();
        cdb_load_hooks = {};
        rm_free_out_queue(&mgr_);
        std::free(mgr_.rm_bind_pending);
        std::free(mgr_.rm_next_queued);
        command_queue = {nullptr, nullptr};
        acl_replace_acls(nullptr, nullptr);
        rm_hooks = {};
        cmd_set_route_filter(nullptr);
        road_set_event_step(nullptr);
        road_set_match_answer(nullptr);
        inst_set_evaluator(nullptr);
        inst_set_start_settled(nullptr);
        evgen_set_clock(nullptr);
        EXPECT_EQ(sami_record_count(), 0);
        events_reset_for_tests();
        road_reset_for_tests();
        for (cdb_dattr &d : classes_.node_.rsrc_dattrs) d.file.variable_type = 0;
        classes_.node_.rsrc_dattrs[1].file.variable_type = MC_QUANTUM;
        node_number = saved_node_;
        while (work_queue != nullptr) {
            wwq_elem *e = work_queue;
            work_queue = e->next;
            free_wwq(e);
        }
        cci_set_command_group_handler(nullptr);
        cci_set_close_handler(nullptr);
        sched_set_timer(nullptr);
        ctrl_loop_hooks = {};
    }

    lccb *session(const char *identity = "root@LOCALHOST") {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        lccb *c = common_accept(sv[0], 'U');
        peers_.push_back(sv[1]);
        Bytes loc = hubclient::locale_block("C");
        c->locale_info = static_cast<pv_pmsg_locale_info_t *>(hubd_malloc(loc.size()));
        std::memcpy(c->locale_info, loc.data(), loc.size());
        c->locale_info_len = static_cast<pv_uint32_t>(loc.size());
        c->flags |= LCCB_RECONCILED | LCCB_AUTHENTICATED;
        // The masks and shifts that every client library asks for.
        c->grp_mask = c->mem_mask = 0xFFFF;
        c->grp_shift = 16;
        c->identity = make_identity_rec(identity);
        sessions_.emplace_back(c, c->lcid);
        return c;
    }
    void send(lccb *c, const std::vector<Cmd> &cmds, bool route = true) {
        std::vector<Bytes> items;
        for (const Cmd &x : cmds) items.push_back(x.bytes());
        Bytes m = hubclient::message(items, 0);
        ASSERT_EQ(cci_check_message(m.data(), static_cast<pv_uint32_t>(m.size())), 0);
        void *copy = hubd_malloc(m.size());
        std::memcpy(copy, m.data(), m.size());
        cci_command_group(c, copy);
        if (route) route_all();
    }
    static std::string left_over() {
        std::string out;
        const idx_table *t = idxctrl_cmd_trkng_blk;
        for (pv_uint32_t i = 0; t != nullptr && i <= t->highest; ++i)
            if (const auto *c = static_cast<const ctb *>(t->slot[i]))
                out += "ctb kind " + std::to_string(c->kind) + " code " +
                       std::to_string(c->cmd[0].code) + " flags " + std::to_string(c->flags) +
                       " use " + std::to_string(c->use_count) + " outstanding " +
                       std::to_string(c->outstanding) + "\n";
        return out;
    }
    static void route_all() {
        while (routing_queue.head != nullptr) {
            gq_elem *list = routing_queue.head;
            routing_queue.head = routing_queue.tail = nullptr;
            rtg_route_cmds(list);
        }
        mcp_complete_response_queue();
    }
    // The responses written to the session since the last call.
    std::vector<Bytes> take(lccb *c) {
        std::vector<Bytes> out;
        out.swap(held_[c]);
        while (xcb *x = c->wq_head) {
            Bytes raw;
            for (int i = 0; i < x->used; ++i) {
                auto *p = static_cast<const unsigned char *>(x->entry[i].data);
                raw.insert(raw.end(), p, p + x->entry[i].length);
            }
            hubclient::Reply r;
            EXPECT_EQ(hubclient::parse(raw, &r), "");
            out.insert(out.end(), r.responses.begin(), r.responses.end());
            c->wq_head = x->next;
            if (c->wq_head == nullptr) c->wq_tail = nullptr;
            free_xcb(x);
        }
        return out;
    }
    std::vector<Bytes> events(lccb *c) {
        std::vector<Bytes> out;
        for (Bytes &b : take(c))
            if (u32(b, 4) == HUBCP_CMD_EVENT || u32(b, 4) == HUBCP_CMD_CLASS_EVENT)
                out.push_back(b);
        return out;
    }
    // The manager's commands queued, by code.
    std::vector<ctb *> queued(pv_uint16_t code) {
        std::vector<ctb *> out;
        for (const xcb *x = static_cast<const xcb *>(mgr_.rm_out_head); x != nullptr; x = x->next) {
            if (x->kind != XCB_CMDLIST) continue;
            auto *c = static_cast<ctb *>(x->owner);
            pv_uint16_t got;
            std::memcpy(&got, static_cast<const char *>(c->cmd_buf->entry[1].data) + 4, 2);
            if (got == code) out.push_back(c);
        }
        return out;
    }
    // The packets of code in the multi-commands queued: their ctb and index.
    std::vector<std::pair<ctb *, int>> mcmd_packets(pv_uint16_t code) {
        std::vector<std::pair<ctb *, int>> out;
        for (const xcb *x = static_cast<const xcb *>(mgr_.rm_out_head); x != nullptr; x = x->next) {
            if (x->kind != XCB_MCMDLIST) continue;
            for (int i = 0; i < x->used; ++i) {
                const auto *pkt = static_cast<const unsigned char *>(x->entry[i].data);
                pv_uint16_t got;
                std::memcpy(&got, pkt + u32v(pkt, 56) + 4, 2);
                if (got == code) out.push_back({static_cast<ctb *>(x->owner), i});
            }
        }
        return out;
    }
    static pv_uint32_t u32v(const unsigned char *p, size_t at) {
        pv_uint32_t v;
        std::memcpy(&v, p + at, 4);
        return v;
    }
    int respond(const Bytes &p) {
        int rc = hub_process_response(&mgr_, p.data(), static_cast<pv_uint32_t>(p.size()));
        route_all();
        return rc;
    }
    // The class bind, then the resources' binds: each bound at index
    // first + i.
    void bind(pv_uint32_t first = 0) {
        if (!bound_) {
            ASSERT_EQ(respond(rm_response(0x4002, nullptr, {1, 1, kNone, 0})), 0);
            bound_ = true;
        }
        for (ctb *b : queued(RMI_CMD_BIND_RCP)) {
            const auto *cmd = static_cast<const unsigned char *>(b->cmd_buf->entry[1].data);
            pv_uint32_t n;
            std::memcpy(&n, cmd + 8, 4);
            std::vector<pv_uint32_t> body = {n};
            for (pv_uint32_t i = 0; i < n; ++i) {
                pv_uint32_t w[6];
                std::memcpy(w, cmd + 12 + 24 * i, 24);
                body.insert(body.end(), w, w + 5);
                body.insert(body.end(), {1, first + i, w[5], kNone, 0});
            }
            rm_free_out_queue(&mgr_);
            ASSERT_EQ(respond(rm_response(0x400B, b, body)), 0);
        }
    }
    // Answers the one start of monitoring with one State value per target.
    void start_answer(const std::vector<pv_uint32_t> &values, pv_uint32_t id = 22) {
        std::vector<ctb *> q = queued(RMI_CMD_START_MONITOR);
        ASSERT_EQ(q.size(), 1u);
        rm_free_out_queue(&mgr_);
        for (size_t t = 0; t < values.size(); ++t)
            ASSERT_EQ(respond(rm_response(
                          0x4020, q[0], {kNone, 0, 1, kNone, id, PV_INT32, values[t], 0, kNone, 0},
                          static_cast<int>(t))),
                      0);
    }
    // A value notification of attribute id for the resource bound at rcp.
    int notify(pv_uint32_t value, pv_uint32_t id = 22, pv_uint32_t rcp = 0) {
        std::vector<pv_uint32_t> n = {RMI_PKT_WORD0(RMI_PKT_NOTIFICATION, 48),
                                      RMI_NOTIFY_DYN_ATTRS_MODIFIED,
                                      RMI_TARGET_RCP,
                                      1,
                                      rcp,
                                      kNone,
                                      0,
                                      1,
                                      id,
                                      PV_INT32,
                                      value,
                                      0};
        Bytes p(n.size() * 4);
        std::memcpy(p.data(), n.data(), p.size());
        int rc = hub_process_notify(&mgr_, p.data(), static_cast<pv_uint32_t>(p.size()));
        route_all();
        return rc;
    }
    // A persistent attribute notification for the resource bound at 0.
    int notify_pattr(pv_uint32_t id, pv_uint32_t type, pv_uint32_t value) {
        return notify_words({0, RMI_NOTIFY_PERS_ATTRS_MODIFIED, RMI_TARGET_RCP, 1, 0, kNone, 0, 1,
                             id, type, value, 0});
    }
    // The attribute ids of an enable or a disable of persistent attribute
    // notification: the count at 8, the ids after it.
    static std::vector<pv_uint32_t> pattr_ids(const ctb *c, int packet = 0) {
        const unsigned char *cmd = command_of(c, packet);
        pv_uint32_t n;
        std::memcpy(&n, cmd + 8, 4);
        std::vector<pv_uint32_t> ids(n);
        std::memcpy(ids.data(), cmd + 12, 4 * n);
        return ids;
    }
    // The command of a ctb: that of a command group, or that of packet
    // of a multi-command.
    static const unsigned char *command_of(const ctb *c, int packet = 0) {
        if (c->kind != CTB_KIND_RM_MCMD)
            return static_cast<const unsigned char *>(c->cmd_buf->entry[1].data);
        const auto *p = static_cast<const unsigned char *>(c->cmd_buf->entry[packet].data);
        return p + u32v(p, 56);
    }
    // The packets of code queued: those of multi-commands, then commands
    // of their own.
    std::vector<std::pair<ctb *, int>> sent_code(pv_uint16_t code) {
        std::vector<std::pair<ctb *, int>> sent = mcmd_packets(code);
        for (ctb *c : queued(code)) sent.push_back({c, 0});
        return sent;
    }
    // The attribute ids of each queued command of code.
    std::vector<std::vector<pv_uint32_t>> pattr_cmds(pv_uint16_t code) {
        std::vector<std::vector<pv_uint32_t>> out;
        for (auto [c, packet] : sent_code(code)) out.push_back(pattr_ids(c, packet));
        return out;
    }
    // A registration by handle of resource 1 returning names, bound; its
    // caching not answered yet, nor the registration.
    lccb *registering(const std::vector<std::string> &names) {
        lccb *s = session();
        pv_resource_handle_t h = handle_of(1);
        send(s, {registration(HUBCP_CMD_REG_EVENT_HANDLE, 0x10001, "Temp > 10", nullptr, 0, &h,
                              nullptr, names)});
        EXPECT_TRUE(take(s).empty()) << "answered once its monitoring is started";
        bind();
        return s;
    }
    // A registration by handle of resource 1 made and monitored; what came
    // after its answer stays for the next take.
    lccb *registered(const std::string &expr, const char *rearm, pv_uint32_t options,
                     pv_uint32_t first = 0, const std::vector<std::string> &names = {}) {
        lccb *s = session();
        pv_resource_handle_t h = handle_of(1);
        send(s, {registration(HUBCP_CMD_REG_EVENT_HANDLE, 0x10001, expr, rearm, options, &h,
                              nullptr, names)});
        bind();
        answer_enables();
        EXPECT_TRUE(take(s).empty()) << "answered once its monitoring is started";
        start_answer({first});
        std::vector<Bytes> r = take(s);
        EXPECT_FALSE(r.empty()) << "the registration's answer";
        if (!r.empty()) {
            expect_answer(r[0], HUBCP_CMD_REG_EVENT_HANDLE, 0x10001);
            held_[s].assign(r.begin() + 1, r.end());
        }
        return s;
    }
    // r is the successful answer of the registration id made with word.
    static void expect_answer(const Bytes &r, pv_uint32_t word, pv_uint32_t id) {
        EXPECT_EQ(u32(r, 4), word);
        EXPECT_EQ(u32(r, 12), HUBCP_RSP_FLAG_LAST);
        EXPECT_EQ(u32(r, 16), id);
        EXPECT_EQ(u32(r, 32), 0u);
    }
    // The value a test manager gives persistent attribute id: scalars
    // id * 100, pointer-held types the bytes "v<id>".
    static std::string pattr_text(pv_uint32_t id) { return "v" + std::to_string(id); }
    // Answers every enable of persistent attribute notification queued,
    // each entry with its value (error: each entry with that error).
    void answer_enables(pv_uint32_t error = 0) {
        std::vector<Bytes> answers;
        for (auto [c, packet] : sent_code(RMI_CMD_ENABLE_PERS_NOTIFY)) {
            std::vector<pv_uint32_t> ids = pattr_ids(c, packet);
            auto n = static_cast<pv_uint32_t>(ids.size());
            // Entries from 48 (24 bytes each), then the error record, then
            // the data of pointer-held values.
            pv_uint32_t err_at = 48 + 24 * n, data_at = err_at + (error ? RMI_ERROR_RECORD_MIN : 0);
            std::vector<pv_uint32_t> body = {data_at, 0, n};
            std::string data;
            for (pv_uint32_t id : ids) {
                const cdb_pattr *def = nullptr;
                for (const auto *v : {&classes_.node_.rsrc_pattrs, &classes_.node_.class_pattrs})
                    for (const cdb_pattr &a : *v)
                        if (a.file.attribute_id == id) def = &a;
                EXPECT_NE(def, nullptr) << id;
                if (def == nullptr) return;
                pv_uint32_t type = def->file.data_type;
                pv_uint32_t err = error != 0 ? err_at : kNone;
                if (type >= PV_CHAR_PTR && type <= PV_SD_PTR_ARRAY) {
                    std::string v = pattr_text(id);
                    v.push_back('\0');
                    body.insert(body.end(), {id, type, static_cast<pv_uint32_t>(data.size()),
                                             static_cast<pv_uint32_t>(v.size()), err, 0});
                    data += v;
                } else {
                    body.insert(body.end(), {id, type, id * 100, 0, err, 0});
                }
            }
            if (error != 0) {
                body.resize(body.size() + RMI_ERROR_RECORD_MIN / 4, 0);
                body[(err_at - 36) / 4] = error;
            }
            body[1] = static_cast<pv_uint32_t>(data.size());
            while (data.size() % 4) data.push_back('\0');
            for (size_t i = 0; i < data.size(); i += 4) {
                pv_uint32_t w;
                std::memcpy(&w, data.data() + i, 4);
                body.push_back(w);
            }
            answers.push_back(rm_response(RMI_CMD_ENABLE_PERS_NOTIFY, c, body, packet));
        }
        rm_free_out_queue(&mgr_);
        for (const Bytes &a : answers) ASSERT_EQ(respond(a), 0);
        // The registrations that waited on the class go on.
        sched_process_awake_queue();
        route_all();
    }
    // Unregisters id: the answer's error id.
    pv_uint32_t unregister(lccb *s, pv_uint32_t id) {
        send(s, {unregistration(id)});
        std::vector<Bytes> r = take(s);
        EXPECT_EQ(r.size(), 1u);
        return r.empty() ? 0 : u32(r[0], 32);
    }
    // The stops of monitoring and of match sets answered, each entry
    // without error. The answers are made before the manager's output is
    // let go, as its writer would have.
    void answer_stop() {
        std::vector<Bytes> answers;
        for (ctb *c : queued(RMI_CMD_STOP_MATCH_SET))
            answers.push_back(rm_response(0x4024, c, {kNone}));
        for (auto [c, packet] : sent_code(RMI_CMD_DISABLE_PERS_NOTIFY))
            answers.push_back(
                rm_response(RMI_CMD_DISABLE_PERS_NOTIFY, c, ids_answered(c, 8, packet), packet));
        for (ctb *c : queued(RMI_CMD_STOP_MONITOR)) {
            std::vector<pv_uint32_t> body = ids_answered(c, 12);
            const auto *t = static_cast<const rhcl *>(c->local_targets);
            pv_uint32_t targets = t != nullptr ? t->count : 1;
            for (pv_uint32_t k = 0; k < targets; ++k)
                answers.push_back(rm_response(0x4021, c, body, static_cast<int>(k)));
        }
        rm_free_out_queue(&mgr_);
        for (const Bytes &a : answers) ASSERT_EQ(respond(a), 0);
    }
    // The body that answers each id of c's command (its count at at, the
    // ids after it) without error.
    static std::vector<pv_uint32_t> ids_answered(const ctb *c, pv_uint32_t at, int packet = 0) {
        const unsigned char *cmd = command_of(c, packet);
        pv_uint32_t n;
        std::memcpy(&n, cmd + at, 4);
        std::vector<pv_uint32_t> body = {n};
        for (pv_uint32_t i = 0; i < n; ++i) {
            pv_uint32_t id;
            std::memcpy(&id, cmd + at + 4 + 4 * i, 4);
            body.insert(body.end(), {id, kNone, 0});
        }
        return body;
    }

    // A notification packet of words (the head's length filled in).
    int notify_words(std::vector<pv_uint32_t> n) {
        n[0] = RMI_PKT_WORD0(RMI_PKT_NOTIFICATION, 4 * n.size());
        Bytes p(n.size() * 4);
        std::memcpy(p.data(), n.data(), p.size());
        int rc = hub_process_notify(&mgr_, p.data(), static_cast<pv_uint32_t>(p.size()));
        route_all();
        return rc;
    }
    static void put_handle(std::vector<pv_uint32_t> *w, const pv_resource_handle_t &h) {
        pv_uint32_t x[5];
        std::memcpy(x, &h, 20);
        w->insert(w->end(), x, x + 5);
    }
    // The one match-set start queued: its two ids, answered with handles.
    std::pair<pv_uint32_t, pv_uint32_t> answer_match(const std::vector<pv_resource_handle_t> &hs) {
        std::vector<ctb *> q = queued(RMI_CMD_START_MATCH_SET);
        EXPECT_EQ(q.size(), 1u);
        if (q.empty()) return {0, 0};
        const auto *cmd = static_cast<const unsigned char *>(q[0]->cmd_buf->entry[1].data);
        std::pair<pv_uint32_t, pv_uint32_t> ids;
        std::memcpy(&ids.first, cmd + 8, 4);
        std::memcpy(&ids.second, cmd + 12, 4);
        std::vector<pv_uint32_t> body = {kNone, 0, static_cast<pv_uint32_t>(hs.size())};
        for (const pv_resource_handle_t &h : hs) put_handle(&body, h);
        rm_free_out_queue(&mgr_);
        EXPECT_EQ(respond(rm_response(0x4023, q[0], body)), 0);
        return ids;
    }
    // A match-set change of one resource: added or removed.
    int match_change(std::pair<pv_uint32_t, pv_uint32_t> ids, const pv_resource_handle_t &h,
                     bool added) {
        std::vector<pv_uint32_t> n = {0, RMI_NOTIFY_MATCH_SETS_CHANGED, RMI_TARGET_RCCP, 1, 0};
        put_handle(&n, h);
        n.insert(n.end(), {1, ids.first, ids.second, added ? 1u : 0u});
        return notify_words(n);
    }

    // Responses taken from a session but not looked at yet.
    std::map<lccb *, std::vector<Bytes>> held_;
    hubd_test::Recorder recorder_;
    hubd_test::ClassFixture classes_;
    std::vector<std::pair<lccb *, pv_uint16_t>> sessions_;
    std::vector<int> peers_;
    rsrc_mgr_ctrl_t mgr_{};
    pv_int32_t saved_node_ = 0;
    bool bound_ = false;
};

TEST_F(Events, EventAndRearmExpressionsTakeTurns) {
    struct Case {
        const char *rearm;
        pv_uint32_t options;
        std::vector<std::pair<pv_uint32_t, pv_uint32_t>> want;  // value, flags
    } cases[] = {
        {"Temp < 5", 0, {{12, 0}, {12, 0}}},
        {"Temp < 5", MC_REG_OPTS_REARM_EVENT, {{12, 0}, {4, MC_EVENT_RE_ARM}, {12, 0}}},
        {nullptr, 0, {{12, 0}, {13, 0}, {12, 0}}},
    };
    for (const Case &k : cases) {
        lccb *s = registered("Temp > 10", k.rearm, k.options);
        EXPECT_TRUE(events(s).empty()) << "a false first value says nothing";
        std::vector<std::pair<pv_uint32_t, pv_uint32_t>> got;
        for (pv_uint32_t v : {12u, 13u, 4u, 12u}) {
            ASSERT_EQ(notify(v), 0);
            for (const Bytes &e : events(s)) got.emplace_back(u32(e, 120), flags_of(e));
        }
        EXPECT_EQ(got, k.want) << (k.rearm ? k.rearm : "no re-arm") << " " << k.options;
        EXPECT_EQ(unregister(s, 0x10001), 0u);
        answer_stop();
    }
}

TEST_F(Events, ImmediateEvaluationReportsAFalseFirstValueOnce) {
    lccb *s = registered("Temp > 10", nullptr, MC_REG_OPTS_IMMED_EVAL, 3);
    std::vector<Bytes> e = events(s);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(flags_of(e[0]), MC_EVENT_EXPR_FALSE | MC_EVENT_IMMED_EVAL);
    EXPECT_EQ(u32(e[0], 120), 3u);
    ASSERT_EQ(notify(2), 0);
    EXPECT_TRUE(events(s).empty());
    ASSERT_EQ(notify(11), 0);
    e = events(s);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(flags_of(e[0]), 0u);
}

TEST_F(Events, AnEventRecordByteForByte) {
    lccb *s = registered("Temp > 10", nullptr, 0, 0, {"NodeNumber"});
    ASSERT_EQ(notify(42), 0);
    std::vector<Bytes> e = events(s);
    ASSERT_EQ(e.size(), 1u);
    const Bytes &r = e[0];
    // 128 + one returned attribute record (24) + class name "ZEL.Node\0"
    // (9) + "Temp\0" (5) + "NodeNumber\0" (11), rounded to 8.
    ASSERT_EQ(r.size(), 184u);
    EXPECT_EQ(u32(r, 0), 184u);
    EXPECT_EQ(u32(r, 4), HUBCP_CMD_EVENT);
    EXPECT_EQ(u32(r, 8), kNone) << "events answer no command";
    EXPECT_EQ(u32(r, 16), 0x10001u);
    EXPECT_EQ(u32(r, 20), kNone) << "scalar values have no data area";
    EXPECT_EQ(u32(r, 24), 0u);
    EXPECT_EQ(u32(r, 32), 0u);
    EXPECT_EQ(u32(r, 56), 0u) << "the returned attribute is cached";
    pv_resource_handle_t h = handle_of(1);
    EXPECT_EQ(std::memcmp(r.data() + 60, &h, 20), 0);
    EXPECT_EQ(u32(r, 80), 152u);
    EXPECT_EQ(text_at(r, 152), "ZEL.Node");
    EXPECT_EQ(u32(r, 84), 0u);
    pv_int64_t sec;
    std::memcpy(&sec, r.data() + 88, 8);
    EXPECT_EQ(sec, 1700000000);
    EXPECT_EQ(u32(r, 96), 250000u);
    EXPECT_EQ(u32(r, 100), 2u);
    // Attribute records: name offset, id, type, 0, 8 value bytes.
    struct Record {
        size_t at;
        pv_uint32_t name_at;
        const char *name;
        pv_uint32_t id, type, value;
    } records[] = {{104, 161, "Temp", 22, PV_INT32, 42},
                   {128, 166, "NodeNumber", 11, PV_UINT32, 1100}};
    for (const Record &k : records) {
        EXPECT_EQ(u32(r, k.at), k.name_at) << k.name;
        EXPECT_EQ(text_at(r, k.name_at), k.name);
        EXPECT_EQ(u32(r, k.at + 4), k.id) << k.name;
        EXPECT_EQ(u32(r, k.at + 8), k.type) << k.name;
        EXPECT_EQ(u32(r, k.at + 12), 0u) << k.name;
        EXPECT_EQ(u32(r, k.at + 16), k.value) << k.name;
        EXPECT_EQ(u32(r, k.at + 20), 0u) << k.name;
    }
}

TEST_F(Events, ReturnedAttributesAreCachedBeforeMonitoringAndReleasedAtTheEnd) {
    lccb *s = registering({"NodeNumber", "Name"});
    using Ids = std::vector<std::vector<pv_uint32_t>>;
    EXPECT_EQ(pattr_cmds(RMI_CMD_ENABLE_PERS_NOTIFY), (Ids{{10, 11}}));
    EXPECT_TRUE(queued(RMI_CMD_START_MONITOR).empty()) << "the registration waits for caching";
    answer_enables();
    start_answer({0});
    ASSERT_EQ(notify(42), 0);
    std::vector<Bytes> e = events(s);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(u32(e[0], 56), 0u);
    EXPECT_EQ(u32(e[0], 100), 3u);
    // Name's bytes are the data area, right after the three records.
    EXPECT_EQ(u32(e[0], 20), 176u);
    EXPECT_EQ(u32(e[0], 24), 4u);
    EXPECT_EQ(u32(e[0], 132), 10u);
    EXPECT_EQ(u32(e[0], 136), static_cast<pv_uint32_t>(PV_CHAR_PTR));
    EXPECT_EQ(u32(e[0], 144), 0u);
    EXPECT_EQ(u32(e[0], 148), 4u);
    EXPECT_EQ(text_at(e[0], 176), "v10");
    EXPECT_EQ(text_at(e[0], u32(e[0], 128)), "Name");
    EXPECT_EQ(u32(e[0], 156), 11u);
    EXPECT_EQ(u32(e[0], 168), 1100u);
    // The manager's change of NodeNumber is what the next event returns.
    ASSERT_EQ(notify_pattr(11, PV_UINT32, 7), 0);
    ASSERT_EQ(notify(43), 0);
    e = events(s);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(u32(e[0], 120), 43u);
    EXPECT_EQ(u32(e[0], 168), 7u);
    EXPECT_EQ(unregister(s, 0x10001), 0u);
    EXPECT_EQ(pattr_cmds(RMI_CMD_DISABLE_PERS_NOTIFY), (Ids{{10, 11}}));
}

TEST_F(Events, AttributesWhoseCachingIsRefusedAreMissingFromTheEvents) {
    lccb *s = registering({"NodeNumber"});
    answer_enables(0x10015);
    start_answer({0});
    ASSERT_EQ(notify(42), 0);
    std::vector<Bytes> e = events(s);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(u32(e[0], 56), pv_uint32_t{MC_EVENT_MISSING_PATTR});
    EXPECT_EQ(u32(e[0], 100), 1u);
    EXPECT_EQ(e[0].size(), 144u);
    EXPECT_EQ(unregister(s, 0x10001), 0u);
    EXPECT_TRUE(pattr_cmds(RMI_CMD_DISABLE_PERS_NOTIFY).empty())
        << "nothing is disabled that was never enabled";
}

TEST_F(Events, UnregisteringWhileCachingIsPendingReleasesItAndLinksNothing) {
    lccb *s = registering({"NodeNumber"});
    using Ids = std::vector<std::vector<pv_uint32_t>>;
    ASSERT_EQ(pattr_cmds(RMI_CMD_ENABLE_PERS_NOTIFY), (Ids{{11}}));
    // Its client hears of the registration before it hears of its end.
    send(s, {unregistration(0x10001)});
    std::vector<Bytes> r = take(s);
    ASSERT_EQ(r.size(), 2u);
    expect_answer(r[0], HUBCP_CMD_REG_EVENT_HANDLE, 0x10001);
    expect_answer(r[1], 0x10000008, 0x10001);
    EXPECT_TRUE(pattr_cmds(RMI_CMD_DISABLE_PERS_NOTIFY).empty())
        << "the enable is not answered yet";
    answer_enables();
    EXPECT_EQ(pattr_cmds(RMI_CMD_DISABLE_PERS_NOTIFY), (Ids{{11}}));
    EXPECT_TRUE(queued(RMI_CMD_START_MONITOR).empty());
    ASSERT_EQ(notify_pattr(11, PV_UINT32, 7), 0);
    EXPECT_TRUE(events(s).empty());
}

// The client's answer of a class registration waits for the manager's
// answer to the start of its monitoring (or for the manager's end): a
// command the client sends after it then finds the class monitored. The
// answer comes before the first event.
TEST_F(Events, AClassRegistrationIsAnsweredOnceTheManagerStartedItsMonitoring) {
    for (bool manager_ends : {false, true}) {
        SCOPED_TRACE(manager_ends ? "the manager ends" : "the manager answers");
        lccb *s = session();
        send(s, {registration(HUBCP_CMD_REG_CLASS_EVENT, 0x10001, "Pulse", nullptr,
                              MC_REG_OPTS_IMMED_EVAL)});
        bind();
        EXPECT_TRUE(take(s).empty()) << "its attributes are not cached yet";
        answer_enables();
        ASSERT_EQ(queued(RMI_CMD_START_MONITOR).size(), 1u);
        EXPECT_TRUE(take(s).empty()) << "the manager has not answered the start";
        if (manager_ends) {
            process_disconnect(&mgr_);
            route_all();
        } else {
            start_answer({0}, 31);
        }
        std::vector<Bytes> r = take(s);
        ASSERT_EQ(r.size(), 2u);
        expect_answer(r[0], HUBCP_CMD_REG_CLASS_EVENT, 0x10001);
        EXPECT_EQ(u32(r[1], 4), HUBCP_CMD_CLASS_EVENT);
        if (manager_ends)
            EXPECT_EQ(u32(r[1], 32), 0x40004u) << "2610-403 The resource is stale.";
        else
            EXPECT_EQ(flags_of(r[1]), pv_uint32_t{MC_EVENT_EXPR_FALSE | MC_EVENT_IMMED_EVAL});
        EXPECT_EQ(unregister(s, 0x10001), 0u);
        answer_stop();
        close_client_conn(s);
        route_all();
    }
}

// A manager back with nothing to ask again: its classes are not bound, so
// their recovery is told with their next command, not at once.
TEST_F(Events, AManagerBackWithNothingToAskHearsOfTheRecoveryOnlyAfterABind) {
    auto recoveries = [this] {
        int n = 0;
        for (const xcb *x = static_cast<const xcb *>(mgr_.rm_out_head); x != nullptr; x = x->next)
            if (x->kind == XCB_RMCMD && u32v(static_cast<const unsigned char *>(x->entry[0].data),
                                             4) == RMI_NOTIFY_RECOVERY_COMPLETE)
                ++n;
        return n;
    };
    process_disconnect(&mgr_);
    route_all();
    rm_free_out_queue(&mgr_);
    mgr_.rm_flags &= ~RMGR_GONE;
    mgr_.rm_flags |= RMGR_READY | RMGR_CONNECTED;
    rm_hooks.inst_change_state(&mgr_, 0);
    route_all();
    EXPECT_EQ(recoveries(), 0) << "no class is bound yet";
    EXPECT_EQ(road_class_of(1)->recovering, 0u);
    EXPECT_EQ(road_class_of(1)->recovery & ROAD_RECOV_SENT, 0);
}

// A class registration across a manager's restart: the start of its
// monitoring is a class command of its own, which waits for the class to
// be bound again (an unbound class would drop it) and then names the
// class; the enable of its cached attribute is a class packet of the
// class's multi-command.
TEST_F(Events, AClassRegistrationsRequestsWaitForTheClassBindAfterARestart) {
    lccb *s = session();
    send(s, {registration(HUBCP_CMD_REG_CLASS_EVENT, 0x10001, "Pulse", nullptr, 0)});
    bind();
    answer_enables();
    start_answer({0}, 31);
    take(s);
    process_disconnect(&mgr_);
    route_all();
    take(s);
    mgr_.rm_flags &= ~RMGR_GONE;
    mgr_.rm_flags |= RMGR_READY | RMGR_CONNECTED;
    rm_hooks.inst_change_state(&mgr_, 0);
    route_all();
    EXPECT_TRUE(queued(RMI_CMD_START_MONITOR).empty()) << "the class is not bound yet";
    EXPECT_TRUE(mcmd_packets(RMI_CMD_START_MONITOR).empty());
    bound_ = false;
    bind();
    EXPECT_TRUE(mcmd_packets(RMI_CMD_START_MONITOR).empty()) << "the start is no packet";
    std::vector<ctb *> starts = queued(RMI_CMD_START_MONITOR);
    ASSERT_EQ(starts.size(), 1u) << "monitoring of the class is asked again";
    ctb *c = starts[0];
    EXPECT_EQ(c->kind, CTB_KIND_RM_CMDGRP);
    EXPECT_NE(c->flags & CTB_CLASS_CMD, 0u);
    const xcb_entry &tl = c->cmd_buf->entry[c->cmd_buf->used - 1];
    EXPECT_EQ(Bytes(static_cast<const unsigned char *>(tl.data),
                    static_cast<const unsigned char *>(tl.data) + tl.length),
              (Bytes{RMI_TARGET_RCCP, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}))
        << "the class target";
    Bytes start = rm_response(0x4020, c, {kNone, 0, 1, kNone, 31, PV_INT32, 0, 0, kNone, 0});
    answer_enables();
    rm_free_out_queue(&mgr_);
    ASSERT_EQ(respond(start), 0);
    EXPECT_EQ(events(s).size(), 1u) << "the first value after the restart";
    EXPECT_EQ(unregister(s, 0x10001), 0u);
    answer_stop();
    close_client_conn(s);
    route_all();
}

// A manager that ends and comes back: the registration hears that its
// resource is stale, its monitoring is asked again (counted in the class's
// recovery, whose end the manager is told once), the first value is a
// refresh and later values give events as before.
TEST_F(Events, ARegistrationKeepsItsEventsAcrossAManagerRestart) {
    lccb *s = registered("Temp > 10", nullptr, 0, 3, {"Name"});
    EXPECT_TRUE(events(s).empty());
    process_disconnect(&mgr_);
    route_all();
    std::vector<Bytes> e = events(s);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(u32(e[0], 32), 0x40004u) << "2610-403 The resource is stale.";

    // Connected again, as the manager link does it.
    mgr_.rm_flags &= ~RMGR_GONE;
    mgr_.rm_flags |= RMGR_READY | RMGR_CONNECTED;
    rm_hooks.inst_change_state(&mgr_, 0);
    route_all();
    EXPECT_EQ(road_class_of(1)->recovering, 2u)
        << "the multi-command of the enable, and the start command";
    bound_ = false;
    bind(4);
    EXPECT_EQ(road_class_of(1)->recovering, 0u);
    EXPECT_NE(road_class_of(1)->recovery & ROAD_RECOV_SENT, 0);
    // The enable is a packet of the class's multi-command; the start is a
    // command group of its own for the resource's variables.
    EXPECT_TRUE(mcmd_packets(RMI_CMD_START_MONITOR).empty());
    std::vector<std::pair<ctb *, int>> enables = mcmd_packets(RMI_CMD_ENABLE_PERS_NOTIFY);
    ASSERT_EQ(enables.size(), 1u) << "caching is asked again";
    std::vector<ctb *> starts = queued(RMI_CMD_START_MONITOR);
    ASSERT_EQ(starts.size(), 1u) << "monitoring is asked again";
    ctb *c = starts[0];
    EXPECT_EQ(c->kind, CTB_KIND_RM_CMDGRP);
    EXPECT_EQ(c->flags & CTB_CLASS_CMD, 0u);
    const xcb *x = c->cmd_buf;
    ASSERT_EQ(x->used, 3) << "header, command, target list";
    auto bytes = [](const xcb_entry &b) {
        const auto *p = static_cast<const unsigned char *>(b.data);
        return Bytes(p, p + b.length);
    };
    // The start of attribute 22 without a reporting interval.
    EXPECT_EQ(bytes(x->entry[1]),
              (Bytes{24, 0, 0, 0, 0x20, 0x40, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 22, 0, 0,
                     0}));
    // The resource target {3, command 0, class 1, entry 0, RCP index 4}.
    EXPECT_EQ(bytes(x->entry[2]), (Bytes{RMI_TARGET_RCP, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0}));
    const auto *hdr = static_cast<const unsigned char *>(x->entry[0].data);
    EXPECT_EQ(u32v(hdr, 0), (x->total_length | 0x2000000u));
    EXPECT_EQ(u32v(hdr, 4), c->index);
    EXPECT_EQ(u32v(hdr, 16), 1u) << "one target";
    EXPECT_EQ(u32v(hdr, 48), x->total_length - 12) << "the offset of the target list";
    Bytes start = rm_response(0x4020, c, {kNone, 0, 1, kNone, 22, PV_INT32, 20, 0, kNone, 0});
    answer_enables();
    rm_free_out_queue(&mgr_);
    ASSERT_EQ(respond(start), 0);
    e = events(s);
    ASSERT_EQ(e.size(), 1u) << "the first value after the restart";
    EXPECT_EQ(flags_of(e[0]) & MC_EVENT_REFRESH, pv_uint32_t{MC_EVENT_REFRESH});
    EXPECT_EQ(u32(e[0], 120), 20u);
    for (pv_uint32_t v : {5u, 30u}) ASSERT_EQ(notify(v, 22, 4), 0);
    e = events(s);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(flags_of(e[0]), 0u);
    EXPECT_EQ(u32(e[0], 120), 30u);
    EXPECT_EQ(unregister(s, 0x10001), 0u);
    answer_stop();
}

// A manager back while every ctb is taken: the start waits as a draft,
// counted in the class's recovery all the same, so that the manager hears
// of the recovery's end only after the start.
TEST_F(Events, AStartWaitingForACtbAfterARestartCountsInTheRecovery) {
    lccb *s = registered("Temp > 10", nullptr, 0, 3);
    process_disconnect(&mgr_);
    route_all();
    EXPECT_EQ(events(s).size(), 1u) << "stale";
    mgr_.rm_flags &= ~RMGR_GONE;
    mgr_.rm_flags |= RMGR_READY | RMGR_CONNECTED;
    std::vector<ctb *> own;
    while (ctb *c = alloc_ctb(1, nullptr, 0, nullptr, 0)) own.push_back(c);
    rm_hooks.inst_change_state(&mgr_, 0);
    route_all();
    EXPECT_EQ(road_drafts_waiting(), 2u) << "the enable and the start wait for a ctb";
    EXPECT_EQ(road_class_of(1)->recovering, 2u);
    for (ctb *c : own) free_ctb_check(c);
    road_send_drafts();
    route_all();
    EXPECT_EQ(road_class_of(1)->recovering, 2u) << "each counted once";
    bound_ = false;
    bind(4);
    EXPECT_EQ(road_class_of(1)->recovering, 0u);
    // In the manager's output: the enable and the start, then the
    // recovery's end.
    std::vector<pv_uint32_t> out;
    for (const xcb *x = static_cast<const xcb *>(mgr_.rm_out_head); x != nullptr; x = x->next) {
        if (x->kind == XCB_CMDLIST)
            out.push_back(static_cast<const ctb *>(x->owner)->cmd[0].code);
        else if (x->kind == XCB_RMCMD)
            out.push_back(u32v(static_cast<const unsigned char *>(x->entry[0].data), 4));
    }
    EXPECT_EQ(out, (std::vector<pv_uint32_t>{RMI_CMD_ENABLE_PERS_NOTIFY, RMI_CMD_START_MONITOR,
                                             RMI_NOTIFY_RECOVERY_COMPLETE}));
    std::vector<ctb *> q = queued(RMI_CMD_START_MONITOR);
    ASSERT_EQ(q.size(), 1u);
    Bytes start = rm_response(0x4020, q[0], {kNone, 0, 1, kNone, 22, PV_INT32, 20, 0, kNone, 0});
    answer_enables();
    rm_free_out_queue(&mgr_);
    ASSERT_EQ(respond(start), 0);
    EXPECT_EQ(events(s).size(), 1u) << "the refresh";
    EXPECT_EQ(unregister(s, 0x10001), 0u);
    answer_stop();
}

// An attribute that the manager refused to monitor is reported once: the
// manager's end marks it stale without a second condition event.
TEST_F(Events, AnUnsupportedAttributeIsNotReportedAgainWhenItsManagerEnds) {
    lccb *s = session();
    pv_resource_handle_t h = handle_of(1);
    send(s, {registration(HUBCP_CMD_REG_EVENT_HANDLE, 0x10001, "Temp > 10", nullptr, 0, &h)});
    bind();
    answer_enables();
    std::vector<ctb *> q = queued(RMI_CMD_START_MONITOR);
    ASSERT_EQ(q.size(), 1u);
    std::vector<pv_uint32_t> body = {kNone, 0, 1, kNone, 22, PV_INT32, 0, 0, 76, 0};
    body.resize(body.size() + RMI_ERROR_RECORD_MIN / 4, 0);
    body[(76 - 36) / 4] = 0x10015;
    rm_free_out_queue(&mgr_);
    ASSERT_EQ(respond(rm_response(0x4020, q[0], body)), 0);
    std::vector<Bytes> r = take(s);
    ASSERT_EQ(r.size(), 2u) << "the answer and the event";
    EXPECT_EQ(text_at(r[1], u32(r[1], 40)), "2610-420 The dynamic attribute is not supported.\n");
    process_disconnect(&mgr_);
    route_all();
    EXPECT_TRUE(events(s).empty()) << "reported already";
}

// The "regs" dump, read back through hubd's templates: the registration,
// its event resource with the cached attribute it returns, and its linked
// variable with its value.
TEST_F(Events, TheRegistrationDumpShowsTheRegistrationItsResourcesAndVariables) {
    lccb *s = registered("Temp > 10", "Temp < 5", MC_REG_OPTS_IMMED_EVAL, 3, {"Name"});
    const std::string dump = hubd_test::onetime_dump_text("regs");
    for (const char *line :
         {"regs: Register Event using Resource Handle, class ZEL.Node", "id 0x00010001",
          "1 event resources, 1 links", "options MC_REG_OPTS_IMMED_EVAL",
          "expression \"Temp > 10\"", "re-arm \"Temp < 5\"", "event resource 0x0001 0x0005",
          "cached attribute, id 10", "Name, 1 users, flags 0x01", "value of 4 bytes",
          "linked variable, attribute id 22", "ZEL.Node Temp", "value 3, previous 0"})
        EXPECT_NE(dump.find(line), std::string::npos) << line << " in\n" << dump;
    EXPECT_EQ(events(s).size(), 1u) << "the immediate evaluation's event";
    EXPECT_EQ(unregister(s, 0x10001), 0u);
    answer_stop();
}

TEST_F(Events, UnknownRegistrationIdsAreAnsweredEachTime) {
    lccb *s = registered("Temp > 10", nullptr, 0);
    EXPECT_EQ(unregister(s, 0x10001), 0u);
    answer_stop();
    for (int i = 0; i < 2; ++i) {
        send(s, {unregistration(0x10001)});
        std::vector<Bytes> r = take(s);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(u32(r[0], 32), 0x30027u);
        EXPECT_EQ(u32(r[0], 12), HUBCP_RSP_FLAG_LAST);
        EXPECT_EQ(u32(r[0], 16), 0x10001u);
        EXPECT_EQ(text_at(r[0], u32(r[0], 40)),
                  "2610-345 The specified registration ID does not match a registered event.\n");
    }
    // No value reaches the registration that went.
    EXPECT_EQ(notify(50), 0);
    EXPECT_TRUE(events(s).empty());
}

TEST_F(Events, EvaluatorErrorsBecomeEventsWithTheirDetailCode) {
    struct Case {
        const char *expr;
        pv_uint32_t value;
        int detail;
    } cases[] = {
        {"Temp in 10..Temp", 3, 5},           // bounds in the wrong order: 13
        {"100 / (Temp - Temp@P) > 1", 7, 1},  // division by zero: 5
    };
    for (const Case &k : cases) {
        lccb *s = registered(k.expr, nullptr, 0, k.value);
        events(s);  // the first value's, whatever it was
        ASSERT_EQ(notify(k.value), 0);
        std::vector<Bytes> e = events(s);
        ASSERT_EQ(e.size(), 1u) << k.expr;
        EXPECT_EQ(u32(e[0], 32), 0x40005u);
        EXPECT_EQ(u32(e[0], 48), 2u) << "two arguments";
        EXPECT_EQ(text_at(e[0], u32(e[0], 40)),
                  "2610-404 Error number %1$d was detected while evaluating an expression using "
                  "the %2$s attribute.\n");
        EXPECT_EQ(u32(e[0], u32(e[0], 44) + 8), static_cast<pv_uint32_t>(k.detail));
        EXPECT_EQ(arg_text(e[0], 1), "Temp");
        EXPECT_EQ(u32(e[0], 120), k.value) << "the value still travels";
        EXPECT_EQ(unregister(s, 0x10001), 0u);
        answer_stop();
    }
}

TEST_F(Events, ARegistrationWhoseConnectionClosesBeforeItIsRoutedIsDropped) {
    lccb *s = session();
    pv_resource_handle_t h = handle_of(1);
    send(s, {registration(HUBCP_CMD_REG_EVENT_HANDLE, 0x10001, "Temp > 1", nullptr, 0, &h)}, false);
    ASSERT_NE(routing_queue.head, nullptr);
    close_client_conn(s);
    route_all();
    EXPECT_EQ(routing_queue.head, nullptr);
    EXPECT_TRUE(queued(RMI_CMD_START_MONITOR).empty());
}

TEST_F(Events, AQuantumOccurrenceGivesOneEventAndIsConsumed) {
    lccb *s = session();
    pv_resource_handle_t h = handle_of(1);
    send(s, {registration(HUBCP_CMD_REG_EVENT_HANDLE, 0x10001, "Ticks", nullptr, 0, &h)});
    take(s);
    bind();
    answer_enables();
    start_answer({0}, 21);
    EXPECT_TRUE(events(s).empty()) << "no occurrence yet";
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(notify(1, 21), 0);
        std::vector<Bytes> e = events(s);
        ASSERT_EQ(e.size(), 1u) << "occurrence " << i;
        EXPECT_EQ(u32(e[0], 120), 1u);
        EXPECT_EQ(u32(e[0], 108), 21u);
    }
    const auto *ri = static_cast<const rsrc_inst_t *>(
        static_cast<rsrc_hndl_cb *>(classes_.node_.instances.root->object)->instance);
    ASSERT_NE(ri, nullptr);
    EXPECT_EQ(ri->vars[21]->value, 0u) << "an occurrence is consumed by its evaluation";
}

// The stop of a monitoring that its last registration no longer needs,
// made while every ctb is taken, waits for one instead of being lost: the
// manager would otherwise go on monitoring for no one. Sessions take the
// outside share with registrations of their own; the daemon's reserve is
// taken by blocks of its own commands in flight.
TEST_F(Events, AMonitoringStopMadeWithTheTableFullIsSentOnceACtbFrees) {
    lccb *a = registered("Temp > 10", nullptr, 0);
    pv_resource_handle_t h = handle_of(1);
    std::vector<lccb *> fillers;
    pv_uint32_t id = 0x20001;
    while (ctb_room_for_outside()) {
        lccb *f = session();
        f->peer_uid = 0;  // root's: the fillers take the table up to the daemon's own part
        fillers.push_back(f);
        std::vector<Cmd> regs;
        for (pv_uint32_t i = 0; i < kGroupCommandsMax - 1 && ctbs_in_use() + i < kCtbOutsideMax;
             ++i)
            regs.push_back(
                registration(HUBCP_CMD_REG_EVENT_HANDLE, id++, "Temp > 10", nullptr, 0, &h));
        send(f, regs);
        take(f);
    }
    std::vector<ctb *> own;
    while (ctb *c = alloc_ctb(1, nullptr, 0, nullptr, 0)) own.push_back(c);
    ASSERT_EQ(ctbs_in_use(), kCtbTableSlots);
    rm_free_out_queue(&mgr_);
    // The fillers end first: their registrations leave the monitoring to
    // a's, whose end then asks for the stop with no ctb left.
    for (lccb *f : fillers) {
        close_client_conn(f);
        route_all();
    }
    for (size_t i = 0; i < fillers.size(); ++i) own.push_back(alloc_ctb(1, nullptr, 0, nullptr, 0));
    while (ctbs_in_use() < kCtbTableSlots) own.push_back(alloc_ctb(1, nullptr, 0, nullptr, 0));
    close_client_conn(a);
    route_all();
    EXPECT_TRUE(queued(RMI_CMD_STOP_MONITOR).empty()) << "a stop without a ctb";
    for (ctb *c : own)
        if (c != nullptr) free_ctb_check(c);
    road_send_drafts();
    route_all();
    EXPECT_EQ(queued(RMI_CMD_STOP_MONITOR).size(), 1u) << "the stop waited for a ctb";
}

// A resource that leaves a registration's match set while every ctb is
// taken is still unregistered, once a ctb frees: its monitoring would
// otherwise go on for no one, and its block never be released.
TEST_F(Events, APartialUnregistrationMadeWithTheTableFullIsCarriedOutOnceACtbFrees) {
    lccb *s = session();
    send(s, {registration(HUBCP_CMD_REG_EVENT_SELECT, 0x10001, "Temp > 10", nullptr, 0, nullptr,
                          "Kind > 0")});
    ASSERT_EQ(take(s).size(), 1u);
    bind();
    pv_resource_handle_t a = handle_of(1), b = handle_of(2);
    auto ids = answer_match({a});
    bind(0);
    answer_enables();
    start_answer({5});
    ASSERT_EQ(match_change(ids, b, true), 0);
    bind(1);
    answer_enables();
    start_answer({3});
    std::vector<ctb *> own;
    while (ctb *c = alloc_ctb(1, nullptr, 0, nullptr, 0)) own.push_back(c);
    ASSERT_EQ(match_change(ids, a, false), 0);
    route_all();
    EXPECT_TRUE(queued(RMI_CMD_STOP_MONITOR).empty()) << "a stop without a ctb";
    for (ctb *c : own) free_ctb_check(c);
    road_send_drafts();
    route_all();
    EXPECT_EQ(road_drafts_waiting(), 0u);
    ASSERT_EQ(queued(RMI_CMD_STOP_MONITOR).size(), 1u) << "A's monitoring stops";
    answer_stop();
    events(s);
    ASSERT_EQ(notify(16, 22, 0), 0);
    ASSERT_EQ(notify(17, 22, 1), 0);
    std::vector<Bytes> e = events(s);
    ASSERT_EQ(e.size(), 1u) << "only B is still registered";
    EXPECT_EQ(std::memcmp(e[0].data() + 60, &b, 20), 0);
}

TEST_F(Events, RegistrationsOfTwoSessionsShareTheirMonitoringUntilBothEnd) {
    lccb *a = registered("Temp > 10", nullptr, 0);
    lccb *b = session();
    pv_resource_handle_t h = handle_of(1);
    send(b, {registration(HUBCP_CMD_REG_EVENT_HANDLE, 0x20001, "Temp > 20", nullptr, 0, &h)});
    take(b);
    EXPECT_TRUE(queued(RMI_CMD_START_MONITOR).empty()) << "the monitoring is already started";
    EXPECT_TRUE(pattr_cmds(RMI_CMD_ENABLE_PERS_NOTIFY).empty())
        << "its attributes are cached already";
    ASSERT_EQ(notify(25), 0);
    EXPECT_EQ(events(a).size(), 1u);
    ASSERT_EQ(events(b).size(), 1u);
    close_client_conn(a);
    route_all();
    EXPECT_TRUE(queued(RMI_CMD_STOP_MONITOR).empty()) << "the other session still registers it";
    ASSERT_EQ(notify(30), 0);
    std::vector<Bytes> e = events(b);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(u32(e[0], 16), 0x20001u);
    close_client_conn(b);
    route_all();
    EXPECT_EQ(queued(RMI_CMD_STOP_MONITOR).size(), 1u) << "the last registration stops it";
}

// Enough registrations on one variable that their events fill several of
// the session's response buffers: each event is its own record with its
// registration's id, and one returning another attribute keeps its own
// shape among copies of the others.
TEST_F(Events, ManyRegistrationsOfOneVariableEachGetTheirOwnEvent) {
    lccb *s = registered("Temp > 10", nullptr, 0, 0, {"Kind"});
    take(s);
    pv_resource_handle_t h = handle_of(1);
    constexpr pv_uint32_t kMany = 1000;
    for (pv_uint32_t i = 1; i < kMany; ++i) {
        std::vector<std::string> names = {i % 100 == 0 ? "NodeNumber" : "Kind"};
        send(s, {registration(HUBCP_CMD_REG_EVENT_HANDLE, 0x10001 + i, "Temp > 10", nullptr, 0, &h,
                              nullptr, names)});
    }
    answer_enables();
    take(s);
    ASSERT_EQ(notify(42), 0);
    // Those that waited for NodeNumber's caching were linked last.
    std::map<pv_uint32_t, Bytes> by_id;
    for (Bytes &b : events(s)) by_id[u32(b, 16) - 0x10001] = b;
    ASSERT_EQ(by_id.size(), kMany);
    ASSERT_EQ(by_id.rbegin()->first, kMany - 1);
    for (auto &[i, b] : by_id) {
        SCOPED_TRACE(i);
        bool other = i % 100 == 0 && i > 0;
        EXPECT_EQ(u32(b, 120), 42u);
        EXPECT_EQ(text_at(b, u32(b, 128)), other ? "NodeNumber" : "Kind");
        Bytes a = b, model = by_id[other ? 100 : 1];
        std::memset(a.data() + 16, 0, 4);
        std::memset(model.data() + 16, 0, 4);
        EXPECT_EQ(a, model) << "only the registration id differs";
    }
}

// Many registrations of two sessions on one variable, made in turns, over
// more than one response buffer of each session: each session gets one
// event per registration, in the order of the variable's links and with
// its own id. Every 50th registration of the first session is odd; the
// others share one shape.
class EventsOfMany : public Events {
  protected:
    // attributes: the registrations return Kind, the odd ones NodeNumber;
    // else the class has no persistent attributes and the odd ones are
    // false at the value.
    void run(bool attributes) {
        if (!attributes) classes_.node_.rsrc_pattrs.clear();
        const std::vector<std::string> usual =
            attributes ? std::vector<std::string>{"Kind"} : std::vector<std::string>{};
        pv_resource_handle_t h = handle_of(1);
        lccb *a = nullptr;
        if (attributes) {
            a = registered("Temp > 10", nullptr, 0, 0, usual);
        } else {
            // Nothing to cache: the start of monitoring follows the bind.
            a = session();
            send(a,
                 {registration(HUBCP_CMD_REG_EVENT_HANDLE, 0x10001, "Temp > 10", nullptr, 0, &h)});
            bind();
            start_answer({0});
            ASSERT_EQ(take(a).size(), 1u) << "the registration's answer";
        }
        take(a);
        lccb *b = session();
        constexpr pv_uint32_t kEach = 600;
        auto odd = [&](const lccb *s, pv_uint32_t id) {
            return s == a && id > 0x10001 && (id - 0x10001) % 50 == 0;
        };
        for (pv_uint32_t id = 0x10002; id <= 0x10001 + kEach; ++id)
            for (lccb *s : {a, b}) {
                bool o = odd(s, id);
                send(s, {registration(
                            HUBCP_CMD_REG_EVENT_HANDLE, id,
                            o && !attributes ? "Temp > 50" : "Temp > 10", nullptr, 0, &h, nullptr,
                            o && attributes ? std::vector<std::string>{"NodeNumber"} : usual)});
            }
        if (attributes) answer_enables();
        take(a);
        take(b);
        const auto *ri = static_cast<const rsrc_inst_t *>(
            static_cast<rsrc_hndl_cb *>(classes_.node_.instances.root->object)->instance);
        ASSERT_NE(ri, nullptr);
        std::map<const lccb *, std::vector<pv_uint32_t>> expected;
        for (const reg_link_t *l : links_of(ri->vars[22])->slots)
            if (l != nullptr && (attributes || !odd(l->session, l->reg_id)))
                expected[l->session].push_back(l->reg_id);
        ASSERT_EQ(notify(42), 0);
        for (lccb *s : {a, b}) {
            SCOPED_TRACE(s == a ? "a" : "b");
            std::vector<Bytes> e = events(s);
            ASSERT_EQ(expected[s].size(), e.size());
            EXPECT_GE(e.size(), kEach - kEach / 50);
            for (size_t k = 0; k < e.size(); ++k) {
                const pv_uint32_t id = expected[s][k];
                SCOPED_TRACE(id);
                EXPECT_EQ(u32(e[k], 16), id);
                EXPECT_EQ(u32(e[k], 120), 42u);
                ASSERT_EQ(u32(e[k], 100), attributes ? 2u : 1u) << "attribute count";
                if (attributes) {
                    EXPECT_EQ(text_at(e[k], u32(e[k], 128)), odd(s, id) ? "NodeNumber" : "Kind");
                }
            }
        }
    }
};

TEST_F(EventsOfMany, WithAttributesInTheirLinksOrder) { run(true); }
TEST_F(EventsOfMany, WithoutAttributesInTheirLinksOrder) { run(false); }

TEST_F(Events, AnUndefinedResourceLeavesItsRegistrationByHandleWithAnEvent) {
    lccb *s = registered("Temp > 10", nullptr, 0);
    std::vector<pv_uint32_t> n = {0, RMI_NOTIFY_RSRCS_UNDEFINED, RMI_TARGET_RCCP, 1, 0, 1};
    put_handle(&n, handle_of(1));
    ASSERT_EQ(notify_words(n), 0);
    std::vector<Bytes> e = events(s);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(u32(e[0], 32), 0x40002u);
    EXPECT_EQ(text_at(e[0], u32(e[0], 40)), "2610-401 Resource has been undefined.\n");
    EXPECT_TRUE(flags_of(e[0]) & MC_EVENT_UNASSIGN);
    // The manager still has the resource bound: its monitoring is stopped
    // there, the target marked as one of a resource that is gone and
    // named by the index it is bound at.
    std::vector<ctb *> q = queued(RMI_CMD_STOP_MONITOR);
    ASSERT_EQ(q.size(), 1u) << "the stop goes to the manager";
    const auto *t = static_cast<const rhcl *>(q[0]->local_targets);
    ASSERT_EQ(t->count, 1u);
    EXPECT_NE(rhcl_entry_flags(t->entry[0]) & TGT_NO_CALL, 0);
    const xcb *x = q[0]->cmd_buf;
    EXPECT_EQ(Bytes(static_cast<const unsigned char *>(x->entry[1].data),
                    static_cast<const unsigned char *>(x->entry[1].data) + x->entry[1].length),
              (Bytes{24, 0, 0, 0, 0x21, 0x40, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 22, 0, 0, 0, 0, 0, 0, 0}))
        << "the stop of attribute 22";
    const xcb_entry &tl = x->entry[x->used - 1];
    EXPECT_EQ(Bytes(static_cast<const unsigned char *>(tl.data),
                    static_cast<const unsigned char *>(tl.data) + tl.length),
              (Bytes{RMI_TARGET_RCP, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}))
        << "the resource target {3, command 0, class 1, entry 0, RCP index 0}";
    answer_stop();
    EXPECT_EQ(road_drafts_waiting(), 0u);
    EXPECT_EQ(unregister(s, 0x10001), 0u);
}

TEST_F(Events, ANodeThatLeftGivesAnErrorEventOnlyWhereTheRegistrationWasSent) {
    lccb *s = registered("Temp > 10", nullptr, 0);
    ctb *x = get_reg_ctb(s, 0x10001, -1);
    ASSERT_NE(x, nullptr);
    reg_no_node_error(x, 5);  // sent nowhere
    EXPECT_TRUE(events(s).empty());
    x->flags |= CTB_ONE_NODE2;
    x->nodes2.node = 5;
    reg_no_node_error(x, 6);
    EXPECT_TRUE(events(s).empty());
    reg_no_node_error(x, 5);
    mcp_complete_response_queue();
    std::vector<Bytes> e = events(s);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(u32(e[0], 32), 0x40011u);
    EXPECT_EQ(text_at(e[0], u32(e[0], 40)),
              "2610-419 The resource or resource class on node %1$d is no longer available. The "
              "node has left the cluster.\n");
    EXPECT_EQ(u32(e[0], u32(e[0], 44) + 8), 5u);
    EXPECT_EQ(u32(e[0], 64), 1u);  // the resource's handle
    x->flags &= ~CTB_ONE_NODE2;
    x->nodes2.list = nullptr;
    EXPECT_EQ(unregister(s, 0x10001), 0u);
}

TEST_F(Events, ANodeThatJoinsGetsTheResourcesOfRegistrationsThereAndClassRegistrationsAgain) {
    lccb *s = registered("Temp > 10", nullptr, 0);
    ctb *x = get_reg_ctb(s, 0x10001, -1);
    ASSERT_NE(x, nullptr);
    pv_resource_handle_t far = handle_of(9);
    far.header = 1 | (7u << 16);
    reg_add_refresh_event_rsrc_list(x, &far, 1, 0, 0, 7);  // named by it, not sent anywhere
    auto dequeue = [&] {
        ASSERT_NE(routing_queue.head, nullptr);
        EXPECT_EQ(routing_queue.head->cmd, x);
        EXPECT_EQ(routing_queue.head->next, nullptr);
        elem_take_off(routing_queue.head);
        routing_queue = {nullptr, nullptr};
        x->flags &= ~CTB_ON_ROUTING;
    };
    cmdu_reg_to_new_nodes(6);  // nothing of it there
    EXPECT_EQ(routing_queue.head, nullptr);
    cmdu_reg_to_new_nodes(7);
    const auto *peer = static_cast<const rhcl *>(x->peer_targets);
    ASSERT_NE(peer, nullptr);
    ASSERT_EQ(peer->count, 1u);
    EXPECT_EQ(peer->entry[0].rhcb->handle.id.id1, 9u);
    dequeue();
    free_rhcl(static_cast<rhcl *>(x->peer_targets));
    x->peer_targets = nullptr;
    x->flags |= CTB_CLASS_CMD;  // a class registration is routed again as it is
    cmdu_reg_to_new_nodes(6);
    EXPECT_EQ(x->peer_targets, nullptr);
    dequeue();
    x->flags &= ~CTB_CLASS_CMD;
    EXPECT_EQ(unregister(s, 0x10001), 0u);
}

TEST_F(Events, ARefusedRegistrationGetsOneValuelessEventAndTheOtherItsValues) {
    lccb *refused = session("joe@hostB");
    pv_resource_handle_t h = handle_of(1);
    send(refused, {registration(HUBCP_CMD_REG_EVENT_HANDLE, 0x10001, "Temp > 10", nullptr, 0, &h)});
    take(refused);
    lccb *root = session();
    send(root, {registration(HUBCP_CMD_REG_EVENT_HANDLE, 0x10002, "Temp > 10", nullptr, 0, &h)});
    take(root);
    bind();
    answer_enables();
    start_answer({0});
    for (pv_uint32_t v : {12u, 13u}) {
        ASSERT_EQ(notify(v), 0);
        std::vector<Bytes> r = events(root);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(u32(r[0], 32), 0u);
        EXPECT_EQ(u32(r[0], 120), v);
    }
    std::vector<Bytes> e = events(refused);
    ASSERT_EQ(e.size(), 1u) << "refused once, then never evaluated again";
    EXPECT_EQ(u32(e[0], 32), 0x40010u);
    EXPECT_EQ(text_at(e[0], u32(e[0], 40)),
              "2610-418 Permission is denied to access the resources or resource class specified "
              "in this command.\n");
    EXPECT_EQ(u32(e[0], 112), static_cast<pv_uint32_t>(PV_NONE)) << "without a value";
    EXPECT_EQ(u32(e[0], 56) & MC_EVENT_MISSING_PATTR, 0u) << "nor returned attributes";
}

TEST_F(Events, AMatchSetGrowsShrinksAndIsRefreshedWhole) {
    lccb *s = session();
    send(s, {registration(HUBCP_CMD_REG_EVENT_SELECT, 0x10001, "Temp > 10", nullptr, 0, nullptr,
                          "Kind > 0")});
    std::vector<Bytes> r = take(s);
    ASSERT_EQ(r.size(), 1u) << "answered before any resource is known";
    EXPECT_EQ(sami_record_count(), 1);
    bind();
    pv_resource_handle_t a = handle_of(1), b = handle_of(2);
    auto ids = answer_match({a});
    bind(0);
    answer_enables();
    start_answer({5});
    EXPECT_TRUE(events(s).empty()) << "a false first value says nothing";
    ASSERT_EQ(notify(15, 22, 0), 0);
    ASSERT_EQ(events(s).size(), 1u);
    // B joins the match set.
    ASSERT_EQ(match_change(ids, b, true), 0);
    bind(1);
    answer_enables();
    start_answer({3});
    ASSERT_EQ(notify(14, 22, 1), 0);
    std::vector<Bytes> e = events(s);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(std::memcmp(e[0].data() + 60, &b, 20), 0);
    // A leaves it: its last event says so, and its monitoring stops.
    ASSERT_EQ(match_change(ids, a, false), 0);
    e = events(s);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(std::memcmp(e[0].data() + 60, &a, 20), 0);
    EXPECT_EQ(flags_of(e[0]), pv_uint32_t{MC_EVENT_UNASSIGN});
    EXPECT_EQ(queued(RMI_CMD_STOP_MONITOR).size(), 1u);
    answer_stop();
    ASSERT_EQ(notify(16, 22, 0), 0);
    EXPECT_TRUE(events(s).empty()) << "A is no longer registered";
    // The manager is back: the complete set, now empty, unassigns B.
    sami_re_enable_notification(&classes_.node_);
    route_all();
    answer_match({});
    e = events(s);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(std::memcmp(e[0].data() + 60, &b, 20), 0);
    EXPECT_TRUE(flags_of(e[0]) & MC_EVENT_UNASSIGN);
    // A change for a match set that is no more is ignored.
    EXPECT_EQ(unregister(s, 0x10001), 0u);
    EXPECT_EQ(sami_record_count(), 0);
    EXPECT_EQ(match_change(ids, a, true), 0);
    EXPECT_TRUE(events(s).empty());
}

TEST_F(Events, AMatchSetStopBeforeTheStartsAnswerWaitsForIt) {
    lccb *s = session();
    send(s, {registration(HUBCP_CMD_REG_EVENT_SELECT, 0x10001, "Temp > 10", nullptr, 0, nullptr,
                          "Kind > 0")});
    take(s);
    bind();
    ASSERT_EQ(queued(RMI_CMD_START_MATCH_SET).size(), 1u);
    EXPECT_EQ(unregister(s, 0x10001), 0u);
    EXPECT_EQ(sami_record_count(), 1) << "the stop waits in the record";
    EXPECT_TRUE(queued(RMI_CMD_STOP_MATCH_SET).empty());
    answer_match({handle_of(1)});
    EXPECT_EQ(sami_record_count(), 0) << "carried out right after the answer";
    EXPECT_EQ(queued(RMI_CMD_STOP_MATCH_SET).size(), 1u);
    EXPECT_TRUE(queued(RMI_CMD_START_MONITOR).empty()) << "the answer found no registration";
    EXPECT_TRUE(events(s).empty());
}

TEST_F(Events, AMatchSetWhoseManagerEndsGivesOneErrorEvent) {
    lccb *s = session();
    send(s, {registration(HUBCP_CMD_REG_EVENT_SELECT, 0x10001, "Temp > 10", nullptr, 0, nullptr,
                          "Kind > 0")});
    take(s);
    bind();
    ASSERT_EQ(queued(RMI_CMD_START_MATCH_SET).size(), 1u);
    // The manager's output goes with its connection, before the rooms hear.
    rm_free_out_queue(&mgr_);
    evgen_set_clock([](timeval *tv) { *tv = {1700000100, 5}; });
    rm_hooks.rm_gone(&mgr_);
    route_all();
    std::vector<Bytes> e = events(s);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(u32(e[0], 32), 0x4000Du);
    pv_int64_t sec;
    std::memcpy(&sec, e[0].data() + 88, 8);
    EXPECT_EQ(sec, 1700000100) << "the time it was made";
    EXPECT_EQ(u32(e[0], 96), 5u);
    EXPECT_EQ(text_at(e[0], u32(e[0], 40)),
              "2610-412 A Resource Manager terminated while attempting to enumerate resources for "
              "this command.\n");
    EXPECT_EQ(std::memcmp(e[0].data() + 60, &invalid_resource_handle, 20), 0);
    EXPECT_EQ(u32(e[0], 100), 0u) << "no attributes";
    EXPECT_EQ(text_at(e[0], u32(e[0], 80)), "ZEL.Node");
    // The failed match set stops without its manager.
    EXPECT_EQ(unregister(s, 0x10001), 0u);
    EXPECT_TRUE(queued(RMI_CMD_STOP_MATCH_SET).empty());
    EXPECT_EQ(sami_record_count(), 0);
}

// Definition and dynamic queries (answered by the road room) in the cases
// the registrations' neighbours rely on.
TEST_F(Events, AQueryOfEveryClassIsAnsweredPerClassWithTheLastMarkOnTheLast) {
    lccb *s = session();
    Cmd q(HUBCP_CMD_QDEF_RESOURCE_CLASS);
    q.str(9, "").set(10, 0).set(12, 0);
    send(s, {q});
    std::vector<Bytes> r = take(s);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(text_at(r[0], u32(r[0], 60)), "ZEL.Node");
    EXPECT_EQ(text_at(r[1], u32(r[1], 60)), "ZEL.Plain");
    EXPECT_EQ(u32(r[0], 12), 0u);
    EXPECT_EQ(u32(r[1], 12), HUBCP_RSP_FLAG_LAST);
    EXPECT_EQ(u32(r[0], 32), 0u);
    EXPECT_EQ(u32(r[1], 32), 0x4000Fu) << "no manager serves it here";
}

TEST_F(Events, ADynamicQueryBySelectionLeavesOutTheResourceThatIsGone) {
    lccb *s = session();
    Cmd sel(HUBCP_CMD_QUERY_D_SELECT);
    sel.str(8, "ZEL.Node").str(9, "Kind==1").set(14, 1).str(15, "Temp");
    send(s, {sel});
    ASSERT_EQ(respond(rm_response(0x4002, nullptr, {1, 1, kNone, 0})), 0);
    std::vector<ctb *> q = queued(RMI_CMD_ENUM_SELECT_RSRCS);
    ASSERT_EQ(q.size(), 1u);
    pv_resource_handle_t a = handle_of(1), b = handle_of(2);
    std::vector<pv_uint32_t> body = {kNone, 0, 2};
    put_handle(&body, a);
    put_handle(&body, b);
    rm_free_out_queue(&mgr_);
    ASSERT_EQ(respond(rm_response(0x4007, q[0], body)), 0);
    // A binds; B's bind fails: it is gone.
    std::vector<Bytes> answers;
    for (ctb *c : queued(RMI_CMD_BIND_RCP)) {
        const auto *cmd = static_cast<const unsigned char *>(c->cmd_buf->entry[1].data);
        pv_uint32_t w[6];
        std::memcpy(w, cmd + 12, 24);
        bool gone = w[1] == b.id.id1;
        std::vector<pv_uint32_t> e = {
            1, w[0], w[1], w[2], w[3], w[4], 1, gone ? 9u : 3u, w[5], gone ? 80u : kNone, 0};
        if (gone) {
            e.resize(e.size() + RMI_ERROR_RECORD_MIN / 4, 0);
            e[(80 - 36) / 4] = 0x1000A;
        }
        answers.push_back(rm_response(0x400B, c, e));
    }
    ASSERT_EQ(answers.size(), 2u);
    rm_free_out_queue(&mgr_);
    for (const Bytes &x : answers) ASSERT_EQ(respond(x), 0);
    start_answer({77});
    sched_process_qry_awake_queue();
    route_all();
    std::vector<Bytes> r = take(s);
    ASSERT_FALSE(r.empty());
    int values = 0;
    for (const Bytes &x : r) {
        EXPECT_EQ(u32(x, 4), HUBCP_CMD_QUERY_D_SELECT);
        EXPECT_NE(std::memcmp(x.data() + 56, &b, 20), 0) << "the gone resource is left out";
        if (std::memcmp(x.data() + 56, &a, 20) == 0) {
            ++values;
            EXPECT_EQ(u32(x, 32), 0u);
            EXPECT_EQ(u32(x, 84), 1u);
        }
    }
    EXPECT_EQ(values, 1);
    EXPECT_EQ(u32(r.back(), 12) & HUBCP_RSP_FLAG_LAST, HUBCP_RSP_FLAG_LAST);
    for (size_t i = 0; i + 1 < r.size(); ++i) EXPECT_EQ(u32(r[i], 12) & HUBCP_RSP_FLAG_LAST, 0u);
}

// ---- Registrations that involve peer daemons ----

// A command routing hands to the peers, as their step sees it.
struct to_peers {
    pv_uint8_t kind;
    std::vector<int> nodes;            // its node targets; none: the class's nodes
    Bytes body;                        // its command
    std::vector<pv_uint32_t> handles;  // first id word of each handle sent with it
};
std::vector<to_peers> &peer_log() {
    static auto *log = new std::vector<to_peers>;
    return *log;
}
void record_peer_step(gq_elem *list) {
    for (gq_elem *e = list; e != nullptr;) {
        gq_elem *next = e->next;
        ctb *c = elem_take_off(e);
        to_peers p{c->kind, {}, {}, {}};
        const bool second = c->kind == CTB_KIND_UNREG;
        if (c->flags & (second ? CTB_ONE_NODE2 : CTB_ONE_NODE)) {
            p.nodes.push_back(second ? c->nodes2.node : c->nodes.node);
        } else if (const auto *m =
                       static_cast<const node_list_map *>(second ? c->nodes2.list : nullptr)) {
            for (int i = 0; i < 32 * m->words; ++i)
                if (m->bits[i / 32] & (1u << (i % 32))) p.nodes.push_back(node_number_of_index[i]);
        }
        const auto *b = static_cast<const unsigned char *>(c->cmd_buf->entry[0].data);
        p.body.assign(b, b + c->cmd_buf->entry[0].length);
        if (auto *t = static_cast<rhcl *>(c->peer_targets)) {
            for (pv_uint32_t k = rhcl_next(t); k < t->count; ++k)
                p.handles.push_back(t->entry[k].rhcb->handle.id.id1);
            free_rhcl(t);
            c->peer_targets = nullptr;
        }
        peer_log().push_back(p);
        if (c->use_count == 0 && c->outstanding == 0) free_ctb_check(c);
        e = next;
    }
}

// A match-set answer the events room gives a peer node.
struct sami_answer {
    int node;
    pv_uint32_t outcome, reg_index, reg_sequence, change;
    std::vector<pv_resource_handle_t> handles;
};
std::vector<sami_answer> &sami_log() {
    static auto *log = new std::vector<sami_answer>;
    return *log;
}
void record_sami(int node, pv_uint32_t outcome, pv_uint32_t reg_index, pv_uint32_t reg_sequence,
                 pv_uint32_t change, const pv_resource_handle_t *h, pv_uint32_t n, const char *) {
    sami_log().push_back({node, outcome, reg_index, reg_sequence, change, {h, h + n}});
}

constexpr int kPeerNode = 7;

// The node is this node (5) with a peer daemon on node 7 that serves the
// class too; routing hands what goes to peers to a recorder, and the
// room's match-set answers for node 7 to another.
class EventsPeers : public Events {
  protected:
    void SetUp() override {
        // Node indices as start-up gives them: this node's first.
        for (auto &e : node_index_map) e = -1;
        for (auto &e : node_number_of_index) e = -1;
        next_node_index = 0;
        Events::SetUp();
        // The peer's requests are checked under its client's identity.
        static const char lists[] = "OTHER\n root@LOCALHOST * rw\n root@node7 * rw\n";
        std::FILE *f = fmemopen(const_cast<char *>(lists), sizeof lists - 1, "r");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(acl_refresh_from(f), 0);
        std::fclose(f);
        hubd_flags |= HUBD_CLUSTER_MODE;
        road_set_peer_step(record_peer_step);
        sami_set_peer_sender(record_sami);
        cci_set_peer_writer([](lccb *c) { c->flags &= ~LCCB_ON_RSP_QUEUE; });
        ASSERT_GE(assign_node_index(kPeerNode), 0);
        add_node_to_class_nlm(1, kPeerNode);
        peer_ = static_cast<lccb *>(hubd_malloc_clear(sizeof(lccb)));
        peer_->lcid = static_cast<pv_uint16_t>(save_ptr_get_index(&idxctrl_log_conn_cb, peer_));
        std::memcpy(peer_->tag, "BCCL", 4);
        peer_->socket = -1;
        peer_->node_number = kPeerNode;
        for (ctb_list *l : {&peer_->reg_groups, &peer_->other_groups})
            l->next = l->prev = reinterpret_cast<ctb *>(l);
        peer_->grp_mask = peer_->mem_mask = 0xFFFFFFFFu;  // ids used whole
        peer_->flags = LCCB_RECONCILED | LCCB_AUTHENTICATED;
        identity_ = make_identity_rec("root@node7");
    }
    void TearDown() override {
        // The peer's connection ends as the peer protocol ends it.
        reg_unreg_event_all(peer_);
        mcp_ignore_rsps(peer_);
        sami_clean_up(kPeerNode);
        Events::TearDown();
        take_peer();
        remove_ptr_for_index(&idxctrl_log_conn_cb, peer_->lcid);
        std::free(peer_);
        std::free(identity_);
        road_set_peer_step(nullptr);
        sami_set_peer_sender(nullptr);
        cci_set_peer_writer(nullptr);
        peer_log().clear();
        sami_log().clear();
    }

    // A command of the peer as receiving makes it: of its session, local
    // only, the peer's record of it and the handles it sent as targets;
    // on the routing queue.
    ctb *from_peer(pv_uint8_t kind, pv_uint16_t code, const Bytes &record,
                   const std::vector<pv_resource_handle_t> &hs = {},
                   std::pair<pv_uint32_t, pv_uint32_t> requester = {0x33, 0x4444}) {
        Bytes loc = hubclient::locale_block("C");
        ctb *c = alloc_ctb(1, loc.data(), static_cast<pv_uint32_t>(loc.size()), identity_, 0);
        ctb_list *l = kind == CTB_KIND_REGISTER ? &peer_->reg_groups : &peer_->other_groups;
        c->owner = l;
        c->next = reinterpret_cast<ctb *>(l);
        c->prev = l->prev;
        l->prev->next = c;
        l->prev = c;
        c->session = peer_;
        c->kind = kind;
        c->cmd[0].code = code;
        c->target_class = 1;
        c->peer_id[0] = requester.first;
        c->peer_id[1] = requester.second;
        c->flags |=
            0x2000 | 0x8000000 | CTB_LOCAL_ONLY | (kind == CTB_KIND_REGISTER ? CTB_PREP_DUE : 0);
        if (kind == CTB_KIND_SAMI_START || kind == CTB_KIND_SAMI_STOP) c->outstanding = 1;
        xcb *x = alloc_xcb(nullptr, 2, 0);
        x->kind = XCB_CMDLIST;
        x->flags = XCB_KEEP;
        x->owner = c;
        void *b = hubd_malloc(record.size());
        std::memcpy(b, record.data(), record.size());
        x->entry[0] = {static_cast<pv_uint32_t>(record.size()), b,
                       static_cast<pv_uint32_t>(record.size())};
        x->used = 1;
        c->cmd_buf = x;
        if (!hs.empty()) cmdu_assign_rsrc_hndls(c, hs.data(), static_cast<pv_uint32_t>(hs.size()));
        mcp_queue_for_routing(c);
        return c;
    }
    // The peer's registration by handle as it formats it: its id is its
    // registration's index, ref its registration's sequence number.
    static Bytes peer_registration(pv_uint32_t id, pv_uint32_t ref) {
        const std::string expr = "Temp > 10";
        Bytes r((48 + expr.size() + 1 + 7) & ~size_t{7}, 0);
        for (auto [at, v] :
             std::vector<std::pair<size_t, pv_uint32_t>>{{0, static_cast<pv_uint32_t>(r.size())},
                                                         {4, HUBCP_CMD_REG_EVENT_HANDLE},
                                                         {8, 0x99},
                                                         {12, id},
                                                         {20, ref},
                                                         {32, 22},
                                                         {36, 48},
                                                         {40, kNone}})
            std::memcpy(r.data() + at, &v, 4);
        r[28] = 'd';
        std::memcpy(r.data() + 48, expr.c_str(), expr.size() + 1);
        return r;
    }
    static Bytes words(const std::vector<pv_uint32_t> &w) {
        Bytes b(4 * w.size());
        std::memcpy(b.data(), w.data(), b.size());
        return b;
    }
    // A peer's match-set start for its registration (index, sequence).
    static Bytes peer_sami(pv_uint32_t index, pv_uint32_t sequence, const std::string &sel) {
        Bytes b((sel.size() + 25 + 7) & ~size_t{7}, 0);
        pv_uint32_t w[4] = {static_cast<pv_uint32_t>(b.size()), index, sequence, 1};
        std::memcpy(b.data(), w, sizeof w);
        auto n = static_cast<pv_uint16_t>(sel.size());
        std::memcpy(b.data() + 16, &n, 2);
        std::memcpy(b.data() + 18, sel.c_str(), sel.size() + 1);
        return b;
    }
    // The responses queued for the peer since the last call.
    std::vector<Bytes> take_peer() {
        mcp_complete_response_queue();
        std::vector<Bytes> out;
        while (xcb *x = peer_->wq_head) {
            for (int i = 1; i < x->used; ++i) {
                auto *p = static_cast<const unsigned char *>(x->entry[i].data);
                for (pv_uint32_t at = 0; at + 4 <= x->entry[i].length;) {
                    pv_uint32_t len;
                    std::memcpy(&len, p + at, 4);
                    EXPECT_GE(len, 56u);
                    if (len < 56) break;
                    out.emplace_back(p + at, p + at + len);
                    at += len;
                }
            }
            peer_->wq_head = x->next;
            free_xcb(x);
        }
        peer_->wq_tail = nullptr;
        return out;
    }
    // The peer trailer of a response: its four words.
    static std::vector<pv_uint32_t> trailer(const Bytes &r) {
        pv_uint32_t at = u32(r, 52);
        EXPECT_EQ(at + 16, r.size()) << "the trailer ends the response";
        if (at + 16 > r.size()) return {};
        return {u32(r, at), u32(r, at + 4), u32(r, at + 8), u32(r, at + 12)};
    }
    std::vector<to_peers> sent(pv_uint8_t kind) {
        std::vector<to_peers> out;
        for (const to_peers &p : peer_log())
            if (p.kind == kind) out.push_back(p);
        return out;
    }

    lccb *peer_ = nullptr;
    identity_rec *identity_ = nullptr;
};

TEST_F(EventsPeers, APeersRegistrationIsAnsweredAndItsEventsNameThePeersRegistration) {
    from_peer(CTB_KIND_REGISTER, 4, peer_registration(41, 0x5150), {handle_of(1)});
    route_all();
    bind();
    EXPECT_TRUE(take_peer().empty()) << "answered once its monitoring is started";
    start_answer({0});
    std::vector<Bytes> r = take_peer();
    ASSERT_EQ(r.size(), 1u);
    expect_answer(r[0], HUBCP_CMD_REG_EVENT_HANDLE, 41);
    EXPECT_EQ(trailer(r[0]), (std::vector<pv_uint32_t>{0x33, 0x4444, 0, 0}))
        << "the answer names the peer's message";
    ASSERT_EQ(notify(12), 0);
    r = take_peer();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(u32(r[0], 4), HUBCP_CMD_EVENT);
    EXPECT_EQ(u32(r[0], 16), 41u) << "the peer's registration";
    EXPECT_EQ(u32(r[0], 120), 12u);
    std::vector<pv_uint32_t> t = trailer(r[0]);
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[1], 0x5150u) << "its reference, by which the peer finds it";
    EXPECT_TRUE(sent(CTB_KIND_UNREG).empty() && sent(CTB_KIND_REGISTER).empty())
        << "a peer's registration goes nowhere else";

    // The same id again for another resource (and one it holds) joins the
    // registration and is answered again; both resources give one event
    // each under that id.
    from_peer(CTB_KIND_REGISTER, 4, peer_registration(41, 0x5150), {handle_of(1), handle_of(2)},
              {0x34, 0x4445});
    route_all();
    r = take_peer();
    ASSERT_EQ(r.size(), 1u);
    expect_answer(r[0], HUBCP_CMD_REG_EVENT_HANDLE, 41);
    EXPECT_EQ(trailer(r[0])[1], 0x4445u) << "the second message's answer";
    bind(1);
    start_answer({0});
    ASSERT_EQ(notify(13, 22, 1), 0);
    ASSERT_EQ(notify(14, 22, 0), 0);
    r = take_peer();
    ASSERT_EQ(r.size(), 2u);
    for (const Bytes &e : r) EXPECT_EQ(u32(e, 16), 41u);
    const pv_resource_handle_t second = handle_of(2);
    EXPECT_EQ(std::memcmp(r[0].data() + 60, &second, 20), 0);
    EXPECT_EQ(u32(r[1], 120), 14u);

    // The peer's unregistration ends it without an answer.
    from_peer(CTB_KIND_UNREG, 8, words({16, 0x10000008, 0, 41}));
    route_all();
    EXPECT_TRUE(take_peer().empty()) << "a peer hears nothing of its unregistration";
    EXPECT_EQ(get_reg_ctb(peer_, 41, -1), nullptr);
    // One stop of attribute 22 for both resources, bound at 0 and 1.
    std::vector<ctb *> stops = queued(RMI_CMD_STOP_MONITOR);
    ASSERT_EQ(stops.size(), 1u) << "one stop for both resources";
    const xcb *x = stops[0]->cmd_buf;
    const auto *cmd = static_cast<const unsigned char *>(x->entry[1].data);
    EXPECT_EQ(
        Bytes(cmd, cmd + x->entry[1].length),
        (Bytes{24, 0, 0, 0, 0x21, 0x40, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 22, 0, 0, 0, 0, 0, 0, 0}));
    const auto *list = static_cast<const unsigned char *>(x->entry[x->used - 1].data);
    EXPECT_EQ(Bytes(list, list + x->entry[x->used - 1].length),
              (Bytes{RMI_TARGET_RCP, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,  //
                     RMI_TARGET_RCP, 0, 0, 0, 1, 0, 1, 0, 1, 0, 0, 0}));
    answer_stop();
    ASSERT_EQ(notify(15, 22, 0), 0);
    EXPECT_TRUE(take_peer().empty());
}

TEST_F(EventsPeers, APeersRegistrationLosesResourcesByPartialUnregistrationAndUndefinition) {
    from_peer(CTB_KIND_REGISTER, 4, peer_registration(42, 0x6000), {handle_of(1), handle_of(2)});
    route_all();
    bind();
    start_answer({0, 0});
    ASSERT_EQ(take_peer().size(), 1u);
    // The peer takes resource 2 out: its last event, and its monitoring stops.
    from_peer(CTB_KIND_PUNREG, 8, words({16, 0, 0, 42}), {handle_of(2)});
    route_all();
    std::vector<Bytes> r = take_peer();
    ASSERT_EQ(r.size(), 1u);
    const pv_resource_handle_t second = handle_of(2);
    EXPECT_EQ(std::memcmp(r[0].data() + 60, &second, 20), 0);
    EXPECT_EQ(flags_of(r[0]), pv_uint32_t{MC_EVENT_UNASSIGN | MC_EVENT_EXPR_FALSE});
    EXPECT_EQ(queued(RMI_CMD_STOP_MONITOR).size(), 1u);
    answer_stop();
    // Resource 1 is undefined: it leaves as a client's resource does, with
    // its event, and the daemon goes on.
    std::vector<pv_uint32_t> n = {0, RMI_NOTIFY_RSRCS_UNDEFINED, RMI_TARGET_RCCP, 1, 0, 1};
    put_handle(&n, handle_of(1));
    ASSERT_EQ(notify_words(n), 0);
    r = take_peer();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(u32(r[0], 32), 0x40002u);
    EXPECT_TRUE(flags_of(r[0]) & MC_EVENT_UNASSIGN);
    ctb *x = get_reg_ctb(peer_, 42, -1);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(event_reg_of(x)->count, 0u) << "both resources have left its list";
}

TEST_F(EventsPeers, APeersRegistrationThatDoesNotHoldTogetherIsDropped) {
    auto put = [](Bytes r, size_t at, pv_uint32_t v) {
        std::memcpy(r.data() + at, &v, 4);
        return r;
    };
    const Bytes good = peer_registration(45, 0x7100);
    Bytes bad_expr = good;
    std::memcpy(bad_expr.data() + 48, "Temp >", 7);
    Bytes unended = good;
    std::fill(unended.begin() + 48, unended.end(), 'x');
    Bytes class_kind = good;
    class_kind[28] = 'D';
    const struct {
        const char *what;
        Bytes record;
    } cases[] = {
        {"shorter than its fixed part", Bytes(good.begin(), good.begin() + 40)},
        {"a length beyond its bytes", put(good, 0, 4096)},
        {"an expression outside it", put(good, 36, 4000)},
        {"an expression that does not end", unended},
        {"a re-arm expression outside it", put(good, 40, 4000)},
        {"returned attributes beyond it", put(good, 44, 1000)},
        {"a returned attribute the class lacks", put(put(good, 44, 1), 48, 99)},
        {"an attribute the class lacks", put(good, 32, 99)},
        {"a class attribute's kind", class_kind},
        {"an expression that does not compile", bad_expr},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        from_peer(CTB_KIND_REGISTER, 4, k.record, {handle_of(1)});
        route_all();
        EXPECT_TRUE(take_peer().empty());
        EXPECT_EQ(get_reg_ctb(peer_, 45, -1), nullptr);
    }
    // An unregistration too short to name one is dropped as well.
    from_peer(CTB_KIND_UNREG, 8, words({8, 0x10000008}));
    route_all();
    // The sound one is registered.
    from_peer(CTB_KIND_REGISTER, 4, good, {handle_of(1)});
    route_all();
    EXPECT_NE(get_reg_ctb(peer_, 45, -1), nullptr);
    bind();
    start_answer({0});
    EXPECT_EQ(take_peer().size(), 1u);
}

TEST_F(EventsPeers, APeersRefusedRegistrationGetsOneValuelessEventAndLosesTheResource) {
    std::free(identity_);
    identity_ = make_identity_rec("joe@node7");
    from_peer(CTB_KIND_REGISTER, 4, peer_registration(44, 0x7000), {handle_of(1)});
    route_all();
    bind();
    start_answer({12});
    std::vector<Bytes> r = take_peer();
    ASSERT_EQ(r.size(), 2u);
    expect_answer(r[0], HUBCP_CMD_REG_EVENT_HANDLE, 44);
    EXPECT_EQ(u32(r[1], 32), 0x40010u);
    EXPECT_EQ(u32(r[1], 112), static_cast<pv_uint32_t>(PV_NONE)) << "without a value";
    EXPECT_EQ(trailer(r[1])[1], 0x7000u);
    ctb *x = get_reg_ctb(peer_, 44, -1);
    ASSERT_NE(x, nullptr) << "the daemon and the registration go on";
    EXPECT_EQ(event_reg_of(x)->count, 0u) << "the resource left it";
    EXPECT_EQ(queued(RMI_CMD_STOP_MONITOR).size(), 1u) << "and its monitoring stops";
    answer_stop();
    ASSERT_EQ(notify(13), 0);
    EXPECT_TRUE(take_peer().empty());
}

TEST_F(EventsPeers, AClientsRegistrationOfAPeersResourceGoesThereAndHearsWhenTheNodeLeaves) {
    lccb *s = session();
    pv_resource_handle_t far = handle_of(9);
    far.header = 1 | (kPeerNode << 16);
    send(s, {registration(HUBCP_CMD_REG_EVENT_HANDLE, 0x10001, "Temp > 10", nullptr, 0, &far)});
    std::vector<Bytes> r = take(s);
    ASSERT_EQ(r.size(), 1u) << "answered here, its monitoring is the peer's";
    expect_answer(r[0], HUBCP_CMD_REG_EVENT_HANDLE, 0x10001);
    std::vector<to_peers> reg = sent(CTB_KIND_REGISTER);
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(reg[0].handles, (std::vector<pv_uint32_t>{9}));
    EXPECT_TRUE(queued(RMI_CMD_BIND_RCP).empty());
    ctb *x = get_reg_ctb(s, 0x10001, -1);
    ASSERT_NE(x, nullptr);
    x->flags |= CTB_ONE_NODE2;  // as the delivery to the peer records it
    x->nodes2.node = kPeerNode;
    reg_no_node_error(x, kPeerNode);
    mcp_complete_response_queue();
    std::vector<Bytes> e = events(s);
    ASSERT_EQ(e.size(), 1u) << "the resource is the registration's";
    EXPECT_EQ(u32(e[0], 32), 0x40011u);
    EXPECT_EQ(std::memcmp(e[0].data() + 60, &far, 20), 0);
    peer_log().clear();
    EXPECT_EQ(unregister(s, 0x10001), 0u);
    std::vector<to_peers> u = sent(CTB_KIND_UNREG);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].nodes, (std::vector<int>{kPeerNode}));
}

TEST_F(EventsPeers, UnregisteringSendsThePeersTheUnregistrationOnlyWhereTheRegistrationWent) {
    lccb *s = registered("Temp > 10", nullptr, 0);
    ctb *x = get_reg_ctb(s, 0x10001, -1);
    ASSERT_NE(x, nullptr);
    ASSERT_GE(assign_node_index(9), 0);
    node_list_map *two = nullptr;
    add_node_to_nlm(&two, kPeerNode);
    add_node_to_nlm(&two, 9);
    struct {
        const char *what;
        int one;             // one node, or -1
        node_list_map *map;  // or a map
        std::vector<int> nodes;
    } cases[] = {{"sent nowhere", -1, nullptr, {}},
                 {"sent to one peer", kPeerNode, nullptr, {kPeerNode}},
                 {"sent to two peers", -1, two, {kPeerNode, 9}}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        peer_log().clear();
        x->flags = k.one >= 0 ? x->flags | CTB_ONE_NODE2 : x->flags & ~CTB_ONE_NODE2;
        if (k.one >= 0)
            x->nodes2.node = k.one;
        else
            x->nodes2.list = k.map;
        cmdu_make_runreg_cmd(x);
        route_all();
        std::vector<to_peers> u = sent(CTB_KIND_UNREG);
        ASSERT_EQ(u.size(), k.nodes.empty() ? 0u : 1u);
        if (u.empty()) continue;
        EXPECT_EQ(u[0].nodes, k.nodes);
        EXPECT_EQ(u[0].body, words({16, 0x10000008, 0, x->index}))
            << "the id under which the peers registered it";
    }
    // Its unregistration sends it too, and the client's answer comes here.
    peer_log().clear();
    EXPECT_EQ(unregister(s, 0x10001), 0u);
    std::vector<to_peers> u = sent(CTB_KIND_UNREG);
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].nodes, (std::vector<int>{kPeerNode, 9}));
}

// An unregistration for the peers made while every ctb is taken is sent
// once one frees; until then the registration keeps its index, under
// which the peers know it, so no new registration can take it over.
TEST_F(EventsPeers, AnUnregistrationForThePeersMadeWithTheTableFullIsSentOnceACtbFrees) {
    lccb *s = registered("Temp > 10", nullptr, 0);
    ctb *x = get_reg_ctb(s, 0x10001, -1);
    ASSERT_NE(x, nullptr);
    x->flags |= CTB_ONE_NODE2;  // as the delivery to the peer records it
    x->nodes2.node = kPeerNode;
    const pv_uint16_t index = x->index;
    std::vector<ctb *> own;
    while (ctb *c = alloc_ctb(1, nullptr, 0, nullptr, 0)) own.push_back(c);
    peer_log().clear();
    close_client_conn(s);
    route_all();
    EXPECT_TRUE(sent(CTB_KIND_UNREG).empty()) << "an unregistration without a ctb";
    EXPECT_EQ(ptr_for_index(idxctrl_cmd_trkng_blk, index), x) << "its index stays taken";
    for (ctb *c : own) free_ctb_check(c);
    road_send_drafts();
    route_all();
    EXPECT_EQ(road_drafts_waiting(), 0u);
    std::vector<to_peers> u = sent(CTB_KIND_UNREG);
    ASSERT_EQ(u.size(), 1u) << "the peer hears of it";
    EXPECT_EQ(u[0].nodes, (std::vector<int>{kPeerNode}));
    EXPECT_EQ(u[0].body, words({16, 0x10000008, 0, index}));
}

// ---- Registrations on the wire to the peer ----

// The datagrams the peer protocol hands the library, and who is a member.
using Wire = hubd_test::RecordingRelay;
const peer_relay_ops &kWire = hubd_test::kRecordingRelay;

// The peer room's own sending in the place of the recorder: what reaches
// the library, byte for byte and in order.
class EventsOnTheWire : public EventsPeers {
  protected:
    void SetUp() override {
        EventsPeers::SetUp();
        Wire::out.clear();
        Wire::members = {kPeerNode};
        pci_set_relay(&kWire);
        pci_set_membership(Wire::member);
        pci_init_relay();
        peers_proto_start();
    }
    void TearDown() override {
        // Every datagram delivered, then the peer leaves: what still waits
        // for its answers is answered and freed.
        for (const Wire::Sent &d : Wire::out) relay_callback(d.node, d.handle, 0, 0, 0);
        Wire::members.clear();
        pci_peer_left(kPeerNode);
        EventsPeers::TearDown();
        pci_reset_for_tests();
        pci_set_relay(nullptr);
        pci_set_membership(nullptr);
    }
    void flush() {
        route_all();
        pci_send_to_node();
    }
    static void route_once() {
        gq_elem *list = routing_queue.head;
        routing_queue.head = routing_queue.tail = nullptr;
        if (list != nullptr) rtg_route_cmds(list);
    }
    // The command messages sent to the peer: {ctb kind, the command's
    // body}, from the one-packet messages the test makes.
    std::vector<std::pair<int, Bytes>> commands() const {
        std::vector<std::pair<int, Bytes>> out;
        for (const Wire::Sent &d : Wire::out) {
            EXPECT_EQ(d.node, kPeerNode);
            peer_pkt_hdr h{};
            std::memcpy(&h, d.bytes.data(), sizeof h);
            if (h.kind != PEER_KIND_COMMAND) continue;
            EXPECT_EQ(h.packet_count, 1u);
            peer_cmd_hdr m{};
            std::memcpy(&m, d.bytes.data() + sizeof h, sizeof m);
            size_t body =
                sizeof h + sizeof m + m.locale_length + m.identity_length + m.codes_length;
            EXPECT_LE(body + m.packet_length, d.bytes.size());
            out.emplace_back(m.ctb_kind, Bytes(d.bytes.begin() + static_cast<long>(body),
                                               d.bytes.begin() + static_cast<long>(body) +
                                                   static_cast<long>(m.packet_length)));
        }
        return out;
    }
};

// A client registers a resource of the peer's and unregisters it at once.
// Its registration is sent to the peer in the routing round after its
// pre-registration: an unregistration handled in that round (before the
// packets reach the library) still goes to the peer, behind the
// registration; the registration keeps its index, under which the peer
// knows it, until the peer has answered, so a new one takes another.
TEST_F(EventsOnTheWire, AnUnregistrationInTheRoundOfItsRegistrationsSendingFollowsItToThePeer) {
    lccb *s = session();
    pv_resource_handle_t far = handle_of(9);
    far.header = 1 | (kPeerNode << 16);
    send(s, {registration(HUBCP_CMD_REG_EVENT_HANDLE, 0x10001, "Temp > 10", nullptr, 0, &far)},
         false);
    route_once();  // pre-registered and answered; routed again for the peer
    send(s, {unregistration(0x10001)}, false);
    flush();
    std::vector<Bytes> r = take(s);
    ASSERT_EQ(r.size(), 2u) << "registered and unregistered";
    std::vector<std::pair<int, Bytes>> sent = commands();
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(sent[0].first, CTB_KIND_REGISTER);
    const pv_uint32_t id = u32(sent[0].second, 12);  // the peer registers it under this id
    EXPECT_EQ(sent[1].first, CTB_KIND_UNREG);
    EXPECT_EQ(sent[1].second, words({16, 0x10000008, 0, id}));
    const auto *old = static_cast<const ctb *>(
        ptr_for_index(idxctrl_cmd_trkng_blk, static_cast<pv_uint16_t>(id)));
    ASSERT_NE(old, nullptr) << "the index waits for the peer's answer";
    EXPECT_EQ(old->kind, CTB_KIND_REGISTER);
    // A new registration meanwhile goes out under another id, after both.
    send(s, {registration(HUBCP_CMD_REG_EVENT_HANDLE, 0x10002, "Temp > 10", nullptr, 0, &far)},
         false);
    flush();
    ASSERT_EQ(take(s).size(), 1u);
    sent = commands();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].first, CTB_KIND_REGISTER);
    EXPECT_NE(u32(sent[2].second, 12), id);
    EXPECT_EQ(unregister(s, 0x10002), 0u);
    pci_send_to_node();
    sent = commands();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[3].second, words({16, 0x10000008, 0, u32(sent[2].second, 12)}));
}

// Unregistered (or its session ended) before its round for the peer came,
// a registration goes to no peer: none would hear of its end.
TEST_F(EventsOnTheWire, ARegistrationThatEndedBeforeItsRoundForThePeerIsNotSent) {
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "session closed" : "unregistered");
        Wire::out.clear();
        lccb *s = session();
        pv_resource_handle_t far = handle_of(9);
        far.header = 1 | (kPeerNode << 16);
        send(s, {registration(HUBCP_CMD_REG_EVENT_HANDLE, 0x10001, "Temp > 10", nullptr, 0, &far)},
             false);
        if (!close) send(s, {unregistration(0x10001)}, false);
        route_once();  // pre-registered (and unregistered) in this round
        if (close) close_client_conn(s);
        flush();
        EXPECT_TRUE(commands().empty());
    }
}

// With every send slot taken (by messages the peers have not acknowledged
// yet) a registration for the peer and its unregistration wait, and go in
// their order as slots free: dropped, the peer would never monitor what
// the client asked for, or never stop.
TEST_F(EventsOnTheWire, ARegistrationAndItsUnregistrationMadeWithTheSendTableFullGoInOrder) {
    std::vector<smb *> taken;
    while (smb *b = alloc_smb()) taken.push_back(b);
    ASSERT_EQ(taken.size(), 65535u);
    auto free_slot = [&] {
        free_smb(taken.back());
        taken.pop_back();
    };
    lccb *s = session();
    pv_resource_handle_t far = handle_of(9);
    far.header = 1 | (kPeerNode << 16);
    send(s, {registration(HUBCP_CMD_REG_EVENT_HANDLE, 0x10001, "Temp > 10", nullptr, 0, &far)},
         false);
    flush();
    EXPECT_EQ(take(s).size(), 1u);
    send(s, {unregistration(0x10001)}, false);
    flush();
    EXPECT_EQ(take(s).size(), 1u);
    pci_send_to_node();
    EXPECT_TRUE(commands().empty());
    free_slot();
    pci_send_to_node();
    std::vector<std::pair<int, Bytes>> sent = commands();
    ASSERT_EQ(sent.size(), 1u) << "the registration first, alone";
    ASSERT_EQ(sent[0].first, CTB_KIND_REGISTER);
    const pv_uint32_t id = u32(sent[0].second, 12);
    free_slot();
    pci_send_to_node();
    sent = commands();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].first, CTB_KIND_UNREG);
    EXPECT_EQ(sent[1].second, words({16, 0x10000008, 0, id}));
    for (smb *b : taken) free_smb(b);
}

TEST_F(EventsPeers, AMatchSetStartsAndStopsOnThePeersAndOnANodeThatJoins) {
    lccb *s = session();
    send(s, {registration(HUBCP_CMD_REG_EVENT_SELECT, 0x10001, "Temp > 10", nullptr, 0, nullptr,
                          "Kind > 0")});
    ASSERT_EQ(take(s).size(), 1u);
    ctb *x = get_reg_ctb(s, 0x10001, -1);
    ASSERT_NE(x, nullptr);
    std::vector<to_peers> st = sent(CTB_KIND_SAMI_START);
    ASSERT_EQ(st.size(), 1u) << "to the class's peers";
    EXPECT_TRUE(st[0].nodes.empty());
    EXPECT_EQ(u32(st[0].body, 4), x->index);
    EXPECT_EQ(u32(st[0].body, 8), x->sequence);
    EXPECT_EQ(u32(st[0].body, 12), 1u);
    EXPECT_EQ(text_at(st[0].body, 18), "(Variety |< {3}) && (Kind > 0)");
    EXPECT_EQ(sami_record_count(), 1) << "and here";
    bind();
    answer_match({});
    // A node joins: its share of the resources, and the match set there.
    pv_resource_handle_t far = handle_of(9);
    far.header = 1 | (kPeerNode << 16);
    reg_add_refresh_event_rsrc_list(x, &far, 1, 0, 0, kPeerNode);
    peer_log().clear();
    cmdu_reg_to_new_nodes(kPeerNode);
    route_all();
    std::vector<to_peers> reg = sent(CTB_KIND_REGISTER);
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(reg[0].handles, (std::vector<pv_uint32_t>{9}));
    st = sent(CTB_KIND_SAMI_START);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].nodes, (std::vector<int>{kPeerNode}));
    EXPECT_EQ(u32(st[0].body, 12), 3u) << "addressed to one node";
    EXPECT_EQ(text_at(st[0].body, 18), "(Variety |< {3}) && (Kind > 0)");
    // Its unregistration stops the match set on the peers too.
    peer_log().clear();
    EXPECT_EQ(unregister(s, 0x10001), 0u);
    std::vector<to_peers> stop = sent(CTB_KIND_SAMI_STOP);
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(stop[0].body.size(), 24u);
    EXPECT_EQ(u32(stop[0].body, 0), 24u);
    EXPECT_EQ(u32(stop[0].body, 12) & 1u, 1u);
    EXPECT_TRUE(sent(CTB_KIND_UNREG).empty()) << "never registered on a peer";
    EXPECT_EQ(sami_record_count(), 0);
}

// Two nodes that join at once (this node's own join again) each answer the
// match set's start with their complete set: the second keeps the first's
// resources, which live on the other node.
TEST_F(EventsPeers, CompleteMatchSetsOfTwoNodesKeepEachOthersResources) {
    lccb *s = session();
    send(s, {registration(HUBCP_CMD_REG_EVENT_SELECT, 0x10001, "Temp > 10", nullptr, 0, nullptr,
                          "Kind > 0")});
    ASSERT_EQ(take(s).size(), 1u);
    ctb *x = get_reg_ctb(s, 0x10001, -1);
    ASSERT_NE(x, nullptr);
    bind();
    answer_match({});
    ASSERT_GE(assign_node_index(9), 0);
    add_node_to_class_nlm(1, 9);
    pv_resource_handle_t at7 = handle_of(7), at9 = handle_of(9);
    at7.header = 1 | (kPeerNode << 16);
    at9.header = 1 | (9u << 16);
    peer_log().clear();
    reg_add_refresh_event_rsrc_list(x, &at7, 1, 2, 3, kPeerNode);
    reg_add_refresh_event_rsrc_list(x, &at9, 1, 2, 3, 9);
    route_all();
    EXPECT_TRUE(sent(CTB_KIND_PUNREG).empty()) << "node 7's resource stays";
    EXPECT_EQ(event_reg_of(x)->count, 2u);
    // A node's complete set without a resource it held still drops it.
    peer_log().clear();
    reg_add_refresh_event_rsrc_list(x, nullptr, 0, 2, 3, kPeerNode);
    route_all();
    std::vector<to_peers> p = sent(CTB_KIND_PUNREG);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].handles, (std::vector<pv_uint32_t>{7}));
    EXPECT_EQ(event_reg_of(x)->count, 1u);
    EXPECT_EQ(unregister(s, 0x10001), 0u);
}

TEST_F(EventsPeers, APeersMatchSetIsAnsweredToThePeerUntilItsConnectionEnds) {
    // A local registration by selection and the peer's match set share
    // the class.
    lccb *s = session();
    send(s, {registration(HUBCP_CMD_REG_EVENT_SELECT, 0x10001, "Temp > 10", nullptr, 0, nullptr,
                          "Kind > 0")});
    take(s);
    bind();
    pv_resource_handle_t a = handle_of(1);
    auto local = answer_match({a});
    bind(0);
    answer_enables();
    start_answer({15});
    ASSERT_EQ(events(s).size(), 1u);
    from_peer(CTB_KIND_SAMI_START, RMI_CMD_START_MATCH_SET, peer_sami(41, 0x777, "Kind > 0"));
    route_all();
    EXPECT_EQ(sami_record_count(), 2);
    std::vector<pv_resource_handle_t> many;
    for (pv_uint32_t i = 0; i < 402; ++i) many.push_back(handle_of(1000 + i));
    many[0] = a;
    auto peers = answer_match(many);
    ASSERT_EQ(sami_log().size(), 1u);
    const sami_answer &m = sami_log()[0];
    EXPECT_EQ(m.node, kPeerNode);
    EXPECT_EQ(m.outcome, 0u);
    EXPECT_EQ(m.reg_index, 41u);
    EXPECT_EQ(m.reg_sequence, 0x777u);
    EXPECT_EQ(m.change, 1u);
    ASSERT_EQ(m.handles.size(), 402u);
    EXPECT_EQ(m.handles[401].id.id1, 1401u);
    EXPECT_TRUE(queued(RMI_CMD_START_MONITOR).empty()) << "nothing is registered here for it";
    // Undefining A: its last event here, a removal for the peer.
    sami_log().clear();
    std::vector<pv_uint32_t> n = {0, RMI_NOTIFY_RSRCS_UNDEFINED, RMI_TARGET_RCCP, 1, 0, 1};
    put_handle(&n, a);
    ASSERT_EQ(notify_words(n), 0);
    std::vector<Bytes> e = events(s);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(u32(e[0], 32), 0x40002u);
    EXPECT_TRUE(flags_of(e[0]) & MC_EVENT_UNASSIGN);
    EXPECT_EQ(queued(RMI_CMD_STOP_MONITOR).size(), 1u) << "its monitoring ends at the manager";
    answer_stop();
    ASSERT_EQ(sami_log().size(), 1u);
    EXPECT_EQ(sami_log()[0].change, 3u);
    ASSERT_EQ(sami_log()[0].handles.size(), 1u);
    EXPECT_EQ(std::memcmp(&sami_log()[0].handles[0], &a, 20), 0);
    // The peer's connection ends: only its record goes, and what its
    // manager reports later for it is ignored.
    sami_log().clear();
    sami_clean_up(kPeerNode);
    EXPECT_EQ(sami_record_count(), 1);
    ASSERT_EQ(match_change(peers, handle_of(3), true), 0);
    EXPECT_TRUE(sami_log().empty());
    ASSERT_EQ(match_change(local, handle_of(2), true), 0);
    EXPECT_EQ(queued(RMI_CMD_BIND_RCP).size(), 1u) << "the local match set goes on";
    bind(1);
    answer_enables();
    start_answer({0});
    // A stop the peer sent before it went finds no record: nothing ends.
    from_peer(CTB_KIND_SAMI_STOP, RMI_CMD_STOP_MATCH_SET, words({24, 41, 0x777, 1, 0, 0}));
    route_all();
    EXPECT_EQ(sami_record_count(), 1);
    EXPECT_EQ(unregister(s, 0x10001), 0u);
}

TEST_F(EventsPeers, APeersRepeatedMatchSetStartMakesOneRecordThatItsStopEnds) {
    for (int i = 0; i < 2; ++i) {
        from_peer(CTB_KIND_SAMI_START, RMI_CMD_START_MATCH_SET, peer_sami(41, 0x777, "Kind > 0"));
        route_all();
    }
    EXPECT_EQ(sami_record_count(), 1) << "the repeat names the same registration";
    bind();
    answer_match({handle_of(1)});
    ASSERT_EQ(sami_log().size(), 1u) << "one answer for the one match set";
    EXPECT_EQ(sami_log()[0].handles.size(), 1u);
    from_peer(CTB_KIND_SAMI_STOP, RMI_CMD_STOP_MATCH_SET, words({24, 41, 0x777, 1, 0, 0}));
    route_all();
    EXPECT_EQ(sami_record_count(), 0) << "no record outlives the stop";
    EXPECT_EQ(queued(RMI_CMD_STOP_MATCH_SET).size(), 1u);
}

TEST_F(EventsPeers, AStopOfAPeerThatLeftWhileItWaitedStopsNothingHere) {
    lccb *s = session();
    send(s, {registration(HUBCP_CMD_REG_EVENT_SELECT, 0x10001, "Temp > 10", nullptr, 0, nullptr,
                          "Kind > 0")});
    take(s);
    bind();
    answer_match({});
    ctb *x = get_reg_ctb(s, 0x10001, -1);
    ASSERT_NE(x, nullptr);
    // The peer's registration may have this node's index and sequence
    // number; the peer leaves while its stop waits to be routed.
    from_peer(CTB_KIND_SAMI_STOP, RMI_CMD_STOP_MATCH_SET,
              words({24, x->index, x->sequence, 1, 0, 0}));
    mcp_ignore_rsps(peer_);
    route_all();
    EXPECT_EQ(sami_record_count(), 1) << "this node's match set goes on";
    EXPECT_TRUE(queued(RMI_CMD_STOP_MATCH_SET).empty());
    EXPECT_EQ(unregister(s, 0x10001), 0u);
    EXPECT_EQ(sami_record_count(), 0);
}

TEST_F(EventsPeers, APeersMatchSetWhoseManagerEndsIsAnsweredWithTheOutcomeAndAParkedStopGoes) {
    from_peer(CTB_KIND_SAMI_START, RMI_CMD_START_MATCH_SET, peer_sami(41, 0x777, "Kind > 0"));
    route_all();
    bind();
    ASSERT_EQ(queued(RMI_CMD_START_MATCH_SET).size(), 1u);
    from_peer(CTB_KIND_SAMI_STOP, RMI_CMD_STOP_MATCH_SET, words({24, 41, 0x777, 1, 0, 0}));
    route_all();
    EXPECT_EQ(sami_record_count(), 1) << "the stop waits for the start's answer";
    // The same stop again while the first waits: dropped, nothing ends.
    from_peer(CTB_KIND_SAMI_STOP, RMI_CMD_STOP_MATCH_SET, words({24, 41, 0x777, 1, 0, 0}));
    route_all();
    EXPECT_EQ(sami_record_count(), 1);
    // The peer leaves first: the record and its parked stop go.
    sami_clean_up(kPeerNode);
    EXPECT_EQ(sami_record_count(), 0);
    // Another start of the peer, whose manager ends.
    from_peer(CTB_KIND_SAMI_START, RMI_CMD_START_MATCH_SET, peer_sami(43, 0x778, "Kind > 1"));
    route_all();
    rm_free_out_queue(&mgr_);
    rm_hooks.rm_gone(&mgr_);
    route_all();
    ASSERT_EQ(sami_log().size(), 1u) << "the first start's end finds no record";
    const sami_answer &m = sami_log().back();
    EXPECT_EQ(m.reg_index, 43u);
    EXPECT_EQ(m.outcome, 1u) << "a manager terminated";
    EXPECT_TRUE(m.handles.empty());
}

}  // namespace
