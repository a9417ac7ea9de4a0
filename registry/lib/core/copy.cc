// Copying and moving tables and subtrees, within a tree and between trees.
// Every copied table is a new table of the target tree that receives the
// source's contents as one image; a move is a copy, then the deletion of
// the source once everything was copied.
#include <pv/SRNestedTree.h>
#include <pv/SRRegistry.h>
#include <pv/SRTree.h>

#include <cstring>
#include <vector>

namespace {

// The placeholder a copy is made into; the image replaces it whole.
sr_column_struct_t placeholderColumn() {
    sr_column_struct_t c{};
    c.name = const_cast<char *>("bogus");
    c.type = PV_CHAR_PTR;
    c.qualifier = SR_PRIMARY_KEY;
    c.default_value.ptr_char = const_cast<char *>("bogus");
    return c;
}

bool isNamed(SRTable &t) { return t.name()[0] == '/'; }

bool isBelow(const SRString &path, const SRString &root) {
    if (root == "/") return true;
    unsigned n = root.length();
    return std::strncmp(path, root, n) == 0 && path[n] == '/';
}

SRString lastComponent(const SRString &path) {
    const char *slash = std::strrchr(path, '/');
    return SRString(slash ? slash + 1 : static_cast<const char *>(path));
}

SRString childOf(const SRString &directory, const SRString &name) {
    return directory == "/" ? SRString("/") + name : directory + "/" + name;
}

// Runs f under the guards of a copy: a write guard on target, then on
// source a write guard for a move or a read guard for a copy; a null tree
// is one whose guard the caller holds already (held names a target held
// so). Both write guards share the result. A failure to take a guard
// throws; f's failures and those of ending the guards are returned.
//
// A move between two trees commits the target before the source, so that
// a crash between the two leaves the table in both trees, never in none:
// the target's change is made lasting while the source's is still open,
// and the target's guard then ends an empty change.
template <class F>
int guardedCopy(SRResource *target, SRResource *source, bool move, F &&f,
                SRResource *held = nullptr) {
    int rc = 0;
    bool taken = false;
    SRResource *first = target ? target : held;
    auto call = [&] {
        taken = true;
        try {
            rc = f();
            if (rc == 0 && move && source && first) {
                rc = first->synchronize();
                if (rc == 0) rc = first->checkpoint();
            }
        } catch (const SRException &e) {
            rc = e.code;
        }
    };
    auto withSource = [&] {
        if (!source) {
            call();
        } else if (move) {
            SRResource::WriteOperationRC guard(source, rc);
            call();
        } else {
            SRResource::ReadOperation guard(source);
            call();
        }
    };
    try {
        if (!target) {
            withSource();
        } else {
            SRResource::WriteOperationRC guard(target, rc);
            withSource();
        }
    } catch (const SRException &e) {
        if (!taken) throw;
        rc = e.code;
    }
    return rc;
}

}  // namespace

// ---- The tree base's entry points

int SRTree::copyResources(const SRString &, const SRString &, unsigned char, unsigned char) {
    return SR_ILLEGAL_OPERATION;
}

int SRTree::copyResources(SRReference<SRTree> source, const SRString &from, const SRString &to,
                          unsigned char move, unsigned char overwrite) {
    SRString a = absolutePath(from), b = absolutePath(to);
    SRTree *q = source.get();
    if (q == this && a == b) return SR_ENTRY_EXISTS;
    return guardedCopy(this, q == this ? nullptr : q, move,
                       [&] { return copyResourcesImplementation(source, a, b, move, overwrite); });
}

int SRTree::copyTable(SRReference<SRTable> table, const SRString &to, unsigned char move,
                      unsigned char overwrite) {
    SRString b = absolutePath(to);
    SRTree *q = table->tree();
    return guardedCopy(this, q == this ? nullptr : q, move,
                       [&] { return copyTableImplementation(table, b, move, overwrite); });
}

// ---- Local trees

int SRLocalTree::TargetPath(const SRString &s, const SRString &t, const SRString &e,
                            SRString &result) {
    unsigned n = s.length();
    if (std::strncmp(e, s, n) != 0) return SR_ILLEGAL_OPERATION;
    if (s == "/") {
        result = t == "/" ? e : t + e;
        return 0;
    }
    SRString rest(static_cast<const char *>(e) + n);
    result = t == "/" ? rest : t + rest;
    return 0;
}

int SRLocalTree::copyTableContents(SRReference<SRTable> source, SRReference<SRTable> target) {
    if (int rc = source->lockRead()) return rc;
    if (int rc = target->lockWrite(0)) {
        source->unlockRead();
        return rc;
    }
    int rc = 0;
    try {
        char *image = source->flatten();
        if (!image) {
            rc = SR_NO_TABLE;
        } else {
            rc = target->unflatten(image, target->name(), 1);
            // An image half written is undone, back to the placeholder.
            if (rc != 0) target->recover();
        }
    } catch (const SRException &e) {
        rc = e.code;
    }
    target->unlockWrite();
    source->unlockRead();
    return rc;
}

int SRLocalTree::copyIntoNewTable(const SRString &path, SRReference<SRTable> source) {
    sr_column_struct_t bogus = placeholderColumn();
    SRReference<SRTable> made = commonCreateTable(path, &bogus, 1);
    return copyTableContents(source, made);
}

int SRLocalTree::copyTableImplementation(SRReference<SRTable> source, const SRString &to,
                                         unsigned char move, unsigned char overwrite) {
    if (source->tree() == this && source->name() == to) return SR_TABLE_EXISTS;
    int rc = 0;
    try {
        SRTopologyTable::Entry e;
        if (!itsTopology->locateEntry(to, e)) {
            SRPath p(to);
            p.parse();
            SRTopologyTable::Entry parent;
            if (!itsTopology->locateEntry(p.parentDirectory(), parent)) return SR_NO_DIRECTORY;
            if (parent.type != SR_DIRECTORY) return SR_ILLEGAL_OPERATION;
            rc = copyIntoNewTable(to, source);
        } else if (e.type == SR_TABLE) {
            if (!overwrite) return SR_TABLE_EXISTS;
            rc = copyTableContents(source, tableReference(to, 0));
        } else {
            return SR_ENTRY_EXISTS;
        }
    } catch (const SRException &e) {
        return e.code;
    }
    if (rc != 0 || !move) return rc;
    if (!isNamed(*source)) {
        source->markDeleted();
        return 0;
    }
    return source->tree()->deleteTableImplementation(source->name());
}

int SRLocalTree::copyResourcesImplementation(SRReference<SRTree> q, const SRString &s,
                                             const SRString &t, unsigned char move,
                                             unsigned char overwrite) {
    Iterator it = q->iterator(s);
    if (!it.first(SRString(""))) return SR_NO_ENTRY;
    sr_entry_t kind = static_cast<sr_entry_t>(it.getType());
    bool sameTree = q.get() == this;
    // Copies a source table into an existing table of this tree.
    auto intoExisting = [&](const SRString &target) -> int {
        if (sameTree && target == s) return SR_ENTRY_EXISTS;
        int rc = copyTableContents(q->tableReference(s, 0), tableReference(target, 0));
        if (rc != 0 || !move) return rc;
        return q->deleteTableImplementation(s);
    };
    try {
        SRTopologyTable::Entry e;
        SRString root;
        if (!itsTopology->locateEntry(t, e)) {
            SRPath p(t);
            p.parse();
            SRTopologyTable::Entry parent;
            if (!itsTopology->locateEntry(p.parentDirectory(), parent)) return SR_NO_DIRECTORY;
            if (parent.type != SR_DIRECTORY) return SR_ILLEGAL_OPERATION;
            if (kind == SR_TABLE) {
                int rc = copyIntoNewTable(t, q->tableReference(s, 0));
                if (rc != 0 || !move) return rc;
                return q->deleteTableImplementation(s);
            }
            root = t;
        } else if (e.type == SR_TABLE) {
            if (kind != SR_TABLE) return SR_ILLEGAL_OPERATION;
            if (!overwrite) return SR_ENTRY_EXISTS;
            return intoExisting(t);
        } else if (e.type == SR_DIRECTORY) {
            if (s == "/") {
                // Every top-level entry of the source must fit before
                // anything changes.
                Iterator top = q->iterator(SRString("/"));
                top.first(SRString(""));
                while (top++) {
                    const char *path = top.getPath();
                    if (std::strchr(path + 1, '/')) continue;
                    SRTopologyTable::Entry there;
                    if (itsTopology->locateEntry(childOf(t, SRString(path + 1)), there) &&
                        !(there.type == SR_TABLE && overwrite))
                        return SR_ENTRY_EXISTS;
                }
                root = t;
            } else {
                SRString candidate = childOf(t, lastComponent(s));
                SRTopologyTable::Entry there;
                if (itsTopology->locateEntry(candidate, there)) {
                    if (!overwrite) return SR_ENTRY_EXISTS;
                    if (there.type == SR_TABLE && kind == SR_TABLE) return intoExisting(candidate);
                    return SR_ILLEGAL_OPERATION;
                }
                root = candidate;
            }
        } else {
            return SR_ILLEGAL_OPERATION;
        }
        // A subtree moved into itself would be deleted with its copy.
        if (move && sameTree && kind != SR_TABLE && (root == s || isBelow(root, s)))
            return SR_ILLEGAL_OPERATION;
        return copySubtree(q, s, root, move);
    } catch (const SRException &e) {
        return e.code;
    }
}

int SRLocalTree::copySubtree(SRReference<SRTree> q, const SRString &s, const SRString &root,
                             unsigned char move) {
    Iterator it = q->iterator(s);
    it.first(SRString(""));
    bool singleTable = it.getType() == SR_TABLE && s != "/";
    // Collected before anything changes: the copy never meets its own
    // new entries.
    std::vector<SRString> paths;
    std::vector<sr_entry_t> kinds;
    auto collect = [&] {
        paths.emplace_back(it.getPath());
        kinds.push_back(static_cast<sr_entry_t>(it.getType()));
    };
    if (s != "/") collect();
    while (it++)
        if (isBelow(SRString(it.getPath()), s)) collect();
    for (size_t i = 0; i < paths.size(); ++i) {
        SRString target;
        if (int rc = TargetPath(s, root, paths[i], target)) return rc;
        if (kinds[i] == SR_TABLE) {
            SRTopologyTable::Entry there;
            SRReference<SRTable> from = q->tableReference(paths[i], 0);
            int rc = itsTopology->locateEntry(target, there) && there.type == SR_TABLE
                         ? copyTableContents(from, tableReference(target, 0))
                         : copyIntoNewTable(target, from);
            if (rc != 0) return rc;
        } else if (int rc = itsTopology->addEntry(
                       SRTopologyTable::Entry(target, kinds[i], 0, nullptr))) {
            return rc;
        }
    }
    if (!move) return 0;
    return singleTable ? q->deleteTableImplementation(s) : q->deleteDirectoryImplementation(s, 1);
}

// ---- Nested trees

SRReference<SRTree> SRNestedTree::servingTree(const SRString &path, SRString &inner) {
    try {
        return nestedTree(path, inner);
    } catch (const PathNotNested &) {
    }
    inner = path;
    return itsRegistry->treeReference(name());
}

int SRNestedTree::copyResources(const SRString &from, const SRString &to, unsigned char move,
                                unsigned char overwrite) {
    SRString a = absolutePath(from), b = absolutePath(to);
    return changeRC([&]() -> int {
        SRString sa, sb;
        SRReference<SRTree> source = servingTree(a, sa);
        SRReference<SRTree> target = servingTree(b, sb);
        if (source.get() == target.get() && sa == sb) return SR_ENTRY_EXISTS;
        // This tree is held for writing already: it takes no further guard.
        SRTree *self = this;
        SRTree *t = target.get() == self ? nullptr : target.get();
        SRTree *q = source.get() == self || source.get() == target.get() ? nullptr : source.get();
        return guardedCopy(
            t, q, move,
            [&] { return target->copyResourcesImplementation(source, sa, sb, move, overwrite); },
            self);
    });
}

int SRNestedTree::copyTable(SRReference<SRTable> table, const SRString &to, unsigned char move,
                            unsigned char overwrite) {
    SRString b = absolutePath(to);
    return changeRC([&]() -> int {
        SRString inner;
        SRReference<SRTree> target = servingTree(b, inner);
        SRTree *self = this, *q = table->tree();
        // An unnamed table takes no guard of its own.
        bool ownGuard = isNamed(*table) && q && q != target.get() && q != self;
        return guardedCopy(
            target.get() == self ? nullptr : target.get(), ownGuard ? q : nullptr, move,
            [&] { return target->copyTableImplementation(table, inner, move, overwrite); }, self);
    });
}
