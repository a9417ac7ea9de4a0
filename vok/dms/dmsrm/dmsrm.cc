// ZEL.DMSRMd's daemon object, manager control point and class table.
#include "dmsrm.h"

#include <cstring>
#include <new>
#include <vector>

#include "managed_node.h"
#include "node_authenticate.h"
#include "node_group.h"
#include "pre_managed_node.h"

namespace {

// Ids of the trace records that the constructor and destructor of DMSRMRmcp write.
enum : unsigned int {
    kTraceRmcpEnter = 20,
    kTraceRmcpExit = 21,
    kTraceRmcpDelete = 22,
};

// An allocation failure comes back as null, while an exception from the constructor still reaches
// the caller.
RMDaemonV1 *newDaemon(const RMDFrameV1 &f) {
    return new (std::nothrow)
        DMSRMDaemon(f.name, f.traceSize, f.workspace, f.defaultTraceLevels, f.longTraceLevels);
}
// The nothrow form covers only the manager object itself: its constructor makes the tree with a
// plain new, so this call can still throw.
RMRmcpV1 *newRmcp(const RMDFrameV1 &f) { return new (std::nothrow) DMSRMRmcp(f.name, 1); }

// The downcast holds because DMSRMRmcp::createRCCP passes its own object as rmcp. The class
// borrows the tree, which stays the manager's; the three functions below work alike.
RMRccpV1 *initManagedNode(const char *className, rm_object_type type, RMRmcpV1 *rmcp) {
    return new ManagedNodeRccp(className, type, rmcp, static_cast<DMSRMRmcp *>(rmcp)->getTree());
}

RMRccpV1 *initNodeGroup(const char *className, rm_object_type type, RMRmcpV1 *rmcp) {
    return new NodeGroupRccp(className, type, rmcp, static_cast<DMSRMRmcp *>(rmcp)->getTree());
}

RMRccpV1 *initNodeAuthenticate(const char *className, rm_object_type type, RMRmcpV1 *rmcp) {
    return new NodeAuthenticateRccp(className, type, rmcp,
                                    static_cast<DMSRMRmcp *>(rmcp)->getTree());
}

RMRccpV1 *initPreManagedNode(const char *className, rm_object_type type, RMRmcpV1 *rmcp) {
    return new PreManagedNodeRccp(className, type, rmcp, static_cast<DMSRMRmcp *>(rmcp)->getTree());
}

}  // namespace

// Row order doesn't set the start order, which DMSRMStartClasses keeps in its own list. A class
// must be in both to be made at start, with the names spelled alike.
const RMDClassEntryV1 resourceClasses[] = {
    {"ZEL.ManagedNode", initManagedNode},
    {"ZEL.NodeAuthenticate", initNodeAuthenticate},
    {"ZEL.NodeGroup", initNodeGroup},
    {"ZEL.PreManagedNode", initPreManagedNode},
};
const int numberOfClasses = sizeof resourceClasses / sizeof resourceClasses[0];

// dmsMsg turns message ids into catalog numbers: ids 8 and 9 are below 200, so they become 9 and
// 10.
const RMDCatalogV1 dmsrmCatalog = {DMSRM_CATALOG, 1, dmsMsg(8), dmsMsg(9), cu_mesgtbl_DMSRM_set};

const RMDFrameV1 dmsrmFrame = {
    "_DMD",
    "ZEL.DMSRM",
    0x40000,
    0x500000,
    "*:Errors=255,_RMF:Info=2,_DMD:Info=1",
    "*:*=255",
    "DMSRMDaemon",
    "DMSRMRmcp",
    false,
    false,
    1,
    newDaemon,
    newRmcp,
    DMSRMStartClasses,
};

void DMSRMStartClasses(RMRmcpV1 *rmcp) {
    static const struct {
        const char *className;
        const char *operation;
    } order[] = {
        {"ZEL.ManagedNode", "new ManagedNode"},
        {"ZEL.NodeGroup", "new NodeGroup"},
        {"ZEL.NodeAuthenticate", "new NodeAuthenticate"},
        {"ZEL.PreManagedNode", "new PreManagedNode"},
    };
    for (const auto &c : order) {
        // Exact, case-sensitive search of the factory table; "ZEL.NodeGroup", for example, matches
        // at row 2.
        bool inTable = false;
        for (int i = 0; i < numberOfClasses; ++i)
            inTable = inTable || std::strcmp(resourceClasses[i].className, c.className) == 0;
        if (!inTable) continue;
        cu_error_t *error = nullptr;
        RMRccpV1 *rccp = rmcp->createRCCP(c.className, &error);
        // The record is released before the null test, so the throw below can't leak it. Only a
        // null control point ends the start; an error that comes with a usable one is dropped.
        if (error != nullptr) cu_rel_error_1(error);
        if (rccp == nullptr) throw RMOperErrorV1("main", __LINE__, __FILE__, c.operation, 0);
    }
}

DMSRMDaemon::DMSRMDaemon(const char *name, unsigned int traceSize, unsigned int workspace,
                         const char *defaultTraceLevels, const char *longTraceLevels)
    : RMDaemonV1(name, traceSize, workspace, defaultTraceLevels, longTraceLevels) {}

DMSRMRmcp::DMSRMRmcp(const char *name, int version) : RMRmcpV1(name, version) {
    if (pTrace != nullptr) pTrace->recordString(RMD_TRACE_INFO, 1, kTraceRmcpEnter, name);
    try {
        pItsTree = new RMTreeV1(RMD_LOCAL_TREE);
    } catch (...) {
        // A constructor that throws never gets its own destructor run, so the base part is cleaned
        // up here. pItsTree is still null at this point.
        RMRmcpV1::cleanup();
        throw;
    }
    if (pTrace != nullptr) pTrace->recordId(RMD_TRACE_INFO, 1, kTraceRmcpExit);
}

DMSRMRmcp::~DMSRMRmcp() {
    if (pTrace != nullptr) pTrace->recordId(RMD_TRACE_INFO, 1, kTraceRmcpDelete);
    cleanup();
}

void DMSRMRmcp::cleanup() {
    // The framework deletes the resources before their classes: every
    // class's own threads stop first, so that no cycle reaches a resource
    // being deleted. Stopped outside the manager's lock, which a cycle may
    // need.
    std::vector<DMSClassRccpV1 *> classes;
    // Only collects the classes, so that stopThreads runs after the enumeration has returned.
    // Control points not derived from DMSClassRccpV1 are passed over.
    enumerateRccps(
        [](void *token, RMRccpV1 *rccp, int) {
            if (auto *c = dynamic_cast<DMSClassRccpV1 *>(rccp))
                static_cast<std::vector<DMSClassRccpV1 *> *>(token)->push_back(c);
            return 1;
        },
        &classes);
    for (DMSClassRccpV1 *c : classes) c->stopThreads();
    RMRmcpV1::cleanup();
    // The classes hold plain pointers to this tree, so it must outlive the base cleanup above.
    delete pItsTree;
    // With the pointer null, a second cleanup, such as the destructor's after an explicit call,
    // deletes no tree twice.
    pItsTree = nullptr;
}

RMRccpV1 *DMSRMRmcp::createRCCP(const char *className, cu_error_t **error) {
    return RMDCreateRccpV1(resourceClasses, numberOfClasses, dmsrmCatalog, className, this, error);
}

void DMSRMRmcp::asyncError(rm_async_error_level level, int code, cu_error_t *error) {
    RMDAsyncErrorV1(level, code, error);
}
