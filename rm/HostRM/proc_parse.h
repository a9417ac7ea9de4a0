// Parsers of the files the host metrics come from. Each works on a copy of
// the file in a buffer (not NUL-terminated; lengths bound every scan), so
// fixtures and the fuzz target reach them without the files.
#ifndef PV_HOSTRM_PROC_PARSE_H
#define PV_HOSTRM_PROC_PARSE_H

#include <pv/metrics.h>

#include <cstddef>
#include <cstdint>

// What /proc/stat (and /proc/vmstat) gave. A value whose line is missing
// stays 0.
struct mti_stat_t {
    int64_t idle, user, system, nice;  // processor times of the "cpu" line
    int64_t pgin, pgout;               // "page" line, or pgpgin/pgpgout of vmstat
    int64_t pswpin, pswpout;           // "swap" line, or pswpin/pswpout of vmstat
    int64_t btime;                     // "btime": boot time, seconds since the epoch
    bool have_page, have_swap, have_btime;
};

// Clears *out and parses /proc/stat. Lines are read as through a 128-byte
// line buffer: a longer line comes in pieces, each taken as a line.
void mti_parse_stat(const char *buf, size_t len, mti_stat_t *out);
// Kernels since 2.6 keep the paging counts in /proc/vmstat: fills the page
// counts when the "page" line was missing and the swap counts when "swap"
// was.
void mti_parse_vmstat(const char *buf, size_t len, mti_stat_t *out);

// utmp records are the platform's struct utmp.
enum { MTI_UTMP_RECORD = 384, MTI_UTMP_CHUNK = 16 * MTI_UTMP_RECORD };
struct mti_utmp_t {
    uint32_t users;     // user processes with a user name
    int64_t boot_time;  // of the last boot record
    bool have_boot;
};
// Adds `count` whole records to *acc.
void mti_scan_utmp(const unsigned char *records, size_t count, mti_utmp_t *acc);

// Three load averages separated by blanks: 3, or -1 when fewer were read.
// Independent of the process locale (the file always has a decimal point).
int mti_parse_loadavg(const char *buf, size_t len, double out[3]);

// /proc/net/dev: which record counter each column holds.
enum { MTI_NETDEV_COLUMNS = 16, MTI_IGNORE = 0xff };
struct mti_netdev_layout_t {
    size_t body;                          // offset of the first interface line
    uint8_t meaning[MTI_NETDEV_COLUMNS];  // counter index, or MTI_IGNORE
    int ncols;                            // the columns that matter
};
// Counter indexes, in the order of the record's counters.
enum {
    MTI_IERRORS,
    MTI_IDROP,
    MTI_ODROP,
    MTI_OERRORS,
    MTI_OFIFO,
    MTI_IBYTES,
    MTI_IPACKETS,
    MTI_OBYTES,
    MTI_OPACKETS,
    MTI_COUNTERS
};
// The header is everything up to the line end before the first ":"; its last
// line labels the columns, receive before its first "|" after the interface
// column and transmit after the next one.
void mti_parse_netdev_header(const char *buf, size_t len, mti_netdev_layout_t *out);

// One interface line found by mti_next_netdev_line.
struct mti_netdev_line_t {
    const char *name;
    size_t name_len;  // bytes up to the ":"
    size_t fields;    // offset just after the ":"
};
// Skips white space from *pos and finds the interface line there: 1 found,
// 0 at the end of the copy, -1 for a line without ":". On 1, *pos is the
// start of the next line.
int mti_next_netdev_line(const char *buf, size_t len, size_t *pos, mti_netdev_line_t *line);
// The interface lines from `from` on: the lines that hold more than white
// space.
int mti_count_netdev_lines(const char *buf, size_t len, size_t from);
// Clears the counters of *rec and parses the line's columns into them.
void mti_parse_netdev_counters(const char *buf, size_t len, const mti_netdev_line_t *line,
                               const mti_netdev_layout_t *layout, mt_nddstat_t *rec);

#endif
