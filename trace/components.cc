// Trace components, their detail levels, and the trace specification that
// sets them ("component:category=level" items of regular expressions).
#include <regex.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "trace_state.h"

namespace pv::tr {

// One entry of a component's table, with the library's copy of the name.
struct Category {
    std::uint32_t id;
    char *name;
    std::uint32_t default_level;
    std::uint32_t minimum_level;
};

// One heap block: this head, count categories, then the name copies.
struct Component {
    Component *next;
    char id[5];                 // up to 4 characters, zero-filled, and a NUL
    tr_detail_level_t *levels;  // the caller's array
    std::uint32_t count;

    Category *categories() { return reinterpret_cast<Category *>(this + 1); }
};
static_assert(alignof(Component) >= alignof(Category));

// One heap block: this head, then the two patterns as NUL-terminated texts.
struct SpecItem {
    SpecItem *next;
    SpecItem *prev;
    bool has_level;  // without a level an item sets each category's default
    std::uint32_t level;
    char *component_pattern;
    char *category_pattern;
};

namespace {

constexpr std::uint32_t kMaxLevel = 255;
constexpr unsigned int kMaxCategories = 255;
constexpr int kRegexFlags = REG_EXTENDED | REG_ICASE | REG_NEWLINE | REG_NOSUB;

void store_level(tr_detail_level_t &level, std::uint32_t value) {
    std::atomic_ref<tr_detail_level_t>(level).store(static_cast<tr_detail_level_t>(value),
                                                    std::memory_order_relaxed);
}

tr_detail_level_t load_level(const tr_detail_level_t &level) {
    return std::atomic_ref<tr_detail_level_t>(const_cast<tr_detail_level_t &>(level))
        .load(std::memory_order_relaxed);
}

class Regex {
  public:
    explicit Regex(const char *pattern) : ok_(regcomp(&re_, pattern, kRegexFlags) == 0) {}
    ~Regex() {
        if (ok_) regfree(&re_);
    }
    Regex(const Regex &) = delete;
    Regex &operator=(const Regex &) = delete;
    bool ok() const { return ok_; }
    bool search(const char *text) const { return regexec(&re_, text, 0, nullptr, 0) == 0; }

  private:
    regex_t re_;
    bool ok_;
};

bool valid_pattern(const char *pattern) { return Regex(pattern).ok(); }

void apply_to(const SpecItem &item, Component &c, const Regex &category) {
    Category *cats = c.categories();
    for (std::uint32_t i = 0; i < c.count; ++i) {
        const Category &cat = cats[i];
        if (!category.search(cat.name)) continue;
        std::uint32_t v = cat.default_level;
        if (item.has_level) {
            v = item.level < cat.minimum_level ? cat.minimum_level : item.level;
            if (v > kMaxLevel) v = kMaxLevel;
        }
        store_level(c.levels[cat.id], v);
    }
}

// Applies one item to the components its pattern matches, or to only.
void apply_trace_spec_item(const SpecItem &item, TraceState &s, Component *only) {
    Regex component(item.component_pattern), category(item.category_pattern);
    if (!component.ok() || !category.ok()) return;
    for (Component *c = only != nullptr ? only : s.components; c != nullptr;
         c = only != nullptr ? nullptr : c->next)
        if (component.search(c->id)) apply_to(item, *c, category);
}

SpecItem *new_item(const char *comp, std::size_t comp_len, const char *cat, std::size_t cat_len,
                   bool has_level, std::uint32_t level) {
    auto *it = static_cast<SpecItem *>(std::malloc(sizeof(SpecItem) + comp_len + cat_len + 2));
    if (it == nullptr) return nullptr;
    char *text = reinterpret_cast<char *>(it + 1);
    it->next = it->prev = nullptr;
    it->has_level = has_level;
    it->level = level;
    it->component_pattern = text;
    std::memcpy(text, comp, comp_len);
    text[comp_len] = '\0';
    it->category_pattern = text + comp_len + 1;
    std::memcpy(it->category_pattern, cat, cat_len);
    it->category_pattern[cat_len] = '\0';
    return it;
}

// The items of one parse until they are handed over; freed if the parse
// fails or its thread is cancelled.
struct ItemList {
    SpecItem *head = nullptr;
    SpecItem *tail = nullptr;
    ~ItemList() { free_spec_items(head); }
    void append(SpecItem *it) {
        it->prev = tail;
        if (tail != nullptr)
            tail->next = it;
        else
            head = it;
        tail = it;
    }
};

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

// Reads an unsigned number at text[i], its base following its prefix (0x
// hexadecimal, 0 octal, else decimal), saturating; false when no digit was
// read.
bool read_number(const char *text, std::size_t &i, std::size_t end, std::uint32_t &out) {
    int base = 10;
    std::size_t start = i;
    if (i < end && text[i] == '0') {
        base = 8;
        if (i + 2 < end && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
            digit_value(text[i + 2]) < 16) {
            base = 16;
            i += 2;
        }
    }
    std::uint64_t v = 0;
    while (i < end && digit_value(text[i]) < base) {
        v = v * base + digit_value(text[i++]);
        if (v > UINT32_MAX) v = UINT32_MAX;
    }
    out = static_cast<std::uint32_t>(v);
    return i > start;
}

// Parses the item text[begin, end) and appends it; 0 or the error id.
int parse_item(const char *text, std::size_t begin, std::size_t end, ItemList &items) {
    std::size_t i = begin;
    while (i < end && text[i] == ' ') ++i;
    std::size_t comp = i;
    int square = 0, curly = 0;
    std::size_t colon = end;
    for (std::size_t j = comp; j < end; ++j) {
        char c = text[j];
        if (c == '[') ++square;
        if (c == ']' && square > 0) --square;
        if (c == '{') ++curly;
        if (c == '}' && curly > 0) --curly;
        if (c == ':' && square == 0 && curly == 0) {
            colon = j;
            break;
        }
    }
    if (colon == end) return set_trace_error(11, 11, static_cast<int>(end));
    if (colon == comp) return set_trace_error(10, 10, static_cast<int>(colon));
    std::size_t cat = colon + 1;
    const char *eq = static_cast<const char *>(std::memchr(text + cat, '=', end - cat));
    std::size_t cat_end = eq != nullptr ? static_cast<std::size_t>(eq - text) : end;
    std::size_t cat_stop = cat_end;
    while (cat_stop > cat && text[cat_stop - 1] == ' ') --cat_stop;
    if (cat_stop == cat) return set_trace_error(12, 12, static_cast<int>(cat_end));

    bool has_level = eq != nullptr;
    std::uint32_t level = 0;
    if (has_level) {
        std::size_t k = cat_end + 1;
        while (k < end && text[k] == ' ') ++k;
        bool digits = read_number(text, k, end, level);
        std::size_t after = k;
        while (k < end && text[k] == ' ') ++k;
        if (!digits) return set_trace_error(13, 13, static_cast<int>(after));
        if (k != end) return set_trace_error(13, 13, static_cast<int>(k));
    }

    const char *cp = text + comp, *kp = text + cat;
    std::size_t cl = colon - comp, kl = cat_stop - cat;
    if (cl == 1 && *cp == '*') cp = ".*", cl = 2;
    if (kl == 1 && *kp == '*') kp = ".*", kl = 2;
    SpecItem *it = new_item(cp, cl, kp, kl, has_level, level);
    if (it == nullptr) return set_trace_error(14, 14);
    items.append(it);
    if (!valid_pattern(it->component_pattern))
        return set_trace_error(15, 15, static_cast<int>(comp));
    if (!valid_pattern(it->category_pattern)) return set_trace_error(16, 16, static_cast<int>(cat));
    return 0;
}

Component *find_component(TraceState &s, const char *id, Component **&link) {
    for (link = &s.components; *link != nullptr; link = &(*link)->next)
        if (std::strncmp((*link)->id, id, 4) == 0) return *link;
    return nullptr;
}

void zero_levels(Component &c) {
    for (std::uint32_t i = 0; i < c.count; ++i) store_level(c.levels[i], 0);
}

// Unlinks and frees a half-built component unless registration completes,
// also when its thread is cancelled.
struct PendingComponent {
    TraceState &s;
    Component *c;
    ~PendingComponent() {
        if (c == nullptr) return;
        s.components = c->next;
        zero_levels(*c);
        std::free(c);
    }
};

}  // namespace

bool trace_is_wanted(const TraceState &s) {
    if (s.file_name[0] == '\0') return false;
    for (Component *c = s.components; c != nullptr; c = c->next)
        for (std::uint32_t i = 0; i < c->count; ++i)
            if (load_level(c->levels[i]) != 0) return true;
    return false;
}

int parse_trace_spec(const char *text, SpecItem *&head, SpecItem *&tail) {
    ItemList items;
    std::size_t len = text != nullptr ? std::strlen(text) : 0;
    for (std::size_t begin = 0; len > 0 && begin <= len;) {
        const char *comma = static_cast<const char *>(std::memchr(text + begin, ',', len - begin));
        std::size_t end = comma != nullptr ? static_cast<std::size_t>(comma - text) : len;
        int rc = parse_item(text, begin, end, items);
        if (rc != 0) return rc;
        begin = end + 1;
    }
    if (items.head != nullptr) {
        if (tail != nullptr) {
            tail->next = items.head;
            items.head->prev = tail;
        } else {
            head = items.head;
        }
        tail = items.tail;
        items.head = items.tail = nullptr;
    }
    return 0;
}

void free_spec_items(SpecItem *head) {
    while (head != nullptr) {
        SpecItem *next = head->next;
        std::free(head);
        head = next;
    }
}

void free_components(TraceState &s) {
    while (s.components != nullptr) {
        Component *c = s.components;
        s.components = c->next;
        zero_levels(*c);
        std::free(c);
    }
}

}  // namespace pv::tr

using namespace pv::tr;

extern "C" {

int tr_register_component_1(const char *component_id, tr_detail_level_t *levels,
                            const tr_category_description_t *categories, unsigned int count) {
    if (count < 1 || count > kMaxCategories) return set_trace_error(1, 1);
    if (component_id == nullptr || component_id[0] == '\0') return set_trace_error(2, 2);
    if (categories == nullptr) return set_trace_error(3, 3);
    if (levels == nullptr) return set_trace_error(4, 4);
    std::size_t names = 0;
    for (unsigned int j = 0; j < count; ++j) {
        const tr_category_description_t &d = categories[j];
        if (d.category_name == nullptr || d.category_name[0] == '\0')
            return set_trace_error(5, 5, static_cast<int>(j));
        if (d.category_id >= count) return set_trace_error(6, 6, d.category_name);
        if (d.default_level_of_detail > kMaxLevel) return set_trace_error(7, 7, d.category_name);
        if (d.minimum_level_of_detail > kMaxLevel) return set_trace_error(8, 8, d.category_name);
        names += std::strlen(d.category_name) + 1;
    }
    return configure([&](TraceState &s) {
        auto *c = static_cast<Component *>(
            std::malloc(sizeof(Component) + count * sizeof(Category) + names));
        if (c == nullptr) return set_trace_error(14, 14);
        c->next = s.components;
        s.components = c;
        PendingComponent pending{s, c};
        c->levels = levels;
        c->count = count;
        for (unsigned int j = 0; j < count; ++j) store_level(levels[j], 0);
        std::memset(c->id, 0, sizeof c->id);
        std::strncpy(c->id, component_id, 4);
        Category *cats = c->categories();
        char *name = reinterpret_cast<char *>(cats + count);
        for (unsigned int j = 0; j < count; ++j) {
            const tr_category_description_t &d = categories[j];
            std::size_t n = std::strlen(d.category_name) + 1;
            std::memcpy(name, d.category_name, n);
            cats[j] =
                Category{d.category_id, name, d.default_level_of_detail, d.minimum_level_of_detail};
            name += n;
        }
        for (unsigned int j = 0; j < count; ++j) store_level(levels[j], cats[j].minimum_level);
        for (SpecItem *it = s.spec_head; it != nullptr; it = it->next)
            apply_trace_spec_item(*it, s, c);
        pending.c = nullptr;
        if (s.mapping == nullptr && trace_is_wanted(s)) return start_trace(s);
        return 0;
    });
}

int tr_unregister_component_1(const char *component_id) {
    if (component_id == nullptr || component_id[0] == '\0') return set_trace_error(2, 2);
    return configure([component_id](TraceState &s) {
        Component **link = nullptr;
        Component *c = find_component(s, component_id, link);
        if (c == nullptr) return set_trace_error(26, 26, component_id);
        zero_levels(*c);
        *link = c->next;
        std::free(c);
        if (s.mapping != nullptr && !trace_is_wanted(s)) stop_trace(s, false);
        return 0;
    });
}

int tr_set_trace_levels_1(const char *specification) {
    return configure([specification](TraceState &s) {
        SpecItem *head = nullptr, *tail = nullptr;
        int rc = parse_trace_spec(specification, head, tail);
        if (rc != 0) return rc;
        for (SpecItem *it = head; it != nullptr; it = it->next)
            apply_trace_spec_item(*it, s, nullptr);
        if (head != nullptr) {
            if (s.spec_tail != nullptr) {
                s.spec_tail->next = head;
                head->prev = s.spec_tail;
            } else {
                s.spec_head = head;
            }
            s.spec_tail = tail;
        }
        if (s.mapping == nullptr && trace_is_wanted(s)) return start_trace(s);
        return 0;
    });
}

int __tr_register_component_1(const char *component_id, tr_detail_level_t *levels,
                              const tr_category_description_t *categories, unsigned int count)
    __attribute__((alias("tr_register_component_1")));
int __tr_unregister_component_1(const char *component_id)
    __attribute__((alias("tr_unregister_component_1")));
int __tr_set_trace_levels_1(const char *specification)
    __attribute__((alias("tr_set_trace_levels_1")));

}  // extern "C"
