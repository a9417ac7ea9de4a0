// Inside the framework: what the tree and the table classes share: the
// server mount point and path rule, scope guards for the table lock and
// mutex, and the exit records of their operations.
#ifndef PV_SDK_RMF_TABLE_INTERNAL_H
#define PV_SDK_RMF_TABLE_INTERNAL_H

#include <pv/rmf_tree.h>

#include <string>
#include <utility>

#include "request_trace.h"

namespace pv::rmf {

inline constexpr char pRegistryMountPoint[] = "/Server";
inline constexpr unsigned int lenRegistryMountPoint = 7;

// "/Server", then '/' unless the name begins with one, then the name.
std::string serverPath(const char *name);

// A column's default as a value: the pointed-to number, or the pointer
// itself, a shared empty value for a null pointer.
pv_value_t defaultOf(const RMColumn &column);

// One more use of a metadata record, given back with freeMetadata.
void takeMetadataUse(RMTableMetadata *metadata);

// A non-fatal failure of a call: 2645-008 on the "Errors" category.
void traceNonFatal(const char *routine, int line, const char *file, const char *operation, int rc);

// Runs its action when the scope ends, unless dismissed; a release that
// throws while the scope unwinds is dropped (the first failure is the one
// that travels).
template <class Action>
class Finally {
  public:
    explicit Finally(Action action) : itsAction(std::move(action)) {}
    ~Finally() {
        if (!itsActive) return;
        try {
            itsAction();
        } catch (...) {
        }
    }
    void dismiss() { itsActive = false; }
    Finally(const Finally &) = delete;
    Finally &operator=(const Finally &) = delete;

  private:
    Action itsAction;
    bool itsActive = true;
};

// The exit record of an operation, also written when it throws: the bare id
// at level 1, at level 2 and more the data id with the result pointer when
// the operation has one.
class ExitTrace {
  public:
    explicit ExitTrace(unsigned int bare, unsigned int withData = 0)
        : itsBare(bare), itsWithData(withData) {}
    ~ExitTrace() {
        unsigned int level = infoLevel();
        if (__builtin_expect(level == 0, 1)) return;
        if (level >= 2 && itsWithData != 0) {
            TraceData d;
            d.ptr(itsResult);
            d.record(itsWithData);
        } else {
            recordBare(itsBare);
        }
    }
    void result(const void *result) { itsResult = result; }
    ExitTrace(const ExitTrace &) = delete;
    ExitTrace &operator=(const ExitTrace &) = delete;

  private:
    unsigned int itsBare, itsWithData;
    const void *itsResult = nullptr;
};

}  // namespace pv::rmf

template <class Check, class Write>
void RMBaseTableV1::changeFields(pv_value_t **values, pv_uint32_t count, Check &&check,
                                 Write &&write) {
    lock(RM_LOCK_EXCLUSIVE);
    pv::rmf::Finally release([&] { unlock(); });
    if (itsType == RM_TABLE_CACHED && getHandle() == 0) reloadCache();
    int evaluate = 0;
    pv::rmf::Finally failed([&] {
        if (evaluate) evaluateChange(nullptr, 0);
    });
    if (itsCMNumSet != 0) evaluate = check();
    write();
    failed.dismiss();
    if (evaluate) evaluateChange(values, count);
}

template <class Write>
void RMBaseTableV1::addFields(pv_char_t **names, pv_value_t **values, pv_uint32_t count,
                              Write &&write) {
    lock(RM_LOCK_EXCLUSIVE);
    pv::rmf::Finally release([&] { unlock(); });
    if (itsType == RM_TABLE_CACHED && getHandle() == 0) reloadCache();
    write();
    if (itsCMNumAdd != 0) evaluateAdd(names, values, count);
}

#endif
