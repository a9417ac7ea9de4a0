// The network device classes: tables, the harvest and the counters.
#include "netdevice_class.h"

#include <pv/ZEL_HostRM_msgtbl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "attr_internal.h"

using rmattrs::attrValue;

// Paths of the persistent tables, one pair per class. The Resources table has a row per interface:
// the constructor reads the rows back, processDevice adds them and harvestScanCB deletes them, so
// an interface keeps its resource handle across restarts.
const char *const pEthernetResTableName = "/ZEL/EthernetDevice/Resources";
const char *const pEthernetClsTableName = "/ZEL/EthernetDevice/Class";
const char *const pTokenRingResTableName = "/ZEL/TokenRingDevice/Resources";
const char *const pTokenRingClsTableName = "/ZEL/TokenRingDevice/Class";
const char *const pFDDIResTableName = "/ZEL/FDDIDevice/Resources";
const char *const pFDDIClsTableName = "/ZEL/FDDIDevice/Class";
const char *const pATMResTableName = "/ZEL/ATMDevice/Resources";
const char *const pATMClsTableName = "/ZEL/ATMDevice/Class";

namespace {

// Trace record ids of the classes.
enum : unsigned int {
    kTraceHarvestRead = 150,
    kTraceHarvestScan = 151,
    kTraceStatsRead = 152,
};

// These defaults are reached by pointer from kPersClass, so they need static storage and must
// outlive the class definitions.
pv_uint32_t DefVariety = 1;
char DefDeviceFamily[] = "Network";

// The lengths of this table and of kPersRes are repeated as the literals 2 and 4 in attrsOf; an
// entry added here stays unused until the literal there is raised as well.
const RMPersAttrDef kPersClass[] = {
    {"Variety", PV_UINT32, nullptr, &DefVariety, 1, RMF_PAP_READ_ONLY},
    {"DeviceFamily", PV_CHAR_PTR, nullptr, DefDeviceFamily, 1, RMF_PAP_PUBLIC | RMF_PAP_READ_ONLY},
};

constexpr pv_uint32_t kSel = RMF_PAP_SELECT, kInv = RMF_PAP_INV_FOR_DEFINE, kRo = RMF_PAP_READ_ONLY,
                      kPub = RMF_PAP_PUBLIC;
#define V1 2  // variety 1, the only one

// A definer has to supply Name and may not supply the other three; processDevice fills in all four
// when it adds a row.
const RMPersAttrDefs kPersRes[] = {
    {"Name", PV_CHAR_PTR, nullptr, nullptr, 0, kPub | kSel | RMF_PAP_REQD_FOR_DEFINE | kRo, {V1}},
    {"ResourceHandle", PV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, kSel | kInv | kRo, {V1}},
    {"Variety", PV_UINT32, nullptr, nullptr, 0, kSel | kInv | kRo, {V1}},
    {"NodeList", PV_UINT32_ARRAY, nullptr, nullptr, 0, kPub | kSel | kInv | kRo, {V1}},
};

#define PV_NET_DYN(name, vtype)                                \
    {                                                          \
        name, PV_INT64, nullptr, vtype, RMF_DAP_PUBLIC, { V1 } \
    }
// The order of these nine names is tied to the switch in counter(): the entry at position n,
// counted from 0, must be the value that case n returns.
#define PV_NET_COUNTERS(vtype)                                                   \
    PV_NET_DYN("RecErrorRate", vtype), PV_NET_DYN("RecDropRate", vtype),         \
        PV_NET_DYN("XmitDropRate", vtype), PV_NET_DYN("XmitErrorRate", vtype),   \
        PV_NET_DYN("XmitOverflowRate", vtype), PV_NET_DYN("RecByteRate", vtype), \
        PV_NET_DYN("RecPacketRate", vtype), PV_NET_DYN("XmitByteRate", vtype),   \
        PV_NET_DYN("XmitPacketRate", vtype)

// ConfigChanged plus two groups of nine: 1 + 9 + 9 = 19. An attribute's id is its index in
// kDynRes, so RecErrorRate is id 1 as a counter and id 10 as a quantity.
constexpr pv_uint32_t kNumDynRes = 19;
const RMDynAttrDefs kDynRes[kNumDynRes] = {
    {"ConfigChanged", PV_UINT32, nullptr, HUB_STATE, 0, {V1}},
    PV_NET_COUNTERS(HUB_COUNTER),
    PV_NET_COUNTERS(HUB_QUANTITY),
};
#undef PV_NET_COUNTERS
#undef PV_NET_DYN
#undef V1

// Bit 0: the value needs the interface's statistics.
const pv_uint16_t dataPerAttr[kNumDynRes] = {0, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                             1, 1, 1, 1, 1, 1, 1, 1, 1};

const RMAttrMessagesV1 kMessages = {"ZEL.HostRM.cat", 1, 1, 3, 5, 6, 7, cu_mesgtbl_HostRM_set};

// Builds one class definition from the shared attribute tables and the two table names. The result
// holds pointers to those tables, not copies, which works because they all have static storage.
RMAttrClassV1 attrsOf(const char *classTable, const char *resourceTable) {
    return {kPersClass,
            2,
            RMAttrClassChangesV1,
            3,
            kPersRes,
            4,
            kDynRes,
            kNumDynRes,
            classTable,
            "Variety",
            resourceTable,
            "ResourceHandle",
            true,
            &kMessages,
            2,
            0};
}

// Maps both id groups onto one set of nine statistics. Id 3 gives (3 - 1) % 9 = 2 and id 12 gives
// 11 % 9 = 2, so both return the dropped output packets. Id 0 must not come here: the subtraction
// is unsigned and would wrap to an unrelated case.
pv_int64_t counter(const mt_nddstat_t &s, pv_uint32_t id) {
    switch ((id - 1) % 9) {
        case 0:
            return mt_get_nddstat_ierrors(&s);
        case 1:
            return mt_get_nddstat_ipackets_drop(&s);
        case 2:
            return mt_get_nddstat_opackets_drop(&s);
        case 3:
            return mt_get_nddstat_oerrors(&s);
        case 4:
            return mt_get_nddstat_xmitque_ovf(&s);
        case 5:
            return mt_get_nddstat_ibytes(&s);
        case 6:
            return mt_get_nddstat_ipackets(&s);
        case 7:
            return mt_get_nddstat_obytes(&s);
        default:
            return mt_get_nddstat_opackets(&s);
    }
}

// What the removal scan carries.
struct ScanRecord {
    // The record lives on doHarvest's stack and is passed through enumerateRcps as the opaque
    // token, so it is valid for that one harvest.
    NetDeviceRccp *rccp;
    pv_resource_handle_t handles[16];
    // Each used entry points into handles of the same record, since the notification takes an
    // array of pointers; copying a ScanRecord would leave the pointers aimed at the old one.
    pv_resource_handle_t *handlePtrs[16];
    pv_uint32_t pending;
    pv_uint16_t created;
    pv_uint16_t removed;
    // Starts with the state processDevice left, so the registry is mounted at most once per
    // harvest and doHarvest knows whether to unmount it.
    int mounted;
    bool complete;                      // the whole list was read
    std::vector<NetDeviceRcp *> *gone;  // reserved, deleted after the scan
};

// Hands over the collected handles and empties the batch. With nothing pending it does nothing, so
// calling it again at the end of the scan is harmless.
void sendPending(ScanRecord *s) {
    if (s->pending == 0) return;
    s->rccp->sendUndefined(s->handlePtrs, s->pending);
    s->pending = 0;
}

// Called by enumerateRcps for each resource; judges it by the mark this harvest left. A mark of 0
// after a complete read means the interface is gone, 1 counts as created, and 4 needs no action.
int harvestScanCB(void *token, RMRcpV1 *resource, int last) {
    ScanRecord *s = static_cast<ScanRecord *>(token);
    NetDeviceRcp *d = dynamic_cast<NetDeviceRcp *>(resource);
    if (d != nullptr) {
        unsigned char flags = d->getHarvestFlags();
        // The mark is cleared for the next harvest whatever the outcome of this one. Without the
        // reset an interface seen once would keep its mark and never be found missing.
        d->setHarvestFlags(NetDeviceRcp::kNotSeen);
        if (flags == NetDeviceRcp::kNotSeen && s->complete) {
            // Mounted on the first removal, so a harvest that changes nothing does not mount the
            // registry at all.
            if (s->mounted == 0) {
                s->rccp->getHostRmcp()->getTree()->mountRegistryServer();
                s->mounted = 1;
            }
            s->rccp->getTable()->deleteRows("ResourceHandle == $RH", d->getResourceHandle());
            // Only a resource that is bound gets an undefined notice; the others are removed
            // without one.
            if (d->isBoundTo()) {
                // The full batch goes out before the next handle is stored, so the index stays
                // within 0 to 15. With 20 bound resources gone, 16 are sent here and the other 4
                // at the end.
                if (s->pending == 16) sendPending(s);
                s->handles[s->pending] = *d->getResourceHandle();
                s->handlePtrs[s->pending] = &s->handles[s->pending];
                ++s->pending;
            }
            // The reservation keeps the object valid after the enumeration has moved on; doHarvest
            // gives it back once the resource is deleted.
            d->reserve();
            s->gone->push_back(d);
            ++s->removed;
        } else if (flags == NetDeviceRcp::kCreated) {
            ++s->created;
        }
    }
    // Outside the type test on purpose: the end of the list must flush the batch even when the
    // last resource is not a NetDeviceRcp.
    if (last != 0) sendPending(s);
    return 1;
}

// Enumeration callback of findRcpByName: returns 0 to stop at the first match and 1 to go on,
// leaving the token's pointer null when no name matches.
int nameCompare(void *token, RMRcpV1 *resource, int) {
    auto *t = static_cast<std::pair<const char *, NetDeviceRcp *> *>(token);
    NetDeviceRcp *d = dynamic_cast<NetDeviceRcp *>(resource);
    if (d != nullptr && std::strcmp(d->getName(), t->first) == 0) {
        t->second = d;
        return 0;
    }
    return 1;
}

// Failures inside a harvest end here as trace records instead of reaching the caller; without a
// trace object they are dropped.
void traceFailure(unsigned int id, const std::exception &e) {
    if (pTrace != nullptr) pTrace->recordString(RMD_TRACE_ERRORS, 1, id, e.what());
}

}  // namespace

// The init functions below pass these by reference, each with the name prefix that selects the
// interfaces of its class.
const RMAttrClassV1 ethernetAttrs = attrsOf(pEthernetClsTableName, pEthernetResTableName);
const RMAttrClassV1 tokenRingAttrs = attrsOf(pTokenRingClsTableName, pTokenRingResTableName);
const RMAttrClassV1 fddiAttrs = attrsOf(pFDDIClsTableName, pFDDIResTableName);
const RMAttrClassV1 atmAttrs = attrsOf(pATMClsTableName, pATMResTableName);

RMRccpV1 *initEthernetDevice(const char *className, rm_object_type type, RMRmcpV1 *rmcp) {
    return new NetDeviceRccp(className, type, rmcp, ethernetAttrs, "eth");
}
RMRccpV1 *initTokenRingDevice(const char *className, rm_object_type type, RMRmcpV1 *rmcp) {
    return new NetDeviceRccp(className, type, rmcp, tokenRingAttrs, "tr");
}
RMRccpV1 *initFDDIDevice(const char *className, rm_object_type type, RMRmcpV1 *rmcp) {
    return new NetDeviceRccp(className, type, rmcp, fddiAttrs, "fi");
}
RMRccpV1 *initATMDevice(const char *className, rm_object_type type, RMRmcpV1 *rmcp) {
    return new NetDeviceRccp(className, type, rmcp, atmAttrs, "atm");
}

// ---- the class ------------------------------------------------------------

NetDeviceRccp::NetDeviceRccp(const char *className, rm_object_type type, RMRmcpV1 *rmcp,
                             const RMAttrClassV1 &attrs, const char *prefix,
                             RMScheduleClockV1 *monitorClock)
    : RMAttrRccpV1(className, type, rmcp, attrs, monitorClock),
      pItsHostRmcp(dynamic_cast<HostRMRmcp *>(rmcp)),
      itsDevicePrefix{},
      itsDevicePrefixLen(0) {
    // The dynamic_cast yields null when the manager is not a HostRMRmcp, and everything below
    // needs its tree and its code set conversions.
    if (pItsHostRmcp == nullptr)
        throw RMOperErrorV1("NetDeviceRccp::NetDeviceRccp", __LINE__, __FILE__, "HostRMRmcp", 0);
    // The array starts zeroed and its last byte is not written, so the prefix stays terminated;
    // one longer than 7 bytes would be cut.
    std::strncpy(itsDevicePrefix, prefix, sizeof itsDevicePrefix - 1);
    itsDevicePrefixLen = static_cast<pv_uint32_t>(std::strlen(itsDevicePrefix));
    try {
        openTables(pItsHostRmcp->getTree());
        RMTableMetadata *metadata = getTable()->getMetadata(0);
        pv_int32_t rows = metadata->number_of_rows;
        getTable()->freeMetadata(metadata);
        for (pv_int32_t i = 0; i < rows; ++i) {
            pv_value_t h, name;
            // Zeroed first so that a field left unfilled reads as null, which the owners below can
            // free and the name check can detect.
            std::memset(&h, 0, sizeof h);
            name = h;
            getTable()->getFieldsByIndexV(i, 2, "ResourceHandle", &h, "Name", &name);
            // The pointers get owners before the conversion, so a throw further down does not leak
            // them.
            std::unique_ptr<void, void (*)(void *)> freeHandle(h.ptr_rsrc_handle, std::free);
            std::unique_ptr<void, void (*)(void *)> freeName(name.ptr_char, std::free);
            char *local = nullptr;
            if (name.ptr_char == nullptr ||
                pItsHostRmcp->convUtf8ToSys(name.ptr_char, &local) != 0 || local == nullptr)
                throw RMOperErrorV1("NetDeviceRccp::NetDeviceRccp", __LINE__, __FILE__,
                                    "convUtf8ToSys", 0);
            std::unique_ptr<void, void (*)(void *)> freeLocal(local, std::free);
            new NetDeviceRcp(h.ptr_rsrc_handle, this, local);  // registers itself
        }
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the monitor and
        // the resources built so far are taken down here.
        deleteMonitor();
        deleteRcps();
        throw;
    }
    // Runs after the stored resources are loaded, so interfaces already known match by name and
    // keep their handles. Being called from the constructor, it uses this class's own
    // sendUndefined, even if a derived class overrides it.
    doHarvest();
}

NetDeviceRccp::~NetDeviceRccp() {
    // The monitor goes first because its thread reads the resources; the tables are closed when no
    // resource is left.
    deleteMonitor();
    deleteRcps();
    closeTables();
}

void NetDeviceRccp::refreshConfig(RMSimpleResponseV1 *response) {
    doHarvest();
    response->simpleResponse(nullptr);
}

int NetDeviceRccp::sendUndefined(pv_resource_handle_t **handles, pv_uint32_t count) {
    return notifyResourcesUndefined(handles, count);
}

// Walks the whole resource list in the worst case, once per matching interface in a harvest.
// Returns null for an unknown name.
NetDeviceRcp *NetDeviceRccp::findRcpByName(const char *name) {
    std::pair<const char *, NetDeviceRcp *> token{name, nullptr};
    enumerateRcps(nameCompare, &token);
    return token.second;
}

// Handles one interface from the list. Names without the class's prefix are ignored, a known name
// has its mark and kernel handle refreshed, and a new name gets a handle, a resource and a table
// row.
void NetDeviceRccp::processDevice(const char *name, mt_if_handle_t handle, int *mounted) {
    if (std::strlen(name) < itsDevicePrefixLen ||
        std::memcmp(name, itsDevicePrefix, itsDevicePrefixLen) != 0)
        return;
    NetDeviceRcp *rcp = findRcpByName(name);
    if (rcp != nullptr) {
        rcp->setHarvestFlags(NetDeviceRcp::kKnown);
        // Stored again at each harvest, because an interface that went away and came back under
        // the same name may have another kernel handle.
        rcp->setKernelHandle(handle);
        return;
    }
    // The flag is set after the mount has returned, so a mount that throws is not followed by an
    // unmount.
    if (*mounted == 0) {
        pItsHostRmcp->getTree()->mountRegistryServer();
        *mounted = 1;
    }
    // The table keeps the name in UTF-8, while the resource keeps the local form that later
    // harvests compare with the interface names.
    char *utf8 = nullptr;
    if (pItsHostRmcp->convSysToUtf8(name, &utf8) != 0 || utf8 == nullptr)
        throw RMOperErrorV1("NetDeviceRccp::processDevice", __LINE__, __FILE__, "convSysToUtf8", 0);
    std::unique_ptr<void, void (*)(void *)> freeUtf8(utf8, std::free);
    pv_uint32_t node = static_cast<pv_uint32_t>(getRmcp()->getNodeNumber());
    pv_resource_handle_t h;
    makeResourceHandles(node, 0, 1, &h);
    rcp = new NetDeviceRcp(&h, this, name);
    pv_array_t *nodes = RMMakeArrayImmV1(PV_UINT32, 1, static_cast<int>(node));
    std::unique_ptr<void, void (*)(void *)> freeNodes(nodes, std::free);
    pv_value_t vh, vn, vv, vl;
    std::memset(&vh, 0, sizeof vh);
    vn = vv = vl = vh;
    vh.ptr_rsrc_handle = &h;
    vn.ptr_char = utf8;
    vv.val_uint32 = 1;
    vl.ptr_array = nodes;
    try {
        getTable()->addRowV(4, "ResourceHandle", &vh, PV_RSRC_HANDLE_PTR, "Name", &vn, PV_CHAR_PTR,
                            "Variety", &vv, PV_UINT32, "NodeList", &vl, PV_UINT32_ARRAY);
    } catch (...) {
        // Without its row the resource would be lost at the next start, so it is withdrawn; the
        // exception then ends the reading, and this harvest removes nothing.
        rcp->deleteRcp();
        throw;
    }
    // Marked as created once the row is stored, so the scan counts only interfaces that were fully
    // added.
    rcp->setHarvestFlags(NetDeviceRcp::kCreated);
    rcp->setKernelHandle(handle);
}

// Runs in two passes: the first marks or creates a resource for each interface in the list, the
// second scans the resources and collects the unmarked ones. Deletions and reports follow when the
// scan is over.
void NetDeviceRccp::doHarvest() {
    int mounted = 0;
    bool complete = false;
    // The record size comes from the library and sets the buffer's stride; the records are then
    // read through the library's accessors, not by array indexing.
    int size = mt_get_nddstat_size();
    std::vector<unsigned char> buffer;
    try {
        int reported = 0;
        if (mt_get_num_nddstats(&reported) != 0)
            throw RMOperErrorV1("NetDeviceRccp::doHarvest", __LINE__, __FILE__, "get_num_nddstats",
                                errno);
        int capacity = reported + 5, count = 0;
        for (;;) {
            buffer.assign(static_cast<std::size_t>(capacity) * static_cast<std::size_t>(size), 0);
            if (mt_get_nddstats(reinterpret_cast<mt_nddstat_t *>(buffer.data()), capacity,
                                &count) != 0)
                throw RMOperErrorV1("NetDeviceRccp::doHarvest", __LINE__, __FILE__, "get_nddstats",
                                    errno);
            // A spare record at the end proves that the list was not cut off. With 3 reported the
            // capacity is 8: a count of 3 ends the loop, a count of 8 makes it read again with
            // room for 13.
            if (count < capacity) break;
            capacity = count + 5;
        }
        auto *records = reinterpret_cast<mt_nddstat_t *>(buffer.data());
        for (int i = 0; i < count; ++i)
            processDevice(mt_get_nddstat_name(records, i), mt_get_nddstat_handle(records, i),
                          &mounted);
        // Reached only if no interface failed; an error halfway leaves this false, since the
        // interfaces after it were never marked.
        complete = true;
    } catch (const std::exception &e) {
        traceFailure(kTraceHarvestRead, e);
    }
    std::vector<NetDeviceRcp *> gone;
    ScanRecord scan{};
    scan.rccp = this;
    scan.mounted = mounted;
    scan.complete = complete;
    scan.gone = &gone;
    // Scans even after a failed read: the marks must be cleared, and resources created before the
    // failure still have to be reported.
    try {
        enumerateRcps(harvestScanCB, &scan);
        sendPending(&scan);  // the last resource was skipped as deleted
    } catch (const std::exception &e) {
        traceFailure(kTraceHarvestScan, e);
    }
    if (scan.mounted != 0) {
        try {
            pItsHostRmcp->getTree()->unmountRegistryServer();
        } catch (const std::exception &e) {
            traceFailure(kTraceHarvestScan, e);
        }
    }
    // Out of the monitor, then gone; outside the class's resource list.
    for (NetDeviceRcp *d : gone) {
        // The order matters: monitoring ends first, then the resource is deleted, and the
        // reservation from the scan is released last because the pointer is used until then.
        d->leaveAll();
        d->deleteRcp();
        d->unreserve();
    }
    try {
        // One report per kind of change, however many resources it covers: three created and one
        // removed give one report of id 0 and one of id 1.
        if (scan.created != 0) {
            pv_uint32_t id = 0;
            reportDynAttributeValues(&id, 1, nullptr);
        }
        if (scan.removed != 0) {
            pv_uint32_t id = 1;
            reportDynAttributeValues(&id, 1, nullptr);
        }
    } catch (const std::exception &e) {
        traceFailure(kTraceHarvestScan, e);
    }
}

// ---- the resource ---------------------------------------------------------

NetDeviceRcp::NetDeviceRcp(const pv_resource_handle_t *handle, NetDeviceRccp *rccp,
                           const char *name)
    : RMAttrRcpV1(handle, rccp, 1),
      itsConfigChanged(0),
      itsHarvestFlags(kNotSeen),
      itsName(strdup(name)),
      itsKernelHandle(0) {
    if (itsName == nullptr)
        throw RMOperErrorV1("NetDeviceRcp::NetDeviceRcp", __LINE__, __FILE__, "malloc", 0);
}

NetDeviceRcp::~NetDeviceRcp() {
    // Monitoring must end before the name is freed, since computeDynValues may still write the
    // name to the trace.
    leaveMonitor();
    std::free(itsName);
}

mt_if_handle_t NetDeviceRcp::getKernelHandle() {
    lockRcpV1 hold(this);
    return itsKernelHandle;
}
void NetDeviceRcp::setKernelHandle(mt_if_handle_t handle) {
    lockRcpV1 hold(this);
    itsKernelHandle = handle;
}
unsigned char NetDeviceRcp::getHarvestFlags() {
    lockRcpV1 hold(this);
    return itsHarvestFlags;
}
void NetDeviceRcp::setHarvestFlags(unsigned char flags) {
    lockRcpV1 hold(this);
    itsHarvestFlags = flags;
}

// Counters only from a read that filled the record for this interface: a
// vanished one is answered with success and the record left as it was.
void NetDeviceRcp::computeDynValues(const pv_uint32_t *ids, pv_uint32_t count,
                                    std::vector<rm_attribute_value> &values) {
    // Copied once under the lock, so the mutex is not held during the library call and all values
    // of this report belong to the same interface handle.
    mt_if_handle_t handle = getKernelHandle();
    mt_nddstat_t stats;
    bool have = false;
    for (pv_uint32_t i = 0; i < count; ++i) {
        pv_uint32_t id = ids[i];
        pv_value_t value;
        std::memset(&value, 0, sizeof value);
        if (id == 0) {
            lockRcpV1 hold(this);
            value.val_uint32 = itsConfigChanged;
            values.push_back(attrValue(0, PV_UINT32, value));
            continue;
        }
        // An unknown id yields no entry, so the result may hold fewer values than were asked for.
        if (id >= kNumDynRes || (dataPerAttr[id] & 1) == 0) continue;
        // Statistics are read when the first counter id needs them and then reused: ids 0, 1 and
        // 10 cost one read, and 1 and 10 return the same number. A handle of 0 means none was set
        // yet.
        if (!have && handle != 0) {
            // Clearing the record makes the handle comparison meaningful: if the call succeeds
            // without filling it, stats.handle stays 0 and cannot equal the nonzero handle.
            std::memset(&stats, 0, sizeof stats);
            if (mt_get_nddstat(&stats, handle) == 0 && stats.handle == handle)
                have = true;
            else if (pTrace != nullptr)
                pTrace->recordString(RMD_TRACE_ERRORS, 1, kTraceStatsRead, itsName);
        }
        if (!have) continue;
        value.val_int64 = counter(stats, id);
        values.push_back(attrValue(id, PV_INT64, value));
    }
}
