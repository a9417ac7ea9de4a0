// The topology table of a tree: entries, the prefix iterator, listings,
// deletion of subtrees and renaming.
#include <pv/SRTableFormat.h>
#include <pv/SRTopologyTable.h>
#include <pv/SRTree.h>

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace sr_format;

namespace {

// Keeps a tree's directory of entries as rows of a table keyed by path, and answers questions
// about the hierarchy by scanning neighbouring rows. Iterator finds the row of a path by key and
// then steps on while the paths still begin with it, so lookup, deletion and listing rely on paths
// with a common prefix being stored next to each other. Rows are decoded in place at fixed column
// positions, which is why an existing table's layout is checked when it is opened. Entry is the
// detached copy of a row that owns its strings; renaming reads one, changes its path and adds it
// as a new row.
enum Column : uint32_t { kPath = 1, kType = 2, kAcls = 3, kPersistentPath = 4, kId = 5 };
// One more than the five named columns, which take positions 1 to 5; the row offset must count
// position 0 as well.
constexpr uint32_t kColumns = 6;
constexpr unsigned kLinearLimit = 8;

// The copy comes from strdup, so it must be released with free. Null becomes an empty string, so
// an Entry built or set from null still holds a valid string.
char *copyOf(const char *s) {
    char *c = strdup(s ? s : "");
    if (!c) throw SRException(SR_CANNOT_MALLOC);
    return c;
}

SRTableDat::FieldRecord field(SRTableDat *t, uint32_t row, uint32_t column) {
    uint64_t start = static_cast<uint64_t>(row) * kColumns * kSlotBytes;
    // The product is formed in 64 bits so that a large row number is caught here instead of
    // wrapping to the offset of some other row.
    if (start > 0xFFFFFFFFu) throw SRException(SR_INCONSISTENT_FILE_COPIES);
    return SRTableDat::RowRecord(t, static_cast<uint32_t>(start)).value(column);
}

const char *text(SRTableDat *t, uint32_t row, uint32_t column) {
    SRTableDat::FieldRecord f = field(t, row, column);
    const char *s = static_cast<const char *>(f.value());
    // The stored length bounds the string; a missing NUL is damage.
    uint32_t n = f.totalLength();
    if (n == 0 || std::memchr(s, 0, n) == nullptr) throw SRException(SR_INCONSISTENT_FILE_COPIES);
    return s;
}

uint32_t word(SRTableDat *t, uint32_t row, uint32_t column) {
    uint32_t v;
    std::memcpy(&v, field(t, row, column).value(), 4);
    return v;
}

// The value is fetched into a temporary that may own memory, so the handle is copied out before
// FreeField releases it. A null handle is reported as all zero bytes.
void handle(SRTableDat *t, uint32_t row, pv_resource_handle_t &out) {
    pv_value_t v{};
    field(t, row, kId).field(v, nullptr);
    if (v.ptr_rsrc_handle)
        std::memcpy(&out, v.ptr_rsrc_handle, sizeof out);
    else
        std::memset(&out, 0, sizeof out);
    SRTableDat::FreeField(PV_RSRC_HANDLE_PTR, v);
}

// This is a plain character prefix, not a path test: "/ab" begins with "/a". An empty prefix
// matches every string.
bool beginsWith(const char *s, const SRString &prefix) {
    return std::strncmp(s, prefix, prefix.length()) == 0;
}

// The trailing slash is what separates descendants from mere namesakes: "/a" gives "/a/", which
// "/a/c" matches and "/ab" does not. The root already ends in a slash and stays "/".
SRString childPrefix(const char *path) {
    SRString p(path);
    if (p != "/") p += "/";
    return p;
}

}  // namespace

// ---- Entry

SRTopologyTable::Entry::Entry()
    : path(copyOf("")), type(SR_TABLE), acls(0), persistentPath(copyOf("")), id{}, mask(0) {}

SRTopologyTable::Entry::Entry(const char *p, sr_entry_t t, unsigned a, const char *pp)
    : path(copyOf(p)), type(t), acls(a), persistentPath(copyOf(pp)), id{}, mask(0) {}

SRTopologyTable::Entry::Entry(const char *p, sr_entry_t t, unsigned a, const char *pp,
                              pv_resource_handle_t h)
    : Entry(p, t, a, pp) {
    id = h;
}

// A null handle asks for a newly created id, whereas the constructor without a handle leaves the
// id zero.
SRTopologyTable::Entry::Entry(const char *p, sr_entry_t t, unsigned a, const char *pp,
                              const pv_resource_handle_t *h)
    : Entry(p, t, a, pp) {
    if (h)
        id = *h;
    else
        SRTree::CreateResourceHandle(&id);
}

SRTopologyTable::Entry::Entry(const Entry &o)
    : path(copyOf(o.path)),
      type(o.type),
      acls(o.acls),
      persistentPath(copyOf(o.persistentPath)),
      id(o.id),
      mask(o.mask) {}

SRTopologyTable::Entry &SRTopologyTable::Entry::operator=(const Entry &o) {
    if (this == &o) return *this;
    // Both copies are made before the old strings are freed, so a failed allocation leaves the
    // target's strings valid.
    char *p = copyOf(o.path), *pp = copyOf(o.persistentPath);
    std::free(path);
    std::free(persistentPath);
    path = p;
    persistentPath = pp;
    type = o.type;
    acls = o.acls;
    id = o.id;
    mask = o.mask;
    return *this;
}

SRTopologyTable::Entry::~Entry() {
    std::free(path);
    std::free(persistentPath);
}

// Copying before freeing lets p point into the current path. Unlike the other setters, this one
// records nothing in mask.
void SRTopologyTable::Entry::setPath(const char *p) {
    char *c = copyOf(p);
    std::free(path);
    path = c;
}

void SRTopologyTable::Entry::setType(sr_entry_t t) {
    type = t;
    mask |= kType;
}

void SRTopologyTable::Entry::setAcls(unsigned a) {
    acls = a;
    mask |= kAcls;
}

void SRTopologyTable::Entry::setPersistentPath(const char *p) {
    char *c = copyOf(p);
    std::free(persistentPath);
    persistentPath = c;
    mask |= kPersistentPath;
}

void SRTopologyTable::Entry::setId(const pv_resource_handle_t &h) {
    id = h;
    mask |= Entry::kId;
}

// ---- Iterator

SRTopologyTable::Iterator::Iterator(SRTopologyTable *table, const SRString &prefix)
    : itsIndex(0), itsCount(table->getNumberOfRows()), itsPrefix(prefix), itsTable(table) {}

// Succeeds when a row's key is the whole prefix, not merely a path beginning with it. An empty
// argument keeps the prefix given to the constructor, which is how the methods below call it.
bool SRTopologyTable::Iterator::first(const SRString &prefix) {
    if (prefix.length() != 0) itsPrefix = prefix;
    pv_value_t key{};
    key.ptr_char = itsPrefix;
    unsigned at = 0;
    int rc = itsTable->rowIndexForKey(key, at, kLinearLimit);
    itsIndex = at;
    return rc == 0;
}

// Call it after a successful first(), which supplies the starting row. The row count was taken at
// construction, so the table must not gain or lose rows during a scan. Since the prefix has no
// trailing slash, a scan from "/a" also passes "/ab", and callers filter with childPrefix.
bool SRTopologyTable::Iterator::operator++(int) {
    ++itsIndex;
    return itsIndex < itsCount && beginsWith(getPath(), itsPrefix);
}

const char *SRTopologyTable::Iterator::getPath() const { return text(itsTable, itsIndex, kPath); }

const char *SRTopologyTable::Iterator::getPersistentPath() const {
    return text(itsTable, itsIndex, kPersistentPath);
}

uint32_t SRTopologyTable::Iterator::getType() const { return word(itsTable, itsIndex, kType); }

uint32_t SRTopologyTable::Iterator::getAcls() const { return word(itsTable, itsIndex, kAcls); }

void SRTopologyTable::Iterator::getId(pv_resource_handle_t &out) const {
    handle(itsTable, itsIndex, out);
}

void SRTopologyTable::Iterator::getEntry(Entry &out) const {
    out.setPath(getPath());
    out.type = static_cast<sr_entry_t>(getType());
    out.acls = getAcls();
    out.setPersistentPath(getPersistentPath());
    getId(out.id);
}

// The caller owns the returned Entry and must delete it; if reading the row throws, it is deleted
// here.
SRTopologyTable::Entry *SRTopologyTable::Iterator::getEntry() const {
    Entry *e = new Entry();
    try {
        getEntry(*e);
    } catch (...) {
        delete e;
        throw;
    }
    return e;
}

// ---- The table

const char *const SRTopologyTable::ColumnNames[5] = {"path", "type", "acls", "persistentPath",
                                                     "id"};

SRTopologyTable::SRTopologyTable(const SRString &name, cu_iconv_t *storing, cu_iconv_t *reading)
    : SRTableDat(name, storing, reading) {
    checkColumns();
}

SRTopologyTable::SRTopologyTable(const SRString &name, sr_storage_t storage, cu_iconv_t *storing,
                                 cu_iconv_t *reading)
    : SRTableDat(name, storage, name, storing, reading, 0) {
    if (int rc = defineColumns()) {
        // Done before throwing because the base destructor still runs after a failed constructor,
        // while this class's own destructor does not.
        SRTableDat::markDeleted();
        throw SRException(rc);
    }
}

SRTopologyTable::~SRTopologyTable() = default;

void SRTopologyTable::checkColumns() {
    static const pv_data_type_t types[5] = {PV_CHAR_PTR, PV_UINT32, PV_UINT32, PV_CHAR_PTR,
                                            PV_RSRC_HANDLE_PTR};
    TableState st = state();
    // The iterator reads rows at these positions: any other layout is not
    // a topology table.
    bool ok = st.totalColumns() == kColumns && st.keyColumnIsEstablished() &&
              st.keyColumnIndex() == kPath;
    for (uint32_t i = 0; ok && i < 5; ++i) {
        // Record 0 is skipped, so ColumnNames[0] is compared with column 1, matching kPath.
        ColumnRecord c(this, (i + 1) * kColumnRecordBytes);
        ok = std::strcmp(c.name(), ColumnNames[i]) == 0 && c.type() == types[i];
    }
    if (!ok) throw SRException(SR_INCONSISTENT_FILE_COPIES);
}

int SRTopologyTable::checkpoint(uint32_t increment, uint8_t absolute) {
    int rc = SRTableDat::checkpoint(increment, absolute);
    // The snapshot is kept only once the base checkpoint has succeeded.
    if (rc == 0) keepSnapshot();
    return rc;
}

int SRTopologyTable::synchronize() {
    dropSnapshot();
    return SRTableDat::synchronize();
}

int SRTopologyTable::recover() { return rollback(); }

int SRTopologyTable::defineColumns() {
    static pv_resource_handle_t zero{};
    sr_column_struct_t c[5] = {};
    const pv_data_type_t types[5] = {PV_CHAR_PTR, PV_UINT32, PV_UINT32, PV_CHAR_PTR,
                                     PV_RSRC_HANDLE_PTR};
    for (int i = 0; i < 5; ++i) {
        c[i].name = const_cast<char *>(ColumnNames[i]);
        c[i].type = types[i];
        c[i].qualifier = i == 0 ? SR_PRIMARY_KEY : SR_STANDARD;
    }
    c[0].default_value.ptr_char = const_cast<char *>("");
    c[1].default_value.val_uint32 = SR_TABLE;
    c[3].default_value.ptr_char = const_cast<char *>("");
    c[4].default_value.ptr_rsrc_handle = &zero;
    // One commit, so a crash leaves the table without columns or with all.
    if (int rc = SRTableDat::checkpoint(1, 0)) return rc;
    int rc = addColumns(c, 5, 1);
    int src = SRTableDat::synchronize();
    // An error from addColumns takes precedence over one from synchronize, which is called in both
    // cases.
    return rc != 0 ? rc : src;
}

// The slots follow the order of ColumnNames and borrow the entry's strings for the duration of the
// call. Success clears the entry's mask even though the parameter is const; failure leaves it as
// it was.
int SRTopologyTable::addEntry(const Entry &e) {
    pv_value_t slots[5] = {};
    pv_value_t *values[5];
    for (int i = 0; i < 5; ++i) values[i] = &slots[i];
    pv_resource_handle_t id = e.id;
    slots[0].ptr_char = e.path;
    slots[1].val_uint32 = static_cast<uint32_t>(e.type);
    slots[2].val_uint32 = e.acls;
    slots[3].ptr_char = e.persistentPath;
    slots[4].ptr_rsrc_handle = &id;
    int rc = addRow(values, 0, 0);
    if (rc == 0) const_cast<Entry &>(e).mask = 0;
    return rc;
}

// Needs an exact path match; when there is none, entry is left untouched.
bool SRTopologyTable::locateEntry(const char *path, Entry &entry) {
    Iterator it(this, SRString(path));
    if (!it.first(SRString(""))) return false;
    it.getEntry(entry);
    return true;
}

// Row numbers are gathered first and deleted in one call, so the scan never runs over a changing
// table. With rows "/a", "/a-b", "/a/c" and "/a/c/d", a recursive delete of "/a" collects the
// first, third and fourth and passes over "/a-b". For the root it removes the descendants and
// keeps "/" itself. skipChildCheck matters only when recursive is 0.
int SRTopologyTable::deleteEntry(const char *path, unsigned recursive, unsigned char skipChildCheck,
                                 unsigned char directoryOnly) {
    Iterator it(this, SRString(path));
    if (!it.first(SRString(""))) return directoryOnly ? SR_NO_DIRECTORY : SR_NO_ENTRY;
    if (directoryOnly && it.getType() != SR_DIRECTORY) return SR_NO_DIRECTORY;
    std::vector<unsigned> rows;
    rows.reserve(getNumberOfRows());
    bool root = std::strcmp(path, "/") == 0;
    // The root row is never deleted.
    if (!root) rows.push_back(it.index());
    SRString children = childPrefix(path);
    if (recursive) {
        while (it++)
            if (beginsWith(it.getPath(), children)) rows.push_back(it.index());
    } else if (!skipChildCheck) {
        while (it++)
            if (beginsWith(it.getPath(), children)) return SR_DIRECTORY_NOT_EMPTY;
    }
    if (rows.empty()) return 0;
    return DeleteRows(this, rows.data(), static_cast<unsigned>(rows.size()));
}

// Removes just the row with this path, without looking for children; any lookup failure is
// reported as SR_KEY_NOT_FOUND.
int SRTopologyTable::deleteEntry(const Entry &entry) {
    pv_value_t key{};
    key.ptr_char = entry.path;
    unsigned at = 0;
    if (rowIndexForKey(key, at, kLinearLimit) != 0) return SR_KEY_NOT_FOUND;
    return DeleteRows(this, &at, 1);
}

// The new row is added before the old one goes, so a failed add leaves the old entry in place. The
// id and persistent path carry over. Deleting the old path includes the child check, so a
// directory with children is not renamed: the new row is taken out again and
// SR_DIRECTORY_NOT_EMPTY returned. Renaming "/a" to "/a/b" ends the same way, because the new row
// is itself a child of "/a".
int SRTopologyTable::renameEntry(const char *oldPath, const char *newPath) {
    Entry e;
    if (!locateEntry(oldPath, e)) return SR_NO_ENTRY;
    e.setPath(newPath);
    if (int rc = addEntry(e)) return rc;
    int rc = deleteEntry(oldPath, 0, 0, 0);
    if (rc != 0) deleteEntry(newPath, 0, 0, 0);
    return rc;
}

// With children "/a/", "/a/b" qualifies and "/a/b/c" does not because of its further slash. The
// path "/" would pass for children "/", so scans must start after the directory's own row.
bool SRTopologyTable::IsDirectChild(const char *path, const SRString &children) {
    return beginsWith(path, children) && std::strchr(path + children.length(), '/') == nullptr;
}

// Works in two passes, one to size the array and one to fill it. On success the caller owns the
// array and its names; an empty directory gives length 0 and a null list. On an error return, out
// is not written.
int SRTopologyTable::listDirectory(const char *path, sr_directory_list_t *out, sr_storage_t storage,
                                   unsigned recursive) {
    Iterator it(this, SRString(path));
    if (!it.first(SRString("")) || it.getType() != SR_DIRECTORY) return SR_NO_DIRECTORY;
    SRString children = childPrefix(path);
    unsigned n = 0;
    while (it++) {
        const char *p = it.getPath();
        if (!beginsWith(p, children)) continue;
        if (recursive)
            n += it.getType() == SR_DIRECTORY ? 2 : 1;
        else if (IsDirectChild(p, children))
            n += 1;
    }
    sr_entry_metadata_t *list = nullptr;
    if (n != 0) {
        list = static_cast<sr_entry_metadata_t *>(std::calloc(n, sizeof *list));
        if (!list) return SR_CANNOT_MALLOC;
    }
    unsigned count = 0;
    try {
        listDirectoryResults(path, list, count, storage, recursive);
    } catch (...) {
        // count is shared by reference with the filling pass, so it tells exactly how many names
        // were allocated before the exception.
        for (unsigned i = 0; i < count; ++i) std::free(list[i].name);
        std::free(list);
        throw;
    }
    out->length = static_cast<pv_int32_t>(count);
    out->list = list;
    return 0;
}

// Appends the direct children first, then for each child directory a container item followed by
// its own listing. For directory "/a", table "/b" and table "/a/t", a recursive listing of "/"
// gives "/a", "/b", "/a" as container, "/a/t". Names are full paths.
int SRTopologyTable::listDirectoryResults(const char *path, sr_entry_metadata_t *list,
                                          unsigned &count, sr_storage_t storage,
                                          unsigned recursive) {
    unsigned start = count;
    Iterator it(this, SRString(path));
    if (!it.first(SRString(""))) return SR_NO_DIRECTORY;
    SRString children = childPrefix(path);
    auto append = [&](const char *name, sr_entry_t type) {
        // The name is copied before count rises, so a failed copy leaves no half-filled item
        // within the counted range.
        list[count].name = copyOf(name);
        list[count].type = type;
        list[count].storage = storage;
        ++count;
    };
    while (it++) {
        const char *p = it.getPath();
        if (IsDirectChild(p, children)) append(p, static_cast<sr_entry_t>(it.getType()));
    }
    if (!recursive) return 0;
    // The end is fixed before anything more is appended; otherwise the loop would also visit
    // directories that the nested calls have already expanded.
    unsigned end = count;
    for (unsigned i = start; i < end; ++i) {
        if (list[i].type != SR_DIRECTORY) continue;
        append(list[i].name, SR_DIRECTORY_CONTAINER);
        listDirectoryResults(list[i].name, list, count, storage, recursive);
    }
    return 0;
}

// Reads the first 20 bytes of the handle as five 32-bit words in the machine's byte order and
// joins them with dots. A null handle gives an empty name.
SRString SRTopologyTable::PersistentNameFromResourceId(const pv_resource_handle_t *h) {
    if (!h) return SRString("");
    uint32_t w[5];
    std::memcpy(w, h, sizeof w);
    SRString name(w[0]);
    for (int i = 1; i < 5; ++i) {
        name += ".";
        name += SRString(w[i]);
    }
    return name;
}

// Indexes 0, 3 and 4 are the path, persistentPath and id in ColumnNames order; the other two hold
// plain numbers. The pointers must come from malloc, so slots that borrow an Entry's strings, as
// in addEntry, must not be passed. They are not cleared, so call it once per set of values.
void SRTopologyTable::FreeVariableLengthFieldValues(pv_value_t *values) {
    std::free(values[0].ptr_char);
    std::free(values[3].ptr_char);
    std::free(values[4].ptr_rsrc_handle);
}
