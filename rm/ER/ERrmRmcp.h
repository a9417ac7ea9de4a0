// The event response manager's daemon object and manager control point.
//
// ERrmRmcp is the one manager control point of ZEL.ERrmd: it starts the
// resource manager library, owns the registry tree every class of the
// daemon keeps its tables in, and gives every unit the text services of
// ERrmText (the two code-set converters and the catalog "ZEL.ERrm.cat").
// Its class table names the classes it serves, in the order main creates
// them; a class joins the table when its control point is written.
//
// Tear-down: the library ends and the class control points go
// (RMRmcpV1::cleanup), then the tree whose tables they closed, then the
// converters and the catalog (ERrmText), then the library's threads.
#ifndef PV_ER_RMCP_H
#define PV_ER_RMCP_H

#include "ERrmText.h"

#include <pv/rmf.h>

class ERrmDaemon : public RMDaemonV1 {
  public:
    ERrmDaemon(const char *name, unsigned int traceSize, unsigned int workspace,
               const char *defaultTraceSpec, const char *longTraceSpec);
};

// The registry tree of the manager.
extern const char kErLocalTree[];  // "/var/pv/XK/registry/local_tree"

class ERrmRmcp : public RMRmcpV1, public ERrmText {
  public:
    ERrmRmcp(const char *name, int version);
    ~ERrmRmcp() override;

    // The control point of a class of the table (exact, case-sensitive
    // name), or null with *error packaged: 0x10007 (2636-008) for a name
    // not in the table, 0x18001 (2636-009) when its constructor threw.
    RMRccpV1 *createRCCP(const char *className, cu_error_t **error) override;
    // A warning is traced; a severe error ends the process at once with
    // status 2, without tear-down.
    void asyncError(rm_async_error_level level, int code, cu_error_t *error) override;

    RMTreeV1 *getTree() const { return pItsTree; }

    // Ends the library, deletes the class control points, then the tree.
    void cleanup();

  private:
    RMTreeV1 *pItsTree = nullptr;
};

// One row of the class table: a class name and what makes its control
// point with (class name, object type, the manager).
using ERClassCreator = RMRccpV1 *(*)(const char *className, rm_object_type type, ERrmRmcp *rmcp);
struct ERClassEntry {
    const char *className;
    ERClassCreator creator;
};
extern const ERClassEntry resourceClasses[];
extern const int numberOfClasses;

// The look-up behind createRCCP, over any table (tests give their own).
RMRccpV1 *ERCreateRccp(const ERClassEntry *table, int count, const char *className, ERrmRmcp *rmcp,
                       cu_error_t **error);

// The daemon's start-up: steps before the controller loop. Returns the
// daemon object and the manager through the out arguments, or throws.
// The class control points are created in table order; the event response
// class starts the chain of start-ups; one dispatch thread is started.
void ERStartDaemon(ERrmDaemon **daemon, ERrmRmcp **rmcp);

// The report on standard error of a failed start, without the exit. A null
// exception stands for one not derived from the standard class.
void ERReportStartFailure(FILE *out, const std::exception *exception);

// Exit statuses of the process.
enum : int { kErExitStartFailed = 1, kErExitSevereAsyncError = 2 };

#endif
