/* The host metrics library used from C through the shared library. */
#include <pv/metrics.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <pv/testing/c_check.h>

/* Drives the metrics library from plain C: it reads data groups before and after mt_init, then the
   network records, and returns pv_c_check_failed as the exit status. The accessors take vec whole,
   indexed by group number, so its buffers are allocated before the first read and freed after
   mt_term. */
int main(void) {
    void *vec[MT_NUM_DATAGROUPS];
    mt_cpu_times t;
    mt_nddstat_t *recs;
    int g, n = -1, count = -1;
    long page = sysconf(_SC_PAGESIZE);

    CHECK(mt_get_nddstat_size() == (int)sizeof(mt_nddstat_t));
    CHECK(mt_get_nddstat_size() == 112);
    for (g = 0; g < MT_NUM_DATAGROUPS; g++) vec[g] = calloc(1, (size_t)mt_get_datagroup_size(g));

    /* The page accessors work even before mt_init. */
    CHECK(mt_get_datagroup(0, vec) == 0);
    /* Integer division rounds down: 8,194,000 bytes of RAM with 4096-byte pages must give 2000
       pages. */
    CHECK(mt_get_total_pages(vec) == (int64_t)(mt_get_total_ram(vec) / (uint64_t)page));

    CHECK(mt_init() == 0);
    CHECK(mt_get_datagroup(1, vec) == 0);
    mt_get_total_cputimes(vec, &t);
    CHECK(t.user > 0 && t.idle > 0);
    CHECK(mt_get_datagroup(3, vec) == 3);
    CHECK(mt_get_boottime() > 0);

    CHECK(mt_get_num_nddstats(&n) == 0 && n > 0);
    recs = calloc((size_t)n, (size_t)mt_get_nddstat_size());
    CHECK(mt_get_nddstats(recs, n, &count) == 0 && count == n);
    CHECK(strlen(mt_get_nddstat_name(recs, 0)) > 0);
    CHECK(mt_get_nddstat(recs, mt_get_nddstat_handle(recs, 0)) == 0);
    CHECK(mt_term() == 0);

    free(recs);
    for (g = 0; g < MT_NUM_DATAGROUPS; g++) free(vec[g]);
    return pv_c_check_failed;
}
