// A nested tree: an in-memory tree whose own entries are directories and
// mount points, with a transient tree or a persistent tree mounted at each
// mount point. An operation on a path inside a mount point runs on the
// mounted tree with the rest of the path; other paths are served here.
//
// Lock order: this tree, then the tree mounted in it; mounting also takes
// the registry root's lock after this tree's.
#ifndef PV_SRNESTEDTREE_H
#define PV_SRNESTEDTREE_H

#include <cstdint>

#include <pv/SRTree.h>

class SR_API SRNestedTree : public SRLocalTree {
  public:
    // Where a tree is mounted; named by the tree it holds.
    class SR_API MountPoint : public SRResource {
      public:
        MountPoint(const SRString &name, const SRString &mountPath)
            : SRResource(name), itsMountPath(mountPath) {}
        ~MountPoint() override;
        int lockRead() override { return 0; }
        int lockWrite(unsigned char) override { return 0; }
        int unlockRead() override { return 0; }
        int unlockWrite() override { return 0; }
        int checkpoint() override { return 0; }
        int synchronize() override { return 0; }
        int recover() override { return 0; }
        const SRString &mountPath() const { return itsMountPath; }

      private:
        SRString itsMountPath;
    };

    // No mount point contains the path.
    class SR_API PathNotNested {
      public:
        virtual ~PathNotNested() = default;
    };

    SRNestedTree(SRRegistry *registry, const SRString &name);
    ~SRNestedTree() override;

    // The tree mounted at the mount point that contains path; rest is the
    // path inside it ("/" for the mount point itself). Throws
    // PathNotNested, or ResourceNotFound when the mounted tree is gone.
    // Callers hold this tree's lock.
    SRReference<SRTree> nestedTree(const SRString &path, SRString &rest) override;
    SRReference<SRTree> nestedTreeGetResourceName(const SRString &path, SRString &rest,
                                                  SRString &name);

    // Mount at directory/name: 205 inside a mount, 200 without the
    // directory, 203 when the mount path exists, -1 when the tree is
    // mounted here already, 31 for a bad name.
    int nestTransientTree(const SRString &directory, const SRString &name) override;
    int nestPersistentTree(const SRString &directory, const SRString &name,
                           const SRString &fsDirectory, unsigned char create) override;
    // 25 unless path is a mount point.
    int unnestTree(const SRString &path) override;

    SRReference<SRTable> tableReference(const SRString &path) override;
    int dump() override;
    int createDirectoryImplementation(const SRString &path, int force) override;
    int deleteDirectoryImplementation(const SRString &path, int recursive) override;
    int listDirectoryImplementation(const SRString &path, sr_directory_list_t *out,
                                    unsigned recursive) override;
    int isInDirectoryImplementation(const SRString &directory, const SRString &name,
                                    sr_entry_list_t *out) override;
    SRReference<SRTable> createTableImplementation(const SRString &path,
                                                   sr_column_struct_t *columns,
                                                   unsigned count) override;
    int deleteTableImplementation(const SRString &path) override;
    SRReference<SRTable> tableReference(const SRString &path, unsigned) override;
    using SRTree::copyResources;
    using SRTree::copyTable;
    // Copies between the trees mounted here (or this tree itself).
    int copyResources(const SRString &from, const SRString &to, unsigned char move,
                      unsigned char overwrite) override;
    int copyTable(SRReference<SRTable> table, const SRString &to, unsigned char move,
                  unsigned char overwrite) override;

  private:
    // The tree that serves path (a mounted one, or this one) and the path
    // inside it.
    SRReference<SRTree> servingTree(const SRString &path, SRString &inner);
    // The mount point that contains path, or null.
    MountPoint *mountOf(const SRString &path, SRString &rest) const;
    template <class Make>
    int mount(const SRString &directory, const SRString &name, Make &&tree);

    SRResourceCache<SRTree> itsTrees;
    SRResourceCache<MountPoint> itsMountPoints;
    // Names this tree's transient mounts apart from other nested trees'.
    uint64_t itsMountId;
};

#endif
