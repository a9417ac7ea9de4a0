/*
 * Repairs the checksum of arbitrary bytes, looks for a class name in them, assembles them under a
 * one-entry map and opens the result with the reader.
 */
#include "fuzz_fragment.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <pv/cdb_reader.h>

#include "assembler.h"
#include "class_id.h"

namespace pv::cdb {

bool fuzz_fragment(const uint8_t *data, size_t size) {
    std::vector<uint8_t> file(data, data + size);
    if (file.size() >= sizeof(hub_cdb_header)) {
        // The first word is the length and offset 4 the checksum; data too short for its stated
        // length goes on unrepaired.
        uint32_t length = load<uint32_t>(file.data());
        if (length <= file.size() && checksum_end(Kind::fragment, length) <= file.size())
            store<uint32_t>(file.data() + 4, fragment_checksum(file, length));
    }
    // Kept when no class section can be read; the assembler still runs then.
    std::string name = "unnamed";
    Database db;
    if (Database::open(file, Kind::fragment, &db) == Fault::none) {
        for (uint32_t i = 0; i < db.entry_count(); ++i) {
            Bytes body;
            ClassSection cls;
            if (db.entry(i).type == DSECT_CLASS && db.body(i, &body) &&
                read_class(body, &cls, nullptr)) {
                name = cls.name;
                break;
            }
        }
    }
    ClassId map(name, "1");
    Assembler assembler(&map, [](const std::string &) {});
    // A refused fragment counts as a pass; only a finished database is judged.
    if (assembler.add("fuzz.cdef", file) != kDone) return true;
    std::vector<uint8_t> out;
    if (assembler.finish({0, 0}, &out) != kDone) return true;
    Database result;
    std::string error;
    return Database::open(out, Kind::assembled, &result) == Fault::none &&
           result.check_sections(&error);
}

}  // namespace pv::cdb
