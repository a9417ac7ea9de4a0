// The microcode survey: every partition's answer checked and its data
// sections gathered into the managed system's upload file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korv.h"

namespace {

const std::string kSep(20, '=');

// Only the first 20 characters count, so the line end, or further text after the equals signs,
// does not matter.
bool is_sep(const std::string &l) { return l.compare(0, kSep.size(), kSep) == 0; }

std::string chomp(std::string l) {
    if (!l.empty() && l.back() == '\n') l.pop_back();
    return l;
}

// True means that stdio took the bytes, not that they reached the disk; a late write error shows
// at fflush() or fclose(), which is why callers check those too.
bool put(FILE *f, const std::string &s) { return fwrite(s.data(), 1, s.size(), f) == s.size(); }

}  // namespace

bool read_line(FILE *f, std::string &line) {
    line.clear();
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t n = getline(&buf, &cap, f);
    // Assigning by length keeps NUL bytes inside a line. A last line without a line end is
    // returned as it stands.
    if (n > 0) line.assign(buf, static_cast<size_t>(n));
    free(buf);
    return n > 0;
}

// Sets name only on success. The caller then owns both the stream and the file, and has to close
// the one and unlink or rename the other.
FILE *open_temp(const std::string &prefix, std::string &name, const char *how) {
    std::string t = prefix + "XXXXXX";
    int fd = mkostemp(t.data(), O_CLOEXEC);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, how);
    if (!f) {
        close(fd);
        unlink(t.c_str());
        return nullptr;
    }
    name = t;
    return f;
}

// For "/var/adm/korvscan/X.mup" the prefix is "/var/adm/korvscan/.X.mup.". Staying in the same
// directory keeps the later rename() within one file system, where it replaces the old file in one
// step.
FILE *replace_file(const std::string &path, std::string &tmp) {
    size_t slash = path.rfind('/');
    return open_temp(path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".", tmp, "w+");
}

// The data is flushed and synced before the rename, so the final name never points to a
// half-written file. The stream stays open on success and on failure; closing it is the caller's
// task.
bool commit_file(FILE *f, const std::string &tmp, const std::string &path) {
    if (fflush(f) != 0 || fsync(fileno(f)) != 0 || fchmod(fileno(f), 0644) != 0 ||
        rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Only the first character of the listing decides: '0' is partitioned, '1' is not. A system that
// is not partitioned must have exactly one partition contacted.
const char *get_partition_status(const MTMS_Data &m, int count) {
    std::string out;
    if (!lstyk({"-m", "-i", "-c"}, &m.MTMS, out)) error_log("MCODES_POPEN_LSJVO");
    const char *view = nullptr;
    if (!out.empty() && out[0] == '0') view = "JVOpartitioned";
    if (!out.empty() && out[0] == '1') view = "JVOnon-partitioned";
    if (!view) error_log("MCODES_PARSTATUS");
    if (out[0] == '1' && count != 1) error_log("MCODES_CONFLICTING_INFO");
    return view;
}

int exam_results(const std::string &file, FILE **out) {
    error_log("IN_EXAM_RESULTS");
    *out = nullptr;
    struct stat st;
    if (stat(file.c_str(), &st) != 0) error_log("RESULTS_FILESTATS");
    FILE *f = fopen(file.c_str(), "re");
    if (!f) error_log("RESULTS_FOPEN");
    // The open stream keeps the data readable after the name is gone, so an answer can be examined
    // only once and leaves no file behind.
    if (unlink(file.c_str()) != 0) error_log("RESULTS_UNLINK");
    std::string line;
    while (read_line(f, line)) {
        if (strncasecmp(line.c_str(), "RESULT=", 7) != 0) continue;
        int code = atoi(line.c_str() + 7);
        if (code == 0) {
            // Skips the line end of the empty line after "RESULT=0", so that the caller's first
            // read_line() gets the first line of the body.
            fgetc(f);
            *out = f;
        } else {
            fclose(f);
        }
        return code;
    }
    fclose(f);
    // With no RESULT line at all, the row's own number stands in for the partition's code, and
    // *out stays null.
    return atoi(get_enumber("RESULTS_CORRUPTED").c_str());
}

// The result indexes hdr in survey_mcodes(): 1 too short, 2 wrong file header, 3 wrong section
// header. The lines must be "1", "1", "OSimage", "1", "1"; a sixth is read past without a check,
// so copying starts at the seventh.
int verify_headers(FILE *f) {
    std::string a, b;
    if (!read_line(f, a) || !read_line(f, b)) return 1;
    if (chomp(a) != "1" || chomp(b) != "1") return 2;
    std::string h[4];
    if (!read_line(f, h[0])) return 1;
    int more = 0;
    while (more < 3 && read_line(f, h[more + 1])) ++more;
    if (more < 2) return 1;
    if (chomp(h[0]) != "OSimage" || chomp(h[1]) != "1" || chomp(h[2]) != "1") return 3;
    return 0;
}

// Copies up to and including the separator line. Returns 2 when the input ends before a separator,
// and 3 when the line after it does not begin with '0'; having no line there is accepted.
int build_tmp_file(FILE *tmp, FILE *in) {
    std::string line;
    for (;;) {
        if (!read_line(in, line)) return 2;
        if (is_sep(line)) break;
        if (!put(tmp, line)) error_log("MCODES_BUILDTMP_FPUTS_DATA");
    }
    if (!put(tmp, line)) error_log("MCODES_BUILDTMP_FPUTS_SEP");
    if (read_line(in, line) && line[0] != '0') return 3;
    return 0;
}

FILE *buildUploadFile(const MTMS_Data &m, int contacted, int failed, const char *view, FILE *tmp,
                      std::string &path) {
    error_log("IN_BUF");
    path = std::string("/var/adm/korvscan/") + m.MTMS + ".mup";
    std::string tname;
    FILE *f = replace_file(path, tname);
    if (!f) error_log("BUF_FOPEN");
    // With 4 contacted and 1 failed, got is 3: the file opens with 1, 3 and the view, and later
    // carries 4 and 3 before the copied sections.
    int got = contacted - failed;
    bool ok = put(f, korv_fmt("1\n%d\n%s\n", got, view));
    if (strcmp(view, "JVOpartitioned") == 0)
        ok = ok && put(f, "\"" + m.MODEL + "\" \"" + m.SERIAL + "\"\n");
    ok = ok && put(f, korv_fmt("%d\n%d\nhighest_level\n", contacted, got));
    std::string line;
    while (ok && read_line(tmp, line)) ok = put(f, line);
    // failcount and trailer are process-wide and also cover partitions found inactive, so this
    // count can differ from the failed parameter.
    ok = ok && put(f, korv_fmt("%d\n", failcount)) && put(f, trailer) && put(f, kSep + "\n0\n");
    if (!ok) {
        fclose(f);
        if (unlink(tname.c_str()) != 0) error_log("BUF_UNLINK");
        error_log("BUF_FPUTS");
    }
    if (!commit_file(f, tname, path)) {
        fclose(f);
        error_log("BUF_FPUTS");
    }
    // The renamed file is still open here, so the caller can read it from the start without
    // opening it by name.
    rewind(f);
    return f;
}

// The survey's answer: in the daemon a new reply file of the work directory
// holding "RESULT=0\n\n" and the lines of the upload file (all, or the
// non-empty ones); for the command the upload file itself. Closes `up`.
void hand_over(FILE *up, const std::string &prefix, bool skip_empty, const char *row_head,
               const char *row_body, const std::string &upload, std::string &reply) {
    if (mode != 1) {
        reply = upload;
        fclose(up);
        return;
    }
    FILE *r = open_temp(prefix, reply, "w");
    if (!r) error_log(row_head);
    if (!put(r, "RESULT=0\n\n")) error_log(row_head);
    std::string line;
    while (read_line(up, line)) {
        if (skip_empty && line == "\n") continue;
        if (!put(r, line)) error_log(row_body);
    }
    // Buffered lines may be written only now, so a full disk can first show in this result.
    if (fclose(r) != 0) error_log(row_body);
    fclose(up);
}

static bool survey_mcodes(const std::vector<std::string> &files, const MTMS_Data &m,
                          const CECInfo &ci, std::string &reply) {
    error_log("IN_FORMAT_MCODES");
    const char *view = get_partition_status(m, ci.count);
    std::string tname;
    FILE *tmp = open_temp(std::string(kWorkDir) + m.MTMS + ".mup.", tname, "w+");
    if (!tmp) error_log("MCODES_FOPEN_UPLOAD");
    int failed = 0;
    for (int i = 0; i < ci.count && i < static_cast<int>(files.size()); ++i) {
        const std::string &ip = ci.IP[static_cast<size_t>(i)];
        FILE *ans = nullptr;
        int code = exam_results(files[static_cast<size_t>(i)], &ans);
        const char *bad = nullptr;
        if (code == 0 && ans) {
            static const char *const hdr[] = {nullptr, "MCODES_CORRUPTED_OSIMAGE",
                                              "MCODES_FILEHEADER", "MCODES_SYSHEADER"};
            int h = verify_headers(ans);
            if (h != 0) {
                bad = hdr[h];
            } else {
                // Marks where this partition's lines begin. If earlier ones filled 900 bytes and
                // this one fails, tmp is cut back to 900; the flush must precede the cut, and the
                // seek keeps the next write from leaving a gap.
                long at = ftell(tmp);
                int b = build_tmp_file(tmp, ans);
                if (b == 2) bad = "MCODES_CORRUPTED_OSIMAGE";
                if (b == 3) bad = "MCODES_TRAILER";
                // A failed partition's lines, copied before its fault showed,
                // stay out of the upload file.
                if (bad && (fflush(tmp) != 0 || ftruncate(fileno(tmp), at) != 0 ||
                            fseek(tmp, at, SEEK_SET) != 0))
                    error_log("MCODES_BUILDTMP_FPUTS_DATA");
            }
            fclose(ans);
            if (bad) {
                // The composed text is not a row name, so error_log() logs it as a free text, not
                // fatal while MESG_FATAL is 0, and the survey goes on with the next partition.
                error_log(korv_fmt("%s %.31s", get_ermesg(bad).c_str(), ip.c_str()).c_str());
                HandleFailedImages(ip, get_enumber(bad).c_str());
                ++failed;
            }
            continue;
        }
        std::string c = korv_fmt("%d", code);
        if (c == get_enumber("RESULTS_CORRUPTED"))
            error_log(
                korv_fmt("%s %.31s", get_ermesg("RESULTS_CORRUPTED").c_str(), ip.c_str()).c_str());
        else
            error_log(korv_fmt("Error(rc=%s) %s %.31s", c.c_str(),
                               get_ermesg("MCODES_FAILED_IMAGE").c_str(), ip.c_str())
                          .c_str());
        HandleFailedImages(ip, c.c_str());
        ++failed;
    }
    // This also holds when ci.count is 0, since failed is then 0 as well.
    if (failed == ci.count) {
        fclose(tmp);
        unlink(tname.c_str());
        error_log("MCODES_ALL_IMAGES_CORRUPTED");
    }
    // tmp was written up to here; buildUploadFile() reads from the current position, so without
    // the rewind it would find no sections.
    rewind(tmp);
    std::string upload;
    FILE *up = buildUploadFile(m, ci.count, failed, view, tmp, upload);
    if (unlink(tname.c_str()) != 0) error_log("MCODES_UNLINK");
    fclose(tmp);
    hand_over(up, std::string(kWorkDir) + "MCODES" + m.MTMS + ".", false, "MCODES_WRITE_SUCCESS",
              "MCODES_WRITE_RESULTS", upload, reply);
    return true;
}

bool (*format_mcodes)(const std::vector<std::string> &, const MTMS_Data &, const CECInfo &,
                      std::string &) = survey_mcodes;
