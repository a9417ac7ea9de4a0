// Extended error data directories, the call-home request and the calls
// placed at once or after the check-stop wait.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "se_support.h"

using namespace setest;
namespace fs = std::filesystem;

namespace {

// One line for each run of the call-home agent, holding its arguments; the tests below compare it
// with "-f <request file>".
const std::string kRuns = "/var/pv/standin/tessring/runs";
// Atomic because a check-stop call waits in the background while the test reads the count.
std::atomic<int> waits{0};
// Taken at static initialisation, before any SetUp puts the counting wait in its place, so
// TearDown has the real one to restore.
bool (*const realWait)(unsigned int) = callHomeWait;

// A file that cannot be opened reads as "", the same as an empty one; the polling loops below rely
// on this while the file does not exist yet.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The call-home requests now in /var/tyk, known by their SA_ prefix, in no particular order. The
// iterator throws when the directory is missing, so SetUp creates it before the first call.
std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator("/var/tyk"))
        if (e.path().filename().string().rfind("SA_", 0) == 0) out.push_back(e.path().string());
    return out;
}

// The agent runs in the background: its record is awaited, bounded.
std::string awaitRuns(size_t lines) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string text;
    while (std::chrono::steady_clock::now() < until) {
        text = slurp(kRuns);
        // Newlines are counted, not bytes, so a half-written last line does not end the wait.
        // After a timeout the text read last is returned, and the caller's comparison shows what
        // was there.
        if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return text;
}

class EedTest : public SeTest {
  protected:
    void SetUp() override {
        std::error_code ec;
        fs::remove_all(eedBaseDir, ec);
        fs::remove_all("/var/pv/standin/tessring", ec);
        fs::create_directories("/var/tyk");
        // requests() has finished its listing before the first removal, so no directory is changed
        // while it is being iterated.
        for (const std::string &r : requests()) fs::remove(r);
        forgetEEDDirectories();
        tessringPath = PV_SOURCE_DIR "/platform/console/tessring";
        waits = 0;
        // Returning true at once lets a check-stop call go on without sleeping; the length asked
        // for is still checked on every wait.
        callHomeWait = [](unsigned int seconds) {
            EXPECT_EQ(seconds, 60u);
            ++waits;
            return true;
        };
        SeTest::SetUp();
    }
    void TearDown() override {
        SeTest::TearDown();
        forgetEEDDirectories();
        tessringPath = "/usr/tessid/bin/tessring";
        callHomeWait = realWait;
    }

    // The working values of an event with these nodes.
    static std::vector<SValue> values(const std::vector<SValue> &nodes) {
        // One slot for each SE_ attribute, indexed by its constant; those not set here stay
        // default SValues. A test overwrites single slots for its own case.
        std::vector<SValue> v(SE_NumAttrs);
        v[SE_CallHomeCandidate] = SValue::text("Yes");
        v[SE_TYKName] = SValue::text("tyk1");
        v[SE_TYKId] = SValue::text("7");
        v[SE_ErrLogLabel] = SValue::text("LBL_A");
        v[SE_PtrTykEED] = SValue::text("");
        v[SE_Nodes] = SValue::array(PV_SD_PTR_ARRAY, nodes);
        return v;
    }
    // The id also makes the names: id "1" gives partition lpar1 on host1. Each node is of machine
    // 9117 10ABCDE, which a test must add to vnt for the console to know it.
    static SValue node(const std::string &ec, const std::string &id, const std::string &text) {
        NodeSpec n;
        n.errorClass = ec;
        n.devMT = "9117";
        n.devMS = "10ABCDE";
        n.partitionId = id;
        n.partitionName = "lpar" + id;
        SValue e = nodeElement(n);
        e.items[N_ErrorText] = SValue::text(text);
        e.items[N_HostName] = SValue::text("host" + id);
        e.items[N_ErrLogResource] = SValue::text("sysplanar0");
        return e;
    }
};

// The parts are joined by underscores after EED_. A slash, blank, asterisk or comma inside a part
// becomes an underscore too, while a colon stays.
TEST_F(EedTest, DirectoryNames) {
    struct Case {
        const char *code, *ts, *name;
    } cases[] = {
        {"B1", "01/02/2020 10:00:00", "EED_M_S_B1_01_02_2020_10:00:00"},
        {"a*b,c", "x y", "EED_M_S_a_b_c_x_y"},
    };
    for (const Case &c : cases) EXPECT_EQ(eedDirectoryName("M", "S", c.code, c.ts), c.name);
    // Uncut, the name would have 8 + 400 + 2 = 410 characters. It is cut to 255, the usual limit
    // of a single file name, so that the directory can be created at all.
    std::string name = eedDirectoryName("M", "S", std::string(400, 'c').c_str(), "t");
    EXPECT_EQ(name.size(), 255u);
    int slot = CreateEEDPath("M", "S", std::string(400, 'c').c_str(), "t");
    ASSERT_GE(slot, 0);
    EXPECT_TRUE(fs::is_directory(eedDirectory(slot)));
}

// The slots form a ring of twenty that starts at 1 and passes through 0 last; taking a slot again
// deletes the directory it held.
TEST_F(EedTest, TheTwentyFirstDirectoryEvictsTheFirst) {
    std::ofstream("/var/tyk/outside") << "keep";
    int first = CreateEEDPath("M", "S", "C0", "t");
    EXPECT_EQ(first, 1);
    std::string firstPath = eedDirectory(first);
    std::ofstream(firstPath + "/file") << "data";
    // Both links lead out of the directory. An eviction that followed them would delete the kept
    // file, or all of /var/tyk.
    fs::create_symlink("/var/tyk/outside", firstPath + "/link");
    fs::create_directory_symlink("/var/tyk", firstPath + "/dirlink");
    // The same path again reuses its slot and removes nothing.
    EXPECT_EQ(CreateEEDPath("M", "S", "C0", "t"), first);
    EXPECT_TRUE(fs::exists(firstPath + "/file"));
    // Nineteen more directories fill the ring: C1 takes slot 2, C18 slot 19 and C19 slot 0. C0
    // still exists, and only C20 comes round to slot 1 and evicts it.
    for (int i = 1; i < 20; ++i)
        EXPECT_EQ(CreateEEDPath("M", "S", ("C" + std::to_string(i)).c_str(), "t"), (i + 1) % 20);
    EXPECT_TRUE(fs::exists(firstPath));
    EXPECT_EQ(CreateEEDPath("M", "S", "C20", "t"), 1);
    EXPECT_FALSE(fs::exists(firstPath));
    EXPECT_EQ(slurp("/var/tyk/outside"), "keep");  // links are removed, not followed
    EXPECT_EQ(eedDirectory(1), std::string(eedBaseDir) + "/EED_M_S_C20_t");
    EXPECT_TRUE(fs::exists(eedDirectory(0)));
}

TEST_F(EedTest, RequestOfAnOSEvent) {
    vnt->addCEC("9117", "10ABCDE");
    SValue n1 = node("OS", "1", "Disk failure on the service processor bus");
    SValue n2 = node("OS", "2", "second");
    n1.items[N_PtrLocalEED1] = SValue::text("/eed/general");
    n2.items[N_PtrLocalEED2] = SValue::text("/eed/checkstop");
    std::vector<SValue> v = values({n1, n2});
    v[SE_PtrTykEED] = SValue::text("/eed/PMap");
    // The second FRU has a single field, so the list also covers an element shorter than a full
    // one.
    v[SE_FRUList] = fruList({fru("U1", "P1", "RC1"), SValue::sd({SValue::text("U2")})});
    auto text = callHomeRequestText(v.data(), 0, vnt);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, slurp(PV_SOURCE_DIR "/rm/ServiceRM/tests/golden/callhome_os.txt"));
    // Searching takes the EED files of the first node with check-stop data.
    auto searched = callHomeRequestText(v.data(), 1, vnt);
    ASSERT_TRUE(searched.has_value());
    // The first node has only a general file, so the second node's check-stop file is taken. The
    // console's own PMap is listed before it.
    EXPECT_NE(searched->find("ExtendedErrorData<==>\n /eed/PMap;\n /eed/checkstop;\n <=;=>"),
              std::string::npos);
}

TEST_F(EedTest, RequestOfACECCSPEvent) {
    vnt->addCEC("9117", "10ABCDE");
    SValue n = node("CECCSP", "1", "unused");
    // A CECCSP node carries lists where an OS node has single texts. Their lengths differ on
    // purpose, and the log details have an empty string before the last entry.
    n.items[N_CSPTimestamp] =
        SValue::array(PV_CHAR_PTR_ARRAY, {SValue::text("t1"), SValue::text("t2")});
    n.items[N_CSPErrorText] = SValue::array(PV_CHAR_PTR_ARRAY, {SValue::text("CSP text")});
    n.items[N_CSPLogDetails] = SValue::array(
        PV_CHAR_PTR_ARRAY, {SValue::text("l1"), SValue::text(""), SValue::text("after")});
    n.items[N_CSPPriority] = SValue{};  // absent: no list
    std::vector<SValue> v = values({n});
    v[SE_PtrTykEED] = SValue::text("/eed/PMap");
    auto text = callHomeRequestText(v.data(), 0, vnt);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, slurp(PV_SOURCE_DIR "/rm/ServiceRM/tests/golden/callhome_ceccsp.txt"));
    // Only the error class changes, and the same values now give neither a text nor a request
    // file.
    v[SE_Nodes].items[0].items[N_ErrorClass] = SValue::text("BPA");
    EXPECT_FALSE(callHomeRequestText(v.data(), 0, vnt).has_value());
    EXPECT_FALSE(writeCallHomeRequest(v.data(), 0, vnt));
    EXPECT_TRUE(requests().empty());
}

TEST_F(EedTest, DescriptionsAndUnknownMachines) {
    // 54 characters is the limit of Description. A text of 54 fits and stands there alone; one of
    // 55 is cut to 54 and given whole in Detail-Description.
    for (size_t length : {54u, 55u}) {
        std::string d(length, 'd');
        std::vector<SValue> v = values({node("OS", "1", d)});
        vnt->addCEC("9117", "10ABCDE");
        std::string text = *callHomeRequestText(v.data(), 0, vnt);
        EXPECT_NE(text.find("\nDescription<==>" + std::string(54, 'd') + " <=;=>"),
                  std::string::npos);
        EXPECT_EQ(text.find("Detail-Description<==>" + d + " <=;=>") != std::string::npos,
                  length == 55);
    }
    // A machine the console does not know: every known one is listed, and
    // the last becomes the request's machine.
    vnt->removeCEC("9117", "10ABCDE");
    vnt->addCEC("8203", "AAA");
    vnt->addCEC("8204", "BBB");
    std::vector<SValue> v = values({node("OS", "1", "x")});
    std::string text = *callHomeRequestText(v.data(), 0, vnt);
    // rfind from position 0 can match only at the start, so this checks that the request begins
    // with these three entries.
    EXPECT_EQ(text.rfind("\nFDAdditionalMachine<==>\n 8203_AAA;\n 8204_BBB;\n <=;=>"
                         "\nFDMachineType<==>8204 <=;=>\nFDMachineSerial<==>BBB <=;=>",
                         0),
              0u);
}

TEST_F(EedTest, DefineCallsHomeOnceWithANewRequest) {
    NodeSpec n;
    n.errorClass = "OS";
    Input in = event(n);
    pv_resource_handle_t h = define(in);
    // 1 marks a call placed at once; the check-stop test below expects 2.
    EXPECT_EQ(field(h, SE_CalledHome).u32(), 1u);
    std::vector<std::string> made = requests();
    ASSERT_EQ(made.size(), 1u);
    struct stat st {};
    ASSERT_EQ(stat(made[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(awaitRuns(1), "-f " + made[0] + "\n");
    // The request itself still says No, although the resource's CalledHome is already 1.
    EXPECT_NE(slurp(made[0]).find("\nCalledHome<==>No <=;=>"), std::string::npos);
    // The same event again is merged: no second call.
    Input again = event(n);
    pv_resource_handle_t merged = define(again);
    EXPECT_EQ(std::memcmp(&merged, &h, sizeof h), 0);
    EXPECT_EQ(requests().size(), 1u);

    // A machine whose call home is off is not called.
    NodeSpec off = n;
    // Another serial and another error code keep this event from being merged with the first, so
    // only the machine's callHome setting can hold the call back.
    off.ms = "20OFF";
    off.errorCode = "B9";
    vnt->addCEC(off.mt.c_str(), off.ms.c_str());
    vnt->findCEC(off.mt.c_str(), off.ms.c_str())->callHome = 0;
    Input quiet = event(off);
    EXPECT_EQ(field(define(quiet), SE_CalledHome).u32(), 0u);
    EXPECT_EQ(requests().size(), 1u);
}

// The SCAN_ERROR_CHRP label makes the call wait first. CalledHome is 2 as soon as the define
// returns and is still 2 after the call.
TEST_F(EedTest, CheckStopCallsHomeAfterTheWait) {
    NodeSpec n;
    n.errorClass = "OS";
    Input in = event(n);
    in.add(SE_ErrLogLabel, SValue::text("SCAN_ERROR_CHRP"));
    pv_resource_handle_t h = define(in);
    EXPECT_EQ(field(h, SE_CalledHome).u32(), 2u);
    // The agent's record is awaited before the requests are listed, because the request is written
    // in the background and might not exist yet.
    std::string runs = awaitRuns(1);
    std::vector<std::string> made = requests();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(runs, "-f " + made[0] + "\n");
    // Three waits of 60 seconds each, so the real delay is 180 seconds.
    EXPECT_EQ(waits.load(), 3);
    EXPECT_EQ(field(h, SE_CalledHome).u32(), 2u);
}

TEST_F(EedTest, StoppingInterruptsTheCheckStopWait) {
    // The real wait of 60 s: the stop must cut it short, else this hangs.
    callHomeWait = realWait;
    NodeSpec n;
    n.errorClass = "OS";
    Input in = event(n);
    in.add(SE_ErrLogLabel, SValue::text("SCAN_ERROR_CHRP"));
    define(in);
    restart();  // joins the waiting call
    // The interrupted wait leaves no request behind: a stop drops the call instead of placing it
    // early.
    EXPECT_TRUE(requests().empty());
}

TEST_F(EedTest, ClosedOrUnreachableEventsKeepNoPartitionPaths) {
    for (const char *status : {"Closed", "Open"}) {
        NodeSpec n;
        n.errorClass = "OS";
        // The status doubles as the error code, which goes into the directory name; the check for
        // "_Open_" below depends on it.
        n.errorCode = status;
        Input in = event(n, status);
        SValue nodes = nodesOf({n});
        nodes.items[0].items[N_PtrLocalEED1] = SValue::text("/tmp/general");
        nodes.items[0].items[N_PtrLocalEED2] = SValue::text("/tmp/checkstop");
        Input with;
        with.add(SE_CallHomeCandidate, SValue::text("No")).add(SE_Nodes, nodes);
        with.add(SE_Status, SValue::text(status));
        SValue stored = field(define(with), SE_Nodes);
        ASSERT_EQ(stored.items.size(), 1u);
        EXPECT_EQ(stored.items[0].items[N_PtrLocalEED1].str, "") << status;
        EXPECT_EQ(stored.items[0].items[N_PtrLocalEED2].str, "") << status;
    }
    // The open one needed a directory for its files; the closed one none.
    EXPECT_TRUE(fs::is_directory(eedDirectory(1)));
    EXPECT_NE(eedDirectory(1).find("_Open_"), std::string::npos);
    // A slot never filled gives an empty name. SetUp forgot all directories, so the Open event got
    // slot 1 and slot 2 shows that no other was made.
    EXPECT_EQ(eedDirectory(2), "");
}

TEST_F(EedTest, RemoveEEDataRemovesTheNamedFiles) {
    NodeSpec n;
    Input in = event(n);
    pv_resource_handle_t h = define(in);
    ServiceEventRcp *rcp = se->findSeRcp(h);
    ASSERT_NE(rcp, nullptr);
    std::ofstream("/var/tyk/g") << "g";
    std::ofstream("/var/tyk/m") << "m";
    // The paths are written straight into the event's working values, because a define may blank a
    // node's paths, as the test above shows.
    rcp->getMyData();
    rcp->getMyValues(SE_Nodes).items[0].items[N_PtrLocalEED1] = SValue::text("/var/tyk/g");
    rcp->getMyValues(SE_PtrTykEED) = SValue::text("/var/tyk/m");
    rcp->removeEEData();
    EXPECT_FALSE(fs::exists("/var/tyk/g"));
    EXPECT_FALSE(fs::exists("/var/tyk/m"));
    // The names are cleared along with the files, so the event does not point at data that is
    // gone.
    EXPECT_EQ(rcp->getMyValues(SE_PtrTykEED).str, "");
    EXPECT_EQ(rcp->getMyValues(SE_Nodes).items[0].items[N_PtrLocalEED1].str, "");
}

}  // namespace

namespace {

// A partition with a session: the console's partition map of the machine
// is written by lstyk into the event's directory and named by PtrTykEED.
TEST_F(EedTest, APartitionWithASessionGivesThePartitionMap) {
    const std::string control = "/var/pv/standin/lstyk";
    // Arguments recorded by an earlier run would otherwise satisfy the check on argv below.
    fs::remove_all(control);
    const char *saved = lstykPath;
    lstykPath = PV_SOURCE_DIR "/platform/console/lstyk";
    ASSERT_TRUE(vnt->addCEC("9117-570", "10ABCDE"));
    {
        // Held from the search for a free slot until it is filled, so no other holder of the lock
        // can take the slot or see half a session.
        std::lock_guard<std::recursive_mutex> hold(vnt->getLock());
        NodeSession *slot = vnt->getRemSession(vnt->getFreeSessionSlot());
        std::strcpy(slot->name, "host1");
        // Machine type, serial and partition id match the node of the event defined below; this is
        // what ties the session to it.
        std::strcpy(slot->mtm, "9117-570");
        std::strcpy(slot->mts, "10ABCDE");
        std::strcpy(slot->lparId, "1");
        slot->state = NS_ACTIVE;
    }
    NodeSpec n;  // CECCSP, partition 1 of 9117-570 10ABCDE
    Input in = event(n);
    pv_resource_handle_t h = define(in);
    const std::string map = eedDirectory(1) + "/PMap";
    // The attribute names the map as soon as the define returns, before lstyk has necessarily
    // written the file.
    EXPECT_EQ(field(h, SE_PtrTykEED).str, map);
    // lstyk runs in the background: its file is awaited, bounded.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (slurp(map).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(slurp(map), "partition map of 9117-570_10ABCDE\n");
    EXPECT_EQ(slurp(control + "/argv"), "-c9117-570_10ABCDE\n-w\n-f" + map + "\n");
    lstykPath = saved;
}

}  // namespace
