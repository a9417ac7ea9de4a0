// tykcim against the stand-in console class: each case runs the probe in a
// fresh process (one JVM per process) with the stand-in's answers in its
// environment, and reads what it printed and the trace file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "pv/testing/run.h"

namespace {

const std::string kJar = "/opt/tyk/plugins/tyksupport.jar";

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// True when path is a mount point of its own here: the sandbox's fresh
// directory, never the machine's.
bool private_mount(const std::string &path) {
    // The spaces on both sides make the match a whole field: "/opt/tyk" is not found in a line
    // that mounts just "/opt/tyk/plugins".
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.find(" " + path + " ") != std::string::npos) return true;
    return false;
}

class Tykcim : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here leaves SetUp before install() removes or creates anything, and
        // gtest then skips the test body.
        ASSERT_TRUE(private_mount("/opt/tyk")) << "/opt/tyk is not the sandbox's own";
        install(true);
    }
    void install(bool jar) {
        // copy_file fails when its target exists, so the jar of an earlier case goes first. With
        // jar false this removal is the whole point.
        std::filesystem::remove(kJar);
        std::filesystem::create_directories("/opt/tyk/plugins");
        std::filesystem::create_directories("/var/pv");
        if (jar) std::filesystem::copy_file(STANDIN_JAR, kJar);
    }
    pv::testing::RunResult probe(const std::string &which,
                                 std::map<std::string, std::string> env = {}) {
        // A variable the case leaves out is passed as kUnset; one given as an empty string stays
        // as given, which is how a case asks for an empty array.
        for (const char *v : {"TYKCIM_CECS", "TYKCIM_PARTITIONS", "TYKCIM_ACTIVE", "TYKCIM_THROW"})
            if (!env.count(v)) env[v] = pv::testing::kUnset;
        if (*PROBE_ASAN_OPTIONS) env["ASAN_OPTIONS"] = PROBE_ASAN_OPTIONS;
        // A machine that hangs is killed after 120 seconds and shows up as a status other than 0.
        // The check is not fatal, so the caller still gets the output.
        auto r = pv::testing::run({"/usr/bin/timeout", "-s", "KILL", "120", PROBE, which}, env);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return r;
    }
};

TEST_F(Tykcim, ListsComeInArrayOrderAndTheKeyCallCarriesItsArguments) {
    auto r = probe("lists", {{"TYKCIM_CECS", "cecA,cecB"},
                             {"TYKCIM_PARTITIONS", "lp1,lp%s%n2,,lp3"},
                             {"TYKCIM_ACTIVE", "lp3"}});
    EXPECT_NE(r.out.find("INIT 0\nCREATED 1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("LIST cecs [cecA] [cecB]\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("LIST partitions [lp1] [lp%s%n2] [] [lp3]\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("LIST active [lp3]\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("KEY 433\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("FINI cleared\n"), std::string::npos) << r.out;
    std::string trace = slurp("/var/pv/cimtrace");
    EXPECT_EQ(trace.rfind("Tracing started\n", 0), 0u) << trace;
    // Names go to the trace as they are: a "%" is no format.
    EXPECT_NE(trace.find("Partition name is \nlp%s%n2\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("CEC Name is\ncecB\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("number of jvms is 1\n"), std::string::npos) << trace;
}

TEST_F(Tykcim, EmptyArraysAndThrowsGiveEmptyLists) {
    auto empty = probe("lists", {{"TYKCIM_CECS", ""}});
    // One string over three lines also checks their order and that no name stands between them.
    EXPECT_NE(empty.out.find("LIST cecs\nLIST partitions\nLIST active\n"), std::string::npos)
        << empty.out;
    auto thrown = probe("lists", {{"TYKCIM_CECS", "cecA"}, {"TYKCIM_THROW", "1"}});
    EXPECT_NE(thrown.out.find("LIST cecs\nLIST partitions\nLIST active\nKEY 100\n"),
              std::string::npos)
        << thrown.out;
    // Described on the JVM's error channel, and cleared: every export still ran.
    EXPECT_NE(thrown.err.find("the console is not available"), std::string::npos) << thrown.err;
    std::string trace = slurp("/var/pv/cimtrace");
    // The line feed in "Exception occurred\n" matters: without it the longer messages of the other
    // exports would satisfy the search for getPartitionList's text.
    for (const char *line : {"Exception occurred calling getCECList\n", "Exception occurred\n",
                             "Exception occurred in call method for getActivePartitionList\n",
                             "Exception occurred in call object method for setKey\n"})
        EXPECT_NE(trace.find(line), std::string::npos) << line << trace;
}

TEST_F(Tykcim, WithoutTheClassNothingIsCalled) {
    // SetUp has already installed the jar, so it is taken away again. The machine itself starts
    // without it, hence INIT 0 and CREATED 1.
    install(false);
    auto r = probe("lists", {{"TYKCIM_CECS", "cecA"}});
    EXPECT_NE(r.out.find("INIT 0\nCREATED 1\nLIST cecs\nLIST partitions\nLIST active\nKEY -1\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(slurp("/var/pv/cimtrace").find("Cannot find TYKCIMInterface class\n"),
              std::string::npos);
}

TEST_F(Tykcim, ActiveListBeforeAnyMachineAndFromAnotherThread) {
    // In this case the probe never calls tykcim_init, so the whole output is one empty list.
    auto before = probe("before", {{"TYKCIM_ACTIVE", "lp1"}});
    EXPECT_EQ(before.out, "LIST active\n");
    // The new thread has no Java environment: its first call attaches it, and its second finds it
    // attached.
    auto other = probe("thread", {{"TYKCIM_ACTIVE", "lp1,lp2"}, {"TYKCIM_CECS", "cecA"}});
    EXPECT_NE(other.out.find("LIST thread-active [lp1] [lp2]\nLIST thread-cecs [cecA]\n"),
              std::string::npos)
        << other.out;
}

TEST_F(Tykcim, InitAfterFiniFailsWithoutEndingTheProcess) {
    // tykcim_fini has cleared javaJVM, so the second tykcim_init passes its own guard and is
    // refused by JNI_CreateJavaVM. The trace line proves that path, since the guard returns
    // without writing one.
    auto r = probe("again");
    EXPECT_NE(r.out.find("INIT 0\nCREATED 1\nINIT -1\n"), std::string::npos) << r.out;
    EXPECT_NE(slurp("/var/pv/cimtrace").find("Cannot create Java VM\n"), std::string::npos);
}

}  // namespace
