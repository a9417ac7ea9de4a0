// The core of classdefasm: takes the fragments one by one, in name order,
// writes the class, manager and map ids into their sections and builds the
// assembled database from them. Each section it takes is copied first: the
// ids go into the copy, so sections that share bytes in a fragment cannot
// change one another after they were checked, and the caller may release a
// fragment once add() returns.
#ifndef PV_CLASSDEFASM_ASSEMBLER_H
#define PV_CLASSDEFASM_ASSEMBLER_H

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <pv/cdb_format.h>

#include "class_id.h"

namespace pv::cdb {

// Exit statuses of classdefasm.
enum Status : int {
    kDone = 0,
    kMapOpen = 1,             // the map file cannot be opened
    kNoMap = 2,               // no entry; also a map line or class id that cannot be used
    kInputDir = 3,            // the input directory cannot be opened
    kMmap = 4,                // the output or an input cannot be mapped or written
    kFormat = 5,              // format word differs from the first fragment's
    kVarClassFirst = 6,       // VAR_CLASS (or RSRC_MGR) before CLASS; a bad VAR_CLASS
    kCmmapBeforeClass = 7,    // CMMAP before CLASS
    kCmmapBeforeRsrcMgr = 8,  // CMMAP before RSRC_MGR
    kMultipleClass = 9,       // two CLASS in a fragment, one class twice; a bad CLASS
    kMultipleRsrcMgr = 10,    // two RSRC_MGR in a fragment; a bad RSRC_MGR
    kNoClass = 11,            // no fragment accepted
    kNoRsrcMgr = 12,          // no manager found
    kMissingCmmap = 13,       // a fragment without CMMAP
    kDuplicateCmmap = 14,     // two CMMAP in a fragment; a bad CMMAP
    kNoMemory = 15            // no memory for the list of file names
};

using Section = std::vector<uint8_t>;

// One distinct resource manager; its list position is its id.
struct RsrcMgrDsect {
    Section section;  // from the fragment that first named it
    std::string name;
    bool mapped = false;  // a map section refers to it
};

// One accepted fragment.
struct ClassDsect {
    Section section;
    std::vector<Section> var_classes;  // in fragment order
    Section cmmap;
    size_t rsrc_mgr = 0;  // index into the manager list
    std::string name;
    std::string path;
    uint16_t class_id = 0;
    uint32_t section_count = 0;  // the class, its variable classes, its map
    uint64_t total_length = 0;   // of those sections
};

class Assembler {
  public:
    // Receives every warning and error, one message a call, without the
    // newline.
    using Sink = std::function<void(const std::string &)>;

    Assembler(const ClassId *map, Sink sink) : map_(map), sink_(std::move(sink)) {}

    // Takes one fragment file. An invalid file or one whose class the map
    // does not name is skipped with a warning (0). Any other fault returns
    // the exit status that stops the command.
    int add(const std::string &path, std::span<const uint8_t> file);

    // Builds the database into `out`: 0, kNoClass, kNoRsrcMgr, or kMmap when
    // it does not fit in memory or in 32-bit offsets (the caller reports
    // that with the output path).
    int finish(hub_cdb_timeval now, std::vector<uint8_t> *out);

    const std::vector<ClassDsect> &classes() const { return classes_; }
    const std::vector<RsrcMgrDsect> &managers() const { return managers_; }

  private:
    int stop(int status, const std::string &message);
    int invalid(int status, uint32_t type, uint32_t index, const std::string &path,
                const std::string &why);

    const ClassId *map_;
    Sink sink_;
    std::vector<RsrcMgrDsect> managers_;
    std::vector<ClassDsect> classes_;
    std::map<uint16_t, size_t> by_id_;  // class id to index in classes_
    hub_cdb_header first_header_{};     // of the first accepted fragment
    bool have_format_ = false;
    uint32_t format_ = 0;
    uint16_t max_class_id_ = 0;
};

}  // namespace pv::cdb

#endif
