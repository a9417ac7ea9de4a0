/*
 * Makes the subsystem "ERRM" and its record templates known to the audit log classes, then sends
 * audit records to that subsystem. Static tables describe the fields and templates; small builders
 * turn them into attributes and structured data just before each define call. Requests go through
 * the call table given to the constructor and over the session in itsSessHndl, which therefore has
 * to be set first. Both define methods query before they define and remember success in a flag, so
 * a repeated call costs nothing once it has worked. Adding a record looks up the subsystem's
 * resource handle on first use, so the subsystem must exist by then. Errors are traced where they
 * occur.
 */
#include "ERAuditLog.h"

#include <pv/ZEL_ERrm_msgtbl.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "erd_trace.h"

// The initializers are positional, so their order has to follow the members of ERClientCalls; a
// swapped pair of the same type would compile and call the wrong function.
const ERClientCalls ERLibraryCalls = {
    mc_start_session_1,
    mc_end_session_1,
    mc_enumerate_resources_bp_1,
    mc_define_resource_bp_1,
    mc_invoke_action_bc_1,
    mc_free_response_1,
    mc_reg_event_select_bp_1,
    mc_unreg_event_bp_1,
    mc_reg_class_event_bp_1,
    mc_qdef_resource_class_bp_1,
    mc_qdef_d_attribute_bp_1,
    mc_query_p_select_bp_1,
    mc_dispatch_1,
    mc_start_cmd_grp_1,
    mc_unreg_event_ap_1,
    mc_send_cmd_grp_1,
    mc_cancel_cmd_grp_1,
};

namespace {

// Each value is an index into ERAuditFields and into the definitions built from it, so both lists
// must keep the same order. RetCode is 7, for example, and entry 7 of the table is {"RetCode",
// PV_INT32, 63, 64}.
enum Field {
    EventType,
    EventTime,
    ConditionName,
    ResourceName,
    ErrorMsg,
    EventResponseName,
    Command,
    RetCode,
    ExpCode,
    StdOut,
    StdErr,
    Node,
};

constexpr const char kSubsystem[] = "ERRM";
// Repeats the name in kSubsystem, as does the selection string in defineAuditTP; the three must
// change together or the queries stop finding what was defined.
constexpr const char kSelectSubsystem[] = "Name == \"ERRM\"";

// The message number indexes the default texts directly. A number past the end gives an empty
// string, so callers always have a text to pass on.
const char *defaultText(pv_uint32_t msg) {
    return msg < static_cast<pv_uint32_t>(cu_mesgtbl_ERrm_set_count) ? cu_mesgtbl_ERrm_set[msg]
                                                                     : "";
}

// Clearing the whole structure first leaves the value and any field not set here at zero. The name
// is only borrowed; the cast is needed because the client structure holds a non-const pointer.
mc_attribute_t attr(const char *name, pv_int32_t id, pv_data_type_t type) {
    mc_attribute_t a;
    std::memset(&a, 0, sizeof a);
    a.mc_at_name = const_cast<char *>(name);
    a.mc_at_id = id;
    a.mc_at_dtype = type;
    return a;
}

// The text is not copied, so it has to outlive the call that the attribute is passed to.
mc_attribute_t textAttr(const char *name, pv_int32_t id, const char *value) {
    mc_attribute_t a = attr(name, id, PV_CHAR_PTR);
    a.mc_at_value.ptr_char = const_cast<char *>(value);
    return a;
}

mc_attribute_t uintAttr(const char *name, pv_int32_t id, pv_uint32_t value) {
    mc_attribute_t a = attr(name, id, PV_UINT32);
    a.mc_at_value.val_uint32 = value;
    return a;
}

// Storage for structured data of n elements.
struct SdBlock {
    // The size is the header up to the elements plus n elements, zero-filled, so unset values read
    // as 0 or null.
    explicit SdBlock(pv_uint32_t n)
        : bytes(offsetof(pv_structured_data_t, elements) + n * sizeof(pv_structured_data_element_t),
                0) {
        sd()->element_count = n;
    }
    // Points into the vector's heap storage. Moving the block keeps that storage and the pointer
    // valid; destroying the block ends it.
    pv_structured_data_t *sd() { return reinterpret_cast<pv_structured_data_t *>(bytes.data()); }
    std::vector<unsigned char> bytes;
};

// A field definition: name, type, display name, description, properties.
SdBlock fieldDefinition(const ERAuditField &f) {
    SdBlock b(7);
    pv_structured_data_element_t *e = b.sd()->elements;
    // The types must agree by position with the values set below, since each type says which union
    // member is in use. For "RetCode" the seven elements become the name, PV_INT32, 63, text 63,
    // 64, text 64 and 0.
    const pv_data_type_t types[] = {PV_CHAR_PTR, PV_UINT32,   PV_UINT32, PV_CHAR_PTR,
                                    PV_UINT32,   PV_CHAR_PTR, PV_UINT32};
    for (int i = 0; i < 7; ++i) e[i].data_type = types[i];
    e[0].value.ptr_char = const_cast<char *>(f.name);
    e[1].value.val_uint32 = static_cast<pv_uint32_t>(f.type);
    e[2].value.val_uint32 = f.displayMsg;
    e[3].value.ptr_char = const_cast<char *>(defaultText(f.displayMsg));
    e[4].value.val_uint32 = f.descriptionMsg;
    e[5].value.ptr_char = const_cast<char *>(defaultText(f.descriptionMsg));
    e[6].value.val_uint32 = 0;
    return b;
}

}  // namespace

// The last two numbers of an entry are the message numbers of its display name and description;
// defaultText supplies the matching texts.
const ERAuditField ERAuditFields[kERAuditFieldCount] = {
    {"EventType", PV_CHAR_PTR, 49, 50},     {"EventTime", PV_INT64, 51, 52},
    {"ConditionName", PV_CHAR_PTR, 53, 54}, {"ResourceName", PV_CHAR_PTR, 55, 56},
    {"ErrorMsg", PV_CHAR_PTR, 57, 58},      {"EventResponseName", PV_CHAR_PTR, 59, 60},
    {"Command", PV_CHAR_PTR, 61, 62},       {"RetCode", PV_INT32, 63, 64},
    {"ExpCode", PV_INT32, 69, 70},          {"StdOut", PV_CHAR_PTR, 65, 66},
    {"StdErr", PV_CHAR_PTR, 67, 68},        {"Node", PV_CHAR_PTR, 107, 108},
};

// The five fields that start each command template. They count as five in the field count:
// template 13 adds RetCode, StdOut and StdErr and so states 8.
#define RUN EventType, ConditionName, EventTime, Command, EventResponseName
// An entry holds the template id, the format message number, the field count and the fields in
// order. The count must match the list, because defineAuditTP copies exactly that many. Ids run
// from 1 without gaps, as the query there counts ids up to kERAuditTemplateCount. Templates can
// share a format message and differ only in trailing fields: 8, 11, 12 and 13 all use 46.
const ERAuditTemplate ERAuditTemplates[kERAuditTemplateCount] = {
    {1, 85, 1, {ConditionName}},
    {2, 86, 2, {ConditionName, ErrorMsg}},
    {3, 87, 1, {ConditionName}},
    {4, 88, 2, {ConditionName, ErrorMsg}},
    {5, 43, 4, {EventType, ConditionName, EventTime, ResourceName}},
    {6, 79, 2, {ConditionName, ErrorMsg}},
    {7, 45, 5, {RUN}},
    {8, 46, 6, {RUN, RetCode}},
    {9, 47, 6, {RUN, RetCode}},
    {10, 48, 7, {RUN, RetCode, ExpCode}},
    {11, 46, 7, {RUN, RetCode, StdOut}},
    {12, 46, 7, {RUN, RetCode, StdErr}},
    {13, 46, 8, {RUN, RetCode, StdOut, StdErr}},
    {14, 47, 7, {RUN, RetCode, StdOut}},
    {15, 47, 7, {RUN, RetCode, StdErr}},
    {16, 47, 8, {RUN, RetCode, StdOut, StdErr}},
    {17, 48, 8, {RUN, RetCode, ExpCode, StdOut}},
    {18, 48, 8, {RUN, RetCode, ExpCode, StdErr}},
    {19, 48, 9, {RUN, RetCode, ExpCode, StdOut, StdErr}},
    {20, 89, 1, {ConditionName}},
    {21, 90, 1, {ConditionName}},
    {22, 82, 1, {ConditionName}},
    {23, 83, 2, {ResourceName, ConditionName}},
    {24, 84, 1, {ConditionName}},
    {25, 96, 2, {ConditionName, Node}},
    {26, 97, 3, {ConditionName, Node, ErrorMsg}},
    {27, 98, 2, {ConditionName, Node}},
    {28, 99, 3, {ConditionName, Node, ErrorMsg}},
    {29, 100, 2, {ConditionName, Node}},
    {30, 101, 2, {ConditionName, Node}},
    {31, 102, 5, {EventType, ConditionName, EventTime, ResourceName, Node}},
    {32, 103, 3, {ConditionName, Node, ErrorMsg}},
    {33, 104, 2, {ConditionName, Node}},
    {34, 105, 3, {ResourceName, ConditionName, Node}},
    {35, 106, 2, {ConditionName, Node}},
};
#undef RUN

// The call table is kept by pointer and also handed to pending callbacks, so it must outlive both
// this object and its outstanding requests.
ERAuditLog::ERAuditLog(const ERClientCalls *calls) : pItsCalls(calls) {
    pthread_mutex_init(&itsHandleMutex, nullptr);
}

ERAuditLog::~ERAuditLog() { pthread_mutex_destroy(&itsHandleMutex); }

// Null arguments are replaced before strlen sees them. The recorded lengths include the
// terminating zero, so "abc" is recorded as 4 bytes.
void ERAuditLog::traceErrorMsg(const char *routine, const char *message) {
    const char *r = routine ? routine : "no funcname";
    const char *m = message ? message : "no errormsg in cumsg";
    if (pTrace)
        pTrace->recordData(kErdErrors, 1, kErdTraceAuditError, 2, r,
                           static_cast<int>(std::strlen(r) + 1), m,
                           static_cast<int>(std::strlen(m) + 1));
}

// Reads the error left by the client call that just failed, so it has to run before another client
// call can replace it. The text is traced before it and the error are released.
void ERAuditLog::traceCurrentError(const char *routine) {
    cu_error_t *error = nullptr;
    cu_get_error_1(&error);
    char *text = nullptr;
    if (error) cu_get_errmsg_1(error, &text);
    traceErrorMsg(routine, text);
    if (text) cu_rel_errmsg_1(text);
    if (error) cu_rel_error_1(error);
}

// Returns 0 when the query worked, even with no match; *count is then 0 and *handle is untouched,
// so callers must test the count before using the handle. Returns 1, with *count 0, after a traced
// failure.
int ERAuditLog::enumerateResources(const char *className, const char *select,
                                   pv_resource_handle_t *handle, pv_uint32_t *count) {
    mc_enumerate_rsp_t *responses = nullptr;
    pv_uint32_t n = 0;
    *count = 0;
    if (pItsCalls->enumerateResources(itsSessHndl, &responses, &n, className, select) != 0) {
        traceCurrentError("enumerateResources");
        return 1;
    }
    if (responses == nullptr || n == 0) return 0;
    // The call itself can succeed while the answer carries an error. The message is read out of
    // the response, so it is traced before the response is freed.
    if (responses[0].mc_error.mc_errnum != 0) {
        traceErrorMsg("error mc_err enumerateResources", responses[0].mc_error.mc_error_msg);
        pItsCalls->freeResponse(responses);
        return 1;
    }
    if (responses[0].mc_rsrc_handle_count > 0 && responses[0].mc_rsrc_handles != nullptr)
        *handle = responses[0].mc_rsrc_handles[0];
    // Matches may be spread over several responses: two with 20 and 15 handles give 35.
    pv_uint32_t total = 0;
    for (pv_uint32_t i = 0; i < n; ++i) total += responses[i].mc_rsrc_handle_count;
    *count = total;
    pItsCalls->freeResponse(responses);
    return 0;
}

// Returns 0 once the subsystem is known to exist, 1 when defining it failed. A failure leaves the
// flag at 0, so a later call tries again.
int ERAuditLog::defineAuditSS() {
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceDefineSSEnter);
    int rc = 0;
    if (itsSubsystemDefined == 0) {
        pv_resource_handle_t handle;
        pv_uint32_t count = 0;
        // A failed query is handled like an empty one: the define is attempted, and its outcome
        // decides the result.
        if (enumerateResources("ZEL.AuditLog", kSelectSubsystem, &handle, &count) == 0 &&
            count >= 1) {
            itsSubsystemDefined = 1;
        } else {
            mc_attribute_t attrs[] = {
                textAttr("Name", 0, kSubsystem),
                textAttr("MessageCatalog", 3, "ZEL.ERrm.cat"),
                uintAttr("MessageSet", 4, 1),
                uintAttr("DescriptionId", 5, 38),
            };
            mc_define_rsrc_rsp_t *response = nullptr;
            if (pItsCalls->defineResource(itsSessHndl, &response, "ZEL.AuditLog", attrs, 4,
                                          nullptr) != 0) {
                traceCurrentError("defineAuditSS-mc_define_resource_bp");
                rc = 1;
            } else if (response != nullptr && response->mc_error.mc_errnum != 0) {
                traceErrorMsg("defineAuditSS-mc_define_resource_bp",
                              response->mc_error.mc_error_msg);
                pItsCalls->freeResponse(response);
                rc = 1;
            } else {
                // A successful call without a response also counts as defined.
                if (response) pItsCalls->freeResponse(response);
                itsSubsystemDefined = 1;
            }
        }
    }
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceDefineSSExit);
    return rc;
}

// Defines one template and returns 0 or 1. The response is freed on both the error and the success
// path, so the caller has only the result to handle.
int ERAuditLog::mcdefineTP(mc_attribute_t *attrs, pv_uint32_t count) {
    mc_define_rsrc_rsp_t *response = nullptr;
    if (pItsCalls->defineResource(itsSessHndl, &response, "ZEL.AuditLogTemplate", attrs, count,
                                  nullptr) != 0) {
        traceCurrentError("mcdefineTP-mc_define_resource_bp");
        return 1;
    }
    if (response != nullptr && response->mc_error.mc_errnum != 0) {
        traceErrorMsg("mcdefineTP-mc_define_resource_bp", response->mc_error.mc_error_msg);
        pItsCalls->freeResponse(response);
        return 1;
    }
    if (response) pItsCalls->freeResponse(response);
    return 0;
}

// Sets its flag only when the complete set of templates is there; otherwise it returns 1 and the
// next call starts again with the query.
int ERAuditLog::defineAuditTP() {
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceDefineTPEnter);
    int rc = 0;
    if (itsTemplatesDefined == 0) {
        char select[96];
        std::snprintf(select, sizeof select, "Subsystem == \"ERRM\" && TemplateId <= %d",
                      kERAuditTemplateCount);
        pv_resource_handle_t handle;
        pv_uint32_t count = 0;
        if (enumerateResources("ZEL.AuditLogTemplate", select, &handle, &count) == 0 &&
            count >= static_cast<pv_uint32_t>(kERAuditTemplateCount)) {
            itsTemplatesDefined = 1;
        } else {
            // The field definitions are built once and shared by all templates. The arrays below
            // hold pointers into these blocks, so the vector must be complete before the loop and
            // live until its end.
            std::vector<SdBlock> fields;
            fields.reserve(kERAuditFieldCount);
            for (const ERAuditField &f : ERAuditFields) fields.push_back(fieldDefinition(f));
            int defined = 0;
            for (const ERAuditTemplate &t : ERAuditTemplates) {
                std::vector<unsigned char> arrayBytes(offsetof(pv_array_t, elements) +
                                                      static_cast<size_t>(t.fieldCount) *
                                                          sizeof(pv_value_t));
                auto *array = reinterpret_cast<pv_array_t *>(arrayBytes.data());
                array->element_count = static_cast<pv_uint32_t>(t.fieldCount);
                // Turns field indices into pointers. Template 2 lists ConditionName and ErrorMsg,
                // so its elements point at definitions 2 and 4.
                for (int i = 0; i < t.fieldCount; ++i)
                    array->elements[i].ptr_sd = fields[static_cast<size_t>(t.fields[i])].sd();
                mc_attribute_t attrs[] = {
                    uintAttr("TemplateId", 2, t.id),
                    textAttr("Subsystem", 3, kSubsystem),
                    attr("FieldDefinitions", 4, PV_SD_PTR_ARRAY),
                    uintAttr("FormatMessageId", 5, t.formatMsg),
                    textAttr("FormatMessageText", 6, defaultText(t.formatMsg)),
                };
                // The array attribute was created with only its type; the value goes in here, at
                // index 2, which must stay the position of FieldDefinitions.
                attrs[2].mc_at_value.ptr_array = array;
                // A failed template does not stop the loop, so the remaining ones are still sent;
                // the count afterwards shows whether any failed.
                if (mcdefineTP(attrs, 5) == 0) ++defined;
            }
            if (defined == kERAuditTemplateCount)
                itsTemplatesDefined = 1;
            else
                rc = 1;
        }
    }
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceDefineTPExit);
    return rc;
}

// Always returns 0: a record that can't be sent is traced and dropped, and the caller isn't told.
// A zero result from invokeAction means only that the request was accepted; the outcome arrives in
// addAuditRecord_cb.
int ERAuditLog::addAuditRecord(pv_structured_data_t *record) {
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceAddRecordEnter);
    // The acquire load pairs with the release store below, so a thread that sees 1 also sees the
    // complete handle and can skip the mutex.
    if (itsHandleKnown.load(std::memory_order_acquire) == 0) {
        pthread_mutex_lock(&itsHandleMutex);
        // Checked again under the mutex, since another thread may have finished the lookup while
        // this one waited.
        if (itsHandleKnown.load(std::memory_order_relaxed) == 0) {
            pv_resource_handle_t handle;
            pv_uint32_t count = 0;
            if (enumerateResources("ZEL.AuditLog", kSelectSubsystem, &handle, &count) == 0 &&
                count >= 1) {
                // The handle must be written before the flag is stored; in the other order a
                // thread without the mutex could use a half-written handle.
                itsAuditLogRH = handle;
                itsHandleKnown.store(1, std::memory_order_release);
            }
        }
        pthread_mutex_unlock(&itsHandleMutex);
    }
    // Still 0 means the lookup failed. This record is dropped, and the next one repeats the
    // lookup.
    if (itsHandleKnown.load(std::memory_order_acquire) == 0) {
        traceErrorMsg("addAuditRecord-mc_invoke_action_bc", "Cannot get ERRM resource handle");
    } else if (pItsCalls->invokeAction(itsSessHndl, addAuditRecord_cb,
                                       const_cast<ERClientCalls *>(pItsCalls), itsAuditLogRH,
                                       "AddRecord", record) != 0) {
        traceCurrentError("addAuditRecord-mc_invoke_action_bc");
    }
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceAddRecordExit);
    return 0;
}

// The token is the call table, so that the response goes back to whoever
// made it.
void ERAuditLog::addAuditRecord_cb(mc_sess_hndl_t, mc_action_rsp_t *response, void *token) {
    // Uses no ERAuditLog object, only the response and the token. An error in the response is
    // traced, and the response is freed either way.
    if (response == nullptr) return;
    if (response->mc_error.mc_errnum != 0 && pTrace) {
        const char *m = response->mc_error.mc_error_msg ? response->mc_error.mc_error_msg
                                                        : "Error in addAuditRecord_cb";
        pTrace->recordData(kErdErrors, 1, kErdTraceAddRecordFailed, m,
                           static_cast<int>(std::strlen(m) + 1));
    }
    auto *calls = static_cast<const ERClientCalls *>(token);
    (calls ? calls : &ERLibraryCalls)->freeResponse(response);
}
