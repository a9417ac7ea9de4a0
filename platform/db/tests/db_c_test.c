/* The memory-debug header from C: a map of this process with regions. */
#include <pv/db.h>
#include <pv/testing/c_check.h>
#include <unistd.h>

int main(void) {
    db_memmap_t *map = db_get_memmap_1((int)getpid());
    CHECK(map != NULL);
    CHECK(map->first != NULL);
    CHECK(map->total > 0);
    db_free_memmap_1(map);
    return pv_c_check_failed;
}
