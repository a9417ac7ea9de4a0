/*
 * Checks that response objects carry their operations to the entries of a library record and back.
 * An object built over a logging record forwards each operation to it, and the test reads from
 * FakeLibrary's log which entry was reached and with what arguments. An object built without a
 * record owns one, and calls on that record arrive at the object's overrides. The RMx objects are
 * made with new and free themselves in their completing call, so each must be completed exactly
 * once and not touched afterwards, while its record must outlive it.
 */
#include <pv/rmf.h>

#include <functional>

#include "fake_library.h"
#include "rmf_fixture.h"

namespace rmftest {
namespace {

class ResponseTest : public TraceTest {
  protected:
    // As a member it is installed anew for each test, so scripts and logged calls do not carry
    // over, and its destructor restores the previous library.
    FakeLibrary fake;
};

// Makes an error without a text of its own. The caller owns it and gives it back with
// cu_rel_error_1.
cu_error_t *packaged(int id) {
    cu_error_t *e = nullptr;
    RMPkgCommonErrorV1(id, nullptr, &e);
    return e;
}

// Every operation of every kind on an object over a logging record: the
// entry it reaches, with the record and the arguments unchanged.
struct OpCase {
    const char *name;
    std::function<void *(cu_error_t *)> run;  // returns the record used
    // The name the log must show for the first call that reaches the record.
    std::string entry;
    // A function rather than a list, because the error's id is known only once the test has made
    // the error.
    std::function<std::vector<std::uint64_t>(cu_error_t *)> args;
};

// Ties a response object to the record it writes to. The record is declared first because the
// object's initializer takes its address, and members are initialized in order of declaration.
// There is no delete for x: its completing call frees it, and only the record goes with this
// struct.
template <class X, class Record>
struct Made {
    Record record = loggingRecord<Record>();
    X *x = new X(&record);
};

// A partial operation leaves the object: the case completes it after.
template <class X, class Record, class Op>
std::function<void *(cu_error_t *)> partial(Op op) {
    // Runs the operation and then completes the object, so the log holds two calls with the
    // operation first. After responseComplete the pointer in m->x is dangling and must not be
    // used.
    return [op](cu_error_t *e) -> void * {
        auto *m = new Made<X, Record>;
        op(m->x, e);
        m->x->responseComplete();
        void *rec = &m->record;
        // Keeps the record allocated after the lambda returns, since the caller compares its
        // address with the logged one. It also stops a later case from getting the same address
        // and matching by chance.
        static std::vector<std::unique_ptr<Made<X, Record>>> keep;
        keep.emplace_back(m);
        return rec;
    };
}
template <class X, class Record, class Op>
std::function<void *(cu_error_t *)> final(Op op) {
    // For operations that complete the object themselves. A responseComplete after op would run on
    // a freed object and would log a second completing call.
    return [op](cu_error_t *e) -> void * {
        auto *m = new Made<X, Record>;
        op(m->x, e);
        void *rec = &m->record;
        static std::vector<std::unique_ptr<Made<X, Record>>> keep;
        keep.emplace_back(m);
        return rec;
    };
}

// These have static storage, so their addresses are the same when a case passes them and when its
// expected arguments are worked out.
pv_resource_handle_t handleA{0x1234, {1, 2, 3, 4}};
// The value case expects 9, the id in the first field, and not the address: the fake logs a value
// by its id.
rm_attribute_value valueA{9, PV_INT32, {}};
// Only its address matters. It is also passed as a library token and, by a cast, as structured
// data, so the log shows whether a pointer came through unchanged.
pv_binary_t aclA{0, {0}};
rm_rm_control_log_entry logA{};
// Only the pointer value is passed on and compared; nothing may dereference it.
auto *constraintA = reinterpret_cast<hub_constraint_t *>(0x5150);

TEST_F(ResponseTest, EachOperationReachesItsEntryUnchanged) {
    using V = std::vector<std::uint64_t>;
    // A row gives a label, the operation, the entry it must reach and the expected arguments in
    // logged order. The choice of partial or final is part of the claim: it says whether the
    // operation itself completes the response.
    const std::vector<OpCase> cases = {
        {"unbindRCCP",
         partial<RMxUnbindRCCPResponseV1, rm_unbind_RCCP_response>(
             [](auto *x, cu_error_t *e) { x->unbindRCCPResponse(&handleA, e); }),
         "UnbindRCCPResponse",
         [](cu_error_t *e) {
             return V{word(&handleA), errId(e)};
         }},
        {"bindRCCPError",
         partial<RMxBindRCCPResponseV1, rm_bind_RCCP_response>(
             [](auto *x, cu_error_t *e) { x->bindRCCPErrorResponse(&aclA, e); }),
         "BindRCCPErrorResponse",
         [](cu_error_t *e) {
             return V{word(&aclA), errId(e)};
         }},
        {"bindRCPError",
         partial<RMxBindRCPResponseV1, rm_bind_RCP_response>(
             [](auto *x, cu_error_t *e) { x->bindRCPErrorResponse(&aclA, e); }),
         "BindRCPErrorResponse",
         [](cu_error_t *e) {
             return V{word(&aclA), errId(e)};
         }},
        {"unbindRCP",
         partial<RMxUnbindRCPResponseV1, rm_unbind_RCP_response>(
             [](auto *x, cu_error_t *e) { x->unbindRCPResponse(&aclA, e); }),
         "UnbindRCPResponse",
         [](cu_error_t *e) {
             return V{word(&aclA), errId(e)};
         }},
        {"enum",
         partial<RMxEnumResourcesResponseV1, rm_enum_resources_response>(
             [](auto *x, cu_error_t *) { x->enumResourcesResponse(&handleA); }),
         "EnumerateResourcesResponse", [](cu_error_t *) { return V{word(&handleA)}; }},
        {"enumError",
         final<RMxEnumResourcesResponseV1, rm_enum_resources_response>(
             [](auto *x, cu_error_t *e) { x->responseCompleteError(e); }),
         "ResponseCompleteError", [](cu_error_t *e) { return V{errId(e)}; }},
        {"validate",
         partial<RMxValidateResourceHandlesResponseV1, rm_validate_handles_response>(
             [](auto *x, cu_error_t *e) { x->validateResourceHandlesResponse(&handleA, e); }),
         "ValidateResourceHandlesResponse",
         [](cu_error_t *e) {
             return V{word(&handleA), errId(e)};
         }},
        {"define",
         final<RMxDefineResourceResponseV1, rm_define_resource_response>(
             [](auto *x, cu_error_t *e) { x->defineResourceResponse(&handleA, e); }),
         "DefineResourceResponse",
         [](cu_error_t *e) {
             // Defining answers for a single resource and completes at once, unlike undefining
             // below, which may answer for several handles before it is completed.
             return V{word(&handleA), errId(e)};
         }},
        {"undefine",
         partial<RMxUndefineResourcesResponseV1, rm_undefine_resources_response>(
             [](auto *x, cu_error_t *e) { x->undefineResourcesResponse(&handleA, e); }),
         "UndefineResourcesResponse",
         [](cu_error_t *e) {
             return V{word(&handleA), errId(e)};
         }},
        {"simple", final<RMxSimpleResponseV1, rm_simple_response>([](auto *x, cu_error_t *e) {
             x->simpleResponse(e);
         }),
         "SimpleResponse", [](cu_error_t *e) { return V{errId(e)}; }},
        {"simpleRedirect",
         final<RMxSimpleResponseV1, rm_simple_response>(
             [](auto *x, cu_error_t *) { x->redirectResponse(77); }),
         "RedirectResponse", [](cu_error_t *) { return V{77}; }},
        {"acl", final<RMxGetAclResponseV1, rm_get_acl_response>([](auto *x, cu_error_t *e) {
             x->getAclResponse(&aclA, e);
         }),
         "GetAclResponse",
         [](cu_error_t *e) {
             return V{word(&aclA), errId(e)};
         }},
        {"integrity",
         partial<RMxIntegrityCheckResponseV1, rm_integrity_check_response>(
             [](auto *x, cu_error_t *e) { x->integrityCheckResponse(e, 3, -2); }),
         "IntegrityCheckResponse",
         [](cu_error_t *e) {
             // The -2 is widened with its sign to 0xfffffffffffffffe, so the fake must log the
             // same 64-bit form for the two to match.
             return V{errId(e), 3, static_cast<std::uint64_t>(-2)};
         }},
        {"integritySend",
         partial<RMxIntegrityCheckResponseV1, rm_integrity_check_response>(
             [](auto *x, cu_error_t *) { x->sendResponse(); }),
         "SendResponse", [](cu_error_t *) { return V{}; }},
        {"valueError",
         partial<RMxAttributeValueResponseV1, rm_attribute_value_response>(
             [](auto *x, cu_error_t *e) { x->attributeValueErrorResponse(12, e); }),
         "AttributeValueErrorResponse", [](cu_error_t *e) { return V{12, errId(e)}; }},
        {"value",
         partial<RMxAttributeValueResponseV1, rm_attribute_value_response>(
             [](auto *x, cu_error_t *) { x->attributeValueResponse(&valueA, 1); }),
         "AttributeValueResponse", [](cu_error_t *) { return V{9}; }},
        {"id",
         partial<RMxAttributeIdResponseV1, rm_attribute_id_response>(
             [](auto *x, cu_error_t *e) { x->attributeIdResponse(13, e); }),
         "AttributeIdResponse", [](cu_error_t *e) { return V{13, errId(e)}; }},
        {"action", partial<RMxActionResponseV1, rm_action_response>([](auto *x, cu_error_t *) {
             // The cast is there only to satisfy the parameter type; the entry gets the address
             // and the contents are not read as structured data.
             x->actionResponse(5, reinterpret_cast<pv_structured_data_t *>(&aclA));
         }),
         "ActionResponse", [](cu_error_t *) { return V{5, word(&aclA)}; }},
        {"actionError",
         partial<RMxActionResponseV1, rm_action_response>(
             [](auto *x, cu_error_t *e) { x->actionErrorResponse(6, e); }),
         "ActionErrorResponse", [](cu_error_t *e) { return V{6, errId(e)}; }},
        {"actionSend", partial<RMxActionResponseV1, rm_action_response>([](auto *x, cu_error_t *) {
             x->sendResponse();
         }),
         "SendResponse", [](cu_error_t *) { return V{}; }},
        {"constraint",
         partial<RMxEnumConstraintsResponseV1, rm_enum_constraints_response>(
             [](auto *x, cu_error_t *) { x->constraintResponse(constraintA); }),
         "ConstraintResponse", [](cu_error_t *) { return V{word(constraintA)}; }},
        {"controlLog",
         partial<RMxGetControlLogResponseV1, rm_get_control_log_response>(
             [](auto *x, cu_error_t *) { x->getControlLogResponse(&logA); }),
         "GetControlLogResponse", [](cu_error_t *) { return V{word(&logA)}; }},
        {"locale",
         partial<RMxAttributeIdResponseV1, rm_attribute_id_response>([](auto *x, cu_error_t *) {
             const char *out = "x";
             // The type and the item are logged, RM_LANGINFO_ITEM as 1; the address of out is not
             // among the expected arguments.
             x->getClientLocale(RM_LANGINFO_ITEM, 14, &out);
         }),
         "GetClientLocale", [](cu_error_t *) { return V{1, 14}; }},
        {"redirectAction",
         final<RMxActionResponseV1, rm_action_response>(
             [](auto *x, cu_error_t *) { x->redirectResponse(4); }),
         "RedirectResponse", [](cu_error_t *) { return V{4}; }},
    };
    // One error serves all the cases and is released after the loop, so the expected ids can still
    // be read from it once an operation has run.
    cu_error_t *e = packaged(RM_COMMON_ERROR(8));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the log, so that calls[0] below is the first call of this case.
        fake.clear();
        void *record = c.run(e);
        auto calls = fake.calls();
        ASSERT_GE(calls.size(), 1u);
        // The operation is always the first call: partial adds its ResponseComplete after it, and
        // final adds nothing.
        EXPECT_EQ(calls[0].entry, c.entry);
        EXPECT_EQ(calls[0].record, record);
        EXPECT_EQ(calls[0].args, c.args(e));
        // Exactly one completing call reached the record.
        int finals = 0;
        // Counts the entries that end a response. For a partial case that is the ResponseComplete
        // added by the helper, for a final case the operation's own entry; two would mean the
        // record was completed twice.
        for (auto &call : calls)
            finals += call.entry == "ResponseComplete" || call.entry == "ResponseCompleteError" ||
                      call.entry == "SimpleResponse" || call.entry == "RedirectResponse" ||
                      call.entry == "DefineResourceResponse" || call.entry == "GetAclResponse";
        EXPECT_EQ(finals, 1);
    }
    cu_rel_error_1(e);
}

TEST_F(ResponseTest, BindAnswersStoreTheTokenAndHandTheClassTables) {
    // Gives the class the id 3, which the handle made for the resource further down has in its
    // header.
    fake.classIds["ZEL.Test"] = 3;
    auto *rmcp = new RMRmcpV1("ZEL.TestRM", 1);
    auto *rccp = new RMRccpV1("ZEL.Test", RM_OBJECT_BASIC, rmcp);
    auto record = loggingRecord<rm_bind_RCCP_response>();
    auto *x = new RMxBindRCCPResponseV1(&record);
    auto *token = reinterpret_cast<rm_lib_token_t>(0x99);
    // Drops whatever building the manager and the class has logged, so the count of two below
    // covers just the bind and its completion.
    fake.clear();
    EXPECT_EQ(x->bindRCCPResponse(token, rccp), 0);
    // The token must be stored by the answer itself, before the response is completed.
    EXPECT_EQ(rccp->getLibraryToken(), token);
    // A bind answer leaves the response open, so this call is what frees x.
    x->responseComplete();
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 2u);
    // The caller passes only the token and the class; the two method tables are added from the
    // class on the way to the record.
    EXPECT_EQ(calls[0].args,
              (std::vector<std::uint64_t>{word(token), word(rccp), word(rccp->getRccpMethods()),
                                          word(rccp->getRcpMethods())}));
    pv_resource_handle_t h{3, {5, 0, 0, 0}};
    auto *rcp = new RMRcpV1(&h, rccp, 0);
    auto record2 = loggingRecord<rm_bind_RCP_response>();
    // The resource is bound in the same way, and its token is checked after the completion, which
    // frees the response but not the resource.
    auto *y = new RMxBindRCPResponseV1(&record2);
    y->bindRCPResponse(token, rcp);
    y->responseComplete();
    EXPECT_EQ(rcp->getLibraryToken(), token);
    delete rmcp;  // deletes the class and its resource
}

TEST_F(ResponseTest, AttributeValuesStopAtTheFirstFailure) {
    auto record = loggingRecord<rm_attribute_value_response>();
    auto *x = new RMxAttributeValueResponseV1(&record);
    // With a count of 0 the null array is never read, no entry is called and the result is
    // success.
    EXPECT_EQ(x->attributeValueResponse(nullptr, 0), 0);
    EXPECT_TRUE(fake.calls().empty());
    rm_attribute_value values[3] = {{1, PV_INT32, {}}, {2, PV_INT32, {}}, {3, PV_INT32, {}}};
    // Results for three calls, of which two are used: value 1 gets 0, value 2 gets 0x100000b,
    // which is returned at once, and value 3 is never sent.
    fake.script("AttributeValueResponse", {0, 0x100000b, 0});
    EXPECT_EQ(x->attributeValueResponse(values, 3), 0x100000b);
    EXPECT_EQ(fake.entries(),
              (std::vector<std::string>{"AttributeValueResponse", "AttributeValueResponse"}));
    // A failed value does not complete the response, so the object still has to be freed by this
    // call.
    x->responseComplete();
}

TEST_F(ResponseTest, ACompletionFreesTheObjectEvenWhenItsEntryFails) {
    // ASan reports the object if it stays; the entry's result comes back.
    auto record = loggingRecord<rm_simple_response>();
    fake.script("SimpleResponse", {0x100000e});
    // The result has to be carried out of a call that also deletes its object, so it cannot be
    // kept in a member and read afterwards.
    EXPECT_EQ((new RMxSimpleResponseV1(&record))->simpleResponse(nullptr), 0x100000e);
    auto record2 = loggingRecord<rm_get_control_log_response>();
    fake.script("RedirectResponse", {0x1000016});
    // A redirect completes a response as well, here on a kind whose usual answers leave it open.
    EXPECT_EQ((new RMxGetControlLogResponseV1(&record2))->redirectResponse(2), 0x1000016);
}

// Self-routed objects: the record's entries come back to the object.
class OwnSimple : public RMSimpleResponseV1 {
  public:
    // Built without a library record, so the object provides its own and getLibResp returns that
    // one.
    OwnSimple() : RMSimpleResponseV1(nullptr) {}
    int simpleResponse(cu_error_t *e) override {
        got.push_back("simple");
        // Keeps the pointer without owning it; the test that made the error releases it.
        error = e;
        // Each override returns a number of its own, so the value that comes back through the
        // record's entry shows which override ran.
        return 5;
    }
    int redirectResponse(unsigned int t) override {
        got.push_back("redirect " + std::to_string(t));
        return 6;
    }
    int getClientLocale(rm_get_locale_type t, int item, const char **out) override {
        got.push_back("locale " + std::to_string(t) + " " + std::to_string(item));
        *out = "C";
        return 7;
    }
    std::vector<std::string> got;
    cu_error_t *error = nullptr;
};

// Shows what a bind call on the record becomes when it reaches the object: the record's entry
// takes two method tables besides the token and the class, and the override gets only the last
// two.
class OwnBind : public RMBindRCCPResponseV1 {
  public:
    OwnBind() : RMBindRCCPResponseV1(nullptr) {}
    int bindRCCPResponse(rm_lib_token_t t, RMRccpV1 *c) override {
        token = t;
        rccp = c;
        return 1;
    }
    int bindRCCPErrorResponse(rm_lib_token_t, cu_error_t *) override { return 2; }
    int responseComplete() override { return 3; }
    rm_lib_token_t token = nullptr;
    RMRccpV1 *rccp = nullptr;
};

// The operation takes an array and a count while the record's entry takes one value, so this class
// notes both to show how a single value arrives.
class OwnValues : public RMAttributeValueResponseV1 {
  public:
    OwnValues() : RMAttributeValueResponseV1(nullptr) {}
    int attributeValueResponse(rm_attribute_value *v, unsigned int n) override {
        count = n;
        first = v;
        return 0;
    }
    int attributeValueErrorResponse(int, cu_error_t *) override { return 0; }
    int responseComplete() override { return 0; }
    int redirectResponse(unsigned int) override { return 11; }
    int getClientLocale(rm_get_locale_type, int, const char **) override { return 12; }
    unsigned int count = 0;
    rm_attribute_value *first = nullptr;
};

TEST_F(ResponseTest, SelfRoutedObjectsReceiveTheirRecordsCalls) {
    // These objects are locals and not made with new, which works because their overrides only
    // note the call and return.
    OwnSimple s;
    rm_simple_response *r = s.getLibResp();
    // The record's entries are plain functions that get the record as first argument; data_p is
    // how they find the object to call.
    EXPECT_EQ(r->data_p, &s);
    cu_error_t *e = packaged(RM_COMMON_ERROR(0));
    EXPECT_EQ(r->SimpleResponse(r, e), 5);
    EXPECT_EQ(s.error, e);
    EXPECT_EQ(r->RedirectResponse(r, 9), 6);
    const char *out = nullptr;
    EXPECT_EQ(r->GetClientLocale(r, RM_LOCALE_CATEGORY, 3, &out), 7);
    EXPECT_STREQ(out, "C");
    // RM_LOCALE_CATEGORY is printed as 0 and followed by the item 3.
    EXPECT_EQ(s.got, (std::vector<std::string>{"simple", "redirect 9", "locale 0 3"}));
    cu_rel_error_1(e);

    OwnBind b;
    auto *br = b.getLibResp();
    // Only compared as a pointer; neither this class nor the tables 1 and 2 may be dereferenced on
    // the way.
    auto *c = reinterpret_cast<RMRccpV1 *>(0x44);
    EXPECT_EQ(br->BindRCCPResponse(br, &aclA, c, reinterpret_cast<rm_RCCP_methods *>(1),
                                   reinterpret_cast<rm_RCP_methods *>(2)),
              1);
    EXPECT_EQ(b.token, &aclA);
    EXPECT_EQ(b.rccp, c);
    EXPECT_EQ(br->ResponseComplete(br), 3);

    OwnValues v;
    auto *vr = v.getLibResp();
    EXPECT_EQ(vr->AttributeValueResponse(vr, &valueA), 0);
    // The single value is passed on as an array of one, at the caller's own address and not as a
    // copy.
    EXPECT_EQ(v.count, 1u);
    EXPECT_EQ(v.first, &valueA);
    EXPECT_EQ(vr->RedirectResponse(vr, 1), 11);
    EXPECT_EQ(vr->GetClientLocale(vr, RM_LOCALE_CATEGORY, 0, &out), 12);
}

TEST_F(ResponseTest, TracesTwoBareRecordsAtLevelOneAndTheLocaleAtTwo) {
    // Used by two objects in turn, which works because completing a response frees the object and
    // leaves the record alone.
    auto record = loggingRecord<rm_simple_response>();
    (new RMxSimpleResponseV1(&record))->simpleResponse(nullptr);
    auto ids = records();
    // At the level set by the fixture one completed operation leaves two records, 308 and then
    // 310.
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0].id, 308u);
    EXPECT_EQ(ids[1].id, 310u);

    levels("_RMF:*=0");
    (new RMxSimpleResponseV1(&record))->simpleResponse(nullptr);
    // Reading the trace does not empty it, so the two earlier records are still counted and an
    // unchanged 2 means that level 0 added none.
    EXPECT_EQ(records().size(), 2u);

    levels("_RMF:Info=2");
    auto record2 = loggingRecord<rm_simple_response>();
    auto *x = new RMxSimpleResponseV1(&record2);
    // Set beforehand so that a trace of the caller's old text, in place of the missing result,
    // would show up in the check below.
    const char *out = "stale";
    x->getClientLocale(RM_LOCALE_CATEGORY, 0, &out);  // the fake leaves no string
    // Asking for the locale does not complete the response, so this call is still needed to free
    // x.
    x->simpleResponse(nullptr);
    auto locale = with_id(records(), 277);
    ASSERT_EQ(locale.size(), 1u);
    ASSERT_EQ(locale[0].blocks.size(), 1u);
    // The length of 10 takes in the terminating null after the nine characters, because the traced
    // block includes it.
    EXPECT_EQ(locale[0].blocks[0], std::string("No Locale", 10));
}

}  // namespace
}  // namespace rmftest
