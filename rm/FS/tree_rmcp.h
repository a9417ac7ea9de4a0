// What the file system and sensor daemons share beyond the frame: their
// manager control point, which owns the registry tree its one class opens,
// makes class control points from the daemon's class table and answers
// asynchronous errors through the frame; the frame's factories of a daemon
// and a manager object; and the three class dynamic attributes both classes
// report.
//
// Tear-down: a manager's own destructor ends the library and its class's
// polls and deletes the resources (RMRmcpV1::cleanup); the tree goes after
// that, in this base's destructor.
#ifndef PV_FS_TREE_RMCP_H
#define PV_FS_TREE_RMCP_H

#include <new>

#include "attr_services.h"
#include "rmd_frame.h"

class RMDTreeRmcpV1 : public RMRmcpV1 {
  public:
    // classes and catalog outlive the object (the daemon's constant tables).
    RMDTreeRmcpV1(const char *name, int version, const RMDClassEntryV1 *classes, int classCount,
                  const RMDCatalogV1 &catalog);
    ~RMDTreeRmcpV1() override;
    RMDTreeRmcpV1(const RMDTreeRmcpV1 &) = delete;
    RMDTreeRmcpV1 &operator=(const RMDTreeRmcpV1 &) = delete;

    RMRccpV1 *createRCCP(const char *className, cu_error_t **error) override;
    void asyncError(rm_async_error_level level, int code, cu_error_t *error) override;
    RMTreeV1 *getTree() const { return pItsTree; }

  private:
    RMTreeV1 *pItsTree;
    const RMDClassEntryV1 *pItsClasses;
    int itsClassCount;
    const RMDCatalogV1 &itsCatalog;
};

// The frame's factories (RMDFrameV1::newDaemon, newRmcp): the daemon from
// the frame's values, the manager as version 1 of the frame's name.
template <class Daemon>
RMDaemonV1 *RMDNewDaemonV1(const RMDFrameV1 &f) {
    return new (std::nothrow)
        Daemon(f.name, f.traceSize, f.workspace, f.defaultTraceLevels, f.longTraceLevels);
}
template <class Rmcp>
RMRmcpV1 *RMDNewRmcpV1(const RMDFrameV1 &f) {
    return new (std::nothrow) Rmcp(f.name, 1);
}

// ResourceDefined, ResourceUndefined and ConfigChanged: quanta, public.
extern const RMDynAttrDef RMDClassDynAttrsV1[3];

#endif
