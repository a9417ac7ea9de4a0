// Registry tree directories: whatever one map of a tree's topology table
// holds, opening the tree either fails with a code or gives entries that
// list, look up and open within their maps, and never a file outside the
// tree's Data directory.
//
// Input: one byte choosing the map (state, columns, rows, variable), then
// the bytes of the copy that the key names. The other files are those of a
// tree made once with /a, /a/t and /b.
#include <fcntl.h>
#include <pv/SR.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

const char *kMaps[] = {".state", ".columns", ".rows", ".variable"};

std::string readFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void writeFile(const std::string &path, const void *data, size_t n) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || (n && write(fd, data, n) != static_cast<ssize_t>(n))) abort();
    close(fd);
}

struct Template {
    std::string dir;
    std::string metadata;
    std::map<std::string, std::string> files;  // Metadata file name -> bytes
    int key = 0;

    Template() {
        char tmpl[] = "/tmp/pv-tree-fuzz.XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        dir = tmpl;
        metadata = dir + "/Metadata";
        {
            SRRegistry root(SRString("make"));
            SRReference<SRTree> t = root.persistentTreeReference(dir.c_str(), 1);
            sr_column_struct_t c{};
            c.name = const_cast<char *>("K");
            c.type = PV_CHAR_PTR;
            c.qualifier = SR_PRIMARY_KEY;
            if (t->createDirectory("/a", 0) != 0) abort();
            t->createTable("/a/t", &c, 1);
            t->createTable("/b", &c, 1);
        }
        for (auto &f : std::filesystem::directory_iterator(metadata))
            files[f.path().filename()] = readFile(f.path());
        key = files["TopologyTable.key"].empty() ? 0 : files["TopologyTable.key"][0];
    }
    ~Template() { std::filesystem::remove_all(dir); }
};

void exercise(SRTree &t) {
    sr_directory_list_t list{};
    if (t.listDirectory("/", &list, 1) != 0) return;
    for (int i = 0; i < list.length; ++i) {
        sr_entry_list_t kind;
        t.isInDirectory("/", list.list[i].name, &kind);
        if (list.list[i].type != SR_TABLE) continue;
        try {
            SRReference<SRTable> table = t.tableReference(list.list[i].name);
            sr_table_metadata_t *m = nullptr;
            if (table->getTableMetadata(0, &m) == 0) SRTable::FreeTableMetadata(m);
        } catch (const SRException &) {
        }
    }
    SRLocalTree::FreeDirectoryList(&list, 0);
    SRTree::Iterator it = t.iterator("/");
    if (it.first(SRString(""))) {
        for (int n = 0; n < 64 && it++; ++n) {
            SRTopologyTable::Entry e;
            it.getEntry(e);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Template base;
    if (size < 1) return 0;
    for (const auto &[name, bytes] : base.files)
        writeFile(base.metadata + "/" + name, bytes.data(), bytes.size());
    std::string target = base.metadata + "/TopologyTable" + kMaps[data[0] % 4] + "." +
                         std::to_string(base.key ? 1 : 0);
    writeFile(target, data + 1, size - 1);
    try {
        SRRegistry root(SRString("fuzz"));
        SRReference<SRTree> t = root.persistentTreeReference(base.dir.c_str(), 1);
        exercise(*t);
    } catch (const SRException &) {
    }
    return 0;
}
