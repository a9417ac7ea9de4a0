// ZEL.Program: define and undefine requests, the implicit programs of
// match sets, and the connection changes that clear unused ones.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "attr_internal.h"
#include "program_class.h"
#include "program_match.h"

namespace {

// Trace record ids of the definitions, on "Errors".
enum : unsigned int {
    // Written by traceError with the routine name and the error id; the undefine record below
    // carries the id alone.
    kTraceDefineError = 140,
    kTraceUndefineFailed = 141,
};

// These ids index persResAttrs, number the bits of the two masks below and arrive from callers as
// rm_attribute_id. Renumbering one means recomputing both masks.
enum : pv_uint32_t {
    kName = 0,
    kHandle = 1,
    kVarietyId = 2,
    kNodeList = 3,
    kProgramName = 4,
    kFilter = 5,
    kOrigin = 6,
    kNumAttrs = 7,
};
// Bits 0 and 4: a definition must bring kName and kProgramName.
constexpr pv_uint32_t ProgramReqdAttrList = 0x11;
// Bits 1, 2 and 6 (2 + 4 + 64 = 0x46): kHandle, kVarietyId and kOrigin are refused from the
// caller, because defineResourceInt fills in these columns itself.
constexpr pv_uint32_t ProgramInvAttrList = 0x46;

// Messages of ZEL.HostRM.cat used here.
enum : int {
    kMsgInvalidId = 1,
    kMsgInvForDefine = 2,
    kMsgNoHandle = 3,
    kMsgTwice = 6,
    kMsgType = 7,
    kMsgRequired = 13
};

// Tolerates a missing trace object and a null error, so callers need not test first. The error is
// only read and stays with the caller.
void traceError(const char *routine, cu_error_t *error) {
    if (pTrace != nullptr && error != nullptr)
        pTrace->recordFmtString(RMD_TRACE_ERRORS, 1, kTraceDefineError, "%s 0x%x", routine,
                                static_cast<unsigned>(error->cu_error_id));
}

// The common resource manager error of the id, traced.
cu_error_t *pkg_common_error(int errorId, const char *routine, int) {
    cu_error_t *error = nullptr;
    RMPkgCommonErrorV1(errorId, nullptr, &error);
    traceError(routine, error);
    return error;
}

// The framework's operation error (0x18001) naming the failed call.
cu_error_t *operationError(int rc, const char *call) {
    cu_error_t *error = nullptr;
    RMPkgCommonErrorV1(RM_ERROR_OPERATION, nullptr, &error, rc, call);
    return error;
}

// Token of findImpDefCB. The caller leaves found null, and finding it still null after the
// enumeration means no match. Both strings are borrowed and must outlive the enumerateRcps call.
struct Search {
    const char *name;
    const char *filter;  // null: a program without filter
    ProgramRcp *found;
};

// Matches implicit programs (origin 0) alone. A client's program of the same name is passed over,
// since stopMonitoringMatchSet may undefine whatever program its record points to.
int findImpDefCB(void *token, RMRcpV1 *resource, int) {
    Search *s = static_cast<Search *>(token);
    ProgramRcp *p = dynamic_cast<ProgramRcp *>(resource);
    if (p == nullptr || p->getOrigin() != 0 || std::strcmp(p->getProgNameUtf8(), s->name) != 0)
        return 1;
    const char *f = p->getFilterStringUtf8();
    // A null filter and an empty one count as different. Match sets search with "" and also define
    // with "" when the selection has no filter, so the two sides agree.
    bool same = (f == nullptr && s->filter == nullptr) ||
                (f != nullptr && s->filter != nullptr && std::strcmp(f, s->filter) == 0);
    if (!same) return 1;
    s->found = p;
    return 0;
}

// Returns 1 whatever happens, so one failed undefine does not end the sweep. Programs made by
// clients or still referenced by a match set are left alone.
int removeUnusedCB(void *token, RMRcpV1 *resource, int) {
    ProgramRccp *rccp = static_cast<ProgramRccp *>(token);
    ProgramRcp *p = dynamic_cast<ProgramRcp *>(resource);
    if (p == nullptr || p->getOrigin() != 0 || p->getRefCnt() != 0) return 1;
    cu_error_t *error = nullptr;
    try {
        rccp->undefineResourcesInt(p, &error);
    } catch (const std::exception &e) {
        error = RMMapExceptionToErrorV1(e);
    }
    // No request is waiting for this result, so the error is traced and released here.
    if (error != nullptr) {
        if (pTrace != nullptr)
            pTrace->recordUint32(RMD_TRACE_ERRORS, 1, kTraceUndefineFailed,
                                 static_cast<pv_uint32_t>(error->cu_error_id));
        cu_rel_error_1(error);
    }
    return 1;
}

}  // namespace

// ---- define and undefine --------------------------------------------------

void ProgramRccp::defineResourceInt(rm_attribute_value *values, pv_uint32_t count,
                                    pv_uint32_t origin, ProgramRcp **result, cu_error_t **error) {
    *result = nullptr;
    *error = nullptr;
    // Works in three stages: check the values, build the table row, then create the control point
    // and add the row. Nothing is created before all checks have passed. On failure *result stays
    // null and the caller must release *error.
    const RMPersAttrDefs *defs = programAttrs.persResAttrs;
    pv_uint32_t node = static_cast<pv_uint32_t>(getRmcp()->getNodeNumber());
    RMAttrBitsV1 given(kNumAttrs);
    // Positions 0 to 2 are the handle, the variety and the origin.
    std::vector<pv_char_t *> names(3);
    // Holds addresses, not copies: the caller's values and the locals below must stay alive until
    // addRow has run.
    std::vector<pv_value_t *> ptrs(3);
    std::vector<pv_data_type_t> types(3);
    const char *programName = nullptr, *filter = nullptr;
    cu_error_t *found = nullptr;
    // Keeps at most one error, releasing the previous one when a later check fails too.
    auto replace = [&](cu_error_t *e) {
        if (found != nullptr) cu_rel_error_1(found);
        found = e;
    };
    for (pv_uint32_t i = 0; i < count; ++i) {
        pv_uint32_t id = values[i].rm_attribute_id;
        // The range check comes first because id then indexes defs and is used as a shift count.
        if (id >= kNumAttrs) {
            replace(makeError(0x18000, kMsgInvalidId, nullptr));
            break;
        }
        if (given.test(id)) {
            replace(makeError(0x18000, kMsgTwice, defs[id].pName));
            break;
        }
        // Must precede the reads of rm_value below: with another type, ptr_array or ptr_char would
        // be the wrong member of the union.
        if (values[i].rm_data_type != defs[id].dataType) {
            replace(makeError(0x18005, kMsgType, defs[id].pName));
            break;
        }
        // For example, id 2 gives 1 << 2 = 4, which is in 0x46 and refused; id 5 gives 32, which
        // is not.
        if ((ProgramInvAttrList & (1u << id)) != 0) {
            replace(makeError(0x18000, kMsgInvForDefine, defs[id].pName));
            break;
        }
        // A caller may name the node list only if it is exactly this node. This check does not
        // break out of the loop, so a later error can still replace it.
        if (id == kNodeList) {
            const pv_array_t *nodes = values[i].rm_value.ptr_array;
            if (nodes == nullptr || nodes->element_count != 1 ||
                nodes->elements[0].val_uint32 != node)
                replace(pkg_common_error(0x1000f, "ProgramRccp::defineResource", 0));
        } else if (id == kProgramName) {
            programName = values[i].rm_value.ptr_char;
        } else if (id == kFilter) {
            filter = values[i].rm_value.ptr_char;
        }
        given.set(id);
        names.push_back(const_cast<pv_char_t *>(defs[id].pName));
        ptrs.push_back(&values[i].rm_value);
        types.push_back(defs[id].dataType);
    }
    // Skipped after an earlier error, because the loop may have stopped before reaching a required
    // attribute. Otherwise the missing one with the lowest id is reported.
    if (found == nullptr) {
        for (pv_uint32_t id = 0; id < kNumAttrs; ++id) {
            if ((ProgramReqdAttrList & (1u << id)) != 0 && !given.test(id)) {
                found = makeError(0x18006, kMsgRequired, defs[id].pName);
                break;
            }
        }
    }
    if (found != nullptr) {
        traceError("ProgramRccp::defineResourceInt", found);
        *error = found;
        return;
    }
    pv_resource_handle_t handle;
    makeResourceHandles(node, 1, 1, &handle);
    pv_value_t vHandle, vVariety, vOrigin, vNodes;
    std::memset(&vHandle, 0, sizeof vHandle);
    vVariety = vOrigin = vNodes = vHandle;
    vHandle.ptr_rsrc_handle = &handle;
    vVariety.val_uint32 = 1;
    vOrigin.val_uint32 = origin;
    // Fills the three slots reserved at the front; the caller's attributes follow from index 3.
    // The three vectors must stay parallel, since addRow takes them with a single count.
    names[0] = const_cast<pv_char_t *>("ResourceHandle");
    ptrs[0] = &vHandle;
    types[0] = PV_RSRC_HANDLE_PTR;
    names[1] = const_cast<pv_char_t *>("Variety");
    ptrs[1] = &vVariety;
    types[1] = PV_UINT32;
    names[2] = const_cast<pv_char_t *>("Origin");
    ptrs[2] = &vOrigin;
    types[2] = PV_UINT32;
    pv_array_t *nodes = nullptr;
    // Without a NodeList from the caller the row gets this node's. Otherwise nodes stays null and
    // the free at the end does nothing.
    if (!given.test(kNodeList)) {
        nodes = RMMakeArrayImmV1(PV_UINT32, 1, static_cast<int>(node));
        vNodes.ptr_array = nodes;
        names.push_back(const_cast<pv_char_t *>("NodeList"));
        ptrs.push_back(&vNodes);
        types.push_back(PV_UINT32_ARRAY);
    }
    ProgramRcp *program = nullptr;
    try {
        // The required check proves only that ProgramName was passed; its pointer may still be
        // null.
        if (programName == nullptr)
            throw RMOperErrorV1("ProgramRccp::DefineResourceInt", __LINE__, __FILE__,
                                "convUtf8ToSys", 0);
        // The object comes before the row. If addRow throws, program is set but *result is not, so
        // the handler can delete the object and the caller sees only the error.
        program = newRcp(&handle, programName, filter, origin);
        getTable()->addRow(names.data(), ptrs.data(), types.data(),
                           static_cast<pv_uint32_t>(names.size()));
        *result = program;
    } catch (const std::exception &e) {
        if (program != nullptr) program->deleteRcp();
        *error = RMMapExceptionToErrorV1(e);
        traceError("ProgramRccp::defineResourceInt", *error);
    }
    std::free(nodes);
}

void ProgramRccp::defineResource(RMDefineResourceResponseV1 *response, pv_structured_data_t *,
                                 rm_attribute_value *values, pv_uint32_t count) {
    ProgramRcp *program = nullptr;
    cu_error_t *error = nullptr;
    // Origin 1 marks a client's program: match sets and the sweep ignore it, and undefineResources
    // accepts it.
    defineResourceInt(values, count, 1, &program, &error);
    if (program != nullptr) {
        response->defineResourceResponse(program->getResourceHandle(), nullptr);
        reportClass(0);  // ResourceDefined
    } else {
        response->defineResourceResponse(nullptr, error);
        if (error != nullptr) cu_rel_error_1(error);
    }
}

// Failures leave here as exceptions, while error is merely cleared; hence the try block around
// each call.
void ProgramRccp::undefineResourcesInt(ProgramRcp *program, cu_error_t **error) {
    *error = nullptr;
    {
        // Out of the hash before it goes: the next scan must not walk it.
        lockRccpV1 hold(this);
        if (program->isTracked()) program->endMonitoringProgram();
    }
    // The handle belongs to the program, so the row must go before deleteRcp. If deleteRows
    // throws, the object remains but is no longer tracked.
    getTable()->deleteRows("ResourceHandle == $RH", program->getResourceHandle());
    program->deleteRcp();
}

void ProgramRccp::undefineResources(RMUndefineResourcesResponseV1 *response, pv_structured_data_t *,
                                    pv_resource_handle_t *handles, pv_uint32_t count) {
    std::vector<pv_resource_handle_t> undefined;
    for (pv_uint32_t i = 0; i < count; ++i) {
        cu_error_t *error = nullptr;
        RMRcpV1 *found = findRcpByHandle(&handles[i]);
        ProgramRcp *program = dynamic_cast<ProgramRcp *>(found);
        if (program == nullptr) {
            // Each handle gets its own answer, and a bad one does not stop the rest.
            error = makeError(0x10008, kMsgNoHandle, nullptr);
        } else if (program->getOrigin() == 0) {
            // Match-set records hold plain pointers to implicit programs, so a client may not
            // undefine one from under them.
            RMPkgCommonErrorV1(0x1000d, nullptr, &error);
        } else {
            try {
                undefineResourcesInt(program, &error);
            } catch (const std::exception &e) {
                error = RMMapExceptionToErrorV1(e);
            }
        }
        response->undefineResourcesResponse(&handles[i], error);
        if (error != nullptr)
            cu_rel_error_1(error);
        else
            undefined.push_back(handles[i]);
    }
    response->responseComplete();
    if (undefined.empty()) return;
    reportClass(1);  // ResourceUndefined
    // Pointers are taken only now that undefined has stopped growing, as push_back may move its
    // elements.
    std::vector<pv_resource_handle_t *> list;
    for (pv_resource_handle_t &h : undefined) list.push_back(&h);
    notifyResourcesUndefined(list.data(), static_cast<pv_uint32_t>(list.size()));
}

// ---- match sets -----------------------------------------------------------

void ProgramRccp::startMonitoringMatchSet(RMEnumResourcesResponseV1 *response, const char *select,
                                          pv_uint64_t matchSetId, pv_uint32_t options) {
    // Held from the search to the linking of the record, so that two starts for the same selection
    // cannot both miss the program and define it twice.
    lockRccpV1 hold(this);
    ProgramMatchV1 match = classifyMatchSet(itsMatchPatterns, select,
                                            static_cast<pv_uint32_t>(getRmcp()->getNodeNumber()));
    cu_error_t *error = nullptr;
    if (match.kind == 0) {
        RMRccpV1::startMonitoringMatchSet(response, select, matchSetId, options);
        return;
    }
    if (match.kind < 0) error = operationError(match.failedRc, match.failedCall);
    const std::string &name = match.name, &filter = match.filter;
    ImplicitMatchSet *record = nullptr;
    if (error == nullptr) {
        // Allocated before the program is defined, so running out of memory cannot leave a new
        // program without a record.
        record = static_cast<ImplicitMatchSet *>(std::calloc(1, sizeof *record));
        if (record == nullptr) error = operationError(0, "malloc");
    }
    ProgramRcp *program = nullptr;
    if (error == nullptr) {
        Search search{name.c_str(), filter.c_str(), nullptr};
        enumerateRcps(findImpDefCB, &search);
        program = search.found;
        if (program == nullptr) {
            // Name sshd with filter exec == 1 gives ProgramName == 'sshd' && Filter == 'exec ==
            // 1'. The string must live until defineResourceInt returns, because v only points to
            // it.
            std::string resourceName = "ProgramName == '" + name + "'";
            if (!filter.empty()) resourceName += " && Filter == '" + filter + "'";
            rm_attribute_value v[3];
            std::memset(v, 0, sizeof v);
            v[0].rm_attribute_id = kName;
            v[0].rm_data_type = PV_CHAR_PTR;
            v[0].rm_value.ptr_char = const_cast<char *>(resourceName.c_str());
            v[1].rm_attribute_id = kProgramName;
            v[1].rm_data_type = PV_CHAR_PTR;
            v[1].rm_value.ptr_char = const_cast<char *>(name.c_str());
            v[2].rm_attribute_id = kFilter;
            v[2].rm_data_type = PV_CHAR_PTR;
            v[2].rm_value.ptr_char = const_cast<char *>(filter.c_str());
            defineResourceInt(v, 3, 0, &program, &error);
            if (program != nullptr) reportClass(0);  // ResourceDefined
        }
    }
    if (error != nullptr) {
        response->responseCompleteError(error);
        cu_rel_error_1(error);
        // The record was not linked yet, and it may be null if its own allocation failed.
        std::free(record);
        return;
    }
    record->matchSetId = matchSetId;
    record->program = program;
    record->next = itsImplicitMatchSets;
    itsImplicitMatchSets = record;
    // One reference for each record: two match sets on one program make 2, and both must stop
    // before it can go.
    program->incRefCnt();
    response->enumResourcesResponse(program->getResourceHandle());
    response->responseComplete();
}

void ProgramRccp::stopMonitoringMatchSet(RMSimpleResponseV1 *response, pv_uint64_t matchSetId) {
    ImplicitMatchSet **link = &itsImplicitMatchSets;
    while (*link != nullptr && (*link)->matchSetId != matchSetId) link = &(*link)->next;
    // No record means the base class was given this match set at its start, so it must also stop
    // it.
    if (*link == nullptr) {
        RMRccpV1::stopMonitoringMatchSet(response, matchSetId);
        return;
    }
    ImplicitMatchSet *record = *link;
    *link = record->next;
    ProgramRcp *program = record->program;
    std::free(record);
    // The program goes at once only if this was its last reference and recovery is complete.
    // Otherwise it stays, and with count 0 it is left to removeUnused.
    if (program->decRefCnt() != 0 || itsConnState != RM_HUB_RECOVERY_COMPLETE) {
        response->simpleResponse(nullptr);  // kept until the next recovery
        return;
    }
    // Copied because the program, which owns the handle, is gone when the notification needs it.
    pv_resource_handle_t handle = *program->getResourceHandle();
    cu_error_t *error = nullptr;
    try {
        undefineResourcesInt(program, &error);
    } catch (const std::exception &e) {
        error = RMMapExceptionToErrorV1(e);
    }
    response->simpleResponse(error);
    if (error != nullptr) {
        cu_rel_error_1(error);
        return;
    }
    pv_resource_handle_t *list[1] = {&handle};
    notifyResourcesUndefined(list, 1);
    reportClass(1);  // ResourceUndefined
}

void ProgramRccp::connectionChanged(rm_connection_changed_type state) {
    // Stored for every state, since stopMonitoringMatchSet reads it to decide whether an unused
    // program may go immediately.
    itsConnState = state;
    if (state == RM_HUB_RECOVERY_COMPLETE) removeUnused();
}

void ProgramRccp::removeUnused() { enumerateRcps(removeUnusedCB, this); }
