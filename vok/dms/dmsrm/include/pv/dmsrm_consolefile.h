// Reading the list files that the console commands leave in /tmp.
//
// /tmp is open to every user, so a file there is believed only when root
// wrote it: it is opened without following a link (and without waiting on
// a pipe), and read only when it is a regular file owned by root that
// neither its group nor others may write. Anything else counts as missing,
// and says why in the trace.
#ifndef PV_DMSRM_CONSOLEFILE_H
#define PV_DMSRM_CONSOLEFILE_H

#include <pv/vok_strent.h>

#include <cstddef>

// The longest line taken; a longer one is skipped (and traced) whole rather
// than split into two items.
constexpr size_t kConsoleLineMax = 127;

// false when the file is missing or not trusted. Else true, with *lines the
// file's lines in order without their line breaks (null for an empty
// file); the caller frees them with freestrlst.
bool readConsoleFile(const char *path, strent **lines);

#endif
