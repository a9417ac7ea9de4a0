// One fragment through the assembler, for the fuzzer and its replay test.
#ifndef PV_CLASSDEFASM_FUZZ_FRAGMENT_H
#define PV_CLASSDEFASM_FUZZ_FRAGMENT_H

#include <cstddef>
#include <cstdint>

namespace pv::cdb {

// Assembles `data` as the only fragment, after giving it a valid checksum so
// that the sections are reached, with a map that names its class. Returns
// false when the assembler wrote a database that the reader refuses.
bool fuzz_fragment(const uint8_t *data, size_t size);

}  // namespace pv::cdb

#endif
