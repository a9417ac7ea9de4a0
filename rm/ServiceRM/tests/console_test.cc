// The console information files, the debug output, and the class actions
// and node table of the class.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "se_support.h"

namespace setest {
namespace {

class ConsoleTest : public SeTest {
  protected:
    void writeInfo(const std::string &serial, const std::string &text) {
        std::filesystem::create_directories("/var/tyk");
        std::ofstream("/var/tyk/tykinfo." + serial) << text;
    }
};

TEST_F(ConsoleTest, InformationFiles) {
    struct Case {
        const char *name;
        std::string text;
        int mask;
        std::string own[3];
        std::string other[3];
    };
    const std::string thirty(30, 'x');
    const Case cases[] = {
        {"both",
         "TYKINFO= id1 name1 host1 OTHER_TYKINFO=id2 name2 host2\n",
         3,
         {"id1", "name1", "host1"},
         {"id2", "name2", "host2\n"}},
        {"own only", "TYKINFO= id1 name1 host1\n", 1, {"id1", "name1", "host1\n"}, {"", "", ""}},
        {"other first",
         "OTHER_TYKINFO=id2 name2 host2 TYKINFO= id1 name1 host1",
         3,
         {"id1", "name1", "host1"},
         {"id2", "name2", "host2"}},
        {"other alone",
         "OTHER_TYKINFO=id2 name2 host2",
         2,
         {"", "", ""},
         {"id2", "name2", "host2"}},
        {"long field",
         "TYKINFO= " + thirty + " name1 host1",
         1,
         {std::string(24, 'x'), "name1", "host1"},
         {"", "", ""}},
        {"empty", "", 0, {"", "", ""}, {"", "", ""}},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string serial = "S" + std::to_string(i++);
        writeInfo(serial, c.text);
        ASSERT_TRUE(vnt->addCEC("9117-570", serial.c_str()));
        // The console utility is missing here: only traced.
        int mask = vnt->getTYKInfo("9117-570", serial.c_str());
        EXPECT_EQ(mask, c.mask);
        if (c.mask & 1) {
            EXPECT_STREQ(vnt->getTYKID(), c.own[0].c_str());
            EXPECT_STREQ(vnt->getTYKName(), c.own[1].c_str());
            EXPECT_STREQ(vnt->getTYKAddress(), c.own[2].c_str());
        }
        _CECState *cec = vnt->findCEC("9117-570", serial.c_str());
        ASSERT_NE(cec, nullptr);
        EXPECT_EQ(std::string(cec->otherTykId), c.other[0]);
        EXPECT_EQ(std::string(cec->otherTykName), c.other[1]);
        EXPECT_EQ(std::string(cec->otherTykAddress), c.other[2]);
    }
    // Missing file, and a serial that is not a file name.
    char own[256], other[256];
    EXPECT_EQ(__getTYKInfo("m", "missing", own, other), 0);
    writeInfo("x", "TYKINFO= a b c");
    EXPECT_EQ(__getTYKInfo("m", "../tyk/tykinfo.x", own, other), 0);
}

TEST_F(ConsoleTest, MachineTableGrows) {
    for (int i = 0; i < 17; ++i) ASSERT_TRUE(vnt->addCEC("mt", ("s" + std::to_string(i)).c_str()));
    EXPECT_EQ(vnt->getCECArrSize(), 32);
    _CECState *last = vnt->findCEC("mt", "s16");
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->callHome, 1);
    EXPECT_EQ(vnt->findCEC(17), nullptr);
    int flag = -1;
    EXPECT_FALSE(vnt->intGetCallHome("mt", "s3", &flag));
    EXPECT_EQ(flag, 1);
    EXPECT_TRUE(vnt->intGetCallHome("mt", "none", &flag));
    EXPECT_TRUE(vnt->removeCEC("mt", "s3"));
    EXPECT_EQ(vnt->findCEC("mt", "s3"), nullptr);
}

TEST_F(ConsoleTest, DebugOutput) {
    struct Arg {
        const char *text;
        bool debug;
    };
    for (const Arg &a : {Arg{"Debug", true}, Arg{"Debugx", true}, Arg{"debug", false},
                         Arg{"Debu", false}, Arg{"-Debug", false}})
        EXPECT_EQ(isDebugArgument(a.text), a.debug) << a.text;

    VntDEBUG.store(0);
    __VDebug("hidden %d", 1);
    __VTrace("100%% sure %s", "%s%n");
    __VWarning("%s", std::string(400, 'w').c_str());
    VntDEBUG.store(1);
    __VDebug("shown");
    VntDEBUG.store(0);
    std::vector<std::string> lines = sedStrings();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "TRC_: 100% sure %s%n");
    EXPECT_EQ(lines[1].size(), 254u);
    EXPECT_EQ(lines[1].rfind("WARNING: ww", 0), 0u);
    EXPECT_EQ(lines[2], "_DBG:\tshown");
}

pv_structured_data_t *sdOf(const SValue &v, pv_value_t &cell) {
    cell = toPv(v);
    return cell.ptr_sd;
}

TEST_F(ConsoleTest, ClassActions) {
    struct Case {
        const char *name;
        pv_uint32_t action;
        SValue input;
        int errorId;  // 0: answered with data
        int msg;
        std::vector<pv_uint32_t> answer;
    };
    auto t = [](const char *s) { return SValue::text(s); };
    const Case cases[] = {
        {"get BPA", 1, SValue::sd({t("m"), t("s"), t("BPA")}), 0, 0, {0}},
        {"get os", 1, SValue::sd({t("m"), t("s"), t("os")}), 0, 0, {1}},
        {"get unknown", 1, SValue::sd({t("m"), t("s"), t("CEC")}), 0, 0, {1}},
        {"get short", 1, SValue::sd({t("m"), t("s")}), 1, 6, {}},
        {"get wrong type", 1, SValue::sd({t("m"), t("s"), SValue::uint32(1)}), 2, 9, {}},
        {"set flag 2", 0, SValue::sd({t("m"), t("s"), t("OS"), SValue::uint32(2)}), 3, 8, {}},
        {"set short", 0, SValue::sd({t("m"), t("s"), t("OS")}), 1, 6, {}},
        {"set wrong type", 0, SValue::sd({t("m"), t("s"), t("OS"), t("1")}), 2, 7, {}},
        {"set OS off", 0, SValue::sd({t("m"), t("s"), t("OS"), SValue::uint32(0)}), 0, 0, {}},
        {"get OS after", 1, SValue::sd({t("m"), t("s"), t("OS")}), 0, 0, {0}},
        {"counter short", 2, SValue::sd({t("m"), t("s"), t("OS")}), 1, 11, {}},
        {"counter wrong type",
         2,
         SValue::sd({t("m"), t("s"), t("OS"), SValue::uint32(1)}),
         2,
         12,
         {}},
        {"counter unknown", 2, SValue::sd({t("m"), t("s"), t("OS"), t("1")}), 0, 0, {0}},
        {"transfer none", 3, SValue::sd({}), 1, 13, {}},
        {"transfer wrong type", 3, SValue::sd({SValue::uint32(1)}), 2, 14, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ActionResp r;
        pv_value_t cell{};
        se->invokeClassAction(&r, c.action, sdOf(c.input, cell));
        freePv(PV_SD_PTR, &cell);
        EXPECT_EQ(r.completed, 1);
        if (c.errorId != 0) {
            ASSERT_EQ(r.errors.size(), 1u);
            EXPECT_EQ(r.errors[0].id, c.errorId);
            EXPECT_EQ(r.errors[0].msg, c.msg);
            EXPECT_TRUE(r.data.empty());
            continue;
        }
        EXPECT_TRUE(r.errors.empty());
        ASSERT_EQ(r.data.size(), 1u);
        ASSERT_EQ(r.data[0].items.size(), c.answer.size());
        for (size_t i = 0; i < c.answer.size(); ++i)
            EXPECT_EQ(r.data[0].items[i].u32(), c.answer[i]);
    }
    EXPECT_EQ(classField(2).u32(), 18u);  // 19 without OS
    ActionResp unknown;
    se->invokeClassAction(&unknown, 7, nullptr);
    ASSERT_EQ(unknown.errors.size(), 1u);
    EXPECT_EQ(unknown.errors[0].id, SE_ERR_ACTION);
    EXPECT_EQ(unknown.completed, 1);
}

// Defines an event whose node names path as its first data file.
void nameEEDPath(ServiceEventRccp *se, const std::string &path, int serial) {
    NodeSpec n;
    n.ms = "EED" + std::to_string(serial);
    SValue nodes = nodesOf({n});
    nodes.items[0].items[N_PtrLocalEED1] = SValue::text(path);
    Input in;
    in.add(SE_CallHomeCandidate, SValue::text("No")).add(SE_Nodes, nodes);
    cu_error_t *e = nullptr;
    se->intDefineResource(in.data(), in.size(), &e);
    EXPECT_EQ(e, nullptr);
    if (e != nullptr) cu_rel_error_1(e);
}

int readCalls = 0;
ssize_t failSecondRead(int fd, void *buffer, size_t size) {
    if (++readCalls == 2) {
        errno = EIO;
        return -1;
    }
    return ::read(fd, buffer, size);
}

TEST_F(ConsoleTest, TransferEEDFileInChunks) {
    const std::string dir = std::string(eedBaseDir) + "/EED_M_S_C_t";
    std::filesystem::create_directories(dir);
    auto content = [](size_t n) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
        return s;
    };
    struct Case {
        const char *name;
        size_t size;                  // the file's bytes
        std::vector<size_t> lengths;  // of the chunks
    };
    const Case cases[] = {
        {"empty", 0, {0}},
        {"one byte", 1, {1, 0}},
        {"one chunk", 31744, {31744, 0}},
        {"one more", 31745, {31744, 1, 0}},
        {"100000", 100000, {31744, 31744, 31744, 4768, 0}},
    };
    int serial = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir + "/f" + std::to_string(serial);
        std::string bytes = content(c.size);
        std::ofstream(path, std::ios::binary) << bytes;
        ++serial;
        ActionResp r;
        pv_value_t cell{};
        se->invokeClassAction(&r, 3, sdOf(SValue::sd({SValue::text(path)}), cell));
        freePv(PV_SD_PTR, &cell);
        EXPECT_EQ(r.completed, 1);
        ASSERT_EQ(r.data.size(), c.lengths.size());
        std::string received;
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            ASSERT_EQ(r.data[i].items.size(), 3u);
            EXPECT_EQ(r.data[i].items[0].type, PV_INT32);
            EXPECT_EQ(r.data[i].items[0].u32(), i + 1 == c.lengths.size() ? 1u : 0u);
            EXPECT_EQ(r.data[i].items[1].u32(), i);
            EXPECT_EQ(r.data[i].items[2].type, PV_BINARY_PTR);
            EXPECT_EQ(r.data[i].items[2].bin.size(), c.lengths[i]);
            received.append(r.data[i].items[2].bin.begin(), r.data[i].items[2].bin.end());
        }
        EXPECT_EQ(received, bytes);
    }
}

// The answer of transferEEDFile for path: the bytes sent when the file was
// sent whole, else the number of chunks sent before the {23} record.
struct Transfer {
    bool whole = false;
    std::string bytes;
    int chunksBefore = -1;
};
Transfer transferOf(ServiceEventRccp *se, const std::string &path) {
    ActionResp r;
    pv_value_t cell{};
    se->invokeClassAction(&r, 3, sdOf(SValue::sd({SValue::text(path)}), cell));
    freePv(PV_SD_PTR, &cell);
    Transfer t;
    if (r.data.empty()) return t;
    const SValue &last = r.data.back();
    for (size_t i = 0; i + 1 < r.data.size(); ++i)
        t.bytes.append(r.data[i].items[2].bin.begin(), r.data[i].items[2].bin.end());
    if (last.items.size() == 3 && last.items[0].u32() == 1u) {
        t.whole = true;
    } else if (last.items.size() == 1 && last.items[0].u32() == 23u) {
        t.chunksBefore = static_cast<int>(r.data.size()) - 1;
    }
    return t;
}

TEST_F(ConsoleTest, TransferEEDFileRefusesWhatIsNoDataFile) {
    namespace fs = std::filesystem;
    const std::string log = eedBaseDir;
    const std::string base = log + "/EED_M_S_C_t";
    const std::string diag = eedDataDir;
    fs::create_directories(base);
    fs::create_directories(diag);
    fs::create_directories("/var/tyk");
    std::ofstream("/var/tyk/secret") << "secret";
    std::ofstream(base + "/target") << "secret";
    fs::create_symlink(base + "/target", base + "/link");
    fs::create_directory_symlink("/var/tyk", diag + "/linkdir");
    fs::create_directory_symlink("/var/tyk", log + "/EED_link");
    fs::create_directories(base + "/dir");
    std::ofstream(base + "/dir/deeper") << "not made by the manager";
    fs::create_directories(log + "/other");
    std::ofstream(log + "/other/file") << "not extended error data";
    // The manager's own files beside its EED directories.
    std::ofstream(log + "/trace") << "trace";
    std::ofstream(log + "/state") << "state";
    std::ofstream(base + "/cut", std::ios::binary) << std::string(40000, 'c');
    std::ofstream(diag + "/general") << "general data";
    fs::create_directories(diag + "/sub");
    std::ofstream(diag + "/sub/general") << "general data";
    // An event naming a file does not make it a data file of this node.
    const std::string named[] = {"/var/tyk/secret", base + "/../../../../../../../var/tyk/secret",
                                 diag + "/linkdir/secret", base + "/link"};
    for (int i = 0; i < 4; ++i) nameEEDPath(se, named[i], i);
    struct Case {
        std::string path;
        int chunksBefore;  // sent before the 23 record; -1: sent whole
    };
    readCalls = 0;
    eedRead = failSecondRead;
    const Case cases[] = {
        {base + "/link", 0},
        {base + "/dir", 0},
        {base + "/dir/deeper", 0},
        {base + "/missing", 0},
        {"/etc/passwd", 0},
        {"/var/tyk/secret", 0},
        {base + "/../../../../../../../var/tyk/secret", 0},
        {base + "/./target", 0},
        {base + "/../trace", 0},
        {diag + "/linkdir/secret", 0},
        {diag + "general", 0},
        {log + "/trace", 0},
        {log + "/state", 0},
        {log + "/other/file", 0},
        {log + "/EED_link/secret", 0},
        {log + "EED_M_S_C_t/target", 0},
        {base, 0},
        {base + "/cut", 1},
        {diag + "/general", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        Transfer t = transferOf(se, c.path);
        if (c.chunksBefore < 0) {
            EXPECT_TRUE(t.whole);
            EXPECT_EQ(t.bytes, "general data");
            continue;
        }
        EXPECT_EQ(t.chunksBefore, c.chunksBefore);
    }
    eedRead = ::read;
    EXPECT_TRUE(transferOf(se, base + "/target").whole) << "a file of an EED directory";
    EXPECT_TRUE(transferOf(se, diag + "/sub/general").whole) << "below the data directory";
}

// A directory on the way that someone other than root may write is
// refused: a hard link planted there could name any file.
TEST_F(ConsoleTest, TransferEEDFileRefusesDirectoriesOthersMayWrite) {
    namespace fs = std::filesystem;
    const std::string log = eedBaseDir;
    const std::string base = log + "/EED_M_S_C_t";
    const std::string diag = eedDataDir;
    fs::create_directories(base);
    fs::create_directories(diag + "/sub");
    std::ofstream(base + "/general") << "general data";
    std::ofstream(diag + "/general") << "general data";
    std::ofstream(diag + "/sub/general") << "general data";
    struct Case {
        const char *name;
        std::string dir;  // made unsafe
        fs::perms mode;   // when set
        uid_t owner;      // when not 0
        std::string path;
    };
    const fs::perms rwx = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
    const Case cases[] = {
        {"data directory writable by all", diag, rwx | fs::perms::others_write, 0,
         diag + "/general"},
        {"data directory writable by its group", diag, rwx | fs::perms::group_write, 0,
         diag + "/general"},
        {"sticky data directory", diag, rwx | fs::perms::others_write | fs::perms::sticky_bit, 0,
         diag + "/general"},
        {"data directory of another owner", diag, rwx, 1, diag + "/general"},
        {"a level below it writable by all", diag + "/sub", rwx | fs::perms::others_write, 0,
         diag + "/sub/general"},
        {"EED directory writable by all", base, rwx | fs::perms::others_write, 0,
         base + "/general"},
        {"EED directory of another owner", base, rwx, 1, base + "/general"},
        {"log directory writable by all", log, rwx | fs::perms::others_write, 0, base + "/general"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(transferOf(se, c.path).whole) << "sent while the directory is safe";
        fs::permissions(c.dir, c.mode);
        if (c.owner != 0) {
            ASSERT_EQ(chown(c.dir.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        }
        EXPECT_EQ(transferOf(se, c.path).chunksBefore, 0);
        if (c.owner != 0) {
            ASSERT_EQ(chown(c.dir.c_str(), 0, static_cast<gid_t>(-1)), 0);
        }
        fs::permissions(c.dir, rwx);
    }
}

TEST_F(ConsoleTest, NodeTableCounters) {
    // fromConsole clear: a missing source is added with the given counter.
    EXPECT_EQ(se->updateNodeCounters("OS", "m", "s", "1", "p1", 40, 0), 0u);
    // On the empty table the first lookup made the console's element.
    std::vector<SValue> table = nodeTable();
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].items[0].str, "TYK_CC");
    EXPECT_EQ(table[1].items[5].u32(), 40u);
    // fromConsole set: the source takes the given counter plus 1.
    EXPECT_EQ(se->updateNodeCounters("OS", "m", "s", "1", "p1", 7, 1), 1u);
    EXPECT_EQ(nodeTable()[1].items[5].u32(), 8u);
    // OS sources differ by partition; CECCSP ones do not.
    se->updateNodeCounters("OS", "m", "s", "2", "p2", 3, 0);
    se->updateNodeCounters("CECCSP", "m", "s", "1", "p1", 5, 0);
    se->updateNodeCounters("CECCSP", "m", "s", "2", "p2", 9, 0);
    EXPECT_EQ(nodeTable().size(), 4u);
    EXPECT_EQ(se->intGetHighestChangeCounter("m", "s", "OS", "2"), 3u);
    EXPECT_EQ(se->intGetHighestChangeCounter("m", "s", "CECCSP", "9"), 5u);
    EXPECT_EQ(se->intGetHighestChangeCounter(nullptr, nullptr, nullptr, nullptr), 1u);
    EXPECT_EQ(se->intGetHighestChangeCounter("m", "x", "OS", "1"), 0u);
    // Kept in the class row across restarts.
    restart();
    EXPECT_EQ(se->intGetHighestChangeCounter("m", "s", "OS", "1"), 8u);
}

TEST_F(ConsoleTest, ClassAttributes) {
    IdResp set;
    rm_attribute_value values[4] = {
        {1, PV_SD_PTR_ARRAY, {}}, {0, PV_UINT32, {}}, {2, PV_UINT32, {}}, {2, PV_UINT32, {}}};
    values[2].rm_value.val_uint32 = 3;
    values[3].rm_value.val_uint32 = 5;
    se->setClassAttributeValues(&set, values, 4);
    ASSERT_EQ(set.answers.size(), 3u);
    EXPECT_EQ(set.answers[0].second.id, SE_ERR_READ_ONLY);  // NodeTable
    EXPECT_EQ(set.answers[1].second.id, SE_ERR_READ_ONLY);  // Variety
    EXPECT_EQ(set.answers[2].second.id, SE_ERR_DUPLICATE);
    EXPECT_EQ(set.answers[2].second.msg, 2);
    EXPECT_NE(set.answers[2].second.rendered.find("CollectEED"), std::string::npos);
    EXPECT_EQ(set.completed, 1);
    EXPECT_EQ(classField(2).u32(), 3u);
    ValueResp get;
    pv_uint32_t ids[3] = {2, 2, 5};
    se->getClassAttributeValues(&get, ids, 3);
    ASSERT_EQ(get.values.size(), 1u);
    EXPECT_EQ(get.values[0].second.u32(), 3u);
    ASSERT_EQ(get.errors.size(), 2u);
    EXPECT_EQ(get.errors[0].second.id, SE_ERR_DUPLICATE);
    EXPECT_EQ(get.errors[1].second.id, SE_ERR_INVALID_ATTR);
    EXPECT_EQ(get.completed, 1);
}

NodeSpec withCode(const char *code) {
    NodeSpec n;
    n.errorCode = code;
    return n;
}

// What the class told hubd of itself since the last clear.
int notifications(rmftest::FakeLibrary &fake, const void *rccp, const char *entry) {
    int n = 0;
    for (const auto &c : fake.calls()) n += c.entry == entry && c.record == rccp;
    return n;
}

TEST_F(ConsoleTest, ClassAttributeReports) {
    se->setLibraryToken(rmftest::fakeLibToken());
    // Enabling reports the current value at once, through the response.
    ValueResp enable;
    pv_uint32_t ids[2] = {2, 3};
    se->enablePersClassAttrsNotification(&enable, ids, 2);
    ASSERT_EQ(enable.values.size(), 1u);
    EXPECT_EQ(enable.values[0].first, 2u);
    EXPECT_EQ(enable.values[0].second.u32(), 19u);
    ASSERT_EQ(enable.errors.size(), 1u);
    EXPECT_EQ(enable.errors[0].second.id, SE_ERR_INVALID_ATTR);
    // ResourceDefined only is watched.
    ValueResp watch;
    rm_monitoring_data defined{0, 0};
    se->startMonitoringClassAttrs(&watch, &defined, 1);
    ASSERT_EQ(watch.values.size(), 1u);
    EXPECT_EQ(watch.values[0].second.type, PV_NONE);
    fake->clear();

    // A set: the changed value; ConfigChanged is not watched.
    IdResp set;
    rm_attribute_value v{2, PV_UINT32, {}};
    v.rm_value.val_uint32 = 1;
    se->setClassAttributeValues(&set, &v, 1);
    EXPECT_EQ(notifications(*fake, se, "NotifyPersistentClassAttrsModified"), 1);
    EXPECT_EQ(notifications(*fake, se, "NotifyDynamicClassAttrsModified"), 0);

    // A define reports ResourceDefined; its undefine nothing while
    // ResourceUndefined is not watched, and one report once it is.
    Input in = event(NodeSpec{});
    DefineResp d;
    se->defineResource(&d, nullptr, in.data(), in.size());
    EXPECT_EQ(notifications(*fake, se, "NotifyDynamicClassAttrsModified"), 1);
    Input in2 = event(withCode("B7"));
    DefineResp d2;
    se->defineResource(&d2, nullptr, in2.data(), in2.size());
    fake->clear();
    UndefineResp u;
    se->undefineResources(&u, nullptr, &d.handle, 1);
    EXPECT_EQ(notifications(*fake, se, "NotifyDynamicClassAttrsModified"), 0);
    ValueResp watch2;
    rm_monitoring_data undefined{1, 0};
    se->startMonitoringClassAttrs(&watch2, &undefined, 1);
    fake->clear();
    UndefineResp u2;
    se->undefineResources(&u2, nullptr, &d2.handle, 1);
    EXPECT_EQ(notifications(*fake, se, "NotifyDynamicClassAttrsModified"), 1);

    // Stopped and disabled: nothing more.
    IdResp stop, disable;
    pv_uint32_t dyn[2] = {0, 1};
    se->stopMonitoringClassAttrs(&stop, dyn, 2);
    se->disablePersClassAttrsNotification(&disable, ids, 1);
    EXPECT_EQ(stop.answers.size(), 2u);
    EXPECT_EQ(disable.answers.size(), 1u);
    fake->clear();
    se->setClassAttributeValues(&set, &v, 1);
    Input in3 = event(withCode("B8"));
    DefineResp d3;
    se->defineResource(&d3, nullptr, in3.data(), in3.size());
    EXPECT_EQ(notifications(*fake, se, "NotifyPersistentClassAttrsModified"), 0);
    EXPECT_EQ(notifications(*fake, se, "NotifyDynamicClassAttrsModified"), 0);
    se->setLibraryToken(nullptr);
}

}  // namespace
}  // namespace setest
