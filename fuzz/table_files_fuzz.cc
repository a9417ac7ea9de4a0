// Registry table files: whatever the key and map files hold, opening the
// table either fails with a code or yields a state whose counts fit the
// maps, and a commit of it works. Opened as table data, every column,
// field, selection and flat copy of it is read within its maps.
#include <fcntl.h>
#include <pv/SR.h>
#include <pv/cu.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const char *kMaps[] = {".state", ".columns", ".rows", ".variable"};

void writeFile(const std::string &path, const uint8_t *data, size_t n) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || (n && write(fd, data, n) != static_cast<ssize_t>(n))) abort();
    close(fd);
}

uint32_t u32(SRMap *m, uint32_t off) {
    uint32_t v;
    std::memcpy(&v, m->locate(off), 4);
    return v;
}

// Reads everything a caller can reach of an opened table.
void readTable(const std::string &base) {
    SRTableDat t(SRString(base.c_str()), nullptr, nullptr);
    if (t.obtainCurrentMaps() != 0) return;
    sr_table_metadata_t *m = nullptr;
    if (t.getTableMetadata(1, &m) == 0) SRTableDat::FreeTableMetadata(m);
    uint32_t rows = t.getNumberOfRows(), columns = t.getNumberOfColumns();
    for (uint32_t r = 0; r < rows && r < 64; ++r)
        for (uint32_t c = 0; c < columns && c < 64; ++c) {
            pv_value_t v{};
            pv_data_type_t type = SRTableDat::RowRecord(&t, 0).value(c).type();
            try {
                if (t.getFieldByIndex(static_cast<int>(r), c, &v) == 0)
                    SRTableDat::FreeField(type, v);
            } catch (const SRException &) {
            }
        }
    if (rows && t.state().keyColumnIsEstablished()) {
        pv_value_t key{};
        try {
            if (t.getFieldByIndex(0, t.state().keyColumnIndex(), &key) == 0) {
                unsigned at;
                t.rowIndexForKey(key, at, 8);
                SRTableDat::FreeField(
                    SRTableDat::ColumnRecord(&t, t.state().keyColumnIndex() * 280).type(), key);
            }
        } catch (const SRException &) {
        }
    }
    std::vector<char> flat(SRTableDat::Sizeof(&t));
    SRTableDat::Flatten(&t, flat.data());
    SRTableDat *copy = nullptr;
    if (t.select(nullptr, 0, copy, "RowChangeCounter >= 0") == 0) delete copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static char dir[] = "/tmp/pv-table-fuzz.XXXXXX";
    static const std::string base = [] {
        if (mkdtemp(dir) == nullptr) abort();
        atexit([] {
            for (const char *m : kMaps)
                for (const char *c : {".0", ".1"})
                    std::remove((std::string(dir) + "/t" + m + c).c_str());
            std::remove((std::string(dir) + "/t.key").c_str());
            std::remove((std::string(dir) + "/t.lock").c_str());
            rmdir(dir);
        });
        return std::string(dir) + "/t";
    }();
    if (size < 1 || size > 64 * 1024) return 0;
    // Byte 0 is the key file; the rest splits into four maps, each written
    // to both copies.
    writeFile(base + ".key", data, 1);
    size_t part = (size - 1) / 4;
    for (int i = 0; i < 4; ++i) {
        const uint8_t *p = data + 1 + i * part;
        size_t n = i == 3 ? size - 1 - 3 * part : part;
        writeFile(base + kMaps[i] + ".0", p, n);
        writeFile(base + kMaps[i] + ".1", p, n);
    }
    try {
        SRTableMaps t(400, 2800, 800, 10000, base.c_str(), SRTableMaps::Open);
        using namespace sr_format;
        uint32_t columns = u32(t.stateMap(), kTotalColumns);
        uint32_t rows = u32(t.stateMap(), kTotalRows);
        uint32_t var = u32(t.stateMap(), kVariableTotal);
        // The ranges the state describes must be readable.
        volatile uint8_t sink = 0;
        uint64_t rowBytes = static_cast<uint64_t>(rows) * columns * kSlotBytes;
        if (columns) sink = sink + *t.columnMap()->locate(columns * kColumnRecordBytes - 1);
        if (rowBytes) sink = sink + *t.rowMap()->locate(static_cast<uint32_t>(rowBytes - 1));
        if (var) sink = sink + *t.variableMap()->locate(var - 1);
        if (t.beginWrite() == 0 &&
            t.commitWrite(kStateTotalBytes, columns * kColumnRecordBytes,
                          static_cast<uint32_t>(rowBytes), var) == 0 &&
            (t.beginRead() != 0 || t.validateState() != 0))
            abort();
    } catch (const SRException &) {
        return 0;
    }
    try {
        readTable(base);
    } catch (const SRException &) {
    }
    // A selection's compile error stays the thread's error record, which
    // the fuzzer would count as a leak of this input.
    cu_set_no_error_1();
    return 0;
}
