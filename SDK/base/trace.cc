// Trace components and the process-wide table that shares them by name.
#include <pv/dev_exception.h>
#include <pv/dev_trace.h>

#include <cstring>
#include <new>

#include "lock.h"

// Hands out trace components by name and shares each one among the callers that ask for that name.
// newComponent looks the name up in a fixed array and either counts one more reference or
// registers a new component with the trace facility; deleteComponent takes a reference back and
// destroys the component with the last one. The array, the counts and the number in use change
// under itsSharedDataLock, which the two reference helpers expect their caller to hold.
const tr_category_description_t theDefaultCategories[3] = {
    {0, const_cast<char *>("Errors"), 1, 0},
    {1, const_cast<char *>("Info"), 1, 0},
    {2, const_cast<char *>("Exceptions"), 1, 0},
};

namespace {

using pv::dev::Lock;

// 35: no room in the file system for the trace file yet; the component is
// registered and records whatever the facility takes.
bool registered(int rc) { return rc == 0 || rc == 35; }

}  // namespace

CTraceComponentV1::CTraceComponentV1(const char *name, const tr_category_description_t *categories,
                                     int count)
    : itsName{}, itsTraceDetail(nullptr), itsNumberOfCategories(0) {
    // Copies at most one byte less than the buffer; the zeroed itsName keeps a longer name
    // terminated.
    if (name) std::strncpy(itsName, name, sizeof itsName - 1);
    int n = count > 0 ? count : 0;
    // One byte even for no categories, so that the facility's own check of
    // the count is what refuses it.
    itsTraceDetail = new (std::nothrow) tr_detail_level_t[n > 0 ? n : 1]();
    if (!itsTraceDetail) throw CNoMemoryV1();
    int rc = tr_register_component_1(name ? itsName : nullptr, itsTraceDetail, categories,
                                     static_cast<unsigned int>(n));
    if (!registered(rc)) {
        // The destructor does not run when the constructor throws, so the array is freed here.
        delete[] itsTraceDetail;
        throw CTraceLibErrorV1(rc);
    }
    itsNumberOfCategories = n;
}

CTraceComponentV1::~CTraceComponentV1() {
    // Unregister before freeing: the facility was handed this array at registration.
    tr_unregister_component_1(itsName);
    delete[] itsTraceDetail;
}

CTraceComponentV1 *CTraceManagerV1::pItsComponents[kMaxComponents] = {};
std::uint16_t CTraceManagerV1::itsComponentRefCounts[kMaxComponents] = {};
int CTraceManagerV1::itsNumberOfComponents = 0;
pthread_mutex_t CTraceManagerV1::itsSharedDataLock = PTHREAD_MUTEX_INITIALIZER;
const tr_category_description_t *CTraceManagerV1::itsDefaultCategories = theDefaultCategories;
const int CTraceManagerV1::itsNumberOfDefaultCategories = 3;

CTraceComponentV1 *CTraceManagerV1::newComponent(const char *name,
                                                 const tr_category_description_t *categories,
                                                 int count) {
    if (!categories) {
        categories = itsDefaultCategories;
        count = itsNumberOfDefaultCategories;
    }
    Lock lock(itsSharedDataLock);
    // A component found here keeps the categories it was created with; those passed in now are
    // ignored.
    if (CTraceComponentV1 *shared = addComponentReference(name)) return shared;
    if (itsNumberOfComponents == kMaxComponents) throw CNoResourcesV1();
    CTraceComponentV1 *component;
    try {
        component = new CTraceComponentV1(name, categories, count);
    } catch (const CNoMemoryV1 &) {
        throw CNoResourcesV1();
    } catch (const std::bad_alloc &) {
        throw CNoResourcesV1();
    }
    pItsComponents[itsNumberOfComponents] = component;
    itsComponentRefCounts[itsNumberOfComponents] = 1;
    ++itsNumberOfComponents;
    return component;
}

void CTraceManagerV1::deleteComponent(CTraceComponentV1 *component) {
    Lock lock(itsSharedDataLock);
    // Deleting under the lock lets the old registration end before another thread can register the
    // same name.
    if (delComponentReference(component) == 0) delete component;
}

CTraceComponentV1 *CTraceManagerV1::addComponentReference(const char *name) {
    if (!name) return nullptr;
    for (int i = 0; i < itsNumberOfComponents; ++i) {
        if (std::strcmp(pItsComponents[i]->getName(), name) == 0) {
            ++itsComponentRefCounts[i];
            return pItsComponents[i];
        }
    }
    return nullptr;
}

// Returns the references left, keeping the used slots packed and in order. With counts 2, 1, 3,
// releasing the middle component moves the third down, leaving 2, 3 and an empty slot 2. A
// component not in the table also gives 0, so deleteComponent deletes it.
int CTraceManagerV1::delComponentReference(CTraceComponentV1 *component) {
    for (int i = 0; i < itsNumberOfComponents; ++i) {
        if (pItsComponents[i] != component) continue;
        if (itsComponentRefCounts[i] > 1) return --itsComponentRefCounts[i];
        for (int j = i + 1; j < itsNumberOfComponents; ++j) {
            pItsComponents[j - 1] = pItsComponents[j];
            itsComponentRefCounts[j - 1] = itsComponentRefCounts[j];
        }
        --itsNumberOfComponents;
        pItsComponents[itsNumberOfComponents] = nullptr;
        itsComponentRefCounts[itsNumberOfComponents] = 0;
        return 0;
    }
    return 0;
}
