// The program and network device classes end to end on a stand-alone node:
// hubd starts ZEL.HostRMd for a definition of ZEL.Program; the program's
// Processes follows a "sleep" the test starts and kills; the device classes
// hold the interfaces of the sandbox's network namespace. An event
// registration on Processes gives the addition and the removal of a
// "sleep"; a registration by selection on its program name makes the
// manager define the implicit program.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <pv/testing/hub_client.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using pv::testing::Attributes;
using pv::testing::text_attribute;

class HostClassesThroughHubd : public pv::testing::HubdManagerTest {
  protected:
    HostClassesThroughHubd()
        : HubdManagerTest(classes({"ZEL.Host", "ZEL.Program", "ZEL.EthernetDevice",
                                   "ZEL.TokenRingDevice", "ZEL.FDDIDevice", "ZEL.ATMDevice"})) {}
    void install() override {
        fs::create_directories("/var/pv/lck");  // the node's id generator lock
        ASSERT_EQ(std::system("ip link add eth7 type veth peer name tr0"), 0);
    }
    void TearDown() override {
        if (sleeper_ > 0) {
            kill(sleeper_, SIGKILL);
            waitpid(sleeper_, nullptr, 0);
        }
        HubdManagerTest::TearDown();
    }
    // Starts "sleep 300" and waits until it runs.
    void start_sleeper() {
        sleeper_ = fork();
        ASSERT_GE(sleeper_, 0);
        if (sleeper_ == 0) {
            execlp("sleep", "sleep", "300", static_cast<char *>(nullptr));
            _exit(127);
        }
        ASSERT_EQ(pv::testing::wait_program("sleep", true, 10000), "");
    }
    // Kills and reaps the sleeper; its pid.
    pid_t kill_sleeper() {
        pid_t pid = sleeper_;
        kill(sleeper_, SIGKILL);
        EXPECT_EQ(waitpid(sleeper_, nullptr, 0), sleeper_);
        sleeper_ = 0;
        return pid;
    }
    // A client's program "sleepers" of the command name "sleep".
    std::string define_sleepers(pv_resource_handle_t *program) {
        return hub_.define(
            "ZEL.Program",
            {text_attribute("Name", "sleepers"), text_attribute("ProgramName", "sleep")}, program);
    }
    std::string processes(const pv_resource_handle_t &h) {
        Attributes a;
        std::string rc = hub_.query_d(h, {"Processes"}, &a);
        if (!rc.empty()) return rc;
        return a.count("Processes") != 0 ? a["Processes"].text : "no Processes";
    }
    pid_t sleeper_ = 0;
};

TEST_F(HostClassesThroughHubd, AProgramFollowsItsProcessesAndTheDevicesTheInterfaces) {
    ASSERT_NO_FATAL_FAILURE(start_sleeper());

    pv_resource_handle_t program;
    ASSERT_EQ(define_sleepers(&program), "");
    Attributes p;
    ASSERT_EQ(hub_.query_p(program, {"Name", "ProgramName", "Origin", "NodeList"}, &p), "");
    EXPECT_EQ(p["ProgramName"].text, "sleep");
    EXPECT_EQ(p["Origin"].text, "1") << "defined by a client";
    EXPECT_EQ(p["NodeList"].text, "{1}");
    EXPECT_EQ(processes(program), "{1, 0, {" + std::to_string(sleeper_) + "}, {}}");

    kill_sleeper();
    EXPECT_EQ(processes(program), "{0, 0, {}, {}}");

    for (const auto &[cls, name] : std::vector<std::pair<std::string, std::string>>{
             {"ZEL.EthernetDevice", "eth7"}, {"ZEL.TokenRingDevice", "tr0"}}) {
        SCOPED_TRACE(cls);
        std::vector<pv_resource_handle_t> devices;
        ASSERT_EQ(hub_.enumerate(cls, &devices), "");
        // Beside the test's own interface the node has the adapter (a pair
        // of links) whose address its failure identifiers carry.
        std::set<std::string> names;
        for (const pv_resource_handle_t &h : devices) {
            Attributes d;
            ASSERT_EQ(hub_.query_p(h, {"Name"}, &d), "");
            names.insert(d["Name"].text);
        }
        std::set<std::string> want = {name};
        if (cls == "ZEL.EthernetDevice") want = {name, "eth0", "eth0peer"};
        EXPECT_EQ(names, want);
    }
    std::vector<pv_resource_handle_t> none;
    ASSERT_EQ(hub_.enumerate("ZEL.ATMDevice", &none), "");
    EXPECT_TRUE(none.empty());

    ASSERT_EQ(hub_.undefine(program), "");
    std::vector<pv_resource_handle_t> left;
    ASSERT_EQ(hub_.enumerate("ZEL.Program", &left), "");
    EXPECT_TRUE(left.empty());
}

// One event of a Processes registration, copied in the callback.
struct ProcessesEvent {
    pv_int32_t error = 0;
    pv_uint32_t flags = 0;
    pv_resource_handle_t handle{};
    std::string value;  // "{CurPidCount, PrevPidCount, {CurrentList}, {ChangeList}}"
};

std::string pid_list(const pv_array_t *a) {
    std::string out = "{";
    for (pv_uint32_t i = 0; a != nullptr && i < a->element_count; ++i)
        out += (i == 0 ? "" : ", ") + std::to_string(a->elements[i].val_int64);
    return out + "}";
}

class ProgramEventsThroughHubd : public HostClassesThroughHubd {
  protected:
    static void on_event(mc_sess_hndl_t, mc_event_t *e, void *token) {
        auto *self = static_cast<ProgramEventsThroughHubd *>(token);
        ProcessesEvent seen;
        seen.error = e->mc_error.mc_errnum;
        seen.flags = e->mc_event_flags;
        seen.handle = e->mc_rsrc_hndl;
        seen.value = "no Processes";
        for (pv_uint32_t i = 0; i < e->mc_attr_count; ++i) {
            const mc_attribute_t &a = e->mc_attrs[i];
            if (a.mc_at_name == nullptr || std::string(a.mc_at_name) != "Processes") continue;
            const pv_structured_data_t *sd =
                a.mc_at_dtype == PV_SD_PTR ? a.mc_at_value.ptr_sd : nullptr;
            if (sd == nullptr || sd->element_count != 4) {
                seen.value = "Processes of type " + std::to_string(a.mc_at_dtype);
                break;
            }
            seen.value = "{" + std::to_string(sd->elements[0].value.val_int32) + ", " +
                         std::to_string(sd->elements[1].value.val_int32) + ", " +
                         pid_list(sd->elements[2].value.ptr_array) + ", " +
                         pid_list(sd->elements[3].value.ptr_array) + "}";
        }
        mc_free_response_1(e);
        std::lock_guard<std::mutex> lock(self->m_);
        self->events_.push_back(seen);
    }

    // Delivers the session's events until n have come, at most timeout_ms;
    // "" when they did, else what was awaited and what came.
    std::string dispatch_until(size_t n, int timeout_ms, const std::string &what) {
        pv_int32_t fd = -1;
        if (mc_get_descriptor_1(hub_.session(), &fd) != 0) return "the session's descriptor";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline && count() < n) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) == 1) mc_dispatch_1(hub_.session(), MC_DISPATCH_OPTS_WAIT);
        }
        mc_free_descriptor_1(hub_.session(), fd);
        if (count() >= n) return "";
        std::string came;
        std::lock_guard<std::mutex> lock(m_);
        for (const ProcessesEvent &e : events_) came += " " + e.value;
        return what + " (event " + std::to_string(n) + ") within " + std::to_string(timeout_ms) +
               " ms; came:" + came;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(m_);
        return events_.size();
    }
    ProcessesEvent event(size_t i) {
        std::lock_guard<std::mutex> lock(m_);
        return events_.at(i);
    }
    std::string unregister(mc_registration_id_t id) {
        mc_unreg_rsp_t *u = nullptr;
        if (hub_.within([&] { return mc_unreg_event_bp_1(hub_.session(), &u, id); },
                        "the unregistration") != 0)
            return "unregistration: " + hub_.last_error();
        std::string rc = u->mc_error.mc_errnum == 0 ? "" : pv::testing::errnum_text(u->mc_error);
        mc_free_response_1(u);
        return rc;
    }
    // Answers the registration's mc_reg_rsp_t: "" and its id, else the error;
    // rsp by reference, read once the call (an argument beside it) is done.
    std::string registered(int rc, mc_reg_rsp_t *const &rsp, mc_registration_id_t *id) {
        if (rc != 0) return "registration: " + hub_.last_error();
        std::string out =
            rsp->mc_error.mc_errnum == 0 ? "" : pv::testing::errnum_text(rsp->mc_error);
        *id = rsp->mc_registration_id;
        mc_free_response_1(rsp);
        return out;
    }

    // The scan and the death check run every 10 s: twice that and some.
    static constexpr int kEventMs = 30000;
    static constexpr const char *kChanged = "Processes.CurPidCount != Processes.PrevPidCount";

    std::mutex m_;
    std::vector<ProcessesEvent> events_;
};

TEST_F(ProgramEventsThroughHubd, ARegistrationOnProcessesSeesASleepStartedAndKilled) {
    pv_resource_handle_t program;
    ASSERT_EQ(define_sleepers(&program), "");
    // A persistent attribute to return (hubd keeps no cached values yet and
    // flags it missing); the events carry Processes in any case.
    const pv_char_t *names[] = {"ProgramName"};
    mc_reg_rsp_t *rsp = nullptr;
    mc_registration_id_t id = 0;
    ASSERT_EQ(registered(hub_.within(
                             [&] {
                                 return mc_reg_event_handle_bp_1(
                                     hub_.session(), &rsp, MC_REG_OPTS_NONE, program, names, 1,
                                     kChanged, nullptr, on_event, this);
                             },
                             "the registration on Processes"),
                         rsp, &id),
              "");
    // Monitoring has begun once the manager answered a query after it: the
    // sleeper is then an addition, not the initial population.
    EXPECT_EQ(processes(program), "{0, 0, {}, {}}");

    ASSERT_NO_FATAL_FAILURE(start_sleeper());
    const std::string pid = std::to_string(sleeper_);
    ASSERT_EQ(dispatch_until(1, kEventMs, "the addition of " + pid), "");
    ProcessesEvent added = event(0);
    EXPECT_EQ(added.error, 0);
    EXPECT_TRUE(cu_rsrcs_are_same_1(&added.handle, &program));
    EXPECT_EQ(added.value, "{1, 0, {" + pid + "}, {" + pid + "}}");

    kill_sleeper();
    ASSERT_EQ(dispatch_until(2, kEventMs, "the removal of " + pid), "");
    ProcessesEvent removed = event(1);
    EXPECT_EQ(removed.error, 0);
    EXPECT_EQ(removed.flags & MC_EVENT_RE_ARM, 0u);
    EXPECT_EQ(removed.value, "{0, 1, {}, {" + pid + "}}");

    ASSERT_EQ(unregister(id), "");
    ASSERT_EQ(hub_.undefine(program), "");
    EXPECT_EQ(count(), 2u) << "no event after the removal";
}

TEST_F(ProgramEventsThroughHubd, AMatchSetOnTheProgramNameDefinesTheImplicitProgram) {
    std::vector<pv_resource_handle_t> before;
    ASSERT_EQ(hub_.enumerate("ZEL.Program", &before), "");
    ASSERT_TRUE(before.empty());

    // A persistent attribute to return (hubd keeps no cached values yet and
    // flags it missing); the events carry Processes in any case.
    const pv_char_t *names[] = {"ProgramName"};
    mc_reg_rsp_t *rsp = nullptr;
    mc_registration_id_t id = 0;
    ASSERT_EQ(registered(hub_.within(
                             [&] {
                                 return mc_reg_event_select_bp_1(
                                     hub_.session(), &rsp, MC_REG_OPTS_NONE, "ZEL.Program",
                                     "ProgramName == \"sleep\"", names, 1, kChanged, nullptr,
                                     on_event, this);
                             },
                             "the registration by selection"),
                         rsp, &id),
              "");
    std::vector<pv_resource_handle_t> implicit;
    ASSERT_EQ(hub_.enumerate("ZEL.Program", &implicit), "");
    ASSERT_EQ(implicit.size(), 1u) << "the match set defined one program";
    Attributes p;
    ASSERT_EQ(hub_.query_p(implicit[0], {"Name", "ProgramName", "Filter", "Origin"}, &p), "");
    EXPECT_EQ(p["Name"].text, "ProgramName == 'sleep'");
    EXPECT_EQ(p["ProgramName"].text, "sleep");
    EXPECT_EQ(p["Filter"].text, "");
    EXPECT_EQ(p["Origin"].text, "0") << "defined by the manager";
    EXPECT_NE(hub_.undefine(implicit[0]), "") << "a client cannot undefine an implicit program";

    ASSERT_NO_FATAL_FAILURE(start_sleeper());
    const std::string pid = std::to_string(sleeper_);
    ASSERT_EQ(dispatch_until(1, kEventMs, "the addition of " + pid + " to the implicit program"),
              "");
    ProcessesEvent added = event(0);
    EXPECT_EQ(added.error, 0);
    EXPECT_TRUE(cu_rsrcs_are_same_1(&added.handle, &implicit[0]));
    EXPECT_EQ(added.value, "{1, 0, {" + pid + "}, {" + pid + "}}");

    // The last match set's stop undefines the implicit program.
    ASSERT_EQ(unregister(id), "");
    std::vector<pv_resource_handle_t> left = implicit;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(hub_.enumerate("ZEL.Program", &left), "");
        if (!left.empty()) {
            const timespec step{0, 100 * 1000 * 1000};
            nanosleep(&step, nullptr);
        }
    }
    EXPECT_TRUE(left.empty()) << "the implicit program was not undefined within 20 s";
}

}  // namespace
