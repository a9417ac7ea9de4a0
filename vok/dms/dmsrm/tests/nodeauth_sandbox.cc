// ZEL.NodeAuthenticate in this process: the class actions against recording
// responses with both files checked, console detection, and the machine keys
// delivered through the setkeyoncec stand-in, with retries on the test's
// scheduler clock.
#include <gtest/gtest.h>

#include <pv/has.h>
#include <pv/sec_mac.h>
#include <pv/vok_sign.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "class_support.h"
#include "sd_builder.h"

namespace {

using namespace dmstest;
using rec::Lines;
using voktest::SD;

constexpr char kNoConsole[] = "/var/pv/no-console";
constexpr char kAclFile[] = "/var/pv/cfg/pvhub.acls";

using voktest::Bytes;
using voktest::bytesOf;

// The answer of an action with the bytes of its binary elements.
class Answer : public rec::Action {
  public:
    int actionResponse(int id, pv_structured_data_t *sd) override {
        lines.push_back("a" + std::to_string(id) + " " +
                        std::to_string(sd != nullptr ? sd->element_count : 0));
        for (pv_uint32_t i = 0; sd != nullptr && i < sd->element_count; ++i)
            if (sd->elements[i].data_type == PV_BINARY_PTR)
                out.emplace_back(reinterpret_cast<char *>(sd->elements[i].value.ptr_binary->data),
                                 sd->elements[i].value.ptr_binary->length);
        return 0;
    }
    std::vector<Bytes> out;
};

Bytes newPublicToken() {
    sec_buffer_t priv = nullptr, pub = nullptr;
    EXPECT_EQ(sec_generate_rsa_localhost_token(SEC_HAS_RSA512, &priv, &pub), 0);
    Bytes token = bytesOf(pub);
    sec_release_host_token(&priv);
    sec_release_host_token(&pub);
    return token;
}

// The key file of this host's public key: head {magic, method, key length}
// in host order, then the key.
void writePublicKeyFile(const Bytes &token) {
    uint32_t head[3] = {SEC_HAS_MAGIC, SEC_HAS_RSA512, static_cast<uint32_t>(token.size() - 8)};
    std::ofstream f("/var/pv/cfg/pv_has.pkf", std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(head), sizeof head);
    f.write(token.data() + 8, static_cast<std::streamsize>(token.size() - 8));
}

// The token the trusted host list holds for host, or "" (with rc 16).
Bytes listed(const char *host, int *rc = nullptr) {
    sec_buffer_t t = nullptr;
    int r = sec_get_host_token(host, &t);
    if (rc != nullptr) *rc = r;
    Bytes b = r == 0 ? bytesOf(t) : "";
    sec_release_host_token(&t);
    return b;
}

std::string aclEntry(const std::string &identity, const std::string &level,
                     const std::string &comment) {
    return aclLine(identity, level).insert(aclLine(identity, level).size() - 1, " # " + comment);
}

// The file after SetAccess for host on "# hub access\n".
std::string grantedFile(const std::string &host) {
    return "# hub access\nZEL.ManagedNode\n" +
           aclEntry("root@" + host, "rw", "grant root on " + host + " r/w access") +
           aclEntry(host, "r ", "everyone else on " + host + " has read-only access") +
           kRootDefault + kLocalDefault;
}

// The machine's copies of the keys the stand-in was given, last one wins.
std::map<std::string, Bytes> deliveredKeys() {
    std::map<std::string, Bytes> keys;
    std::ifstream f(standin::dir("setkeyoncec") / "keys");
    std::string machine, hex;
    int length;
    while (f >> machine >> hex >> length) {
        EXPECT_EQ(length, 8);
        EXPECT_EQ(hex.size(), 16u);
        VOK_COMMON::SecBufferConvert convert;
        unsigned char *k = convert.convertASCIIToKey(hex.c_str());
        keys[machine] = Bytes(reinterpret_cast<char *>(k), 8);
        delete[] k;
    }
    return keys;
}

strent *machineList(std::initializer_list<const char *> names) {
    strent *list = nullptr;
    for (const char *n : names) {
        strent *e = createstrent(n);
        if (list == nullptr)
            list = e;
        else
            addstrtolst(list, e);
    }
    return list;
}

class NodeAuthClass : public ClassFixture {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ClassFixture::SetUp());
        serverToken = newPublicToken();
        writePublicKeyFile(serverToken);
        // An empty trusted host list, as the key commands leave it.
        standin::write_file("/var/pv/cfg/pv_has.thl", "", 0444);
        nodeToken = newPublicToken();
        standin::answer("setkeyoncec", "", 0);
        standin::write_file(standin::dir("setkeyoncec") / "result", "0\n");
    }
    void TearDown() override {
        sec_set_host_file_names(nullptr, nullptr, nullptr);
        ClassFixture::TearDown();
    }
    void makeAuth(const char *probe = kNoConsole) {
        ASSERT_NO_FATAL_FAILURE(start());
        NodeAuthenticateRccp::consoleProbe = probe;
        cu_error_t *error = nullptr;
        auth =
            static_cast<NodeAuthenticateRccp *>(rmcp->createRCCP("ZEL.NodeAuthenticate", &error));
        ASSERT_NE(auth, nullptr) << rec::errText(error);
    }
    // The machines get their keys; the key of machine.
    Bytes keyOf(const std::string &machine) {
        strent *list = machineList({machine.c_str()});
        auth->processCECList(list);
        freestrlst(list);
        return deliveredKeys()[machine];
    }
    SD setRequest(const std::string &machine, const std::string &host) {
        SD sd;
        sd.str("nonce").str(machine).bin(nodeToken).str(host);
        return sd;
    }
    Lines act(pv_uint32_t id, pv_structured_data_t *data, Answer *answer = nullptr) {
        Answer local;
        Answer &a = answer != nullptr ? *answer : local;
        auth->invokeClassAction(&a, id, data);
        return a.lines;
    }

    NodeAuthenticateRccp *auth = nullptr;
    Bytes serverToken, nodeToken;
};

TEST_F(NodeAuthClass, SetAccessGrantsStoresAndAnswersSignedAndClearAccessTakesItBack) {
    ASSERT_NO_FATAL_FAILURE(makeAuth());
    Bytes key = keyOf("8203-E4A*10ABCDE");
    ASSERT_EQ(key.size(), 8u);

    Answer answer;
    SD req = setRequest("8203-E4A*10ABCDE", "node1");
    req.signedWith(key);
    EXPECT_EQ(act(NA_SetAccess, req.get(), &answer), (Lines{"a0 2", "done"}));
    ASSERT_EQ(answer.out.size(), 2u);
    EXPECT_EQ(answer.out[0], serverToken);
    // The answer verifies under the machine key.
    SD signedPart;
    signedPart.bin(answer.out[0]);
    sec_buffer_desc k{8, key.data()}, sig{24, answer.out[1].data()};
    EXPECT_EQ(answer.out[1].size(), 24u);
    EXPECT_EQ(VOK_COMMON::verifySD(signedPart.get()->elements, 1, &k, &sig), 0);
    EXPECT_EQ(standin::read_file(kAclFile), grantedFile("node1"));
    EXPECT_EQ(listed("node1"), nodeToken);

    // Clearing takes both back; a second clear finds nothing left and
    // writes no grant again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        SD clear;
        clear.bin("\x01\x02").str("8203-E4A*10ABCDE").str("node1").signedWith(key);
        EXPECT_EQ(act(NA_ClearAccess, clear.get()), (Lines{"done"}));
        EXPECT_EQ(standin::read_file(kAclFile),
                  "# hub access\nZEL.ManagedNode\n" + kRootDefault + kLocalDefault);
        int rc = 0;
        EXPECT_EQ(listed("node1", &rc), "");
        EXPECT_EQ(rc, SEC_HAS_NOT_FOUND);
    }
}

TEST_F(NodeAuthClass, RefusedRequestsLeaveBothFilesAlone) {
    ASSERT_NO_FATAL_FAILURE(makeAuth());
    const std::string m = "9117-MMA*0012345";
    Bytes key = keyOf(m), other(8, '\x01');
    Bytes badToken = nodeToken;
    badToken[8] = 0x11;  // a private key blob's type
    const std::string bad200 = "e0 0x18000 57", bad201 = "e0 0x18000 58";
    struct Case {
        const char *name;
        std::function<SD()> make;
        std::string line;
        pv_uint32_t id = NA_SetAccess;
    };
    const std::vector<Case> cases = {
        {"four elements",
         [&] { return std::move(SD().str("n").str(m).bin(nodeToken).signedWith(key)); }, bad200},
        {"six elements", [&] { return std::move(setRequest(m, "node1").str("x").signedWith(key)); },
         bad200},
        {"string signature",
         [&] { return std::move(SD().str("sig").str("n").str(m).bin(nodeToken).str("node1")); },
         bad200},
        {"machine not a string",
         [&] {
             return std::move(SD().bin(Bytes(24, 's')).str("n").u32(7).bin(nodeToken).str("node1"));
         },
         bad200},
        {"token a string",
         [&] { return std::move(SD().str("n").str(m).str("tok").str("node1").signedWith(key)); },
         bad200},
        {"host a binary",
         [&] {
             return std::move(SD().str("n").str(m).bin(nodeToken).bin("node1").signedWith(key));
         },
         bad200},
        {"malformed token",
         [&] { return std::move(SD().str("n").str(m).bin(badToken).str("node1").signedWith(key)); },
         bad200},
        {"short token",
         [&] {
             return std::move(
                 SD().str("n").str(m).bin(nodeToken.substr(0, 40)).str("node1").signedWith(key));
         },
         bad200},
        {"bad host name", [&] { return std::move(setRequest(m, "node1\nOTHER").signedWith(key)); },
         bad200},
        {"unknown machine",
         [&] { return std::move(setRequest("1111-AAA*999", "node1").signedWith(key)); }, bad201},
        {"other key", [&] { return std::move(setRequest(m, "node1").signedWith(other)); }, bad201},
        {"bytes moved from token to host",
         [&] {
             SD good = std::move(setRequest(m, "node1").signedWith(key));
             Bytes sig(reinterpret_cast<char *>(good.get()->elements[0].value.ptr_binary->data),
                       24);
             SD moved;
             moved.bin(sig)
                 .str("nonce")
                 .str(m)
                 .bin(nodeToken.substr(0, nodeToken.size() - 1))
                 .str(nodeToken.substr(nodeToken.size() - 1) + "node1");
             return moved;
         },
         bad200},
        {"clear, three elements", [&] { return std::move(SD().str("n").str(m).signedWith(key)); },
         "e1 0x18000 57", NA_ClearAccess},
        {"clear, bad signature",
         [&] { return std::move(SD().str("n").str(m).str("node1").signedWith(other)); },
         "e1 0x18000 58", NA_ClearAccess},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SD sd = c.make();
        EXPECT_EQ(act(c.id, sd.get()), (Lines{c.line, "done"}));
        EXPECT_EQ(standin::read_file(kAclFile), "# hub access\n");
        EXPECT_EQ(listed("node1"), "");
    }
    EXPECT_EQ(act(NA_SetAccess, nullptr), (Lines{bad200, "done"}));
    SD any = std::move(setRequest(m, "node1").signedWith(key));
    EXPECT_EQ(act(2, any.get()), (Lines{"e2 0x1000e 15", "done"}));
}

TEST_F(NodeAuthClass, AFailedStoreRemovesTheGrantAndAnswersNotAuthenticated) {
    ASSERT_NO_FATAL_FAILURE(makeAuth());
    Bytes key = keyOf("M1");
    ASSERT_EQ(sec_set_host_file_names(nullptr, nullptr, "/var/pv/missing/pv_has.thl"), 0);
    SD req = std::move(setRequest("M1", "node2").signedWith(key));
    Answer answer;
    EXPECT_EQ(act(NA_SetAccess, req.get(), &answer), (Lines{"e0 0x18000 58", "done"}));
    EXPECT_TRUE(answer.out.empty());
    EXPECT_EQ(standin::read_file(kAclFile),
              "# hub access\nZEL.ManagedNode\n" + kRootDefault + kLocalDefault);

    // Without this host's own key file the store is rolled back too.
    sec_set_host_file_names(nullptr, nullptr, nullptr);
    std::filesystem::remove("/var/pv/cfg/pv_has.pkf");
    EXPECT_EQ(act(NA_SetAccess, req.get()), (Lines{"e0 0x18000 58", "done"}));
    EXPECT_EQ(listed("node2"), "");
}

TEST_F(NodeAuthClass, MachineListsMakeDeliverAndForgetKeys) {
    ASSERT_NO_FATAL_FAILURE(makeAuth());
    standin::write_file(standin::dir("setkeyoncec") / "result.B", "1\n");
    strent *abc = machineList({"A", "B", "C"});
    auth->processCECList(abc);
    EXPECT_EQ(standin::count("setkeyoncec"), 3);
    std::map<std::string, Bytes> keys = deliveredKeys();
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_NE(keys["A"], keys["B"]);
    EXPECT_EQ(auth->pushResult("A"), 1);
    EXPECT_EQ(auth->pushResult("B"), 0);
    EXPECT_TRUE(auth->retryScheduled());
    NAMachineKey held;
    ASSERT_EQ(auth->_getSecretKey("C", &held), 0);
    EXPECT_EQ(Bytes(reinterpret_cast<char *>(held.bytes.data()), 8), keys["C"]);

    // Known machines: no new key, no delivery.
    auth->processCECList(abc);
    freestrlst(abc);
    EXPECT_EQ(standin::count("setkeyoncec"), 3);

    // A retry pass before the period has nothing to do; once due it
    // delivers only the pending machine and, all delivered, ends itself.
    std::filesystem::remove(standin::dir("setkeyoncec") / "result.B");
    clock.advanceMs(NodeAuthenticateRccp::kRetryPeriod - 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(standin::count("setkeyoncec"), 3);
    clock.advanceMs(1000);
    ASSERT_TRUE(standin::wait_count("setkeyoncec", 4)) << "awaited the retry of B";
    EXPECT_EQ(standin::argv("setkeyoncec")[0], "B");
    EXPECT_TRUE(eventually([&] { return !auth->retryScheduled(); }))
        << "awaited the end of the retries";
    EXPECT_EQ(auth->pushResult("B"), 1);
    EXPECT_EQ(deliveredKeys()["B"], keys["B"]);

    // One machine leaves, one arrives: one new key, one delivery.
    strent *ad = machineList({"A", "D"});
    auth->processCECList(ad);
    freestrlst(ad);
    EXPECT_EQ(standin::count("setkeyoncec"), 5);
    EXPECT_EQ(standin::argv("setkeyoncec")[0], "D");
    EXPECT_FALSE(auth->isInCECList("B"));
    EXPECT_FALSE(auth->isInCECList("C"));
    EXPECT_EQ(auth->pushResult("C"), -1);
    EXPECT_TRUE(auth->isInCECList("D"));

    // A refresh delivers every key again and schedules nothing.
    rec::Simple refreshed;
    auth->refreshConfig(&refreshed);
    EXPECT_EQ(refreshed.lines, (Lines{"ok"}));
    EXPECT_EQ(standin::count("setkeyoncec"), 7);
    EXPECT_FALSE(auth->retryScheduled());
    EXPECT_EQ(deliveredKeys()["A"], keys["A"]);

    // A refresh whose delivery fails turns the retries on.
    standin::write_file(standin::dir("setkeyoncec") / "result.D", "3\n");
    auth->refreshConfig(&refreshed);
    EXPECT_TRUE(auth->retryScheduled());
    EXPECT_EQ(auth->pushResult("D"), 0);

    // An empty list drops every key, and a machine that comes back gets a
    // new one.
    auth->processCECList(nullptr);
    EXPECT_FALSE(auth->isInCECList("A"));
    EXPECT_FALSE(auth->isInCECList("D"));
    strent *a = machineList({"A"});
    auth->processCECList(a);
    freestrlst(a);
    EXPECT_NE(deliveredKeys()["A"], keys["A"]);
}

TEST_F(NodeAuthClass, OnTheConsoleTheClassOpensItselfAndTakesTheMachineLists) {
    // The poller read the machine list before the class was made.
    standin::write_file(standin::dir("getcimstatus") / "files" / "ceclist.txt", "M7\n");
    PartitionStatus poller;
    poller.updateStatus();
    ASSERT_EQ(standin::count("getcimstatus"), 1);

    setenv("LD_LIBRARY_PATH", "::/opt/x:", 1);
    ASSERT_NO_FATAL_FAILURE(makeAuth("/opt/tyk/bin/lstyk"));
    unsetenv("LD_LIBRARY_PATH");
    EXPECT_TRUE(auth->runningOnConsole());
    EXPECT_EQ(standin::read_file(kAclFile),
              "# hub access\nZEL.NodeAuthenticate\n"
              "\t                             *\tC rw # Everyone has access to the class\n"
              "\t                     UNAUTHENT\tC rw\n" +
                  kRootDefault + kLocalDefault);
    // That list reached it at once; the console commands get the runtime's
    // library path, without empty elements.
    const std::string path = "/opt/tyk/jre/bin:/opt/tyk/jre/bin/classic:/opt/x";
    EXPECT_EQ(auth->consoleLibraryPath(), path);
    EXPECT_TRUE(auth->isInCECList("M7"));
    ASSERT_EQ(standin::count("setkeyoncec"), 1);
    EXPECT_EQ(standin::argv("setkeyoncec")[0], "M7");
    EXPECT_EQ(standin::env("setkeyoncec", "LD_LIBRARY_PATH"), path);

    // The next poll's list follows.
    standin::write_file(standin::dir("getcimstatus") / "files" / "ceclist.txt", "M8\n");
    poller.updateStatus();
    EXPECT_EQ(standin::env("getcimstatus", "LD_LIBRARY_PATH"), path);
    ASSERT_EQ(standin::count("setkeyoncec"), 2);
    EXPECT_EQ(standin::argv("setkeyoncec")[0], "M8");
    EXPECT_FALSE(auth->isInCECList("M7"));
    EXPECT_TRUE(auth->isInCECList("M8"));
}

TEST_F(NodeAuthClass, OffTheConsoleNothingIsOpenedOrRegistered) {
    ASSERT_NO_FATAL_FAILURE(makeAuth());
    EXPECT_FALSE(auth->runningOnConsole());
    EXPECT_EQ(auth->consoleLibraryPath(), "");
    EXPECT_EQ(standin::read_file(kAclFile), "# hub access\n");
    standin::write_file(standin::dir("getcimstatus") / "files" / "ceclist.txt", "M7\n");
    PartitionStatus poller;
    poller.updateStatus();
    EXPECT_EQ(standin::env("getcimstatus", "LD_LIBRARY_PATH"), "<unset>");
    EXPECT_EQ(standin::count("setkeyoncec"), 0);
    EXPECT_FALSE(auth->isInCECList("M7"));
}

TEST_F(NodeAuthClass, DefinitionsTakeNoAttributes) {
    ASSERT_NO_FATAL_FAILURE(makeAuth());
    struct Case {
        std::vector<rm_attribute_value> values;
        Lines lines;
    };
    rm_attribute_value handle{0, PV_RSRC_HANDLE_PTR, {}};
    for (const Case &c : {
             Case{{u32(1, 1)}, {"none 0x10006 3"}},
             Case{{handle}, {"none 0x10006 3"}},
             Case{{u32(5, 1)}, {"none 0x10006 7"}},
             Case{{str(1, "x")}, {"none 0x10014 21"}},
             Case{{}, {"defined"}},
         }) {
        rec::Define r;
        std::vector<rm_attribute_value> v = c.values;
        auth->defineResource(&r, nullptr, v.data(), static_cast<pv_uint32_t>(v.size()));
        EXPECT_EQ(r.lines, c.lines);
        if (r.has) {
            auto *rcp = static_cast<NodeAuthenticateRcp *>(auth->findRcpByHandle(&r.handle));
            ASSERT_NE(rcp, nullptr);
            EXPECT_EQ(rcp->getResourceVariety(), 1u);
            EXPECT_EQ(cu_get_resource_class_id_1(&r.handle), kNodeAuthenticate);
        }
    }
}

}  // namespace

namespace {

TEST_F(NodeAuthClass, RequestsAnswerTheLibrarysCommonErrors) {
    ASSERT_NO_FATAL_FAILURE(makeAuth());
    rec::Define defined;
    auth->defineResource(&defined, nullptr, nullptr, 0);
    ASSERT_TRUE(defined.has);
    auto *rcp = static_cast<NodeAuthenticateRcp *>(auth->findRcpByHandle(&defined.handle));
    ASSERT_NE(rcp, nullptr);

    rec::Values classGet;
    std::vector<pv_uint32_t> ids = {0, 5, 0};
    auth->getClassAttributeValues(&classGet, ids.data(), 3);
    EXPECT_EQ(classGet.lines, (Lines{"e5 0x10006 7", "e0 0x18004 7", "v0=1", "done"}));

    rec::Ids classSet;
    std::vector<rm_attribute_value> values = {u32(0, 2), u32(3, 1)};
    auth->setClassAttributeValues(&classSet, values.data(), 2);
    EXPECT_EQ(classSet.lines, (Lines{"e0 0x10005 6", "e3 0x10006 7", "done"}));

    rec::Ids resourceSet;
    values = {str(1, "x")};
    rcp->setAttributeValues(&resourceSet, values.data(), 1);
    EXPECT_EQ(resourceSet.lines, (Lines{"e1 0x10005 6", "done"}));

    rec::Values resourceGet;
    ids = {1, 7};
    rcp->getAttributeValues(&resourceGet, ids.data(), 2);
    EXPECT_EQ(resourceGet.lines, (Lines{"e7 0x10006 7", "v1=1", "done"}));

    rec::Values monitored;
    rm_monitoring_data data[] = {{9, 10}};
    auth->startMonitoringClassAttrs(&monitored, data, 1);
    EXPECT_EQ(monitored.lines, (Lines{"e9 0x10006 7", "done"}));

    rec::Validate validated;
    pv_resource_handle_t unknown = defined.handle;
    unknown.id.id4 ^= 1;
    auth->validateResourceHandles(&validated, &unknown, 1);
    EXPECT_EQ(validated.lines, (Lines{"h 0x10008 9", "done"}));
}

}  // namespace
