// The error stack file: header checks, record packing and parsing, and the
// reading of records from the oldest to the newest.
#include <errno.h>
#include <fcntl.h>
#include <pv/ffdc_stack.h>
#include <pv/ffdc_util.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "stack_record.h"

namespace pv::ffdc {
namespace {

// Eight values pass: 0, 8, 16 and so on up to 56. Being known is not being supported:
// fc_get_stack_ctrl_info accepts just FFDC_STACK_VERSION_1 beyond this test.
bool known_version(pv_uint32_t v) { return v <= 56 && v % 8 == 0; }

// Appends fields to a caller's buffer. Once one does not fit, full_ stays set and later fields are
// dropped even if they are small, so a record is always a leading part of the field order that
// Cursor expects.
class Packer {
  public:
    explicit Packer(unsigned char *out) : buf_(out) {}

    void fixed(const void *data, size_t n) {
        if (full_) return;
        if (len_ + n > FC_STACK_REC_MAX) {
            full_ = true;
            return;
        }
        memcpy(buf_ + len_, data, n);
        len_ += n;
    }
    void u32(pv_uint32_t v) { fixed(&v, sizeof v); }
    void i32(pv_int32_t v) { fixed(&v, sizeof v); }
    // A failure identifier field: 42 characters at most, NUL-padded to 43.
    void fid(const char *id) {
        char field[sizeof(fc_eid_t)] = {};
        // strnlen stops at 42 characters, so an id of full length needs no NUL of its own, and the
        // last byte of field stays zero.
        if (id != nullptr) memcpy(field, id, strnlen(id, FC_EID_LEN));
        fixed(field, sizeof field);
    }
    void str(const char *s, size_t max_chars = FC_STACK_REC_MAX) {
        if (full_) return;
        if (s == nullptr) s = "";
        size_t n = strnlen(s, max_chars);
        size_t room = FC_STACK_REC_MAX - len_;
        if (n + 1 > room) {
            // Set before the copy: the cut string is still written, nothing after it. With 10
            // bytes left and a string of 20 characters, 9 characters and the NUL fill the record
            // exactly.
            full_ = true;
            // Without this return, room - 1 would wrap to a huge size.
            if (room == 0) return;
            n = room - 1;  // cut at the end of the record, NUL kept
        }
        memcpy(buf_ + len_, s, n);
        buf_[len_ + n] = '\0';
        len_ += n + 1;
    }

    size_t finish(bool *truncated) {
        // The length word does not count itself: 100 bytes used are stored as 96 and returned as
        // 100. Call this last, since the constructor merely reserved the space.
        pv_uint32_t rec_size = static_cast<pv_uint32_t>(len_ - sizeof rec_size);
        memcpy(buf_, &rec_size, sizeof rec_size);
        if (truncated != nullptr) *truncated = full_;
        return len_;
    }

  private:
    unsigned char *buf_;
    size_t len_ = sizeof(pv_uint32_t);  // after the length word
    bool full_ = false;
};

enum class Got { kOk, kEnd, kCorrupt };

// Takes the fields of a record body in order. A record cut by its writer
// ends at a field boundary (or after a string cut with its NUL): what
// follows is absent, not corrupt.
class Cursor {
  public:
    Cursor(const unsigned char *p, size_t left) : p_(p), left_(left) {}

    Got fixed(void *out, size_t n) {
        // Tested before the size check, for the two mean different things: of a 4-byte field, 0
        // bytes left is a proper end, 3 bytes left is damage.
        if (left_ == 0) return Got::kEnd;
        if (left_ < n) return Got::kCorrupt;
        memcpy(out, p_, n);
        p_ += n;
        left_ -= n;
        return Got::kOk;
    }
    Got str(const char **out) {
        if (left_ == 0) return Got::kEnd;
        // The search is bounded by the bytes left, so a string without its NUL is reported and not
        // read beyond the record. On success *out points into the record buffer; nothing is
        // copied.
        const void *nul = memchr(p_, '\0', left_);
        if (nul == nullptr) return Got::kCorrupt;
        *out = reinterpret_cast<const char *>(p_);
        size_t n = static_cast<size_t>(static_cast<const unsigned char *>(nul) - p_) + 1;
        p_ += n;
        left_ -= n;
        return Got::kOk;
    }
    size_t left() const { return left_; }

  private:
    const unsigned char *p_;
    size_t left_;
};

// Strings start as "" and not null, so the fields a cut record lacks can still be read as text.
// Null args and zero pairs make fc_free_stack_rec_info harmless on a fresh info.
void clear_info(fc_stack_rec_info_t *info) {
    memset(info, 0, sizeof *info);
    info->proc_name = info->source_file = info->version = info->lpp_name = "";
    info->msg_catalog = info->default_msg = info->detail = "";
}

// The fields after record_version; a kEnd leaves the rest at their defaults.
Got parse_fields(Cursor &c, fc_stack_rec_info_t *info, int *nomem) {
    Got g;
    auto take_fid = [&](char *out) {
        char field[sizeof(fc_eid_t)];
        Got r = c.fixed(field, sizeof field);
        if (r == Got::kOk) {
            memcpy(out, field, sizeof field);
            // The bytes come from a file and may lack the NUL, so it is forced here.
            out[FC_EID_LEN] = '\0';
        }
        return r;
    };
// Leaves parse_fields at the first field that is missing or damaged. The order of the calls below
// is the file format and must match pack_stack_record.
#define PV_TAKE(expr) \
    if ((g = (expr)) != Got::kOk) return g
    PV_TAKE(take_fid(info->this_fid));
    PV_TAKE(take_fid(info->assoc_fid));
    PV_TAKE(c.fixed(&info->timestamp, 4));
    PV_TAKE(c.str(&info->proc_name));
    PV_TAKE(c.fixed(&info->my_pid, 4));
    PV_TAKE(c.fixed(&info->my_parent, 4));
    PV_TAKE(c.fixed(&info->my_thread, 4));
    PV_TAKE(c.str(&info->source_file));
    PV_TAKE(c.str(&info->version));
    PV_TAKE(c.str(&info->lpp_name));
    PV_TAKE(c.fixed(&info->line_pos, 4));
    PV_TAKE(c.str(&info->msg_catalog));
    PV_TAKE(c.fixed(&info->msg_set, 4));
    PV_TAKE(c.fixed(&info->msg_number, 4));
    PV_TAKE(c.str(&info->default_msg));
    pv_uint32_t pairs = 0;
    PV_TAKE(c.fixed(&pairs, 4));
    if (pairs > 0) {
        // Every argument takes at least 5 bytes: no more can be in the record.
        size_t cap = c.left() / 5 + 1;
        // Bounds the allocation by the data present, whatever count the record claims: with 50
        // bytes left and a count of 1000000, cap is 50 / 5 + 1 = 11. The extra one lets the loop
        // run into the end of the data.
        if (pairs < cap) cap = pairs;
        info->args = static_cast<cu_error_arg_t *>(calloc(cap, sizeof(cu_error_arg_t)));
        if (info->args == nullptr) {
            *nomem = 1;
            return Got::kCorrupt;
        }
        for (size_t i = 0; i < cap; ++i) {
            pv_uint32_t type = 0;
            PV_TAKE(c.fixed(&type, 4));
            cu_error_arg_t &a = info->args[i];
            if (type == CU_ERROR_ARG_CHAR_STR) {
                const char *text = nullptr;
                PV_TAKE(c.str(&text));
                // Arguments own copies of their strings, unlike the other strings of info, which
                // stay in the record buffer.
                a.cu_arg_value.cu_arg_char_str = strdup(text);
                if (a.cu_arg_value.cu_arg_char_str == nullptr) {
                    *nomem = 1;
                    return Got::kCorrupt;
                }
            } else if (type <= CU_ERROR_ARG_VOID_PTR && type != CU_ERROR_ARG_RESERVED) {
                PV_TAKE(c.fixed(&a.cu_arg_value, sizeof a.cu_arg_value));
            } else {
                // The size of an unknown type's value is not known, so the fields behind it cannot
                // be found.
                return Got::kCorrupt;
            }
            a.cu_arg_type = static_cast<cu_error_arg_type_t>(type);
            // Counted after value and type are stored: if a later argument fails, pairs covers
            // complete entries and the cleanup frees just those.
            info->pairs = static_cast<pv_uint32_t>(i + 1);
        }
        if (info->pairs < pairs) return Got::kEnd;
    }
    PV_TAKE(c.str(&info->detail));
#undef PV_TAKE
    return Got::kOk;
}

// Uses pread, so the file offset that the locking calls depend on stays where it is.
int read_word(int fd, pv_uint32_t offset, pv_uint32_t *word) {
    unsigned char b[4];
    ssize_t n;
    do {
        n = pread(fd, b, sizeof b, offset);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return FFDC_IO_ERROR;
    // The end of the file counts as a zero word: a record may end exactly
    // there.
    if (n < static_cast<ssize_t>(sizeof b)) {
        *word = 0;
        return FFDC_SUCCESS;
    }
    memcpy(word, b, sizeof b);
    return FFDC_SUCCESS;
}

}  // namespace

size_t pack_stack_record(const StackRecord &rec, unsigned char *out, bool *truncated) {
    Packer p(out);
    p.u32(0);  // record_version
    p.fid(rec.this_fid);
    p.fid(rec.assoc_fid);
    p.u32(rec.timestamp);
    p.str(rec.proc_name);
    p.i32(rec.my_pid);
    p.i32(rec.my_parent);
    p.i32(rec.my_thread);
    p.str(rec.source_file);
    p.str(rec.version);
    p.str(rec.lpp_name);
    p.i32(rec.line_pos);
    p.str(rec.msg_catalog);
    p.i32(rec.msg_set);
    p.i32(rec.msg_number);
    p.str(rec.default_msg);
    p.u32(rec.pairs);
    for (pv_uint32_t i = 0; i < rec.pairs && rec.args != nullptr; ++i) {
        const cu_error_arg_t &a = rec.args[i];
        // The type goes first because it tells the parser whether a string or a fixed-size value
        // follows.
        p.u32(static_cast<pv_uint32_t>(a.cu_arg_type));
        if (a.cu_arg_type == CU_ERROR_ARG_CHAR_STR)
            p.str(a.cu_arg_value.cu_arg_char_str, FC_STACK_ARG_STR_MAX);
        else
            p.fixed(&a.cu_arg_value, sizeof a.cu_arg_value);
    }
    p.str(rec.detail);
    return p.finish(truncated);
}

}  // namespace pv::ffdc

using namespace pv::ffdc;

extern "C" {

int fc_check_stack_ctrl_info(const fc_estack_header_t *hdr) {
    const fc_estack_v1_header_t &c = hdr->ctrl;
    // Absolute limits first; the file's own size is compared further down. There records_start
    // must lie below file_size, while the other two may equal it: in a file of 16384 bytes,
    // write_pos 16384 passes and records_start 16384 does not.
    auto in_file = [](pv_uint32_t v) { return v >= FC_STACK_RECORDS_START && v <= 16384; };
    if (c.file_size < FC_STACK_FILE_MIN || c.file_size > 16384) return FFDC_FILE_CORRUPT;
    if (!in_file(c.write_pos) || !in_file(c.earliest_rec) || !in_file(c.records_start))
        return FFDC_FILE_CORRUPT;
    // Offsets beyond the file's own size would make the writer grow the file
    // or read past it.
    if (c.write_pos > c.file_size || c.earliest_rec > c.file_size || c.records_start >= c.file_size)
        return FFDC_FILE_CORRUPT;
    if (c.has_wrapped > 1) return FFDC_FILE_CORRUPT;
    return FFDC_SUCCESS;
}

int fc_get_stack_ctrl_info(int fd, fc_estack_header_t *hdr) {
    unsigned char b[FC_STACK_HDR_SIZE];
    ssize_t n;
    do {
        n = pread(fd, b, sizeof b, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return FFDC_IO_ERROR;
    if (n != static_cast<ssize_t>(sizeof b)) return FFDC_FILE_CORRUPT;
    memcpy(hdr, b, sizeof b);
    // An unknown version is damage, a known one other than version 1 is unsupported. In the second
    // case hdr is filled but its control fields have not been checked.
    if (!known_version(hdr->stack_version)) return FFDC_FILE_CORRUPT;
    if (hdr->stack_version != FFDC_STACK_VERSION_1) return FFDC_UNSUPPORTED;
    return fc_check_stack_ctrl_info(hdr);
}

int fc_open_stack_file(const char *path, int *fd) {
    if (path == nullptr || fd == nullptr) return FFDC_FAILURE;
    int f;
    do {
        // Write access is needed for the lock even by callers that just read. A symbolic link as
        // the last path component makes open fail with ELOOP, which ends as FFDC_FAILURE.
        f = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    } while (f < 0 && errno == EINTR);
    if (f < 0) {
        switch (errno) {
            case ENOENT:
                return FFDC_FILE_MISSING;
            case EACCES:
            case ENOTDIR:
                return FFDC_FILE_ACCESS;
            case ENFILE:
            case EMFILE:
                return FFDC_FILE_LIMIT;
            default:
                return FFDC_FAILURE;
        }
    }
    // Waits until the lock is granted. The offset is 0 after open, so length 0 locks the whole
    // file, including what is appended later.
    if (lockf(f, F_LOCK, 0) != 0) {
        close(f);
        return FFDC_LOCK;
    }
    *fd = f;
    return FFDC_SUCCESS;
}

int fc_close_stack_file(int fd) {
    // lockf counts from the current offset, so going back to 0 is what releases the whole range.
    // The descriptor is closed even if this fails.
    int rc = lseek(fd, 0, SEEK_SET) == 0 && lockf(fd, F_ULOCK, 0) == 0 ? FFDC_SUCCESS : FFDC_UNLOCK;
    close(fd);
    return rc;
}

int fc_stack_reader_init(fc_stack_reader_t *r, int fd) {
    memset(r, 0, sizeof *r);
    r->fd = fd;
    int rc = fc_get_stack_ctrl_info(fd, &r->hdr);
    // FFDC_UNSUPPORTED is returned but leaves the reader ready for use; other errors set done, and
    // later reads then return 0.
    if (rc != FFDC_SUCCESS && rc != FFDC_UNSUPPORTED) {
        r->done = 1;
        return rc;
    }
    r->pos = r->hdr.ctrl.earliest_rec;
    return rc;
}

// Returns 1 with a record, 0 after the last one, or an error code, after which the reader is done.
// The buffer must hold 4 + FC_STACK_REC_MAX bytes.
int fc_stack_read_next(fc_stack_reader_t *r, unsigned char *record, pv_uint32_t *length) {
    const fc_estack_v1_header_t &c = r->hdr.ctrl;
    bool checked = r->hdr.stack_version == FFDC_STACK_VERSION_1;
    while (!r->done) {
        pv_uint32_t word = 0;
        // Nothing of a checked file lies beyond its size.
        if (!checked || static_cast<pv_uint64_t>(r->pos) + 4 <= c.file_size) {
            int rc = read_word(r->fd, r->pos, &word);
            if (rc != FFDC_SUCCESS) {
                r->done = 1;
                return rc;
            }
        }
        if (word == 0) {
            // A zero word ends the round. A wrapped file goes on once at records_start, where the
            // newer records are; r->wrapped keeps a second zero word from starting over.
            if (c.has_wrapped == 1 && !r->wrapped) {
                r->wrapped = 1;
                r->pos = c.records_start;
                continue;
            }
            r->done = 1;
            break;
        }
        // Checked before the read, as word is the number of bytes put into the caller's buffer.
        if (word > FC_STACK_REC_MAX) {
            r->done = 1;
            return FFDC_FILE_CORRUPT;
        }
        memcpy(record, &word, sizeof word);
        ssize_t n;
        do {
            n = pread(r->fd, record + 4, word, static_cast<off_t>(r->pos) + 4);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            r->done = 1;
            return FFDC_IO_ERROR;
        }
        if (static_cast<pv_uint32_t>(n) < word) {
            r->done = 1;
            return FFDC_REC_CORRUPT;
        }
        *length = word + 4;
        r->pos += word + 4;
        // The newest record ends at write_pos; beyond it a wrapped file holds remains of older
        // ones. Testing after the advance allows a start at write_pos itself.
        if (r->pos == c.write_pos) r->done = 1;
        return 1;
    }
    return 0;
}

// Strings in info point into record, which must outlive it. The arguments are allocated, so
// release info with fc_free_stack_rec_info.
int fc_parse_stack_rec(const unsigned char *record, pv_uint32_t length, fc_stack_rec_info_t *info) {
    clear_info(info);
    if (record == nullptr || length < 4 || length > FC_STACK_READ_MAX) return FFDC_INV_RECLEN;
    pv_uint32_t rec_size;
    memcpy(&rec_size, record, sizeof rec_size);
    // The stored size must agree with the caller's: a length of 100 needs 96 here. At least 4
    // bytes must follow for the version.
    if (rec_size == 0 || rec_size != length - 4 || rec_size < 4) return FFDC_INV_RECLEN;
    info->rec_size = rec_size;
    memcpy(&info->record_version, record + 4, 4);
    if (!known_version(info->record_version)) return FFDC_INV_RECVERSN;
    Cursor c(record + 8, rec_size - 4);
    int nomem = 0;
    Got g = parse_fields(c, info, &nomem);
    if (g == Got::kCorrupt) {
        fc_free_stack_rec_info(info);
        return nomem ? FFDC_NO_MEMORY : FFDC_REC_CORRUPT;
    }
    // A record cut by its writer is still a success, with complete 0 and the absent fields at
    // their defaults.
    info->complete = g == Got::kOk;
    return FFDC_SUCCESS;
}

void fc_free_stack_rec_info(fc_stack_rec_info_t *info) {
    if (info == nullptr || info->args == nullptr) return;
    for (pv_uint32_t i = 0; i < info->pairs; ++i)
        if (info->args[i].cu_arg_type == CU_ERROR_ARG_CHAR_STR)
            free(info->args[i].cu_arg_value.cu_arg_char_str);
    free(info->args);
    // Resetting both makes a second call do nothing.
    info->args = nullptr;
    info->pairs = 0;
}

}  // extern "C"
