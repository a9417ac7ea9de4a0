/*
 * Keeps strings in a singly linked list whose nodes each own a copy of their text. Nodes are made
 * by createstrent, joined at the tail and released together by freestrlst, so an empty list is
 * simply a null pointer. Functions that append need an existing head, since they cannot hand a new
 * one back.
 */
#include <pv/vok_strent.h>

#include <cstdlib>
#include <cstring>
#include <new>

strent *createstrent(const char *s) {
    if (s == nullptr) return nullptr;
    auto *e = static_cast<strent *>(std::malloc(sizeof(strent)));
    if (e == nullptr) return nullptr;
    e->str = strdup(s);
    if (e->str == nullptr) {
        std::free(e);
        return nullptr;
    }
    e->next = nullptr;
    return e;
}

void addstrtolst(strent *list, strent *entry) {
    if (list == nullptr) return;
    while (list->next != nullptr) list = list->next;
    // An entry that already has followers brings its whole chain along.
    list->next = entry;
}

int checkstrinlist(const char *s, const strent *list) {
    if (s == nullptr) return 0;
    for (; list != nullptr; list = list->next)
        if (std::strcmp(list->str, s) == 0) return 1;
    return 0;
}

// Returns 1 when added, 0 when already present, -1 on a null argument or lack of memory.
int addstrifuniqtolist(const char *s, strent *list) {
    if (list == nullptr) return -1;
    if (checkstrinlist(s, list)) return 0;
    strent *e = createstrent(s);
    if (e == nullptr) return -1;
    addstrtolst(list, e);
    return 1;
}

void freestrlst(strent *list) {
    while (list != nullptr) {
        // Read before the node is freed.
        strent *next = list->next;
        std::free(list->str);
        std::free(list);
        list = next;
    }
}

// Empty fields are kept except after a final separator: "a,,b" gives "a", "", "b", while "a,"
// gives just "a". Null means empty input or lack of memory.
strent *parsestr(const char *s, char sep) {
    if (s == nullptr || *s == '\0') return nullptr;
    strent *head = nullptr, *tail = nullptr;
    const char *pos = s;
    while (*pos != '\0') {
        // strchr would find the terminator for a '\0' separator and pos would then step past the
        // string, so that case takes the text as one token.
        const char *end = sep != '\0' ? std::strchr(pos, sep) : nullptr;
        size_t len = end != nullptr ? static_cast<size_t>(end - pos) : std::strlen(pos);
        char *token = strndup(pos, len);
        strent *e = token != nullptr ? createstrent(token) : nullptr;
        std::free(token);
        if (e == nullptr) {
            freestrlst(head);
            return nullptr;
        }
        if (tail == nullptr)
            head = e;
        else
            tail->next = e;
        tail = e;
        if (end == nullptr) break;
        pos = end + 1;
    }
    return head;
}
