// What the locale and catalog modules show each other and their tests.
#ifndef PV_UTILS_LOCALE_INTERNAL_H
#define PV_UTILS_LOCALE_INTERNAL_H

#include <nl_types.h>

#include <cstdint>

namespace pv::cu {

constexpr int kCategoryCount = 6;
// The categories in the order every snapshot uses.
extern const int cu_categories[kCategoryCount];
extern const char *const cu_category_names[kCategoryCount];

// Whether the per-category names agree with the overall locale name (the
// answer of the query for all categories at once).
bool consistent_locale_info(const char *overall, const int *codes, char *const *names);

// The message path table: the usable templates of the search path, as printf
// formats, the C locale's fallbacks last.
struct PathEntry {
    int kind;     // 2: locale is %1$s, catalog %2$s; 3: catalog is %1$s
    char *templ;  // the template as a printf format
};
struct PathTable {
    std::uint32_t marker = 0x4E4C5030;
    PathEntry *entries = nullptr;
    int nls_path_count = 0;
    int nls_c_path_count = 2;
};

extern const char default_NLSPATH[];
extern const char default_C_NLSPATH[];

// Builds the table from a search path (null or empty: the default), with the
// C locale's fallbacks appended. False when memory runs out.
bool build_path_table(const char *nlspath, PathTable *table);
void free_path_table(PathTable *table);

// Prints the path of entry into buf; false when a name is missing or the path
// does not fit.
bool format_catalog_path(const PathEntry &entry, const char *locale, const char *catalog, char *buf,
                         std::size_t size);

// Opens the first catalog that the table's templates lead to.
nl_catd open_catalog_along(const PathTable &table, const char *locale, const char *catalog,
                           int flags);

}  // namespace pv::cu

#endif
