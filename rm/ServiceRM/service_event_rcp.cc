// A ZEL.ServiceEvent resource: its working values, the merge of incoming
// reports and changes, and the framework's attribute requests.
#include <strings.h>

#include <cstring>

#include "service_rm.h"

namespace {

enum : unsigned int { kTraceGet = 19, kTraceSet = 20 };
// Matches the number of persistent attributes, since each can be listed once at most.
constexpr size_t kMaxChangedNames = SE_NumAttrs;
// A name's position is its dynamic attribute id: id 1 is ConfigChanged and id 4 is
// ConfigChangedName, the two that reportDynAttributeValues fills in itself.
const char *const kDynNames[5] = {"OpState", "ConfigChanged", "Counter", "Quantity",
                                  "ConfigChangedName"};

// The key holds the caller's pointer, not a copy of the handle, so the handle must outlive the
// table call that uses the key.
pv_value_t keyOf(pv_resource_handle_t *h) {
    pv_value_t k{};
    k.ptr_rsrc_handle = h;
    return k;
}

// An absent value counts as no, and the case of the text does not matter.
bool isYes(const SValue &v) { return v.present && strcasecmp(v.str.c_str(), "Yes") == 0; }

// Sends the error and then releases it, so the caller must not touch e afterwards.
void answerIdError(RMAttributeIdResponseV1 *r, pv_uint32_t id, cu_error_t *e) {
    r->attributeIdResponse(static_cast<int>(id), e);
    cu_rel_error_1(e);
}
void answerValueError(RMAttributeValueResponseV1 *r, pv_uint32_t id, cu_error_t *e) {
    r->attributeValueErrorResponse(static_cast<int>(id), e);
    cu_rel_error_1(e);
}

}  // namespace

ServiceEventRcp::ServiceEventRcp(const pv_resource_handle_t *handle, ServiceEventRccp *rccp,
                                 unsigned int variety)
    : RMTableRcpV1(handle, rccp, variety, SE_NumAttrs, 5) {
    clearConfigChangedName();
}

ServiceEventRcp::~ServiceEventRcp() = default;

// The value is a structure of a count followed by an array of names; addConfigChangedName keeps
// the two in step. Here it goes back to a count of 0 and an empty array.
void ServiceEventRcp::clearConfigChangedName() {
    itsConfigChangedName = SValue::sd({SValue::int32(0), SValue::array(PV_CHAR_PTR_ARRAY, {})});
}

// Tests one bit per variety in the attribute's bitmap. Variety 10, for example, looks at byte 1
// with mask 4. Varieties of 64 and above are refused before the bitmap is read. The id is used as
// an index without a check, so callers must have tested it against SE_NumAttrs first.
bool ServiceEventRcp::validForVariety(pv_uint32_t id) {
    const RMPersAttrDefs &d = serviceEventResourceDefs()[id];
    unsigned int v = getResourceVariety();
    return v < 64 && (d.varieties[v / 8] & (1u << (v % 8))) != 0;
}

pv_data_type_t ServiceEventRcp::getMyValuesDataType(int i) {
    return serviceEventResourceDefs()[i].dataType;
}
pv_uint32_t ServiceEventRcp::getMyValuesId(int i) { return static_cast<pv_uint32_t>(i); }
SValue &ServiceEventRcp::getMyValues(int i) { return itsValues[i]; }
void ServiceEventRcp::setMyValues(int i, const SValue &v) { itsValues[i] = v; }
const char *ServiceEventRcp::getMyValuesNames(int i) { return serviceEventResourceDefs()[i].pName; }

// Records that a persistent attribute changed, for the next ConfigChangedName report. The count in
// items[0] is rewritten from the array's size after each addition.
void ServiceEventRcp::addConfigChangedName(pv_uint32_t id) {
    SValue &list = itsConfigChangedName.items[1];
    const char *name = serviceEventAttrName(id);
    // A name is listed once, so the list never outgrows the attributes.
    for (const SValue &e : list.items)
        if (e.str == name) return;
    if (list.items.size() >= kMaxChangedNames) return;
    list.items.push_back(SValue::text(name));
    itsConfigChangedName.items[0] = SValue::int32(static_cast<pv_int32_t>(list.items.size()));
}

// Loads the row into itsValues once. While itsReady is set the call does nothing, which keeps
// changes that putMyData has not yet written from being overwritten by a fresh read.
void ServiceEventRcp::getMyData() {
    if (itsReady) return;
    RMBaseTableV1 *table = getSeRccp()->getTable();
    const RMPersAttrDefs *defs = serviceEventResourceDefs();
    std::vector<pv_char_t *> names;
    // Sized in full beforehand because ptrs holds addresses of its elements. The handle is the
    // lookup key and not a requested column, so attribute id sits in cell id - 1.
    std::vector<pv_value_t> cells(SE_NumAttrs - 1);
    std::vector<pv_value_t *> ptrs;
    for (pv_uint32_t id = 1; id < SE_NumAttrs; ++id) {
        names.push_back(const_cast<pv_char_t *>(defs[id].pName));
        ptrs.push_back(&cells[id - 1]);
    }
    table->getFieldsByKey(keyOf(getResourceHandle()), PV_RSRC_HANDLE_PTR, names.data(), ptrs.data(),
                          SE_NumAttrs - 1);
    // Attribute 0 is filled from the resource's own handle, not from the row.
    itsValues[0] = SValue::handle(*getResourceHandle());
    for (pv_uint32_t id = 1; id < SE_NumAttrs; ++id) {
        // The conversion has to come first, because the cell is released on the next line.
        itsValues[id] = fromPv(defs[id].dataType, cells[id - 1]);
        freePv(defs[id].dataType, &cells[id - 1]);
    }
    itsReady = true;
}

// Writes the whole row back except attribute 0, then drops the working values. It does nothing
// unless getMyData has loaded them. If the table throws, itsReady and the values stay as they
// were.
void ServiceEventRcp::putMyData() {
    if (!itsReady) return;
    RMBaseTableV1 *table = getSeRccp()->getTable();
    const RMPersAttrDefs *defs = serviceEventResourceDefs();
    std::vector<pv_char_t *> names;
    std::vector<pv_value_t> cells;
    std::vector<pv_data_type_t> types;
    for (pv_uint32_t id = 1; id < SE_NumAttrs; ++id) {
        names.push_back(const_cast<pv_char_t *>(defs[id].pName));
        cells.push_back(toPv(itsValues[id]));
        types.push_back(defs[id].dataType);
    }
    // Taken only once cells is complete; an address taken while it was still growing could be left
    // dangling by a reallocation.
    std::vector<pv_value_t *> ptrs;
    for (pv_value_t &c : cells) ptrs.push_back(&c);
    try {
        table->setFieldsByKey(keyOf(getResourceHandle()), PV_RSRC_HANDLE_PTR, names.data(),
                              ptrs.data(), types.data(), static_cast<pv_uint32_t>(names.size()));
    } catch (...) {
        // The converted cells belong to this method, so they are released on the failure path too
        // before the exception goes on.
        for (size_t i = 0; i < cells.size(); ++i) freePv(types[i], &cells[i]);
        throw;
    }
    for (size_t i = 0; i < cells.size(); ++i) freePv(types[i], &cells[i]);
    // Emptying the values and clearing itsReady makes the next getMyData read the table again.
    // References obtained from getNodeList show no nodes after this point.
    for (SValue &v : itsValues) v = SValue{};
    itsReady = false;
}

// Returns the live working list, loading it if needed. Edits made through the reference reach the
// table only with the next putMyData.
SValue &ServiceEventRcp::getNodeList() {
    getMyData();
    return itsValues[SE_Nodes];
}

// Finds the stored node that an incoming report repeats and returns its index, or -1 when there is
// no match or the report does not carry exactly one node.
int ServiceEventRcp::getNode(rm_attribute_value *values, pv_uint32_t count) {
    const rm_attribute_value *in = nullptr;
    for (pv_uint32_t i = 0; i < count; ++i)
        if (values[i].rm_attribute_id == SE_Nodes) in = &values[i];
    if (in == nullptr) return -1;
    SValue nodes = fromPv(PV_SD_PTR_ARRAY, in->rm_value);
    if (nodes.items.size() != 1) return -1;
    const SValue &node = nodes.items[0];
    const SValue &stored = getNodeList();
    for (size_t i = 0; i < stored.items.size(); ++i) {
        const SValue &s = stored.items[i];
        // Error class, error code and reporting location must all agree before anything else is
        // considered.
        if (compareSDstring(s, node, N_ErrorClass) != 0 ||
            compareSDstring(s, node, N_ErrorCode) != 0 ||
            compareSDstring(s, node, N_ReportingLocCode) != 0)
            continue;
        // For class OS with type ULO those three fields are not enough: the partition id and name
        // must match as well, so the same error in two partitions stays two nodes.
        bool uloOS = s.items[N_ErrorClass].present && s.items[N_OSType].present &&
                     strcasecmp(s.items[N_ErrorClass].str.c_str(), "OS") == 0 &&
                     strcasecmp(s.items[N_OSType].str.c_str(), "ULO") == 0;
        if (uloOS && (compareSDstring(s, node, N_PartitionId) != 0 ||
                      compareSDstring(s, node, N_PartitionName) != 0))
            continue;
        return static_cast<int>(i);
    }
    return -1;
}

// Appends the first incoming node in normalised form and returns its index: with two nodes stored,
// the new one gets 2. It records no changed name; updateResource adds SE_Nodes to its own list.
int ServiceEventRcp::createNode(rm_attribute_value *values, pv_uint32_t count) {
    for (pv_uint32_t i = 0; i < count; ++i) {
        if (values[i].rm_attribute_id != SE_Nodes) continue;
        SValue nodes = fromPv(PV_SD_PTR_ARRAY, values[i].rm_value);
        if (nodes.items.empty()) return -1;
        SValue node = nodes.items[0];
        normaliseNode(node);
        SValue &stored = getNodeList();
        // The stored list may have been absent until now, so its type and presence are set along
        // with the new entry.
        stored.type = PV_SD_PTR_ARRAY;
        stored.present = true;
        stored.items.push_back(std::move(node));
        return static_cast<int>(stored.items.size() - 1);
    }
    return -1;
}

// Merges a repeated report into a stored node. Returns SE_Nodes when something changed and 0
// otherwise. duplicateChanged is only ever set to true here, so the caller must initialise it.
int ServiceEventRcp::updateNode(int index, const SValue &nodes, bool *duplicateChanged) {
    if (!nodes.present || nodes.items.empty()) return 0;
    SValue &stored = getNodeList();
    if (index < 0 || static_cast<size_t>(index) >= stored.items.size()) return 0;
    const SValue &in = nodes.items[0];
    SValue &s = stored.items[static_cast<size_t>(index)];
    bool changed = false;
    pv_uint32_t inDup = in.items[N_DuplicateCount].u32();
    // A non-zero count that differs from the stored one is taken as it stands, with its last
    // timestamp: stored 3 and incoming 5 gives 5.
    if (inDup != 0 && inDup != s.items[N_DuplicateCount].u32()) {
        s.items[N_DuplicateCount] = SValue::uint32(inDup);
        s.items[N_LastTimestamp] = in.items[N_LastTimestamp];
        changed = true;
    } else {
        const SValue &so = s.items[N_OrigTimestamp], &io = in.items[N_OrigTimestamp];
        bool sameOrig = so.present && io.present && so.str == io.str;
        const SValue &il = in.items[N_LastTimestamp];
        // Without a new count, a report counts as one more occurrence only if its original
        // timestamp differs and it has no last timestamp. Stored 3 then becomes 4, and the
        // incoming original time becomes the last time. The same report sent twice changes
        // nothing.
        if (!sameOrig && (!il.present || il.str.empty())) {
            s.items[N_DuplicateCount] = SValue::uint32(s.items[N_DuplicateCount].u32() + 1);
            s.items[N_LastTimestamp] = io;
            changed = true;
        }
    }
    if (!changed) return 0;
    if (duplicateChanged != nullptr) *duplicateChanged = true;
    addConfigChangedName(SE_Nodes);
    return SE_Nodes;
}

// Returns SE_Status if the text was stored, or 0 if nothing changed. It works on itsValues
// directly, so getMyData must have run, as for the other update methods that do not load the row
// themselves.
int ServiceEventRcp::updateStatus(const SValue &text) {
    if (!text.present || text.str.empty()) return 0;
    SValue &s = itsValues[SE_Status];
    // Closed is final: once stored, in whatever case, no later status replaces it.
    if (s.present && strcasecmp(s.str.c_str(), "Closed") == 0) return 0;
    if (s.present && strcasecmp(s.str.c_str(), text.str.c_str()) == 0) return 0;
    s = SValue::text(text.str);
    addConfigChangedName(SE_Status);
    return SE_Status;
}

int ServiceEventRcp::updateCalledHome(pv_uint32_t value) {
    // The presence test matters for 0: storing 0 over an absent value is a change, while storing 0
    // over a present 0 is not.
    if (itsValues[SE_CalledHome].u32() == value && itsValues[SE_CalledHome].present) return 0;
    itsValues[SE_CalledHome] = SValue::uint32(value);
    addConfigChangedName(SE_CalledHome);
    return SE_CalledHome;
}

pv_uint32_t ServiceEventRcp::getCalledHome() {
    getMyData();
    return itsValues[SE_CalledHome].u32();
}

bool ServiceEventRcp::getCallHomeCandidate() {
    getMyData();
    return isYes(itsValues[SE_CallHomeCandidate]);
}

// SE_CECommentsNew appends one comment, while SE_CEComments replaces the whole list. Both report
// SE_CEComments, the attribute that is actually stored.
int ServiceEventRcp::updateCEComment(pv_uint32_t id, const SValue &value) {
    SValue &stored = itsValues[SE_CEComments];
    if (id == SE_CECommentsNew) {
        if (!value.present || value.items.empty()) return 0;
        // Only the latest comment is compared, so an immediate repeat is dropped but a text used
        // earlier can be added again. The size check comes first, so fields are compared only
        // between comments of equal length.
        if (stored.present && !stored.items.empty()) {
            const SValue &last = stored.items.back();
            bool same = last.items.size() == value.items.size();
            for (size_t f = 0; same && f < value.items.size(); ++f)
                same = compareSDstring(last, value, f) == 0;
            if (same) return 0;
        }
        stored.type = PV_SD_PTR_ARRAY;
        stored.present = true;
        stored.items.push_back(value);
    } else {
        if (!value.present || value.items.empty()) return 0;
        if (equivalentSDArrays(stored, value)) return 0;
        stored = value;
    }
    addConfigChangedName(SE_CEComments);
    return SE_CEComments;
}

// Replaces a whole list or applies one FRUListNew entry, and returns the id of the list that
// changed, or 0. An empty value is ignored, so it cannot be used to clear a list.
int ServiceEventRcp::updateFRUList(pv_uint32_t id, const SValue &value) {
    if (!value.present || value.items.empty()) return 0;
    if (id == SE_FRUList || id == SE_FRUListAdditional) {
        if (equivalentSDArrays(itsValues[id], value)) return 0;
        itsValues[id] = value;
        addConfigChangedName(id);
        return static_cast<int>(id);
    }
    // FRUListNew: one replaced or added part.
    if (value.items.size() != 4 || !value.items[3].present) {
        __VError("Error - FRUListNew data is incomplete.");
        return 0;
    }
    const SValue &loc = value.items[0], &part = value.items[1], &time = value.items[2];
    // The fourth field picks the list: Yes means a part from the original list was replaced,
    // anything else means an additional part.
    pv_uint32_t target = isYes(value.items[3]) ? SE_FRUList : SE_FRUListAdditional;
    SValue &list = itsValues[target];
    int found = -1;
    // In the original list the location alone identifies an entry. In the additional list part and
    // time must match too, so one location can appear there several times.
    for (size_t i = 0; i < list.items.size() && found < 0; ++i) {
        const SValue &e = list.items[i];
        if (e.items.empty() || !sameTextNoCase(e.items[0], loc)) continue;
        if (target == SE_FRUListAdditional &&
            (e.items.size() < 3 || !sameTextNoCase(e.items[1], part) ||
             !sameTextNoCase(e.items[2], time)))
            continue;
        found = static_cast<int>(i);
    }
    if (target == SE_FRUList) {
        if (found < 0) {
            __VDebug("FRUListNew: additions to the original FRU list are not allowed");
            return 0;
        }
        SValue &old = list.items[static_cast<size_t>(found)];
        // Entries can be short, so missing fields get a default. Replacing P1 by P2 at U1 turns
        // {U1, P1} into {U1, P1, Yes, P2, time, n/a}. A later change to P3 still keeps P1 as the
        // original part and overwrites only the new part and time.
        SValue refCode = old.items.size() > 5 ? old.items[5] : SValue::text("n/a");
        SValue oldPart = old.items.size() > 1 ? old.items[1] : SValue::absentText();
        old = SValue::sd({loc, oldPart, SValue::text("Yes"), part, time, refCode});
    } else {
        // The same location, part and time are already listed, so a repeated request changes
        // nothing.
        if (found >= 0) return 0;
        list.type = PV_SD_PTR_ARRAY;
        list.present = true;
        list.items.push_back(SValue::sd({loc, part, time}));
    }
    addConfigChangedName(target);
    return static_cast<int>(target);
}

// Passes nodes to the class's counters and stores the resulting change counter. An index of 0 or
// more handles that one node; a negative index handles all of them. An index past the end or an
// empty list leaves the counter's value as it was.
pv_uint32_t ServiceEventRcp::updateNodeCounters(int index) {
    getMyData();
    ServiceEventRccp *rccp = getSeRccp();
    const SValue &nodes = itsValues[SE_Nodes];
    auto one = [&](const SValue &n, pv_uint32_t counter, int fromConsole) {
        return rccp->updateNodeCounters(
            n.items[N_ErrorClass].cstr(), firstOf(n.items[N_CecMT]).c_str(),
            firstOf(n.items[N_CecMS]).c_str(), n.items[N_PartitionId].cstr(),
            n.items[N_PartitionName].cstr(), counter, fromConsole);
    };
    pv_uint32_t counter = itsValues[SE_ChangeCounter].u32();
    if (index >= 0) {
        if (static_cast<size_t>(index) < nodes.items.size())
            counter = one(nodes.items[static_cast<size_t>(index)], counter, 1);
    } else {
        // Every node is given the same starting counter, so the results are not chained, and the
        // value returned for the last node is the one kept. Only the first node is flagged as
        // coming from the console.
        pv_uint32_t current = counter;
        for (size_t i = 0; i < nodes.items.size(); ++i)
            counter = one(nodes.items[i], current, i == 0 ? 1 : 0);
    }
    itsValues[SE_ChangeCounter] = SValue::uint32(counter);
    return counter;
}

// Merges an incoming report: an unknown node is added, while a known one has its attributes
// updated one by one. Any change then moves the counters, and only a changed duplicate count goes
// on to notifications. The row is written back at the end.
void ServiceEventRcp::updateResource(const SValue *changedNames, rm_attribute_value *values,
                                     pv_uint32_t count) {
    getMyData();
    std::vector<pv_uint32_t> changed;
    bool duplicate = false;
    // The result decides the whole path. If createNode also returns -1, nothing is merged and no
    // counter moves.
    int node = getNode(values, count);
    if (node < 0) {
        node = createNode(values, count);
        if (node >= 0) {
            collectEEData(node);
            doCallHome(node);
            changed.push_back(SE_Nodes);
        }
    } else {
        std::vector<pv_uint32_t> ids;
        // changedNames has the same layout as ConfigChangedName, a count and then the names.
        // Without it, every attribute id is tried against the incoming values.
        if (changedNames != nullptr && changedNames->items.size() >= 2) {
            const SValue &list = changedNames->items[1];
            size_t n = static_cast<size_t>(changedNames->items[0].u32());
            // Bounded by both the stated count and the real array, so a count of 5 with three
            // names reads three.
            for (size_t i = 0; i < n && i < list.items.size(); ++i)
                for (pv_uint32_t id = 0; id < SE_NumAttrs; ++id)
                    if (list.items[i].present && list.items[i].str == serviceEventAttrName(id))
                        ids.push_back(id);
        } else {
            for (pv_uint32_t id = 0; id < SE_NumAttrs; ++id) ids.push_back(id);
        }
        for (pv_uint32_t id : ids) {
            for (pv_uint32_t i = 0; i < count; ++i) {
                if (values[i].rm_attribute_id != id) continue;
                SValue in = fromPv(values[i].rm_data_type, values[i].rm_value);
                int r = 0;
                switch (id) {
                    case SE_Status:
                        r = updateStatus(in);
                        break;
                    case SE_CalledHome:
                        r = updateCalledHome(in.u32());
                        break;
                    case SE_CEComments:
                    case SE_CECommentsNew:
                        r = updateCEComment(id, in);
                        break;
                    case SE_FRUList:
                    case SE_FRUListAdditional:
                    case SE_FRUListNew:
                        r = updateFRUList(id, in);
                        break;
                    case SE_Nodes:
                        r = updateNode(node, in, &duplicate);
                        break;
                    default:
                        break;
                }
                // r can differ from id: SE_CECommentsNew returns SE_CEComments. The list therefore
                // names stored attributes, whose values can be read from itsValues below.
                if (r != 0) changed.push_back(static_cast<pv_uint32_t>(r));
            }
        }
    }
    if (!changed.empty()) {
        // The counter is updated before the values are collected, so that a notification carries
        // the new number.
        updateNodeCounters(node);
        changed.push_back(SE_ChangeCounter);
        // Comes before the notification is built so that the called-home value can be part of it.
        if (duplicate && doCallHome(0)) changed.push_back(SE_CalledHome);
        if (duplicate) {
            if (isBoundTo()) {
                std::vector<rm_attribute_value> out;
                for (pv_uint32_t id : changed)
                    out.push_back(
                        {id, getMyValuesDataType(static_cast<int>(id)), toPv(itsValues[id])});
                notifyPersistentResourceAttrsModified(out.data(),
                                                      static_cast<pv_uint32_t>(out.size()));
                // The notification values were converted for this call alone and are released once
                // it returns.
                for (rm_attribute_value &v : out) freePv(v.rm_data_type, &v.rm_value);
            }
            // Dynamic attribute 4 is ConfigChangedName; reportDynAttributeValues empties the list
            // after delivering it.
            pv_uint32_t id = 4;
            if (isMonitored(id)) reportDynAttributeValues(&id, 1, nullptr);
        } else {
            // Nothing is reported on this path, so the names are dropped; otherwise they would
            // turn up in a later, unrelated report.
            clearConfigChangedName();
        }
    }
    // Runs even when nothing changed, because it also releases the values loaded at the top.
    putMyData();
}

// Handles each value on its own: a refused one gets an error response and the rest are still
// applied. Accepted values get no individual answer, only the final responseComplete.
void ServiceEventRcp::setAttributeValues(RMAttributeIdResponseV1 *response,
                                         rm_attribute_value *values, pv_uint32_t count) {
    // Held for the whole method, so the deletion check below stays ahead of any use of the row.
    SeGuard hold;
    const RMPersAttrDefs *defs = serviceEventResourceDefs();
    const char *r = "setAttributeValues";
    // Undefined while the request waited for the mutex: its row is gone.
    if (isDeleted()) {
        for (pv_uint32_t i = 0; i < count; ++i)
            answerIdError(response, values[i].rm_attribute_id,
                          pkg_common_error(SE_ERR_HANDLE, r, nullptr));
        response->responseComplete();
        return;
    }
    bool seen[SE_NumAttrs] = {};
    std::vector<rm_attribute_value *> accepted;
    for (pv_uint32_t i = 0; i < count; ++i) {
        pv_uint32_t id = values[i].rm_attribute_id;
        if (pSedTrace != nullptr) pSedTrace->recordUint32(SED_INFO, 1, kTraceSet, id);
        cu_error_t *e = nullptr;
        // The order of these tests matters: the range check must come first because seen, defs and
        // validForVariety are all indexed by id, and checkStructure runs only on a value whose
        // type already matches.
        if (id >= SE_NumAttrs)
            e = pkg_common_error(SE_ERR_INVALID_ATTR, r, nullptr);
        else if (seen[id])
            e = pkg_error(SE_ERR_DUPLICATE, 2, r, nullptr, defs[id].pName);
        else if (!validForVariety(id))
            e = pkg_common_error(SE_ERR_VARIETY, r, nullptr);
        else if (id == SE_ResourceHandle || id == SE_Variety || id == SE_NodeList)
            e = pkg_common_error(SE_ERR_READ_ONLY, r, nullptr);
        else if (values[i].rm_data_type != defs[id].dataType ||
                 checkStructure(id, fromPv(values[i].rm_data_type, values[i].rm_value)) != nullptr)
            e = pkg_common_error(SE_ERR_TYPE, r, nullptr);
        // Set for refused values too, so a second entry for the same attribute is answered as a
        // duplicate whatever was wrong with the first.
        if (id < SE_NumAttrs) seen[id] = true;
        if (e != nullptr) {
            answerIdError(response, id, e);
            continue;
        }
        // Points into the caller's array, which is valid for the length of this call.
        accepted.push_back(&values[i]);
    }
    if (!accepted.empty()) {
        getMyData();
        std::vector<pv_uint32_t> changed;
        for (rm_attribute_value *v : accepted) {
            SValue in = fromPv(v->rm_data_type, v->rm_value);
            int c = 0;
            switch (v->rm_attribute_id) {
                case SE_Status:
                    c = updateStatus(in);
                    break;
                case SE_CalledHome:
                    c = updateCalledHome(in.u32());
                    break;
                case SE_CEComments:
                case SE_CECommentsNew:
                    c = updateCEComment(v->rm_attribute_id, in);
                    break;
                case SE_FRUList:
                case SE_FRUListAdditional:
                case SE_FRUListNew:
                    c = updateFRUList(v->rm_attribute_id, in);
                    break;
                default:
                    break;
            }
            if (c != 0) changed.push_back(static_cast<pv_uint32_t>(c));
        }
        if (!changed.empty()) {
            // No single node is involved here, so -1 counts the change against all of them.
            updateNodeCounters(-1);
            std::vector<mc_attribute_t> list;
            std::vector<pv_value_t> cells;
            // The converted cells are shared with list and must stay alive until
            // intProcessServiceEvent returns; they are released just after it.
            for (pv_uint32_t id : changed) cells.push_back(toPv(itsValues[id]));
            for (size_t i = 0; i < changed.size(); ++i)
                list.push_back({const_cast<pv_char_t *>(defs[changed[i]].pName),
                                static_cast<pv_int32_t>(changed[i]), defs[changed[i]].dataType,
                                cells[i]});
            auto *vnt = static_cast<VntRccp *>(getRmcp()->findRccpByName("ZEL.Vnt"));
            // The class may not be found; the change is then still written to the table, only
            // without this processing.
            if (vnt != nullptr)
                vnt->intProcessServiceEvent(getResourceHandle(), list.data(),
                                            static_cast<int>(list.size()));
            for (size_t i = 0; i < changed.size(); ++i)
                freePv(defs[changed[i]].dataType, &cells[i]);
        }
        putMyData();
    }
    response->responseComplete();
}

// Reads each attribute straight from the table and not from itsValues, answering one at a time. A
// bad id gets an error and the loop goes on to the next.
void ServiceEventRcp::getAttributeValues(RMAttributeValueResponseV1 *response, pv_uint32_t *ids,
                                         pv_uint32_t count) {
    const RMPersAttrDefs *defs = serviceEventResourceDefs();
    RMBaseTableV1 *table = getSeRccp()->getTable();
    for (pv_uint32_t i = 0; i < count; ++i) {
        pv_uint32_t id = ids[i];
        if (pSedTrace != nullptr) pSedTrace->recordUint32(SED_INFO, 1, kTraceGet, id);
        if (id >= SE_NumAttrs) {
            answerValueError(response, id,
                             pkg_common_error(SE_ERR_INVALID_ATTR, "getAttributeValues", nullptr));
            continue;
        }
        if (!validForVariety(id)) {
            answerValueError(response, id,
                             pkg_common_error(SE_ERR_VARIETY, "getAttributeValues", nullptr));
            continue;
        }
        rm_attribute_value v{id, defs[id].dataType, {}};
        table->getFieldByKey(keyOf(getResourceHandle()), PV_RSRC_HANDLE_PTR, defs[id].pName,
                             &v.rm_value);
        response->attributeValueResponse(&v, 1);
        // Released only after the response call, which is handed a pointer to this value.
        freePv(v.rm_data_type, &v.rm_value);
    }
    response->responseComplete();
}

cu_error_t *ServiceEventRcp::badResAttrIdError(const char *method) {
    return pkg_common_error(SE_ERR_INVALID_ATTR, method, nullptr);
}

// Null means the attribute is served. The dynamic test comes first, so a dynamic id is not looked
// up in the persistent definitions, where the same number means another attribute.
cu_error_t *ServiceEventRcp::unservedResAttrError(const char *method, pv_uint32_t id,
                                                  bool dynamic) {
    return dynamic || validForVariety(id) ? nullptr
                                          : pkg_common_error(SE_ERR_VARIETY, method, nullptr);
}

// Only Counter and Quantity, ids 2 and 3, are registered with the monitor. Other ids need no start
// here and also return null.
cu_error_t *ServiceEventRcp::startResAttr(pv_uint32_t id, int interval, const char *) {
    if (id == 2 || id == 3)
        getSeRccp()->getMonitor()->addRcpAttribute(this, interval, static_cast<int>(id), 0);
    return nullptr;
}

// Mirrors startResAttr: only the ids registered there are removed.
cu_error_t *ServiceEventRcp::stopResAttr(pv_uint32_t id, const char *) {
    if (id == 2 || id == 3) getSeRccp()->getMonitor()->removeRcpAttribute(this, id);
    return nullptr;
}

// Builds values for those requested ids that are monitored and delivers them together. It is
// called both with a response and, from updateResource, with null.
void ServiceEventRcp::reportDynAttributeValues(pv_uint32_t *ids, pv_uint32_t count,
                                               RMAttributeValueResponseV1 *response) {
    SeGuard hold;
    std::vector<rm_attribute_value> out;
    bool sentNames = false;
    // Starts zeroed because the release at the end also runs when id 4 was not among the ids.
    pv_value_t names{};
    for (pv_uint32_t id : monitoredAmong(ids, count)) {
        rm_attribute_value v{id, id == 4 ? PV_SD_PTR : PV_UINT32, {}};
        if (id == 1) v.rm_value.val_uint32 = configChangedValue();
        if (id == 4) {
            names = toPv(itsConfigChangedName);
            v.rm_value = names;
            sentNames = true;
        }
        out.push_back(v);
    }
    (void)kDynNames;
    // The changed names are cleared only once they have been delivered. If reporting is not
    // allowed at the moment, they stay for a later report.
    if (!out.empty() && mayReport()) {
        deliver(out, response, false);
        if (sentNames) clearConfigChangedName();
    }
    freePv(PV_SD_PTR, &names);
}

// Takes the values from the table row, so changes still held in itsValues are not included.
bool ServiceEventRcp::readPersValues(std::vector<rm_attribute_value> &values) {
    readOwnRow(getSeRccp()->getTable(), serviceEventResourceDefs(), values);
    return true;
}
