// Response objects: the answering side of one library request.
//
// Each kind has an abstract class (RM...ResponseV1, every operation pure),
// which manager code sees, and an implementation (RMx...ResponseV1) that
// forwards each operation to the same-named entry of the library's record,
// traces it and frees itself on the operation that completes the response.
// An abstract object built on a null record routes itself: its own record's
// entries are the response thunks (stub<Kind><Entry>), which call the
// object's operations, so getLibResp() can go to code that takes a record.
//
// An implementation object made by a method-table stub is held by that stub
// until the virtual operation returns: a completion in the meantime answers
// the library but the stub frees the object, and a second completion is
// refused (0x1000016, no library call). After the operation returned the
// object belongs to whoever completes it. The hold is one atomic word, so
// an operation may hand the object to another thread at once.
#ifndef PV_RMF_RESPONSE_H
#define PV_RMF_RESPONSE_H

#include <pv/dev.h>
#include <pv/rm.h>

#include <atomic>
#include <cstdint>

// These two types appear here as pointers only, so forward declarations are enough and this header
// does not pull in the control point headers.
class RMRccpV1;
class RMRcpV1;

typedef pv_uint32_t hub_severity_t;
typedef pv_uint32_t hub_integrity_check_type_t;

// Operations shared by the kinds that answer more than a bind or unbind; the four bind and unbind
// classes leave this macro out. The last declaration has no semicolon because the line that uses
// the macro supplies it.
#define RMF_RESPONSE_COMMON                                \
    virtual int redirectResponse(unsigned int target) = 0; \
    virtual int getClientLocale(rm_get_locale_type type, int item, const char **locale) = 0

// p_resp is the record in use: the library's, or the object's own response member when libResponse
// is null. In the second case it points into the object itself, so a copied object would point at
// the record of its source; that is why copying is deleted. The destructor is protected and not
// virtual, so manager code cannot delete a response through the abstract type. The macro ends in a
// protected section, so it has to stay the last line of a class: a member added after it would no
// longer be public.
#define RMF_RESPONSE_BASE(name, record)           \
  public:                                         \
    explicit name(record *libResponse);           \
    record *getLibResp() const { return p_resp; } \
    name(const name &) = delete;                  \
    name &operator=(const name &) = delete;       \
                                                  \
  protected:                                      \
    ~name() = default;                            \
    record response;                              \
    record *p_resp

// A bind has separate operations for success and failure because success must hand over the
// control point object, while failure carries an error. The token tells which item of the request
// is answered, and responseComplete ends the whole response. Virtual functions are called by table
// slot, so adding or reordering operations means rebuilding the manager code that uses this class.
class PV_EXPORT RMBindRCCPResponseV1 {
  public:
    virtual int bindRCCPResponse(rm_lib_token_t token, RMRccpV1 *rccp) = 0;
    virtual int bindRCCPErrorResponse(rm_lib_token_t token, cu_error_t *error) = 0;
    virtual int responseComplete() = 0;
    RMF_RESPONSE_BASE(RMBindRCCPResponseV1, rm_bind_RCCP_response);
};

// Nothing has to be handed back after an unbind, so one operation per token serves both outcomes,
// with the error argument carrying the result.
class PV_EXPORT RMUnbindRCCPResponseV1 {
  public:
    virtual int unbindRCCPResponse(rm_lib_token_t token, cu_error_t *error) = 0;
    virtual int responseComplete() = 0;
    RMF_RESPONSE_BASE(RMUnbindRCCPResponseV1, rm_unbind_RCCP_response);
};

class PV_EXPORT RMBindRCPResponseV1 {
  public:
    virtual int bindRCPResponse(rm_lib_token_t token, RMRcpV1 *rcp) = 0;
    virtual int bindRCPErrorResponse(rm_lib_token_t token, cu_error_t *error) = 0;
    virtual int responseComplete() = 0;
    RMF_RESPONSE_BASE(RMBindRCPResponseV1, rm_bind_RCP_response);
};

class PV_EXPORT RMUnbindRCPResponseV1 {
  public:
    virtual int unbindRCPResponse(rm_lib_token_t token, cu_error_t *error) = 0;
    virtual int responseComplete() = 0;
    RMF_RESPONSE_BASE(RMUnbindRCPResponseV1, rm_unbind_RCP_response);
};

// The handles go out one per call, and the enumeration then ends in one of two ways:
// responseComplete, or responseCompleteError when it has to stop with an error. An implementation
// object is finished after either, so a caller picks one and does not use the object afterwards.
class PV_EXPORT RMEnumResourcesResponseV1 {
  public:
    virtual int enumResourcesResponse(pv_resource_handle_t *handle) = 0;
    virtual int responseCompleteError(cu_error_t *error) = 0;
    virtual int responseComplete() = 0;
    RMF_RESPONSE_COMMON;
    RMF_RESPONSE_BASE(RMEnumResourcesResponseV1, rm_enum_resources_response);
};

// The error belongs to the one handle it is passed with, so a bad handle does not stop the answers
// for the others.
class PV_EXPORT RMValidateResourceHandlesResponseV1 {
  public:
    virtual int validateResourceHandlesResponse(pv_resource_handle_t *handle,
                                                cu_error_t *error) = 0;
    virtual int responseComplete() = 0;
    RMF_RESPONSE_COMMON;
    RMF_RESPONSE_BASE(RMValidateResourceHandlesResponseV1, rm_validate_handles_response);
};

// There is no responseComplete in this kind: the single answer is also the completion, and an
// implementation object must not be used after it.
class PV_EXPORT RMDefineResourceResponseV1 {
  public:
    virtual int defineResourceResponse(pv_resource_handle_t *handle, cu_error_t *error) = 0;
    RMF_RESPONSE_COMMON;
    RMF_RESPONSE_BASE(RMDefineResourceResponseV1, rm_define_resource_response);
};

class PV_EXPORT RMUndefineResourcesResponseV1 {
  public:
    virtual int undefineResourcesResponse(pv_resource_handle_t *handle, cu_error_t *error) = 0;
    virtual int responseComplete() = 0;
    RMF_RESPONSE_COMMON;
    RMF_RESPONSE_BASE(RMUndefineResourcesResponseV1, rm_undefine_resources_response);
};

// Carries nothing but an error, for requests whose answer has no data. As the only answer,
// simpleResponse also completes the response.
class PV_EXPORT RMSimpleResponseV1 {
  public:
    virtual int simpleResponse(cu_error_t *error) = 0;
    RMF_RESPONSE_COMMON;
    RMF_RESPONSE_BASE(RMSimpleResponseV1, rm_simple_response);
};

class PV_EXPORT RMGetAclResponseV1 {
  public:
    virtual int getAclResponse(pv_binary_t *acl, cu_error_t *error) = 0;
    RMF_RESPONSE_COMMON;
    RMF_RESPONSE_BASE(RMGetAclResponseV1, rm_get_acl_response);
};

class PV_EXPORT RMIntegrityCheckResponseV1 {
  public:
    virtual int integrityCheckResponse(cu_error_t *error, hub_severity_t severity, int flags) = 0;
    virtual int sendResponse() = 0;
    virtual int responseComplete() = 0;
    RMF_RESPONSE_COMMON;
    RMF_RESPONSE_BASE(RMIntegrityCheckResponseV1, rm_integrity_check_response);
};

// Values go out as an array of count elements, so one call can answer several attributes, while a
// failure is reported for one attribute id at a time. Both kinds of call can be mixed before
// responseComplete.
class PV_EXPORT RMAttributeValueResponseV1 {
  public:
    virtual int attributeValueResponse(rm_attribute_value *values, unsigned int count) = 0;
    virtual int attributeValueErrorResponse(int attributeId, cu_error_t *error) = 0;
    virtual int responseComplete() = 0;
    RMF_RESPONSE_COMMON;
    RMF_RESPONSE_BASE(RMAttributeValueResponseV1, rm_attribute_value_response);
};

class PV_EXPORT RMAttributeIdResponseV1 {
  public:
    virtual int attributeIdResponse(int attributeId, cu_error_t *error) = 0;
    virtual int responseComplete() = 0;
    RMF_RESPONSE_COMMON;
    RMF_RESPONSE_BASE(RMAttributeIdResponseV1, rm_attribute_id_response);
};

class PV_EXPORT RMActionResponseV1 {
  public:
    virtual int actionResponse(int actionId, pv_structured_data_t *data) = 0;
    virtual int actionErrorResponse(int actionId, cu_error_t *error) = 0;
    virtual int sendResponse() = 0;
    virtual int responseComplete() = 0;
    RMF_RESPONSE_COMMON;
    RMF_RESPONSE_BASE(RMActionResponseV1, rm_action_response);
};

class PV_EXPORT RMEnumConstraintsResponseV1 {
  public:
    virtual int constraintResponse(hub_constraint_t *constraint) = 0;
    virtual int responseComplete() = 0;
    RMF_RESPONSE_COMMON;
    RMF_RESPONSE_BASE(RMEnumConstraintsResponseV1, rm_enum_constraints_response);
};

class PV_EXPORT RMGetControlLogResponseV1 {
  public:
    virtual int getControlLogResponse(rm_rm_control_log_entry *entry) = 0;
    virtual int responseComplete() = 0;
    RMF_RESPONSE_COMMON;
    RMF_RESPONSE_BASE(RMGetControlLogResponseV1, rm_get_control_log_response);
};

// These are second names for the same classes, not new types: overloads on the old and the new
// name would clash, and a change to the class reaches users of both names. A get answers with
// values, a set only with attribute ids and errors.
typedef RMAttributeValueResponseV1 RMGetAttrValuesResponseV1;
typedef RMAttributeIdResponseV1 RMSetAttrValuesResponseV1;

#undef RMF_RESPONSE_BASE

// The stub's hold on an implementation object and the count of request
// items (attributes, handles, tokens) answered so far, in request order.
// A completion on the stub's own thread inside the operation needs no
// atomic read-modify-write: the stub is below it on the same stack.
class PV_EXPORT RMxResponseStateV1 {
  public:
    // The state starts at 0, not held. An object that no stub holds therefore goes 0, 2, 6 on
    // completion, and endCompletion tells the completer to free it.
    RMxResponseStateV1() = default;
    RMxResponseStateV1(const RMxResponseStateV1 &) = delete;
    RMxResponseStateV1 &operator=(const RMxResponseStateV1 &) = delete;

    // Returns the hold it replaces on this thread, for releaseHold.
    const RMxResponseStateV1 *holdForStub() {
        // Must run before the virtual operation gets the object. Until then no other thread knows
        // it, so a relaxed store is enough.
        itsState.store(kHeld, std::memory_order_relaxed);
        // Stubs can nest on one thread when an operation leads to another request. The caller
        // keeps the outer object's pointer in its own frame and gives it back through releaseHold,
        // so the thread's single pointer acts as a stack.
        const RMxResponseStateV1 *previous = itsHeldHere;
        itsHeldHere = this;
        return previous;
    }
    // kDone is set when a completion is claimed, before the completing entry has run, so true
    // means that the completion is taken, not that the library already has the answer.
    bool isCompleted() const { return (itsState.load(std::memory_order_acquire) & kDone) != 0; }
    // Takes the completion; false when one happened already.
    bool claimCompletion() {
        // True only inside the innermost stub of this very object. A completion from another
        // thread, or of an outer object while a nested stub runs, takes the atomic path below.
        if (itsHeldHere == this) {
            std::uint32_t s = itsState.load(std::memory_order_relaxed);
            if ((s & kDone) != 0) return false;
            itsState.store(s | kDone, std::memory_order_relaxed);
            itsDoneUnderHold = true;
            return true;
        }
        // fetch_or returns the earlier bits, so the claim succeeds only if kDone was not yet among
        // them: from state 1 it returns 1 and succeeds, from state 3 it returns 3 and is refused.
        return (itsState.fetch_or(kDone, std::memory_order_acq_rel) & kDone) == 0;
    }
    // After the completing entry: true when the caller must free the object.
    bool endCompletion() {
        if (itsDoneUnderHold) return false;  // the stub below frees it
        // Completer and stub each leave a mark, and whichever comes second frees the object. If
        // the stub still holds it, the state goes from 3 to 7 and false leaves the freeing to the
        // stub. If the stub has let go, the state goes from 2 to 6 and true makes the caller free
        // it. After false the object may vanish at once, so the caller must not touch it again.
        return (itsState.fetch_or(kReturned, std::memory_order_acq_rel) & kHeld) == 0;
    }
    // If the items are answered in request order, this is also the index of the first one still
    // open: with 5 items and 2 answered it returns 2.
    unsigned int answeredItems() const { return itsAnswered; }

  protected:
    ~RMxResponseStateV1() = default;
    // claimCompletion, with a refusal traced (the caller returns 0x1000016).
    bool beginCompletion(const void *record) {
        // The expected path is a claim that succeeds, decided inline; the refusal with its trace
        // is kept in a separate function.
        return __builtin_expect(claimCompletion(), 1) || refuseCompletion(record);
    }
    // Static, and given just the record, so it reads nothing of the object's state.
    static bool refuseCompletion(const void *record);
    // The stub's release: true when the caller must free the object.
    bool releaseHold(const RMxResponseStateV1 *previous) {
        // Restored first, because after the atomic step below another thread may free the object.
        // A pointer left behind could also match a later object at the same address and send it
        // down the wrong path in claimCompletion.
        itsHeldHere = previous;
        if (itsDoneUnderHold) return true;
        // The counterpart of endCompletion. From state 7 the completer has already returned, so
        // the stub frees the object. From 3 a completion is still running and from 1 none has
        // begun; both give false, and the completer frees the object later. The acquire and
        // release order lets the side that frees see all the writes of the other side.
        return (itsState.fetch_and(~kHeld, std::memory_order_acq_rel) & kReturned) != 0;
    }
    // One call that answers several items passes their number as n, so the count follows items,
    // not calls.
    void answered(unsigned int n = 1) { itsAnswered += n; }

    template <class T>
    friend void RMxReleaseFromStub(T *object, const RMxResponseStateV1 *previous);

  private:
    // Separate bits, so that the stub and a completer can each change their own with one atomic
    // operation and learn the other's from the value it returns.
    static constexpr std::uint32_t kHeld = 1, kDone = 2, kReturned = 4;
    std::atomic<std::uint32_t> itsState{0};
    unsigned int itsAnswered = 0;
    // A plain bool, since it is set only on the thread whose stub holds the object, and that stub
    // reads it later on the same thread.
    bool itsDoneUnderHold = false;  // completed on the stub's thread while held
    // The object that the innermost stub on this thread holds.
    static thread_local const RMxResponseStateV1 *itsHeldHere
        __attribute__((tls_model("initial-exec")));
};

// The stub lets go of an implementation object once its operation returned.
template <class T>
void RMxReleaseFromStub(T *object, const RMxResponseStateV1 *previous) {
    // T has to be the concrete class: the destructors are not virtual, so deleting through a base
    // would be wrong and does not compile. The object must come from new. When releaseHold returns
    // false the object may already be gone, so nothing may use it after this line.
    if (object->releaseHold(previous)) delete object;
}

#define RMF_X_COMMON                                    \
    int redirectResponse(unsigned int target) override; \
    int getClientLocale(rm_get_locale_type type, int item, const char **locale) override

// The destructor is private, so an implementation object can be neither a local variable nor
// deleted by manager code; it goes away through its own completion or through the befriended stub
// release. The friend template must be repeated here because friendship with the state class is
// not inherited.
#define RMF_X_BASE(name, base, record)                               \
  public:                                                            \
    explicit name(record *libResponse);                              \
    /* A library default answered the record. */                     \
    void completedByLibrary();                                       \
    template <class T>                                               \
    friend void RMxReleaseFromStub(T *, const RMxResponseStateV1 *); \
                                                                     \
  private:                                                           \
    ~name() = default;                                               \
    int complete(int rc)

// Final, as the other implementation classes are: with a destructor that is not virtual, the
// delete in the stub release is right only if no further class derives from this one. The abstract
// class gives the interface and the record pointer, the state class the hold and the item count.
class PV_EXPORT RMxBindRCCPResponseV1 final : public RMBindRCCPResponseV1,
                                              public RMxResponseStateV1 {
  public:
    int bindRCCPResponse(rm_lib_token_t token, RMRccpV1 *rccp) override;
    int bindRCCPErrorResponse(rm_lib_token_t token, cu_error_t *error) override;
    int responseComplete() override;
    RMF_X_BASE(RMxBindRCCPResponseV1, RMBindRCCPResponseV1, rm_bind_RCCP_response);
};

class PV_EXPORT RMxUnbindRCCPResponseV1 final : public RMUnbindRCCPResponseV1,
                                                public RMxResponseStateV1 {
  public:
    int unbindRCCPResponse(rm_lib_token_t token, cu_error_t *error) override;
    int responseComplete() override;
    RMF_X_BASE(RMxUnbindRCCPResponseV1, RMUnbindRCCPResponseV1, rm_unbind_RCCP_response);
};

class PV_EXPORT RMxBindRCPResponseV1 final : public RMBindRCPResponseV1, public RMxResponseStateV1 {
  public:
    int bindRCPResponse(rm_lib_token_t token, RMRcpV1 *rcp) override;
    int bindRCPErrorResponse(rm_lib_token_t token, cu_error_t *error) override;
    int responseComplete() override;
    RMF_X_BASE(RMxBindRCPResponseV1, RMBindRCPResponseV1, rm_bind_RCP_response);
};

class PV_EXPORT RMxUnbindRCPResponseV1 final : public RMUnbindRCPResponseV1,
                                               public RMxResponseStateV1 {
  public:
    int unbindRCPResponse(rm_lib_token_t token, cu_error_t *error) override;
    int responseComplete() override;
    RMF_X_BASE(RMxUnbindRCPResponseV1, RMUnbindRCPResponseV1, rm_unbind_RCP_response);
};

// Both responseCompleteError and responseComplete can finish this object, and the shared claim in
// the state class covers the two together, not each by itself.
class PV_EXPORT RMxEnumResourcesResponseV1 final : public RMEnumResourcesResponseV1,
                                                   public RMxResponseStateV1 {
  public:
    int enumResourcesResponse(pv_resource_handle_t *handle) override;
    int responseCompleteError(cu_error_t *error) override;
    int responseComplete() override;
    RMF_X_COMMON;
    RMF_X_BASE(RMxEnumResourcesResponseV1, RMEnumResourcesResponseV1, rm_enum_resources_response);
};

class PV_EXPORT RMxValidateResourceHandlesResponseV1 final
    : public RMValidateResourceHandlesResponseV1,
      public RMxResponseStateV1 {
  public:
    int validateResourceHandlesResponse(pv_resource_handle_t *handle, cu_error_t *error) override;
    int responseComplete() override;
    RMF_X_COMMON;
    RMF_X_BASE(RMxValidateResourceHandlesResponseV1, RMValidateResourceHandlesResponseV1,
               rm_validate_handles_response);
};

class PV_EXPORT RMxDefineResourceResponseV1 final : public RMDefineResourceResponseV1,
                                                    public RMxResponseStateV1 {
  public:
    int defineResourceResponse(pv_resource_handle_t *handle, cu_error_t *error) override;
    RMF_X_COMMON;
    RMF_X_BASE(RMxDefineResourceResponseV1, RMDefineResourceResponseV1,
               rm_define_resource_response);
};

class PV_EXPORT RMxUndefineResourcesResponseV1 final : public RMUndefineResourcesResponseV1,
                                                       public RMxResponseStateV1 {
  public:
    int undefineResourcesResponse(pv_resource_handle_t *handle, cu_error_t *error) override;
    int responseComplete() override;
    RMF_X_COMMON;
    RMF_X_BASE(RMxUndefineResourcesResponseV1, RMUndefineResourcesResponseV1,
               rm_undefine_resources_response);
};

// With one answer that is also the completion, an operation that answers before it returns
// finishes under the stub's hold, and the stub frees the object afterwards.
class PV_EXPORT RMxSimpleResponseV1 final : public RMSimpleResponseV1, public RMxResponseStateV1 {
  public:
    int simpleResponse(cu_error_t *error) override;
    RMF_X_COMMON;
    RMF_X_BASE(RMxSimpleResponseV1, RMSimpleResponseV1, rm_simple_response);
};

class PV_EXPORT RMxGetAclResponseV1 final : public RMGetAclResponseV1, public RMxResponseStateV1 {
  public:
    int getAclResponse(pv_binary_t *acl, cu_error_t *error) override;
    RMF_X_COMMON;
    RMF_X_BASE(RMxGetAclResponseV1, RMGetAclResponseV1, rm_get_acl_response);
};

class PV_EXPORT RMxIntegrityCheckResponseV1 final : public RMIntegrityCheckResponseV1,
                                                    public RMxResponseStateV1 {
  public:
    int integrityCheckResponse(cu_error_t *error, hub_severity_t severity, int flags) override;
    int sendResponse() override;
    int responseComplete() override;
    RMF_X_COMMON;
    RMF_X_BASE(RMxIntegrityCheckResponseV1, RMIntegrityCheckResponseV1,
               rm_integrity_check_response);
};

// One call may cover count attributes, which is why the item count in the state class can advance
// by more than one.
class PV_EXPORT RMxAttributeValueResponseV1 final : public RMAttributeValueResponseV1,
                                                    public RMxResponseStateV1 {
  public:
    int attributeValueResponse(rm_attribute_value *values, unsigned int count) override;
    int attributeValueErrorResponse(int attributeId, cu_error_t *error) override;
    int responseComplete() override;
    RMF_X_COMMON;
    RMF_X_BASE(RMxAttributeValueResponseV1, RMAttributeValueResponseV1,
               rm_attribute_value_response);
};

class PV_EXPORT RMxAttributeIdResponseV1 final : public RMAttributeIdResponseV1,
                                                 public RMxResponseStateV1 {
  public:
    int attributeIdResponse(int attributeId, cu_error_t *error) override;
    int responseComplete() override;
    RMF_X_COMMON;
    RMF_X_BASE(RMxAttributeIdResponseV1, RMAttributeIdResponseV1, rm_attribute_id_response);
};

class PV_EXPORT RMxActionResponseV1 final : public RMActionResponseV1, public RMxResponseStateV1 {
  public:
    int actionResponse(int actionId, pv_structured_data_t *data) override;
    int actionErrorResponse(int actionId, cu_error_t *error) override;
    int sendResponse() override;
    int responseComplete() override;
    RMF_X_COMMON;
    RMF_X_BASE(RMxActionResponseV1, RMActionResponseV1, rm_action_response);
};

class PV_EXPORT RMxEnumConstraintsResponseV1 final : public RMEnumConstraintsResponseV1,
                                                     public RMxResponseStateV1 {
  public:
    int constraintResponse(hub_constraint_t *constraint) override;
    int responseComplete() override;
    RMF_X_COMMON;
    RMF_X_BASE(RMxEnumConstraintsResponseV1, RMEnumConstraintsResponseV1,
               rm_enum_constraints_response);
};

// Entries go out one per call. The object stays usable between them and must be ended with
// responseComplete, since it is the completion that lets it be freed.
class PV_EXPORT RMxGetControlLogResponseV1 final : public RMGetControlLogResponseV1,
                                                   public RMxResponseStateV1 {
  public:
    int getControlLogResponse(rm_rm_control_log_entry *entry) override;
    int responseComplete() override;
    RMF_X_COMMON;
    RMF_X_BASE(RMxGetControlLogResponseV1, RMGetControlLogResponseV1, rm_get_control_log_response);
};

#undef RMF_X_BASE
#undef RMF_X_COMMON
#undef RMF_RESPONSE_COMMON

#endif
