// Singly linked lists of heap strings, in which the management server passes
// host names, partition identifiers and machine names around. Every entry
// and its string belong to the list; freestrlst releases both.
//
// A C interface (plain symbol names): the console bridge tykcim exports these
// operations to native callers in C.
#ifndef PV_VOK_STRENT_H
#define PV_VOK_STRENT_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct strent {
    char *str;           /* heap copy of the text, NUL-terminated */
    struct strent *next; /* the next entry, or null */
} strent;

// A new entry holding a copy of s; null for a null s or without memory.
strent *createstrent(const char *s);
// Links entry after the last entry of list; an empty list stays empty.
void addstrtolst(strent *list, strent *entry);
// -1 for an empty list or without memory; 0 when s is already in list;
// otherwise appends a copy of s and returns 1.
int addstrifuniqtolist(const char *s, strent *list);
// 1 when an entry equals s (byte-wise), else 0.
int checkstrinlist(const char *s, const strent *list);
void freestrlst(strent *list);
// Splits s at sep: empty tokens between separators are kept, a separator
// at the very end adds none. Null or empty s gives the empty list; without
// memory the list built so far is freed and the empty list returned.
strent *parsestr(const char *s, char sep);

#ifdef __cplusplus
}
#endif

#endif
