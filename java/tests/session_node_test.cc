// Runs the Java sessions main against hubd on a sandbox node.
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

TEST(HubjniNode, SessionsAndDispatch) {
    pv::testing::Node node;
    node.prepare();
    node.start_master();
    ASSERT_EQ(node.start_hubd(), "");
    std::map<std::string, std::string> env;
    if (*PV_JAVA_PRELOAD) {
        env["LD_PRELOAD"] = PV_JAVA_PRELOAD;
        env["ASAN_OPTIONS"] = "handle_segv=0:allow_user_segv_handler=1:detect_leaks=0";
    }
    auto r = pv::testing::run({PV_JAVA, "-Xcheck:jni", "-Djava.library.path=" PV_JAVA_LIBPATH,
                               "-cp", PV_JAVA_CLASSPATH, "SessionTest"},
                              env);
    std::string all = r.out + r.err;
    EXPECT_EQ(r.status, 0) << all;
    EXPECT_EQ(count(all, "WARNING in native method"), 0u) << all;
    // The cleaned session's dispatch found its entry gone; the other's did not.
    EXPECT_EQ(count(r.out, "Cannot find the thread"), 1u) << r.out;
    EXPECT_EQ(count(r.out, "Cannot find the session"), 1u) << r.out;
}

}  // namespace
