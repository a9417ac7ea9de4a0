// What the file editors take from their caller besides the file: a sleeper
// for the lock retries and a fault hook for crash tests.
#ifndef PV_VOK_EDITOR_H
#define PV_VOK_EDITOR_H

namespace vok {

// Steps the fault hook is told of (numbered like the crash harness's).
enum EditorStep { kStepOpen = 0, kStepWrite = 1, kStepSync = 2, kStepRename = 4 };

struct EditorHooks {
    // Waits between lock attempts; null is sleep(3).
    void (*sleeper)(unsigned seconds) = nullptr;
    // Called before each step on the new file; an errno value fails the step.
    int (*fault)(void *arg, int op, const char *path) = nullptr;
    void *fault_arg = nullptr;
};

}  // namespace vok

#endif
