// The bounded sensor command run and the user name checks.
#include "sensor_run.h"

#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>
#include <vector>

namespace {

class SteadyTimer : public SensorTimerV1 {
  public:
    bool expired(std::unique_lock<std::mutex> &lock, std::condition_variable &cond,
                 const bool &done, unsigned seconds) override {
        return !cond.wait_for(lock, std::chrono::seconds(seconds), [&done] { return done; });
    }
};

void keep(std::string &buffer, size_t &total, const char *text, int length) {
    if (length <= 0) return;
    total += static_cast<size_t>(length);
    size_t room = kSensorOutputCap - std::min(kSensorOutputCap, buffer.size());
    buffer.append(text, std::min(room, static_cast<size_t>(length)));
}

constexpr size_t kFallbackLookupSize = 16384;
constexpr size_t kMaxLookupSize = size_t{1} << 20;

}  // namespace

SensorTimerV1::~SensorTimerV1() = default;

SensorTimerV1 &SensorSystemTimerV1() {
    static SteadyTimer timer;
    return timer;
}

unsigned SensorRunLimitV1(std::uint32_t refreshInterval) {
    return std::max<unsigned>(refreshInterval, kSensorMinLimit);
}

bool SensorRunFailedV1(const SensorRunV1 &run, std::uint32_t errorExitValue) {
    if (run.timedOut || run.withdrawn) return true;
    if (errorExitValue == 1) return run.exitCode != 0;
    if (errorExitValue == 2) return run.exitCode == 0;
    return false;
}

SensorCommandV1::SensorCommandV1(SensorTimerV1 *timer)
    : CCommandV1(256), itsTimer(timer != nullptr ? *timer : SensorSystemTimerV1()) {}

SensorCommandV1::~SensorCommandV1() = default;

void SensorCommandV1::outputCapture(char *out, int outLen, char *err, int errLen) {
    keep(itsOutput, itsOutputBytes, out, outLen);
    keep(itsError, itsErrorBytes, err, errLen);
}

void SensorCommandV1::watch(unsigned limitSeconds) {
    std::unique_lock<std::mutex> lock(itsMutex);
    bool late = itsTimer.expired(lock, itsCond, itsWake, limitSeconds);
    if (itsDone) return;
    if (late && !itsRunWithdrawn) {
        itsTimedOut = true;
        lock.unlock();
        signalCommandGroup(SIGTERM);
        lock.lock();
        itsTimer.expired(lock, itsCond, itsWake, kSensorKillGrace);
        if (itsDone) return;
    }
    // Repeated: a command that had not been started at the first signal
    // is ended once it is. Nobody wants the output of a withdrawn run, so
    // its capture ends too, even if something outside the group holds the
    // pipes.
    do {
        bool withdrawn = itsRunWithdrawn;
        lock.unlock();
        signalCommandGroup(SIGKILL);
        if (withdrawn) abortCapture();
        lock.lock();
    } while (itsTimer.expired(lock, itsCond, itsDone, kSensorKillRepeat));
}

void SensorCommandV1::withdrawRefreshes() {
    {
        std::lock_guard<std::mutex> lock(itsMutex);
        itsWithdrawn = true;
        if (!itsRefresh || itsDone) return;
        itsRunWithdrawn = itsWake = true;
    }
    itsCond.notify_all();
}

void SensorCommandV1::resumeRefreshes() {
    std::lock_guard<std::mutex> lock(itsMutex);
    itsWithdrawn = false;
}

void SensorCommandV1::runBounded(const char *command, const char *user, unsigned limitSeconds,
                                 SensorRunV1 *run, bool refresh) {
    itsOutput.clear();
    itsError.clear();
    itsOutputBytes = itsErrorBytes = 0;
    {
        std::lock_guard<std::mutex> lock(itsMutex);
        if (refresh && itsWithdrawn) {
            *run = SensorRunV1();
            run->withdrawn = true;
            return;
        }
        itsDone = false;
        itsTimedOut = false;
        itsRefresh = refresh;
        itsRunWithdrawn = itsWake = false;
    }
    std::thread watchdog(&SensorCommandV1::watch, this, limitSeconds);
    struct Join {
        SensorCommandV1 *self;
        std::thread &thread;
        ~Join() {
            {
                std::lock_guard<std::mutex> lock(self->itsMutex);
                self->itsDone = self->itsWake = true;
            }
            self->itsCond.notify_all();
            thread.join();
            std::lock_guard<std::mutex> lock(self->itsMutex);
            self->itsRefresh = false;
        }
    } join{this, watchdog};
    int code = 0;
    runUserCommandWait(command, nullptr, user, &code, CaptureStdout | CaptureStderr);
    run->exitCode = code;
    run->output.swap(itsOutput);
    run->outputBytes = itsOutputBytes;
    run->errorBytes = itsErrorBytes;
    itsOutput.clear();
    itsError.clear();
    std::lock_guard<std::mutex> lock(itsMutex);
    run->timedOut = itsTimedOut;
    run->withdrawn = itsRunWithdrawn;
}

std::string SensorCommandV1::takeOutput() {
    std::string out;
    out.swap(itsOutput);
    itsError.clear();
    return out;
}

SensorRefreshV1 SensorRunAndReadV1(SensorCommandV1 &command, SensorValuesV1 &values,
                                   const char *commandLine, const char *userName,
                                   std::uint32_t refreshInterval, std::uint32_t errorExitValue,
                                   bool forResponse) {
    SensorRefreshV1 result;
    SensorRunV1 run;
    try {
        command.runBounded(commandLine, SensorRunUserV1(userName),
                           SensorRunLimitV1(refreshInterval), &run, !forResponse);
    } catch (CGetpwnamErrorV1 &e) {
        // The sensor's user cannot be resolved (none given and no "guest",
        // or removed since the define): no run can ever work, so this shows
        // as the runner's exit status for an identity it cannot take, for
        // monitored refreshes too, instead of a last good exit value.
        command.takeOutput();
        result.failure = std::string("the user ") + SensorRunUserV1(userName) +
                         " cannot be resolved: " + e.what();
        result.publish = true;
        result.exitCode = CCommandV1::kExitNoIdentity;
        values.update(nullptr, 0, static_cast<std::uint32_t>(result.exitCode), &result.changed);
        return result;
    } catch (std::exception &e) {
        std::string partial = command.takeOutput();
        if (!forResponse) return result;
        result.failure = e.what();
        result.publish = true;
        result.exitCode = static_cast<int>(values.exitValue);
        values.update(partial.empty() ? nullptr : partial.c_str(), partial.size(), values.exitValue,
                      &result.changed);
        return result;
    }
    result.exitCode = run.exitCode;
    if (SensorRunFailedV1(run, errorExitValue)) {
        if (!forResponse) return result;
        result.failure = run.timedOut    ? "run cut off at its time limit"
                         : run.withdrawn ? "run withdrawn"
                                         : "exit code counts as failure";
    }
    result.publish = true;
    values.update(run.output.empty() ? nullptr : run.output.c_str(), run.output.size(),
                  static_cast<std::uint32_t>(run.exitCode), &result.changed);
    return result;
}

const char *SensorRunUserV1(const char *userName) {
    return SensorIsBlankV1(userName) ? "guest" : userName;
}

int SensorIsBlankV1(const char *text) {
    if (text == nullptr) return 1;
    for (; *text != '\0'; ++text)
        if (std::isprint(static_cast<unsigned char>(*text))) return 0;
    return 1;
}

int SensorContainsCtrlCharsV1(const char *text) {
    if (text == nullptr) return 0;
    for (; *text != '\0'; ++text)
        if (std::iscntrl(static_cast<unsigned char>(*text))) return 1;
    return 0;
}

int SensorValidateUserNameV1(const char *name) {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    size_t size = suggested > 0 ? static_cast<size_t>(suggested) : kFallbackLookupSize;
    for (;;) {
        std::vector<char> buffer(size);
        struct passwd entry;
        struct passwd *found = nullptr;
        int rc;
        do {
            rc = ::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found);
        } while (rc == EINTR);
        if (rc == ERANGE && size < kMaxLookupSize) {
            size *= 2;
            continue;
        }
        if (rc != 0) return rc;
        return found != nullptr ? 0 : ENOENT;
    }
}
