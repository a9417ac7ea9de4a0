// FixtureRM: the node's test resource manager on the real libpv_rm. It
// serves class "PV.Fixture" (PV.Fixture.cdesc) of the node's class
// database: resources with persistent attributes of several types, dynamic
// attributes of every variable type (Status a State, Amount a Quantity and
// Value a Counter in cells of hubd's segment, Pulse a Quantum), the class
// attributes Level, Note and Load (a State), the resource action Reset and
// the class action Census; it defines, undefines, sets, evaluates
// selections and keeps match sets. A test changes values on cue through
// its control socket (README.md). It ends through rm_quiesce and rm_term
// on SIGTERM or SIGINT. Each step is appended to an event file, so that a
// test sees its process id and how far it came:
//   "start <pid>", "init <rc>" (and "error <text>" when it failed),
//   "bind <class id>", "async <level> <error id>", "term <rc>",
//   "hold" when an enumerate waits for the hold file to go (see below),
//   "define <serial>", "undefine <serial>", "action <name> <serial>",
//   "rmonitor <serial> <id>", "runmonitor <serial> <id>"
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <pv/rm.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kDir[] = "/var/pv/fixture";
const char kEvents[] = "/var/pv/fixture/FixtureRM.events";
const char kCount[] = "/var/pv/fixture/resources";
const char kControl[] = "/var/pv/fixture/FixtureRM.ctl";

// Takes no lock and can be called with or without mu held. The line and its newline go out in one
// write on an O_APPEND descriptor, so lines of different threads do not run into each other. When
// the file cannot be opened the line is dropped.
void event(const std::string &line) {
    int fd = open(kEvents, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string text = line + "\n";
    (void)!write(fd, text.data(), text.size());
    close(fd);
}

// Attribute ids, as the class description gives them.
enum : pv_uint32_t { kName, kInfo, kTags, kNumber, kSize, kRatio, kBlob, kSerial, kPersCount };
// These ids index kDynNames and kDynTypes and number the bits of Resource::watched: Value has id 3
// and so the bit 8.
enum : pv_uint32_t { kStatus, kAmount, kPulse, kValue, kDynCount };
enum : pv_uint32_t { kLevel, kNote, kClassPersCount };
enum : pv_uint32_t { kLoad };
// Names and types stand in the order of the ids. A new attribute needs its place in both tables
// and a case in pers_value and in take_pers.
const char *const kPersNames[kPersCount] = {"Name", "Info",  "Tags", "Number",
                                            "Size", "Ratio", "Blob", "Serial"};
const pv_data_type_t kPersTypes[kPersCount] = {PV_CHAR_PTR,   PV_SD_PTR, PV_CHAR_PTR_ARRAY,
                                               PV_INT32,      PV_UINT64, PV_FLOAT64,
                                               PV_BINARY_PTR, PV_UINT32};
const char *const kDynNames[kDynCount] = {"Status", "Amount", "Pulse", "Value"};
// Pulse has no value, hence PV_NONE: its answers and notifications carry the id with a zeroed
// value.
const pv_data_type_t kDynTypes[kDynCount] = {PV_INT32, PV_INT64, PV_NONE, PV_INT32};

// Common errors of the answers (2610-800 + n).
constexpr pv_int32_t kErrReadOnly = RM_COMMON_ERROR(5);
constexpr pv_int32_t kErrAttrId = RM_COMMON_ERROR(6);
constexpr pv_int32_t kErrNoResource = RM_COMMON_ERROR(0xa);
constexpr pv_int32_t kErrNoAction = RM_COMMON_ERROR(0xe);
// Covers a malformed Info, a define without Name, wrong input of Reset and a selection that does
// not compile.
constexpr pv_int32_t kErrBadData = RM_COMMON_ERROR(0xf);
constexpr pv_int32_t kErrType = RM_COMMON_ERROR(0x14);
// The library's answers to notifications of values nobody watches.
constexpr pv_int32_t kNotMonitored = RM_LIB_ERROR(0x18);
// rc_answer takes both codes as success, because the manager has stored the value even when nobody
// watches it.
constexpr pv_int32_t kNotEnabled = RM_LIB_ERROR(0x19);

// A packaged common error, released with the holder; null for id 0.
struct Error {
    // With id 0 the pointer stays null, which the answers use for "no error". A handler can
    // therefore build one holder for each element from its refusal code without testing the code
    // first.
    explicit Error(pv_int32_t id) {
        if (id == 0) return;
        const rm_common_error *c = rm_get_common_error(id);
        cu_pkg_error_1(&e, c->rm_error_id, nullptr, c->rm_msg_cat, c->rm_msg_set, c->rm_msg_num,
                       c->rm_msg_default);
    }
    ~Error() {
        if (e != nullptr) cu_rel_error_1(e);
    }
    // A copy would release the same error a second time.
    Error(const Error &) = delete;
    Error &operator=(const Error &) = delete;
    cu_error_t *e = nullptr;
};

// The defaults are what a defined resource has for the attributes its client did not give;
// make_resources sets some of them itself.
struct Resource {
    pv_uint32_t serial = 0;
    std::string name = "none";
    std::string info_x = "x";
    pv_int32_t info_count = 5;
    std::vector<std::string> tags{"t1", "t2"};
    pv_int32_t number = 0;
    pv_uint64_t size = 0;
    pv_float64_t ratio = 0;
    std::vector<pv_uint8_t> blob;
    pv_int32_t status = 0;
    pv_int64_t amount = 0;
    pv_int32_t value = 0;
    rm_lib_token_t token = nullptr;  // the library's RCP while bound
    pv_uint32_t watched = 0;         // bit n: dynamic attribute n is monitored
};

// Everything below is guarded by mu. The library is never called with mu
// held: its threads call the methods here, which take mu.
std::mutex mu;
// The order by serial matters: Selection::chosen goes through a range of serials from its lower
// bound instead of looking at each resource.
std::map<pv_uint32_t, Resource> rsrcs;  // by serial, the last id word
// A serial is not given out again after an undefine, so an old handle finds nothing instead of a
// newer resource. 0 is left free to mean "none".
pv_uint32_t next_serial = 1;
pv_int32_t level = 42;
std::string note;
// Set at the class's bind, read by every thread.
std::atomic<pv_uint16_t> class_id{0};
// Written once in main before the library and the threads start, so it is read without a lock.
pv_uint16_t node = 1;
// Always the sum of the bits set in all watched fields. Whoever changes such a bit or erases a
// resource adjusts it under the same lock.
size_t watched_count = 0;  // monitored dynamic attributes of all resources

// Filled in main before rm_init. They serve both ways: the library calls the handlers in them, and
// this manager calls their Notify members.
rm_RCCP_methods class_methods;
rm_RCP_methods rsrc_methods;
// The library's token of the bound class, for its notifications.
std::atomic<rm_lib_token_t> class_token{nullptr};

// Has to give the same pointer that bind_rccp hands to the library, as the notifications name the
// class by it. Class id 5 gives 105 in both places.
void *class_object() { return reinterpret_cast<void *>(uintptr_t{100} + class_id); }

// A resource's object handle carries its serial above a tag bit.
constexpr uintptr_t kRcpTag = uintptr_t{1} << 40;
// Serial 3 becomes 0x10000000003. The tag keeps the pointer from being null and apart from the
// class object, which is at most 100 + 65535.
void *rcp_object(pv_uint32_t serial) { return reinterpret_cast<void *>(kRcpTag | serial); }
pv_uint32_t serial_of(rm_object_handle_t h) {
    // The tag lies above the low 32 bits, so the mask leaves just the serial.
    return static_cast<pv_uint32_t>(reinterpret_cast<uintptr_t>(h) & 0xFFFFFFFFu);
}

// Handles: the class id, the node as location, id words 0x10, 0x20,
// 0x30 + 256 * (node - 1) and the serial.
pv_resource_handle_t handle_of(pv_uint32_t serial) {
    pv_resource_handle_t h{};
    // With class id 0x12, node 2 and serial 7 the header is 0x00020012 and the id words are 0x10,
    // 0x20, 0x130 and 7.
    h.header = pv_uint32_t{class_id.load()} | (pv_uint32_t{node} << 16);
    h.id = {0x10, 0x20, 0x30u + ((pv_uint32_t{node} - 1) << 8), serial};
    return h;
}
// The serial a handle names, 0 when it is none of this manager's.
pv_uint32_t serial_of(const pv_resource_handle_t &h) {
    // Builds the handle this manager would give for that last word and compares the whole, so a
    // foreign handle whose last word happens to fit is turned away. The 0 it then returns is not a
    // key of rsrcs, and callers can look it up without a test of their own.
    pv_resource_handle_t mine = handle_of(h.id.id4);
    return cu_rsrcs_are_same_1(&h, &mine) ? h.id.id4 : 0;
}

// Removes a resource, and its monitored attributes from the count; whether
// it was there. Under mu.
bool erase_resource(pv_uint32_t serial) {
    auto it = rsrcs.find(serial);
    if (it == rsrcs.end()) return false;
    // A resource with watched 0b1011 takes 3 from the count. Without this step the control request
    // "monitored" would go on counting attributes of a resource that is gone. Match sets are not
    // touched here; the callers run refresh_match_sets afterwards under the same lock.
    watched_count -= static_cast<size_t>(__builtin_popcount(it->second.watched));
    rsrcs.erase(it);
    return true;
}

// Owns the bytes behind the pointer values of one answer.
class Store {
  public:
    char *text(const std::string &s) {
        // Each string is allocated on its own, so the pointers handed out earlier stay good while
        // the vector grows. They end with the Store, which therefore has to live until the answer
        // has been sent.
        texts_.push_back(std::make_unique<std::string>(s));
        return texts_.back()->data();
    }
    void *block(size_t n) {
        blocks_.push_back(std::make_unique<unsigned char[]>(n));
        std::memset(blocks_.back().get(), 0, n);
        return blocks_.back().get();
    }
    pv_binary_t *binary(const std::vector<pv_uint8_t> &bytes) {
        // The size of the structure plus all bytes is enough whether or not the structure already
        // counts some of its data.
        auto *b = static_cast<pv_binary_t *>(block(sizeof(pv_binary_t) + bytes.size()));
        b->length = static_cast<pv_uint32_t>(bytes.size());
        if (!bytes.empty()) std::memcpy(b->data, bytes.data(), bytes.size());
        return b;
    }
    pv_array_t *texts(const std::vector<std::string> &list) {
        // The structure itself has room for one element, so three texts need two more. The test
        // for an empty list is needed because size() - 1 would wrap around to a huge number.
        auto *a = static_cast<pv_array_t *>(
            block(sizeof(pv_array_t) + sizeof(pv_value_t) * (list.empty() ? 0 : list.size() - 1)));
        a->element_count = static_cast<pv_uint32_t>(list.size());
        for (size_t i = 0; i < list.size(); ++i) a->elements[i].ptr_char = text(list[i]);
        return a;
    }
    pv_structured_data_t *sd(const std::vector<pv_structured_data_element_t> &elements) {
        auto *sd = static_cast<pv_structured_data_t *>(block(
            sizeof(pv_structured_data_t) + sizeof(pv_structured_data_element_t) * elements.size()));
        sd->element_count = static_cast<pv_uint32_t>(elements.size());
        // Elements are copied with their pointers, not with the texts behind them, so these have
        // to come from a Store that lives as long; text_element of the same Store gives such an
        // element.
        for (size_t i = 0; i < elements.size(); ++i) sd->elements[i] = elements[i];
        return sd;
    }
    pv_structured_data_element_t text_element(const std::string &s) {
        pv_structured_data_element_t e{};
        e.data_type = PV_CHAR_PTR;
        e.value.ptr_char = text(s);
        return e;
    }

  private:
    std::vector<std::unique_ptr<std::string>> texts_;
    std::vector<std::unique_ptr<unsigned char[]>> blocks_;
};

pv_structured_data_element_t int32_element(pv_int32_t v) {
    pv_structured_data_element_t e{};
    e.data_type = PV_INT32;
    e.value.val_int32 = v;
    return e;
}

// Copies texts, arrays and bytes into s, so the value no longer depends on r. This is what lets
// the handlers read under mu and send the answer after releasing it. An id out of range gives a
// zeroed value, so callers check the id themselves.
pv_value_t pers_value(const Resource &r, pv_uint32_t id, Store &s) {
    pv_value_t v{};
    switch (id) {
        case kName:
            v.ptr_char = s.text(r.name);
            break;
        case kInfo:
            // The order is part of the contract: element 0 is the text x and element 1 the number
            // Count, as take_pers checks them and name_of_pers numbers them.
            v.ptr_sd = s.sd({s.text_element(r.info_x), int32_element(r.info_count)});
            break;
        case kTags:
            v.ptr_array = s.texts(r.tags);
            break;
        case kNumber:
            v.val_int32 = r.number;
            break;
        case kSize:
            v.val_uint64 = r.size;
            break;
        case kRatio:
            v.val_float64 = r.ratio;
            break;
        case kBlob:
            v.ptr_binary = s.binary(r.blob);
            break;
        case kSerial:
            v.val_uint32 = r.serial;
            break;
    }
    return v;
}

rm_attribute_value attr(pv_uint32_t id, pv_data_type_t type, pv_value_t value) {
    rm_attribute_value a{};
    a.rm_attribute_id = id;
    a.rm_data_type = type;
    a.rm_value = value;
    return a;
}

// A null text from a client counts as an empty one.
std::string text_of(const pv_value_t &v) { return v.ptr_char != nullptr ? v.ptr_char : ""; }

// Takes a client's value of persistent attribute v.rm_attribute_id; 0 or
// the common error of the refusal. A define may not give Serial either.
pv_int32_t take_pers(Resource &r, const rm_attribute_value &v) {
    pv_uint32_t id = v.rm_attribute_id;
    // The range test comes before the type test, which uses the id as an index into kPersTypes.
    if (id >= kPersCount) return kErrAttrId;
    if (id == kSerial) return kErrReadOnly;
    // The type has to match exactly and nothing is converted: Number given as PV_UINT32 is
    // refused.
    if (v.rm_data_type != kPersTypes[id]) return kErrType;
    const pv_value_t &x = v.rm_value;
    switch (id) {
        case kName:
            r.name = text_of(x);
            break;
        case kInfo: {
            const pv_structured_data_t *sd = x.ptr_sd;
            // The whole structure is checked before the first assignment, so a refused Info leaves
            // the old text and number in place.
            if (sd == nullptr || sd->element_count != 2 ||
                sd->elements[0].data_type != PV_CHAR_PTR || sd->elements[1].data_type != PV_INT32)
                return kErrBadData;
            r.info_x = text_of(sd->elements[0].value);
            r.info_count = sd->elements[1].value.val_int32;
            break;
        }
        case kTags: {
            std::vector<std::string> tags;
            // A null array is taken as an empty list and clears the tags.
            for (pv_uint32_t i = 0; x.ptr_array != nullptr && i < x.ptr_array->element_count; ++i)
                tags.push_back(text_of(x.ptr_array->elements[i]));
            r.tags = std::move(tags);
            break;
        }
        case kNumber:
            r.number = x.val_int32;
            break;
        case kSize:
            r.size = x.val_uint64;
            break;
        case kRatio:
            r.ratio = x.val_float64;
            break;
        case kBlob:
            // Cleared first, so a null binary leaves an empty Blob instead of the old bytes.
            r.blob.clear();
            if (x.ptr_binary != nullptr)
                r.blob.assign(x.ptr_binary->data, x.ptr_binary->data + x.ptr_binary->length);
            break;
    }
    return 0;
}

// ---- selections ----

int name_of_pers(void *, pv_char_t *name, pv_uint32_t, pv_int32_t parent, cu_validate_data_t *out) {
    // parent is -1 for an attribute's own name and the id of Info for a name inside that
    // structure. There x is element 0 and Count element 1, in the order pers_value builds them.
    if (parent == static_cast<pv_int32_t>(kInfo)) {
        if (std::strcmp(name, "x") == 0)
            *out = {PV_CHAR_PTR, 0};
        else if (std::strcmp(name, "Count") == 0)
            *out = {PV_INT32, 1};
        else
            return -1;
        return 0;
    }
    if (parent != -1) return -1;
    // The id reported with the type is the place of the value in the array that matches() hands to
    // the evaluation, so both have to use the same numbering.
    for (pv_uint32_t id = 0; id < kPersCount; ++id)
        if (std::strcmp(name, kPersNames[id]) == 0) {
            *out = {kPersTypes[id], id};
            return 0;
        }
    return -1;
}

// A compiled selection and the serials it can choose at most (probed from
// Serial), so that a narrow selection over many resources looks at few of
// them. No text chooses every resource.
class Selection {
  public:
    // Ends in one of three states: no text leaves expr_ null and chooses everything, text that
    // does not compile sets bad_, and other text is compiled. expr_ is null in the bad state too,
    // so matches() would accept every resource; callers have to ask bad() first.
    explicit Selection(const char *text) {
        if (text == nullptr || text[0] == '\0') return;
        if (cu_comp_expr_1(text, CU_EXPR_OPT_CLIENT_LAYOUT, name_of_pers, nullptr, &expr_) != 0) {
            expr_ = nullptr;
            bad_ = true;
            return;
        }
        cu_probe_result_t *p = nullptr;
        // The probe only saves work. When it fails, ranged_ stays false and each resource is
        // evaluated, with the same result.
        if (cu_probe_expr_1(expr_, CU_EXPR_OPT_CLIENT_LAYOUT, kSerial, &p) != 0 || p == nullptr)
            return;
        if (p->list_type == INCLUSION_LIST && p->data_type == PV_UINT32_ARRAY) {
            ranged_ = true;
            // The list holds pairs of lowest and highest serial: {3, 5, 9, 9} means 3 to 5 and 9
            // alone. An empty list still sets ranged_, and then nothing is chosen.
            for (pv_uint32_t i = 0; i + 1 < p->array.api.element_count; i += 2)
                ranges_.emplace_back(p->array.api.elements[i].val_uint32,
                                     p->array.api.elements[i + 1].val_uint32);
        }
        std::free(p);
    }
    ~Selection() {
        if (expr_ != nullptr) cu_free_expr_1(expr_, 0);
    }
    // A copy would free the compiled block twice; match sets share one through a shared_ptr.
    Selection(const Selection &) = delete;
    Selection &operator=(const Selection &) = delete;

    bool bad() const { return bad_; }
    // Whether r matches. Under mu: an evaluation writes into the compiled
    // block.
    bool matches(const Resource &r) const {
        if (expr_ == nullptr) return true;
        if (ranged_) {
            bool in = false;
            // Tested before the values are built, which is the expensive part. Both ends of a
            // range belong to it.
            for (const auto &[lo, hi] : ranges_) in = in || (r.serial >= lo && r.serial <= hi);
            if (!in) return false;
        }
        // Has to live until cu_exec_expr_1 has returned, since the values point into it.
        Store s;
        pv_value_t values[kPersCount];
        for (pv_uint32_t id = 0; id < kPersCount; ++id) values[id] = pers_value(r, id, s);
        int result = 0;
        // An evaluation that fails counts as no match.
        return cu_exec_expr_1(expr_, CU_EXPR_OPT_CLIENT_LAYOUT, values, kPersCount, &result) == 0 &&
               result != 0;
    }
    // The serials of the resources it chooses. Under mu.
    std::vector<pv_uint32_t> chosen() const {
        std::vector<pv_uint32_t> out;
        // Starts at the first candidate and stops behind hi, so a range of 3 to 5 looks at three
        // resources at most, however many there are.
        auto take = [&](std::map<pv_uint32_t, Resource>::const_iterator it, pv_uint32_t hi) {
            for (; it != rsrcs.end() && it->first <= hi; ++it)
                if (matches(it->second)) out.push_back(it->first);
        };
        // Without ranges the walk goes over the whole map. ranges_ is then empty and the loop
        // below does nothing.
        if (!ranged_) take(rsrcs.begin(), 0xFFFFFFFFu);
        for (const auto &[lo, hi] : ranges_) take(rsrcs.lower_bound(lo), hi);
        return out;
    }

  private:
    cu_compiled_expr_t expr_ = nullptr;
    bool bad_ = false;
    bool ranged_ = false;
    std::vector<std::pair<pv_uint32_t, pv_uint32_t>> ranges_;
};

// A registration's selection as the manager keeps it current.
struct MatchSet {
    // Shared because a MatchSet is assigned into the map, while a Selection cannot be copied.
    std::shared_ptr<Selection> selection;
    pv_uint32_t options = 0;  // rm_match_set_monitor_opts bits to report
    // The serials that matched at the last look. refresh_match_sets finds a change by comparing
    // with them, so they must be kept current even for changes that are not reported.
    std::set<pv_uint32_t> members;
};
std::map<pv_uint64_t, MatchSet> match_sets;  // by the library's index; under mu

// The match-set changes of one resource, to be sent without mu.
struct Change {
    pv_resource_handle_t handle;
    std::vector<rm_match_set_change> changes;
};

// Brings every match set up to date for serial (gone: removed from all).
// Under mu.
Change refresh_match_sets(pv_uint32_t serial) {
    // The handle is made from the serial alone, so it can still be built after the resource has
    // left the map.
    Change c{handle_of(serial), {}};
    auto r = rsrcs.find(serial);
    for (auto &[slot, m] : match_sets) {
        // Membership before and after decides what happens. For a selection "Number > 5", a Number
        // going from 1 to 9 gives was = false and is = true, an add; going from 9 to 8 gives true
        // twice and reports nothing.
        bool was = m.members.count(serial) != 0;
        bool is = r != rsrcs.end() && m.selection->matches(r->second);
        if (was == is) continue;
        if (is)
            m.members.insert(serial);
        else
            m.members.erase(serial);
        // The members have been updated above whatever the options say; the options decide just
        // whether the change is sent, with 1 for an add and 0 for a removal.
        pv_uint32_t kind = is ? RM_MATCH_SET_ADD : RM_MATCH_SET_REMOVE;
        if ((m.options & kind) != 0)
            c.changes.push_back({slot, is ? pv_uint32_t{1} : pv_uint32_t{0}});
    }
    return c;
}

// The second half of a change: the caller computes c under mu and sends it here after releasing
// the lock. Nothing goes out when no set changed or before the class is bound.
void send_changes(Change &c) {
    rm_lib_token_t t = class_token;
    if (c.changes.empty() || t == nullptr) return;
    (void)class_methods.NotifyMatchSetsChanged(t, class_object(), &c.handle, c.changes.data(),
                                               static_cast<pv_uint32_t>(c.changes.size()));
}

// ---- the class ----

extern "C" void bind_rccp(rm_object_handle_t, rm_bind_RCCP_response *r, rm_bind_RCCP_data *d,
                          pv_uint32_t n) {
    for (pv_uint32_t i = 0; i < n; ++i) {
        event("bind " + std::to_string(d[i].rm_class_id));
        // Id and token are stored before the answer, because requests that follow it build handles
        // and the class object from them.
        class_id = d[i].rm_class_id;
        class_token = d[i].rm_lib_token;
        (void)r->BindRCCPResponse(r, d[i].rm_lib_token,
                                  reinterpret_cast<void *>(uintptr_t{100} + d[i].rm_class_id),
                                  &class_methods, &rsrc_methods);
    }
    (void)r->ResponseComplete(r);
}

extern "C" void unbind_rccp(rm_object_handle_t, rm_unbind_RCCP_response *r, rm_object_handle_t *,
                            pv_uint32_t) {
    (void)r->ResponseComplete(r);
}

extern "C" void bind_rcp(rm_object_handle_t, rm_bind_RCP_response *r, rm_bind_RCP_data *d,
                         pv_uint32_t n) {
    // Filled under mu and used after it is released, so the answers need neither the lock nor the
    // map.
    std::vector<bool> known(n);
    {
        std::lock_guard<std::mutex> l(mu);
        for (pv_uint32_t i = 0; i < n; ++i) {
            // A handle of another manager gives serial 0, which is not in the map, and so ends as
            // an unknown resource.
            auto it = rsrcs.find(serial_of(*d[i].rm_resource_handle));
            known[i] = it != rsrcs.end();
            // From here on the set, action and control paths can notify the library about this
            // resource; without a token they just store the value.
            if (known[i]) it->second.token = d[i].rm_lib_token;
        }
    }
    // One error serves all refusals of the request and is released when the handler returns.
    Error gone(kErrNoResource);
    for (pv_uint32_t i = 0; i < n; ++i) {
        if (known[i])
            (void)r->BindRCPResponse(r, d[i].rm_lib_token,
                                     rcp_object(d[i].rm_resource_handle->id.id4));
        else
            (void)r->BindRCPErrorResponse(r, d[i].rm_lib_token, gone.e);
    }
    (void)r->ResponseComplete(r);
}

extern "C" void unbind_rcp(rm_object_handle_t, rm_unbind_RCP_response *r, rm_object_handle_t *objs,
                           pv_uint32_t n) {
    std::vector<rm_lib_token_t> tokens;
    {
        std::lock_guard<std::mutex> l(mu);
        for (pv_uint32_t i = 0; i < n; ++i) {
            auto it = rsrcs.find(serial_of(objs[i]));
            if (it == rsrcs.end() || it->second.token == nullptr) continue;
            // The token is taken out of the resource under mu and answered afterwards, so a thread
            // that looks from now on finds the resource unbound and sends no notification for it.
            tokens.push_back(it->second.token);
            it->second.token = nullptr;
        }
    }
    for (rm_lib_token_t t : tokens) (void)r->UnbindRCPResponse(r, t, nullptr);
    (void)r->ResponseComplete(r);
}

// While this file exists an enumerate or a query of a resource's persistent
// attributes is not answered (at most 60 s), so that a client test can act
// while its command waits in the manager.
const char kHold[] = "/var/pv/fixture/hold";

void hold_while_asked() {
    if (access(kHold, F_OK) != 0) return;
    event("hold");
    // Steps of 10 ms, 6000 of them, make the 60 s.
    const timespec step{0, 10 * 1000 * 1000};
    for (int i = 0; i < 6000 && access(kHold, F_OK) == 0; ++i) nanosleep(&step, nullptr);
}

// The handles of the resources that selection chooses (null: all).
void enumerate(rm_enum_resources_response *r, const char *selection) {
    // Waits before the selection runs and without mu: other requests go on meanwhile, and what
    // they change shows in this answer.
    hold_while_asked();
    Selection chooser(selection);
    if (chooser.bad()) {
        Error bad(kErrBadData);
        (void)r->ResponseCompleteError(r, bad.e);
        return;
    }
    std::vector<pv_resource_handle_t> found;
    {
        std::lock_guard<std::mutex> l(mu);
        // The handles are collected in one go under mu, so the answer shows a single state of the
        // resources although it is sent later.
        for (pv_uint32_t serial : chooser.chosen()) found.push_back(handle_of(serial));
    }
    for (pv_resource_handle_t &h : found) (void)r->EnumerateResourcesResponse(r, &h);
    (void)r->ResponseComplete(r);
}

extern "C" void enumerate_rsrcs(rm_object_handle_t, rm_enum_resources_response *r) {
    enumerate(r, nullptr);
}

extern "C" void enumerate_select_rsrcs(rm_object_handle_t, rm_enum_resources_response *r,
                                       const char *selection) {
    enumerate(r, selection);
}

extern "C" void validate_handles(rm_object_handle_t, rm_validate_handles_response *r,
                                 pv_resource_handle_t *handles, pv_uint32_t n) {
    std::vector<bool> known(n);
    {
        std::lock_guard<std::mutex> l(mu);
        // Known means both that the handle is one of this manager's and that its resource still
        // exists.
        for (pv_uint32_t i = 0; i < n; ++i) known[i] = rsrcs.count(serial_of(handles[i])) != 0;
    }
    Error gone(kErrNoResource);
    for (pv_uint32_t i = 0; i < n; ++i)
        (void)r->ValidateResourceHandlesResponse(r, &handles[i], known[i] ? nullptr : gone.e);
    (void)r->ResponseComplete(r);
}

extern "C" void define_rsrc(rm_object_handle_t, rm_define_resource_response *r,
                            pv_structured_data_t *, rm_attribute_value *values, pv_uint32_t n) {
    // Values are taken into a local resource, so a define that is refused halfway leaves nothing
    // behind and uses up no serial.
    Resource rsrc;
    pv_int32_t refused = 0;
    bool named = false;
    for (pv_uint32_t i = 0; i < n && refused == 0; ++i) {
        refused = take_pers(rsrc, values[i]);
        // It is enough that Name was among the values; an empty one is accepted.
        named = named || values[i].rm_attribute_id == kName;
    }
    if (refused == 0 && !named) refused = kErrBadData;  // Name is required
    if (refused != 0) {
        Error e(refused);
        pv_resource_handle_t none{};
        (void)r->DefineResourceResponse(r, &none, e.e);
        return;
    }
    Change c;
    {
        std::lock_guard<std::mutex> l(mu);
        // Serial, map entry and match sets change under one lock, so a match set started at the
        // same time either finds the resource in its first answer or gets it as a change, but not
        // both.
        rsrc.serial = next_serial++;
        rsrcs[rsrc.serial] = rsrc;
        c = refresh_match_sets(rsrc.serial);
    }
    event("define " + std::to_string(rsrc.serial));
    pv_resource_handle_t h = c.handle;
    (void)r->DefineResourceResponse(r, &h, nullptr);
    // Sent after the define has been answered and without mu, as it calls into the library.
    send_changes(c);
}

extern "C" void undefine_rsrcs(rm_object_handle_t, rm_undefine_resources_response *r,
                               pv_structured_data_t *, pv_resource_handle_t *handles,
                               pv_uint32_t n) {
    std::vector<bool> removed(n);
    std::vector<Change> changes;
    {
        std::lock_guard<std::mutex> l(mu);
        for (pv_uint32_t i = 0; i < n; ++i) {
            pv_uint32_t serial = serial_of(handles[i]);
            // The resource is erased before the refresh, which then finds it gone and takes it out
            // of each match set it was in. A handle given twice is removed the first time and
            // refused the second.
            removed[i] = erase_resource(serial);
            if (removed[i]) changes.push_back(refresh_match_sets(serial));
        }
    }
    Error gone(kErrNoResource);
    for (pv_uint32_t i = 0; i < n; ++i) {
        if (removed[i]) event("undefine " + std::to_string(handles[i].id.id4));
        (void)r->UndefineResourcesResponse(r, &handles[i], removed[i] ? nullptr : gone.e);
    }
    (void)r->ResponseComplete(r);
    // The changes follow the completed answer and cover just the resources that were really
    // removed.
    for (Change &c : changes) send_changes(c);
}

extern "C" void refresh_config(rm_object_handle_t, rm_simple_response *r) {
    event("refresh");
    (void)r->SimpleResponse(r, nullptr);
}

// Call it under mu, since it reads level and note. Any id but kLevel is taken for Note, so callers
// check the range first. The text is copied into s and may be sent after the lock is released.
pv_value_t class_pers_value(pv_uint32_t id, Store &s) {
    pv_value_t v{};
    if (id == kLevel)
        v.val_int32 = level;
    else
        v.ptr_char = s.text(note);
    return v;
}

// Class persistent attributes: a query and the enable of notifications
// are answered alike.
extern "C" void get_class_attrs(rm_object_handle_t, rm_attribute_value_response *r,
                                pv_uint32_t *ids, pv_uint32_t n) {
    // Declared outside the locked block because the copied Note has to last until the values are
    // sent.
    Store s;
    std::vector<rm_attribute_value> values;
    {
        std::lock_guard<std::mutex> l(mu);
        for (pv_uint32_t i = 0; i < n; ++i)
            if (ids[i] < kClassPersCount)
                values.push_back(attr(ids[i], ids[i] == kLevel ? PV_INT32 : PV_CHAR_PTR,
                                      class_pers_value(ids[i], s)));
    }
    Error bad(kErrAttrId);
    // Refused ids are answered before the values, so the order of the answers need not be that of
    // the request; each one carries its id.
    for (pv_uint32_t i = 0; i < n; ++i)
        if (ids[i] >= kClassPersCount) (void)r->AttributeValueErrorResponse(r, ids[i], bad.e);
    for (rm_attribute_value &v : values) (void)r->AttributeValueResponse(r, &v);
    (void)r->ResponseComplete(r);
}

extern "C" void set_class_attrs(rm_object_handle_t, rm_attribute_id_response *r,
                                rm_attribute_value *values, pv_uint32_t n) {
    // Starts as 0 for each value, which means accepted; a refusal writes its error over it.
    std::vector<pv_int32_t> refused(n);
    Store s;
    std::vector<rm_attribute_value> changed;
    {
        std::lock_guard<std::mutex> l(mu);
        for (pv_uint32_t i = 0; i < n; ++i) {
            const rm_attribute_value &v = values[i];
            if (v.rm_attribute_id == kLevel && v.rm_data_type == PV_INT32)
                level = v.rm_value.val_int32;
            else if (v.rm_attribute_id == kNote && v.rm_data_type == PV_CHAR_PTR)
                note = text_of(v.rm_value);
            else
                refused[i] = v.rm_attribute_id >= kClassPersCount ? kErrAttrId : kErrType;
            // The notification carries the value read back after the assignment, held in s and not
            // in the client's data.
            if (refused[i] == 0)
                changed.push_back(attr(v.rm_attribute_id, v.rm_data_type,
                                       class_pers_value(v.rm_attribute_id, s)));
        }
    }
    for (pv_uint32_t i = 0; i < n; ++i) {
        Error e(refused[i]);
        (void)r->AttributeIdResponse(r, values[i].rm_attribute_id, e.e);
    }
    (void)r->ResponseComplete(r);
    // Notified after the answer is complete and for accepted values only. Before the class is
    // bound there is no token and the step is left out.
    rm_lib_token_t t = class_token;
    if (!changed.empty() && t != nullptr)
        (void)class_methods.NotifyPersistentClassAttrsModified(
            t, class_object(), changed.data(), static_cast<pv_uint32_t>(changed.size()));
}

// Agrees to each id without an error. It answers the two requests that turn notifications off, and
// stop_rsrc_monitoring ends with it.
extern "C" void ids_answered(rm_object_handle_t, rm_attribute_id_response *r, pv_uint32_t *ids,
                             pv_uint32_t n) {
    for (pv_uint32_t i = 0; i < n; ++i) (void)r->AttributeIdResponse(r, ids[i], nullptr);
    (void)r->ResponseComplete(r);
}

extern "C" void class_action(rm_object_handle_t, rm_action_response *r, pv_uint32_t id,
                             pv_structured_data_t *) {
    // Census, id 0, is the one class action; any other id gets an error and a completed answer.
    if (id != 0) {
        Error e(kErrNoAction);
        (void)r->ActionErrorResponse(r, id, e.e);
        (void)r->ResponseComplete(r);
        return;
    }
    pv_uint32_t count;
    {
        std::lock_guard<std::mutex> l(mu);
        // Counted under mu and reported later, so it is the number at that moment.
        count = static_cast<pv_uint32_t>(rsrcs.size());
    }
    event("action Census 0");
    Store s;
    pv_structured_data_element_t e{};
    e.data_type = PV_UINT32;
    e.value.val_uint32 = count;
    (void)r->ActionResponse(r, id, s.sd({e}));
    (void)r->ResponseComplete(r);
}

extern "C" void start_match_set(rm_object_handle_t, rm_enum_resources_response *r,
                                const char *selection, pv_uint64_t slot, pv_uint32_t options) {
    // Compiled before the lock is taken: no other thread knows this selection yet.
    auto chooser = std::make_shared<Selection>(selection);
    if (chooser->bad()) {
        Error bad(kErrBadData);
        (void)r->ResponseCompleteError(r, bad.e);
        return;
    }
    std::vector<pv_resource_handle_t> found;
    {
        std::lock_guard<std::mutex> l(mu);
        MatchSet &m = match_sets[slot];
        // A slot that is registered again starts afresh with the new selection. The set enters the
        // map and gets its first members under one lock, so a resource defined meanwhile is
        // neither missed nor counted twice.
        m = MatchSet{chooser, options, {}};
        for (pv_uint32_t serial : chooser->chosen()) {
            m.members.insert(serial);
            found.push_back(handle_of(serial));
        }
    }
    for (pv_resource_handle_t &h : found) (void)r->EnumerateResourcesResponse(r, &h);
    (void)r->ResponseComplete(r);
}

extern "C" void stop_match_set(rm_object_handle_t, rm_simple_response *r, pv_uint64_t slot) {
    {
        std::lock_guard<std::mutex> l(mu);
        // Later refreshes no longer see the set, so the slot gets no further changes computed for
        // it.
        match_sets.erase(slot);
    }
    (void)r->SimpleResponse(r, nullptr);
}

// Errors the library met on its own threads (a packet it refused, a failed
// system call) reach the manager only here.
extern "C" void async_error(rm_object_handle_t, rm_async_error_level level, pv_int32_t id,
                            cu_error_t *) {
    event("async " + std::to_string(level) + " " + std::to_string(id));
}

// ---- the resources ----

// A resource's persistent attributes: a query and the enable of
// notifications are answered alike.
extern "C" void get_rsrc_attrs(rm_object_handle_t obj, rm_attribute_value_response *r,
                               pv_uint32_t *ids, pv_uint32_t n) {
    hold_while_asked();
    Store s;
    std::vector<rm_attribute_value> values;
    bool known;
    {
        std::lock_guard<std::mutex> l(mu);
        auto it = rsrcs.find(serial_of(obj));
        known = it != rsrcs.end();
        // The iterator is used only inside the lock; a resource that is gone skips the loop and
        // each id is refused below.
        for (pv_uint32_t i = 0; known && i < n; ++i)
            if (ids[i] < kPersCount)
                values.push_back(
                    attr(ids[i], kPersTypes[ids[i]], pers_value(it->second, ids[i], s)));
    }
    Error gone(kErrNoResource), bad(kErrAttrId);
    for (pv_uint32_t i = 0; i < n; ++i)
        if (!known || ids[i] >= kPersCount)
            (void)r->AttributeValueErrorResponse(r, ids[i], known ? bad.e : gone.e);
    for (rm_attribute_value &v : values) (void)r->AttributeValueResponse(r, &v);
    (void)r->ResponseComplete(r);
}

extern "C" void set_rsrc_attrs(rm_object_handle_t obj, rm_attribute_id_response *r,
                               rm_attribute_value *values, pv_uint32_t n) {
    // Starts with "no such resource" for each value. If the lookup fails these stand as they are;
    // otherwise take_pers replaces each with its own result.
    std::vector<pv_int32_t> refused(n, kErrNoResource);
    Store s;
    std::vector<rm_attribute_value> changed;
    rm_lib_token_t token = nullptr;
    Change c;
    {
        std::lock_guard<std::mutex> l(mu);
        auto it = rsrcs.find(serial_of(obj));
        if (it != rsrcs.end()) {
            for (pv_uint32_t i = 0; i < n; ++i) {
                // Values are taken one by one: an accepted one stays in force even when another of
                // the same request is refused.
                refused[i] = take_pers(it->second, values[i]);
                pv_uint32_t id = values[i].rm_attribute_id;
                if (refused[i] == 0)
                    changed.push_back(attr(id, kPersTypes[id], pers_value(it->second, id, s)));
            }
            token = it->second.token;
            // Refreshed once, after all values are in, so a selection over two attributes is not
            // judged on a half-done set. With an unknown resource c stays empty and send_changes
            // does nothing.
            c = refresh_match_sets(it->first);
        }
    }
    for (pv_uint32_t i = 0; i < n; ++i) {
        Error e(refused[i]);
        (void)r->AttributeIdResponse(r, values[i].rm_attribute_id, e.e);
    }
    (void)r->ResponseComplete(r);
    if (!changed.empty() && token != nullptr)
        (void)rsrc_methods.NotifyPersistentResourceAttrsModified(
            token, obj, changed.data(), static_cast<pv_uint32_t>(changed.size()));
    send_changes(c);
}

// Reset: the Counter Value takes the input's Count; the answer gives the
// resource's Name and that Count.
extern "C" void rsrc_action(rm_object_handle_t obj, rm_action_response *r, pv_uint32_t id,
                            pv_structured_data_t *input) {
    // refused runs through the whole handler: each step works only while it is 0, and a single
    // place answers the error.
    pv_int32_t refused = id != 0 ? kErrNoAction : 0;
    if (refused == 0 &&
        (input == nullptr || input->element_count != 2 || input->elements[1].data_type != PV_INT32))
        refused = kErrBadData;
    // input may be null after a refusal, so it is read only when all checks have passed.
    pv_int32_t count = refused == 0 ? input->elements[1].value.val_int32 : 0;
    std::string name;
    rm_lib_token_t token = nullptr;
    if (refused == 0) {
        std::lock_guard<std::mutex> l(mu);
        auto it = rsrcs.find(serial_of(obj));
        if (it == rsrcs.end()) {
            refused = kErrNoResource;
        } else {
            it->second.value = count;
            name = it->second.name;
            // Name and token are copied out under mu, for the answer and the notification that
            // follow without it.
            token = it->second.token;
        }
    }
    if (refused != 0) {
        Error e(refused);
        (void)r->ActionErrorResponse(r, id, e.e);
        (void)r->ResponseComplete(r);
        return;
    }
    event("action Reset " + std::to_string(serial_of(obj)));
    Store s;
    (void)r->ActionResponse(r, id, s.sd({s.text_element(name), int32_element(count)}));
    (void)r->ResponseComplete(r);
    // The new Value is announced after the action has been answered. An unbound resource keeps it,
    // and start_rsrc_monitoring reports it later.
    if (token != nullptr) {
        pv_value_t v{};
        v.val_int32 = count;
        rm_attribute_value a = attr(kValue, PV_INT32, v);
        (void)rsrc_methods.NotifyDynamicResourceAttrsModified(token, obj, &a, 1);
    }
}

// Call it under mu. Pulse has no stored value and gives a zeroed one.
pv_value_t dyn_value(const Resource &r, pv_uint32_t id) {
    pv_value_t v{};
    if (id == kStatus)
        v.val_int32 = r.status;
    else if (id == kAmount)
        v.val_int64 = r.amount;
    else if (id == kValue)
        v.val_int32 = r.value;
    return v;
}

extern "C" void start_rsrc_monitoring(rm_object_handle_t obj, rm_attribute_value_response *r,
                                      rm_monitoring_data *d, pv_uint32_t n) {
    std::vector<rm_attribute_value> values;
    bool known;
    pv_uint32_t serial = serial_of(obj);
    {
        std::lock_guard<std::mutex> l(mu);
        auto it = rsrcs.find(serial);
        known = it != rsrcs.end();
        for (pv_uint32_t i = 0; known && i < n; ++i)
            if (d[i].rm_attribute_id < kDynCount) {
                values.push_back(attr(d[i].rm_attribute_id, kDynTypes[d[i].rm_attribute_id],
                                      dyn_value(it->second, d[i].rm_attribute_id)));
                pv_uint32_t bit = 1u << d[i].rm_attribute_id;
                // Counted only when the bit changes, so starting the same attribute twice adds 1
                // and a single stop takes it back. With watched 0b0001, starting Value sets bit
                // 0b1000 and gives 0b1001.
                if ((it->second.watched & bit) == 0) ++watched_count;
                it->second.watched |= bit;
            }
    }
    Error gone(kErrNoResource), bad(kErrAttrId);
    for (pv_uint32_t i = 0; i < n; ++i)
        if (!known || d[i].rm_attribute_id >= kDynCount)
            (void)r->AttributeValueErrorResponse(r, d[i].rm_attribute_id, known ? bad.e : gone.e);
    for (rm_attribute_value &v : values) {
        // The line is written before the answer, so a client that has its answer finds the line
        // already in the event file.
        event("rmonitor " + std::to_string(serial) + " " + std::to_string(v.rm_attribute_id));
        (void)r->AttributeValueResponse(r, &v);
    }
    (void)r->ResponseComplete(r);
}

extern "C" void stop_rsrc_monitoring(rm_object_handle_t obj, rm_attribute_id_response *r,
                                     pv_uint32_t *ids, pv_uint32_t n) {
    {
        std::lock_guard<std::mutex> l(mu);
        auto it = rsrcs.find(serial_of(obj));
        for (pv_uint32_t i = 0; it != rsrcs.end() && i < n; ++i) {
            // An unknown id gives no bit, which leaves both the count and the mask alone. Testing
            // the bit first keeps the count right when an attribute was not being monitored.
            pv_uint32_t bit = ids[i] < kDynCount ? 1u << ids[i] : 0;
            if ((it->second.watched & bit) != 0) --watched_count;
            it->second.watched &= ~bit;
        }
    }
    for (pv_uint32_t i = 0; i < n; ++i)
        event("runmonitor " + std::to_string(serial_of(obj)) + " " + std::to_string(ids[i]));
    ids_answered(obj, r, ids, n);
}

// ---- the class attribute Load ----

// Value triggers: while its class attribute "Load" (class dynamic
// attribute 0, a State) is monitored, the manager notifies each new
// number written to the load file; "monitor <id> <value>", "load <value>"
// and "unmonitor <id>" go to the event file.
const char kLoadFile[] = "/var/pv/fixture/load";
// Set and cleared by the library's threads and read by the watcher, hence atomic and not under mu.
std::atomic<bool> load_monitored{false};

pv_int32_t read_load(bool *present) {
    *present = false;
    int fd = open(kLoadFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    // Zeroed and read one byte short, so strtol always finds an end.
    char text[32] = {};
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    // "42" and a newline give 42, while "4" without the newline counts as not there yet, and the
    // next poll tries again. An empty file is treated the same way.
    if (n <= 0 || text[n - 1] != '\n') return 0;  // written whole, with its newline
    *present = true;
    return static_cast<pv_int32_t>(std::strtol(text, nullptr, 10));
}

extern "C" void start_class_attrs(rm_object_handle_t, rm_attribute_value_response *r,
                                  rm_monitoring_data *d, pv_uint32_t n) {
    for (pv_uint32_t i = 0; i < n; ++i) {
        bool present = false;
        rm_attribute_value v{};
        v.rm_attribute_id = d[i].rm_attribute_id;
        v.rm_data_type = PV_INT32;
        // Without a readable number the first value is 0; present is not used here.
        v.rm_value.val_int32 = read_load(&present);
        event("monitor " + std::to_string(d[i].rm_attribute_id) + " " +
              std::to_string(v.rm_value.val_int32));
        (void)r->AttributeValueResponse(r, &v);
        // Set after the first value has been answered, so the watcher does not notify a number
        // before its client has the starting one.
        if (d[i].rm_attribute_id == kLoad) load_monitored = true;
    }
    (void)r->ResponseComplete(r);
}

extern "C" void stop_class_attrs(rm_object_handle_t, rm_attribute_id_response *r, pv_uint32_t *ids,
                                 pv_uint32_t n) {
    for (pv_uint32_t i = 0; i < n; ++i) {
        if (ids[i] == kLoad) load_monitored = false;
        event("unmonitor " + std::to_string(ids[i]));
        (void)r->AttributeIdResponse(r, ids[i], nullptr);
    }
    (void)r->ResponseComplete(r);
}

pv_int32_t notify_load(pv_int32_t value) {
    rm_lib_token_t t = class_token;
    // Before the class is bound the answer is the same as for an unwatched value, which the
    // control socket reports as "ok stored".
    if (t == nullptr) return kNotMonitored;
    pv_value_t v{};
    v.val_int32 = value;
    rm_attribute_value a = attr(kLoad, PV_INT32, v);
    return class_methods.NotifyDynamicClassAttrsModified(t, class_object(), &a, 1);
}

// Polls the load file every 10 ms and notifies a changed number.
void watch_load(std::atomic<bool> *stop) {
    const timespec step{0, 10 * 1000 * 1000};
    pv_int32_t last = 0;
    // Tells "nothing notified yet" apart from a last number of 0, so a first 0 in the file is
    // notified too.
    bool had = false;
    while (!*stop) {
        nanosleep(&step, nullptr);
        bool present = false;
        pv_int32_t now = read_load(&present);
        if (!present || class_token == nullptr || !load_monitored || (had && now == last)) continue;
        // The number is remembered only when the library took it. After a failure last stays as it
        // was, and the same number is tried again 10 ms later.
        if (notify_load(now) == 0) {
            event("load " + std::to_string(now));
            last = now;
            had = true;
        }
    }
}

// ---- the control socket ----

std::string rc_answer(pv_int32_t rc) {
    if (rc == 0) return "ok";
    if (rc == kNotMonitored || rc == kNotEnabled) return "ok stored";
    return "error " + std::to_string(rc);
}

pv_int64_t monotonic_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Seconds are widened before the multiplication: 2 s and 5 ns give 2000000005.
    return pv_int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// A dynamic value the library took: "ok notified <ns>", the monotonic
// clock just before it was handed over (a cell written or a notification
// queued), from which a test measures the way to its event.
std::string notified(pv_int32_t rc, pv_int64_t at) {
    return rc == 0 ? "ok notified " + std::to_string(at) : rc_answer(rc);
}

// "dyn N ATTR [VALUE]": a dynamic attribute of resource N (0: the class).
std::string request_dyn(pv_uint32_t serial, const std::string &name, long long number) {
    // Resource serials start at 1, which leaves 0 free to name the class.
    if (serial == 0) {
        if (name != "Load") return "error no class dynamic attribute " + name;
        pv_int64_t at = monotonic_ns();
        return notified(notify_load(static_cast<pv_int32_t>(number)), at);
    }
    pv_uint32_t id = 0;
    while (id < kDynCount && name != kDynNames[id]) ++id;
    if (id == kDynCount) return "error no dynamic attribute " + name;
    rm_lib_token_t token;
    pv_value_t v{};
    {
        std::lock_guard<std::mutex> l(mu);
        auto it = rsrcs.find(serial);
        if (it == rsrcs.end()) return "error no resource " + std::to_string(serial);
        Resource &r = it->second;
        // Status and Value keep the low 32 bits of the number, so 4294967297 becomes 1; Amount
        // takes all 64. Pulse stores nothing and is just notified.
        if (id == kStatus) r.status = static_cast<pv_int32_t>(number);
        if (id == kAmount) r.amount = number;
        if (id == kValue) r.value = static_cast<pv_int32_t>(number);
        v = dyn_value(r, id);
        token = r.token;
    }
    // The value is in the resource already, and a monitoring started after the bind begins with
    // it.
    if (token == nullptr) return "ok stored";
    rm_attribute_value a = attr(id, kDynTypes[id], v);
    // Taken after the lock is released, so waiting for mu does not count in the measured time.
    pv_int64_t at = monotonic_ns();
    return notified(
        rsrc_methods.NotifyDynamicResourceAttrsModified(token, rcp_object(serial), &a, 1), at);
}

// "pers N ATTR VALUE": a scalar persistent attribute of resource N (Name,
// Number, Size, Ratio) or of the class (N 0: Level, Note).
std::string request_pers(pv_uint32_t serial, const std::string &name, const std::string &text) {
    // Outlives the locked block because a may point to a copied text in it.
    Store s;
    rm_attribute_value a{};
    rm_lib_token_t token = nullptr;
    Change c;
    {
        std::lock_guard<std::mutex> l(mu);
        if (serial == 0) {
            // Base 0 lets the text choose its notation, here and for Number and Size: "0x10" is 16
            // and "010" is 8. Text without a number gives 0.
            if (name == "Level")
                level = static_cast<pv_int32_t>(std::strtol(text.c_str(), nullptr, 0));
            else if (name == "Note")
                note = text;
            else
                return "error no class persistent attribute " + name;
            pv_uint32_t id = name == "Level" ? kLevel : kNote;
            a = attr(id, id == kLevel ? PV_INT32 : PV_CHAR_PTR, class_pers_value(id, s));
            token = class_token;
        } else {
            auto it = rsrcs.find(serial);
            if (it == rsrcs.end()) return "error no resource " + std::to_string(serial);
            Resource &r = it->second;
            pv_uint32_t id;
            if (name == "Name")
                r.name = text, id = kName;
            else if (name == "Number")
                r.number = static_cast<pv_int32_t>(std::strtol(text.c_str(), nullptr, 0)),
                id = kNumber;
            else if (name == "Size")
                r.size = std::strtoull(text.c_str(), nullptr, 0), id = kSize;
            else if (name == "Ratio")
                r.ratio = std::strtod(text.c_str(), nullptr), id = kRatio;
            else
                return "error no settable persistent attribute " + name;
            a = attr(id, kPersTypes[id], pers_value(r, id, s));
            token = r.token;
            // The value is changed first, as the selections are evaluated on the resource as it
            // now stands.
            c = refresh_match_sets(serial);
        }
    }
    pv_int32_t rc = 0;
    if (token != nullptr)
        rc = serial == 0
                 ? class_methods.NotifyPersistentClassAttrsModified(token, class_object(), &a, 1)
                 : rsrc_methods.NotifyPersistentResourceAttrsModified(token, rcp_object(serial), &a,
                                                                      1);
    // Sent even when the resource is not bound, since a match set can hold it all the same. For
    // the class c is empty and nothing goes out.
    send_changes(c);
    return token == nullptr ? "ok stored" : rc_answer(rc);
}

// "undefine N": the manager removes resource N on its own and tells hubd.
std::string request_undefine(pv_uint32_t serial) {
    Change c;
    {
        std::lock_guard<std::mutex> l(mu);
        // Erased before the refresh, as in undefine_rsrcs, so that the match sets see it gone.
        if (!erase_resource(serial)) return "error no resource " + std::to_string(serial);
        c = refresh_match_sets(serial);
    }
    event("undefine " + std::to_string(serial));
    // The match sets lose the resource first, then the library hears that it is undefined;
    // c.handle still names it although its entry is erased.
    send_changes(c);
    rm_lib_token_t t = class_token;
    if (t == nullptr) return "ok stored";
    return rc_answer(class_methods.NotifyResourcesUndefined(t, class_object(), &c.handle, 1));
}

std::string answer_request(const std::string &line) {
    std::istringstream in(line);
    std::string verb, name, text;
    long long serial = -1;
    in >> verb;
    // The two requests without a serial are answered before one is asked for.
    if (verb == "count") {
        std::lock_guard<std::mutex> l(mu);
        return "ok " + std::to_string(rsrcs.size());
    }
    if (verb == "monitored") {
        std::lock_guard<std::mutex> l(mu);
        return "ok " + std::to_string(watched_count);
    }
    // Numbers beyond 32 bits are refused here: the cast below would turn 4294967296 into 0, the
    // class.
    if (!(in >> serial) || serial < 0 || serial > 0xFFFFFFFFll) return "error bad request: " + line;
    auto n = static_cast<pv_uint32_t>(serial);
    if (verb == "undefine") return request_undefine(n);
    if (!(in >> name)) return "error bad request: " + line;
    // Takes the rest of the line, so a Name or Note may hold blanks: "pers 0 Note two words" sets
    // "two words". When nothing follows, text stays empty and is read as 0, which is how "dyn 1
    // Pulse" works.
    std::getline(in >> std::ws, text);
    if (verb == "dyn") return request_dyn(n, name, std::strtoll(text.c_str(), nullptr, 0));
    if (verb == "pers") return request_pers(n, name, text);
    return "error bad request: " + line;
}

// One thread serves every connection of the control socket, a line at a
// time; stop_fd wakes it for the end.
void serve_control(int listener, int stop_fd) {
    // One client; in keeps the start of a line whose end has not arrived.
    struct Conn {
        int fd;
        std::string in;
    };
    std::vector<Conn> conns;
    for (;;) {
        // Built anew in each round: the stop pipe is entry 0, the listener entry 1, and connection
        // k entry k + 2.
        std::vector<pollfd> fds{{stop_fd, POLLIN, 0}, {listener, POLLIN, 0}};
        for (const Conn &c : conns) fds.push_back({c.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents != 0) break;
        if (fds[1].revents & POLLIN) {
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            // A new connection has no entry in fds yet; it is read from the next round on. The
            // loop below runs to the size of fds for that reason.
            if (fd >= 0) conns.push_back({fd, {}});
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            Conn &c = conns[i - 2];
            char buf[4096];
            ssize_t n = read(c.fd, buf, sizeof buf);
            // End of input, a read error or more than 65536 bytes waiting without a newline ends
            // the connection. It is only marked here, since erasing it now would shift the others
            // away from their entries in fds.
            if (n <= 0 || c.in.size() > 65536) {
                close(c.fd);
                c.fd = -1;
                continue;
            }
            c.in.append(buf, static_cast<size_t>(n));
            // One read may bring several requests, which are answered in order, while an
            // unfinished last line stays in c.in. MSG_NOSIGNAL turns a client that has hung up
            // into a failed send instead of a SIGPIPE.
            for (size_t end; (end = c.in.find('\n')) != std::string::npos;) {
                std::string out = answer_request(c.in.substr(0, end)) + "\n";
                c.in.erase(0, end + 1);
                (void)!send(c.fd, out.data(), out.size(), MSG_NOSIGNAL);
            }
        }
        std::erase_if(conns, [](const Conn &c) { return c.fd < 0; });
    }
    for (const Conn &c : conns) close(c.fd);
}

int listen_control() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The size of the array includes the ending null.
    std::memcpy(addr.sun_path, kControl, sizeof kControl);
    // A socket file left by an earlier run would make bind fail with "address in use".
    unlink(kControl);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The resources at start: as many as the count file says (default 2),
// serials 1 to n with Name "r<n>", Number n, Size 2^32 + n, Ratio n / 2,
// Blob {0xB0, n}.
void make_resources() {
    unsigned long count = 2;
    if (FILE *f = std::fopen(kCount, "r")) {
        char buf[32] = {};
        // A file that holds no number gives 0 and so a start without resources; the default 2 is
        // for a missing or empty file.
        if (std::fgets(buf, sizeof buf, f) != nullptr) count = std::strtoul(buf, nullptr, 10);
        std::fclose(f);
    }
    std::lock_guard<std::mutex> l(mu);
    for (pv_uint32_t n = 1; n <= count; ++n) {
        Resource r;
        r.serial = n;
        char name[16];
        std::snprintf(name, sizeof name, "r%u", n);
        r.name = name;
        r.number = static_cast<pv_int32_t>(n);
        // Beyond 32 bits on purpose of the value itself: for n = 3 it is 4294967299, with Name
        // "r3", Ratio 1.5 and the Blob bytes 0xB0 and 3.
        r.size = (pv_uint64_t{1} << 32) + n;
        r.ratio = n / 2.0;
        r.blob = {0xB0, static_cast<pv_uint8_t>(n)};
        rsrcs.emplace(n, std::move(r));
    }
    // Continues behind the serials made here: with the default of 2 the first define gets 3.
    next_serial = static_cast<pv_uint32_t>(count) + 1;
}

}  // namespace

int main() {
    // Comes before the first event, whose file lies in this directory.
    mkdir(kDir, 0755);
    event("start " + std::to_string(getpid()));
    // The library's threads inherit the mask: only the main thread takes
    // the stop signals, through sigwait.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    // A failed query or a number that does not fit 16 bits leaves node at 1. It is settled before
    // the first handle is made, because the number goes into each of them.
    cu_cluster_info_t info{};
    if (cu_get_cluster_info_1(&info) == 0 && info.cu_node_number > 0 &&
        info.cu_node_number < 0x10000)
        node = static_cast<pv_uint16_t>(info.cu_node_number);
    // Before rm_init, so the first requests of the library already find the resources.
    make_resources();

    // Fills the tables with defaults first. The handlers are put over them afterwards, and what is
    // not assigned below keeps its default.
    if (rm_get_default_RCCP_methods(RM_OBJECT_BASIC, &class_methods) != 0 ||
        rm_get_default_RCP_methods(RM_OBJECT_BASIC, &rsrc_methods) != 0)
        return 2;
    class_methods.BindRCP = bind_rcp;
    class_methods.UnbindRCP = unbind_rcp;
    class_methods.EnumerateResources = enumerate_rsrcs;
    class_methods.EnumerateSelectResources = enumerate_select_rsrcs;
    class_methods.StartMonitoringMatchSet = start_match_set;
    class_methods.StopMonitoringMatchSet = stop_match_set;
    class_methods.ValidateResourceHandles = validate_handles;
    class_methods.DefineResource = define_rsrc;
    class_methods.UndefineResources = undefine_rsrcs;
    class_methods.RefreshConfig = refresh_config;
    class_methods.GetClassAttributeValues = get_class_attrs;
    class_methods.SetClassAttributeValues = set_class_attrs;
    class_methods.InvokeClassAction = class_action;
    // Turning notifications on answers with the current values, so the handler of the plain query
    // serves both; the resource table does the same with get_rsrc_attrs.
    class_methods.EnablePersClassAttrsNotification = get_class_attrs;
    class_methods.DisablePersClassAttrsNotification = ids_answered;
    class_methods.StartMonitoringClassAttrs = start_class_attrs;
    class_methods.StopMonitoringClassAttrs = stop_class_attrs;
    rsrc_methods.GetAttributeValues = get_rsrc_attrs;
    rsrc_methods.SetAttributeValues = set_rsrc_attrs;
    rsrc_methods.InvokeAction = rsrc_action;
    rsrc_methods.EnablePersResourceAttrsNotification = get_rsrc_attrs;
    rsrc_methods.DisablePersResourceAttrsNotification = ids_answered;
    rsrc_methods.StartMonitoringResourceAttrs = start_rsrc_monitoring;
    rsrc_methods.StopMonitoringResourceAttrs = stop_rsrc_monitoring;
    rm_RMCP_methods methods;
    if (rm_get_default_RMCP_methods(&methods) != 0) return 2;
    methods.BindRCCP = bind_rccp;
    methods.UnbindRCCP = unbind_rccp;
    methods.AsyncError = async_error;

    // rm_init serves only a process that works with UTF-8 strings.
    cu_assume_utf8_1();
    rm_lib_token_t lib = nullptr;
    int rc = rm_init("FixtureRM", 1, nullptr, &methods, &lib);
    event("init " + std::to_string(rc));
    if (rc != 0) {
        // The reason goes into the event file, where a test can read it. Text and error are
        // released separately.
        cu_error_t *e = nullptr;
        cu_get_error_1(&e);
        char *text = cu_get_errmsg_1(e, nullptr);
        event(std::string("error ") + (text ? text : "?"));
        cu_rel_errmsg_1(text);
        cu_rel_error_1(e);
        return 1;
    }

    std::vector<std::thread> dispatchers;
    // With two threads one can wait in hold_while_asked while the other goes on serving requests.
    for (int i = 0; i < 2; ++i)
        dispatchers.emplace_back([&] {
            while (methods.DispatchRequests(lib, RM_DISPATCH_ASSIGN_THREAD) == 0) {
            }
        });
    std::atomic<bool> stop_watch{false};
    std::thread watcher(watch_load, &stop_watch);
    int stop_pipe[2] = {-1, -1};
    int listener = listen_control();
    std::thread control;
    // Without the control socket the manager still serves the library; the failure shows in the
    // event file and the thread is not started.
    if (listener >= 0 && pipe2(stop_pipe, O_CLOEXEC) == 0)
        control = std::thread(serve_control, listener, stop_pipe[0]);
    else
        event("error no control socket " + std::string(std::strerror(errno)));
    int sig = 0;
    sigwait(&stops, &sig);
    // Watcher and control thread go first, because both call the library on their own. The watcher
    // sees the flag after its 10 ms step at the latest, the control thread needs the byte in the
    // pipe to leave its poll.
    stop_watch = true;
    watcher.join();
    if (control.joinable()) {
        (void)!write(stop_pipe[1], "x", 1);
        control.join();
    }
    (void)rm_quiesce(lib);
    // The dispatchers still use lib, so rm_term has to wait until both have left their loops.
    for (std::thread &t : dispatchers) t.join();
    rc = rm_term(lib);
    event("term " + std::to_string(rc));
    return rc == 0 ? 0 : 1;
}
