// The registry root of a process: every tree it opened, by name, so all
// users of one tree share its object, its table cache and its lock. Trees
// stay cached until the root goes. One SRLock serialises the lookups; tree
// constructors (which may touch the disk) run with it held.
#ifndef PV_SRREGISTRY_H
#define PV_SRREGISTRY_H

#include <pv/SRLock.h>
#include <pv/SRResource.h>
#include <pv/SRTree.h>
#include <pv/cu_iconv.h>

class SR_API SRRegistry : public SRResource {
  public:
    // Holds an SRLock for its scope; the results are not checked.
    class SR_API Lock {
      public:
        explicit Lock(SRLock *lock) : itsLock(lock) { itsLock->lock(); }
        Lock(const Lock &) = delete;
        Lock &operator=(const Lock &) = delete;
        virtual ~Lock() { itsLock->unlock(); }

      private:
        SRLock *itsLock;
    };

    explicit SRRegistry(const SRString &name);
    ~SRRegistry() override;

    int lockRead() override { return itsLock.lock(); }
    int lockWrite(unsigned char) override { return itsLock.lock(); }
    int unlockRead() override { return itsLock.unlock(); }
    int unlockWrite() override { return itsLock.unlock(); }
    int checkpoint() override { return 0; }
    int synchronize() override { return 0; }
    int recover() override { return 0; }

    // The cached tree of the name, else a new one of the kind asked for:
    // the first demand fixes a name's kind. Constructors' SRExceptions
    // pass through and nothing is cached.
    SRReference<SRTree> transientTreeReference(const SRString &name);
    SRReference<SRTree> nestedTreeReference(const SRString &name);
    SRReference<SRTree> persistentTreeReference(const SRString &directory, unsigned char create);
    // Never creates: ResourceNotFound (code 0) for an unknown name.
    SRReference<SRTree> treeReference(const SRString &name);

    // From the process locale's code set to UTF-8 (first) and back.
    static int GetStringConversionHandles(cu_iconv_t **first, cu_iconv_t **second);

  private:
    template <class Make>
    SRReference<SRTree> lookup(const SRString &name, Make &&make);

    SRLock itsLock;
    SRResourceCache<SRTree> itsTrees;
};

#endif
