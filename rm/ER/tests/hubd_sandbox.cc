// The event response manager end to end: a node whose class database holds
// its three classes (assembled from the fragments the build made from their
// descriptions), hubd under the controller stand-in, and ZEL.ERrmd started
// by hubd through the controller from its definition file, answering the
// client library's commands through hubd. Only the event response class
// goes into this node's database: hubd binds every class of a manager at
// once, and the manager does not serve the other two yet.
#include <gtest/gtest.h>
#include <pv/mc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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

constexpr char kClass[] = "ZEL.EventResponse";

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

std::string errnumText(const mc_errnum_t &e) {
    return std::to_string(e.mc_errnum) + " " + (e.mc_error_msg ? e.mc_error_msg : "");
}

// The pid of the running ZEL.ERrmd in the sandbox's PID namespace, or 0.
int managerPid() {
    for (const auto &entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream comm(entry.path() / "comm");
        std::string c;
        std::getline(comm, c);
        if (c == "ZEL.ERrmd") return std::stoi(name);
    }
    return 0;
}

class ERThroughHubd : public ::testing::Test {
  protected:
    void SetUp() override {
        node_.write_cluster_files();
        ASSERT_NO_FATAL_FAILURE(buildDatabase());
        node_.install_daemons();
        fs::copy_file(ERRMD, "/usr/sbin/pavo/bin/ZEL.ERrmd", fs::copy_options::overwrite_existing);
        fs::permissions("/usr/sbin/pavo/bin/ZEL.ERrmd", fs::perms(0755));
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

    // The three fragments the build made, over the product's class id map.
    void buildDatabase() {
        std::string in = "/var/pv/fixture/erdefs", cfg = node_.var("/cfg");
        fs::create_directories(in);
        fs::create_directories(cfg);
        for (const char *c : {"ZEL.EventResponse"})
            fs::copy_file(std::string(ER_FRAGMENTS) + "/" + c + ".cdef", in + "/" + c + ".cdef",
                          fs::copy_options::overwrite_existing);
        fs::copy_file(CLASSID_MAP, in + "/classid.map", fs::copy_options::overwrite_existing);
        pv::testing::RunResult r = pv::testing::run(
            {CLASSDEFASM, in + "/classid.map"},
            {{"HUB_CLASSDEFASM_INPUT_DIRECTORY", in}, {"HUB_CLASSDEFASM_OUTPUT_DIRECTORY", cfg}});
        ASSERT_EQ(r.status, 0) << r.err;
        fs::rename(cfg + "/assembled.cdb", cfg + "/mc.cdb");
        fs::create_directories("/usr/sbin/pavo/cfg/rmdefs");
        fs::copy_file(ERRM_MDEF, "/usr/sbin/pavo/cfg/rmdefs/ZEL.ERRM.mdef",
                      fs::copy_options::overwrite_existing);
        // The start command names the controller and its definition of the
        // subsystem.
        fs::create_directories("/usr/sbin");
        fs::copy_file(DOVCTL, "/usr/sbin/dovctl", fs::copy_options::overwrite_existing);
        fs::permissions("/usr/sbin/dovctl", fs::perms(0755));
        fs::create_directories("/var/dov/subsys");
        fs::copy_file(ERRM_SUBSYS, "/var/dov/subsys/ZEL.ERRM",
                      fs::copy_options::overwrite_existing);
    }

    // Runs a blocking call on its own thread; a daemon that never answers
    // ends the program, saying what was awaited, since the call still
    // holds the test's locals.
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

    std::vector<pv_resource_handle_t> enumerate() {
        mc_enumerate_rsp_t *rsp = nullptr;
        pv_uint32_t n = 0;
        std::vector<pv_resource_handle_t> out;
        if (within([&] { return mc_enumerate_resources_bp_1(s_, &rsp, &n, kClass, nullptr); },
                   "the enumerate") != 0)
            return out;
        for (pv_uint32_t i = 0; i < n; ++i) {
            EXPECT_EQ(rsp[i].mc_error.mc_errnum, 0) << errnumText(rsp[i].mc_error);
            for (pv_uint32_t k = 0; k < rsp[i].mc_rsrc_handle_count; ++k)
                out.push_back(rsp[i].mc_rsrc_handles[k]);
        }
        mc_free_response_1(rsp);
        return out;
    }

    Node node_;
    mc_sess_hndl_t s_ = MC_NO_HANDLE;
};

TEST_F(ERThroughHubd, TheManagerStartsUnderTheControllerAndAnswersThroughHubd) {
    // The first command of the class makes hubd start the manager through
    // the controller, and waits for its bind.
    EXPECT_TRUE(enumerate().empty()) << "no event response yet";
    pv::testing::RunResult status = node_.ctl({"status", "ZEL.ERRM"});
    EXPECT_NE(status.out.find("active"), std::string::npos) << status.out << status.err;
    EXPECT_GT(managerPid(), 0);
}

}  // namespace
