// The memory-debug stand-in: the region map from /proc/PID/maps. The system
// allocator keeps no per-block records, so there are no statistics and the
// allocation list is empty.
#include <pv/db.h>
#include <unistd.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {

const char *const db_region_type_names[DB_REGION_TYPES] = {
    "Program", "Heap", "Stack", "Shared Library", "Mapped File", "Anonymous", "System"};
}

namespace {

int typeOf(const char *name, const char *program) {
    if (name[0] == '\0') return DB_REGION_ANON;
    if (std::strcmp(name, "[heap]") == 0) return DB_REGION_HEAP;
    if (std::strncmp(name, "[stack", 6) == 0) return DB_REGION_STACK;
    if (name[0] == '[') return DB_REGION_SYSTEM;
    if (program[0] != '\0' && std::strcmp(name, program) == 0) return DB_REGION_PROGRAM;
    const char *base = std::strrchr(name, '/');
    base = base ? base + 1 : name;
    if (std::strstr(base, ".so") != nullptr) return DB_REGION_SHLIB;
    return DB_REGION_FILE;
}

// One line: "start-end perms offset dev inode   name". Returns false for a
// line of another form, which is skipped.
bool parseLine(char *line, uint64_t *start, uint64_t *end, char perms[4], char **name) {
    char *p = line;
    char *stop = nullptr;
    *start = std::strtoull(p, &stop, 16);
    if (stop == p || *stop != '-') return false;
    p = stop + 1;
    *end = std::strtoull(p, &stop, 16);
    if (stop == p || *stop != ' ' || *end < *start) return false;
    p = stop + 1;
    for (int i = 0; i < 4; ++i) {
        if (p[i] == '\0' || p[i] == ' ') return false;
        perms[i] = p[i];
    }
    p += 4;
    // Offset, device and inode, then the name after any blanks.
    for (int field = 0; field < 3; ++field) {
        while (*p == ' ') ++p;
        if (*p == '\0' || *p == '\n') return false;
        while (*p != ' ' && *p != '\0' && *p != '\n') ++p;
    }
    while (*p == ' ' || *p == '\t') ++p;
    std::size_t len = std::strcspn(p, "\n");
    p[len] = '\0';
    *name = p;
    return true;
}

}  // namespace

extern "C" {

int db_malloc_stats_1(uint64_t *, uint64_t *, uint64_t *, uint64_t *, uint64_t *) { return -1; }

db_memmap_t *db_get_memmap_1(int pid) {
    if (pid <= 0) return nullptr;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/maps", pid);
    std::FILE *f = std::fopen(path, "re");
    if (f == nullptr) return nullptr;
    char program[PATH_MAX + 1] = "";
    std::snprintf(path, sizeof path, "/proc/%d/exe", pid);
    ssize_t n = readlink(path, program, sizeof program - 1);
    program[n > 0 ? n : 0] = '\0';

    auto *map = static_cast<db_memmap_t *>(std::calloc(1, sizeof(db_memmap_t)));
    if (map == nullptr) {
        std::fclose(f);
        return nullptr;
    }
    db_region_t **tail = &map->first;
    char *line = nullptr;
    std::size_t size = 0;
    bool failed = false;
    while (getline(&line, &size, f) >= 0) {
        uint64_t start, end;
        char perms[4];
        char *name;
        if (!parseLine(line, &start, &end, perms, &name)) continue;
        std::size_t nameSize = std::strlen(name) + 1;
        // The name lives behind the node, so one free releases both.
        auto *region = static_cast<db_region_t *>(std::malloc(sizeof(db_region_t) + nameSize));
        if (region == nullptr) {
            failed = true;
            break;
        }
        region->next = nullptr;
        region->start = start;
        region->end = end;
        std::memcpy(region->perms, perms, 4);
        region->name = reinterpret_cast<char *>(region + 1);
        std::memcpy(region->name, name, nameSize);
        region->type = typeOf(region->name, program);
        map->total += end - start;
        map->type_totals[region->type] += end - start;
        *tail = region;
        tail = &region->next;
    }
    std::free(line);
    if (std::ferror(f)) failed = true;
    std::fclose(f);
    if (failed) {
        db_free_memmap_1(map);
        return nullptr;
    }
    return map;
}

void db_malloc_list_1(db_memmap_t *, const char *, uint32_t, int (*)(const char *, ...)) {}

void db_free_memmap_1(db_memmap_t *map) {
    if (map == nullptr) return;
    for (db_region_t *r = map->first; r != nullptr;) {
        db_region_t *next = r->next;
        std::free(r);
        r = next;
    }
    std::free(map);
}
}
