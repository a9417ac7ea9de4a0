// Partition selection: the console's partition list matched with the
// configuration file of the managed system.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korv.h"

int failcount = 0;
std::string trailer;

void HandleFailedImages(const std::string &ip, const char *code) {
    error_log("IN_HFI");
    std::string line =
        code ? korv_fmt("%.40s:%.20s\n", ip.c_str(), code) : korv_fmt("%.40s:9999", ip.c_str());
    if (failcount == 0)
        trailer = line;
    else if (trailer.size() + line.size() <= kMaxTrailer)
        trailer += line;
    ++failcount;
}

bool read_config(const std::string &path, CECInfo &out) {
    error_log("IN_READCONFIG");
    out = CECInfo{};
    FILE *f = fopen(path.c_str(), "re");
    if (!f) error_log("FOPEN_READCONFIG");
    std::vector<std::string> lines;
    std::string line;
    while (read_line(f, line)) lines.push_back(line);
    fclose(f);
    for (std::string &l : lines) {
        if (!l.empty() && l.back() == '\n') l.pop_back();
        std::vector<std::string> fld = split_fields(l, ':');
        if (fld.size() < 4 || fld[1].empty() || fld[2].empty() || fld[3].empty()) return false;
        // A port is 1 to 65535; the signed 16-bit store keeps its bits.
        char *end = nullptr;
        long port = strtol(fld[2].c_str(), &end, 10);
        if (*end != '\0' || port < 1 || port > 65535) return false;
        std::string pw;
        if (!run_command({kJavaRuntime, "-classpath", "/opt/tyk",
                          "com.zel.tyk.common.util.KorvScanUtils", fld[3]},
                         pw))
            error_log("POPEN_READCONFIG");
        if (pw.empty()) error_log("FGETS_READCONFIG");
        size_t nl = pw.find('\n');
        std::string plain = pw.substr(0, std::min<size_t>(nl, 127));
        wipe(pw);
        out.IP.push_back(fld[1]);
        out.port.push_back(static_cast<int16_t>(static_cast<uint16_t>(port)));
        out.passwd.push_back(std::move(plain));
        ++out.count;
    }
    return true;
}

namespace {

struct Listed {
    std::string id, ip;
    int active;
};

}  // namespace

static bool select_partitions(const std::string &mtms, const std::vector<std::string> *pars,
                              CECInfo &out) {
    error_log("IN_LSIMAGES");
    trailer.clear();
    failcount = 0;
    out = CECInfo{};
    int partitioned = is_partitioned(mtms);
    CECInfo conf;
    if (!read_config(std::string("/etc/korvscan/") + mtms, conf)) error_log("LSIMAGES_READCONFIG");
    std::string text;
    if (!lstyk({"-i", "-p", "-c"}, &mtms, text)) error_log("LSIMAGES_POPEN_IP");
    if (text.empty()) error_log("LSIMAGES_IP_RESOUCEID");
    std::vector<Listed> listed;
    for (const std::string &e : split_entries(text)) {
        std::vector<std::string> f = split_fields(e, ':');
        Listed l{f[0].substr(0, 3), f.size() > 1 ? stripspc(f[1]) : "",
                 f.size() > 2 ? atoi(f[2].c_str()) : 0};
        listed.push_back(l);
    }
    if (listed.empty()) error_log("LSIMAGES_IPCOUNT");
    if (listed.size() > kMaxPartitions) error_log("LSIMAGES_IPCOUNT");
    std::vector<std::string> want;
    if (pars) {
        if (pars->size() > kMaxAddresses) error_log("IPARRAY_NULL");
        for (const std::string &p : *pars) {
            if (p.size() > 31) error_log("IPARRAY_NULL");
            want.push_back(p);
        }
    } else {
        for (const Listed &l : listed) want.push_back(l.ip);
    }
    std::vector<std::string> kept;
    for (const std::string &ip : want) {
        const Listed *hit = nullptr;
        for (const Listed &l : listed)
            if (l.ip == ip) {
                hit = &l;
                break;
            }
        if (!hit) {
            error_log(korv_fmt("Address for current image: %.31s.", ip.c_str()).c_str());
            error_log("LSIMAGES_IP_NOT_FOUND");
        }
        if (hit->active == 1) {
            kept.push_back(ip);
        } else if ((!partitioned && hit->id == "000") || (partitioned && hit->id > "000")) {
            HandleFailedImages(ip, get_enumber("LSIMAGES_NOT_ACTIVE").c_str());
            error_log(korv_fmt("%s (%.31s).", get_ermesg("LSIMAGES_NOT_ACTIVE").c_str(), ip.c_str())
                          .c_str());
        }
    }
    if (kept.empty()) error_log("LSIMAGES_NONE_ACTIVE");
    for (const std::string &ip : kept) {
        int at = -1;
        for (int i = 0; i < conf.count; ++i)
            if (conf.IP[static_cast<size_t>(i)] == ip) {
                at = i;
                break;
            }
        if (at < 0) {
            error_log(korv_fmt("Address for current image: %.31s.", ip.c_str()).c_str());
            error_log("LSIMAGES_IP_NOT_CONFIG");
        }
        out.IP.push_back(ip);
        out.port.push_back(conf.port[static_cast<size_t>(at)]);
        out.passwd.push_back(conf.passwd[static_cast<size_t>(at)]);
        ++out.count;
    }
    for (std::string &p : conf.passwd) wipe(p);
    return true;
}

bool (*lsimages)(const std::string &, const std::vector<std::string> *,
                 CECInfo &) = select_partitions;
