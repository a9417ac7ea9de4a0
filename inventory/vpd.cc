// The VPD survey: partition answers and console lists cached stanza by
// stanza, and the managed system's upload file written from the cache.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cache_db.h"
#include "korv.h"

namespace {

const std::string kSep(20, '=');

bool is_sep(const std::string &l) { return l.compare(0, kSep.size(), kSep) == 0; }

// The keyword of a VPD line (its characters 2 and 3), or "" for other lines.
std::string kw(const std::string &l) { return l.size() >= 3 && l[0] == '*' ? l.substr(1, 2) : ""; }

// The value of a VPD line: from its character 5 on, without the line end.
std::string val(const std::string &l) {
    std::string v = l.size() > 4 ? l.substr(4) : "";
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    return v;
}

bool is_vc50(const std::string &l) {
    std::string v = val(l);
    return kw(l) == "VC" && v.size() >= 3 && v[0] == '5' && v[2] == '0';
}

bool put(FILE *f, const std::string &s) { return fwrite(s.data(), 1, s.size(), f) == s.size(); }

const TxnRows kPut1 = {"CACHED_DB_TXN_BEGIN",  "CACHED_DB_TXN_COMMIT", "CACHED_DB_TXN_ABORT",
                       "CACHED_DB_TXN_FATAL",  "CACHED_DBP_ERROR",     "CACHED_TXN_CHECKPT_FATAL",
                       "CACHED_TXN_CHECKPOINT"};
const TxnRows kPut2 = {"CACHED_DB_TXN_BEGIN2",  "CACHED_DB_TXN_COMMIT2",
                       "CACHED_DB_TXN_ABORT2",  "CACHED_DB_TXN_FATAL2",
                       "CACHED_DBP_ERROR2",     "CACHED_TXN_CHECKPT_FATAL2",
                       "CACHED_TXN_CHECKPOINT2"};
const TxnRows kDel[4] = {
    {"DEL_DB_TXN_BEGIN1", "DEL_DB_TXN_COMMIT1", "DEL_DB_TXN_ABORT1", "DEL_DB_TXN_FATAL1", "DEL_DB1",
     "DEL_TXN_CHECKPT_FATAL1", "DEL_TXN_CHECKPOINT1"},
    {"DEL_DB_TXN_BEGIN2", "DEL_DB_TXN_COMMIT2", "DEL_DB_TXN_ABORT2", "DEL_DB_TXN_FATAL2", "DEL_DB2",
     "DEL_TXN_CHECKPT_FATAL2", "DEL_TXN_CHECKPOINT2"},
    {"DEL_DB_TXN_BEGIN3", "DEL_DB_TXN_COMMIT3", "DEL_DB_TXN_ABORT3", "DEL_DB_TXN_FATAL3", "DEL_DB3",
     "DEL_TXN_CHECKPT_FATAL3", "DEL_TXN_CHECKPOINT3"},
    {"DEL_DB_TXN_BEGIN4", "DEL_DB_TXN_COMMIT4", "DEL_DB_TXN_ABORT4", "DEL_DB_TXN_FATAL4", "DEL_DB4",
     "DEL_TXN_CHECKPT_FATAL4", "DEL_TXN_CHECKPOINT4"}};

// Every record of one component: false when a cursor fails.
bool component_records(const std::string &key, std::vector<std::string> &pkeys,
                       std::vector<std::string> *data) {
    pkeys.clear();
    JoinCursor jc;
    if (!join_db(key, jc)) return true;
    std::string k, d;
    int r;
    while ((r = join_next(jc, k, d)) == 0) {
        pkeys.push_back(k);
        if (data) data->push_back(d);
    }
    int c = join_close(jc);
    return r == DB_NOTFOUND && c == 0;
}

std::vector<std::string> drawer_keys(const std::string &mtms) {
    std::vector<std::string> keys;
    token_cmd(list_io_drawers(mtms), keys);
    return keys;
}

}  // namespace

bool cache_data(const std::string &stanza, const std::string &suffix, const std::string &key) {
    std::string k = stripspc(key), s = stripspc(suffix);
    std::string pk = k + s;
    if (k.size() > kMaxComponentKey || pk.size() > kMaxPrimaryKey || stanza.size() > kMaxStanza)
        return false;
    txn_put(dbp, pk, stanza, kPut1);
    txn_put(dbq, k, pk, kPut2);
    return true;
}

bool get_stanza(const std::string &key, const std::string &suffix, std::string &out) {
    std::string want = stripspc(key) + stripspc(suffix);
    JoinCursor jc;
    if (!join_db(stripspc(key), jc)) return false;
    std::string k, d;
    bool found = false;
    while (join_next(jc, k, d) == 0)
        if (k == want) {
            out = d;
            found = true;
            break;
        }
    if (join_close(jc) != 0) error_log(found ? "GET_STANZA_DBC_CLOSE1" : "GET_STANZA_DBC_CLOSE2");
    return found;
}

void corrupted_data(const std::string &ip) {
    HandleFailedImages(ip, get_enumber("CORRUPTED_VPD").c_str());
    error_log(korv_fmt("%s %.31s.", get_ermesg("CORRUPTED_VPD").c_str(), ip.c_str()).c_str());
}

std::string build_Vptrs(const std::vector<std::string> &options, const std::string &mtms,
                        const char *keyword) {
    std::string text;
    if (!lstyk(options, &mtms, text)) error_log("VPD_PTRS_POPEN_ERROR");
    std::vector<std::string> keys;
    token_cmd(text, keys);
    std::string out;
    for (const std::string &k : keys) {
        size_t u = k.find('_');
        if (u == 0 || k.empty()) error_log("VPD_PTRS_LSJVO_MODEL");
        if (u == std::string::npos || u + 1 >= k.size()) error_log("VPD_PTRS_LSJVO_SERIAL");
        out += korv_fmt("*%s \"%s\" \"%s\"\n", keyword, k.substr(0, u).c_str(),
                        k.substr(u + 1).c_str());
    }
    return out;
}

namespace {

// One partition's VPD answer, read line by line.
struct Answer {
    FILE *f;
    std::string line;
    std::string back;  // a line read ahead and given back
    bool has_back = false;
    bool next() {
        if (has_back) {
            has_back = false;
            line.swap(back);
            return true;
        }
        return read_line(f, line);
    }
};

}  // namespace

void cache_components(FILE *in, int idx, const CECInfo &ci, const MTMS_Data &m) {
    const std::string &ip = ci.IP[static_cast<size_t>(idx)];
    int partitioned = is_partitioned(m.MTMS);
    std::vector<std::string> cecs, drawers;
    std::string cl = list_managed_cecs();
    token_cmd(cl, cecs);
    token_cmd(list_io_drawers(m.MTMS), drawers);
    Answer a{in, {}, {}};
    auto bad = [&] { corrupted_data(ip); };
    // The first stanza of the answer: the partition's own.
    if (!a.next() || kw(a.line) != "FC") return bad();
    std::string first = a.line;
    if (!a.next() || kw(a.line) != "VC") return bad();
    first += a.line;
    for (;;) {
        if (!a.next()) error_log("CC_READ_ERROR1");
        if (kw(a.line) == "FC") break;
        if (kw(a.line) != "OS") first += a.line;
    }
    if (!cache_data(first, m.MTMS + "A", m.MTMS)) return bad();
    int others = 0;
    for (;;) {
        if (is_sep(a.line)) return;
        // Head stanza: FC, VC 5.0, everything up to the next FC.
        std::string head = a.line;
        if (!a.next()) return bad();
        if (!is_vc50(a.line)) error_log("VPDS_READ_SYSHEADER");
        head += a.line;
        std::string tm, se, yl;
        for (;;) {
            if (!a.next()) return bad();
            if (kw(a.line) == "FC") break;
            if (kw(a.line) == "TM") tm = val(a.line).substr(0, 31);
            if (kw(a.line) == "SE") se = val(a.line);
            if (kw(a.line) == "YL") yl = val(a.line);
            head += a.line;
        }
        if (tm.empty() || se.empty() || yl.empty()) return bad();
        std::string key = stripspc(tm) + "_" + stripspc(se);
        bool cec = std::find(cecs.begin(), cecs.end(), key) != cecs.end();
        bool drawer = !cec && std::find(drawers.begin(), drawers.end(), key) != drawers.end();
        std::string w;
        if (!cec && !drawer) w = korv_fmt("W%d", ++others);
        // Fixed lines: FC and VC (the C record), N1, OS, up to two Z lines,
        // VD on a partitioned system, N2, then V9/VA on a managed system.
        std::string crec = a.line;
        if (!a.next()) error_log("CC_READ_ERROR4");
        if (kw(a.line) != "VC") return bad();
        crec += a.line;
        std::string drec, vd, grec;
        if (!a.next()) error_log("CC_READ_ERROR5");
        if (kw(a.line) != "N1") return bad();
        drec += a.line;
        if (!a.next()) error_log("CC_READ_ERROR6");
        if (kw(a.line) != "OS") return bad();
        drec += a.line;
        if (!a.next()) return bad();
        for (int z = 0; z < 2 && kw(a.line)[0] == 'Z'; ++z) {
            if (cec) drec += a.line;
            if (!a.next()) return bad();
        }
        if (partitioned) {
            if (kw(a.line) != "VD") return bad();
            vd = a.line;
            drec += a.line;
            if (!a.next()) error_log("CC_READ_ERROR8");
        }
        if (kw(a.line) != "N2") return bad();
        drec += a.line;
        if (!a.next()) error_log("CC_READ_ERROR9");
        if (cec)
            while (kw(a.line) == "V9" || kw(a.line) == "VA") {
                grec += a.line;
                if (!a.next()) error_log("CC_READ_ERROR9");
            }
        const std::string &home = (cec || drawer) ? key : m.MTMS;
        std::string dsuf = "D";
        if (partitioned) dsuf += stripspc(vd);
        if (!cache_data(crec, w + "C", home) || !cache_data(head, w + "B" + yl, home) ||
            !cache_data(drec, w + dsuf, home) || (!grec.empty() && !cache_data(grec, "G", home)))
            return bad();
        // Sub-stanzas up to the separator or the head of the next component.
        bool firstsub = true;
        for (;;) {
            if (is_sep(a.line)) return;
            if (kw(a.line) != "FC") error_log("VPDS_READ_FC");
            std::string sub = a.line, syl, spl;
            if (!a.next()) return bad();
            if (firstsub && !is_vc50(a.line)) error_log("VPDS_READ_VC");
            if (!firstsub && is_vc50(a.line)) {
                // A new component: its FC line heads the next stanza.
                a.back = a.line;  // the VC line read ahead
                a.has_back = true;
                a.line = sub;
                break;
            }
            firstsub = false;
            for (;;) {
                if (kw(a.line) == "FC" || is_sep(a.line)) break;
                if (kw(a.line) == "YL") syl = val(a.line);
                if (kw(a.line) == "PL") spl = val(a.line);
                sub += a.line;
                if (!a.next()) return bad();
            }
            std::string suf;
            if (!syl.empty() && (cec || drawer)) {
                suf = syl;
            } else if (!syl.empty()) {
                suf = w + syl;
            } else {
                if (spl.empty()) error_log("VPDS_NO_LOCODE");
                suf = w + "V" + spl;
            }
            const std::string &where = (!syl.empty() && (cec || drawer)) ? key : m.MTMS;
            if (!cache_data(sub, suf, where)) return bad();
        }
    }
}

void cache_ulovpd(const std::vector<std::string> &files, const CECInfo &ci, const MTMS_Data &m) {
    if (list_managed_cecs().find(m.MTMS) == std::string::npos) error_log("NOT_A_CEC");
    std::string racks = build_Vptrs({"-i", "-r", "-c"}, m.MTMS, "V3");
    if (!racks.empty()) cache_data(racks, "E", m.MTMS);
    std::string drawers = build_Vptrs({"-i", "-c"}, m.MTMS, "V6");
    if (!drawers.empty()) cache_data(drawers, "F", m.MTMS);
    for (int i = 0; i < ci.count && i < static_cast<int>(files.size()); ++i) {
        const std::string &ip = ci.IP[static_cast<size_t>(i)];
        FILE *ans = nullptr;
        int code = exam_results(files[static_cast<size_t>(i)], &ans);
        if (code == 0 && ans) {
            std::string line;
            bool ok = true;
            for (int k = 0; k < 6 && ok; ++k) ok = read_line(ans, line);
            if (ok)
                cache_components(ans, i, ci, m);
            else
                corrupted_data(ip);
            fclose(ans);
            continue;
        }
        std::string c = korv_fmt("%d", code);
        HandleFailedImages(ip, c.c_str());
        error_log(korv_fmt("Error(rc=%s) %s %.31s", c.c_str(),
                           get_ermesg("VPDS_FAILED_IMAGE").c_str(), ip.c_str())
                      .c_str());
    }
}

void cache_unallocated(const MTMS_Data &m) {
    std::string text;
    if (!lstyk({"-i", "-d", "-c"}, &m.MTMS, text)) error_log("CACHEUN_POPEN");
    if (text.empty()) return;
    // Stanzas, each from an FC line to the next.
    std::vector<std::string> stanzas;
    size_t s = 0;
    while (s < text.size()) {
        size_t e = s;
        for (;;) {
            e = text.find('\n', e);
            if (e == std::string::npos) {
                e = text.size();
                break;
            }
            ++e;
            if (e >= text.size() || text.compare(e, 3, "*FC") == 0) break;
        }
        stanzas.push_back(text.substr(s, e - s));
        s = e;
    }
    const std::string &head = stanzas[0];
    for (size_t i = 1; i < stanzas.size(); ++i) {
        std::string tm, se, yl, line;
        size_t p = 0;
        const std::string &st = stanzas[i];
        while (p < st.size()) {
            size_t e = st.find('\n', p);
            line = st.substr(p, e == std::string::npos ? std::string::npos : e + 1 - p);
            p = e == std::string::npos ? st.size() : e + 1;
            if (kw(line) == "TM") tm = stripspc(val(line));
            if (kw(line) == "SE") se = stripspc(val(line));
            if (kw(line) == "YL") yl = stripspc(val(line));
        }
        if (tm.empty() || se.empty()) {
            error_log("CACHEUN_CORRUPTED");
            return;
        }
        std::string key = (tm + "_" + se).substr(0, 31);
        std::string have;
        if (get_stanza(key, yl, have)) continue;
        if (!cache_data(st, "Z" + yl + "Z", key) || !cache_data(head, "X", key))
            error_log(korv_fmt("Unallocated adapter %.31s too large for the cache.", key.c_str())
                          .c_str());
    }
}

// Deletes the records of one component: all, or the console's adapter
// records ("Z"/"X" suffixes) with their secondary pairs. False: stop.
static bool del_records(const std::string &key, bool adapters_only, bool with_secondary,
                        const char *cursor_row, const TxnRows &prim, const TxnRows &sec) {
    std::vector<std::string> pkeys;
    JoinCursor probe;
    bool has = join_db(key, probe);
    if (has) join_close(probe);
    if (!has) return true;
    if (!component_records(key, pkeys, nullptr) || (pkeys.empty() && !adapters_only)) {
        error_log(cursor_row);
        return false;
    }
    for (const std::string &pk : pkeys) {
        // The adapter records by their suffix: a key or location code that
        // happens to end in Z or X is no adapter record.
        std::string suf = stripspc(pk).substr(std::min(pk.size(), key.size()));
        bool adapter = suf == "X" || (suf.size() >= 2 && suf.front() == 'Z' && suf.back() == 'Z');
        if (adapters_only && !adapter) continue;
        txn_del(dbp, pk, nullptr, prim);
        // A secondary pair left behind would point the join at nothing.
        if (adapters_only) txn_del(dbq, key, &pk, sec);
    }
    env_checkpoint(prim);
    if (with_secondary) {
        txn_del(dbq, key, nullptr, sec);
        env_checkpoint(sec);
    }
    return true;
}

void del_vpd(const MTMS_Data &m, int type) {
    if (type == 2 || type == 3) {
        if (!del_records(m.MTMS, false, true, "DEL_CEC_GET_CURSOR", kDel[0], kDel[1])) return;
        if (type == 3) return;
    }
    std::vector<std::string> keys = drawer_keys(m.MTMS);
    keys.push_back(m.MTMS);
    for (const std::string &k : keys)
        if (!del_records(k, type == 4, type == 2, "DEL_DRAWER_GET_CURSOR", kDel[2], kDel[3]))
            return;
}

void verify_cache() {
    std::string marker = std::string(kCacheDir) + "/save_cache";
    struct stat st;
    if (lstat(marker.c_str(), &st) == 0) return;
    if (lstat(kCacheDir, &st) == 0) {
        remove_dir(kCacheDir);
        if (lstat(kCacheDir, &st) == 0) error_log("VPDS_CACHE_UNLINK");
    }
    if (mkdir(kCacheDir, 0700) != 0) error_log("VPDS_OPENDIR_CACHE");
    FILE *f = fopen(marker.c_str(), "wx");
    if (!f) error_log("VPDS_FOPEN_CACHE_WRITE");
    bool ok = put(f, "This file prevents the cache from being deleted");
    if (fclose(f) != 0 || !ok) error_log("VPDS_FPUTS_CACHE_SAVE");
}

static bool survey_vpds(const std::vector<std::string> &files, const MTMS_Data &m,
                        const CECInfo &ci, std::string &reply) {
    cache_ulovpd(files, ci, m);
    del_vpd(m, 4);
    cache_unallocated(m);
    std::string body;
    std::vector<std::string> pk, data;
    if (!component_records(m.MTMS, pk, &data)) error_log("VPDS_GET_CURSOR_CEC");
    for (const std::string &d : data) body += d;
    std::vector<std::string> drawers = drawer_keys(m.MTMS);
    std::sort(drawers.begin(), drawers.end());
    for (const std::string &k : drawers) {
        data.clear();
        if (!component_records(k, pk, &data)) error_log("VPDS_GET_CURSOR_DRAWER");
        for (const std::string &d : data) body += d;
    }
    std::string console;
    if (!lstyk({"-i", "-v"}, nullptr, console)) error_log("VPDS_JVO_VPD");
    std::string date = get_date();
    if (date.empty()) error_log("VPDS_DATE_NULL");
    std::string path = std::string("/var/adm/korvscan/") + m.MTMS + ".vup", tname;
    FILE *up = replace_file(path, tname);
    if (!up) error_log("VPDS_FOPEN_CECVPD");
    bool ok = put(up, "1\njvo\n" + m.MTMS + "\n*VC 15.0\n*N1 :1.1.0.0\n*N2 " + date + "\n") &&
              put(up, console) && put(up, body);
    if (failcount == 0)
        ok = ok && put(up, kSep + "\n0\n");
    else
        ok = ok && put(up, kSep + "\n" + korv_fmt("%d\n", failcount)) && put(up, trailer);
    ok = ok && put(up, kSep + "\n0\n");
    if (!ok) {
        fclose(up);
        unlink(tname.c_str());
        error_log("VPDS_FPUTS_FILESEP3");
    }
    if (!commit_file(up, tname, path)) {
        fclose(up);
        error_log("VPDS_FPUTS_FILESEP3");
    }
    rewind(up);
    hand_over(up, std::string(kWorkDir) + "VPDS" + m.MTMS + ".", true, "VPDS_WRITE_FINAL_TMP1",
              "VPDS_WRITE_FINAL_TMP2", path, reply);
    return true;
}

bool (*format_vpds)(const std::vector<std::string> &, const MTMS_Data &, const CECInfo &,
                    std::string &) = survey_vpds;
