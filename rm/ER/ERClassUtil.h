// Helpers shared by the manager's classes: packaged errors of catalog
// "ZEL.ERrm.cat", selections and metadata closed by scope, and the field
// reads and update lists of the registry tables.
#ifndef PV_ER_CLASS_UTIL_H
#define PV_ER_CLASS_UTIL_H

#include "ERrmText.h"
#include "erd_trace.h"

#include <pthread.h>
#include <pv/ZEL_ERrm_msgtbl.h>
#include <pv/rmf.h>
#include <stdlib.h>

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace erclass {

// Records an operation's entry and, as it goes out, its exit (the next id).
class OpTrace {
  public:
    explicit OpTrace(unsigned id) : itsId(id) {
        if (pTrace) pTrace->recordId(kErdInfo, 1, itsId);
    }
    ~OpTrace() {
        if (pTrace) pTrace->recordId(kErdInfo, 1, itsId + 1);
    }
    OpTrace(const OpTrace &) = delete;
    OpTrace &operator=(const OpTrace &) = delete;

  private:
    unsigned itsId;
};

// The lock of a class control point (anything with lock and unlock) for a
// scope.
template <class T>
class ScopedLock {
  public:
    explicit ScopedLock(T *owner) : itsOwner(owner) { owner->lock(); }
    ~ScopedLock() { itsOwner->unlock(); }
    ScopedLock(const ScopedLock &) = delete;
    ScopedLock &operator=(const ScopedLock &) = delete;

  private:
    T *itsOwner;
};

// Error ids and message numbers of set 1 that both classes use.
enum : int {
    kErrAttr = 0x18000,
    kErrRepeated = 0x18004,
    kErrType = 0x18005,
    kErrMissing = 0x18006,
    kErrReadOnly = RM_COMMON_ERROR(5),
    kErrNoResource = RM_COMMON_ERROR(8),
};
enum : int {
    kMsgBadId = 1,
    kMsgInvalidForDefine = 3,
    kMsgNoResource = 4,
    kMsgReadOnly = 5,
    kMsgRepeated = 6,
    kMsgWrongType = 7,
    kMsgRequired = 11,
};

// The read-only bit of an attribute's properties.
constexpr pv_uint32_t kUtilPapReadOnly = 0x20;

// The property bits of persistent attributes.
enum : pv_uint32_t {
    kPapPublic = 1,
    kPapSelect = 2,
    kPapReqd = 4,
    kPapOpt = 8,
    kPapInv = 16,
    kPapReadOnly = kUtilPapReadOnly,
};

inline pv_char_t *colName(const char *name) { return const_cast<pv_char_t *>(name); }

// A packaged error of the class, traced with its operation.
template <typename... Args>
inline cu_error_t *package(const char *operation, int id, int number, Args... args) {
    cu_error_t *e = nullptr;
    cu_pkg_error_1(&e, id, nullptr, kErCatalog, 1, number, cu_mesgtbl_ERrm_set[number], args...);
    if (pTrace)
        pTrace->recordString(kErdErrors, 1, kErdTraceClassError, 2, operation,
                             cu_mesgtbl_ERrm_set[number]);
    return e;
}

// hubd's message as the argument of a message that goes on after it: without
// the line end it has of its own, which would leave the rest of the text on a
// line by itself, and without its final period, since the message that
// quotes it ends with " ." of its own (". ." otherwise).
inline std::string oneLine(const char *text) {
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

inline void traceMapped(const char *operation, cu_error_t *e) {
    if (pTrace && e)
        pTrace->recordString(kErdErrors, 1, kErdTraceClassError, 2, operation,
                             e->cu_msg_default ? e->cu_msg_default : "");
}

inline bool isPointerType(pv_data_type_t t) {
    return (t >= PV_CHAR_PTR && t <= PV_SD_PTR) || (t >= PV_INT32_ARRAY && t <= PV_SD_PTR_ARRAY);
}
inline void freeValue(pv_data_type_t t, pv_value_t &v) {
    if (isPointerType(t)) free(v.ptr_char);
    v.ptr_char = nullptr;
}

// A selection result, closed when it goes.
class Selection {
  public:
    Selection(RMTableV1 *table) : itsTable(table) {}
    ~Selection() {
        if (itsMeta) itsTable->freeMetadata(itsMeta);
        if (itsTable) itsTable->getTree()->closeTable(itsTable);
    }
    Selection(const Selection &) = delete;
    Selection &operator=(const Selection &) = delete;
    RMTableV1 *operator->() const { return itsTable; }
    pv_int32_t rows() {
        if (!itsMeta) itsMeta = itsTable->getMetadata(0);
        return itsMeta->number_of_rows;
    }

  private:
    RMTableV1 *itsTable;
    RMTableMetadata *itsMeta = nullptr;
};

class Metadata {
  public:
    explicit Metadata(RMBaseTableV1 *table) : itsTable(table), itsMeta(table->getMetadata(0)) {}
    ~Metadata() { itsTable->freeMetadata(itsMeta); }
    Metadata(const Metadata &) = delete;
    Metadata &operator=(const Metadata &) = delete;
    pv_int32_t rows() const { return itsMeta->number_of_rows; }

  private:
    RMBaseTableV1 *itsTable;
    RMTableMetadata *itsMeta;
};

// Reads the named persistent values of one row: by index (class table)
// or keyed by a handle (resource table).
struct FieldRead {
    std::vector<pv_char_t *> names;
    std::vector<pv_value_t> values;
    std::vector<pv_value_t *> slots;
    std::vector<pv_data_type_t> types;
    void add(const char *name, pv_data_type_t type) {
        names.push_back(colName(name));
        types.push_back(type);
    }
    void prepare() {
        values.assign(names.size(), pv_value_t{});
        slots.clear();
        for (pv_value_t &v : values) slots.push_back(&v);
    }
    void byIndex(RMBaseTableV1 *table, pv_int32_t row) {
        prepare();
        table->getFieldsByIndex(row, names.data(), slots.data(),
                                static_cast<pv_uint32_t>(names.size()));
    }
    void byKey(RMBaseTableV1 *table, pv_resource_handle_t *handle) {
        prepare();
        pv_value_t key{};
        key.ptr_rsrc_handle = handle;
        table->getFieldsByKey(key, PV_RSRC_HANDLE_PTR, names.data(), slots.data(),
                              static_cast<pv_uint32_t>(names.size()));
    }
    ~FieldRead() {
        for (size_t i = 0; i < values.size(); ++i) freeValue(types[i], values[i]);
    }
};

// The accepted attributes of a set request: the columns to write and the
// values to notify. A failed write answers every accepted id with its
// mapped error and drops both lists.
struct Updates {
    std::vector<pv_char_t *> names;
    std::vector<pv_value_t *> slots;
    std::vector<pv_data_type_t> types;
    std::vector<pv_uint32_t> ids;
    std::vector<rm_attribute_value> notify;
    void add(const char *name, rm_attribute_value &value, bool notifies) {
        names.push_back(colName(name));
        slots.push_back(&value.rm_value);
        types.push_back(value.rm_data_type);
        ids.push_back(value.rm_attribute_id);
        if (notifies) notify.push_back(value);
    }
    pv_uint32_t count() const { return static_cast<pv_uint32_t>(names.size()); }
    template <class Write>
    void write(const char *op, RMAttributeIdResponseV1 *response, Write &&doWrite) {
        if (ids.empty()) return;
        try {
            doWrite();
        } catch (const std::exception &ex) {
            cu_error_t *e = RMMapExceptionToErrorV1(ex);
            traceMapped(op, e);
            for (pv_uint32_t id : ids) response->attributeIdResponse(static_cast<int>(id), e);
            cu_rel_error_1(e);
            ids.clear();
            notify.clear();
        }
    }
};

// Whether id's bit is in set, a bit set by attribute id.
template <std::unsigned_integral Bits>
constexpr bool inBits(Bits set, pv_uint32_t id) {
    return id < sizeof(Bits) * 8 && ((set >> id) & 1) != 0;
}

// The error of the first required attribute (by id) a define request left
// out: required and seen are bit sets by id. None when all were given.
template <std::unsigned_integral Bits, class Def>
cu_error_t *missingError(const char *op, Bits required, Bits seen, const Def *attrs,
                         pv_uint32_t numAttrs) {
    for (pv_uint32_t id = 0; id < numAttrs; ++id)
        if (inBits(required, id) && !inBits(seen, id))
            return package(op, kErrMissing, kMsgRequired, attrs[id].pName);
    return nullptr;
}

// The error of one value of a define request, in the order the checks
// are made: an id out of range, one already given (error id repeatedId), a
// value of the wrong type, one a define may not give (invalid: a bit set by
// id). None when it may be given.
template <std::unsigned_integral Bits, class Def>
cu_error_t *defineError(const char *op, const rm_attribute_value &value, const Def *attrs,
                        pv_uint32_t numAttrs, Bits seen, Bits invalid,
                        int repeatedId = kErrRepeated) {
    pv_uint32_t id = value.rm_attribute_id;
    if (id >= numAttrs) return package(op, kErrAttr, kMsgBadId);
    if (inBits(seen, id)) return package(op, repeatedId, kMsgRepeated, attrs[id].pName);
    if (value.rm_data_type != attrs[id].dataType)
        return package(op, kErrType, kMsgWrongType, attrs[id].pName);
    if (inBits(invalid, id)) return package(op, kErrAttr, kMsgInvalidForDefine, attrs[id].pName);
    return nullptr;
}

// The error of one value of a set request, in the order the checks are
// made: an id out of range, one already set by this request, a read-only
// attribute, a value of the wrong type. None when it may be written.
template <class Def>
cu_error_t *setError(const char *op, const rm_attribute_value &value, const Def *attrs,
                     pv_uint32_t numAttrs, std::uint32_t seen) {
    pv_uint32_t id = value.rm_attribute_id;
    if (id >= numAttrs) return package(op, kErrAttr, kMsgBadId);
    if ((seen >> id) & 1) return package(op, kErrRepeated, kMsgRepeated, attrs[id].pName);
    if (attrs[id].properties & kUtilPapReadOnly)
        return package(op, kErrReadOnly, kMsgReadOnly, attrs[id].pName);
    if (value.rm_data_type != attrs[id].dataType)
        return package(op, kErrType, kMsgWrongType, attrs[id].pName);
    return nullptr;
}

// Answers the persistent class attributes asked for from the one row of the
// class table: an id out of range or asked twice gets its error instead.
// traceIds records each id as it comes.
inline void answerClassValues(const char *op, RMAttributeValueResponseV1 *response,
                              const pv_uint32_t *ids, pv_uint32_t count,
                              const RMPersAttrDefn *attrs, pv_uint32_t numAttrs,
                              RMBaseTableV1 *classTable, bool traceIds) {
    std::uint32_t seen = 0;
    FieldRead read;
    std::vector<pv_uint32_t> accepted;
    for (pv_uint32_t i = 0; i < count; ++i) {
        pv_uint32_t id = ids[i];
        if (traceIds && pTrace) pTrace->recordUint32(kErdInfo, 1, kErdTraceGetAttrId, id);
        cu_error_t *e = nullptr;
        if (id < numAttrs && ((seen >> id) & 1))
            e = package(op, kErrRepeated, kMsgRepeated, attrs[id].pName);
        else if (id >= numAttrs)
            e = package(op, kErrAttr, kMsgBadId);
        if (e) {
            response->attributeValueErrorResponse(static_cast<int>(id), e);
            cu_rel_error_1(e);
            continue;
        }
        seen |= 1u << id;
        accepted.push_back(id);
        read.add(attrs[id].pName, attrs[id].dataType);
    }
    if (!accepted.empty()) {
        read.byIndex(classTable, 0);
        for (size_t i = 0; i < accepted.size(); ++i) {
            rm_attribute_value r{accepted[i], read.types[i], read.values[i]};
            response->attributeValueResponse(&r, 1);
        }
    }
    response->responseComplete();
}

// The persistent values of one resource's row (the table keyed by
// ResourceHandle): types from the definitions, copies of the values, and
// for ResourceHandle (id 0) a pointer at the resource's own handle. 0, or
// failCode with the mapped error (the values then none).
template <class Def>
int readResourceRow(const char *op, RMBaseTableV1 *table, const pv_resource_handle_t *handle,
                    const Def *defs, rm_attribute_value *values, pv_uint32_t count,
                    cu_error_t **error, int failCode) {
    std::vector<pv_char_t *> names;
    std::vector<pv_value_t *> slots;
    for (pv_uint32_t i = 0; i < count; ++i) {
        pv_uint32_t id = values[i].rm_attribute_id;
        values[i].rm_data_type = defs[id].dataType;
        values[i].rm_value = pv_value_t{};
        if (id == 0) {
            values[i].rm_value.ptr_rsrc_handle = const_cast<pv_resource_handle_t *>(handle);
            continue;
        }
        names.push_back(colName(defs[id].pName));
        slots.push_back(&values[i].rm_value);
    }
    if (names.empty()) return 0;
    try {
        pv_value_t key{};
        key.ptr_rsrc_handle = const_cast<pv_resource_handle_t *>(handle);
        table->getFieldsByKey(key, PV_RSRC_HANDLE_PTR, names.data(), slots.data(),
                              static_cast<pv_uint32_t>(names.size()));
    } catch (const std::exception &ex) {
        *error = RMMapExceptionToErrorV1(ex);
        traceMapped(op, *error);
        for (pv_uint32_t i = 0; i < count; ++i)
            if (values[i].rm_attribute_id != 0) values[i].rm_value = pv_value_t{};
        return failCode;
    }
    return 0;
}

// Writes the values (ResourceHandle skipped) into one resource's row; 0,
// or failCode with the mapped error.
template <class Def>
int writeResourceRow(const char *op, RMBaseTableV1 *table, const pv_resource_handle_t *handle,
                     const Def *defs, rm_attribute_value *values, pv_uint32_t count,
                     cu_error_t **error, int failCode) {
    std::vector<pv_char_t *> names;
    std::vector<pv_value_t *> slots;
    std::vector<pv_data_type_t> types;
    for (pv_uint32_t i = 0; i < count; ++i) {
        if (values[i].rm_attribute_id == 0) continue;
        names.push_back(colName(defs[values[i].rm_attribute_id].pName));
        slots.push_back(&values[i].rm_value);
        types.push_back(values[i].rm_data_type);
    }
    if (names.empty()) return 0;
    try {
        pv_value_t key{};
        key.ptr_rsrc_handle = const_cast<pv_resource_handle_t *>(handle);
        table->setFieldsByKey(key, PV_RSRC_HANDLE_PTR, names.data(), slots.data(), types.data(),
                              static_cast<pv_uint32_t>(names.size()));
    } catch (const std::exception &ex) {
        *error = RMMapExceptionToErrorV1(ex);
        traceMapped(op, *error);
        return failCode;
    }
    return 0;
}

// The values of a report, read by the resource's
// getPersResourceAttrsFromTable; a failed read leaves the report out.
template <class Rcp>
bool readForReport(Rcp *rcp, std::vector<rm_attribute_value> &values) {
    cu_error_t *e = nullptr;
    if (rcp->getPersResourceAttrsFromTable(values.data(), static_cast<pv_uint32_t>(values.size()),
                                           &e) == 0)
        return true;
    if (e) cu_rel_error_1(e);
    return false;
}

// The persistent class attributes of the association and condition classes.
inline RMPersAttrDefn persSelectableClassAttrs[] = {
    {"Variety", PV_UINT32, nullptr, 0, kPapSelect | kPapInv | kPapReadOnly},
    {"ResourceType", PV_UINT32, nullptr, 0, kPapInv | kPapReadOnly},
};
constexpr pv_uint32_t kNumSelectableClassAttrs = 2;

// The persistent values of ids as a resource's getPersResourceAttrsFromTable
// reads them, freed at scope end; ResourceHandle (id 0) points at the
// resource's own handle and stays.
struct ResourceValues {
    std::vector<rm_attribute_value> values;
    explicit ResourceValues(std::initializer_list<pv_uint32_t> ids) {
        for (pv_uint32_t id : ids) values.push_back({id, PV_UNKNOWN, {}});
    }
    explicit ResourceValues(const std::vector<pv_uint32_t> &ids) {
        for (pv_uint32_t id : ids) values.push_back({id, PV_UNKNOWN, {}});
    }
    ~ResourceValues() {
        for (rm_attribute_value &v : values)
            if (v.rm_attribute_id != 0) freeValue(v.rm_data_type, v.rm_value);
    }
    ResourceValues(const ResourceValues &) = delete;
    ResourceValues &operator=(const ResourceValues &) = delete;
    pv_uint32_t count() const { return static_cast<pv_uint32_t>(values.size()); }
};

// Answers each of count items of a request on a resource that is gone:
// answer(i, error) with the no-resource error.
template <class Answer>
void answerNoResource(const char *op, pv_uint32_t count, Answer &&answer) {
    for (pv_uint32_t i = 0; i < count; ++i) {
        cu_error_t *e = package(op, kErrNoResource, kMsgNoResource);
        answer(i, e);
        cu_rel_error_1(e);
    }
}

// Answers a set request on a resource that is gone: every value's id with
// the no-resource error, then the end of the answer.
inline void answerSetNoResource(const char *op, RMAttributeIdResponseV1 *response,
                                const rm_attribute_value *values, pv_uint32_t count) {
    answerNoResource(op, count, [&](pv_uint32_t i, cu_error_t *e) {
        response->attributeIdResponse(static_cast<int>(values[i].rm_attribute_id), e);
    });
    response->responseComplete();
}

// Answers each handle of a validate request: the no-resource error where
// gone(handle) holds, else none; then the end of the answer.
template <class Gone>
void answerHandleChecks(const char *op, RMValidateResourceHandlesResponseV1 *response,
                        pv_resource_handle_t *handles, pv_uint32_t count, Gone &&gone) {
    for (pv_uint32_t i = 0; i < count; ++i) {
        cu_error_t *e = nullptr;
        if (gone(&handles[i])) e = package(op, kErrNoResource, kMsgNoResource);
        response->validateResourceHandlesResponse(&handles[i], e);
        if (e) cu_rel_error_1(e);
    }
}

// Undefines the resource of each handle (find: its control point, or
// null), answering each: the no-resource error when it is gone, else
// whatever its undefineThisFromTable gives. A resource whose row went is
// added to undefined when bound, passed to removed, then deleted.
template <class Find, class Removed>
void undefineHandles(const char *op, RMUndefineResourcesResponseV1 *response,
                     pv_resource_handle_t *handles, pv_uint32_t count, Find &&find,
                     std::vector<pv_resource_handle_t *> &undefined, Removed &&removed) {
    for (pv_uint32_t i = 0; i < count; ++i) {
        auto *rcp = find(&handles[i]);
        cu_error_t *e = nullptr;
        if (rcp == nullptr || rcp->isDeleted()) {
            e = package(op, kErrNoResource, kMsgNoResource);
        } else if (rcp->undefineThisFromTable(&e) == 0) {
            if (rcp->isBoundTo()) undefined.push_back(&handles[i]);
            removed(handles[i]);
            rcp->deleteRcp();
        }
        response->undefineResourcesResponse(&handles[i], e);
        if (e) cu_rel_error_1(e);
    }
}

// Answers a resource's persistent attributes asked for: all with the
// no-resource error when it is gone, else an id out of range with its error
// and the rest from one read of its row (read: the resource's
// getPersResourceAttrsFromTable), each id its value or the read's error.
template <class Read>
void answerResourceValues(const char *op, RMAttributeValueResponseV1 *response,
                          const pv_uint32_t *ids, pv_uint32_t count, pv_uint32_t numAttrs,
                          bool deleted, Read &&read) {
    if (deleted) {
        answerNoResource(op, count, [&](pv_uint32_t i, cu_error_t *e) {
            response->attributeValueErrorResponse(static_cast<int>(ids[i]), e);
        });
        response->responseComplete();
        return;
    }
    std::vector<pv_uint32_t> collected;
    for (pv_uint32_t i = 0; i < count; ++i) {
        if (ids[i] < numAttrs) {
            collected.push_back(ids[i]);
            continue;
        }
        cu_error_t *e = package(op, kErrAttr, kMsgBadId);
        response->attributeValueErrorResponse(static_cast<int>(ids[i]), e);
        cu_rel_error_1(e);
    }
    if (!collected.empty()) {
        ResourceValues got(collected);
        cu_error_t *e = nullptr;
        if (read(got.values.data(), got.count(), &e) != 0) {
            for (pv_uint32_t id : collected)
                response->attributeValueErrorResponse(static_cast<int>(id), e);
            if (e) cu_rel_error_1(e);
        } else {
            for (rm_attribute_value &v : got.values) response->attributeValueResponse(&v, 1);
        }
    }
    response->responseComplete();
}

// The variety of every resource of the three classes: their attributes
// describe variety 1 only.
constexpr pv_uint32_t kResourceVariety = 1;

// Rows stored before the variety was written hold 0, which hides the
// attributes from clients that honour varieties: they get the class's one.
inline void fixStoredVariety(RMBaseTableV1 *table, pv_int32_t row) {
    pv_value_t variety{};
    table->getFieldsByIndexV(row, 1, "Variety", &variety);
    if (variety.val_uint32 == kResourceVariety) return;
    variety.val_uint32 = kResourceVariety;
    table->setFieldByIndex(static_cast<pv_uint32_t>(row), "Variety", &variety, PV_UINT32);
}

// Opens, creating where new, a class's table (key Variety) and its
// resource table (key ResourceHandle, every row) with the registry server
// mounted for the time. mounted says, for the caller's unwinding, whether
// the server is still mounted when one of them throws.
template <class Table, class ClassDef, class ResDef>
void openClassTables(RMTreeV1 *tree, const char *classPath, const ClassDef *classAttrs,
                     pv_uint32_t numClass, const char *resourcePath, const ResDef *resAttrs,
                     pv_uint32_t numRes, Table *&classTable, Table *&table, bool &mounted) {
    tree->mountRegistryServer();
    mounted = true;
    classTable = RMCreateClassTableV1(tree, classPath, classAttrs, numClass, "Variety");
    table =
        RMCreateResourceTableV1(tree, resourcePath, resAttrs, numRes, "ResourceHandle", nullptr);
    mounted = false;
    tree->unmountRegistryServer();
}

// Makes the control point of each stored resource, make(handle), a row at a
// time; fixVariety puts each row's stored variety right first.
template <class Make>
void loadStoredResources(RMBaseTableV1 *table, bool fixVariety, Make &&make) {
    Metadata meta(table);
    for (pv_int32_t row = 0; row < meta.rows(); ++row) {
        pv_value_t handle{};
        table->getFieldsByIndexV(row, 1, "ResourceHandle", &handle);
        try {
            if (fixVariety) fixStoredVariety(table, row);
            make(handle.ptr_rsrc_handle);
        } catch (...) {
            free(handle.ptr_rsrc_handle);
            throw;
        }
        free(handle.ptr_rsrc_handle);
    }
}

}  // namespace erclass

#endif
