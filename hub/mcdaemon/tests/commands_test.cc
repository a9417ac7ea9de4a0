// The commands room in process: command groups through the command table
// (immediate answers, ctbs on the routing queue, refused command words),
// the validation of each command against a fixture class table, the error
// details and the response messages byte for byte.
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <pv/hubcp_format.h>
#include <pv/testing/hubclient.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "class_fixture.h"
#include "client_cmd.h"
#include "clients/acl.h"
#include "clients/clients.h"
#include "clients/identity.h"
#include "clients/secthread.h"
#include "commands/commands.h"
#include "loop/sched.h"
#include "road/inst.h"
#include "road/road.h"
#include "support.h"

namespace {

using hubclient::Bytes;

// ---- Commands as a client sends them ----

using hubd_test::Cmd;

Cmd enumerate(const std::string &cls, const char *sel = nullptr) {
    Cmd c(HUBCP_CMD_ENUMERATE_RESOURCES);
    c.str(8, cls);
    if (sel)
        c.str(9, sel);
    else
        c.none(9);
    return c;
}
// A query of the resources that sel selects, for the named attributes.
Cmd query(pv_uint32_t word, const std::string &cls, const char *sel,
          const std::vector<std::string> &names = {}) {
    Cmd c(word);
    c.str(8, cls);
    if (sel)
        c.str(9, sel);
    else
        c.none(9);
    c.set(14, static_cast<pv_uint32_t>(names.size()));
    for (size_t i = 0; i < names.size(); ++i) c.str(15 + i, names[i]);
    return c;
}
Cmd reg(pv_uint32_t word, const std::string &cls, const std::string &expr, const char *rearm,
        pv_uint32_t options = 0) {
    Cmd c(word);
    c.reg_id = 0x30004;
    c.str(8, cls).none(9).set(13, options).str(14, expr);
    if (rearm)
        c.str(15, rearm);
    else
        c.none(15);
    c.set(16, 0);
    return c;
}
Cmd qdef(pv_uint32_t word, const std::string &cls, pv_uint32_t selector,
         const std::vector<std::string> &names = {}) {
    Cmd c(word);
    c.str(9, cls).set(10, selector).set(12, static_cast<pv_uint32_t>(names.size()));
    for (size_t i = 0; i < names.size(); ++i) c.str(13 + i, names[i]);
    return c;
}
// One 24-byte value entry: name, type, value word.
struct Value {
    std::string name;
    pv_uint32_t type;
    pv_uint32_t value;
};
Cmd define(const std::string &cls, const std::vector<Value> &values) {
    Cmd c(HUBCP_CMD_DEFINE_RESOURCE);
    c.str(10, cls).set(11, static_cast<pv_uint32_t>(values.size()));
    for (size_t i = 0; i < values.size(); ++i) {
        size_t e = 12 + 6 * i;
        c.str(e, values[i].name).set(e + 1, 0).set(e + 2, values[i].type).set(e + 3, 0);
        c.set(e + 4, values[i].value).set(e + 5, 0);
    }
    return c;
}

pv_resource_handle_t node_handle(pv_uint16_t cls, pv_uint32_t node) {
    pv_resource_handle_t h{};
    h.header = cls | (node << 16);
    h.id = {1, 2, 3, 4};
    return h;
}

pv_uint32_t rword(const Bytes &b, size_t w) {
    pv_uint32_t v;
    std::memcpy(&v, b.data() + 4 * w, 4);
    return v;
}
// The text of a response's message argument k (a string argument).
std::string arg_string(const Bytes &rsp, pv_uint32_t k) {
    pv_uint32_t args = rword(rsp, 11);
    pv_uint32_t off;
    std::memcpy(&off, rsp.data() + args + 16 * k + 8, 4);
    return reinterpret_cast<const char *>(rsp.data() + off);
}

// ---- Validation one command at a time ----

class Validation : public ::testing::Test {
  protected:
    void SetUp() override {
        session_.flags = LCCB_RECONCILED | LCCB_AUTHENTICATED;
        saved_node_ = node_number;
        node_number = 3;  // the node of the define cases' locator
    }
    // The error id of validating cmd; the validated data is kept in vd_.
    int validate(const Cmd &cmd, pv_uint16_t class_id = kNoClass) {
        bytes_ = cmd.bytes();
        EXPECT_EQ(mcp_check_cmd_layout(bytes_.data(), static_cast<pv_uint32_t>(bytes_.size())), 0);
        const cmd_vgf_row &row = cmd_vgf_funcs[HUBCP_CMD_CODE(cmd.word)];
        void *out = nullptr;
        class_id_ = class_id;
        int rc = row.validate(&session_, bytes_.data(), &out, &class_id_);
        release();
        if (rc == 0) {
            vd_ = static_cast<cmd_vd *>(out);
            free_ = row.free;
        } else {
            detail_ = static_cast<ced *>(out);
        }
        return rc;
    }
    void release() {
        if (free_ != nullptr) free_(vd_);
        free_ = nullptr;
        vd_ = nullptr;
        std::free(detail_);
        detail_ = nullptr;
    }
    void TearDown() override {
        release();
        node_number = saved_node_;
    }
    pv_int32_t saved_node_ = 0;
    std::string detail_text() const {
        return detail_ ? reinterpret_cast<const char *>(detail_->body + detail_->msg_offset) : "";
    }

    hubd_test::ClassFixture classes_;
    lccb session_{};
    Bytes bytes_;
    pv_uint16_t class_id_ = kNoClass;
    cmd_vd *vd_ = nullptr;
    free_fn free_ = nullptr;
    ced *detail_ = nullptr;
};

TEST_F(Validation, EachCheckGivesItsErrorId) {
    pv_resource_handle_t far = node_handle(1, 4097), good = node_handle(1, 7);
    struct Case {
        const char *what;
        Cmd cmd;
        pv_uint32_t error;
    } cases[] = {
        {"enumerate without class", enumerate(""), kErrNoClassName},
        {"enumerate of an unknown class", enumerate("NoSuch"), kErrNoSuchClass},
        {"enumerate of a class without resources", enumerate("ZEL.Plain"), kErrNoResources},
        {"selection with an unknown name", enumerate("ZEL.Node", "Nope == 1"),
         kErrSelectFamily | CU_EXPR_ENAME},
        {"selection of an attribute not selectable", enumerate("ZEL.Node", "Hidden == 1"),
         kErrSelectFamily | CU_EXPR_ENAME},
        {"selection element of a structured attribute", enumerate("ZEL.Node", "Info.Level > 1"), 0},
        {"selection over disjoint varieties", enumerate("ZEL.Node", "Name == \"a\" && Kind == 1"),
         kErrDisjointVarieties},
        {"selection over shared varieties",
         enumerate("ZEL.Node", "Name == \"a\" && NodeNumber == 3"), 0},
        {"handle of a node beyond 4096", Cmd(HUBCP_CMD_QUERY_P_HANDLE).handle(far).set(14, 0),
         kErrBadHandle},
        {"handle query of an unknown attribute",
         Cmd(HUBCP_CMD_QUERY_P_HANDLE).handle(good).set(14, 1).str(15, "Nope"), kErrNoSuchAttr},
        {"query naming one attribute twice",
         query(HUBCP_CMD_QUERY_P_SELECT, "ZEL.Node", nullptr, {"Name", "Name"}), kErrDupAttr},
        {"query with an empty name", query(HUBCP_CMD_QUERY_P_SELECT, "ZEL.Node", nullptr, {""}),
         kErrNullAttr},
        {"dynamic query of a quantum",
         query(HUBCP_CMD_QUERY_D_SELECT, "ZEL.Node", nullptr, {"Ticks"}), kErrQuantumQuery},
        {"class dynamic query, all quantum", query(HUBCP_CMD_CLASS_QUERY_D, "ZEL.Node", nullptr),
         kErrAllQuantum},
        {"class query of a class without attributes",
         query(HUBCP_CMD_CLASS_QUERY_P, "ZEL.Plain", nullptr), kErrNoClassPattrs},
        {"expression with @PR", reg(HUBCP_CMD_REG_CLASS_EVENT, "ZEL.Node", "Pulse@PR > 1", nullptr),
         kErrNotBareName},
        {"resource expression with @PR",
         reg(HUBCP_CMD_REG_EVENT_SELECT, "ZEL.Node", "Load@PR > 1", nullptr), 0},
        {"resource expression with @RP and @P",
         reg(HUBCP_CMD_REG_EVENT_SELECT, "ZEL.Node", "Load@RP > Load@P", nullptr), 0},
        {"expression with @PP", reg(HUBCP_CMD_REG_EVENT_SELECT, "ZEL.Node", "Load@PP > 1", nullptr),
         kErrExprFamily | CU_EXPR_ENAME},
        {"expression with @X", reg(HUBCP_CMD_REG_EVENT_SELECT, "ZEL.Node", "Load@X > 1", nullptr),
         kErrExprFamily | CU_EXPR_ENAME},
        {"expression with a bare @",
         reg(HUBCP_CMD_REG_EVENT_SELECT, "ZEL.Node", "Load@ > 1", nullptr),
         kErrExprFamily | CU_EXPR_ENAME},
        {"expression over two attributes",
         reg(HUBCP_CMD_REG_EVENT_SELECT, "ZEL.Node", "Load > Temp", nullptr),
         kErrExprFamily | CU_EXPR_ENAME},
        {"expression without an attribute",
         reg(HUBCP_CMD_REG_EVENT_SELECT, "ZEL.Node", "1 < 2", nullptr), kErrNoDynAttr},
        {"empty expression", reg(HUBCP_CMD_REG_EVENT_SELECT, "ZEL.Node", "", nullptr), kErrNoExpr},
        {"quantum with an operator",
         reg(HUBCP_CMD_REG_EVENT_SELECT, "ZEL.Node", "Ticks > 1", nullptr), kErrNotBareName},
        {"empty re-arm on a quantum", reg(HUBCP_CMD_REG_EVENT_SELECT, "ZEL.Node", "Ticks", ""), 0},
        {"empty re-arm on another", reg(HUBCP_CMD_REG_EVENT_SELECT, "ZEL.Node", "Load > 1", ""),
         kErrNullRearm},
        {"re-arm with a quantum", reg(HUBCP_CMD_REG_EVENT_SELECT, "ZEL.Node", "Ticks", "Ticks"),
         kErrQuantumRearm},
        {"re-arm over another attribute",
         reg(HUBCP_CMD_REG_EVENT_SELECT, "ZEL.Node", "Load > 1", "Temp < 1"), kErrDiffAttrs},
        {"check-only registration",
         reg(HUBCP_CMD_REG_EVENT_SELECT, "ZEL.Node", "Load > 1", "Load < 1", MC_REG_OPTS_NO_REG),
         kErrCheckOnly},
        {"structured element in an expression",
         reg(HUBCP_CMD_REG_EVENT_SELECT, "ZEL.Node", "Detail.Level > 1", nullptr), 0},
        {"structured-data usage 8", qdef(HUBCP_CMD_QDEF_SD, "ZEL.Node", 8), kErrBadSdUse},
        {"structured-data usage 13", qdef(HUBCP_CMD_QDEF_SD, "ZEL.Node", 13), kErrBadSdUse},
        {"structured-data usage 9 with names", qdef(HUBCP_CMD_QDEF_SD, "ZEL.Node", 9, {"x"}),
         kErrBadNameCount},
        {"structured-data usage 9", qdef(HUBCP_CMD_QDEF_SD, "ZEL.Node", 9), 0},
        {"structured-data of a plain attribute", qdef(HUBCP_CMD_QDEF_SD, "ZEL.Node", 1, {"Name"}),
         kErrNotSd},
        {"structured-data class attributes, none", qdef(HUBCP_CMD_QDEF_SD, "ZEL.Node", 0),
         kErrNoSd},
        {"action responses with a definition", qdef(HUBCP_CMD_QDEF_SD, "ZEL.Node", 5, {"Probe"}),
         0},
        {"action input without a definition", qdef(HUBCP_CMD_QDEF_SD, "ZEL.Node", 4, {"Probe"}),
         kErrNoSdInput},
        {"valid values usage 6", qdef(HUBCP_CMD_QDEF_VALID_VALUES, "ZEL.Node", 6), kErrBadVvUse},
        {"valid values of a class without attributes",
         qdef(HUBCP_CMD_QDEF_VALID_VALUES, "ZEL.Plain", 1), kErrNoVv},
        {"unknown action", qdef(HUBCP_CMD_QDEF_ACTIONS, "ZEL.Node", 0, {"Nope"}), kErrNoSuchAction},
        {"definition of every class", qdef(HUBCP_CMD_QDEF_RESOURCE_CLASS, "", 0), 0},
        {"dynamic attribute definitions of a plain class",
         qdef(HUBCP_CMD_QDEF_D_ATTRIBUTE, "ZEL.Plain", 0), kErrNoDattrs},
        {"online of a plain class", Cmd(HUBCP_CMD_ONLINE).handle(node_handle(2, 1)),
         kErrNotSupported},
        {"define with a value without a name",
         Cmd(HUBCP_CMD_DEFINE_RESOURCE)
             .str(10, "ZEL.Node")
             .set(11, 1)
             .none(12)
             .set(14, PV_UINT32)
             .set(17, 0),
         kErrNullAttr},
        {"define with a wrong type", define("ZEL.Node", {{"NodeNumber", PV_INT32, 3}}),
         kErrBadType},
        {"define without the locator", define("ZEL.Node", {{"Name", PV_CHAR_PTR, 0}}),
         kErrNoLocator},
        {"define with the locator", define("ZEL.Node", {{"NodeNumber", PV_UINT32, 3}}), 0},
        {"class set on a subdivided class",
         Cmd(HUBCP_CMD_CLASS_SET)
             .str(8, "ZEL.Node")
             .none(9)
             .set(13, 1)
             .str(14, "Version")
             .set(16, PV_CHAR_PTR)
             .set(19, 0),
         kErrSubdividedSet},
        {"set without values", Cmd(HUBCP_CMD_SET_HANDLE).handle(good).set(13, 0), kErrNoValues},
        {"invoke of a class action as a resource action",
         Cmd(HUBCP_CMD_INVOKE_ACTION).handle(good).str(13, "Rescan"), kErrNoSuchAction},
        {"invoke of a class action",
         Cmd(HUBCP_CMD_INVOKE_CLASS_ACTION).str(8, "ZEL.Node").none(9).str(13, "Rescan"), 0},
    };
    for (Case &c : cases) {
        EXPECT_EQ(static_cast<pv_uint32_t>(validate(c.cmd)), c.error)
            << c.what << ": " << detail_text();
        if (c.error >= kErrExprFamily) {
            EXPECT_NE(detail_, nullptr) << c.what;
        }
    }
}

TEST_F(Validation, DetailsNameWhatWasWrong) {
    ASSERT_EQ(validate(enumerate("NoSuch")), static_cast<int>(kErrNoSuchClass));
    EXPECT_EQ(detail_text(), "2610-301 The resource class name %1$s is not defined.\n");
    ASSERT_EQ(detail_->arg_count, 1u);
    ASSERT_EQ(validate(reg(HUBCP_CMD_REG_EVENT_SELECT, "ZEL.Node", "Load > 1", "Temp < 1")),
              static_cast<int>(kErrDiffAttrs));
    ASSERT_EQ(detail_->arg_count, 2u);
    hubcp_error_arg_t a;
    std::memcpy(&a, detail_->body + 16, sizeof a);
    EXPECT_STREQ(reinterpret_cast<const char *>(detail_->body + a.hubcp_arg_value.hubcp_arg_offset),
                 "Temp");
}

TEST_F(Validation, ValidatedDataCarriesWhatFormattingNeeds) {
    ASSERT_EQ(validate(reg(HUBCP_CMD_REG_EVENT_SELECT, "ZEL.Node", "Load@P > 1", "Load < 1")), 0);
    EXPECT_EQ(vd_->kind, 'd');
    EXPECT_EQ(vd_->attr_id, 20u);
    EXPECT_STREQ(vd_->expr, "Load@P > 1");
    EXPECT_STREQ(vd_->rearm, "Load < 1");
    // No names: every persistent attribute of the resources.
    EXPECT_EQ(vd_->count, 6u);

    // Local scope on a subdivided class narrows the selection to this node.
    node_number = 5;
    session_.flags |= LCCB_LOCAL_SCOPE;
    ASSERT_EQ(validate(query(HUBCP_CMD_QUERY_P_SELECT, "ZEL.Node", "Name == \"a\"", {"Kind"})), 0);
    EXPECT_STREQ(vd_->select, "(NodeNumber |< {5}) && (Variety |< {1,2}) && (Name == \"a\")");
    EXPECT_EQ(class_id_, 1);
    ASSERT_EQ(vd_->count, 1u);
    EXPECT_EQ(vd_->ids[0], 12u);
    // ... and it may define a resource without the locator.
    EXPECT_EQ(validate(define("ZEL.Node", {{"Name", PV_CHAR_PTR, 0}})), 0);
    // ... and set this node's class attributes.
    EXPECT_EQ(validate(Cmd(HUBCP_CMD_CLASS_SET)
                           .str(8, "ZEL.Node")
                           .none(9)
                           .set(13, 1)
                           .str(14, "Version")
                           .set(16, PV_CHAR_PTR)
                           .set(19, 0)),
              0)
        << detail_text();

    // A class handed in by the ordered group replaces the target.
    EXPECT_EQ(validate(Cmd(HUBCP_CMD_QUERY_P_HANDLE).handle(node_handle(1, 9999)).set(14, 0), 1),
              0);
    EXPECT_EQ(vd_->class_id, 1);
}

TEST_F(Validation, LocatorValuesBecomeNodeLists) {
    struct Case {
        const char *selection;
        std::vector<std::pair<int, int>> ranges;  // empty: no list; {{-1,-1}}: 0x30011
    } cases[] = {
        {"NodeNumber >= 4000", {{4000, 4096}}},
        {"NodeNumber == 4096", {{4096, 4096}}},
        {"NodeNumber == 4097", {{-1, -1}}},
        {"NodeNumber <= 2", {{1, 2}}},
        {"NodeNumber == 0", {{-1, -1}}},
        {"NodeNumber |< {3, 9..12}", {{3, 3}, {9, 12}}},
        {"NodeNumber != 3", {{1, 2}, {4, 4096}}},
        {"NodeNumber != 1", {{2, 4096}}},
        {"NodeNumber != 5000", {{1, 4096}}},
        {"NodeNumber != 4096", {{1, 4095}}},
        {"Name == \"x\"", {}},
    };
    for (const Case &c : cases) {
        int rc = validate(enumerate("ZEL.Node", c.selection));
        if (!c.ranges.empty() && c.ranges[0].first < 0) {
            EXPECT_EQ(rc, static_cast<int>(kErrNoNodeInRange)) << c.selection;
            continue;
        }
        ASSERT_EQ(rc, 0) << c.selection << ": " << detail_text();
        if (c.ranges.empty()) {
            EXPECT_EQ(vd_->nodes, nullptr) << c.selection;
            continue;
        }
        ASSERT_NE(vd_->nodes, nullptr) << c.selection;
        std::vector<std::pair<int, int>> got;
        for (pv_uint32_t i = 0; i < vd_->nodes->count; ++i)
            got.emplace_back(vd_->nodes->range[i].low, vd_->nodes->range[i].high);
        EXPECT_EQ(got, c.ranges) << c.selection;
    }
}

// ---- Command groups through a session ----

int noop_stop(itimerval *left) {
    *left = {};
    return 0;
}
int noop_arm(const itimerval *) { return 0; }
const sched_timer kNoTimer = {noop_stop, noop_arm};

std::vector<ctb *> routed;
void record_route(gq_elem *list) {
    while (list != nullptr) {
        gq_elem *next = list->next;
        routed.push_back(list->cmd);
        free_element(POOL_GENERIC_Q, list);
        list = next;
    }
}
// The routing room's part: a routed ctb that nothing else holds is freed.
void free_routed() {
    for (ctb *t : routed) {
        --t->use_count;
        t->flags &= ~CTB_ON_ROUTING;
        ctb_unlink(t);
        free_ctb_check(t);
    }
    routed.clear();
}
// What the loop would hand the routing room.
void drain_routing() {
    gq_elem *list = routing_queue.head;
    routing_queue.head = routing_queue.tail = nullptr;
    record_route(list);
}

class Groups : public ::testing::Test {
  protected:
    void SetUp() override {
        sched_set_timer(&kNoTimer);
        hubd_flags = 0;
        init_call_tables();
        clients_start();
        commands_start();
        ctrl_loop_hooks.route = record_route;
        routed.clear();
    }
    void TearDown() override {
        for (auto [c, lcid] : sessions_)
            if (lccb_for_lcid(lcid) == c) close_client_conn(c);
        for (int fd : peers_) close(fd);
        hubd_flags |= HUBD_SKIP_WAIT;
        ctrl_loop_once();
        free_routed();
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
    // An authenticated session whose client locale is C.
    // A local session; uid: its client's, as accept learns it.
    lccb *session(pv_uint32_t uid = kUidUnknown) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        lccb *c = common_accept(sv[0], 'U');
        c->peer_uid = uid;
        peers_.push_back(sv[1]);
        Bytes loc = hubclient::locale_block("C");
        c->locale_info = static_cast<pv_pmsg_locale_info_t *>(hubd_malloc(loc.size()));
        std::memcpy(c->locale_info, loc.data(), loc.size());
        c->locale_info_len = static_cast<pv_uint32_t>(loc.size());
        c->flags |= LCCB_RECONCILED | LCCB_AUTHENTICATED;
        sessions_.emplace_back(c, c->lcid);
        return c;
    }
    // Hands the group to the command room as the session layer does.
    void send(lccb *c, const std::vector<Cmd> &cmds, bool ordered) {
        std::vector<Bytes> items;
        for (const Cmd &x : cmds) items.push_back(x.bytes());
        Bytes m = hubclient::message(items, ordered ? HUBCP_GRP_FLAG_ORDERED : 0);
        ASSERT_EQ(cci_check_message(m.data(), static_cast<pv_uint32_t>(m.size())), 0);
        void *copy = hubd_malloc(m.size());
        std::memcpy(copy, m.data(), m.size());
        cci_command_group(c, copy);
    }
    // The messages queued for writing, each as it will go on the wire.
    std::vector<hubclient::Reply> written(lccb *c) {
        std::vector<hubclient::Reply> out;
        for (xcb *x = c->wq_head; x != nullptr; x = x->next) {
            Bytes raw;
            for (int i = 0; i < x->used; ++i) {
                auto *p = static_cast<const unsigned char *>(x->entry[i].data);
                raw.insert(raw.end(), p, p + x->entry[i].length);
            }
            EXPECT_EQ(raw.size(), x->total_length);
            hubclient::Reply r;
            EXPECT_EQ(hubclient::parse(raw, &r), "");
            out.push_back(r);
        }
        return out;
    }

    hubd_test::Recorder recorder_;
    hubd_test::ClassFixture classes_;
    std::vector<std::pair<lccb *, pv_uint16_t>> sessions_;
    std::vector<int> peers_;
};

TEST_F(Groups, FailedCommandsAreAnsweredInOneMessage) {
    Cmd good = query(HUBCP_CMD_QUERY_P_SELECT, "ZEL.Node", nullptr);
    Cmd bad = query(HUBCP_CMD_QUERY_P_SELECT, "ZEL.Node", nullptr, {"Nope"});
    struct Case {
        const char *what;
        std::vector<Cmd> cmds;
        bool ordered;
        std::vector<pv_uint32_t> errors;
        size_t routed;
    } cases[] = {
        {"unordered, all failing",
         {enumerate(""), enumerate("NoSuch"), enumerate("NoSuch")},
         false,
         {kErrNoClassName, kErrNoSuchClass, kErrNoSuchClass},
         0},
        {"ordered, the second failing",
         {good, bad, good},
         true,
         {kErrOtherCmdFailed, kErrNoSuchAttr, kErrNotValidated},
         0},
        {"unordered, the second failing", {good, bad, good}, false, {kErrNoSuchAttr}, 2},
    };
    for (Case &c : cases) {
        lccb *s = session();
        free_routed();
        for (size_t i = 0; i < c.cmds.size(); ++i) c.cmds[i].token = 0x10000 + i;
        send(s, c.cmds, c.ordered);
        std::vector<hubclient::Reply> msgs = written(s);
        drain_routing();
        ASSERT_EQ(msgs.size(), 1u) << c.what;
        ASSERT_EQ(msgs[0].responses.size(), c.errors.size()) << c.what;
        for (size_t i = 0; i < c.errors.size(); ++i) {
            const Bytes &r = msgs[0].responses[i];
            EXPECT_EQ(rword(r, 8), c.errors[i]) << c.what << " " << i;
            EXPECT_EQ(rword(r, 3), HUBCP_RSP_FLAG_LAST) << c.what;
            EXPECT_EQ(r.size(), rword(r, 0)) << c.what;
            EXPECT_GE(r.size(), cmd_vgf_funcs[HUBCP_CMD_CODE(rword(r, 1))].rsp_size) << c.what;
        }
        EXPECT_EQ(routed.size(), c.routed) << c.what;
        for (ctb *t : routed) EXPECT_EQ(t->commands, 1) << c.what;
    }
    // The two "NoSuch" answers name the class; the enumerate error routine
    // marks its handle as none.
    lccb *s = session();
    send(s, {enumerate("NoSuch"), enumerate("NoSuch")}, false);
    std::vector<hubclient::Reply> msgs = written(s);
    ASSERT_EQ(msgs.size(), 1u);
    for (const Bytes &r : msgs[0].responses) {
        EXPECT_EQ(arg_string(r, 0), "NoSuch");
        EXPECT_EQ(rword(r, 14), invalid_resource_handle.header);
        EXPECT_EQ(rword(r, 19), 0xFFFFFFFFu);
    }
}

TEST_F(Groups, ValidGroupsBecomeCtbsOnTheirSessionLists) {
    lccb *s = session();
    Cmd q = query(HUBCP_CMD_QUERY_P_SELECT, "ZEL.Node", nullptr);
    send(s, {q, Cmd(HUBCP_CMD_QUERY_P_HANDLE).handle(node_handle(1, 3)).set(14, 0), q}, true);
    drain_routing();
    ASSERT_EQ(routed.size(), 1u);
    ctb *t = routed[0];
    EXPECT_EQ(t->commands, 3);
    EXPECT_EQ(t->cmd[1].code, 0x000C);
    EXPECT_EQ(t->session, s);
    EXPECT_EQ(t->owner, &s->other_groups);
    EXPECT_NE(t->flags & CTB_ON_ROUTING, 0u);
    EXPECT_EQ(written(s).size(), 0u);

    send(s, {reg(HUBCP_CMD_REG_EVENT_SELECT, "ZEL.Node", "Load > 1", nullptr)}, false);
    drain_routing();
    ASSERT_EQ(routed.size(), 2u);
    EXPECT_EQ(routed[1]->owner, &s->reg_groups);

    // Closing the connection detaches both.
    close_client_conn(s);
    EXPECT_EQ(t->session, nullptr);
    EXPECT_EQ(t->owner, nullptr);
    EXPECT_EQ(routed[1]->session, nullptr);
}

TEST_F(Groups, ARefusedCommandClosesOnlyItsConnection) {
    lccb *bad = session(), *good = session();
    pv_uint16_t bad_lcid = bad->lcid;
    struct Case {
        const char *what;
        Cmd cmd;
        bool ordered;
    } cases[] = {
        {"unknown code", Cmd(0x0000002C), false},
        {"code word with a wrong flag", Cmd(0x0800000D), false},
        {"code without validation", Cmd(HUBCP_CMD_EVENT), false},
        {"not orderable in an ordered group", enumerate("ZEL.Node"), true},
        {"a name outside the command", Cmd(HUBCP_CMD_ENUMERATE_RESOURCES).set(8, 4000).none(9),
         false},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        send(bad, {query(HUBCP_CMD_QUERY_P_SELECT, "ZEL.Node", nullptr), c.cmd}, c.ordered);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(lccb_for_lcid(bad_lcid), nullptr) << c.what;
        EXPECT_NE(err.find("2610-204 The client connection is closed due to incorrect message"),
                  std::string::npos)
            << c.what << ": " << err;
        drain_routing();
        EXPECT_EQ(routed.size(), 0u) << c.what;
        bad = session();
        bad_lcid = bad->lcid;
    }
    send(good, {enumerate("NoSuch")}, false);
    EXPECT_EQ(written(good).size(), 1u);
}

// What a command refused at one of the daemon's bounds carries: the limit
// error with 2610-218, whose last argument names the table.
constexpr pv_uint32_t kLimitError = 0x40013;
void expect_limit(const Bytes &r, const char *table) {
    EXPECT_EQ(rword(r, 8), kLimitError);
    EXPECT_EQ(rword(r, 3), HUBCP_RSP_FLAG_LAST);
    EXPECT_EQ(arg_string(r, 2), table);
}
std::vector<Bytes> responses_of(const std::vector<hubclient::Reply> &msgs) {
    std::vector<Bytes> out;
    for (const hubclient::Reply &m : msgs)
        out.insert(out.end(), m.responses.begin(), m.responses.end());
    return out;
}
pv_uint32_t ctbs_now() {
    return idxctrl_cmd_trkng_blk != nullptr ? idxctrl_cmd_trkng_blk->used : 0;
}

// A group larger than one command list can carry (32,766 commands ended the
// daemon) is answered per command before any block is made, and the
// session goes on.
TEST_F(Groups, AGroupPastTheBoundIsAnsweredWithoutBlocks) {
    lccb *s = session();
    pv_uint16_t lcid = s->lcid;
    for (bool ordered : {true, false}) {
        std::vector<Cmd> big(32766, query(HUBCP_CMD_QUERY_P_SELECT, "ZEL.Node", nullptr));
        pv_uint32_t before = ctbs_now();
        send(s, big, ordered);
        EXPECT_EQ(ctbs_now(), before) << ordered;
        drain_routing();
        EXPECT_TRUE(routed.empty()) << ordered;
        std::vector<Bytes> rsps = responses_of(written(s));
        ASSERT_EQ(rsps.size(), big.size()) << ordered;
        for (const Bytes &r : rsps) expect_limit(r, "command group");
        while (xcb *x = s->wq_head) {
            s->wq_head = x->next;
            free_xcb(x);
        }
        s->wq_tail = nullptr;
    }
    ASSERT_EQ(lccb_for_lcid(lcid), s);
    send(s, {query(HUBCP_CMD_QUERY_P_SELECT, "ZEL.Node", nullptr)}, true);
    drain_routing();
    EXPECT_EQ(routed.size(), 1u);
}

// The tracking table is shared per identity, not per session: one user's
// sessions together hold at most half of what the others leave of the
// shared part, so a user with many sessions never starves another, while
// a single session may hold far more than a group (a monitor with 20,000
// registrations). Root's local sessions keep a part of their own past
// everyone else's, and the daemon's own commands one past that. Filled
// by groups as clients send them.
TEST_F(Groups, TheTrackingTableIsSharedPerIdentity) {
    constexpr pv_uint32_t kGroup = 8192, kShared = 65535 - 4096 - 4096, kOutside = 65535 - 4096;
    constexpr pv_uint32_t kNobody = 65534, kOther = 1000;
    Cmd q = query(HUBCP_CMD_QUERY_P_SELECT, "ZEL.Node", nullptr);
    auto refusals = [&](lccb *s, const char *table) {
        std::vector<Bytes> rsps = responses_of(written(s));
        for (const Bytes &r : rsps)
            if (table != nullptr) expect_limit(r, table);
        while (xcb *x = s->wq_head) {
            s->wq_head = x->next;
            free_xcb(x);
        }
        s->wq_tail = nullptr;
        return rsps.size();
    };
    // One session alone holds three groups' worth (past the group bound).
    lccb *first = session(kNobody);
    for (int g = 0; g < 3; ++g) send(first, std::vector<Cmd>(kGroup, q), false);
    drain_routing();
    EXPECT_EQ(routed.size(), size_t{3} * kGroup);
    EXPECT_EQ(refusals(first, "identity ctbs"), 0u);
    // More sessions of the same user share what it may hold: half of the
    // shared part on an otherwise idle daemon.
    std::vector<lccb *> more;
    size_t refused = 0;
    for (int k = 0; k < 8; ++k) {
        more.push_back(session(kNobody));
        send(more.back(), std::vector<Cmd>(kGroup, q), false);
        drain_routing();
        refused += refusals(more.back(), "identity ctbs");
    }
    EXPECT_EQ(ctbs_held(session_identity(first)), (kShared + 1) / 2);
    EXPECT_EQ(routed.size(), size_t{(kShared + 1) / 2});
    EXPECT_EQ(refused, size_t{3} * kGroup + 8 * kGroup - (kShared + 1) / 2);

    // Another user is served: half of what the first leaves.
    lccb *other = session(kOther);
    send(other, std::vector<Cmd>(kGroup, q), false);
    drain_routing();
    EXPECT_EQ(refusals(other, "identity ctbs"), 0u);
    const pv_uint32_t left = kShared - (kShared + 1) / 2;
    send(other, std::vector<Cmd>(kGroup, q), false);
    drain_routing();
    EXPECT_EQ(ctbs_held(session_identity(other)), (left + 1) / 2);
    EXPECT_GT(refusals(other, "identity ctbs"), 0u);

    // Many users fill the shared part; then the next is refused at it,
    // naming the table, while root's local sessions still are served up
    // to the daemon's own part.
    for (pv_uint32_t uid = 2000; ctbs_now() < kShared; ++uid) {
        lccb *s = session(uid);
        send(s, std::vector<Cmd>(kGroup, q), false);
        drain_routing();
        refusals(s, nullptr);  // its share, or the table at the last
    }
    EXPECT_EQ(ctbs_now(), kShared);
    lccb *late = session(kOther + 1);
    send(late, {q}, false);
    drain_routing();
    EXPECT_EQ(refusals(late, "ctb table"), 1u);
    lccb *root = session(0);
    send(root, std::vector<Cmd>(kGroup, q), false);
    drain_routing();
    EXPECT_EQ(ctbs_now(), kOutside);
    EXPECT_EQ(refusals(root, "ctb table"), size_t{kGroup} - (kOutside - kShared));
    // The daemon's own commands still find a ctb.
    static const unsigned char no_locale = 0;
    ctb *own = alloc_ctb(1, &no_locale, 0, nullptr, 0);
    ASSERT_NE(own, nullptr);
    free_ctb_check(own);
    // Once the groups are answered, every session is served again and
    // nothing is counted against anyone.
    free_routed();
    EXPECT_EQ(ctbs_held(session_identity(first)), 0u);
    send(late, {q}, false);
    drain_routing();
    EXPECT_EQ(routed.size(), 1u);
}

// The daemon's own commands that a user's registrations give rise to
// (match sets, manager commands) count against no one, so they do not
// shrink a lone user's share while the table has room: 20,000
// registrations by selection in a cluster-wide session left 25,536 of
// them in flight, and the user's last 3,616 were refused at 15,903. The
// table's bound still holds them all.
TEST_F(Groups, TheDaemonsOwnCommandsLeaveALoneUserItsShare) {
    constexpr pv_uint32_t kGroup = 8192, kShared = 65535 - 4096 - 4096, kOwn = 25536;
    static const unsigned char no_locale = 0;
    std::vector<ctb *> own;
    for (pv_uint32_t i = 0; i < kOwn; ++i) {
        own.push_back(alloc_ctb(1, &no_locale, 0, nullptr, 0));
        ASSERT_NE(own.back(), nullptr) << i;
    }
    Cmd q = query(HUBCP_CMD_QUERY_P_SELECT, "ZEL.Node", nullptr);
    lccb *s = session(65534);
    auto refused = [&](const char *table) {
        size_t n = 0;
        for (const Bytes &r : responses_of(written(s))) {
            expect_limit(r, table);
            ++n;
        }
        while (xcb *x = s->wq_head) {
            s->wq_head = x->next;
            free_xcb(x);
        }
        s->wq_tail = nullptr;
        return n;
    };
    for (int g = 0; g < 3; ++g) send(s, std::vector<Cmd>(kGroup, q), false);
    drain_routing();
    EXPECT_EQ(refused("identity ctbs"), 0u);
    EXPECT_EQ(ctbs_held(session_identity(s)), 3 * kGroup);
    // Past the shared part the user is refused at the table.
    while (ctbs_now() < kShared) own.push_back(alloc_ctb(1, &no_locale, 0, nullptr, 0));
    send(s, {q}, false);
    drain_routing();
    EXPECT_EQ(refused("ctb table"), 1u);
    for (ctb *c : own) free_ctb_check(c);
    free_routed();
}

// Equal locale blocks are kept once, however many ctbs name them.
TEST_F(Groups, CtbsShareTheirSessionsLocaleBlock) {
    size_t before = ctb_shared_locales();
    lccb *s = session();
    send(s, std::vector<Cmd>(100, query(HUBCP_CMD_QUERY_P_SELECT, "ZEL.Node", nullptr)), false);
    drain_routing();
    ASSERT_EQ(routed.size(), 100u);
    EXPECT_EQ(ctb_shared_locales(), before + 1);
    EXPECT_EQ(routed[0]->locale_info, routed[99]->locale_info);
    EXPECT_STREQ(routed[99]->locale, "C");
    free_routed();
    EXPECT_EQ(ctb_shared_locales(), before);
}

TEST_F(Groups, ResponseMessagesByteForByte) {
    lccb *s = session();
    ced *d = mcp_make_ced(nullptr, 109, "is", 3, "Foo");
    // One response of 64 bytes: header 32, response at 32, total 96.
    auto *r = static_cast<unsigned char *>(
        mcprsp_d_common({s, {0, 0}}, 0x9, 0x10005, 2, 64, 0, nullptr, nullptr, 0, 0));
    ASSERT_NE(r, nullptr);
    mcp_complete_response(s);
    // Two responses, the second with the detail: header 40.
    pv_uint32_t fixed = 112;
    mcprsp_d_common({s, {0, 0}}, 0x9, 1, 2, 56, 0, nullptr, nullptr, 0, 0);
    auto *e = static_cast<unsigned char *>(
        mcprsp_d_common({s, {0, 0}}, 0x8800000A, 2, 2, fixed, 0x3003C, "fid", d, 0, 0));
    Bytes second(e, e + 112 + ((d->body_length + 7) & ~7u) + 8);
    mcp_complete_response(s);
    std::vector<hubclient::Reply> msgs = written(s);
    ASSERT_EQ(msgs.size(), 2u);

    const Bytes &one = msgs[0].raw;
    ASSERT_EQ(one.size(), 96u);
    Bytes head(one.begin(), one.begin() + 32);
    Bytes expect_head = {96, 0, 0, 0, 0x10, 2, 1, 0};
    ASSERT_EQ(Bytes(head.begin(), head.begin() + 8), expect_head);
    EXPECT_EQ(rword(head, 2), HUBCP_MAGIC);
    EXPECT_EQ(rword(head, 3) & 0xFFFF, HUBCP_KIND_RESPONSES);
    EXPECT_EQ(rword(head, 5), 32u);
    EXPECT_EQ(rword(head, 6), 1u);
    EXPECT_EQ(rword(head, 7), 32u);
    Bytes rsp(one.begin() + 32, one.end());
    std::vector<pv_uint32_t> words(16);
    std::memcpy(words.data(), rsp.data(), 64);
    EXPECT_EQ(words,
              (std::vector<pv_uint32_t>{64, 9, 0x10005, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0,
                                        0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0, 0}));

    const Bytes &two = msgs[1].raw;
    EXPECT_EQ(rword(two, 5), 40u);
    EXPECT_EQ(rword(two, 6), 2u);
    EXPECT_EQ(rword(two, 7), 40u);
    EXPECT_EQ(rword(two, 8), 96u);
    const Bytes &b = msgs[1].responses[1];
    EXPECT_EQ(b, second);
    // Detail at the fixed size: two argument slots, the text, the string.
    EXPECT_EQ(rword(b, 8), 0x3003Cu);
    EXPECT_EQ(rword(b, 11), fixed);
    EXPECT_EQ(rword(b, 10), fixed + 32);
    EXPECT_EQ(rword(b, 12), 2u);
    EXPECT_EQ(rword(b, 13), 0xFFFFFFFFu);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(b.data() + rword(b, 10))),
              "2610-366 The action array contains an undefined action name at index %1$d: %2$s.\n");
    hubcp_error_arg_t a0, a1;
    std::memcpy(&a0, b.data() + fixed, 16);
    std::memcpy(&a1, b.data() + fixed + 16, 16);
    EXPECT_EQ(a0.hubcp_arg_type, static_cast<pv_uint32_t>(CU_ERROR_ARG_INT));
    EXPECT_EQ(a0.hubcp_arg_value.hubcp_arg_32, 3u);
    EXPECT_EQ(a1.hubcp_arg_type, static_cast<pv_uint32_t>(CU_ERROR_ARG_CHAR_STR));
    EXPECT_STREQ(reinterpret_cast<const char *>(b.data() + a1.hubcp_arg_value.hubcp_arg_offset),
                 "Foo");
    EXPECT_EQ(a1.hubcp_arg_value.hubcp_arg_offset, fixed + d->body_length - 4);
    EXPECT_STREQ(reinterpret_cast<const char *>(b.data() + rword(b, 9)), "fid");
    EXPECT_EQ(rword(b, 9), fixed + ((d->body_length + 7) & ~7u));
    std::free(d);
}

TEST_F(Groups, ClassErrorsCarryTheClassAndItsHandle) {
    lccb *s = session();
    send(s,
         {query(HUBCP_CMD_CLASS_QUERY_P, "ZEL.Node", nullptr),
          Cmd(HUBCP_CMD_ONLINE).handle(node_handle(1, 2))},
         false);
    drain_routing();
    ASSERT_EQ(routed.size(), 2u);
    for (ctb *t : routed) t->target_class = 1;
    pv_resource_handle_t h = node_handle(1, 2);
    mcpgce_query_attrs(routed[0], 0, 2, nullptr, 0x30025, nullptr, nullptr, 0, 0);
    mcpgce_online(routed[1], 0, 2, &h, 0x3002C, nullptr, nullptr, 0, 0);
    mcp_complete_response(s);
    std::vector<hubclient::Reply> msgs = written(s);
    ASSERT_EQ(msgs.size(), 1u);
    ASSERT_EQ(msgs[0].responses.size(), 2u);
    const Bytes &q = msgs[0].responses[0];
    EXPECT_EQ(rword(q, 1), HUBCP_CMD_CLASS_QUERY_P);
    EXPECT_EQ(rword(q, 2), routed[0]->cmd[0].token);
    EXPECT_EQ(rword(q, 14), classes_.node_.class_handle.header);
    EXPECT_EQ(rword(q, 15), 0x11u);
    EXPECT_EQ(rword(q, 19), 112u);
    EXPECT_STREQ(reinterpret_cast<const char *>(q.data() + 112), "ZEL.Node");
    EXPECT_EQ(rword(q, 22), 0xFFFFFFFFu);
    EXPECT_EQ(q.size(), 128u);
    const Bytes &o = msgs[0].responses[1];
    EXPECT_EQ(rword(o, 1), HUBCP_CMD_ONLINE);
    EXPECT_EQ(rword(o, 14), h.header);
    EXPECT_EQ(o.size(), 80u);
}

TEST(ErrorDetail, FromACompilerErrorRecord) {
    cu_set_error_1(4, nullptr, "nocat/../x.cat", 1, 7, "bad %1$s at %2$d", "token", 12);
    cu_error_t *e = nullptr;
    cu_get_error_1(&e);
    ced *d = mcp_make_ced_from_cu_error("C", e);
    cu_rel_error_1(e);
    ASSERT_EQ(d->arg_count, 2u);
    EXPECT_EQ(d->msg_offset, 32u);
    EXPECT_STREQ(reinterpret_cast<const char *>(d->body + 32), "bad %1$s at %2$d");
    hubcp_error_arg_t a0, a1;
    std::memcpy(&a0, d->body, 16);
    std::memcpy(&a1, d->body + 16, 16);
    EXPECT_STREQ(reinterpret_cast<const char *>(d->body + a0.hubcp_arg_value.hubcp_arg_offset),
                 "token");
    EXPECT_EQ(a1.hubcp_arg_value.hubcp_arg_32, 12u);
    EXPECT_EQ(d->body_length, 32u + 17u + 6u);
    std::free(d);
    // No arguments: body = text + 1, message offset 0.
    d = mcp_make_ced(nullptr, 50, nullptr);
    EXPECT_EQ(d->msg_offset, 0u);
    EXPECT_EQ(d->body_length, std::strlen(reinterpret_cast<const char *>(d->body)) + 1);
    std::free(d);
}

TEST(CommandTable, RowsAgreeWithTheirCodes) {
    for (int code = 0; code < kCmdCodes; ++code) {
        const cmd_vgf_row &r = cmd_vgf_funcs[code];
        EXPECT_EQ(r.rsp_size % 8, 0u) << code;
        if (code <= 2) {
            EXPECT_EQ(r.code_word, 0xFFFFFFFFu);
            continue;
        }
        EXPECT_EQ(HUBCP_CMD_CODE(r.code_word), static_cast<pv_uint32_t>(code));
        EXPECT_GE(r.rsp_size, 56u) << code;
        // A row that validates can answer and free what it made.
        if (r.validate != nullptr) {
            EXPECT_NE(r.free, nullptr) << code;
            EXPECT_NE(r.error, nullptr) << code;
        }
    }
}

}  // namespace

namespace {

TEST_F(Groups, CommandBuffersAndTheirPacketHeader) {
    lccb *s = session();
    send(s,
         {query(HUBCP_CMD_QUERY_P_SELECT, "ZEL.Node", nullptr, {"Name", "Kind"}),
          query(HUBCP_CMD_QUERY_P_SELECT, "ZEL.Node", nullptr, {"Kind"})},
         true);
    drain_routing();
    ASSERT_EQ(routed.size(), 1u);
    ctb *t = routed[0];
    xcb *x = t->cmd_buf;
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->kind, XCB_CMDLIST);
    EXPECT_EQ(x->flags & XCB_KEEP, XCB_KEEP);
    EXPECT_EQ(x->used, 3);
    const pv_uint32_t head = 56 + 16, locale = t->locale_info_len;
    ASSERT_EQ(x->entry[0].length, head + locale);
    ASSERT_EQ(x->entry[1].length, 24u);  // 12 + 2 ids, rounded up
    ASSERT_EQ(x->entry[2].length, 16u);
    Bytes h(static_cast<unsigned char *>(x->entry[0].data),
            static_cast<unsigned char *>(x->entry[0].data) + head);
    pv_uint32_t total = head + locale + 24 + 16;
    EXPECT_EQ(rword(h, 0), total | 0x2000000);
    EXPECT_EQ(rword(h, 3), 0u);
    EXPECT_EQ(rword(h, 5), 2u);
    EXPECT_EQ(rword(h, 7), locale);
    EXPECT_EQ(rword(h, 8), 0xFFFFFFFFu);
    EXPECT_EQ(rword(h, 10), head);
    EXPECT_EQ(rword(h, 14), head + locale);
    EXPECT_EQ(rword(h, 15), 0u);
    EXPECT_EQ(rword(h, 16), head + locale + 24);
    EXPECT_EQ(std::memcmp(static_cast<char *>(x->entry[0].data) + head, t->locale_info, locale), 0);
    EXPECT_EQ(x->total_length, total);
    // The selection rides in the last slot, which the header does not count.
    EXPECT_STREQ(static_cast<const char *>(x->entry[3].data), "");
}

TEST_F(Groups, APeerSessionsResponseEndsWithItsTrailer) {
    lccb peer{};
    peer.socket = -1;
    peer.flags = LCCB_ON_RSP_QUEUE;
    auto *r = static_cast<unsigned char *>(mcprsp_d_common(
        {&peer, {0x1234, 0x5678}}, 0x9, 7, 1, 104, 0x30002, nullptr, nullptr, 1, 0x9ABC));
    Bytes rsp(r, r + 120);
    mcp_complete_response(&peer);
    ASSERT_NE(peer.wq_head, nullptr);
    xcb *x = peer.wq_head;
    EXPECT_EQ(x->kind, XCB_PEERRSP);
    EXPECT_EQ(x->entry[0].data, nullptr);  // no message header
    EXPECT_EQ(x->total_length, 120u);
    EXPECT_EQ(rword(rsp, 0), 120u);
    EXPECT_EQ(rword(rsp, 13), 104u);
    EXPECT_EQ(rword(rsp, 26), 0x1234u);
    EXPECT_EQ(rword(rsp, 27), 0x5678u);
    EXPECT_EQ(rword(rsp, 28), 0x9ABCu);
    EXPECT_EQ(rword(rsp, 29), 1u);
    free_xcb(x);
}

}  // namespace

namespace {

// A manager's response packet: the response head, 16 bytes of data, then
// an error record with an integer, a string and a string whose offset
// leaves the packet, and its strings.
Bytes manager_packet() {
    Bytes p(sizeof(rmi_response_hdr_t) + 16, 0);
    rmi_response_hdr_t h{};
    h.code = 0x4011;
    h.flags = RMI_RSP_FINAL;
    std::memcpy(p.data(), &h, sizeof h);
    for (int i = 0; i < 16; ++i) p[sizeof h + i] = static_cast<unsigned char>(0x40 + i);
    pv_uint32_t at = static_cast<pv_uint32_t>(p.size());
    rmi_error_data_t e{};
    e.error_id = 0x1234;
    e.msg_set = 1;
    e.msg_num = 9;
    e.arg_count = 3;
    rmi_error_arg_t a[3] = {{CU_ERROR_ARG_INT, {77, 0}},
                            {CU_ERROR_ARG_CHAR_STR, {0, 0}},
                            {CU_ERROR_ARG_CHAR_STR, {0xFFFF0, 0}}};
    pv_uint32_t strings = at + static_cast<pv_uint32_t>(sizeof e + sizeof a);
    auto place = [&](const std::string &s) {
        pv_uint32_t o = strings;
        p.resize(o);
        p.insert(p.end(), s.begin(), s.end());
        p.push_back(0);
        strings = static_cast<pv_uint32_t>(p.size());
        return o;
    };
    p.resize(strings);
    e.cat_offset = place("../x.cat");
    e.ffdc_offset = place("FID1");
    e.default_offset = place("rm says %1$d %2$s");
    a[1].value[0] = place("disk0");
    std::memcpy(p.data() + at, &e, sizeof e);
    std::memcpy(p.data() + at + sizeof e, a, sizeof a);
    return p;
}

// A peer session takes one entry per response: answers owed to one peer
// in one pass past what one message can hold go on in a second message.
TEST_F(Groups, APeerSessionsAnswersPastOneMessageStartAnother) {
    lccb peer{};
    peer.socket = -1;
    peer.flags = LCCB_ON_RSP_QUEUE;
    constexpr int kAnswers = 40000;
    // Each announces them all, as the answers of one group to a peer do.
    for (int i = 0; i < kAnswers; ++i)
        mcprsp_d_common({&peer, {1, 2}}, 0x9, static_cast<pv_uint32_t>(i), kAnswers, 104, 0,
                        nullptr, nullptr, 1, 0);
    mcp_complete_response(&peer);
    int messages = 0, answers = 0;
    while (xcb *x = peer.wq_head) {
        peer.wq_head = x->next;
        ++messages;
        answers += x->used - 1;
        free_xcb(x);
    }
    EXPECT_EQ(messages, 2);
    EXPECT_EQ(answers, kAnswers);
}

TEST_F(Groups, ResponsesFromAManagersPacket) {
    Bytes pkt = manager_packet();
    pv_uint32_t err_at = static_cast<pv_uint32_t>(sizeof(rmi_response_hdr_t) + 16);
    lccb *s = session();
    rm_data_desc data{static_cast<pv_uint32_t>(sizeof(rmi_response_hdr_t)), 16};
    auto *r = static_cast<unsigned char *>(mcprsp_rm_common(
        {s, {0, 0}}, "C", 1, 64, err_at, pkt.data(), static_cast<pv_uint32_t>(pkt.size()), &data));
    Bytes b(r, r + rword(Bytes(r, r + 4), 0));
    EXPECT_EQ(b.size() % 8, 0u);
    EXPECT_EQ(rword(b, 5), 64u);
    EXPECT_EQ(rword(b, 6), 16u);
    EXPECT_EQ(b[64], 0x40);
    EXPECT_EQ(rword(b, 8), 0x1234u);
    EXPECT_EQ(rword(b, 11), 80u);
    EXPECT_EQ(rword(b, 12), 3u);
    EXPECT_EQ(rword(b, 9), 80u + 48u);
    EXPECT_STREQ(reinterpret_cast<const char *>(b.data() + rword(b, 9)), "FID1");
    // The catalog is named with a path: its default text is used.
    EXPECT_EQ(rword(b, 10), 80u + 48u + 5u);
    EXPECT_STREQ(reinterpret_cast<const char *>(b.data() + rword(b, 10)), "rm says %1$d %2$s");
    hubcp_error_arg_t a[3];
    std::memcpy(a, b.data() + 80, sizeof a);
    EXPECT_EQ(a[0].hubcp_arg_value.hubcp_arg_32, 77u);
    EXPECT_STREQ(reinterpret_cast<const char *>(b.data() + a[1].hubcp_arg_value.hubcp_arg_offset),
                 "disk0");
    EXPECT_EQ(a[2].hubcp_arg_value.hubcp_arg_offset, HUBCP_NO_OFFSET);
    EXPECT_EQ(rword(b, 13), 0xFFFFFFFFu);
    mcp_complete_response(s);

    // Without an error record: error id 0 and no error part.
    r = static_cast<unsigned char *>(
        mcprsp_rm_common({s, {0, 0}}, "C", 1, 56, RMI_NO_OFFSET, pkt.data(),
                         static_cast<pv_uint32_t>(pkt.size()), nullptr));
    Bytes plain(r, r + 56);
    EXPECT_EQ(rword(plain, 0), 56u);
    EXPECT_EQ(rword(plain, 8), 0u);
    EXPECT_EQ(rword(plain, 10), 0xFFFFFFFFu);
    EXPECT_EQ(rword(plain, 5), 0xFFFFFFFFu);
}

}  // namespace

// ---- Formatting of the validated commands ----

namespace {

Bytes slot(const ctb *t, int i) {
    const xcb_entry &e = t->cmd_buf->entry[i];
    auto *p = static_cast<const unsigned char *>(e.data);
    return Bytes(p, p + e.length);
}
pv_uint16_t half(const Bytes &b, size_t at) {
    pv_uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}
pv_uint32_t at32(const Bytes &b, size_t at) {
    pv_uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
const rhcl *targets(const ctb *t, bool local) {
    return static_cast<const rhcl *>(local ? t->local_targets : t->peer_targets);
}

class Format : public Groups {
  protected:
    void SetUp() override {
        Groups::SetUp();
        saved_node_ = node_number;
        node_number = 5;
    }
    void TearDown() override {
        Groups::TearDown();
        node_number = saved_node_;
    }
    // One group of a fresh session, routed: its ctbs.
    std::vector<ctb *> run(const std::vector<Cmd> &cmds, bool ordered = false) {
        size_t before = routed.size();
        lccb *s = session();
        send(s, cmds, ordered);
        drain_routing();
        EXPECT_EQ(written(s).size(), 0u) << "a command was refused";
        return {routed.begin() + static_cast<long>(before), routed.end()};
    }
    pv_int32_t saved_node_ = 0;
};

TEST_F(Format, ManagerCommandsByteForByte) {
    // Enumerate without a selection: 0x4006 of 8 bytes, a class command.
    std::vector<ctb *> t = run({enumerate("ZEL.Node")});
    ASSERT_EQ(t.size(), 1u);
    Bytes e = slot(t[0], 1);
    EXPECT_EQ(e, (Bytes{8, 0, 0, 0, 0x06, 0x40, 0, 0}));
    EXPECT_EQ(t[0]->kind, CTB_KIND_RM_CMDGRP);
    EXPECT_EQ(t[0]->target_class, 1);
    EXPECT_EQ(t[0]->flags & (CTB_CLASS_CMD | CTB_MTYPE_MASK | CTB_ONE_NODE),
              CTB_CLASS_CMD | MC_RSRC_CLASS_MTYPE_SUBDIVIDED);

    // With a selection of ten characters: 0x4007 of 24 bytes with the text.
    Bytes loc = hubclient::locale_block("C");
    ctb *c = alloc_ctb(1, loc.data(), static_cast<pv_uint32_t>(loc.size()), nullptr, 0);
    cmd_vd *vd = static_cast<cmd_vd *>(hubd_malloc_clear(sizeof(cmd_vd)));
    vd->class_id = 1;
    vd->select = static_cast<char *>(hubd_malloc(11));
    std::memcpy(vd->select, "Kind == 33", 11);
    Bytes raw = enumerate("ZEL.Node").bytes();
    mcpfmt_enumerate(raw.data(), vd, c, 1);
    mcpfvd_enumerate(vd);
    Bytes sel = slot(c, 1);
    ASSERT_EQ(sel.size(), 24u);
    EXPECT_EQ(at32(sel, 0), 24u);
    EXPECT_EQ(half(sel, 4), 0x4007);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(sel.data() + 8)), "Kind == 33");
    free_ctb_check(c);

    // A persistent query by handle names Kind, Name, NodeNumber (12, 10,
    // 11): the ids go out ascending.
    pv_resource_handle_t h5 = node_handle(1, 5);
    Cmd q(HUBCP_CMD_QUERY_P_HANDLE);
    q.handle(h5).set(14, 3).str(15, "Kind").str(16, "Name").str(17, "NodeNumber");
    t = run({q});
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(slot(t[0], 1), (Bytes{24, 0, 0, 0, 0x13, 0x40, 0, 0, 3,  0, 0, 0,
                                    10, 0, 0, 0, 11,   0,    0, 0, 12, 0, 0, 0}));
    EXPECT_EQ(t[0]->flags & (CTB_CLASS_CMD | CTB_ONE_NODE), 0u);

    // A set keeps the client's order and carries its data area.
    Cmd set(HUBCP_CMD_SET_HANDLE);
    set.handle(h5).set(13, 2);
    set.str(14, "Kind").set(15, 0).set(16, PV_INT32).set(17, 0).set(18, 99).set(19, 0);
    set.str(20, "Name").set(21, 0).set(22, PV_CHAR_PTR).set(23, 0).set(24, 0).set(25, 0);
    set.data = {'a', 'b', 'c', 0};
    t = run({set});
    ASSERT_EQ(t.size(), 1u);
    Bytes sv = slot(t[0], 1);
    ASSERT_EQ(sv.size(), 64u);  // 24 + 2 values + 4 data bytes, rounded up
    EXPECT_EQ(half(sv, 4), 0x4014);
    EXPECT_EQ(at32(sv, 8), 56u);
    EXPECT_EQ(at32(sv, 12), 4u);
    EXPECT_EQ(at32(sv, 16), 2u);
    EXPECT_EQ(at32(sv, 20), 12u);
    EXPECT_EQ(at32(sv, 24), static_cast<pv_uint32_t>(PV_INT32));
    EXPECT_EQ(at32(sv, 28), 99u);
    EXPECT_EQ(at32(sv, 36), 10u);
    EXPECT_EQ(at32(sv, 40), static_cast<pv_uint32_t>(PV_CHAR_PTR));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(sv.data() + 56)), "abc");
}

TEST_F(Format, TargetsOfHandlesAndOrderedGroups) {
    // An ordered pair of online commands: one ctb, two 0x4015 commands,
    // the target of the first command's handle.
    pv_resource_handle_t h5 = node_handle(1, 5), h9 = node_handle(1, 9);
    h9.id.id1 = 9;  // the node alone does not tell handles apart
    Cmd on1(HUBCP_CMD_ONLINE), on2(HUBCP_CMD_ONLINE);
    on1.handle(h5).set(13, 7).set(14, 0xA).set(15, 0xB);
    on2.handle(h9).set(13, 8);
    std::vector<ctb *> t = run({on1, on2}, true);
    ASSERT_EQ(t.size(), 1u);
    ctb *c = t[0];
    EXPECT_EQ(c->cmd_buf->used, 3);
    Bytes a = slot(c, 1), b = slot(c, 2);
    ASSERT_EQ(a.size(), 40u);
    EXPECT_EQ(half(a, 4), 0x4015);
    EXPECT_EQ(at32(a, 8), 0xFFFFFFFFu);  // no data area
    EXPECT_EQ(at32(a, 16), 7u);
    EXPECT_EQ(at32(a, 20), 11u);
    EXPECT_EQ(at32(a, 28), 0xAu);
    EXPECT_EQ(at32(a, 32), 0xBu);
    EXPECT_EQ(at32(b, 16), 8u);
    ASSERT_NE(targets(c, true), nullptr);
    EXPECT_EQ(targets(c, true)->count, 1u);
    EXPECT_EQ(targets(c, true)->entry[0].rhcb->handle.header, h5.header);
    EXPECT_EQ(targets(c, false), nullptr);
    EXPECT_EQ(c->outstanding, 2u);
    EXPECT_EQ(c->cmd[0].expected, 1u);
    EXPECT_EQ(c->cmd[1].expected, 1u);

    // A handle of another node is a peer target; the same handle twice is
    // one block with a reference per list entry.
    Cmd off(HUBCP_CMD_OFFLINE);
    off.handle(h9);
    t = run({off, off});
    ASSERT_EQ(t.size(), 2u);
    for (ctb *x : t) {
        EXPECT_EQ(targets(x, true), nullptr);
        ASSERT_NE(targets(x, false), nullptr);
        EXPECT_EQ(targets(x, false)->count, 1u);
    }
    EXPECT_EQ(targets(t[0], false)->entry[0].rhcb, targets(t[1], false)->entry[0].rhcb);
    EXPECT_EQ(targets(t[0], false)->entry[0].rhcb->ref_count, 3u);
}

TEST_F(Format, DefineAndUndefineTargetTheirNode) {
    Cmd d7 = define("ZEL.Node", {{"Name", PV_CHAR_PTR, 0}, {"NodeNumber", PV_UINT32, 7}});
    Cmd d7_again = d7;
    node_number = 7;
    std::vector<ctb *> t = run({d7});
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0]->flags & CTB_ONE_NODE, CTB_ONE_NODE);
    EXPECT_EQ(t[0]->nodes.node, 7);
    Bytes d = slot(t[0], 1);
    ASSERT_EQ(d.size(), 72u);  // 40 + 2 values
    EXPECT_EQ(half(d, 4), 0x400D);
    EXPECT_EQ(at32(d, 16), 11u);
    EXPECT_EQ(at32(d, 32), 2u);
    EXPECT_EQ(at32(d, 36), 10u);
    EXPECT_EQ(at32(d, 52), 11u);
    EXPECT_EQ(at32(d, 60), 7u);

    // A locator that names no node this daemon may use is answered at once.
    struct Case {
        pv_uint32_t node;
        pv_uint32_t error;
    } cases[] = {
        {7, 0}, {0, kErrNodeNotInCluster}, {9, kErrNodeNotInCluster}, {5000, kErrNodeNotInCluster}};
    for (const Case &k : cases) {
        lccb *s = session();
        size_t before = routed.size();
        send(s, {define("ZEL.Node", {{"NodeNumber", PV_UINT32, k.node}})}, false);
        drain_routing();
        std::vector<hubclient::Reply> msgs = written(s);
        if (k.error == 0) {
            EXPECT_EQ(msgs.size(), 0u) << k.node;
            EXPECT_EQ(routed.size(), before + 1) << k.node;
            continue;
        }
        ASSERT_EQ(msgs.size(), 1u) << k.node;
        EXPECT_EQ(rword(msgs[0].responses[0], 8), k.error) << k.node;
        EXPECT_EQ(routed.size(), before) << k.node;
    }

    // Undefine: the handle's node, and the handle in the command.
    Cmd u(HUBCP_CMD_UNDEFINE_RESOURCE);
    u.handle(node_handle(1, 9));
    t = run({u});
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0]->nodes.node, 9);
    Bytes ub = slot(t[0], 1);
    ASSERT_EQ(ub.size(), 56u);
    EXPECT_EQ(half(ub, 4), 0x400E);
    EXPECT_EQ(at32(ub, 32), 1u);
    EXPECT_EQ(at32(ub, 36), node_handle(1, 9).header);
}

TEST_F(Format, InternalRecords) {
    // A selection registration: kind 1, ids ascending, texts behind them,
    // the selection in the second slot.
    Cmd r = reg(HUBCP_CMD_REG_EVENT_SELECT, "ZEL.Node", "Load > 1", "Load < 1");
    r.set(16, 2).str(17, "Kind").str(18, "Name");
    std::vector<ctb *> t = run({r});
    ASSERT_EQ(t.size(), 1u);
    ctb *c = t[0];
    EXPECT_EQ(c->kind, CTB_KIND_REGISTER);
    EXPECT_EQ(c->flags & (CTB_LOCAL_ONLY | CTB_PREP_DUE | CTB_CLASS_CMD),
              CTB_LOCAL_ONLY | CTB_PREP_DUE);
    Bytes rec = slot(c, 0);
    ASSERT_EQ(rec.size(), 80u);  // 48 + 2 ids + 9 + 9, rounded up
    EXPECT_EQ(rword(rec, 0), 80u);
    EXPECT_EQ(rword(rec, 1), HUBCP_CMD_REG_EVENT_SELECT);
    EXPECT_EQ(rword(rec, 3), 0x30004u);
    EXPECT_EQ(rword(rec, 5), c->sequence);
    EXPECT_EQ(rec[28], 'd');
    EXPECT_EQ(rword(rec, 8), 20u);
    EXPECT_EQ(rword(rec, 11), 2u);
    EXPECT_EQ(rword(rec, 12), 10u);
    EXPECT_EQ(rword(rec, 13), 12u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(rec.data() + rword(rec, 9))), "Load > 1");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(rec.data() + rword(rec, 10))), "Load < 1");
    EXPECT_STREQ(static_cast<const char *>(c->cmd_buf->entry[1].data), "");

    // A dynamic query by handle: the bit map of the requested ids.
    Cmd q(HUBCP_CMD_QUERY_D_HANDLE);
    q.handle(node_handle(1, 5)).set(14, 2).str(15, "Temp").str(16, "Load");
    t = run({q});
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0]->kind, CTB_KIND_QUERY_D);
    rec = slot(t[0], 0);
    EXPECT_EQ(rec[12], 'q');
    EXPECT_EQ(rword(rec, 5), 2u);
    EXPECT_EQ(rword(rec, 6), 20u);
    EXPECT_EQ(rword(rec, 7), 22u);
    EXPECT_EQ(rword(rec, rword(rec, 4) / 4), (1u << 20) | (1u << 22));
    EXPECT_EQ(t[0]->outstanding, 1u);

    // An unregistration.
    Cmd un(HUBCP_CMD_UNREG_EVENT);
    un.reg_id = 0x50006;
    t = run({un});
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0]->kind, CTB_KIND_UNREG);
    EXPECT_EQ(t[0]->target_class, kNoClass);
    EXPECT_EQ(slot(t[0], 0), (Bytes{16, 0, 0, 0, 0x08, 0, 0, 0x10, 0x02, 0, 1, 0, 6, 0, 5, 0}));
}

TEST_F(Format, HandleValidationGroupsByNodeAndClass) {
    // Two classes on one node (class 2 is not subdivided: node 0), a
    // second handle of the first group, and a handle of an unknown class.
    Cmd v(HUBCP_CMD_VALIDATE_RSRC_HNDL);
    const pv_resource_handle_t hs[] = {node_handle(1, 5), node_handle(2, 5), node_handle(7, 5),
                                       node_handle(1, 5)};
    v.set(8, 4);
    v.set(8 + 5 * 4, 0);
    std::memcpy(&v.w[1], hs, sizeof hs);
    std::vector<ctb *> t = run({v});
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0]->kind, CTB_KIND_VALIDATE);
    const auto *rec = static_cast<const val_handles_rec *>(t[0]->cmd_buf->entry[0].data);
    ASSERT_EQ(rec->bad_count, 1u);
    EXPECT_EQ(rec->bad[0].header, hs[2].header);
    ASSERT_EQ(rec->group_count, 2u);
    EXPECT_EQ(rec->group[0].node, 5);
    EXPECT_EQ(rec->group[0].class_id, 1);
    EXPECT_EQ(rec->group[1].node, 0);
    EXPECT_EQ(rec->group[1].class_id, 2);
    Bytes g0(rec->group[0].cmd, rec->group[0].cmd + rec->group[0].length);
    ASSERT_EQ(g0.size(), 56u);  // 12 + 2 handles, rounded up
    EXPECT_EQ(half(g0, 4), 0x4001);
    EXPECT_EQ(at32(g0, 8), 2u);
    EXPECT_EQ(rec->group[1].length, 32u);
}

// The commands room tells the access check the class and each command's
// rights: the built-in lists let root set and any LOCALHOST user read.
TEST_F(Format, AccessChecksOfFormattedGroups) {
    ASSERT_EQ(acl_refresh_from(nullptr), 0);
    pv_resource_handle_t h5 = node_handle(1, 5);
    Cmd q(HUBCP_CMD_QUERY_P_HANDLE);
    q.handle(h5).set(14, 0);
    Cmd set(HUBCP_CMD_SET_HANDLE);
    set.handle(h5).set(13, 1);
    set.str(14, "Kind").set(15, 0).set(16, PV_INT32).set(17, 0).set(18, 1).set(19, 0);
    Cmd act(HUBCP_CMD_INVOKE_ACTION);
    act.handle(h5).str(13, "Reset");
    struct Case {
        const char *identity;
        std::vector<Cmd> cmds;
        bool ordered;
        int refused;
    } cases[] = {
        {"root@LOCALHOST", {set}, false, 0},
        {"joe@LOCALHOST", {q}, false, 0},
        {"joe@LOCALHOST", {set}, false, 1},
        {"joe@hostB", {q}, false, 1},
        {nullptr, {q}, false, 1},
        {"joe@LOCALHOST", {q, set}, true, 1},
        {"root@LOCALHOST", {q, set}, true, 0},
        {"root@LOCALHOST", {enumerate("ZEL.Node")}, false, 0},
        // Reset's own permissions (none in the fixture) decide an action.
        {"root@LOCALHOST", {act}, false, 1},
    };
    for (const Case &k : cases) {
        lccb *s = session();
        if (k.identity != nullptr) s->identity = make_identity_rec(k.identity);
        size_t before = routed.size();
        send(s, k.cmds, k.ordered);
        drain_routing();
        ASSERT_EQ(routed.size(), before + 1) << k.identity;
        EXPECT_EQ(acl_check(routed.back(), nullptr), k.refused)
            << (k.identity ? k.identity : "(none)") << " " << k.cmds.size();
    }
    classes_.node_.rsrc_actions[0].file.permissions = ACL_SET;
    lccb *s = session();
    s->identity = make_identity_rec("root@LOCALHOST");
    send(s, {act}, false);
    drain_routing();
    EXPECT_EQ(acl_check(routed.back(), nullptr), 0);

    // The same action as a peer sends it: the whole packet in one slot, an
    // identity of another node, an access list that lets any identity
    // change the class. The action's own permissions still decide.
    std::FILE *f = std::tmpfile();
    std::fputs("OTHER\n * * rw\n", f);
    std::rewind(f);
    ASSERT_EQ(acl_refresh_from(f), 0);
    std::fclose(f);
    ctb *peer = routed.back();
    xcb *x = peer->cmd_buf;
    ASSERT_NE(x, nullptr);
    ASSERT_EQ(x->used, 2);
    pv_uint32_t head = x->entry[0].length, total = head + x->entry[1].length;
    auto *pkt = static_cast<unsigned char *>(std::malloc(total));
    std::memcpy(pkt, x->entry[0].data, head);
    std::memcpy(pkt + head, x->entry[1].data, x->entry[1].length);
    std::free(x->entry[0].data);
    std::free(x->entry[1].data);
    x->entry[0] = {total, pkt, total};
    x->entry[1] = {};
    x->used = 1;
    peer->flags |= CTB_FROM_PEER;
    void *own = peer->identity;
    identity_rec *other = make_identity_rec("root@hostA");
    peer->identity = other;
    EXPECT_EQ(acl_check(peer, nullptr), 0) << "the peer's action was not found in its packet";
    classes_.node_.rsrc_actions[0].file.permissions = 0;
    EXPECT_EQ(acl_check(peer, nullptr), 1);
    peer->identity = own;
    peer->flags &= ~CTB_FROM_PEER;
    std::free(other);
    acl_replace_acls(nullptr, nullptr);
}

}  // namespace

// ---- The road of a class command, against a manager in hand ----

namespace {

// A response packet: the head with the echo of the ctb's target entry,
// then the body words from byte 36.
Bytes rm_response(pv_uint16_t code, const ctb *c, std::vector<pv_uint32_t> body, bool last = true,
                  int target = 0) {
    rmi_response_hdr_t h{};
    h.code = code;
    h.flags = last ? RMI_RSP_FINAL : 0;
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

class Road : public Format {
  protected:
    void SetUp() override {
        Format::SetUp();
        road_reset_for_tests();
        road_start();
        ctrl_loop_hooks.route = record_route;
        mgr_.head.rm_name = const_cast<char *>("ZEL.NodeRM");
        mgr_.rm_fd = -1;
        mgr_.rm_flags = RMGR_READY | RMGR_CONNECTED;
        classes_.node_.serving_manager = &mgr_;
        classes_.node_.head.class_id = 1;
        classes_.plain_.head.class_id = 2;
        ASSERT_EQ(acl_refresh_from(nullptr), 0);
        cdb_load_hooks.class_loaded(1);
        cdb_load_hooks.peers_to_all_classes();
    }
    void TearDown() override {
        free_class_nlms();
        cdb_load_hooks = {};
        rm_free_out_queue(&mgr_);
        std::free(mgr_.rm_bind_pending);
        std::free(mgr_.rm_next_queued);
        command_queue = {nullptr, nullptr};
        acl_replace_acls(nullptr, nullptr);
        rm_hooks = {};
        cmd_set_route_filter(nullptr);
        // Every ctb of a test is answered and freed.
        EXPECT_EQ(road_tables_empty(), 1);
        road_reset_for_tests();
        Format::TearDown();
    }
    // A root session's group through validation, formatting and routing.
    lccb *run_root(const std::vector<Cmd> &cmds, const char *identity = "root@LOCALHOST") {
        lccb *s = session();
        if (identity != nullptr) s->identity = make_identity_rec(identity);
        send(s, cmds, false);
        route_all();
        return s;
    }
    // The loop routes again while a pass queued more.
    static void route_all() {
        while (routing_queue.head != nullptr) {
            gq_elem *list = routing_queue.head;
            routing_queue.head = routing_queue.tail = nullptr;
            rtg_route_cmds(list);
        }
    }
    // The ctb packets queued for the manager (command group xcbs).
    std::vector<ctb *> queued() const {
        std::vector<ctb *> out;
        for (const xcb *x = static_cast<const xcb *>(mgr_.rm_out_head); x != nullptr; x = x->next)
            if (x->kind == XCB_CMDLIST) out.push_back(static_cast<ctb *>(x->owner));
        return out;
    }
    // The manager's answers come after its commands were written: the
    // queue lets go of them as the writer does.
    int respond(const Bytes &p) {
        rm_free_out_queue(&mgr_);
        int rc = hub_process_response(&mgr_, p.data(), static_cast<pv_uint32_t>(p.size()));
        route_all();
        mcp_complete_response_queue();
        return rc;
    }
    void bind_answer() {
        ASSERT_EQ(respond(rm_response(0x4002, nullptr, {1, 1, kMinus1Word, 0})), 0);
    }
    static constexpr pv_uint32_t kMinus1Word = 0xFFFFFFFFu;
    rsrc_mgr_ctrl_t mgr_{};
};

TEST_F(Road, AClassCommandWaitsForTheBindAndItsAnswerReachesTheClient) {
    lccb *s = run_root({enumerate("ZEL.Node")});
    // The class is bound first: the command waits.
    auto *b = static_cast<rm_bind_list *>(mgr_.rm_bind_pending);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->count, 1);
    EXPECT_EQ(b->ids[0], 1);
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(mgr_.rm_flags & RMGR_QUEUED, RMGR_QUEUED);
    // A second command of the class waits behind it without a second bind.
    run_root({Cmd(HUBCP_CMD_REFRESH_CONFIG).str(8, "ZEL.Node")});
    EXPECT_EQ(b->count, 1);

    bind_answer();
    std::vector<ctb *> q = queued();
    ASSERT_EQ(q.size(), 2u);  // in arrival order
    ctb *c = q[0];
    const xcb *x = c->cmd_buf;
    ASSERT_EQ(x->used, 3);
    Bytes hdr = slot(c, 0);
    pv_uint32_t before = x->total_length - 12;
    EXPECT_EQ(rword(hdr, 0), x->total_length | 0x2000000);
    EXPECT_EQ(rword(hdr, 1), c->index);
    EXPECT_EQ(rword(hdr, 4), 1u);
    EXPECT_EQ(rword(hdr, 12), before);
    EXPECT_EQ(slot(c, 2), (Bytes{2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(c->flags & CTB_QUEUED_TO_RM, CTB_QUEUED_TO_RM);
    // The recovery-complete notification of the class went first.
    const xcb *first = static_cast<const xcb *>(mgr_.rm_out_head);
    ASSERT_EQ(first->kind, XCB_RMCMD);
    EXPECT_EQ(at32(Bytes(static_cast<unsigned char *>(first->entry[0].data),
                         static_cast<unsigned char *>(first->entry[0].data) + 8),
                   4) &
                  0xFFFF,
              RMI_NOTIFY_RECOVERY_COMPLETE);

    // Two handles answer the enumerate; the refresh gets its own answer.
    pv_resource_handle_t h1 = node_handle(1, 5), h2 = node_handle(1, 5);
    h2.id.id1 = 7;
    std::vector<pv_uint32_t> body = {kMinus1Word, 0, 2};
    for (const pv_resource_handle_t &h : {h1, h2}) {
        pv_uint32_t w[5];
        std::memcpy(w, &h, 20);
        body.insert(body.end(), w, w + 5);
    }
    ASSERT_EQ(respond(rm_response(0x4006, q[0], body)), 0);
    ASSERT_EQ(respond(rm_response(0x400F, q[1], {kMinus1Word, 0})), 0);
    std::vector<hubclient::Reply> msgs = written(s);
    ASSERT_EQ(msgs.size(), 1u);
    ASSERT_EQ(msgs[0].responses.size(), 1u);
    const Bytes &r = msgs[0].responses[0];
    EXPECT_EQ(rword(r, 1), HUBCP_CMD_ENUMERATE_RESOURCES);
    EXPECT_EQ(rword(r, 3), HUBCP_RSP_FLAG_LAST);
    EXPECT_EQ(rword(r, 8), 0u);
    EXPECT_EQ(rword(r, 14), classes_.node_.class_handle.header);
    EXPECT_EQ(rword(r, 20), 2u);
    EXPECT_EQ(at32(r, 84 + 20 + 4), 7u);
    EXPECT_STREQ(reinterpret_cast<const char *>(r.data() + rword(r, 19)), "ZEL.Node");
}

TEST_F(Road, ResponsesThatDoNotFitTheirCommandAreProtocolErrors) {
    road_class_of(1)->flags = ROAD_RCCP_BOUND;
    run_root({enumerate("ZEL.Node")});
    std::vector<ctb *> q = queued();
    ASSERT_EQ(q.size(), 1u);
    ctb *c = q[0];
    Bytes good = rm_response(0x4006, c, {kMinus1Word, 0, 0});
    Bytes echo = good;
    echo[20 + 10] = 9;  // the target entry's token differs
    Bytes klass = good;
    klass[24] = 2;  // another class
    Bytes level = good;
    level[20] = RMI_TARGET_RCP;
    Bytes target = good;
    target[16] = 3;  // no such command
    Bytes both = rm_response(0x4006, c, {40, 0, 1, 1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0, 0});
    Bytes unasked = rm_response(0x4003, c, {0});
    Bytes notrsp = rm_response(0x2003, c, {0});
    struct Case {
        const char *what;
        const Bytes &pkt;
        int rc;
    } cases[] = {{"echo", echo, 213},
                 {"class", klass, 203},
                 {"level", level, 202},
                 {"target", target, 204},
                 {"error and handles", both, 214},
                 {"unasked", unasked, 200},
                 {"not a response code", notrsp, 200},
                 {"the answer", good, 0},
                 // The final answer freed the ctb: its slot is empty.
                 {"an answer for an untracked command is dropped", good, 0}};
    for (const Case &k : cases) EXPECT_EQ(respond(k.pkt), k.rc) << k.what;
}

TEST_F(Road, CommandsThatCannotReachAManagerAreAnsweredAtOnce) {
    struct Case {
        const char *what;
        const char *identity;
        pv_uint32_t error;
        std::string text;
    } cases[] = {
        {"refused by the access lists", "joe@hostB", kErrNoAccess, "2610-418"},
        {"a class without a manager here", "root@LOCALHOST", kErrRmNotAvailable, "2610-415"},
    };
    for (const Case &k : cases) {
        if (k.error == kErrRmNotAvailable) classes_.node_.serving_manager = nullptr;
        road_class_of(1)->flags = k.error == kErrNoAccess ? ROAD_RCCP_BOUND : 0;
        lccb *s = run_root({enumerate("ZEL.Node")}, k.identity);
        std::vector<hubclient::Reply> msgs = written(s);
        ASSERT_EQ(msgs.size(), 1u) << k.what;
        const Bytes &r = msgs[0].responses[0];
        EXPECT_EQ(rword(r, 8), k.error) << k.what;
        EXPECT_EQ(rword(r, 3), HUBCP_RSP_FLAG_LAST) << k.what;
        std::string text = reinterpret_cast<const char *>(r.data() + rword(r, 10));
        EXPECT_EQ(text.rfind(k.text, 0), 0u) << k.what << ": " << text;
        EXPECT_TRUE(queued().empty()) << k.what;
    }
}

TEST_F(Road, AManagerThatEndsAnswersWhatItHeld) {
    road_class_of(1)->flags = ROAD_RCCP_BOUND;
    lccb *s = run_root({enumerate("ZEL.Node")});
    ASSERT_EQ(queued().size(), 1u);
    // Another class command waits for a bind that the manager never answers.
    road_class_of(1)->flags = 0;
    run_root({Cmd(HUBCP_CMD_REFRESH_CONFIG).str(8, "ZEL.Node")});
    lccb *waiting = sessions_.back().first;
    rm_free_out_queue(&mgr_);
    rm_hooks.rm_gone(&mgr_);
    mcp_complete_response_queue();
    std::vector<hubclient::Reply> sent = written(s), pending = written(waiting);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(rword(sent[0].responses[0], 8), kErrRmEndedNoRsp);
    EXPECT_EQ(rword(sent[0].responses[0], 3), HUBCP_RSP_FLAG_LAST);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(rword(pending[0].responses[0], 8), kErrRmNotAvailable);
    // The class binds again when the manager is back.
    EXPECT_EQ(road_class_of(1)->flags, 0);
}

TEST(Routing, TargetsOfSubdividedAndCentralizedClasses) {
    hubd_test::ClassFixture classes;
    pv_int32_t saved = node_number;
    node_number = 5;
    struct Case {
        const char *what;
        pv_uint32_t flags;
        int one_node;  // -1 none
        std::vector<std::pair<pv_uint16_t, pv_uint16_t>> ranges;
        int expected;
    } cases[] = {
        {"node list without this node", 0, -1, {{1, 4}, {6, 9}}, ROUTE_PEERS},
        {"node list with this node", 0, -1, {{1, 4}, {5, 9}}, ROUTE_PEERS | ROUTE_LOCAL},
        {"this node alone", 0, 5, {}, ROUTE_LOCAL},
        {"another node alone", 0, 6, {}, ROUTE_PEERS},
        {"local scope", CTB_LOCAL_SCOPE, 6, {{1, 4}}, ROUTE_LOCAL},
        {"no node target, this node alone in the map", 0, -1, {}, ROUTE_LOCAL},
    };
    ASSERT_GE(assign_node_index(5), 0);
    add_node_to_class_nlm(1, 5);
    Bytes loc = hubclient::locale_block("C");
    for (const Case &k : cases) {
        ctb *c = alloc_ctb(2, loc.data(), static_cast<pv_uint32_t>(loc.size()), nullptr,
                           (k.flags & CTB_LOCAL_SCOPE) != 0);
        c->kind = CTB_KIND_RM_CMDGRP;
        c->target_class = 1;
        if (k.one_node >= 0) {
            c->flags |= CTB_ONE_NODE;
            c->nodes.node = k.one_node;
        } else if (!k.ranges.empty()) {
            auto *l = static_cast<node_list *>(hubd_malloc(4 + 4 * k.ranges.size()));
            l->count = static_cast<pv_uint32_t>(k.ranges.size());
            for (size_t i = 0; i < k.ranges.size(); ++i)
                l->range[i] = {k.ranges[i].first, k.ranges[i].second};
            c->nodes.list = l;
        }
        EXPECT_EQ(route_mtype_1(c), k.expected) << k.what;
        if (k.expected & ROUTE_LOCAL) {
            EXPECT_EQ(c->outstanding, 2u) << k.what;
            EXPECT_EQ(c->cmd[1].expected, 1u) << k.what;
        }
        c->outstanding = 0;
        free_ctb_check(c);
    }
    // Centralized: local unless handle lists say otherwise; globalized: none.
    ctb *c = alloc_ctb(1, loc.data(), static_cast<pv_uint32_t>(loc.size()), nullptr, 0);
    EXPECT_EQ(route_mtype_2(c), ROUTE_LOCAL);
    EXPECT_EQ(route_mtype_3(c), 0);
    c->outstanding = 0;
    free_ctb_check(c);
    free_class_nlms();
    node_number = saved;
}

}  // namespace

namespace {

// A class query answered with Version, an attribute the manager does not
// support (0x10015) and, in the second case, one that failed (0x10007).
TEST_F(Road, AttributeAnswersDropUnsupportedOnesAndCountFailedOnes) {
    road_class_of(1)->flags = ROAD_RCCP_BOUND;
    struct Case {
        const char *what;
        bool with_failure;
        pv_uint32_t error;
        pv_uint32_t returned;
    } cases[] = {{"unsupported only", false, 0, 1}, {"one failed", true, 0x40006, 1}};
    for (const Case &k : cases) {
        lccb *s = run_root({query(HUBCP_CMD_CLASS_QUERY_P, "ZEL.Node", nullptr)});
        std::vector<ctb *> q = queued();
        ASSERT_EQ(q.size(), 1u) << k.what;
        EXPECT_EQ(q[0]->nodes.node, 5) << "a class query of a subdivided class is this node's";
        pv_uint32_t n = k.with_failure ? 3 : 2;
        pv_uint32_t errors = 48 + 24 * n, data = errors + 2 * RMI_ERROR_RECORD_MIN;
        std::vector<pv_uint32_t> body(static_cast<size_t>(data + 8 - 36) / 4, 0);
        auto set = [&](pv_uint32_t at, pv_uint32_t v) { body[(at - 36) / 4] = v; };
        set(36, data);
        set(40, 4);
        set(44, n);
        // Version: a string of 4 bytes at 0 in the data block.
        set(48, 30), set(52, PV_CHAR_PTR), set(56, 0), set(60, 4), set(64, kMinus1Word);
        // The unsupported one, then the failed one.
        set(72, 31), set(76, PV_INT32), set(88, errors);
        set(errors, 0x10015);
        if (k.with_failure) {
            set(96, 32), set(100, PV_INT32), set(112, errors + RMI_ERROR_RECORD_MIN);
            set(errors + RMI_ERROR_RECORD_MIN, 0x10007);
        }
        std::memcpy(&body[(data - 36) / 4], "abc", 4);
        ::testing::internal::CaptureStderr();
        ASSERT_EQ(respond(rm_response(0x4013, q[0], body)), 0) << k.what;
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("2610-216") != std::string::npos, k.with_failure) << k.what << err;
        std::vector<hubclient::Reply> msgs = written(s);
        ASSERT_EQ(msgs.size(), 1u) << k.what;
        const Bytes &r = msgs[0].responses[0];
        EXPECT_EQ(rword(r, 1), HUBCP_CMD_CLASS_QUERY_P) << k.what;
        EXPECT_EQ(rword(r, 3), HUBCP_RSP_FLAG_LAST) << k.what;
        EXPECT_EQ(rword(r, 8), k.error) << k.what;
        ASSERT_EQ(rword(r, 21), k.returned) << k.what;
        EXPECT_EQ(rword(r, 23), 30u) << k.what;
        EXPECT_STREQ(reinterpret_cast<const char *>(r.data() + rword(r, 22)), "Version");
        EXPECT_STREQ(reinterpret_cast<const char *>(r.data() + rword(r, 19)), "ZEL.Node");
        ASSERT_EQ(rword(r, 6), 4u) << k.what;
        EXPECT_STREQ(reinterpret_cast<const char *>(r.data() + rword(r, 5) + rword(r, 26)), "abc");
    }
}

// A command that the road does not carry yet (here an event registration)
// is refused as before: its connection closes rather than leave it
// unanswered.
TEST_F(Road, CommandsNotCarriedYetAreRefused) {
    lccb *s = session();
    pv_uint16_t lcid = s->lcid;
    s->identity = make_identity_rec("root@LOCALHOST");
    send(s, {reg(HUBCP_CMD_REG_EVENT_SELECT, "ZEL.Node", "Load@PR > 1", nullptr)}, false);
    EXPECT_NE(lccb_for_lcid(lcid), s);
    EXPECT_EQ(routing_queue.head, nullptr);
}

}  // namespace

namespace {

// A command on a resource: the class is bound, then the resource, then the
// command goes to the resource's control point and its answer names the
// resource.
TEST_F(Road, AResourceCommandWaitsForItsResourceBind) {
    pv_resource_handle_t h = node_handle(1, 5);
    Cmd on(HUBCP_CMD_ONLINE);
    on.handle(h).set(13, 3);
    lccb *s = run_root({on});
    // The bind of the resource is an internal command of the class: it
    // waits for the class's bind first.
    bind_answer();
    std::vector<ctb *> q = queued();
    ASSERT_EQ(q.size(), 1u);
    ctb *b = q[0];
    EXPECT_NE(b->flags & CTB_INTERNAL, 0u);
    Bytes cmd = slot(b, 1);
    ASSERT_EQ(cmd.size(), 40u);  // 24 per handle + 16
    EXPECT_EQ(half(cmd, 4), 0x400B);
    EXPECT_EQ(at32(cmd, 8), 1u);
    EXPECT_EQ(at32(cmd, 12), h.header);
    pv_uint32_t token = at32(cmd, 32);

    // The manager binds it at RCP index 40.
    std::vector<pv_uint32_t> body = {1};
    pv_uint32_t w[5];
    std::memcpy(w, &h, 20);
    body.insert(body.end(), w, w + 5);
    body.insert(body.end(), {1, 40, token, kMinus1Word, 0});
    ASSERT_EQ(respond(rm_response(0x400B, b, body)), 0);
    EXPECT_EQ(road_class_of(1)->bound.size(), 56u);
    q = queued();
    ASSERT_EQ(q.size(), 1u);
    ctb *c = q[0];
    EXPECT_EQ(c->session, s);
    EXPECT_EQ(slot(c, 2), (Bytes{3, 0, 0, 0, 1, 0, 0, 0, 40, 0, 0, 0}));

    // Its answer: the online response naming the resource.
    ASSERT_EQ(respond(rm_response(0x4015, c, {kMinus1Word, 0})), 0);
    std::vector<hubclient::Reply> msgs = written(s);
    ASSERT_EQ(msgs.size(), 1u);
    const Bytes &r = msgs[0].responses[0];
    EXPECT_EQ(rword(r, 1), HUBCP_CMD_ONLINE);
    EXPECT_EQ(rword(r, 3), HUBCP_RSP_FLAG_LAST);
    EXPECT_EQ(rword(r, 8), 0u);
    EXPECT_EQ(rword(r, 14), h.header);
    EXPECT_EQ(rword(r, 19), 0u);
    // A response naming an RCP index that holds nothing is refused.
    run_root({on});
    q = queued();
    ASSERT_EQ(q.size(), 1u);
    Bytes bad = rm_response(0x4015, q[0], {kMinus1Word, 0});
    pv_uint32_t other = 41;
    std::memcpy(bad.data() + 28, &other, 4);
    EXPECT_EQ(respond(bad), 213) << "the echo differs from the target entry";
    ASSERT_EQ(respond(rm_response(0x4015, q[0], {kMinus1Word, 0})), 0);
    // The bound block goes with its manager.
    rm_hooks.rm_gone(&mgr_);
    EXPECT_TRUE(road_class_of(1)->bound.empty());
}

}  // namespace

namespace {

// A query of the resources a selection chooses: the handles are fetched
// by an enumeration, each resource is bound, and the answers, which come
// back in the other order, end with one final mark.
TEST_F(Road, ASelectionQueryFetchesItsHandlesFirst) {
    lccb *s = run_root({query(HUBCP_CMD_QUERY_P_SELECT, "ZEL.Node", nullptr, {"NodeNumber"})});
    bind_answer();
    std::vector<ctb *> q = queued();
    ASSERT_EQ(q.size(), 1u);
    ctb *n = q[0];
    EXPECT_EQ(slot(n, 1), (Bytes{8, 0, 0, 0, 0x06, 0x40, 0, 0}));
    pv_resource_handle_t hs[2] = {node_handle(1, 5), node_handle(1, 5)};
    hs[1].id.id1 = 7;
    std::vector<pv_uint32_t> body = {kMinus1Word, 0, 2};
    for (const pv_resource_handle_t &h : hs) {
        pv_uint32_t w[5];
        std::memcpy(w, &h, 20);
        body.insert(body.end(), w, w + 5);
    }
    ASSERT_EQ(respond(rm_response(0x4006, n, body)), 0);
    EXPECT_TRUE(written(s).empty()) << "nothing answers the fetch itself";

    // One bind command for both resources.
    q = queued();
    ASSERT_EQ(q.size(), 1u);
    Bytes bind = slot(q[0], 1);
    ASSERT_EQ(at32(bind, 8), 2u);
    body = {2};
    for (int i = 0; i < 2; ++i) {
        pv_uint32_t w[5];
        std::memcpy(w, &hs[i], 20);
        body.insert(body.end(), w, w + 5);
        body.insert(body.end(),
                    {1, static_cast<pv_uint32_t>(3 + i),
                     at32(bind, 12 + 24 * static_cast<size_t>(i) + 20), kMinus1Word, 0});
    }
    ASSERT_EQ(respond(rm_response(0x400B, q[0], body)), 0);
    q = queued();
    ASSERT_EQ(q.size(), 1u);
    ctb *x = q[0];
    EXPECT_EQ(x->session, s);
    ASSERT_EQ(slot(x, 2).size(), 24u);

    // The second resource answers first.
    for (int target : {1, 0}) {
        std::vector<pv_uint32_t> value = {kMinus1Word, 0, 1, 11, PV_UINT32, 5, 0, kMinus1Word, 0};
        ASSERT_EQ(respond(rm_response(0x4013, x, value, true, target)), 0) << target;
    }
    std::vector<Bytes> rsps;
    for (const hubclient::Reply &m : written(s))
        rsps.insert(rsps.end(), m.responses.begin(), m.responses.end());
    ASSERT_EQ(rsps.size(), 2u);
    EXPECT_EQ(rword(rsps[0], 1), HUBCP_CMD_QUERY_P_SELECT);
    EXPECT_EQ(rword(rsps[0], 3), 0u);
    EXPECT_EQ(rword(rsps[1], 3), HUBCP_RSP_FLAG_LAST);
    EXPECT_EQ(rword(rsps[0], 15), 7u) << "the first answer names the second resource";
    EXPECT_EQ(rword(rsps[1], 15), 1u);
    EXPECT_EQ(rword(rsps[1], 21), 1u);
}

// A query by selection whose handle fetch finds the tracking table full
// (filled by the daemon's own commands) is answered with the limit error
// instead of ending the daemon.
TEST_F(Road, AFetchWithoutACtbIsRefusedNotFatal) {
    lccb *s = run_root({query(HUBCP_CMD_QUERY_P_SELECT, "ZEL.Node", nullptr, {"NodeNumber"})});
    bind_answer();
    std::vector<ctb *> first = queued();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(respond(rm_response(0x4006, first[0], {kMinus1Word, 0, 0})), 0);
    written(s);
    while (xcb *x = s->wq_head) {
        s->wq_head = x->next;
        free_xcb(x);
    }
    s->wq_tail = nullptr;
    // The class is bound now; the next query's fetch finds the table full.
    send(s, {query(HUBCP_CMD_QUERY_P_SELECT, "ZEL.Node", nullptr, {"NodeNumber"})}, false);
    gq_elem *client = routing_queue.head;
    routing_queue.head = routing_queue.tail = nullptr;
    std::vector<ctb *> fill;
    for (;;) {
        void *p = nullptr;
        ctb *n = cmdu_make_common_cmd(1, nullptr, 16, &p);
        if (n == nullptr) break;
        fill.push_back(n);
    }
    EXPECT_EQ(ctbs_now(), 65535u);
    // Off the routing queue, still held: the table stays full.
    for (gq_elem *e = routing_queue.head; e != nullptr;) {
        gq_elem *next = e->next;
        --e->cmd->use_count;
        e->cmd->flags &= ~CTB_ON_ROUTING;
        free_element(POOL_GENERIC_Q, e);
        e = next;
    }
    routing_queue.head = routing_queue.tail = client;
    route_all();
    mcp_complete_response_queue();
    std::vector<Bytes> rsps = responses_of(written(s));
    ASSERT_EQ(rsps.size(), 1u);
    expect_limit(rsps[0], "ctb table");
    for (ctb *n : fill) free_ctb_check(n);
}

TEST_F(Road, AFetchThatFindsNothingSaysWhy) {
    struct Case {
        const char *what;
        bool manager_ends;
        pv_uint32_t error;
    } cases[] = {{"no match", false, 0x40008}, {"the manager ended", true, 0x40009}};
    for (const Case &k : cases) {
        road_class_of(1)->flags = ROAD_RCCP_BOUND;
        mgr_.rm_flags = RMGR_READY | RMGR_CONNECTED;
        lccb *s = run_root({query(HUBCP_CMD_QUERY_P_SELECT, "ZEL.Node", "Kind == 1")});
        std::vector<ctb *> q = queued();
        ASSERT_EQ(q.size(), 1u) << k.what;
        EXPECT_EQ(half(slot(q[0], 1), 4), 0x4007) << k.what;
        if (k.manager_ends) {
            rm_free_out_queue(&mgr_);
            rm_hooks.rm_gone(&mgr_);
            mcp_complete_response_queue();
        } else {
            ASSERT_EQ(respond(rm_response(0x4007, q[0], {kMinus1Word, 0, 0})), 0) << k.what;
        }
        std::vector<hubclient::Reply> msgs = written(s);
        ASSERT_EQ(msgs.size(), 1u) << k.what;
        ASSERT_EQ(msgs[0].responses.size(), 1u) << k.what << ": answered once";
        EXPECT_EQ(rword(msgs[0].responses[0], 8), k.error) << k.what;
        EXPECT_EQ(rword(msgs[0].responses[0], 3), HUBCP_RSP_FLAG_LAST) << k.what;
    }
}

}  // namespace

namespace {

// An ordered pair of online commands acts on the first one's resource:
// one packet with two commands and one target, an answer per command.
TEST_F(Road, AnOrderedPairOfResourceCommandsIsAnsweredPerCommand) {
    pv_resource_handle_t h = node_handle(1, 5);
    Cmd on1(HUBCP_CMD_ONLINE), on2(HUBCP_CMD_ONLINE);
    on1.handle(h).set(13, 1);
    on2.handle(h).set(13, 2);
    on2.token = 0x10003;
    lccb *s = session();
    s->identity = make_identity_rec("root@LOCALHOST");
    send(s, {on1, on2}, true);
    route_all();
    bind_answer();
    std::vector<ctb *> q = queued();
    ASSERT_EQ(q.size(), 1u);
    Bytes bind = slot(q[0], 1);
    std::vector<pv_uint32_t> body = {1};
    pv_uint32_t w[5];
    std::memcpy(w, &h, 20);
    body.insert(body.end(), w, w + 5);
    body.insert(body.end(), {1, 2, at32(bind, 32), kMinus1Word, 0});
    ASSERT_EQ(respond(rm_response(0x400B, q[0], body)), 0);
    q = queued();
    ASSERT_EQ(q.size(), 1u);
    ctb *c = q[0];
    ASSERT_EQ(c->commands, 2);
    EXPECT_EQ(rword(slot(c, 0), 5), 2u) << "two commands in the packet";
    EXPECT_EQ(rword(slot(c, 0), 4), 1u) << "one target";
    for (pv_uint32_t i : {0u, 1u}) {
        Bytes r = rm_response(0x4015, c, {kMinus1Word, 0});
        std::memcpy(r.data() + 16, &i, 4);  // the command answered
        ASSERT_EQ(respond(r), 0) << i;
    }
    std::vector<Bytes> rsps;
    for (const hubclient::Reply &m : written(s))
        rsps.insert(rsps.end(), m.responses.begin(), m.responses.end());
    ASSERT_EQ(rsps.size(), 2u);
    for (const Bytes &r : rsps) {
        EXPECT_EQ(rword(r, 1), HUBCP_CMD_ONLINE);
        EXPECT_EQ(rword(r, 3), HUBCP_RSP_FLAG_LAST);
        EXPECT_EQ(rword(r, 14), h.header);
    }
    EXPECT_EQ(rword(rsps[0], 2), 0x10002u) << "each answers with its own token";
    EXPECT_EQ(rword(rsps[1], 2), 0x10003u);
}

}  // namespace

namespace {

// An action's answer with one result and two errors: the first response
// carries the result, its data and the first error; the second error has
// a response of its own, the final one.
TEST_F(Road, ActionAnswersCarryResultsThenOneResponsePerError) {
    classes_.node_.class_actions[0].file.permissions = ACL_SET;
    road_class_of(1)->flags = ROAD_RCCP_BOUND;
    Cmd act(HUBCP_CMD_INVOKE_CLASS_ACTION);
    act.str(8, "ZEL.Node").none(9).str(13, "Rescan");
    lccb *s = run_root({act});
    std::vector<ctb *> q = queued();
    ASSERT_EQ(q.size(), 1u);
    Bytes a = slot(q[0], 1);
    EXPECT_EQ(half(a, 4), 0x4011);
    EXPECT_EQ(at32(a, 16), 42u) << "the action id";
    pv_uint32_t errors = 48 + 3 * 28, data = errors + 2 * RMI_ERROR_RECORD_MIN;
    std::vector<pv_uint32_t> body(static_cast<size_t>(data + 8 - 36) / 4, 0);
    auto set = [&](pv_uint32_t at, pv_uint32_t v) { body[(at - 36) / 4] = v; };
    set(36, data), set(40, 8), set(44, 3);
    set(48 + 12, 0), set(48 + 16, 8), set(48 + 20, kMinus1Word);
    set(76 + 20, errors), set(104 + 20, errors + RMI_ERROR_RECORD_MIN);
    set(errors, 0x1111), set(errors + RMI_ERROR_RECORD_MIN, 0x2222);
    // Records without texts or arguments.
    for (pv_uint32_t e : {errors, errors + RMI_ERROR_RECORD_MIN})
        for (pv_uint32_t w : {4u, 8u, 20u}) set(e + w, kMinus1Word);
    set(data, 0xABCD);
    ASSERT_EQ(respond(rm_response(0x4011, q[0], body)), 0);
    std::vector<hubclient::Reply> msgs = written(s);
    ASSERT_EQ(msgs.size(), 1u);
    ASSERT_EQ(msgs[0].responses.size(), 2u);
    const Bytes &first = msgs[0].responses[0], &second = msgs[0].responses[1];
    EXPECT_EQ(rword(first, 1), HUBCP_CMD_INVOKE_CLASS_ACTION);
    EXPECT_EQ(rword(first, 8), 0x1111u);
    EXPECT_EQ(rword(first, 3), 0u);
    ASSERT_EQ(rword(first, 21), 1u);
    EXPECT_EQ(rword(first, 23), 8u);
    EXPECT_EQ(rword(first, 6), 8u);
    EXPECT_EQ(at32(first, rword(first, 5) + rword(first, 22)), 0xABCDu);
    EXPECT_STREQ(reinterpret_cast<const char *>(first.data() + rword(first, 19)), "ZEL.Node");
    EXPECT_EQ(rword(second, 8), 0x2222u);
    EXPECT_EQ(rword(second, 21), 0u);
    EXPECT_EQ(rword(second, 3), HUBCP_RSP_FLAG_LAST);
}

}  // namespace

namespace {

// A set on the resources a selection chooses: the handles are fetched,
// the resource is bound, and the answer lists only the attributes whose
// error has a non-zero id, each with its name, text, failure identifier
// and arguments.
TEST_F(Road, ASelectionSetFetchesItsHandlesAndListsTheFailedAttributes) {
    Cmd set(HUBCP_CMD_SET_SELECT);
    set.str(8, "ZEL.Node").none(9).set(13, 3);
    set.str(14, "Kind").set(15, 0).set(16, PV_INT32).set(17, 0).set(18, 7).set(19, 0);
    set.str(20, "Hidden").set(21, 0).set(22, PV_INT32).set(23, 0).set(24, 8).set(25, 0);
    set.str(26, "Name").set(27, 0).set(28, PV_CHAR_PTR).set(29, 0).set(30, 0).set(31, 0);
    set.data = {'n', 0};
    lccb *s = run_root({set});
    bind_answer();
    std::vector<ctb *> q = queued();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(half(slot(q[0], 1), 4), 0x4006) << "the handles are fetched first";
    pv_resource_handle_t h = node_handle(1, 5);
    pv_uint32_t w[5];
    std::memcpy(w, &h, 20);
    std::vector<pv_uint32_t> body = {kMinus1Word, 0, 1};
    body.insert(body.end(), w, w + 5);
    ASSERT_EQ(respond(rm_response(0x4006, q[0], body)), 0);
    q = queued();
    ASSERT_EQ(q.size(), 1u);
    Bytes bind = slot(q[0], 1);
    body = {1};
    body.insert(body.end(), w, w + 5);
    body.insert(body.end(), {1, 3, at32(bind, 32), kMinus1Word, 0});
    ASSERT_EQ(respond(rm_response(0x400B, q[0], body)), 0);
    q = queued();
    ASSERT_EQ(q.size(), 1u);
    ctb *x = q[0];
    EXPECT_EQ(half(slot(x, 1), 4), 0x4014);

    // Kind is set; Hidden's error record has id 0; Name failed.
    pv_uint32_t zero = 76, failed = 116, texts = 156;
    Bytes p = rm_response(0x4014, x, std::vector<pv_uint32_t>((184 - 36) / 4, 0));
    auto put = [&](pv_uint32_t at, pv_uint32_t v) { std::memcpy(p.data() + at, &v, 4); };
    auto text = [&](pv_uint32_t at, const char *t) {
        std::memcpy(p.data() + at, t, strlen(t) + 1);
    };
    put(36, 3);
    put(40, 12), put(44, kMinus1Word);
    put(52, 13), put(56, zero);
    put(64, 10), put(68, failed);
    for (pv_uint32_t e : {zero, failed})
        for (pv_uint32_t word : {4u, 8u, 20u}) put(e + word, kMinus1Word);
    put(failed, 0x1234), put(failed + 4, texts), put(failed + 20, texts + 8);
    put(failed + 24, 1);  // one argument: a string
    put(failed + 28, CU_ERROR_ARG_CHAR_STR), put(failed + 32, texts + 20);
    text(texts, "FFDC-1"), text(texts + 8, "bad %1$s"), text(texts + 20, "xyz");
    ASSERT_EQ(respond(p), 0);

    std::vector<hubclient::Reply> msgs = written(s);
    ASSERT_EQ(msgs.size(), 1u);
    ASSERT_EQ(msgs[0].responses.size(), 1u);
    const Bytes &r = msgs[0].responses[0];
    auto str = [&](pv_uint32_t off) {
        return std::string(reinterpret_cast<const char *>(r.data() + off));
    };
    EXPECT_EQ(rword(r, 1), HUBCP_CMD_SET_SELECT);
    EXPECT_EQ(rword(r, 3), HUBCP_RSP_FLAG_LAST);
    EXPECT_EQ(rword(r, 8), 0u);
    EXPECT_EQ(rword(r, 14), h.header);
    EXPECT_EQ(str(rword(r, 19)), "ZEL.Node");
    ASSERT_EQ(rword(r, 21), 1u) << "only the attribute whose error has an id";
    EXPECT_EQ(rword(r, 22), 0x1234u);
    EXPECT_EQ(str(rword(r, 23)), "FFDC-1");
    EXPECT_EQ(str(rword(r, 24)), "bad %1$s");
    ASSERT_EQ(rword(r, 26), 1u);
    pv_uint32_t arg = rword(r, 25);
    ASSERT_EQ(arg % 8, 0u);
    EXPECT_EQ(at32(r, arg), static_cast<pv_uint32_t>(CU_ERROR_ARG_CHAR_STR));
    EXPECT_EQ(str(at32(r, arg + 8)), "xyz");
    EXPECT_EQ(str(rword(r, 27)), "Name");
    for (pv_uint32_t off : {rword(r, 23), rword(r, 24), at32(r, arg + 8), rword(r, 27)})
        EXPECT_LT(off, r.size());
}

}  // namespace

namespace {

// The daemon answers a class definition query itself: the class's
// properties, counts, locator and manager entries; its texts unless the
// client declined them, and 2610-414 in their place for a class without a
// manager on this node.
TEST_F(Road, AClassDefinitionQueryIsAnsweredFromTheClassTables) {
    class_mgr_map_t maps[] = {{1, 0, 0, 7}, {2, 1, 1, 1}, {1, 0, 8, 9}};
    rsrc_mgr_ctrl_t other{};
    other.head.rm_name = const_cast<char *>("ZEL.PlainRM");
    rsrc_mgr_ctrl_t *mgrs[] = {&mgr_, &other};
    CDB_number_cmmaps = 3;
    class_mgr_maps = maps;
    CDB_max_rm_id = 1;
    rsrc_mgr_ctrl_ptrs = mgrs;
    struct Case {
        const char *what, *cls;
        pv_uint32_t options;
        bool texts;
        pv_uint32_t error, managers;
    } cases[] = {
        {"served, with texts", "ZEL.Node", 0, true, 0, 2},
        {"served, without texts", "ZEL.Node", 1, false, 0, 2},
        {"no manager here", "ZEL.Plain", 0, false, 0x4000F, 1},
    };
    for (const Case &k : cases) {
        Cmd q = qdef(HUBCP_CMD_QDEF_RESOURCE_CLASS, k.cls, 0);
        q.set(8, k.options);
        lccb *s = run_root({q});
        std::vector<hubclient::Reply> msgs = written(s);
        ASSERT_EQ(msgs.size(), 1u) << k.what;
        ASSERT_EQ(msgs[0].responses.size(), 1u) << k.what;
        const Bytes &r = msgs[0].responses[0];
        auto str = [&](int w) {
            return rword(r, w) == kMinus1Word
                       ? std::string("-")
                       : std::string(reinterpret_cast<const char *>(r.data() + rword(r, w)));
        };
        EXPECT_EQ(rword(r, 1), HUBCP_CMD_QDEF_RESOURCE_CLASS) << k.what;
        EXPECT_EQ(rword(r, 3), HUBCP_RSP_FLAG_LAST) << k.what;
        EXPECT_EQ(rword(r, 8), k.error) << k.what;
        EXPECT_EQ(str(15), k.cls) << k.what;
        EXPECT_EQ(str(17), k.texts ? "description is not available" : "-") << k.what;
        EXPECT_EQ(str(18), k.texts ? "description is not available" : "-") << k.what;
        ASSERT_EQ(rword(r, 28), k.managers) << k.what;
        if (k.managers == 1) {
            EXPECT_EQ(str(19), "-") << "a class without a locator";
            EXPECT_EQ(str(29), "ZEL.PlainRM") << "the map lists a manager not running here";
            continue;
        }
        EXPECT_EQ(rword(r, 14), classes_.node_.head.properties);
        EXPECT_EQ(rword(r, 16), 1u);
        EXPECT_EQ(str(19), "NodeNumber");
        EXPECT_EQ(rword(r, 22), 6u) << "resource persistent attributes";
        EXPECT_EQ(rword(r, 23), 4u) << "resource dynamic attributes";
        EXPECT_EQ(rword(r, 24), 2u) << "resource actions";
        EXPECT_EQ(rword(r, 25), 1u) << "class actions";
        EXPECT_EQ(str(29), "ZEL.NodeRM");
        EXPECT_EQ(rword(r, 30), 0u);
        EXPECT_EQ(rword(r, 31), 7u);
        EXPECT_EQ(str(32), "ZEL.NodeRM");
        EXPECT_EQ(rword(r, 33), 8u) << "each map in its own slot";
        EXPECT_EQ(rword(r, 34), 9u);
    }
    CDB_number_cmmaps = 0;
    class_mgr_maps = nullptr;
    rsrc_mgr_ctrl_ptrs = nullptr;
    CDB_max_rm_id = 0;
}

// A query of every class on a database without classes once ended the
// daemon; its empty result is one final answer that carries nothing.
TEST_F(Road, AClassQueryOfNoClassesGetsOneEmptyFinalAnswer) {
    rsrc_class_ctrl_t *saved[2] = {rsrc_class_ctrl_ptrs[1], rsrc_class_ctrl_ptrs[2]};
    rsrc_class_ctrl_ptrs[1] = rsrc_class_ctrl_ptrs[2] = nullptr;
    lccb *s = run_root({qdef(HUBCP_CMD_QDEF_RESOURCE_CLASS, "", 0)});
    rsrc_class_ctrl_ptrs[1] = saved[0];
    rsrc_class_ctrl_ptrs[2] = saved[1];
    std::vector<hubclient::Reply> msgs = written(s);
    ASSERT_EQ(msgs.size(), 1u);
    ASSERT_EQ(msgs[0].responses.size(), 1u);
    const Bytes &r = msgs[0].responses[0];
    EXPECT_EQ(rword(r, 1), HUBCP_CMD_QDEF_RESOURCE_CLASS);
    EXPECT_EQ(rword(r, 3), HUBCP_RSP_FLAG_LAST | HUBCP_RSP_FLAG_ABBREVIATED);
    EXPECT_EQ(rword(r, 8), 0u);
}

}  // namespace

namespace {

// An action definition query: one response with the requested actions in
// the command's order, their variety lists and texts.
TEST_F(Road, AnActionDefinitionQueryListsTheActionsInCommandOrder) {
    hub_cdb_variety_range ranges[] = {{1, 2}, {5, 5}};
    cdb_variety_list varieties{2, ranges};
    cdb_action &reset = classes_.node_.rsrc_actions[0];
    reset.varieties = &varieties;
    reset.file.timeout = 30;
    reset.file.permissions = ACL_SET;
    struct Case {
        const char *what;
        pv_uint32_t kind;
        std::vector<std::string> names;
        std::vector<pv_uint32_t> ids;
    } cases[] = {{"resource actions", 0, {"Probe", "Reset"}, {41, 40}},
                 {"class actions", 1, {"Rescan"}, {42}}};
    for (const Case &k : cases) {
        lccb *s = run_root({qdef(HUBCP_CMD_QDEF_ACTIONS, "ZEL.Node", k.kind, k.names)});
        std::vector<hubclient::Reply> msgs = written(s);
        ASSERT_EQ(msgs.size(), 1u) << k.what;
        ASSERT_EQ(msgs[0].responses.size(), 1u) << k.what;
        const Bytes &r = msgs[0].responses[0];
        EXPECT_EQ(rword(r, 1), HUBCP_CMD_QDEF_ACTIONS) << k.what;
        EXPECT_EQ(rword(r, 3), HUBCP_RSP_FLAG_LAST) << k.what;
        EXPECT_EQ(rword(r, 14), 1u) << k.what;
        ASSERT_EQ(rword(r, 15), k.names.size()) << k.what;
        for (size_t i = 0; i < k.names.size(); ++i) {
            auto w = static_cast<pv_uint32_t>(16 + 10 * i);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.data() + rword(r, w + 1))),
                      k.names[i])
                << k.what;
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.data() + rword(r, w + 3))),
                      "description is not available")
                << k.what;
            EXPECT_EQ(rword(r, w + 5), k.ids[i]) << k.what;
            bool is_reset = k.names[i] == "Reset";
            ASSERT_EQ(rword(r, w + 7), is_reset ? 2u : 0u) << k.what;
            if (!is_reset) continue;
            EXPECT_EQ(at32(r, rword(r, w + 6) + 8), 5u) << "the second range copied";
            EXPECT_EQ(rword(r, w + 8), 30u);
            EXPECT_EQ(rword(r, w + 9), static_cast<pv_uint32_t>(ACL_SET));
        }
    }
    reset.varieties = nullptr;
}

}  // namespace

namespace {

// A validation of handles of three classes: the unknown class's handle is
// refused at once, the class without a manager answers as not available,
// and the served class's manager answers per handle (or ends first); only
// the last response of all is final.
TEST_F(Road, AHandleValidationIsAnsweredPerHandleAcrossItsClasses) {
    struct Case {
        const char *what;
        bool manager_ends;
        pv_uint32_t first, second;
    } cases[] = {{"answered", false, 0, 0x1234}, {"the manager ends", true, 0x4000C, 0x4000C}};
    for (const Case &k : cases) {
        road_class_of(1)->flags = 0;
        mgr_.rm_flags = RMGR_READY | RMGR_CONNECTED;
        pv_resource_handle_t hs[] = {node_handle(1, 5), node_handle(7, 5), node_handle(2, 5),
                                     node_handle(1, 5)};
        hs[3].id.id1 = 9;
        Cmd v(HUBCP_CMD_VALIDATE_RSRC_HNDL);
        v.set(8, 4);
        v.set(8 + 5 * 4, 0);
        std::memcpy(&v.w[1], hs, sizeof hs);
        lccb *s = run_root({v});
        bind_answer();
        std::vector<ctb *> q = queued();
        ASSERT_EQ(q.size(), 1u) << k.what;
        Bytes cmd = slot(q[0], 1);
        EXPECT_EQ(half(cmd, 4), 0x4001) << k.what;
        ASSERT_EQ(at32(cmd, 8), 2u) << k.what;
        if (k.manager_ends) {
            rm_free_out_queue(&mgr_);
            rm_hooks.rm_gone(&mgr_);
            mcp_complete_response_queue();
        } else {
            pv_uint32_t rec = 40 + 2 * 28;
            Bytes p = rm_response(0x4001, q[0], std::vector<pv_uint32_t>((rec + 40 - 36) / 4, 0));
            auto put = [&](pv_uint32_t at, pv_uint32_t val) {
                std::memcpy(p.data() + at, &val, 4);
            };
            put(36, 2);
            std::memcpy(p.data() + 40, &hs[0], 20);
            std::memcpy(p.data() + 68, &hs[3], 20);
            put(40 + 20, kMinus1Word), put(68 + 20, rec);
            put(rec, 0x1234);
            for (pv_uint32_t w : {4u, 8u, 20u}) put(rec + w, kMinus1Word);
            ASSERT_EQ(respond(p), 0) << k.what;
        }
        std::vector<Bytes> rsps;
        for (const hubclient::Reply &m : written(s))
            rsps.insert(rsps.end(), m.responses.begin(), m.responses.end());
        ASSERT_EQ(rsps.size(), 4u) << k.what;
        std::map<pv_uint32_t, pv_uint32_t> error_of;  // by the handle's header and id
        for (size_t i = 0; i < rsps.size(); ++i) {
            EXPECT_EQ(rword(rsps[i], 1), HUBCP_CMD_VALIDATE_RSRC_HNDL) << k.what;
            EXPECT_EQ(rword(rsps[i], 3), i + 1 == rsps.size() ? HUBCP_RSP_FLAG_LAST : 0u)
                << k.what << " response " << i;
            error_of[rword(rsps[i], 14) ^ (rword(rsps[i], 15) << 20)] = rword(rsps[i], 8);
        }
        auto key = [](const pv_resource_handle_t &h) { return h.header ^ (h.id.id1 << 20); };
        EXPECT_EQ(error_of[key(hs[1])], 0x3002Cu) << k.what;
        EXPECT_EQ(error_of[key(hs[2])], 0x4000Au) << k.what;
        EXPECT_EQ(error_of[key(hs[0])], k.first) << k.what;
        EXPECT_EQ(error_of[key(hs[3])], k.second) << k.what;
    }
}

}  // namespace

namespace {

// Dynamic attribute queries: the fixture's Temp (22) and Load (20) are
// State attributes here, whose values come with the start answers and in
// notifications.
class Query : public Road {
  protected:
    void SetUp() override {
        Road::SetUp();
        for (int i : {0, 2}) {
            classes_.node_.rsrc_dattrs[static_cast<size_t>(i)].file.variable_type = kVarState;
            classes_.node_.rsrc_dattrs[static_cast<size_t>(i)].var_class = &vc_;
        }
        vc_.head.reporting_interval = 7;
    }
    void TearDown() override {
        for (cdb_dattr &d : classes_.node_.rsrc_dattrs) {
            d.file.variable_type = 0;
            d.var_class = nullptr;
        }
        classes_.node_.class_dattrs[0].file.variable_type = MC_QUANTUM;
        Road::TearDown();
    }
    static Cmd by_handle(const pv_resource_handle_t &h, const std::vector<std::string> &names) {
        Cmd c(HUBCP_CMD_QUERY_D_HANDLE);
        c.handle(h).set(14, static_cast<pv_uint32_t>(names.size()));
        for (size_t i = 0; i < names.size(); ++i) c.str(15 + i, names[i]);
        return c;
    }
    // Answers a bind command: each handle bound at index first + i, or
    // refused when fail.
    void bind_rcp(ctb *b, pv_uint32_t first, bool fail = false) {
        Bytes cmd = slot(b, 1);
        pv_uint32_t n = at32(cmd, 8);
        pv_uint32_t errors = 40 + 40 * n;
        std::vector<pv_uint32_t> body = {n};
        for (pv_uint32_t i = 0; i < n; ++i) {
            pv_uint32_t w[5];
            std::memcpy(w, cmd.data() + 12 + 24 * i, 20);
            body.insert(body.end(), w, w + 5);
            body.insert(body.end(), {1, first + i, at32(cmd, 12 + 24 * i + 20),
                                     fail ? errors : kMinus1Word, 0});
        }
        if (fail) {
            body.resize(body.size() + RMI_ERROR_RECORD_MIN / 4, 0);
            body[(errors - 36) / 4] = 0x1000A;
        }
        ASSERT_EQ(respond(rm_response(0x400B, b, body)), 0);
    }
    // The answer of a start command: one entry per attribute with a value
    // (State) or an error.
    Bytes start_answer(const ctb *c, const std::vector<std::pair<pv_uint32_t, pv_uint32_t>> &vals,
                       pv_uint32_t error = 0, int target = 0) {
        auto n = static_cast<pv_uint32_t>(vals.size());
        pv_uint32_t errors = 48 + 28 * n;
        std::vector<pv_uint32_t> body = {kMinus1Word, 0, n};
        for (auto [id, value] : vals)
            body.insert(body.end(), {kMinus1Word, id, PV_INT32, value, 0,
                                     error != 0 ? errors : kMinus1Word, 0});
        if (error != 0) {
            body.resize(body.size() + RMI_ERROR_RECORD_MIN / 4, 0);
            body[(errors - 36) / 4] = error;
        }
        return rm_response(0x4020, c, body, true, target);
    }
    // After an answer: the woken queries go on, as the loop lets them.
    void wake() {
        sched_process_qry_awake_queue();
        route_all();
        mcp_complete_response_queue();
    }
    std::vector<Bytes> responses(lccb *s) {
        std::vector<Bytes> out;
        for (const hubclient::Reply &m : written(s))
            out.insert(out.end(), m.responses.begin(), m.responses.end());
        return out;
    }
    // The one stop command queued, for attribute id, answered.
    void answer_stop(pv_uint32_t id) {
        std::vector<ctb *> q = queued_code(RMI_CMD_STOP_MONITOR);
        ASSERT_EQ(q.size(), 1u);
        ASSERT_EQ(respond(rm_response(0x4021, q[0], {1, id, kMinus1Word, 0})), 0);
    }
    // The monitoring commands queued, by code.
    std::vector<ctb *> queued_code(pv_uint16_t code) {
        std::vector<ctb *> out;
        for (ctb *c : queued())
            if (half(slot(c, 1), 4) == code) out.push_back(c);
        return out;
    }
    rsrc_variable_class_ctrl_t vc_{};
};

TEST_F(Query, AValueIsAskedForWhileTheQueryHoldsItsAttribute) {
    pv_resource_handle_t h = node_handle(1, 5);
    lccb *s = run_root({by_handle(h, {"Temp", "Load"})});
    bind_answer();
    std::vector<ctb *> q = queued();
    ASSERT_EQ(q.size(), 1u) << "the resource is bound first";
    bind_rcp(q[0], 3);
    q = queued_code(RMI_CMD_START_MONITOR);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(slot(q[0], 1), (Bytes{32, 0, 0, 0, 0x20, 0x40, 0, 0, 1, 0, 0, 0, 2,  0, 0, 0,
                                    7,  0, 0, 0, 20,   0,    0, 0, 7, 0, 0, 0, 22, 0, 0, 0}))
        << "one start for both attributes, each with its reporting interval";
    ASSERT_EQ(respond(start_answer(q[0], {{20, 40}, {22, 17}})), 0);
    wake();
    std::vector<Bytes> r = responses(s);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(rword(r[0], 1), HUBCP_CMD_QUERY_D_HANDLE);
    EXPECT_EQ(rword(r[0], 3), HUBCP_RSP_FLAG_LAST);
    EXPECT_EQ(rword(r[0], 8), 0u);
    EXPECT_EQ(rword(r[0], 14), h.header);
    EXPECT_STREQ(reinterpret_cast<const char *>(r[0].data() + rword(r[0], 19)), "ZEL.Node");
    ASSERT_EQ(rword(r[0], 21), 2u);
    // Woken after waiting: the attributes in reverse command order.
    EXPECT_EQ(rword(r[0], 23), 22u);
    EXPECT_EQ(rword(r[0], 26), 17u);
    EXPECT_STREQ(reinterpret_cast<const char *>(r[0].data() + rword(r[0], 22)), "Temp");
    EXPECT_EQ(rword(r[0], 29), 20u);
    EXPECT_EQ(rword(r[0], 32), 40u);
    // The query let go: its monitoring stops.
    q = queued_code(RMI_CMD_STOP_MONITOR);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(slot(q[0], 1), (Bytes{24, 0, 0, 0, 0x21, 0x40, 0, 0, 1,  0, 0, 0,
                                    2,  0, 0, 0, 20,   0,    0, 0, 22, 0, 0, 0}));
    ASSERT_EQ(respond(rm_response(0x4021, q[0], {2, 22, kMinus1Word, 0, 20, kMinus1Word, 0})), 0);

    // A value notification while nothing monitors the attribute is kept
    // nowhere; one for a resource not bound is protocol error 104.
    std::vector<pv_uint32_t> note = {RMI_PKT_WORD0(RMI_PKT_NOTIFICATION, 48),
                                     RMI_NOTIFY_DYN_ATTRS_MODIFIED,
                                     RMI_TARGET_RCP,
                                     1,
                                     3,
                                     kMinus1Word,
                                     0,
                                     1,
                                     22,
                                     PV_INT32,
                                     99,
                                     0};
    Bytes p(note.size() * 4);
    std::memcpy(p.data(), note.data(), p.size());
    EXPECT_EQ(hub_process_notify(&mgr_, p.data(), static_cast<pv_uint32_t>(p.size())), 0);
    note[4] = 9;
    std::memcpy(p.data(), note.data(), p.size());
    EXPECT_EQ(hub_process_notify(&mgr_, p.data(), static_cast<pv_uint32_t>(p.size())), 104);
}

TEST_F(Query, TwoQueriesShareOneStartAndTheLastStopsIt) {
    pv_resource_handle_t h = node_handle(1, 5);
    lccb *s1 = run_root({by_handle(h, {"Temp"})});
    bind_answer();
    bind_rcp(queued()[0], 0);
    lccb *s2 = run_root({by_handle(h, {"Temp"})});
    std::vector<ctb *> q = queued_code(RMI_CMD_START_MONITOR);
    ASSERT_EQ(q.size(), 1u) << "the second query waits for the same start";
    ASSERT_EQ(respond(start_answer(q[0], {{22, 5}})), 0);
    wake();
    for (lccb *s : {s1, s2}) {
        std::vector<Bytes> r = responses(s);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(rword(r[0], 26), 5u);
    }
    q = queued_code(RMI_CMD_STOP_MONITOR);
    ASSERT_EQ(q.size(), 1u) << "one stop, after both answers";
    ASSERT_EQ(respond(rm_response(0x4021, q[0], {1, 22, kMinus1Word, 0})), 0);
    // A third query while the value is monitored by nobody starts again;
    // its value comes by notification.
    lccb *s3 = run_root({by_handle(h, {"Temp"})});
    q = queued_code(RMI_CMD_START_MONITOR);
    ASSERT_EQ(q.size(), 1u);
    ASSERT_EQ(respond(start_answer(q[0], {{22, 0}}, 0x10015)), 0) << "not supported";
    wake();
    std::vector<Bytes> r = responses(s3);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(rword(r[0], 8), 0u);
    EXPECT_EQ(rword(r[0], 21), 0u) << "an unsupported attribute is left out";
    EXPECT_TRUE(queued_code(RMI_CMD_STOP_MONITOR).empty()) << "nothing was started";
}

// A pointer-typed attribute whose definition gives no default value
// ("Detail" of the fixture) is monitored like any other; the daemon does
// not end on its first query (a peer's query reached it).
TEST_F(Query, AnAttributeWithoutADefaultValueStartsEmpty) {
    pv_resource_handle_t h = node_handle(1, 5);
    lccb *s = run_root({by_handle(h, {"Detail"})});
    bind_answer();
    bind_rcp(queued()[0], 0);
    std::vector<ctb *> q = queued_code(RMI_CMD_START_MONITOR);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(at32(slot(q[0], 1), 20), 23u);
    ASSERT_EQ(respond(start_answer(q[0], {{23, 0}}, 0x10015)), 0) << "not supported";
    wake();
    std::vector<Bytes> r = responses(s);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(rword(r[0], 3), HUBCP_RSP_FLAG_LAST);
}

// Resources that are gone: a handle its manager does not know, and a
// selection whose every resource is gone.
TEST_F(Query, GoneResourcesAreAnsweredAsGone) {
    pv_resource_handle_t h = node_handle(1, 5);
    lccb *s = run_root({by_handle(h, {"Temp"})});
    bind_answer();
    bind_rcp(queued()[0], 0, true);
    wake();
    std::vector<Bytes> r = responses(s);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(rword(r[0], 8), 0x40001u);
    EXPECT_EQ(rword(r[0], 3), HUBCP_RSP_FLAG_LAST);
    EXPECT_EQ(rword(r[0], 21), 0u);
    EXPECT_TRUE(queued().empty()) << "nothing reaches the manager for a gone resource";

    Cmd sel(HUBCP_CMD_QUERY_D_SELECT);
    sel.str(8, "ZEL.Node").str(9, "Kind==1").set(14, 1).str(15, "Temp");
    s = run_root({sel});
    std::vector<ctb *> q = queued();
    ASSERT_EQ(q.size(), 1u);
    pv_resource_handle_t hs[2] = {node_handle(1, 5), node_handle(1, 5)};
    hs[0].id.id1 = 8;
    hs[1].id.id1 = 9;
    std::vector<pv_uint32_t> body = {kMinus1Word, 0, 2};
    for (const pv_resource_handle_t &x : hs) {
        pv_uint32_t w[5];
        std::memcpy(w, &x, 20);
        body.insert(body.end(), w, w + 5);
    }
    ASSERT_EQ(respond(rm_response(0x4007, q[0], body)), 0);
    q = queued();
    ASSERT_EQ(q.size(), 2u) << "each resource's start binds it";
    bind_rcp(q[0], 4, true);
    bind_rcp(q[1], 5, true);
    wake();
    r = responses(s);
    ASSERT_EQ(r.size(), 1u) << "one answer for the whole selection";
    EXPECT_EQ(rword(r[0], 1), HUBCP_CMD_QUERY_D_SELECT);
    EXPECT_EQ(rword(r[0], 8), 0x40008u);
    EXPECT_EQ(rword(r[0], 3), HUBCP_RSP_FLAG_LAST);
    EXPECT_EQ(rword(r[0], 14), invalid_resource_handle.header);
}

// A query of a class's own attribute goes to the class's control point.
TEST_F(Query, AClassQueryAsksTheClassItself) {
    classes_.node_.class_dattrs[0].file.variable_type = kVarState;
    Cmd c(HUBCP_CMD_CLASS_QUERY_D);
    c.str(8, "ZEL.Node").none(9).set(14, 1).str(15, "Pulse");
    lccb *s = run_root({c});
    bind_answer();
    std::vector<ctb *> q = queued_code(RMI_CMD_START_MONITOR);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(slot(q[0], 2), (Bytes{2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0})) << "the class target";
    ASSERT_EQ(respond(start_answer(q[0], {{31, 77}})), 0);
    wake();
    std::vector<Bytes> r = responses(s);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(rword(r[0], 1), HUBCP_CMD_CLASS_QUERY_D);
    EXPECT_EQ(rword(r[0], 14), classes_.node_.class_handle.header);
    ASSERT_EQ(rword(r[0], 21), 1u);
    EXPECT_EQ(rword(r[0], 26), 77u);
    answer_stop(31);
}

}  // namespace

namespace {

// Rates of Counter cells per second, and the cells of Quantities, as a
// table: differences never overflow and conversions saturate.
TEST(Observation, SamplesGiveRatesAndValues) {
    auto f32 = [](float f) {
        pv_uint32_t w;
        std::memcpy(&w, &f, 4);
        return pv_uint64_t{w};
    };
    auto f64 = [](double d) {
        pv_uint64_t w;
        std::memcpy(&w, &d, 8);
        return w;
    };
    constexpr pv_uint64_t kMin32 = 0x80000000u;
    struct Case {
        const char *what;
        pv_uint32_t type, var;
        pv_uint64_t before, cell;
        float ms;
        pv_uint64_t value;
    } cases[] = {
        {"int32 falls: the difference made non-negative", PV_INT32, kVarCounter, 100, 40, 2000, 30},
        {"float32 falls: signed", PV_FLOAT32, kVarCounter, f32(100.0f), f32(40.0f), 2000,
         f32(-30.0f)},
        {"no time passed", PV_INT32, kVarCounter, 100, 40, 0, 0},
        {"uint32 wraps: the modular difference", PV_UINT32, kVarCounter, 4294967280u, 16, 1000, 32},
        {"int32 0 to its minimum saturates", PV_INT32, kVarCounter, 0, kMin32, 1000, 0x7FFFFFFF},
        {"uint64 wraps", PV_UINT64, kVarCounter, ~pv_uint64_t{0} - 7, 8, 1000, 16},
        {"int64 across its whole range saturates", PV_INT64, kVarCounter, 0x7FFFFFFFFFFFFFFFull,
         0x8000000000000000ull, 1, 0x7FFFFFFFFFFFFFFFull},
        {"float64 over half a second", PV_FLOAT64, kVarCounter, f64(1.5), f64(4.5), 500, f64(6.0)},
        {"a quantity is its cell", PV_INT32, kVarQuantity, 5, 1234, 1000, 1234},
        // The difference times 1000 is divided by the time: a reciprocal of
        // the time would give one less for these.
        {"uint32: times 1000 over the time", PV_UINT32, kVarCounter, 0, 3010291900u, 3850,
         781894000},
        {"int32: times 1000 over the time", PV_INT32, kVarCounter, 0, 1887531555, 1950, 967964900},
    };
    for (const Case &k : cases) {
        cdb_dattr d{};
        d.file.data_type = k.type;
        d.file.variable_type = k.var;
        var_inst_t v{};
        v.def = &d;
        v.raw = k.before;
        obsv_sample(&v, k.cell, k.ms);
        pv_uint64_t mask = k.type == PV_INT64 || k.type == PV_UINT64 || k.type == PV_FLOAT64
                               ? ~pv_uint64_t{0}
                               : 0xFFFFFFFFu;
        EXPECT_EQ(v.value & mask, k.value) << k.what;
        EXPECT_EQ(v.raw & mask, k.cell) << k.what;
        EXPECT_EQ(v.prev_raw, k.before) << k.what;
    }
    EXPECT_EQ(obsv_delay_of(4), 5.0f);
    EXPECT_EQ(obsv_delay_of(5), 6.0f);
    EXPECT_EQ(obsv_delay_of(60), 61.0f);
}

// Variable classes with one observation interval share one control and
// its timer; another interval has its own.
TEST_F(Query, ObservationIntervalsShareTheirControl) {
    mgr_.head.rm_ID = 0;
    rsrc_variable_class_ctrl_t a{}, b{}, c{};
    a.head.observation_interval = b.head.observation_interval = 10;
    c.head.observation_interval = 20;
    rsrc_inst_t ri{};
    ri.cls = &classes_.node_;
    cdb_dattr defs[3]{};
    var_inst_t vars[3]{};
    const rsrc_variable_class_ctrl_t *vcs[3] = {&a, &b, &c};
    auto timers = [] {
        int n = 0;
        for (const wwq_elem *e = work_queue; e != nullptr; e = e->next) ++n;
        return n;
    };
    int expected_controls[3] = {1, 1, 2};
    for (int i = 0; i < 3; ++i) {
        defs[i].var_class = vcs[i];
        defs[i].file.variable_type = i == 1 ? kVarQuantity : kVarCounter;
        vars[i].def = &defs[i];
        vars[i].ri = &ri;
        hubd_flags &= ~HUBD_IMMED_OBSV;
        rvo_add_shm_var(&vars[i]);
        EXPECT_NE(hubd_flags & HUBD_IMMED_OBSV, 0u) << "the loop's immediate pass is due";
        EXPECT_EQ(rvo_control_count(), expected_controls[i]) << i;
        EXPECT_EQ(timers(), expected_controls[i]) << i;
    }
    for (var_inst_t &v : vars) {
        rvo_del_shm_var(&v);
        EXPECT_EQ(v.next, nullptr);
    }
    hubd_flags &= ~HUBD_IMMED_OBSV;
    // The passes are not run here: the reset forgets the controls.
    while (wwq_elem *e = work_queue) {
        work_queue = e->next;
        free_wwq(e);
    }
}

}  // namespace

namespace {

// Attribute, structured data and valid value definitions, answered from
// the class tables: one response per requested id, the last one final.
TEST_F(Road, AttributeAndDataDefinitionQueriesAnswerPerId) {
    cdb_vv kind_vv[2] = {};
    kind_vv[0].low.val_int32 = 1;
    kind_vv[0].high.val_int32 = 4;
    kind_vv[1].low.val_int32 = 9;
    kind_vv[1].high.val_int32 = 9;
    cdb_vv_list kind_list{2, kind_vv};
    cdb_vv tag_vv[1] = {};
    char tag[] = "red";
    tag_vv[0].low.ptr_char = tag;
    cdb_vv_list tag_list{1, tag_vv};
    cdb_pattr &kind = classes_.node_.rsrc_pattrs[2];
    cdb_pattr &name = classes_.node_.rsrc_pattrs[0];
    cdb_dattr &temp = classes_.node_.rsrc_dattrs[2];
    // The structured data of Info: Level has no list, Tag has one.
    auto *info = const_cast<cdb_sd *>(classes_.node_.rsrc_pattrs[4].sd);
    auto *elems = const_cast<cdb_sd_element *>(info->elements);
    kind.vv = &kind_list;
    elems[1].vv = &tag_list;
    char deflt[] = "node-a";
    name.default_value.ptr_char = deflt;
    kind.default_value.val_int32 = 3;
    temp.file.min_value.word[0] = static_cast<pv_uint32_t>(-5);
    temp.file.max_value.word[0] = 50;
    temp.rearm_expression = nullptr;
    const char *expr = "Temp > 40";
    temp.expression = expr;

    auto str = [](const Bytes &r, int w) {
        return rword(r, w) == 0xFFFFFFFFu
                   ? std::string("-")
                   : std::string(reinterpret_cast<const char *>(r.data() + rword(r, w)));
    };
    auto answers = [&](const Cmd &q) {
        lccb *s = run_root({q});
        std::vector<Bytes> out;
        for (const hubclient::Reply &m : written(s))
            out.insert(out.end(), m.responses.begin(), m.responses.end());
        return out;
    };

    // Persistent attributes in command order; a string default goes into
    // the additional data, an integer stays in its slot.
    std::vector<Bytes> r =
        answers(qdef(HUBCP_CMD_QDEF_P_ATTRIBUTE, "ZEL.Node", 0, {"Kind", "Name"}));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(rword(r[0], 3), 0u);
    EXPECT_EQ(rword(r[1], 3), HUBCP_RSP_FLAG_LAST);
    EXPECT_EQ(str(r[0], 15), "Kind");
    EXPECT_EQ(str(r[0], 16), "description is not available");
    EXPECT_EQ(rword(r[0], 19), 12u);
    EXPECT_EQ(rword(r[0], 21), PV_INT32);
    EXPECT_EQ(rword(r[0], 23), 1u) << "one variety range";
    EXPECT_EQ(at32(r[0], rword(r[0], 22)), 3u);
    EXPECT_EQ(rword(r[0], 24), 3u) << "the default in its slot";
    EXPECT_EQ(rword(r[0], 5), 0xFFFFFFFFu) << "no additional data";
    EXPECT_EQ(str(r[1], 15), "Name");
    ASSERT_NE(rword(r[1], 5), 0xFFFFFFFFu);
    EXPECT_STREQ(reinterpret_cast<const char *>(r[1].data() + rword(r[1], 5) + rword(r[1], 24)),
                 "node-a");

    // A dynamic attribute without a rearm expression.
    r = answers(qdef(HUBCP_CMD_QDEF_D_ATTRIBUTE, "ZEL.Node", 0, {"Temp"}));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(rword(r[0], 3), HUBCP_RSP_FLAG_LAST);
    EXPECT_EQ(rword(r[0], 19), 22u);
    EXPECT_EQ(rword(r[0], 28), static_cast<pv_uint32_t>(-5)) << "minimum";
    EXPECT_EQ(rword(r[0], 30), 50u) << "maximum";
    EXPECT_EQ(str(r[0], 32), "Temp > 40");
    EXPECT_EQ(str(r[0], 34), "-") << "no rearm expression";
    EXPECT_EQ(str(r[0], 35), "-") << "its description number is 0";
    EXPECT_EQ(str(r[0], 36), "-") << "no name for a performance tool";

    // Structured data of an attribute, and of the define arguments (no ids).
    r = answers(qdef(HUBCP_CMD_QDEF_SD, "ZEL.Node", 1, {"Info"}));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(rword(r[0], 14), 14u);
    EXPECT_EQ(str(r[0], 15), "Info");
    EXPECT_EQ(rword(r[0], 16), 1u);
    ASSERT_EQ(rword(r[0], 18), 2u);
    EXPECT_EQ(str(r[0], 19), "Level");
    EXPECT_EQ(rword(r[0], 22), PV_INT32);
    EXPECT_EQ(str(r[0], 24), "Tag");
    EXPECT_EQ(rword(r[0], 28), 1u) << "the element index";

    // Valid values: a plain list, none at all, and the elements' lists of
    // structured data tagged with their element.
    r = answers(qdef(HUBCP_CMD_QDEF_VALID_VALUES, "ZEL.Node", 1, {"Kind"}));
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(rword(r[0], 19), 2u);
    EXPECT_EQ(rword(r[0], 20), 1u);
    EXPECT_EQ(rword(r[0], 22), 4u);
    EXPECT_EQ(rword(r[0], 28), 9u);
    r = answers(qdef(HUBCP_CMD_QDEF_VALID_VALUES, "ZEL.Node", 1, {"NodeNumber"}));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(rword(r[0], 19), 0u) << "no valid values: a count of 0";
    EXPECT_EQ(rword(r[0], 24), 0xFFFFFFFFu) << "the zeroed entry has no label";
    r = answers(qdef(HUBCP_CMD_QDEF_VALID_VALUES, "ZEL.Node", 1, {"Info"}));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(rword(r[0], 16), PV_SD_PTR);
    ASSERT_EQ(rword(r[0], 19), 1u);
    EXPECT_EQ(rword(r[0], 25), 1u) << "the entry of element Tag";
    EXPECT_EQ(rword(r[0], 26), PV_CHAR_PTR);
    EXPECT_STREQ(reinterpret_cast<const char *>(r[0].data() + rword(r[0], 5) + rword(r[0], 20)),
                 "red");

    kind.vv = nullptr;
    elems[1].vv = nullptr;
    name.default_value.ptr_char = nullptr;
    temp.expression = nullptr;
}

}  // namespace

namespace {

// What the daemon asks on behalf of a client's command is the client's
// request: refused by the access lists, or for a node a stand-alone node
// cannot reach, the client's command is answered once.
TEST_F(Road, InternalCommandsForAClientAnswerItsCommand) {
    pv_resource_handle_t here = node_handle(1, 5), far = node_handle(1, 9);
    auto validate = [](const pv_resource_handle_t &h) {
        Cmd v(HUBCP_CMD_VALIDATE_RSRC_HNDL);
        v.set(8, 1);
        v.set(8 + 5, 0);
        std::memcpy(&v.w[1], &h, sizeof h);
        return v;
    };
    struct Case {
        const char *what;
        const char *acls;  // null: the built-in lists
        Cmd cmd;
        pv_uint32_t word, error;
        const char *text = nullptr;  // the start of the answer's text, when checked
        bool cluster = false;        // in cluster mode, node 9 a member
    } cases[] = {
        {"an enumeration the lists refuse", "ZEL.Node\n root@LOCALHOST R q\n",
         query(HUBCP_CMD_QUERY_P_SELECT, "ZEL.Node", nullptr, {"NodeNumber"}),
         HUBCP_CMD_QUERY_P_SELECT, 0x40010},
        {"a validation the lists refuse", "ZEL.Node\n root@LOCALHOST R v\n", validate(here),
         HUBCP_CMD_VALIDATE_RSRC_HNDL, 0x40010},
        {"a validation for another node", nullptr, validate(far), HUBCP_CMD_VALIDATE_RSRC_HNDL,
         0x40007, "2610-406 "},
        // Peers answer no validation for another node: not available from
        // here, naming the node, which is in the cluster.
        {"a validation for a node in the cluster", nullptr, validate(far),
         HUBCP_CMD_VALIDATE_RSRC_HNDL, 0x4000A, "2610-409 ", true},
    };
    static int peer_calls;
    peer_calls = 0;
    for (Case &k : cases) {
        if (k.cluster) {
            hubd_flags |= HUBD_CLUSTER_MODE;
            road_set_peer_step([](gq_elem *) { ++peer_calls; });
            ASSERT_GE(assign_node_index(9), 0);
            add_node_to_class_nlm(1, 9);
        }
        if (k.acls != nullptr) {
            std::FILE *f = fmemopen(const_cast<char *>(k.acls), std::strlen(k.acls), "r");
            ASSERT_EQ(acl_refresh_from(f), 0) << k.what;
            std::fclose(f);
        } else {
            ASSERT_EQ(acl_refresh_from(nullptr), 0);
        }
        road_class_of(1)->flags = ROAD_RCCP_BOUND;
        lccb *s = run_root({k.cmd});
        EXPECT_TRUE(queued().empty()) << k.what << ": nothing reaches the manager";
        std::vector<Bytes> rsps;
        for (const hubclient::Reply &m : written(s))
            rsps.insert(rsps.end(), m.responses.begin(), m.responses.end());
        ASSERT_EQ(rsps.size(), 1u) << k.what;
        EXPECT_EQ(rword(rsps[0], 1), k.word) << k.what;
        EXPECT_EQ(rword(rsps[0], 8), k.error) << k.what;
        EXPECT_EQ(rword(rsps[0], 3) & HUBCP_RSP_FLAG_LAST, HUBCP_RSP_FLAG_LAST) << k.what;
        if (k.text != nullptr) {
            const std::string text =
                reinterpret_cast<const char *>(rsps[0].data() + rword(rsps[0], 10));
            EXPECT_EQ(text.rfind(k.text, 0), 0u) << k.what << ": " << text;
        }
    }
    EXPECT_EQ(peer_calls, 0) << "no validation goes to the peers";
    hubd_flags &= ~HUBD_CLUSTER_MODE;
    road_set_peer_step(nullptr);
    remove_node_from_class_nlm(1, 9);
}

}  // namespace

namespace {

// A manager that goes away while a query waits: the query is answered as
// stale; once the manager is back a new query asks again.
TEST_F(Query, AManagerThatGoesAwayLeavesItsResourcesStale) {
    pv_resource_handle_t h = node_handle(1, 5);
    lccb *s = run_root({by_handle(h, {"Temp"})});
    bind_answer();
    bind_rcp(queued()[0], 0);
    ASSERT_EQ(queued_code(RMI_CMD_START_MONITOR).size(), 1u);
    rm_free_out_queue(&mgr_);
    mgr_.rm_flags |= RMGR_GONE;
    rm_hooks.inst_change_state(&mgr_, 1);
    rm_hooks.rm_gone(&mgr_);
    wake();
    std::vector<Bytes> r = responses(s);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(rword(r[0], 8), 0x40004u);
    EXPECT_EQ(rword(r[0], 3), HUBCP_RSP_FLAG_LAST);
    const std::string text = reinterpret_cast<const char *>(r[0].data() + rword(r[0], 10));
    EXPECT_EQ(text, "2610-403 The resource is stale.\n");

    // Back: the class binds again and the next query starts monitoring.
    mgr_.rm_flags = RMGR_READY | RMGR_CONNECTED;
    rm_hooks.inst_change_state(&mgr_, 0);
    EXPECT_EQ(classes_.node_.class_flags & CLASS_STALE, 0);
    s = run_root({by_handle(h, {"Temp"})});
    bind_answer();
    bind_rcp(queued()[0], 0);
    std::vector<ctb *> q = queued_code(RMI_CMD_START_MONITOR);
    ASSERT_EQ(q.size(), 1u);
    ASSERT_EQ(respond(start_answer(q[0], {{22, 8}})), 0);
    wake();
    r = responses(s);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(rword(r[0], 8), 0u);
    EXPECT_EQ(rword(r[0], 26), 8u);
    answer_stop(22);
}

// An unordered group is one ctb per command, each answered on its own;
// commands that wait for the same resource bind go to the manager in the
// group's order once it is bound.
TEST_F(Query, UnorderedCommandsOnOneResourceKeepTheirOrderThroughItsBind) {
    pv_resource_handle_t h = node_handle(1, 5);
    Cmd on(HUBCP_CMD_ONLINE), off(HUBCP_CMD_OFFLINE);
    on.handle(h).set(13, 3);
    off.handle(h);
    lccb *s = run_root({on, off, on});
    bind_answer();
    std::vector<ctb *> q = queued();
    ASSERT_EQ(q.size(), 1u) << "one bind for the three";
    bind_rcp(q[0], 2);
    q = queued();
    ASSERT_EQ(q.size(), 3u);
    std::vector<pv_uint16_t> codes;
    for (ctb *c : q) codes.push_back(half(slot(c, 1), 4));
    EXPECT_EQ(codes, (std::vector<pv_uint16_t>{0x4015, 0x4016, 0x4015}));
    for (size_t i = q.size(); i-- > 0;)
        ASSERT_EQ(respond(rm_response(codes[i], q[i], {kMinus1Word, 0})), 0);
    std::vector<Bytes> r = responses(s);
    ASSERT_EQ(r.size(), 3u);
    // Each answer carries its own command's token and last mark.
    for (const Bytes &x : r) EXPECT_EQ(rword(x, 3), HUBCP_RSP_FLAG_LAST);
    EXPECT_EQ(rword(r[1], 1), HUBCP_CMD_OFFLINE);
}

// Cached persistent attributes: the fixture's Name (10, a string) and
// NodeNumber (11) of a resource bound at index 3 by a query.
class Caching : public Query {
  protected:
    void SetUp() override {
        Query::SetUp();
        run_root({by_handle(node_handle(1, 5), {"Temp"})});
        bind_answer();
        bind_rcp(queued()[0], 3);
        ASSERT_EQ(respond(start_answer(queued_code(RMI_CMD_START_MONITOR)[0], {{22, 1}})), 0);
        wake();
        answer_stop(22);
        ri_ = static_cast<rsrc_inst_t *>(road_class_of(1)->bound[3]->instance);
        ASSERT_NE(ri_, nullptr);
        ri_->chain = nullptr;
    }
    // A second resource bound and instanced like the fixture's, chained
    // behind it.
    rsrc_inst_t *second_resource() {
        pv_resource_handle_t h = node_handle(1, 5);
        h.id.id4 = 5;
        run_root({by_handle(h, {"Temp"})});
        bind_rcp(queued()[0], 4);
        std::vector<ctb *> start = queued_code(RMI_CMD_START_MONITOR);
        if (start.size() != 1) return nullptr;
        if (respond(start_answer(start[0], {{22, 1}})) != 0) return nullptr;
        wake();
        answer_stop(22);
        auto *other = static_cast<rsrc_inst_t *>(road_class_of(1)->bound[4]->instance);
        if (other == nullptr || other == ri_) return nullptr;
        rm_free_out_queue(&mgr_);
        ri_->chain = other;
        other->chain = nullptr;
        return other;
    }
    // The packets of code in the multi-commands queued: their ctb and index.
    std::vector<std::pair<ctb *, int>> mcmd_queued(pv_uint16_t code) const {
        std::vector<std::pair<ctb *, int>> out;
        for (const xcb *x = static_cast<const xcb *>(mgr_.rm_out_head); x != nullptr; x = x->next)
            if (x->kind == XCB_MCMDLIST)
                for (int i = 0; i < x->used; ++i)
                    if (half(command(static_cast<const ctb *>(x->owner), i), 4) == code)
                        out.push_back({static_cast<ctb *>(x->owner), i});
        return out;
    }
    // The command of packet i of a multi-command, and its target entry.
    static Bytes command(const ctb *c, int i) {
        Bytes p = slot(c, i);
        return Bytes(p.begin() + at32(p, 56), p.end());
    }
    static Bytes target(const ctb *c, int i) {
        Bytes p = slot(c, i);
        return Bytes(p.begin() + at32(p, 48), p.begin() + at32(p, 48) + 12);
    }
    // The ids of the one packet of code queued; its multi-command is kept
    // in *c, and it is its only packet.
    std::vector<pv_uint32_t> one_queued(pv_uint16_t code, ctb **c) {
        route_all();
        std::vector<std::pair<ctb *, int>> q = mcmd_queued(code);
        if (q.size() != 1 || q[0].first->cmd_buf->used != 1)
            return {0xDEAD, static_cast<pv_uint32_t>(q.size())};
        *c = q[0].first;
        Bytes b = command(*c, 0);
        std::vector<pv_uint32_t> ids;
        for (pv_uint32_t i = 0; i < at32(b, 8); ++i) ids.push_back(at32(b, 12 + 4 * i));
        return ids;
    }
    // The target of a resource of class 1: its entry in the ctb's list and
    // the index the manager bound it at.
    static Bytes rcp_target(pv_uint16_t entry, pv_uint32_t rcp) {
        Bytes t{RMI_TARGET_RCP, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
        std::memcpy(t.data() + 6, &entry, 2);
        std::memcpy(t.data() + 8, &rcp, 4);
        return t;
    }
    // An enable answer: Name "n5" and NodeNumber value, or errors.
    Bytes enable_answer(const ctb *c, pv_uint32_t number, pv_uint32_t error = 0,
                        pv_uint32_t name_type = PV_CHAR_PTR, int target = 0) {
        pv_uint32_t err = error != 0 ? 104 : kMinus1Word;
        std::vector<pv_uint32_t> body = {
            96, 4, 2, 10, name_type, 0, 3, err, 0, 11, PV_UINT32, number, 0, err, 0, 0x0000356e, 0};
        if (error != 0) {
            body.resize(body.size() + RMI_ERROR_RECORD_MIN / 4, 0);
            body[(104 - 36) / 4] = error;
        }
        return rm_response(RMI_CMD_ENABLE_PERS_NOTIFY, c, body, true, target);
    }
    // An enable answer of Name alone: the text "n" and digit.
    Bytes name_answer(const ctb *c, char digit, int target = 0) {
        const pv_uint32_t text = 'n' | static_cast<pv_uint32_t>(digit) << 8;
        return rm_response(RMI_CMD_ENABLE_PERS_NOTIFY, c,
                           {72, 4, 1, 10, PV_CHAR_PTR, 0, 3, kMinus1Word, 0, text}, true, target);
    }
    int notify(pv_uint32_t id, pv_uint32_t type, pv_uint32_t value) {
        std::vector<pv_uint32_t> note = {RMI_PKT_WORD0(RMI_PKT_NOTIFICATION, 48),
                                         RMI_NOTIFY_PERS_ATTRS_MODIFIED,
                                         RMI_TARGET_RCP,
                                         1,
                                         3,
                                         kMinus1Word,
                                         0,
                                         1,
                                         id,
                                         type,
                                         value,
                                         0};
        Bytes p(note.size() * 4);
        std::memcpy(p.data(), note.data(), p.size());
        return hub_process_notify(&mgr_, p.data(), static_cast<pv_uint32_t>(p.size()));
    }
    rsrc_inst_t *ri_ = nullptr;
    const pv_uint32_t both_[2] = {10, 11};
};

TEST_F(Caching, AttributesAreEnabledOnceKeptCurrentAndDisabledByTheLastUser) {
    EXPECT_EQ(inst_request_pattr_caching(ri_, 1, 'p', 2, both_), 2u);
    EXPECT_EQ(inst_request_pattr_caching(ri_, 1, 'p', 1, both_ + 1), 1u)
        << "a second user of NodeNumber waits for the same value";
    // One packet of a multi-command, naming the resource by the index it
    // is bound at.
    ctb *c = nullptr;
    ASSERT_EQ(one_queued(RMI_CMD_ENABLE_PERS_NOTIFY, &c), (std::vector<pv_uint32_t>{10, 11}));
    EXPECT_EQ(c->flags & CTB_CLASS_CMD, 0u);
    EXPECT_EQ(target(c, 0), rcp_target(0, 3));
    EXPECT_EQ(command(c, 0), (Bytes{24, 0, 0, 0, 0x1E, 0x40, 0, 0, 2, 0, 0, 0,
                                    10, 0, 0, 0, 11,   0,    0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(road_class_of(1)->caching, 2u);
    ASSERT_EQ(respond(enable_answer(c, 77)), 0);
    EXPECT_EQ(road_class_of(1)->caching, 0u);
    ASSERT_NE(ri_->pattrs[10], nullptr);
    EXPECT_EQ(ri_->pattrs[10]->flags, PATTR_VALID);
    EXPECT_EQ(std::string(static_cast<const char *>(ri_->pattrs[10]->buf)), "n5");
    EXPECT_EQ(ri_->pattrs[11]->value, 77u);
    EXPECT_EQ(ri_->pattrs[11]->refs, 2u);

    // Changes keep the cache current; a wrong type or an attribute never
    // asked for is the manager's fault.
    EXPECT_EQ(notify(11, PV_UINT32, 78), 0);
    EXPECT_EQ(ri_->pattrs[11]->value, 78u);
    EXPECT_EQ(notify(11, PV_INT64, 79), 105);
    EXPECT_EQ(notify(12, PV_INT32, 1), 105);
    EXPECT_EQ(ri_->pattrs[11]->value, 78u);

    // The first release of NodeNumber leaves its other user; the last of
    // both disables both in one command.
    inst_request_stop_pattr_caching(ri_, 1, 'p', 1, both_ + 1);
    route_all();
    EXPECT_TRUE(mcmd_queued(RMI_CMD_DISABLE_PERS_NOTIFY).empty());
    inst_request_stop_pattr_caching(ri_, 1, 'p', 2, both_);
    ASSERT_EQ(one_queued(RMI_CMD_DISABLE_PERS_NOTIFY, &c), (std::vector<pv_uint32_t>{10, 11}));
    EXPECT_EQ(target(c, 0), rcp_target(0, 3));
    EXPECT_EQ(command(c, 0), (Bytes{24, 0, 0, 0, 0x1F, 0x40, 0, 0, 2, 0, 0, 0,
                                    10, 0, 0, 0, 11,   0,    0, 0, 0, 0, 0, 0}));
    // Name is wanted again while its disable is out: no command now, the
    // enable follows the disable's answer, in a multi-command of its own;
    // NodeNumber's entry goes.
    EXPECT_EQ(inst_request_pattr_caching(ri_, 1, 'p', 1, both_), 1u);
    route_all();
    EXPECT_TRUE(mcmd_queued(RMI_CMD_ENABLE_PERS_NOTIFY).empty());
    ASSERT_EQ(respond(rm_response(RMI_CMD_DISABLE_PERS_NOTIFY, c,
                                  {2, 10, kMinus1Word, 0, 11, kMinus1Word, 0})),
              0);
    EXPECT_EQ(ri_->pattrs[11], nullptr);
    ASSERT_EQ(one_queued(RMI_CMD_ENABLE_PERS_NOTIFY, &c), (std::vector<pv_uint32_t>{10}));
    EXPECT_EQ(target(c, 0), rcp_target(0, 3));
    EXPECT_EQ(command(c, 0), (Bytes{16, 0, 0, 0, 0x1E, 0x40, 0, 0, 1, 0, 0, 0, 10, 0, 0, 0}));

    // The manager goes with the enable out: what waits goes on; back, the
    // attribute in use is enabled again, after the class and resource bind.
    rm_free_out_queue(&mgr_);
    mgr_.rm_flags |= RMGR_GONE;
    rm_hooks.inst_change_state(&mgr_, 1);
    rm_hooks.rm_gone(&mgr_);
    EXPECT_EQ(road_class_of(1)->caching, 0u);
    EXPECT_EQ(ri_->pattrs[10]->flags, 0);
    mgr_.rm_flags = RMGR_READY | RMGR_CONNECTED;
    rm_hooks.inst_change_state(&mgr_, 0);
    EXPECT_EQ(road_class_of(1)->caching, 1u);
    route_all();
    bind_answer();
    bind_rcp(queued()[0], 4);
    // One multi-command of one packet: the enable, naming the resource by
    // the index it was bound at again.
    std::vector<ctb *> y;
    for (const xcb *x = static_cast<const xcb *>(mgr_.rm_out_head); x != nullptr; x = x->next)
        if (x->kind == XCB_MCMDLIST) y.push_back(static_cast<ctb *>(x->owner));
    ASSERT_EQ(y.size(), 1u);
    ASSERT_EQ(y[0]->cmd_buf->used, 1);
    c = y[0];
    Bytes pkt = slot(c, 0);
    EXPECT_EQ(Bytes(pkt.begin() + at32(pkt, 48), pkt.begin() + at32(pkt, 48) + 12),
              (Bytes{RMI_TARGET_RCP, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0}));
    EXPECT_EQ(Bytes(pkt.begin() + at32(pkt, 56), pkt.end()),
              (Bytes{16, 0, 0, 0, 0x1E, 0x40, 0, 0, 1, 0, 0, 0, 10, 0, 0, 0}));
    ASSERT_EQ(respond(name_answer(c, '6')), 0);
    EXPECT_EQ(std::string(static_cast<const char *>(ri_->pattrs[10]->buf)), "n6");
    inst_request_stop_pattr_caching(ri_, 1, 'p', 1, both_);
    ASSERT_EQ(one_queued(RMI_CMD_DISABLE_PERS_NOTIFY, &c), (std::vector<pv_uint32_t>{10}));
    ASSERT_EQ(respond(rm_response(RMI_CMD_DISABLE_PERS_NOTIFY, c, {1, 10, kMinus1Word, 0})), 0);
    EXPECT_EQ(ri_->pattrs[10], nullptr);
}

// The resources of one request share one multi-command of enables and
// one of disables, a packet per resource, each answered on its own: a
// registration over thousands of resources must not take a command block
// per resource.
TEST_F(Caching, TheResourcesOfOneRequestShareOneMultiCommand) {
    rsrc_inst_t *other = second_resource();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(inst_request_pattr_caching(ri_, 2, 'p', 2, both_), 4u);
    route_all();
    const Bytes enable = {24, 0, 0, 0, 0x1E, 0x40, 0, 0, 2, 0, 0, 0,
                          10, 0, 0, 0, 11,   0,    0, 0, 0, 0, 0, 0};
    std::vector<std::pair<ctb *, int>> q = mcmd_queued(RMI_CMD_ENABLE_PERS_NOTIFY);
    ASSERT_EQ(q.size(), 2u);
    ctb *c = q[0].first;
    ASSERT_EQ(q[1].first, c);
    EXPECT_EQ(c->outstanding, 2u);
    EXPECT_EQ(target(c, 0), rcp_target(0, 3));
    EXPECT_EQ(target(c, 1), rcp_target(1, 4));
    for (int i : {0, 1}) EXPECT_EQ(command(c, i), enable) << i;
    const pv_uint16_t index = c->index;
    ASSERT_EQ(respond(enable_answer(c, 77)), 0);
    EXPECT_EQ(road_class_of(1)->caching, 2u) << "the other resource's answer is still out";
    ASSERT_EQ(respond(enable_answer(c, 78, 0, PV_CHAR_PTR, 1)), 0);
    EXPECT_EQ(road_class_of(1)->caching, 0u);
    EXPECT_EQ(ri_->pattrs[11]->value, 77u);
    EXPECT_EQ(other->pattrs[11]->value, 78u);
    EXPECT_EQ(ptr_for_index(idxctrl_cmd_trkng_blk, index), nullptr) << "both answers release it";

    // The last release of both disables both in one multi-command; when
    // the manager goes after the first resource's answer, the other's
    // entries go too.
    inst_request_stop_pattr_caching(ri_, 2, 'p', 2, both_);
    route_all();
    q = mcmd_queued(RMI_CMD_DISABLE_PERS_NOTIFY);
    ASSERT_EQ(q.size(), 2u);
    c = q[0].first;
    ASSERT_EQ(q[1].first, c);
    EXPECT_EQ(c->outstanding, 2u);
    EXPECT_EQ(target(c, 1), rcp_target(1, 4));
    ASSERT_EQ(respond(rm_response(RMI_CMD_DISABLE_PERS_NOTIFY, c,
                                  {2, 10, kMinus1Word, 0, 11, kMinus1Word, 0})),
              0);
    EXPECT_EQ(ri_->pattrs[10], nullptr);
    ASSERT_NE(other->pattrs[10], nullptr);
    rm_free_out_queue(&mgr_);
    mgr_.rm_flags |= RMGR_GONE;
    rm_hooks.rm_gone(&mgr_);
    for (pv_uint32_t id : both_) EXPECT_EQ(other->pattrs[id], nullptr) << id;
}

// Resources that need different attributes get packets of their own ids.
TEST_F(Caching, ResourcesThatNeedOtherAttributesGetPacketsOfTheirOwnIds) {
    rsrc_inst_t *other = second_resource();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(inst_request_pattr_caching(ri_, 1, 'p', 1, both_ + 1), 1u);
    ctb *c = nullptr;
    ASSERT_EQ(one_queued(RMI_CMD_ENABLE_PERS_NOTIFY, &c), (std::vector<pv_uint32_t>{11}));
    rm_free_out_queue(&mgr_);
    ri_->chain = other;
    EXPECT_EQ(inst_request_pattr_caching(ri_, 2, 'p', 2, both_), 4u);
    route_all();
    std::vector<std::vector<pv_uint32_t>> ids;
    std::vector<std::pair<ctb *, int>> q = mcmd_queued(RMI_CMD_ENABLE_PERS_NOTIFY);
    for (auto [y, i] : q) {
        Bytes b = command(y, i);
        ids.emplace_back();
        for (pv_uint32_t k = 0; k < at32(b, 8); ++k) ids.back().push_back(at32(b, 12 + 4 * k));
        EXPECT_EQ(y, q[0].first) << "one multi-command";
    }
    EXPECT_EQ(ids, (std::vector<std::vector<pv_uint32_t>>{{10}, {10, 11}}));
    // Without answers the manager's end settles them.
    rm_free_out_queue(&mgr_);
    mgr_.rm_flags |= RMGR_GONE;
    rm_hooks.rm_gone(&mgr_);
    EXPECT_EQ(road_class_of(1)->caching, 0u);
}

// An attribute released while its enable is out: the enable's answer finds
// the disable due, which leaves in a multi-command of its own.
TEST_F(Caching, AnAttributeReleasedWhileItsEnableIsOutIsDisabledOnTheAnswer) {
    EXPECT_EQ(inst_request_pattr_caching(ri_, 1, 'p', 1, both_), 1u);
    ctb *c = nullptr;
    ASSERT_EQ(one_queued(RMI_CMD_ENABLE_PERS_NOTIFY, &c), (std::vector<pv_uint32_t>{10}));
    inst_request_stop_pattr_caching(ri_, 1, 'p', 1, both_);
    route_all();
    EXPECT_TRUE(mcmd_queued(RMI_CMD_DISABLE_PERS_NOTIFY).empty()) << "not while the enable is out";
    ASSERT_EQ(respond(name_answer(c, '5')), 0);
    ASSERT_EQ(one_queued(RMI_CMD_DISABLE_PERS_NOTIFY, &c), (std::vector<pv_uint32_t>{10}));
    EXPECT_EQ(c->flags & CTB_CLASS_CMD, 0u);
    EXPECT_EQ(target(c, 0), rcp_target(0, 3));
    EXPECT_EQ(command(c, 0), (Bytes{16, 0, 0, 0, 0x1F, 0x40, 0, 0, 1, 0, 0, 0, 10, 0, 0, 0}));
    ASSERT_EQ(respond(rm_response(RMI_CMD_DISABLE_PERS_NOTIFY, c, {1, 10, kMinus1Word, 0})), 0);
    EXPECT_EQ(ri_->pattrs[10], nullptr);
}

// With every ctb taken, the disables of a release wait as a draft of one
// command for the resources that need the same ids, sent once a ctb frees.
TEST_F(Caching, DisablesMadeWithTheTableFullWaitForACtb) {
    rsrc_inst_t *other = second_resource();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(inst_request_pattr_caching(ri_, 2, 'p', 1, both_), 2u);
    route_all();
    std::vector<std::pair<ctb *, int>> q = mcmd_queued(RMI_CMD_ENABLE_PERS_NOTIFY);
    ASSERT_EQ(q.size(), 2u);
    for (int i : {0, 1}) ASSERT_EQ(respond(name_answer(q[0].first, '5', i)), 0);
    std::vector<ctb *> own;
    while (ctb *c = alloc_ctb(1, nullptr, 0, nullptr, 0)) own.push_back(c);
    inst_request_stop_pattr_caching(ri_, 2, 'p', 1, both_);
    route_all();
    EXPECT_TRUE(mcmd_queued(RMI_CMD_DISABLE_PERS_NOTIFY).empty());
    EXPECT_TRUE(queued_code(RMI_CMD_DISABLE_PERS_NOTIFY).empty()) << "a disable without a ctb";
    for (ctb *c : own) free_ctb_check(c);
    road_send_drafts();
    route_all();
    std::vector<ctb *> d = queued_code(RMI_CMD_DISABLE_PERS_NOTIFY);
    ASSERT_EQ(d.size(), 1u) << "the disables waited for a ctb";
    EXPECT_EQ(d[0]->outstanding, 2u) << "one target per resource";
    for (int i : {0, 1})
        ASSERT_EQ(respond(rm_response(RMI_CMD_DISABLE_PERS_NOTIFY, d[0], {1, 10, kMinus1Word, 0},
                                      true, i)),
                  0);
    EXPECT_EQ(ri_->pattrs[10], nullptr);
    EXPECT_EQ(other->pattrs[10], nullptr);
}

// A resource undefined while its manager still has it bound keeps the
// monitoring state of its variables, so that the last user's stop still
// reaches the manager (only a start nobody sends any more is dropped);
// one no longer bound has nothing left to stop.
TEST_F(Caching, AResourceUndefinedWhileBoundKeepsWhatItsStopNeeds) {
    const struct {
        const char *what;
        bool bound;
        pv_uint16_t before, after;
        int stop;  // inst_request_stop_monitor_var's result afterwards
    } cases[] = {
        {"started, bound", true, VAR_STARTED_QRY, VAR_STARTED_QRY | VAR_RSRC_GONE, 2},
        {"started, unbound", false, VAR_STARTED_QRY, VAR_RSRC_GONE, 0},
        {"a stop out and a start pending, bound", true,
         VAR_STOP_WANTED | VAR_STOP_SENT | VAR_PENDING_QRY,
         VAR_STOP_WANTED | VAR_STOP_SENT | VAR_RSRC_GONE, 0},
        {"a stop out and a start pending, unbound", false,
         VAR_STOP_WANTED | VAR_STOP_SENT | VAR_PENDING_QRY, VAR_RSRC_GONE, 0},
    };
    var_inst_t *v = ri_->vars[22];
    ASSERT_NE(v, nullptr);
    rsrc_hndl_cb *r = ri_->rhcb;
    const pv_uint16_t rflags = r->flags;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        r->flags = static_cast<pv_uint16_t>(
            (k.bound ? rflags | RHCB_BOUND : rflags & ~RHCB_BOUND) | RHCB_UNDEFINED);
        v->flags = k.before;
        inst_mark_var_insts(ri_, false, 0);
        EXPECT_EQ(v->flags, k.after);
        EXPECT_EQ(inst_request_stop_monitor_var(v, 'q'), k.stop);
        v->flags = VAR_AWAIT_VALUE;
    }
    r->flags = rflags;
}

// The stop for a resource undefined while bound goes to the manager at
// the index it is bound at; once that binding is gone (its manager came
// back meanwhile) the index names nothing there, and nothing is sent.
TEST_F(Caching, AStopForAnUndefinedResourceGoesOnlyWhileItIsBound) {
    var_inst_t *v = ri_->vars[22];
    ASSERT_NE(v, nullptr);
    rsrc_hndl_cb *r = ri_->rhcb;
    const pv_uint16_t rflags = r->flags;
    for (bool bound : {true, false}) {
        SCOPED_TRACE(bound ? "bound" : "no longer bound");
        rm_free_out_queue(&mgr_);
        r->flags = static_cast<pv_uint16_t>((bound ? rflags | RHCB_BOUND : rflags & ~RHCB_BOUND) |
                                            RHCB_UNDEFINED);
        v->flags = VAR_STARTED_QRY | VAR_RSRC_GONE;
        ASSERT_EQ(inst_request_stop_monitor_var(v, 'q'), 2);
        v->chain = nullptr;
        cmdu_stop_monitor(1, 1, v, 1);
        route_all();
        if (bound)
            answer_stop(22);
        else
            EXPECT_TRUE(queued_code(RMI_CMD_STOP_MONITOR).empty());
        v->flags = VAR_AWAIT_VALUE;
    }
    r->flags = rflags;
}

// A stop still waiting to be routed when its manager goes finds the
// resource no longer bound and is dropped; the manager's going has
// already settled the variable, which holds nothing that keeps its
// instance from being collected.
TEST_F(Caching, AStopLeftWaitingWhenItsManagerGoesLeavesTheVariableSettled) {
    var_inst_t *v = ri_->vars[22];
    ASSERT_NE(v, nullptr);
    ri_->rhcb->flags |= RHCB_UNDEFINED;
    v->flags = VAR_STARTED_QRY | VAR_RSRC_GONE;
    ASSERT_EQ(inst_request_stop_monitor_var(v, 'q'), 2);
    v->chain = nullptr;
    cmdu_stop_monitor(1, 1, v, 1);
    rm_free_out_queue(&mgr_);
    mgr_.rm_flags |= RMGR_GONE;
    rm_hooks.inst_change_state(&mgr_, 1);
    rm_hooks.rm_gone(&mgr_);
    route_all();
    EXPECT_TRUE(queued_code(RMI_CMD_STOP_MONITOR).empty());
    EXPECT_EQ(v->flags & VAR_MONITOR_BITS, 0) << std::hex << v->flags;
    EXPECT_EQ(v->qry_use, 0u);
    EXPECT_EQ(v->links, nullptr);
}

// The steps of a cached attribute and of a variable are traced with the
// class, the attribute, the requester, the flags and the resource.
TEST_F(Caching, InstanceStepsAreTracedWithTheirRequesterAndResource) {
    const std::string text = hubd_test::traced_text("insts=1", [&] {
        EXPECT_EQ(inst_request_pattr_caching(ri_, 1, 'p', 1, both_ + 1), 1u);
        ctb *c = nullptr;
        ASSERT_EQ(one_queued(RMI_CMD_ENABLE_PERS_NOTIFY, &c), (std::vector<pv_uint32_t>{11}));
        std::vector<pv_uint32_t> one = {0xFFFFFFFFu, 0, 1, 11, PV_UINT32, 7, 0, kMinus1Word, 0};
        ASSERT_EQ(respond(rm_response(RMI_CMD_ENABLE_PERS_NOTIFY, c, one)), 0);
        EXPECT_EQ(inst_request_monitor_var(ri_->vars[22], 'q'), 2);
        inst_mark_var_insts(ri_, false, 1);
    });
    const pv_resource_handle_t &h = ri_->rhcb->handle;
    char handle[80];
    std::snprintf(handle, sizeof handle, " handle 0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x",
                  h.header & 0xFFFF, h.header >> 16, h.id.id1, h.id.id2, h.id.id3, h.id.id4);
    for (std::string line : {"insts: ZEL.Node NodeNumber reg cache flags 0x0000 refs 1",
                             "insts: ZEL.Node NodeNumber cmp enable answered flags 0x000a refs 1",
                             "insts: ZEL.Node NodeNumber cmp value flags 0x0001 refs 1",
                             "insts: ZEL.Node Temp qry monitor flags 0x0001",
                             "insts: ZEL.Node Temp cmp stale flags 0x0002"})
        EXPECT_NE(text.find(line + handle), std::string::npos) << line << " in\n" << text;
}

// A request over more resources than one multi-command holds (its packets
// are the entries of one buffer list) fills one and goes on in another; so
// does what is asked again of them when their manager comes back.
TEST_F(Caching, ManyResourcesFillOneMultiCommandAfterAnother) {
    const pv_uint32_t n = kXcbEntriesMax + 1;
    std::vector<pv_resource_handle_t> hs(n, node_handle(1, 5));
    for (pv_uint32_t i = 0; i < n; ++i) hs[i].id.id4 = 100 + i;
    ctb *x = alloc_ctb(1, nullptr, 0, nullptr, 0);
    ASSERT_NE(x, nullptr);
    cmdu_assign_rsrc_hndls(x, hs.data(), n);
    const auto *t = static_cast<const rhcl *>(x->local_targets);
    ASSERT_EQ(t->count, n);
    rsrc_inst_t *chain = nullptr;
    for (pv_uint32_t i = n; i-- > 0;) {
        rsrc_inst_t *ri = inst_get_rsrc_inst(&classes_.node_, 'd', t->entry[i].rhcb);
        ri->chain = chain;
        chain = ri;
    }
    free_ctb_check(x);
    // The packets of each multi-command on the routing queue.
    auto packets = [] {
        std::vector<int> out;
        for (const gq_elem *e = routing_queue.head; e != nullptr; e = e->next)
            if (e->cmd->kind == CTB_KIND_RM_MCMD)
                out.push_back(e->cmd->cmd_buf != nullptr ? e->cmd->cmd_buf->used : 0);
        return out;
    };
    EXPECT_EQ(inst_request_pattr_caching(chain, n, 'p', 1, both_ + 1), n);
    EXPECT_EQ(packets(), (std::vector<int>{kXcbEntriesMax, 1}));
    // The manager goes while they wait for the resources' binds, and comes
    // back: each resource's enable again (the starts are commands of their
    // own).
    auto manager_goes = [&] {
        route_all();
        rm_free_out_queue(&mgr_);
        mgr_.rm_flags |= RMGR_GONE;
        rm_hooks.inst_change_state(&mgr_, 1);
        rm_hooks.rm_gone(&mgr_);
        route_all();
        EXPECT_EQ(road_class_of(1)->caching, 0u);
    };
    manager_goes();
    mgr_.rm_flags = RMGR_READY | RMGR_CONNECTED;
    rm_hooks.inst_change_state(&mgr_, 0);
    EXPECT_EQ(packets(), (std::vector<int>{kXcbEntriesMax, 1}));
    manager_goes();
}

// Refusals of an enable: an attribute the manager cannot report is kept
// in error (its waiters go on), a resource that is gone marks its block;
// an error the daemon does not take, or a value of another type, is a
// protocol error.
TEST_F(Caching, RefusedEnablesSettleTheirEntries) {
    struct Case {
        const char *what;
        pv_uint32_t error, name_type;
        int rc;
        pv_uint16_t flags;
    } cases[] = {
        {"not supported", 0x10015, PV_CHAR_PTR, 0, PATTR_ERROR},
        {"resource gone", 0x1000A, PV_CHAR_PTR, 0, 0},
        // What the manager library answers by default when a manager
        // keeps no notification: a refusal, not a protocol error.
        {"refused by the manager", 0x10006, PV_CHAR_PTR, 0, PATTR_ERROR},
        {"another type", 0, PV_INT32, 105, PATTR_VALID},
    };
    for (const Case &k : cases) {
        ri_->rhcb->flags &= static_cast<pv_uint16_t>(~RHCB_UNDEFINED);
        EXPECT_EQ(inst_request_pattr_caching(ri_, 1, 'p', 2, both_), 2u) << k.what;
        ctb *c = nullptr;
        ASSERT_EQ(one_queued(RMI_CMD_ENABLE_PERS_NOTIFY, &c), (std::vector<pv_uint32_t>{10, 11}))
            << k.what;
        EXPECT_EQ(respond(enable_answer(c, 5, k.error, k.name_type)), k.rc) << k.what;
        EXPECT_EQ(ri_->pattrs[10]->flags, k.flags) << k.what;
        EXPECT_EQ((ri_->rhcb->flags & RHCB_UNDEFINED) != 0, k.error == 0x1000A) << k.what;
        // The test settles what a protocol error left: the daemon would
        // close the connection and answer the command as manager-gone.
        if (k.rc != 0) {
            c = static_cast<ctb *>(
                ptr_for_index(idxctrl_cmd_trkng_blk, static_cast<pv_uint16_t>(c->index)));
            if (c != nullptr) {
                c->outstanding = 0;
                free_ctb_check(c);
            }
        }
        for (pv_uint32_t id : both_) {
            ri_->pattrs[id]->refs = 0;
            inst_free_cached_pattr(ri_, id);
        }
        road_class_of(1)->caching = 0;
    }
}

}  // namespace

namespace {

// Blocks of resources that are gone are collected once nothing uses them:
// an unbound one at once, a bound one after its manager unbound it.
TEST_F(Query, GoneResourcesAreCollectedWhenUnused) {
    auto tree_size = [&] {
        void **all = nullptr;
        pv_uint32_t n = 0;
        rst_array(&classes_.node_.instances, &all, &n);
        std::free(all);
        return n;
    };
    pv_resource_handle_t never = node_handle(1, 5), bound = node_handle(1, 5);
    bound.id.id1 = 3;
    lccb *s = run_root({by_handle(never, {"Temp"})});
    bind_answer();
    bind_rcp(queued()[0], 0, true);
    wake();
    ASSERT_EQ(responses(s).size(), 1u);

    s = run_root({by_handle(bound, {"Temp"})});
    bind_rcp(queued()[0], 6);
    std::vector<ctb *> q = queued_code(RMI_CMD_START_MONITOR);
    ASSERT_EQ(q.size(), 1u);
    ASSERT_EQ(respond(start_answer(q[0], {{22, 1}})), 0);
    wake();
    answer_stop(22);
    // The manager undefines the bound one.
    std::vector<pv_uint32_t> note = {RMI_PKT_WORD0(RMI_PKT_NOTIFICATION, 44),
                                     RMI_NOTIFY_RSRCS_UNDEFINED,
                                     RMI_TARGET_RCCP,
                                     1,
                                     0,
                                     1};
    pv_uint32_t w[5];
    std::memcpy(w, &bound, 20);
    note.insert(note.end(), w, w + 5);
    Bytes p(note.size() * 4);
    std::memcpy(p.data(), note.data(), p.size());
    ASSERT_EQ(hub_process_notify(&mgr_, p.data(), static_cast<pv_uint32_t>(p.size())), 0);
    ASSERT_EQ(tree_size(), 2u);

    cmdu_garbage_collect_rh(0x1FFF);
    route_all();
    EXPECT_EQ(tree_size(), 0u) << "both blocks leave the tree";
    q = queued();
    ASSERT_EQ(q.size(), 1u) << "only the bound one is unbound";
    EXPECT_EQ(slot(q[0], 1), (Bytes{16, 0, 0, 0, 0x0C, 0x40, 0, 0, 1, 0, 0, 0, 6, 0, 0, 0}));
    EXPECT_EQ(respond(rm_response(0x400C, q[0], {1, 7, kMinus1Word, 0})), 215)
        << "an index that holds nothing";
    ASSERT_EQ(respond(rm_response(0x400C, q[0], {1, 6, kMinus1Word, 0})), 0);
    EXPECT_EQ(road_class_of(1)->bound[6], nullptr);
    EXPECT_EQ(classes_.node_.handle_collection.tail, nullptr);
}

}  // namespace

namespace {

// A command whose packet is still in the manager's output waits on the
// manager's stalled list for more targets, and goes again once the output
// has drained.
TEST_F(Query, ACommandStillInTheOutputWaitsUntilItDrains) {
    pv_resource_handle_t h = node_handle(1, 5);
    Cmd on(HUBCP_CMD_ONLINE);
    on.handle(h).set(13, 3);
    lccb *s = run_root({on});
    bind_answer();
    bind_rcp(queued()[0], 2);
    std::vector<ctb *> q = queued();
    ASSERT_EQ(q.size(), 1u);
    ctb *c = q[0];
    ASSERT_NE(c->flags & CTB_CMD_WRITING, 0u);
    // More targets while the packet is still queued.
    cmdu_assign_rsrc_hndls(c, &h, 1);
    mcp_queue_for_routing(c);
    route_all();
    EXPECT_NE(c->flags & CTB_STALLED, 0u);
    EXPECT_EQ(queued().size(), 1u) << "not queued twice";
    ASSERT_EQ(hub_process_response(&mgr_, rm_response(0x4015, c, {kMinus1Word, 0}).data(),
                                   static_cast<pv_uint32_t>(sizeof(rmi_response_hdr_t) + 8)),
              0);
    rm_free_out_queue(&mgr_);
    rm_hooks.send_stalled(&mgr_);
    EXPECT_EQ(c->flags & CTB_STALLED, 0u);
    q = queued();
    ASSERT_EQ(q.size(), 1u) << "sent again for its new target";
    ASSERT_EQ(respond(rm_response(0x4015, c, {kMinus1Word, 0})), 0);
    std::vector<Bytes> r = responses(s);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(rword(r[0], 3), 0u);
    EXPECT_EQ(rword(r[1], 3), HUBCP_RSP_FLAG_LAST);
}

}  // namespace

namespace {

timeval virtual_now{};
void virtual_clock(timeval *tv) { *tv = virtual_now; }

// A Counter's value is its rate: the cell is read once at the immediate
// pass, and the first rate comes after the group's delay over the time
// that actually passed.
TEST_F(Query, ACounterQueryGetsTheRateOfItsCell) {
    classes_.node_.rsrc_dattrs[0].file.variable_type = kVarCounter;
    vc_.head.observation_interval = 10;
    int id = shmget(IPC_PRIVATE, 2 * 4096, IPC_CREAT | 0600);
    ASSERT_GE(id, 0);
    auto *cells = static_cast<pv_uint32_t *>(shmat(id, nullptr, 0));
    ASSERT_NE(cells, reinterpret_cast<pv_uint32_t *>(-1));
    shm_seg_t seg{};
    seg.id = id;
    seg.size = 2 * 4096;
    mgr_.rm_shm = &seg;
    rvo_set_clock(virtual_clock);
    virtual_now = {1000, 0};
    cells[1024] = 100;

    pv_resource_handle_t h = node_handle(1, 5);
    lccb *s = run_root({by_handle(h, {"Load"})});
    bind_answer();
    bind_rcp(queued()[0], 0);
    std::vector<ctb *> q = queued_code(RMI_CMD_START_MONITOR);
    ASSERT_EQ(q.size(), 1u);
    Bytes a = start_answer(q[0], {{20, 0}});
    pv_uint32_t offset = 4096;
    std::memcpy(a.data() + 48, &offset, 4);
    ASSERT_EQ(respond(a), 0);
    ASSERT_NE(hubd_flags & HUBD_IMMED_OBSV, 0u);
    hubd_flags &= ~HUBD_IMMED_OBSV;
    // With "iolists" on, the pass first dumps the lists as they stand (the
    // variable still in the batch being filled) and switches it off.
    unsigned iolists_after = 1;
    const std::string before = hubd_test::traced_text("iolists", [&] {
        rvo_immediate();
        iolists_after = trc_level(TRC_IOLISTS);
    });
    EXPECT_EQ(iolists_after, 0u) << "a one-time dump";
    for (const char *line : {"olists: 1 observation controls",
                             "olists: manager 0: 0 scheduled, 0 immediate, 0 waiting batches",
                             "olists: filling variable, attribute id 20", "ZEL.Node Load"})
        EXPECT_NE(before.find(line), std::string::npos) << line << " in\n" << before;
    wake();
    EXPECT_TRUE(responses(s).empty()) << "no rate from one sample";
    // The "olists" dump shows the variable in its batch, read back
    // through hubd's templates.
    const std::string dump = hubd_test::onetime_dump_text("olists");
    for (const char *line :
         {"olists: 1 observation controls", "olists: control every 10 s, 1 groups",
          "olists: manager 0: 0 scheduled, 0 immediate, 1 waiting batches",
          "olists: manager 0 batch of 1 variables waiting for its first rate",
          "olists: waiting variable, attribute id 20", "ZEL.Node Load",
          "flags 0x0021, queries 1, cell 0x90001000",
          "handle 0x0001 0x0005 0x00000001 0x00000002 0x00000003 0x00000004",
          "value 0, previous 0"})
        EXPECT_NE(dump.find(line), std::string::npos) << line << " in\n" << dump;

    // The delayed batch's action, two seconds later.
    cells[1024] = 160;
    virtual_now = {1002, 0};
    // The batch's action (its record's tag "DSBO"), beside the control's
    // pass ("CSBO").
    wwq_elem *batch = nullptr;
    for (wwq_elem *e = work_queue; e != nullptr; e = e->next)
        if (e->work.arg1 != 0 &&
            std::memcmp(reinterpret_cast<const char *>(e->work.arg1), "DSBO", 4) == 0)
            batch = e;
    ASSERT_NE(batch, nullptr);
    // With "obsv" on, the pass names its time and segment and dumps each
    // variable it sampled.
    const std::string sampled = hubd_test::traced_text(
        "obsv", [&] { batch->work.callback(batch->work.arg1, batch->work.arg2); });
    for (const std::string &line : {"obsv: 2000 ms elapsed, segment " + std::to_string(id),
                                    std::string("obsv: sampled variable, attribute id 20"),
                                    std::string("value 30, previous 0")})
        EXPECT_NE(sampled.find(line), std::string::npos) << line << " in\n" << sampled;
    wake();
    std::vector<Bytes> r = responses(s);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(rword(r[0], 23), 20u);
    EXPECT_EQ(rword(r[0], 26), 30u) << "60 in 2 seconds";
    answer_stop(20);
    while (wwq_elem *e = work_queue) {
        work_queue = e->next;
        free_wwq(e);
    }
    mgr_.rm_shm = nullptr;
    shmdt(cells);
    shmctl(id, IPC_RMID, nullptr);
}

}  // namespace

namespace {

// A class without a manager on this node: a query of a resource or of the
// class itself is answered, its values stale, rather than left waiting.
TEST_F(Query, AClassWithoutAManagerHereIsAnsweredStale) {
    classes_.node_.serving_manager = nullptr;
    classes_.node_.class_dattrs[0].file.variable_type = kVarState;
    Cmd c(HUBCP_CMD_CLASS_QUERY_D);
    c.str(8, "ZEL.Node").none(9).set(14, 1).str(15, "Pulse");
    for (const Cmd &q : {by_handle(node_handle(1, 5), {"Temp"}), c}) {
        lccb *s = run_root({q});
        wake();
        std::vector<Bytes> r = responses(s);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(rword(r[0], 8), 0x40004u);
        EXPECT_EQ(rword(r[0], 3), HUBCP_RSP_FLAG_LAST);
        EXPECT_TRUE(queued().empty());
    }
}

}  // namespace
