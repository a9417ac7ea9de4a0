// ZEL.SensorRMd end to end: a stand-alone node with the sensor class, hubd
// under the controller stand-in starting the manager on the first command,
// and a client on libpv_mc defining a sensor that reads a file, querying its
// values as its command refreshes them, and undefining it; and an event
// registration on the sensor's Int32, fired and re-armed as the file
// changes.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pv/testing/hub_client.h"

namespace {

namespace fs = std::filesystem;
using pv::testing::Attributes;
using pv::testing::errnum_text;
using pv::testing::HubdManagerTest;
using pv::testing::text_attribute;
using pv::testing::uint32_attribute;

constexpr char kClass[] = "ZEL.Sensor";
constexpr char kOutput[] = "/var/pv/fixture/sensor.out";
// The shortest interval a sensor takes; a refresh is awaited at most three
// of them.
constexpr int kRefreshSeconds = 10;

void write_output(const std::string &text) {
    fs::create_directories(fs::path(kOutput).parent_path());
    // Renamed into place: the command never reads half a file.
    std::string tmp = std::string(kOutput) + ".new";
    std::ofstream(tmp, std::ios::trunc) << text;
    fs::rename(tmp, kOutput);
}

class SensorThroughHubd : public HubdManagerTest {
  protected:
    SensorThroughHubd() : HubdManagerTest(classes({kClass})) {}
    void install() override { write_output("Int32=7 String='first'\n"); }

    static std::string file_command() { return std::string("cat ") + kOutput; }
    // A sensor named name whose command reads the output file as root.
    std::string define_file_sensor(const char *name, pv_resource_handle_t *h) {
        std::string command = file_command();
        return hub_.define(
            kClass,
            {text_attribute("Name", name), text_attribute("Command", command.c_str()),
             text_attribute("UserName", "root"),
             uint32_attribute("RefreshInterval", kRefreshSeconds)},
            h);
    }

    // The sensor's dynamic values once Int32 shows want.
    std::string await_int32(const pv_resource_handle_t &h, int want, Attributes *values) {
        return hub_.await_d(
            h, {"Int32", "String", "ExitValue"},
            [want](const Attributes &a) {
                return a.count("Int32") && a.at("Int32").number == want;
            },
            "Int32 " + std::to_string(want), 3 * kRefreshSeconds * 1000, values);
    }
};

// The events of one registration, as the session delivers them.
struct Events {
    std::mutex m;
    std::vector<pv_int32_t> values;
    std::vector<pv_uint32_t> flags;
    std::vector<pv_int32_t> errors;

    size_t size() {
        std::lock_guard<std::mutex> lock(m);
        return values.size();
    }
};

void on_event(mc_sess_hndl_t, mc_event_t *e, void *token) {
    auto *seen = static_cast<Events *>(token);
    {
        std::lock_guard<std::mutex> lock(seen->m);
        seen->errors.push_back(e->mc_error.mc_errnum);
        seen->flags.push_back(e->mc_event_flags);
        pv_int32_t v = -1;
        for (pv_uint32_t i = 0; i < e->mc_attr_count; ++i)
            if (e->mc_attrs[i].mc_at_name != nullptr &&
                std::string(e->mc_attrs[i].mc_at_name) == "Int32")
                v = e->mc_attrs[i].mc_at_value.val_int32;
        seen->values.push_back(v);
    }
    mc_free_response_1(e);
}

class SensorEventsThroughHubd : public SensorThroughHubd {
  protected:
    void install() override { write_output("Int32=1\n"); }

    // Registers expr (and rearm) on the sensor; its events carry the value
    // of the expression's attribute. "" on success.
    std::string reg(const pv_resource_handle_t &h, mc_reg_opts_t options, const char *expr,
                    const char *rearm, Events *seen, mc_registration_id_t *id) {
        mc_reg_rsp_t *rsp = nullptr;
        if (hub_.within(
                [&] {
                    return mc_reg_event_handle_bp_1(hub_.session(), &rsp, options, h, nullptr, 0,
                                                    expr, rearm, on_event, seen);
                },
                std::string("the registration of ") + expr) != 0)
            return std::string("registration of ") + expr + ": " + hub_.last_error();
        if (rsp == nullptr) return std::string("no answer to the registration of ") + expr;
        std::string why =
            rsp->mc_error.mc_errnum == 0 ? "" : expr + (": " + errnum_text(rsp->mc_error));
        *id = rsp->mc_registration_id;
        mc_free_response_1(rsp);
        return why;
    }

    // Delivers the session's events until seen holds n, within three
    // refresh intervals of the sensor.
    std::string dispatch_until(Events &seen, size_t n, const std::string &what) {
        pv_int32_t fd = -1;
        if (mc_get_descriptor_1(hub_.session(), &fd) != 0) return "the session's descriptor";
        for (int i = 0; i < 3 * kRefreshSeconds * 100 && seen.size() < n; ++i) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10) == 1) mc_dispatch_1(hub_.session(), MC_DISPATCH_OPTS_WAIT);
        }
        mc_free_descriptor_1(hub_.session(), fd);
        return seen.size() >= n ? "" : what + " (" + std::to_string(seen.size()) + " events)";
    }

    std::string unreg(mc_registration_id_t id) {
        mc_unreg_rsp_t *u = nullptr;
        if (hub_.within([&] { return mc_unreg_event_bp_1(hub_.session(), &u, id); },
                        "the unregistration") != 0)
            return "unregistration: " + hub_.last_error();
        if (u == nullptr) return "no answer to the unregistration";
        std::string why = u->mc_error.mc_errnum == 0 ? "" : errnum_text(u->mc_error);
        mc_free_response_1(u);
        return why;
    }
};

TEST_F(SensorThroughHubd, DefinedQueriedAfterARefreshAndUndefined) {
    std::string command = file_command();
    pv_resource_handle_t h{};
    ASSERT_EQ(define_file_sensor("file-value", &h), "");
    EXPECT_EQ(cu_get_resource_class_id_1(&h), 8) << "ZEL.Sensor's id";
    // The definition checks are the manager's, answered through hubd.
    std::string refused = hub_.define(
        kClass, {text_attribute("Name", "file-value"), text_attribute("Command", "true"),
                 uint32_attribute("RefreshInterval", 10)});
    EXPECT_NE(refused.find("2633-012"), std::string::npos) << refused;
    refused =
        hub_.define(kClass, {text_attribute("Name", "short"), text_attribute("Command", "true"),
                             uint32_attribute("RefreshInterval", 9)});
    EXPECT_NE(refused.find("2633-015"), std::string::npos) << refused;

    std::vector<pv_resource_handle_t> found;
    ASSERT_EQ(hub_.enumerate(kClass, &found, "Name == \"file-value\""), "");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(cu_rsrcs_are_same_1(&found[0], &h));
    Attributes pers;
    ASSERT_EQ(hub_.query_p(h, {"Name", "Command", "RefreshInterval", "NodeList"}, &pers), "");
    EXPECT_EQ(pers["Command"].text, command);
    EXPECT_EQ(pers["RefreshInterval"].number, kRefreshSeconds);
    EXPECT_EQ(pers["NodeList"].text, "{1}");

    // The first query runs the command; a changed file shows after a
    // refresh of the monitored values.
    Attributes values;
    ASSERT_EQ(await_int32(h, 7, &values), "");
    EXPECT_EQ(values["Int32"].type, PV_INT32);
    EXPECT_EQ(values["String"].text, "first");
    EXPECT_EQ(values["ExitValue"].number, 0);
    write_output("Int32=12 String='second'\n");
    ASSERT_EQ(await_int32(h, 12, &values), "");
    EXPECT_EQ(values["String"].text, "second");

    // A name is the one attribute that can change.
    EXPECT_EQ(hub_.set(h, {text_attribute("Name", "renamed")}), "");
    ASSERT_EQ(hub_.query_p(h, {"Name"}, &pers), "");
    EXPECT_EQ(pers["Name"].text, "renamed");
    refused = hub_.set(h, {text_attribute("Command", "true")});
    EXPECT_NE(refused.find("2633-003"), std::string::npos) << refused;

    ASSERT_EQ(hub_.undefine(h), "");
    ASSERT_EQ(hub_.enumerate(kClass, &found), "");
    EXPECT_TRUE(found.empty());
    refused = hub_.undefine(h);
    EXPECT_FALSE(refused.empty()) << "a second undefinition of the same sensor";
}

// A sensor defined without UserName runs as "guest", which this node
// lacks: the define succeeds, and ExitValue shows the failure (the runner's
// status for an identity it cannot take) instead of a good 0.
TEST_F(SensorThroughHubd, ASensorWhoseUserIsMissingShowsItsExitValue) {
    std::string command = file_command();
    pv_resource_handle_t h{};
    ASSERT_EQ(
        hub_.define(kClass,
                    {text_attribute("Name", "nouser"), text_attribute("Command", command.c_str()),
                     uint32_attribute("RefreshInterval", kRefreshSeconds)},
                    &h),
        "");
    Attributes values;
    EXPECT_EQ(hub_.await_d(
                  h, {"ExitValue"},
                  [](const Attributes &a) {
                      return a.count("ExitValue") && a.at("ExitValue").number == 253;
                  },
                  "ExitValue 253", 3 * kRefreshSeconds * 1000, &values),
              "");
}

// The file goes 1, 8, 6, 2, 9. 8 fires; 6 is still above 5 and the event
// is not re-armed, so it gives nothing; 2 re-arms (a re-arm event, as
// asked); 9 fires again. A second registration on 6 shows when hubd has
// seen that value, so the file is not rewritten before a refresh read it.
TEST_F(SensorEventsThroughHubd, AnEventOnInt32AndItsRearmFollowTheFile) {
    pv_resource_handle_t h{};
    ASSERT_EQ(define_file_sensor("file-event", &h), "");
    Events main, watch;
    mc_registration_id_t id = 0, watch_id = 0;
    ASSERT_EQ(reg(h, MC_REG_OPTS_REARM_EVENT, "Int32 > 5", "Int32 < 3", &main, &id), "");
    ASSERT_EQ(reg(h, MC_REG_OPTS_NONE, "Int32 == 6", nullptr, &watch, &watch_id), "");

    write_output("Int32=8\n");
    ASSERT_EQ(dispatch_until(main, 1, "the event on 8"), "");
    write_output("Int32=6\n");
    ASSERT_EQ(dispatch_until(watch, 1, "the watching event on 6"), "");
    write_output("Int32=2\n");
    ASSERT_EQ(dispatch_until(main, 2, "the re-arm event on 2"), "");
    write_output("Int32=9\n");
    ASSERT_EQ(dispatch_until(main, 3, "the event on 9 after the re-arm"), "");
    {
        std::lock_guard<std::mutex> lock(main.m);
        EXPECT_EQ(main.values, (std::vector<pv_int32_t>{8, 2, 9}));
        EXPECT_EQ(main.errors, (std::vector<pv_int32_t>{0, 0, 0}));
        ASSERT_EQ(main.flags.size(), 3u);
        EXPECT_EQ(main.flags[0] & MC_EVENT_RE_ARM, 0u) << "8 fires the event";
        EXPECT_NE(main.flags[1] & MC_EVENT_RE_ARM, 0u) << "2 re-arms it";
        EXPECT_EQ(main.flags[2] & MC_EVENT_RE_ARM, 0u) << "9 fires it again";
    }
    {
        std::lock_guard<std::mutex> lock(watch.m);
        ASSERT_FALSE(watch.values.empty());
        EXPECT_EQ(watch.values[0], 6);
    }
    EXPECT_EQ(unreg(id), "");
    EXPECT_EQ(unreg(watch_id), "");
    ASSERT_EQ(hub_.undefine(h), "");
}

// The controller starts a crashed manager again; hubd connects it when it
// identifies itself and asks it to monitor again what its registrations
// need, so queries and events go on.
TEST_F(SensorEventsThroughHubd, AfterTheManagerIsKilledQueriesAndEventsAreAnswered) {
    pv_resource_handle_t h{};
    ASSERT_EQ(define_file_sensor("survivor", &h), "");
    Events seen;
    mc_registration_id_t id = 0;
    ASSERT_EQ(reg(h, MC_REG_OPTS_NONE, "Int32 > 5", nullptr, &seen, &id), "");

    int old = pv::testing::program_pid("ZEL.SensorRMd");
    ASSERT_GT(old, 0);
    ASSERT_EQ(kill(old, SIGKILL), 0);
    int again = 0;
    for (int i = 0; i < 600 && (again <= 0 || again == old); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        again = pv::testing::program_pid("ZEL.SensorRMd");
    }
    ASSERT_TRUE(again > 0 && again != old)
        << "the controller did not start the manager again within 30 s:\n"
        << pv::testing::Node::subsystem_log("ZEL.SensorRM");

    write_output("Int32=3\n");
    Attributes values;
    ASSERT_EQ(await_int32(h, 3, &values), "") << "a query after the restart";
    // The loss and the return come as events of their own (stale, then a
    // refresh): the event on 8 is awaited among whatever comes.
    size_t before = seen.size();
    write_output("Int32=8\n");
    auto fired = [&] {
        std::lock_guard<std::mutex> lock(seen.m);
        for (size_t i = before; i < seen.values.size(); ++i)
            if (seen.values[i] == 8 && seen.errors[i] == 0) return true;
        return false;
    };
    for (size_t n = before + 1; n < before + 10 && !fired(); ++n)
        if (!dispatch_until(seen, n, "an event after the restart").empty()) break;
    EXPECT_TRUE(fired()) << "no event on 8 after the restart";
    EXPECT_EQ(unreg(id), "");
}

}  // namespace
