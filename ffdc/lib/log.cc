// Error-log entries: one line in the system log per incident, in fields
// separated by ":::" that the report command finds again by the failure
// identifier in it.
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "lib_internal.h"
#include "util_internal.h"

namespace pv::ffdc {
namespace {

constexpr const char *kRoutine = "fc_log_error";
constexpr int kCodeVersion = 2;
// Counts the ending zero when it sizes the buffer in location_field, so the text there has at most
// 45 characters, and counts only characters when the field is padded.
constexpr int kLocationWidth = 46;
constexpr int kFacilityDaemon = LOG_DAEMON;  // 24

void system_open(const char *ident, int option, int facility) { openlog(ident, option, facility); }
// The line goes in as an argument, not as the format: a '%' in a message or a resource name stays
// text.
void system_write(int priority, const char *line) { syslog(priority, "%s", line); }
void system_close() { closelog(); }

const SyslogWriter system_writer = {system_open, system_write, system_close};

// openlog keeps its tag and options for the whole process: entries are
// written one at a time, each between its own open and close.
std::mutex log_mutex;
// Read and replaced only under log_mutex. Just the pointer is kept, so a writer that is set must
// live until another one replaces it.
const SyslogWriter *writer = &system_writer;

bool given(const char *s) { return s != nullptr && s[0] != '\0'; }

// fc_determine_bsd_priority
int bsd_priority(int event, bool *unknown) {
    // The event is the index, so the entries must stay in the order of the FFDC_ event constants.
    // The last two events share LOG_DEBUG.
    static const int kPriority[] = {LOG_EMERG, LOG_ERR,   LOG_NOTICE, LOG_WARNING,
                                    LOG_INFO,  LOG_DEBUG, LOG_DEBUG};
    if (event >= FFDC_EMERG && event <= FFDC_DEBUG) return kPriority[event];
    *unknown = true;
    // An unknown event is still logged, at the lowest priority; the flag only changes what
    // fc_log_error_1 returns.
    return LOG_DEBUG;
}

// fc_make_file_info_msg: product, source file, version and line, exactly 46
// characters.
std::string location_field(const char *lpp, const char *source, const char *version, int line) {
    // A longer text keeps 45 characters and the blank that ends the field:
    // the buffer holds just those (the logging runs on threads' small stacks).
    char text[kLocationWidth];
    if (snprintf(text, sizeof text, "%s,%s,%15s,%4d", given(lpp) ? lpp : "qxs_product",
                 given(source) ? base_name(source) : "unknown_file",
                 given(version) ? version : "no_version_num", line > 0 ? line : 0) < 0) {
        // After an error the buffer's content is not defined; an empty text gives a field of 46
        // blanks.
        text[0] = '\0';
    }
    std::string field = text;
    field.resize(kLocationWidth, ' ');
    return field;
}

// What was amiss in one call. No flag keeps the entry from being written: fc_log_error_1 collects
// them and attention turns them into the one return value at the end.
struct Flags {
    bool no_resource = false;
    bool incomplete_source = false;
    bool no_message = false;
    bool unknown_event = false;
    bool no_details = false;
    bool invalid_size = false;
    bool no_fid = false;
    bool no_identifier = false;
    bool both_details = false;
    bool copy_failed = false;
};

// fc_le_set_retcode: the last raised flag in this order is the result.
int attention(const Flags &f, const char *detail_file) {
    // The order of the tests is the ranking, and it does not follow the message numbers. A call
    // without a resource that passes both kinds of details sets kNoResource first, then
    // kBothDetails, and returns the latter.
    int rc = cu_set_no_error_1();
    if (f.no_resource) rc = set_error(kNoResource, 2, kRoutine);
    if (f.incomplete_source) rc = set_error(kIncompleteSource, 3, kRoutine);
    if (f.no_message) rc = set_error(kNoSyslogMsg, 5, kRoutine);
    if (f.unknown_event) rc = set_error(kUnknownEvent, 12, kRoutine);
    if (f.no_details) rc = set_error(kNoDetails, 6, kRoutine);
    if (f.invalid_size) rc = set_error(kInvalidDetailSize, 7, kRoutine);
    if (f.no_fid) rc = set_error(kNoFidPointer, 9, kRoutine);
    if (f.no_identifier) rc = set_error(kNoIdentifier, 10, kRoutine);
    if (f.both_details) rc = set_error(kBothDetails, 8, kRoutine);
    // The flag is raised only where a detail file was given, so detail_file is not null here.
    if (f.copy_failed) rc = set_error(kCopyFailed, 4, kRoutine, detail_file, FC_DUMPS_DIR);
    return rc;
}

// Appends text to buf (at most room - 1 characters in all); false when
// nothing more fits.
bool append(char *buf, int room, int *len, const char *text, bool whole) {
    // With room 10, 6 characters in buf and a text of 5, the sum 11 exceeds 9: a whole text is
    // refused and buf stays as it was, any other is cut to 3 characters.
    int n = static_cast<int>(strlen(text));
    if (*len + n > room - 1) {
        if (whole) return false;
        n = room - 1 - *len;
    }
    if (n > 0) memcpy(buf + *len, text, static_cast<size_t>(n));
    *len += n > 0 ? n : 0;
    buf[*len] = '\0';
    // Also false when the text has just filled the buffer, so false does not by itself mean that
    // something was left out.
    return *len < room - 1;
}

}  // namespace

// Null brings the system writer back. Because of the lock a change waits for the entry being
// written, whose open, write and close thus all go to the same writer.
void set_syslog_writer(const SyslogWriter *w) {
    std::lock_guard<std::mutex> guard(log_mutex);
    writer = w != nullptr ? w : &system_writer;
}

}  // namespace pv::ffdc

using namespace pv::ffdc;

extern "C" {

// Writes an entry even when arguments are missing: they are replaced by blanks or placeholder
// texts and flagged. The identifier and the copy of the detail file come first because the line
// names both; the caller's fid and the return value are set once the entry is out.
int fc_log_error_1(fc_eid_t *fid, const char *assoc_fid, const char *resource, const char *in_lpp,
                   const char *source_file, const char *in_sid_lvl, int in_line_pos, void *,
                   int in_event, pv_uint32_t template_id, const void *detail_data,
                   size_t detail_len, const char *detail_file, const char *bsdmsg, ...) {
    Debug d = debug_start();
    dbg(d.active, d.file, kRoutine,
        "event %d template %x resource %s detail data %p length %zu detail file %s source %s "
        "version %s line %d product %s associated %s",
        in_event, template_id, resource ? resource : "(none)", detail_data, detail_len,
        detail_file ? detail_file : "(none)", source_file ? source_file : "(none)",
        in_sid_lvl ? in_sid_lvl : "(none)", in_line_pos, in_lpp ? in_lpp : "(none)",
        assoc_fid ? assoc_fid : "(none)");

    Flags f;
    f.no_resource = !given(resource);
    f.incomplete_source =
        !given(source_file) || !given(in_sid_lvl) || !given(in_lpp) || in_line_pos <= 0;
    f.no_message = !given(bsdmsg);
    f.both_details = detail_data != nullptr && given(detail_file);
    f.invalid_size = detail_data != nullptr && detail_len == 0;
    f.no_details = detail_data == nullptr && !given(detail_file);
    f.no_fid = fid == nullptr;
    int priority = bsd_priority(in_event, &f.unknown_event);

    fc_eid_t eid = {};
    pv_uint32_t stamp = 0;
    // The entry is logged without an identifier if none can be made. Clearing eid makes sure that
    // the caller then gets zeros, whatever the call left there.
    if (fc_generate_eid_2(d.active, d.file, nullptr, 0, kFacilityDaemon, priority, &stamp, eid) !=
        FFDC_SUCCESS) {
        f.no_identifier = true;
        memset(eid, 0, sizeof eid);
    }

    // With detail data as well, the detail file is ignored (message 8).
    char copy[FC_PATH_MAX] = "";
    const char *details = nullptr;
    if (detail_data == nullptr && given(detail_file)) {
        if (fc_make_dump_file_copy(d.active, d.file, detail_file, copy) == FFDC_SUCCESS) {
            details = copy;
        } else {
            // Raised even if the original can be named instead: the entry then points to a file
            // that is not a copy and may change or go away. If the original cannot be read either,
            // the field stays blank.
            f.copy_failed = true;
            if (fc_test_for_file(d.active, d.file, detail_file) == FFDC_SUCCESS &&
                access(detail_file, R_OK) == 0)
                details = detail_file;
        }
    }

    char line[FC_LOG_LINE_MAX + 1];
    int len = 0;
    char head[FC_PATH_MAX + 512];
    // A missing value is written as one blank, so its label and separators are still there for a
    // reader that looks for them.
    snprintf(head, sizeof head,
             "(Recorded using libpv_ffdc.a cv %d):::Error ID: %s:::Reference ID: %s:::Template "
             "ID: %x:::Details File: %s:::Location: ",
             kCodeVersion, f.no_identifier ? " " : eid, given(assoc_fid) ? assoc_fid : " ",
             template_id, given(details) ? details : " ");
    line[0] = '\0';
    // The results of these calls are not needed: once the line is full, a further append adds
    // nothing. As the identifier stands near the front, it is the message at the end that gets
    // cut.
    append(line, sizeof line, &len, head, false);
    append(line, sizeof line, &len,
           location_field(in_lpp, source_file, in_sid_lvl, in_line_pos).c_str(), false);
    // Four printable characters, not a carriage return and a tab, so this mark does not break the
    // entry's line.
    append(line, sizeof line, &len, "^M^I", false);
    if (given(bsdmsg)) {
        // The arguments are read only with a format to read them by; the formatted text is cut at
        // FC_LOG_DESC_MAX characters.
        char desc[FC_LOG_DESC_MAX + 1];
        va_list ap;
        va_start(ap, bsdmsg);
        vsnprintf(desc, sizeof desc, bsdmsg, ap);
        va_end(ap);
        append(line, sizeof line, &len, desc, false);
    }

    {
        // Only the three writer calls are under the lock; the line was finished before, so threads
        // do not wait for each other's formatting.
        std::lock_guard<std::mutex> guard(log_mutex);
        writer->open(given(resource) ? resource : nullptr, LOG_PID | LOG_NDELAY, kFacilityDaemon);
        writer->write(priority, line);
        writer->close();
    }
    dbg(d.active, d.file, kRoutine, "logged at priority %d: %s", priority, line);

    if (fid != nullptr) memcpy(*fid, eid, sizeof eid);  // all zero without an identifier
    return attention(f, detail_file);
}

// Builds a message text: the error label, the description, then a label line and a value line for
// each detail item. The items describe consecutive pieces of detail_data, and used is the offset
// of the next piece. Null data leaves the label and the description alone.
void fc_mk_syslog_msg_1(const fc_err_tbl_t *etblp, const void *detail_data, int detail_data_len,
                        char *msgbuf, int msgbufsize, nl_catd catd) {
    if (msgbuf == nullptr || msgbufsize < 1) return;
    msgbuf[0] = '\0';
    if (etblp == nullptr) return;
    // Even in a larger buffer the text stays below FC_LOG_DESC_MAX characters, so it fits the
    // description buffer of fc_log_error_1.
    int room = msgbufsize < FC_LOG_DESC_MAX ? msgbufsize : FC_LOG_DESC_MAX;
    int len = 0;
    // catgets returns the default it was given when the catalog lacks the message, so that default
    // must not be null: append takes its length.
    auto text = [&](int set, int number, const char *fallback) -> const char * {
        const char *dflt = fallback != nullptr ? fallback : "";
        const char *t = catgets(catd, set, number, dflt);
        return t != nullptr ? t : dflt;
    };
    bool more = append(msgbuf, room, &len, etblp->error_label ? etblp->error_label : "", false) &&
                append(msgbuf, room, &len, "\n", false);
    if (more) {
        more = append(msgbuf, room, &len,
                      text(etblp->desc_set_number, etblp->desc_msg_number, etblp->desc_default_msg),
                      false) &&
               append(msgbuf, room, &len, "\n", false);
    }
    const unsigned char *data = static_cast<const unsigned char *>(detail_data);
    int used = 0;
    for (int i = 0; more && data != nullptr && i < etblp->number_detail && used < detail_data_len &&
                    etblp->error_detail != nullptr;
         ++i) {
        const fc_err_detail_t &item = etblp->error_detail[i];
        // Such an item would not move used forward, and the pieces after it could not be located.
        if (item.length <= 0) break;
        int avail = detail_data_len - used;
        std::string label = text(item.set_number, item.msg_number, item.default_msg);
        label += "\n";
        append(msgbuf, room, &len, label.c_str(), true);
        char value[64];
        std::string shown;
        pv_int32_t word = 0;
        switch (item.detail_type) {
            case FC_ERROR_DETAIL_DEC:
            case FC_ERROR_DETAIL_HEX:
                // A number takes 4 bytes of the data; a shorter rest is not
                // read past its end.
                if (avail < static_cast<int>(sizeof word)) {
                    // The continue leads to the loop's test, which more now ends. A break would
                    // only leave the switch and add an empty value line.
                    more = false;
                    continue;
                }
                // Copied because the piece may lie at an unaligned address. The bytes are taken in
                // the machine's own order: the value 26 shows as "26" or as "0000001a".
                memcpy(&word, data + used, sizeof word);
                snprintf(value, sizeof value,
                         item.detail_type == FC_ERROR_DETAIL_DEC ? "%d" : "%08x", word);
                shown = value;
                break;
            default: {
                // The text needs no ending zero: it stops at the first zero byte, the item's
                // length or the end of the data. With length 16 and 10 bytes left, at most 10 are
                // looked at.
                int n = item.length < avail ? item.length : avail;
                const char *p = reinterpret_cast<const char *>(data + used);
                shown.assign(p, strnlen(p, static_cast<size_t>(n)));
            }
        }
        shown += "\n";
        // Added whole or not at all, since a number with its last digits cut off would read as
        // another number.
        append(msgbuf, room, &len, shown.c_str(), true);
        // Advances by the declared length, not by the bytes shown. This may pass the end of the
        // data, which the loop's test then catches.
        used += item.length;
        more = len < room - 1;
    }
    msgbuf[msgbufsize - 1] = '\0';
}

}  // extern "C"
