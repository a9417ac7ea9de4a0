// The service event manager end to end: a stand-alone node with its two
// classes, hubd under the controller stand-in, and ZEL.ServiceRMd started by
// hubd on first use, answering the client library.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "service_hubd.h"

namespace {

namespace fs = std::filesystem;
const char kManager[] = "ZEL.ServiceRMd";

class ServiceThroughHubd : public ServiceHubdTest {
  protected:
    // The Status of every resource, sorted.
    std::vector<std::string> statuses() {
        std::vector<pv_resource_handle_t> handles;
        EXPECT_EQ(hub_.enumerate("ZEL.ServiceEvent", &handles), "");
        std::vector<std::string> out;
        for (const pv_resource_handle_t &h : handles) {
            pv::testing::Attributes a;
            EXPECT_EQ(hub_.query_p(h, {"Status"}, &a), "");
            out.push_back(a["Status"].text);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // The number of elements of the class's node table.
    size_t nodeTableSize() {
        mc_class_query_rsp_t *rsp = nullptr;
        const pv_char_t *names[] = {"NodeTable"};
        mc_sess_hndl_t s = hub_.session();
        if (hub_.within(
                [&] { return mc_class_query_p_bp_1(s, &rsp, "ZEL.ServiceEvent", names, 1); },
                "the class query of NodeTable") != 0)
            return 0;
        size_t n = 0;
        if (rsp->mc_attr_count == 1 && rsp->mc_attrs[0].mc_at_dtype == PV_SD_PTR_ARRAY &&
            rsp->mc_attrs[0].mc_at_value.ptr_array != nullptr)
            n = rsp->mc_attrs[0].mc_at_value.ptr_array->element_count;
        mc_free_response_1(rsp);
        return n;
    }

    // Stops hubd and the manager and starts hubd again with a new session.
    void restartBoth() {
        ASSERT_EQ(hub_.end_session(), "");
        int pid = pv::testing::program_pid(kManager);
        ASSERT_GT(pid, 0) << "the manager runs";
        node_.ctl({"stop", "pvhub"});
        ASSERT_EQ(node_.wait_status("pvhub", "inoperative"), "");
        kill(pid, SIGTERM);
        ASSERT_EQ(pv::testing::wait_program(kManager, false, 20000), "");
        ASSERT_EQ(node_.start_hubd(), "");
        ASSERT_EQ(hub_.start_session(), "");
    }
};

TEST_F(ServiceThroughHubd, FirstUseStartsTheManagerAndEventsSurviveRestarts) {
    EXPECT_EQ(pv::testing::program_pid(kManager), 0) << "not started before the first use";
    NodeValue first("B1000001"), second("B1000002");
    pv_resource_handle_t h1{}, h2{};
    ASSERT_EQ(define(first, &h1), "");
    EXPECT_GT(pv::testing::program_pid(kManager), 0) << "hubd started the manager";
    ASSERT_EQ(define(second, &h2), "");
    EXPECT_NE(std::memcmp(&h1, &h2, sizeof h1), 0);
    // The same event again is the same resource.
    pv_resource_handle_t again{};
    ASSERT_EQ(define(first, &again), "");
    EXPECT_EQ(std::memcmp(&again, &h1, sizeof h1), 0);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Open", "Open"}));
    EXPECT_EQ(hub_.set(h1, {pv::testing::text_attribute("Status", "Closed")}), "");
    // The console's own counter and the one source of both events.
    EXPECT_EQ(nodeTableSize(), 2u);
    EXPECT_EQ(diagnosticsRunsReaching(1), 1) << "the diagnostics program runs once per start";

    ASSERT_NO_FATAL_FAILURE(restartBoth());
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Closed", "Open"}));
    EXPECT_EQ(nodeTableSize(), 2u);
    EXPECT_EQ(diagnosticsRunsReaching(2), 2);

    EXPECT_EQ(hub_.undefine(h2), "");
    EXPECT_EQ(statuses(), std::vector<std::string>{"Closed"});
    EXPECT_NE(hub_.undefine(h2), "") << "undefined once";
}

// The collection flags are this node's class attribute: set through hubd,
// kept across restarts; the node table stays read-only.
TEST_F(ServiceThroughHubd, CollectEEDIsSetThroughHubd) {
    pv::testing::Attributes a;
    ASSERT_EQ(hub_.class_query_p("ZEL.ServiceEvent", {"CollectEED"}, &a), "");
    EXPECT_EQ(a["CollectEED"].number, 19);
    EXPECT_EQ(hub_.class_set("ZEL.ServiceEvent", {pv::testing::uint32_attribute("CollectEED", 8)}),
              "");
    ASSERT_EQ(hub_.class_query_p("ZEL.ServiceEvent", {"CollectEED"}, &a), "");
    EXPECT_EQ(a["CollectEED"].number, 8);
    EXPECT_NE(hub_.class_set("ZEL.ServiceEvent", {pv::testing::uint32_attribute("Variety", 2)}), "")
        << "Variety is read-only";

    // The manager runs once the first command reached it.
    ASSERT_NO_FATAL_FAILURE(restartBoth());
    ASSERT_EQ(hub_.class_query_p("ZEL.ServiceEvent", {"CollectEED"}, &a), "");
    EXPECT_EQ(a["CollectEED"].number, 8);
}

// transferEEDFile through hubd: the records of the answer (the first
// element of each; the bytes of the chunks joined in *bytes) and the first
// error number.
int transfer(pv::testing::HubClient &hub, const char *path, std::vector<int> *flags,
             std::string *bytes) {
    pv_structured_data_t *in = static_cast<pv_structured_data_t *>(
        std::calloc(1, sizeof(pv_structured_data_t) + sizeof(pv_structured_data_element_t)));
    in->element_count = 1;
    in->elements[0].data_type = PV_CHAR_PTR;
    in->elements[0].value.ptr_char = const_cast<char *>(path);
    mc_class_action_rsp_t *rsp = nullptr;
    pv_uint32_t count = 0;
    mc_sess_hndl_t s = hub.session();
    int rc = hub.within(
        [&] {
            return mc_invoke_class_action_bp_1(s, &rsp, &count, "ZEL.ServiceEvent",
                                               "transferEEDFile", in);
        },
        "transferEEDFile");
    std::free(in);
    if (rc != 0) return -1;
    int errnum = 0;
    for (pv_uint32_t i = 0; i < count; ++i) {
        if (errnum == 0) errnum = static_cast<int>(rsp[i].mc_error.mc_errnum);
        for (pv_uint32_t k = 0; k < rsp[i].mc_count; ++k) {
            const pv_structured_data_t *d = rsp[i].mc_data[k];
            if (d == nullptr || d->element_count == 0) continue;
            flags->push_back(d->elements[0].value.val_int32);
            if (d->element_count == 3 && d->elements[2].value.ptr_binary != nullptr)
                bytes->append(reinterpret_cast<const char *>(d->elements[2].value.ptr_binary->data),
                              d->elements[2].value.ptr_binary->length);
        }
    }
    if (rsp != nullptr) mc_free_response_1(rsp);
    return errnum;
}

const char kDiagData[] = "/usr/lpp/diagnostics/data/general";
const char kTrace[] = "/var/pv/XK/log/mc/ZEL.ServiceRM/trace";
const char kCollected[] = "/var/pv/XK/log/mc/ZEL.ServiceRM/EED_9117-570_10ABCDE_B1000009_t/general";

// What the manager keeps of an event, larger than one chunk.
std::string collect() {
    std::string bytes(100000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
    fs::create_directories(fs::path(kCollected).parent_path());
    std::ofstream(kCollected, std::ios::binary) << bytes;
    return bytes;
}

// The node's extended error data is sent through hubd, and no other file:
// not even to root, not the manager's own trace beside it.
TEST_F(ServiceThroughHubd, TransferEEDFileSendsOnlyTheNodesDataFiles) {
    fs::create_directories(fs::path(kDiagData).parent_path());
    std::ofstream(kDiagData) << "general data";
    const std::string collected = collect();
    std::vector<int> flags;
    std::string bytes;
    EXPECT_EQ(transfer(hub_, kDiagData, &flags, &bytes), 0);
    EXPECT_EQ(flags, (std::vector<int>{0, 1}));
    EXPECT_EQ(bytes, "general data");
    flags.clear();
    bytes.clear();
    EXPECT_EQ(transfer(hub_, kCollected, &flags, &bytes), 0);
    EXPECT_EQ(flags, (std::vector<int>{0, 0, 0, 0, 1}));
    EXPECT_EQ(bytes, collected);
    ASSERT_TRUE(fs::exists(kTrace)) << "the manager keeps its trace";
    for (const char *path : {kTrace, "/etc/passwd", "/var/pv/XK/log/mc/ZEL.ServiceRM"}) {
        SCOPED_TRACE(path);
        flags.clear();
        bytes.clear();
        EXPECT_EQ(transfer(hub_, path, &flags, &bytes), 0);
        EXPECT_EQ(flags, std::vector<int>{23});
        EXPECT_EQ(bytes, "");
    }
}

// A client given only the query right, as hubd's built-in list gives every
// local user, reads no data file of the node.
class QueryOnlyThroughHubd : public ServiceThroughHubd {
  protected:
    void install() override {
        ServiceThroughHubd::install();
        std::ofstream("/var/pv/cfg/pvhub.acls")
            << "ZEL.ServiceEvent\n root@LOCALHOST * r\nOTHER\n root@LOCALHOST * rw\n";
    }
};

TEST_F(QueryOnlyThroughHubd, TransferEEDFileIsRefusedToTheQueryRight) {
    fs::create_directories(fs::path(kDiagData).parent_path());
    std::ofstream(kDiagData) << "general data";
    collect();
    // The query right itself is given; the query starts the manager.
    pv::testing::Attributes a;
    ASSERT_EQ(hub_.class_query_p("ZEL.ServiceEvent", {"CollectEED"}, &a), "");
    ASSERT_TRUE(fs::exists(kTrace)) << "the manager keeps its trace";
    for (const char *path : {kDiagData, kCollected, kTrace}) {
        SCOPED_TRACE(path);
        std::vector<int> flags;
        std::string bytes;
        EXPECT_NE(transfer(hub_, path, &flags, &bytes), 0) << "refused";
        EXPECT_EQ(bytes, "");
    }
}

// The define right, one of the write-class rights, is enough.
class DefineOnlyThroughHubd : public ServiceThroughHubd {
  protected:
    void install() override {
        ServiceThroughHubd::install();
        std::ofstream("/var/pv/cfg/pvhub.acls")
            << "ZEL.ServiceEvent\n root@LOCALHOST * d\nOTHER\n root@LOCALHOST * rw\n";
    }
};

TEST_F(DefineOnlyThroughHubd, TransferEEDFileSendsACollectedFileWhole) {
    const std::string collected = collect();
    NodeValue n("B1000009");
    pv_resource_handle_t h{};
    ASSERT_EQ(define(n, &h), "") << "the define right is given";
    std::vector<int> flags;
    std::string bytes;
    EXPECT_EQ(transfer(hub_, kCollected, &flags, &bytes), 0);
    EXPECT_EQ(flags, (std::vector<int>{0, 0, 0, 0, 1}));
    EXPECT_EQ(bytes, collected);
    flags.clear();
    bytes.clear();
    EXPECT_EQ(transfer(hub_, kTrace, &flags, &bytes), 0);
    EXPECT_EQ(flags, std::vector<int>{23});
    EXPECT_EQ(bytes, "");
}

// A node that manages no partitions: nothing is listed.
TEST_F(ServiceThroughHubd, ListPartitionsOnANodeWithoutPartitions) {
    for (const char *args : {"-i", "-c9117-570_10ABCDE"}) {
        SCOPED_TRACE(args);
        pv::testing::RunResult r = pv::testing::run({LISTPARTITIONS, args});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
