// The memory-debug stand-in against the test's own process: regions it
// made itself must appear with their exact bounds, types and names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pv/db.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

struct MapHolder {
    db_memmap_t *map;
    ~MapHolder() { db_free_memmap_1(map); }
};

const db_region_t *regionAt(const db_memmap_t *map, std::uint64_t address) {
    for (const db_region_t *r = map->first; r != nullptr; r = r->next)
        if (r->start <= address && address < r->end) return r;
    return nullptr;
}

int printed = 0;
int countingPrint(const char *, ...) { return ++printed; }

TEST(MemMap, ListsTheRegionsThisProcessMade) {
    const long page = sysconf(_SC_PAGESIZE);
    void *anon =
        mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(anon, MAP_FAILED);
    // A guard page on each side keeps the kernel from merging it with a
    // neighbour.
    ASSERT_EQ(mprotect(anon, page, PROT_NONE), 0);
    ASSERT_EQ(mprotect(static_cast<char *>(anon) + 3 * page, page, PROT_NONE), 0);
    std::string path = (std::filesystem::temp_directory_path() / "pv-db-XXXXXX").string();
    int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, page), 0);
    void *file = mmap(nullptr, page, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(file, MAP_FAILED);

    {
        MapHolder h{db_get_memmap_1(getpid())};
        ASSERT_NE(h.map, nullptr);

        auto base = reinterpret_cast<std::uint64_t>(anon);
        const db_region_t *guard = regionAt(h.map, base);
        const db_region_t *rw = regionAt(h.map, base + page);
        ASSERT_NE(guard, nullptr);
        ASSERT_NE(rw, nullptr);
        EXPECT_EQ(std::string(guard->perms, 4), "---p");
        EXPECT_EQ(std::string(rw->perms, 4), "rw-p");
        EXPECT_EQ(rw->start, base + page);
        EXPECT_EQ(rw->end, base + 3 * page);
        EXPECT_EQ(rw->type, DB_REGION_ANON);
        EXPECT_STREQ(rw->name, "");

        const db_region_t *mapped = regionAt(h.map, reinterpret_cast<std::uint64_t>(file));
        ASSERT_NE(mapped, nullptr);
        EXPECT_EQ(mapped->type, DB_REGION_FILE);
        EXPECT_EQ(mapped->name, path);
        EXPECT_EQ(mapped->end - mapped->start, static_cast<std::uint64_t>(page));

        const db_region_t *code = regionAt(h.map, reinterpret_cast<std::uint64_t>(&regionAt));
        ASSERT_NE(code, nullptr);
        EXPECT_EQ(code->type, DB_REGION_PROGRAM);
        EXPECT_EQ(code->perms[2], 'x');

        int local = 0;
        const db_region_t *stack = regionAt(h.map, reinterpret_cast<std::uint64_t>(&local));
        ASSERT_NE(stack, nullptr);
        EXPECT_EQ(stack->type, DB_REGION_STACK);

        // The totals are the sums of what is listed, in address order.
        std::uint64_t total = 0, byType[DB_REGION_TYPES] = {};
        std::uint64_t last = 0;
        for (const db_region_t *r = h.map->first; r != nullptr; r = r->next) {
            EXPECT_GE(r->start, last);
            last = r->end;
            ASSERT_GE(r->type, 0);
            ASSERT_LT(r->type, DB_REGION_TYPES);
            total += r->end - r->start;
            byType[r->type] += r->end - r->start;
        }
        EXPECT_EQ(h.map->total, total);
        for (int t = 0; t < DB_REGION_TYPES; ++t) EXPECT_EQ(h.map->type_totals[t], byType[t]) << t;

        printed = 0;
        db_malloc_list_1(h.map, "   ", 0, countingPrint);
        EXPECT_EQ(printed, 0);
    }
    munmap(file, page);
    munmap(anon, 4 * page);
    close(fd);
    std::filesystem::remove(path);
}

TEST(MemMap, NoMapForAProcessThatIsNotThere) {
    for (int pid : {0, -1, INT32_MAX}) EXPECT_EQ(db_get_memmap_1(pid), nullptr) << pid;
    db_free_memmap_1(nullptr);
}

TEST(MallocStats, NoneFromTheSystemAllocatorAndOutputsUntouched) {
    std::uint64_t v[5] = {1, 2, 3, 4, 5};
    EXPECT_LT(db_malloc_stats_1(&v[0], &v[1], &v[2], &v[3], &v[4]), 0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(v[i], static_cast<std::uint64_t>(i + 1));
}

TEST(RegionTypes, SevenNamesInTypeOrder) {
    EXPECT_STREQ(db_region_type_names[DB_REGION_PROGRAM], "Program");
    EXPECT_STREQ(db_region_type_names[DB_REGION_HEAP], "Heap");
    EXPECT_STREQ(db_region_type_names[DB_REGION_STACK], "Stack");
    EXPECT_STREQ(db_region_type_names[DB_REGION_SHLIB], "Shared Library");
    EXPECT_STREQ(db_region_type_names[DB_REGION_FILE], "Mapped File");
    EXPECT_STREQ(db_region_type_names[DB_REGION_ANON], "Anonymous");
    EXPECT_STREQ(db_region_type_names[DB_REGION_SYSTEM], "System");
}

}  // namespace
