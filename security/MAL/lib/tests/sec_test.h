// What the security library's tests share: the sandbox set-up (the
// configuration file and copies of the test module at fixed paths), the
// test module's controls, and small helpers for buffers and errors.
#ifndef PV_SEC_TESTS_SEC_TEST_H
#define PV_SEC_TESTS_SEC_TEST_H

#include <gtest/gtest.h>
#include <pv/sec.h>
#include <pv/testing/cu_error.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sec_internal.h"
#include "test_mpm.h"

namespace sectest {

// Mechanisms of the standard configuration; each has its own copy of the
// test module.
inline constexpr std::uint32_t kAlpha = 0x00010001;
inline constexpr std::uint32_t kBeta = 0x00020002;
inline constexpr std::uint32_t kNoInit = 0x30;   // a module without mpm_init
inline constexpr std::uint32_t kPartial = 0x40;  // a module without mpm_get_ctx_lifetime

inline const std::string kConfigPath = "/var/pv/cfg/pvsec.cfg";
inline const std::string kModDir = "/var/pv/mods/";
inline const std::string kSockDir = "/var/pv/sock/";

// "alpha" (priority 10) and "beta" (priority 20).
std::string standard_config();
// A configuration line for a module file of kModDir.
std::string line(int priority, const std::string &name, std::uint32_t code,
                 const std::string &module, const std::string &flags = "");

// Writes the configuration file with a modification time later than any
// reading so far, so the library reads it again.
void write_config(const std::string &text);
// Gives whatever stands at the configuration path such a time.
void touch_config();

// One copy of the test module, reached through its controls.
class Module {
  public:
    explicit Module(const std::string &file);  // a file of kModDir
    void reset() { reset_(); }
    void push(const char *routine, std::uint32_t major, std::uint32_t minor = 0,
              const std::string *out = nullptr, std::int32_t need = 0);
    void push_out(const char *routine, std::uint32_t major, const std::string &out) {
        push(routine, major, 0, &out);
    }
    std::string log() const;
    // The log's lines that begin with routine.
    std::vector<std::string> calls(const std::string &routine) const;
    int init_calls() const { return init_calls_(); }
    int live() const { return live_(); }

  private:
    void (*reset_)();
    void (*push_)(const char *, std::uint32_t, std::uint32_t, const void *, std::int32_t,
                  std::int32_t);
    int (*log_)(char *, int);
    int (*init_calls_)();
    int (*live_)();
};

Module &alpha();
Module &beta();

// The thread's current error.
using Err = pv::testing::CuError;
using pv::testing::current_error;

std::vector<std::uint8_t> bytes(const sec_buffer_desc &b);
std::vector<std::uint8_t> bytes(const std::string &s);
// A buffer over v (not owned).
sec_buffer_desc view(std::vector<std::uint8_t> &v);
// [0x81, 1, codes...]
std::vector<std::uint8_t> mech_list(const std::vector<std::uint32_t> &codes);
// A version 2 context buffer.
std::vector<std::uint8_t> ccdb(std::uint32_t code, std::uint8_t seq, std::uint8_t flags,
                               const std::string &token);

// Runs body in a forked child (the library's state as it is, but the
// child's own from then on); its exit status: 0 when body passed.
int in_child(const std::function<void()> &body);

// in_child for a block of statements; the test fails when the child does.
#define IN_CHILD(...)                                                                            \
    do {                                                                                         \
        auto child_body = [&] { __VA_ARGS__; };                                                  \
        EXPECT_EQ(::sectest::in_child(child_body), 0) << "the child process failed (see above)"; \
    } while (0)

// Runs a block of statements in a new process of this program, whose
// library has not been initialised yet; a failure there fails the test.
#define IN_FRESH_PROCESS(...)                                 \
    do {                                                      \
        auto fresh_body = [&] { __VA_ARGS__; };               \
        EXPECT_EXIT(                                          \
            {                                                 \
                fresh_body();                                 \
                std::fflush(nullptr);                         \
                _exit(::testing::Test::HasFailure() ? 1 : 0); \
            },                                                \
            ::testing::ExitedWithCode(0), "");                \
    } while (0)

// Copies a module file to a new file under the name to.
void copy_module(const char *from, const std::string &to);

// A client and a server over a socketpair, each with its own service token,
// going through a whole exchange as the client library and the daemon do.
class Pair {
  public:
    Pair();  // starts both services, logs the server in as "hub"
    ~Pair();
    // Sets both sockets up, reconciles the client's offer and runs the
    // exchange to its end; every step's status goes to the trace vectors.
    // Returns the status that ended the exchange on the client side.
    int establish(const char *host = "node1");
    // One context buffer over the socket, length first.
    void send(int fd, const sec_buffer_desc &b);
    std::vector<std::uint8_t> recv(int fd);

    sec_status_desc cst{}, sst{};
    sec_token_t csvc = nullptr, ssvc = nullptr;
    sec_token_t cctx = nullptr, sctx = nullptr;
    int cfd = -1, sfd = -1;
    std::vector<std::vector<std::uint8_t>> to_server, to_client;
    std::vector<int> client_status, server_status;
};

// Resets the modules and writes the standard configuration; checks at the
// end that the modules hold nothing the library did not give back.
class SecTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    sec_status_desc st_{};
};

}  // namespace sectest

#endif
