/*
 * Joins class fragments into one database made of a header, a directory and the section bodies.
 * add() looks the class up in the id map, checks the sections, writes ids into copies and moves
 * them into classes_ and managers_ only after the whole fragment has passed. finish() then sizes
 * the output, lays out the stored sections and computes the checksum over the result. It has to
 * run after the last add(), and the order of the add() calls fixes both the manager ids and the
 * order of the classes.
 */
#include "assembler.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

#include <pv/cdb_reader.h>

namespace pv::cdb {

namespace {

// Ends the messages that stop the command; the two skip warnings in add() leave it out because the
// run goes on.
constexpr const char *kExiting = ".  Exiting....";

// Whatever is not one of the three listed types comes out as CMMAP. That holds because add() drops
// types outside its range before it can report them, so a further type inside that range needs its
// own case.
const char *short_name(uint32_t type) {
    switch (type) {
        case DSECT_RSRC_MGR:
            return "RSRC_MGR";
        case DSECT_VAR_CLASS:
            return "VAR_CLASS";
        case DSECT_CLASS:
            return "CLASS";
        default:
            return "CMMAP";
    }
}

}  // namespace

// Hands the status straight back, so a caller can report and leave in one return statement. It
// undoes nothing that the caller has already changed.
int Assembler::stop(int status, const std::string &message) {
    sink_(message);
    return status;
}

// The index is the place in the fragment's directory, counted from 0 over sections of all types. A
// class section in entry 2 that is too short gives "Invalid input CDB (CLASS dsect 2 of
// file(a.cdb): shorter than its head).  Exiting....".
int Assembler::invalid(int status, uint32_t type, uint32_t index, const std::string &path,
                       const std::string &why) {
    return stop(status, std::string("Invalid input CDB (") + short_name(type) + " dsect " +
                            std::to_string(index) + " of file(" + path + "): " + why + ")" +
                            kExiting);
}

// Goes over the directory twice: the first pass only settles the class id, which must be known
// before a section can be rewritten, and the second checks, copies and rewrites. The results stay
// in local variables until the last check has passed, so a fragment that fails halfway adds no
// class or manager to the lists.
int Assembler::add(const std::string &path, std::span<const uint8_t> file) {
    Database db;
    Fault fault = Database::open(file, Kind::fragment, &db);
    if (fault != Fault::none) {
        sink_("Skipping invalid input file (" + path + "):  " + fault_text(fault));
        return kDone;
    }

    // The first class section names the class; the map decides whether the
    // fragment is taken and gives its id.
    uint16_t class_id = 0;
    for (uint32_t i = 0; i < db.entry_count(); ++i) {
        if (db.entry(i).type != DSECT_CLASS) continue;
        Bytes body;
        ClassSection cls;
        // Preset for a failing body(), which gives no reason of its own; read_class() replaces the
        // text when it is the one that fails.
        std::string why = "the section lies outside the file";
        if (!db.body(i, &body) || !read_class(body, &cls, &why))
            return invalid(kMultipleClass, DSECT_CLASS, i, path, why);
        const ClassId *entry = map_->find(cls.name);
        if (!entry) {
            // Returning before the second pass means that faults in the other sections of an
            // unlisted class cannot stop the command.
            sink_("Skipping cdb(" + path + "):  not defined in class id map.");
            return kDone;
        }
        class_id = entry->id();
        // The daemon refuses a database with such ids, so none is written.
        if (class_id >= HUB_CDB_NO_CLASS)
            return stop(kNoMap, "Invalid class id map (class " + entry->name() + " has class id " +
                                    std::to_string(class_id) + ", which is not below " +
                                    std::to_string(HUB_CDB_NO_CLASS) + ")" + kExiting);
        // by_id_ knows only accepted classes. The same id with the same name means a second
        // fragment for one class; the same id with another name means that the map gives one id to
        // two classes, hence the different statuses.
        if (auto it = by_id_.find(class_id); it != by_id_.end()) {
            const ClassDsect &other = classes_[it->second];
            if (other.name == cls.name)
                return stop(kMultipleClass,
                            "Invalid input CDB (found multiple class dsects for class " +
                                other.name + " in file(" + other.path + ") and file(" + path +
                                "))" + kExiting);
            return stop(kNoMap, "Invalid class id map (classes " + other.name + " and " + cls.name +
                                    " have the same class id " + std::to_string(class_id) + ")" +
                                    kExiting);
        }
        // Raised before the fragment is accepted, which does no harm to the result: from here on a
        // refused fragment returns a status that stops the command.
        max_class_id_ = std::max(max_class_id_, class_id);
        break;
    }

    if (!have_format_) {
        have_format_ = true;
        format_ = db.header().cdb_hdr_format;
    } else if (db.header().cdb_hdr_format != format_) {
        return stop(kFormat, "The cdb format for file(" + path +
                                 ") is inconsistent with previously processed cdb's" + kExiting);
    }

    std::optional<ClassDsect> cls;
    std::optional<size_t> mgr;  // index of the manager, maybe the new one
    std::optional<RsrcMgrDsect> new_mgr;
    bool have_cmmap = false;
    for (uint32_t i = 0; i < db.entry_count(); ++i) {
        const uint32_t type = db.entry(i).type;
        // Sections of other types are left out without a message and do not reach the output.
        if (type < DSECT_RSRC_MGR || type > DSECT_CMMAP) continue;
        // The order faults come first, as each section type lists them.
        if (type == DSECT_CLASS && cls)
            return stop(kMultipleClass,
                        std::string("Invalid input CDB (found multiple class dsects)") + kExiting);
        if (type == DSECT_RSRC_MGR && !cls)
            return stop(kVarClassFirst,
                        std::string("Invalid input CDB (found RSRC_MGR dsect before CLASS dsect)") +
                            kExiting);
        if (type == DSECT_RSRC_MGR && mgr)
            return stop(kMultipleRsrcMgr,
                        std::string("Invalid input CDB (found multiple resource manager dsects)") +
                            kExiting);
        if (type == DSECT_VAR_CLASS && !cls)
            return stop(
                kVarClassFirst,
                std::string("Invalid input CDB (found VAR_CLASS dsect before CLASS dsect)") +
                    kExiting);
        if (type == DSECT_CMMAP && have_cmmap)
            return stop(kDuplicateCmmap,
                        std::string("Invalid input CDB (found duplicate CMMAP dsects)") + kExiting);
        if (type == DSECT_CMMAP && !cls)
            return stop(
                kCmmapBeforeClass,
                std::string("Invalid input CDB (found CMMAP dsect before CLASS dsect)") + kExiting);
        if (type == DSECT_CMMAP && !mgr)
            return stop(kCmmapBeforeRsrcMgr,
                        std::string("Invalid input CDB (found CMMAP dsect before RSRC_MGR dsect)") +
                            kExiting);

        // A malformed section stops the command with the status of its type.
        const int bad_status = type == DSECT_CLASS       ? kMultipleClass
                               : type == DSECT_RSRC_MGR  ? kMultipleRsrcMgr
                               : type == DSECT_VAR_CLASS ? kVarClassFirst
                                                         : kDuplicateCmmap;
        Bytes body;
        if (!db.body(i, &body))
            return invalid(bad_status, type, i, path, "the section lies outside the file");
        Section section(body.begin(), body.end());
        std::string why;

        if (type == DSECT_CLASS) {
            ClassSection head;
            // Checking the unchanged body first proves that it holds a full head, so the store of
            // the class id below stays within the copy.
            if (!check_class(body, &why)) return invalid(bad_status, type, i, path, why);
            // Checked again and read as it is written, with its class id: a
            // reference into the head may read the id.
            store<uint16_t>(section.data() + offsetof(hub_cdb_class, class_id), class_id);
            if (!check_class(section, &why) || !read_class(section, &head, &why))
                return invalid(bad_status, type, i, path, why);
            // The daemon refuses such a class, so the database would not load.
            if (uint32_t v = highest_resource_variety(head); v > HUB_CDB_MAX_VARIETY)
                return invalid(bad_status, type, i, path,
                               "a resource attribute has variety " + std::to_string(v) +
                                   ", above " + std::to_string(HUB_CDB_MAX_VARIETY));
            cls.emplace();
            cls->name = head.name;
            cls->section = std::move(section);
            cls->path = path;
            cls->class_id = class_id;
            cls->section_count = 1;
            // Read from cls->section, because the local section was moved from above.
            cls->total_length = cls->section.size();
        } else if (type == DSECT_RSRC_MGR) {
            RsrcMgrSection rm;
            if (!read_rsrc_mgr(body, &rm, &why)) return invalid(bad_status, type, i, path, why);
            // Managers are matched by name alone. If the name is already listed, this fragment's
            // manager section is dropped and the earlier one stands for both, so their classes
            // share one manager id.
            auto listed = std::find_if(managers_.begin(), managers_.end(),
                                       [&](const RsrcMgrDsect &m) { return m.name == rm.name; });
            if (listed != managers_.end()) {
                mgr = static_cast<size_t>(listed - managers_.begin());
            } else {
                // The id is the index that push_back() will give the manager at the end of this
                // call: with two managers listed, a new one gets id 2. rm.name points into the
                // fragment and not into the copy, so it can still be read after section is moved.
                mgr = managers_.size();
                store<uint16_t>(section.data() + offsetof(hub_cdb_rsrc_mgr, rm_id),
                                static_cast<uint16_t>(*mgr));
                new_mgr = RsrcMgrDsect{std::move(section), rm.name, false};
            }
        } else if (type == DSECT_VAR_CLASS) {
            VarClassSection vc;
            if (!read_var_class(body, &vc, &why)) return invalid(bad_status, type, i, path, why);
            // The class id replaces the upper half of each member word and the lower half stays.
            // With class id 5, the word 0xFFFF0003 becomes 0x00050003. read_var_class() has
            // already shown that all member words lie within the section.
            for (uint32_t k = 0; k < vc.head.member_count; ++k) {
                uint8_t *word = section.data() + vc.members_offset + 4 * size_t(k);
                store<uint32_t>(word,
                                (uint32_t(class_id) << 16) | (load<uint32_t>(word) & 0xFFFFu));
            }
            cls->section_count += 1;
            // The size has to be added before the next line moves the section away.
            cls->total_length += section.size();
            cls->var_classes.push_back(std::move(section));
        } else {
            CmmapSection map;
            // This first read proves that the head is present before the two ids are stored into
            // it.
            if (!read_cmmap(body, &map, &why)) return invalid(bad_status, type, i, path, why);
            // Checked again as it is written: its data area may begin in
            // its head, where the ids go.
            store<uint16_t>(section.data() + offsetof(hub_cdb_cmmap, class_id), class_id);
            store<uint16_t>(section.data() + offsetof(hub_cdb_cmmap, rm_id),
                            static_cast<uint16_t>(*mgr));
            if (!read_cmmap(section, &map, &why)) return invalid(bad_status, type, i, path, why);
            cls->section_count += 1;
            cls->total_length += section.size();
            cls->cmmap = std::move(section);
            if (new_mgr)
                new_mgr->mapped = true;
            else
                managers_[*mgr].mapped = true;
            have_cmmap = true;
        }
    }
    // A map is accepted only after a class and a manager, so once have_cmmap is set, cls and mgr
    // both hold values and may be dereferenced below. A fragment with none of these sections ends
    // here too.
    if (!have_cmmap)
        return stop(kMissingCmmap,
                    std::string("Invalid input CDB (missing CMMAP dsect)") + kExiting);

    if (classes_.empty()) first_header_ = db.header();
    cls->rsrc_mgr = *mgr;
    // Taken before push_back(), size() is the index the class is about to get; taken afterwards it
    // would point one past it.
    by_id_[class_id] = classes_.size();
    classes_.push_back(std::move(*cls));
    if (new_mgr) managers_.push_back(std::move(*new_mgr));
    return kDone;
}

int Assembler::finish(hub_cdb_timeval now, std::vector<uint8_t> *out) {
    if (classes_.empty())
        return stop(kNoClass, std::string("No input class dsects found") + kExiting);
    if (managers_.empty())
        return stop(kNoRsrcMgr, std::string("No input resource manager dsects found") + kExiting);

    // One manager and one class with a single variable class make 1 + 3 = 4 entries. The sums are
    // 64 bits wide so that the limit test below sees the true size.
    uint64_t entries = 0, bodies = 0;
    for (const RsrcMgrDsect &m : managers_)
        if (m.mapped) entries += 1, bodies += m.section.size();
    for (const ClassDsect &c : classes_) entries += c.section_count, bodies += c.total_length;
    const uint64_t total = sizeof(hub_cdb_header) + entries * sizeof(hub_cdb_dir_entry) + bodies;
    // Every offset and the length word are 32 bits.
    if (total > UINT32_MAX) return kMmap;
    try {
        out->assign(total, 0);
    } catch (const std::bad_alloc &) {
        return kMmap;
    }

    uint8_t *base = out->data();
    uint8_t *dir = base + sizeof(hub_cdb_header);
    uint32_t next =
        static_cast<uint32_t>(sizeof(hub_cdb_header) + entries * sizeof(hub_cdb_dir_entry));
    // Writes one directory entry and its body, moving both positions on. The bodies lie end to end
    // without padding. The calls below must match the entries counted above, or the directory
    // would run into the first body.
    auto put = [&](uint32_t type, std::span<const uint8_t> body) {
        hub_cdb_dir_entry e{type, next, static_cast<uint32_t>(body.size()), 0};
        store(dir, e);
        dir += sizeof e;
        if (!body.empty()) std::memcpy(base + next, body.data(), body.size());
        next += static_cast<uint32_t>(body.size());
    };
    // The same mapped test as in the counting loop; the two must stay alike.
    for (const RsrcMgrDsect &m : managers_)
        if (m.mapped) put(DSECT_RSRC_MGR, m.section);
    for (const ClassDsect &c : classes_) {
        put(DSECT_CLASS, c.section);
        for (const Section &v : c.var_classes) put(DSECT_VAR_CLASS, v);
        put(DSECT_CMMAP, c.cmmap);
    }

    // Fields not set below, the format word among them, keep the values of the first accepted
    // fragment.
    hub_cdb_header h = first_header_;
    // The length word leaves out 4 bytes: an output of 1000 bytes gets 996, and Database::open()
    // adds the 4 again.
    h.cdb_hdr_length = static_cast<uint32_t>(total - 4);
    h.cdb_hdr_time = now;
    h.cdb_hdr_word3 = 0;
    h.cdb_hdr_entries = static_cast<uint32_t>(entries);
    // The test for an empty list above keeps this subtraction from wrapping.
    h.cdb_hdr_max_rm_id = static_cast<uint16_t>(managers_.size() - 1);
    h.cdb_hdr_max_class_id = max_class_id_;
    h.cdb_hdr_checksum = 0;
    // The checksum is read from the output buffer, including header bytes, so the header must be
    // in place before the sum is taken. The second store then adds the result.
    store(base, h);
    h.cdb_hdr_checksum = assembled_checksum(*out, h.cdb_hdr_length);
    store(base, h);
    return kDone;
}

}  // namespace pv::cdb
