// The request protocol: query-string parsing, the dispatcher, the local
// actions, the password check and the combined reply of the relayed actions.
#include <security/pam_appl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korv.h"

namespace {

// ISO 8859-1: a-z and the accented small letters (not the division sign).
unsigned char upper1(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 0xe0 && c <= 0xfe && c != 0xf7)) return c - 0x20;
    return c;
}

bool same_nocase(const std::string &a, const char *b) {
    size_t n = strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (upper1(static_cast<unsigned char>(a[i])) != upper1(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

int hexval(unsigned char c) { return (c & 0x0f) + (c > 64 ? 9 : 0); }

const char *pam_user, *pam_pass;

int PAM_conv(int n, const struct pam_message **msg, struct pam_response **resp, void *) {
    if (n <= 0) return PAM_CONV_ERR;
    if (!resp) {
        // Messages only, nowhere to put answers.
        for (int i = 0; i < n; ++i)
            if (msg[i]->msg_style != PAM_ERROR_MSG && msg[i]->msg_style != PAM_TEXT_INFO)
                return PAM_CONV_ERR;
        return PAM_SUCCESS;
    }
    auto *r = static_cast<struct pam_response *>(
        calloc(static_cast<size_t>(n), sizeof(struct pam_response)));
    if (!r) return PAM_CONV_ERR;
    for (int i = 0; i < n; ++i) {
        const char *answer = nullptr;
        switch (msg[i]->msg_style) {
            case PAM_PROMPT_ECHO_OFF:
                answer = pam_pass;
                break;
            case PAM_PROMPT_ECHO_ON:
                answer = pam_user;
                break;
            case PAM_ERROR_MSG:
            case PAM_TEXT_INFO:
                answer = "";
                break;
            default:
                answer = nullptr;
        }
        if (answer) r[i].resp = strdup(answer);
        if (!answer || !r[i].resp) {
            for (int j = 0; j < i; ++j)
                if (r[j].resp) {
                    explicit_bzero(r[j].resp, strlen(r[j].resp));
                    free(r[j].resp);
                }
            free(r);
            return PAM_CONV_ERR;
        }
    }
    *resp = r;
    return PAM_SUCCESS;
}

}  // namespace

// Passwords go once they are checked: no copy stays in the process.
void wipe(std::string &s) {
    if (!s.empty()) explicit_bzero(s.data(), s.size());
    s.clear();
}

std::string korv_upper(const std::string &s) {
    std::string o = s;
    for (char &c : o) c = static_cast<char>(upper1(static_cast<unsigned char>(c)));
    return o;
}

std::string decode_string(const char *text, size_t len, int upper) {
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            if (len - i < 3) break;
            out += static_cast<char>(hexval(static_cast<unsigned char>(text[i + 1])) * 16 +
                                     hexval(static_cast<unsigned char>(text[i + 2])));
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return upper ? korv_upper(out) : out;
}

std::string url_encode(const std::string &s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string o;
    for (unsigned char c : s) {
        if (isalnum(c) || c == '.' || c == '_' || c == '-' || c == '*') {
            o += static_cast<char>(c);
        } else if (c == ' ') {
            o += '+';
        } else {
            o += '%';
            o += hex[c >> 4];
            o += hex[c & 15];
        }
    }
    return o;
}

bool cgiparse(const char *query, CGIP &c) {
    error_log("IN_CGIPARSE");
    c = CGIP{};
    c.names.assign(static_cast<size_t>(c.size) + 2, {});
    c.values.assign(static_cast<size_t>(c.size) + 2, {});
    const char *p = query;
    while (*p) {
        const char *end = strchr(p, '&');
        size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
        if (len > 0) {
            const char *eq = static_cast<const char *>(memchr(p, '=', len));
            size_t nlen = eq ? static_cast<size_t>(eq - p) : len;
            int i = c.usedsz++;
            c.names[i] = decode_string(p, nlen, 1);
            c.values[i] = eq ? decode_string(eq + 1, len - nlen - 1, 0) : std::string();
            if (i >= c.size - 1) {
                c.size += c.size / 2;
                c.names.resize(static_cast<size_t>(c.size) + 2);
                c.values.resize(static_cast<size_t>(c.size) + 2);
            }
        }
        if (!end) break;
        p = end + 1;
    }
    return true;
}

int has_name_value(const char *name, const char *value, const CGIP &c) {
    error_log("IN_HNV");
    for (int i = 0; i < c.usedsz; ++i) {
        if (!same_nocase(c.names[i], name)) continue;
        if (!value) return i;
        if (strcmp(value, "(any real value)") == 0) {
            if (!c.values[i].empty()) return i;
        } else if (same_nocase(c.values[i], value)) {
            return i;
        }
    }
    return -1;
}

bool get_value(const char *name, const CGIP &c, std::string &out) {
    int i = has_name_value(name, nullptr, c);
    if (i < 0) return false;
    out = c.values[i];
    return true;
}

int get_action(const CGIP &c) {
    error_log("IN_GET_ACTION");
    static const char *const words[] = {"PING",     "ECHO",    "URLDECODE", "TESTPWD",
                                        "VERSIONS", "LOGICDB", "MCODES",    "VPDS"};
    for (int a = 0; a < 8; ++a)
        if (has_name_value("ACTION", words[a], c) >= 0) return a + 1;
    return A_JUNK;
}

long get_datalen(const CGIP &c) {
    error_log("IN_GET_DATALEN");
    std::string v;
    if (!get_value("DATALEN", c, v)) return 0;
    return strtol(v.c_str(), nullptr, 10);
}

bool get_mtms(const CGIP &c, MTMS_Data &m) {
    error_log("IN_GETMTMS");
    if (!get_value("MODEL", c, m.MODEL) || !get_value("SERIAL", c, m.SERIAL)) return false;
    // A decoded NUL would cut the key in file names and lstyk's arguments.
    if (m.MODEL.find('\0') != std::string::npos || m.SERIAL.find('\0') != std::string::npos)
        return false;
    // The key becomes part of file names.
    if (m.MODEL.find('/') != std::string::npos || m.SERIAL.find('/') != std::string::npos)
        return false;
    m.MTMS = m.MODEL + "_" + m.SERIAL;
    return true;
}

bool get_partitions(const CGIP &c, std::vector<std::string> &out) {
    error_log("IN_GETPARS");
    std::string v;
    if (!get_value("PARS", c, v)) return false;
    out.clear();
    size_t s = 0;
    for (;;) {
        size_t e = v.find(':', s);
        std::string a = v.substr(s, e == std::string::npos ? std::string::npos : e - s);
        if (!a.empty()) out.push_back(a);
        if (e == std::string::npos) break;
        s = e + 1;
    }
    return true;
}

std::string get_ldb(const CGIP &c) {
    error_log("IN_GET_LDB");
    long n = get_datalen(c);
    if (n < 0) n = 0;
    if (n > 80000) {
        error_log("DATA_TRUNC");
        n = 80000;
    }
    std::string buf(static_cast<size_t>(n) + 1, '\0');
    size_t have =
        excess_bytes_read < static_cast<size_t>(n) ? excess_bytes_read : static_cast<size_t>(n);
    memcpy(buf.data(), excess_buf.data(), have);
    if (have < static_cast<size_t>(n)) {
        long r = sreadn(0, clt_sockfd, buf.data() + have, static_cast<size_t>(n) - have);
        if (r > n - static_cast<long>(have)) error_log("READBUF_OVERFLOW");
    }
    excess_bytes_read = 0;
    excess_buf.clear();
    buf.resize(static_cast<size_t>(n));
    return buf;
}

std::vector<std::string> get_server_mesgs(int action, const CGIP &c, const CECInfo &ci,
                                          const MTMS_Data &m) {
    error_log("IN_GSM");
    std::vector<std::string> out;
    for (int i = 0; i < ci.count; ++i) {
        std::string pw = url_encode(ci.passwd[i]);
        switch (action) {
            case A_TESTPWD:
                out.push_back("ACTION=TESTPWD&MRDM=" + pw);
                break;
            case A_VERSIONS:
                out.push_back("ACTION=VERSIONS");
                break;
            case A_LOGICDB:
                out.push_back(
                    korv_fmt("ACTION=LOGICDB&MRDM=%s&DATALEN=%ld", pw.c_str(), get_datalen(c)));
                break;
            case A_MCODES:
                out.push_back("ACTION=MCODES&MRDM=" + pw);
                break;
            case A_VPDS:
                out.push_back("ACTION=VPDS&MRDM=" + pw + "&CLIENT=TYK&MODEL=" +
                              url_encode(m.MODEL) + "&SERIAL=" + url_encode(m.SERIAL));
                break;
        }
        wipe(pw);
    }
    return out;
}

int is_valid_passwd(const char *user, const char *passwd) {
    error_log("IN_IVP");
    if (!user || !*user || !passwd || !*passwd) return 0;
    pam_user = user;
    pam_pass = passwd;
    struct pam_conv conv = {PAM_conv, nullptr};
    pam_handle_t *h = nullptr;
    int st = pam_start("korvscan", user, &conv, &h);
    if (st == PAM_SUCCESS) st = pam_authenticate(h, 0);
    if (st == PAM_SUCCESS) st = pam_acct_mgmt(h, 0);
    pam_user = pam_pass = nullptr;
    if (h && pam_end(h, st) != PAM_SUCCESS) error_log("PAM_AUTH");
    return st == PAM_SUCCESS ? 1 : 0;
}
int (*korv_check_passwd)(const char *, const char *) = is_valid_passwd;

bool format(const std::vector<std::string> &files, const CECInfo &ci, std::string &out) {
    error_log("IN_FORMAT");
    std::string good, bad;
    int ngood = 0, nbad = 0;
    for (int i = 0; i < ci.count && i < static_cast<int>(files.size()); ++i) {
        FILE *f = fopen(files[i].c_str(), "re");
        if (!f) error_log("FOPEN_FORMAT");
        char line[80];
        if (!fgets(line, sizeof line, f)) {
            fclose(f);
            error_log("READ_FORMAT1");
        }
        const char *eq = strchr(line, '=');
        std::string code = eq ? std::string(eq + 1, strcspn(eq + 1, "\n")) : std::string();
        if (eq && strtol(eq + 1, nullptr, 10) == 0) {
            ++ngood;
            good += ci.IP[i] + "\n";
            if (ACTION == A_VERSIONS) {
                static const char *const rows[] = {"READ_FORMAT2", "READ_FORMAT3", "READ_FORMAT4"};
                for (int k = 0; k < 3; ++k) {
                    if (!fgets(line, sizeof line, f)) {
                        fclose(f);
                        error_log(rows[k]);
                    }
                    if (k > 0) good += line;
                }
            }
        } else {
            ++nbad;
            bad += ci.IP[i] + ":" + code + "\n";
        }
        fclose(f);
        if (unlink(files[i].c_str()) != 0) error_log("REMOVE_FORMAT");
    }
    std::string result = get_enumber(ngood == 0 ? "ALL_FAIL" : "PART_SUCCESS");
    out = "RESULT=" + result + korv_fmt("\n\n%d\n", ngood) + good +
          korv_fmt("%d\n", nbad + failcount) + bad + trailer;
    return true;
}

int ACTION = 0;

void do_ping() {
    error_log("IN_PING");
    if (shutdown(clt_sockfd, SHUT_RD) != 0) error_log("SHUTDOWN_PING");
}

void do_echo(const CGIP &c) {
    error_log("IN_ECHO");
    std::string data = get_ldb(c);
    server_send_data(data.c_str());
    shutdown(clt_sockfd, SHUT_RD);
}

void do_urldecode(const CGIP &c) {
    error_log("IN_URLDECODE");
    shutdown(clt_sockfd, SHUT_RD);
    if (WriteN("RESULT=0\n\n", 10) < 1) error_log("WRITEN_URLDECODE1");
    std::string out;
    for (int i = 0; i < c.usedsz; ++i) {
        const std::string &v = c.values[i].empty() ? std::string("(empty)") : c.values[i];
        // Padded by hand: a name or value may be as long as the request.
        auto pad = [](const std::string &t) {
            return t.size() >= 20 ? t : t + std::string(20 - t.size(), ' ');
        };
        out += korv_fmt("%5d: ", i) + pad(c.names[i]) + " " + pad(v) + "\n";
    }
    if (WriteN(out.c_str(), out.size() + 1) < 1) error_log("WRITEN_URLDECODE2");
}

void process() {
    error_log("IN_PROCESS");
    CGIP c;
    if (!cgiparse(readbuf, c)) error_log("CGIP_NULL");
    ACTION = get_action(c);
    if ((ACTION == A_LOGICDB || ACTION == A_ECHO) && get_datalen(c) > kMaxDatalen)
        error_log("DATALEN_TOOBIG");
    switch (ACTION) {
        case A_PING:
            do_ping();
            return;
        case A_ECHO:
            do_echo(c);
            return;
        case A_URLDECODE:
            do_urldecode(c);
            return;
        case A_TESTPWD:
        case A_VERSIONS:
        case A_LOGICDB:
        case A_MCODES:
        case A_VPDS:
            break;
        default:
            error_log("JUNK_DATA");
            return;
    }
    if (ACTION != A_VERSIONS) {
        std::string pw;
        // PAM would see a password only up to a decoded NUL.
        if (!get_value("MRDM", c, pw) || pw.find('\0') != std::string::npos) {
            wipe(pw);
            error_log("GETVALUE_NULL");
        }
        int ok = korv_check_passwd("korvscan", pw.c_str());
        wipe(pw);
        int i = has_name_value("MRDM", nullptr, c);
        wipe(c.values[i]);
        if (ok != 1) error_log("BAD_PASSWD");
    }
    std::vector<std::string> pars;
    bool have_pars = false;
    std::string ldb;
    if (ACTION == A_LOGICDB) {
        if (!get_partitions(c, pars)) error_log("IPARRAY_NULL");
        have_pars = true;
        ldb = get_ldb(c);
    }
    MTMS_Data m;
    if (!get_mtms(c, m)) error_log("MTMS_NULL");
    lock_request();
    CECInfo ci;
    if (!lsimages(m.MTMS, have_pars ? &pars : nullptr, ci)) error_log("CECINFO_NULL");
    std::vector<std::string> mesgs = get_server_mesgs(ACTION, c, ci, m);
    for (std::string &p : ci.passwd) wipe(p);
    if (mesgs.empty()) error_log("MESSAGES_NULL");
    std::vector<std::string> files;
    bool relayed = jvo_client(mesgs, ci, ACTION == A_LOGICDB ? &ldb : nullptr, files);
    for (std::string &t : mesgs) wipe(t);
    if (!relayed) error_log("OUTFILES_NULL");
    std::string reply;
    switch (ACTION) {
        case A_MCODES:
            if (!format_mcodes(files, m, ci, reply)) error_log("FMTSTR_NULL");
            server_send_file(reply.c_str());
            break;
        case A_VPDS:
            open_databases();
            if (!format_vpds(files, m, ci, reply)) error_log("FMTSTR_NULL");
            server_send_file(reply.c_str());
            close_databases();
            break;
        default:
            if (!format(files, ci, reply)) error_log("FMTSTR_NULL");
            server_send_data(reply.c_str());
    }
}
