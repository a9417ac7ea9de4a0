// The guards of SRResource.
#include <pv/SRResource.h>

namespace {

// A destructor may report its failure only when nothing else is unwinding.
void raise(int code) {
    if (code != 0 && std::uncaught_exceptions() == 0) throw SRException(code);
}

// Takes the write lock and checkpoints; a failed checkpoint unlocks again.
void beginChange(SRResource *r) {
    int rc = r->lockWrite(0);
    if (rc != 0) throw SRException(rc);
    rc = r->checkpoint();
    if (rc != 0) {
        r->unlockWrite();
        throw SRException(rc);
    }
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

SRResource::WriteOperation::~WriteOperation() noexcept(false) {
    int rc = commit ? resource->synchronize() : resource->recover();
    int urc = resource->unlockWrite();
    raise(rc != 0 ? rc : urc);
}

SRResource::WriteOperationRC::WriteOperationRC(SRResource *r, int &code) : rc(&code), resource(r) {
    beginChange(resource);
}

SRResource::WriteOperationRC::~WriteOperationRC() noexcept(false) {
    int c = *rc == 0 ? resource->synchronize() : resource->recover();
    int urc = resource->unlockWrite();
    raise(c != 0 ? c : urc);
}

// A lock that was not granted is not released: the unlock would clear the
// lock that others hold. Nor does the change go on without it.
SRResource::WriteLock::WriteLock(SRResource *r) : resource(r) {
    if (int rc = resource->lockWrite(0)) throw SRException(rc);
}

SRResource::WriteLock::~WriteLock() { resource->unlockWrite(); }
