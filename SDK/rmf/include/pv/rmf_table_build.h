// Resource and class tables made from a manager's static attribute
// definitions. On the first start the server table is created; on later
// starts its stored layout is compared with the definitions, and when an
// attribute was added, removed or retyped, or the node's number changed,
// the table is rebuilt under "<name>_tmp", every row converted, and the
// copy moved onto the name. An interrupted rebuild leaves the stored table
// as it was (or, once the copy is complete, the new one); the next start
// deletes the leftover copy and tries again.
//
// Conversions: numbers among themselves (floating point to an integer
// truncates toward zero and saturates at the target's limits, NaN gives 0),
// a scalar and its array form both ways, structured data field by field by
// name. Text to number and the like are refused before anything changes.
// A conversion that runs out of memory fails the rebuild.
#ifndef PV_RMF_TABLE_BUILD_H
#define PV_RMF_TABLE_BUILD_H

#include <pv/rmf_tree.h>

// An attribute without a structured-data layout and varieties.
struct RMPersAttrDefn {
    const char *pName;
    pv_data_type_t dataType;
    void *pDefaultValue;  // one value; for an array numDefaults elements
    pv_uint32_t numDefaults;
    pv_uint32_t properties;
};

struct RMPersAttrDef {
    const char *pName;
    pv_data_type_t dataType;
    sr_sd_def_t *pSdDef;  // the element layout of structured data
    void *pDefaultValue;
    pv_uint32_t numDefaults;
    pv_uint32_t properties;
};

// The full form; the short ones widen into it with variety 1 only.
struct RMPersAttrDefs {
    const char *pName;
    pv_data_type_t dataType;
    sr_sd_def_t *pSdDef;
    // Numbers and floats: points at the value (4 or 8 bytes); pointer
    // types: the value itself; arrays: numDefaults element values as
    // RMMakeArrayV1 takes them.
    void *pDefaultValue;
    pv_uint32_t numDefaults;
    pv_uint32_t properties;
    unsigned char varieties[8];  // bit set of the resource varieties
};

// For each field of a new structured-data layout, where it was in the old.
struct RMSdMapEntry {
    pv_int16_t oldIndex;  // -1: no field of that name before
    pv_data_type_t oldType;
    pv_data_type_t newType;
};
struct RMSdMap {
    pv_uint32_t numFields;
    RMSdMapEntry entries[1];
};

// Pointers freed together; room for 64 at first, doubling.
struct RMFreeList {
    pv_uint32_t capacity;
    pv_uint32_t count;
    void *items[1];
};

// The resource table, open as a cached table with the select string (null:
// every row), node columns and handles kept to this node.
PV_EXPORT RMCachedTableV1 *RMCreateResourceTableV1(RMTreeV1 *tree, const char *name,
                                                   const RMPersAttrDefs *defs, pv_uint32_t count,
                                                   const char *keyName, const char *selectString);
PV_EXPORT RMCachedTableV1 *RMCreateResourceTableV1(RMTreeV1 *tree, const char *name,
                                                   const RMPersAttrDef *defs, pv_uint32_t count,
                                                   const char *keyName, const char *selectString);
PV_EXPORT RMCachedTableV1 *RMCreateResourceTableV1(RMTreeV1 *tree, const char *name,
                                                   const RMPersAttrDefn *defs, pv_uint32_t count,
                                                   const char *keyName, const char *selectString);
// The class table; when it is created it gets its one row, the key column
// holding the key attribute's default.
PV_EXPORT RMCachedTableV1 *RMCreateClassTableV1(RMTreeV1 *tree, const char *name,
                                                const RMPersAttrDefs *defs, pv_uint32_t count,
                                                const char *keyName);
PV_EXPORT RMCachedTableV1 *RMCreateClassTableV1(RMTreeV1 *tree, const char *name,
                                                const RMPersAttrDef *defs, pv_uint32_t count,
                                                const char *keyName);
PV_EXPORT RMCachedTableV1 *RMCreateClassTableV1(RMTreeV1 *tree, const char *name,
                                                const RMPersAttrDefn *defs, pv_uint32_t count,
                                                const char *keyName);

// Creates, checks and rebuilds as described above; *created (may be null)
// is 1 when the table was made by this call.
PV_EXPORT RMCachedTableV1 *morphTable(RMTreeV1 *tree, const char *name, const RMPersAttrDefs *defs,
                                      pv_uint32_t count, const char *keyName,
                                      const char *selectString, int nodeFlag, int *created);
// A new table of the definitions' columns; null for an unknown type.
PV_EXPORT RMBaseTableV1 *createTable(RMTreeV1 *tree, const char *name, RMTableType_t type,
                                     const RMPersAttrDefs *defs, pv_uint32_t count,
                                     const char *keyName, const char *selectString, int nodeFlag);
// Null when no conversion is needed; free() frees it.
PV_EXPORT RMSdMap *createSdMap(const sr_sd_def_t *oldDef, const sr_sd_def_t *newDef);
// 0 the same, 1 convertible, -1 incompatible.
PV_EXPORT int check_compat_types(pv_data_type_t oldType, const sr_sd_def_t *oldDef,
                                 pv_data_type_t newType, const sr_sd_def_t *newDef);
// In place; what it makes, and at depth 0 the value itself when of a
// pointer type, goes on the free list. 0, or -1 when memory runs out.
PV_EXPORT int convertValue(pv_value_t *value, pv_data_type_t oldType, pv_data_type_t newType,
                           const RMSdMap *map, RMFreeList **freeList, int depth);
// The empty value of the type (shared empty values for the pointer types).
PV_EXPORT void initValue(pv_value_t *value, pv_data_type_t type);
// addToFreeList throws RMOperErrorV1 ("malloc") when it cannot grow;
// freeItemsInList frees every item and the list, leaving it null.
PV_EXPORT void addToFreeList(RMFreeList **freeList, void *item);
PV_EXPORT void freeItemsInList(RMFreeList **freeList);

#endif
