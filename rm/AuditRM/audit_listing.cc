// The listing of audit records: messages of the commands, the layout, the
// heading line, table rows and the long form.
#include "audit_cmd.h"

#include <pv/ZEL_AuditRM_msgtbl.h>

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <memory>

// Turns structured audit records into text, using message texts from the command's catalog or the
// built-in defaults. packCbData runs first: it fills an AuditListing with headings, category
// words, column widths and start positions, which printHeaders and process_record then read
// without changing. process_record checks the six common elements and passes the record to the
// table row or the long form. Elements from 6 on are the message inserts followed by the
// template's further fields, so a further field is found at 6 + insertCount + its index.
const char *const com_field_names[6] = {"Time",     "Subsystem",  "SequenceNumber",
                                        "Category", "TemplateId", "Message"};

namespace {

// Heading message of each column.
const int heading_msgids[6] = {14, 16, 17, 19, 15, 18};

// A number outside the built-in table, 0 and negative ones included, gets the bad-id text instead
// of reading past the array.
const char *defaultText(int number) {
    return number > 0 && number < static_cast<int>(cu_mesgtbl_AuditCmd_set_count)
               ? cu_mesgtbl_AuditCmd_set[number]
               : cu_badid_AuditCmd_set;
}

}  // namespace

const char *AuditCmd::fetch(int number) const {
    const char *deflt = defaultText(number);
    if (catalog == reinterpret_cast<nl_catd>(-1)) return deflt;
    const char *text;
    do {
        // catgets reports failure by handing back the very default pointer, so the loop compares
        // pointers, not texts. errno is cleared before each try; an EINTR left from an earlier
        // call would otherwise repeat the lookup without end when the message is simply missing.
        errno = 0;
        text = catgets(catalog, kAuditCmdSet, number, deflt);
    } while (text == deflt && errno == EINTR);
    return text != nullptr ? text : "Missing message in catalog.\n";
}

void AuditCmd::output(int number, ...) const {
    va_list ap;
    va_start(ap, number);
    vfprintf(out, fetch(number), ap);
    va_end(ap);
}

// Formats into an allocated buffer first, because the end of the finished text decides whether a
// newline has to be added. When vasprintf fails nothing is printed, since text is then undefined.
void AuditCmd::outputErr(int number, ...) const {
    va_list ap;
    va_start(ap, number);
    char *text = nullptr;
    int n = vasprintf(&text, fetch(number), ap);
    va_end(ap);
    if (n < 0) return;
    fputs(text, err);
    if (n == 0 || text[n - 1] != '\n') fputc('\n', err);
    free(text);
}

// Joins a formatted message and the reason for errnum on one line. The buffer cuts the message to
// 127 bytes; strerror_r may return a text outside reason, so its result is printed.
void AuditCmd::outputSys(int number, int errnum, ...) const {
    char text[128];
    va_list ap;
    va_start(ap, errnum);
    vsnprintf(text, sizeof text, fetch(number), ap);
    va_end(ap);
    char reason[128];
    const char *r = strerror_r(errnum, reason, sizeof reason);
    fprintf(err, "%s%s\n", text, r);
}

// buffer must hold at least 50 bytes. On failure it is left empty with width 0, so a caller that
// pads by width still fills its column. width may be null.
void convert_time(char *buffer, time_t seconds, int *width) {
    buffer[0] = '\0';
    struct tm tm;
    if (localtime_r(&seconds, &tm) == nullptr || strftime(buffer, 50, "%x %X", &tm) == 0) {
        buffer[0] = '\0';
        if (width != nullptr) *width = 0;
        return;
    }
    if (width != nullptr) {
        int w = get_disp_width(buffer);
        *width = w < 0 ? 0 : w;
    }
}

// Counts terminal columns rather than bytes: in a UTF-8 locale a two-byte accented letter counts
// 1. A text with an unprintable character counts one column per character. A negative result means
// that memory ran out, which packCbData turns into an error.
int get_disp_width(const char *text) {
    size_t n = strlen(text);
    std::unique_ptr<wchar_t[]> wide(new (std::nothrow) wchar_t[n + 1]);
    if (!wide) return -1;
    size_t count = mbstowcs(wide.get(), text, n + 1);
    // Text the locale cannot read counts one column a byte.
    if (count == static_cast<size_t>(-1)) return static_cast<int>(n);
    int w = wcswidth(wide.get(), count);
    return w < 0 ? static_cast<int>(count) : w;
}

// Prepares l for either form and returns 0, or 2 after printing message 5 when a width cannot be
// measured. l.cmd, cols and ncols must be set beforehand; now is optional.
int packCbData(bool headings, bool longForm, AuditListing &l) {
    l.longForm = longForm;
    l.maxHeading = 0;
    if (headings || longForm) {
        for (int k = 0; k < l.ncols; ++k) {
            l.heading[k] = l.cmd->fetch(heading_msgids[l.cols[k]]);
            l.headWidth[k] = get_disp_width(l.heading[k].c_str());
            if (l.headWidth[k] < 0) {
                l.cmd->outputErr(5, l.cmd->prog);
                return 2;
            }
            l.maxHeading = std::max(l.maxHeading, l.headWidth[k]);
        }
    }
    l.info = l.cmd->fetch(12);
    l.error = l.cmd->fetch(13);
    l.infoWidth = get_disp_width(l.info.c_str());
    l.errorWidth = get_disp_width(l.error.c_str());
    if (l.infoWidth < 0 || l.errorWidth < 0) {
        l.cmd->outputErr(5, l.cmd->prog);
        return 2;
    }
    l.detail = false;
    // width and start are left unset here: the long form aligns on the widest label instead of on
    // columns.
    if (longForm) return 0;
    for (int k = 0; k < l.ncols; ++k) l.detail = l.detail || l.cols[k] == kColMessage;
    int at = 0;
    for (int k = 0; k < l.ncols; ++k) {
        int head = headings ? l.headWidth[k] : 0;
        if (!headings) l.headWidth[k] = 0;
        int w = head;
        switch (l.cols[k]) {
            case kColTime: {
                char text[50];
                int tw = 0;
                convert_time(text, l.now ? l.now() : time(nullptr), &tw);
                w = std::max(head, tw);
                break;
            }
            case kColSubsystem:
                w = std::max(head, 8);
                break;
            case kColSeq:
                w = std::max(head, 18);
                break;
            case kColCategory:
                w = std::max({head, l.infoWidth, l.errorWidth});
                break;
            case kColTemplate:
                w = std::max(head, 3);
                break;
            case kColMessage:
                // A last message column is printed uncut, so its width limits nothing; elsewhere
                // 80 matches what fixed80 writes, which keeps the following columns in place.
                w = k == l.ncols - 1 ? 4096 : 80;
                break;
        }
        l.width[k] = w;
        // One blank separates columns: widths 17, 8 and 18 start at 0, 18 and 27. Further lines of
        // a message are indented by this value.
        l.start[k] = at;
        at += w + 1;
    }
    return 0;
}

void printHeaders(const AuditListing &l) {
    for (int k = 0; k < l.ncols; ++k) {
        fputs(l.heading[k].c_str(), l.cmd->out);
        // The padding includes the separating blank: a heading 9 wide in a column of 18 is
        // followed by 10 blanks.
        if (k + 1 < l.ncols) fprintf(l.cmd->out, "%*s", l.width[k] - l.headWidth[k] + 1, "");
    }
    fputc('\n', l.cmd->out);
}

namespace {

void spaces(FILE *out, int n) {
    // The test matters because printf takes a negative width as left alignment with its absolute
    // value: -3 would print three blanks instead of none.
    if (n > 0) fprintf(out, "%*s", n, "");
}

// A text of a record as it is shown: unchanged, or on a terminal with its
// control characters other than newline and tab escaped (a record must not
// drive the terminal).
std::string shown(const AuditListing &l, const char *text) {
    std::string s = text != nullptr ? text : "";
    if (!l.escape) return s;
    std::string out;
    // Bytes are taken as unsigned, so those from 0x80 up, which make up multibyte characters, are
    // not mistaken for control characters; 0x1b becomes the four characters \x1b.
    for (unsigned char c : s) {
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The record's message text (its format with the inserts that follow the
// six common elements), or empty.
std::string messageOf(const AuditListing &l, const pv_structured_data_t *r) {
    pv_char_t *text = nullptr;
    cu_fmt_msg_1(r->elements[5].value.ptr_char, r->elements + 6,
                 static_cast<int>(r->element_count) - 6, &text);
    std::string s = text != nullptr ? text : "";
    if (text != nullptr) cu_rel_errmsg_1(text);
    return shown(l, s.c_str());
}

void fixed80(FILE *out, const std::string &line) { fprintf(out, "%-80.80s", line.c_str()); }

// An error record's further text fields that hold something, as
// "Display name: text" lines: what the message leaves out (the error text
// of a failed monitoring, say) is said with it.
std::string detailOf(const AuditListing &l, const pv_structured_data_t *r) {
    if (!l.detail || r->elements[3].value.val_uint32 == 0 || !l.getExtFDs) return "";
    const AuditExtFD *fd =
        l.getExtFDs(r->elements[1].value.ptr_char, r->elements[4].value.val_uint32);
    if (fd == nullptr) return "";
    std::string text;
    for (size_t f = 0; f < fd->fields.size(); ++f) {
        size_t at = 6 + fd->insertCount + f;
        // The record may hold fewer elements than the template describes, so both the position and
        // the element's own type are checked before its pointer is read.
        if (fd->fields[f].type != PV_CHAR_PTR || at >= r->element_count ||
            r->elements[at].data_type != PV_CHAR_PTR)
            continue;
        std::string value = shown(l, r->elements[at].value.ptr_char);
        while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
        if (!value.empty()) text += fd->fields[f].name + ": " + value + "\n";
    }
    return text;
}

void process_tabular(const AuditListing &l, const pv_structured_data_t *r) {
    FILE *out = l.cmd->out;
    std::string rest;
    int messageCol = -1;
    for (int k = 0; k < l.ncols; ++k) {
        const int w = l.width[k];
        switch (l.cols[k]) {
            case kColTime: {
                char text[50];
                int tw = 0;
                convert_time(text, static_cast<time_t>(r->elements[0].value.val_int64 / 1000000),
                             &tw);
                fputs(text, out);
                spaces(out, w - tw);
                break;
            }
            case kColSubsystem:
                fprintf(out, "%*.*s", w, w, shown(l, r->elements[1].value.ptr_char).c_str());
                break;
            case kColSeq:
                fprintf(out, "0x%016llx",
                        static_cast<unsigned long long>(r->elements[2].value.val_int64));
                spaces(out, w - 18);
                break;
            case kColCategory: {
                bool info = r->elements[3].value.val_uint32 == 0;
                fputs(info ? l.info.c_str() : l.error.c_str(), out);
                spaces(out, w - (info ? l.infoWidth : l.errorWidth));
                break;
            }
            case kColTemplate:
                // The precision fills up with zeros to the full column width: id 7 in a width of 3
                // prints as 007.
                fprintf(out, "%*.*u", w, w, r->elements[4].value.val_uint32);
                break;
            case kColMessage: {
                std::string text = messageOf(l, r);
                size_t nl = text.find('\n');
                std::string first = text.substr(0, nl);
                if (nl != std::string::npos) rest = text.substr(nl + 1);
                if (std::string more = detailOf(l, r); !more.empty()) {
                    if (!rest.empty() && rest.back() != '\n') rest += '\n';
                    rest += more;
                }
                if (k == l.ncols - 1)
                    fputs(first.c_str(), out);
                else
                    fixed80(out, first);
                messageCol = k;
                break;
            }
        }
        fputc(' ', out);
    }
    fputc('\n', out);
    // The message's further lines, under its column.
    while (messageCol >= 0 && !rest.empty()) {
        size_t nl = rest.find('\n');
        std::string line = rest.substr(0, nl);
        rest = nl == std::string::npos ? "" : rest.substr(nl + 1);
        // A message that ends in a blank line would otherwise add an empty row; blank lines in the
        // middle are kept.
        if (line.empty() && rest.empty() && nl != std::string::npos) break;
        spaces(out, l.start[messageCol]);
        if (messageCol == l.ncols - 1)
            fputs(line.c_str(), out);
        else
            fixed80(out, line);
        fputc('\n', out);
    }
}

// A text whose lines after the first start under the values.
void continued(FILE *out, const std::string &text, int label) {
    for (char c : text) {
        fputc(c, out);
        if (c == '\n') spaces(out, label + 1);
    }
}

void process_longoutput(const AuditListing &l, const pv_structured_data_t *r) {
    const AuditExtFD *fd =
        l.getExtFDs ? l.getExtFDs(r->elements[1].value.ptr_char, r->elements[4].value.val_uint32)
                    : nullptr;
    if (fd == nullptr) return;
    FILE *out = l.cmd->out;
    // Worked out per record, since field names differ by template. With a label width of 20, a
    // heading 4 wide gets 17 blanks, so the equals signs line up.
    const int label = std::max(l.maxHeading, fd->maxWidth);
    for (int k = 0; k < l.ncols; ++k) {
        fputs(l.heading[k].c_str(), out);
        spaces(out, label - l.headWidth[k] + 1);
        fputs("= ", out);
        switch (l.cols[k]) {
            case kColTime: {
                char text[50];
                int64_t us = r->elements[0].value.val_int64;
                convert_time(text, static_cast<time_t>(us / 1000000), nullptr);
                // A time that could not be converted leaves the value empty, fraction included;
                // otherwise 5000042 microseconds show second 5 followed by 000042.
                if (text[0] != '\0')
                    fprintf(out, "%s %.6u", text, static_cast<unsigned>(us % 1000000));
                break;
            }
            case kColSubsystem:
                fputs(shown(l, r->elements[1].value.ptr_char).c_str(), out);
                break;
            case kColSeq:
                fprintf(out, "0x%016llx",
                        static_cast<unsigned long long>(r->elements[2].value.val_int64));
                break;
            case kColCategory:
                fputs(r->elements[3].value.val_uint32 == 0 ? l.info.c_str() : l.error.c_str(), out);
                break;
            case kColTemplate:
                fprintf(out, "%u", r->elements[4].value.val_uint32);
                break;
            case kColMessage: {
                std::string text = messageOf(l, r);
                while (!text.empty() && text.back() == '\n') text.pop_back();
                continued(out, text, label);
                break;
            }
        }
        fputc('\n', out);
    }
    for (size_t f = 0; f < fd->fields.size(); ++f) {
        const AuditExtFD::Field &field = fd->fields[f];
        if (field.type != PV_CHAR_PTR) continue;
        fputs(field.name.c_str(), out);
        spaces(out, label - field.width + 1);
        fputs("= ", out);
        size_t at = 6 + fd->insertCount + f;
        // A record too short for the field, or with another type there, keeps the label with an
        // empty value.
        if (at < r->element_count && r->elements[at].data_type == PV_CHAR_PTR)
            continued(out, shown(l, r->elements[at].value.ptr_char), label);
        fputc('\n', out);
    }
    fputc('\n', out);
}

}  // namespace

// The element types are checked here once, because both forms read the common values without
// looking at their types again. A record that fails, or has no message format, is reported with
// message 11 and skipped, so the caller can go on with the next.
void process_record(const AuditListing &l, const pv_structured_data_t *r) {
    static const pv_data_type_t types[6] = {PV_INT64,  PV_CHAR_PTR, PV_INT64,
                                            PV_UINT32, PV_UINT32,   PV_CHAR_PTR};
    bool ok = r != nullptr && r->element_count >= 6;
    for (int k = 0; ok && k < 6; ++k) ok = r->elements[k].data_type == types[k];
    if (!ok || r->elements[5].value.ptr_char == nullptr) {
        l.cmd->outputErr(11, l.cmd->prog);
        return;
    }
    if (l.longForm)
        process_longoutput(l, r);
    else
        process_tabular(l, r);
}
