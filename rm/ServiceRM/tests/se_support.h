// What the service event tests share: a manager with both classes over the
// framework's library double and a fresh registry tree, recording
// responses, and builders of service event input.
#ifndef PV_SERVICERM_TESTS_SE_SUPPORT_H
#define PV_SERVICERM_TESTS_SE_SUPPORT_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_library.h"
#include "rmf_fixture.h"
#include "service_rm.h"

namespace setest {

// One answered error: its id, message number and default text.
struct Err {
    int id = 0;
    int msg = 0;
    std::string text;
    std::string rendered;  // the message with its arguments
};
Err errOf(const cu_error_t *e);

struct DefineResp : RMDefineResourceResponseV1 {
    DefineResp();
    ~DefineResp() = default;
    int defineResourceResponse(pv_resource_handle_t *h, cu_error_t *e) override;
    int redirectResponse(unsigned int) override { return 0; }
    int getClientLocale(rm_get_locale_type, int, const char **) override { return 0; }
    pv_resource_handle_t handle{};
    Err error;
    int calls = 0;
};

struct UndefineResp : RMUndefineResourcesResponseV1 {
    UndefineResp();
    ~UndefineResp() = default;
    int undefineResourcesResponse(pv_resource_handle_t *h, cu_error_t *e) override;
    int responseComplete() override { return ++completed, 0; }
    int redirectResponse(unsigned int) override { return 0; }
    int getClientLocale(rm_get_locale_type, int, const char **) override { return 0; }
    std::vector<Err> answers;
    int completed = 0;
};

struct IdResp : RMAttributeIdResponseV1 {
    IdResp();
    ~IdResp() = default;
    int attributeIdResponse(int id, cu_error_t *e) override;
    int responseComplete() override { return ++completed, 0; }
    int redirectResponse(unsigned int) override { return 0; }
    int getClientLocale(rm_get_locale_type, int, const char **) override { return 0; }
    std::vector<std::pair<int, Err>> answers;
    int completed = 0;
};

struct ValueResp : RMAttributeValueResponseV1 {
    ValueResp();
    ~ValueResp() = default;
    int attributeValueResponse(rm_attribute_value *v, unsigned int n) override;
    int attributeValueErrorResponse(int id, cu_error_t *e) override;
    int responseComplete() override { return ++completed, 0; }
    int redirectResponse(unsigned int) override { return 0; }
    int getClientLocale(rm_get_locale_type, int, const char **) override { return 0; }
    std::vector<std::pair<pv_uint32_t, SValue>> values;
    std::vector<std::pair<int, Err>> errors;
    int completed = 0;
};

struct ActionResp : RMActionResponseV1 {
    ActionResp();
    ~ActionResp() = default;
    int actionResponse(int id, pv_structured_data_t *d) override;
    int actionErrorResponse(int id, cu_error_t *e) override;
    int sendResponse() override { return 0; }
    int responseComplete() override { return ++completed, 0; }
    int redirectResponse(unsigned int) override { return 0; }
    int getClientLocale(rm_get_locale_type, int, const char **) override { return 0; }
    std::vector<SValue> data;  // absent SValue for a null answer
    std::vector<Err> errors;
    int completed = 0;
};

// The fields of one Nodes element that the tests vary.
struct NodeSpec {
    std::string errorClass = "CECCSP";
    std::string mt = "9117-570";
    std::string ms = "10ABCDE";
    std::string devMT, devMS;
    std::string errorCode = "B1234567";
    std::string loc = "U787A.001";
    std::string partitionId = "1";
    std::string partitionName = "lpar1";
    std::string osType = "AIX";
    std::string orig = "01/02/2020 10:00:00";
    std::string last;
    pv_uint32_t seq = 5;
    pv_uint32_t dup = 0;
    pv_resource_handle_t handle{};
};
SValue nodeElement(const NodeSpec &n);
SValue nodesOf(std::vector<NodeSpec> nodes);
SValue fru(const std::string &loc, const std::string &part, const std::string &ref = "r1");
SValue fruList(std::vector<SValue> elements);

// Attribute inputs that own their values.
class Input {
  public:
    Input &add(pv_uint32_t id, const SValue &v);
    Input &add(pv_uint32_t id, pv_data_type_t type, const SValue &v);  // a type of its own
    rm_attribute_value *data() { return values_.data(); }
    pv_uint32_t size() const { return static_cast<pv_uint32_t>(values_.size()); }
    ~Input();

  private:
    std::vector<rm_attribute_value> values_;
};
// CallHomeCandidate, Nodes and, when given, Status and FRUList.
Input event(const NodeSpec &n, const char *status = nullptr, const SValue *frus = nullptr);

class SeTest : public rmftest::TraceTest {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Deletes the manager and makes it again over the same tree.
    void restart();
    pv_resource_handle_t define(Input &in, Err *error = nullptr);
    std::vector<pv_resource_handle_t> handles();
    SValue field(const pv_resource_handle_t &h, pv_uint32_t id);
    SValue classField(int id);
    std::vector<SValue> nodeTable() { return classField(1).items; }
    // The debug output's lines ("_SED" string records) written so far.
    std::vector<std::string> sedStrings();

    std::unique_ptr<rmftest::FakeLibrary> fake;
    ServiceRMRmcp *rmcp = nullptr;
    ServiceEventRccp *se = nullptr;
    VntRccp *vnt = nullptr;
};

}  // namespace setest

#endif
