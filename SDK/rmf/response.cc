// The response objects: the abstract classes with their self-routing
// thunks, and the implementations over a library record.
#include <pv/rmf_control.h>
#include <pv/rmf_response.h>

#include "request_trace.h"

using namespace pv::rmf;

// The data id is the bare id plus 1, so each use takes up two ids. The fill argument is a chain of
// calls that starts with a dot and is pasted after d: ENTER(238, .ptr(p_resp)) records 238 at
// level 1, and 239 with the address from level 2 on. The chain runs only in the second case.
#define ENTER(bare, fill) traceEnter(bare, (bare) + 1, [&](TraceData &d) { d fill; })
// Same pairing as ENTER: EXIT(240, rc) records 240 alone, or 241 with rc as one word.
#define EXIT(bare, rc) traceExit(bare, (bare) + 1, rc)

namespace {

// The error form of the handle/error kinds: success when no error or id 0.
bool isError(const cu_error_t *e) { return e != nullptr && e->cu_error_id != 0; }

// Writes the exit record of getClientLocale, which carries the locale text and not rc. Both the
// out pointer and the string behind it may be null; the fixed text then takes its place, because
// str() needs a real string for strlen.
void localeExit(int rc, const char *const *locale) {
    unsigned int level = infoLevel();
    if (level >= 2) {
        TraceData d;
        d.str(locale != nullptr && *locale != nullptr ? *locale : "No Locale");
        d.record(277);
    } else if (level == 1) {
        recordBare(276);
    }
    (void)rc;
}

}  // namespace

// There is one such pointer for each thread, null at thread start, so what one thread sets here
// does not show on another.
thread_local const RMxResponseStateV1 *RMxResponseStateV1::itsHeldHere = nullptr;

// Reports a second completion on "Errors", with the record's address as 8 bytes of data. The
// result is false with or without a trace component, so a caller can pass it straight on as its
// own refusal.
bool RMxResponseStateV1::refuseCompletion(const void *record) {
    if (pRmfTrace != nullptr) {
        std::uint64_t at = reinterpret_cast<std::uintptr_t>(record);
        pRmfTrace->recordData(RM_TRACE_ERRORS, 1, kTraceSecondCompletion, &at, sizeof at);
    }
    return false;
}

// ---- abstract classes and thunks ----

#define COMMON_THUNKS(Kind, Abstract, Record)                                                   \
    static int stub##Kind##RedirectResponse(Record *r, pv_uint32_t target) {                    \
        return static_cast<Abstract *>(r->data_p)->redirectResponse(target);                    \
    }                                                                                           \
    static int stub##Kind##GetClientLocale(Record *r, rm_get_locale_type type, pv_int32_t item, \
                                           const char **out) {                                  \
        return static_cast<Abstract *>(r->data_p)->getClientLocale(type, item, out);            \
    }
// Kept apart from COMMON_THUNKS because the kinds differ: the bind and unbind kinds complete but
// have no redirect or locale entry, while the simple, define and ACL kinds have those two but no
// separate completion. The cast must name the abstract class, since SELF stored the pointer as
// that type in data_p.
#define COMPLETE_THUNK(Kind, Abstract, Record)                         \
    static int stub##Kind##ResponseComplete(Record *r) {               \
        return static_cast<Abstract *>(r->data_p)->responseComplete(); \
    }
// Must be the first statement of a constructor, because its return leaves that constructor. With a
// library record, p_resp points at it and the library's own entries stay untouched. With null, the
// object's own record is cleared, data_p leads back to the object, and the lines that follow
// install the thunks. p_resp then points into the object itself, so such an object must stay at
// its address.
#define SELF(Record)        \
    if (lib != nullptr) {   \
        p_resp = lib;       \
        return;             \
    }                       \
    response = Record{};    \
    response.data_p = this; \
    p_resp = &response
// For the kinds that have COMMON_THUNKS. The last semicolon comes from the place of use.
#define ROUTE_COMMON(Kind)                                    \
    response.RedirectResponse = stub##Kind##RedirectResponse; \
    response.GetClientLocale = stub##Kind##GetClientLocale

// BindRCCP
static int stubBindRCCPResponse(rm_bind_RCCP_response *r, rm_lib_token_t token,
                                rm_object_handle_t rccp, rm_RCCP_methods *, rm_RCP_methods *) {
    // The two method tables are dropped here, as the C++ method takes just the token and the
    // object. The handle is cast back to the class whose pointer bindRCCPResponse hands out.
    return static_cast<RMBindRCCPResponseV1 *>(r->data_p)->bindRCCPResponse(
        token, static_cast<RMRccpV1 *>(rccp));
}
static int stubBindRCCPErrorResponse(rm_bind_RCCP_response *r, rm_lib_token_t token,
                                     cu_error_t *e) {
    return static_cast<RMBindRCCPResponseV1 *>(r->data_p)->bindRCCPErrorResponse(token, e);
}
COMPLETE_THUNK(BindRCCP, RMBindRCCPResponseV1, rm_bind_RCCP_response)
RMBindRCCPResponseV1::RMBindRCCPResponseV1(rm_bind_RCCP_response *lib) {
    SELF(rm_bind_RCCP_response);
    // Reached only without a library record. Calls through this record then arrive at the virtual
    // methods of the derived class.
    response.BindRCCPResponse = stubBindRCCPResponse;
    response.BindRCCPErrorResponse = stubBindRCCPErrorResponse;
    response.ResponseComplete = stubBindRCCPResponseComplete;
}

// UnbindRCCP
static int stubUnbindRCCPResponse(rm_unbind_RCCP_response *r, rm_lib_token_t t, cu_error_t *e) {
    // One entry serves both outcomes, with the error as an argument, whereas the bind kinds have a
    // separate error entry.
    return static_cast<RMUnbindRCCPResponseV1 *>(r->data_p)->unbindRCCPResponse(t, e);
}
COMPLETE_THUNK(UnbindRCCP, RMUnbindRCCPResponseV1, rm_unbind_RCCP_response)
RMUnbindRCCPResponseV1::RMUnbindRCCPResponseV1(rm_unbind_RCCP_response *lib) {
    SELF(rm_unbind_RCCP_response);
    response.UnbindRCCPResponse = stubUnbindRCCPResponse;
    response.ResponseComplete = stubUnbindRCCPResponseComplete;
}

// BindRCP
static int stubBindRCPResponse(rm_bind_RCP_response *r, rm_lib_token_t t, rm_object_handle_t o) {
    // The object handle must stem from an RMRcpV1 pointer, as the cast does no check.
    return static_cast<RMBindRCPResponseV1 *>(r->data_p)->bindRCPResponse(
        t, static_cast<RMRcpV1 *>(o));
}
static int stubBindRCPErrorResponse(rm_bind_RCP_response *r, rm_lib_token_t t, cu_error_t *e) {
    return static_cast<RMBindRCPResponseV1 *>(r->data_p)->bindRCPErrorResponse(t, e);
}
COMPLETE_THUNK(BindRCP, RMBindRCPResponseV1, rm_bind_RCP_response)
RMBindRCPResponseV1::RMBindRCPResponseV1(rm_bind_RCP_response *lib) {
    SELF(rm_bind_RCP_response);
    response.BindRCPResponse = stubBindRCPResponse;
    response.BindRCPErrorResponse = stubBindRCPErrorResponse;
    response.ResponseComplete = stubBindRCPResponseComplete;
}

// UnbindRCP
static int stubUnbindRCPResponse(rm_unbind_RCP_response *r, rm_lib_token_t t, cu_error_t *e) {
    return static_cast<RMUnbindRCPResponseV1 *>(r->data_p)->unbindRCPResponse(t, e);
}
COMPLETE_THUNK(UnbindRCP, RMUnbindRCPResponseV1, rm_unbind_RCP_response)
RMUnbindRCPResponseV1::RMUnbindRCPResponseV1(rm_unbind_RCP_response *lib) {
    SELF(rm_unbind_RCP_response);
    response.UnbindRCPResponse = stubUnbindRCPResponse;
    response.ResponseComplete = stubUnbindRCPResponseComplete;
}

// EnumResources
static int stubEnumRsrcResponse(rm_enum_resources_response *r, pv_resource_handle_t *h) {
    return static_cast<RMEnumResourcesResponseV1 *>(r->data_p)->enumResourcesResponse(h);
}
static int stubEnumRsrcResponseCompleteError(rm_enum_resources_response *r, cu_error_t *e) {
    // A second way to end an enumeration, this one with an error. It takes the place of the plain
    // ResponseComplete rather than coming before it.
    return static_cast<RMEnumResourcesResponseV1 *>(r->data_p)->responseCompleteError(e);
}
COMPLETE_THUNK(EnumRsrc, RMEnumResourcesResponseV1, rm_enum_resources_response)
COMMON_THUNKS(EnumRsrc, RMEnumResourcesResponseV1, rm_enum_resources_response)
RMEnumResourcesResponseV1::RMEnumResourcesResponseV1(rm_enum_resources_response *lib) {
    SELF(rm_enum_resources_response);
    response.EnumerateResourcesResponse = stubEnumRsrcResponse;
    response.ResponseCompleteError = stubEnumRsrcResponseCompleteError;
    response.ResponseComplete = stubEnumRsrcResponseComplete;
    ROUTE_COMMON(EnumRsrc);
}

// ValidateResourceHandles
static int stubValidateResourceHandlesResponse(rm_validate_handles_response *r,
                                               pv_resource_handle_t *h, cu_error_t *e) {
    // Handle and error travel together, so one call reports the outcome for one handle. The end of
    // the whole request is a separate call.
    return static_cast<RMValidateResourceHandlesResponseV1 *>(r->data_p)
        ->validateResourceHandlesResponse(h, e);
}
COMPLETE_THUNK(ValidateResourceHandles, RMValidateResourceHandlesResponseV1,
               rm_validate_handles_response)
COMMON_THUNKS(ValidateResourceHandles, RMValidateResourceHandlesResponseV1,
              rm_validate_handles_response)
RMValidateResourceHandlesResponseV1::RMValidateResourceHandlesResponseV1(
    rm_validate_handles_response *lib) {
    SELF(rm_validate_handles_response);
    response.ValidateResourceHandlesResponse = stubValidateResourceHandlesResponse;
    response.ResponseComplete = stubValidateResourceHandlesResponseComplete;
    ROUTE_COMMON(ValidateResourceHandles);
}

// DefineResource
static int stubDefineResourceResponse(rm_define_resource_response *r, pv_resource_handle_t *h,
                                      cu_error_t *e) {
    // There is no completion thunk for this kind: a request defines one resource, and the single
    // answer also completes it.
    return static_cast<RMDefineResourceResponseV1 *>(r->data_p)->defineResourceResponse(h, e);
}
COMMON_THUNKS(DefineResource, RMDefineResourceResponseV1, rm_define_resource_response)
RMDefineResourceResponseV1::RMDefineResourceResponseV1(rm_define_resource_response *lib) {
    SELF(rm_define_resource_response);
    response.DefineResourceResponse = stubDefineResourceResponse;
    ROUTE_COMMON(DefineResource);
}

// UndefineResources
static int stubUndefineResourcesResponse(rm_undefine_resources_response *r, pv_resource_handle_t *h,
                                         cu_error_t *e) {
    return static_cast<RMUndefineResourcesResponseV1 *>(r->data_p)->undefineResourcesResponse(h, e);
}
COMPLETE_THUNK(UndefineResources, RMUndefineResourcesResponseV1, rm_undefine_resources_response)
COMMON_THUNKS(UndefineResources, RMUndefineResourcesResponseV1, rm_undefine_resources_response)
RMUndefineResourcesResponseV1::RMUndefineResourcesResponseV1(rm_undefine_resources_response *lib) {
    SELF(rm_undefine_resources_response);
    response.UndefineResourcesResponse = stubUndefineResourcesResponse;
    response.ResponseComplete = stubUndefineResourcesResponseComplete;
    ROUTE_COMMON(UndefineResources);
}

// Simple
static int stubSimpleResponse(rm_simple_response *r, cu_error_t *e) {
    // The answer itself is the completion here too, so the record gets no ResponseComplete entry.
    return static_cast<RMSimpleResponseV1 *>(r->data_p)->simpleResponse(e);
}
COMMON_THUNKS(Simple, RMSimpleResponseV1, rm_simple_response)
RMSimpleResponseV1::RMSimpleResponseV1(rm_simple_response *lib) {
    SELF(rm_simple_response);
    response.SimpleResponse = stubSimpleResponse;
    ROUTE_COMMON(Simple);
}

// GetAcl
static int stubGetAclResponse(rm_get_acl_response *r, pv_binary_t *acl, cu_error_t *e) {
    return static_cast<RMGetAclResponseV1 *>(r->data_p)->getAclResponse(acl, e);
}
COMMON_THUNKS(GetAcl, RMGetAclResponseV1, rm_get_acl_response)
RMGetAclResponseV1::RMGetAclResponseV1(rm_get_acl_response *lib) {
    SELF(rm_get_acl_response);
    response.GetAclResponse = stubGetAclResponse;
    ROUTE_COMMON(GetAcl);
}

// IntegrityCheck
static int stubIntegrityCheckResponse(rm_integrity_check_response *r, cu_error_t *e,
                                      pv_uint32_t severity, pv_int32_t flags) {
    // Reports one finding. Sending and completing have thunks of their own, so several findings
    // can come before either.
    return static_cast<RMIntegrityCheckResponseV1 *>(r->data_p)->integrityCheckResponse(e, severity,
                                                                                        flags);
}
static int stubIntegrityCheckSendResponse(rm_integrity_check_response *r) {
    return static_cast<RMIntegrityCheckResponseV1 *>(r->data_p)->sendResponse();
}
COMPLETE_THUNK(IntegrityCheck, RMIntegrityCheckResponseV1, rm_integrity_check_response)
COMMON_THUNKS(IntegrityCheck, RMIntegrityCheckResponseV1, rm_integrity_check_response)
RMIntegrityCheckResponseV1::RMIntegrityCheckResponseV1(rm_integrity_check_response *lib) {
    SELF(rm_integrity_check_response);
    response.IntegrityCheckResponse = stubIntegrityCheckResponse;
    response.SendResponse = stubIntegrityCheckSendResponse;
    response.ResponseComplete = stubIntegrityCheckResponseComplete;
    ROUTE_COMMON(IntegrityCheck);
}

// AttributeValue
static int stubAttributeValueResponse(rm_attribute_value_response *r, rm_attribute_value *v) {
    // The C entry carries one value while the C++ method takes an array, hence the count of 1. In
    // the other direction, RMxAttributeValueResponseV1 splits an array into single calls.
    return static_cast<RMAttributeValueResponseV1 *>(r->data_p)->attributeValueResponse(v, 1);
}
static int stubAttributeValueErrorResponse(rm_attribute_value_response *r, pv_uint32_t id,
                                           cu_error_t *e) {
    // The id is unsigned in the C record and signed in the C++ method. The implementation casts it
    // back, so the bits survive the round trip: 0xFFFFFFFF becomes -1 and then 0xFFFFFFFF again.
    return static_cast<RMAttributeValueResponseV1 *>(r->data_p)->attributeValueErrorResponse(
        static_cast<int>(id), e);
}
COMPLETE_THUNK(AttributeValue, RMAttributeValueResponseV1, rm_attribute_value_response)
COMMON_THUNKS(AttributeValue, RMAttributeValueResponseV1, rm_attribute_value_response)
RMAttributeValueResponseV1::RMAttributeValueResponseV1(rm_attribute_value_response *lib) {
    SELF(rm_attribute_value_response);
    response.AttributeValueResponse = stubAttributeValueResponse;
    response.AttributeValueErrorResponse = stubAttributeValueErrorResponse;
    response.ResponseComplete = stubAttributeValueResponseComplete;
    ROUTE_COMMON(AttributeValue);
}

// AttributeId
static int stubAttributeIdResponse(rm_attribute_id_response *r, pv_uint32_t id, cu_error_t *e) {
    return static_cast<RMAttributeIdResponseV1 *>(r->data_p)->attributeIdResponse(
        static_cast<int>(id), e);
}
COMPLETE_THUNK(AttributeId, RMAttributeIdResponseV1, rm_attribute_id_response)
COMMON_THUNKS(AttributeId, RMAttributeIdResponseV1, rm_attribute_id_response)
RMAttributeIdResponseV1::RMAttributeIdResponseV1(rm_attribute_id_response *lib) {
    SELF(rm_attribute_id_response);
    response.AttributeIdResponse = stubAttributeIdResponse;
    response.ResponseComplete = stubAttributeIdResponseComplete;
    ROUTE_COMMON(AttributeId);
}

// Action
static int stubActionResponse(rm_action_response *r, pv_uint32_t id, pv_structured_data_t *sd) {
    // Data and errors have separate entries for actions, and both name the action by its id.
    return static_cast<RMActionResponseV1 *>(r->data_p)->actionResponse(static_cast<int>(id), sd);
}
static int stubActionErrorResponse(rm_action_response *r, pv_uint32_t id, cu_error_t *e) {
    return static_cast<RMActionResponseV1 *>(r->data_p)->actionErrorResponse(static_cast<int>(id),
                                                                             e);
}
static int stubActionSendResponse(rm_action_response *r) {
    return static_cast<RMActionResponseV1 *>(r->data_p)->sendResponse();
}
COMPLETE_THUNK(Action, RMActionResponseV1, rm_action_response)
COMMON_THUNKS(Action, RMActionResponseV1, rm_action_response)
RMActionResponseV1::RMActionResponseV1(rm_action_response *lib) {
    SELF(rm_action_response);
    response.ActionResponse = stubActionResponse;
    response.ActionErrorResponse = stubActionErrorResponse;
    response.SendResponse = stubActionSendResponse;
    response.ResponseComplete = stubActionResponseComplete;
    ROUTE_COMMON(Action);
}

// EnumConstraints
static int stubConstraintResponse(rm_enum_constraints_response *r, hub_constraint_t *c) {
    return static_cast<RMEnumConstraintsResponseV1 *>(r->data_p)->constraintResponse(c);
}
// Kind is used only to form the thunk names, so it may be shorter than the class name. It must
// match in COMPLETE_THUNK, COMMON_THUNKS and ROUTE_COMMON.
COMPLETE_THUNK(Constraint, RMEnumConstraintsResponseV1, rm_enum_constraints_response)
COMMON_THUNKS(Constraint, RMEnumConstraintsResponseV1, rm_enum_constraints_response)
RMEnumConstraintsResponseV1::RMEnumConstraintsResponseV1(rm_enum_constraints_response *lib) {
    SELF(rm_enum_constraints_response);
    response.ConstraintResponse = stubConstraintResponse;
    response.ResponseComplete = stubConstraintResponseComplete;
    ROUTE_COMMON(Constraint);
}

// GetControlLog
static int stubGetControlLogResponse(rm_get_control_log_response *r, rm_rm_control_log_entry *e) {
    return static_cast<RMGetControlLogResponseV1 *>(r->data_p)->getControlLogResponse(e);
}
COMPLETE_THUNK(GetControlLog, RMGetControlLogResponseV1, rm_get_control_log_response)
COMMON_THUNKS(GetControlLog, RMGetControlLogResponseV1, rm_get_control_log_response)
RMGetControlLogResponseV1::RMGetControlLogResponseV1(rm_get_control_log_response *lib) {
    SELF(rm_get_control_log_response);
    response.GetControlLogResponse = stubGetControlLogResponse;
    response.ResponseComplete = stubGetControlLogResponseComplete;
    ROUTE_COMMON(GetControlLog);
}

// ---- implementations ----

// A completing operation: refused after a completion, else the entry, the
// exit record, and the object freed unless the stub still holds it.
#define COMPLETING(X, bare, call)                       \
    if (!beginCompletion(p_resp)) return RM_EWRONG_RSP; \
    int rc = call;                                      \
    EXIT(bare, rc);                                     \
    return complete(rc)

// Gives a class its constructor and the two ways its life can end. completedByLibrary is for an
// answer that went directly to the library record: it claims the completion without calling the
// library, and if the claim fails, endCompletion is not run. complete ends a completion made
// through the object. Its rc is a parameter, so it can still be returned after the delete. Both
// use delete this, so the object must come from new.
#define X_CTOR(X, Abstract, Record)                            \
    X::X(Record *libResponse) : Abstract(libResponse) {}       \
    void X::completedByLibrary() {                             \
        if (claimCompletion() && endCompletion()) delete this; \
    }                                                          \
    int X::complete(int rc) {                                  \
        if (endCompletion()) delete this;                      \
        return rc;                                             \
    }

// The entry record is written before the completion check, so a refused second call still leaves
// its 266 or 267, but no exit record. The kinds share these ids; the record address tells them
// apart.
#define X_RESPONSE_COMPLETE(X)                                \
    int X::responseComplete() {                               \
        ENTER(266, .ptr(p_resp));                             \
        COMPLETING(X, 268, p_resp->ResponseComplete(p_resp)); \
    }

// Redirecting hands the request to another target and therefore counts as a completion: the object
// may be gone when it returns. Asking for the locale does not complete anything and leaves the
// object in place. Its entry data is 8 + 4 + 4 + 8 = 24 bytes: record, type, item and out pointer.
#define X_COMMON(X)                                                                           \
    int X::redirectResponse(unsigned int target) {                                            \
        ENTER(270, .ptr(p_resp).u32(target));                                                 \
        COMPLETING(X, 272, p_resp->RedirectResponse(p_resp, target));                         \
    }                                                                                         \
    int X::getClientLocale(rm_get_locale_type type, int item, const char **locale) {          \
        ENTER(274, .ptr(p_resp).u32(type).u32(static_cast<std::uint32_t>(item)).ptr(locale)); \
        int rc = p_resp->GetClientLocale(p_resp, type, item, locale);                         \
        localeExit(rc, locale);                                                               \
        return rc;                                                                            \
    }

// The bind and unbind kinds leave out X_COMMON, since their records have no redirect or locale
// entry.
X_CTOR(RMxBindRCCPResponseV1, RMBindRCCPResponseV1, rm_bind_RCCP_response)
int RMxBindRCCPResponseV1::bindRCCPResponse(rm_lib_token_t token, RMRccpV1 *rccp) {
    ENTER(238, .ptr(p_resp).ptr(rccp));
    // The token is stored before the library hears of the object, so it is already in place if the
    // library calls back during the bind.
    if (rccp != nullptr) rccp->setLibraryToken(token);
    // Comes before the library call, so it takes effect whatever rc turns out to be.
    answered();
    // A null object is passed on with null method tables instead of being refused.
    int rc = p_resp->BindRCCPResponse(p_resp, token, rccp,
                                      rccp != nullptr ? rccp->getRccpMethods() : nullptr,
                                      rccp != nullptr ? rccp->getRcpMethods() : nullptr);
    EXIT(240, rc);
    return rc;
}
// No object is involved, so the token is passed on without being stored anywhere.
int RMxBindRCCPResponseV1::bindRCCPErrorResponse(rm_lib_token_t token, cu_error_t *error) {
    ENTER(242, .ptr(p_resp).err(error));
    answered();
    int rc = p_resp->BindRCCPErrorResponse(p_resp, token, error);
    EXIT(244, rc);
    return rc;
}
X_RESPONSE_COMPLETE(RMxBindRCCPResponseV1)

X_CTOR(RMxUnbindRCCPResponseV1, RMUnbindRCCPResponseV1, rm_unbind_RCCP_response)
int RMxUnbindRCCPResponseV1::unbindRCCPResponse(rm_lib_token_t token, cu_error_t *error) {
    // The data record begins with the token, not with the address of the response record as in the
    // bind answers.
    ENTER(250, .ptr(token).err(error));
    answered();
    int rc = p_resp->UnbindRCCPResponse(p_resp, token, error);
    EXIT(252, rc);
    return rc;
}
X_RESPONSE_COMPLETE(RMxUnbindRCCPResponseV1)

X_CTOR(RMxBindRCPResponseV1, RMBindRCPResponseV1, rm_bind_RCP_response)
int RMxBindRCPResponseV1::bindRCPResponse(rm_lib_token_t token, RMRcpV1 *rcp) {
    ENTER(258, .ptr(p_resp).ptr(rcp));
    // The notify methods of RMRcpV1 send this token with each library call, so it has to be set
    // before the bind is answered.
    if (rcp != nullptr) rcp->setLibraryToken(token);
    answered();
    int rc = p_resp->BindRCPResponse(p_resp, token, rcp);
    EXIT(260, rc);
    return rc;
}
int RMxBindRCPResponseV1::bindRCPErrorResponse(rm_lib_token_t token, cu_error_t *error) {
    ENTER(262, .ptr(p_resp).err(error));
    answered();
    int rc = p_resp->BindRCPErrorResponse(p_resp, token, error);
    EXIT(264, rc);
    return rc;
}
X_RESPONSE_COMPLETE(RMxBindRCPResponseV1)

X_CTOR(RMxUnbindRCPResponseV1, RMUnbindRCPResponseV1, rm_unbind_RCP_response)
int RMxUnbindRCPResponseV1::unbindRCPResponse(rm_lib_token_t token, cu_error_t *error) {
    // As for the class unbind, the first 8 bytes of data are the token.
    ENTER(278, .ptr(token).err(error));
    answered();
    int rc = p_resp->UnbindRCPResponse(p_resp, token, error);
    EXIT(280, rc);
    return rc;
}
X_RESPONSE_COMPLETE(RMxUnbindRCPResponseV1)

X_CTOR(RMxEnumResourcesResponseV1, RMEnumResourcesResponseV1, rm_enum_resources_response)
int RMxEnumResourcesResponseV1::enumResourcesResponse(pv_resource_handle_t *handle) {
    // A null handle is recorded as zero bytes, so the record keeps its length. The enumerating
    // answers here, for resources, constraints and control log entries, do not call answered(),
    // unlike the answers given for each handle or attribute.
    ENTER(282, .ptr(p_resp).handle(handle));
    int rc = p_resp->EnumerateResourcesResponse(p_resp, handle);
    EXIT(284, rc);
    return rc;
}
int RMxEnumResourcesResponseV1::responseCompleteError(cu_error_t *error) {
    ENTER(286, .ptr(p_resp).err(error));
    // Whichever of this and responseComplete comes first ends the request; the other is then
    // refused with RM_EWRONG_RSP. The object may be freed in here, so the caller must not use it
    // afterwards.
    COMPLETING(RMxEnumResourcesResponseV1, 288, p_resp->ResponseCompleteError(p_resp, error));
}
X_RESPONSE_COMPLETE(RMxEnumResourcesResponseV1)
X_COMMON(RMxEnumResourcesResponseV1)

// The handle/error kinds trace the handle on success, the error id else.
#define HANDLE_ENTER(okBare, errBare, handle, error) \
    if (isError(error))                              \
        ENTER(errBare, .ptr(p_resp).err(error));     \
    else                                             \
        ENTER(okBare, .ptr(p_resp).handle(handle))

X_CTOR(RMxValidateResourceHandlesResponseV1, RMValidateResourceHandlesResponseV1,
       rm_validate_handles_response)
int RMxValidateResourceHandlesResponseV1::validateResourceHandlesResponse(
    pv_resource_handle_t *handle, cu_error_t *error) {
    // An error object with id 0 counts as success: it gives record 290 or 291 with the handle,
    // while a nonzero id gives 292 or 293 with 8 + 4 = 12 bytes. This choice affects only the
    // trace, and the library gets the error pointer as it came.
    HANDLE_ENTER(290, 292, handle, error);
    answered();
    int rc = p_resp->ValidateResourceHandlesResponse(p_resp, handle, error);
    EXIT(294, rc);
    return rc;
}
X_RESPONSE_COMPLETE(RMxValidateResourceHandlesResponseV1)
X_COMMON(RMxValidateResourceHandlesResponseV1)

X_CTOR(RMxDefineResourceResponseV1, RMDefineResourceResponseV1, rm_define_resource_response)
int RMxDefineResourceResponseV1::defineResourceResponse(pv_resource_handle_t *handle,
                                                        cu_error_t *error) {
    HANDLE_ENTER(296, 298, handle, error);
    // The one answer for the resource ends the request, so a second call is refused before it
    // reaches the library.
    COMPLETING(RMxDefineResourceResponseV1, 300,
               p_resp->DefineResourceResponse(p_resp, handle, error));
}
X_COMMON(RMxDefineResourceResponseV1)

X_CTOR(RMxUndefineResourcesResponseV1, RMUndefineResourcesResponseV1,
       rm_undefine_resources_response)
int RMxUndefineResourcesResponseV1::undefineResourcesResponse(pv_resource_handle_t *handle,
                                                              cu_error_t *error) {
    HANDLE_ENTER(302, 304, handle, error);
    // Called for each handle, failed ones included. The request stays open until responseComplete.
    answered();
    int rc = p_resp->UndefineResourcesResponse(p_resp, handle, error);
    EXIT(306, rc);
    return rc;
}
X_RESPONSE_COMPLETE(RMxUndefineResourcesResponseV1)
X_COMMON(RMxUndefineResourcesResponseV1)

X_CTOR(RMxSimpleResponseV1, RMSimpleResponseV1, rm_simple_response)
int RMxSimpleResponseV1::simpleResponse(cu_error_t *error) {
    // A null error is recorded as id 0, so success and an error object with id 0 look the same in
    // the trace.
    ENTER(308, .ptr(p_resp).err(error));
    // rc is taken and traced before the object can be freed, and the macro's last statement
    // returns it. Nothing may follow this line.
    COMPLETING(RMxSimpleResponseV1, 310, p_resp->SimpleResponse(p_resp, error));
}
X_COMMON(RMxSimpleResponseV1)

X_CTOR(RMxGetAclResponseV1, RMGetAclResponseV1, rm_get_acl_response)
int RMxGetAclResponseV1::getAclResponse(pv_binary_t *acl, cu_error_t *error) {
    if (isError(error)) {
        ENTER(314, .ptr(p_resp).err(error));
    } else {
        ENTER(312, .ptr(p_resp).ptr(acl));
        // The entry record holds just the list's address. Its bytes go into a record of their own,
        // which is why the level is tested again here.
        if (infoLevel() >= 2) traceAcl(acl);
    }
    // Runs after both branches, so the ACL and the error reach the library together whichever was
    // traced.
    COMPLETING(RMxGetAclResponseV1, 316, p_resp->GetAclResponse(p_resp, acl, error));
}
X_COMMON(RMxGetAclResponseV1)

X_CTOR(RMxIntegrityCheckResponseV1, RMIntegrityCheckResponseV1, rm_integrity_check_response)
int RMxIntegrityCheckResponseV1::integrityCheckResponse(cu_error_t *error, hub_severity_t severity,
                                                        int flags) {
    // The data is 8 + 4 + 4 + 4 = 20 bytes: record, error id, severity and flags.
    ENTER(318, .ptr(p_resp).err(error).u32(severity).u32(static_cast<std::uint32_t>(flags)));
    answered();
    int rc = p_resp->IntegrityCheckResponse(p_resp, error, severity, flags);
    EXIT(320, rc);
    return rc;
}
// Passes a send request to the library without completing: the object stays usable and
// responseComplete is still needed. Actions use the same trace ids for their send.
int RMxIntegrityCheckResponseV1::sendResponse() {
    ENTER(322, .ptr(p_resp));
    int rc = p_resp->SendResponse(p_resp);
    EXIT(324, rc);
    return rc;
}
X_RESPONSE_COMPLETE(RMxIntegrityCheckResponseV1)
X_COMMON(RMxIntegrityCheckResponseV1)

X_CTOR(RMxAttributeValueResponseV1, RMAttributeValueResponseV1, rm_attribute_value_response)
int RMxAttributeValueResponseV1::attributeValueResponse(rm_attribute_value *values,
                                                        unsigned int count) {
    ENTER(326, .ptr(p_resp));
    // The entry record does not carry the count, so the number of values shows only from the
    // element records at level 2.
    if (infoLevel() >= 2) traceAttrValues(values, count);
    // With a count of 0 the library is not called, answered() is not reached, and the result is 0.
    int rc = 0;
    for (unsigned int i = 0; i < count; ++i) {
        // Values go out one at a time and the first nonzero rc stops the loop. With three values
        // and a 5 from the second, the third is not sent and 5 is returned. The caller does not
        // learn how many got through.
        rc = p_resp->AttributeValueResponse(p_resp, &values[i]);
        // Inside the loop, so that an empty array does not count as an answer. It stands before
        // the break, so a value the library turned down counts too.
        answered();
        if (rc != 0) break;
    }
    EXIT(328, rc);
    return rc;
}
int RMxAttributeValueResponseV1::attributeValueErrorResponse(int attributeId, cu_error_t *error) {
    // The data holds the record address and the error id; the attribute id is not part of it.
    ENTER(330, .ptr(p_resp).err(error));
    answered();
    int rc =
        p_resp->AttributeValueErrorResponse(p_resp, static_cast<pv_uint32_t>(attributeId), error);
    EXIT(332, rc);
    return rc;
}
X_RESPONSE_COMPLETE(RMxAttributeValueResponseV1)
X_COMMON(RMxAttributeValueResponseV1)

X_CTOR(RMxAttributeIdResponseV1, RMAttributeIdResponseV1, rm_attribute_id_response)
int RMxAttributeIdResponseV1::attributeIdResponse(int attributeId, cu_error_t *error) {
    // The data is 8 + 4 + 4 = 16 bytes: record, attribute id and error id. An error id of 0 means
    // the attribute was handled without error.
    ENTER(334, .ptr(p_resp).u32(static_cast<std::uint32_t>(attributeId)).err(error));
    answered();
    int rc = p_resp->AttributeIdResponse(p_resp, static_cast<pv_uint32_t>(attributeId), error);
    EXIT(336, rc);
    return rc;
}
X_RESPONSE_COMPLETE(RMxAttributeIdResponseV1)
X_COMMON(RMxAttributeIdResponseV1)

X_CTOR(RMxActionResponseV1, RMActionResponseV1, rm_action_response)
int RMxActionResponseV1::actionResponse(int actionId, pv_structured_data_t *data) {
    ENTER(338, .ptr(p_resp).u32(static_cast<std::uint32_t>(actionId)).ptr(data));
    // The entry record has only the address of the data. The contents follow as a separate value
    // record with id 83.
    if (infoLevel() >= 2) traceSd(83, data);
    answered();
    int rc = p_resp->ActionResponse(p_resp, static_cast<pv_uint32_t>(actionId), data);
    EXIT(340, rc);
    return rc;
}
int RMxActionResponseV1::actionErrorResponse(int actionId, cu_error_t *error) {
    ENTER(342, .ptr(p_resp).u32(static_cast<std::uint32_t>(actionId)).err(error));
    // An error for one action leaves the request open, just as a result does; responseComplete
    // ends it.
    answered();
    int rc = p_resp->ActionErrorResponse(p_resp, static_cast<pv_uint32_t>(actionId), error);
    EXIT(344, rc);
    return rc;
}
int RMxActionResponseV1::sendResponse() {
    // Shares ids 322 to 325 with the integrity check, so the record address is needed to tell the
    // two apart.
    ENTER(322, .ptr(p_resp));
    int rc = p_resp->SendResponse(p_resp);
    EXIT(324, rc);
    return rc;
}
X_RESPONSE_COMPLETE(RMxActionResponseV1)
X_COMMON(RMxActionResponseV1)

// The constraint record is the library's and opaque here: its address is
// traced.
X_CTOR(RMxEnumConstraintsResponseV1, RMEnumConstraintsResponseV1, rm_enum_constraints_response)
int RMxEnumConstraintsResponseV1::constraintResponse(hub_constraint_t *constraint) {
    ENTER(346, .ptr(p_resp).ptr(constraint));
    // Called once for each constraint. An empty list is answered by responseComplete alone.
    int rc = p_resp->ConstraintResponse(p_resp, constraint);
    EXIT(348, rc);
    return rc;
}
X_RESPONSE_COMPLETE(RMxEnumConstraintsResponseV1)
X_COMMON(RMxEnumConstraintsResponseV1)

X_CTOR(RMxGetControlLogResponseV1, RMGetControlLogResponseV1, rm_get_control_log_response)
int RMxGetControlLogResponseV1::getControlLogResponse(rm_rm_control_log_entry *entry) {
    // A null entry is traced as three zero words, so the data stays at 8 + 4 + 4 + 4 = 20 bytes.
    // The pointer itself goes to the library unchanged.
    ENTER(350, .ptr(p_resp)
                   .u32(entry != nullptr ? entry->type : 0)
                   .u32(entry != nullptr ? static_cast<std::uint32_t>(entry->error.cu_error_id) : 0)
                   .u32(entry != nullptr ? entry->time_stamp : 0));
    int rc = p_resp->GetControlLogResponse(p_resp, entry);
    EXIT(352, rc);
    return rc;
}
// Ends the log after the entries have been given one by one; this call, not the last entry,
// completes the request.
X_RESPONSE_COMPLETE(RMxGetControlLogResponseV1)
X_COMMON(RMxGetControlLogResponseV1)
