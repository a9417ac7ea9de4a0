// The host resource manager daemon ZEL.HostRMd: its daemon object, its
// manager control point and its class table.
//
// HostRMRmcp owns the registry tree, the operation scheduler (one thread of
// its own) and two code-set converters, all shared by the daemon's threads.
// Tear-down order: the scheduler stops first, so that no scheduled
// operation runs on a class control point being deleted; then the library
// ends and the class control points go (RMRmcpV1::cleanup); then the tree,
// whose tables the class control points closed; then the converters.
#ifndef PV_HOST_RM_H
#define PV_HOST_RM_H

#include "rmd_frame.h"

class HostRMDaemon : public RMDaemonV1 {
  public:
    HostRMDaemon(const char *name, unsigned int traceSize, unsigned int workspace,
                 const char *defaultTraceLevels, const char *longTraceLevels);
};

// The version main gives the manager (1, as every manager of the frame):
// the library picks the database's class-to-manager maps whose key range
// holds its low 16 bits, as hubd does with ClassKey of ZEL.HostRM.mdef, so
// the class's range holds both.
constexpr int kHostRmVersion = 1;

class HostRMRmcp : public RMRmcpV1 {
  public:
    HostRMRmcp(const char *name, int version);
    ~HostRMRmcp() override;

    RMRccpV1 *createRCCP(const char *className, cu_error_t **error) override;
    void asyncError(rm_async_error_level level, int code, cu_error_t *error) override;

    RMTreeV1 *getTree() const { return pItsTree; }
    RMScheduleV1 *getScheduler() const { return pItsScheduler; }

    // A new string (freed with free) through *out, set to null first; 0 or
    // the converter's result. 17 without touching *out when the converter
    // of that direction could not be opened.
    int convSysToUtf8(const char *in, char **out);
    int convUtf8ToSys(const char *in, char **out);

  protected:
    RMTreeV1 *pItsTree;
    RMScheduleV1 *pItsScheduler;
    cu_iconv_t *pItsSysToUtf8;  // null when it could not be opened
    cu_iconv_t *pItsUtf8ToSys;

  private:
    int convert(cu_iconv_t *converter, const char *operation, const char *in, char **out);
    void release();
};

// The classes the daemon serves so far, in table order.
extern const RMDClassEntryV1 *const resourceClasses;
extern const int numberOfClasses;

extern const RMDCatalogV1 hostCatalog;
extern const RMDFrameV1 hostFrame;

#endif
