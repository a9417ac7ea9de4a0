/*
 * Checks how a capture environment is created, inherited, refused and displayed, and how
 * fc_test_stack_1 judges the result. The state under test is the process's own set of FFDC
 * variables: the init calls set them and later calls read them, so the steps within a test depend
 * on their order. Time and network adapters come from variables of the fixture, which makes stack
 * names and failures predictable. Cases that need another process run in forked children, whose
 * failed checks reach the parent as an exit status.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "lib_fixture.h"

namespace pv::ffdc::testing {
namespace {

using Env = FfdcTest;

const std::string kNode = std::string(kAddr) + ".";

// The kernel's name for this process, which the tests expect wherever no name is passed to the
// init call.
std::string own_comm() {
    std::ifstream in("/proc/self/comm");
    std::string comm;
    std::getline(in, comm);
    return comm;
}

// Runs body in a child process and returns its exit status (1 when a check
// failed there).
template <typename F>
int in_child(F body) {
    // The child works on its own copy of the environment and of the test state, so nothing it sets
    // is seen by the parent.
    pid_t child = fork();
    if (child == 0) {
        body();
        // Leaves without exit handlers and without flushing output buffers copied from the parent,
        // which would otherwise be written twice. A check that failed in the parent before the
        // fork counts here too.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = -1;
    waitpid(child, &status, 0);
    // A child killed by a signal gives 128, which a caller expecting 0 sees as a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST_F(Env, CreateSetsEveryVariable) {
    // Month, day, hour, minute and second all have one digit here, so the expected name shows that
    // each is padded to two.
    fixed_time = {983783222, 0};  // 5 March 2001 09:07:02
    const std::string pid = std::to_string(getpid());
    // Given with its directory; only the last part may appear in the variables.
    ASSERT_EQ(fc_init_main_1(FC_STACK_CREAT, "/usr/sbin/hubd", getpid(), 0), 0);
    expect_error(0, 0);
    EXPECT_EQ(env("FFDCSTACK"), "/var/adm/ffdc/stacks/hubd." + pid + ".20010305.090702");
    EXPECT_EQ(env("FFDCORIG"), pid);
    EXPECT_EQ(env("FFDCPID"), pid);
    EXPECT_EQ(env("FFDCADDR"), kNode);
    EXPECT_EQ(env("FFDCPNAME"), "hubd");
    // The first push creates the file, not this.
    EXPECT_FALSE(exists(env("FFDCSTACK")));
    EXPECT_EQ(fc_test_stack_1(), 0);
    expect_error(0, 0);
}

TEST_F(Env, NamesComeFromTheProcessWithoutAName) {
    ASSERT_EQ(fc_init_1(FC_STACK_CREAT), 0);
    EXPECT_EQ(env("FFDCPNAME"), own_comm());
    // Compared only as far as the dot after the pid, as the time is not the point here.
    EXPECT_NE(env("FFDCSTACK").find("/" + own_comm() + "." + std::to_string(getpid()) + "."),
              std::string::npos);
}

TEST_F(Env, ChildrenInheritTheEnvironment) {
    ASSERT_EQ(fc_init_main_1(FC_STACK_CREAT, "hubd", getpid(), 0), 0);
    const std::string stack = env("FFDCSTACK"), parent = std::to_string(getpid());
    EXPECT_EQ(in_child([&] {
                  // The variables are all there, but FFDCPID still names the parent: a process has
                  // to inherit explicitly before it may use the stack.
                  EXPECT_EQ(fc_test_stack_1(), FC_NO_FC_ENVIR);  // not inherited yet
                  EXPECT_EQ(fc_init_main_1(FC_STACK_CREAT, "script", getpid(), 0),
                            FC_INHERIT_SUCCESS);
                  // Inheriting also leaves an error record, though it is a success; callers have
                  // to tell it from a failure by the code.
                  expect_error(1, 17, msg_text(17));
                  // The stack and its origin stay those of the first process; only the owner and
                  // the name become the child's.
                  EXPECT_EQ(env("FFDCSTACK"), stack);
                  EXPECT_EQ(env("FFDCORIG"), parent);
                  EXPECT_EQ(env("FFDCPID"), std::to_string(getpid()));
                  EXPECT_EQ(env("FFDCPNAME"), "script");
                  EXPECT_EQ(fc_test_stack_1(), 0);
                  // Inherit only works the same way one generation further.
                  EXPECT_EQ(in_child([] {
                                EXPECT_EQ(fc_init_1(FC_STACK_INHERIT), FC_INHERIT_SUCCESS);
                                EXPECT_EQ(env("FFDCPID"), std::to_string(getpid()));
                            }),
                            0);
              }),
              0);
    // A second create by the owner is refused.
    EXPECT_EQ(fc_init_1(FC_STACK_CREAT), FC_ENV_EXIST);
    expect_error(FC_ENV_EXIST, 24, msg_text(24));
    EXPECT_EQ(env("FFDCPID"), parent);
}

TEST_F(Env, RefusesOptionsAndMissingEnvironments) {
    // Option 3 is refused with a message that names both create and inherit, whereas 4 and -1
    // count as unknown.
    EXPECT_EQ(fc_init_1(3), FC_INHERIT_INV);
    expect_error(FC_INHERIT_INV, 22,
                 msg_text(22, "FC_STACK_CREATE", "FC_STACK_INHERIT", "fc_init_main"));
    EXPECT_EQ(fc_init_1(4), FC_UNKNOWN_OPTION);
    expect_error(FC_UNKNOWN_OPTION, 20, msg_text(20));
    EXPECT_EQ(fc_init_1(-1), FC_UNKNOWN_OPTION);
    EXPECT_EQ(fc_init_1(FC_STACK_INHERIT), FC_NO_FC_ENVIR);
    expect_error(FC_NO_FC_ENVIR, 23, msg_text(23));
    // A refused call must not leave a part of an environment behind, which later calls would take
    // for a corrupt one.
    for (const char *v : {"FFDCSTACK", "FFDCORIG", "FFDCPID", "FFDCADDR", "FFDCPNAME"})
        EXPECT_EQ(getenv(v), nullptr) << v;
}

TEST_F(Env, DisabledStacksLeaveTheErrorLog) {
    setenv("FFDCSDISABLE", "", 1);
    EXPECT_EQ(fc_init_main_1(FC_STACK_CREAT, "hubd", getpid(), 0), 42);
    expect_error(42, 44, msg_text(44));
    EXPECT_EQ(getenv("FFDCSTACK"), nullptr);
    EXPECT_EQ(getenv("FFDCPID"), nullptr);
    // Despite the result 42 the address and the name are set: the error log can be used without a
    // stack, and its identifiers need the address.
    EXPECT_EQ(env("FFDCADDR"), kNode);
    EXPECT_EQ(env("FFDCPNAME"), "hubd");
    EXPECT_EQ(fc_test_stack_1(), FC_NO_FC_ENVIR);
    expect_error(FC_NO_FC_ENVIR, 1, msg_text(1));
}

TEST_F(Env, ErrorLogOnlySetsAddressAndName) {
    ASSERT_EQ(fc_init_1(FC_LOG), 0);
    expect_error(0, 0);
    EXPECT_EQ(env("FFDCADDR"), kNode);
    EXPECT_EQ(env("FFDCPNAME"), own_comm());
    EXPECT_EQ(getenv("FFDCSTACK"), nullptr);
    EXPECT_EQ(fc_test_stack_1(), FC_NO_FC_ENVIR);
}

TEST_F(Env, ContradictionsAreCorruption) {
    // First a stack without an owner, then an owner without a stack: either half alone is corrupt,
    // not merely absent.
    setenv("FFDCSTACK", "/var/adm/ffdc/stacks/x", 1);
    EXPECT_EQ(fc_init_1(FC_STACK_CREAT), FC_ENV_CORRUPT);
    expect_error(FC_ENV_CORRUPT, 25, msg_text(25));
    EXPECT_EQ(fc_test_stack_1(), FC_ENV_CORRUPT);
    expect_error(FC_ENV_CORRUPT, 25);
    unsetenv("FFDCSTACK");
    setenv("FFDCPID", "1", 1);
    EXPECT_EQ(fc_init_1(FC_STACK_CREAT), FC_ENV_CORRUPT);
}

TEST_F(Env, TestsEveryCombinationOfVariables) {
    const std::string pid = std::to_string(getpid());
    // In these rows the first three variables belong together: if only some of them are set, the
    // environment is corrupt, and if none is, there is no environment, whatever the address and
    // the name say. The row with the owner "x" shows that a pid must be a number.
    struct Case {
        const char *stack, *orig, *owner, *addr, *pname;
        int rc;
    } cases[] = {
        {"s", "1", pid.c_str(), "a", "p", 0},
        {"s", "1", "2", "a", "p", FC_NO_FC_ENVIR},  // another process owns it
        {"s", "1", "x", "a", "p", FC_ENV_CORRUPT},
        {"s", nullptr, pid.c_str(), "a", "p", FC_ENV_CORRUPT},
        {"s", "1", nullptr, "a", "p", FC_ENV_CORRUPT},
        {"s", "1", pid.c_str(), nullptr, "p", FC_ENV_CORRUPT},
        {"s", "1", pid.c_str(), "a", nullptr, FC_ENV_CORRUPT},
        {nullptr, "1", nullptr, nullptr, nullptr, FC_ENV_CORRUPT},
        {nullptr, nullptr, pid.c_str(), nullptr, nullptr, FC_ENV_CORRUPT},
        {nullptr, nullptr, nullptr, "a", "p", FC_NO_FC_ENVIR},
        {nullptr, nullptr, nullptr, nullptr, "p", FC_NO_FC_ENVIR},
        {nullptr, nullptr, nullptr, nullptr, nullptr, FC_NO_FC_ENVIR},
    };
    for (const auto &c : cases) {
        const char *values[] = {c.stack, c.orig, c.owner, c.addr, c.pname};
        const char *names[] = {"FFDCSTACK", "FFDCORIG", "FFDCPID", "FFDCADDR", "FFDCPNAME"};
        std::string trace;
        for (int i = 0; i < 5; ++i) {
            // Null has to unset the variable, or the value of the row before would still count.
            if (values[i] != nullptr)
                setenv(names[i], values[i], 1);
            else
                unsetenv(names[i]);
            // Names the failing row, as all rows share one check.
            trace += std::string(names[i]) + "=" + (values[i] ? values[i] : "-") + " ";
        }
        EXPECT_EQ(fc_test_stack_1(), c.rc) << trace;
    }
}

TEST_F(Env, ReportsWhatStopsTheCreation) {
    // The loopback address is the same on every machine and cannot identify one, so even the
    // option for the error log alone fails.
    fixed_adapters = {{"lo", "127.0.0.1"}};
    EXPECT_EQ(fc_init_1(FC_LOG), FC_ENV_FAILED);
    expect_error(FC_ENV_FAILED, 27, msg_text(27));
    EXPECT_EQ(fc_init_1(FC_STACK_CREAT), FC_ENV_FAILED);
    // Put back so that each of the next steps fails for its own reason only.
    fixed_adapters = {{"eth0", "9.114.1.10"}};

    // rmdir removes only an empty directory, so this also shows that the failed calls left no file
    // there.
    ASSERT_EQ(rmdir("/var/adm/ffdc/stacks"), 0);
    EXPECT_EQ(fc_init_1(FC_STACK_CREAT), 19);
    expect_error(19, 29, msg_text(29, "/var/adm/ffdc/stacks"));
    ASSERT_EQ(mkdir("/var/adm/ffdc/stacks", 0755), 0);

    // Has to be exactly the name that the call will build, or there is no clash. The time in it is
    // second 1000000000 since 1970, in UTC.
    std::string name = "/var/adm/ffdc/stacks/hubd." + std::to_string(getpid()) + ".20010909.014640";
    write_file(name, "");
    EXPECT_EQ(fc_init_main_1(FC_STACK_CREAT, "hubd", getpid(), 0), 21);
    expect_error(21, 28, msg_text(28, "/var/adm/ffdc/stacks"));
    EXPECT_EQ(getenv("FFDCSTACK"), nullptr);
    // A directory of that name is for the first push to report.
    unlink(name.c_str());
    mkdir(name.c_str(), 0755);
    // Succeeds here; open_stack in push.cc is what answers a directory of this name, with
    // kStackNameIsDir.
    EXPECT_EQ(fc_init_main_1(FC_STACK_CREAT, "hubd", getpid(), 0), 0);
    // This process now owns a stack, and a further create would be refused for that reason instead
    // of the one tested next.
    unsetenv("FFDCSTACK");
    unsetenv("FFDCORIG");
    unsetenv("FFDCPID");

    // Far above the highest pid that Linux gives out, so no such process exists.
    EXPECT_EQ(fc_init_main_1(FC_STACK_CREAT, "hubd", 0x7ffffff0, 0), FC_ENV_FAILED);
}

TEST_F(Env, DisplayOnlyPrintsTheAssignments) {
    const std::string pid = std::to_string(getpid());
    ::testing::internal::CaptureStdout();
    // The last argument, 1, asks for the assignments on standard output in place of changes to
    // this process.
    int rc = fc_init_main_1(FC_STACK_CREAT, "ksh", getpid(), 1);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "FFDCSTACK=/var/adm/ffdc/stacks/ksh." + pid + ".20010909.014640\nFFDCORIG=" +
                       pid + "\nFFDCPID=" + pid + "\nFFDCADDR=" + kNode + "\nFFDCPNAME=ksh\n");
    EXPECT_EQ(getenv("FFDCSTACK"), nullptr);
    EXPECT_EQ(getenv("FFDCADDR"), nullptr);

    // The shell of a script inherits: two assignments.
    setenv("FFDCSTACK", "/var/adm/ffdc/stacks/hubd.1.20010909.014640", 1);
    setenv("FFDCORIG", "1", 1);
    // Another owner than this process, which makes the call inherit. The stack and the origin are
    // already right in the shell, so they are not printed again.
    setenv("FFDCPID", "1", 1);
    ::testing::internal::CaptureStdout();
    rc = fc_init_main_1(FC_STACK_CREAT, "ksh", getpid(), 1);
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, FC_INHERIT_SUCCESS);
    EXPECT_EQ(out, "FFDCPID=" + pid + "\nFFDCPNAME=ksh\n");
    EXPECT_EQ(env("FFDCPID"), "1");
}

// A shell evaluates the assignments: a name with blanks, quotes or a
// command substitution is assigned as it stands, and nothing of it runs.
TEST_F(Env, DisplayedValuesReachTheShellUnchanged) {
    // Without quoting, the shell would split this at the blanks, end the command at the semicolon
    // and run the echo.
    const std::string name = "it's a;b $(echo run)";
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(fc_init_main_1(FC_STACK_CREAT, name.c_str(), getpid(), 1), 0);
    write_file("/var/adm/ffdc/assignments", ::testing::internal::GetCapturedStdout());
    // The assignments are read with "." so that they hold in the same shell that prints them. Its
    // complaints are sent to the same output, where they would spoil the comparison below.
    FILE *sh = popen(
        ". /var/adm/ffdc/assignments 2>&1; printf '%s|%s' \"$FFDCPNAME\" "
        "\"$FFDCSTACK\"",
        "r");
    ASSERT_NE(sh, nullptr);
    std::string got;
    char buf[512];
    while (fgets(buf, sizeof buf, sh) != nullptr) got += buf;
    EXPECT_EQ(pclose(sh), 0);
    EXPECT_EQ(got, name + "|/var/adm/ffdc/stacks/" + name + "." + std::to_string(getpid()) +
                       ".20010909.014640");
}

}  // namespace
}  // namespace pv::ffdc::testing
