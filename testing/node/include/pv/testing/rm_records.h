// What the tests that run a manager's classes in their own process share:
// error texts, a log taken from any thread, responses that record every
// answer (as lines, in each test's style), the node readied for the
// manager, and the manager's session with the fake hub.
#ifndef PV_TESTING_RM_RECORDS_H
#define PV_TESTING_RM_RECORDS_H

#include <gtest/gtest.h>
#include <pthread.h>
#include <pv/rmf.h>
#include <sys/stat.h>

#include <pv/testing/cu_error.h>
#include <pv/testing/fakehub_rm.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace pv::testing {

using Log = std::vector<std::string>;

// The rendered message of a record, without its line feeds at the end;
// "ok" for none.
inline std::string rendered(cu_error_t *error) {
    if (error == nullptr) return "ok";
    std::string s = message_text(error);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// "ok", or the error id in hexadecimal.
inline std::string errorId(cu_error_t *error) {
    if (error == nullptr) return "ok";
    char id[16];
    std::snprintf(id, sizeof id, "0x%x", static_cast<unsigned>(error->cu_error_id));
    return id;
}

// "ok", or the error id in hexadecimal and the message.
inline std::string errorText(cu_error_t *error) {
    if (error == nullptr) return "ok";
    return errorId(error) + " " + rendered(error);
}

// Lines added from any thread; take() hands them over and starts afresh.
struct Lines {
    std::mutex m;
    Log log;
    void add(const std::string &s) {
        std::lock_guard<std::mutex> l(m);
        log.push_back(s);
    }
    Log take() {
        std::lock_guard<std::mutex> l(m);
        Log out;
        out.swap(log);
        return out;
    }
};

// How the recorders below write an answer as lines. Style<Own> renders
// as the plain one does; a test that renders otherwise derives its own
// style from Style<Own> and hides the members that differ. The members
// are static and call each other through Self, so a hidden error() is what
// every default line of that style uses.
template <class Self>
struct Style {
    // An error: "ok", or its id and message.
    static std::string error(cu_error_t *e) { return errorText(e); }
    // An attribute id's answer.
    static std::string idAnswer(int id, cu_error_t *e) {
        return "id " + std::to_string(id) + " " + Self::error(e);
    }
    // One answer of values: "values" and each value's text (Self::value,
    // which each style that records values gives), on one line.
    static void values(Log &log, const rm_attribute_value *v, unsigned int n) {
        std::string s = "values";
        for (unsigned int i = 0; i < n; ++i) s += " " + Self::value(v[i]);
        log.push_back(s);
    }
    static std::string valueError(int id, cu_error_t *e) {
        return "error " + std::to_string(id) + " " + Self::error(e);
    }
    // A handle's answer of an undefinition or a validation.
    static std::string handleAnswer(const pv_resource_handle_t *, cu_error_t *e) {
        return Self::error(e);
    }
    // A handle of an enumeration: kept, no line.
    static void handle(Log &, const pv_resource_handle_t *) {}
    static std::string enumError(cu_error_t *e) { return "error " + Self::error(e); }
    static std::string simple(cu_error_t *e) { return Self::error(e); }
    // The client's locale: none by default (the call answers -1).
    static int clientLocale(const char **) { return -1; }
};
struct Plain : Style<Plain> {};

// What every recording response answers besides its own calls: nothing
// to redirect, and the style's client locale. One object may serve several
// kinds of response whose calls it answers alike.
template <class S, class... Responses>
class ResponseBase : public Responses... {
  public:
    ResponseBase() : Responses(nullptr)... {}
    int redirectResponse(unsigned int) override { return 0; }
    int getClientLocale(rm_get_locale_type, int, const char **locale) override {
        return S::clientLocale(locale);
    }
};

// A recording response and its lines.
template <class S, class... Responses>
class Recorder : public ResponseBase<S, Responses...> {
  public:
    Log log;

  protected:
    int completed() {
        log.push_back("complete");
        return 0;
    }
};

// Each answer of an attribute-id request as one line, then "complete".
template <class S = Plain>
class IdRecorder : public Recorder<S, RMAttributeIdResponseV1> {
  public:
    int attributeIdResponse(int id, cu_error_t *error) override {
        this->log.push_back(S::idAnswer(id, error));
        return 0;
    }
    int responseComplete() override { return this->completed(); }
};

// The answers of an attribute-value request, then "complete".
template <class S>
class ValueRecorder : public Recorder<S, RMAttributeValueResponseV1> {
  public:
    int attributeValueResponse(rm_attribute_value *values, unsigned int count) override {
        S::values(this->log, values, count);
        return 0;
    }
    int attributeValueErrorResponse(int id, cu_error_t *error) override {
        this->log.push_back(S::valueError(id, error));
        return 0;
    }
    int responseComplete() override { return this->completed(); }
};

// The answers of a simple request; text is the last.
template <class S = Plain>
class SimpleRecorder : public Recorder<S, RMSimpleResponseV1> {
  public:
    int simpleResponse(cu_error_t *error) override {
        text = S::simple(error);
        this->log.push_back(text);
        return 0;
    }
    std::string text;
};

// The handle and the answer of a definition.
template <class S = Plain>
class DefineRecorder : public Recorder<S, RMDefineResourceResponseV1> {
  public:
    int defineResourceResponse(pv_resource_handle_t *h, cu_error_t *error) override {
        if (h != nullptr) handle = *h;
        text = S::error(error);
        return 0;
    }
    pv_resource_handle_t handle{};
    std::string text;
};

// Each handle's answer of an undefinition or a validation, then
// "complete".
template <class S = Plain>
class HandleAnswersRecorder
    : public Recorder<S, RMUndefineResourcesResponseV1, RMValidateResourceHandlesResponseV1> {
  public:
    int undefineResourcesResponse(pv_resource_handle_t *h, cu_error_t *error) override {
        return answer(h, error);
    }
    int validateResourceHandlesResponse(pv_resource_handle_t *h, cu_error_t *error) override {
        return answer(h, error);
    }
    int responseComplete() override { return this->completed(); }

  private:
    int answer(const pv_resource_handle_t *h, cu_error_t *error) {
        this->log.push_back(S::handleAnswer(h, error));
        return 0;
    }
};

// The handles of an enumeration and how it completed.
template <class S = Plain>
class HandlesRecorder : public Recorder<S, RMEnumResourcesResponseV1> {
  public:
    int enumResourcesResponse(pv_resource_handle_t *h) override {
        handles.push_back(*h);
        S::handle(this->log, h);
        return 0;
    }
    int responseCompleteError(cu_error_t *error) override {
        this->log.push_back(S::enumError(error));
        return 0;
    }
    int responseComplete() override { return this->completed(); }
    std::vector<pv_resource_handle_t> handles;
};

// The values of an attribute-value request as they came (what a pointer
// value reaches is the caller's only during the call), each error as
// "<id> <error>", and how many times it completed.
struct KeptValues {
    const rm_attribute_value *find(pv_uint32_t id) const {
        for (const rm_attribute_value &v : got)
            if (v.rm_attribute_id == id) return &v;
        return nullptr;
    }
    std::vector<rm_attribute_value> got;
    Log errors;
    int completed = 0;
};

// Keeps the answers of an attribute-value request in Kept (KeptValues or
// a test's own extension of it).
template <class Kept = KeptValues, class S = Plain>
class ValuesKept : public ResponseBase<S, RMAttributeValueResponseV1>, public Kept {
  public:
    int attributeValueResponse(rm_attribute_value *values, unsigned int count) override {
        this->got.insert(this->got.end(), values, values + count);
        return 0;
    }
    int attributeValueErrorResponse(int id, cu_error_t *error) override {
        this->errors.push_back(std::to_string(id) + " " + S::error(error));
        return 0;
    }
    int responseComplete() override {
        ++this->completed;
        return 0;
    }
};

using IdRec = IdRecorder<>;
using SimpleRec = SimpleRecorder<>;
using DefineRec = DefineRecorder<>;
using UndefineRec = HandleAnswersRecorder<>;
using HandlesRec = HandlesRecorder<>;

// Readies this process to run a manager's classes once the node's files
// are written: the fake hub listening, the lock folder of the node's id
// generator, and the locale a manager takes at its start.
inline void prepareNode(fakehub::FakeHubRM &hub) {
    ASSERT_TRUE(hub.listen());
    ::mkdir("/var/pv/lck", 0755);
    cu_prepare_locale_1();
    cu_assume_utf8_1();
}

// Takes the manager's session as hubd would: its announcement on rmsrv,
// the connection back and the identification.
inline void takeSession(fakehub::FakeHubRM &hub, const char *name) {
    fakehub::Buffer announcement;
    ASSERT_TRUE(hub.read_announcement(&announcement)) << "awaited the invitation on rmsrv";
    ASSERT_TRUE(hub.connect(name, 0)) << hub.manager_path(name, 0);
    int32_t segment = 0;
    ASSERT_TRUE(hub.identify(&segment)) << "awaited the 0x2002 answer";
}

// Takes the manager's session and starts its one dispatch thread (the
// library's end needs it).
inline void connectManager(fakehub::FakeHubRM &hub, RMRmcpV1 *rmcp, const char *name) {
    ASSERT_NO_FATAL_FAILURE(takeSession(hub, name));
    pthread_t thread;
    rmcp->startCallbackThread(&thread, nullptr);
}

// Makes the manager's control point with make(), takes its session and
// starts its dispatch thread; a manager that does not start fails the test
// with its message.
template <class Rmcp, class Make>
void startManager(fakehub::FakeHubRM &hub, Rmcp *&rmcp, const char *name, Make make) {
    try {
        rmcp = make();
    } catch (const CErrorExceptionV1 &e) {
        cu_error_t *error = e.getError();
        std::string text = rendered(error);
        cu_rel_error_1(error);
        FAIL() << "the manager did not start: " << text;
    }
    ASSERT_NO_FATAL_FAILURE(connectManager(hub, rmcp, name));
}

}  // namespace pv::testing

#endif
