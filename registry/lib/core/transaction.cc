// Transactions: queued requests, their locks and the commit that keeps
// every change or none (see <pv/SRTransaction.h>).
#include <pv/SRTransaction.h>
#include <pv/SRTree.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "io.h"

namespace {

bool isTreeRequest(uint16_t code) {
    return code == SR_REQUEST_CREATE_DIRECTORY || code == SR_REQUEST_CREATE_TABLE ||
           code == SR_REQUEST_DELETE_TABLE || code == SR_REQUEST_DELETE_DIRECTORY ||
           code == SR_REQUEST_COPY;
}

bool isKnown(uint16_t code) {
    switch (code) {
        case SR_REQUEST_ADD_ROW:
        case SR_REQUEST_ADD_COLUMNS:
        case SR_REQUEST_SET_FIELDS_BY_KEY:
        case SR_REQUEST_SET_FIELDS_BY_INDEX:
        case SR_REQUEST_MERGE_TABLE:
        case SR_REQUEST_DELETE_ROWS:
        case SR_REQUEST_SET_FIELD_BY_KEY:
        case SR_REQUEST_SET_FIELD_BY_INDEX:
        case SR_REQUEST_SET_COLUMN_DEFAULT_VALUE:
        case SR_REQUEST_DELETE_COLUMNS:
        case SR_REQUEST_CHANGE_COLUMN_NAME:
            return true;
        default:
            return isTreeRequest(code);
    }
}

SRString recordPath(const SRString &directory) { return directory + "/Metadata/transaction"; }
SRString recordLockPath(const SRString &directory) {
    return directory + "/Metadata/transaction.lock";
}

// Holds the flock that orders writers and readers of a directory's record.
class RecordLock {
  public:
    explicit RecordLock(const SRString &directory) {
        SRString path = recordLockPath(directory);
        itsFd = sr_io::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // Not held unless locked: the record is not read or written unlocked.
        if (itsFd >= 0 && sr_io::flock(itsFd, LOCK_EX, path) != 0) {
            close(itsFd);
            itsFd = -1;
        }
    }
    RecordLock(const RecordLock &) = delete;
    RecordLock &operator=(const RecordLock &) = delete;
    ~RecordLock() {
        if (itsFd >= 0) close(itsFd);
    }
    bool held() const { return itsFd >= 0; }

  private:
    int itsFd = -1;
};

// A key file the record may name: a table's of this directory, no other.
bool isKeyFileOf(const std::string &path, const std::string &directory) {
    const std::string suffix = ".key";
    return path.compare(0, directory.size() + 1, directory + "/") == 0 &&
           path.find("/../") == std::string::npos && path.size() > suffix.size() &&
           path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0 &&
           path.find('\n') == std::string::npos;
}

int writeKeyByte(const std::string &path, uint8_t value) {
    int fd = sr_io::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return sr_io::openCode(errno);
    int rc = 0;
    if (sr_io::write(fd, &value, 1, path.c_str()) != 1 || sr_io::fdatasync(fd, path.c_str()) != 0)
        rc = SR_FILE_WRITE_ERROR;
    close(fd);
    return rc;
}

// Writes the record through a new file renamed into place, so a crash
// leaves the whole record or none.
int writeRecord(const SRString &directory, const std::vector<std::pair<int, std::string>> &keys) {
    std::string text;
    for (const auto &[value, path] : keys) text += std::to_string(value) + " " + path + "\n";
    SRString final = recordPath(directory), fresh = final + ".new";
    int fd = sr_io::open(fresh, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return errno == ENOSPC ? SR_DEVICE_FULL : sr_io::openCode(errno);
    bool ok =
        sr_io::write(fd, text.data(), text.size(), fresh) == static_cast<ssize_t>(text.size()) &&
        sr_io::fdatasync(fd, fresh) == 0;
    close(fd);
    if (!ok || sr_io::rename(fresh, final) != 0 || sr_io::syncParent(final) != 0) {
        unlink(fresh);
        unlink(final);
        return SR_FILE_WRITE_ERROR;
    }
    return 0;
}

}  // namespace

bool SRTransaction::HasRecord(const SRString &directory) {
    struct stat st;
    return stat(recordPath(directory), &st) == 0;
}

int SRTransaction::RecoverDirectory(const SRString &directory) {
    if (!HasRecord(directory)) return 0;
    RecordLock held(directory);
    if (!held.held()) return SR_FILE_OPEN_ERROR;
    FILE *f = fopen(recordPath(directory), "r");
    // The writer finished while we waited for its lock.
    if (!f) return 0;
    std::vector<std::pair<uint8_t, std::string>> keys;
    char line[4096];
    std::string dir(static_cast<const char *>(directory));
    while (fgets(line, sizeof line, f)) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        size_t blank = l.find(' ');
        if (blank != 1 || (l[0] != '0' && l[0] != '1')) continue;
        std::string path = l.substr(2);
        if (isKeyFileOf(path, dir)) keys.emplace_back(static_cast<uint8_t>(l[0] - '0'), path);
    }
    fclose(f);
    // A reader that holds a table's lock keeps the copy it mapped: each
    // table's key is switched only under its own lock. The tree's entries
    // are guarded by the tree's lock, which the callers hold.
    std::vector<int> locks;
    const std::string data = dir + "/Data/";
    for (const auto &[value, path] : keys) {
        if (path.compare(0, data.size(), data) != 0) continue;
        std::string lockPath = path.substr(0, path.size() - 4) + ".lock";
        int fd = sr_io::open(lockPath.c_str(), O_RDONLY);
        // A table deleted since is no longer part of anything.
        if (fd < 0) continue;
        if (sr_io::flock(fd, LOCK_EX, lockPath.c_str()) != 0) {
            close(fd);
            for (int l : locks) close(l);
            return SR_COULD_NOT_LOCK;
        }
        locks.push_back(fd);
    }
    int rc = 0;
    for (const auto &[value, path] : keys)
        if (int r = writeKeyByte(path, value))
            if (r != SR_FILE_OPEN_ERROR && rc == 0) rc = r;
    if (rc == 0) {
        unlink(recordPath(directory));
        sr_io::syncParent(recordPath(directory));
    }
    for (int l : locks) close(l);
    return rc;
}

SRTransaction::SRTransaction(SRTree *tree) : itsTree(tree) {}

SRTransaction::~SRTransaction() {
    if (itsFirst) cancel();
}

int SRTransaction::queueRequest(Request *request) {
    request->next = nullptr;
    if (itsLast)
        itsLast->next = request;
    else
        itsFirst = request;
    itsLast = request;
    return 0;
}

void SRTransaction::discard() {
    while (Request *r = itsFirst) {
        itsFirst = r->next;
        delete r;
    }
    itsLast = nullptr;
}

int SRTransaction::cancel() {
    discard();
    return 0;
}

int SRTransaction::lockTree() {
    for (Request *r = itsFirst; r; r = r->next)
        if (isTreeRequest(r->code)) {
            int rc = itsTree->lockWrite(0);
            if (rc == 0) itsTreeWriteLocked = 1;
            return rc;
        }
    return itsTree->lockRead();
}

void SRTransaction::unlockTree() {
    if (itsTreeWriteLocked) {
        itsTreeWriteLocked = 0;
        itsTree->unlockWrite();
    } else {
        itsTree->unlockRead();
    }
}

struct SRTransaction::Held {
    struct Table {
        SRTable *table;
        bool write;
        int state;  // 0 free, 1 read, 2 written
    };
    std::vector<Table> tables;
};

int SRTransaction::lockTables(Held &held) {
    std::map<SRTable *, bool> wanted;
    for (Request *r = itsFirst; r; r = r->next) {
        if (isTreeRequest(r->code)) continue;
        SRTable *t = static_cast<SRTable *>(r->resource);
        if (r->code == SR_REQUEST_MERGE_TABLE) {
            wanted[r->otherTable()] = true;
            wanted.emplace(t, false);
        } else {
            wanted[t] = true;
        }
    }
    for (auto &[t, write] : wanted) held.tables.push_back({t, write, 0});
    // One order for every process: by tree, then by table name.
    std::sort(held.tables.begin(), held.tables.end(),
              [](const auto &a, const auto &b) { return SRTable::LocksBefore(a.table, b.table); });
    int rc = 0;
    for (auto &h : held.tables) {
        try {
            if (h.write) {
                rc = h.table->lockWrite(0);
                if (rc == 0) h.state = 2;
            } else {
                rc = h.table->lockRead();
                if (rc == 0) h.state = 1;
            }
        } catch (const SRException &) {
            rc = SR_NO_TABLE;
        }
        if (rc != 0) break;
    }
    // Once all are locked, the written tables are checkpointed together:
    // their backups, then their keys, each synced at once.
    std::vector<SRLocalTable *> local;
    std::vector<SRTableDat *> data;
    for (auto &h : held.tables) {
        if (rc != 0) break;
        if (h.state != 2) continue;
        if (SRLocalTable *l = dynamic_cast<SRLocalTable *>(h.table)) {
            local.push_back(l);
            data.push_back(l->tableData());
            continue;
        }
        try {
            rc = h.table->checkpoint();
        } catch (const SRException &) {
            rc = SR_NO_TABLE;
        }
    }
    if (rc == 0 && !data.empty()) {
        std::vector<int> results(data.size(), 0);
        try {
            SRTableDat::Checkpoints(data.data(), data.size(), results.data());
        } catch (const SRException &) {
            rc = SR_NO_TABLE;
        }
        for (size_t i = 0; i < data.size(); ++i) {
            if (rc == 0) rc = results[i];
            if (results[i] == 0) data[i]->keepSnapshot();
        }
    }
    if (rc != 0) unlockTables(held, false);
    return rc;
}

void SRTransaction::unlockTables(Held &held, bool keep) {
    // Every table is let go, even after one whose undoing threw.
    std::exception_ptr failure;
    for (auto it = held.tables.rbegin(); it != held.tables.rend(); ++it) {
        if (it->state == 2) {
            try {
                if (!keep) it->table->recover();
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
            it->table->unlockWrite();
        } else if (it->state == 1) {
            it->table->unlockRead();
        }
        it->state = 0;
    }
    if (failure) std::rethrow_exception(failure);
}

int SRTransaction::commitHeld(Held &held) {
    // A participant: a written table, or the tree's own entries.
    struct Part {
        SRTableDat *data;
        SRResource *resource;
    };
    std::map<std::string, std::vector<Part>> byDirectory;
    int rc = 0;
    // A full device throws: it fails that part like any code.
    auto coded = [](auto &&step) {
        try {
            return step();
        } catch (const SRException &e) {
            return e.code;
        }
    };
    auto direct = [&](SRResource *r) {
        int c = coded([&] { return r->synchronize(); });
        if (rc == 0) rc = c;
    };
    for (auto &h : held.tables) {
        if (h.state != 2) continue;
        SRLocalTable *local = dynamic_cast<SRLocalTable *>(h.table);
        SRLocalTree *owner = dynamic_cast<SRLocalTree *>(h.table->tree());
        if (local && owner && local->tableData()->getStorage() == SR_PERSISTENT)
            byDirectory[static_cast<const char *>(owner->directory())].push_back(
                {local->tableData(), h.table});
        else
            direct(h.table);
    }
    SRLocalTree *tree = dynamic_cast<SRLocalTree *>(itsTree);
    if (itsTreeWriteLocked) {
        if (tree && tree->storage() == SR_PERSISTENT)
            byDirectory[static_cast<const char *>(tree->directory())].push_back(
                {tree->topology(), itsTree});
        else if (tree)
            rc = tree->synchronizeEntries();
        else
            direct(itsTree);
    }
    for (auto &[directory, parts] : byDirectory) {
        if (parts.size() == 1) {
            if (parts[0].resource == itsTree) {
                int c = coded([&] { return tree->synchronizeEntries(); });
                if (rc == 0) rc = c;
            } else {
                direct(parts[0].resource);
            }
            continue;
        }
        SRString dir(directory.c_str());
        RecordLock lock(dir);
        int c = lock.held() ? 0 : SR_FILE_OPEN_ERROR;
        std::vector<std::pair<int, std::string>> keys;
        std::vector<SRTableDat *> data;
        for (const Part &p : parts) data.push_back(p.data);
        std::vector<int> results(parts.size(), 0);
        if (c == 0)
            c = coded([&] {
                SRTableDat::PrepareCommits(data.data(), data.size(), results.data());
                return 0;
            });
        for (size_t i = 0; c == 0 && i < parts.size(); ++i) {
            c = results[i];
            SRTableMaps *m = parts[i].data->maps();
            keys.emplace_back(m->currentCopy(), static_cast<const char *>(m->keyFileName()));
        }
        if (c == 0) c = coded([&] { return writeRecord(dir, keys); });
        if (c != 0) {
            // Nothing was switched: every part goes back to its backup.
            for (const Part &p : parts) coded([&] { return p.resource->recover(); });
            if (rc == 0) rc = c;
            continue;
        }
        // The record stands for the rest: the commit is decided, and a crash
        // or a key that fails to switch from here on ends in the new copies
        // once the record is finished, by the next lock of any of them.
        bool switched = coded([&] {
                            SRTableDat::FinishCommits(data.data(), data.size(), results.data());
                            return 0;
                        }) == 0;
        for (int r : results) switched = switched && r == 0;
        if (switched) {
            unlink(recordPath(dir));
            sr_io::syncParent(recordPath(dir));
        }
    }
    return rc;
}

int SRTransaction::commit() {
    if (!itsFirst) {
        int rc = itsTree->lockRead();
        if (rc == 0) itsTree->unlockRead();
        return rc;
    }
    // A request of no known kind fails the whole transaction before it
    // changes anything.
    for (Request *r = itsFirst; r; r = r->next)
        if (!isKnown(r->code)) {
            discard();
            return SR_INVALID_OP;
        }
    int rc = lockTree();
    if (rc != 0) {
        discard();
        return rc;
    }
    Held held;
    bool checkpointed = false;
    // Whatever ends the commit, a code or a throw (a full device), lets go
    // of every lock before the throw goes on.
    SRLocalTree *local = dynamic_cast<SRLocalTree *>(itsTree);
    auto release = [&](bool keep) {
        std::exception_ptr failure;
        try {
            unlockTables(held, keep);
        } catch (...) {
            failure = std::current_exception();
        }
        // Deleted tables may go now that no lock of the commit holds them.
        if (keep && itsTreeWriteLocked && local) local->committed();
        try {
            if (itsTreeWriteLocked && checkpointed && !keep) itsTree->recover();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
        unlockTree();
        discard();
        if (failure) std::rethrow_exception(failure);
    };
    try {
        if (local && local->storage() == SR_PERSISTENT)
            rc = SRTransaction::RecoverDirectory(local->directory());
        if (rc == 0 && itsTreeWriteLocked) {
            checkpointed = true;
            rc = itsTree->checkpoint();
        }
        if (rc == 0) rc = lockTables(held);
        for (Request *r = itsFirst; r && rc == 0; r = r->next) {
            try {
                rc = r->run();
            } catch (const SRException &e) {
                rc = e.code;
            }
        }
        if (rc == 0) rc = commitHeld(held);
    } catch (...) {
        release(false);
        throw;
    }
    release(rc == 0);
    return rc;
}
