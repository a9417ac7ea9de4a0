// mgmtsvrd: the manager of ZEL.ManagementServer on a managed node, as far as
// the management server's removal of a node needs it: resources with a
// Hostname (the management server's name), defined, enumerated by
// selection and undefined. The real class is served outside this system;
// this one is its stand-in for tests, registered as "ZEL.MgmtSvrRM".
#include <pv/rmf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace {

const char kClass[] = "ZEL.ManagementServer";
const char kManager[] = "ZEL.MgmtSvrRM";

// Both attribute tables point at this value as the default of Variety, and defineResource writes
// the same value into a new row.
pv_uint32_t defVariety = 1;
// Hostname stands at index 2, the attribute id that defineResource looks for. The count 3 given to
// RMCreateResourceTableV1 has to follow the length of this table.
const RMPersAttrDef resourceAttrs[] = {
    {"ResourceHandle", PV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0},
    {"Variety", PV_UINT32, nullptr, &defVariety, 1, 0},
    {"Hostname", PV_CHAR_PTR, nullptr, nullptr, 0, 0},
};
const RMPersAttrDef classAttrs[] = {{"Variety", PV_UINT32, nullptr, &defVariety, 1, 0}};

// The caller owns the error: the methods below hand it to a response and then release it with
// cu_rel_error_1.
cu_error_t *error(int id, const char *text) {
    cu_error_t *e = nullptr;
    cu_pkg_error_1(&e, id, nullptr, "mgmtsvr.cat", 1, 1, text);
    return e;
}

// Call it from a catch block only. It rethrows the exception being handled to sort it by type;
// with none in flight, the bare throw would end the process.
cu_error_t *caught() {
    try {
        throw;
    } catch (const std::exception &e) {
        return RMMapExceptionToErrorV1(e);
    } catch (...) {
        return error(0x18001, "unexpected exception\n");
    }
}

// Keeps each resource twice: as a row of the persistent table and as an RMRcpV1 object that
// findRcpByHandle can find. The constructor rebuilds the objects from the rows, and define and
// undefine change both sides.
class Server : public RMRccpV1 {
  public:
    Server(RMRmcpV1 *rmcp, RMTreeV1 *tree) : RMRccpV1(kClass, RM_OBJECT_BASIC, rmcp), tree(tree) {
        // The registry server is mounted just for the creation of the two tables, and both the
        // normal and the failing path unmount it.
        tree->mountRegistryServer();
        try {
            classTable =
                RMCreateClassTableV1(tree, "/ZEL/ManagementServer/Class", classAttrs, 1, "Variety");
            table = RMCreateResourceTableV1(tree, "/ZEL/ManagementServer/Resources", resourceAttrs,
                                            3, "ResourceHandle", nullptr);
        } catch (...) {
            tree->unmountRegistryServer();
            // The destructor does not run for an object whose constructor threw, so a class table
            // that was already made has to be closed here.
            release();
            throw;
        }
        tree->unmountRegistryServer();
        RMTableMetadata *m = table->getMetadata(0);
        // Rows left by an earlier run get their objects back. Without them undefineResources would
        // answer "No such resource." for a row that is still in the table.
        for (pv_int32_t row = 0; row < m->number_of_rows; ++row) {
            pv_value_t h{};
            table->getFieldByIndex(row, "ResourceHandle", &h);
            new RMRcpV1(h.ptr_rsrc_handle, this, 1);
            std::free(h.ptr_rsrc_handle);
        }
        table->freeMetadata(m);
    }
    ~Server() override { release(); }

    void enumerateResources(RMEnumResourcesResponseV1 *r) override {
        enumerateSelectResources(r, nullptr);
    }
    void enumerateSelectResources(RMEnumResourcesResponseV1 *r, const char *select) override {
        RMTableV1 *result = nullptr;
        try {
            pv_char_t *columns[] = {const_cast<pv_char_t *>("ResourceHandle")};
            result = table->selectText(columns, 1, select);
            RMTableMetadata *m = result->getMetadata(0);
            for (pv_int32_t row = 0; row < m->number_of_rows; ++row) {
                pv_value_t h{};
                result->getFieldByIndex(row, "ResourceHandle", &h);
                r->enumResourcesResponse(h.ptr_rsrc_handle);
                std::free(h.ptr_rsrc_handle);
            }
            result->freeMetadata(m);
            tree->closeTable(result);
        } catch (...) {
            // result is still null when selectText itself threw. The return below keeps
            // responseComplete from following an answer already completed with an error.
            if (result != nullptr) tree->closeTable(result);
            cu_error_t *e = caught();
            r->responseCompleteError(e);
            cu_rel_error_1(e);
            return;
        }
        r->responseComplete();
    }
    // Hostname (id 2) is the one attribute taken.
    void defineResource(RMDefineResourceResponseV1 *r, pv_structured_data_t *,
                        rm_attribute_value *values, pv_uint32_t count) override {
        const char *host = nullptr;
        // Other attributes are passed over without a refusal, and of several Hostname values the
        // last one counts.
        for (pv_uint32_t i = 0; i < count; ++i)
            if (values[i].rm_attribute_id == 2 && values[i].rm_data_type == PV_CHAR_PTR)
                host = values[i].rm_value.ptr_char;
        if (host == nullptr) {
            cu_error_t *e = error(0x18006, "Hostname must be given.\n");
            r->defineResourceResponse(nullptr, e);
            cu_rel_error_1(e);
            return;
        }
        try {
            pv_resource_handle_t h;
            makeResourceHandles(0, 0, 1, &h);
            pv_value_t handle, variety, name;
            handle.ptr_rsrc_handle = &h;
            variety.val_uint64 = defVariety;
            name.ptr_char = const_cast<char *>(host);
            // The row is added before the object is made: when addRowV throws, the client gets the
            // error and no object exists without its row.
            table->addRowV(3, "ResourceHandle", &handle, PV_RSRC_HANDLE_PTR, "Variety", &variety,
                           PV_UINT32, "Hostname", &name, PV_CHAR_PTR);
            new RMRcpV1(&h, this, 1);
            r->defineResourceResponse(&h, nullptr);
        } catch (...) {
            cu_error_t *e = caught();
            r->defineResourceResponse(nullptr, e);
            cu_rel_error_1(e);
        }
    }
    void undefineResources(RMUndefineResourcesResponseV1 *r, pv_structured_data_t *,
                           pv_resource_handle_t *handles, pv_uint32_t count) override {
        // Handles are answered one by one, so an unknown handle or a failed delete does not stop
        // the ones after it. A null e reports success.
        for (pv_uint32_t i = 0; i < count; ++i) {
            cu_error_t *e = nullptr;
            RMRcpV1 *rcp = findRcpByHandle(&handles[i]);
            if (rcp == nullptr) {
                e = error(0x10008, "No such resource.\n");
            } else {
                try {
                    // The row goes first. If deleteRows throws, the object stays and the handle
                    // can still be found by a later undefine.
                    table->deleteRows("ResourceHandle == $RH", &handles[i]);
                    rcp->deleteRcp();
                } catch (...) {
                    e = caught();
                }
            }
            r->undefineResourcesResponse(&handles[i], e);
            if (e != nullptr) cu_rel_error_1(e);
        }
        r->responseComplete();
    }

  private:
    // Works on a half-built object too, since a table that was not created is still null. Clearing
    // both pointers makes a second call do nothing.
    void release() {
        if (classTable != nullptr) tree->closeTable(classTable);
        if (table != nullptr) tree->closeTable(table);
        classTable = table = nullptr;
    }
    RMTreeV1 *tree;
    RMCachedTableV1 *classTable = nullptr;
    RMCachedTableV1 *table = nullptr;
};

// Owns the tree, which is lent to the Server it creates.
class Manager : public RMRmcpV1 {
  public:
    Manager() : RMRmcpV1(kManager, 1), tree(new RMTreeV1("/var/pv/XK/registry/mgmtsvr")) {}
    ~Manager() override {
        cleanup();
        // A Server closes its tables through the tree, so the tree is deleted after cleanup().
        delete tree;
    }
    // No exception leaves this method: a failed Server constructor becomes *e and a null result. e
    // itself may be null, and then the reason is dropped.
    RMRccpV1 *createRCCP(const char *name, cu_error_t **e) override {
        if (name != nullptr && std::strcmp(name, kClass) == 0) {
            try {
                return new Server(this, tree);
            } catch (...) {
                if (e != nullptr) *e = caught();
                return nullptr;
            }
        }
        if (e != nullptr) *e = error(0x10007, "Class not served.\n");
        return nullptr;
    }
    RMTreeV1 *tree;
};

}  // namespace

int main() {
    try {
        RMDaemonV1 daemon(kManager, 0x40000, 0x100000, "*:Errors=255", "*:*=255");
        Manager *rmcp = new Manager;
        pthread_t thread;
        rmcp->start(&thread);
        // The manager is deleted after handleDOV has returned, and the result of handleDOV becomes
        // the exit status.
        int rc = daemon.handleDOV();
        delete rmcp;
        return rc;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "mgmtsvrd: %s\n", e.what());
        return 1;
    }
}
