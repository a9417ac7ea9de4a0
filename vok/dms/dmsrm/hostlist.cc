#include <fcntl.h>
#include <pv/dev.h>
#include <pv/dmsrm_hostlist.h>
#include <pv/tr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<pv_uint64_t> next_serial{1};

}  // namespace

void appendNameToList(strent *&head, strent *&tail, const char *s) {
    strent *e = createstrent(s);
    if (e == nullptr) {
        tr_record_fmt_string_1("_DMD", static_cast<pv_uint32_t>(-1), "no memory to list %s", s);
        return;
    }
    if (tail == nullptr)
        head = e;
    else
        tail->next = e;
    tail = e;
}

void deliverChanges(void (*cb)(void *arg, strent *changed), void *arg, strent *changes) {
    if (changes != nullptr && cb != nullptr)
        cb(arg, changes);
    else
        freestrlst(changes);
}

bool appendHostEntry(HostEntry *&head, HostEntry *&tail, const char *name) {
    if (name == nullptr) return false;
    auto *e = static_cast<HostEntry *>(std::malloc(sizeof(HostEntry)));
    char *copy = e != nullptr ? strdup(name) : nullptr;
    if (copy == nullptr) {
        std::free(e);
        tr_record_fmt_string_1("_DMD", static_cast<pv_uint32_t>(-1), "no memory to add host %s",
                               name);
        return false;
    }
    e->hostName = copy;
    e->status = 127;
    e->next = nullptr;
    e->serial = next_serial++;
    if (tail == nullptr)
        head = e;
    else
        tail->next = e;
    tail = e;
    return true;
}

int removeHostEntries(HostEntry *&head, HostEntry *&tail, const char *name) {
    if (name == nullptr) return 0;
    int removed = 0;
    HostEntry *prev = nullptr;
    for (HostEntry *e = head; e != nullptr;) {
        HostEntry *next = e->next;
        if (std::strcmp(e->hostName, name) == 0) {
            if (prev == nullptr)
                head = next;
            else
                prev->next = next;
            std::free(e->hostName);
            std::free(e);
            ++removed;
        } else {
            prev = e;
        }
        e = next;
    }
    tail = prev;
    if (tail != nullptr)
        while (tail->next != nullptr) tail = tail->next;
    return removed;
}

HostEntry *findHostEntry(HostEntry *head, const char *name) {
    if (name == nullptr) return nullptr;
    for (HostEntry *e = head; e != nullptr; e = e->next)
        if (std::strcmp(e->hostName, name) == 0) return e;
    return nullptr;
}

void freeHostEntries(HostEntry *&head, HostEntry *&tail) {
    while (head != nullptr) {
        HostEntry *next = head->next;
        std::free(head->hostName);
        std::free(head);
        head = next;
    }
    tail = nullptr;
}

HostListFile::HostListFile(const char *dir, const char *prefix) {
    if (dir != nullptr && *dir != '\0') {
        itsName = dir;
    } else {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr)
            throw CExceptionV1(std::string("cannot name the host list file: ") +
                               std::strerror(errno));
        itsName = cwd;
    }
    if (itsName.back() != '/') itsName.push_back('/');
    itsName += prefix;
    itsName += "XXXXXX";
    itsFd = mkostemp(itsName.data(), O_CLOEXEC);
    if (itsFd < 0)
        throw CExceptionV1("cannot create the host list file " + itsName + ": " +
                           std::strerror(errno));
}

HostListFile::~HostListFile() {
    unlink(itsName.c_str());
    close(itsFd);
}

bool HostListFile::rewrite(const HostEntry *head) {
    std::string text;
    for (const HostEntry *e = head; e != nullptr; e = e->next) {
        text += e->hostName;
        text += '\n';
    }
    bool ok = ftruncate(itsFd, 0) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        ssize_t n = pwrite(itsFd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (!ok)
        tr_record_fmt_string_1("_DMD", static_cast<pv_uint32_t>(-1),
                               "cannot write the host list file %s: %s", itsName.c_str(),
                               std::strerror(errno));
    return ok;
}
