// The ZEL.ServiceEvent class control point: its tables, the identification
// of incoming events with stored resources, define, change, undefine and
// prune, and the framework's resource requests.
#include <strings.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "service_rm.h"

namespace {

enum : unsigned int {
    kTraceBuild = 11,
    kTraceBuilt = 12,
    kTraceDelete = 13,
    kTraceDeleted = 14,
    kTraceClassAttr = 19,
    kTraceClassSet = 20,
};

constexpr int kMaxNodeIndex = 16;
constexpr pv_int64_t kPruneAge = 7776000;  // 90 days

bool zeroHandle(const pv_resource_handle_t &h) {
    static const pv_resource_handle_t zero{};
    return std::memcmp(&h, &zero, sizeof h) == 0;
}

bool sameHandle(const SValue &v, const pv_resource_handle_t &h) {
    return v.present && v.type == PV_RSRC_HANDLE_PTR && std::memcmp(&v.rh, &h, sizeof h) == 0;
}

std::pair<bool, SValue> inputOf(rm_attribute_value *values, pv_uint32_t count, pv_uint32_t id) {
    for (pv_uint32_t i = 0; i < count; ++i)
        if (values[i].rm_attribute_id == id)
            return {true, fromPv(values[i].rm_data_type, values[i].rm_value)};
    return {false, SValue{}};
}

}  // namespace

pv_int64_t (*seClock)() = [] { return static_cast<pv_int64_t>(std::time(nullptr)); };

ServiceEventRccp::ServiceEventRccp(const char *className, rm_object_type type, RMRmcpV1 *rmcp)
    : SeClassAttrRccp(className, type, rmcp, classAttrs(), kTraceClassAttr, kTraceClassSet) {
    __TRACE_ID(SED_INFO, 1, kTraceBuild);
    initGlobalMutex();
    RMTreeV1 *tree = static_cast<ServiceRMRmcp *>(rmcp)->getTree();
    bool mounted = false;
    try {
        tree->mountRegistryServer();
        mounted = true;
        pItsClassTable = RMCreateClassTableV1(tree, "/ZEL/ServiceEvent/Class",
                                              serviceEventClassDefs(), 3, "Variety");
        const char *select =
            std::strcmp(rmcp->getClusterName(), "XK") != 0 ? "NodeList==$i" : nullptr;
        pItsTable =
            RMCreateResourceTableV1(tree, "/ZEL/ServiceEvent/Resources", serviceEventResourceDefs(),
                                    SE_NumAttrs, "ResourceHandle", select);
        setResourceTable(pItsTable);
        tree->unmountRegistryServer();
        mounted = false;
        for (const auto &[handle, variety] : storedHandles())
            new ServiceEventRcp(&handle, this, variety);
        pItsMonitor = new RMMonitorV1();
    } catch (...) {
        if (mounted) tree->unmountRegistryServer();
        release();
        throw;
    }
    __TRACE_ID(SED_INFO, 1, kTraceBuilt);
}

ServiceEventRccp::~ServiceEventRccp() {
    __TRACE_ID(SED_INFO, 1, kTraceDelete);
    // No delayed call may find the class gone.
    stopCallHomes();
    release();
    __TRACE_ID(SED_INFO, 1, kTraceDeleted);
}

void ServiceEventRccp::release() {
    delete pItsMonitor;
    pItsMonitor = nullptr;
    // The resources read their rows up to their end.
    enumerateRcps(destructRcp, nullptr);
    RMTreeV1 *tree = static_cast<ServiceRMRmcp *>(getRmcp())->getTree();
    setResourceTable(nullptr);
    if (pItsTable != nullptr) tree->closeTable(pItsTable);
    if (pItsClassTable != nullptr) tree->closeTable(pItsClassTable);
    pItsTable = pItsClassTable = nullptr;
}

std::vector<std::pair<pv_resource_handle_t, unsigned int>> ServiceEventRccp::storedHandles() {
    std::vector<std::pair<pv_resource_handle_t, unsigned int>> out;
    RMTableMetadata *md = pItsTable->getMetadata(0);
    pv_int32_t rows = md->number_of_rows;
    pItsTable->freeMetadata(md);
    for (pv_int32_t r = 0; r < rows; ++r) {
        pv_value_t h{}, v{};
        pItsTable->getFieldsByIndexV(r, 2, "ResourceHandle", &h, "Variety", &v);
        if (h.ptr_rsrc_handle != nullptr) out.push_back({*h.ptr_rsrc_handle, v.val_uint32});
        freePv(PV_RSRC_HANDLE_PTR, &h);
    }
    return out;
}

ServiceEventRcp *ServiceEventRccp::findSeRcp(const pv_resource_handle_t &handle) {
    return static_cast<ServiceEventRcp *>(findRcpByHandle(&handle));
}

VntRccp *ServiceEventRccp::vnt() {
    return static_cast<VntRccp *>(getRmcp()->findRccpByName("ZEL.Vnt"));
}

void ServiceEventRccp::deleteRow(const pv_resource_handle_t &handle) {
    pItsTable->deleteRows("ResourceHandle == $RH", &handle);
}

void ServiceEventRccp::defineResource(RMDefineResourceResponseV1 *response, pv_structured_data_t *,
                                      rm_attribute_value *values, pv_uint32_t count) {
    cu_error_t *error = nullptr;
    pv_resource_handle_t handle{};
    {
        SeGuard hold;
        itsReporterDefine = true;
        try {
            handle = intDefineResource(values, count, &error);
        } catch (...) {
            itsReporterDefine = false;
            throw;
        }
        itsReporterDefine = false;
    }
    response->defineResourceResponse(&handle, error);
    if (error != nullptr) {
        // Nothing was made: a ResourceDefined report would tell registered
        // clients of a resource that does not exist.
        cu_rel_error_1(error);
        return;
    }
    pv_uint32_t id = 0;
    reportDynAttributeValues(&id, 1, nullptr);
}

cu_error_t *checkDefineAttributes(rm_attribute_value *values, pv_uint32_t count) {
    const char *r = "intDefineResource";
    const RMPersAttrDefs *defs = serviceEventResourceDefs();
    bool seen[SE_NumAttrs] = {};
    for (pv_uint32_t i = 0; i < count; ++i) {
        pv_uint32_t id = values[i].rm_attribute_id;
        if (id >= SE_NumAttrs) return pkg_common_error(SE_ERR_INVALID_ATTR, r, nullptr);
        if (seen[id]) return pkg_error(SE_ERR_DUPLICATE, 2, r, nullptr, defs[id].pName);
        seen[id] = true;
        if (values[i].rm_data_type != defs[id].dataType)
            return pkg_common_error(SE_ERR_TYPE, r, nullptr);
        if (id == SE_ResourceHandle)
            return pkg_error(SE_ERR_INVALID_ATTR, 1, r, nullptr, defs[id].pName);
        // A short element would be read past its end further on.
        if (checkStructure(id, fromPv(values[i].rm_data_type, values[i].rm_value)) != nullptr)
            return pkg_common_error(SE_ERR_TYPE, r, nullptr);
    }
    for (pv_uint32_t id :
         {static_cast<pv_uint32_t>(SE_CallHomeCandidate), static_cast<pv_uint32_t>(SE_Nodes)})
        if (!seen[id]) return pkg_error(SE_ERR_REQUIRED, 5, r, nullptr, defs[id].pName);
    return nullptr;
}

pv_resource_handle_t ServiceEventRccp::intDefineResource(rm_attribute_value *values,
                                                         pv_uint32_t count, cu_error_t **error) {
    SeGuard hold;
    pv_resource_handle_t handle{};
    cu_error_t *e = checkDefineAttributes(values, count);
    if (e == nullptr) {
        std::optional<pv_resource_handle_t> found = getResource(values, count, 1);
        if (found) {
            ServiceEventRcp *rcp = findSeRcp(*found);
            if (rcp == nullptr) {
                e = pkg_common_error(SE_ERR_HANDLE, "intDefineResource", nullptr);
            } else {
                rcp->updateResource(nullptr, values, count);
                handle = *found;
            }
        } else {
            std::optional<pv_resource_handle_t> made = createResource(values, count);
            if (made)
                handle = *made;
            else
                e = pkg_common_error(SE_ERR_HANDLE, "createResource", nullptr);
        }
    }
    if (e != nullptr) {
        if (error != nullptr)
            *error = e;
        else
            cu_rel_error_1(e);
        return pv_resource_handle_t{};
    }
    handOver(handle);
    return handle;
}

void ServiceEventRccp::handOver(const pv_resource_handle_t &handle) {
    ServiceEventRcp *rcp = findSeRcp(handle);
    if (rcp == nullptr) {
        __VWarning("ServiceEvent Rcp=NULL");
        return;
    }
    rcp->getMyData();
    mc_attribute_t records[14];
    std::vector<pv_value_t> cells(14);
    for (int i = 1; i <= 14; ++i) {
        records[i - 1].mc_at_name = const_cast<char *>(rcp->getMyValuesNames(i));
        records[i - 1].mc_at_id = static_cast<pv_int32_t>(rcp->getMyValuesId(i));
        records[i - 1].mc_at_dtype = rcp->getMyValuesDataType(i);
        cells[static_cast<size_t>(i - 1)] = toPv(rcp->getMyValues(i));
        records[i - 1].mc_at_value = cells[static_cast<size_t>(i - 1)];
    }
    VntRccp *v = vnt();
    if (v != nullptr) v->intProcessServiceEvent(&handle, records, 14);
    for (int i = 0; i < 14; ++i) freePv(records[i].mc_at_dtype, &cells[static_cast<size_t>(i)]);
    rcp->putMyData();
}

bool ServiceEventRccp::intChangeResource(mc_attribute_t *changedNames, mc_attribute_t *attrs,
                                         pv_uint32_t count) {
    SeGuard hold;
    std::vector<rm_attribute_value> values(count);
    for (pv_uint32_t i = 0; i < count; ++i)
        values[i] = {static_cast<pv_uint32_t>(attrs[i].mc_at_id), attrs[i].mc_at_dtype,
                     attrs[i].mc_at_value};
    // Peers are outside input too.
    for (pv_uint32_t i = 0; i < count; ++i) {
        if (values[i].rm_attribute_id >= SE_NumAttrs ||
            values[i].rm_data_type !=
                serviceEventResourceDefs()[values[i].rm_attribute_id].dataType ||
            checkStructure(values[i].rm_attribute_id,
                           fromPv(values[i].rm_data_type, values[i].rm_value)) != nullptr)
            return true;
    }
    std::optional<pv_resource_handle_t> found = getResource(values.data(), count, 0);
    if (found) {
        ServiceEventRcp *rcp = findSeRcp(*found);
        if (rcp == nullptr) return true;
        SValue names;
        bool haveNames = changedNames != nullptr && changedNames->mc_at_dtype == PV_SD_PTR;
        if (haveNames) names = fromPv(PV_SD_PTR, changedNames->mc_at_value);
        rcp->updateResource(haveNames ? &names : nullptr, values.data(), count);
        return false;
    }
    return !createResource(values.data(), count);
}

pv_resource_handle_t *ServiceEventRccp::intFindResource(const char *select, int *count) {
    pv_char_t *names[] = {const_cast<pv_char_t *>("ResourceHandle")};
    RMTableV1 *hits = pItsTable->select(names, 1, select);
    RMTreeV1 *tree = pItsTable->getTree();
    pv_resource_handle_t *out = nullptr;
    *count = 0;
    try {
        RMTableMetadata *md = hits->getMetadata(0);
        pv_int32_t rows = md->number_of_rows;
        hits->freeMetadata(md);
        if (rows > 0) out = new pv_resource_handle_t[static_cast<size_t>(rows)]();
        for (pv_int32_t r = 0; r < rows; ++r) {
            pv_value_t h{};
            hits->getFieldByIndex(r, "ResourceHandle", &h);
            if (h.ptr_rsrc_handle != nullptr) out[(*count)++] = *h.ptr_rsrc_handle;
            freePv(PV_RSRC_HANDLE_PTR, &h);
        }
    } catch (...) {
        delete[] out;
        *count = 0;
        tree->closeTable(hits);
        throw;
    }
    tree->closeTable(hits);
    if (*count == 0) {
        delete[] out;
        out = nullptr;
    }
    return out;
}

std::vector<StoredRowView> ServiceEventRccp::loadRows() {
    std::vector<StoredRowView> out;
    RMTableMetadata *md = pItsTable->getMetadata(0);
    pv_int32_t rows = md->number_of_rows;
    pItsTable->freeMetadata(md);
    for (pv_int32_t r = 0; r < rows; ++r) {
        pv_value_t h{}, s{}, f{}, n{};
        pItsTable->getFieldsByIndexV(r, 4, "ResourceHandle", &h, "Status", &s, "FRUList", &f,
                                     "Nodes", &n);
        StoredRowView row;
        if (h.ptr_rsrc_handle != nullptr) row.handle = *h.ptr_rsrc_handle;
        row.status = fromPv(PV_CHAR_PTR, s);
        row.fru = fromPv(PV_SD_PTR_ARRAY, f);
        row.nodes = fromPv(PV_SD_PTR_ARRAY, n);
        freePv(PV_RSRC_HANDLE_PTR, &h);
        freePv(PV_CHAR_PTR, &s);
        freePv(PV_SD_PTR_ARRAY, &f);
        freePv(PV_SD_PTR_ARRAY, &n);
        if (h.ptr_rsrc_handle != nullptr || !zeroHandle(row.handle)) out.push_back(std::move(row));
    }
    return out;
}

std::optional<pv_resource_handle_t> ServiceEventRccp::getResource(rm_attribute_value *values,
                                                                  pv_uint32_t count, int mode) {
    std::vector<StoredRowView> rows = loadRows();
    int at = identifyEvent(rows, values, count, mode);
    if (at < 0) return std::nullopt;
    return rows[static_cast<size_t>(at)].handle;
}

int identifyEvent(const std::vector<StoredRowView> &rows, rm_attribute_value *values,
                  pv_uint32_t count, int mode) {
    auto [haveStatus, status] = inputOf(values, count, SE_Status);
    auto [haveFru, fru] = inputOf(values, count, SE_FRUList);
    auto [haveNodes, nodes] = inputOf(values, count, SE_Nodes);
    bool matchNoFRUs = !haveFru || !fru.present || fru.items.empty();
    if (!haveNodes || !nodes.present || nodes.items.empty()) return -1;
    const SValue &node = nodes.items[0];
    std::string cecMT = removeMtPrefix(firstOf(node.items[N_CecMT]));
    std::string cecMS = removeMsPrefix(firstOf(node.items[N_CecMS]));
    const SValue &devMTv = node.items[N_DevMT], &devMSv = node.items[N_DevMS];
    std::string devMT = devMTv.present ? removeMtPrefix(devMTv.str) : std::string();
    std::string devMS = devMSv.present ? removeMsPrefix(devMSv.str) : std::string();
    pv_resource_handle_t handle{};
    if (node.items[N_ResourceHandle].present) handle = node.items[N_ResourceHandle].rh;

    std::vector<size_t> hits;
    if (!zeroHandle(handle)) {
        for (int n = 0; n < kMaxNodeIndex && hits.empty(); ++n)
            for (size_t r = 0; r < rows.size(); ++r)
                if (static_cast<size_t>(n) < rows[r].nodes.items.size() &&
                    sameHandle(rows[r].nodes.items[static_cast<size_t>(n)].items[N_ResourceHandle],
                               handle))
                    hits.push_back(r);
    }
    if (hits.empty()) {
        if (mode == 1) {
            SValue wanted = haveStatus && status.present ? status : SValue::text("Open");
            for (size_t r = 0; r < rows.size(); ++r) {
                const StoredRowView &row = rows[r];
                if (!sameText(row.status, wanted)) continue;
                bool ok = true;
                if (haveFru && fru.present) {
                    for (size_t k = 0; k < fru.items.size() && ok; ++k) {
                        if (k >= row.fru.items.size()) {
                            ok = false;
                            break;
                        }
                        const SValue &in = fru.items[k], &st = row.fru.items[k];
                        ok = compareSDstring(st, in, 0) == 0 && compareSDstring(st, in, 1) == 0;
                        if (ok && in.items.size() >= 6) ok = compareSDstring(st, in, 5) == 0;
                    }
                }
                if (ok) hits.push_back(r);
            }
        } else {
            const SValue &orig = node.items[N_OrigTimestamp];
            pv_uint32_t seq = node.items[N_ErrLogSeqNum].u32();
            for (int n = 0; n < kMaxNodeIndex && hits.empty(); ++n)
                for (size_t r = 0; r < rows.size(); ++r) {
                    if (static_cast<size_t>(n) >= rows[r].nodes.items.size()) continue;
                    const SValue &st = rows[r].nodes.items[static_cast<size_t>(n)];
                    if (sameText(st.items[N_OrigTimestamp], orig) &&
                        st.items[N_ErrLogSeqNum].u32() == seq)
                        hits.push_back(r);
                }
            if (hits.empty()) {
                __VError("Change Resource search did not return any resources.");
                return -1;
            }
        }
    }
    for (size_t r : hits) {
        const StoredRowView *row = &rows[r];
        if (matchNoFRUs && row->fru.present && !row->fru.items.empty()) continue;
        for (const SValue &st : row->nodes.items) {
            if (!sameTextNoCase(st.items[N_ErrorClass], node.items[N_ErrorClass])) continue;
            if (!sameText(st.items[N_ErrorCode], node.items[N_ErrorCode])) continue;
            if (!sameText(st.items[N_ReportingLocCode], node.items[N_ReportingLocCode])) continue;
            if (!sameTextNoCase(st.items[N_OSType], node.items[N_OSType])) continue;
            if (firstOf(st.items[N_CecMT]) != cecMT || firstOf(st.items[N_CecMS]) != cecMS)
                continue;
            if (!devMT.empty() && st.items[N_DevMT].str != devMT) continue;
            if (!devMS.empty() && st.items[N_DevMS].str != devMS) continue;
            return static_cast<int>(r);
        }
    }
    return -1;
}

// The first Nodes element as stored: maker prefixes gone, device type and
// serial defaulting to the machine's.
void normaliseNode(SValue &node) {
    for (size_t f : {static_cast<size_t>(N_CecMT), static_cast<size_t>(N_CecMS)}) {
        SValue &arr = node.items[f];
        if (arr.present && !arr.items.empty() && arr.items[0].present)
            arr.items[0].str =
                f == N_CecMT ? removeMtPrefix(arr.items[0].str) : removeMsPrefix(arr.items[0].str);
    }
    std::string mt = firstOf(node.items[N_CecMT]), ms = firstOf(node.items[N_CecMS]);
    SValue &dmt = node.items[N_DevMT], &dms = node.items[N_DevMS];
    dmt = SValue::text(dmt.present && !dmt.str.empty() ? removeMtPrefix(dmt.str) : mt);
    dms = SValue::text(dms.present && !dms.str.empty() ? removeMsPrefix(dms.str) : ms);
}

std::optional<pv_resource_handle_t> ServiceEventRccp::createResource(rm_attribute_value *values,
                                                                     pv_uint32_t count) {
    SValue cols[SE_NumAttrs];
    bool have[SE_NumAttrs] = {};
    for (pv_uint32_t i = 0; i < count; ++i) {
        pv_uint32_t id = values[i].rm_attribute_id;
        if (id >= SE_NumAttrs) continue;
        cols[id] = fromPv(values[i].rm_data_type, values[i].rm_value);
        have[id] = true;
    }
    VntRccp *v = vnt();
    if (have[SE_TYKId]) cols[SE_TYKId] = SValue::text(v != nullptr ? v->getTYKID() : "");
    if (have[SE_TYKName]) cols[SE_TYKName] = SValue::text(v != nullptr ? v->getTYKName() : "");
    if (!have[SE_Status]) cols[SE_Status] = SValue::text("Open");
    if (!have[SE_CalledHome]) cols[SE_CalledHome] = SValue::uint32(0);
    if (!have[SE_Variety]) cols[SE_Variety] = SValue::uint32(1);
    pv_uint32_t counter = have[SE_ChangeCounter] ? cols[SE_ChangeCounter].u32() : 0;
    if (!have[SE_Nodes] || !cols[SE_Nodes].present || cols[SE_Nodes].items.empty())
        return std::nullopt;
    SValue &node = cols[SE_Nodes].items[0];
    normaliseNode(node);

    pv_resource_handle_t handle{};
    makeResourceHandles(static_cast<unsigned int>(getRmcp()->getNodeNumber()), 1, 1, &handle);
    cols[SE_ResourceHandle] = SValue::handle(handle);
    // The reporter's own node names its event by this handle, through which
    // a console sets the event's attributes here.
    static const pv_resource_handle_t none{};
    SValue &own = node.items[N_ResourceHandle];
    if (itsReporterDefine && (!own.present || std::memcmp(&own.rh, &none, sizeof none) == 0))
        own = SValue::handle(handle);
    cols[SE_ChangeCounter] = SValue::uint32(
        updateNodeCounters(node.items[N_ErrorClass].cstr(), firstOf(node.items[N_CecMT]).c_str(),
                           firstOf(node.items[N_CecMS]).c_str(), node.items[N_PartitionId].cstr(),
                           node.items[N_PartitionName].cstr(), counter, 1));
    cols[SE_NodeList] = SValue::array(
        PV_UINT32_ARRAY, {SValue::uint32(static_cast<pv_uint32_t>(getRmcp()->getNodeNumber()))});

    auto *rcp = new ServiceEventRcp(&handle, this, cols[SE_Variety].u32());
    std::vector<pv_char_t *> names;
    std::vector<pv_value_t> cells;
    std::vector<pv_data_type_t> types;
    const RMPersAttrDefs *defs = serviceEventResourceDefs();
    for (pv_uint32_t id = 0; id < SE_NumAttrs; ++id) {
        if (cols[id].type == PV_NONE) continue;
        names.push_back(const_cast<pv_char_t *>(defs[id].pName));
        cells.push_back(toPv(cols[id]));
        types.push_back(defs[id].dataType);
    }
    std::vector<pv_value_t *> ptrs;
    for (pv_value_t &c : cells) ptrs.push_back(&c);
    try {
        pItsTable->addRow(names.data(), ptrs.data(), types.data(),
                          static_cast<pv_uint32_t>(names.size()));
    } catch (...) {
        for (size_t i = 0; i < cells.size(); ++i) freePv(types[i], &cells[i]);
        rcp->deleteRcp();
        throw;
    }
    for (size_t i = 0; i < cells.size(); ++i) freePv(types[i], &cells[i]);

    rcp->getMyData();
    rcp->collectEEData(0);
    if (rcp->doCallHome(0))
        rcp->getMyValues(SE_ChangeCounter) = SValue::uint32(rcp->updateNodeCounters(0));
    rcp->putMyData();
    pruneResources();
    return handle;
}

void ServiceEventRccp::undefineResources(RMUndefineResourcesResponseV1 *response,
                                         pv_structured_data_t *, pv_resource_handle_t *handles,
                                         pv_uint32_t count) {
    std::vector<pv_resource_handle_t> gone;
    {
        SeGuard hold;
        for (pv_uint32_t i = 0; i < count; ++i) {
            ServiceEventRcp *rcp = findSeRcp(handles[i]);
            if (rcp == nullptr) {
                cu_error_t *e = pkg_common_error(SE_ERR_HANDLE, "undefineResource", nullptr);
                response->undefineResourcesResponse(&handles[i], e);
                cu_rel_error_1(e);
                continue;
            }
            deleteRow(handles[i]);
            response->undefineResourcesResponse(&handles[i], nullptr);
            rcp->deleteRcp();
            gone.push_back(handles[i]);
        }
    }
    response->responseComplete();
    if (gone.empty()) return;
    pv_uint32_t id = 1;
    reportDynAttributeValues(&id, 1, nullptr);
    notifyGone(gone);
}

void ServiceEventRccp::notifyGone(std::vector<pv_resource_handle_t> &gone) {
    if (gone.empty() || !isBoundTo()) return;
    std::vector<pv_resource_handle_t *> ptrs;
    for (pv_resource_handle_t &h : gone) ptrs.push_back(&h);
    notifyResourcesUndefined(ptrs.data(), static_cast<pv_uint32_t>(ptrs.size()));
}

void ServiceEventRccp::pruneResources() {
    SeGuard hold;
    pv_int64_t threshold = seClock() - kPruneAge;
    int n = 0;
    std::unique_ptr<pv_resource_handle_t[]> hits(intFindResource("ChangeCounter > 0", &n));
    std::vector<pv_resource_handle_t> gone;
    for (int i = 0; i < n; ++i) {
        ServiceEventRcp *rcp = findSeRcp(hits[static_cast<size_t>(i)]);
        if (rcp == nullptr) continue;
        pv_value_t cell{};
        pv_value_t key{};
        key.ptr_rsrc_handle = &hits[static_cast<size_t>(i)];
        pItsTable->getFieldByKey(key, PV_RSRC_HANDLE_PTR, "Nodes", &cell);
        SValue nodes = fromPv(PV_SD_PTR_ARRAY, cell);
        freePv(PV_SD_PTR_ARRAY, &cell);
        const SValue &orig = getNodesElement(nodes, N_OrigTimestamp, 0);
        struct tm when {};
        const char *end =
            orig.present ? strptime(orig.str.c_str(), "%m/%d/%Y %H:%M:%S", &when) : nullptr;
        if (end == nullptr) {
            __VDebug("strptime failed to convert timestamp=%s",
                     orig.present ? orig.str.c_str() : "");
            continue;
        }
        when.tm_isdst = -1;
        if (static_cast<pv_int64_t>(mktime(&when)) >= threshold) continue;
        rcp->removeEEData();
        deleteRow(hits[static_cast<size_t>(i)]);
        rcp->deleteRcp();
        gone.push_back(hits[static_cast<size_t>(i)]);
    }
    // Registrations on pruned resources end like those on undefined ones.
    notifyGone(gone);
}

void ServiceEventRccp::enumerateResources(RMEnumResourcesResponseV1 *response) {
    for (const auto &[handle, variety] : storedHandles()) {
        (void)variety;
        pv_resource_handle_t h = handle;
        response->enumResourcesResponse(&h);
    }
    response->responseComplete();
}

void ServiceEventRccp::enumerateSelectResources(RMEnumResourcesResponseV1 *response,
                                                const char *select) {
    pv_char_t *names[] = {const_cast<pv_char_t *>("ResourceHandle")};
    RMTableV1 *hits = pItsTable->selectText(names, 1, select);
    RMTreeV1 *tree = pItsTable->getTree();
    try {
        RMTableMetadata *md = hits->getMetadata(0);
        pv_int32_t rows = md->number_of_rows;
        hits->freeMetadata(md);
        for (pv_int32_t r = 0; r < rows; ++r) {
            pv_value_t h{};
            hits->getFieldByIndex(r, "ResourceHandle", &h);
            if (h.ptr_rsrc_handle != nullptr) response->enumResourcesResponse(h.ptr_rsrc_handle);
            freePv(PV_RSRC_HANDLE_PTR, &h);
        }
    } catch (...) {
        tree->closeTable(hits);
        throw;
    }
    tree->closeTable(hits);
    response->responseComplete();
}

void ServiceEventRccp::validateResourceHandles(RMValidateResourceHandlesResponseV1 *response,
                                               pv_resource_handle_t *handles, pv_uint32_t count) {
    for (pv_uint32_t i = 0; i < count; ++i) {
        if (findRcpByHandle(&handles[i]) != nullptr) {
            response->validateResourceHandlesResponse(&handles[i], nullptr);
        } else {
            cu_error_t *e = pkg_common_error(SE_ERR_HANDLE, "validateResourceHandles", nullptr);
            response->validateResourceHandlesResponse(&handles[i], e);
            cu_rel_error_1(e);
        }
    }
    response->responseComplete();
}

void ServiceEventRccp::refreshConfig(RMSimpleResponseV1 *response) {
    response->simpleResponse(nullptr);
}
void ServiceEventRccp::coordinatorElected(RMSimpleResponseV1 *response) {
    response->simpleResponse(nullptr);
}
