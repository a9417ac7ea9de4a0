// The event response manager end to end: a stand-alone node whose class
// database holds the event response class, hubd under the controller
// stand-in, and ZEL.ERrmd started by hubd through the controller from its
// definition file, answering the client library's commands through hubd.
// The manager's three classes go into this node's database: hubd binds
// every class of a manager at once.
#include <gtest/gtest.h>
#include <pv/mc.h>

#include <regex.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ERAuditLog.h"
#include "actions_value.h"
#include "pv/testing/hub_client.h"
#include "pv/testing/run.h"

namespace {

using pv::testing::HubdManagerTest;

constexpr char kClass[] = "ZEL.EventResponse";

class ERThroughHubd : public HubdManagerTest {
  protected:
    ERThroughHubd() : HubdManagerTest(classes({kClass, "ZEL.Condition", "ZEL.Association"})) {}

    pv_resource_handle_t define(const char *name, const char *command) {
        ActionsValue actions("act", command);
        pv_resource_handle_t h{};
        EXPECT_EQ(hub_.define(kClass,
                              {pv::testing::text_attribute("Name", name), actions.attribute()}, &h),
                  "");
        return h;
    }

    // "name command..." of every event response, in order, by one query of
    // the class.
    std::vector<std::string> listed() {
        mc_query_rsp_t *rsp = nullptr;
        pv_uint32_t n = 0;
        const char *names[] = {"Name", "Actions"};
        std::vector<std::string> out;
        if (hub_.within(
                [&] {
                    return mc_query_p_select_bp_1(hub_.session(), &rsp, &n, kClass, nullptr, names,
                                                  2);
                },
                "the query of the event responses") != 0) {
            ADD_FAILURE() << hub_.last_error();
            return out;
        }
        for (pv_uint32_t i = 0; i < n; ++i) {
            EXPECT_EQ(rsp[i].mc_error.mc_errnum, 0) << pv::testing::errnum_text(rsp[i].mc_error);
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
};

TEST_F(ERThroughHubd, TheManagerStartsUnderTheControllerAndAnswersThroughHubd) {
    // hubd starts the manager at its own start, through the controller,
    // before any command of its classes.
    EXPECT_EQ(pv::testing::wait_program("ZEL.ERrmd", true, 60000), "");
    std::vector<pv_resource_handle_t> handles;
    EXPECT_EQ(hub_.enumerate(kClass, &handles), "");
    EXPECT_TRUE(handles.empty()) << "no event response yet";
    pv::testing::RunResult status = node_.ctl({"status", "ZEL.ERRM"});
    EXPECT_NE(status.out.find("active"), std::string::npos) << status.out << status.err;
    EXPECT_GT(pv::testing::program_pid("ZEL.ERrmd"), 0);
}

TEST_F(ERThroughHubd, DefineChangeAndUndefineThroughHubd) {
    pv_resource_handle_t first = define("resp1", "/bin/true");
    pv_resource_handle_t second = define("resp2", "echo two");
    std::vector<pv_resource_handle_t> handles;
    EXPECT_EQ(hub_.enumerate(kClass, &handles), "");
    EXPECT_EQ(handles.size(), 2u);
    EXPECT_EQ(listed(), (std::vector<std::string>{"resp1 /bin/true", "resp2 echo two"}));

    // A second response of the same name is refused by the manager.
    ActionsValue again("act", "/bin/true");
    EXPECT_NE(
        hub_.define(kClass, {pv::testing::text_attribute("Name", "resp1"), again.attribute()}), "");

    // A change of the actions of one response.
    ActionsValue changed("act", "echo changed");
    EXPECT_EQ(hub_.set(first, {changed.attribute()}), "");
    EXPECT_EQ(listed(), (std::vector<std::string>{"resp1 echo changed", "resp2 echo two"}));

    EXPECT_EQ(hub_.undefine(second), "");
    EXPECT_EQ(listed(), (std::vector<std::string>{"resp1 echo changed"}));
    EXPECT_EQ(hub_.enumerate(kClass, &handles), "");
    EXPECT_EQ(handles.size(), 1u);

    // mcshow lists it with its attributes.
    pv::testing::RunResult shown = pv::testing::run({MCSHOW, kClass}, {});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("ZEL.EventResponse: 1 resource\n"), std::string::npos)
        << shown.out << shown.err;
    EXPECT_NE(shown.out.find("resp1"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("echo changed"), std::string::npos) << shown.out;
}

TEST_F(ERThroughHubd, AManagerStartedAgainByTheControllerKeepsItsResponses) {
    define("kept", "echo kept");
    ASSERT_EQ(listed(), (std::vector<std::string>{"kept echo kept"}));
    pv::testing::RunResult stop = node_.ctl({"stop", "ZEL.ERRM"});
    ASSERT_EQ(stop.status, 0) << stop.out << stop.err;
    ASSERT_EQ(pv::testing::wait_program("ZEL.ERrmd", false, 30000), "");
    // hubd starts a manager once in its life: until the controller starts
    // it again, the class is answered at once as not available (or as
    // ended, for a command taken before hubd saw the connection go).
    std::vector<pv_resource_handle_t> handles;
    std::string gone = hub_.enumerate(kClass, &handles);
    EXPECT_TRUE(gone.find("2610-415") != std::string::npos ||
                gone.find("2610-417") != std::string::npos)
        << gone;
    pv::testing::RunResult start = node_.ctl({"start", "ZEL.ERRM"});
    ASSERT_EQ(start.status, 0) << start.out << start.err;
    // Back, it identifies itself to hubd and reads its responses back from
    // its registry tables.
    bool back = false;
    for (int i = 0; i < 400 && !back; ++i) {
        back = hub_.enumerate(kClass, &handles).empty();
        if (!back) usleep(50 * 1000);
    }
    ASSERT_TRUE(back) << "the manager started again did not answer within 20 s";
    EXPECT_EQ(listed(), (std::vector<std::string>{"kept echo kept"}));
}

// The audit log client against the real audit manager through hubd: the
// subsystem "ERRM" and its 35 templates go into a fresh audit log once, and
// a later client finds them there. The node has the audit classes only:
// the event response manager, which hubd starts at its own start, would be
// the first client.
class ERAuditThroughHubd : public HubdManagerTest {
  protected:
    ERAuditThroughHubd() : HubdManagerTest(classes({"ZEL.AuditLog", "ZEL.AuditLogTemplate"})) {}
    std::size_t count(const char *cls, const char *selection = nullptr) {
        std::vector<pv_resource_handle_t> handles;
        EXPECT_EQ(hub_.enumerate(cls, &handles, selection), "");
        return handles.size();
    }
};

TEST_F(ERAuditThroughHubd, TheSubsystemIsDefinedOnceInAFreshLog) {
    EXPECT_EQ(count("ZEL.AuditLog"), 0u) << "a fresh log";
    ERAuditLog first;
    first.setSession(hub_.session());
    int rc = -1;
    ASSERT_EQ(hub_.within([&] { return rc = first.defineAuditSS(), 0; }, "the subsystem's define"),
              0);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(first.subsystemDefined());
    std::vector<pv_resource_handle_t> handles;
    ASSERT_EQ(hub_.enumerate("ZEL.AuditLog", &handles, "Name == \"ERRM\""), "");
    ASSERT_EQ(handles.size(), 1u);
    pv::testing::Attributes attrs;
    ASSERT_EQ(
        hub_.query_p(handles[0], {"Name", "MessageCatalog", "MessageSet", "DescriptionId"}, &attrs),
        "");
    EXPECT_EQ(attrs["MessageCatalog"].text, "ZEL.ERrm.cat");
    EXPECT_EQ(attrs["MessageSet"].number, 1);
    EXPECT_EQ(attrs["DescriptionId"].number, 38);

    // Found in place by a later client: not defined twice.
    ERAuditLog later;
    later.setSession(hub_.session());
    ASSERT_EQ(hub_.within([&] { return rc = later.defineAuditSS(), 0; }, "the second define"), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(count("ZEL.AuditLog"), 1u);
}

TEST_F(ERAuditThroughHubd, TheTemplatesAreDefinedOnceInAFreshLog) {
    ERAuditLog first;
    first.setSession(hub_.session());
    int rc = -1;
    ASSERT_EQ(hub_.within([&] { return rc = first.defineAuditSS() + first.defineAuditTP(), 0; },
                          "the defines"),
              0);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(first.templatesDefined());
    EXPECT_EQ(count("ZEL.AuditLogTemplate", "Subsystem == \"ERRM\""), 35u);
    ERAuditLog later;
    later.setSession(hub_.session());
    ASSERT_EQ(hub_.within([&] { return rc = later.defineAuditTP(), 0; }, "the second define"), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(count("ZEL.AuditLogTemplate"), 35u);
}

// Conditions through hubd: the class is served by the same manager, hubd
// judges a condition's expressions when it is defined, and its refusal
// reaches the client with hubd's own message.
class ConditionThroughHubd : public HubdManagerTest {
  protected:
    ConditionThroughHubd()
        : HubdManagerTest(classes({kClass, "ZEL.Condition", "ZEL.Association", "ZEL.Host"})) {}

    std::string define(const char *name, const char *expr, pv_resource_handle_t *h = nullptr) {
        return define(hub_, name, expr, h);
    }
    static std::string define(pv::testing::HubClient &client, const char *name, const char *expr,
                              pv_resource_handle_t *h = nullptr) {
        return client.define("ZEL.Condition",
                             {pv::testing::text_attribute("Name", name),
                              pv::testing::text_attribute("ResourceClass", "ZEL.Host"),
                              pv::testing::text_attribute("EventExpression", expr)},
                             h);
    }
    std::vector<std::string> names() {
        std::vector<pv_resource_handle_t> handles;
        std::vector<std::string> out;
        EXPECT_EQ(hub_.enumerate("ZEL.Condition", &handles), "");
        for (const pv_resource_handle_t &h : handles) {
            pv::testing::Attributes attrs;
            EXPECT_EQ(hub_.query_p(h, {"Name", "DynamicAttribute", "NodeNames"}, &attrs), "");
            out.push_back(attrs["Name"].text + " " + attrs["DynamicAttribute"].text + " " +
                          attrs["NodeNames"].text);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(ConditionThroughHubd, DefinedRefusedListedAndUndefined) {
    pv_resource_handle_t load{};
    ASSERT_EQ(define("load", "ProcRunQueue > 100", &load), "");
    // hubd refuses the expression: its message comes back in the manager's.
    std::string refused = define("broken", "NoSuchAttribute > 1");
    EXPECT_NE(refused.find("2636-063"), std::string::npos) << refused;
    EXPECT_NE(refused.find("\"NoSuchAttribute\" is not recognized"), std::string::npos)
        << "hubd's message: " << refused;
    // hubd's own line end does not leave the text's closing " ." on a line
    // of its own, nor does its period stand before it.
    EXPECT_EQ(refused.find("\n ."), std::string::npos) << refused;
    EXPECT_EQ(refused.find(". ."), std::string::npos) << refused;
    EXPECT_NE(refused.find("recognized ."), std::string::npos) << refused;
    ASSERT_EQ(define("swap", "ProcSwapQueue > 5"), "");
    EXPECT_EQ(names(), (std::vector<std::string>{"load ProcRunQueue {localnode}",
                                                 "swap ProcSwapQueue {localnode}"}));

    EXPECT_EQ(hub_.undefine(load), "");
    EXPECT_EQ(names(), (std::vector<std::string>{"swap ProcSwapQueue {localnode}"}));
    pv::testing::RunResult shown = pv::testing::run({MCSHOW, "ZEL.Condition"}, {});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("ZEL.Condition: 1 resource\n"), std::string::npos)
        << shown.out << shown.err;
}

// hubd is killed and the controller starts it again at once. The manager's
// own session with hubd, through which hubd judges a definition, is rebuilt
// soon after the new hubd listens, and a define meanwhile waits for it: no
// define from a new client session is answered with the library's message
// about the manager's lost session, and one is soon accepted.
TEST_F(ConditionThroughHubd, AfterHubdIsKilledADefineIsSoonAcceptedAndNeverBlamesTheUser) {
    ASSERT_EQ(define("before", "ProcRunQueue > 100"), "");
    int old = pv::testing::program_pid("hubd");
    ASSERT_GT(old, 0);
    ASSERT_EQ(hub_.end_session(), "");
    ASSERT_EQ(kill(old, SIGKILL), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int again = 0;
    while ((again = pv::testing::program_pid("hubd")) <= 0 || again == old) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "hubd was not started again";
        usleep(10 * 1000);
    }
    ASSERT_EQ(node_.wait_client_socket(20000), "");
    // Accepted within 5 s of the restart; polled with four times that.
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::string> answers;
    bool accepted = false;
    for (int i = 0; !accepted && std::chrono::steady_clock::now() < deadline; ++i) {
        pv::testing::HubClient client(node_, 30);
        std::string started = client.start_session();
        if (!started.empty()) {
            answers.push_back("session: " + started);
        } else {
            std::string name = "after" + std::to_string(i);
            std::string answer = define(client, name.c_str(), "ProcRunQueue > 100");
            accepted = answer.empty();
            if (!accepted) answers.push_back(answer);
            EXPECT_EQ(client.end_session(), "");
        }
        if (!accepted) usleep(200 * 1000);
    }
    EXPECT_TRUE(accepted) << "no define was accepted within 20 s of hubd's restart";
    for (const std::string &a : answers)
        EXPECT_EQ(a.find("2610-605"), std::string::npos) << "the manager's own session: " << a;
    ASSERT_EQ(hub_.start_session(), "");
}

// Events end to end: hubd evaluates the conditions' registrations, the
// manager audits each event and runs the actions of the responses of the
// active associations; the sensor manager's sensor reads a file the test
// writes, so the test decides when its Int32 fires and re-arms.
class EventsThroughHubd : public HubdManagerTest {
  protected:
    EventsThroughHubd()
        : EventsThroughHubd(classes({kClass, "ZEL.Condition", "ZEL.Association", "ZEL.Host",
                                     "ZEL.Sensor", "ZEL.AuditLog", "ZEL.AuditLogTemplate"})) {}
    explicit EventsThroughHubd(pv::testing::NodeConfig config)
        : HubdManagerTest(std::move(config)) {}
    static constexpr char kDir[] = "/var/pv/fixture";
    void install() override {
        std::filesystem::create_directories(kDir);
        std::filesystem::create_directories("/var/pv/lck");
        write_sensor("Int32=1\n");
    }
    static void write_sensor(const std::string &text) {
        std::string file = std::string(kDir) + "/sensor.out", tmp = file + ".new";
        std::ofstream(tmp, std::ios::trunc) << text;
        std::filesystem::rename(tmp, file);
    }
    static std::string read(const std::string &name) {
        std::ifstream in(std::string(kDir) + "/" + name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Polls (every 100 ms, at most timeout_ms) until file holds want; ""
    // when it did, else what was awaited and what the file held.
    static std::string await_file(const std::string &name, const std::string &want,
                                  int timeout_ms) {
        for (int waited = 0; waited <= timeout_ms; waited += 100) {
            if (read(name).find(want) != std::string::npos) return "";
            usleep(100 * 1000);
        }
        return "awaited \"" + want + "\" in " + name + ", which holds: " + read(name);
    }
    static mc_attribute_t handle_attribute(const char *name, pv_resource_handle_t *h) {
        mc_attribute_t a;
        std::memset(&a, 0, sizeof a);
        a.mc_at_name = const_cast<char *>(name);
        a.mc_at_dtype = PV_RSRC_HANDLE_PTR;
        a.mc_at_value.ptr_rsrc_handle = h;
        return a;
    }
    pv_resource_handle_t response(const char *name, const std::string &command) {
        ActionsValue actions("act", command.c_str());
        pv_resource_handle_t h{};
        EXPECT_EQ(hub_.define(kClass,
                              {pv::testing::text_attribute("Name", name), actions.attribute()}, &h),
                  "");
        return h;
    }
    pv_resource_handle_t condition(std::vector<mc_attribute_t> attrs) {
        pv_resource_handle_t h{};
        EXPECT_EQ(hub_.define("ZEL.Condition", attrs, &h), "");
        return h;
    }
    std::string associate(pv_resource_handle_t cond, pv_resource_handle_t resp,
                          pv_resource_handle_t *h = nullptr) {
        return hub_.define("ZEL.Association",
                           {handle_attribute("ConditionHandle", &cond),
                            handle_attribute("EventResponseHandle", &resp),
                            pv::testing::uint32_attribute("ActiveFlag", 1)},
                           h);
    }
};

constexpr char EventsThroughHubd::kDir[];

TEST_F(EventsThroughHubd, AHostEventRunsTheResponseWithTheEventsVariables) {
    pv_resource_handle_t resp = response("dump", std::string("env > ") + kDir + "/env.out");
    pv_resource_handle_t cond =
        condition({pv::testing::text_attribute("Name", "queue"),
                   pv::testing::text_attribute("ResourceClass", "ZEL.Host"),
                   pv::testing::text_attribute("EventExpression", "TotalPgSpSize >= 0"),
                   pv::testing::uint32_attribute("ImmediateEvaluate", 1)});
    ASSERT_EQ(associate(cond, resp), "");
    // True at once: the registration's immediate evaluation is the event.
    ASSERT_EQ(await_file("env.out", "ERRM_ER_NAME=dump", 60000), "");
    std::string env = read("env.out");
    for (const char *want :
         {"ERRM_COND_NAME=queue\n", "ERRM_TYPEID=0\n", "ERRM_RSRC_CLASS_PNAME=ZEL.Host\n",
          "ERRM_ATTR_PNAME=TotalPgSpSize\n", "ERRM_EXPR=TotalPgSpSize >= 0\n",
          "ERRM_NODE_NAME=localnode\n", "ERRM_DATA_TYPE=PV_INT64\n"})
        EXPECT_NE(env.find(want), std::string::npos) << want << " in:\n" << env;
    pv::testing::Attributes occur;
    EXPECT_EQ(hub_.await_d(
                  cond, {"MonitorStatus"},
                  [](const pv::testing::Attributes &a) {
                      return a.count("MonitorStatus") && a.at("MonitorStatus").number == 1;
                  },
                  "MonitorStatus 1", 10000, &occur),
              "");
}

TEST_F(EventsThroughHubd, ASensorsEventAndRearmRunTheirActionsAndAreAudited) {
    pv_resource_handle_t sensor{};
    std::string cat = std::string("cat ") + kDir + "/sensor.out";
    ASSERT_EQ(hub_.define("ZEL.Sensor",
                          {pv::testing::text_attribute("Name", "level"),
                           pv::testing::text_attribute("Command", cat.c_str()),
                           pv::testing::text_attribute("UserName", "root"),
                           pv::testing::uint32_attribute("RefreshInterval", 10)},
                          &sensor),
              "");
    pv_resource_handle_t resp =
        response("note", std::string("echo $ERRM_TYPEID $ERRM_VALUE >> ") + kDir + "/seen.out");
    pv_resource_handle_t cond =
        condition({pv::testing::text_attribute("Name", "high"),
                   pv::testing::text_attribute("ResourceClass", "ZEL.Sensor"),
                   pv::testing::text_attribute("EventExpression", "Int32 > 5"),
                   pv::testing::text_attribute("RearmExpression", "Int32 < 3"),
                   pv::testing::text_attribute("SelectionString", "Name == \"level\"")});
    ASSERT_EQ(associate(cond, resp), "");
    pv::testing::Attributes status;
    ASSERT_EQ(hub_.await_d(
                  cond, {"MonitorStatus"},
                  [](const pv::testing::Attributes &a) {
                      return a.count("MonitorStatus") && a.at("MonitorStatus").number == 1;
                  },
                  "MonitorStatus 1", 30000, &status),
              "");
    // A refresh comes every 10 s: three of them bound each wait.
    write_sensor("Int32=8\n");
    ASSERT_EQ(await_file("seen.out", "0 8\n", 30000), "");
    write_sensor("Int32=2\n");
    ASSERT_EQ(await_file("seen.out", "1 2\n", 30000), "");
    EXPECT_EQ(read("seen.out"), "0 8\n1 2\n");

    // The records of the registration, the events and the commands (before
    // and after each) reach the audit log.
    std::string listed;
    for (int waited = 0; waited <= 20000; waited += 200) {
        pv::testing::RunResult r = pv::testing::run(
            {"/bin/bash", "-c", std::string("exec -a auditlist ") + AUDITLIST + " -n ERRM"},
            {{"LC_ALL", "C"}, {"TZ", "UTC"}});
        listed = "status " + std::to_string(r.status) + "\n" + r.out + r.err;
        if (std::count(listed.begin(), listed.end(), '\n') >= 8 &&
            listed.find("to complete with a return code of 0") != std::string::npos &&
            listed.find("Rearm") != std::string::npos)
            break;
        usleep(200 * 1000);
    }
    for (const char *want : {"Monitoring of condition high is started successfully.",
                             "Event : high occurred at", "Rearm event : high occurred at",
                             "will cause echo", "to complete with a return code of 0."})
        EXPECT_NE(listed.find(want), std::string::npos) << want << " in:\n" << listed;
}

// A pattern that does not compile is refused with regcomp's code and the
// library's text for it, quoted once.
TEST_F(EventsThroughHubd, ABadPatternIsRefusedWithTheLibrarysText) {
    regex_t re;
    int code = regcomp(&re, "(", REG_EXTENDED | REG_NOSUB);
    ASSERT_NE(code, 0);
    char why[128];
    regerror(code, &re, why, sizeof why);
    pv_resource_handle_t h{};
    std::string refused =
        hub_.define("ZEL.Condition",
                    {pv::testing::text_attribute("Name", "pattern"),
                     pv::testing::text_attribute("ResourceClass", "ZEL.Sensor"),
                     pv::testing::text_attribute("EventExpression", "String =~ '('")},
                    &h);
    EXPECT_NE(refused.find("2636-063 HUB Error: 2641-033 The regular expression is not valid, and "
                           "the resulting error code from regcomp() is " +
                           std::to_string(code) + ": " + why + " .\n"),
              std::string::npos)
        << refused;
}

// An expression that cannot be evaluated while the condition is monitored
// (a division by zero) is audited with hubd's error text, which auditlist
// shows with the record.
TEST_F(EventsThroughHubd, AnErrorDuringMonitoringIsAuditedWithItsText) {
    write_sensor("Int32=0\n");
    std::string cat = std::string("cat ") + kDir + "/sensor.out";
    ASSERT_EQ(hub_.define("ZEL.Sensor", {pv::testing::text_attribute("Name", "ratio"),
                                         pv::testing::text_attribute("Command", cat.c_str()),
                                         pv::testing::text_attribute("UserName", "root"),
                                         pv::testing::uint32_attribute("RefreshInterval", 10)}),
              "");
    pv_resource_handle_t resp = response("none", "/bin/true");
    pv_resource_handle_t cond =
        condition({pv::testing::text_attribute("Name", "divides"),
                   pv::testing::text_attribute("ResourceClass", "ZEL.Sensor"),
                   pv::testing::text_attribute("EventExpression", "100 / Int32 > 0"),
                   pv::testing::text_attribute("SelectionString", "Name == \"ratio\""),
                   pv::testing::uint32_attribute("ImmediateEvaluate", 1)});
    ASSERT_EQ(associate(cond, resp), "");
    std::string table, full;
    for (int waited = 0; waited <= 40000; waited += 200) {
        for (std::string *out : {&table, &full}) {
            std::string flags = out == &full ? " -l" : "";
            pv::testing::RunResult r = pv::testing::run(
                {"/bin/bash", "-c",
                 std::string("exec -a auditlist ") + AUDITLIST + flags + " -n ERRM"},
                {{"LC_ALL", "C"}, {"TZ", "UTC"}});
            *out = "status " + std::to_string(r.status) + "\n" + r.out + r.err;
        }
        if (table.find("Error detected during monitoring") != std::string::npos) break;
        usleep(200 * 1000);
    }
    EXPECT_NE(table.find("Error detected during monitoring for divides"), std::string::npos)
        << table;
    EXPECT_NE(table.find("2610-404"), std::string::npos) << table;
    // The long form has it as the record's Error field, on one line.
    EXPECT_NE(full.find("Error Message = 2610-404 Error number 1 was detected while evaluating an "
                        "expression using the Int32 attribute.\n\n"),
              std::string::npos)
        << full;
}

// An active association stored before a restart of the node's daemons
// runs its response after it, with no client command touching the
// manager's classes: hubd starts the manager at its own start, and the
// manager registers the stored association's condition again.
TEST_F(EventsThroughHubd, AnActiveAssociationStoredBeforeARestartRunsAfterIt) {
    pv_resource_handle_t resp = response("count", std::string("echo ran >> ") + kDir + "/runs.out");
    pv_resource_handle_t cond =
        condition({pv::testing::text_attribute("Name", "always"),
                   pv::testing::text_attribute("ResourceClass", "ZEL.Host"),
                   pv::testing::text_attribute("EventExpression", "TotalPgSpSize >= 0"),
                   pv::testing::uint32_attribute("ImmediateEvaluate", 1)});
    ASSERT_EQ(associate(cond, resp), "");
    ASSERT_EQ(await_file("runs.out", "ran\n", 60000), "");

    ASSERT_EQ(hub_.end_session(), "");
    for (const char *subsystem : {"pvhub", "ZEL.ERRM"}) {
        pv::testing::RunResult stop = node_.ctl({"stop", subsystem});
        ASSERT_EQ(stop.status, 0) << subsystem << ": " << stop.out << stop.err;
    }
    ASSERT_EQ(pv::testing::wait_program("ZEL.ERrmd", false, 30000), "");
    ASSERT_EQ(pv::testing::wait_program("hubd", false, 30000), "");
    std::filesystem::remove(std::string(kDir) + "/runs.out");

    ASSERT_EQ(node_.start_hubd(), "");
    ASSERT_EQ(await_file("runs.out", "ran\n", 60000), "")
        << "the stored association's response did not run after the restart";
    ASSERT_EQ(hub_.start_session(), "");
}

// A condition may watch this manager's own class: the registration waits
// for hubd, which waits for this manager to start monitoring the class.
TEST_F(EventsThroughHubd, AConditionOnTheConditionClassIsRegisteredWithoutAHang) {
    pv_resource_handle_t resp = response("none", "/bin/true");
    pv_resource_handle_t watched =
        condition({pv::testing::text_attribute("Name", "watched"),
                   pv::testing::text_attribute("ResourceClass", "ZEL.Host"),
                   pv::testing::text_attribute("EventExpression", "TotalPgSpSize < 0")});
    pv_resource_handle_t self =
        condition({pv::testing::text_attribute("Name", "self"),
                   pv::testing::text_attribute("ResourceClass", "ZEL.Condition"),
                   pv::testing::text_attribute("EventExpression", "MonitorStatus == 2")});
    auto monitored = [&](const pv_resource_handle_t &h, const char *what) {
        pv::testing::Attributes a;
        return hub_.await_d(
            h, {"MonitorStatus"},
            [](const pv::testing::Attributes &v) {
                return v.count("MonitorStatus") && v.at("MonitorStatus").number == 1;
            },
            what, 30000, &a);
    };
    // Defined while the manager runs.
    ASSERT_EQ(associate(self, resp), "");
    ASSERT_EQ(monitored(self, "the condition on its own class monitored"), "");
    ASSERT_EQ(associate(watched, resp), "");
    ASSERT_EQ(monitored(watched, "the second condition monitored"), "");

    // Active at start: registered again by the manager's start, before it
    // serves hubd.
    ASSERT_EQ(node_.ctl({"stop", "ZEL.ERRM"}).status, 0);
    ASSERT_EQ(pv::testing::wait_program("ZEL.ERrmd", false, 30000), "");
    ASSERT_EQ(node_.ctl({"start", "ZEL.ERRM"}).status, 0);
    std::vector<pv_resource_handle_t> handles;
    bool back = false;
    for (int i = 0; i < 400 && !back; ++i) {
        back = hub_.enumerate("ZEL.Condition", &handles).empty();
        if (!back) usleep(50 * 1000);
    }
    ASSERT_TRUE(back) << "the manager started again did not answer within 20 s";
    EXPECT_EQ(handles.size(), 2u);
    EXPECT_EQ(monitored(self, "the condition on its own class monitored after the start"), "");
    EXPECT_EQ(monitored(watched, "the second condition monitored after the start"), "");
}

// Every resource carries a variety that its class's attributes describe:
// a client that honours varieties shows an attribute of a resource only
// when the resource's Variety lies in the attribute's varieties. The check
// runs over the resources of every manager's classes on this node, after
// defining one of each class that starts empty and takes a plain define.
class VarietiesThroughHubd : public EventsThroughHubd {
  protected:
    // Every product class.
    VarietiesThroughHubd() : EventsThroughHubd(classes({})) {}

    // The varieties the class's resource attributes (persistent and
    // dynamic) describe, as ranges; "" or what failed.
    std::string class_varieties(const char *cls, std::vector<mc_variety_t> *out) {
        std::string failed =
            collect<mc_qdef_pattr_rsp_t>(mc_qdef_p_attribute_bp_1, cls, "persistent", out);
        if (failed.empty())
            failed = collect<mc_qdef_dattr_rsp_t>(mc_qdef_d_attribute_bp_1, cls, "dynamic", out);
        return failed;
    }
    template <typename Rsp, typename Query>
    std::string collect(Query query, const char *cls, const char *kind,
                        std::vector<mc_variety_t> *out) {
        Rsp *r = nullptr;
        pv_uint32_t n = 0;
        if (hub_.within(
                [&] {
                    return query(hub_.session(), &r, &n, MC_QDEF_OPTS_NODSCRP, cls, 0, nullptr, 0);
                },
                std::string("the ") + kind + " attribute definitions of " + cls) != 0)
            return hub_.last_error();
        for (pv_uint32_t i = 0; i < n; ++i)
            out->insert(out->end(), r[i].mc_variety_list,
                        r[i].mc_variety_list + r[i].mc_variety_count);
        mc_free_response_1(r);
        return "";
    }
};

TEST_F(VarietiesThroughHubd, EveryResourceHasAVarietyItsClassDescribes) {
    pv_resource_handle_t resp = response("v", "/bin/true");
    pv_resource_handle_t cond =
        condition({pv::testing::text_attribute("Name", "v"),
                   pv::testing::text_attribute("ResourceClass", "ZEL.Host"),
                   pv::testing::text_attribute("EventExpression", "TotalPgSpSize < 0")});
    ASSERT_EQ(associate(cond, resp), "");
    std::string cat = std::string("cat ") + kDir + "/sensor.out";
    ASSERT_EQ(hub_.define("ZEL.Sensor", {pv::testing::text_attribute("Name", "v"),
                                         pv::testing::text_attribute("Command", cat.c_str()),
                                         pv::testing::text_attribute("UserName", "root"),
                                         pv::testing::uint32_attribute("RefreshInterval", 10)}),
              "");
    ERAuditLog audit;
    audit.setSession(hub_.session());
    int rc = -1;
    ASSERT_EQ(hub_.within([&] { return rc = audit.defineAuditSS() + audit.defineAuditTP(), 0; },
                          "the audit subsystem and templates"),
              0);
    ASSERT_EQ(rc, 0);

    // The classes with resources; those this test gave one must have them.
    const std::vector<std::string> given = {
        kClass,       "ZEL.Condition", "ZEL.Association",     "ZEL.Host",
        "ZEL.Sensor", "ZEL.AuditLog",  "ZEL.AuditLogTemplate"};
    std::vector<std::string> all = given;
    for (const char *other :
         {"ZEL.Program", "ZEL.FileSystem", "ZEL.ServiceEvent", "ZEL.ManagedNode", "ZEL.NodeGroup",
          "ZEL.NodeAuthenticate", "ZEL.PreManagedNode"})
        all.push_back(other);
    std::size_t checked = 0;
    for (const std::string &name : all) {
        const char *cls = name.c_str();
        SCOPED_TRACE(cls);
        std::vector<mc_variety_t> varieties;
        ASSERT_EQ(class_varieties(cls, &varieties), "");
        std::vector<pv_resource_handle_t> handles;
        ASSERT_EQ(hub_.enumerate(cls, &handles), "");
        if (std::find(given.begin(), given.end(), name) != given.end()) {
            EXPECT_FALSE(handles.empty());
        }
        for (const pv_resource_handle_t &h : handles) {
            pv::testing::Attributes a;
            ASSERT_EQ(hub_.query_p(h, {"Variety"}, &a), "");
            auto v = static_cast<pv_uint32_t>(a["Variety"].number);
            bool described = false;
            for (const mc_variety_t &r : varieties)
                described = described || (v >= r.mc_first_variety && v <= r.mc_last_variety);
            EXPECT_TRUE(described) << "a resource of variety " << v;
            ++checked;
        }
    }
    EXPECT_GE(checked, 7u);
}

}  // namespace
