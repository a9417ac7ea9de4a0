/* libpv_db: the memory-debug library that the framework's status report
 * reads: a map of the process's memory regions and, where the allocator
 * keeps them, allocation statistics and a list of allocations. Compiles as
 * C11. Addresses and sizes are 64-bit whatever the process's word size.
 *
 * A map belongs to its caller until db_free_memmap_1. */
#ifndef PV_DB_H
#define PV_DB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DB_API __attribute__((visibility("default")))

#define DB_REGION_TYPES 7

/* Region types, indexes of db_region_type_names. */
enum {
    DB_REGION_PROGRAM = 0, /* the program's own file */
    DB_REGION_HEAP = 1,
    DB_REGION_STACK = 2,
    DB_REGION_SHLIB = 3, /* a file whose name holds ".so" */
    DB_REGION_FILE = 4,  /* any other mapped file */
    DB_REGION_ANON = 5,  /* no name */
    DB_REGION_SYSTEM = 6 /* the kernel's named regions ([vdso], ...) */
};

typedef struct db_region {
    struct db_region *next; /* in address order, as the kernel lists them */
    uint64_t start;         /* first byte */
    uint64_t end;           /* one past the last byte */
    char perms[4];          /* "rwxp" style, not terminated */
    int32_t type;           /* 0 to DB_REGION_TYPES - 1 */
    char *name;             /* path or bracketed name; "" when none */
} db_region_t;

typedef struct db_memmap {
    db_region_t *first;                    /* null for an empty map */
    uint64_t total;                        /* bytes of all regions */
    uint64_t type_totals[DB_REGION_TYPES]; /* bytes per region type */
} db_memmap_t;

DB_API extern const char *const db_region_type_names[DB_REGION_TYPES];

/* Allocation statistics: 0 and the five figures, or a negative value (the
 * outputs untouched) when the allocator keeps none. */
DB_API int db_malloc_stats_1(uint64_t *total_allocated, uint64_t *largest_block,
                             uint64_t *blocks_in_use, uint64_t *total_blocks, uint64_t *overhead);
/* The map of the process, or null when its map cannot be read. */
DB_API db_memmap_t *db_get_memmap_1(int pid);
/* Lists, each line through print and beginning with prefix, the
 * allocations larger than min_size. */
DB_API void db_malloc_list_1(db_memmap_t *map, const char *prefix, uint32_t min_size,
                             int (*print)(const char *format, ...));
/* Releases a map; null is allowed. */
DB_API void db_free_memmap_1(db_memmap_t *map);

#ifdef __cplusplus
}
#endif

#endif
