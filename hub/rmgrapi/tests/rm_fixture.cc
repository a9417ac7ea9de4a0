/*
 * Builds class databases in memory, writes them with the cluster files to the node's directories,
 * and turns the thread's current error into an id and text. database lays the sections out behind
 * a header and a directory and finishes with fix_checksum, which a test calls again once it has
 * edited bytes. write_node_files then stores such a buffer as the class database.
 */
#include "rm_fixture.h"

#include <sys/stat.h>

#include <pv/cdb_reader.h>

#include <cerrno>

namespace rmtest {

namespace cdbt = pv::cdb::testing;

void fix_checksum(Buffer &db) {
    // The sum covers the length found in the buffer's first word, so that word must be right
    // before the call.
    uint32_t length = u32(db.data());
    put32(db.data() + 4, pv::cdb::assembled_checksum(db, length));
}

Buffer database(const std::vector<Manager> &managers, const std::vector<Class> &classes) {
    std::vector<std::pair<uint32_t, Buffer>> sections;
    for (const Manager &m : managers) {
        Buffer b = cdbt::rsrc_mgr_section(m.name);
        put16(b.data() + 4, m.id);
        sections.push_back({DSECT_RSRC_MGR, b});
    }
    for (const Class &c : classes) {
        sections.push_back({DSECT_CLASS, cdbt::class_section(c.name, c.id)});
        Buffer map = cdbt::cmmap_section("ZEL.Test.cat", 1, c.first, c.last);
        put16(map.data() + 4, c.id);
        put16(map.data() + 6, c.rm_id);
        sections.push_back({DSECT_CMMAP, map});
    }
    // Header and directory are reserved first, so db.size() is already a section's final offset
    // when its entry is made.
    Buffer db(sizeof(hub_cdb_header) + sections.size() * sizeof(hub_cdb_dir_entry), 0);
    for (size_t i = 0; i < sections.size(); ++i) {
        while (db.size() % 8) db.push_back(0);
        hub_cdb_dir_entry e{sections[i].first, static_cast<uint32_t>(db.size()),
                            static_cast<uint32_t>(sections[i].second.size()), 0};
        std::memcpy(db.data() + sizeof(hub_cdb_header) + i * sizeof e, &e, sizeof e);
        db.insert(db.end(), sections[i].second.begin(), sections[i].second.end());
    }
    while (db.size() % 4) db.push_back(0);
    // The length word (the size less 4) counts at least the header.
    while (db.size() < sizeof(hub_cdb_header) + 4) db.push_back(0);
    hub_cdb_header h{};
    h.cdb_hdr_length = static_cast<uint32_t>(db.size() - 4);
    h.cdb_hdr_format = HUB_CDB_FORMAT;
    h.cdb_hdr_entries = static_cast<uint32_t>(sections.size());
    std::memcpy(db.data(), &h, sizeof h);
    fix_checksum(db);
    return db;
}

bool write_node_files(const Buffer &db) {
    // Parents come before children, because mkdir makes one level at a time.
    for (const char *d :
         {"/var/pv/cfg", "/var/pv/XK", "/var/pv/XK/cfg", "/var/pv/XK/lck", "/var/pv/XK/lck/mc"})
        if (mkdir(d, 0755) != 0 && errno != EEXIST) return false;
    cdbt::write_file("/var/pv/cfg/current_cluster", std::string("XK\n"));
    cdbt::write_file("/var/pv/XK/cfg/nodedef.cfg", std::string("1 x y XK XK\n"));
    cdbt::write_file("/var/pv/XK/cfg/mc.cdb", db);
    return true;
}

std::string thread_message(int *id) {
    cu_error_t *e = nullptr;
    cu_get_error_1(&e);
    if (id) *id = e->cu_error_id;
    char *text = cu_get_errmsg_1(e, nullptr);
    std::string s = text ? text : "";
    // s holds its own copy by now, so the text can be released.
    cu_rel_errmsg_1(text);
    cu_rel_error_1(e);
    return s;
}

}  // namespace rmtest
