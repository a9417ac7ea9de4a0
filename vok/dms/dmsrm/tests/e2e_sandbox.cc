// ZEL.DMSRMd end to end: a stand-alone node with the manager's classes and,
// beside them, the stand-in manager of ZEL.ManagementServer (the node plays
// the managed node too); hubd starts the manager from its definition file
// on the first command, and the client library defines, finds, queries and
// removes nodes, reads a node group's members and receives the events of
// its registrations: a node's Status from the reachability stand-in, and
// the class's ResourceDefined and ResourceUndefined.
#include <gtest/gtest.h>
#include <pv/mc.h>
#include <pv/rmf_value.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pv/testing/hub_client.h"
#include "pv/testing/node.h"
#include "pv/testing/run.h"
#include "standin.h"

namespace {

namespace fs = std::filesystem;
using pv::testing::text_attribute;

constexpr char kClass[] = "ZEL.ManagedNode";
constexpr char kRmDefs[] = "/usr/sbin/pavo/cfg/rmdefs";

mc_attribute_t text(const char *name, const char *value) { return text_attribute(name, value); }

// The removal option that leaves the node's management-server resource
// alone (one PV_UINT32 of 1).
pv_structured_data_t keepOption() {
    pv_structured_data_t keep{};
    keep.element_count = 1;
    keep.elements[0].data_type = PV_UINT32;
    keep.elements[0].value.val_uint32 = 1;
    return keep;
}

class DmsEndToEnd : public pv::testing::HubdManagerTest {
  protected:
    DmsEndToEnd()
        : HubdManagerTest(classes({"ZEL.ManagedNode", "ZEL.NodeGroup", "ZEL.PreManagedNode",
                                   "ZEL.NodeAuthenticate"})) {}
    // The stand-in manager's class and program, and the database again
    // with its fragment.
    void install() override {
        standin::reset();
        standin::answer("fping", "", 0);
        fs::copy_file(MGMTSVRD, "/usr/sbin/pavo/bin/mgmtsvrd",
                      fs::copy_options::overwrite_existing);
        fs::permissions("/usr/sbin/pavo/bin/mgmtsvrd", fs::perms(0755));
        fs::copy_file(MGMTSVR_MDEF, std::string(kRmDefs) + "/ZEL.MgmtSvrRM.mdef",
                      fs::copy_options::overwrite_existing);
        fs::copy_file(MGMTSVR_CDEF, std::string(kRmDefs) + "/ZEL.ManagementServer.cdef",
                      fs::copy_options::overwrite_existing);
        const std::string cfg = node_.var("/cfg");
        pv::testing::RunResult r = pv::testing::run({CLASSDEFASM, CLASS_ID_MAP},
                                                    {{"HUB_CLASSDEFASM_INPUT_DIRECTORY", kRmDefs},
                                                     {"HUB_CLASSDEFASM_OUTPUT_DIRECTORY", cfg}});
        ASSERT_EQ(r.status, 0) << r.err;
        fs::rename(cfg + "/assembled.cdb", cfg + "/mc.cdb");
    }
    // Defines a node; its answer's error number and message.
    int define(const char *host, pv_resource_handle_t *handle, std::string *message) {
        mc_attribute_t attrs[] = {text("Hostname", host), text("OSType", "Linux")};
        mc_define_rsrc_rsp_t *r = nullptr;
        mc_sess_hndl_t s = hub_.session();
        int rc = within([&] { return mc_define_resource_bp_1(s, &r, kClass, attrs, 2, nullptr); },
                        "the definition of a node");
        if (rc != 0 || r == nullptr) return -1;
        int errnum = static_cast<int>(r->mc_error.mc_errnum);
        if (message != nullptr)
            *message = r->mc_error.mc_error_msg != nullptr ? r->mc_error.mc_error_msg : "";
        if (handle != nullptr) *handle = r->mc_rsrc_hndl;
        mc_free_response_1(r);
        return errnum;
    }
    int within(const std::function<int()> &call, const std::string &what) {
        int rc = hub_.within(call, what);
        last_error_ = hub_.last_error();
        return rc;
    }

    std::string last_error_;
};

// The events a registration's callback received, as "<errnum> <flags>
// <value>" for resource events and "<errnum> <class> <attribute>" for
// class events.
struct Seen {
    std::mutex m;
    std::vector<std::string> events;
    size_t size() {
        std::lock_guard<std::mutex> lock(m);
        return events.size();
    }
    std::string at(size_t i) {
        std::lock_guard<std::mutex> lock(m);
        return i < events.size() ? events[i] : "(none)";
    }
};

void on_status(mc_sess_hndl_t, mc_event_t *e, void *token) {
    auto *s = static_cast<Seen *>(token);
    std::string v = e->mc_attr_count >= 1 && e->mc_attrs[0].mc_at_dtype == PV_UINT32
                        ? std::to_string(e->mc_attrs[0].mc_at_value.val_uint32)
                        : "no Status";
    {
        std::lock_guard<std::mutex> lock(s->m);
        s->events.push_back(std::to_string(e->mc_error.mc_errnum) + " " +
                            std::to_string(e->mc_event_flags & MC_EVENT_RE_ARM) + " " + v);
    }
    mc_free_response_1(e);
}

void on_class(mc_sess_hndl_t, mc_class_event_t *e, void *token) {
    auto *s = static_cast<Seen *>(token);
    std::string text = std::to_string(e->mc_error.mc_errnum) + " " +
                       (e->mc_class_name != nullptr ? e->mc_class_name : "(no class)") + " " +
                       (e->mc_attr_count >= 1 ? e->mc_attrs[0].mc_at_name : "(no attribute)");
    {
        std::lock_guard<std::mutex> lock(s->m);
        s->events.push_back(text);
    }
    mc_free_response_1(e);
}

// Delivers the session's events until done holds, at most timeout_ms; ""
// when it held, else what was awaited.
std::string dispatch_until(mc_sess_hndl_t s, const std::function<bool()> &done,
                           const std::string &what, int timeout_ms) {
    pv_int32_t fd = -1;
    if (mc_get_descriptor_1(s, &fd) != 0) return "the session's descriptor";
    bool held = done();
    for (int waited = 0; !held && waited < timeout_ms; waited += 10) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) == 1) mc_dispatch_1(s, MC_DISPATCH_OPTS_WAIT);
        held = done();
    }
    mc_free_descriptor_1(s, fd);
    return held ? "" : what + " within " + std::to_string(timeout_ms) + " ms";
}

TEST_F(DmsEndToEnd, NodesAreDefinedFoundQueriedAndRemovedThroughHubd) {
    mc_sess_hndl_t s = hub_.session();
    pv_resource_handle_t n1{};
    std::string message;
    ASSERT_EQ(define("n1", &n1, &message), 0) << message << "\nhubd's trace:\n"
                                              << node_.hubd_trace();
    EXPECT_EQ(cu_get_resource_class_id_1(&n1), 14);
    // A host name that could write a line into hubd's access control file.
    EXPECT_NE(define("n2\nZEL.ManagedNode", nullptr, &message), 0);
    EXPECT_EQ(message, "0000-051 Invalid hostname attribute specified for the node.\n");
    EXPECT_NE(define("n1", nullptr, &message), 0);
    EXPECT_EQ(message, "0000-019 A node with the hostname n1 already exists.\n");

    mc_enumerate_rsp_t *e = nullptr;
    pv_uint32_t n = 0;
    ASSERT_EQ(
        within([&] { return mc_enumerate_resources_bp_1(s, &e, &n, kClass, "Hostname == \"n1\""); },
               "the enumerate"),
        0)
        << last_error_;
    ASSERT_EQ(n, 1u);
    ASSERT_EQ(e[0].mc_rsrc_handle_count, 1u);
    EXPECT_TRUE(cu_rsrcs_are_same_1(&e[0].mc_rsrc_handles[0], &n1));
    mc_free_response_1(e);

    const pv_char_t *names[] = {"Hostname", "Name", "OSType"};
    mc_query_rsp_t *q = nullptr;
    ASSERT_EQ(within([&] { return mc_query_p_select_bp_1(s, &q, &n, kClass, nullptr, names, 3); },
                     "the query"),
              0)
        << last_error_;
    ASSERT_EQ(n, 1u);
    ASSERT_EQ(q[0].mc_attr_count, 3u);
    std::string got;
    for (pv_uint32_t i = 0; i < 3; ++i)
        got += std::string(q[0].mc_attrs[i].mc_at_name) + "=" +
               q[0].mc_attrs[i].mc_at_value.ptr_char + " ";
    EXPECT_EQ(got, "Hostname=n1 Name=n1 OSType=Linux ");
    mc_free_response_1(q);
    EXPECT_NE(pv::testing::read_text("/var/pv/cfg/pvhub.acls").find("root@n1"), std::string::npos);

    // The option leaves the management-server resource on the node alone.
    pv_structured_data_t keep = keepOption();
    mc_undefine_rsrc_rsp_t *u = nullptr;
    ASSERT_EQ(within([&] { return mc_undefine_resource_bp_1(s, &u, n1, &keep); }, "the removal"), 0)
        << last_error_;
    EXPECT_EQ(u->mc_error.mc_errnum, 0u)
        << (u->mc_error.mc_error_msg ? u->mc_error.mc_error_msg : "");
    mc_free_response_1(u);
    ASSERT_EQ(within([&] { return mc_enumerate_resources_bp_1(s, &e, &n, kClass, nullptr); },
                     "the enumerate"),
              0);
    EXPECT_EQ(n == 0 ? 0u : e[0].mc_rsrc_handle_count, 0u);
    mc_free_response_1(e);
    EXPECT_EQ(pv::testing::read_text("/etc/opt/vok/cfd.conf").find("n1"), std::string::npos);
}

// The management-server resource that a removal without options undefines
// on the node is found by the selection the removal uses, from this host's
// own name, and undefined with the removal's option; the stand-in manager
// serves it.
TEST_F(DmsEndToEnd, TheManagementServerResourceIsFoundAndUndefinedAsTheRemovalDoes) {
    mc_sess_hndl_t s = hub_.session();
    char self[256] = {};
    ASSERT_EQ(gethostname(self, sizeof self - 1), 0);
    for (const char *host : {static_cast<const char *>(self), "other-server"}) {
        mc_attribute_t server[] = {text("Hostname", host)};
        mc_define_rsrc_rsp_t *d = nullptr;
        ASSERT_EQ(within(
                      [&] {
                          return mc_define_resource_bp_1(s, &d, "ZEL.ManagementServer", server, 1,
                                                         nullptr);
                      },
                      "the definition of a management server resource"),
                  0)
            << last_error_;
        ASSERT_EQ(d->mc_error.mc_errnum, 0u) << d->mc_error.mc_error_msg;
        mc_free_response_1(d);
    }
    std::string selection = std::string("Hostname==\"") + self + "\"";
    mc_enumerate_rsp_t *e = nullptr;
    pv_uint32_t n = 0;
    ASSERT_EQ(within(
                  [&] {
                      return mc_enumerate_resources_bp_1(s, &e, &n, "ZEL.ManagementServer",
                                                         selection.c_str());
                  },
                  "the enumerate"),
              0);
    ASSERT_EQ(n, 1u);
    ASSERT_EQ(e[0].mc_rsrc_handle_count, 1u);
    EXPECT_EQ(cu_get_resource_class_id_1(&e[0].mc_rsrc_handles[0]), 16);
    pv_resource_handle_t found = e[0].mc_rsrc_handles[0];
    mc_free_response_1(e);

    // Undefined with the option the removal gives (one PV_UINT32 of 1):
    // that resource goes, the other stays.
    pv_structured_data_t option = keepOption();
    mc_undefine_rsrc_rsp_t *u = nullptr;
    ASSERT_EQ(within([&] { return mc_undefine_resource_bp_1(s, &u, found, &option); },
                     "the undefine of the management server resource"),
              0)
        << last_error_;
    EXPECT_EQ(u->mc_error.mc_errnum, 0u)
        << (u->mc_error.mc_error_msg != nullptr ? u->mc_error.mc_error_msg : "");
    mc_free_response_1(u);
    std::vector<pv_resource_handle_t> left;
    ASSERT_EQ(hub_.enumerate("ZEL.ManagementServer", &left), "");
    EXPECT_EQ(left.size(), 1u);
}

// Without options a removal also undefines this host's ZEL.ManagementServer
// resource on the node, over a session to it. Here no session to the node
// can be opened: the node is removed all the same, with 0000-045, and the
// resource stays.
TEST_F(DmsEndToEnd, ARemovalThatCannotReachTheNodeStillRemovesItWith045) {
    mc_sess_hndl_t s = hub_.session();
    char self[256] = {};
    ASSERT_EQ(gethostname(self, sizeof self - 1), 0);
    mc_attribute_t server[] = {text("Hostname", self)};
    mc_define_rsrc_rsp_t *d = nullptr;
    ASSERT_EQ(within(
                  [&] {
                      return mc_define_resource_bp_1(s, &d, "ZEL.ManagementServer", server, 1,
                                                     nullptr);
                  },
                  "the definition of the management server resource"),
              0)
        << last_error_;
    ASSERT_EQ(d->mc_error.mc_errnum, 0u) << d->mc_error.mc_error_msg;
    mc_free_response_1(d);
    pv_resource_handle_t node{};
    std::string message;
    ASSERT_EQ(define("unreachable", &node, &message), 0) << message;

    mc_undefine_rsrc_rsp_t *u = nullptr;
    ASSERT_EQ(
        within([&] { return mc_undefine_resource_bp_1(s, &u, node, nullptr); }, "the removal"), 0)
        << last_error_;
    EXPECT_EQ(u->mc_error.mc_errnum, 10u);
    EXPECT_EQ(std::string(u->mc_error.mc_error_msg != nullptr ? u->mc_error.mc_error_msg : "")
                  .substr(0, 63),
              "0000-045 Node unreachable was removed from the management domai");
    mc_free_response_1(u);
    for (const char *cls : {kClass, "ZEL.ManagementServer"}) {
        mc_enumerate_rsp_t *e = nullptr;
        pv_uint32_t n = 0;
        ASSERT_EQ(within([&] { return mc_enumerate_resources_bp_1(s, &e, &n, cls, nullptr); },
                         "the enumerate"),
                  0);
        EXPECT_EQ(n == 0 ? 0u : e[0].mc_rsrc_handle_count, std::string(cls) == kClass ? 0u : 1u)
            << cls;
        mc_free_response_1(e);
    }
}

// A node group's members through hubd: members added by AddMembers, and a
// nested group's members flattened by GetMembers.
TEST_F(DmsEndToEnd, AGroupsMembersAreChangedAndReadThroughHubd) {
    mc_sess_hndl_t s = hub_.session();
    std::string message;
    ASSERT_EQ(define("n1", nullptr, &message), 0) << message;
    // A member list as the class's first command: hubd binds the class and
    // hands the definition on with its array.
    auto members = [](std::vector<const pv_char_t *> list) {
        mc_attribute_t a{};
        a.mc_at_name = const_cast<pv_char_t *>("MemberList");
        a.mc_at_dtype = PV_CHAR_PTR_ARRAY;
        a.mc_at_value.ptr_array = RMMakeArrayV1(PV_CHAR_PTR_ARRAY, list.size(), list.data());
        return a;
    };
    pv_resource_handle_t inner{}, outer{};
    mc_attribute_t innerList = members({"n1"}), outerList = members({"n3", "+inner"});
    EXPECT_EQ(hub_.define("ZEL.NodeGroup", {text("Name", "inner"), innerList}, &inner), "");
    EXPECT_EQ(cu_get_resource_class_id_1(&inner), 15);
    EXPECT_EQ(hub_.define("ZEL.NodeGroup", {text("Name", "outer"), outerList}, &outer), "");
    std::free(innerList.mc_at_value.ptr_array);
    std::free(outerList.mc_at_value.ptr_array);

    const pv_char_t *added[] = {"n2"};
    pv_array_t *addedArray = RMMakeArrayV1(PV_CHAR_PTR_ARRAY, 1, added);
    pv_structured_data_t *in = RMMakeSdImmV1(1, PV_CHAR_PTR_ARRAY, addedArray);
    // The action's answer: its error number, and the elements of its first
    // output as "a b ".
    auto act = [&](const pv_resource_handle_t &h, const char *name,
                   const pv_structured_data_t *input, std::string *out) {
        mc_action_rsp_t *r = nullptr;
        pv_uint32_t n = 0;
        if (within([&] { return mc_invoke_action_bp_1(s, &r, &n, h, name, input); }, name) != 0)
            return -1;
        int errnum = n == 0 ? -2 : static_cast<int>(r[0].mc_error.mc_errnum);
        if (n != 0 && r[0].mc_count != 0 && r[0].mc_data[0]->element_count != 0) {
            const pv_array_t *a = r[0].mc_data[0]->elements[0].value.ptr_array;
            for (pv_uint32_t i = 0; a != nullptr && i < a->element_count; ++i)
                *out += std::string(a->elements[i].ptr_char) + " ";
        }
        if (r != nullptr) mc_free_response_1(r);
        return errnum;
    };
    std::string got;
    EXPECT_EQ(act(inner, "AddMembers", in, &got), 0) << last_error_;
    EXPECT_EQ(act(outer, "GetMembers", nullptr, &got), 0) << last_error_;
    EXPECT_EQ(got, "n3 n1 n2 ");
    std::free(in);
    std::free(addedArray);
}

// An event on a node's Status: the reachability stand-in first finds the
// node down (0), then up (the event, 1), then down again (the re-arm
// event, 0). The cycle is the default 5 s; each wait allows 30 s.
TEST_F(DmsEndToEnd, AnEventOnANodesStatusFollowsItsReachability) {
    mc_sess_hndl_t s = hub_.session();
    standin::answer("fping", "n1\n", 1);
    pv_resource_handle_t n1{};
    std::string message;
    ASSERT_EQ(define("n1", &n1, &message), 0) << message;
    Seen seen;
    mc_reg_rsp_t *r = nullptr;
    ASSERT_EQ(within(
                  [&] {
                      return mc_reg_event_handle_bp_1(s, &r, MC_REG_OPTS_REARM_EVENT, n1, nullptr,
                                                      0, "Status == 1", "Status == 0", on_status,
                                                      &seen);
                  },
                  "the registration on Status"),
              0)
        << last_error_;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->mc_error.mc_errnum, 0u)
        << (r->mc_error.mc_error_msg != nullptr ? r->mc_error.mc_error_msg : "");
    mc_registration_id_t id = r->mc_registration_id;
    mc_free_response_1(r);

    // Down while it registers; the first event is its coming up.
    standin::answer("fping", "", 0);
    ASSERT_EQ(dispatch_until(
                  s, [&] { return seen.size() >= 1; }, "the event of Status 1", 30000),
              "")
        << node_.hubd_trace();
    EXPECT_EQ(seen.at(0), "0 0 1");
    standin::answer("fping", "n1\n", 1);
    ASSERT_EQ(dispatch_until(
                  s, [&] { return seen.size() >= 2; }, "the re-arm event of Status 0", 30000),
              "")
        << node_.hubd_trace();
    EXPECT_EQ(seen.at(1), "0 1 0");

    mc_unreg_rsp_t *u = nullptr;
    ASSERT_EQ(within([&] { return mc_unreg_event_bp_1(s, &u, id); }, "the unregistration"), 0)
        << last_error_;
    EXPECT_EQ(u->mc_error.mc_errnum, 0u);
    mc_free_response_1(u);
}

// The class events reach a registered client: one ResourceDefined per
// definition and one ResourceUndefined per removal. The manager starts
// monitoring after hubd has answered the registration, so nodes are
// defined, one a second, until the first ResourceDefined comes (at most
// 30 s); from then on every definition and removal gives its event.
// The class attributes are set through hubd: the manager's rules answer
// for the whole set, an accepted value is stored and, for the response
// time-out, reaches the next reachability cycle.
TEST_F(DmsEndToEnd, ClassAttributesAreSetThroughHubd) {
    using pv::testing::uint32_attribute;
    ASSERT_EQ(define("n1", nullptr, nullptr), 0) << last_error_;
    struct Case {
        const char *name;
        std::vector<mc_attribute_t> values;
        const char *refused;  // the message of the refusal; none: accepted
    };
    const Case cases[] = {
        {"a time-out below 50", {uint32_attribute("HostResponseTimeout", 49)}, "0000-017"},
        {"a time-out above half the interval",
         {uint32_attribute("HostResponseTimeout", 2600)},
         "0000-030"},
        {"an interval below twice the time-out",
         {uint32_attribute("FpingInterval", 900)},
         "0000-018"},
        {"all three",
         {uint32_attribute("HostResponseTimeout", 2500), uint32_attribute("FpingInterval", 6000),
          uint32_attribute("powerStatusInterval", 2)},
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string answer = hub_.class_set(kClass, c.values);
        if (c.refused != nullptr)
            EXPECT_NE(answer.find(c.refused), std::string::npos) << answer;
        else
            EXPECT_EQ(answer, "");
    }
    pv::testing::Attributes a;
    ASSERT_EQ(hub_.class_query_p(
                  kClass, {"HostResponseTimeout", "FpingInterval", "powerStatusInterval"}, &a),
              "");
    EXPECT_EQ(a["HostResponseTimeout"].number, 2500);
    EXPECT_EQ(a["FpingInterval"].number, 6000);
    EXPECT_EQ(a["powerStatusInterval"].number, 2);
    // The next cycle, at most two intervals on, waits 2500 ms for answers.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<std::string> args = standin::argv("fping");
    while (std::find(args.begin(), args.end(), "-t2500") == args.end() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        args = standin::argv("fping");
    }
    EXPECT_NE(std::find(args.begin(), args.end(), "-t2500"), args.end())
        << "the reachability command's arguments after the set";
}

TEST_F(DmsEndToEnd, ResourceDefinedAndResourceUndefinedReachARegisteredClient) {
    mc_sess_hndl_t s = hub_.session();
    std::string message;
    ASSERT_EQ(define("first", nullptr, &message), 0) << message;
    Seen defined, undefined;
    for (auto [attr, seen] : {std::pair<const char *, Seen *>{"ResourceUndefined", &undefined},
                              {"ResourceDefined", &defined}}) {
        mc_reg_rsp_t *r = nullptr;
        ASSERT_EQ(within(
                      [&] {
                          return mc_reg_class_event_bp_1(s, &r, 0, kClass, nullptr, 0, attr,
                                                         nullptr, on_class, seen);
                      },
                      std::string("the registration on ") + attr),
                  0)
            << last_error_;
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->mc_error.mc_errnum, 0u)
            << attr << ": "
            << (r->mc_error.mc_error_msg != nullptr ? r->mc_error.mc_error_msg : "");
        mc_free_response_1(r);
    }
    std::vector<pv_resource_handle_t> probes;
    for (int i = 0; i < 30 && defined.size() == 0; ++i) {
        pv_resource_handle_t h{};
        std::string host = "probe" + std::to_string(i);
        ASSERT_EQ(define(host.c_str(), &h, &message), 0) << message;
        probes.push_back(h);
        dispatch_until(
            s, [&] { return defined.size() != 0; }, "", 1000);
    }
    ASSERT_NE(defined.size(), 0u) << "a ResourceDefined within 30 definitions\n"
                                  << node_.hubd_trace();
    EXPECT_EQ(defined.at(0), "0 ZEL.ManagedNode ResourceDefined");
    EXPECT_EQ(undefined.size(), 0u);

    size_t before = defined.size();
    pv_resource_handle_t n1{};
    ASSERT_EQ(define("n1", &n1, &message), 0) << message;
    ASSERT_EQ(dispatch_until(
                  s, [&] { return defined.size() > before; }, "the ResourceDefined of n1", 30000),
              "");
    EXPECT_EQ(defined.at(before), "0 ZEL.ManagedNode ResourceDefined");

    pv_structured_data_t keep = keepOption();
    mc_undefine_rsrc_rsp_t *u = nullptr;
    ASSERT_EQ(within([&] { return mc_undefine_resource_bp_1(s, &u, n1, &keep); }, "the removal"), 0)
        << last_error_;
    EXPECT_EQ(u->mc_error.mc_errnum, 0u);
    mc_free_response_1(u);
    ASSERT_EQ(dispatch_until(
                  s, [&] { return undefined.size() >= 1; }, "the ResourceUndefined of n1", 30000),
              "");
    EXPECT_EQ(undefined.at(0), "0 ZEL.ManagedNode ResourceUndefined");
    // A refused definition defines nothing and gives no event; the
    // following removal's event comes alone.
    EXPECT_NE(define("-bad", nullptr, &message), 0);
    ASSERT_EQ(within([&] { return mc_undefine_resource_bp_1(s, &u, probes[0], &keep); },
                     "the removal of a probe"),
              0)
        << last_error_;
    mc_free_response_1(u);
    ASSERT_EQ(
        dispatch_until(
            s, [&] { return undefined.size() >= 2; }, "the ResourceUndefined of the probe", 30000),
        "");
    EXPECT_EQ(defined.size(), before + 1) << "no ResourceDefined for the refused definition";
    EXPECT_EQ(undefined.size(), 2u);
}

}  // namespace
