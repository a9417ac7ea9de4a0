/*
 * Wraps the blocking calls of libpv_mc so that a test gets a string back, empty on success, in
 * place of codes and response structures. A command copies the session handle, hands a closure
 * over the library call to within(), and then turns the response into text and plain values before
 * freeing it. within() runs the closure on a second thread and leaves the error text in
 * last_error_, which the next call overwrites. The session has to be started before commands are
 * sent. The fixture at the end brings up the node, hubd and session in that order, and the helpers
 * at the top convert attributes and watch processes through /proc.
 */
#include "pv/testing/hub_client.h"

#include <pv/testing/cu_error.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include <pv/testing/proc.h>

#include "show.h"

namespace fs = std::filesystem;

namespace pv::testing {

namespace {

// The pointers borrow the texts of names, so names must stay alive and unchanged while the result
// is in use.
std::vector<const pv_char_t *> c_names(const std::vector<std::string> &names) {
    std::vector<const pv_char_t *> out;
    for (const std::string &n : names) out.push_back(n.c_str());
    return out;
}

// Only the six numeric scalar types set number; for the others it stays 0, so a text "5" has
// number 0 and must be checked through text. A 64-bit integer beyond 2^53 is rounded by the
// conversion to double: 9007199254740993 becomes 9007199254740992.
Attribute attribute_of(const mc_attribute_t &a) {
    Attribute out;
    out.type = a.mc_at_dtype;
    out.text = pv::mcshow::format_value(a.mc_at_dtype, a.mc_at_value);
    switch (a.mc_at_dtype) {
        case PV_INT32:
            out.number = a.mc_at_value.val_int32;
            break;
        case PV_UINT32:
            out.number = a.mc_at_value.val_uint32;
            break;
        case PV_INT64:
            out.number = static_cast<double>(a.mc_at_value.val_int64);
            break;
        case PV_UINT64:
            out.number = static_cast<double>(a.mc_at_value.val_uint64);
            break;
        case PV_FLOAT32:
            out.number = a.mc_at_value.val_float32;
            break;
        case PV_FLOAT64:
            out.number = a.mc_at_value.val_float64;
            break;
        default:
            break;
    }
    return out;
}

// An attribute without a name is filed under its id, so id 7 becomes the key "#7". If a key occurs
// twice, the later entry replaces the earlier one.
Attributes attributes_of(const mc_attribute_t *attrs, pv_uint32_t count) {
    Attributes out;
    for (pv_uint32_t i = 0; i < count; ++i)
        out[attrs[i].mc_at_name != nullptr ? attrs[i].mc_at_name
                                           : "#" + std::to_string(attrs[i].mc_at_id)] =
            attribute_of(attrs[i]);
    return out;
}

// "" for an answer without error, else what was asked and the error.
std::string answer(const std::string &what, const mc_errnum_t &e) {
    return e.mc_errnum == 0 ? "" : what + " was answered " + errnum_text(e);
}

// The answer of a set, the response's error or else the first
// attribute's; frees the response.
template <typename Response>
std::string set_answer(const std::string &what, Response *rsp) {
    if (rsp == nullptr) return what + " gave no answer";
    std::string failed = answer(what, rsp->mc_error);
    // An error of the response itself keeps the loop from running, and the first failing attribute
    // ends it. The index counts from 0, so "(attribute 1)" is the second entry of the response.
    for (pv_uint32_t i = 0; failed.empty() && i < rsp->mc_attr_count; ++i)
        failed = answer(what + " (attribute " + std::to_string(i) + ")",
                        rsp->mc_error_attrs[i].mc_error);
    mc_free_response_1(rsp);
    return failed;
}

}  // namespace

std::string error_text() {
    cu_error_t *e = nullptr;
    cu_get_error_1(&e);
    if (e == nullptr) return "(no error)";
    // The text is taken into a string of its own before the record is released.
    std::string r = message_text(e);
    cu_rel_error_1(e);
    return r;
}

std::string errnum_text(const mc_errnum_t &e) {
    // An error without a message gives the number and a trailing blank, as in "5 ".
    return std::to_string(e.mc_errnum) + " " + (e.mc_error_msg != nullptr ? e.mc_error_msg : "");
}

// The casts only drop const to fit the structure's fields. Neither string is copied, so the name
// has to outlive the call as well as the value.
mc_attribute_t text_attribute(const char *name, const char *value) {
    mc_attribute_t a{};
    a.mc_at_name = const_cast<pv_char_t *>(name);
    a.mc_at_dtype = PV_CHAR_PTR;
    a.mc_at_value.ptr_char = const_cast<pv_char_t *>(value);
    return a;
}

mc_attribute_t uint32_attribute(const char *name, pv_uint32_t value) {
    mc_attribute_t a{};
    a.mc_at_name = const_cast<pv_char_t *>(name);
    a.mc_at_dtype = PV_UINT32;
    a.mc_at_value.val_uint32 = value;
    return a;
}

mc_attribute_t int32_attribute(const char *name, pv_int32_t value) {
    mc_attribute_t a{};
    a.mc_at_name = const_cast<pv_char_t *>(name);
    a.mc_at_dtype = PV_INT32;
    a.mc_at_value.val_int32 = value;
    return a;
}

// Returns the first match in the order of proc_ids(). Linux keeps at most 15 characters of a
// program's command name, so a longer comm has to be passed in its shortened form to match.
int program_pid(const std::string &comm) {
    for (int pid : pv::testing::proc_ids()) {
        // "PID (COMM) STATE ...": the command name may hold blanks and
        // parentheses, the state follows the last ")".
        std::string stat = pv::testing::proc_text("/proc/" + std::to_string(pid) + "/stat");
        // For "12 (a (b)) S 1", open is 3 and close is 9: the name is the 5 characters "a (b)",
        // and the state "S" stands at close + 2 = 11.
        size_t open = stat.find('('), close = stat.rfind(')');
        // A process can end between the listing and the read; a text without both parentheses or
        // without a state is skipped.
        if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size())
            continue;
        if (stat.substr(open + 1, close - open - 1) != comm) continue;
        char state = stat[close + 2];
        // Z is a zombie that still waits to be reaped and X a dead process; neither counts as
        // running.
        if (state != 'Z' && state != 'X') return pid;
    }
    return 0;
}

std::string wait_program(const std::string &comm, bool running, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // With running false and a pid found, true == false does not hold and the wait goes on.
        // The check comes before the deadline, so a timeout of 0 still looks once.
        if ((program_pid(comm) != 0) == running) return "";
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return comm + (running ? " did not run" : " still ran") + " within " +
           std::to_string(timeout_ms) + " ms";
}

// Opens no session. The node is held by reference and must outlive the client, which is why the
// fixture declares node_ before hub_.
HubClient::HubClient(const Node &node, int answer_seconds)
    : node_(node), answer_seconds_(answer_seconds) {}

// Does nothing after an explicit end_session(). An error at this point is dropped, so a test that
// cares about it must end the session itself.
HubClient::~HubClient() { end_session(); }

std::string HubClient::start_session() {
    // A second start would overwrite the open handle, and the first session could then no longer
    // be ended.
    if (session_ != MC_NO_HANDLE) return "a session is open already";
    mc_sess_hndl_t s = MC_NO_HANDLE;
    if (within([&s] { return mc_start_session_1(nullptr, 0, MC_SESSION_OPTS_NONE, &s); },
               "the start of a session") != 0)
        return "the session did not start: " + last_error_;
    // Stored only after success, so a failed start leaves the client without a session and it may
    // be tried again.
    session_ = s;
    return "";
}

std::string HubClient::end_session() {
    if (session_ == MC_NO_HANDLE) return "";
    mc_sess_hndl_t s = session_;
    // Cleared before the call, so that a failed end is not repeated by a later end_session() or
    // the destructor.
    session_ = MC_NO_HANDLE;
    if (within([s] { return mc_end_session_1(s); }, "the end of the session") != 0)
        return "the session did not end: " + last_error_;
    return "";
}

int HubClient::within(const std::function<int()> &call, const std::string &what) {
    // Shared by both threads: the caller may wake and return while the worker is still leaving
    // set_value, and the promise must live until then.
    auto done = std::make_shared<std::promise<std::pair<int, std::string>>>();
    std::thread([call, done] {
        int rc = call();
        // The error record belongs to the thread that made the call, so its text has to be fetched
        // here; the waiting thread would not find it.
        done->set_value({rc, rc != 0 ? error_text() : ""});
    }).detach();
    auto f = done->get_future();
    // Because this function returns only once the call is over, closures may capture the caller's
    // locals by reference.
    if (f.wait_for(std::chrono::seconds(answer_seconds_)) != std::future_status::ready) {
        std::fprintf(stderr, "no answer to %s within %d s\n%s\n", what.c_str(), answer_seconds_,
                     node_.logs().c_str());
        // _Exit need not flush streams and runs no destructors, which could otherwise pull objects
        // from under the thread still in the call.
        std::fflush(stderr);
        std::_Exit(1);
    }
    auto [rc, why] = f.get();
    // A success stores "" and so wipes the text of an earlier failure.
    last_error_ = why;
    return rc;
}

std::string HubClient::enumerate(const std::string &cls, std::vector<pv_resource_handle_t> *out,
                                 const char *selection) {
    out->clear();
    std::string what = "the enumerate of " + cls +
                       (selection != nullptr ? std::string(" where ") + selection : "");
    mc_enumerate_rsp_t *rsp = nullptr;
    pv_uint32_t n = 0;
    mc_sess_hndl_t s = session_;
    if (within([&] { return mc_enumerate_resources_bp_1(s, &rsp, &n, cls.c_str(), selection); },
               what) != 0)
        return what + " failed: " + last_error_;
    std::string failed;
    // Stops after the first response with an error, though the handles of that response are still
    // appended. With an error in the second of three, out holds the handles of the first two, so
    // check the returned text before using out.
    for (pv_uint32_t i = 0; i < n && failed.empty(); ++i) {
        failed = answer(what, rsp[i].mc_error);
        for (pv_uint32_t k = 0; k < rsp[i].mc_rsrc_handle_count; ++k)
            out->push_back(rsp[i].mc_rsrc_handles[k]);
    }
    // The responses form one array, released by a single call on its start.
    if (rsp != nullptr) mc_free_response_1(rsp);
    return failed;
}

std::string HubClient::query(bool dynamic, const pv_resource_handle_t &handle,
                             const std::vector<std::string> &names, Attributes *out) {
    out->clear();
    std::string what = std::string(dynamic ? "the dynamic" : "the persistent") +
                       " query of a resource of class id " +
                       std::to_string(cu_get_resource_class_id_1(&handle));
    // Both c and names outlive the call, since within() waits for it.
    std::vector<const pv_char_t *> c = c_names(names);
    mc_query_rsp_t *rsp = nullptr;
    mc_sess_hndl_t s = session_;
    auto n = static_cast<pv_uint32_t>(c.size());
    if (within(
            [&] {
                return dynamic ? mc_query_d_handle_bp_1(s, &rsp, handle, c.data(), n)
                               : mc_query_p_handle_bp_1(s, &rsp, handle, c.data(), n);
            },
            what) != 0)
        return what + " failed: " + last_error_;
    if (rsp == nullptr) return what + " gave no answer";
    // The error becomes a string before the response is freed. out is filled even when the answer
    // carries an error.
    std::string failed = answer(what, rsp->mc_error);
    *out = attributes_of(rsp->mc_attrs, rsp->mc_attr_count);
    mc_free_response_1(rsp);
    return failed;
}

std::string HubClient::query_p(const pv_resource_handle_t &handle,
                               const std::vector<std::string> &names, Attributes *out) {
    return query(false, handle, names, out);
}

std::string HubClient::query_d(const pv_resource_handle_t &handle,
                               const std::vector<std::string> &names, Attributes *out) {
    return query(true, handle, names, out);
}

// Works like query(), but addresses the class by name and needs no resource handle.
std::string HubClient::class_query_p(const std::string &cls, const std::vector<std::string> &names,
                                     Attributes *out) {
    out->clear();
    std::string what = "the class query of " + cls;
    std::vector<const pv_char_t *> c = c_names(names);
    mc_class_query_rsp_t *rsp = nullptr;
    mc_sess_hndl_t s = session_;
    if (within(
            [&] {
                return mc_class_query_p_bp_1(s, &rsp, cls.c_str(), c.data(),
                                             static_cast<pv_uint32_t>(c.size()));
            },
            what) != 0)
        return what + " failed: " + last_error_;
    if (rsp == nullptr) return what + " gave no answer";
    std::string failed = answer(what, rsp->mc_error);
    *out = attributes_of(rsp->mc_attrs, rsp->mc_attr_count);
    mc_free_response_1(rsp);
    return failed;
}

std::string HubClient::define(const std::string &cls, const std::vector<mc_attribute_t> &attrs,
                              pv_resource_handle_t *handle) {
    std::string what = "the definition of a resource of " + cls;
    mc_define_rsrc_rsp_t *rsp = nullptr;
    mc_sess_hndl_t s = session_;
    if (within(
            [&] {
                return mc_define_resource_bp_1(s, &rsp, cls.c_str(), attrs.data(),
                                               static_cast<pv_uint32_t>(attrs.size()), nullptr);
            },
            what) != 0)
        return what + " failed: " + last_error_;
    if (rsp == nullptr) return what + " gave no answer";
    std::string failed = answer(what, rsp->mc_error);
    // Written even when the answer carries an error, so the handle is good only if the returned
    // text is empty. If the call fails or gives no answer, *handle keeps its old value.
    if (handle != nullptr) *handle = rsp->mc_rsrc_hndl;
    mc_free_response_1(rsp);
    return failed;
}

std::string HubClient::undefine(const pv_resource_handle_t &handle) {
    std::string what = "the undefinition of a resource of class id " +
                       std::to_string(cu_get_resource_class_id_1(&handle));
    mc_undefine_rsrc_rsp_t *rsp = nullptr;
    mc_sess_hndl_t s = session_;
    if (within([&] { return mc_undefine_resource_bp_1(s, &rsp, handle, nullptr); }, what) != 0)
        return what + " failed: " + last_error_;
    if (rsp == nullptr) return what + " gave no answer";
    std::string failed = answer(what, rsp->mc_error);
    mc_free_response_1(rsp);
    return failed;
}

std::string HubClient::set(const pv_resource_handle_t &handle,
                           const std::vector<mc_attribute_t> &attrs) {
    std::string what =
        "the set of a resource of class id " + std::to_string(cu_get_resource_class_id_1(&handle));
    mc_set_rsp_t *rsp = nullptr;
    mc_sess_hndl_t s = session_;
    if (within(
            [&] {
                return mc_set_handle_bp_1(s, &rsp, handle, attrs.data(),
                                          static_cast<pv_uint32_t>(attrs.size()));
            },
            what) != 0)
        return what + " failed: " + last_error_;
    // set_answer() takes over the response: it handles a null one and frees the others, so rsp
    // must not be used afterwards.
    return set_answer(what, rsp);
}

std::string HubClient::class_set(const std::string &cls, const std::vector<mc_attribute_t> &attrs) {
    std::string what = "the class set of " + cls;
    mc_class_set_rsp_t *rsp = nullptr;
    mc_sess_hndl_t s = session_;
    if (within(
            [&] {
                return mc_class_set_bp_1(s, &rsp, cls.c_str(), attrs.data(),
                                         static_cast<pv_uint32_t>(attrs.size()));
            },
            what) != 0)
        return what + " failed: " + last_error_;
    return set_answer(what, rsp);
}

std::string HubClient::refresh_config(const std::string &cls) {
    std::string what = "the configuration refresh of " + cls;
    mc_class_name_rsp_t *rsp = nullptr;
    pv_uint32_t n = 0;
    mc_sess_hndl_t s = session_;
    if (within([&] { return mc_refresh_config_bp_1(s, &rsp, &n, cls.c_str()); }, what) != 0)
        return what + " failed: " + last_error_;
    std::string failed;
    // No responses at all (n is 0) count as success; otherwise the first error ends the loop.
    for (pv_uint32_t i = 0; i < n && failed.empty(); ++i) failed = answer(what, rsp[i].mc_error);
    if (rsp != nullptr) mc_free_response_1(rsp);
    return failed;
}

// A failed query does not end the wait; it is tried again until the deadline. With quick answers,
// a timeout of 1000 ms allows up to five queries, at about 0, 250, 500, 750 and 1000 ms. A slow
// last query can carry the wait past the timeout, as its own bound is that of within().
std::string HubClient::await_d(const pv_resource_handle_t &handle,
                               const std::vector<std::string> &names,
                               const std::function<bool(const Attributes &)> &done,
                               const std::string &what, int timeout_ms, Attributes *out) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string last;
    for (;;) {
        last = query_d(handle, names, out);
        // done sees only answers without error, so it need not allow for a failed query, whose out
        // may be empty.
        if (last.empty() && done(*out)) return "";
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // An empty last means the query worked but done refused the values, so they are listed, as in
    // "A=1, B=2". Otherwise last already holds the query's error.
    if (last.empty())
        for (const auto &[name, value] : *out)
            last += (last.empty() ? "" : ", ") + name + "=" + value.text;
    return what + " was not seen within " + std::to_string(timeout_ms) + " ms; last: " + last;
}

// Being static, it can be called by a derived fixture while it builds the argument for the base
// constructor.
NodeConfig HubdManagerTest::classes(std::vector<std::string> names) {
    NodeConfig c = NodeConfig::standalone();
    c.classes = std::move(names);
    return c;
}

// A failed ASSERT leaves SetUp at once, so later steps do not run on a half-built node. GoogleTest
// then skips the test body but still calls TearDown.
void HubdManagerTest::SetUp() {
    ASSERT_NO_THROW(node_.prepare());
    // A failed ASSERT inside install() returns only from install(); this wrapper carries the stop
    // over to SetUp.
    ASSERT_NO_FATAL_FAILURE(install());
    ASSERT_NO_THROW(node_.start_master());
    ASSERT_EQ(node_.start_hubd(), "");
    ASSERT_EQ(hub_.start_session(), "");
}

void HubdManagerTest::TearDown() {
    // EXPECT lets TearDown go on to the logs, and a failed end counts for HasFailure() too. After
    // a SetUp that stopped early there is no session, and end_session() returns "".
    EXPECT_EQ(hub_.end_session(), "");
    if (HasFailure()) std::fprintf(stderr, "%s\n", node_.logs().c_str());
}

}  // namespace pv::testing
