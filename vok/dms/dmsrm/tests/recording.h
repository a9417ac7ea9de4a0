// Response objects that write down every answer as one line of text, so
// that a test compares the whole answer of a request with a table:
//   "v<id>=<value>"          a value (attributeValueResponse, one per value)
//   "e<id> <error id> <n>"   an attribute error with its message number
//   "i<id>"                  an id answered without error
//   "h <n>" / "h <n> <error id> <n>"   a handle answered (n: its id1 word)
//   "done" / "done <error id> <n>"     the completing call
// Error texts are kept too, rendered, for the messages that matter.
#ifndef DMSRM_TESTS_RECORDING_H
#define DMSRM_TESTS_RECORDING_H

#include <pv/rmf.h>

#include <pv/testing/rm_records.h>

#include <cstdio>
#include <string>
#include <vector>

namespace rec {

// The rendered message, line feeds and all; "" for none.
inline std::string errText(cu_error_t *error) { return pv::testing::message_text(error); }

inline std::string errCode(cu_error_t *error) {
    char buf[64];
    std::snprintf(buf, sizeof buf, " 0x%x %d", static_cast<unsigned>(error->cu_error_id),
                  error->cu_msg_num);
    return buf;
}

inline std::string valueText(const rm_attribute_value &v) {
    switch (v.rm_data_type) {
        case PV_UINT32:
            return std::to_string(v.rm_value.val_uint32);
        case PV_INT32:
            return std::to_string(v.rm_value.val_int32);
        case PV_UINT64:
            return std::to_string(v.rm_value.val_uint64);
        case PV_NONE:
            return "event" + std::to_string(v.rm_value.val_uint32);
        case PV_CHAR_PTR:
            return v.rm_value.ptr_char != nullptr ? v.rm_value.ptr_char : "(null)";
        case PV_RSRC_HANDLE_PTR:
            return "handle";
        case PV_CHAR_PTR_ARRAY: {
            // "[a,b]"; "(null)" for no array.
            const pv_array_t *a = v.rm_value.ptr_array;
            if (a == nullptr) return "(null)";
            std::string s = "[";
            for (pv_uint32_t i = 0; i < a->element_count; ++i)
                s += std::string(i != 0 ? "," : "") +
                     (a->elements[i].ptr_char != nullptr ? a->elements[i].ptr_char : "");
            return s + "]";
        }
        default:
            return "type" + std::to_string(v.rm_data_type);
    }
}

struct Log {
    std::vector<std::string> lines;
    std::vector<std::string> texts;  // rendered errors, in order
    void error(const std::string &head, cu_error_t *e) {
        lines.push_back(head + errCode(e));
        texts.push_back(errText(e));
    }
};

// Nothing to redirect; the client's locale answered without one.
struct NoLocale : pv::testing::Style<NoLocale> {
    static int clientLocale(const char **) { return 0; }
};
template <class... Responses>
using Answering = pv::testing::ResponseBase<NoLocale, Responses...>;

class Values : public Answering<RMAttributeValueResponseV1>, public Log {
  public:
    int attributeValueResponse(rm_attribute_value *values, unsigned int count) override {
        for (unsigned i = 0; i < count; ++i)
            lines.push_back("v" + std::to_string(values[i].rm_attribute_id) + "=" +
                            valueText(values[i]));
        return 0;
    }
    int attributeValueErrorResponse(int id, cu_error_t *e) override {
        error("e" + std::to_string(id), e);
        return 0;
    }
    int responseComplete() override {
        lines.push_back("done");
        return 0;
    }
};

class Ids : public Answering<RMAttributeIdResponseV1>, public Log {
  public:
    int attributeIdResponse(int id, cu_error_t *e) override {
        if (e == nullptr)
            lines.push_back("i" + std::to_string(id));
        else
            error("e" + std::to_string(id), e);
        return 0;
    }
    int responseComplete() override {
        lines.push_back("done");
        return 0;
    }
};

class Enum : public Answering<RMEnumResourcesResponseV1>, public Log {
  public:
    int enumResourcesResponse(pv_resource_handle_t *h) override {
        handles.push_back(*h);
        lines.push_back("h");
        return 0;
    }
    int responseCompleteError(cu_error_t *e) override {
        error("done", e);
        return 0;
    }
    int responseComplete() override {
        lines.push_back("done");
        return 0;
    }
    std::vector<pv_resource_handle_t> handles;
};

// A handle's answer of a validation or an undefinition.
class Handles
    : public Answering<RMValidateResourceHandlesResponseV1, RMUndefineResourcesResponseV1>,
      public Log {
  public:
    int validateResourceHandlesResponse(pv_resource_handle_t *, cu_error_t *e) override {
        return answer(e);
    }
    int undefineResourcesResponse(pv_resource_handle_t *, cu_error_t *e) override {
        return answer(e);
    }
    int responseComplete() override {
        lines.push_back("done");
        return 0;
    }

  private:
    int answer(cu_error_t *e) {
        if (e == nullptr)
            lines.push_back("h");
        else
            error("h", e);
        return 0;
    }
};
using Validate = Handles;
using Undefine = Handles;

class Define : public Answering<RMDefineResourceResponseV1>, public Log {
  public:
    int defineResourceResponse(pv_resource_handle_t *h, cu_error_t *e) override {
        has = h != nullptr;
        if (h != nullptr) handle = *h;
        if (e == nullptr)
            lines.push_back(has ? "defined" : "none");
        else
            error(has ? "defined" : "none", e);
        return 0;
    }
    bool has = false;
    pv_resource_handle_t handle{};
};

class Action : public Answering<RMActionResponseV1>, public Log {
  public:
    // "a<id>" and then each output element's value.
    int actionResponse(int id, pv_structured_data_t *sd) override {
        std::string line = "a" + std::to_string(id);
        for (pv_uint32_t i = 0; sd != nullptr && i < sd->element_count; ++i) {
            rm_attribute_value v{i, sd->elements[i].data_type, sd->elements[i].value};
            line += " " + valueText(v);
            if (v.rm_data_type == PV_RSRC_HANDLE_PTR && v.rm_value.ptr_rsrc_handle != nullptr)
                output = *v.rm_value.ptr_rsrc_handle;
        }
        lines.push_back(line);
        return 0;
    }
    pv_resource_handle_t output{};
    int actionErrorResponse(int id, cu_error_t *e) override {
        error("e" + std::to_string(id), e);
        return 0;
    }
    int sendResponse() override { return 0; }
    int responseComplete() override {
        lines.push_back("done");
        return 0;
    }
};

class Simple : public Answering<RMSimpleResponseV1>, public Log {
  public:
    int simpleResponse(cu_error_t *e) override {
        if (e == nullptr)
            lines.push_back("ok");
        else
            error("ok", e);
        return 0;
    }
};

using Lines = std::vector<std::string>;

}  // namespace rec

#endif
