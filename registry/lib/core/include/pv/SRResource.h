// Registry return codes, the exception that carries them, lockable resources
// with their scoped guards, counted references and the caches by name.
#ifndef PV_SRRESOURCE_H
#define PV_SRRESOURCE_H

#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <exception>

#include <pv/SRForkGate.h>
#include <pv/SRString.h>

// Return codes: 0 is success; SR_SUCCESS is a name only.
enum {
    SR_NOT_IMPLEMENTED = 1,
    SR_DOWN = 20,
    SR_CONNECTION_LOST = 21,
    SR_NO_PERMISSION = 22,
    SR_NO_PERMISSION_SO = 23,
    SR_NO_PERMISSION_TA = 24,
    SR_ILLEGAL_OPERATION = 25,
    SR_CANNOT_WRITE = 26,
    SR_CANNOT_MALLOC = 27,
    SR_INVALID_OP = 28,
    SR_NULL_PARAMETER = 29,
    SR_INVALID_HANDLE = 30,
    SR_INVALID_PATHNAME = 31,
    SR_INVALID_OPCODE = 32,
    SR_NO_CONNECTION = 33,
    SR_DUPLICATE_HANDLE = 34,
    SR_ACKNOWLEDGE = 98,
    SR_INVALID_RETURN_CODE = 99,
    SR_CONNECTION_REFUSED = 100,
    SR_INVALID_TREE = 101,
    SR_NO_SERVER = 102,
    SR_NO_TABLE_FIRST = 103,
    SR_NO_TABLE_SECOND = 104,
    SR_NO_DIRECTORY = 200,
    SR_DIRECTORY_NOT_EMPTY = 201,
    SR_TRANSACTION_ABORTED = 202,
    SR_DIRECTORY_EXISTS = 203,
    SR_TABLE_EXISTS = 204,
    SR_CANNOT_MOUNT_TO_EXISTING_MOUNT_POINT = 205,
    SR_INVALID_DIRECTORY = 206,
    SR_NULL_POINTER = 207,
    SR_INVALID_STORAGE = 208,
    SR_INVALID_FORCE = 209,
    SR_INVALID_RECURSIVE = 210,
    SR_SUCCESS = 211,
    SR_NO_ENTRY = 212,
    SR_PERSISTENT_UNDER_TRANSIENT = 213,
    SR_ENTRY_EXISTS = 214,
    SR_DUPLICATE_ENTRY = 300,
    SR_NO_TABLE = 400,
    SR_INVALID_TABLE_HANDLE = 401,
    SR_DUPLICATE_COLUMN = 402,
    SR_OUTSTANDING_USERS = 403,
    SR_KEY_EXPECTED = 404,
    SR_KEY_NOT_FOUND = 405,
    SR_DUPLICATE_KEY = 406,
    SR_INVALID_KEY = 407,
    SR_INVALID_ROW_INDEX = 408,
    SR_ILLEGAL_FOREIGN_KEY = 409,
    SR_NO_COLUMN = 410,
    SR_NO_DATA = 411,
    SR_ILLEGAL_SELECTION_STRING = 412,
    SR_UNMATCHING_SEARCH_PARAM = 413,
    SR_NO_PARENT = 414,
    SR_IS_DELETED = 415,
    SR_COL_TYPE_ERROR = 416,
    SR_CANNOT_ALTER_KEY = 417,
    SR_CANNOT_SET_ROW_CHANGE_FIELD = 418,
    SR_INVALID_COLUMN = 419,
    SR_ALL_METADATA_INVALID = 420,
    SR_INVALID_MODE = 421,
    SR_KEY_NOT_ESTABLISHED = 422,
    SR_INVALID_OVERWRITE = 423,
    SR_LOCK_RELEASED = 500,
    SR_COULD_NOT_LOCK = 501,
    SR_INVALID_LOCKID = 502,
    SR_INVALID_BLOCKING_FLAG = 503,
    SR_COULD_NOT_UNLOCK = 505,
    SR_OUT_OF_LOCK_SET = 506,
    SR_NOT_IN_LOCK_SET = 507,
    SR_SE_UNMATCHING_PARENTHESIS = 550,
    SR_SE_NO_COLUMN = 551,
    SR_SE_INVALID_TYPE_VARIABLE = 552,
    SR_SE_INVALID_OPERATOR = 554,
    SR_SE_INVALID_COMPARISON = 555,
    SR_SE_ILLEGAL_SELECTION_STRING = 556,
    SR_SE_EXTRA_CHARS = 557,
    SR_SE_NO_VAR_PARAMETER = 558,
    SR_SE_UNMATCHING_TYPE_VARIABLE = 559,
    SR_SE_COULD_NOT_EVAL = 560,
    SR_SE_ILLEGAL_RANGE_LIST = 561,
    SR_SE_ILLEGAL_RANGE = 562,
    SR_SE_ILLEGAL_COLUMN_NAME = 563,
    SR_SE_ILLEGAL_STRING_CONSTANT = 564,
    SR_SE_NULL_STRING_CONSTANT = 565,
    SR_SE_ILLEGAL_NUMERIC_CONSTANT = 566,
    SR_SE_NULL_NUMERIC_CONSTANT = 567,
    SR_SE_ILLEGAL_REGEX = 568,
    SR_FILE_OPEN_ERROR = 600,
    SR_FILE_STAT_ERROR = 601,
    SR_FILE_LSEEK_ERROR = 602,
    SR_FILE_WRITE_ERROR = 603,
    SR_MMAP_ERROR = 604,
    SR_UNMAP_ERROR = 605,
    SR_INCONSISTENT_FILE_COPIES = 606,
    SR_MEMORY_ERROR = 607,
    SR_MEMORY_NOT_INITIALIZED = 608,
    SR_MEMCPY_ERROR = 609,
    SR_MEMORY_SYNC_ERROR = 610,
    SR_NOT_ENOUGH_MEMORY = 611,
    SR_INVALID_SERVER_RESULT = 700,
    SR_NO_SERVER_RESULT = 701,
    SR_SOCK_CONNECT_ERROR = 800,
    SR_SOCK_CREATE_ERROR = 801,
    SR_MUTEX_LOCK_FAILED = 802,
    SR_NO_SERVER_LIST = 803,
    SR_SERVER_LIST_SIZE_MISMATCH = 804,
    SR_SERVER_LIST_MISMATCH = 805,
    SR_REPLIC_NO_QUORUM = 900,
    SR_REPLIC_LIST_CORRUPTED = 901,
    SR_ILLEGAL_NAME = 902,
    SR_REPLIC_GENERAL_ERROR = 903,
    SR_TOPOLOGY_MISMATCH = 904,
};

// The code of "device full": a file could not be created, written or grown.
enum { SR_DEVICE_FULL = 666 };

class SR_API SRException {
  public:
    explicit SRException(int c) : code(c) {}
    virtual ~SRException() = default;
    int code;
};

// A named object that can be locked, checkpointed, synchronized and
// recovered. Changes go through the guards below, never by hand.
class SR_API SRResource {
  public:
    explicit SRResource(const SRString &name) : itsName(name) {}
    SRResource(const SRResource &) = delete;
    SRResource &operator=(const SRResource &) = delete;
    virtual ~SRResource() = default;

    virtual int lockRead() = 0;
    virtual int lockWrite(unsigned char forRead) = 0;
    virtual int unlockRead() = 0;
    virtual int unlockWrite() = 0;
    virtual int checkpoint() = 0;
    virtual int synchronize() = 0;
    virtual int recover() = 0;
    virtual void markDeleted() { deleted = 1; }

    const SRString &name() const { return itsName; }
    int isMarkedDeleted() const { return deleted; }

    // A guard's destructor throws its failure only when no other exception
    // is already unwinding the stack: the first one wins.
    class SR_API ReadOperation {
      public:
        explicit ReadOperation(SRResource *r);
        ReadOperation(const ReadOperation &) = delete;
        ReadOperation &operator=(const ReadOperation &) = delete;
        virtual ~ReadOperation() noexcept(false);

      private:
        int result;
        SRResource *resource;
    };

    class SR_API WriteOperation {
      public:
        explicit WriteOperation(SRResource *r);
        WriteOperation(const WriteOperation &) = delete;
        WriteOperation &operator=(const WriteOperation &) = delete;
        virtual ~WriteOperation() noexcept(false);
        void cancel() { commit = 0; }

      private:
        uint8_t commit;
        SRResource *resource;
    };

    // Keeps the change when the caller's rc is 0 at the end, drops it else.
    class SR_API WriteOperationRC {
      public:
        WriteOperationRC(SRResource *r, int &rc);
        WriteOperationRC(const WriteOperationRC &) = delete;
        WriteOperationRC &operator=(const WriteOperationRC &) = delete;
        virtual ~WriteOperationRC() noexcept(false);

      private:
        int *rc;
        SRResource *resource;
    };

    // The write lock alone, for changes that need no rollback. A failed
    // lock is thrown, and only a granted one is released.
    class SR_API WriteLock {
      public:
        explicit WriteLock(SRResource *r);
        WriteLock(const WriteLock &) = delete;
        WriteLock &operator=(const WriteLock &) = delete;
        virtual ~WriteLock();

      private:
        SRResource *resource;
    };

  protected:
    uint8_t deleted = 0;
    uint8_t writeHeldForRead = 0;
    SRString itsName;
    int32_t transactionLockState = 0;
};

// A counted reference: the last copy deletes the object. Copies may be made
// and dropped on any thread; the count changes only under the shared mutex.
template <class T>
class SRReference {
  public:
    SRReference *link = nullptr;  // next entry of a cache bucket

    explicit SRReference(T *obj) : object(obj), count(new int32_t(1)), mutex(newMutex()) {}
    SRReference(const SRReference &o) : object(o.object), count(o.count), mutex(o.mutex) {
        SRForkGateScope busy;
        pthread_mutex_lock(mutex);
        ++*count;
        pthread_mutex_unlock(mutex);
    }
    SRReference &operator=(const SRReference &) = delete;
    virtual ~SRReference() {
        SRForkGateScope busy;
        pthread_mutex_lock(mutex);
        if (--*count > 0) {
            pthread_mutex_unlock(mutex);
            return;
        }
        delete object;
        delete count;
        pthread_mutex_unlock(mutex);
        pthread_mutex_destroy(mutex);
        delete mutex;
    }

    T *operator->() const { return object; }
    T &operator*() const { return *object; }
    T *get() const { return object; }
    int32_t references() const {
        SRForkGateScope busy;
        pthread_mutex_lock(mutex);
        int32_t n = *count;
        pthread_mutex_unlock(mutex);
        return n;
    }

  private:
    static pthread_mutex_t *newMutex() {
        pthread_mutex_t *m = new pthread_mutex_t;
        std::memset(m, 0, sizeof *m);
        pthread_mutex_init(m, nullptr);
        return m;
    }

    T *object;
    int32_t *count;
    pthread_mutex_t *mutex;
};

// Objects by name in 1009 buckets of the names' byte sums. No lock of its
// own: the owner's lock guards it.
template <class T>
class SRResourceCache {
  public:
    class ResourceNotFound : public SRException {
      public:
        ResourceNotFound() : SRException(0) {}
    };

    static constexpr uint32_t kBuckets = 1009;

    SRResourceCache() : bucketCount(kBuckets), buckets(new SRReference<T> *[kBuckets]()) {}
    SRResourceCache(const SRResourceCache &) = delete;
    SRResourceCache &operator=(const SRResourceCache &) = delete;
    virtual ~SRResourceCache() {
        for (uint32_t b = 0; b < bucketCount; ++b) {
            while (SRReference<T> *e = buckets[b]) {
                buckets[b] = e->link;
                delete e;
            }
        }
        delete[] buckets;
    }

    SRReference<T> find(const SRString &name) const {
        for (SRReference<T> *e = buckets[bucketOf(name)]; e; e = e->link)
            if (e->get()->name() == name) {
                if (e->get()->isMarkedDeleted()) break;
                return SRReference<T>(*e);
            }
        throw ResourceNotFound();
    }

    SRReference<T> insert(T *obj) {
        uint32_t b = bucketOf(obj->name());
        for (SRReference<T> *e = buckets[b]; e; e = e->link)
            if (e->get()->name() == obj->name()) throw SRException(-1);
        SRReference<T> *e = new SRReference<T>(obj);
        e->link = buckets[b];
        buckets[b] = e;
        return SRReference<T>(*e);
    }

    // Keeps a counted copy of a reference held elsewhere too.
    SRReference<T> insert(const SRReference<T> &ref) {
        uint32_t b = bucketOf(ref->name());
        for (SRReference<T> *e = buckets[b]; e; e = e->link)
            if (e->get()->name() == ref->name()) throw SRException(-1);
        SRReference<T> *e = new SRReference<T>(ref);
        e->link = buckets[b];
        buckets[b] = e;
        return SRReference<T>(*e);
    }

    // The object of that name, also when it is marked deleted; null if none.
    T *peek(const SRString &name) const {
        for (SRReference<T> *e = buckets[bucketOf(name)]; e; e = e->link)
            if (e->get()->name() == name) return e->get();
        return nullptr;
    }

    // Calls f with each object, bucket by bucket, each chain in order.
    template <class F>
    void forEach(F &&f) const {
        for (uint32_t b = 0; b < bucketCount; ++b)
            for (SRReference<T> *e = buckets[b]; e; e = e->link) f(*e);
    }

    void remove(const SRString &name) {
        for (SRReference<T> **p = &buckets[bucketOf(name)]; *p; p = &(*p)->link)
            if ((*p)->get()->name() == name) {
                SRReference<T> *e = *p;
                *p = e->link;
                delete e;
                return;
            }
    }

    static uint32_t bucketOf(const SRString &name) { return name.hashValue() % kBuckets; }

  private:
    uint32_t bucketCount;
    SRReference<T> **buckets;
};

#endif
