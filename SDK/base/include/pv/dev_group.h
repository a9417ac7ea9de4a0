// The group manager, providers and subscribers: a daemon's part in the
// cluster's group services through the thread-safe client library.
//
// CGroupManagerV1 is a process-wide singleton thread: it registers with the
// group services daemon and dispatches its notifications in blocking mode
// for as long as the process lives, registering again when the connection
// is lost. The client library calls the static stubs, which find the
// manager through theGroupManager and the provider through the token of
// each notification. Every callback runs on the manager's thread.
//
// The static lists are not locked: they change only before the thread
// starts or from a callback on the manager's thread.
#ifndef PV_DEV_GROUP_H
#define PV_DEV_GROUP_H

#include <pv/dev_runnable.h>
#include <pv/gs.h>

#include <atomic>

class CTraceComponentV1;
class CGroupProviderV1;
class CGroupSubscriberV1;

enum CGroupManagerState { CGMUninitialized = 0, CGMInitializing = 1, CGMInitialized = 2 };

class PV_EXPORT CGroupManagerV1 : public CRunnableV1 {
  public:
    static constexpr int kMaxProviders = 10;
    static constexpr int kMaxSubscribers = 20;

    // Throws CExceptionV1 ("putenv") when PV_DOMAIN=1 cannot be set.
    CGroupManagerV1(unsigned int giveUpInterval, std::size_t stackSize);
    // Deletes the registered providers; neither leaves the groups nor ends
    // the registration.
    ~CGroupManagerV1() override;

    // Both are required before the thread starts. A null record throws
    // CExceptionV1 ("CGroupManager()", 1); no memory throws ("strcpy", 0).
    void setResponsiveness(const zo_gs_responsiveness_t *responsiveness);
    void setDeactivateScriptPath(const char *path);
    void setSocketOptions(zo_gs_socket_ctrl_t control) { itsSocketControl = control; }
    void setGiveUpInterval(unsigned int interval) { itsGiveUpInterval = interval; }

    // Registers; a refusal throws CExceptionV1 ("zo_gs_init", the result).
    void initializeGroupServices();

    // The manager owns the providers added to it. Adding to full slots
    // changes nothing and returns false; so does deleting one that is not
    // there.
    bool addGroupProvider(CGroupProviderV1 *provider);
    bool deleteGroupProvider(CGroupProviderV1 *provider);
    bool addGroupSubscriber(CGroupSubscriberV1 *subscriber);
    bool deleteGroupSubscriber(CGroupSubscriberV1 *subscriber);

    CGroupManagerState getGMState() const { return itsState.load(); }
    void setGMState(CGroupManagerState state) { itsState.store(state); }

    static int getTotalProviders() { return itsTotalProviders; }
    static CGroupProviderV1 *getGroupProvider(int slot) { return itsGroupProviders[slot]; }
    static int getTotalSubscribers() { return itsTotalSubscribers; }
    static CGroupSubscriberV1 *getGroupSubscriber(int slot) { return itsGroupSubscribers[slot]; }

    static zo_gs_callback_rc_t stubResponsivenessCallback(
        const zo_gs_responsiveness_notification_t *notification);
    static void stubQueryCallback(const zo_gs_query_notification_t *notification);
    static void stubDelayedErrorCallback(const zo_gs_delayed_error_notification_t *notification);
    static void stubNPhaseCallback(const zo_gs_n_phase_notification_t *notification);
    static void stubProtocolApprovedCallback(const zo_gs_approved_notification_t *notification);
    static void stubProtocolRejectedCallback(const zo_gs_rejected_notification_t *notification);
    static void stubAnnouncementCallback(const zo_gs_announcement_notification_t *notification);
    static void stubMergeCallback(const zo_gs_merge_notification_t *notification);

    virtual zo_gs_callback_rc_t responsivenessCallback(
        const zo_gs_responsiveness_notification_t *notification);
    virtual void queryCallback(const zo_gs_query_notification_t *notification);
    virtual void delayedErrorCallback(const zo_gs_delayed_error_notification_t *notification);
    virtual void announcementCallback(const zo_gs_announcement_notification_t *notification);

  protected:
    void *run(void *runData) override;
    // The pause between failed registrations (one second); tests replace it.
    static void (*itsRetrySleeper)(unsigned int seconds);

  private:
    static CGroupProviderV1 *findProvider(zo_gs_token_t token);

    unsigned int itsGiveUpInterval;
    CTraceComponentV1 *pItsTrace;
    zo_gs_socket_ctrl_t itsSocketControl;
    zo_gs_responsiveness_t itsResponsiveness;
    char *pItsDeactivateScriptPath;

    static CGroupManagerV1 *theGroupManager;
    // Written by the thread and read by others.
    static std::atomic<CGroupManagerState> itsState;
    static zo_gs_descriptor_t itsGSDescriptor;
    static CGroupProviderV1 *itsGroupProviders[kMaxProviders];
    static int itsTotalProviders;
    static CGroupSubscriberV1 *itsGroupSubscribers[kMaxSubscribers];
    static int itsTotalSubscribers;
};

class PV_EXPORT CGroupProviderV1 {
  public:
    CGroupProviderV1();
    // Virtual: the manager deletes the daemon's derived providers through
    // this type.
    virtual ~CGroupProviderV1();
    CGroupProviderV1(const CGroupProviderV1 &) = delete;
    CGroupProviderV1 &operator=(const CGroupProviderV1 &) = delete;

    // Copies the attributes; the group name (at most 31 characters; a
    // longer one throws CExceptionV1 ("init", ZO_GS_NAME_TOO_LONG)) into an
    // owned copy and into the local name. The source group name pointer is
    // kept as given.
    void init(int instance, const zo_gs_group_attributes_t *attributes);
    // zo_gs_join; a refusal throws CExceptionV1 ("zo_gs_join", the result).
    void joinGroup();
    // zo_gs_leave; a refusal throws CExceptionV1 ("zo_gs_leave", the result).
    void leaveGroup(zo_gs_num_phases_t phases, unsigned short timeLimit, unsigned int leaveCode);

    zo_gs_token_t getToken() const { return itsToken; }
    const zo_gs_group_attributes_t *getGroupAttributes() const { return &itsGroupAttributes; }

    virtual void nPhaseCallback(const zo_gs_n_phase_notification_t *notification);
    virtual void protocolApprovedCallback(const zo_gs_approved_notification_t *notification);
    virtual void protocolRejectedCallback(const zo_gs_rejected_notification_t *notification);
    virtual void announcementCallback(const zo_gs_announcement_notification_t *notification);
    virtual void mergeCallback(const zo_gs_merge_notification_t *notification);
    virtual void delayedErrorCallback(const zo_gs_delayed_error_notification_t *notification);

  protected:
    zo_gs_token_t itsToken;
    zo_gs_group_attributes_t itsGroupAttributes;
    CTraceComponentV1 *pItsTrace;
    char itsLocalName[32];
    int itsInstance;
};

class PV_EXPORT CGroupSubscriberV1 {
  public:
    CGroupSubscriberV1() {}
    ~CGroupSubscriberV1() {}
};

#endif
