// A client of hubd on a node of the daemons' sandbox, for the tests that
// bring up hubd with a real resource manager and talk to it through
// libpv_mc: a session, blocking calls bounded by a deadline, and the
// enumerate, query, define, undefine, set and refresh commands answered as
// plain values, each saying what went wrong when it did. HubdManagerTest
// is the GoogleTest fixture that sets the node up around it.
#ifndef PV_TESTING_HUB_CLIENT_H
#define PV_TESTING_HUB_CLIENT_H

#include <gtest/gtest.h>
#include <pv/mc.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pv/testing/node.h"

namespace pv::testing {

// The calling thread's error record as text; "(no error)" when it has none.
std::string error_text();
// "N message" of an answer's error.
std::string errnum_text(const mc_errnum_t &e);

// Attributes for a definition or a set; the texts must outlive the call.
mc_attribute_t text_attribute(const char *name, const char *value);
mc_attribute_t uint32_attribute(const char *name, pv_uint32_t value);
mc_attribute_t int32_attribute(const char *name, pv_int32_t value);

// An attribute of an answer: its type, its value as mcshow prints it (texts
// as they are, arrays in braces, floats with two decimals) and, for a
// numeric scalar, the number.
struct Attribute {
    pv_data_type_t type = PV_UNKNOWN;
    std::string text;
    double number = 0;
};
// By name: an answer need not follow the order of the request.
using Attributes = std::map<std::string, Attribute>;

// The pid of a running program of command name comm (not one that ended and
// waits to be reaped) in the sandbox's PID namespace; 0 when none.
int program_pid(const std::string &comm);
// Polls until a program comm runs (or, running false, none does); "" on
// success, else what was awaited.
std::string wait_program(const std::string &comm, bool running, int timeout_ms);

class HubClient {
  public:
    // answer_seconds bounds every call; the first command for a class also
    // starts its manager (start windows are up to 60 s).
    explicit HubClient(const Node &node, int answer_seconds = 90);
    ~HubClient();
    HubClient(const HubClient &) = delete;
    HubClient &operator=(const HubClient &) = delete;

    // A local session with hubd; "" on success, else the error.
    std::string start_session();
    // Ends the session (if any); "" on success, else the error.
    std::string end_session();
    mc_sess_hndl_t session() const { return session_; }

    // Runs call on a thread of its own. A call that does not return within
    // the bound ends the program at once (the call still holds the caller's
    // locals), printing what was awaited and the node's logs. Returns the
    // call's code; when not 0, last_error() holds the error record's text.
    int within(const std::function<int()> &call, const std::string &what);
    const std::string &last_error() const { return last_error_; }

    // Each returns "" on success, else what was asked and what failed: the
    // call's error, or the answer's error number and message.
    std::string enumerate(const std::string &cls, std::vector<pv_resource_handle_t> *handles,
                          const char *selection = nullptr);
    std::string query_p(const pv_resource_handle_t &handle, const std::vector<std::string> &names,
                        Attributes *out);
    std::string query_d(const pv_resource_handle_t &handle, const std::vector<std::string> &names,
                        Attributes *out);
    std::string class_query_p(const std::string &cls, const std::vector<std::string> &names,
                              Attributes *out);
    std::string define(const std::string &cls, const std::vector<mc_attribute_t> &attrs,
                       pv_resource_handle_t *handle = nullptr);
    std::string undefine(const pv_resource_handle_t &handle);
    std::string set(const pv_resource_handle_t &handle, const std::vector<mc_attribute_t> &attrs);
    // The set of class attributes of cls.
    std::string class_set(const std::string &cls, const std::vector<mc_attribute_t> &attrs);
    // The class's refreshConfig on the node.
    std::string refresh_config(const std::string &cls);
    // Queries the dynamic attributes names of handle, every 250 ms, until
    // done holds for the answer, at most timeout_ms (at least twice the
    // period of what is awaited); "" when it did, else what (a text such
    // as "OpState 1") was awaited and the last answer. out holds the last
    // answer.
    std::string await_d(const pv_resource_handle_t &handle, const std::vector<std::string> &names,
                        const std::function<bool(const Attributes &)> &done,
                        const std::string &what, int timeout_ms, Attributes *out);

  private:
    std::string query(bool dynamic, const pv_resource_handle_t &handle,
                      const std::vector<std::string> &names, Attributes *out);

    const Node &node_;
    int answer_seconds_;
    mc_sess_hndl_t session_ = MC_NO_HANDLE;
    std::string last_error_;
};

// The fixture of a manager's end-to-end tests: a stand-alone node (cluster
// "XK") with the product's classes, limited to config.classes when given;
// install() for the test's own files; the master, hubd and a session.
// hubd starts the manager on the first command for its class. A failed
// test prints the node's logs.
class HubdManagerTest : public ::testing::Test {
  protected:
    explicit HubdManagerTest(NodeConfig config) : node_(std::move(config)), hub_(node_) {}
    // The stand-alone node's configuration with only these classes.
    static NodeConfig classes(std::vector<std::string> names);

    void SetUp() override;
    void TearDown() override;
    // Between the node's set-up and hubd's start.
    virtual void install() {}

    Node node_;
    HubClient hub_;
};

}  // namespace pv::testing

#endif
