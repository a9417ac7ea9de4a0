// One bounded run of a sensor command, and the checks of the user it runs
// as.
//
// A run has a time limit of max(RefreshInterval, 60) seconds: then the
// command's whole process group gets SIGTERM, after a grace time SIGKILL
// (repeated until the run is over), and the run counts as failed. Without
// the limit a command that never ends would hold the sensor, and with it
// the daemon's only dispatch thread. Standard output is kept up to 1 MiB
// and standard error up to 1 MiB (discarded after the run); the rest is
// read and dropped so that the command never blocks on a full pipe.
//
// A refresh that nobody waits for any more is not left to its limit: once
// the last monitored command attribute is withdrawn (withdrawRefreshes), a
// refresh that runs is killed at once and none starts until a command
// attribute is monitored again (resumeRefreshes). Otherwise the stop of
// monitoring, on the daemon's only dispatch thread, waited for that run,
// and every other sensor's request behind it.
//
// The limit's waits go through a SensorTimerV1, which tests replace.
// Lock order: the run's own mutex only; the runner's mutex is taken inside
// signalCommandGroup and abortCapture with the run's mutex released.
#ifndef PV_SENSOR_RUN_H
#define PV_SENSOR_RUN_H

#include <pv/dev.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "sensor_output.h"

constexpr size_t kSensorOutputCap = size_t{1} << 20;
constexpr unsigned kSensorMinLimit = 60;   // seconds
constexpr unsigned kSensorKillGrace = 5;   // seconds from SIGTERM to SIGKILL
constexpr unsigned kSensorKillRepeat = 1;  // seconds between later SIGKILLs

// The limit of a run of a sensor with this refresh interval.
unsigned SensorRunLimitV1(std::uint32_t refreshInterval);

class SensorTimerV1 {
  public:
    virtual ~SensorTimerV1();
    // Waits on cond, with lock held, until done is set or seconds have
    // passed; true when the time passed first. done is set when the run
    // ends and when it is withdrawn.
    virtual bool expired(std::unique_lock<std::mutex> &lock, std::condition_variable &cond,
                         const bool &done, unsigned seconds) = 0;
};
// The steady clock.
SensorTimerV1 &SensorSystemTimerV1();

struct SensorRunV1 {
    int exitCode = 0;
    bool timedOut = false;
    bool withdrawn = false;  // a refresh ended or never started by withdrawRefreshes
    std::string output;      // standard output, at most kSensorOutputCap bytes
    size_t outputBytes = 0;  // all the command wrote on standard output
    size_t errorBytes = 0;   // and on standard error
};

// Whether a run counts as failed under ErrorExitValue 0 (no code fails), 1
// (a non-zero code fails; a run ended by a signal has 128 + the signal) or
// 2 (the code 0 fails); a run cut off at its limit or withdrawn always
// fails.
bool SensorRunFailedV1(const SensorRunV1 &run, std::uint32_t errorExitValue);

class SensorCommandV1 : public CCommandV1 {
  public:
    // The timer outlives the object; null takes the steady clock.
    explicit SensorCommandV1(SensorTimerV1 *timer = nullptr);
    ~SensorCommandV1() override;

    // Runs command as user through the user's shell and waits for it, at
    // most limitSeconds. Throws what runUserCommandWait throws (user not
    // found, fork or pipe failure, a run already in progress). A refresh
    // (not a request's run) is not started while refreshes are withdrawn,
    // and is killed when they are withdrawn while it runs.
    void runBounded(const char *command, const char *user, unsigned limitSeconds, SensorRunV1 *run,
                    bool refresh = false);
    // From any thread but the run's.
    void withdrawRefreshes();
    void resumeRefreshes();

    void outputCapture(char *out, int outLen, char *err, int errLen) override;
    // What a run that threw had captured of standard output.
    std::string takeOutput();

  private:
    void watch(unsigned limitSeconds);

    SensorTimerV1 &itsTimer;
    std::mutex itsMutex;
    std::condition_variable itsCond;
    bool itsDone = false;
    bool itsTimedOut = false;
    bool itsRefresh = false;       // the current run is a refresh
    bool itsWithdrawn = false;     // refreshes are withdrawn
    bool itsRunWithdrawn = false;  // the current run was withdrawn
    bool itsWake = false;          // itsDone or itsRunWithdrawn: what the timer waits for
    // Written only by the thread that runs the command.
    std::string itsOutput, itsError;
    size_t itsOutputBytes = 0, itsErrorBytes = 0;
};

// What one run for a report gives: whether the command ran and its values
// may be published, the attributes whose values changed, and for a
// request's report the text of a failure (empty when none).
struct SensorRefreshV1 {
    bool publish = false;
    std::uint16_t changed = 0;
    int exitCode = 0;
    std::string failure;
};

// Runs the sensor's command once (bounded, as userName or "guest") and
// reads its output into values. A monitored refresh (forResponse false)
// publishes nothing of a run that could not start, failed under
// errorExitValue or was cut off at its limit: the values stay as they
// were. A request's report reads the values all the same and says why the
// run failed; a run that could not start leaves the exit value alone,
// except for a user that cannot be resolved: then ExitValue becomes
// CCommandV1::kExitNoIdentity, published by refreshes and requests alike.
SensorRefreshV1 SensorRunAndReadV1(SensorCommandV1 &command, SensorValuesV1 &values,
                                   const char *commandLine, const char *userName,
                                   std::uint32_t refreshInterval, std::uint32_t errorExitValue,
                                   bool forResponse);

// The user a sensor with this user name runs as: "guest" when it has none
// or only a blank one.
const char *SensorRunUserV1(const char *userName);

// 1 when no character is printable (null included); a blank counts as
// printable. 1 when a character is a control character.
int SensorIsBlankV1(const char *text);
int SensorContainsCtrlCharsV1(const char *text);

// 0 when the password database holds the user; else the lookup's error
// number, ENOENT for a name it does not hold. Each call has its own buffer,
// grown while the lookup answers ERANGE.
int SensorValidateUserNameV1(const char *name);

#endif
