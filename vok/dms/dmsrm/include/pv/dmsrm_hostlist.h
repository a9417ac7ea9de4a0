// The host lists of the reachability and power pollers, and the file
// through which each poller hands its list to the outside command.
//
// The file is made with mkstemp in the daemon's run directory and its
// descriptor kept: every rewrite truncates and writes through that
// descriptor, so nobody can swap a link in under its name, as could happen
// in a shared temporary directory.
#ifndef PV_DMSRM_HOSTLIST_H
#define PV_DMSRM_HOSTLIST_H

#include <pthread.h>
#include <pv/cu_base.h>
#include <pv/vok_strent.h>

#include <string>

// Holds a process-wide mutex of a poller for one scope.
class PollerLock {
  public:
    explicit PollerLock(pthread_mutex_t &m) : itsMutex(m) { pthread_mutex_lock(&itsMutex); }
    ~PollerLock() { pthread_mutex_unlock(&itsMutex); }
    PollerLock(const PollerLock &) = delete;
    PollerLock &operator=(const PollerLock &) = delete;

  private:
    pthread_mutex_t &itsMutex;
};

// Appends a copy of s to the list of head and tail; without memory the
// name is left out (and traced).
void appendNameToList(strent *&head, strent *&tail, const char *s);
// Hands a change list to cb, which then owns it; without cb (or without
// changes) the list is freed here.
void deliverChanges(void (*cb)(void *arg, strent *changed), void *arg, strent *changes);

struct HostEntry {
    char *hostName;      // own copy
    pv_uint32_t status;  // 1, 0, or 127 not yet known
    HostEntry *next;     // the next entry, or null
    pv_uint64_t serial;  // increases with every entry made in the process
};

// Appends an entry with status 127 at the tail; false (traced) without
// memory.
bool appendHostEntry(HostEntry *&head, HostEntry *&tail, const char *name);
// Removes and frees every entry with that name; how many went.
int removeHostEntries(HostEntry *&head, HostEntry *&tail, const char *name);
// The first entry with that name, or null.
HostEntry *findHostEntry(HostEntry *head, const char *name);
void freeHostEntries(HostEntry *&head, HostEntry *&tail);

class HostListFile {
  public:
    // Creates "<dir>/<prefix>XXXXXX" exclusively; dir null or empty: the
    // current directory (the daemon's run directory). Throws CExceptionV1
    // when the file cannot be made.
    HostListFile(const char *dir, const char *prefix);
    ~HostListFile();  // removes the file
    HostListFile(const HostListFile &) = delete;
    HostListFile &operator=(const HostListFile &) = delete;

    const char *name() const { return itsName.c_str(); }
    // The names of the list, one per line; false (traced) when the whole
    // list could not be written.
    bool rewrite(const HostEntry *head);

  private:
    std::string itsName;
    int itsFd = -1;
};

#endif
