// The command role (`korvscan`): options turned into a query for the request
// parser, then the survey or cache work of one managed system.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korv.h"

// ---- text routines ----------------------------------------------------------

namespace {

unsigned char latin_upper(unsigned char c) {
    if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 32);
    if (c >= 224 && c <= 254 && c != 247) return static_cast<unsigned char>(c - 32);
    return c;
}

}  // namespace

std::string stripspc(const std::string &s) {
    size_t b = s.find_first_not_of(" \n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \n");
    return s.substr(b, e - b + 1);
}

int strnucmp(const char *a, const char *b, size_t n) {
    error_log("IN_STRNUCMP");
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = latin_upper(static_cast<unsigned char>(a[i]));
        unsigned char y = latin_upper(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
    return 0;
}

int strucmp(const char *a, const char *b) {
    error_log("IN_STRUCMP");
    for (size_t i = 0;; ++i) {
        unsigned char x = latin_upper(static_cast<unsigned char>(a[i]));
        unsigned char y = latin_upper(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
}

char *strupr(char *s) {
    error_log("IN_STRUPR");
    for (char *p = s; *p; ++p) *p = static_cast<char>(latin_upper(static_cast<unsigned char>(*p)));
    return s;
}

// ---- options -------------------------------------------------------------------

namespace {

struct Opt {
    int count = 0;
    std::string value;
};
Opt opt_v, opt_c, opt_d, opt_o, opt_p, opt_m, opt_s;
int CmdSum = 0;

const char *const ArgTable[15] = {"000000011", "000100011", "100000011", "100100011", "110100011",
                                  "110000011", "010000011", "010100011", "110001111", "010001111",
                                  "101100011", "101010011", "001100011", "001010011", "001000011"};
const int kActionOf[15] = {A_MCODES, A_MCODES, A_VPDS, A_VPDS, 9,  9,  9, 9,
                           10,       10,       11,     12,     11, 12, 11};
int ValidCmdSumAr[15];

void add(Opt &o, int value) {
    if (o.count++ == 0) CmdSum += value;
}

[[noreturn]] void usage_fail(const char *msg) {
    if (msg) {
        // The system's error-message routine: the text, a colon and errno.
        fprintf(stderr, "%s: %s\n", msg, strerror(errno));
    }
    PrntUsage();
    fflush(nullptr);
    korv_exit(1);
}

int action_of(int sum) {
    for (int i = 0; i < 15; ++i)
        if (ValidCmdSumAr[i] == sum) return kActionOf[i];
    return 0;
}

}  // namespace

void PrntUsage() {
    printf(
        "\nUsage:\n%s [%s] [%s] [%s partition ID] [%s] [%s]\n\t [%s cec|drawer|partition] %s "
        "mtm %s serial\n\n%-3s -- Change the survey type from\n       'Microcode' to "
        "'VPD'\n%-3s -- Cache the VPD for a specified component\n%-3s -- Partition ID of "
        "partition to be cached\n%-3s -- Delete the particular MT/M/SN from cache\n%-3s -- "
        "Generates this usage statement\n%-3s -- Component: cec|drawer|partition\n%-3s -- "
        "Machine type and model\n%-3s -- Serial number\n\n",
        "korvscan", "-v", "-c", "-p", "-d", "-h", "-o", "-m", "-s", "-v", "-c", "-p", "-d", "-h",
        "-o", "-m", "-s");
}

void Init_ValidCmdSumAr() {
    for (int i = 0; i < 15; ++i) {
        int sum = 0;
        for (int k = 0; k < 9; ++k)
            if (ArgTable[i][k] == '1') sum += 256 >> k;
        ValidCmdSumAr[i] = sum;
    }
}

int LookUpCmdSum(int sum) { return action_of(sum) != 0 ? 1 : 0; }

int cmd_sum() { return CmdSum; }

void standalone_args(int argc, char **argv) {
    opt_v = opt_c = opt_d = opt_o = opt_p = opt_m = opt_s = Opt{};
    CmdSum = 0;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        Opt *o = nullptr;
        int value = 0;
        bool takes = false;
        if (strcmp(a, "-v") == 0)
            o = &opt_v, value = 256;
        else if (strcmp(a, "-c") == 0)
            o = &opt_c, value = 128;
        else if (strcmp(a, "-d") == 0)
            o = &opt_d, value = 64;
        else if (strcmp(a, "-o") == 0)
            o = &opt_o, takes = true;
        else if (strcmp(a, "-p") == 0)
            o = &opt_p, value = 4, takes = true;
        else if (strcmp(a, "-m") == 0)
            o = &opt_m, value = 2, takes = true;
        else if (strcmp(a, "-s") == 0)
            o = &opt_s, value = 1, takes = true;
        else
            usage_fail(nullptr);
        if (takes) {
            if (i + 1 >= argc || argv[i + 1][0] == '-') usage_fail(nullptr);
            std::string v = argv[++i];
            if (o == &opt_o) {
                for (char &ch : v) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
                value = v == "cec" ? 32 : v == "drawer" ? 16 : v == "partition" ? 8 : 0;
            }
            if (o->count == 0) o->value = v;
        }
        add(*o, value);
    }
    const std::string &w = opt_o.value;
    if (!opt_m.count || !opt_s.count)
        usage_fail("Missing Machine Type Model or Serial Numer, please try again.\n");
    if (opt_o.count && w != "cec" && w != "drawer" && w != "partition")
        usage_fail("Unknown component, please try again.\n");
    if (opt_o.count && w == "partition" && !opt_p.count)
        usage_fail("Unknown partition ID, please try again.\n");
    if (opt_p.count && w != "partition")
        usage_fail("Component is not \"partition\", please try again.\n");
    if (opt_d.count && opt_c.count)
        usage_fail("'d' and 'c' flags are mutually exclusive, please try again.\n");
    if (opt_d.count && opt_p.count)
        usage_fail("Deleting a partition is not allowed, please try again.\n");
}

std::string get_mesg() {
    int a = action_of(CmdSum);
    return korv_fmt("ACTION=%s&MRDM=NA&MODEL=%s&SERIAL=%s", a == A_MCODES ? "MCODES" : "VPDS",
                    url_encode(opt_m.value).c_str(), url_encode(opt_s.value).c_str());
}

int mtms_type(const MTMS_Data &m) {
    std::vector<std::string> cecs;
    std::string text = list_managed_cecs();
    for (const std::string &e : split_entries(text)) {
        std::vector<std::string> f = split_fields(e, ':');
        if (f.size() < 2) error_log("CORRUPTED_CEC_DATA");
        std::string t = stripspc(f[1]);
        if (m.MTMS.compare(0, t.size(), t) == 0) return 2;
    }
    return 3;
}

std::vector<std::string> get_ip(const MTMS_Data &m) {
    std::string text;
    if (!lstyk({"-i", "-p", "-c"}, &m.MTMS, text)) error_log("GETIP_POPEN");
    std::vector<std::string> entries = split_fields(text, ';');
    // The listing's line end after its last ";" is no entry.
    if (entries.size() > 1 && entries.back().find_first_not_of(" \t\r\n") == std::string::npos)
        entries.pop_back();
    if (text.empty()) error_log("GETIP_IPDATA_STRTOK");
    std::string want = opt_p.value + ":";
    for (const std::string &e : entries) {
        if (e.empty()) error_log("GETIP_IPDATA_STRLEN");
        if (e.compare(0, want.size(), want) != 0) continue;
        std::vector<std::string> f = split_fields(e, ':');
        if (f.size() < 2 || f[1].empty()) error_log("GETIP_IPDATA_STRTOK3");
        if (f.size() < 3 || f[2].empty()) error_log("GETIP_IPDATA_STRTOK4");
        if (f[2][0] == '0') error_log("IP_NOT_ACTIVE");
        return {stripspc(f[1])};
    }
    error_log("UNKNOWN_PARTITION_ID");
    return {};
}

int korv_command(int argc, char **argv) {
    mode = 2;
    error_log("IN_INV_STD");
    Init_ValidCmdSumAr();
    standalone_args(argc, argv);
    if (!LookUpCmdSum(CmdSum)) usage_fail("Usage error, please try again.\n");
    int action = action_of(CmdSum);
    CGIP c;
    std::string q = get_mesg();
    if (!cgiparse(q.c_str(), c)) error_log("STD_CGIP_NULL");
    MTMS_Data m;
    if (!get_mtms(c, m)) error_log("STD_MTMS_NULL");
    bool cache = action != A_MCODES;
    if (cache) {
        verify_cache();
        open_databases();
    }
    int lk = do_lock(kLockFile, 5);
    if (lk < 0) error_log("STD_DO_LOCK_AAF");
    if (action == 12) {
        del_vpd(m, 3);
        action = mtms_type(m) == 2 ? 9 : 0;
    } else if (action == 11) {
        del_vpd(m, 2);
        action = 0;
    }
    if (action != 0) {
        std::vector<std::string> pars;
        if (action == 10) pars = get_ip(m);
        CECInfo ci;
        if (!lsimages(m.MTMS, action == 10 ? &pars : nullptr, ci)) error_log("STD_CECINFO_NULL");
        ACTION = action == A_MCODES ? A_MCODES : A_VPDS;
        std::vector<std::string> mesgs = get_server_mesgs(ACTION, c, ci, m);
        for (std::string &p : ci.passwd) wipe(p);
        if (mesgs.empty()) error_log("STD_MESSAGES_NULL");
        std::vector<std::string> files;
        bool relayed = jvo_client(mesgs, ci, nullptr, files);
        for (std::string &t : mesgs) wipe(t);
        if (!relayed) error_log("STD_OUTFILES_NULL");
        std::string out;
        if (action == A_MCODES) {
            if (!format_mcodes(files, m, ci, out)) error_log("STD_MCODES_FMTFILE_NULL");
        } else if (action == A_VPDS) {
            if (!format_vpds(files, m, ci, out)) error_log("STD_VPDS_FMTFILE_NULL");
        } else {
            cache_ulovpd(files, ci, m);
        }
    }
    if (do_unlock(lk) != 0) error_log("STD_DO_UNLOCK_AAF");
    if (cache) close_databases();
    fflush(nullptr);
    korv_exit(0);
}
