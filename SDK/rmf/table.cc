// Registry table access: reads and writes under the table's lock, rows,
// selections, metadata with use counts, and the column conversions.
#include <pv/pv_rmf_msgtbl.h>
#include <pv/rmf_value.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>

#include "table_internal.h"

using namespace pv::rmf;

namespace pv::rmf {

// Wraps the C registry calls in table objects and turns their failing return codes into
// exceptions. Variadic and single-field forms gather their arguments into arrays and end in the
// array forms. Reads and selections hold the shared lock, row deletion the exclusive one, and
// field changes go through changeFields or addFields. A selection yields a new local table that
// owns the result handle. Metadata lives in counted blocks: the table holds one use of its current
// block, callers may hold more, and the table's mutex guards the swap to a newer one.
std::string serverPath(const char *name) {
    std::string path(pRegistryMountPoint, lenRegistryMountPoint);
    if (name[0] != '/') path += '/';
    path += name;
    return path;
}

// Records a failure without throwing, under the routine, line and file the caller passes in. The
// message number 9 and the index into the message table belong together and must change together.
void traceNonFatal(const char *routine, int line, const char *file, const char *operation, int rc) {
    RMTraceError(routine, line, file, 0xFFFFFFFF, RM_ERROR_OPERATION, nullptr, "pv_rmf.cat", 1, 9,
                 cu_mesgtbl_pv_rmf_set[9], operation, rc);
}

}  // namespace pv::rmf

namespace {

constexpr unsigned int kMsgNotOpen = 26;  // 2645-025
// The parameter limit that selectI and vdeleteRows hand to getSelectParms: ten $L markers at 8
// bytes each just fit, an eleventh throws.
constexpr pv_uint32_t kSelectBytes = 80;
constexpr size_t kStackEntries = 16;

// Each base table constructor takes the next number, starting at 1, so a serial of 0 is not handed
// out at the start.
std::atomic<pv_uint64_t> nextSerial{1};

// One block: the record, the registry's record it was made from, the use
// count, then the columns.
struct MetadataBlock {
    // Must stay the first member: callers hold a pointer to this field, and blockOf casts it
    // straight back to the block.
    RMTableMetadata metadata;
    // Kept for as long as the block lives, because the names, sd_defn pointers and defaults in the
    // metadata point into this record instead of being copied.
    sr_table_metadata_t *registry;
    // One use for the table while the block is its current one, plus one for each caller that
    // holds it. freeMetadata releases the block when the last use goes.
    std::atomic<int> uses;
};

MetadataBlock *blockOf(RMTableMetadata *metadata) {
    return reinterpret_cast<MetadataBlock *>(metadata);
}

// The columns start right behind the block header in the same allocation. They exist only if the
// block was loaded with columns; otherwise this address is past the end of the memory.
RMColumn *columnsOf(MetadataBlock *block) {
    return reinterpret_cast<RMColumn *>(reinterpret_cast<unsigned char *>(block) +
                                        sizeof(MetadataBlock));
}

// Relies on the order of the type enumeration: every type from PV_CHAR_PTR to PV_SD_PTR_ARRAY is
// taken as one whose value is a pointer.
bool isPointerType(pv_data_type_t type) { return type >= PV_CHAR_PTR && type <= PV_SD_PTR_ARRAY; }

// The entries of a variadic form: on the stack up to a fixed count.
template <class T>
class Entries {
  public:
    // Up to 16 entries use the array inside the object, and 17 or more are allocated. Nothing is
    // initialised and no constructors run, so T has to be a plain type and each entry must be
    // written before it is read.
    explicit Entries(pv_uint32_t count, const char *routine) {
        if (count > kStackEntries) {
            itsHeap = static_cast<T *>(std::malloc(sizeof(T) * count));
            if (itsHeap == nullptr) throw RMOperErrorV1(routine, __LINE__, __FILE__, "malloc", 0);
        }
    }
    ~Entries() { std::free(itsHeap); }
    // A null itsHeap is what marks the stack case, so the pointer stays valid only while this
    // object lives. That is also why copying is deleted: a copy would free the same heap block
    // twice.
    T *get() { return itsHeap != nullptr ? itsHeap : itsStack; }
    Entries(const Entries &) = delete;
    Entries &operator=(const Entries &) = delete;

  private:
    T itsStack[kStackEntries];
    T *itsHeap = nullptr;
};

// Shared empty defaults of the pointer types.
const char kEmptyString[] = "";
// defaultOf hands out the addresses of these objects with const cast away, and all tables share
// them. Writing through such a pointer would be undefined behaviour, and freeing one would be
// wrong too.
const pv_binary_t kEmptyBinary = {};
const pv_resource_handle_t kZeroHandle = {};
const pv_structured_data_t kEmptySd = {};
const pv_array_t kEmptyArray = {};

// Reads count pairs (name, value pointer) or triples (with a type) of a
// variadic form.
struct Fields {
    // If a later allocation throws, the members already built are destroyed and free their memory,
    // so no cleanup is needed here.
    Fields(pv_uint32_t count, const char *routine)
        : names(count, routine), values(count, routine), types(count, routine) {}
    // The order per field is name, value pointer, then the type if there is one. With a count of 2
    // and types, that is name, value, type, name, value, type. The caller's list may not be read
    // further afterwards, only ended.
    void read(va_list args, pv_uint32_t count, bool withTypes) {
        for (pv_uint32_t i = 0; i < count; ++i) {
            names.get()[i] = va_arg(args, pv_char_t *);
            values.get()[i] = va_arg(args, pv_value_t *);
            // An enumeration passed through an ellipsis arrives as int, so it is fetched as int
            // and cast back. Without types, the types array stays unwritten and must not be used.
            if (withTypes) types.get()[i] = static_cast<pv_data_type_t>(va_arg(args, int));
        }
    }
    Entries<pv_char_t *> names;
    Entries<pv_value_t *> values;
    Entries<pv_data_type_t> types;
};

// Takes the line from its caller, so the exception names the place of the failing registry call
// and not this helper.
void throwRegistry(const char *routine, int line, const char *operation, int rc) {
    throw RMOperErrorV1(routine, static_cast<unsigned int>(line), __FILE__, operation, rc);
}

}  // namespace

// Reads the default the way loadMetadataI stores it: for numbers default_value_p is the address of
// the value, for pointer types it is the value itself. Pointer results are not copied, so they
// live only as long as the column's data. With no default, numbers give zero and the pointer types
// handled here give a shared empty object, not null.
pv_value_t pv::rmf::defaultOf(const RMColumn &column) {
    pv_value_t value;
    // Clears the whole union first, so that a 4-byte type leaves no random bytes in the rest and
    // an unhandled type returns zeros.
    std::memset(&value, 0, sizeof value);
    const void *p = column.default_value_p;
    switch (column.type) {
        case PV_INT32:
        case PV_UINT32:
        case PV_FLOAT32:
            if (p != nullptr) std::memcpy(&value, p, 4);
            break;
        case PV_INT64:
        case PV_UINT64:
        case PV_FLOAT64:
            if (p != nullptr) std::memcpy(&value, p, 8);
            break;
        case PV_CHAR_PTR:
            value.ptr_char =
                const_cast<char *>(p != nullptr ? static_cast<const char *>(p) : kEmptyString);
            break;
        case PV_BINARY_PTR:
            value.ptr_binary = const_cast<pv_binary_t *>(
                p != nullptr ? static_cast<const pv_binary_t *>(p) : &kEmptyBinary);
            break;
        case PV_RSRC_HANDLE_PTR:
            value.ptr_rsrc_handle = const_cast<pv_resource_handle_t *>(
                p != nullptr ? static_cast<const pv_resource_handle_t *>(p) : &kZeroHandle);
            break;
        case PV_SD_PTR:
            value.ptr_sd = const_cast<pv_structured_data_t *>(
                p != nullptr ? static_cast<const pv_structured_data_t *>(p) : &kEmptySd);
            break;
        default:
            // The array types form a range in the enumeration and share one pointer member. A type
            // outside it keeps the zeroed value.
            if (column.type >= PV_INT32_ARRAY && column.type <= PV_SD_PTR_ARRAY)
                value.ptr_array = const_cast<pv_array_t *>(
                    p != nullptr ? static_cast<const pv_array_t *>(p) : &kEmptyArray);
            break;
    }
    return value;
}

// Adds a use to be given back through freeMetadata. The caller must already hold a use or
// otherwise keep the block alive, since a count that has reached zero cannot be revived.
void pv::rmf::takeMetadataUse(RMTableMetadata *metadata) { blockOf(metadata)->uses.fetch_add(1); }

// ---- construction ----------------------------------------------------

RMBaseTableV1::RMBaseTableV1(RMTreeV1 *tree, const char *name, pv_uint32_t mode, RMTableType_t kind,
                             sr_opaque_handle_t handle)
    : itsType(kind),
      pItsTree(tree),
      pItsTableName(nullptr),
      pItsFullPath(nullptr),
      itsMode(mode),
      itsHandle(handle),
      itsKeyType(PV_UNKNOWN),
      itsKeyCol(0),
      itsCMNumAdd(0),
      itsCMNumSet(0),
      itsLockMode(RM_LOCK_NONE),
      pItsLockHolders(nullptr),
      itsHoldersCount(0),
      itsMaxLockHolders(0),
      pItsMetadata(nullptr),
      pItsChangeMonitors(nullptr),
      pItsChangeCallback(nullptr),
      pItsChangeToken(nullptr),
      pItsChgMonData(nullptr),
      pItsCMCtValues(nullptr),
      pItsCMCtValuePtrs(nullptr),
      pItsCMColPtrs(nullptr),
      pItsCMUseCntsAdd(nullptr),
      pItsCMUseCntsSet(nullptr),
      pItsCMInputNdx(nullptr),
      pItsCMChanges(nullptr),
      itsCMNumEntries(0),
      itsCMNum(0),
      itsCMNumToGet(0),
      itsCMColumns(0),
      pItsCMMetadata(nullptr),
      itsFreeKeyData(0),
      itsSerial(nextSerial.fetch_add(1)),
      itsSelectResult(false),
      pItsOldPath(nullptr) {
    const char kRoutine[] = "RMBaseTableV1::RMBaseTableV1";
    RMInitMutex(&itsMutex);
    pthread_rwlockattr_t attributes;
    int rc = pthread_rwlockattr_init(&attributes);
    if (rc == 0) {
        // Steady readers must not starve writers; holders never wait twice.
        pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        // Both calls share rc, so the check below covers a failure of either. The attributes are
        // no longer needed once the lock is initialised.
        rc = pthread_rwlock_init(&itsLock, &attributes);
        pthread_rwlockattr_destroy(&attributes);
    }
    if (rc != 0) {
        // The destructor does not run for an object whose constructor throws, so each failure path
        // here must undo by hand what was set up before it.
        pthread_mutex_destroy(&itsMutex);
        throw RMOperErrorV1(kRoutine, __LINE__, __FILE__, "pthread_rwlock_init", rc);
    }
    // A null name leaves both the full path and the table name null.
    if (name != nullptr) {
        std::string path = serverPath(name);
        pItsFullPath = static_cast<char *>(std::malloc(path.size() + 1));
        if (pItsFullPath == nullptr) {
            pthread_rwlock_destroy(&itsLock);
            pthread_mutex_destroy(&itsMutex);
            throw RMOperErrorV1(kRoutine, __LINE__, __FILE__, "malloc", 0);
        }
        std::memcpy(pItsFullPath, path.c_str(), path.size() + 1);
        // Points into the full path instead of owning memory, so it is not freed separately and
        // must be moved whenever the path is replaced. For the name "a/b" the path is the mount
        // point plus "/a/b", and this is "/a/b", with the slash.
        pItsTableName = pItsFullPath + lenRegistryMountPoint;
    }
}

RMBaseTableV1::~RMBaseTableV1() {
    // Comes first, while the mutex, the lock and the metadata still exist.
    removeAllChangeMonitors();
    std::free(pItsLockHolders);
    std::free(pItsFullPath);
    std::free(pItsOldPath);
    // Drops only the table's own use. A caller that still holds the block from getMetadata can go
    // on reading it after the table is gone.
    if (pItsMetadata != nullptr) RMBaseTableV1::freeMetadata(pItsMetadata);
    pthread_rwlock_destroy(&itsLock);
    pthread_mutex_destroy(&itsMutex);
}

RMTableV1::RMTableV1(RMTreeV1 *tree, const char *name, pv_uint32_t mode, RMTableType_t kind,
                     sr_opaque_handle_t handle)
    : RMBaseTableV1(tree, name, mode, kind, handle) {
    // A handle that is passed in is adopted: nothing is opened or mounted here, but the destructor
    // will still close it and, for a global table, unmount the server.
    if (handle != 0) return;
    const char kRoutine[] = "RMTableV1::RMTableV1";
    bool server = kind == RM_TABLE_GLOBAL;
    // Has to come before the open, because a global table is opened by its full path below the
    // mount point. Other kinds use the name relative to the tree.
    if (server) pItsTree->mountRegistryServer();
    sr_opaque_handle_t opened = 0;
    int rc = sr_open_table(pItsTree->getRegistryTree(), server ? pItsFullPath : pItsTableName,
                           static_cast<pv_int32_t>(mode), &opened);
    if (rc != 0) {
        if (server) {
            // The destructor of this class will not run after the throw, so the mount is given
            // back here. A failure to unmount is swallowed so that the open error is the one the
            // caller sees.
            try {
                pItsTree->unmountRegistryServer();
            } catch (...) {
            }
        }
        // A missing table has its own exception type, which lets callers tell it from other
        // failures to open.
        if (rc == SR_NO_TABLE) throw RMNoTableV1(kRoutine, __LINE__, __FILE__);
        throw RMOperErrorV1(kRoutine, __LINE__, __FILE__, "sr_open_table", rc);
    }
    // Stored only after a successful open, so a non-zero handle means there is a table to close.
    itsHandle.store(opened, std::memory_order_release);
}

RMTableV1::~RMTableV1() {
    sr_opaque_handle_t handle = getHandle();
    // Without a handle there is nothing to close, and no unmount happens either.
    if (handle == 0) return;
    sr_close_table(handle);
    // Cleared before the base destructor runs, so that its cleanup does not find a handle that is
    // already closed.
    itsHandle.store(0, std::memory_order_release);
    if (itsType == RM_TABLE_GLOBAL) {
        try {
            pItsTree->unmountRegistryServer();
        } catch (...) {
            // Traced where it failed; a destructor has nobody to tell.
        }
    }
}

// The base version does nothing. The read and select methods call it with the shared lock held
// when a cached table has no handle, and then fetch the handle again.
void RMBaseTableV1::reloadCache() {}

// ---- metadata ---------------------------------------------------------

RMTableMetadata *RMBaseTableV1::loadMetadataI(sr_opaque_handle_t handle, int withColumns,
                                              int callerUses) {
    const char kRoutine[] = "RMBaseTableV1::loadMetadata";
    if (handle == 0) throw RMInternalErrorV1(kRoutine, __LINE__, __FILE__, kMsgNotOpen);
    // Change monitoring needs the column definitions, so while there are monitor entries a load
    // without columns is widened to one with them.
    if (itsCMNumAdd != 0 || itsCMNumSet != 0) withColumns = 1;
    sr_table_metadata_t *registry = nullptr;
    int rc = sr_get_table_metadata(handle, withColumns, &registry);
    if (rc != 0) throwRegistry(kRoutine, __LINE__, "sr_get_table_metadata", rc);
    pv_uint32_t columns = withColumns ? registry->number_of_columns : 0;
    // One allocation holds the header and the columns, so a single free releases both. Without
    // columns the count is 0 and only the header is allocated.
    void *memory = std::malloc(sizeof(MetadataBlock) + sizeof(RMColumn) * columns);
    if (memory == nullptr) {
        sr_free_table_metadata(registry);
        throw RMOperErrorV1(kRoutine, __LINE__, __FILE__, "malloc", 0);
    }
    auto *block = new (memory) MetadataBlock;
    block->registry = registry;
    // With callerUses 1 the count starts at 2: the next load takes it to 1, and the caller's
    // freeMetadata takes it to 0 and frees the block.
    block->uses.store(1 + callerUses);
    RMTableMetadata &m = block->metadata;
    m.name = registry->name;
    m.number_of_rows = static_cast<pv_int32_t>(registry->number_of_rows);
    // Set to the registry's count even when no columns were loaded, so readers must check
    // column_definitions for null before they loop up to this number.
    m.number_columns = static_cast<pv_int32_t>(registry->number_of_columns);
    m.table_change_counter = static_cast<pv_int64_t>(registry->table_change_counter);
    m.properties = registry->properties;
    m.column_definitions = nullptr;
    int keyCol = -1;
    if (withColumns) {
        RMColumn *out = columnsOf(block);
        for (pv_uint32_t i = 0; i < columns; ++i) {
            sr_column_t &c = registry->column_definitions[i];
            out[i].name = c.name;
            out[i].type = c.type;
            out[i].qualifier = c.qualifier;
            out[i].properties = c.properties;
            out[i].sd_defn = c.sd_defn;
            // For a pointer type the stored pointer is used as it is; for a number the address of
            // the value inside the registry's record is used. defaultOf depends on this split.
            out[i].default_value_p = isPointerType(c.type)
                                         ? static_cast<void *>(c.default_value.ptr_char)
                                         : static_cast<void *>(&c.default_value);
            // The first primary key column wins; later ones are ignored. If there is none, the
            // table keeps the key column and type it had.
            if (keyCol < 0 && c.qualifier == SR_PRIMARY_KEY) keyCol = static_cast<int>(i);
        }
        m.column_definitions = out;
    }

    RMTableMetadata *old;
    {
        // The name, the key and the current block change under one hold of the mutex.
        // columnsMetadata takes its use under the same mutex, so it cannot pick up a block whose
        // last use is being dropped.
        mutexLock();
        Finally release([&] { mutexUnlock(); });
        // A selection result takes the name the registry gives it. The
        // buffer it replaces stays until the object goes, for readers of
        // the old name.
        if (itsSelectResult && registry->name != nullptr && pItsOldPath == nullptr) {
            // Leading slashes are left out of the comparison, since the name from the constructor
            // has one and the registry's may not. A result made with the name "" compares as empty
            // here.
            const char *given = registry->name[0] == '/' ? registry->name + 1 : registry->name;
            const char *mine = pItsTableName[0] == '/' ? pItsTableName + 1 : pItsTableName;
            if (std::strcmp(given, mine) != 0) {
                size_t n = std::strlen(given);
                // The 2 extra bytes are for the slash after the mount point and the terminating
                // zero. If the allocation fails, the old name stays and a later load tries again.
                char *path = static_cast<char *>(std::malloc(lenRegistryMountPoint + n + 2));
                if (path != nullptr) {
                    std::memcpy(path, pRegistryMountPoint, lenRegistryMountPoint);
                    path[lenRegistryMountPoint] = '/';
                    std::memcpy(path + lenRegistryMountPoint + 1, given, n + 1);
                    // A set pItsOldPath also bars any further renaming, so at most one replaced
                    // buffer has to be kept.
                    pItsOldPath = pItsFullPath;
                    pItsFullPath = path;
                    // After a rename the table name starts behind the slash, unlike the one set in
                    // the constructor.
                    pItsTableName = path + lenRegistryMountPoint + 1;
                }
            }
        }
        if (keyCol >= 0) {
            itsKeyCol = static_cast<pv_uint16_t>(keyCol);
            itsKeyType = registry->column_definitions[keyCol].type;
        }
        old = pItsMetadata;
        pItsMetadata = &m;
    }
    // Done after the mutex is released, as only the use count matters now. The block survives if a
    // caller still holds it.
    if (old != nullptr) freeMetadata(old);
    return &m;
}

RMTableMetadata *RMBaseTableV1::loadMetadata(int withColumns) {
    return loadMetadataI(getHandle(), withColumns, 0);
}

// Loads anew on each call and returns the block with a use for the caller, who must give it back
// through freeMetadata.
RMTableMetadata *RMBaseTableV1::getMetadata(int withColumns) {
    traceEnter(489, 490,
               [&](TraceData &d) { d.ptr(this).u32(static_cast<pv_uint32_t>(withColumns)); });
    RMTableMetadata *m = nullptr;
    // Runs on return and on a throw alike. m is captured by reference, so it is still null if the
    // load failed, and then only the bare exit record is written.
    Finally exit([&] {
        unsigned int level = infoLevel();
        if (level >= 2 && m != nullptr) {
            TraceData d;
            d.str(m->name != nullptr ? m->name : "")
                .u32(static_cast<pv_uint32_t>(m->number_of_rows))
                .u32(static_cast<pv_uint32_t>(m->number_columns))
                .u64(static_cast<pv_uint64_t>(m->table_change_counter))
                .u32(static_cast<pv_uint32_t>(m->properties));
            d.record(492);
        } else if (level >= 1) {
            recordBare(491);
        }
    });
    m = loadMetadataI(getHandle(), withColumns, 1);
    return m;
}

void RMBaseTableV1::freeMetadata(RMTableMetadata *metadata) {
    traceEnter(493);
    ExitTrace exit(494);
    if (metadata == nullptr) return;
    MetadataBlock *block = blockOf(metadata);
    // fetch_sub returns the count before the subtraction, so exactly one caller sees 1 and goes on
    // to free. With two uses, the first call sees 2 and returns.
    if (block->uses.fetch_sub(1) != 1) return;
    sr_free_table_metadata(block->registry);
    // The block was built by placement new in malloc memory, so it needs an explicit destructor
    // call and free, not delete.
    block->~MetadataBlock();
    std::free(block);
}

// Returns metadata that is sure to have columns, with a use the caller must release. A current
// block is reused without asking the registry, so its row count and change counter may be out of
// date.
RMTableMetadata *RMBaseTableV1::columnsMetadata() {
    {
        mutexLock();
        Finally release([&] { mutexUnlock(); });
        if (pItsMetadata != nullptr && pItsMetadata->column_definitions != nullptr) {
            blockOf(pItsMetadata)->uses.fetch_add(1);
            return pItsMetadata;
        }
    }
    // The scope above ends first because loadMetadataI locks the same mutex for its swap.
    return loadMetadataI(getHandle(), 1, 1);
}

// Searches the columns one by one with a case-sensitive comparison and returns PV_UNKNOWN if no
// name matches. The use taken is released on every way out.
pv_data_type_t RMBaseTableV1::getDataType(const char *columnName) {
    RMTableMetadata *m = columnsMetadata();
    Finally release([&] { freeMetadata(m); });
    for (pv_int32_t i = 0; i < m->number_columns; ++i)
        if (std::strcmp(m->column_definitions[i].name, columnName) == 0)
            return m->column_definitions[i].type;
    return PV_UNKNOWN;
}

// ---- reads ------------------------------------------------------------

void RMBaseTableV1::getFieldsByKey(pv_value_t key, pv_data_type_t keyType, pv_char_t **names,
                                   pv_value_t **values, pv_uint32_t count) {
    traceEnter(499, 500, [&](TraceData &d) { d.ptr(this); });
    ExitTrace exit(501);
    lock(RM_LOCK_SHARED);
    // Set up only after lock has returned, so a lock that throws is not followed by an unlock.
    Finally release([&] { unlock(); });
    // The handle is fetched again for the registry call, because a reload may have set it.
    if (itsType == RM_TABLE_CACHED && getHandle() == 0) reloadCache();
    int rc = sr_get_fields_by_key(getHandle(), key, keyType, names, values, count);
    if (rc != 0)
        throwRegistry("RMBaseTableV1::getFieldsByKey", __LINE__, "sr_get_fields_by_key", rc);
}

void RMBaseTableV1::getFieldsByIndex(pv_int32_t row, pv_char_t **names, pv_value_t **values,
                                     pv_uint32_t count) {
    traceEnter(502, 503, [&](TraceData &d) { d.ptr(this); });
    ExitTrace exit(504);
    lock(RM_LOCK_SHARED);
    Finally release([&] { unlock(); });
    if (itsType == RM_TABLE_CACHED && getHandle() == 0) reloadCache();
    int rc = sr_get_fields_by_index(getHandle(), row, names, values, count);
    if (rc != 0)
        throwRegistry("RMBaseTableV1::getFieldsByIndex", __LINE__, "sr_get_fields_by_index", rc);
}

void RMBaseTableV1::getFieldsByKeyV(pv_value_t key, pv_data_type_t keyType, pv_uint32_t count,
                                    ...) {
    // Built before va_start, so a failed allocation throws while no argument list is open.
    Fields fields(count, "RMBaseTableV1::getFieldsByKeyV");
    va_list args;
    va_start(args, count);
    fields.read(args, count, false);
    va_end(args);
    getFieldsByKey(key, keyType, fields.names.get(), fields.values.get(), count);
}

void RMBaseTableV1::getFieldByKey(pv_value_t key, pv_data_type_t keyType, const char *name,
                                  pv_value_t *value) {
    // The variadic form fetches exactly these pointer types, hence the cast to a non-const name.
    getFieldsByKeyV(key, keyType, 1, const_cast<pv_char_t *>(name), value);
}

void RMBaseTableV1::getFieldsByIndexV(pv_int32_t row, pv_uint32_t count, ...) {
    Fields fields(count, "RMBaseTableV1::getFieldsByIndexV");
    va_list args;
    va_start(args, count);
    fields.read(args, count, false);
    va_end(args);
    getFieldsByIndex(row, fields.names.get(), fields.values.get(), count);
}

void RMBaseTableV1::getFieldByIndex(pv_int32_t row, const char *name, pv_value_t *value) {
    getFieldsByIndexV(row, 1, const_cast<pv_char_t *>(name), value);
}

// ---- writes -----------------------------------------------------------

void RMBaseTableV1::setFieldsByKey(pv_value_t key, pv_data_type_t keyType, pv_char_t **names,
                                   pv_value_t **values, pv_data_type_t *types, pv_uint32_t count) {
    traceEnter(505, 506, [&](TraceData &d) { d.ptr(this); });
    ExitTrace exit(507);
    // changeFields gets the check and the write as separate steps. The handle is read inside the
    // write step, so it is the one in force when that step runs.
    changeFields(
        values, count, [&] { return checkChangeByKey(key, keyType, names, count); },
        [&] {
            int rc = sr_set_fields_by_key(getHandle(), key, keyType, names, values, types, count);
            if (rc != 0)
                throwRegistry("RMBaseTableV1::setFieldsByKey", __LINE__, "sr_set_fields_by_key",
                              rc);
        });
}

void RMBaseTableV1::setFieldsByIndex(pv_int32_t row, pv_char_t **names, pv_value_t **values,
                                     pv_data_type_t *types, pv_uint32_t count) {
    traceEnter(508, 509, [&](TraceData &d) { d.ptr(this); });
    ExitTrace exit(510);
    changeFields(
        values, count, [&] { return checkChangeByIndex(row, names, count); },
        [&] {
            int rc = sr_set_fields_by_index(getHandle(), row, names, values, types, count);
            if (rc != 0)
                throwRegistry("RMBaseTableV1::setFieldsByIndex", __LINE__, "sr_set_fields_by_index",
                              rc);
        });
}

void RMBaseTableV1::setFieldsByKeyV(pv_value_t key, pv_data_type_t keyType, pv_uint32_t count,
                                    ...) {
    Fields fields(count, "RMBaseTableV1::setFieldsByKeyV");
    va_list args;
    va_start(args, count);
    fields.read(args, count, true);
    va_end(args);
    setFieldsByKey(key, keyType, fields.names.get(), fields.values.get(), fields.types.get(),
                   count);
}

void RMBaseTableV1::setFieldByKey(pv_value_t key, pv_data_type_t keyType, const char *name,
                                  pv_value_t *value, pv_data_type_t type) {
    // The type is passed as int because that is what Fields::read fetches.
    setFieldsByKeyV(key, keyType, 1, const_cast<pv_char_t *>(name), value, static_cast<int>(type));
}

void RMBaseTableV1::setFieldsByIndexV(pv_int32_t row, pv_uint32_t count, ...) {
    Fields fields(count, "RMBaseTableV1::setFieldsByIndexV");
    va_list args;
    va_start(args, count);
    fields.read(args, count, true);
    va_end(args);
    setFieldsByIndex(row, fields.names.get(), fields.values.get(), fields.types.get(), count);
}

void RMBaseTableV1::setFieldByIndex(pv_uint32_t row, const char *name, pv_value_t *value,
                                    pv_data_type_t type) {
    setFieldsByIndexV(static_cast<pv_int32_t>(row), 1, const_cast<pv_char_t *>(name), value,
                      static_cast<int>(type));
}

void RMBaseTableV1::addRow(pv_char_t **names, pv_value_t **values, pv_data_type_t *types,
                           pv_uint32_t count) {
    traceEnter(511, 512, [&](TraceData &d) { d.ptr(this); });
    ExitTrace exit(513);
    // The types reach only the registry call; addFields itself works from the names and values.
    addFields(names, values, count, [&] {
        int rc = sr_add_row(getHandle(), names, values, types, count);
        if (rc != 0) throwRegistry("RMBaseTableV1::addRow", __LINE__, "sr_add_row", rc);
    });
}

void RMBaseTableV1::addRowV(pv_uint32_t count, ...) {
    Fields fields(count, "RMBaseTableV1::addRowV");
    va_list args;
    va_start(args, count);
    fields.read(args, count, true);
    va_end(args);
    addRow(fields.names.get(), fields.values.get(), fields.types.get(), count);
}

void RMBaseTableV1::deleteRows(const char *selectString, ...) {
    va_list args;
    va_start(args, selectString);
    // vdeleteRows can throw, so the list is ended by a guard instead of a plain call after it.
    Finally end([&] { va_end(args); });
    vdeleteRows(selectString, args);
}

void RMBaseTableV1::vdeleteRows(const char *selectString, va_list args) {
    traceEnter(514, 515, [&](TraceData &d) { d.ptr(this).str(selectString ? selectString : ""); });
    ExitTrace exit(516);
    // Checked before the lock is taken, so a string with too many parameters throws without
    // holding up other users of the table.
    getSelectParms(selectString, kSelectBytes);
    lock(RM_LOCK_EXCLUSIVE);
    Finally release([&] { unlock(); });
    // Uses up the argument list, so the caller may only end it afterwards.
    int rc = sr_vdelete_rows(getHandle(), selectString, args);
    if (rc != 0) throwRegistry("RMBaseTableV1::deleteRows", __LINE__, "sr_delete_rows", rc);
}

// ---- selections -------------------------------------------------------

RMTableV1 *RMBaseTableV1::select(pv_char_t **names, pv_uint32_t count, const char *selectString,
                                 ...) {
    va_list args;
    va_start(args, selectString);
    Finally end([&] { va_end(args); });
    return vselect(names, count, selectString, args);
}

RMTableV1 *RMBaseTableV1::vselect(pv_char_t **names, pv_uint32_t count, const char *selectString,
                                  va_list args) {
    va_list copy;
    // A va_list parameter may have decayed to a pointer, and its address would then have the wrong
    // type for selectI. The local copy has the proper type and leaves the caller's list unread.
    va_copy(copy, args);
    Finally end([&] { va_end(copy); });
    return selectI(names, count, selectString, &copy);
}

RMTableV1 *RMBaseTableV1::selectText(pv_char_t **names, pv_uint32_t count,
                                     const char *selectString) {
    return selectI(names, count, selectString, nullptr);
}

// Serves both kinds of selection: a null args means finished text without parameters, which also
// skips the parameter count. The result is a new table that is entered in the tree's list before
// it is returned.
RMTableV1 *RMBaseTableV1::selectI(pv_char_t **names, pv_uint32_t count, const char *selectString,
                                  va_list *args) {
    const char kRoutine[] = "RMBaseTableV1::select";
    traceEnter(495, 496, [&](TraceData &d) { d.ptr(this).str(selectString ? selectString : ""); });
    ExitTrace exit(497, 498);
    if (args != nullptr) getSelectParms(selectString, kSelectBytes);
    lock(RM_LOCK_SHARED);
    Finally release([&] { unlock(); });
    if (itsType == RM_TABLE_CACHED && getHandle() == 0) reloadCache();
    sr_opaque_handle_t result = 0;
    int rc = args != nullptr ? sr_vselect(getHandle(), names, count, &result, selectString, *args)
                             : sr_select_text(getHandle(), names, count, &result, selectString);
    if (rc != 0) {
        // The handle starts at 0, so this closes a result only if the failed call left one behind.
        if (result != 0) sr_close_table(result);
        throwRegistry(kRoutine, __LINE__, "sr_select", rc);
    }
    RMTableV1 *table = nullptr;
    try {
        // The new table adopts the result handle. Until the constructor has finished, the handle
        // is still owned here, so both handlers below close it themselves.
        table = new RMTableV1(pItsTree, "", 3, RM_TABLE_LOCAL, result);
    } catch (const std::bad_alloc &) {
        sr_close_table(result);
        throw RMOperErrorV1(kRoutine, __LINE__, __FILE__, "new RMTable", 0);
    } catch (...) {
        sr_close_table(result);
        throw;
    }
    // Lets the first metadata load replace the empty name with the one the registry gives.
    table->itsSelectResult = true;
    try {
        pItsTree->addTableToList(table);
    } catch (...) {
        delete table;  // closes the result table
        throw;
    }
    // Reached only on success, so a selection that throws has no result table set in its exit
    // trace.
    exit.result(table);
    return table;
}

// ---- framework functions ----------------------------------------------

pv_uint32_t RMBaseTableV1::getSelectParms(const char *selectString, pv_uint32_t bufferSize) {
    if (selectString == nullptr) return 0;
    pv_uint32_t used = 0;
    // The registry's markers, either case; what it refuses takes nothing.
    for (const char *p = selectString; *p != '\0'; ++p) {
        if (*p != '$') continue;
        int a = std::toupper(static_cast<unsigned char>(p[1]));
        // The second character is read only if the first is not the terminating zero, so the scan
        // never looks past the end.
        int b = a != 0 ? std::toupper(static_cast<unsigned char>(p[2])) : 0;
        pv_uint32_t size = 0;
        switch (a) {
            case 'B':
            case 'I':
            case 'S':
                size = 4;
                // Steps onto the marker letter, and the loop's own increment then moves past it.
                ++p;
                break;
            case 'L':
            case 'D':
            case 'F':
                size = 8;
                ++p;
                break;
            case 'U':
                if (b == 'I' || b == 'L') {
                    size = b == 'I' ? 4 : 8;
                    p += 2;
                }
                break;
            case 'R':
                if (b == 'H') {
                    size = 4;
                    p += 2;
                }
                break;
            case 0:
                // A lone $ at the end: p must not move here, or the loop would step over the
                // terminating zero.
                break;
            default:
                // Skips the character after the $, so in "$$I" the second $ does not start a
                // marker and the total stays 0.
                ++p;
                break;
        }
        // used never exceeds bufferSize, so the subtraction cannot wrap, whereas adding size to
        // used first could. At 76 of 80 bytes a 4-byte marker fits and an 8-byte one throws.
        if (size > bufferSize - used)
            throw RMTooManyParmsV1("RMBaseTableV1::getSelectParms", __LINE__, __FILE__);
        used += size;
    }
    return used;
}

// Writes into the caller's buffer, which must have room for count entries and be aligned for them;
// out is set to that buffer. Names and pointer defaults still point to the input's data, so the
// columns must outlive the result.
pv_uint32_t RMBaseTableV1::convertColDefns(const RMColumn *columns, sr_column_struct_t **out,
                                           pv_uint32_t count, void *buffer) {
    auto *converted = static_cast<sr_column_struct_t *>(buffer);
    for (pv_uint32_t i = 0; i < count; ++i) {
        sr_column_struct_t &c = converted[i];
        // Leaves sd_defn null for the columns that are not of a structured data type.
        std::memset(&c, 0, sizeof c);
        c.name = const_cast<pv_char_t *>(columns[i].name);
        c.type = columns[i].type;
        c.qualifier = columns[i].qualifier;
        c.properties = columns[i].properties;
        c.default_value = defaultOf(columns[i]);
        if (columns[i].type == PV_SD_PTR || columns[i].type == PV_SD_PTR_ARRAY)
            c.sd_defn = columns[i].sd_defn;
    }
    *out = converted;
    return count;
}

// Does nothing below trace level 2. Each column gets one record, with its default value if it has
// one that can be traced and without it otherwise.
void RMBaseTableV1::traceColumnDefs(const RMColumn *columns, pv_uint32_t count) {
    if (infoLevel() < 2 || columns == nullptr) return;
    for (pv_uint32_t i = 0; i < count; ++i) {
        const RMColumn &c = columns[i];
        const char *name = c.name != nullptr ? c.name : "";
        pv_uint32_t qualifier = c.qualifier;
        pv_int32_t properties = c.properties;
        // The record number depends on the type: a type with the value n is written under 448 + n,
        // whichever branch writes it.
        unsigned int id = 448 + static_cast<unsigned int>(c.type);
        // defaultOf has no case of its own for PV_SBS_PTR, so such a column is recorded without
        // its default.
        if (c.default_value_p != nullptr && c.type >= PV_INT32 && c.type <= PV_SD_PTR_ARRAY &&
            c.type != PV_SBS_PTR) {
            pv_value_t value = defaultOf(c);
            // The 3 is the number of pointer and length pairs that follow: name, qualifier and
            // properties. It must change with them, and the name's length includes its terminating
            // zero.
            RMTraceValueV1(id, c.type, &value, 3, name, static_cast<int>(std::strlen(name) + 1),
                           &qualifier, static_cast<int>(sizeof qualifier), &properties,
                           static_cast<int>(sizeof properties));
        } else {
            TraceData d;
            d.str(name).u32(qualifier).u32(static_cast<pv_uint32_t>(properties));
            d.record(id);
        }
    }
}
