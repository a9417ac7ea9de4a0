// pvcasd.cfg: the daemon-wide settings, their defaults and the parser.
//
// Lines of KEY = value. Keys are matched by a case-insensitive prefix test
// in a fixed order (so TRACEX sets TRACE); anything up to the first "=" is
// ignored; the value is trimmed; an empty value changes nothing; later
// lines win. A line that matches no key, has no "=", or a bad value fails
// the whole file with error 21 (2651-004).
#ifndef PV_PVCASD_CONFIG_H
#define PV_PVCASD_CONFIG_H

#include <pv/cu.h>

#include <cstddef>
#include <string>

inline constexpr std::size_t kCasPathMax = 4094;  // a key file or list path
inline constexpr std::size_t kCasServicesMax = 32;

struct cas_config {
    bool trace_on = false;
    std::string trace_file = "/var/pv/sec/pvcasd.tr";
    std::string trace_levels;  // empty: none
    int trace_size = 4096;
    pv_uint32_t queue_size = 64;
    pv_uint32_t max_threads = 10;
    pv_uint32_t min_threads = 4;
    bool using_ssh_keys = false;
    std::string private_key_file = "/var/pv/cfg/pv_has.qkf";
    std::string public_key_file = "/var/pv/cfg/pv_has.pkf";
    std::string thl_file = "/var/pv/cfg/pv_has.thl";
    pv_uint32_t keygen_method = 0x2002;
    pv_uint32_t services[kCasServicesMax] = {0x68626173u, 0x63616973u};  // hbas, cais
    std::size_t service_count = 2;
    bool bootstrap = false;  // -b
};

// Parses len bytes (the file's text, a newline appended by the reader or
// not) into cfg, which holds the defaults or earlier values: 0 or 21.
int cas__parse_config(const char *data, std::size_t len, cas_config *cfg);

// The file: PV_CAS_CONFIG, else /var/pv/cfg/pvcasd.cfg if it exists, else
// /usr/sbin/pavo/cfg/pvcasd.cfg. It must exist and not be empty: 0, 21, or
// 6 (no memory).
int cas__read_config(cas_config *cfg);
// Which file cas__read_config reads.
std::string cas__config_path();

#endif
