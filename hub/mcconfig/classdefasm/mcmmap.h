// A fragment file mapped into memory. Fragments are opened read-only and
// never changed: the assembler writes its ids into copies of the sections.
#ifndef PV_CLASSDEFASM_MCMMAP_H
#define PV_CLASSDEFASM_MCMMAP_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace pv::cdb {

class MCMmap {
  public:
    struct Exception {
        // 5 permission denied on open, or the mapping failed; 6 any other
        // open failure; 7 fstat failed.
        int code;
        int err;  // errno
    };

    // Maps the whole of `path` read-only. An empty file gets no mapping
    // (bytes() is empty). Throws Exception.
    explicit MCMmap(const std::string &path);
    ~MCMmap();
    MCMmap(const MCMmap &) = delete;
    MCMmap &operator=(const MCMmap &) = delete;

    std::span<const uint8_t> bytes() const { return {static_cast<const uint8_t *>(addr_), size_}; }
    size_t totalBytes() const { return size_; }
    const std::string &path() const { return path_; }

  private:
    void *addr_ = nullptr;
    size_t size_ = 0;
    std::string path_;
};

}  // namespace pv::cdb

#endif
