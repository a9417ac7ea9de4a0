// What the tests that run a manager's classes in their own process share:
// error texts, a log taken from any thread, responses that record every
// answer as a line, and the manager's session with the fake hub.
#ifndef PV_TESTING_RM_RECORDS_H
#define PV_TESTING_RM_RECORDS_H

#include <gtest/gtest.h>
#include <pthread.h>
#include <pv/rmf.h>

#include <pv/testing/fakehub_rm.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace pv::testing {

using Log = std::vector<std::string>;

// The rendered message of a record, without its line feeds at the end.
inline std::string rendered(cu_error_t *error) {
    char *text = nullptr;
    cu_get_errmsg_1(error, &text);
    std::string s = text != nullptr ? text : "";
    cu_rel_errmsg_1(text);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// "ok", or the error id in hexadecimal and the message.
inline std::string errorText(cu_error_t *error) {
    if (error == nullptr) return "ok";
    char id[16];
    std::snprintf(id, sizeof id, "0x%x", static_cast<unsigned>(error->cu_error_id));
    return std::string(id) + " " + rendered(error);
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

// Each answer of an attribute-id request as one line.
class IdRec : public RMAttributeIdResponseV1 {
  public:
    IdRec() : RMAttributeIdResponseV1(nullptr) {}
    int attributeIdResponse(int id, cu_error_t *error) override {
        log.push_back("id " + std::to_string(id) + " " + errorText(error));
        return 0;
    }
    int responseComplete() override {
        log.push_back("complete");
        return 0;
    }
    int redirectResponse(unsigned int) override { return 0; }
    int getClientLocale(rm_get_locale_type, int, const char **) override { return -1; }
    Log log;
};

// The answers of a simple request: "ok" or the error; text is the last.
class SimpleRec : public RMSimpleResponseV1 {
  public:
    SimpleRec() : RMSimpleResponseV1(nullptr) {}
    int simpleResponse(cu_error_t *error) override {
        text = errorText(error);
        log.push_back(text);
        return 0;
    }
    int redirectResponse(unsigned int) override { return 0; }
    int getClientLocale(rm_get_locale_type, int, const char **) override { return -1; }
    Log log;
    std::string text;
};

// The handle and the answer of a definition.
class DefineRec : public RMDefineResourceResponseV1 {
  public:
    DefineRec() : RMDefineResourceResponseV1(nullptr) {}
    int defineResourceResponse(pv_resource_handle_t *h, cu_error_t *error) override {
        if (h != nullptr) handle = *h;
        text = errorText(error);
        return 0;
    }
    int redirectResponse(unsigned int) override { return 0; }
    int getClientLocale(rm_get_locale_type, int, const char **) override { return -1; }
    pv_resource_handle_t handle{};
    std::string text;
};

// Each handle's answer of an undefinition, then "complete".
class UndefineRec : public RMUndefineResourcesResponseV1 {
  public:
    UndefineRec() : RMUndefineResourcesResponseV1(nullptr) {}
    int undefineResourcesResponse(pv_resource_handle_t *, cu_error_t *error) override {
        log.push_back(errorText(error));
        return 0;
    }
    int responseComplete() override {
        log.push_back("complete");
        return 0;
    }
    int redirectResponse(unsigned int) override { return 0; }
    int getClientLocale(rm_get_locale_type, int, const char **) override { return -1; }
    Log log;
};

// The handles of an enumeration and how it completed.
class HandlesRec : public RMEnumResourcesResponseV1 {
  public:
    HandlesRec() : RMEnumResourcesResponseV1(nullptr) {}
    int enumResourcesResponse(pv_resource_handle_t *h) override {
        handles.push_back(*h);
        return 0;
    }
    int responseCompleteError(cu_error_t *error) override {
        log.push_back("error " + errorText(error));
        return 0;
    }
    int responseComplete() override {
        log.push_back("complete");
        return 0;
    }
    int redirectResponse(unsigned int) override { return 0; }
    int getClientLocale(rm_get_locale_type, int, const char **) override { return -1; }
    std::vector<pv_resource_handle_t> handles;
    Log log;
};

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

}  // namespace pv::testing

#endif
