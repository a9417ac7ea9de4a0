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

#include <algorithm>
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

    // An Actions value of one action running command at any time, for
    // events and rearm events.
    struct ActionsValue {
        explicit ActionsValue(const char *actionName, const char *command) {
            name = actionName;
            cmd = command;
            std::memset(&sdBytes, 0, sizeof sdBytes);
            auto *sd = reinterpret_cast<pv_structured_data_t *>(sdBytes);
            sd->element_count = 9;
            const pv_data_type_t types[] = {PV_CHAR_PTR,     PV_UINT32_ARRAY, PV_UINT32_ARRAY,
                                            PV_UINT32_ARRAY, PV_CHAR_PTR,     PV_UINT32,
                                            PV_UINT32,       PV_INT32,        PV_UINT32};
            for (int i = 0; i < 9; ++i) sd->elements[i].data_type = types[i];
            std::memset(&empty, 0, sizeof empty);
            sd->elements[0].value.ptr_char = name.data();
            for (int i = 1; i <= 3; ++i) sd->elements[i].value.ptr_array = &empty;
            sd->elements[4].value.ptr_char = cmd.data();
            sd->elements[5].value.val_uint32 = 3;
            array.element_count = 1;
            array.elements[0].ptr_sd = sd;
        }
        mc_attribute_t attribute() {
            mc_attribute_t a;
            std::memset(&a, 0, sizeof a);
            a.mc_at_name = const_cast<char *>("Actions");
            a.mc_at_dtype = PV_SD_PTR_ARRAY;
            a.mc_at_value.ptr_array = &array;
            return a;
        }
        std::string name, cmd;
        alignas(8) unsigned char sdBytes[8 + 9 * 16];
        pv_array_t empty;
        pv_array_t array;
    };

    // The names and commands of every event response, by query.
    std::vector<std::string> listed() {
        mc_query_rsp_t *rsp = nullptr;
        pv_uint32_t n = 0;
        const char *names[] = {"Name", "Actions"};
        std::vector<std::string> out;
        if (within([&] { return mc_query_p_select_bp_1(s_, &rsp, &n, kClass, nullptr, names, 2); },
                   "the query") != 0)
            return out;
        for (pv_uint32_t i = 0; i < n; ++i) {
            EXPECT_EQ(rsp[i].mc_error.mc_errnum, 0) << errnumText(rsp[i].mc_error);
            if (rsp[i].mc_attr_count != 2) continue;
            std::string line = rsp[i].mc_attrs[0].mc_at_value.ptr_char;
            const pv_array_t *actions = rsp[i].mc_attrs[1].mc_at_value.ptr_array;
            for (pv_uint32_t k = 0; actions && k < actions->element_count; ++k)
                line += std::string(" ") + actions->elements[k].ptr_sd->elements[4].value.ptr_char;
            out.push_back(line);
        }
        mc_free_response_1(rsp);
        std::sort(out.begin(), out.end());
        return out;
    }

    pv_resource_handle_t define(const char *name, const char *command) {
        ActionsValue actions("act", command);
        mc_attribute_t attrs[2];
        std::memset(attrs, 0, sizeof attrs);
        attrs[0].mc_at_name = const_cast<char *>("Name");
        attrs[0].mc_at_dtype = PV_CHAR_PTR;
        attrs[0].mc_at_value.ptr_char = const_cast<char *>(name);
        attrs[1] = actions.attribute();
        mc_define_rsrc_rsp_t *rsp = nullptr;
        pv_resource_handle_t h{};
        if (within([&] { return mc_define_resource_bp_1(s_, &rsp, kClass, attrs, 2, nullptr); },
                   "the define") != 0)
            return h;
        EXPECT_EQ(rsp->mc_error.mc_errnum, 0) << errnumText(rsp->mc_error);
        h = rsp->mc_rsrc_hndl;
        mc_free_response_1(rsp);
        return h;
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

TEST_F(ERThroughHubd, DefineChangeAndUndefineThroughHubd) {
    pv_resource_handle_t first = define("resp1", "/bin/true");
    pv_resource_handle_t second = define("resp2", "echo two");
    EXPECT_EQ(enumerate().size(), 2u);
    EXPECT_EQ(listed(), (std::vector<std::string>{"resp1 /bin/true", "resp2 echo two"}));

    // A change of the actions of one response.
    ActionsValue changed("act", "echo changed");
    mc_attribute_t attr = changed.attribute();
    mc_set_rsp_t *set = nullptr;
    if (within([&] { return mc_set_handle_bp_1(s_, &set, first, &attr, 1); }, "the change") == 0) {
        EXPECT_EQ(set->mc_error.mc_errnum, 0) << errnumText(set->mc_error);
        mc_free_response_1(set);
    }
    EXPECT_EQ(listed(), (std::vector<std::string>{"resp1 echo changed", "resp2 echo two"}));

    mc_undefine_rsrc_rsp_t *gone = nullptr;
    if (within([&] { return mc_undefine_resource_bp_1(s_, &gone, second, nullptr); },
               "the undefine") == 0) {
        EXPECT_EQ(gone->mc_error.mc_errnum, 0) << errnumText(gone->mc_error);
        mc_free_response_1(gone);
    }
    EXPECT_EQ(listed(), (std::vector<std::string>{"resp1 echo changed"}));

    // mcshow lists it with its attributes.
    EXPECT_EQ(enumerate().size(), 1u) << "before mcshow";
    pv::testing::RunResult shown = pv::testing::run({MCSHOW, kClass}, {});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("ZEL.EventResponse: 1 resource\n"), std::string::npos)
        << shown.out << shown.err;
    EXPECT_NE(shown.out.find("resp1"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("echo changed"), std::string::npos) << shown.out;
}

TEST_F(ERThroughHubd, ARestartedManagerKeepsItsResponses) {
    // Until hubd starts a stopped manager again on the next command of its
    // class, nothing answers the query below.
    GTEST_SKIP() << "hubd does not start a manager again after \"dovctl stop\" yet";
    define("kept", "echo kept");
    ASSERT_EQ(listed(), (std::vector<std::string>{"kept echo kept"}));
    pv::testing::RunResult stop = node_.ctl({"stop", "ZEL.ERRM"});
    ASSERT_EQ(stop.status, 0) << stop.out << stop.err;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (managerPid() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(managerPid(), 0) << "awaited the manager's end after the stop";
    // The next command of the class starts the manager again, which reads
    // its responses back from its registry tables.
    EXPECT_EQ(listed(), (std::vector<std::string>{"kept echo kept"}));
    EXPECT_GT(managerPid(), 0);
}

}  // namespace
