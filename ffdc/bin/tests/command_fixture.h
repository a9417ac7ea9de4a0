// Test support for the capture commands: running a built command, the
// texts it should print, and error stacks made through the library in this
// process, which plays the part of the script that the commands serve.
#ifndef PV_FFDC_BIN_TESTS_COMMAND_FIXTURE_H
#define PV_FFDC_BIN_TESTS_COMMAND_FIXTURE_H

#include <gtest/gtest.h>
#include <pv/ffdc.h>
#include <pv/ffdc_msgtbl.h>
#include <pv/testing/run.h>

#include <map>
#include <string>
#include <vector>

#include "fixture.h"

namespace pv::ffdc::testing {

using pv::testing::RunResult;

// The path of a built command.
std::string bin(const std::string &name);

// A default text of a message table with its arguments, as a command
// without its catalog prints it.
std::string text(const char *format, ...);

// How often needle occurs in hay.
int count(const std::string &hay, const std::string &needle);

// Where each of the needles first occurs in hay, in order; -1 for one that
// is missing.
std::vector<long> positions(const std::string &hay, const std::vector<std::string> &needles);

// FFDCADDR of an address as an identifier encodes it.
std::string encoded_addr(const char *ip);

// Makes dir writable inside this test's mount namespace: an overlay whose
// changes live on a tmpfs and vanish with the sandbox. Used to put fakes of
// platform programs in place.
void make_writable(const std::string &dir);

// Writes an executable shell script.
void write_script(const std::string &path, const std::string &body);

class CommandTest : public FfdcTest {
  protected:
    void SetUp() override;

    // Runs a command with args; env entries are set on top of this
    // process's environment.
    RunResult run(const std::string &name, const std::vector<std::string> &args,
                  const std::map<std::string, std::string> &env = {});

    // The same with standard output on a terminal (pv::testing's
    // run_on_terminal), its output read for at most 60 s.
    RunResult run_on_terminal(const std::string &name, const std::vector<std::string> &args,
                              const std::map<std::string, std::string> &env = {});

    // Skips the test when this node has no address that identifiers carry
    // (no adapter "eth...", "en..." or "tr...").
    bool local_node_known() const { return !local_addr_.empty(); }

    // A stack environment owned by this process, for the local node,
    // named after name; returns the stack file's path.
    std::string own_environment(const std::string &name = "script");

    // Pushes a record for this process (the clock moves on first, so that
    // every record has its own identifier); returns its identifier.
    std::string push(const char *assoc, const char *desc, const char *arg = "disk");

    // A version-2 identifier of the syslog or template kind for this node.
    std::string syslog_fid(int facility, int priority);
    std::string template_fid(unsigned templ);

    // Makes identifiers as another node would (FFDCADDR of 198.51.100.7).
    void as_remote_node();

    std::string local_addr_;   // FFDCADDR of this node
    std::string remote_addr_;  // FFDCADDR of 198.51.100.7
    std::string stack_;        // the stack file of own_environment
};

#define REQUIRE_LOCAL_NODE()                                                 \
    do {                                                                     \
        if (!local_node_known()) GTEST_SKIP() << "this node has no address"; \
    } while (0)

}  // namespace pv::ffdc::testing

#endif
