// Tables: the guarded operations, the selection format, local and unnamed
// tables.
#include <pv/SRTable.h>
#include <pv/SRTransaction.h>
#include <pv/SRTree.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

// ---- SRTable

SRTable::SRTable(const SRString &name, SRTree *tree, SRRWLock *lock)
    : SRResource(name), itsTree(tree), itsLock(lock) {}

// The table owns the lock it was constructed with.
SRTable::~SRTable() { delete itsLock; }

// A table marked deleted refuses new locks before the lock itself is touched. The unlock methods
// make no such test, so a lock taken before the table was marked can still be released.
int SRTable::lockRead() {
    if (deleted) return SR_NO_TABLE;
    return itsLock->lockRead(1, 0);
}

int SRTable::lockWrite(unsigned char) {
    if (deleted) return SR_NO_TABLE;
    return itsLock->lockWrite(1, 0);
}

int SRTable::unlockRead() { return itsLock->unlockRead(); }
int SRTable::unlockWrite() { return itsLock->unlockWrite(); }

// Runs f under the write lock and turns an SRException into its code. The guard holds rc by
// reference and ends with the inner block, so its destructor runs after f has set rc and before rc
// is returned. An exception from the guard's constructor is outside the try and reaches the
// caller.
template <class F>
int SRTable::writeOperation(F &&f) {
    int rc = 0;
    {
        WriteOperationRC guard(this, rc);
        try {
            rc = f();
        } catch (const SRException &e) {
            rc = e.code;
        }
    }
    return rc;
}

// Runs f under the read lock. Nothing is caught here, because f may return a table reference that
// has no room for an error code, so exceptions go to the caller after the guard has let go.
template <class F>
auto SRTable::readOperation(F &&f) -> decltype(f()) {
    ReadOperation guard(this);
    return f();
}

int SRTable::addRow(char **names, pv_value_t **values, unsigned count, pv_data_type_t *types) {
    return writeOperation([&] { return addRowImplementation(names, values, count, types); });
}

int SRTable::setColumnDefaultValue(const SRString &name, pv_value_t &value, pv_data_type_t type) {
    return writeOperation([&] { return setColumnDefaultValueImplementation(name, value, type); });
}

int SRTable::changeColumnName(const SRString &oldName, const SRString &newName) {
    return writeOperation([&] { return changeColumnNameImplementation(oldName, newName); });
}

int SRTable::addColumns(sr_column_struct_t *columns, unsigned count) {
    return writeOperation([&] { return addColumnsImplementation(columns, count); });
}

int SRTable::deleteColumns(char **names, unsigned count) {
    return writeOperation([&] { return deleteColumnsImplementation(names, count); });
}

int SRTable::setFieldByKey(pv_value_t &key, const SRString &name, pv_value_t *value,
                           pv_data_type_t keyType, pv_data_type_t valueType) {
    return writeOperation(
        [&] { return setFieldByKeyImplementation(key, name, value, keyType, valueType); });
}

int SRTable::setFieldsByKey(pv_value_t &key, char **names, unsigned count, pv_value_t **values,
                            pv_data_type_t keyType, pv_data_type_t *types) {
    return writeOperation(
        [&] { return setFieldsByKeyImplementation(key, names, count, values, keyType, types); });
}

int SRTable::setFieldByIndex(int row, const SRString &name, pv_value_t *value,
                             pv_data_type_t type) {
    return writeOperation([&] { return setFieldByIndexImplementation(row, name, value, type); });
}

int SRTable::setFieldsByIndex(int row, char **names, unsigned count, pv_value_t **values,
                              pv_data_type_t *types) {
    return writeOperation(
        [&] { return setFieldsByIndexImplementation(row, names, count, values, types); });
}

int SRTable::deleteRows(const char *format, ...) {
    va_list args;
    va_start(args, format);
    int rc = deleteRowsVaList(format, args);
    va_end(args);
    return rc;
}

// A null format is passed on as a null selection and not expanded. Otherwise the text is expanded
// first, and a failed expansion returns its code before the delete is tried.
int SRTable::deleteRowsVaList(const char *format, va_list args) {
    return writeOperation([&] {
        if (!format) return deleteRowsImplementation(nullptr);
        std::unique_ptr<char[]> text(new char[kSelectionBytes]);
        if (int rc = SelectPrintF(text.get(), kSelectionBytes, format, args)) return rc;
        return deleteRowsImplementation(text.get());
    });
}

// Takes the selection as it stands: a '$' has no special meaning here, unlike in deleteRows().
int SRTable::deleteRowsText(const char *selection) {
    return writeOperation([&] { return deleteRowsImplementation(selection); });
}

int SRTable::getTableMetadata(int all, sr_table_metadata_t **out) {
    return readOperation([&] { return getTableMetadataImplementation(all, out); });
}

int SRTable::getFieldByKey(pv_value_t &key, const SRString &name, pv_value_t *out,
                           pv_data_type_t keyType) {
    return readOperation([&] { return getFieldByKeyImplementation(key, name, out, keyType); });
}

int SRTable::getFieldsByKey(pv_value_t &key, char **names, unsigned count, pv_value_t **outs,
                            pv_data_type_t keyType) {
    return readOperation(
        [&] { return getFieldsByKeyImplementation(key, names, count, outs, keyType); });
}

int SRTable::getFieldByIndex(int row, const SRString &name, pv_value_t *out) {
    return readOperation([&] { return getFieldByIndexImplementation(row, name, out); });
}

int SRTable::getFieldsByIndex(int row, char **names, unsigned count, pv_value_t **outs) {
    return readOperation([&] { return getFieldsByIndexImplementation(row, names, count, outs); });
}

SRReference<SRTable> SRTable::select(char **names, unsigned count, const char *format, ...) {
    va_list args;
    va_start(args, format);
    // selectVaList() reports errors by throwing, so va_end has to be reached on that path too
    // before the exception goes on.
    try {
        SRReference<SRTable> r = selectVaList(names, count, format, args);
        va_end(args);
        return r;
    } catch (...) {
        va_end(args);
        throw;
    }
}

SRReference<SRTable> SRTable::selectVaList(char **names, unsigned count, const char *format,
                                           va_list args) {
    return readOperation([&] {
        if (!format) return selectImplementation(names, count, nullptr);
        std::unique_ptr<char[]> text(new char[kSelectionBytes]);
        // The result is a table reference, so an expansion error can leave only as an exception,
        // where deleteRowsVaList() returns the same code.
        if (int rc = SelectPrintF(text.get(), kSelectionBytes, format, args)) throw SRException(rc);
        return selectImplementation(names, count, text.get());
    });
}

SRReference<SRTable> SRTable::selectText(char **names, unsigned count, const char *selection) {
    return readOperation([&] { return selectImplementation(names, count, selection); });
}

// This table is read and the target is written. The target must be a local table, since only
// SRLocalTable gives access to the data the implementation needs. The guards end in reverse order,
// so both tables are released before their trees.
int SRTable::mergeTable(SRReference<SRTable> target) {
    SRLocalTable *t = dynamic_cast<SRLocalTable *>(target.get());
    if (!t) return SR_NO_TABLE;
    // Its own read lock would wait for ever on its write lock.
    if (t == this) return SR_ILLEGAL_OPERATION;
    int rc = 0;
    // Exceptions are caught inside the guards' scope, so the write guard, which refers to rc,
    // finds the failure there when it ends.
    auto merge = [&] {
        try {
            rc = mergeTableImplementation(t->tableData());
        } catch (const SRException &e) {
            rc = e.code;
        }
    };
    ReadOperation sourceTree(itsTree);
    ReadOperation targetTree(t->tree());
    // The tables in the one order every lock of two tables follows.
    if (LocksBefore(this, t)) {
        ReadOperation source(this);
        WriteOperationRC write(t, rc);
        merge();
    } else {
        WriteOperationRC write(t, rc);
        ReadOperation source(this);
        merge();
    }
    return rc;
}

// Orders by tree name, then table name, then address, so two distinct tables compare the same way
// in every thread. Table "Z" of tree "a" comes before table "B" of tree "b", because the tree
// decides first. A table without a tree counts as having an empty tree name.
bool SRTable::LocksBefore(const SRTable *a, const SRTable *b) {
    const char *ta = a->tree() ? static_cast<const char *>(a->tree()->name()) : "";
    const char *tb = b->tree() ? static_cast<const char *>(b->tree()->name()) : "";
    int c = std::strcmp(ta, tb);
    if (c != 0) return c < 0;
    c = std::strcmp(a->name(), b->name());
    return c != 0 ? c < 0 : a < b;
}

void SRTable::FreeTableMetadata(sr_table_metadata_t *metadata) {
    SRTableDat::FreeTableMetadata(metadata);
}

// ---- The selection format

namespace {

// The expanded text so far, bounded by the room of the output.
class Expansion {
  public:
    Expansion(char *out, size_t size) : itsOut(out), itsSize(size) {}

    bool put(const char *s, size_t n) {
        // One byte is kept for the ending zero: an output of 8 bytes takes 7 characters and
        // refuses the eighth. A refused piece changes nothing, so the output stays terminated with
        // what was there before.
        if (itsLength + n + 1 > itsSize) return false;
        std::memcpy(itsOut + itsLength, s, n);
        itsLength += n;
        itsOut[itsLength] = '\0';
        return true;
    }
    bool put(char c) { return put(&c, 1); }
    bool put(const char *s) { return put(s, std::strlen(s)); }
    // Tries a small stack buffer first and formats again on the heap only when the result has 64
    // characters or more.
    template <class... A>
    bool printf(const char *format, A... args) {
        char text[64];
        int n = std::snprintf(text, sizeof text, format, args...);
        return n >= 0 && static_cast<size_t>(n) < sizeof text ? put(text, static_cast<size_t>(n))
                                                              : putLong(format, args...);
    }

  private:
    // Doubles print up to 300 digits with "%f".
    template <class... A>
    bool putLong(const char *format, A... args) {
        // This first call only measures. With "%f", 1e100 needs 101 digits, the point and six
        // decimals, 108 characters in all, and gets a buffer of 109.
        int n = std::snprintf(nullptr, 0, format, args...);
        if (n < 0) return false;
        std::unique_ptr<char[]> text(new char[static_cast<size_t>(n) + 1]);
        std::snprintf(text.get(), static_cast<size_t>(n) + 1, format, args...);
        return put(text.get(), static_cast<size_t>(n));
    }

    char *itsOut;
    size_t itsSize;
    size_t itsLength = 0;
};

}  // namespace

int SRTable::SelectPrintF(char *out, size_t size, const char *format, va_list ap) {
    if (size == 0) return SR_ILLEGAL_SELECTION_STRING;
    out[0] = '\0';
    Expansion text(out, size);
    va_list args;
    // Works on a copy, so the caller's list is not advanced and the caller still ends its own.
    va_copy(args, ap);
    int rc = 0;
    // rc is tested before *p for a reason: after a lone "$U" at the end of the format, p has been
    // moved past the zero byte and must not be read.
    for (const char *p = format; rc == 0 && *p; ++p) {
        if (*p != '$') {
            if (!text.put(*p)) rc = SR_ILLEGAL_SELECTION_STRING;
            continue;
        }
        // toupper needs the value of an unsigned char; a negative char would be undefined
        // behavior.
        char a = static_cast<char>(std::toupper(static_cast<unsigned char>(p[1])));
        // The second letter is read only when there is a first one, so a '$' at the very end does
        // not read past the zero byte. Such a '$' falls to the default case and is an error, and
        // so is "$$".
        char b = a ? static_cast<char>(std::toupper(static_cast<unsigned char>(p[2]))) : '\0';
        bool ok = true;
        switch (a) {
            case 'I':
                ok = text.printf("%-d", va_arg(args, int));
                // p still points at the '$' and the loop adds one itself, so one-letter codes add
                // 1 and two-letter codes add 2.
                p += 1;
                break;
            case 'L':
                ok = text.printf("%-lld", va_arg(args, long long));
                p += 1;
                break;
            case 'F':
                // A float argument arrives as a double through the variable arguments, so $F and
                // $D serve both. They differ in form: 1e-7 becomes 0.000000 with $F and 1e-07 with
                // $D.
                ok = text.printf("%-f", va_arg(args, double));
                p += 1;
                break;
            case 'D':
                ok = text.printf("%-g", va_arg(args, double));
                p += 1;
                break;
            case 'U':
                if (b == 'I')
                    ok = text.printf("%-u", va_arg(args, unsigned));
                else if (b == 'L')
                    ok = text.printf("%-llu", va_arg(args, unsigned long long));
                else
                    rc = SR_SE_INVALID_TYPE_VARIABLE;
                p += 2;
                break;
            case 'S': {
                // A null string is written as an empty constant, "". The text a"b is written as
                // "a\"b", which takes six characters of the output.
                const char *s = va_arg(args, const char *);
                if (!s) s = "";
                // The expression language's string grammar: \" and \\ stand
                // for themselves, so outside text stays one constant.
                ok = text.put('"');
                for (; ok && *s; ++s) {
                    if (*s == '"' || *s == '\\') ok = text.put('\\');
                    if (ok) ok = text.put(*s);
                }
                if (ok) ok = text.put('"');
                p += 1;
                break;
            }
            case 'B': {
                // Written as one quoted hex constant with two digits for each byte: the bytes 10
                // and 255 give "0x0aff". A null pointer gives "0x" with no digits.
                const pv_binary_t *bin = va_arg(args, const pv_binary_t *);
                ok = text.put("\"0x");
                uint32_t n = bin ? bin->length : 0;
                for (uint32_t i = 0; ok && i < n; ++i) ok = text.printf("%.2x", bin->data[i]);
                if (ok) ok = text.put('"');
                p += 1;
                break;
            }
            case 'R': {
                // R is accepted only when H follows. The break leaves p where it is, which does no
                // harm because rc now ends the loop.
                if (b != 'H') {
                    rc = SR_SE_INVALID_TYPE_VARIABLE;
                    break;
                }
                const pv_resource_handle_t *h = va_arg(args, const pv_resource_handle_t *);
                // The handle is read as 20 raw bytes, two 16-bit words and then four 32-bit words,
                // in the byte order of the machine. Copying through memcpy makes no demand on
                // alignment, and a null handle prints as zeros.
                uint8_t bytes[20] = {};
                if (h) std::memcpy(bytes, h, sizeof bytes);
                uint16_t w0, w1;
                uint32_t w[4];
                std::memcpy(&w0, bytes, 2);
                std::memcpy(&w1, bytes + 2, 2);
                std::memcpy(w, bytes + 4, 16);
                ok = text.printf("\"0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x\"", w0, w1, w[0],
                                 w[1], w[2], w[3]);
                p += 2;
                break;
            }
            default:
                rc = SR_SE_INVALID_TYPE_VARIABLE;
                break;
        }
        // ok is false when the piece did not fit into the output; this turns that into an error
        // code and ends the loop.
        if (!ok && rc == 0) rc = SR_ILLEGAL_SELECTION_STRING;
    }
    va_end(args);
    return rc;
}

// ---- SRLocalTable

namespace {

// The lock is given a copy of the path and not the caller's pointer. A null path stays null and
// makes a lock without a file.
SRRWLock *newLock(const char *path) {
    char *copy = nullptr;
    if (path) {
        copy = strdup(path);
        if (!copy) throw SRException(SR_CANNOT_MALLOC);
    }
    return new SRRWLock(copy);
}

}  // namespace

SRLocalTable::SRLocalTable(const SRString &name, SRTree *tree, SRTableDat *data,
                           const char *lockFilePath)
    : SRTable(name, tree, newLock(lockFilePath)),
      itsData(data),
      hasLockFile(lockFilePath != nullptr) {
    // D/Data/B.lock: the tree's directory is D.
    const char *at = lockFilePath ? std::strrchr(lockFilePath, '/') : nullptr;
    // For "/r/Data/B.lock" the last slash is at index 7 and "/Data" starts at index 2, so the
    // directory is "/r". The length test keeps the comparison from starting before the path. A
    // path of another form leaves the directory empty, which turns off the recovery steps in
    // lockRead() and lockWrite().
    if (at && at - lockFilePath >= 5 && std::strncmp(at - 5, "/Data", 5) == 0)
        itsTreeDirectory =
            std::string(lockFilePath, static_cast<size_t>(at - 5 - lockFilePath)).c_str();
}

// The table owns its data. The lock is deleted afterwards, by the base class.
SRLocalTable::~SRLocalTable() { delete itsData; }

// A commit that died half switched is finished before this table's lock is
// held (recovery takes the lock of every table it switches), so that no
// read sees some tables of the commit new and others old.
int SRLocalTable::finishDeadCommits() {
    if (!itsTreeDirectory.length()) return 0;
    return SRTransaction::RecoverDirectory(itsTreeDirectory);
}

// Finishes dead commits, takes the lock, then brings the maps up to date; a table without a lock
// file skips the last step. A nonzero result means that the lock is not held.
int SRLocalTable::lockRead() {
    if (int recovered = finishDeadCommits()) return recovered;
    int rc = SRTable::lockRead();
    if (rc != 0 || !hasLockFile) return rc;
    try {
        // Several readers can hold the read lock at once and share itsData, so the mutex lets them
        // refresh the maps one at a time.
        std::lock_guard<std::mutex> turn(itsMapsMutex);
        rc = itsData->obtainCurrentMaps();
    } catch (const SRException &e) {
        rc = e.code;
    }
    // The caller will not unlock after a failure, so the lock is given back here.
    if (rc != 0) SRTable::unlockRead();
    return rc;
}

// A nonzero flag says that the holder will release the lock through unlockRead(), which then has
// to release a write lock.
int SRLocalTable::lockWrite(unsigned char flag) {
    // A transaction that died half switched is finished before a write
    // builds on either copy; until it can be, nothing is written. One that
    // died while this lock was awaited is finished with the lock let go.
    for (;;) {
        if (int recovered = finishDeadCommits()) return recovered;
        int rc = SRTable::lockWrite(0);
        if (rc != 0) return rc;
        // A commit may have died between the recovery above and the moment the lock was granted.
        // The record is therefore looked for again under the lock, and if there is one, the loop
        // starts over.
        if (!itsTreeDirectory.length() || !SRTransaction::HasRecord(itsTreeDirectory)) break;
        SRTable::unlockWrite();
    }
    // Set only once the lock is held, because until then another holder may depend on the value.
    writeHeldForRead = flag;
    return 0;
}

int SRLocalTable::unlockRead() {
    if (writeHeldForRead) return unlockWrite();
    return SRTable::unlockRead();
}

int SRLocalTable::unlockWrite() {
    // Cleared while the lock is still held; after the release the next writer may already have
    // stored its own flag.
    writeHeldForRead = 0;
    return SRTable::unlockWrite();
}

int SRLocalTable::checkpoint() {
    int rc = itsData->checkpoint(1, 0);
    // The snapshot is kept only after a successful checkpoint.
    if (rc == 0) itsData->keepSnapshot();
    return rc;
}

int SRLocalTable::synchronize() {
    itsData->dropSnapshot();
    return itsData->synchronize();
}

int SRLocalTable::recover() { return itsData->rollback(); }

void SRLocalTable::markDeleted() {
    SRResource::markDeleted();
    if (itsData) itsData->markDeleted();
}

// Undoes both halves of markDeleted(): clears the flag that the lock methods test, then tells the
// data.
void SRLocalTable::unmarkDeleted() {
    deleted = 0;
    if (itsData) itsData->unmarkDeleted();
}

int SRLocalTable::dump() {
    ReadOperation guard(this);
    if (!itsData) return SR_NO_TABLE;
    return itsData->dump(std::cout);
}

// The buffer comes from new[] and belongs to the caller. No lock is taken here, so the caller must
// keep the table from changing between measuring and writing, or the size would no longer fit.
char *SRLocalTable::flatten() {
    if (!itsData) return nullptr;
    char *buffer = new char[SRTableDat::Sizeof(itsData)];
    SRTableDat::Flatten(itsData, buffer);
    return buffer;
}

// Replaces the table's data with what the buffer holds. With deleteBuffer set, the buffer must
// come from new[], as flatten() makes it. An SRException becomes a code, so the buffer is deleted
// after a failed attempt as well.
int SRLocalTable::unflatten(char *buffer, char *newName, uint8_t deleteBuffer) {
    if (!itsData || !buffer) return SR_NO_TABLE;
    int rc = 0;
    try {
        if (!SRTableDat::Unflatten(itsData, buffer, newName)) rc = SR_FILE_WRITE_ERROR;
    } catch (const SRException &e) {
        rc = e.code;
    }
    if (deleteBuffer) delete[] buffer;
    return rc;
}

// The Implementation methods take no lock. They rely on being run inside readOperation(),
// writeOperation(), mergeTable() or a queued request. The types the caller gave are not passed on
// to the data.
int SRLocalTable::addRowImplementation(char **names, pv_value_t **values, unsigned count,
                                       pv_data_type_t *) {
    return itsData->addRow(names, values, count, 0, 0);
}

int SRLocalTable::setColumnDefaultValueImplementation(const SRString &name, pv_value_t &value,
                                                      pv_data_type_t) {
    return itsData->setColumnDefaultValue(name, value);
}

int SRLocalTable::changeColumnNameImplementation(const SRString &oldName, const SRString &newName) {
    return itsData->changeColumnName(oldName, newName);
}

int SRLocalTable::addColumnsImplementation(sr_column_struct_t *columns, unsigned count) {
    // The last argument marks a user's request. It makes the data insist on a primary key and
    // refuse system columns and the reserved counter name.
    return itsData->addColumns(columns, count, 1);
}

int SRLocalTable::deleteColumnsImplementation(char **names, unsigned count) {
    return itsData->deleteColumns(names, count);
}

int SRLocalTable::getTableMetadataImplementation(int all, sr_table_metadata_t **out) {
    return itsData->getTableMetadata(all, out);
}

int SRLocalTable::getFieldByKeyImplementation(pv_value_t &key, const SRString &name,
                                              pv_value_t *out, pv_data_type_t) {
    return itsData->getFieldByKey(key, name, out);
}

int SRLocalTable::getFieldsByKeyImplementation(pv_value_t &key, char **names, unsigned count,
                                               pv_value_t **outs, pv_data_type_t) {
    return itsData->getFieldsByKey(key, names, count, outs);
}

int SRLocalTable::getFieldByIndexImplementation(int row, const SRString &name, pv_value_t *out) {
    return itsData->getFieldByIndex(row, name, out);
}

int SRLocalTable::getFieldsByIndexImplementation(int row, char **names, unsigned count,
                                                 pv_value_t **outs) {
    return itsData->getFieldsByIndex(row, names, count, outs);
}

int SRLocalTable::setFieldByKeyImplementation(pv_value_t &key, const SRString &name,
                                              pv_value_t *value, pv_data_type_t, pv_data_type_t) {
    return itsData->setFieldByKey(key, name, value, 0, 0);
}

int SRLocalTable::setFieldsByKeyImplementation(pv_value_t &key, char **names, unsigned count,
                                               pv_value_t **values, pv_data_type_t,
                                               pv_data_type_t *) {
    return itsData->setFieldsByKey(key, names, count, values);
}

int SRLocalTable::setFieldByIndexImplementation(int row, const SRString &name, pv_value_t *value,
                                                pv_data_type_t) {
    return itsData->setFieldByIndex(row, name, value, 0, 0);
}

int SRLocalTable::setFieldsByIndexImplementation(int row, char **names, unsigned count,
                                                 pv_value_t **values, pv_data_type_t *) {
    return itsData->setFieldsByIndex(row, names, count, values);
}

SRReference<SRTable> SRLocalTable::selectImplementation(char **names, unsigned count,
                                                        const char *selection) {
    SRTableDat *result = nullptr;
    int rc = itsData->select(names, count, result, selection);
    if (rc != 0) {
        // A failed select may already have set result; deleting a null pointer is harmless.
        delete result;
        throw SRException(rc);
    }
    // Building the table can throw, for instance while its name or lock is made. Until it exists,
    // owned deletes the data; release() then leaves the data to the table, whose destructor
    // deletes it.
    std::unique_ptr<SRTableDat> owned(result);
    SRTable *t = new SRUnnamedTable(itsTree, owned.get());
    owned.release();
    return SRReference<SRTable>(t);
}

int SRLocalTable::deleteRowsImplementation(const char *selection) {
    return itsData->deleteRows(selection);
}

int SRLocalTable::mergeTableImplementation(SRTableDat *target) {
    return itsData->mergeTable(target);
}

// ---- SRUnnamedTable

uint64_t SRUnnamedTable::CurrentName = 0;
SRLock SRUnnamedTable::CurrentNameLock;

// With no lock file path, the table has no tree directory either, so its locks skip recovery and
// the refresh of the maps.
SRUnnamedTable::SRUnnamedTable(SRTree *tree, SRTableDat *data)
    : SRLocalTable(GetCurrentName(), tree, data, nullptr) {}

SRUnnamedTable::~SRUnnamedTable() = default;

SRString SRUnnamedTable::GetCurrentName() {
    CurrentNameLock.lock();
    // The new number is copied under the lock; reading CurrentName after the unlock could return
    // another thread's number.
    uint64_t n = ++CurrentName;
    CurrentNameLock.unlock();
    return SRString(static_cast<unsigned long long>(n));
}

// ---- Transactional forms

int SRTable::queue(SRReference<SRTransaction> &tx, uint16_t code, std::function<int()> operation,
                   SRTable *other) {
    // A transaction commits the tables of its own tree only: those of
    // another tree, a mounted one included, could not commit with them.
    if (itsTree != tx->tree() || (other && other->tree() != tx->tree()))
        return SR_ILLEGAL_OPERATION;
    if (int rc = tx->lock()) return rc;
    int rc = tx->queueRequest(new SRTransaction::Call(this, code, std::move(operation), other));
    tx->unlock();
    return rc;
}

// Only the pointers are captured. The names, values and types they lead to must stay valid and
// unchanged until the operation runs. The same holds for the arrays and values given to the other
// transactional forms.
int SRTable::addRow(SRReference<SRTransaction> tx, char **names, pv_value_t **values,
                    unsigned count, pv_data_type_t *types) {
    return queue(tx, SR_REQUEST_ADD_ROW,
                 [=, this] { return addRowImplementation(names, values, count, types); });
}

int SRTable::setColumnDefaultValue(SRReference<SRTransaction> tx, const SRString &name,
                                   pv_value_t &value, pv_data_type_t type) {
    // The implementation takes a non-const reference, and a captured copy would be const inside
    // the lambda, so the address is captured. The value is thus read when the operation runs,
    // while the name is copied now.
    pv_value_t *v = &value;
    return queue(tx, SR_REQUEST_SET_COLUMN_DEFAULT_VALUE, [=, this, name = SRString(name)] {
        return setColumnDefaultValueImplementation(name, *v, type);
    });
}

int SRTable::changeColumnName(SRReference<SRTransaction> tx, const SRString &oldName,
                              const SRString &newName) {
    return queue(tx, SR_REQUEST_CHANGE_COLUMN_NAME,
                 [this, o = SRString(oldName), n = SRString(newName)] {
                     return changeColumnNameImplementation(o, n);
                 });
}

int SRTable::addColumns(SRReference<SRTransaction> tx, sr_column_struct_t *columns,
                        unsigned count) {
    return queue(tx, SR_REQUEST_ADD_COLUMNS,
                 [=, this] { return addColumnsImplementation(columns, count); });
}

int SRTable::deleteColumns(SRReference<SRTransaction> tx, char **names, unsigned count) {
    return queue(tx, SR_REQUEST_DELETE_COLUMNS,
                 [=, this] { return deleteColumnsImplementation(names, count); });
}

int SRTable::setFieldByKey(SRReference<SRTransaction> tx, pv_value_t &key, const SRString &name,
                           pv_value_t *value, pv_data_type_t keyType, pv_data_type_t valueType) {
    pv_value_t *k = &key;
    return queue(tx, SR_REQUEST_SET_FIELD_BY_KEY, [=, this, name = SRString(name)] {
        return setFieldByKeyImplementation(*k, name, value, keyType, valueType);
    });
}

int SRTable::setFieldsByKey(SRReference<SRTransaction> tx, pv_value_t &key, char **names,
                            unsigned count, pv_value_t **values, pv_data_type_t keyType,
                            pv_data_type_t *types) {
    pv_value_t *k = &key;
    return queue(tx, SR_REQUEST_SET_FIELDS_BY_KEY, [=, this] {
        return setFieldsByKeyImplementation(*k, names, count, values, keyType, types);
    });
}

int SRTable::setFieldByIndex(SRReference<SRTransaction> tx, int row, const SRString &name,
                             pv_value_t *value, pv_data_type_t type) {
    return queue(tx, SR_REQUEST_SET_FIELD_BY_INDEX, [=, this, name = SRString(name)] {
        return setFieldByIndexImplementation(row, name, value, type);
    });
}

int SRTable::setFieldsByIndex(SRReference<SRTransaction> tx, int row, char **names, unsigned count,
                              pv_value_t **values, pv_data_type_t *types) {
    return queue(tx, SR_REQUEST_SET_FIELDS_BY_INDEX, [=, this] {
        return setFieldsByIndexImplementation(row, names, count, values, types);
    });
}

int SRTable::deleteRows(SRReference<SRTransaction> tx, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int rc = deleteRowsVaList(tx, format, args);
    va_end(args);
    return rc;
}

int SRTable::deleteRowsVaList(SRReference<SRTransaction> tx, const char *format, va_list args) {
    if (!format)
        return queue(tx, SR_REQUEST_DELETE_ROWS,
                     [this] { return deleteRowsImplementation(nullptr); });
    // The arguments are gone by the commit: expand them now.
    std::unique_ptr<char[]> text(new char[kSelectionBytes]);
    if (int rc = SelectPrintF(text.get(), kSelectionBytes, format, args)) return rc;
    // text is freed when this method returns, so the request carries the selection in a string of
    // its own.
    return queue(tx, SR_REQUEST_DELETE_ROWS, [this, selection = SRString(text.get())] {
        return deleteRowsImplementation(selection);
    });
}

int SRTable::mergeTable(SRReference<SRTransaction> tx, SRReference<SRTable> target) {
    SRTable *other = target.get();
    return queue(
        tx, SR_REQUEST_MERGE_TABLE,
        [this, target] {
            SRLocalTable *t = dynamic_cast<SRLocalTable *>(target.get());
            return t ? mergeTableImplementation(t->tableData()) : int{SR_NO_TABLE};
        },
        other);
}
