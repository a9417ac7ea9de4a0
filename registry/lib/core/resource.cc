// The guards of SRResource.
#include <pv/SRResource.h>

namespace {

// A destructor may report its failure only when nothing else is unwinding.
void raise(int code) {
    if (code != 0 && std::uncaught_exceptions() == 0) throw SRException(code);
}

// Takes the write lock and checkpoints; a checkpoint that fails, by its
// code or by a throw (a full device), unlocks again.
void beginChange(SRResource *r) {
    int rc = r->lockWrite(0);
    if (rc != 0) throw SRException(rc);
    try {
        rc = r->checkpoint();
    } catch (...) {
        r->unlockWrite();
        throw;
    }
    if (rc != 0) {
        r->unlockWrite();
        throw SRException(rc);
    }
}

// Ends a change by keeping or dropping it, then unlocks whatever the end
// did: a throw from the commit (a full device) must not keep the lock.
void endChange(SRResource *r, bool keep) {
    int rc;
    try {
        rc = keep ? r->synchronize() : r->recover();
    } catch (...) {
        r->unlockWrite();
        if (std::uncaught_exceptions() == 0) throw;
        return;
    }
    int urc = r->unlockWrite();
    raise(rc != 0 ? rc : urc);
}

}  // namespace

SRResource::ReadOperation::ReadOperation(SRResource *r) : result(0), resource(r) {
    result = resource->lockRead();
    if (result != 0) throw SRException(result);
}

SRResource::ReadOperation::~ReadOperation() noexcept(false) {
    result = resource->unlockRead();
    raise(result);
}

SRResource::WriteOperation::WriteOperation(SRResource *r) : commit(1), resource(r) {
    beginChange(resource);
}

SRResource::WriteOperation::~WriteOperation() noexcept(false) { endChange(resource, commit); }

SRResource::WriteOperationRC::WriteOperationRC(SRResource *r, int &code) : rc(&code), resource(r) {
    beginChange(resource);
}

SRResource::WriteOperationRC::~WriteOperationRC() noexcept(false) { endChange(resource, *rc == 0); }

// A lock that was not granted is not released: the unlock would clear the
// lock that others hold. Nor does the change go on without it.
SRResource::WriteLock::WriteLock(SRResource *r) : resource(r) {
    if (int rc = resource->lockWrite(0)) throw SRException(rc);
}

SRResource::WriteLock::~WriteLock() { resource->unlockWrite(); }
