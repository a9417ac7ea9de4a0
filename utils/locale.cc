// Locale snapshots and the UTF-8 switch.
//
// The snapshot queries run under cu_i18n_mutex so that two snapshots never
// interleave. A thread that changes the locale without that mutex is caught
// by reading the overall name before and after and checking that the
// per-category names agree with it; the snapshot is then taken again.
#include <langinfo.h>
#include <pthread.h>

#include <atomic>
#include <cassert>
#include <clocale>
#include <cstring>
#include <string_view>

#include <pv/cu.h>

#include "locale_internal.h"
#include "mem.h"

namespace pv::cu {

// The codes leave this module as plain ints through cu_get_locale_info_1, so callers see these
// numeric values.
static_assert(LC_CTYPE == 0 && LC_NUMERIC == 1 && LC_TIME == 2 && LC_COLLATE == 3 &&
                  LC_MONETARY == 4 && LC_MESSAGES == 5,
              "category codes of Linux");
static_assert(RADIXCHAR == 0x10000, "radix item code of Linux");

// Runs parallel to cu_category_names: index i means the same category in both tables and in every
// snapshot array, so reorder them only together.
const int cu_categories[kCategoryCount] = {LC_COLLATE,  LC_CTYPE,   LC_MESSAGES,
                                           LC_MONETARY, LC_NUMERIC, LC_TIME};
const char *const cu_category_names[kCategoryCount] = {"LC_COLLATE",  "LC_CTYPE",   "LC_MESSAGES",
                                                       "LC_MONETARY", "LC_NUMERIC", "LC_TIME"};

namespace {

constexpr int kItemCount = 1;
const int cu_items[kItemCount] = {RADIXCHAR};
constexpr int kAttempts = 6;

// Results of cu_get_locale_info_1: an allocation failed, no attempt gave a consistent snapshot, or
// a locale query returned null.
constexpr int kNoMemory = 21;
constexpr int kChanged = 22;
constexpr int kNoAnswer = 23;

pthread_mutex_t cu_i18n_mutex = PTHREAD_MUTEX_INITIALIZER;
// Set once while components start and never cleared; atomic only so that
// readers in other threads are well defined.
std::atomic<int> cu_utf8_strings_assumed{0};

int category_index(std::string_view name) {
    for (int i = 0; i < kCategoryCount; ++i)
        if (name == cu_category_names[i]) return i;
    return -1;
}

// Replaces *slot with a copy of s; the error code, or 0.
int replace_copy(char **slot, const char *s) {
    // Copying comes before freeing, so on failure the slot keeps its old string and the caller's
    // cleanup stays valid. The copy is needed because a later setlocale call may overwrite the
    // string it returned earlier.
    if (s == nullptr) return kNoAnswer;
    char *copy = mem_strdup(s);
    if (copy == nullptr) return kNoMemory;
    mem_free(*slot);
    *slot = copy;
    return 0;
}

}  // namespace

// Accepts the two forms glibc gives for LC_ALL: a single name such as "C", or a list such as
// "LC_CTYPE=C;LC_NUMERIC=de_DE;...". A null entry in names makes the answer false.
bool consistent_locale_info(const char *overall, const int *codes, char *const *names) {
    for (int i = 0; i < kCategoryCount; ++i) assert(codes[i] == cu_categories[i]);
    (void)codes;
    std::string_view rest(overall);
    auto next_element = [&rest]() {
        while (!rest.empty() && rest.front() == ';') rest.remove_prefix(1);
        // At the last element find gives npos; substr then takes all that is left and rest becomes
        // empty, so further calls return an empty view.
        std::size_t end = rest.find(';');
        std::string_view e = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
        return e;
    };
    std::string_view first = next_element();
    if (first.find('=') == std::string_view::npos) {
        // One locale for every category.
        for (int i = 0; i < kCategoryCount; ++i)
            if (names[i] == nullptr || std::strcmp(names[i], overall) != 0) return false;
        return true;
    }
    std::string_view found[kCategoryCount];
    bool seen[kCategoryCount] = {};
    std::string_view e = first;
    // Six elements, each known and none repeated, must cover all six categories, so every found[i]
    // is set afterwards. glibc appends further categories such as LC_PAPER after these six; they
    // are not examined.
    for (int n = 0; n < kCategoryCount; ++n) {
        if (n > 0) e = next_element();
        std::size_t eq = e.find('=');
        if (e.empty() || eq == std::string_view::npos) return false;
        int i = category_index(e.substr(0, eq));
        if (i < 0 || seen[i]) return false;
        seen[i] = true;
        // For "LC_TIME=de_DE" eq is 7, so the name is the first 7 characters and the value starts
        // at 8.
        found[i] = e.substr(eq + 1);
    }
    for (int i = 0; i < kCategoryCount; ++i)
        if (names[i] == nullptr || found[i] != names[i]) return false;
    return true;
}

}  // namespace pv::cu

using namespace pv::cu;

extern "C" {

// Returns 0 with all outputs set, or an error code with none of them touched. On success the
// caller owns the arrays and strings and returns them through cu_rel_locale_info_1.
int cu_get_locale_info_1(int *category_count, int **categories, pv_char_t ***category_names,
                         int *item_count, int **items, pv_char_t ***item_values,
                         pv_char_t **codeset) {
    // Zeroed arrays matter: replace_copy frees the old slot content, and cleanup frees slots that
    // were never filled.
    auto *codes = static_cast<int *>(mem_calloc(kCategoryCount, sizeof(int)));
    auto *names = static_cast<char **>(mem_calloc(kCategoryCount, sizeof(char *)));
    auto *icodes = static_cast<int *>(mem_calloc(kItemCount, sizeof(int)));
    auto *ivalues = static_cast<char **>(mem_calloc(kItemCount, sizeof(char *)));
    char *cs = nullptr;
    int rc = kChanged;
    if (codes == nullptr || names == nullptr || icodes == nullptr || ivalues == nullptr) {
        rc = kNoMemory;
    } else {
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            char *before = nullptr, *after = nullptr;
            int err = 0;
            pthread_mutex_lock(&cu_i18n_mutex);
            // A null second argument only queries the locale and changes nothing.
            err = replace_copy(&before, std::setlocale(LC_ALL, nullptr));
            for (int i = 0; err == 0 && i < kCategoryCount; ++i) {
                codes[i] = cu_categories[i];
                err = replace_copy(&names[i], std::setlocale(cu_categories[i], nullptr));
            }
            if (err == 0) {
                icodes[0] = cu_items[0];
                err = replace_copy(&ivalues[0], nl_langinfo(cu_items[0]));
            }
            // Once UTF-8 is assumed, the codeset is reported as "UTF-8" whatever the locale says.
            if (err == 0)
                err = replace_copy(&cs, cu_utf8_is_assumed_1() ? "UTF-8" : nl_langinfo(CODESET));
            if (err == 0) err = replace_copy(&after, std::setlocale(LC_ALL, nullptr));
            pthread_mutex_unlock(&cu_i18n_mutex);
            // before and after are both non-null only when err is 0, so that test must come first.
            // The lock is already released because only private copies are compared.
            bool same = err == 0 && std::strcmp(before, after) == 0 &&
                        consistent_locale_info(before, codes, names);
            mem_free(before);
            mem_free(after);
            // Errors end the loop at once; only a changed locale is retried. names, ivalues and cs
            // carry over to the next attempt, where replace_copy frees the stale strings.
            if (err != 0) {
                rc = err;
                break;
            }
            if (same) {
                rc = 0;
                break;
            }
        }
    }
    // Also reached when one of the four arrays could not be allocated, so the release function has
    // to accept null arrays.
    if (rc != 0) {
        cu_rel_locale_info_1(codes, names, icodes, ivalues, cs);
        return rc;
    }
    *category_count = kCategoryCount;
    *categories = codes;
    *category_names = names;
    *item_count = kItemCount;
    *items = icodes;
    *item_values = ivalues;
    *codeset = cs;
    return 0;
}

void cu_rel_locale_info_1(int *categories, pv_char_t **category_names, int *items,
                          pv_char_t **item_values, pv_char_t *codeset) {
    mem_free(categories);
    // The array length is not passed in; it is taken to be kCategoryCount, as the snapshot built
    // it.
    if (category_names != nullptr)
        for (int i = 0; i < kCategoryCount; ++i) mem_free(category_names[i]);
    mem_free(category_names);
    mem_free(items);
    if (item_values != nullptr) mem_free(item_values[0]);
    mem_free(item_values);
    mem_free(codeset);
}

int cu_get_utf8_locale_1(const pv_char_t *locale, pv_char_t **out) {
    (void)locale;  // on this platform UTF-8 messages always come from the C locale
    char *name = mem_strdup("C");
    if (name == nullptr) return kNoMemory;
    *out = name;
    return 0;
}

void cu_rel_utf8_locale_1(pv_char_t *name) { mem_free(name); }

// Relaxed order is enough because the flag publishes no other data.
void cu_assume_utf8_1(void) { cu_utf8_strings_assumed.store(1, std::memory_order_relaxed); }

int cu_utf8_is_assumed_1(void) { return cu_utf8_strings_assumed.load(std::memory_order_relaxed); }

void cu_prepare_locale_1(void) {}

}  // extern "C"
