// The daemon frame in this process: the class table lookup of createRCCP,
// the host manager control point over the real library (its tree,
// scheduler and converters), and the start-up failure texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pv/testing/fakehub_rm.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <pv/ZEL_HostRM_msgtbl.h>

#include <pv/testing/rm_records.h>
#include "host_class.h"
#include "host_rm.h"
#include "program_class.h"
#include "rm_fixture.h"

namespace {

// Runs the manager's frame code inside the test process against a fake hub. For the HostFrame
// tests, SetUp writes the node files and prepares the node, the test calls start() to obtain a
// HostRmcp, and TearDown deletes it and resets the locale. A test that depends on the locale sets
// LC_ALL before start(), so that the converters are made under it. The remaining tests need no
// manager and check the failure report, the message table and the signal set directly.
constexpr uint16_t kHost = 20, kProgram = 21;

// The message of a packaged record, rendered, its line feed kept.
std::string rendered(cu_error_t *error) { return pv::testing::message_text(error); }

// A working factory for the class table; the expectation inside it checks the object type that the
// lookup hands to a factory.
RMRccpV1 *makeClass(const char *name, rm_object_type type, RMRmcpV1 *rmcp) {
    EXPECT_EQ(type, RM_OBJECT_BASIC);
    return new RMRccpV1(name, type, rmcp);
}
// Throws an int, which a handler for std::exception alone would let through; the lookup has to
// turn this into an error record as well.
RMRccpV1 *throwsCode(const char *, rm_object_type, RMRmcpV1 *) { throw 42; }
RMRccpV1 *throwsStd(const char *, rm_object_type, RMRmcpV1 *) {
    throw std::runtime_error("no table");
}
// Fails without throwing, so the lookup must also test the returned pointer.
RMRccpV1 *makesNothing(const char *, rm_object_type, RMRmcpV1 *) { return nullptr; }
RMRccpV1 *neverCalled(const char *, rm_object_type, RMRmcpV1 *) {
    ADD_FAILURE() << "a later entry of the same name was used";
    return nullptr;
}

// Reaches the converters to take one away, as a failed open leaves it.
class HostRmcp : public HostRMRmcp {
  public:
    HostRmcp() : HostRMRmcp("ZEL.HostRM", 1) {}
    void dropConverter(bool toUtf8) {
        // A reference to the member itself, so that the null assigned below lands in the manager.
        // With a plain copy the manager would keep a closed converter.
        cu_iconv_t *&c = toUtf8 ? pItsSysToUtf8 : pItsUtf8ToSys;
        cu_iconv_close_1(c);
        c = nullptr;
    }
};

class HostFrame : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(geteuid(), 0u) << "runs in the sandbox";
        // The ids given here are the ones getResourceClassId is expected to return once a class is
        // bound to manager 3.
        ASSERT_TRUE(rmtest::write_node_files(rmtest::database(
            {{"ZEL.HostRM", 3}}, {{"ZEL.Host", kHost, 3}, {"ZEL.Program", kProgram, 3}})));
        // As the daemon object leaves the process before the manager starts.
        ASSERT_NO_FATAL_FAILURE(pv::testing::prepareNode(hub));
    }
    void TearDown() override {
        // Still null if SetUp or start() failed early, and deleting null does nothing.
        delete rmcp;
        setlocale(LC_ALL, "C");
        // The environment and the locale belong to the whole process, so a value left behind would
        // reach the next test.
        unsetenv("LC_ALL");
    }
    void start() {
        // Makes the derived type instead of HostRMRmcp, which gives the tests access to
        // dropConverter.
        pv::testing::startManager(hub, rmcp, "ZEL.HostRM", [] { return new HostRmcp; });
    }
    fakehub::FakeHubRM hub;
    HostRmcp *rmcp = nullptr;
};

TEST_F(HostFrame, TheClassTableMakesTheFirstEqualEntryAndAnswersEveryFailure) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The order matters: the second ZEL.Program entry fails the test if it is ever called, and the
    // throwing ZEL.Host entry in front must not be touched when another name is looked up.
    const RMDClassEntryV1 table[] = {
        {"ZEL.Host", throwsCode},  {"ZEL.Program", makeClass},  {"ZEL.Program", neverCalled},
        {"ZEL.Sensor", throwsStd}, {"ZEL.Audit", makesNothing},
    };
    const int n = sizeof table / sizeof table[0];

    cu_error_t *error = nullptr;
    RMRccpV1 *made = RMDCreateRccpV1(table, n, hostCatalog, "ZEL.Program", rmcp, &error);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(error, nullptr);
    EXPECT_STREQ(made->getResourceClassName(), "ZEL.Program");
    EXPECT_EQ(made->getResourceClassId(), kProgram);
    EXPECT_EQ(rmcp->findRccpByName("ZEL.Program"), made) << "registered with the manager";

    struct Case {
        const char *name;
        int id;
        std::string text;
    };
    const std::string noInit = "\" cannot be initialized.\n";
    const std::string unknown = "\" is not recognized by this resource manager.\n";
    // The first three names are in the table but their factories fail, giving 0x18001. The last
    // three show that a name must match exactly: a different case, a trailing space and an empty
    // name all give 0x10007.
    for (const Case &c : {
             Case{"ZEL.Host", 0x18001,
                  "2634-009 The control point for resource class \"ZEL.Host" + noInit},
             Case{"ZEL.Sensor", 0x18001,
                  "2634-009 The control point for resource class \"ZEL.Sensor" + noInit},
             Case{"ZEL.Audit", 0x18001,
                  "2634-009 The control point for resource class \"ZEL.Audit" + noInit},
             Case{"ZEL.host", 0x10007, "2634-008 Resource class name \"ZEL.host" + unknown},
             Case{"ZEL.Program ", 0x10007, "2634-008 Resource class name \"ZEL.Program " + unknown},
             Case{"", 0x10007, "2634-008 Resource class name \"" + unknown},
         }) {
        SCOPED_TRACE(c.name);
        error = nullptr;
        EXPECT_EQ(RMDCreateRccpV1(table, n, hostCatalog, c.name, rmcp, &error), nullptr);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->cu_error_id, c.id);
        EXPECT_STREQ(error->cu_msg_cat, "ZEL.HostRM.cat");
        EXPECT_EQ(error->cu_msg_set, 1);
        // The message number agrees with the rendered text: 8 for 2634-008, 9 for 2634-009.
        EXPECT_EQ(error->cu_msg_num, c.id == 0x10007 ? 8 : 9);
        EXPECT_EQ(rendered(error), c.text);
        // Each failed lookup yields a record that the caller releases; error is reset to null at
        // the top of the loop so that a stale pointer cannot pass the check.
        cu_rel_error_1(error);
    }
}

TEST_F(HostFrame, TheHostManagerHasItsTreeAndSchedulerAndServesItsClasses) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NE(rmcp->getTree(), nullptr);
    EXPECT_NE(rmcp->getTree()->getRegistryTree(), 0u);
    EXPECT_NE(rmcp->getScheduler(), nullptr);
    cu_error_t *made = nullptr;
    RMRccpV1 *host = rmcp->createRCCP("ZEL.Host", &made);
    // The cast gives null both for a failed creation and for an object of another type, so one
    // check covers both. The error text is rendered only if a record was set.
    ASSERT_NE(dynamic_cast<HostRccp *>(host), nullptr) << (made ? rendered(made) : "");
    EXPECT_EQ(host->getResourceClassId(), kHost);
    RMRccpV1 *program = rmcp->createRCCP("ZEL.Program", &made);
    EXPECT_NE(dynamic_cast<ProgramRccp *>(program), nullptr) << (made ? rendered(made) : "");
    for (const char *name : {"ZEL.Sensor"}) {
        cu_error_t *error = nullptr;
        EXPECT_EQ(rmcp->createRCCP(name, &error), nullptr) << name;
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->cu_error_id, 0x10007);
        EXPECT_EQ(rendered(error), std::string("2634-008 Resource class name \"") + name +
                                       "\" is not recognized by this resource manager.\n");
        cu_rel_error_1(error);
    }
    // A warning is only traced: the process goes on.
    rmcp->asyncError(RM_ASYNC_ERROR_WARNING, 5, nullptr);
}

TEST_F(HostFrame, TheConvertersFollowTheLocaleAndAMissingOneAnswers17) {
    setenv("LC_ALL", "C.UTF-8", 1);
    ASSERT_NO_FATAL_FAILURE(start());
    // Holds a two-byte and a three-byte UTF-8 sequence, nine bytes in all, so a conversion that
    // handles only ASCII would not return it unchanged.
    const char word[] = "caf\xc3\xa9 \xe2\x82\xac";
    char *out = nullptr;
    ASSERT_EQ(rmcp->convSysToUtf8(word, &out), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_NE(out, word) << "a string of its own";
    EXPECT_STREQ(out, word);
    std::free(out);
    ASSERT_EQ(rmcp->convUtf8ToSys(word, &out), 0);
    EXPECT_STREQ(out, word);
    std::free(out);
    // Bytes that are no UTF-8 do not pass towards the code set.
    out = reinterpret_cast<char *>(0x1);
    // The byte 0xff never occurs in valid UTF-8. The odd non-null start value of out is never
    // dereferenced; it only proves that the call itself stored the null.
    EXPECT_NE(rmcp->convUtf8ToSys("\xff\xfe", &out), 0);
    EXPECT_EQ(out, nullptr) << "set to null before the conversion";

    char sentinel[] = "untouched";
    // The second pass runs with both converters gone. Unlike a failed conversion, which nulls out,
    // a missing converter returns 17 and leaves the caller's pointer as it was.
    for (bool toUtf8 : {true, false}) {
        SCOPED_TRACE(toUtf8);
        rmcp->dropConverter(toUtf8);
        out = sentinel;
        EXPECT_EQ(toUtf8 ? rmcp->convSysToUtf8("abc", &out) : rmcp->convUtf8ToSys("abc", &out), 17);
        EXPECT_EQ(out, sentinel);
    }
}

TEST_F(HostFrame, AnAsciiLocaleConvertsPlainTextAndRefusesWhatItLacks) {
    setenv("LC_ALL", "C", 1);
    ASSERT_NO_FATAL_FAILURE(start());
    char *out = nullptr;
    // ASCII text has the same bytes in UTF-8, so it comes back unchanged even in the C locale.
    ASSERT_EQ(rmcp->convSysToUtf8("plain text", &out), 0);
    EXPECT_STREQ(out, "plain text");
    std::free(out);
    out = nullptr;
    // No extended escapes: a character the code set lacks is an error.
    EXPECT_NE(rmcp->convUtf8ToSys("caf\xc3\xa9", &out), 0);
    EXPECT_EQ(out, nullptr);
}

// The texts on standard error when start-up fails.
std::string report(const std::exception *e) {
    char *buffer = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buffer, &size);
    RMDReportStartFailureV1(f, "ZEL.HostRM", e);
    // The stream must be closed before buffer and size are read, because open_memstream brings
    // them up to date only on a flush or close. The buffer then belongs to the caller, hence the
    // free below.
    std::fclose(f);
    std::string s(buffer, size);
    std::free(buffer);
    return s;
}

TEST(StartFailure, EachKindOfExceptionAddsItsLines) {
    const std::string head = "Cannot start resource manager ZEL.HostRM due to exception ";
    std::runtime_error plain("bad thing");
    // The first line ends without a line feed, and exceptions with an error code append to it
    // directly, which is why the later expectations contain "trace fileerror code".
    EXPECT_EQ(report(&plain), head + "bad thing, see trace file");
    EXPECT_EQ(report(nullptr), head + "unknown, see trace file");
    RMNoTraceV1 noTrace;
    EXPECT_EQ(report(&noTrace), head + noTrace.what() + ", see trace fileerror code = 0\n");
    CErrorExceptionV1 empty;
    EXPECT_EQ(report(&empty), head + empty.what() + ", see trace fileerror code = " +
                                  std::to_string(empty.getErrorCode()) + "\n  Message=\n");
    RMOperErrorV1 oper("main", 10, "host_main.cc", "new HostRMDaemon", 0);
    // 98305 is 0x18001 in decimal. The message brings its own line feed and the report adds
    // another, so the text ends in two.
    EXPECT_EQ(report(&oper), head + oper.what() + ", see trace fileerror code = 98305\n" +
                                 "  Message=2645-000 Operation failed due to error 0 returned "
                                 "from new HostRMDaemon.\n\n");
}

TEST(HostCatalog, TheDefaultTableHasEveryMessageOfTheSet) {
    // The count includes the reserved slot 0, so the real messages are numbers 1 to 16.
    ASSERT_EQ(cu_mesgtbl_HostRM_set_count, 17);
    EXPECT_STREQ(cu_mesgtbl_HostRM_set[0], "Reserved: DO NOT USE!");
    EXPECT_STREQ(cu_badid_HostRM_set, "Bad message id for message set HostRM_set");
    // The number in the message id lags the message number up to 2634-002.
    EXPECT_STREQ(cu_mesgtbl_HostRM_set[1], "2634-000 Attribute identifier is not valid.\n");
    for (int n = 2; n < 17; ++n) {
        SCOPED_TRACE(n);
        char id[16];
        // The trailing space is part of the pattern: for n = 2 it is "2634-002 ", which the text
        // must start with.
        std::snprintf(id, sizeof id, "2634-%03d ", n);
        std::string text = cu_mesgtbl_HostRM_set[n];
        EXPECT_EQ(text.rfind(id, 0), 0u) << text;
        EXPECT_EQ(text.back(), '\n');
    }
}

TEST(HostSignals, TheSetIsExactlyTheDaemonsList) {
    sigset_t set;
    RMDHostSignalsV1(&set);
    // Each number from 1 to 64 is checked both ways, so an extra signal fails as surely as a
    // lacking one. SIGTERM, 15, is among those that must stay out of the set.
    for (int sig = 1; sig < 65; ++sig) {
        bool want = sig == 1 || sig == 2 || sig == 3 || sig == 10 || sig == 12 || sig == 14 ||
                    sig == 17 || sig == 18 || (sig >= 20 && sig <= 30);
        // Comparing with 1 counts an error return of -1 as not being a member.
        EXPECT_EQ(sigismember(&set, sig) == 1, want) << "signal " << sig;
    }
}

}  // namespace
