/*
 * Turns a class definition database file into in-memory tables of resource managers, classes,
 * variable classes and class-to-manager maps. read_reloc_cdb maps the file, compares its version
 * with CDB_version and hands the bytes to cdb_load_image, which validates them and walks the
 * section directory once per entry of copy_control. That order matters, since later steps look up
 * managers and classes that earlier ones stored in the global tables. ClassDecoder rebuilds the
 * file's offsets as pointers into memory owned by the class record, so the mapping can be dropped
 * once loading ends. Damaged or missing databases end in an error-log record and an exit, broken
 * internal references in an assertion.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pv/cdb_reader.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "cdb/cdb.h"
#include "core/core.h"
#include "loop/loop.h"

// Filled from the file header by get_CDB_version_from_CDB. read_reloc_cdb loads a database whose
// version string equals this one, and write_version_file publishes it.
char CDB_version[32];
// Both maxima are inclusive: the tables below have one slot more than the number says, and scans
// run with <=.
pv_uint16_t CDB_max_rm_id;
pv_uint16_t CDB_max_class_id;
// Indexed directly by id. An id without a section in the database leaves a null slot, so test the
// slot before using it.
rsrc_mgr_ctrl_t **rsrc_mgr_ctrl_ptrs;
rsrc_class_ctrl_t **rsrc_class_ctrl_ptrs;
// Counted in a directory pass of its own, before the pass that fills the table, so that the table
// can be allocated at its full size.
pv_uint32_t CDB_number_rvclass;
rsrc_variable_class_ctrl_t **rsrc_variable_class_ctrl_ptrs;
pv_uint32_t CDB_number_cmmaps;
class_mgr_map_t *class_mgr_maps;
// Each hook is optional and is tested for null before it is called.
cdb_hooks cdb_load_hooks;

namespace {

using pv::cdb::Bytes;
using pv::cdb::load;

// One fetch attempt per process; this daemon has no source to fetch from.
int attempts;
// Source of the managers' definitions; cdb_set_rm_info_reader swaps it.
cdb_rm_info_reader rm_info_reader = hub_get_rm_info;
// Next free slot of the variable class table while loading, and afterwards the number of records
// that cdb_unload_for_tests deletes.
pv_uint32_t rvclass_loaded;
pv_uint32_t cmmaps_loaded;

// The format has to contain "%s": without it find returns npos and replace throws
// std::out_of_range. Only the first occurrence is replaced.
std::string cluster_path(const char *format) {
    std::string p(format);
    return p.replace(p.find("%s"), 2, cluster_id);
}

// The arguments are evaluated only when configuration tracing is on, so they must not have side
// effects the loader needs.
#define CFG_TRACE(...)                                                     \
    do {                                                                   \
        if (trc_on(TRC_CONFIG)) tr_record_printf_1(HUBD_TRC, __VA_ARGS__); \
    } while (0)

// A text item of an error-log record: its characters and the NUL, at most
// room bytes.
size_t put_text(char *data, size_t at, size_t room, const char *text) {
    // room must be at least 1, or room - 1 wraps around. With room 80 and a text of 100
    // characters, 79 are copied, the NUL goes to at + 79 and at + 80 is returned as the new record
    // length.
    size_t len = std::min(std::strlen(text), room - 1);
    std::memcpy(data + at, text, len);
    data[at + len] = '\0';
    return at + len + 1;
}

// Templates 104 and 105 carry the path of the database.
[[noreturn]] void database_error(int index, const std::string &path) {
    // A path longer than 99 characters is cut in the record, not refused.
    char data[100] = {};
    size_t len = put_text(data, 0, sizeof data, path.c_str());
    log_error(index, HUBD_WHERE, HUBD_EVENT_ERROR, data, len, nullptr);
    hubd_exit(0);
}

// With this flag set, read_reloc_cdb treats a missing or differing database as final and does not
// turn to sri_get_CDB.
bool version_local() { return (hubd_flags & HUBD_CDB_VERSION_LOCAL) != 0; }

// ---- Decoding one class section into the daemon's records ----

bool is_pointer(pv_uint32_t type) { return type >= PV_CHAR_PTR && type <= PV_SD_PTR_ARRAY; }
// Maps an array type to the type of its elements and leaves other types alone. It relies on the
// array types standing in the same order as the element types: PV_INT32_ARRAY + 2 gives PV_INT32 +
// 2.
pv_uint32_t base_type(pv_uint32_t type) {
    return type >= PV_INT32_ARRAY && type <= PV_SD_PTR_ARRAY ? type - (PV_INT32_ARRAY - PV_INT32)
                                                             : type;
}

// The reader has checked every reference the decoder follows; one that
// does not resolve means the two disagree.
template <class T>
T *must(T *p, pv_uint32_t offset, const char *what) {
    // Callers with a bool result pass the address of their output or null, so that one assertion
    // covers failed reads and unresolved references alike.
    hubd_assert(p != nullptr, offset, 0, what);
    return p;
}

// Rebuilds the lists, definitions and values of one class. What it returns lives in the class
// record, in data or in blocks, and so outlives both the decoder and the file. cls->data must be
// filled before the first call and not resized later, because texts point straight into it.
class ClassDecoder {
  public:
    ClassDecoder(const pv::cdb::ClassSection &c, rsrc_class_ctrl_t *cls) : c_(c), cls_(cls) {}

    // The reference is checked against the section, but the pointer returned goes into the class's
    // copy of the same bytes. The offset holds for both, and only the copy survives the unmapping
    // of the file.
    const char *text(hub_cdb_ref ref) {
        if (ref.offset == HUB_CDB_NONE) return nullptr;
        must(pv::cdb::text_at(c_.data, ref.offset), ref.offset, "cdb text");
        return cls_->data.data() + ref.offset;
    }

    // A value slot of the file: scalars as they are, pointer types rebuilt.
    pv_value_t value(pv_uint32_t type, const void *slot) {
        // A slot is copied whole for scalars. For a pointer type, its first four bytes are an
        // offset into the data area, which pointer_value resolves.
        pv_value_t v;
        std::memcpy(&v, slot, sizeof v);
        if (!is_pointer(type)) return v;
        return pointer_value(type, load<pv_uint32_t>(static_cast<const pv_uint8_t *>(slot)));
    }

    // Null stands for "no list given" (HUB_CDB_NONE). A list that is present but has no ranges
    // comes back as a non-null list with count 0.
    const cdb_variety_list *varieties(hub_cdb_ref ref) {
        if (ref.offset == HUB_CDB_NONE) return nullptr;
        // One insertion serves as both lookup and reservation: a known offset returns the copy
        // made earlier, a new one leaves a null entry that is filled at the end.
        auto [it, fresh] = varieties_.try_emplace(ref.offset, nullptr);
        if (!fresh) return it->second;
        const pv_uint8_t *p =
            must(pv::cdb::locate(c_.variety, ref.offset, 8), ref.offset, "cdb variety list");
        pv_uint32_t n = load<hub_cdb_variety_list>(p).range_count;
        auto *list = alloc<cdb_variety_list>(sizeof(cdb_variety_list));
        // The ranges follow the 8-byte list header in the file and are copied as they are, since
        // they hold no references.
        auto *ranges = alloc<hub_cdb_variety_range>(sizeof(hub_cdb_variety_range) * n);
        if (n) std::memcpy(ranges, p + 8, sizeof(hub_cdb_variety_range) * n);
        *list = {n, ranges};
        return it->second = list;
    }

    const cdb_vv_list *vv(hub_cdb_ref ref, pv_uint32_t type) {
        if (ref.offset == HUB_CDB_NONE) return nullptr;
        pv_uint32_t bt = base_type(type);
        // The same bytes decode differently for different types, so the base type goes into the
        // upper half of the key: base type 3 at offset 0x40 gives 0x300000040. An attribute of an
        // array type shares the list of its element type.
        auto [it, fresh] = vvs_.try_emplace((std::uint64_t{bt} << 32) | ref.offset, nullptr);
        if (!fresh) return it->second;
        const pv_uint8_t *p =
            must(pv::cdb::locate(c_.vv, ref.offset, 8), ref.offset, "cdb valid value list");
        pv_uint32_t n = load<hub_cdb_vv_list>(p).entry_count;
        auto *entries = alloc<cdb_vv>(sizeof(cdb_vv) * n);
        for (pv_uint32_t i = 0; i < n; ++i) {
            hub_cdb_vv e = load<hub_cdb_vv>(p + 8 + sizeof(hub_cdb_vv) * i);
            // Only low is rebuilt as a pointer where the type asks for it; high keeps the eight
            // bytes of the file for all types.
            std::memcpy(&entries[i].high, &e.high, 8);
            entries[i].label_msg = e.label_msg;
            entries[i].low = is_pointer(bt) ? value(bt, &e.low) : value(PV_NONE, &e.low);
        }
        auto *list = alloc<cdb_vv_list>(sizeof(cdb_vv_list));
        *list = {n, entries};
        return it->second = list;
    }

    // Follows the same pattern as varieties: null for HUB_CDB_NONE, one shared copy per offset.
    // The elements' names and valid value lists are resolved on the way.
    const cdb_sd *sd(hub_cdb_ref ref) {
        if (ref.offset == HUB_CDB_NONE) return nullptr;
        auto [it, fresh] = sds_.try_emplace(ref.offset, nullptr);
        if (!fresh) return it->second;
        const pv_uint8_t *p =
            must(pv::cdb::locate(c_.sd, ref.offset, 8), ref.offset, "cdb structured data");
        pv_uint32_t n = load<hub_cdb_sd>(p).element_count;
        auto *elements = alloc<cdb_sd_element>(sizeof(cdb_sd_element) * n);
        for (pv_uint32_t i = 0; i < n; ++i) {
            hub_cdb_sd_element e = load<hub_cdb_sd_element>(p + 8 + sizeof e * i);
            elements[i].name = text(e.name);
            elements[i].data_type = static_cast<pv_data_type_t>(e.data_type);
            elements[i].display_name_msg = e.display_name_msg;
            elements[i].description_msg = e.description_msg;
            // The list reference counts only when has_vv is exactly 1; with another value it is
            // not followed.
            elements[i].vv = e.has_vv == 1 ? vv(e.vv_list, e.data_type) : nullptr;
        }
        auto *def = alloc<cdb_sd>(sizeof(cdb_sd));
        *def = {n, elements};
        return it->second = def;
    }

    // Returns zeroed memory aligned for any ordinary type. The size is rounded up to whole
    // max_align_t units, at least one: with 16-byte units, 20 bytes become (20 + 15) / 16 = 2
    // units, and 0 bytes still give a valid pointer.
    template <class T>
    T *alloc(size_t bytes) {
        size_t n = (bytes + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
        // The class owns the block and releases it when it is deleted. Growth of the blocks vector
        // moves the owners, not the memory, so pointers handed out earlier stay valid.
        cls_->blocks.emplace_back(new std::max_align_t[n ? n : 1]());
        return reinterpret_cast<T *>(cls_->blocks.back().get());
    }

  private:
    pv_value_t pointer_value(pv_uint32_t type, pv_uint32_t offset);

    // Held by reference: the section view has to outlive the decoder.
    const pv::cdb::ClassSection &c_;
    rsrc_class_ctrl_t *cls_;
    // Records that share a list, a definition or a value share its copy.
    std::map<pv_uint32_t, const cdb_variety_list *> varieties_;
    std::map<std::uint64_t, const cdb_vv_list *> vvs_;
    std::map<pv_uint32_t, const cdb_sd *> sds_;
    // Keyed like vvs_, but with the full type, as an array and a single value at one offset are
    // different objects.
    std::map<std::uint64_t, pv_value_t> values_;
};

pv_value_t ClassDecoder::pointer_value(pv_uint32_t type, pv_uint32_t offset) {
    // The zero value entered here also stops recursion: a structure that led back to the same type
    // and offset would receive this placeholder instead of being decoded without end.
    auto [it, fresh] = values_.try_emplace((std::uint64_t{type} << 32) | offset, pv_value_t{});
    if (!fresh) return it->second;
    const Bytes d = c_.data;
    pv_value_t v{};
    // Checks that the bytes lie in the data area, then copies them into a block of at least room
    // bytes. A value shorter than its C structure thus still fills a complete one, with zeros
    // after the file's bytes.
    auto copy = [&](size_t bytes, size_t room) {
        const pv_uint8_t *p = must(pv::cdb::locate(d, offset, bytes), offset, "cdb value");
        void *to = alloc<void>(std::max(bytes, room));
        std::memcpy(to, p, bytes);
        return to;
    };
    switch (type) {
        case PV_CHAR_PTR:
            // Strings need no block of their own: once checked, they are used in place in the
            // class's copy of the data area.
            must(pv::cdb::text_at(d, offset), offset, "cdb string value");
            v.ptr_char = cls_->data.data() + offset;
            break;
        case PV_BINARY_PTR: {
            // The length word is checked and read first; copy then checks the whole of 4 + len
            // bytes before taking any of it.
            pv_uint32_t len = load<pv_uint32_t>(must(pv::cdb::locate(d, offset, 4), offset, "cdb"));
            v.ptr_binary = static_cast<pv_binary_t *>(copy(4 + size_t{len}, sizeof(pv_binary_t)));
            break;
        }
        case PV_RSRC_HANDLE_PTR:
            v.ptr_rsrc_handle = static_cast<pv_resource_handle_t *>(
                copy(sizeof(pv_resource_handle_t), sizeof(pv_resource_handle_t)));
            break;
        case PV_SBS_PTR: {
            pv_int32_t len = load<pv_int32_t>(must(pv::cdb::locate(d, offset, 4), offset, "cdb"));
            // A negative length would become a huge size in the cast below.
            hubd_assert(len >= 0, offset, len, "cdb sbs length");
            v.ptr_sbs = static_cast<pv_sbs_t *>(copy(4 + size_t(len), sizeof(pv_sbs_t)));
            break;
        }
        case PV_SD_PTR: {
            const pv_uint8_t *p = must(pv::cdb::locate(d, offset, 8), offset, "cdb sd value");
            pv_uint32_t n = load<pv_uint32_t>(p);
            // The product is formed in 64 bits: a count of 0x10000000 times 16 is 0x100000000,
            // which 32 bits would reduce to 0, and the check would pass for 8 bytes.
            must(pv::cdb::locate(d, offset, 8 + 16 * std::uint64_t{n}), offset, "cdb sd value");
            // Room for one element is kept even when the count is 0.
            auto *sd = alloc<pv_structured_data_t>(8 + 16 * size_t{n ? n : 1});
            sd->element_count = n;
            for (pv_uint32_t i = 0; i < n; ++i) {
                // An element takes 16 bytes, its type at 0 and its value slot at 8. Element 1
                // starts at p + 24 and its value at p + 32. value() may come back here for nested
                // pointers.
                const pv_uint8_t *e = p + 8 + 16 * size_t{i};
                pv_uint32_t et = load<pv_uint32_t>(e);
                sd->elements[i].data_type = static_cast<pv_data_type_t>(et);
                sd->elements[i].value = value(et, e + 8);
            }
            v.ptr_sd = sd;
            break;
        }
        // An 8-byte header with the count, then one 8-byte slot per element: three elements need 8
        // + 24 = 32 bytes. Elements of pointer arrays hold offsets again and are resolved one by
        // one through value().
        default: {  // arrays
            const pv_uint8_t *p = must(pv::cdb::locate(d, offset, 8), offset, "cdb array value");
            pv_uint32_t n = load<pv_uint32_t>(p);
            must(pv::cdb::locate(d, offset, 8 + 8 * std::uint64_t{n}), offset, "cdb array value");
            auto *a = alloc<pv_array_t>(8 + 8 * size_t{n ? n : 1});
            a->element_count = n;
            pv_uint32_t et = base_type(type);
            for (pv_uint32_t i = 0; i < n; ++i) a->elements[i] = value(et, p + 8 + 8 * size_t{i});
            v.ptr_array = a;
            break;
        }
    }
    // The decoding above may have added entries to values_, but insertion into a std::map leaves
    // iterators valid, so it still names this entry.
    return it->second = v;
}

// ---- The section loaders ----

void load_rsrc_manager(Bytes section) {
    pv::cdb::RsrcMgrSection s;
    must(pv::cdb::read_rsrc_mgr(section, &s, nullptr) ? &s : nullptr, 0, "cdb manager section");
    // The definition is released with free when this function returns, which is why its strings
    // are copied into the control block below.
    rsrc_manager_t *raw = nullptr;
    hub_rminfo_err_t err{};
    int rc = rm_info_reader(s.name, &raw, &err);
    std::unique_ptr<rsrc_manager_t, void (*)(void *)> def(raw, std::free);
    // A failed read is logged but does not stop the load: the manager still gets its slot, so that
    // maps naming it can be resolved.
    if (rc != 0) {
        char data[96] = {};
        // Record layout: four 32-bit words in bytes 0 to 15, then the manager's name from byte 16
        // in at most 80 bytes, which fills the 96-byte buffer exactly.
        pv_int32_t words[4] = {rc, err.rre_errno, static_cast<pv_int32_t>(err.rre_error_line),
                               static_cast<pv_int32_t>(err.rre_error_position)};
        std::memcpy(data, words, sizeof words);
        size_t len = put_text(data, 16, 80, s.name);
        log_error(HUBD_2610_107_ER, HUBD_WHERE, HUBD_EVENT_ERROR, data, len, nullptr);
        CFG_TRACE(
            "    Cannot load resource manager %s\n        err=%d, errno=%d, errlin=%d, "
            "errpos=%d\n        errnam=%s\n",
            s.name, rc, err.rre_errno, static_cast<int>(err.rre_error_line),
            static_cast<int>(err.rre_error_position), err.rre_error_name);
    }
    // An id above the header's maximum would write outside the table, and a repeated id would lose
    // the first record, so both stop the daemon.
    pv_uint16_t id = s.head.rm_id;
    hubd_assert(id <= CDB_max_rm_id && rsrc_mgr_ctrl_ptrs[id] == nullptr, id, CDB_max_rm_id,
                "cdb resource manager id");
    const char *start = def ? def->rm_start_cmd : "";
    const char *user = def ? def->rm_user_name : "";
    // The control block and its three strings share one allocation, and a single free releases
    // them. With the name "ab", ln is 3 and the start command begins at tail + 3.
    size_t ln = std::strlen(s.name) + 1, ls = std::strlen(start) + 1, lu = std::strlen(user) + 1;
    auto *m =
        static_cast<rsrc_mgr_ctrl_t *>(hubd_malloc_clear(sizeof(rsrc_mgr_ctrl_t) + ln + ls + lu));
    char *tail = reinterpret_cast<char *>(m + 1);
    m->head.rm_name = static_cast<char *>(std::memcpy(tail, s.name, ln));
    m->head.rm_start_cmd = static_cast<char *>(std::memcpy(tail + ln, start, ls));
    m->head.rm_user_name = static_cast<char *>(std::memcpy(tail + ln + ls, user, lu));
    m->head.rm_stop_cmd = nullptr;
    m->head.rm_cbID = s.head.word;
    m->head.rm_ID = id;
    // Without a definition these fields keep the zeros of the cleared allocation, so
    // load_class_mgr_map compares class key 0 with the key ranges.
    if (def) {
        m->head.rm_props = def->rm_props;
        m->head.rm_start_time = def->rm_start_time;
        m->head.rm_classkey = def->rm_classkey;
    }
    // The cleared allocation left 0 here, which is a valid descriptor number; -1 marks "none
    // open".
    m->rm_fd = -1;
    m->rm_start_fd = -1;
    rsrc_mgr_ctrl_ptrs[id] = m;
    CFG_TRACE(
        "    Load resource manager %s, ID=%d, Classkey=%d\n        Props=0x%04x, "
        "StartTime=%d, StartCmd=\"%s\", User=%s",
        m->head.rm_name, id, m->head.rm_classkey, m->head.rm_props, m->head.rm_start_time,
        m->head.rm_start_cmd, m->head.rm_user_name);
}

// Reads count consecutive file records from the body and lets fn resolve the references of each
// one. The offset gets no bounds check here, as the section has already passed the reader.
template <class Rec, class Fn>
std::vector<Rec> records(const pv::cdb::ClassSection &c, hub_cdb_ref ref, pv_uint32_t count,
                         Fn fn) {
    using File = decltype(Rec::file);
    // Sized once and not grown, so the address of a record stays the same while the rest are read.
    // With count 0 the reference is not used at all.
    std::vector<Rec> out(count);
    for (pv_uint32_t i = 0; i < count; ++i) {
        out[i] = Rec{};
        out[i].file = load<File>(c.body.data() + ref.offset + sizeof(File) * i);
        fn(out[i]);
    }
    return out;
}

void load_rsrc_class(Bytes section) {
    pv::cdb::ClassSection c;
    must(pv::cdb::read_class(section, &c, nullptr) ? &c : nullptr, 0, "cdb class section");
    // HUB_CDB_NO_CLASS is refused as an id because cdbi_get_class_id returns it for "not found".
    pv_uint16_t id = c.head.class_id;
    hubd_assert(
        id <= CDB_max_class_id && id < HUB_CDB_NO_CLASS && rsrc_class_ctrl_ptrs[id] == nullptr, id,
        CDB_max_class_id, "cdb class id");
    // Created with new because the record holds C++ containers; cdb_unload_for_tests must release
    // it with delete, unlike the manager blocks.
    auto *cls = new rsrc_class_ctrl_t{};
    rsrc_class_ctrl_ptrs[id] = cls;
    cls->head = c.head;
    rst_init(&cls->instances, RST_KEY_HANDLE);
    // The class handle is generated from a resource id of all ones. source_class_header later
    // gives out its header word.
    pv_resource_id_t all{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    cls->class_handle = cu_gen_resource_handle_ext_1(all, 0xFFFF, id, 0);
    // Must come before the decoder's first use, as names and strings will point into this buffer.
    cls->data.assign(c.data.begin(), c.data.end());
    if (c.head.entry_count != 0) {  // an empty array may carry any offset
        auto from = c.body.begin() + c.head.entries.offset;
        // An entry takes 8 bytes, so an entry_count of 3 copies 24 bytes.
        cls->entries.assign(from, from + 8 * size_t{c.head.entry_count});
    }
    cls->further.assign(c.further.begin(), c.further.end());

    ClassDecoder dec(c, cls);
    cls->name = dec.text(c.head.name);
    cls->text2 = dec.text(c.head.text2);
    CFG_TRACE("    Load resource class %s, ID=%d\n", cls->name, id);
    cls->define_sd = dec.sd(c.head.define_sd);
    cls->undefine_sd = dec.sd(c.head.undefine_sd);
    cls->online_sd = dec.sd(c.head.online_sd);
    cls->offline_sd = dec.sd(c.head.offline_sd);
    cls->reset_sd = dec.sd(c.head.reset_sd);
    // The file record is already in a.file when this runs; only the members that hold pointers are
    // filled in.
    auto action = [&](cdb_action &a) {
        a.name = dec.text(a.file.name);
        a.varieties = dec.varieties(a.file.varieties);
        a.input_sd = dec.sd(a.file.input_sd);
        a.response_sd = dec.sd(a.file.response_sd);
    };
    cls->class_actions =
        records<cdb_action>(c, c.head.class_actions, c.head.class_action_count, action);
    cls->rsrc_actions =
        records<cdb_action>(c, c.head.rsrc_actions, c.head.rsrc_action_count, action);
    cls->errors = records<cdb_error>(c, c.head.errors, c.head.error_count, [&](cdb_error &e) {
        e.text = dec.text(e.file.text);
        e.varieties = dec.varieties(e.file.varieties);
        e.input_sd = dec.sd(e.file.input_sd);
    });
    // Returns the callback for one attribute list; the label serves the trace line alone. Class
    // and resource attributes are decoded in the same way.
    auto pattrs = [&](const char *what) {
        return [&dec, what](cdb_pattr &a) {
            a.name = dec.text(a.file.name);
            a.default_value = dec.value(a.file.data_type, &a.file.default_value);
            a.varieties = dec.varieties(a.file.varieties);
            a.vv = dec.vv(a.file.vv_list, a.file.data_type);
            a.sd = dec.sd(a.file.sd);
            CFG_TRACE("        Load %s attribute %s\n", what, a.name ? a.name : "");
        };
    };
    auto dattrs = [&](const char *what) {
        return [&dec, cls, what](cdb_dattr &a) {
            // A single attribute of variable type 0 or 1 is enough to mark the class.
            // load_class_mgr_map passes the mark on to the manager that serves it.
            if (a.file.variable_type == 0 || a.file.variable_type == 1)
                cls->class_flags |= CLASS_USES_SHM;
            // Set later by load_rsrc_variable_class if a variable class lists this attribute.
            a.var_class = nullptr;
            a.name = dec.text(a.file.name);
            a.expression = dec.text(a.file.expression);
            a.rearm_expression = dec.text(a.file.rearm_expression);
            a.init_value = dec.value(a.file.data_type, &a.file.init_value);
            a.varieties = dec.varieties(a.file.varieties);
            a.vv = dec.vv(a.file.vv_list, a.file.data_type);
            a.sd = dec.sd(a.file.sd);
            CFG_TRACE("        Load %s attribute %s\n", what, a.name ? a.name : "");
        };
    };
    cls->class_pattrs = records<cdb_pattr>(c, c.head.class_pattrs, c.head.class_pattr_count,
                                           pattrs("persistent Class"));
    cls->class_dattrs = records<cdb_dattr>(c, c.head.class_dattrs, c.head.class_dattr_count,
                                           dattrs("dynamic Class"));
    cls->rsrc_pattrs = records<cdb_pattr>(c, c.head.rsrc_pattrs, c.head.rsrc_pattr_count,
                                          pattrs("persistent Resource"));
    cls->rsrc_dattrs = records<cdb_dattr>(c, c.head.rsrc_dattrs, c.head.rsrc_dattr_count,
                                          dattrs("dynamic Resource"));
    // The same rule as the assembler's, so that what it writes loads here.
    pv_uint32_t highest = pv::cdb::highest_resource_variety(c);
    // Checked before the cast, which would silently drop the upper bits of a larger number.
    hubd_assert(highest <= HUB_CDB_MAX_VARIETY, id, highest, "cdb highest variety");
    cls->highest_variety = static_cast<pv_uint16_t>(highest);
    // The class's own definitions are complete at this point, but its serving manager and the
    // variable classes of its attributes are not set yet.
    if (cdb_load_hooks.class_loaded != nullptr) cdb_load_hooks.class_loaded(id);
}

void count_rsrc_variable_class(Bytes) { ++CDB_number_rvclass; }

void load_rsrc_variable_class(Bytes section) {
    // Allocated on the first section of this type, when the counting pass has finished. A database
    // without such sections leaves the pointer null.
    if (rsrc_variable_class_ctrl_ptrs == nullptr)
        rsrc_variable_class_ctrl_ptrs = static_cast<rsrc_variable_class_ctrl_t **>(
            hubd_malloc_clear(sizeof(void *) * (CDB_number_rvclass ? CDB_number_rvclass : 1)));
    pv::cdb::VarClassSection s;
    must(pv::cdb::read_var_class(section, &s, nullptr) ? &s : nullptr, 0, "cdb var class");
    auto *vc = new rsrc_variable_class_ctrl_t{};
    rsrc_variable_class_ctrl_ptrs[rvclass_loaded++] = vc;
    vc->head = s.head;
    // The reader's name pointers refer to the section's bytes. They are carried over to this copy
    // by their distance from the start of the data, since the mapped file goes away.
    vc->data.assign(s.data.begin(), s.data.end());
    if (s.name != nullptr)
        vc->name = vc->data.data() + (s.name - reinterpret_cast<const char *>(s.data.data()));
    if (s.compat_name != nullptr)
        vc->compat_name =
            vc->data.data() + (s.compat_name - reinterpret_cast<const char *>(s.data.data()));
    for (pv_uint32_t i = 0; i < s.head.member_count; ++i) {
        // A member is one 32-bit word that packs a class id, an attribute index and a flag
        // choosing between class and resource attributes.
        pv_uint32_t m = load<pv_uint32_t>(section.data() + s.members_offset + 4 * size_t{i});
        pv_uint16_t class_id = HUB_CDB_MEMBER_CLASS_ID(m);
        pv_uint32_t index = HUB_CDB_MEMBER_INDEX(m);
        // The id comes from the file, so it is compared with the maximum before it is used as an
        // index.
        rsrc_class_ctrl_t *cls =
            class_id <= CDB_max_class_id ? rsrc_class_ctrl_ptrs[class_id] : nullptr;
        hubd_assert(cls != nullptr, class_id, m, "cdb var class member class");
        std::vector<cdb_dattr> &list =
            HUB_CDB_MEMBER_IS_CLASS_ATTR(m) ? cls->class_dattrs : cls->rsrc_dattrs;
        hubd_assert(index < list.size(), class_id, m, "cdb var class member index");
        // If two variable classes list the same attribute, the one loaded later stays.
        list[index].var_class = vc;
    }
    CFG_TRACE(
        "    Load resource var class %s, compat name %s, obsv interval %d, reporting "
        "interval %d\n",
        vc->name ? vc->name : "", vc->compat_name ? vc->compat_name : "No_compat_name",
        vc->head.observation_interval, vc->head.reporting_interval);
}

void count_class_mgr_map(Bytes) { ++CDB_number_cmmaps; }

void load_class_mgr_map(Bytes section) {
    if (class_mgr_maps == nullptr)
        class_mgr_maps = static_cast<class_mgr_map_t *>(hubd_malloc_clear(
            sizeof(class_mgr_map_t) * (CDB_number_cmmaps ? CDB_number_cmmaps : 1)));
    pv::cdb::CmmapSection s;
    must(pv::cdb::read_cmmap(section, &s, nullptr) ? &s : nullptr, 0, "cdb class map");
    // The map is stored even when the key range below does not match, so class_mgr_maps reflects
    // all map sections of the database.
    class_mgr_map_t &e = class_mgr_maps[cmmaps_loaded++];
    e = {s.head.class_id, s.head.rm_id, s.head.first_class_key, s.head.last_class_key};
    CFG_TRACE("    Load class to manager map: classID=%d,rmID=%d,1st=%d,last=%d\n", e.class_id,
              e.rm_id, e.first_key, e.last_key);
    rsrc_class_ctrl_t *cls =
        e.class_id <= CDB_max_class_id ? rsrc_class_ctrl_ptrs[e.class_id] : nullptr;
    rsrc_mgr_ctrl_t *mgr = e.rm_id <= CDB_max_rm_id ? rsrc_mgr_ctrl_ptrs[e.rm_id] : nullptr;
    hubd_assert(cls != nullptr && mgr != nullptr, e.class_id, e.rm_id, "cdb class map ids");
    // The range includes both ends: with keys 3 to 7, a manager of key 7 takes the class and one
    // of key 8 leaves it as it was.
    pv_uint16_t key = mgr->head.rm_classkey;
    if (key < e.first_key || key > e.last_key) return;  // the mapping does not apply
    // Several maps may name a class, but at most one of them may match its manager's key.
    hubd_assert(cls->serving_manager == nullptr, e.class_id, e.rm_id, "cdb class mapped twice");
    cls->serving_manager = mgr;
    cls->catalog_name = s.catalog;
    cls->message_set = s.head.message_set;
    if (cls->class_flags & CLASS_USES_SHM) mgr->rm_flags |= RMGR_USES_SHM;
    CFG_TRACE("        Class %s mapped to RM %s, catalog=%s, msg_set=%d\n", cls->name,
              mgr->head.rm_name, cls->catalog_name.c_str(), cls->message_set);
}

// One walk over the section directory: load runs for each section of the given type, in directory
// order. A type may have two steps, one to count and one to load; type 0 ends the table.
struct copy_step {
    pv_uint32_t type;
    void (*load)(Bytes section);
};
// Managers before the classes that map to them, classes before the variable
// classes and maps that name them: the result does not depend on the
// directory order.
const copy_step copy_control[] = {{DSECT_RSRC_MGR, load_rsrc_manager},
                                  {DSECT_CLASS, load_rsrc_class},
                                  {DSECT_VAR_CLASS, count_rsrc_variable_class},
                                  {DSECT_VAR_CLASS, load_rsrc_variable_class},
                                  {DSECT_CMMAP, count_class_mgr_map},
                                  {DSECT_CMMAP, load_class_mgr_map},
                                  {0, nullptr}};

// What check_resource_handle needs of the loaded classes.
pv_uint16_t source_max_class_id() { return CDB_max_class_id; }
// Writes *header only when it returns true; an unknown or unloaded id leaves it untouched.
bool source_class_header(pv_uint16_t id, pv_uint32_t *header) {
    if (rsrc_class_ctrl_ptrs == nullptr || id > CDB_max_class_id || !rsrc_class_ctrl_ptrs[id])
        return false;
    *header = rsrc_class_ctrl_ptrs[id]->class_handle.header;
    return true;
}
// Handed out by address to set_class_source, so it needs static lifetime.
const hubd_class_source class_source = {source_max_class_id, source_class_header};

void write_version_file() {
    std::string path = cluster_path(kCdbVersPath);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        // Saved at once, since later calls may change errno. The record holds it in bytes 0 to 3,
        // followed by the path in at most 80 bytes.
        int error = errno;
        char data[84] = {};
        std::memcpy(data, &error, 4);
        size_t len = put_text(data, 4, 80, path.c_str());
        log_error(HUBD_2610_106_ER, HUBD_WHERE, HUBD_EVENT_ERROR, data, len, nullptr);
        hubd_exit(0);
    }
    // Every resource manager reads it: its mode is 0644 whatever the umask
    // or an older file had.
    if (::fchmod(fd, 0644) != 0) log_syscall_exit(HUBD_WHERE, "fchmod", errno);
    std::string text = std::string(CDB_version) + "\n";
    // A short write counts as a failure too. It does not set errno, so EIO is reported in its
    // place.
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n != static_cast<ssize_t>(text.size()))
        log_syscall_exit(HUBD_WHERE, "write", n < 0 ? errno : EIO);
    ::close(fd);
}

}  // namespace

// Reads the header alone and checks no checksum; the full validation happens when read_reloc_cdb
// loads the file.
void get_CDB_version_from_CDB() {
    std::string path = cluster_path(kCdbPath);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) database_error(HUBD_2610_104_ER, path);
        log_assert(HUBD_WHERE, errno, 0, "open of the class definition database");
    }
    hub_cdb_header h;
    size_t got = 0;
    // read may deliver less than asked for, so it is repeated until the header is complete. An
    // interrupted call is retried; end of file or another error leaves got short, which is
    // reported as a damaged database.
    while (got < sizeof h) {
        ssize_t n = ::read(fd, reinterpret_cast<char *>(&h) + got, sizeof h - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got < sizeof h) database_error(HUBD_2610_105_ER, path);
    std::snprintf(CDB_version, sizeof CDB_version, "%s", pv::cdb::version_string(h).c_str());
}

// Returns false before any table or maximum has been touched. On success nothing kept refers to
// the given bytes, and the caller may unmap them.
bool cdb_load_image(pv::cdb::Bytes file) {
    // The reader refuses a length word above the file or below 80, a wrong
    // format or checksum, and sections whose references leave their areas.
    pv::cdb::Database db;
    if (pv::cdb::Database::open(file, pv::cdb::Kind::assembled, &db) != pv::cdb::Fault::none ||
        !db.check_sections(nullptr))
        return false;
    CFG_TRACE("cfgdata: Checksum OK for CDB %s\n", cluster_path(kCdbPath).c_str());
    const hub_cdb_header &h = db.header();

    CDB_max_rm_id = h.cdb_hdr_max_rm_id;
    CDB_max_class_id = h.cdb_hdr_max_class_id;
    // Ids are inclusive: a maximum of 4 needs five slots, 0 to 4. The slots start out null, which
    // the loaders' duplicate checks depend on.
    rsrc_mgr_ctrl_ptrs = static_cast<rsrc_mgr_ctrl_t **>(
        hubd_malloc_clear(sizeof(void *) * (size_t{CDB_max_rm_id} + 1)));
    rsrc_class_ctrl_ptrs = static_cast<rsrc_class_ctrl_t **>(
        hubd_malloc_clear(sizeof(void *) * (size_t{CDB_max_class_id} + 1)));
    CDB_number_cmmaps = 0;
    class_mgr_maps = nullptr;
    for (const copy_step *step = copy_control; step->type != 0; ++step) {
        CFG_TRACE("cfgdata: Processing data sections of type %s\n",
                  pv::cdb::section_name(step->type));
        // The directory is searched from the start for each step, so sections may stand in any
        // order in the file.
        for (pv_uint32_t i = 0; i < db.entry_count(); ++i) {
            if (db.entry(i).type != step->type) continue;
            Bytes body;
            must(db.body(i, &body) ? &body : nullptr, i, "cdb section body");
            step->load(body);
        }
    }
    // Registered last, when the class table is complete.
    set_class_source(&class_source);
    return true;
}

int read_reloc_cdb() {
    // True for the first call only, until cdb_unload_for_tests resets the counter.
    const bool first = attempts++ == 0;
    std::string path = cluster_path(kCdbPath);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) log_syscall_exit(HUBD_WHERE, "open", errno);
        // A missing file is final when the version is a local matter. Otherwise the first call
        // turns to sri_get_CDB, and a later one fails the assertion. The code below needs an open
        // fd, so it counts on sri_get_CDB not coming back.
        if (version_local()) database_error(HUBD_2610_104_ER, path);
        hubd_assert(first, attempts, 0, "class definition database missing");
        sri_get_CDB();
    }
    CFG_TRACE("cfgdata: Opened CDB %s\n", path.c_str());
    struct stat st;
    if (::fstat(fd, &st) != 0) log_syscall_exit(HUBD_WHERE, "fstat", errno);
    // Too short for a header: refused like a wrong checksum, before it is
    // mapped (an empty file cannot be).
    if (st.st_size < static_cast<off_t>(sizeof(hub_cdb_header))) {
        ::close(fd);
        database_error(HUBD_2610_105_ER, path);
    }
    size_t size = static_cast<size_t>(st.st_size);
    void *map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) log_syscall_exit(HUBD_WHERE, "mmap", errno);
    Bytes file(static_cast<const pv_uint8_t *>(map), size);

    // The size test above guarantees that a whole header can be read here. The version is compared
    // before the checksum, so a damaged file with a different version takes the mismatch path.
    hub_cdb_header h = load<hub_cdb_header>(file.data());
    std::string version = pv::cdb::version_string(h);
    if (version != CDB_version) {
        // A mismatch is fatal with a local version or on a repeated attempt. On a first attempt
        // the mapping is dropped and sri_get_CDB takes over; the code below must not run after
        // that, as file no longer points to mapped memory.
        if (version_local() || !first)
            log_assert(HUBD_WHERE, h.cdb_hdr_length, h.cdb_hdr_checksum, version.c_str());
        ::munmap(map, size);
        ::close(fd);
        sri_get_CDB();
    }
    if (!cdb_load_image(file)) {
        ::munmap(map, size);
        ::close(fd);
        database_error(HUBD_2610_105_ER, path);
    }
    ::munmap(map, size);
    ::close(fd);

    // Reached only after a successful load, so that the version file never announces a database
    // that was refused here.
    write_version_file();
    if (cdb_load_hooks.peers_to_all_classes != nullptr) cdb_load_hooks.peers_to_all_classes();
    hubd_flags |= HUBD_CLASS_NLMS;
    // A non-zero result of acl_refresh(0) leads to one more call with 1, which has to return 0.
    // That call sits inside the assertion, so its condition must be evaluated.
    if (cdb_load_hooks.acl_refresh != nullptr && cdb_load_hooks.acl_refresh(0) != 0)
        hubd_assert(cdb_load_hooks.acl_refresh(1) == 0, 0, 0, "access control lists");
    return 0;
}

// Null restores the default reader. The change matters to managers loaded afterwards, not to those
// already in the table.
void cdb_set_rm_info_reader(cdb_rm_info_reader reader) {
    rm_info_reader = reader != nullptr ? reader : hub_get_rm_info;
}

// Returns the tables, counters and class flag to their state before a load, so that another can
// follow. The hooks, the manager reader and CDB_version are kept. The class source goes first, as
// it reads the table freed below.
void cdb_unload_for_tests() {
    set_class_source(nullptr);
    for (size_t i = 0; rsrc_class_ctrl_ptrs && i <= CDB_max_class_id; ++i) {
        if (rsrc_class_ctrl_ptrs[i] == nullptr) continue;
        // The instance table is emptied before the record that contains it is deleted.
        rst_clean(&rsrc_class_ctrl_ptrs[i]->instances);
        delete rsrc_class_ctrl_ptrs[i];
    }
    for (size_t i = 0; rsrc_mgr_ctrl_ptrs && i <= CDB_max_rm_id; ++i)
        std::free(rsrc_mgr_ctrl_ptrs[i]);
    // Runs over the slots that were filled, not over the number counted.
    for (pv_uint32_t i = 0; i < rvclass_loaded; ++i) delete rsrc_variable_class_ctrl_ptrs[i];
    std::free(rsrc_class_ctrl_ptrs);
    std::free(rsrc_mgr_ctrl_ptrs);
    std::free(rsrc_variable_class_ctrl_ptrs);
    std::free(class_mgr_maps);
    rsrc_class_ctrl_ptrs = nullptr;
    rsrc_mgr_ctrl_ptrs = nullptr;
    rsrc_variable_class_ctrl_ptrs = nullptr;
    class_mgr_maps = nullptr;
    // Cleared only now, because the loops above use the maxima as their bounds.
    CDB_max_rm_id = CDB_max_class_id = 0;
    CDB_number_rvclass = CDB_number_cmmaps = rvclass_loaded = cmmaps_loaded = 0;
    attempts = 0;
    hubd_flags &= ~HUBD_CLASS_NLMS;
}
