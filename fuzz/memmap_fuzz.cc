// Block heap files: whatever a file holds, opening it either marks it bad or
// yields a heap that stays consistent through allocation, release and growth.
#include <fcntl.h>
#include <pv/dev.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static char dir[] = "/tmp/pv-memmap-fuzz.XXXXXX";
    static const std::string path = [] {
        if (mkdtemp(dir) == nullptr) abort();
        // Nothing stays behind in /tmp.
        atexit([] {
            std::remove((std::string(dir) + "/heap").c_str());
            std::remove((std::string(dir) + "/heap.bad").c_str());
            rmdir(dir);
        });
        return std::string(dir) + "/heap";
    }();
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (size < 4 || size > 3 * page) return 0;
    std::remove(path.c_str());
    std::remove((path + ".bad").c_str());
    // The first byte picks the user header size; the rest, padded to whole
    // pages, is the file.
    uint32_t userHdr = data[0] % 64;
    std::vector<uint8_t> file(data + 1, data + size);
    file.resize((file.size() + page - 1) / page * page);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) abort();
    close(fd);

    CMemMapV1 heap(path.c_str(), userHdr, 0, nullptr);
    if (heap.isBad()) {
        if (heap.alloc(8, 1) != nullptr) abort();
        return 0;
    }
    if (heap.check() != nullptr) abort();
    std::vector<uint32_t> blocks;
    for (size_t i = 0; i < 24; ++i) {
        uint8_t b = data[i % size];
        if (b & 1 || blocks.empty()) {
            void *p = heap.alloc(b * 13u, (b & 2) ? 1 : 0);
            if (p != nullptr)
                blocks.push_back(static_cast<uint32_t>(static_cast<char *>(p) - heap.pItsMap));
        } else {
            size_t k = b % blocks.size();
            heap.free(heap.pItsMap + blocks[k]);
            blocks.erase(blocks.begin() + static_cast<long>(k));
        }
        if (heap.check() != nullptr) abort();
    }
    if (heap.itsViolation != nullptr) abort();
    return 0;
}
