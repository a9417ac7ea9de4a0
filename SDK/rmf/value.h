// Inside the framework's value code: sizing in size_t and the allocator of
// the builders and of the trace buffer, which tests replace.
#ifndef PV_SDK_RMF_VALUE_H
#define PV_SDK_RMF_VALUE_H

#include <pv/rmf_value.h>

#include <cstddef>
#include <cstdint>

namespace pv::rmf {

// Returned for a size that does not fit in memory.
inline constexpr std::size_t kSizeOverflow = SIZE_MAX;

// What RMSizeValueV1 measures, or kSizeOverflow.
std::size_t sizeValue(pv_data_type_t type, const pv_value_t *value, RMAddrRange *range);

// Gives zeroed blocks (calloc unless a test replaced it); null on failure.
extern void *(*allocateZeroed)(std::size_t size);

// Values of up to this many bytes are traced from a stack buffer.
inline constexpr std::size_t kTraceStackBuffer = 4095;

}  // namespace pv::rmf

#endif
