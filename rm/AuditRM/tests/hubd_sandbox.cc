// The audit manager end to end: a node whose class database holds its two
// classes (assembled from the fragments the build made from their
// descriptions), hubd under the controller stand-in, and ZEL.AuditRMd
// started by hubd through the controller from its definition file,
// defining a subsystem for the client library.
#include <gtest/gtest.h>
#include <pv/mc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pv/testing/node.h"
#include "pv/testing/run.h"

namespace {

namespace fs = std::filesystem;
using pv::testing::Node;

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
    a.mc_at_name = const_cast<char *>(name);
    a.mc_at_dtype = PV_CHAR_PTR;
    a.mc_at_value.ptr_char = const_cast<char *>(value);
    return a;
}
mc_attribute_t number(const char *name, pv_uint32_t value) {
    mc_attribute_t a{};
    a.mc_at_name = const_cast<char *>(name);
    a.mc_at_dtype = PV_UINT32;
    a.mc_at_value.val_uint32 = value;
    return a;
}
class AuditThroughHubd : public ::testing::Test {
  protected:
    void SetUp() override {
        node_.write_cluster_files();
        ASSERT_NO_FATAL_FAILURE(buildDatabase());
        node_.install_daemons();
        fs::copy_file(AUDITRMD, "/usr/sbin/pavo/bin/ZEL.AuditRMd",
                      fs::copy_options::overwrite_existing);
        fs::permissions("/usr/sbin/pavo/bin/ZEL.AuditRMd", fs::perms(0755));
        fs::create_directories("/var/pv/lck");  // the node's id generator keeps its lock there
        node_.define_hubd();
        node_.start_master();
        ASSERT_NO_FATAL_FAILURE(startSession());
    }
    void TearDown() override {
        endSession();
        if (HasFailure()) std::fprintf(stderr, "%s\n", Node::subsystem_log("ZEL.AuditRM").c_str());
    }

    void startSession() {
        ASSERT_EQ(node_.start_hubd(), "");
        ASSERT_EQ(mc_start_session_1(nullptr, 0, MC_SESSION_OPTS_NONE, &s_), 0) << errorText();
    }
    void endSession() {
        if (s_ != MC_NO_HANDLE) {
            EXPECT_EQ(mc_end_session_1(s_), 0) << errorText();
        }
        s_ = MC_NO_HANDLE;
    }

    void buildDatabase() {
        std::string in = "/var/pv/fixture/auditdefs", cfg = node_.var("/cfg");
        fs::create_directories(in);
        fs::create_directories(cfg);
        for (const char *c : {"ZEL.AuditLog", "ZEL.AuditLogTemplate"})
            fs::copy_file(std::string(AUDIT_FRAGMENTS) + "/" + c + ".cdef", in + "/" + c + ".cdef",
                          fs::copy_options::overwrite_existing);
        fs::copy_file(CLASSID_MAP, in + "/classid.map", fs::copy_options::overwrite_existing);
        pv::testing::RunResult r = pv::testing::run(
            {CLASSDEFASM, in + "/classid.map"},
            {{"HUB_CLASSDEFASM_INPUT_DIRECTORY", in}, {"HUB_CLASSDEFASM_OUTPUT_DIRECTORY", cfg}});
        ASSERT_EQ(r.status, 0) << r.err;
        fs::rename(cfg + "/assembled.cdb", cfg + "/mc.cdb");
        fs::create_directories("/usr/sbin/pavo/cfg/rmdefs");
        fs::copy_file(AUDITRM_MDEF, "/usr/sbin/pavo/cfg/rmdefs/ZEL.AuditRM.mdef",
                      fs::copy_options::overwrite_existing);
        fs::create_directories("/usr/sbin");
        fs::copy_file(DOVCTL, "/usr/sbin/dovctl", fs::copy_options::overwrite_existing);
        fs::permissions("/usr/sbin/dovctl", fs::perms(0755));
        fs::create_directories("/var/dov/subsys");
        fs::copy_file(AUDITRM_SUBSYS, "/var/dov/subsys/ZEL.AuditRM",
                      fs::copy_options::overwrite_existing);
    }

    // Runs a blocking call on its own thread; a daemon that never answers
    // ends the program, saying what was awaited.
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
        if (rc != 0) ADD_FAILURE() << what << ": " << why;
        return rc;
    }

    // "ok" or the error number and message of the answer.
    std::string define(const char *cls, std::vector<mc_attribute_t> attrs) {
        mc_define_rsrc_rsp_t *rsp = nullptr;
        if (within(
                [&] {
                    return mc_define_resource_bp_1(s_, &rsp, cls, attrs.data(),
                                                   static_cast<pv_uint32_t>(attrs.size()), nullptr);
                },
                std::string("the definition in ") + cls) != 0)
            return "no answer";
        std::string out = rsp->mc_error.mc_errnum == 0
                              ? "ok"
                              : std::to_string(rsp->mc_error.mc_errnum) + " " +
                                    (rsp->mc_error.mc_error_msg ? rsp->mc_error.mc_error_msg : "");
        mc_free_response_1(rsp);
        return out;
    }

    size_t count(const char *cls) {
        mc_enumerate_rsp_t *rsp = nullptr;
        pv_uint32_t n = 0;
        size_t out = 0;
        if (within([&] { return mc_enumerate_resources_bp_1(s_, &rsp, &n, cls, nullptr); },
                   std::string("the enumeration of ") + cls) != 0)
            return 0;
        for (pv_uint32_t i = 0; i < n; ++i) {
            EXPECT_EQ(rsp[i].mc_error.mc_errnum, 0);
            out += rsp[i].mc_rsrc_handle_count;
        }
        mc_free_response_1(rsp);
        return out;
    }

    Node node_;
    mc_sess_hndl_t s_ = MC_NO_HANDLE;
};

TEST_F(AuditThroughHubd, TheManagerStartsUnderTheControllerAndDefinesASubsystem) {
    EXPECT_EQ(define("ZEL.AuditLog", {text("Name", "Disk"), text("MessageCatalog", "disk.cat"),
                                      number("MessageSet", 1), number("DescriptionId", 2)}),
              "ok");
    // A second subsystem of the same name is refused by the manager.
    EXPECT_NE(define("ZEL.AuditLog", {text("Name", "Disk"), text("MessageCatalog", "disk.cat"),
                                      number("MessageSet", 1), number("DescriptionId", 2)}),
              "ok");

    EXPECT_EQ(count("ZEL.AuditLog"), 1u);
    EXPECT_EQ(count("ZEL.AuditLogTemplate"), 0u);
}

}  // namespace
