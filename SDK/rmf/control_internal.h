// Inside the framework: what the class and resource control points share.
#ifndef PV_SDK_RMF_CONTROL_INTERNAL_H
#define PV_SDK_RMF_CONTROL_INTERNAL_H

#include <pv/rmf_response.h>

#include "request_trace.h"

namespace pv::rmf {

// A library default answered the record itself: the object wrapping it is
// done (a self-routed object answered through its own operations instead).
template <class X, class A>
void afterDefault(A *response) {
    if (auto *x = dynamic_cast<X *>(response)) x->completedByLibrary();
}

// A notification to the library: entry records (the object, the count and
// the elements at level 2), the call, the exit record with its result.
template <class Elements, class Call>
int notify(unsigned int id, const void *self, pv_uint32_t count, Elements &&elements, Call &&call) {
    unsigned int level = infoLevel();
    if (level >= 2) {
        TraceData d;
        d.ptr(self).u32(count);
        d.record(id + 1);
        elements();
    } else if (level == 1) {
        recordBare(id);
    }
    int rc = call();
    traceExit(id + 2, id + 3, rc);
    return rc;
}

}  // namespace pv::rmf

#endif
