// Test support for the resource manager library: hand-made class
// databases, an error context, and byte access to built packets.
#ifndef PV_RMGRAPI_TESTS_RM_FIXTURE_H
#define PV_RMGRAPI_TESTS_RM_FIXTURE_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <pv/testing/rm_wire.h>

#include "cdef_builder.h"
#include "errors.h"

namespace rmtest {

using Buffer = std::vector<uint8_t>;

struct Manager {
    std::string name;
    uint16_t id;
};
struct Class {
    std::string name;
    uint16_t id;
    uint16_t rm_id;
    uint16_t first = 0, last = 0xFFFF;  // manager versions served
};

// An assembled database with valid length word and checksum: the managers'
// sections, then per class its class section and its map.
Buffer database(const std::vector<Manager> &managers, const std::vector<Class> &classes);
// The files rm_init reads on a node outside any cluster (cluster "XK"):
// its directories, the cluster files and db as its class database; false
// when one cannot be written.
bool write_node_files(const Buffer &db);
// Rewrites the checksum after the test changed the file.
void fix_checksum(Buffer &db);

inline uint32_t u32(const uint8_t *p) { return hubwire::get32(p); }
inline uint16_t u16(const uint8_t *p) { return hubwire::get16(p); }
using hubwire::put16;
using hubwire::put32;

// A context that only returns ids, and one that sets the thread's error as
// for a caller of an interface function.
inline rmi_error_ctx_t quiet() { return {RMI_REPORT_NONE, 0, 0, nullptr}; }
inline rmi_error_ctx_t caller() { return {RMI_REPORT_THREAD, 1, 0, nullptr}; }

// The calling thread's current error: id and rendered text.
std::string thread_message(int *id = nullptr);

}  // namespace rmtest

#endif
