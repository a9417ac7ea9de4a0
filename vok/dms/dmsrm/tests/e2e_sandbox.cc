// ZEL.DMSRMd end to end: a node whose class database holds ZEL.ManagedNode
// from its fragment, hubd started under the controller stand-in, and the
// client library defining, finding, querying and removing nodes; hubd
// starts the manager from its definition file on the first command.
// Blocking calls run on their own thread, so that a daemon that never
// answers fails the test instead of hanging it.
#include <gtest/gtest.h>
#include <pv/mc.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

#include "pv/testing/node.h"
#include "pv/testing/run.h"
#include "standin.h"

namespace {

namespace fs = std::filesystem;
using pv::testing::Node;

constexpr char kClass[] = "ZEL.ManagedNode";

std::string errorText() {
    cu_error_t *e = nullptr;
    cu_get_error_1(&e);
    if (e == nullptr) return "(no error)";
    pv_char_t *t = nullptr;
    cu_get_errmsg_1(e, &t);
    std::string r = t != nullptr ? t : "";
    std::free(t);
    cu_rel_error_1(e);
    return r;
}

mc_attribute_t text(const char *name, const char *value) {
    mc_attribute_t a{};
    a.mc_at_name = const_cast<pv_char_t *>(name);
    a.mc_at_dtype = PV_CHAR_PTR;
    a.mc_at_value.ptr_char = const_cast<pv_char_t *>(value);
    return a;
}

class DmsEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        standin::reset();
        standin::answer("fping", "", 0);
        node_.write_cluster_files();
        ASSERT_NO_FATAL_FAILURE(buildDatabase());
        node_.install_daemons();
        fs::copy_file(DMSRMD, "/usr/sbin/pavo/bin/ZEL.DMSRMd",
                      fs::copy_options::overwrite_existing);
        fs::permissions("/usr/sbin/pavo/bin/ZEL.DMSRMd", fs::perms(0755));
        fs::copy_file(DMSRM_MDEF, "/usr/sbin/pavo/cfg/rmdefs/ZEL.DMSRM.mdef",
                      fs::copy_options::overwrite_existing);
        fs::copy_file(MGMTSVRD, "/usr/sbin/pavo/bin/mgmtsvrd",
                      fs::copy_options::overwrite_existing);
        fs::permissions("/usr/sbin/pavo/bin/mgmtsvrd", fs::perms(0755));
        fs::copy_file(MGMTSVR_MDEF, "/usr/sbin/pavo/cfg/rmdefs/ZEL.MgmtSvrRM.mdef",
                      fs::copy_options::overwrite_existing);
        fs::create_directories("/var/pv/lck");
        node_.define_hubd();
        node_.start_master();
        ASSERT_EQ(node_.start_hubd(), "");
        ASSERT_EQ(mc_start_session_1(nullptr, 0, MC_SESSION_OPTS_NONE, &s_), 0) << errorText();
    }
    void TearDown() override {
        if (s_ != MC_NO_HANDLE) {
            EXPECT_EQ(mc_end_session_1(s_), 0) << errorText();
        }
    }
    // The node's database from the class's fragment, as classdefasm
    // assembles it.
    void buildDatabase() {
        const std::string in = "/var/pv/fixture/cdef", cfg = node_.var("/cfg");
        fs::create_directories(in);
        fs::create_directories(cfg);
        fs::create_directories("/usr/sbin/pavo/cfg/rmdefs");
        fs::copy_file(MANAGED_NODE_CDEF, in + "/ZEL.ManagedNode.cdef",
                      fs::copy_options::overwrite_existing);
        fs::copy_file(NODE_GROUP_CDEF, in + "/ZEL.NodeGroup.cdef",
                      fs::copy_options::overwrite_existing);
        fs::copy_file(PRE_MANAGED_NODE_CDEF, in + "/ZEL.PreManagedNode.cdef",
                      fs::copy_options::overwrite_existing);
        // The node plays the managed node too: ZEL.ManagementServer beside.
        fs::copy_file(MGMTSVR_CDEF, in + "/ZEL.ManagementServer.cdef",
                      fs::copy_options::overwrite_existing);
        standin::write_file(in + "/classid.map",
                            "ZEL.ManagedNode 14\nZEL.ManagementServer 16\nZEL.NodeGroup 15\n"
                            "ZEL.PreManagedNode 17\n");
        pv::testing::RunResult r = pv::testing::run(
            {CLASSDEFASM, in + "/classid.map"},
            {{"HUB_CLASSDEFASM_INPUT_DIRECTORY", in}, {"HUB_CLASSDEFASM_OUTPUT_DIRECTORY", cfg}});
        ASSERT_EQ(r.status, 0) << r.err;
        fs::rename(cfg + "/assembled.cdb", cfg + "/mc.cdb");
    }
    // Runs call on its own thread; ends the program when it has not
    // returned within 60 s (the first command also starts the manager).
    int within(std::function<int()> call, const std::string &what) {
        auto done = std::make_shared<std::promise<std::pair<int, std::string>>>();
        std::thread([call, done] {
            int rc = call();
            done->set_value({rc, rc != 0 ? errorText() : ""});
        }).detach();
        auto f = done->get_future();
        if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            std::fprintf(stderr, "no answer to %s within 60 s\ndefault log:\n%s\n", what.c_str(),
                         node_.default_log().c_str());
            std::_Exit(1);
        }
        auto [rc, why] = f.get();
        last_error_ = why;
        return rc;
    }
    // Defines a node; its answer's error number and message.
    int define(const char *host, pv_resource_handle_t *handle, std::string *message) {
        mc_attribute_t attrs[] = {text("Hostname", host), text("OSType", "Linux")};
        mc_define_rsrc_rsp_t *r = nullptr;
        int rc = within([&] { return mc_define_resource_bp_1(s_, &r, kClass, attrs, 2, nullptr); },
                        "the definition of a node");
        if (rc != 0 || r == nullptr) return -1;
        int errnum = static_cast<int>(r->mc_error.mc_errnum);
        if (message != nullptr)
            *message = r->mc_error.mc_error_msg != nullptr ? r->mc_error.mc_error_msg : "";
        if (handle != nullptr) *handle = r->mc_rsrc_hndl;
        mc_free_response_1(r);
        return errnum;
    }

    Node node_;
    mc_sess_hndl_t s_ = MC_NO_HANDLE;
    std::string last_error_;
};

TEST_F(DmsEndToEnd, NodesAreDefinedFoundQueriedAndRemovedThroughHubd) {
    pv_resource_handle_t n1{};
    std::string message;
    ASSERT_EQ(define("n1", &n1, &message), 0) << message << "\nhubd's trace:\n"
                                              << node_.hubd_trace() << "\nthe manager's log:\n"
                                              << Node::subsystem_log("ZEL.DMSRM");
    EXPECT_EQ(cu_get_resource_class_id_1(&n1), 14);
    // A host name that could write a line into hubd's access control file.
    EXPECT_NE(define("n2\nZEL.ManagedNode", nullptr, &message), 0);
    EXPECT_EQ(message, "0000-051 Invalid hostname attribute specified for the node.\n");
    EXPECT_NE(define("n1", nullptr, &message), 0);
    EXPECT_EQ(message, "0000-019 A node with the hostname n1 already exists.\n");

    mc_enumerate_rsp_t *e = nullptr;
    pv_uint32_t n = 0;
    ASSERT_EQ(
        within(
            [&] { return mc_enumerate_resources_bp_1(s_, &e, &n, kClass, "Hostname == \"n1\""); },
            "the enumerate"),
        0)
        << last_error_;
    ASSERT_EQ(n, 1u);
    ASSERT_EQ(e[0].mc_rsrc_handle_count, 1u);
    EXPECT_TRUE(cu_rsrcs_are_same_1(&e[0].mc_rsrc_handles[0], &n1));
    mc_free_response_1(e);

    const pv_char_t *names[] = {"Hostname", "Name", "OSType"};
    mc_query_rsp_t *q = nullptr;
    ASSERT_EQ(within([&] { return mc_query_p_select_bp_1(s_, &q, &n, kClass, nullptr, names, 3); },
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
    pv_structured_data_t keep{};
    keep.element_count = 1;
    keep.elements[0].data_type = PV_UINT32;
    keep.elements[0].value.val_uint32 = 1;
    mc_undefine_rsrc_rsp_t *u = nullptr;
    ASSERT_EQ(within([&] { return mc_undefine_resource_bp_1(s_, &u, n1, &keep); }, "the removal"),
              0)
        << last_error_;
    EXPECT_EQ(u->mc_error.mc_errnum, 0u)
        << (u->mc_error.mc_error_msg ? u->mc_error.mc_error_msg : "");
    mc_free_response_1(u);
    ASSERT_EQ(within([&] { return mc_enumerate_resources_bp_1(s_, &e, &n, kClass, nullptr); },
                     "the enumerate"),
              0);
    EXPECT_EQ(n == 0 ? 0u : e[0].mc_rsrc_handle_count, 0u);
    mc_free_response_1(e);
    EXPECT_EQ(pv::testing::read_text("/etc/opt/vok/cfd.conf").find("n1"), std::string::npos);
}

// The management-server resource that a removal without options undefines
// on the node is found by the selection the removal uses, from this host's
// own name; the stand-in manager serves it.
TEST_F(DmsEndToEnd, TheManagementServerResourceIsFoundByTheRemovalsSelection) {
    char self[256] = {};
    ASSERT_EQ(gethostname(self, sizeof self - 1), 0);
    for (const char *host : {static_cast<const char *>(self), "other-server"}) {
        mc_attribute_t server[] = {text("Hostname", host)};
        mc_define_rsrc_rsp_t *d = nullptr;
        ASSERT_EQ(within(
                      [&] {
                          return mc_define_resource_bp_1(s_, &d, "ZEL.ManagementServer", server, 1,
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
                      return mc_enumerate_resources_bp_1(s_, &e, &n, "ZEL.ManagementServer",
                                                         selection.c_str());
                  },
                  "the enumerate"),
              0);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(e[0].mc_rsrc_handle_count, 1u);
    EXPECT_EQ(cu_get_resource_class_id_1(&e[0].mc_rsrc_handles[0]), 16);
    mc_free_response_1(e);
}

// Without options a removal also undefines this host's ZEL.ManagementServer
// resource on the node, over a session to it. Here no session to the node
// can be opened: the node is removed all the same, with 0000-045, and the
// resource stays.
TEST_F(DmsEndToEnd, ARemovalThatCannotReachTheNodeStillRemovesItWith045) {
    char self[256] = {};
    ASSERT_EQ(gethostname(self, sizeof self - 1), 0);
    mc_attribute_t server[] = {text("Hostname", self)};
    mc_define_rsrc_rsp_t *d = nullptr;
    ASSERT_EQ(within(
                  [&] {
                      return mc_define_resource_bp_1(s_, &d, "ZEL.ManagementServer", server, 1,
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
        within([&] { return mc_undefine_resource_bp_1(s_, &u, node, nullptr); }, "the removal"), 0)
        << last_error_;
    EXPECT_EQ(u->mc_error.mc_errnum, 10u);
    EXPECT_EQ(std::string(u->mc_error.mc_error_msg != nullptr ? u->mc_error.mc_error_msg : "")
                  .substr(0, 63),
              "0000-045 Node unreachable was removed from the management domai");
    mc_free_response_1(u);
    for (const char *cls : {kClass, "ZEL.ManagementServer"}) {
        mc_enumerate_rsp_t *e = nullptr;
        pv_uint32_t n = 0;
        ASSERT_EQ(within([&] { return mc_enumerate_resources_bp_1(s_, &e, &n, cls, nullptr); },
                         "the enumerate"),
                  0);
        EXPECT_EQ(n == 0 ? 0u : e[0].mc_rsrc_handle_count, std::string(cls) == kClass ? 0u : 1u)
            << cls;
        mc_free_response_1(e);
    }
}

}  // namespace
