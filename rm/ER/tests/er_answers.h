// Response objects that record what an operation answered, for calling the
// class and resource control points directly: each answer is one line,
// "<kind> <id or handle word> <error id>/<message number> <rendered text>".
// Also a class control point that keeps the ids of its notifications.
#ifndef PV_ER_TEST_ANSWERS_H
#define PV_ER_TEST_ANSWERS_H

#include <pv/rmf.h>
#include <stdio.h>

#include <pv/testing/rm_records.h>

#include <string>
#include <vector>

namespace ertest {

struct ErrorSeen {
    int id = 0;
    int number = 0;
    std::string text;
};

inline ErrorSeen seen(cu_error_t *e) {
    ErrorSeen s;
    if (e == nullptr) return s;
    s.id = e->cu_error_id;
    s.number = e->cu_msg_num;
    s.text = pv::testing::message_text(e);
    return s;
}

// What the common part of every response answers: nothing to redirect, no
// client locale.
struct NoLocale : pv::testing::Style<NoLocale> {
    static int clientLocale(const char **locale) {
        *locale = nullptr;
        return 0;
    }
};
template <class... Responses>
using Answering = pv::testing::ResponseBase<NoLocale, Responses...>;

struct HandleAnswer {
    pv_resource_handle_t handle{};
    ErrorSeen error;
};

class DefineAnswer : public Answering<RMDefineResourceResponseV1> {
  public:
    int defineResourceResponse(pv_resource_handle_t *h, cu_error_t *e) override {
        ++calls;
        if (h) handle = *h;
        gotHandle = h != nullptr;
        error = seen(e);
        return 0;
    }
    int calls = 0;
    bool gotHandle = false;
    pv_resource_handle_t handle{};
    ErrorSeen error;
};

// The handles' answers of an undefinition or a validation.
class HandleAnswers
    : public Answering<RMUndefineResourcesResponseV1, RMValidateResourceHandlesResponseV1> {
  public:
    int undefineResourcesResponse(pv_resource_handle_t *h, cu_error_t *e) override {
        return answer(h, e);
    }
    int validateResourceHandlesResponse(pv_resource_handle_t *h, cu_error_t *e) override {
        return answer(h, e);
    }
    int responseComplete() override { return ++completed, 0; }
    std::vector<HandleAnswer> answers;
    int completed = 0;

  private:
    int answer(const pv_resource_handle_t *h, cu_error_t *e) {
        answers.push_back({*h, seen(e)});
        return 0;
    }
};
using UndefineAnswer = HandleAnswers;
using ValidateAnswer = HandleAnswers;

class EnumAnswer : public Answering<RMEnumResourcesResponseV1> {
  public:
    int enumResourcesResponse(pv_resource_handle_t *h) override {
        handles.push_back(*h);
        return 0;
    }
    int responseCompleteError(cu_error_t *e) override {
        error = seen(e);
        return ++completed, 0;
    }
    int responseComplete() override { return ++completed, 0; }
    std::vector<pv_resource_handle_t> handles;
    ErrorSeen error;
    int completed = 0;
};

class SimpleAnswer : public Answering<RMSimpleResponseV1> {
  public:
    int simpleResponse(cu_error_t *e) override {
        error = seen(e);
        return ++calls, 0;
    }
    ErrorSeen error;
    int calls = 0;
};

// One attribute answered: its id, type and value as text (numbers in
// decimal, strings as they are, a handle's first id word), or its error.
struct AttrAnswer {
    pv_uint32_t id;
    pv_data_type_t type;
    std::string value;
    ErrorSeen error;
};

inline std::string valueText(pv_data_type_t t, const pv_value_t &v) {
    switch (t) {
        case PV_NONE:
        case PV_UINT32:
            return std::to_string(v.val_uint32);
        case PV_INT32:
            return std::to_string(v.val_int32);
        case PV_CHAR_PTR:
            return v.ptr_char ? v.ptr_char : "(null)";
        case PV_RSRC_HANDLE_PTR:
            return v.ptr_rsrc_handle ? std::to_string(v.ptr_rsrc_handle->id.id1) : "";
        case PV_SD_PTR_ARRAY:
            return v.ptr_array ? std::to_string(v.ptr_array->element_count) + " sd" : "";
        default:
            return "";
    }
}

class ValueAnswer : public Answering<RMAttributeValueResponseV1> {
  public:
    int attributeValueResponse(rm_attribute_value *v, unsigned int n) override {
        ++valueCalls;
        for (unsigned i = 0; i < n; ++i)
            answers.push_back({v[i].rm_attribute_id,
                               v[i].rm_data_type,
                               valueText(v[i].rm_data_type, v[i].rm_value),
                               {}});
        return 0;
    }
    int attributeValueErrorResponse(int id, cu_error_t *e) override {
        answers.push_back({static_cast<pv_uint32_t>(id), PV_UNKNOWN, "", seen(e)});
        return 0;
    }
    int responseComplete() override { return ++completed, 0; }
    std::vector<AttrAnswer> answers;
    int valueCalls = 0;
    int completed = 0;
};

class IdAnswer : public Answering<RMAttributeIdResponseV1> {
  public:
    int attributeIdResponse(int id, cu_error_t *e) override {
        answers.push_back({static_cast<pv_uint32_t>(id), PV_UNKNOWN, "", seen(e)});
        return 0;
    }
    int responseComplete() override { return ++completed, 0; }
    std::vector<AttrAnswer> answers;
    int completed = 0;
};

// A class control point whose notifications of dynamic attributes (the
// reports without a response) keep their ids.
template <class Rccp>
class Noting : public Rccp {
  public:
    using Rccp::Rccp;
    void reportDynAttributeValues(pv_uint32_t *ids, pv_uint32_t count,
                                  RMAttributeValueResponseV1 *response) override {
        if (response == nullptr)
            for (pv_uint32_t i = 0; i < count; ++i) notified.push_back(ids[i]);
        Rccp::reportDynAttributeValues(ids, count, response);
    }
    std::vector<pv_uint32_t> notified;
};

}  // namespace ertest

#endif
