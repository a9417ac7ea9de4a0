/* Host metrics: the one header a caller of libpv_metrics includes.
 *
 * Memory and paging space (sysinfo), processor times and paging counts
 * (/proc/stat, /proc/vmstat), logged-in users and boot time (/var/run/utmp),
 * load averages (/proc/loadavg) and per-interface network statistics
 * (/proc/net/dev). Plain functions: the caller owns every buffer.
 *
 * Data groups: the caller keeps a vector of MT_NUM_DATAGROUPS buffer
 * pointers, allocates mt_get_datagroup_size(g) bytes for each group g it
 * wants, fills it with mt_get_datagroup and reads values out of the vector
 * with the accessors; an accessor looks only at its own group's buffer and
 * returns what the last fill left there.
 *
 *   group  size  from
 *   0      64    sysinfo: total/free RAM and swap, 64-bit byte counts
 *   1      64    /proc/stat: idle, user, system, nice, page in/out, swap in/out
 *   2      12    /var/run/utmp: 32-bit user count, 64-bit boot time
 *   3      24    /proc/loadavg: three doubles, 1, 5 and 15 minutes
 */
#ifndef PV_METRICS_H
#define PV_METRICS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MT_NUM_DATAGROUPS 4
#define MT_IFNAME_SIZE 32

/* Processor times in clock ticks, summed over the processors. */
typedef struct mt_cpu_times {
    int64_t idle;
    int64_t user;
    int64_t system;
    int64_t nice;
} mt_cpu_times;

/* Names one interface for the life of the library state (until mt_term);
 * 0 is no interface. */
typedef uint64_t mt_if_handle_t;

/* One interface's statistics: 112 bytes, mt_get_nddstat_size. */
typedef struct mt_nddstat {
    char name[MT_IFNAME_SIZE]; /* NUL-terminated */
    mt_if_handle_t handle;
    int64_t ierrors;
    int64_t ipackets_drop;
    int64_t opackets_drop;
    int64_t oerrors;
    int64_t ofifo_errors;
    int64_t ibytes;
    int64_t ipackets;
    int64_t obytes;
    int64_t opackets;
} mt_nddstat_t;

/* Lifecycle. mt_init records the page size; mt_term drops every cache and
 * interface entry (handles issued before it are no longer valid). */
int mt_init(void);
int mt_term(void);

/* Data groups: the size of a group (0 outside 0..3); the fill returns 0
 * (group 3: 3) or -1. */
int mt_get_datagroup_size(int group);
int mt_get_datagroup(int group, void **vector);

/* Group 0. */
uint64_t mt_get_total_ram(void **vector);
int64_t mt_get_total_pages(void **vector);
int64_t mt_get_free_pages(void **vector);
int64_t mt_get_total_swap(void **vector);
int64_t mt_get_free_swap(void **vector);
/* Group 1. */
void mt_get_total_cputimes(void **vector, mt_cpu_times *out);
int64_t mt_get_pagein_count(void **vector);
int64_t mt_get_pageout_count(void **vector);
int64_t mt_get_pgsp_pagein_count(void **vector);
int64_t mt_get_pgsp_pageout_count(void **vector);
/* Group 2. */
uint32_t mt_get_num_users(void **vector);
/* Group 3. */
double mt_get_load_avg_1(void **vector);
double mt_get_load_avg_5(void **vector);
double mt_get_load_avg_15(void **vector);

/* Seconds since the epoch at boot, or -1. */
int64_t mt_get_boottime(void);

/* Interface statistics. /proc/net/dev is read at most about once a second;
 * every call within that second works on the same copy. */
int mt_get_nddstat_size(void);
int mt_get_num_nddstats(int *count);
int mt_get_nddstats(mt_nddstat_t *records, int max, int *count);
int mt_get_nddstat(mt_nddstat_t *record, mt_if_handle_t handle);
char *mt_get_nddstat_name(mt_nddstat_t *records, int index);
mt_if_handle_t mt_get_nddstat_handle(mt_nddstat_t *records, int index);
int64_t mt_get_nddstat_ierrors(const mt_nddstat_t *record);
int64_t mt_get_nddstat_oerrors(const mt_nddstat_t *record);
int64_t mt_get_nddstat_ipackets_drop(const mt_nddstat_t *record);
int64_t mt_get_nddstat_opackets_drop(const mt_nddstat_t *record);
int64_t mt_get_nddstat_ibytes(const mt_nddstat_t *record);
int64_t mt_get_nddstat_obytes(const mt_nddstat_t *record);
int64_t mt_get_nddstat_ipackets(const mt_nddstat_t *record);
int64_t mt_get_nddstat_opackets(const mt_nddstat_t *record);
int64_t mt_get_nddstat_xmitque_ovf(const mt_nddstat_t *record);

#ifdef __cplusplus
}
#endif

#endif
