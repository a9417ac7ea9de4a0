// Tables from attribute definitions: creation, the layout and node checks,
// the rebuild under a temporary name with the value conversions, and the
// free list that holds what one row's conversion made.
#include <pv/rmf_table_build.h>
#include <pv/rmf_value.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "table_build_internal.h"
#include "table_internal.h"

using namespace pv::rmf;

namespace pv::rmf {
int (*clusterInfo)(cu_cluster_info_t *info) = cu_get_cluster_info_1;
}

namespace {

constexpr char kRowChangeCounter[] = "RowChangeCounter";
constexpr char tmpTableSuffix[] = "_tmp";
constexpr pv_uint32_t kNoNode = 0x100000;  // above every node number
constexpr pv_uint32_t kFirstFree = 64;
constexpr char kWorkMount[] = "/RMTableBuild";
constexpr char kWorkTable[] = "/RMTableBuild/table";

bool isNumeric(pv_data_type_t t) { return t >= PV_INT32 && t <= PV_FLOAT64; }
bool isArray(pv_data_type_t t) { return t >= PV_INT32_ARRAY && t <= PV_SD_PTR_ARRAY; }
bool isPointer(pv_data_type_t t) { return t >= PV_CHAR_PTR && t <= PV_SD_PTR_ARRAY; }
bool isSd(pv_data_type_t t) { return t == PV_SD_PTR || t == PV_SD_PTR_ARRAY; }
pv_data_type_t elementOf(pv_data_type_t t) {
    return isArray(t) ? static_cast<pv_data_type_t>(t - (PV_INT32_ARRAY - PV_INT32)) : t;
}
pv_data_type_t arrayOf(pv_data_type_t t) {
    return static_cast<pv_data_type_t>(t + (PV_INT32_ARRAY - PV_INT32));
}
bool isNodeColumn(const char *name) {
    return std::strcmp(name, "NodeNumber") == 0 || std::strcmp(name, "NodeList") == 0;
}

pv_uint32_t thisNode(const char *routine) {
    cu_cluster_info_t info;
    std::memset(&info, 0, sizeof info);
    int rc = clusterInfo(&info);
    if (rc != 0) RMMapErrorToExceptionV1(routine, __LINE__, __FILE__, "cu_get_cluster_info", rc);
    return static_cast<pv_uint32_t>(info.cu_node_number);
}

template <class T>
T saturate(double d) {
    if (std::isnan(d)) return 0;
    if (d <= static_cast<double>(std::numeric_limits<T>::min()))
        return std::numeric_limits<T>::min();
    if (d >= static_cast<double>(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    return static_cast<T>(d);
}

void convertNumber(pv_value_t *value, pv_data_type_t from, pv_data_type_t to) {
    bool isFloat = from == PV_FLOAT32 || from == PV_FLOAT64;
    bool isSigned = from == PV_INT32 || from == PV_INT64;
    double d = 0;
    pv_uint64_t bits = 0;  // integers as 64 bits, sign extended when signed
    switch (from) {
        case PV_INT32:
            bits = static_cast<pv_uint64_t>(static_cast<pv_int64_t>(value->val_int32));
            break;
        case PV_UINT32:
            bits = value->val_uint32;
            break;
        case PV_INT64:
            bits = static_cast<pv_uint64_t>(value->val_int64);
            break;
        case PV_UINT64:
            bits = value->val_uint64;
            break;
        case PV_FLOAT32:
            d = value->val_float32;
            break;
        default:
            d = value->val_float64;
            break;
    }
    pv_value_t out;
    std::memset(&out, 0, sizeof out);
    switch (to) {
        case PV_INT32:
            out.val_int32 = isFloat ? saturate<pv_int32_t>(d)
                                    : static_cast<pv_int32_t>(static_cast<pv_uint32_t>(bits));
            break;
        case PV_UINT32:
            out.val_uint32 = isFloat ? saturate<pv_uint32_t>(d) : static_cast<pv_uint32_t>(bits);
            break;
        case PV_INT64:
            out.val_int64 = isFloat ? saturate<pv_int64_t>(d) : static_cast<pv_int64_t>(bits);
            break;
        case PV_UINT64:
            out.val_uint64 = isFloat ? saturate<pv_uint64_t>(d) : bits;
            break;
        case PV_FLOAT32:
        case PV_FLOAT64: {
            double r = isFloat    ? d
                       : isSigned ? static_cast<double>(static_cast<pv_int64_t>(bits))
                                  : static_cast<double>(bits);
            if (to == PV_FLOAT32)
                out.val_float32 = static_cast<pv_float32_t>(r);
            else
                out.val_float64 = r;
            break;
        }
        default:
            return;
    }
    *value = out;
}

// Adds to the free list without throwing: false when memory ran out.
bool keep(RMFreeList **list, void *item) {
    try {
        addToFreeList(list, item);
        return true;
    } catch (const RMOperErrorV1 &) {
        return false;
    }
}

// Widening of the short definition forms.
template <class Short>
std::vector<RMPersAttrDefs> widen(const Short *defs, pv_uint32_t count) {
    std::vector<RMPersAttrDefs> out(count);
    for (pv_uint32_t i = 0; i < count; ++i) {
        RMPersAttrDefs &d = out[i];
        std::memset(&d, 0, sizeof d);
        d.pName = defs[i].pName;
        d.dataType = defs[i].dataType;
        if constexpr (std::is_same_v<Short, RMPersAttrDef>) d.pSdDef = defs[i].pSdDef;
        d.pDefaultValue = defs[i].pDefaultValue;
        d.numDefaults = defs[i].numDefaults;
        d.properties = defs[i].properties;
        d.varieties[0] = 0x02;
    }
    return out;
}

// What one stored column is copied into.
struct CopiedColumn {
    const RMColumn *stored;
    const RMPersAttrDefs *def;
    RMSdMap *map = nullptr;
};

// The node recorded in a stored node column's default, or kNoNode; false
// when the column does not qualify.
bool recordedNode(const RMColumn &c, pv_uint32_t *node) {
    if (c.type == PV_UINT32) {
        *node =
            c.default_value_p != nullptr ? *static_cast<const pv_uint32_t *>(c.default_value_p) : 0;
        return true;
    }
    if (c.type == PV_UINT32_ARRAY) {
        const auto *a = static_cast<const pv_array_t *>(c.default_value_p);
        if (a == nullptr || a->element_count == 0)
            *node = kNoNode;
        else if (a->element_count == 1)
            *node = a->elements[0].val_uint32;
        else
            *node = kNoNode + 1;  // a longer list names no one node: a change
        return true;
    }
    return false;
}

void relocate(pv_value_t *value, pv_data_type_t type, pv_uint32_t node, bool nodeColumn) {
    if (nodeColumn) {
        if (type == PV_UINT32) value->val_uint32 = node;
        if (type == PV_UINT32_ARRAY && value->ptr_array != nullptr &&
            value->ptr_array != cu_ptr_empty_array_1 && value->ptr_array->element_count == 1)
            value->ptr_array->elements[0].val_uint32 = node;
        return;
    }
    auto move = [&](pv_resource_handle_t *h) {
        if (h == nullptr || h == cu_ptr_invld_rsrc_hndl_1 || cu_rsrc_is_fixed_1(h)) return;
        cu_set_resource_location_1(h, static_cast<pv_uint16_t>(node));
    };
    if (type == PV_RSRC_HANDLE_PTR) move(value->ptr_rsrc_handle);
    if (type == PV_RSRC_HANDLE_PTR_ARRAY && value->ptr_array != nullptr &&
        value->ptr_array != cu_ptr_empty_array_1)
        for (pv_uint32_t i = 0; i < value->ptr_array->element_count; ++i)
            move(value->ptr_array->elements[i].ptr_rsrc_handle);
}

// Copies every row of the old table into the new one, converted.
void copyRows(RMTableV1 *from, RMTableV1 *to, pv_int32_t rows, std::vector<CopiedColumn> &copied,
              bool nodeChanged, pv_uint32_t node) {
    const char kRoutine[] = "RMCreateResourceTable";
    size_t n = copied.size();
    std::vector<pv_char_t *> oldNames(n), newNames(n);
    std::vector<pv_value_t> values(n);
    std::vector<pv_value_t *> pointers(n);
    std::vector<pv_data_type_t> types(n);
    for (size_t i = 0; i < n; ++i) {
        oldNames[i] = const_cast<pv_char_t *>(copied[i].stored->name);
        newNames[i] = const_cast<pv_char_t *>(copied[i].def->pName);
        pointers[i] = &values[i];
        types[i] = copied[i].def->dataType;
    }
    for (pv_int32_t row = 0; row < rows; ++row) {
        RMFreeList *list = nullptr;
        Finally release([&] { freeItemsInList(&list); });
        std::memset(values.data(), 0, sizeof(pv_value_t) * n);
        if (n != 0) {
            try {
                from->getFieldsByIndex(row, oldNames.data(), pointers.data(),
                                       static_cast<pv_uint32_t>(n));
            } catch (...) {
                for (size_t i = 0; i < n; ++i)
                    if (isPointer(copied[i].stored->type)) std::free(values[i].ptr_char);
                throw;
            }
        }
        for (size_t i = 0; i < n; ++i) {
            const CopiedColumn &c = copied[i];
            if (convertValue(&values[i], c.stored->type, c.def->dataType, c.map, &list, 0) != 0) {
                // What the conversion put on the list is freed with it;
                // the rest of this row's fetched values too.
                for (size_t j = i + 1; j < n; ++j)
                    if (isPointer(copied[j].stored->type)) std::free(values[j].ptr_char);
                throw RMOperErrorV1(kRoutine, __LINE__, __FILE__, "malloc", 0);
            }
        }
        if (nodeChanged)
            for (size_t i = 0; i < n; ++i)
                relocate(&values[i], types[i], node, isNodeColumn(copied[i].def->pName));
        to->addRow(newNames.data(), pointers.data(), types.data(), static_cast<pv_uint32_t>(n));
    }
}

}  // namespace

// ---- free list -------------------------------------------------------

void addToFreeList(RMFreeList **freeList, void *item) {
    RMFreeList *list = *freeList;
    if (list == nullptr || list->count == list->capacity) {
        pv_uint32_t capacity = list == nullptr ? kFirstFree : list->capacity * 2;
        auto *grown = static_cast<RMFreeList *>(std::realloc(
            list, offsetof(RMFreeList, items) + sizeof(void *) * static_cast<size_t>(capacity)));
        if (grown == nullptr) throw RMOperErrorV1("addToFreeList", __LINE__, __FILE__, "malloc", 0);
        if (list == nullptr) grown->count = 0;
        grown->capacity = capacity;
        *freeList = list = grown;
    }
    list->items[list->count++] = item;
}

void freeItemsInList(RMFreeList **freeList) {
    RMFreeList *list = *freeList;
    if (list == nullptr) return;
    for (pv_uint32_t i = 0; i < list->count; ++i) std::free(list->items[i]);
    std::free(list);
    *freeList = nullptr;
}

// ---- values ----------------------------------------------------------

void initValue(pv_value_t *value, pv_data_type_t type) {
    if (isNumeric(type)) {
        std::memset(value, 0, sizeof *value);
        return;
    }
    switch (type) {
        case PV_CHAR_PTR:
            value->ptr_char = cu_ptr_empty_char_1;
            break;
        case PV_BINARY_PTR:
            value->ptr_binary = cu_ptr_empty_binary_1;
            break;
        case PV_RSRC_HANDLE_PTR:
            value->ptr_rsrc_handle = cu_ptr_invld_rsrc_hndl_1;
            break;
        case PV_SD_PTR:
            value->ptr_sd = cu_ptr_empty_sd_1;
            break;
        default:
            break;
    }
}

int check_compat_types(pv_data_type_t oldType, const sr_sd_def_t *oldDef, pv_data_type_t newType,
                       const sr_sd_def_t *newDef) {
    pv_data_type_t oldElement = elementOf(oldType), newElement = elementOf(newType);
    if (oldElement == PV_SD_PTR || newElement == PV_SD_PTR) {
        if (oldElement != newElement) return -1;
        int result = oldType != newType ? 1 : 0;
        if (oldDef == nullptr || newDef == nullptr) return result;
        if (oldDef->number_of_fields != newDef->number_of_fields) result = 1;
        for (pv_uint32_t i = 0; i < oldDef->number_of_fields; ++i) {
            const sr_sd_field_def_t &o = oldDef->fields[i];
            for (pv_uint32_t j = 0; j < newDef->number_of_fields; ++j) {
                const sr_sd_field_def_t &f = newDef->fields[j];
                if (o.name == nullptr || f.name == nullptr || std::strcmp(o.name, f.name) != 0)
                    continue;
                int field = check_compat_types(o.type, nullptr, f.type, nullptr);
                if (field < 0) return -1;
                if (field != 0) result = 1;
                break;
            }
        }
        return result;
    }
    if (oldElement != newElement) return isNumeric(oldElement) && isNumeric(newElement) ? 1 : -1;
    return oldType != newType ? 1 : 0;
}

RMSdMap *createSdMap(const sr_sd_def_t *oldDef, const sr_sd_def_t *newDef) {
    if (oldDef == nullptr || newDef == nullptr || newDef->number_of_fields == 0) return nullptr;
    pv_uint32_t n = newDef->number_of_fields;
    auto *map = static_cast<RMSdMap *>(
        std::malloc(offsetof(RMSdMap, entries) + sizeof(RMSdMapEntry) * static_cast<size_t>(n)));
    if (map == nullptr) throw RMOperErrorV1("createSdMap", __LINE__, __FILE__, "malloc", 0);
    map->numFields = n;
    bool changed = oldDef->number_of_fields != n;
    for (pv_uint32_t j = 0; j < n; ++j) {
        RMSdMapEntry &e = map->entries[j];
        e.oldIndex = -1;
        e.oldType = PV_UNKNOWN;
        e.newType = newDef->fields[j].type;
        for (pv_uint32_t i = 0; i < oldDef->number_of_fields && i < 0x8000; ++i) {
            const char *o = oldDef->fields[i].name, *f = newDef->fields[j].name;
            if (o == nullptr || f == nullptr || std::strcmp(o, f) != 0) continue;
            e.oldIndex = static_cast<pv_int16_t>(i);
            e.oldType = oldDef->fields[i].type;
            if (e.oldType != e.newType) changed = true;
            break;
        }
    }
    if (!changed) {
        std::free(map);
        return nullptr;
    }
    return map;
}

int convertValue(pv_value_t *value, pv_data_type_t oldType, pv_data_type_t newType,
                 const RMSdMap *map, RMFreeList **freeList, int depth) {
    if (depth == 0 && isPointer(oldType) && value->ptr_char != nullptr &&
        !keep(freeList, value->ptr_char))
        return -1;
    if (oldType == newType && (map == nullptr || !isSd(newType))) return 0;
    if (isArray(oldType) && !isArray(newType)) {
        pv_array_t *a = value->ptr_array;
        if (a == nullptr || a->element_count == 0) {
            initValue(value, newType);
            return 0;
        }
        *value = a->elements[0];
        oldType = elementOf(oldType);
    } else if (!isArray(oldType) && isArray(newType)) {
        auto *a = static_cast<pv_array_t *>(std::calloc(1, sizeof(pv_array_t)));
        if (a == nullptr || !keep(freeList, a)) {
            std::free(a);
            return -1;
        }
        a->element_count = 1;
        a->elements[0] = *value;
        value->ptr_array = a;
        oldType = arrayOf(oldType);
    }
    if (isArray(oldType)) {
        pv_array_t *a = value->ptr_array;
        if (a == nullptr || a == cu_ptr_empty_array_1) return 0;
        for (pv_uint32_t i = 0; i < a->element_count; ++i)
            if (convertValue(&a->elements[i], elementOf(oldType), elementOf(newType), map, freeList,
                             depth + 1) != 0)
                return -1;
        return 0;
    }
    if (oldType == newType && newType == PV_SD_PTR) {
        const pv_structured_data_t *old = value->ptr_sd;
        pv_uint32_t n = map->numFields;
        auto *sd = static_cast<pv_structured_data_t *>(std::calloc(
            1,
            offsetof(pv_structured_data_t, elements) + sizeof(pv_structured_data_element_t) * n));
        if (sd == nullptr || !keep(freeList, sd)) {
            std::free(sd);
            return -1;
        }
        sd->element_count = n;
        for (pv_uint32_t j = 0; j < n; ++j) {
            const RMSdMapEntry &e = map->entries[j];
            pv_structured_data_element_t &out = sd->elements[j];
            out.data_type = e.newType;
            if (old != nullptr && e.oldIndex >= 0 &&
                static_cast<pv_uint32_t>(e.oldIndex) < old->element_count) {
                out.value = old->elements[e.oldIndex].value;
                if (convertValue(&out.value, e.oldType, e.newType, nullptr, freeList, depth + 1) !=
                    0)
                    return -1;
            } else {
                initValue(&out.value, e.newType);
            }
        }
        value->ptr_sd = sd;
        return 0;
    }
    if (oldType == newType) return 0;
    if (isNumeric(oldType) && isNumeric(newType)) {
        convertNumber(value, oldType, newType);
        return 0;
    }
    // No conversion between these (a field of structured data retyped from
    // text to a number, say): the empty value, never a misread pointer.
    std::memset(value, 0, sizeof *value);
    initValue(value, newType);
    return 0;
}

// ---- tables ----------------------------------------------------------

RMBaseTableV1 *createTable(RMTreeV1 *tree, const char *name, RMTableType_t type,
                           const RMPersAttrDefs *defs, pv_uint32_t count, const char *keyName,
                           const char *selectString, int nodeFlag) {
    const char kRoutine[] = "createTable";
    if (type != RM_TABLE_LOCAL && type != RM_TABLE_GLOBAL && type != RM_TABLE_CACHED)
        return nullptr;
    std::vector<RMColumn> columns(count);
    std::vector<pv_array_t *> made;
    Finally freeMade([&] {
        for (pv_array_t *a : made) std::free(a);
    });
    pv_uint32_t node = 0, nodeDefault = 0;
    bool haveNode = false;
    for (pv_uint32_t i = 0; i < count; ++i) {
        const RMPersAttrDefs &d = defs[i];
        RMColumn &c = columns[i];
        c.name = d.pName;
        c.type = d.dataType;
        c.qualifier =
            keyName != nullptr && std::strcmp(d.pName, keyName) == 0 ? SR_PRIMARY_KEY : SR_STANDARD;
        c.properties = 0;
        c.sd_defn = d.pSdDef;
        c.default_value_p = d.pDefaultValue;
        if (isArray(d.dataType)) {
            c.default_value_p = nullptr;
            if (d.numDefaults != 0) {
                pv_array_t *a = RMMakeArrayV1(d.dataType, d.numDefaults, d.pDefaultValue);
                made.push_back(a);
                c.default_value_p = a;
            }
        }
        if (nodeFlag != 1 || !isNodeColumn(d.pName)) continue;
        if (d.dataType != PV_UINT32 && d.dataType != PV_UINT32_ARRAY) continue;
        if (!haveNode) {
            node = thisNode(kRoutine);
            haveNode = true;
        }
        if (d.dataType == PV_UINT32) {
            nodeDefault = node;
            c.default_value_p = &nodeDefault;
        } else {
            auto *current = static_cast<pv_array_t *>(c.default_value_p);
            if (current == nullptr || current->element_count != 1 ||
                current->elements[0].val_uint32 != node) {
                pv_array_t *a = RMMakeArrayV1(PV_UINT32_ARRAY, 1, &node);
                made.push_back(a);
                c.default_value_p = a;
            }
        }
    }
    switch (type) {
        case RM_TABLE_LOCAL:
            return tree->createLocalTable(name, columns.data(), count);
        case RM_TABLE_GLOBAL:
            return tree->createServerTable(name, columns.data(), count);
        default:
            return tree->createCachedTable(name, columns.data(), count, selectString);
    }
}

namespace {

// Rows are converted into a table in a transient mount of the tree (no
// commit per row), copied whole into the server table "<name>_tmp", and
// that copy is moved onto the name: a kill before the move leaves the
// stored table as it was, and the leftover copy is deleted next time.
template <class Release>
void rebuild(RMTreeV1 *tree, const char *name, const RMPersAttrDefs *defs, pv_uint32_t count,
             const char *keyName, int nodeFlag, RMTableV1 *old, RMTableMetadata *metadata,
             std::vector<CopiedColumn> &copied, bool layoutChanged, bool nodeChanged,
             pv_uint32_t node, Release &release) {
    const char kRoutine[] = "RMCreateResourceTable";
    std::string tmp = std::string(name) + tmpTableSuffix;
    RMlockTreeV1 hold(tree);  // one rebuild at a time uses the work mount
    tree->deleteServerTable(tmp.c_str());
    int rc = sr_mount_transient(tree->getRegistryTree(), kWorkMount);
    if (rc != 0) throw RMOperErrorV1(kRoutine, __LINE__, __FILE__, "sr_mount_transient", rc);
    RMTableV1 *work = nullptr;
    // The mount's tables outlive an unmount in this process: none is kept.
    auto dropWork = [&] {
        try {
            tree->deleteLocalTable(kWorkTable);
        } catch (...) {
        }
        sr_unmount_directory(tree->getRegistryTree(), kWorkMount);
    };
    try {
        tree->deleteLocalTable(kWorkTable);
        work = static_cast<RMTableV1 *>(
            createTable(tree, kWorkTable, RM_TABLE_LOCAL, defs, count, keyName, nullptr, nodeFlag));
        if (layoutChanged)
            for (CopiedColumn &c : copied)
                if (isSd(c.def->dataType)) c.map = createSdMap(c.stored->sd_defn, c.def->pSdDef);
        {
            // One selection reads the stored rows in one go.
            std::vector<pv_char_t *> names;
            for (const CopiedColumn &c : copied)
                names.push_back(const_cast<pv_char_t *>(c.stored->name));
            RMTableV1 *rows =
                old->selectText(names.data(), static_cast<pv_uint32_t>(names.size()), nullptr);
            Finally closeRows([&] { tree->closeTable(rows); });
            copyRows(rows, work, metadata->number_of_rows, copied, nodeChanged, node);
        }
        tree->closeTable(work);
        work = nullptr;
        release();
        tree->mountRegistryServer();
        Finally unmount([&] { tree->unmountRegistryServer(); });
        rc = sr_copy_entry(tree->getRegistryTree(), kWorkTable, serverPath(tmp.c_str()).c_str(), 0);
        if (rc != 0) throw RMOperErrorV1(kRoutine, __LINE__, __FILE__, "sr_copy_entry", rc);
        tree->moveServerTable(tmp.c_str(), name, 1);
    } catch (...) {
        release();
        try {
            if (work != nullptr) tree->closeTable(work);
            tree->deleteServerTable(tmp.c_str());
        } catch (...) {
        }
        dropWork();
        throw;
    }
    dropWork();
}

}  // namespace

RMCachedTableV1 *morphTable(RMTreeV1 *tree, const char *name, const RMPersAttrDefs *defs,
                            pv_uint32_t count, const char *keyName, const char *selectString,
                            int nodeFlag, int *created) {
    const char kRoutine[] = "RMCreateResourceTable";
    if (created != nullptr) *created = 0;
    RMTableV1 *old = nullptr;
    try {
        old = tree->openServerTable(name, SR_READ | SR_WRITE);
    } catch (const RMNoTableV1 &) {
        RMBaseTableV1 *made =
            createTable(tree, name, RM_TABLE_CACHED, defs, count, keyName, selectString, nodeFlag);
        if (created != nullptr) *created = 1;
        return static_cast<RMCachedTableV1 *>(made);
    }
    RMTableMetadata *metadata = nullptr;
    std::vector<CopiedColumn> copied;
    auto release = [&] {
        for (CopiedColumn &c : copied) std::free(c.map);
        copied.clear();
        if (metadata != nullptr) old->freeMetadata(metadata);
        metadata = nullptr;
        if (old != nullptr) tree->closeTable(old);
        old = nullptr;
    };
    Finally cleanup(release);

    metadata = old->getMetadata(1);
    bool layoutChanged = static_cast<pv_uint32_t>(metadata->number_columns) != count + 1;
    for (pv_int32_t i = 0; i < metadata->number_columns; ++i) {
        const RMColumn &stored = metadata->column_definitions[i];
        if (std::strcmp(stored.name, kRowChangeCounter) == 0) continue;
        const RMPersAttrDefs *def = nullptr;
        for (pv_uint32_t j = 0; j < count && def == nullptr; ++j)
            if (std::strcmp(defs[j].pName, stored.name) == 0) def = &defs[j];
        if (def == nullptr) {
            layoutChanged = true;
            continue;
        }
        int compat = check_compat_types(stored.type, stored.sd_defn, def->dataType, def->pSdDef);
        if (compat < 0) throw RMOperErrorV1(kRoutine, __LINE__, __FILE__, "check_compat_types", 0);
        if (compat > 0) layoutChanged = true;
        copied.push_back({&stored, def});
    }

    bool nodeChanged = false;
    pv_uint32_t node = 0;
    if (nodeFlag == 1) {
        bool found = false;
        pv_uint32_t recorded = kNoNode;
        for (const CopiedColumn &c : copied) {
            if (!isNodeColumn(c.def->pName)) continue;
            if (recordedNode(*c.stored, &recorded)) {
                found = true;
                break;
            }
        }
        if (!found) {
            for (pv_uint32_t j = 0; j < count && !found; ++j)
                if (isNodeColumn(defs[j].pName) && defs[j].dataType == PV_UINT32) found = true;
            recorded = kNoNode;
        }
        node = thisNode("cu_get_cluster_info");
        nodeChanged = found && recorded != node;
    }

    if (layoutChanged || nodeChanged)
        rebuild(tree, name, defs, count, keyName, nodeFlag, old, metadata, copied, layoutChanged,
                nodeChanged, node, release);
    release();
    return tree->openCachedTable(name, SR_READ | SR_WRITE, selectString);
}

RMCachedTableV1 *RMCreateResourceTableV1(RMTreeV1 *tree, const char *name,
                                         const RMPersAttrDefs *defs, pv_uint32_t count,
                                         const char *keyName, const char *selectString) {
    return morphTable(tree, name, defs, count, keyName, selectString, 1, nullptr);
}

RMCachedTableV1 *RMCreateResourceTableV1(RMTreeV1 *tree, const char *name,
                                         const RMPersAttrDef *defs, pv_uint32_t count,
                                         const char *keyName, const char *selectString) {
    std::vector<RMPersAttrDefs> wide = widen(defs, count);
    return morphTable(tree, name, wide.data(), count, keyName, selectString, 1, nullptr);
}

RMCachedTableV1 *RMCreateResourceTableV1(RMTreeV1 *tree, const char *name,
                                         const RMPersAttrDefn *defs, pv_uint32_t count,
                                         const char *keyName, const char *selectString) {
    std::vector<RMPersAttrDefs> wide = widen(defs, count);
    return morphTable(tree, name, wide.data(), count, keyName, selectString, 1, nullptr);
}

RMCachedTableV1 *RMCreateClassTableV1(RMTreeV1 *tree, const char *name, const RMPersAttrDefs *defs,
                                      pv_uint32_t count, const char *keyName) {
    int created = 0;
    RMCachedTableV1 *table = morphTable(tree, name, defs, count, keyName, nullptr, 0, &created);
    if (!created) return table;
    const RMPersAttrDefs *key = nullptr;
    for (pv_uint32_t i = 0; i < count && key == nullptr; ++i)
        if (keyName != nullptr && std::strcmp(defs[i].pName, keyName) == 0) key = &defs[i];
    if (key == nullptr) return table;
    RMColumn column = {key->pName, key->dataType, SR_PRIMARY_KEY, key->pDefaultValue,
                       0,          key->pSdDef};
    pv_value_t value = defaultOf(column);
    try {
        table->addRowV(1, key->pName, &value, static_cast<int>(key->dataType));
    } catch (...) {
        tree->closeTable(table);
        throw;
    }
    return table;
}

RMCachedTableV1 *RMCreateClassTableV1(RMTreeV1 *tree, const char *name, const RMPersAttrDef *defs,
                                      pv_uint32_t count, const char *keyName) {
    std::vector<RMPersAttrDefs> wide = widen(defs, count);
    return RMCreateClassTableV1(tree, name, wide.data(), count, keyName);
}

RMCachedTableV1 *RMCreateClassTableV1(RMTreeV1 *tree, const char *name, const RMPersAttrDefn *defs,
                                      pv_uint32_t count, const char *keyName) {
    std::vector<RMPersAttrDefs> wide = widen(defs, count);
    return RMCreateClassTableV1(tree, name, wide.data(), count, keyName);
}
