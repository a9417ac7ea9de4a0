/*
 * Runs a real manager in the test process and drives it from two sides: by direct calls on rccp
 * and by request packets through the fake hub. SetUp prepares the node's files, the hub and the
 * shared clock; start then creates the manager and its session, and makeClass adds the class that
 * define, rows and bindClass work on. A resource is bound after its class, and the token that
 * comes back selects it in monitor and nextDynValue.
 */
#include "class_support.h"

#include <pv/rm_format.h>
#include <pv/testing/rm_records.h>
#include <pv/testing/run.h>

#include <fstream>
#include <iterator>

namespace dmstest {

using hubwire::Buffer;
using hubwire::command;
using hubwire::get32;
using hubwire::message;

namespace {

void noSleep(unsigned) {}

Buffer words(std::initializer_list<uint32_t> w) {
    Buffer b;
    for (uint32_t v : w) hubwire::append(b, v);
    return b;
}

}  // namespace

void ClassFixture::SetUp() {
    ASSERT_EQ(geteuid(), 0u) << "runs in the sandbox";
    standin::reset();
    standin::answer("fping", "", 0);
    standin::answer("rpower", "", 0);
    ASSERT_TRUE(rmtest::write_node_files(
        rmtest::database({{"ZEL.DMSRM", 3}}, {{"ZEL.ManagedNode", kManagedNode, 3},
                                              {"ZEL.NodeGroup", kNodeGroup, 3},
                                              {"ZEL.PreManagedNode", kPreManagedNode, 3},
                                              {"ZEL.NodeAuthenticate", kNodeAuthenticate, 3}})));
    std::filesystem::remove_all("/var/pv/XK/registry");
    std::filesystem::create_directories("/var/pv/cfg");
    std::filesystem::create_directories("/etc/opt/vok");
    // aclWith and cfdWith start from these same texts, so a change here has to be made there too.
    standin::write_file(ManagedNodeRccp::kAclFile, "# hub access\n");
    standin::write_file(ManagedNodeRccp::kCfdFile, "# cfd\n");
    ASSERT_NO_FATAL_FAILURE(pv::testing::prepareNode(hub));
    run = new RunDir;
    // This points into run's own string, so TearDown clears pollerDir before it deletes run.
    ManagedNodeRccp::pollerDir = run->path.c_str();
    ManagedNodeRccp::scheduleClock = &clock;
    // TearDown leaves the hooks as they are, so those of an earlier test are cleared here before
    // the sleeper goes in.
    ManagedNodeRccp::editorHooks = {};
    ManagedNodeRccp::editorHooks.sleeper = noSleep;
    NodeAuthenticateRccp::scheduleClock = &clock;
}

void ClassFixture::useClassDefinitions() {
    const std::string in = "/var/pv/fixture/cdef", out = "/var/pv/fixture/cdb";
    std::filesystem::create_directories(in);
    std::filesystem::create_directories(out);
    std::filesystem::copy_file(MANAGED_NODE_CDEF, in + "/ZEL.ManagedNode.cdef",
                               std::filesystem::copy_options::overwrite_existing);
    // The number has to equal kManagedNode, under which the requests address the class.
    standin::write_file(in + "/classid.map", "ZEL.ManagedNode 14\n");
    pv::testing::RunResult r = pv::testing::run(
        {CLASSDEFASM, in + "/classid.map"},
        {{"HUB_CLASSDEFASM_INPUT_DIRECTORY", in}, {"HUB_CLASSDEFASM_OUTPUT_DIRECTORY", out}});
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream f(out + "/assembled.cdb", std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as the
    // declaration of a function.
    rmtest::Buffer db((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(db.empty());
    ASSERT_TRUE(rmtest::write_node_files(db));
}

void ClassFixture::TearDown() {
    // The manager goes first, while the clock and the directory it uses are still in place.
    // GoogleTest calls TearDown even when SetUp stopped early; rmcp and run may then still be
    // null, which delete accepts.
    delete rmcp;
    rmcp = nullptr;
    ManagedNodeRccp::pollerDir = nullptr;
    ManagedNodeRccp::scheduleClock = nullptr;
    NodeAuthenticateRccp::scheduleClock = nullptr;
    NodeAuthenticateRccp::consoleProbe = nullptr;
    delete run;
}

void ClassFixture::start() {
    try {
        rmcp = new DMSRMRmcp("ZEL.DMSRM", 1);
    } catch (const CErrorExceptionV1 &e) {
        cu_error_t *error = e.getError();
        FAIL() << "the manager did not start: " << rec::errText(error);
    }
    ASSERT_NO_FATAL_FAILURE(pv::testing::takeSession(hub, "ZEL.DMSRM"));
    pthread_t thread;
    rmcp->start(&thread);
}

void ClassFixture::makeClass() {
    ASSERT_NO_FATAL_FAILURE(start());
    cu_error_t *error = nullptr;
    rccp = static_cast<ManagedNodeRccp *>(rmcp->createRCCP("ZEL.ManagedNode", &error));
    ASSERT_NE(rccp, nullptr) << rec::errText(error);
}

// Calls the class directly, without the hub, and reads the answer from the recorder. Passing log
// says that a refusal may be expected: the caller then judges the lines, while without log a
// refusal fails the test. The handle is written in both cases, so it counts only when the result
// is true.
bool ClassFixture::define(std::vector<rm_attribute_value> values, pv_resource_handle_t *handle,
                          rec::Lines *log, std::string *text) {
    rec::Define r;
    rccp->defineResource(&r, nullptr, values.data(), static_cast<pv_uint32_t>(values.size()));
    if (log != nullptr) *log = r.lines;
    if (text != nullptr) *text = r.texts.empty() ? "" : r.texts[0];
    if (handle != nullptr) *handle = r.handle;
    if (!r.has && log == nullptr)
        ADD_FAILURE() << "not defined: " << (r.lines.empty() ? "" : r.lines[0]) << " "
                      << (r.texts.empty() ? "" : r.texts[0]);
    return r.has;
}

int ClassFixture::rows() {
    RMTableMetadata *m = rccp->getTable()->getMetadata(0);
    int n = m->number_of_rows;
    rccp->getTable()->freeMetadata(m);
    return n;
}

void ClassFixture::bindClass() {
    ASSERT_TRUE(hub.send(message({hubwire::group(
        {hubwire::rmcp()}, {command(RMI_CMD_BIND_RCCP, words({1, kManagedNode}))}, 0, ++group)})));
    Buffer p;
    ASSERT_TRUE(hub.next_response(&p)) << "awaited the bind of the class";
    ASSERT_EQ(get32(p.data() + 44), RMI_NO_OFFSET) << "bound without an error";
    ASSERT_TRUE(rccp->isBoundTo());
}

uint32_t ClassFixture::bindResource(const pv_resource_handle_t &h) {
    Buffer body = words({1});
    hubwire::append(body, h);
    hubwire::append(body, uint32_t{0xD0});
    EXPECT_TRUE(hub.send(message({hubwire::group({hubwire::rccp(kManagedNode)},
                                                 {command(RMI_CMD_BIND_RCP, body)}, 0, ++group)})));
    Buffer p;
    EXPECT_TRUE(hub.next_response(&p)) << "awaited the bind of the resource";
    // The reads below reach byte 75, so a shorter packet is turned away first. The ~0u returned
    // for it is the same value as kClassTarget, not a token of a resource.
    if (p.size() < 80) return ~0u;
    EXPECT_EQ(get32(p.data() + 72), RMI_NO_OFFSET) << "bound without an error";
    return get32(p.data() + 64);
}

Buffer ClassFixture::monitor(uint32_t token, bool start, pv_uint32_t id) {
    rmi_target_t t =
        token == kClassTarget ? hubwire::rccp(kManagedNode) : hubwire::rcp(kManagedNode, token);
    // A start request has one word more than a stop request, which puts id fourth instead of
    // third.
    Buffer body = start ? words({1, 1, 10, id}) : words({1, 1, id});
    EXPECT_TRUE(hub.send(message({hubwire::group(
        {t}, {command(start ? RMI_CMD_START_MONITOR : RMI_CMD_STOP_MONITOR, body)}, 0, ++group)})));
    Buffer p;
    EXPECT_TRUE(hub.next_response(&p)) << "awaited the monitoring answer";
    return p;
}

bool ClassFixture::nextDynValue(uint32_t token, pv_uint32_t id, pv_uint32_t *value, int ms) {
    Buffer p;
    // Each wait gets the full ms again, so skipped packets can make the whole call last longer
    // than ms.
    while (hub.next_notification(RMI_NOTIFY_DYN_ATTRS_MODIFIED, &p, ms)) {
        if (p.size() < 48) continue;
        bool forClass = hubwire::get16(p.data() + 8) == RMI_TARGET_RCCP;
        if (token == kClassTarget ? !forClass : forClass || get32(p.data() + 16) != token) continue;
        uint32_t count = get32(p.data() + 28);
        // Entries are 16 bytes long from byte 32, with the id first and the value 8 bytes in. The
        // size check bounds a count that is too large: a packet of 64 bytes yields at most two
        // entries, since a third would need 80.
        for (uint32_t i = 0; i < count && 32 + 16 * (i + 1) <= p.size(); ++i) {
            if (get32(p.data() + 32 + 16 * i) != id) continue;
            *value = get32(p.data() + 40 + 16 * i);
            return true;
        }
    }
    return false;
}

}  // namespace dmstest
