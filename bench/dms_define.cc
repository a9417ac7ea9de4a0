// One definition of a managed node while 1,000 are defined: the checks
// (two selections over the table), the row, the pollers' lists, three
// stanza edits of the access control file and one of cfd.conf. The
// baseline in the same run is what a definition cannot do without: a copy
// of each of the two files of that size (read, new file written and
// synced, renamed) and one registry addRow.
//
// The manager runs over the real library with the scripted fake hub, on
// the system's fixed paths: run it under testing/sandbox -d.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <pv/testing/fakehub_rm.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dmsrm.h"
#include "managed_node.h"
#include "rm_fixture.h"

namespace {

constexpr int kNodes = 1000;
const char *const kStanzas[] = {"ZEL.PreManagedNode", "ZEL.ManagedNode", "ZEL.NodeGroup"};

class Responses : public RMDefineResourceResponseV1, public RMUndefineResourcesResponseV1 {
  public:
    Responses() : RMDefineResourceResponseV1(nullptr), RMUndefineResourcesResponseV1(nullptr) {}
    int defineResourceResponse(pv_resource_handle_t *h, cu_error_t *) override {
        ok = h != nullptr;
        if (ok) handle = *h;
        return 0;
    }
    int undefineResourcesResponse(pv_resource_handle_t *, cu_error_t *) override { return 0; }
    int responseComplete() override { return 0; }
    int redirectResponse(unsigned int) override { return 0; }
    int getClientLocale(rm_get_locale_type, int, const char **) override { return 0; }
    bool ok = false;
    pv_resource_handle_t handle{};
};

std::string readAll(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// As an editor replaces a file: a new file written and synced, renamed.
void copyFile(const std::string &from) {
    std::string text = readAll(from), to = from + ".copy";
    int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::fsync(fd) != 0)
        std::abort();
    ::close(fd);
    if (::rename(to.c_str(), (from + ".copied").c_str()) != 0) std::abort();
}

// A node's row as a definition writes it.
void addRow(RMBaseTableV1 *table, pv_resource_handle_t *h, const std::string &host) {
    pv_value_t handle, variety, name;
    handle.ptr_rsrc_handle = h;
    variety.val_uint64 = 1;
    name.ptr_char = const_cast<char *>(host.c_str());
    table->addRowV(4, "ResourceHandle", &handle, PV_RSRC_HANDLE_PTR, "Variety", &variety, PV_UINT32,
                   "Hostname", &name, PV_CHAR_PTR, "Name", &name, PV_CHAR_PTR);
}

struct Manager {
    fakehub::FakeHubRM hub;
    DMSRMRmcp *rmcp = nullptr;
    ManagedNodeRccp *rccp = nullptr;

    Manager() {
        if (getenv("PV_SANDBOXED") == nullptr) {
            std::fprintf(stderr, "runs under testing/sandbox -d\n");
            std::exit(2);
        }
        namespace fs = std::filesystem;
        fs::remove_all("/var/pv/XK/registry");
        for (const char *d : {"/var/pv/cfg", "/var/pv/lck", "/etc/opt/vok", "/var/pv/bench"})
            fs::create_directories(d);
        if (!rmtest::write_node_files(
                rmtest::database({{"ZEL.DMSRM", 3}}, {{"ZEL.ManagedNode", 14, 3}})) ||
            !hub.listen())
            std::abort();
        cu_assume_utf8_1();
        ManagedNodeRccp::pollerDir = "/var/pv/bench";
        rmcp = new DMSRMRmcp("ZEL.DMSRM", 1);
        fakehub::Buffer announcement;
        int32_t segment = 0;
        if (!hub.read_announcement(&announcement) || !hub.connect("ZEL.DMSRM", 0) ||
            !hub.identify(&segment))
            std::abort();
        rmcp->start(nullptr);
        cu_error_t *error = nullptr;
        rccp = static_cast<ManagedNodeRccp *>(rmcp->createRCCP("ZEL.ManagedNode", &error));
        if (rccp == nullptr) std::abort();
        fill();
    }
    ~Manager() { delete rmcp; }

    // 1,000 nodes: their rows, and both files as the definitions left them.
    void fill() {
        std::vector<StanzaEntry> entries(2 * kNodes);
        std::string cfd = "# cfd\n";
        for (int i = 0; i < kNodes; ++i) {
            std::string host = "node" + std::to_string(i), root = "root@" + host;
            entries[2 * i].init(root.c_str(), BOTH, READ_WRITE, nullptr);
            entries[2 * i + 1].init(host.c_str(), BOTH, READ, nullptr);
            cfd += "\t* root=" + host + "\n";
            pv_resource_handle_t h;
            rccp->makeResourceHandles(0, 0, 1, &h);
            addRow(rccp->getTable(), &h, host);
        }
        std::string acl = "# hub access\n";
        for (const char *stanza : kStanzas) {
            std::string next;
            if (!ACLFile::EditText(acl, stanza, entries.data(), 2 * kNodes, true, &next))
                std::abort();
            acl.swap(next);
        }
        std::ofstream(ManagedNodeRccp::kAclFile) << acl;
        std::ofstream(ManagedNodeRccp::kCfdFile) << cfd;
    }
};

Manager &manager() {
    static Manager m;
    return m;
}

void BM_DefineAt1000Nodes(benchmark::State &state) {
    Manager &m = manager();
    pv_structured_data_t keep{};  // undefine without touching the node itself
    keep.element_count = 1;
    keep.elements[0].data_type = PV_UINT32;
    int i = 0;
    for (auto _ : state) {
        std::string host = "bench" + std::to_string(i++);
        rm_attribute_value v{2, PV_CHAR_PTR, {}};
        v.rm_value.ptr_char = host.data();
        Responses r;
        m.rccp->defineResource(&r, nullptr, &v, 1);
        state.PauseTiming();
        if (!r.ok) std::abort();
        m.rccp->undefineResources(&r, &keep, &r.handle, 1);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_DefineAt1000Nodes)->Unit(benchmark::kMicrosecond);

void BM_BaselineCopyFilesAndAddRow(benchmark::State &state) {
    Manager &m = manager();
    RMBaseTableV1 *table = m.rccp->getTable();
    int i = 0;
    for (auto _ : state) {
        std::string host = "copy" + std::to_string(i++);
        pv_resource_handle_t h;
        m.rccp->makeResourceHandles(0, 0, 1, &h);
        copyFile(ManagedNodeRccp::kAclFile);
        copyFile(ManagedNodeRccp::kCfdFile);
        addRow(table, &h, host);
        state.PauseTiming();
        table->deleteRows("ResourceHandle == $RH", &h);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BaselineCopyFilesAndAddRow)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
