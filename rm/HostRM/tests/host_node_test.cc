// ZEL.Host end to end on a stand-alone node: hubd under the controller
// stand-in, the class in the node's mc.cdb (assembled from the built
// fragment with its line of the class id map), ZEL.HostRM.mdef and
// ZEL.HostRMd installed where the definition starts it, and a client on
// libpv_mc. hubd starts the manager on the first command for the class.
#include <gtest/gtest.h>
#include <pv/mc.h>
#include <pv/testing/node.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using pv::testing::Node;
using pv::testing::NodeConfig;

const char kClass[] = "ZEL.Host";

std::string error_text() {
    cu_error_t *e = nullptr;
    cu_get_error_1(&e);
    char *text = nullptr;
    if (e != nullptr) cu_get_errmsg_1(e, &text);
    std::string s = text != nullptr ? text : "";
    cu_rel_errmsg_1(text);
    if (e != nullptr) cu_rel_error_1(e);
    return s;
}

// The ZEL.Host line of the tree's class id map.
std::string host_map_line() {
    std::ifstream in(CLASSID_MAP);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("ZEL.Host ", 0) == 0) return line + "\n";
    return "";
}

void copy(const std::string &from, const std::string &to, fs::perms perms) {
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, perms);
}

// The pid of the running ZEL.HostRMd, 0 when none.
int manager_pid() {
    for (const auto &e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream comm(e.path() / "comm");
        std::string c;
        std::getline(comm, c);
        if (c == "ZEL.HostRMd") {
            std::ifstream stat(e.path() / "stat");
            std::string s;
            std::getline(stat, s);
            if (s.find(") Z") == std::string::npos) return std::stoi(name);
        }
    }
    return 0;
}

NodeConfig standalone() {
    NodeConfig c;
    c.cluster_id = "XK";
    return c;
}

class HostNode : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(geteuid(), 0u) << "runs in the daemons' sandbox";
        node_.prepare();
        ASSERT_NO_FATAL_FAILURE(install_host());
        node_.start_master();
        ASSERT_EQ(node_.start_hubd(), "");
        ASSERT_EQ(mc_start_session_1(nullptr, 0, MC_SESSION_OPTS_NONE, &s_), 0) << error_text();
    }
    void TearDown() override {
        if (s_ != MC_NO_HANDLE) {
            EXPECT_EQ(mc_end_session_1(s_), 0) << error_text();
        }
    }

    // The class database of ZEL.Host, its manager's definition and the
    // manager itself.
    void install_host() {
        std::string line = host_map_line();
        ASSERT_NE(line, "") << "ZEL.Host has a line in " << CLASSID_MAP;
        std::string in = "/var/pv/hostnode/rmdefs", cfg = node_.var("/cfg");
        fs::create_directories(in);
        copy(HOST_CDEF, in + "/ZEL.Host.cdef", fs::perms(0644));
        std::ofstream(in + "/classid.map") << line;
        pv::testing::RunResult r = pv::testing::run(
            {CLASSDEFASM, in + "/classid.map"},
            {{"HUB_CLASSDEFASM_INPUT_DIRECTORY", in}, {"HUB_CLASSDEFASM_OUTPUT_DIRECTORY", cfg}});
        ASSERT_EQ(r.status, 0) << r.err;
        fs::rename(cfg + "/assembled.cdb", cfg + "/mc.cdb");
        copy(HOST_MDEF, "/usr/sbin/pavo/cfg/rmdefs/ZEL.HostRM.mdef", fs::perms(0644));
        copy(HOSTRMD, "/usr/sbin/pavo/bin/ZEL.HostRMd", fs::perms(0755));
        // The node's resource id generator keeps its lock there.
        fs::create_directories("/var/pv/lck");
    }

    // Runs call on a thread of its own, waiting at most 90 s (the first
    // command starts the manager, whose start window is 60 s); the program
    // ends at once when it does not return, since the call holds the
    // test's locals.
    int within(std::function<int()> call, const std::string &what) {
        auto done = std::make_shared<std::promise<std::pair<int, std::string>>>();
        std::thread([call, done] {
            int rc = call();
            done->set_value({rc, rc != 0 ? error_text() : ""});
        }).detach();
        auto f = done->get_future();
        if (f.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
            std::fprintf(stderr, "no answer to %s within 90 s\ndefault log:\n%s\n", what.c_str(),
                         node_.default_log().c_str());
            std::_Exit(1);
        }
        auto [rc, why] = f.get();
        if (rc != 0) last_error_ = why;
        return rc;
    }

    // What a failure needs: hubd's log and the manager's start output.
    std::string logs() const {
        std::string out = "hubd's log:\n" + node_.default_log();
        std::error_code ec;
        for (const auto &e : fs::recursive_directory_iterator(node_.var("/log"), ec))
            if (e.is_regular_file() && e.path().filename() != "trace")
                out += "\n--- " + e.path().string() + ":\n" + pv::testing::read_text(e.path());
        return out;
    }

    // The class's resources, enumerated through hubd (with a selection, the
    // manager's enumerateSelectResources).
    std::vector<pv_resource_handle_t> enumerate(const char *selection = nullptr) {
        mc_enumerate_rsp_t *r = nullptr;
        pv_uint32_t n = 0;
        mc_sess_hndl_t s = s_;
        EXPECT_EQ(within([&] { return mc_enumerate_resources_bp_1(s, &r, &n, kClass, selection); },
                         "the enumerate of ZEL.Host"),
                  0)
            << last_error_ << "\n"
            << node_.default_log();
        std::vector<pv_resource_handle_t> out;
        if (r == nullptr) return out;
        EXPECT_EQ(n, 1u);
        EXPECT_EQ(r[0].mc_error.mc_errnum, 0) << logs();
        for (pv_uint32_t i = 0; i < r[0].mc_rsrc_handle_count; ++i)
            out.push_back(r[0].mc_rsrc_handles[i]);
        mc_free_response_1(r);
        return out;
    }

    // The persistent attributes of a resource as "Name=value" lines.
    std::vector<std::string> query(const pv_resource_handle_t &h) {
        const pv_char_t *names[] = {"Name", "Variety", "NodeList", "NumProcessors", "RealMemSize"};
        mc_query_rsp_t *r = nullptr;
        mc_sess_hndl_t s = s_;
        EXPECT_EQ(within([&] { return mc_query_p_handle_bp_1(s, &r, h, names, 5); },
                         "the persistent query"),
                  0)
            << last_error_ << "\n"
            << node_.default_log();
        std::vector<std::string> out;
        if (r == nullptr) return out;
        EXPECT_EQ(r->mc_error.mc_errnum, 0);
        for (pv_uint32_t i = 0; i < r->mc_attr_count; ++i) {
            const mc_attribute_t &a = r->mc_attrs[i];
            std::ostringstream v;
            v << (a.mc_at_name != nullptr ? a.mc_at_name : "?") << "=";
            switch (a.mc_at_dtype) {
                case PV_CHAR_PTR:
                    v << a.mc_at_value.ptr_char;
                    break;
                case PV_UINT32:
                    v << a.mc_at_value.val_uint32;
                    break;
                case PV_INT64:
                    v << a.mc_at_value.val_int64;
                    break;
                case PV_UINT32_ARRAY:
                    v << "{";
                    for (pv_uint32_t k = 0; k < a.mc_at_value.ptr_array->element_count; ++k)
                        v << (k ? "," : "") << a.mc_at_value.ptr_array->elements[k].val_uint32;
                    v << "}";
                    break;
                default:
                    v << "type " << a.mc_at_dtype;
            }
            out.push_back(v.str());
        }
        mc_free_response_1(r);
        return out;
    }

    // Stops hubd and the manager and starts hubd again with a new session.
    void restart_both() {
        ASSERT_EQ(mc_end_session_1(s_), 0) << error_text();
        s_ = MC_NO_HANDLE;
        int pid = manager_pid();
        ASSERT_GT(pid, 0) << "the manager runs";
        node_.ctl({"stop", "pvhub"});
        ASSERT_EQ(node_.wait_status("pvhub", "inoperative"), "");
        kill(pid, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (manager_pid() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(manager_pid(), 0) << "the manager ended within 20 s of SIGTERM";
        ASSERT_EQ(node_.start_hubd(), "");
        ASSERT_EQ(mc_start_session_1(nullptr, 0, MC_SESSION_OPTS_NONE, &s_), 0) << error_text();
    }

    Node node_{standalone()};
    mc_sess_hndl_t s_ = MC_NO_HANDLE;
    std::string last_error_;
};

TEST_F(HostNode, HubdStartsTheManagerOnFirstUseAndTheHandleSurvivesRestarts) {
    EXPECT_EQ(manager_pid(), 0) << "not started before the first use";
    std::vector<pv_resource_handle_t> first = enumerate();
    ASSERT_EQ(first.size(), 1u) << "one resource: the host";
    EXPECT_GT(manager_pid(), 0) << "hubd started ZEL.HostRMd";

    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    std::vector<std::string> attrs = query(first[0]);
    const std::vector<std::string> expected = {
        std::string("Name=") + host,
        "Variety=2",
        "NodeList={1}",
        "NumProcessors=" + std::to_string(sysconf(_SC_NPROCESSORS_CONF)),
    };
    ASSERT_EQ(attrs.size(), 5u);
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(attrs[i], expected[i]);
    EXPECT_EQ(attrs[4].rfind("RealMemSize=", 0), 0u) << attrs[4];
    EXPECT_NE(attrs[4], "RealMemSize=0");

    // A selection goes to the manager's table; the class's own attribute.
    std::string mine = std::string("Name == \"") + host + "\"";
    EXPECT_EQ(enumerate(mine.c_str()).size(), 1u) << mine;
    EXPECT_EQ(enumerate("Name == \"no such host\"").size(), 0u);
    const pv_char_t *variety[] = {"Variety"};
    mc_class_query_rsp_t *cq = nullptr;
    mc_sess_hndl_t s = s_;
    ASSERT_EQ(within([&] { return mc_class_query_p_bp_1(s, &cq, kClass, variety, 1); },
                     "the class query"),
              0)
        << last_error_;
    ASSERT_NE(cq, nullptr);
    EXPECT_EQ(cq->mc_error.mc_errnum, 0);
    ASSERT_EQ(cq->mc_attr_count, 1u);
    EXPECT_EQ(cq->mc_attrs[0].mc_at_value.val_uint32, 1u) << "the class table's default";
    mc_free_response_1(cq);

    // A dynamic query: hubd starts monitoring and answers what the manager
    // computed (the shares of the first computation add up to 100).
    const pv_char_t *dyn[] = {"PctTotalTimeIdle", "PctTotalTimeUser", "PctTotalTimeKernel",
                              "PctTotalTimeWait", "UpTime"};
    mc_query_rsp_t *dq = nullptr;
    ASSERT_EQ(within([&] { return mc_query_d_handle_bp_1(s, &dq, first[0], dyn, 5); },
                     "the dynamic query"),
              0)
        << last_error_ << "\n"
        << logs();
    ASSERT_NE(dq, nullptr);
    EXPECT_EQ(dq->mc_error.mc_errnum, 0) << logs();
    ASSERT_EQ(dq->mc_attr_count, 5u) << logs();
    // Matched by name: the answer need not follow the request's order.
    double shares = 0;
    int seen = 0;
    for (pv_uint32_t i = 0; i < dq->mc_attr_count; ++i) {
        const mc_attribute_t &v = dq->mc_attrs[i];
        std::string n = v.mc_at_name != nullptr ? v.mc_at_name : "";
        SCOPED_TRACE(n);
        if (n == "UpTime") {
            EXPECT_EQ(v.mc_at_dtype, PV_INT64);
            EXPECT_GT(v.mc_at_value.val_int64, 0) << "seconds since boot";
        } else {
            EXPECT_EQ(n.rfind("PctTotalTime", 0), 0u);
            EXPECT_EQ(v.mc_at_dtype, PV_FLOAT64);
            shares += v.mc_at_value.val_float64;
        }
        ++seen;
    }
    EXPECT_EQ(seen, 5);
    EXPECT_NEAR(shares, 100.0, 0.01) << "one computation for the four shares";
    mc_free_response_1(dq);

    ASSERT_NO_FATAL_FAILURE(restart_both());
    std::vector<pv_resource_handle_t> again = enumerate();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(cu_rsrcs_are_same_1(&again[0], &first[0])) << "the stored row and handle stay";
    EXPECT_EQ(query(again[0]), attrs);
}

}  // namespace
