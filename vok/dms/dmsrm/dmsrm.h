// The management-server daemon ZEL.DMSRMd: its daemon object, its manager
// control point with the class factory table, and its catalog.
//
// DMSRMRmcp owns the registry tree that every class keeps its tables in.
// Tear-down: the library ends and the class control points go
// (RMRmcpV1::cleanup; each class stops its own schedulers first), then the
// tree, whose tables the classes closed.
#ifndef PV_DMSRM_H
#define PV_DMSRM_H

#include <pv/ZEL_DMSRM_msgtbl.h>

#include "rmd_frame.h"

#define DMSRM_CATALOG "ZEL.DMSRM.cat"

// The message number of message id 0000-<n>.
constexpr int dmsMsg(int n) { return n < 200 ? n + 1 : n - 200 + 57; }

// Error ids of the framework that the daemon's answers carry.
enum : int {
    DMS_ERR_INVALID_ATTR = 0x18000,
    DMS_ERR_REPEATED_ATTR = 0x18004,
    DMS_ERR_WRONG_TYPE = 0x18005,
    DMS_ERR_REQUIRED_ATTR = 0x18006,
};

void dmsTraceError(const char *method, cu_error_t *error);

class DMSRMDaemon : public RMDaemonV1 {
  public:
    DMSRMDaemon(const char *name, unsigned int traceSize, unsigned int workspace,
                const char *defaultTraceLevels, const char *longTraceLevels);
};

class DMSRMRmcp : public RMRmcpV1 {
  public:
    DMSRMRmcp(const char *name, int version);
    ~DMSRMRmcp() override;

    RMRccpV1 *createRCCP(const char *className, cu_error_t **error) override;
    void asyncError(rm_async_error_level level, int code, cu_error_t *error) override;

    RMTreeV1 *getTree() const { return pItsTree; }
    void cleanup();

  private:
    RMTreeV1 *pItsTree = nullptr;
};

// The factory table: a class whose control point is not written yet has no
// row and is answered "not recognized".
extern const RMDClassEntryV1 resourceClasses[];
extern const int numberOfClasses;

extern const RMDCatalogV1 dmsrmCatalog;
extern const RMDFrameV1 dmsrmFrame;

// The classes made at start, in this order; a class without a row in the
// factory table is skipped.
void DMSRMStartClasses(RMRmcpV1 *rmcp);

#endif
