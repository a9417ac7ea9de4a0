/*
 * Implements the manager that owns a registry tree from construction to destruction and passes
 * class creation and asynchronous errors on to the frame's functions, together with the constant
 * table of three class attributes.
 */
#include "tree_rmcp.h"

const RMDynAttrDef RMDClassDynAttrsV1[3] = {
    {"ResourceDefined", PV_NONE, nullptr, HUB_QUANTUM, RMF_DAP_PUBLIC},
    {"ResourceUndefined", PV_NONE, nullptr, HUB_QUANTUM, RMF_DAP_PUBLIC},
    {"ConfigChanged", PV_NONE, nullptr, HUB_QUANTUM, RMF_DAP_PUBLIC},
};

RMDTreeRmcpV1::RMDTreeRmcpV1(const char *name, int version, const RMDClassEntryV1 *classes,
                             int classCount, const RMDCatalogV1 &catalog)
    : RMRmcpV1(name, version),
      pItsTree(new RMTreeV1(RMD_LOCAL_TREE)),
      pItsClasses(classes),
      itsClassCount(classCount),
      itsCatalog(catalog) {}

RMDTreeRmcpV1::~RMDTreeRmcpV1() {
    delete pItsTree;
    pItsTree = nullptr;
}

// Hands on the table and catalog kept since construction, with this object as the new control
// point's manager.
RMRccpV1 *RMDTreeRmcpV1::createRCCP(const char *className, cu_error_t **error) {
    return RMDCreateRccpV1(pItsClasses, itsClassCount, itsCatalog, className, this, error);
}

void RMDTreeRmcpV1::asyncError(rm_async_error_level level, int code, cu_error_t *error) {
    RMDAsyncErrorV1(level, code, error);
}
