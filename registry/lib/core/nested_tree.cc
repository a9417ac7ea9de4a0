// Nested trees: mount points and the operations forwarded to the trees
// mounted at them.
#include <pv/SRNestedTree.h>
#include <pv/SRRegistry.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <optional>

namespace {

// Lets other trees be mounted at paths of a local tree and passes operations on those paths to
// them. Each operation asks mountOf whether the path lies at or below a mount point; if so, the
// mounted tree gets the remaining path, and otherwise PathNotNested sends the call to the
// SRLocalTree version. A mount is recorded in three places that have to agree: an entry in the
// topology, the tree in itsTrees and the mount point in itsMountPoints. Mounting and unmounting
// update all three inside changeRC.
std::atomic<uint64_t> mountIds{0};

}  // namespace

SRNestedTree::MountPoint::~MountPoint() = default;

// The counter gives each nested tree in the process its own id, which nestTransientTree uses to
// keep names apart.
SRNestedTree::SRNestedTree(SRRegistry *registry, const SRString &name)
    : SRLocalTree(registry, name), itsMountId(++mountIds) {}

SRNestedTree::~SRNestedTree() = default;

// Finds the mount point that covers path and sets rest to the path as the mounted tree sees it.
// Returns null and leaves rest alone if there is none.
SRNestedTree::MountPoint *SRNestedTree::mountOf(const SRString &path, SRString &rest) const {
    MountPoint *found = nullptr;
    itsMountPoints.forEach([&](SRReference<MountPoint> &m) {
        if (found) return;
        const SRString &at = m->mountPath();
        unsigned n = at.length();
        // The match must end at a path component: a mount at /a/b covers /a/b and /a/b/c but not
        // /a/bc.
        if (std::strncmp(path, at, n) != 0 || (path[n] != '\0' && path[n] != '/')) return;
        found = m.get();
        // For a mount at /a/b, the path /a/b/c leaves /c, and /a/b itself leaves the root.
        rest = path[n] == '\0' ? SRString("/") : SRString(static_cast<const char *>(path) + n);
    });
    return found;
}

SRReference<SRTree> SRNestedTree::nestedTree(const SRString &path, SRString &rest) {
    SRString name;
    return nestedTreeGetResourceName(path, rest, name);
}

// Throws PathNotNested when no mount covers path; the forwarding methods catch it to fall back to
// the local tree.
SRReference<SRTree> SRNestedTree::nestedTreeGetResourceName(const SRString &path, SRString &rest,
                                                            SRString &name) {
    MountPoint *m = mountOf(path, rest);
    if (!m) throw PathNotNested();
    name = m->name();
    return itsTrees.find(name);
}

// Shared by both kinds of mount; tree is called with the full mount path and supplies the tree to
// attach. Every failure after the directory entry is created has to remove that entry again.
template <class Make>
int SRNestedTree::mount(const SRString &directory, const SRString &name, Make &&tree) {
    return changeRC([&]() -> int {
        SRString d = absolutePath(directory);
        SRString rest;
        // The directory itself must belong to this tree, so nothing can be mounted at or below an
        // existing mount point.
        if (mountOf(d, rest)) return SR_CANNOT_MOUNT_TO_EXISTING_MOUNT_POINT;
        // The root already ends in a slash: / and t give /t, while /a and t give /a/t.
        SRString at = d == "/" ? SRString("/") + name : d + "/" + name;
        // The mount path is a registry path like any other.
        if (int rc = CheckPathSyntax(at)) return rc;
        if (int rc = commonCreateDirectory(at, 0, SR_MOUNT_POINT)) return rc;
        SRString inserted;
        try {
            SRReference<SRTree> t = tree(at);
            try {
                itsTrees.insert(t);
            } catch (const SRException &) {
                topology()->deleteEntry(at, 0, 0, 0);
                return -1;
            }
            // Remembered only after the insert succeeded, so the handler below removes the tree
            // only if this call added it.
            inserted = t->name();
            itsMountPoints.insert(new MountPoint(t->name(), at));
        } catch (const SRException &e) {
            topology()->deleteEntry(at, 0, 0, 0);
            if (inserted.length()) itsTrees.remove(inserted);
            return e.code;
        }
        return 0;
    });
}

int SRNestedTree::nestTransientTree(const SRString &directory, const SRString &name) {
    return mount(directory, name, [&](const SRString &at) {
        // The mount id is appended because the registry shares trees by name: two nested trees
        // mounting at the same path would otherwise get the same transient tree.
        return itsRegistry->transientTreeReference(
            at + SRString(static_cast<unsigned long long>(itsMountId)));
    });
}

int SRNestedTree::nestPersistentTree(const SRString &directory, const SRString &name,
                                     const SRString &fsDirectory, unsigned char create) {
    return mount(directory, name, [&](const SRString &) {
        return itsRegistry->persistentTreeReference(fsDirectory, create);
    });
}

int SRNestedTree::unnestTree(const SRString &path) {
    return changeRC([&]() -> int {
        SRString abs = absolutePath(path), rest;
        MountPoint *m = mountOf(abs, rest);
        // Only the mount point itself can be unmounted; a path below it leaves a rest other than
        // the root.
        if (!m || rest != "/") return SR_ILLEGAL_OPERATION;
        if (topology()->deleteEntry(abs, 0, 0, 0) != 0) return SR_NO_DIRECTORY;
        // The name is copied first, because removing the mount point may destroy the object that m
        // points to.
        SRString name = m->name();
        itsMountPoints.remove(name);
        itsTrees.remove(name);
        return 0;
    });
}

SRReference<SRTable> SRNestedTree::tableReference(const SRString &path) {
    SRString abs = absolutePath(path), rest;
    // Stays empty when the path is not nested, which carries the result out of the guarded block.
    std::optional<SRReference<SRTree>> t;
    {
        ReadOperation guard(this);
        try {
            t.emplace(nestedTree(abs, rest));
        } catch (const PathNotNested &) {
        }
    }
    // The served tree is called with this one unlocked: the local form may
    // take this tree's write lock.
    if (t) return (*t)->tableReference(rest);
    return SRLocalTree::tableReference(abs);
}

SRReference<SRTable> SRNestedTree::tableReference(const SRString &path, unsigned n) {
    SRString abs = absolutePath(path), rest;
    try {
        SRReference<SRTree> t = nestedTree(abs, rest);
        return t->tableReference(rest, n);
    } catch (const PathNotNested &) {
    }
    return SRLocalTree::tableReference(abs, n);
}

int SRNestedTree::dump() {
    std::cout << "Parent tree:" << std::endl;
    int rc = SRLocalTree::dump();
    // The read lock covers the walk over the nested trees; the local dump has finished before it
    // is taken.
    ReadOperation guard(this);
    std::cout << "Nested trees:" << std::endl;
    itsTrees.forEach([&](SRReference<SRTree> &t) {
        std::cout << "Nested tree(" << static_cast<const char *>(t->name()) << "):" << std::endl;
        t->dump();
    });
    return rc;
}

int SRNestedTree::createDirectoryImplementation(const SRString &path, int force) {
    SRString rest;
    try {
        // The tree expression is evaluated before the arguments, so rest is already filled in when
        // it is passed. The other forwarding methods rely on this too.
        return nestedTree(path, rest)->createDirectory(rest, force);
    } catch (const PathNotNested &) {
    }
    return SRLocalTree::createDirectoryImplementation(path, force);
}

int SRNestedTree::deleteDirectoryImplementation(const SRString &path, int recursive) {
    SRString rest;
    try {
        return nestedTree(path, rest)->deleteDirectory(rest, recursive);
    } catch (const PathNotNested &) {
    }
    return SRLocalTree::deleteDirectoryImplementation(path, recursive);
}

int SRNestedTree::listDirectoryImplementation(const SRString &path, sr_directory_list_t *out,
                                              unsigned recursive) {
    SRString rest;
    try {
        return nestedTree(path, rest)->listDirectory(rest, out, recursive);
    } catch (const PathNotNested &) {
    }
    return SRLocalTree::listDirectoryImplementation(path, out, recursive);
}

int SRNestedTree::isInDirectoryImplementation(const SRString &directory, const SRString &name,
                                              sr_entry_list_t *out) {
    SRString rest;
    try {
        return nestedTree(directory, rest)->isInDirectory(rest, name, out);
    } catch (const PathNotNested &) {
    }
    return SRLocalTree::isInDirectoryImplementation(directory, name, out);
}

SRReference<SRTable> SRNestedTree::createTableImplementation(const SRString &path,
                                                             sr_column_struct_t *columns,
                                                             unsigned count) {
    SRString rest;
    try {
        return nestedTree(path, rest)->createTable(rest, columns, count);
    } catch (const PathNotNested &) {
    }
    return SRLocalTree::createTableImplementation(path, columns, count);
}

int SRNestedTree::deleteTableImplementation(const SRString &path) {
    SRString rest;
    try {
        return nestedTree(path, rest)->deleteTable(rest);
    } catch (const PathNotNested &) {
    }
    return SRLocalTree::deleteTableImplementation(path);
}
