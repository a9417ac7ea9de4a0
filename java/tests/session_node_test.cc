// Runs Java mains against hubd on a sandbox node: the sessions, and the
// command natives with the node's test manager.
#include <gtest/gtest.h>

#include <string>

#include "pv/testing/node.h"
#include "pv/testing/run.h"

namespace {

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Runs the Java main on the node, bounded: a hang ends as a failure after
// 300 s. Any JNI warning fails it.
pv::testing::RunResult run_main(const char *main) {
    std::map<std::string, std::string> env;
    if (*PV_JAVA_PRELOAD) {
        env["LD_PRELOAD"] = PV_JAVA_PRELOAD;
        env["ASAN_OPTIONS"] = "handle_segv=0:allow_user_segv_handler=1:detect_leaks=0";
    }
    auto r =
        pv::testing::run({"/usr/bin/timeout", "-s", "KILL", "300", PV_JAVA, "-Xcheck:jni",
                          "-Djava.library.path=" PV_JAVA_LIBPATH, "-cp", PV_JAVA_CLASSPATH, main},
                         env);
    std::string all = r.out + r.err;
    EXPECT_EQ(r.status, 0) << all;
    EXPECT_EQ(count(all, "WARNING in native method"), 0u) << all;
    EXPECT_EQ(count(all, "WARNING: JNI local refs"), 0u) << all;
    return r;
}

TEST(HubjniNode, SessionsAndDispatch) {
    pv::testing::Node node;
    node.prepare();
    node.start_master();
    ASSERT_EQ(node.start_hubd(), "");
    auto r = run_main("SessionTest");
    // The cleaned session's dispatch found its entry gone; the other's did not.
    EXPECT_EQ(count(r.out, "Cannot find the thread"), 1u) << r.out;
    EXPECT_EQ(count(r.out, "Cannot find the session"), 1u) << r.out;
}

// The test class with resources that takes defines and undefines, as the
// Perl extensions' test through hubd has it.
TEST(HubjniNode, CommandNativesThroughTheTestManager) {
    pv::testing::Node node(pv::testing::NodeConfig::with_resources());
    node.prepare();
    node.start_master();
    ASSERT_EQ(node.start_hubd(), "");
    auto r = run_main("HubdCommandsTest");
    EXPECT_NE(r.out.find("HubdCommandsTest passed"), std::string::npos) << r.out;
}

}  // namespace
