// Audit log images: whatever the file holds, the start of the log neither
// crashes nor reads outside the mapping, and leaves a log that passes its
// own check.
#include "audit_log.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Subsystem 0 with a string-and-number template 1 and an empty template 2;
// subsystem 1 with template 3 of every kind of item.
struct Schema : AuditLogSchema {
    bool hasSubsystem(uint32_t ss) override { return ss <= 1; }
    bool templateTypes(uint32_t ss, uint32_t tp, std::vector<pv_data_type_t> &types) override {
        if (ss == 0 && tp == 1)
            types = {PV_CHAR_PTR, PV_UINT32};
        else if (ss == 0 && tp == 2)
            types = {};
        else if (ss == 1 && tp == 3)
            types = {PV_CHAR_PTR_ARRAY, PV_BINARY_PTR,      PV_RSRC_HANDLE_PTR_ARRAY,
                     PV_INT64_ARRAY,    PV_RSRC_HANDLE_PTR, PV_BINARY_PTR_ARRAY};
        else
            return false;
        return true;
    }
    void resetCounts() override {}
    void recordCounted(uint32_t, int64_t, uint32_t) override {}
    void recordRemoved(uint32_t, uint32_t) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static char dir[] = "/tmp/pv-auditlog-fuzz.XXXXXX";
    static const std::string path = [] {
        if (mkdtemp(dir) == nullptr) abort();
        atexit([] {
            for (const char *n : {"/auditlog", "/auditlog.bak", "/auditlog.bad"})
                std::remove((std::string(dir) + n).c_str());
            rmdir(dir);
        });
        return std::string(dir) + "/auditlog";
    }();
    const size_t page = 4096;
    if (size > 4 * page) return 0;
    for (const char *n : {"", ".bak", ".bad"}) std::remove((path + n).c_str());
    std::vector<uint8_t> file(data, data + size);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) abort();
    close(fd);

    Schema schema;
    AuditLog log(schema, path.c_str());
    log.prepareFile();
    if (log.checkLogOk() != 1) abort();
    return 0;
}
