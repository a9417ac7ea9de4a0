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
        // The daemons' sanitizer reports, which the controller's log does not
        // keep, go where TearDown shows them.
        setenv("ASAN_OPTIONS", "log_path=/var/pv/fixture/san", 1);
        setenv("UBSAN_OPTIONS", "log_path=/var/pv/fixture/san:print_stacktrace=1", 1);
        node_.start_master();
        ASSERT_NO_FATAL_FAILURE(startSession());
    }
    void TearDown() override {
        endSession();
        if (!HasFailure()) return;
        std::fprintf(stderr, "%s\n", Node::subsystem_log("ZEL.AuditRM").c_str());
        // What the manager wrote before it ended.
        std::error_code ec;
        for (auto &e : fs::recursive_directory_iterator("/var/pv", ec)) {
            std::string p = e.path().string();
            if (p.find("/fixture/san") != std::string::npos) {
                pv::testing::RunResult t = pv::testing::run({"/usr/bin/head", "-c", "6000", p});
                std::fprintf(stderr, "== %s\n%s\n", p.c_str(), t.out.c_str());
            }
            if (!e.is_regular_file() || p.find("AuditRM") == std::string::npos ||
                p.find("/log/") == std::string::npos || p.find("trace") != std::string::npos)
                continue;
            pv::testing::RunResult t = pv::testing::run({"/usr/bin/tail", "-c", "4000", p});
            std::fprintf(stderr, "== %s\n%s\n", p.c_str(), t.out.c_str());
        }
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

    // Stops hubd and then the manager under the controller, and starts
    // hubd again with a new session (it starts the manager on first use).
    void restartBoth() {
        endSession();
        node_.ctl({"stop", "pvhub"});
        ASSERT_EQ(node_.wait_status("pvhub", "inoperative"), "");
        node_.ctl({"stop", "ZEL.AuditRM"});
        ASSERT_EQ(node_.wait_status("ZEL.AuditRM", "inoperative"), "");
        ASSERT_NO_FATAL_FAILURE(startSession());
    }

    pv_resource_handle_t subsystemHandle(const char *name) {
        mc_enumerate_rsp_t *rsp = nullptr;
        pv_uint32_t n = 0;
        pv_resource_handle_t h{};
        std::string select = std::string("Name == \"") + name + "\"";
        if (within(
                [&] {
                    return mc_enumerate_resources_bp_1(s_, &rsp, &n, "ZEL.AuditLog",
                                                       select.c_str());
                },
                "the subsystem's handle") != 0)
            return h;
        if (n == 1 && rsp[0].mc_rsrc_handle_count == 1) h = rsp[0].mc_rsrc_handles[0];
        mc_free_response_1(rsp);
        return h;
    }

    // "ok" or the errors of the answers to a resource action.
    std::string action(pv_resource_handle_t h, const char *name, pv_structured_data_t *in) {
        mc_action_rsp_t *rsp = nullptr;
        pv_uint32_t n = 0;
        if (within([&] { return mc_invoke_action_bp_1(s_, &rsp, &n, h, name, in); },
                   std::string("the action ") + name) != 0)
            return "no answer";
        std::string out = "ok";
        for (pv_uint32_t i = 0; i < n; ++i)
            if (rsp[i].mc_error.mc_errnum != 0)
                out = rsp[i].mc_error.mc_error_msg ? rsp[i].mc_error.mc_error_msg : "error";
        mc_free_response_1(rsp);
        return out;
    }

    // Runs the built command under its name in this node.
    pv::testing::RunResult command(const char *name, std::vector<std::string> args) {
        fs::create_directories("/var/pv/fixture/bin");
        std::string link = std::string("/var/pv/fixture/bin/") + name;
        fs::remove(link);
        fs::create_symlink(AUDITLIST, link);
        // argv[0] is the bare name: the command chooses by it.
        std::vector<std::string> argv{
            "/bin/bash", "-c", "exec -a " + std::string(name) + " " + link + " \"$@\"", name};
        for (auto &a : args) argv.push_back(a);
        return pv::testing::run(argv, {{"LC_ALL", "C"}, {"TZ", "UTC"}});
    }

    Node node_;
    mc_sess_hndl_t s_ = MC_NO_HANDLE;
};

// FieldDefinitions elements: Name, Datatype, DisplayNameMsgId, DisplayName,
// DescriptionMsgId, Description, Properties.
struct Fields {
    std::vector<std::vector<char>> defs;
    std::vector<char> array;
    pv_array_t *add(std::vector<std::pair<const char *, pv_uint32_t>> fields) {
        for (auto [name, type] : fields) {
            defs.emplace_back(8 + 16 * 7, 0);
            auto *d = reinterpret_cast<pv_structured_data_t *>(defs.back().data());
            d->element_count = 7;
            const pv_data_type_t t[7] = {PV_CHAR_PTR, PV_UINT32,   PV_UINT32, PV_CHAR_PTR,
                                         PV_UINT32,   PV_CHAR_PTR, PV_UINT32};
            for (int k = 0; k < 7; ++k) d->elements[k].data_type = t[k];
            d->elements[0].value.ptr_char = const_cast<char *>(name);
            d->elements[1].value.val_uint32 = type;
            d->elements[3].value.ptr_char = const_cast<char *>(name);
            d->elements[5].value.ptr_char = const_cast<char *>("about it");
        }
        array.assign(8 + 8 * (defs.size() + 1), 0);
        auto *a = reinterpret_cast<pv_array_t *>(array.data());
        a->element_count = static_cast<pv_uint32_t>(defs.size());
        for (size_t i = 0; i < defs.size(); ++i)
            a->elements[i].ptr_sd = reinterpret_cast<pv_structured_data_t *>(defs[i].data());
        return a;
    }
};

mc_attribute_t sdArray(const char *name, pv_array_t *a) {
    mc_attribute_t x{};
    x.mc_at_name = const_cast<char *>(name);
    x.mc_at_dtype = PV_SD_PTR_ARRAY;
    x.mc_at_value.ptr_array = a;
    return x;
}

// An AddRecord input: Time, Category, TemplateId, SourceNode, then texts.
struct Record {
    std::vector<char> store;
    pv_structured_data_t *sd(int64_t time, uint32_t category, uint32_t tp,
                             std::vector<const char *> texts) {
        store.assign(8 + 16 * (4 + texts.size()), 0);
        auto *p = reinterpret_cast<pv_structured_data_t *>(store.data());
        p->element_count = static_cast<pv_uint32_t>(4 + texts.size());
        p->elements[0].data_type = PV_INT64;
        p->elements[0].value.val_int64 = time;
        for (int k = 1; k < 4; ++k) p->elements[k].data_type = PV_UINT32;
        p->elements[1].value.val_uint32 = category;
        p->elements[2].value.val_uint32 = tp;
        for (size_t i = 0; i < texts.size(); ++i) {
            p->elements[4 + i].data_type = PV_CHAR_PTR;
            p->elements[4 + i].value.ptr_char = const_cast<char *>(texts[i]);
        }
        return p;
    }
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

TEST_F(AuditThroughHubd, TemplatesAndRecordsThroughTheCommandsAndRestarts) {
    ASSERT_EQ(define("ZEL.AuditLog", {text("Name", "Disk"), text("MessageCatalog", "disk.cat"),
                                      number("MessageSet", 1), number("DescriptionId", 2)}),
              "ok");
    // No fields, and one field with the attributes in another order.
    Fields none, one;
    ASSERT_EQ(
        define("ZEL.AuditLogTemplate",
               {text("FormatMessageText", "Disk %1$s full"),
                sdArray("FieldDefinitions", one.add({{"Host", PV_CHAR_PTR}})),
                number("FormatMessageId", 2), text("Subsystem", "Disk"), number("TemplateId", 2)}),
        "ok");
    ASSERT_EQ(define("ZEL.AuditLogTemplate",
                     {number("TemplateId", 1), text("Subsystem", "Disk"),
                      sdArray("FieldDefinitions", none.add({})), number("FormatMessageId", 1),
                      text("FormatMessageText", "Started")}),
              "ok");
    EXPECT_EQ(count("ZEL.AuditLogTemplate"), 2u);

    pv_resource_handle_t disk = subsystemHandle("Disk");
    Record r;
    ASSERT_EQ(action(disk, "AddRecord", r.sd(60000000, 0, 1, {})), "ok");
    ASSERT_EQ(action(disk, "AddRecord", r.sd(120000000, 1, 2, {"sda"})), "ok");
    EXPECT_EQ(action(disk, "AddRecord", r.sd(1, 0, 9, {})),
              "2639-032 Template id 9 of subsystem \"Disk\" is not defined.\n");

    pv::testing::RunResult list = command("auditlist", {"-x", "-n", "Disk"});
    EXPECT_EQ(list.status, 0) << list.err;
    // Without headings the columns are as wide as their values.
    EXPECT_EQ(list.out,
              "01/01/70 00:01:00     Disk Info  Started \n"
              "01/01/70 00:02:00     Disk Error Disk sda full \n");
    list = command("auditlist", {"-n", "Nowhere"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.err,
              "2639-108 auditlist: The specified subsystem \"Nowhere\" does not exist.\n");

    restartBoth();
    list = command("auditlist", {"-x", "-s", "SequenceNumber > 1", "SequenceNumber", "Message"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, "0x0000000000000002 Disk sda full \n") << "the log after the restarts";

    pv::testing::RunResult prune =
        command("auditprune", {"-V", "-n", "Disk", "-s", "TemplateId == 1"});
    EXPECT_EQ(prune.status, 0) << prune.err;
    EXPECT_EQ(prune.out, "auditprune: 1 records have been deleted from the audit log.\n");
    prune = command("auditprune", {"-V", "-s", "Time < #0101"});
    EXPECT_EQ(prune.status, 0) << prune.err;
    EXPECT_EQ(prune.out, "auditprune: 1 records have been deleted from the audit log.\n");
    list = command("auditlist", {"-x"});
    EXPECT_EQ(list.out, "");
}

}  // namespace
