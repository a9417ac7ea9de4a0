// The ZEL.Program resource control point: the program's name and filter,
// its sorted pid lists and the reports of Processes.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "attr_internal.h"
#include "program_class.h"

using namespace rmattrs;

namespace {

// The position in kProps is the property id, and so the bit that validate sets in itsFilterVars.
struct Prop {
    const char *name;
    pv_data_type_t type;
};
// propList: the names a filter may use, by property id.
const Prop kProps[kNumProps] = {
    {"ruser", PV_CHAR_PTR},
    {"user", PV_CHAR_PTR},
    {"args", PV_CHAR_PTR_ARRAY},
    {"exec", PV_INT32},
};

// Collects the properties a filter uses: a filter on user and exec gives 2 + 8 = 10. Unlike the
// match-set patterns, a name may occur more than once.
int validate(void *context, pv_char_t *name, pv_uint32_t, pv_int32_t parent,
             cu_validate_data_t *out) {
    if (parent != -1) return -1;  // no element of structured data
    for (pv_uint32_t id = 0; id < kNumProps; ++id) {
        if (std::strcmp(name, kProps[id].name) != 0) continue;
        out->type = kProps[id].type;
        out->id = id;
        *static_cast<pv_uint32_t *>(context) |= 1u << id;
        return 0;
    }
    return -1;
}

// The copy comes from strdup and is freed in release.
char *copyOrThrow(const char *text) {
    char *copy = strdup(text);
    if (copy == nullptr)
        throw RMOperErrorV1("ProgramRcp::ProgramRcp", __LINE__, __FILE__, "malloc", 0);
    return copy;
}

// Treats a list that was never allocated as empty, so callers need no null test.
pv_uint32_t countOf(const pv_array_t *list) { return list != nullptr ? list->element_count : 0; }

// The index of value, or where it would go (found tells which).
pv_uint32_t search(const pv_array_t *list, pv_int64_t value, bool *found) {
    // For 25 in {10, 20, 30}: mid 1 holds 20, so lo becomes 2; mid 2 holds 30, so hi becomes 2;
    // the result is 2, the place between 20 and 30.
    pv_uint32_t lo = 0, hi = countOf(list);
    while (lo < hi) {
        pv_uint32_t mid = lo + (hi - lo) / 2;
        pv_int64_t v = list->elements[mid].val_int64;
        if (v == value) {
            *found = true;
            return mid;
        }
        if (v < value)
            lo = mid + 1;
        else
            hi = mid;
    }
    *found = false;
    return lo;
}

// The key points to the handle inside the control point and must not outlive it.
pv_value_t keyOf(RMRcpV1 *rcp) {
    pv_value_t key;
    std::memset(&key, 0, sizeof key);
    key.ptr_rsrc_handle = rcp->getResourceHandle();
    return key;
}

}  // namespace

// Keeps the list ascending and free of duplicates, as the binary search requires. Returns 1 if the
// value was added and 0 if it was there already.
int insertInt64ArrayElm(pv_array_t **list, unsigned int *capacity, pv_int64_t value) {
    bool found;
    pv_uint32_t at = search(*list, value, &found);
    if (found) return 0;
    pv_uint32_t count = countOf(*list);
    if (count + 1 > *capacity) {
        // Capacity counts elements and goes 0, 8, 16, 32. The block is 8 bytes of header plus 8
        // for each element.
        unsigned int grown = *capacity == 0 ? 8 : *capacity * 2;
        pv_array_t *block = static_cast<pv_array_t *>(std::malloc(8 + 8 * std::size_t{grown}));
        // Nothing has been changed yet, so the old list and its capacity remain valid after the
        // throw.
        if (block == nullptr)
            throw RMOperErrorV1("insertInt64ArrayElm", __LINE__, __FILE__, "malloc", 0);
        block->element_count = count;
        block->pad = 0;
        // On the first insertion *list is still null and must not be read. Otherwise the copy
        // leaves a gap at the new element's place.
        if (count != 0) {
            std::memcpy(block->elements, (*list)->elements, 8 * std::size_t{at});
            std::memcpy(block->elements + at + 1, (*list)->elements + at,
                        8 * std::size_t{count - at});
        }
        std::free(*list);
        *list = block;
        *capacity = grown;
    } else {
        std::memmove((*list)->elements + at + 1, (*list)->elements + at,
                     8 * std::size_t{count - at});
    }
    std::memset(&(*list)->elements[at], 0, sizeof(*list)->elements[at]);
    (*list)->elements[at].val_int64 = value;
    (*list)->element_count = count + 1;
    return 1;
}

// Closes the gap but keeps the block and its capacity for later insertions. Removing index 1 of 3
// moves 3 - 1 - 1 = 1 element.
int removeInt64ArrayElm(pv_array_t **list, unsigned int *, pv_int64_t value) {
    bool found;
    pv_uint32_t at = search(*list, value, &found);
    if (!found) return 0;
    pv_uint32_t count = (*list)->element_count;
    std::memmove((*list)->elements + at, (*list)->elements + at + 1,
                 8 * std::size_t{count - at - 1});
    (*list)->element_count = count - 1;
    return 1;
}

ProgramRcp::ProgramRcp(const pv_resource_handle_t *handle, ProgramRccp *rccp,
                       const char *programName, const char *filter, unsigned int origin)
    : RMAttrRcpV1(handle, rccp, 1),
      pItsProgramRccp(rccp),
      itsConfigChanged(0),
      itsProgName(nullptr),
      itsFilterString(nullptr),
      itsProgNameUtf8(nullptr),
      itsFilterStringUtf8(nullptr),
      itsFilter(nullptr),
      itsFilterVars(0),
      itsOrigin(origin),
      itsRefCnt(0),
      itsChangeKind(0),
      itsCurrentCap(0),
      itsCurrentList(nullptr),
      itsChangeCap(0),
      itsChangeList(nullptr),
      itsHashNext(nullptr),
      itsHashPrev(nullptr),
      itsTracked(false) {
    // The destructor does not run for a constructor that throws, so the handler must free what was
    // acquired. The null initializers above let release cope with any stage reached.
    try {
        HostRMRmcp *rmcp = rccp->getHostRmcp();
        if (rmcp->convUtf8ToSys(programName, &itsProgName) != 0 || itsProgName == nullptr)
            throw RMOperErrorV1("ProgramRcp::ProgramRcp", __LINE__, __FILE__, "convUtf8ToSys", 0);
        // The UTF-8 originals are kept beside the converted strings because findImpDefCB compares
        // them with the UTF-8 text of a selection.
        itsProgNameUtf8 = copyOrThrow(programName);
        if (filter != nullptr) {
            if (rmcp->convUtf8ToSys(filter, &itsFilterString) != 0 || itsFilterString == nullptr)
                throw RMOperErrorV1("ProgramRcp::ProgramRcp", __LINE__, __FILE__, "convUtf8ToSys",
                                    0);
            itsFilterStringUtf8 = copyOrThrow(filter);
        }
        // An empty filter is stored but not compiled, so itsFilter stays null just as it does
        // without a filter.
        if (itsFilterString != nullptr && itsFilterString[0] != '\0') {
            itsFilterVars = 0;
            if (cu_comp_expr_1(itsFilterString, CU_EXPR_OPT_CLIENT_LAYOUT, validate, &itsFilterVars,
                               &itsFilter) != 0) {
                itsFilter = nullptr;
                throw CErrorExceptionV1();  // the compiler's error
            }
        }
    } catch (...) {
        release();
        throw;
    }
}

ProgramRcp::~ProgramRcp() {
    leaveMonitor();
    {
        lockRccpV1 hold(pItsProgramRccp);
        // Must come before release, as it walks itsCurrentList. It takes the class lock again, so
        // the code relies on that lock nesting within a thread.
        if (itsTracked) endMonitoringProgram();
    }
    release();
}

void ProgramRcp::release() {
    std::free(itsCurrentList);
    std::free(itsChangeList);
    std::free(itsProgName);
    std::free(itsProgNameUtf8);
    std::free(itsFilterString);
    std::free(itsFilterStringUtf8);
    if (itsFilter != nullptr) cu_free_expr_1(itsFilter, 0);
    // The pointers are reset so that a second call frees nothing twice.
    itsCurrentList = itsChangeList = nullptr;
    itsProgName = itsProgNameUtf8 = itsFilterString = itsFilterStringUtf8 = nullptr;
    itsFilter = nullptr;
}

// ---- the pid lists ----------------------------------------------------------

int ProgramRcp::addPid(int pid) {
    // The change list holds additions or removals, not both, so pending removals are reported
    // first. After removePid(5), addPid(9) sends the removal of 5 before 9 is recorded.
    if (itsChangeKind == 2) flushPidChanges();
    // A pid already listed is no change, so nothing is recorded for a report.
    if (insertInt64ArrayElm(&itsCurrentList, &itsCurrentCap, pid) == 0) return 0;
    insertInt64ArrayElm(&itsChangeList, &itsChangeCap, pid);
    itsChangeKind = 1;
    return 1;
}

int ProgramRcp::removePid(int pid) {
    // The mirror of addPid: pending additions are reported while the current list still includes
    // this pid.
    if (itsChangeKind == 1) flushPidChanges();
    if (removeInt64ArrayElm(&itsCurrentList, &itsCurrentCap, pid) == 0) return 0;
    insertInt64ArrayElm(&itsChangeList, &itsChangeCap, pid);
    itsChangeKind = 2;
    return 1;
}

void ProgramRcp::flushPidChanges() {
    // Nothing pending, no report. The change list and its kind are reset in computeDynValues, not
    // here.
    if (itsChangeKind == 0) return;
    pv_uint32_t id = kProgProcesses;
    reportDynAttributeValues(&id, 1, nullptr);
}

void ProgramRcp::beginMonitoringProgram() {
    lockRccpV1 hold(pItsProgramRccp);
    // Lists from an earlier monitoring period are emptied but keep their blocks.
    if (itsCurrentList != nullptr) itsCurrentList->element_count = 0;
    if (itsChangeList != nullptr) itsChangeList->element_count = 0;
    itsChangeKind = 0;
    pItsProgramRccp->addProgHash(this);
    // Set before the scan: if that throws, endMonitoringProgram would otherwise return early and
    // leave the program in the hash.
    itsTracked = true;
    int changes;
    try {
        changes = pItsProgramRccp->checkNewProcs(0);
    } catch (...) {
        endMonitoringProgram();
        throw;
    }
    // The initial population is not a change.
    if (itsChangeList != nullptr) itsChangeList->element_count = 0;
    itsChangeKind = 0;
    // This program has nothing pending by now, so its own initial pids are not sent as a change.
    if (changes != 0) pItsProgramRccp->sendChanges();
}

void ProgramRcp::endMonitoringProgram() {
    lockRccpV1 hold(pItsProgramRccp);
    if (!itsTracked) return;
    // Gives back this program's share in each process record it lists. The list must still be full
    // here, so it is emptied only afterwards.
    for (pv_uint32_t i = 0; i < countOf(itsCurrentList); ++i) {
        ProcData *r =
            pItsProgramRccp->findProcData(static_cast<int>(itsCurrentList->elements[i].val_int64));
        if (r == nullptr) continue;
        // The order matters: freeProcData may end the life of r, so it has to be the last use.
        if (--r->included <= 0) pItsProgramRccp->forgetProc(r);
        if (--r->nameMatches <= 0) pItsProgramRccp->freeProcData(r);
    }
    if (itsCurrentList != nullptr) itsCurrentList->element_count = 0;
    if (itsChangeList != nullptr) itsChangeList->element_count = 0;
    itsChangeKind = 0;
    pItsProgramRccp->removeProgHash(this);
    itsTracked = false;
}

int ProgramRcp::incRefCnt() {
    lockRcpV1 hold(this);
    return ++itsRefCnt;
}

int ProgramRcp::decRefCnt() {
    lockRcpV1 hold(this);
    // Stops at 0, so an extra release cannot make the count negative and hide the program from the
    // sweep's test for 0.
    if (--itsRefCnt < 0) itsRefCnt = 0;
    return itsRefCnt;
}

int ProgramRcp::getRefCnt() {
    lockRcpV1 hold(this);
    return itsRefCnt;
}

// ---- attribute services ----------------------------------------------------

void ProgramRcp::startAttribute(pv_uint32_t id, int, bool wasMonitored) {
    // A repeated start while Processes is already monitored must not reset the lists.
    if (id != kProgProcesses || wasMonitored) return;
    lockRccpV1 hold(pItsProgramRccp);
    try {
        beginMonitoringProgram();
    } catch (...) {
        // Answered by the start's report, which then undoes the start.
        itsStartFailure = std::current_exception();
    }
}

void ProgramRcp::stopAttribute(pv_uint32_t id) {
    if (id != kProgProcesses) return;
    lockRccpV1 hold(pItsProgramRccp);
    // After a failed start the program is not tracked, and there is nothing to undo.
    if (itsTracked) endMonitoringProgram();
}

void ProgramRcp::computeDynValues(const pv_uint32_t *ids, pv_uint32_t count,
                                  std::vector<rm_attribute_value> &values) {
    for (pv_uint32_t i = 0; i < count; ++i) {
        pv_value_t value;
        std::memset(&value, 0, sizeof value);
        if (ids[i] == kProgConfigChanged) {
            lockRcpV1 hold(this);
            value.val_uint32 = itsConfigChanged;
            // Reading consumes the flag: it is 1 in one report after a change and 0 in the next.
            itsConfigChanged = 0;
            values.push_back(attrValue(kProgConfigChanged, PV_UINT32, value));
            continue;
        }
        if (ids[i] != kProgProcesses) continue;
        lockRccpV1 hold(pItsProgramRccp);
        if (itsStartFailure) {
            std::exception_ptr failure = itsStartFailure;
            // Cleared before the rethrow, so a failed start is raised once and a later report is
            // not affected.
            itsStartFailure = nullptr;
            std::rethrow_exception(failure);
        }
        pv_uint32_t cur = countOf(itsCurrentList), changed = countOf(itsChangeList);
        // Works the previous count back from the pending change. With 5 current pids and 2
        // changed, additions give 3 and removals give 7; with nothing pending it is 0.
        pv_int32_t prev = itsChangeKind == 1   ? static_cast<pv_int32_t>(cur - changed)
                          : itsChangeKind == 2 ? static_cast<pv_int32_t>(cur + changed)
                                               : 0;
        // One block: the structured data, then its two arrays.
        std::size_t sdSize = 8 + 16 * 4, curSize = 8 + 8 * std::size_t{cur},
                    chSize = 8 + 8 * std::size_t{changed};
        // With 3 current pids and 1 changed this is 72 + 32 + 16 = 120 bytes. The array pointers
        // set below point into the same block, so it must be freed as a whole.
        char *block = static_cast<char *>(std::calloc(1, sdSize + curSize + chSize));
        if (block == nullptr)
            throw RMOperErrorV1("ProgramRcp::reportDynAttributeValues", __LINE__, __FILE__,
                                "malloc", 0);
        auto *sd = reinterpret_cast<pv_structured_data_t *>(block);
        auto *curList = reinterpret_cast<pv_array_t *>(block + sdSize);
        auto *chList = reinterpret_cast<pv_array_t *>(block + sdSize + curSize);
        curList->element_count = cur;
        if (cur != 0)
            std::memcpy(curList->elements, itsCurrentList->elements, 8 * std::size_t{cur});
        chList->element_count = changed;
        if (changed != 0)
            std::memcpy(chList->elements, itsChangeList->elements, 8 * std::size_t{changed});
        sd->element_count = 4;
        sd->elements[0].data_type = PV_INT32;
        sd->elements[0].value.val_int32 = static_cast<pv_int32_t>(cur);
        sd->elements[1].data_type = PV_INT32;
        sd->elements[1].value.val_int32 = prev;
        sd->elements[2].data_type = PV_INT64_ARRAY;
        sd->elements[2].value.ptr_array = curList;
        sd->elements[3].data_type = PV_INT64_ARRAY;
        sd->elements[3].value.ptr_array = chList;
        // The pending change has been copied into the report, so the next one starts empty.
        itsChangeKind = 0;
        if (itsChangeList != nullptr) itsChangeList->element_count = 0;
        value.ptr_sd = sd;
        values.push_back(attrValue(kProgProcesses, PV_SD_PTR, value));
    }
}

// Only ProgramName and Filter of a client-defined program can be set; the
// scans keep using the name and filter the resource was made with.
void ProgramRcp::setAttributeValues(RMAttributeIdResponseV1 *response, rm_attribute_value *values,
                                    pv_uint32_t count) {
    const RMAttrClassV1 &a = pItsProgramRccp->getAttrs();
    const RMAttrMessagesV1 &m = *a.messages;
    // Nothing in an implicit program can be set. Each value is answered with the first error that
    // applies: unknown id, repeated id, or read-only.
    if (itsOrigin == 0) {
        RMAttrBitsV1 seen(a.numPersResAttrs);
        for (pv_uint32_t i = 0; i < count; ++i) {
            pv_uint32_t id = values[i].rm_attribute_id;
            cu_error_t *error;
            if (id >= a.numPersResAttrs)
                error = pItsProgramRccp->makeError(0x18000, m.invalidId, nullptr);
            else if (seen.test(id))
                error = pItsProgramRccp->makeError(0x18004, m.duplicate, a.persResAttrs[id].pName);
            else
                error = pItsProgramRccp->makeError(0x10005, m.readOnly, a.persResAttrs[id].pName);
            seen.set(id);
            response->attributeIdResponse(static_cast<int>(id), error);
            cu_rel_error_1(error);
        }
        response->responseComplete();
        return;
    }
    // checkSet is given the response to answer on, and what it returns is what gets written and,
    // where asked for, notified.
    std::vector<Accepted> accepted =
        checkSet(pItsProgramRccp, a.persResAttrs, a.numPersResAttrs, response, values, count,
                 [&](pv_uint32_t id) { return isNotified(id); });
    bool wrote =
        writeAccepted(a.persResAttrs, accepted, response,
                      [&](pv_char_t **n, pv_value_t **v, pv_data_type_t *t, pv_uint32_t k) {
                          // Updates the row in the table only, under this resource's handle; the
                          // members built by the constructor are not touched.
                          pItsProgramRccp->getTable()->setFieldsByKey(
                              keyOf(this), PV_RSRC_HANDLE_PTR, n, v, t, k);
                      });
    // Without a write there is no change to announce.
    if (!wrote) return;
    std::vector<rm_attribute_value> notify = notifyList(accepted);
    if (!notify.empty()) sendPersChanges(notify.data(), static_cast<pv_uint32_t>(notify.size()));
    if (isMonitored(kProgConfigChanged)) {
        {
            lockRcpV1 hold(this);
            // Raised under the lock with which computeDynValues reads and clears it, and set
            // before the report so that the report can carry 1.
            itsConfigChanged = 1;
        }
        pv_uint32_t id = kProgConfigChanged;
        reportDynAttributeValues(&id, 1, nullptr);
    }
}
