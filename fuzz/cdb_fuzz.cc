// Class definition fragments as classdefasm reads them: any bytes either are
// refused or assemble into a database that the reader accepts.
#include <cstdint>
#include <cstdlib>

#include "fuzz_fragment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!pv::cdb::fuzz_fragment(data, size)) std::abort();
    return 0;
}
