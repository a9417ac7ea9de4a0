// Printing the records of the report: each record type through its
// template or in its plain form, and the merge of all files by time.
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "templates.h"
#include "tracefmt.h"

namespace pv::tracefmt {

using namespace pv::tr;

namespace {

// Turns queued trace records into report text, merging the records of all trace files into one
// time order. merge drives it: it picks the oldest queued record under anchor.mu, prints it
// through format_record with the lock released, then unlinks and frees it. format_record switches
// on the record type and, unless anchor.raw is set, looks for a template; a record without one
// gets a plain layout built from numbered messages. Rec carries the bounds of the copy and answers
// 0 or empty for a field beyond them, so a short record still prints.
const char *prog() { return anchor.prog.c_str(); }

// A record copy: every read is bounded by the bytes copied.
struct Rec {
    const unsigned char *p;
    std::size_t len;
    // A field that lies only partly inside the record counts as absent: with len 34, u32(32) gives
    // 0, not the two bytes that are there. Callers cannot tell a missing field from a stored zero.
    std::uint32_t u32(std::size_t off) const { return off + 4 <= len ? load_u32(p + off) : 0; }
    std::uint64_t u64(std::size_t off) const { return off + 8 <= len ? load_u64(p + off) : 0; }
    // The bytes [off, off + n) that the record holds.
    Param area(std::size_t off, std::size_t n) const {
        if (off >= len) return Param{p + len, 0};
        // Clips instead of failing: with len 40, area(32, 16) holds 8 bytes.
        return Param{p + off, std::min(n, len - off)};
    }
    // The NUL-terminated text at off, or empty when it does not end inside
    // the record.
    std::string text(std::size_t off) const {
        if (off >= len) return std::string();
        const char *s = reinterpret_cast<const char *>(p + off);
        std::size_t n = strnlen(s, len - off);
        // When n equals the room left, strnlen met no NUL, so the cut-off text is dropped whole.
        return n == len - off ? std::string() : std::string(s, n);
    }
};

// A template over a data area: the parameters it binds, then a dump of the
// bytes it leaves.
void template_over(const Template &t, Param area, bool is64) {
    Param params[kMaxParams];
    const unsigned char *data = area.p;
    std::size_t left = area.len;
    // Moves data and left past the bytes it binds, so afterwards they describe exactly what the
    // dump below has to show.
    std::size_t n = bld_parm_list_packed(t, data, left, is64, params);
    format_parms(t, params, n, is64);
    if (left > 0) format_hex(data, left);
}

void format_data_record(const TraceFile &f, const Rec &r, const char *component, std::uint32_t id,
                        const Template *t) {
    std::uint32_t count = r.u32(kCountOffset);
    std::vector<Param> blocks;
    std::size_t off = kBlocksOffset;
    while (blocks.size() < count && off + 4 <= r.len) {
        std::uint32_t n = r.u32(off);
        // The loop condition gives off + 4 <= r.len, so this subtraction cannot wrap. A length
        // that overruns the record ends the list, and the blocks before it are kept.
        if (n > r.len - off - 4) break;
        blocks.push_back(Param{r.p + off + 4, n});
        // Blocks are padded to a multiple of four: a length of 5 moves off by 4 + 8 = 12.
        off += 4 + (std::size_t{n} + 3) / 4 * 4;
    }
    // Counts the blocks the record's own template has bound. It stays 0 without a template or with
    // one that takes no parameters, and then the loop below covers all blocks.
    std::size_t used = 0;
    if (t != nullptr && t->types.empty()) {
        format_parms(*t, nullptr, 0, f.is64);
    } else if (t != nullptr) {
        Param params[kMaxParams];
        used = bld_parm_list_unpacked(*t, blocks, params);
        format_parms(*t, params, used, f.is64);
    } else {
        output_message(42, id);
        output_char('\n');
    }
    if (anchor.no_blocks) return;
    for (std::size_t k = used; k < blocks.size(); ++k) {
        // The block's position in the record, from 0, is also its block id in the template file:
        // after a template that bound two blocks, the first one looked up here is block 2.
        const Template *bt =
            anchor.raw ? nullptr
                       : get_format_from_file(component, id, static_cast<std::uint32_t>(k));
        if (bt != nullptr) {
            template_over(*bt, blocks[k], f.is64);
        } else {
            output_message(47, static_cast<int>(k));
            format_hex(blocks[k].p, blocks[k].len);
        }
    }
}

void format_error(const TraceFile &f, const Rec &r, std::uint32_t id, const Template *t) {
    // Strings of the record: offset 0 is an absent one.
    auto text_at = [&](std::size_t field, bool &present) {
        std::uint32_t off = r.u32(field);
        present = off != 0;
        // present tells only that an offset was stored; text that does not end inside the record
        // comes back empty with present still true.
        return present ? r.text(off) : std::string();
    };
    bool has_routine, has_file, has_ffdc, has_cat, has_default;
    std::string routine = text_at(40, has_routine);
    std::string file = text_at(44, has_file);
    std::string ffdc = text_at(48, has_ffdc);
    std::string cat = text_at(60, has_cat);
    std::string def = text_at(64, has_default);

    std::uint32_t argc = r.u32(68);
    // An argument takes 12 bytes, a 4-byte type and an 8-byte value. Limiting argc to the whole
    // entries that fit keeps the 8-byte copy below inside the record: 30 bytes after ErrorBody
    // leave room for 2.
    std::size_t room = r.len > sizeof(ErrorBody) ? (r.len - sizeof(ErrorBody)) / 12 : 0;
    if (argc > room) argc = static_cast<std::uint32_t>(room);
    std::vector<cu_error_arg_t> args(argc);
    // Sized once and not grown afterwards, because args points into these strings and a
    // reallocation could move their characters.
    std::vector<std::string> strings(argc);
    for (std::uint32_t i = 0; i < argc; ++i) {
        std::size_t at = sizeof(ErrorBody) + 12 * std::size_t{i};
        std::uint32_t type = r.u32(at);
        cu_error_arg_t &a = args[i];
        if (type == CU_ERROR_ARG_CHAR_STR) {
            std::uint32_t off = r.u32(at + 4);
            strings[i] = off != 0 ? r.text(off) : std::string();
            a.cu_arg_type = CU_ERROR_ARG_CHAR_STR;
            a.cu_arg_value.cu_arg_char_str = strings[i].data();
        } else {
            // A type this build does not know is one the renderer refuses.
            a.cu_arg_type = type <= CU_ERROR_ARG_VOID_PTR ? static_cast<cu_error_arg_type_t>(type)
                                                          : CU_ERROR_ARG_RESERVED;
            std::memcpy(&a.cu_arg_value, r.p + at + 4, 8);
        }
    }
    cu_error_t e{};
    e.cu_error_id = static_cast<pv_int32_t>(r.u32(32));
    e.cu_ffdc_id = has_ffdc ? ffdc.data() : nullptr;
    // A catalog is looked up by name only: a path from the file could name
    // anything on this machine, a FIFO among them.
    e.cu_msg_cat = has_cat && cat.find('/') == std::string::npos ? cat.data() : nullptr;
    e.cu_msg_set = static_cast<pv_int32_t>(r.u32(52));
    e.cu_msg_num = static_cast<pv_int32_t>(r.u32(56));
    e.cu_msg_default = has_default ? def.data() : nullptr;
    e.cu_arg_cnt = argc;
    e.cu_args = argc > 0 ? args.data() : nullptr;
    char *msg = cu_get_errmsg_1(&e, nullptr);
    bool rendered = msg != nullptr;
    // Copied here because msg is released on the next line, while the text is still needed for
    // printing.
    std::string message = rendered ? msg : "";
    cu_rel_errmsg_1(msg);

    std::int32_t error_id = e.cu_error_id;
    std::int32_t line = static_cast<std::int32_t>(r.u32(36));
    if (t != nullptr) {
        auto str = [](const std::string &s) {
            return Param{reinterpret_cast<const unsigned char *>(s.c_str()), s.size() + 1};
        };
        // The order in which a template for an error record must name its parameters. An absent
        // string is passed as a lone NUL, so the count stays six and later parameters keep their
        // numbers.
        Param params[6] = {
            {reinterpret_cast<const unsigned char *>(&error_id), 4},
            str(routine),
            {reinterpret_cast<const unsigned char *>(&line), 4},
            str(file),
            str(message),
            str(ffdc),
        };
        format_parms(*t, params, 6, f.is64);
        return;
    }
    output_message(42, id);
    output_message(56, error_id, routine.c_str(), line, file.c_str());
    output_char('\n');
    if (rendered) {
        output_message(57, message.c_str());
        output_char('\n');
    }
    if (has_ffdc) {
        output_message(58, ffdc.c_str());
        output_char('\n');
    }
}

void format_strings(const Rec &r, std::uint32_t id) {
    if (id != 0xffffffff) {
        output_message(42, id);
        output_char(' ');
    }
    std::uint32_t count = r.u32(kCountOffset);
    Param a = r.area(kStringsOffset, r.u32(kStringBytesOffset));
    std::size_t off = 0;
    for (std::uint32_t i = 0; i < count && off < a.len; ++i) {
        if (count >= 2) {
            output_char('\n');
            output_message(59, static_cast<int>(i));
        }
        const char *s = reinterpret_cast<const char *>(a.p + off);
        std::size_t n = strnlen(s, a.len - off);
        format_string(s, n);
        // Steps over the text and its NUL. A last string without a NUL has n = a.len - off, which
        // puts off one past the end and stops the loop.
        off += n + 1;
    }
    output_message(35);
}

}  // namespace

void format_record(TraceFile &f, Queued &q) {
    Rec r{q.rec(), q.length};
    const RecordHead *h = q.head();
    char component[4];
    std::memcpy(component, h->component, 4);
    std::uint16_t type;
    std::memcpy(&type, q.rec() + 4, sizeof type);
    std::uint32_t thread = r.u32(16);
    output_start_rec(&f, component, thread, q.sec, q.nsec);
    std::uint32_t id = r.u32(28);
    // A lambda, so that record types which take no template do not cause a template file to be
    // searched for and loaded.
    auto tmpl = [&] {
        return anchor.raw ? nullptr : get_format_from_file(component, id, kNoBlock);
    };
    const Template *t = nullptr;
    switch (type) {
        case 1:
            if ((t = tmpl()) != nullptr) {
                // This type passes no data, so the area is empty and only the template's text is
                // printed; a conversion that needs a value appears as it was written.
                template_over(*t, Param{r.p + r.len, 0}, f.is64);
            } else {
                output_message(42, id);
                output_char('\n');
            }
            break;
        case 2:
            output_char(' ');
            format_string(reinterpret_cast<const char *>(r.p + 28), r.len - 28);
            output_char('\n');
            break;
        case kData:
            format_data_record(f, r, component, id, tmpl());
            break;
        // Types 4 to 11 keep their values at offset 32. A template gets the raw bytes and splits
        // them by its own types; the plain form reads one or two 32-bit values for 4 to 7 and one
        // or two 64-bit values for 8 to 11.
        case 4:
        case 6:
            if ((t = tmpl()) != nullptr)
                template_over(*t, r.area(32, 4), f.is64);
            else
                output_message(43, id, r.u32(32));
            break;
        case 5:
        case 7:
            if ((t = tmpl()) != nullptr)
                template_over(*t, r.area(32, 8), f.is64);
            else
                output_message(44, id, r.u32(32), r.u32(36));
            break;
        case 8:
        case 10:
            if ((t = tmpl()) != nullptr)
                template_over(*t, r.area(32, 8), f.is64);
            else
                output_message(45, id, static_cast<unsigned long long>(r.u64(32)));
            break;
        case 9:
        case 11:
            if ((t = tmpl()) != nullptr)
                template_over(*t, r.area(32, 16), f.is64);
            else
                output_message(46, id, static_cast<unsigned long long>(r.u64(32)),
                               static_cast<unsigned long long>(r.u64(40)));
            break;
        case kValues32: {
            std::uint32_t count = r.u32(kCountOffset);
            if ((t = tmpl()) != nullptr) {
                // Widened before the multiplication: in 32 bits a count of 0x40000000 times 4
                // would wrap to 0.
                template_over(*t, r.area(kValuesOffset, std::size_t{count} * 4), f.is64);
                break;
            }
            std::size_t room = r.len > kValuesOffset ? (r.len - kValuesOffset) / 4 : 0;
            // Only values wholly inside the record are listed; r.u32 would print zeros for the
            // others.
            std::size_t n = std::min<std::size_t>(count, room);
            output_message(42, id);
            for (std::size_t i = 0; i < n; ++i) {
                // Up to four values stay on the line of the id. With more, rows of four follow:
                // for six values the newlines come before values 0 and 4.
                output_char(n >= 5 && i % 4 == 0 ? '\n' : ' ');
                output_message(54, static_cast<int>(i), r.u32(kValuesOffset + 4 * i));
            }
            output_char('\n');
            break;
        }
        case kValues64: {
            std::uint32_t count = r.u32(kCountOffset);
            if ((t = tmpl()) != nullptr) {
                template_over(*t, r.area(kValuesOffset, std::size_t{count} * 8), f.is64);
                break;
            }
            std::size_t room = r.len > kValuesOffset ? (r.len - kValuesOffset) / 8 : 0;
            std::size_t n = std::min<std::size_t>(count, room);
            output_message(42, id);
            for (std::size_t i = 0; i < n; ++i) {
                // The same layout in rows of two, beginning with three values.
                output_char(n >= 3 && i % 2 == 0 ? '\n' : ' ');
                std::uint64_t v = r.u64(kValuesOffset + 8 * i);
                output_message(55, static_cast<int>(i), static_cast<unsigned>(v >> 32),
                               static_cast<unsigned>(v & 0xffffffff));
            }
            output_message(35);
            break;
        }
        case kError:
            format_error(f, r, id, tmpl());
            break;
        case kStrings:
            if ((t = tmpl()) != nullptr)
                template_over(*t, r.area(kStringsOffset, r.u32(kStringBytesOffset)), f.is64);
            else
                format_strings(r, id);
            break;
        case kDiscard:
            output_message(51, prog());
            break;
        default:
            output_err_message(48, prog());
    }
    output_end_rec();
}

namespace {

// The file whose oldest queued record is oldest; on equal times the later
// operand. Null while some file may still queue an older record: one whose
// reader has neither queued anything nor reached the end of its records.
TraceFile *pick() {
    // Needs anchor.mu held. Walking the files backwards with a strict comparison is what lets the
    // later operand keep its place on equal times.
    TraceFile *best = nullptr;
    for (auto it = anchor.files.rbegin(); it != anchor.files.rend(); ++it) {
        TraceFile &f = **it;
        if (f.head == nullptr) {
            if (!f.caught_up) return nullptr;
            continue;
        }
        if (best == nullptr || f.head->sec < best->head->sec ||
            (f.head->sec == best->head->sec && f.head->nsec < best->head->nsec))
            best = &f;
    }
    return best;
}

bool all_done() {
    // A finished reader is not enough: its queue must have been printed to the end as well.
    for (auto &f : anchor.files)
        if (!f->done || f->head != nullptr) return false;
    return true;
}

}  // namespace

void merge() {
    std::FILE *out = anchor.out.out;
    while (!anchor.stop.load()) {
        TraceFile *f = nullptr;
        Queued *q = nullptr;
        {
            std::unique_lock<std::mutex> lock(anchor.mu);
            f = pick();
            if (f == nullptr) {
                if (all_done()) break;
                // The flush may block on slow output, so the lock is dropped first and the readers
                // can go on queueing.
                lock.unlock();
                // Idle: what has been printed is shown now.
                if (std::fflush(out) != 0 || std::ferror(out)) {
                    anchor.stop = true;
                    break;
                }
                lock.lock();
                // The predicate is tested before sleeping, so a record queued during the flush is
                // not missed. The timeout has it tested again even if nobody signals.
                anchor.queued_cv.wait_for(lock, std::chrono::milliseconds(100), [] {
                    return anchor.stop.load() || pick() != nullptr || all_done();
                });
                continue;
            }
            q = f->head;
        }
        // Printed without the lock while q is still the head of its queue. Its newer link is read
        // only after locking again, so a record appended meanwhile is not lost.
        format_record(*f, *q);
        {
            std::lock_guard<std::mutex> lock(anchor.mu);
            f->head = q->newer;
            // An emptied queue must forget its tail too, which would otherwise point at the record
            // freed below.
            if (f->head == nullptr) f->tail = nullptr;
            f->queued -= q->size;
            if (f->queued <= kDiscardEnd) f->discarding = false;
        }
        std::free(q);
        if (std::ferror(out)) {
            // The reader of the report has gone (a closed pipe): stop.
            anchor.stop = true;
            break;
        }
    }
    std::fflush(out);
}

}  // namespace pv::tracefmt
