// The method-table stubs: each turns a library call into a virtual
// operation of the control point that the token names, with a response
// object over the library's record. The stub holds that object until the
// operation returns, so an exception leaving the operation is answered here
// (what is still open gets the mapped error) and never reaches the
// library's C frames; a cancellation's forced unwind goes on.
#include <cxxabi.h>
#include <pv/rmf_control.h>
#include <pv/rmf_exception.h>

#include <cstdlib>
#include <new>
#include <stdexcept>

#include "request_trace.h"
#include "stubs.h"

using namespace pv::rmf;

namespace {

// Level 2 and more: the entry record with data, and true so that the
// caller adds its element records; level 1: the bare id.
template <class Fill>
[[gnu::noinline]] bool enterSlow(unsigned int level, unsigned int bare, Fill &fill) {
    // The data record uses the id after the bare one. For stubBindRCCP, called with 33, level 1
    // records 33, while level 2 records 34 with data, then one 35 for each element, and leave
    // records 36.
    if (level >= 2) {
        TraceData d;
        fill(d);
        d.record(bare + 1);
        return true;
    }
    recordBare(bare);
    return false;
}
template <class Fill>
inline bool enter(unsigned int bare, Fill &&fill) {
    // The level is read once, so the test and enterSlow agree even if it changes meanwhile. With
    // tracing off, fill is not called and nothing is formatted; at level 1 the result is false,
    // which keeps the callers from adding element records.
    unsigned int level = infoLevel();
    return __builtin_expect(level != 0, 0) && enterSlow(level, bare, fill);
}
inline void leave(unsigned int id) {
    // The closing id is recorded bare at every level above 0. It is skipped when a cancellation
    // unwinds through the stub, because the call comes after serve.
    if (__builtin_expect(infoLevel() != 0, 0)) recordBare(id);
}

[[noreturn]] void noResponse(RMRmcpV1 *rmcp) {
    // No answer can be given without the object: the request would hang.
    if (rmcp != nullptr) rmcp->asyncError(RM_ASYNC_ERROR_SEVERE, RM_COMMON_ERROR(1), nullptr);
    // Does not return, which is what lets serve use its response object without a further null
    // check.
    std::abort();
}

void recordStubError(const char *stub, cu_error_t *error) {
    // The line and file recorded are those of this helper, so the stub name is what tells the
    // failing operations apart.
    if (pRmfTrace != nullptr)
        pRmfTrace->recordError(RM_TRACE_ERRORS, 1, kTraceStubException, stub, __LINE__, __FILE__,
                               &error);
}

// Runs the operation on a new response object of kind X. fail(from, error)
// answers the library record directly for the items from `from` on and
// completes it.
template <class X, class Rec, class Op, class Fail>
void serve(const char *stub, RMRmcpV1 *rmcp, Rec *record, Op &&op, Fail &&fail) {
    // The nothrow form turns a failed allocation into a null pointer, so it is handled here and no
    // bad_alloc leaves through the library's frames.
    X *x = new (std::nothrow) X(record);
    if (x == nullptr) noResponse(rmcp);
    // The operation may complete the response before it returns or throws. The hold keeps the
    // object usable for the claim below until it is given back with the value remembered here.
    const RMxResponseStateV1 *previous = x->holdForStub();
    cu_error_t *error = nullptr;
    try {
        // After a normal return nothing is answered here: the operation has answered through the
        // object or is left to do so later.
        op(x);
    } catch (abi::__forced_unwind &) {
        RMxReleaseFromStub(x, previous);
        throw;
    } catch (const std::exception &e) {
        // The mapped error belongs to this function: it is lent to the trace and to fail, then
        // released once below.
        error = RMMapExceptionToErrorV1(e);
    } catch (...) {
        error = RMMapExceptionToErrorV1(std::runtime_error("unknown exception"));
    }
    if (error != nullptr) {
        recordStubError(stub, error);
        // Direct answers go out only if the claim succeeds, so a response that has been completed
        // already is not completed a second time.
        if (x->claimCompletion()) {
            // Items answered before the exception are left alone. If an operation on 5 items
            // answered 2 and then threw, fail starts at 2 and covers items 2, 3 and 4.
            fail(x->answeredItems(), error);
            x->endCompletion();
        }
        // The release waits until fail is done, since fail may pass the same error along with
        // several items.
        cu_rel_error_1(error);
    }
    // This comes last because the object may not outlast it; nothing may touch x afterwards.
    RMxReleaseFromStub(x, previous);
}

// The stubs without a response record: an exception is recorded and goes
// no further.
template <class Op>
void serveBare(const char *stub, Op &&op) {
    // With no record to answer, the error ends in the trace. It is still mapped first, because
    // recordStubError takes a library error.
    cu_error_t *error = nullptr;
    try {
        op();
    } catch (abi::__forced_unwind &) {
        // The unwind is passed on as in serve, but there is no hold to give back.
        throw;
    } catch (const std::exception &e) {
        error = RMMapExceptionToErrorV1(e);
    } catch (...) {
        error = RMMapExceptionToErrorV1(std::runtime_error("unknown exception"));
    }
    if (error != nullptr) {
        recordStubError(stub, error);
        cu_rel_error_1(error);
    }
}

// A resource stub: a resource marked deleted is answered 0x1000a at once.
template <class X, class Rec, class Op, class Fail>
void serveRcp(const char *stub, rm_object_handle_t token, Rec *record, bool checkDeleted, Op &&op,
              Fail &&fail) {
    auto *rcp = static_cast<RMRcpV1 *>(token);
    // This test comes before a response object exists, so fail works on the bare record, starts at
    // item 0 and has to complete the record itself. The operation is not called at all.
    if (checkDeleted && rcp->isDeleted()) {
        cu_error_t *error = nullptr;
        RMPkgCommonErrorV1(RM_COMMON_ERROR(0xA), nullptr, &error);
        recordStubError(stub, error);
        fail(0u, error);
        cu_rel_error_1(error);
        return;
    }
    // The resource is bound into a one-argument operation, so serve need not know what kind of
    // control point it works for. The manager is passed along for the case that no response object
    // can be made.
    serve<X>(
        stub, rcp->getRmcp(), record, [&](X *x) { op(rcp, x); }, fail);
}

template <class X, class Rec, class Op, class Fail>
void serveRccp(const char *stub, rm_object_handle_t token, Rec *record, Op &&op, Fail &&fail) {
    // The cast checks nothing: the token must be the RMRccpV1 pointer that was handed to the
    // library for this class. There is no deleted test for classes.
    auto *rccp = static_cast<RMRccpV1 *>(token);
    serve<X>(
        stub, rccp->getRmcp(), record, [&](X *x) { op(rccp, x); }, fail);
}

// ---- direct answers, by record kind ----

template <class Rec>
void complete(Rec *r) {
    (void)r->ResponseComplete(r);
}
void failValues(rm_attribute_value_response *r, const pv_uint32_t *ids, pv_uint32_t n,
                unsigned int from, cu_error_t *e) {
    // A null array counts as empty, and so does a start at or past n; the record is then just
    // completed. With n 3 and from 1, ids[1] and ids[2] get the error.
    for (pv_uint32_t i = from; ids != nullptr && i < n; ++i)
        (void)r->AttributeValueErrorResponse(r, ids[i], e);
    // Completion comes after the item errors because it closes the record.
    complete(r);
}
void failMonitor(rm_attribute_value_response *r, const rm_monitoring_data *data, pv_uint32_t n,
                 unsigned int from, cu_error_t *e) {
    // Differs from failValues only in where the attribute id comes from: here it sits inside the
    // monitoring entry.
    for (pv_uint32_t i = from; data != nullptr && i < n; ++i)
        (void)r->AttributeValueErrorResponse(r, data[i].rm_attribute_id, e);
    complete(r);
}
void failIds(rm_attribute_id_response *r, const pv_uint32_t *ids, pv_uint32_t n, unsigned int from,
             cu_error_t *e) {
    // The answer for a failed id has the same form as for a good one; the error argument makes the
    // difference.
    for (pv_uint32_t i = from; ids != nullptr && i < n; ++i)
        (void)r->AttributeIdResponse(r, ids[i], e);
    complete(r);
}
void failSet(rm_attribute_id_response *r, const rm_attribute_value *values, pv_uint32_t n,
             unsigned int from, cu_error_t *e) {
    // Only the attribute id goes back; the value that was to be set is not returned.
    for (pv_uint32_t i = from; values != nullptr && i < n; ++i)
        (void)r->AttributeIdResponse(r, values[i].rm_attribute_id, e);
    complete(r);
}
void failAction(rm_action_response *r, pv_uint32_t action, unsigned int from, cu_error_t *e) {
    // An action has a single answer, so a start other than 0 means it has been given and only the
    // completion is left.
    if (from == 0) (void)r->ActionErrorResponse(r, action, e);
    complete(r);
}
// In this and the next two helpers one call carries the error and ends the response, so no
// ResponseComplete follows. An answer of that kind has no items, which is why they take no start
// index.
void failSimple(rm_simple_response *r, cu_error_t *e) { (void)r->SimpleResponse(r, e); }
void failAcl(rm_get_acl_response *r, cu_error_t *e) { (void)r->GetAclResponse(r, nullptr, e); }
void failEnum(rm_enum_resources_response *r, cu_error_t *e) {
    (void)r->ResponseCompleteError(r, e);
}

}  // namespace

// ---- manager ----

void stubBindRCCP(rm_object_handle_t token, rm_bind_RCCP_response *r, rm_bind_RCCP_data *data,
                  pv_uint32_t count) {
    // The token is the manager itself, so it serves both as the target of the operation and as the
    // one to notify if no response object can be made.
    auto *rmcp = static_cast<RMRmcpV1 *>(token);
    if (enter(33, [&](TraceData &d) { d.ptr(r).u32(count); })) {
        // One record per element, reached only at trace level 2 and more. The array must hold
        // count entries; it is not tested for null here or in the error path.
        for (pv_uint32_t i = 0; i < count; ++i) {
            TraceData d;
            d.u32(i).ptr(data[i].rm_lib_token).u32(data[i].rm_class_id);
            d.record(35);
        }
    }
    serve<RMxBindRCCPResponseV1>(
        "stubBindRCCP", rmcp, r, [&](RMxBindRCCPResponseV1 *x) { rmcp->bindRCCP(x, data, count); },
        [&](unsigned int from, cu_error_t *e) {
            // The library token names the item in the error answer, since a class whose binding
            // failed has no control point to refer to.
            for (pv_uint32_t i = from; i < count; ++i)
                (void)r->BindRCCPErrorResponse(r, data[i].rm_lib_token, e);
            complete(r);
        });
    leave(36);
}

void stubUnbindRCCP(rm_object_handle_t token, rm_unbind_RCCP_response *r,
                    rm_object_handle_t *classes, pv_uint32_t count) {
    auto *rmcp = static_cast<RMRmcpV1 *>(token);
    // The array is reinterpreted in place and not copied, so its elements must be the very
    // RMRccpV1 pointers that were handed out; no pointer is adjusted.
    auto **rccps = reinterpret_cast<RMRccpV1 **>(classes);
    if (enter(37, [&](TraceData &d) { d.ptr(r).u32(count); })) {
        for (pv_uint32_t i = 0; i < count; ++i) {
            TraceData d;
            // A null element is traced with an empty class name, so tracing a bad list does not
            // itself fail before the operation has seen it.
            d.u32(i).ptr(rccps[i]).str(rccps[i] != nullptr ? rccps[i]->getResourceClassName() : "");
            d.record(39);
        }
    }
    serve<RMxUnbindRCCPResponseV1>(
        "stubUnbindRCCP", rmcp, r,
        [&](RMxUnbindRCCPResponseV1 *x) { rmcp->unbindRCCP(x, rccps, count); },
        [&](unsigned int from, cu_error_t *e) {
            // A null element is answered with a null library token, which keeps the number of
            // answers equal to the number of items.
            for (pv_uint32_t i = from; i < count; ++i)
                (void)r->UnbindRCCPResponse(
                    r, rccps[i] != nullptr ? rccps[i]->getLibraryToken() : nullptr, e);
            complete(r);
        });
    leave(40);
}

void stubAsyncError(rm_object_handle_t token, rm_async_error_level level, pv_int32_t code,
                    cu_error_t *error) {
    auto *rmcp = static_cast<RMRmcpV1 *>(token);
    // The signed code is recorded by its bit pattern, so -1 appears as 4294967295.
    enter(41, [&](TraceData &d) { d.u32(level).u32(static_cast<std::uint32_t>(code)).err(error); });
    // The error passed in is handed on and not released here; serveBare releases just the one it
    // maps from an exception.
    serveBare("stubAsyncError", [&] { rmcp->asyncError(level, code, error); });
    leave(43);
}

// ---- classes ----

namespace {

// Takes three trace ids in a row: id on entry, id + 1 for entry with data, id + 2 on leaving. With
// 95 these are 95, 96 and 97. The function name also becomes the text that identifies the stub in
// an error record.
#define RCCP_SIMPLE_STUB(name, op, id)                                               \
    void name(rm_object_handle_t token, rm_simple_response *r) {                     \
        enter(id, [&](TraceData &d) { d.ptr(r); });                                  \
        serveRccp<RMxSimpleResponseV1>(                                              \
            #name, token, r, [&](RMRccpV1 *c, RMxSimpleResponseV1 *x) { c->op(x); }, \
            [&](unsigned int, cu_error_t *e) { failSimple(r, e); });                 \
        leave((id) + 2);                                                             \
    }

// The ids must leave room for the triples: joinPhase0 takes 143 to 145, joinPhase1 takes 146 to
// 148, and stubMessageReceived goes on at 149.
RCCP_SIMPLE_STUB(stubRefreshConfig, refreshConfig, 95)
RCCP_SIMPLE_STUB(stubCoordinatorElected, coordinatorElected, 134)
RCCP_SIMPLE_STUB(stubJoinPhase0, joinPhase0, 143)
RCCP_SIMPLE_STUB(stubJoinPhase1, joinPhase1, 146)

void stubBindRCP(rm_object_handle_t token, rm_bind_RCP_response *r, rm_bind_RCP_data *data,
                 pv_uint32_t count) {
    // Takes four ids and not three, because the elements have one of their own: 63 bare, 64 with
    // data, 65 for each element, 66 on leaving.
    if (enter(63, [&](TraceData &d) { d.ptr(r).u32(count); })) {
        for (pv_uint32_t i = 0; i < count; ++i) {
            TraceData d;
            d.u32(i).ptr(data[i].rm_lib_token).handle(data[i].rm_resource_handle);
            d.record(65);
        }
    }
    serveRccp<RMxBindRCPResponseV1>(
        "stubBindRCP", token, r,
        [&](RMRccpV1 *c, RMxBindRCPResponseV1 *x) { c->bindRCP(x, data, count); },
        [&](unsigned int from, cu_error_t *e) {
            // Resources bound before an exception keep their good answers; the others are refused
            // one by one under their library tokens.
            for (pv_uint32_t i = from; i < count; ++i)
                (void)r->BindRCPErrorResponse(r, data[i].rm_lib_token, e);
            complete(r);
        });
    leave(66);
}

void stubUnbindRCP(rm_object_handle_t token, rm_unbind_RCP_response *r,
                   rm_object_handle_t *resources, pv_uint32_t count) {
    // As in stubUnbindRCCP the library's array is used in place, so the operation must not keep
    // the pointer unless the library leaves the array alone.
    auto **rcps = reinterpret_cast<RMRcpV1 **>(resources);
    if (enter(67, [&](TraceData &d) { d.ptr(r).u32(count); })) {
        for (pv_uint32_t i = 0; i < count; ++i) {
            TraceData d;
            // A null element is traced with a null handle and, if the operation fails, answered
            // with a null library token.
            d.u32(i).ptr(rcps[i]).handle(rcps[i] != nullptr ? rcps[i]->getResourceHandle()
                                                            : nullptr);
            d.record(69);
        }
    }
    serveRccp<RMxUnbindRCPResponseV1>(
        "stubUnbindRCP", token, r,
        [&](RMRccpV1 *c, RMxUnbindRCPResponseV1 *x) { c->unbindRCP(x, rcps, count); },
        [&](unsigned int from, cu_error_t *e) {
            for (pv_uint32_t i = from; i < count; ++i)
                (void)r->UnbindRCPResponse(
                    r, rcps[i] != nullptr ? rcps[i]->getLibraryToken() : nullptr, e);
            complete(r);
        });
    leave(70);
}

void stubEnumerateResources(rm_object_handle_t token, rm_enum_resources_response *r) {
    // The result of enter is ignored because there are no elements to trace: the request carries
    // nothing but the response record.
    enter(71, [&](TraceData &d) { d.ptr(r); });
    // The start index is ignored on failure. How many resources are still to come is not known, so
    // a single error closes the enumeration after whatever has been delivered.
    serveRccp<RMxEnumResourcesResponseV1>(
        "stubEnumerateResources", token, r,
        [&](RMRccpV1 *c, RMxEnumResourcesResponseV1 *x) { c->enumerateResources(x); },
        [&](unsigned int, cu_error_t *e) { failEnum(r, e); });
    leave(73);
}

void stubEnumerateSelectResources(rm_object_handle_t token, rm_enum_resources_response *r,
                                  const char *select) {
    // The empty string stands in for a null selection in the trace only; the operation receives
    // the pointer as it came and has to deal with null itself.
    enter(74, [&](TraceData &d) { d.ptr(r).str(select != nullptr ? select : ""); });
    serveRccp<RMxEnumResourcesResponseV1>(
        "stubEnumerateSelectResources", token, r,
        [&](RMRccpV1 *c, RMxEnumResourcesResponseV1 *x) { c->enumerateSelectResources(x, select); },
        [&](unsigned int, cu_error_t *e) { failEnum(r, e); });
    leave(76);
}

void stubStartMonitoringMatchSet(rm_object_handle_t token, rm_enum_resources_response *r,
                                 const char *select, pv_uint64_t matchSetId, pv_uint32_t options) {
    // The selection string is written last, after the fixed-size fields. The same match set id is
    // what stubStopMonitoringMatchSet receives to end the monitoring.
    enter(580, [&](TraceData &d) {
        d.ptr(r).u64(matchSetId).u32(options).str(select != nullptr ? select : "");
    });
    // The matches are reported through an enumeration response, so a failure ends it with one
    // error, as for the two enumeration stubs above.
    serveRccp<RMxEnumResourcesResponseV1>(
        "stubStartMonitoringMatchSet", token, r,
        [&](RMRccpV1 *c, RMxEnumResourcesResponseV1 *x) {
            c->startMonitoringMatchSet(x, select, matchSetId, options);
        },
        [&](unsigned int, cu_error_t *e) { failEnum(r, e); });
    leave(582);
}

void stubStopMonitoringMatchSet(rm_object_handle_t token, rm_simple_response *r,
                                pv_uint64_t matchSetId) {
    // Stopping needs only the match set id; the selection is not passed again, so the class has to
    // find its own state by that id.
    enter(583, [&](TraceData &d) { d.ptr(r).u64(matchSetId); });
    serveRccp<RMxSimpleResponseV1>(
        "stubStopMonitoringMatchSet", token, r,
        [&](RMRccpV1 *c, RMxSimpleResponseV1 *x) { c->stopMonitoringMatchSet(x, matchSetId); },
        [&](unsigned int, cu_error_t *e) { failSimple(r, e); });
    leave(585);
}

void stubValidateResourceHandles(rm_object_handle_t token, rm_validate_handles_response *r,
                                 pv_resource_handle_t *handles, pv_uint32_t count) {
    // The handles are walked for the trace only when enter returns true, so at lower levels a long
    // list costs nothing here.
    if (enter(77, [&](TraceData &d) { d.ptr(r).u32(count); })) traceHandles(handles, count);
    serveRccp<RMxValidateResourceHandlesResponseV1>(
        "stubValidateResourceHandles", token, r,
        [&](RMRccpV1 *c, RMxValidateResourceHandlesResponseV1 *x) {
            c->validateResourceHandles(x, handles, count);
        },
        [&](unsigned int from, cu_error_t *e) {
            // A handle is answered by its address in the library's array, so the array has to stay
            // in place until the record is complete. A null array leaves just the completion.
            for (pv_uint32_t i = from; handles != nullptr && i < count; ++i)
                (void)r->ValidateResourceHandlesResponse(r, &handles[i], e);
            complete(r);
        });
    leave(79);
}

void stubDefineResource(rm_object_handle_t token, rm_define_resource_response *r,
                        pv_structured_data_t *data, rm_attribute_value *values, pv_uint32_t count) {
    // Id 89 opens the record and 80 marks the structured data, the same id that
    // stubUndefineResources and stubOnline use for theirs.
    if (enter(89, [&](TraceData &d) { d.ptr(r).u32(count); })) {
        traceSd(80, data);
        traceAttrValues(values, count);
    }
    // One resource is defined per call, so a failure gives one answer with a null handle, and that
    // answer needs no separate completion. The count belongs to the attribute values, not to
    // answers.
    serveRccp<RMxDefineResourceResponseV1>(
        "stubDefineResource", token, r,
        [&](RMRccpV1 *c, RMxDefineResourceResponseV1 *x) {
            c->defineResource(x, data, values, count);
        },
        [&](unsigned int, cu_error_t *e) { (void)r->DefineResourceResponse(r, nullptr, e); });
    leave(91);
}

void stubUndefineResources(rm_object_handle_t token, rm_undefine_resources_response *r,
                           pv_structured_data_t *data, pv_resource_handle_t *handles,
                           pv_uint32_t count) {
    if (enter(92, [&](TraceData &d) { d.ptr(r).u32(count); })) {
        traceSd(80, data);
        traceHandles(handles, count);
    }
    // Answers go by handle: if the first of three handles was answered before an exception, the
    // second and third get the error and then the record is completed. The structured data takes
    // no part in the answers.
    serveRccp<RMxUndefineResourcesResponseV1>(
        "stubUndefineResources", token, r,
        [&](RMRccpV1 *c, RMxUndefineResourcesResponseV1 *x) {
            c->undefineResources(x, data, handles, count);
        },
        [&](unsigned int from, cu_error_t *e) {
            for (pv_uint32_t i = from; handles != nullptr && i < count; ++i)
                (void)r->UndefineResourcesResponse(r, &handles[i], e);
            complete(r);
        });
    leave(94);
}

void stubPerformIntegrityChecks(rm_object_handle_t token, rm_integrity_check_response *r,
                                pv_uint32_t type, pv_int32_t flags) {
    // The flags are signed in the interface and recorded by their bit pattern, so a negative value
    // shows up as a large unsigned number.
    enter(98, [&](TraceData &d) { d.ptr(r).u32(type).u32(static_cast<std::uint32_t>(flags)); });
    serveRccp<RMxIntegrityCheckResponseV1>(
        "stubPerformIntegrityChecks", token, r,
        [&](RMRccpV1 *c, RMxIntegrityCheckResponseV1 *x) {
            c->performIntegrityChecks(x, type, flags);
        },
        [&](unsigned int from, cu_error_t *e) {
            // There is a single result to give: it is sent as an error only if none went out
            // before, with the flags handed back unchanged, while the completion is sent in both
            // cases.
            if (from == 0) (void)r->IntegrityCheckResponse(r, e, 0, flags);
            complete(r);
        });
    leave(100);
}

// For operations that take attribute ids and answer with values. It differs from RCCP_IDS_STUB
// below in the record type, the response class and the fail helper, which have to match one
// another.
#define RCCP_VALUES_STUB(name, op, id)                                                            \
    void name(rm_object_handle_t token, rm_attribute_value_response *r, pv_uint32_t *ids,         \
              pv_uint32_t count) {                                                                \
        if (enter(id, [&](TraceData &d) { d.ptr(r).u32(count); })) traceAttrIds(110, ids, count); \
        serveRccp<RMxAttributeValueResponseV1>(                                                   \
            #name, token, r,                                                                      \
            [&](RMRccpV1 *c, RMxAttributeValueResponseV1 *x) { c->op(x, ids, count); },           \
            [&](unsigned int from, cu_error_t *e) { failValues(r, ids, count, from, e); });       \
        leave((id) + 2);                                                                          \
    }
// For operations whose answer per attribute is just its id and an error, with no value to return.
#define RCCP_IDS_STUB(name, op, id)                                                               \
    void name(rm_object_handle_t token, rm_attribute_id_response *r, pv_uint32_t *ids,            \
              pv_uint32_t count) {                                                                \
        if (enter(id, [&](TraceData &d) { d.ptr(r).u32(count); })) traceAttrIds(110, ids, count); \
        serveRccp<RMxAttributeIdResponseV1>(                                                      \
            #name, token, r,                                                                      \
            [&](RMRccpV1 *c, RMxAttributeIdResponseV1 *x) { c->op(x, ids, count); },              \
            [&](unsigned int from, cu_error_t *e) { failIds(r, ids, count, from, e); });          \
        leave((id) + 2);                                                                          \
    }

// Enabling notification answers with values, like reading them, while disabling and stopping
// answer with ids alone; that decides which macro an operation belongs to.
RCCP_VALUES_STUB(stubGetClassAttributeValues, getClassAttributeValues, 101)
RCCP_VALUES_STUB(stubEnablePersClassAttrsNotification, enablePersClassAttrsNotification, 113)
RCCP_IDS_STUB(stubDisablePersClassAttrsNotification, disablePersClassAttrsNotification, 116)
RCCP_IDS_STUB(stubStopMonitoringClassAttrs, stopMonitoringClassAttrs, 140)

void stubSetClassAttributeValues(rm_object_handle_t token, rm_attribute_id_response *r,
                                 rm_attribute_value *values, pv_uint32_t count) {
    // The attribute values are traced before the operation runs, so the trace shows what was asked
    // for even when the operation throws.
    if (enter(104, [&](TraceData &d) { d.ptr(r).u32(count); })) traceAttrValues(values, count);
    serveRccp<RMxAttributeIdResponseV1>(
        "stubSetClassAttributeValues", token, r,
        [&](RMRccpV1 *c, RMxAttributeIdResponseV1 *x) {
            c->setClassAttributeValues(x, values, count);
        },
        [&](unsigned int from, cu_error_t *e) { failSet(r, values, count, from, e); });
    leave(106);
}

void stubInvokeClassAction(rm_object_handle_t token, rm_action_response *r, pv_uint32_t action,
                           pv_structured_data_t *data) {
    // The entry record holds the action number; its input data follows as a record of its own
    // under 82, the id stubInvokeAction uses as well.
    if (enter(107, [&](TraceData &d) { d.ptr(r).u32(action); })) traceSd(82, data);
    serveRccp<RMxActionResponseV1>(
        "stubInvokeClassAction", token, r,
        [&](RMRccpV1 *c, RMxActionResponseV1 *x) { c->invokeClassAction(x, action, data); },
        [&](unsigned int from, cu_error_t *e) { failAction(r, action, from, e); });
    leave(109);
}

void stubStartMonitoringClassAttrs(rm_object_handle_t token, rm_attribute_value_response *r,
                                   rm_monitoring_data *data, pv_uint32_t count) {
    // An element here is a monitoring entry and not a bare id, hence the separate trace helper and
    // failMonitor in place of failValues.
    if (enter(137, [&](TraceData &d) { d.ptr(r).u32(count); })) traceMonitoringData(data, count);
    serveRccp<RMxAttributeValueResponseV1>(
        "stubStartMonitoringClassAttrs", token, r,
        [&](RMRccpV1 *c, RMxAttributeValueResponseV1 *x) {
            c->startMonitoringClassAttrs(x, data, count);
        },
        [&](unsigned int from, cu_error_t *e) { failMonitor(r, data, count, from, e); });
    leave(139);
}

void stubMessageReceived(rm_object_handle_t token, pv_uint32_t kind, void *data,
                         pv_uint32_t length) {
    // The message is traced by address and length, so its contents do not appear in this record.
    enter(149, [&](TraceData &d) { d.u32(kind).ptr(data).u32(length); });
    auto *c = static_cast<RMRccpV1 *>(token);
    // The library expects no reply to a message, so an exception from the handler ends here as a
    // trace record.
    serveBare("stubMessageReceived", [&] { c->messageReceived(kind, data, length); });
    leave(151);
}

void stubSendMessageError(rm_object_handle_t token, pv_uint32_t kind, pv_uint32_t *nodes,
                          pv_uint32_t count, cu_error_t *error) {
    // Of the nodes only the count is traced; the array itself goes to the operation as received.
    enter(152, [&](TraceData &d) { d.u32(kind).u32(count).err(error); });
    auto *c = static_cast<RMRccpV1 *>(token);
    // The error is lent to the operation and not released by the stub, as in stubAsyncError.
    serveBare("stubSendMessageError", [&] { c->sendMessageError(kind, nodes, count, error); });
    leave(154);
}

void stubConnectionChanged(rm_object_handle_t token, rm_connection_changed_type change) {
    // The change is recorded as a plain number; it is the only argument and there is no record to
    // answer.
    enter(119, [&](TraceData &d) { d.u32(change); });
    auto *c = static_cast<RMRccpV1 *>(token);
    serveBare("stubConnectionChanged", [&] { c->connectionChanged(change); });
    leave(121);
}

// On failure a null ACL goes out with the error, and that one answer also ends the response.
#define RCCP_GETACL_STUB(name, op, id)                                               \
    void name(rm_object_handle_t token, rm_get_acl_response *r) {                    \
        enter(id, [&](TraceData &d) { d.ptr(r); });                                  \
        serveRccp<RMxGetAclResponseV1>(                                              \
            #name, token, r, [&](RMRccpV1 *c, RMxGetAclResponseV1 *x) { c->op(x); }, \
            [&](unsigned int, cu_error_t *e) { failAcl(r, e); });                    \
        leave((id) + 2);                                                             \
    }
// The entry record holds the address of the ACL, and its content follows from traceAcl at trace
// level 2 and more. The same pointer is then given to the operation.
#define RCCP_SETACL_STUB(name, op, id)                                                    \
    void name(rm_object_handle_t token, rm_simple_response *r, pv_binary_t *acl) {        \
        if (enter(id, [&](TraceData &d) { d.ptr(r).ptr(acl); })) traceAcl(acl);           \
        serveRccp<RMxSimpleResponseV1>(                                                   \
            #name, token, r, [&](RMRccpV1 *c, RMxSimpleResponseV1 *x) { c->op(x, acl); }, \
            [&](unsigned int, cu_error_t *e) { failSimple(r, e); });                      \
        leave((id) + 2);                                                                  \
    }

// A class has two ACLs, its own and the one for new resources. Each has a read and a write stub,
// and the four triples of ids run without a gap from 122 to 133.
RCCP_GETACL_STUB(stubGetClassACL, getClassACL, 122)
RCCP_SETACL_STUB(stubSetClassACL, setClassACL, 125)
RCCP_GETACL_STUB(stubGetNewResourceACL, getNewResourceACL, 128)
RCCP_SETACL_STUB(stubSetNewResourceACL, setNewResourceACL, 131)

// ---- resources ----

#define RCP_VALUES_STUB(name, op, id, check)                                                      \
    void name(rm_object_handle_t token, rm_attribute_value_response *r, pv_uint32_t *ids,         \
              pv_uint32_t count) {                                                                \
        if (enter(id, [&](TraceData &d) { d.ptr(r).u32(count); })) traceAttrIds(110, ids, count); \
        serveRcp<RMxAttributeValueResponseV1>(                                                    \
            #name, token, r, check,                                                               \
            [&](RMRcpV1 *p, RMxAttributeValueResponseV1 *x) { p->op(x, ids, count); },            \
            [&](unsigned int from, cu_error_t *e) { failValues(r, ids, count, from, e); });       \
        leave((id) + 2);                                                                          \
    }
#define RCP_IDS_STUB(name, op, id, traceId)                                              \
    void name(rm_object_handle_t token, rm_attribute_id_response *r, pv_uint32_t *ids,   \
              pv_uint32_t count) {                                                       \
        if (enter(id, [&](TraceData &d) { d.ptr(r).u32(count); }))                       \
            traceAttrIds(traceId, ids, count);                                           \
        serveRcp<RMxAttributeIdResponseV1>(                                              \
            #name, token, r, false,                                                      \
            [&](RMRcpV1 *p, RMxAttributeIdResponseV1 *x) { p->op(x, ids, count); },      \
            [&](unsigned int from, cu_error_t *e) { failIds(r, ids, count, from, e); }); \
        leave((id) + 2);                                                                 \
    }

RCP_VALUES_STUB(stubGetAttributeValues, getAttributeValues, 179, true)
RCP_VALUES_STUB(stubEnablePersResourceAttrsNotification, enablePersResourceAttrsNotification, 197,
                true)
// Disabling and stopping reach a deleted resource too: it lets go of what
// it had started.
RCP_IDS_STUB(stubDisablePersResourceAttrsNotification, disablePersResourceAttrsNotification, 200,
             110)
RCP_IDS_STUB(stubStopMonitoringResourceAttrs, stopMonitoringResourceAttrs, 206, 112)

void stubSetAttributeValues(rm_object_handle_t token, rm_attribute_id_response *r,
                            rm_attribute_value *values, pv_uint32_t count) {
    // Attribute values are traced even for a resource marked deleted, because that test is made
    // later, in serveRcp.
    if (enter(182, [&](TraceData &d) { d.ptr(r).u32(count); })) traceAttrValues(values, count);
    // On a deleted resource no value reaches setAttributeValues: the attributes in the list are
    // answered with the error from index 0 on, and the record is completed.
    serveRcp<RMxAttributeIdResponseV1>(
        "stubSetAttributeValues", token, r, true,
        [&](RMRcpV1 *p, RMxAttributeIdResponseV1 *x) { p->setAttributeValues(x, values, count); },
        [&](unsigned int from, cu_error_t *e) { failSet(r, values, count, from, e); });
    leave(184);
}

void stubInvokeAction(rm_object_handle_t token, rm_action_response *r, pv_uint32_t action,
                      pv_structured_data_t *data) {
    if (enter(185, [&](TraceData &d) { d.ptr(r).u32(action); })) traceSd(82, data);
    // With the deleted test on, a deleted resource gets its one error answer from failAction with
    // start 0, followed by the completion.
    serveRcp<RMxActionResponseV1>(
        "stubInvokeAction", token, r, true,
        [&](RMRcpV1 *p, RMxActionResponseV1 *x) { p->invokeAction(x, action, data); },
        [&](unsigned int from, cu_error_t *e) { failAction(r, action, from, e); });
    leave(187);
}

void stubEnumerateConstraints(rm_object_handle_t token, rm_enum_constraints_response *r) {
    // The triple is 188, 189 and 190; nothing but the record address can be traced.
    enter(188, [&](TraceData &d) { d.ptr(r); });
    // The record has no error entry: the error reaches only the trace.
    serveRcp<RMxEnumConstraintsResponseV1>(
        "stubEnumerateConstraints", token, r, true,
        [&](RMRcpV1 *p, RMxEnumConstraintsResponseV1 *x) { p->enumerateConstraints(x); },
        [&](unsigned int, cu_error_t *) { complete(r); });
    leave(190);
}

void stubDefineConstraint(rm_object_handle_t token, rm_simple_response *r, hub_constraint_t *c) {
    // The constraint record is the library's: its address is traced.
    if (enter(191, [&](TraceData &d) { d.ptr(r).ptr(c); })) {
        // The address appears twice at level 2: in the entry record 192 beside the response, and
        // alone in record 84, the one that stands for the constraint.
        TraceData d;
        d.ptr(c);
        d.record(84);
    }
    serveRcp<RMxSimpleResponseV1>(
        "stubDefineConstraint", token, r, true,
        [&](RMRcpV1 *p, RMxSimpleResponseV1 *x) { p->defineConstraint(x, c); },
        [&](unsigned int, cu_error_t *e) { failSimple(r, e); });
    leave(193);
}

// A constraint is removed by its number, while stubDefineConstraint passes a whole constraint
// record; both give a single simple answer.
void stubUndefineConstraint(rm_object_handle_t token, rm_simple_response *r, pv_uint32_t id) {
    enter(194, [&](TraceData &d) { d.ptr(r).u32(id); });
    serveRcp<RMxSimpleResponseV1>(
        "stubUndefineConstraint", token, r, true,
        [&](RMRcpV1 *p, RMxSimpleResponseV1 *x) { p->undefineConstraint(x, id); },
        [&](unsigned int, cu_error_t *e) { failSimple(r, e); });
    leave(196);
}

void stubStartMonitoringResourceAttrs(rm_object_handle_t token, rm_attribute_value_response *r,
                                      rm_monitoring_data *data, pv_uint32_t count) {
    if (enter(203, [&](TraceData &d) { d.ptr(r).u32(count); })) traceMonitoringData(data, count);
    // Starting is refused on a deleted resource, whereas stubStopMonitoringResourceAttrs passes
    // false and still reaches it. Changing either one would let monitoring begin on a deleted
    // resource or keep it from ending.
    serveRcp<RMxAttributeValueResponseV1>(
        "stubStartMonitoringResourceAttrs", token, r, true,
        [&](RMRcpV1 *p, RMxAttributeValueResponseV1 *x) {
            p->startMonitoringResourceAttrs(x, data, count);
        },
        [&](unsigned int from, cu_error_t *e) { failMonitor(r, data, count, from, e); });
    leave(205);
}

void stubOnline(rm_object_handle_t token, rm_simple_response *r, pv_uint32_t node,
                pv_structured_data_t *data, hub_constraint_resolved_t *resolved,
                pv_uint32_t count) {
    // Three records at level 2: 210 with the node and the count, 80 for the structured data, and
    // 81 for the resolved constraints, of which only the address and number are shown.
    if (enter(209, [&](TraceData &d) { d.ptr(r).u32(node).u32(count); })) {
        traceSd(80, data);
        TraceData d;
        d.ptr(resolved).u32(count);
        d.record(81);
    }
    // The count refers to the resolved constraints and not to answers: going online gives a single
    // simple answer here, so the start index is ignored.
    serveRcp<RMxSimpleResponseV1>(
        "stubOnline", token, r, true,
        [&](RMRcpV1 *p, RMxSimpleResponseV1 *x) { p->online(x, node, data, resolved, count); },
        [&](unsigned int, cu_error_t *e) { failSimple(r, e); });
    leave(211);
}

// The extra parameter is the trace id of the structured data, so that the options of the two
// operations can be told apart in the trace.
#define RCP_OPTIONS_STUB(name, op, id, sdId)                                                    \
    void name(rm_object_handle_t token, rm_simple_response *r, pv_structured_data_t *data) {    \
        if (enter(id, [&](TraceData &d) { d.ptr(r); })) traceSd(sdId, data);                    \
        serveRcp<RMxSimpleResponseV1>(                                                          \
            #name, token, r, true, [&](RMRcpV1 *p, RMxSimpleResponseV1 *x) { p->op(x, data); }, \
            [&](unsigned int, cu_error_t *e) { failSimple(r, e); });                            \
        leave((id) + 2);                                                                        \
    }
// These use the triples 212 to 214 and 215 to 217, with the data under 85 and 86.
RCP_OPTIONS_STUB(stubOffline, offline, 212, 85)
RCP_OPTIONS_STUB(stubReset, reset, 215, 86)

void stubConstraintAdvisory(rm_object_handle_t token, rm_simple_response *r,
                            hub_constraint_alternate_resource_t *alternates, pv_uint32_t count) {
    // The alternates are traced by address and count only, under 88; their content is left to the
    // operation.
    if (enter(218, [&](TraceData &d) { d.ptr(r).u32(count); })) {
        TraceData d;
        d.ptr(alternates).u32(count);
        d.record(88);
    }
    serveRcp<RMxSimpleResponseV1>(
        "stubConstraintAdvisory", token, r, true,
        [&](RMRcpV1 *p, RMxSimpleResponseV1 *x) { p->constraintAdvisory(x, alternates, count); },
        [&](unsigned int, cu_error_t *e) { failSimple(r, e); });
    leave(220);
}

void stubGetControlLog(rm_object_handle_t token, rm_get_control_log_response *r, pv_uint32_t kind) {
    enter(221, [&](TraceData &d) { d.ptr(r).u32(kind); });
    // As with the constraints, the fail step only completes the record, so the caller sees the end
    // of the log without the error, which is found in the trace.
    serveRcp<RMxGetControlLogResponseV1>(
        "stubGetControlLog", token, r, true,
        [&](RMRcpV1 *p, RMxGetControlLogResponseV1 *x) { p->getControlLog(x, kind); },
        [&](unsigned int, cu_error_t *) { complete(r); });
    leave(223);
}

void stubGetResourceACL(rm_object_handle_t token, rm_get_acl_response *r) {
    enter(224, [&](TraceData &d) { d.ptr(r); });
    // A deleted resource is answered with a null ACL and the error, the same form failAcl gives
    // after an exception.
    serveRcp<RMxGetAclResponseV1>(
        "stubGetResourceACL", token, r, true,
        [&](RMRcpV1 *p, RMxGetAclResponseV1 *x) { p->getResourceACL(x); },
        [&](unsigned int, cu_error_t *e) { failAcl(r, e); });
    leave(226);
}

void stubSetResourceACL(rm_object_handle_t token, rm_simple_response *r, pv_binary_t *acl) {
    // The ACL is traced before the deleted test, so a refused change still shows in the trace what
    // was asked for.
    if (enter(227, [&](TraceData &d) { d.ptr(r).ptr(acl); })) traceAcl(acl);
    serveRcp<RMxSimpleResponseV1>(
        "stubSetResourceACL", token, r, true,
        [&](RMRcpV1 *p, RMxSimpleResponseV1 *x) { p->setResourceACL(x, acl); },
        [&](unsigned int, cu_error_t *e) { failSimple(r, e); });
    leave(229);
}

}  // namespace

// Fills the caller's table in place and returns the same pointer, so the call can be used as an
// argument. The pointer must not be null, and a slot not assigned here keeps what the caller had
// in it. The manager stubs belong to neither table.
rm_RCCP_methods *setRCCPStubAddresses(rm_RCCP_methods *m) {
    m->BindRCP = stubBindRCP;
    m->UnbindRCP = stubUnbindRCP;
    m->EnumerateResources = stubEnumerateResources;
    m->EnumerateSelectResources = stubEnumerateSelectResources;
    m->StartMonitoringMatchSet = stubStartMonitoringMatchSet;
    m->StopMonitoringMatchSet = stubStopMonitoringMatchSet;
    m->ValidateResourceHandles = stubValidateResourceHandles;
    m->DefineResource = stubDefineResource;
    m->UndefineResources = stubUndefineResources;
    m->RefreshConfig = stubRefreshConfig;
    m->PerformIntegrityChecks = stubPerformIntegrityChecks;
    m->GetClassAttributeValues = stubGetClassAttributeValues;
    m->SetClassAttributeValues = stubSetClassAttributeValues;
    m->InvokeClassAction = stubInvokeClassAction;
    m->CoordinatorElected = stubCoordinatorElected;
    // The enabling stub has the value-response signature and the disabling one below the
    // id-response signature; the slot types make the compiler reject a swap of the two.
    m->EnablePersClassAttrsNotification = stubEnablePersClassAttrsNotification;
    m->DisablePersClassAttrsNotification = stubDisablePersClassAttrsNotification;
    m->StartMonitoringClassAttrs = stubStartMonitoringClassAttrs;
    m->StopMonitoringClassAttrs = stubStopMonitoringClassAttrs;
    m->JoinPhase0 = stubJoinPhase0;
    m->JoinPhase1 = stubJoinPhase1;
    // This slot and the next two take no response record, so their stubs run through serveBare and
    // the library gets no answer from them.
    m->MessageReceived = stubMessageReceived;
    m->SendMessageError = stubSendMessageError;
    m->ConnectionChanged = stubConnectionChanged;
    m->GetClassACL = stubGetClassACL;
    m->SetClassACL = stubSetClassACL;
    m->GetNewResourceACL = stubGetNewResourceACL;
    m->SetNewResourceACL = stubSetNewResourceACL;
    return m;
}

// The counterpart for resources: tokens passed to these slots are cast to RMRcpV1, so the table
// must be used with resource tokens only. As above, the table is the caller's and comes back as
// the result.
rm_RCP_methods *setRCPStubAddresses(rm_RCP_methods *m) {
    m->GetAttributeValues = stubGetAttributeValues;
    m->SetAttributeValues = stubSetAttributeValues;
    m->InvokeAction = stubInvokeAction;
    m->EnumerateConstraints = stubEnumerateConstraints;
    m->DefineConstraint = stubDefineConstraint;
    m->UndefineConstraint = stubUndefineConstraint;
    m->EnablePersResourceAttrsNotification = stubEnablePersResourceAttrsNotification;
    // This stub and the one for stopping monitoring skip the deleted test; the other stubs in this
    // table answer a deleted resource with the error at once.
    m->DisablePersResourceAttrsNotification = stubDisablePersResourceAttrsNotification;
    m->StartMonitoringResourceAttrs = stubStartMonitoringResourceAttrs;
    m->StopMonitoringResourceAttrs = stubStopMonitoringResourceAttrs;
    m->Online = stubOnline;
    m->Offline = stubOffline;
    m->Reset = stubReset;
    m->ConstraintAdvisory = stubConstraintAdvisory;
    m->GetControlLog = stubGetControlLog;
    m->GetResourceACL = stubGetResourceACL;
    m->SetResourceACL = stubSetResourceACL;
    return m;
}
