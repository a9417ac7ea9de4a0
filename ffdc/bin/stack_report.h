// Reading and showing error stack files: the routines of ffdc_stackrpt that
// ffdc_clear shares (finding the stack file that holds an identifier), and
// the views of the report. The file layout and the reading rules are those
// of <pv/ffdc_stack.h>; every file is read under its exclusive lock.
#ifndef PV_FFDC_BIN_STACK_REPORT_H
#define PV_FFDC_BIN_STACK_REPORT_H

#include <pv/ffdc_stack.h>
#include <sys/types.h>

#include <deque>
#include <vector>

#include "cmd.h"

namespace pv::ffdc {

// The messages of ffdc_stackrpt (set 6).
const cmd::Messages &stackrpt_messages();

// Why a step failed when its code alone does not say: the routine that
// failed and its code, for the "unexpected failure" messages.
struct Failure {
    const char *routine = "";
    int code = 0;
};

// Opening a stack file by an identifier recorded in it.
enum class FidOpen {
    kOpened,
    kLaterVersion,  // made by a later version
    kRemote,        // made on another node
    kInvalid,       // not a stack identifier, or not valid
    kNoName,        // no stack file name
    kMissing,       // the stack file is gone
    kAccess,        // the stack file cannot be accessed
    kLock,          // the stack file cannot be locked
    kUnexpected,    // see the Failure
};

// Opens (read-write, locked) the stack file of this node that holds fid.
// One candidate file of the identifier's i-node is opened unseen; of
// several, the first that holds the identifier is the one.
FidOpen fc_open_stack_with_fid(const char *fid, int *fd, Failure *why);

// Looks for fid among count candidate names (FC_STACK_NAME_SLOT bytes each,
// relative to the stacks directory): one candidate is taken unseen, several
// are searched. 0 when found: *fd (when fd is given) is the open, locked
// file, path (when given, FC_PATH_MAX bytes) its full name. FFDC_FILE_MISSING
// when no candidate holds it; the code of fc_open_stack_file when opening a
// file failed.
int fc_scan_files_for_fid(const char *fid, const char *list, int count, int *fd, char *path);

// Shows the records of an open stack file in recording order: with header,
// the heading of the summary view first; with full, the full report of each
// record; with fid, only the records of that identifier. Searching shows
// nothing and tells whether a record of fid is there: 1 found, 0 not.
// Otherwise 0 when done, or FFDC_FILE_CORRUPT (after message 6 where a
// record could not be read), FFDC_NO_MEMORY, FFDC_LOCK, or another code with
// the failing routine in why.
int fc_dump_stack(int header, int full, const char *fid, int searching, int fd, Failure *why);

// One record in a view.
typedef struct fc_stack_rec {
    char fid[sizeof(fc_eid_t)];    // the record's own identifier
    const unsigned char *record;   // a copy of the record, length word included
    pv_uint32_t length;            // bytes of the copy
    struct fc_stack_rec *related;  // next record of the same group
    struct fc_stack_rec *next;     // first record of the next group
} fc_stack_rec_t;

// The records of one process, in file order (linked by next).
typedef struct fc_proc_list {
    pid_t process_id;
    pid_t parent_id;
    fc_stack_rec_t *records;
    struct fc_proc_list *next;
} fc_proc_list_t;

enum class View { kRelation, kProcess };

// The records of a file arranged for a view; owns every record.
struct StackView {
    View view = View::kRelation;
    fc_stack_rec_t *groups = nullptr;     // relation view: the first group
    fc_proc_list_t *processes = nullptr;  // process view: the first process
    std::deque<fc_stack_rec_t> recs;
    std::deque<fc_proc_list_t> procs;
    std::deque<std::vector<unsigned char>> bytes;
};

// Reads every record of an open file into the view. A record whose
// associated identifier is that of a record already read follows that
// record directly in its group; otherwise it starts a new group. Records of
// one pid must agree on the parent pid (else FFDC_FILE_CORRUPT). 0, or the
// codes of fc_dump_stack, except that a record that cannot be read or
// parsed gives FFDC_REC_CORRUPT and message 6 is left to the caller: the
// view holds the records before it, which the caller shows first.
int fc_read_stack(int fd, View view, StackView *out, Failure *why);

// Shows a view (summary lines, or full reports each followed by the
// separator). 0, or FFDC_FILE_CORRUPT after message 6, or FFDC_NO_MEMORY.
int fc_show_stack(const StackView &v, int full);

}  // namespace pv::ffdc

#endif
