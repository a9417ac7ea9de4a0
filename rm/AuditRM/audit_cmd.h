// The audit record commands auditlist and auditprune (one program, chosen
// by the name it runs under): their messages (set 4 of ZEL.AuditRM.cat),
// the conversion of time specifications in a selection string, and the
// listing of records as a table or in the long form.
//
// Everything runs on the command's one thread; the client library calls
// the record callbacks before the blocking action call returns.
#ifndef PV_AUDIT_CMD_H
#define PV_AUDIT_CMD_H

#include <pv/cu.h>

#include <nl_types.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <functional>
#include <string>
#include <vector>

constexpr int kAuditCmdSet = 4;

// Where a run's messages go: the catalog (or -1: the default texts) and
// the two streams.
struct AuditCmd {
    const char *prog = "";
    nl_catd catalog = reinterpret_cast<nl_catd>(-1);
    FILE *out = stdout;
    FILE *err = stderr;

    // The text of a message of set 4 (fetch_message).
    const char *fetch(int number) const;
    // The message with its positional inserts, to out or err; on err it
    // ends its line even when its last insert, a text from elsewhere,
    // has no line end.
    void output(int number, ...) const;
    void outputErr(int number, ...) const;
    // The message formatted into 128 bytes, the system's text for errnum and
    // a newline, to err.
    void outputSys(int number, int errnum, ...) const;
};

// Converts the time specifications ("#" then an optional "-" and 2, 4, 6,
// 8 or 12 digits: MM DD hh mm YYYY) of a selection string into 64-bit
// microsecond values, "now" being the current time in seconds (-1: it could
// not be read). 0 with the converted text in out; else the exit status (5
// or 2) with the message number to write in message (0: none).
int proc_select_string(const char *text, time_t now, std::string &out, int &message);

// A name as a double-quoted string of a selection: '"', '\'' and '\\'
// escaped, so that no name can close the string early.
std::string auditQuoted(const char *name);

// What the long form needs of a template: the fields after the inserts.
struct AuditExtFD {
    uint32_t insertCount = 0;
    struct Field {
        pv_data_type_t type;
        int width;
        std::string name;
    };
    std::vector<Field> fields;
    int maxWidth = 0;
};

// The listing of one run (the callback token).
struct AuditListing {
    static constexpr int kMaxCols = 6;
    const AuditCmd *cmd = nullptr;
    int *status = nullptr;
    int ncols = 0;
    int cols[kMaxCols] = {};
    int start[kMaxCols] = {};
    std::string heading[kMaxCols];
    int headWidth[kMaxCols] = {};
    int width[kMaxCols] = {};
    std::string info, error;
    int infoWidth = 0, errorWidth = 0;
    int maxHeading = 0;
    bool longForm = false;
    // The table shows the further text fields of error records under their
    // message (the records then carry them: IncludeDetail 1).
    bool detail = false;
    // Control characters of record texts are escaped (a terminal).
    bool escape = false;
    // The template field descriptions (getExtFDs, cached by the caller);
    // null when they cannot be had.
    std::function<const AuditExtFD *(const char *subsystem, uint32_t templateId)> getExtFDs;
    // The current time for the Time column's width; null: time().
    std::function<time_t()> now;
};

// Column ids: their order in com_field_names.
enum AuditColumn { kColTime, kColSubsystem, kColSeq, kColCategory, kColTemplate, kColMessage };
extern const char *const com_field_names[6];

// The "%x %X" text of a time into 50 bytes, its display width in width
// (when given); on failure an empty text and width 0.
void convert_time(char *buffer, time_t seconds, int *width);
// The display width of a text, or -1 without memory.
int get_disp_width(const char *text);

// Builds the layout: 0, or 2 after message 2639-101. detail is set when
// the table shows the Message column.
int packCbData(bool headings, bool longForm, AuditListing &layout);
void printHeaders(const AuditListing &layout);
// Checks and prints one GetRecords record.
void process_record(const AuditListing &layout, const pv_structured_data_t *record);

// The program's entry, dispatching on the name it runs under.
int auditCommandMain(int argc, char **argv);

#endif
