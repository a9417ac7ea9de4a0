// The registry root: the process's trees by name, and their converters.
#include <pv/SRNestedTree.h>
#include <pv/SRRegistry.h>
#include <pv/cu_locale.h>

// Hands out the process's trees by name, creating a tree on first request and returning the
// registered one afterwards. The three creating methods differ only in the tree they build and
// share lookup, which searches and inserts under itsLock. Separately, it opens the pair of
// character converters for the current locale.
SRRegistry::SRRegistry(const SRString &name) : SRResource(name) {}

SRRegistry::~SRRegistry() = default;

template <class Make>
SRReference<SRTree> SRRegistry::lookup(const SRString &name, Make &&make) {
    // Held from the search to the insert, so two threads asking for the same new name cannot both
    // create it.
    Lock held(&itsLock);
    try {
        return itsTrees.find(name);
    } catch (const SRException &) {
    }
    SRTree *tree = make();
    try {
        return itsTrees.insert(tree);
    } catch (...) {
        // The tree belongs to this function until insert succeeds.
        delete tree;
        throw;
    }
}

SRReference<SRTree> SRRegistry::transientTreeReference(const SRString &name) {
    return lookup(name, [&]() -> SRTree * { return new SRTransientTree(this, name); });
}

SRReference<SRTree> SRRegistry::nestedTreeReference(const SRString &name) {
    return lookup(name, [&]() -> SRTree * { return new SRNestedTree(this, name); });
}

// The directory doubles as the registry name, so create matters only when that directory has no
// tree registered yet.
SRReference<SRTree> SRRegistry::persistentTreeReference(const SRString &directory,
                                                        unsigned char create) {
    return lookup(directory, [&]() -> SRTree * {
        return new SRPersistentTree(this, directory, directory, create);
    });
}

// Never creates: an unknown name ends in the exception from find.
SRReference<SRTree> SRRegistry::treeReference(const SRString &name) {
    Lock held(&itsLock);
    return itsTrees.find(name);
}

int SRRegistry::GetStringConversionHandles(cu_iconv_t **first, cu_iconv_t **second) {
    int categoryCount = 0, itemCount = 0;
    int *categories = nullptr, *items = nullptr;
    pv_char_t **categoryNames = nullptr, **itemValues = nullptr;
    pv_char_t *codeset = nullptr;
    if (int rc = cu_get_locale_info_1(&categoryCount, &categories, &categoryNames, &itemCount,
                                      &items, &itemValues, &codeset))
        return rc;
    int rc = cu_iconv_open_1(codeset, 0, first);
    if (rc == 0) rc = cu_iconv_open_1(codeset, CU_ICONV_TO_CLIENT, second);
    // The locale data is released whether or not the converters opened, since codeset is needed
    // only for opening them.
    cu_rel_locale_info_1(categories, categoryNames, items, itemValues, codeset);
    return rc;
}
