// A scoped hold of a POSIX mutex, for the library's own locks.
#ifndef PV_SDK_BASE_LOCK_H
#define PV_SDK_BASE_LOCK_H

#include <pthread.h>

namespace pv::dev {

class Lock {
  public:
    explicit Lock(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
    ~Lock() { pthread_mutex_unlock(&m_); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

  private:
    pthread_mutex_t &m_;
};

}  // namespace pv::dev

#endif
