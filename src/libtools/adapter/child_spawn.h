// Child-process runner: starts a program with a fixed argument vector, environment and standard
// files, and waits for it to end.
#pragma once

#include <functional>
#include <mutex>
#include <string>

// Outcomes of child_spawn_wait besides 0 (exited with status 0) and minus errno (could not start).
constexpr int CHILD_SIGNALED = -30000;     // ended by a signal
constexpr int CHILD_EXIT_FAILED = -40000;  // exited with a non-zero status
constexpr int CHILD_WAIT_FAILED = -20000;  // minus errno: waiting for it failed

// Where a running child is published, so that another thread can end it. The pid is set and
// cleared under mu, and cleared before the child is reaped: a kill under mu never reaches a pid
// that the system may already have given to another process.
struct child_slot {
    std::mutex mu;
    int pid = 0;             // the running child, 0 when none
    bool cancelled = false;  // set by child_cancel; no child starts any more
};

// Runs exe (looked up in PATH when it has no '/') with argv and envp (an empty environment when
// null); stdin is /dev/null, stdout and stderr go to out_file and err_file (/dev/null when null),
// created 0644 when missing and not truncated. The child leads its own process group, so that
// ending it ends whatever it started. Blocks until the child ends; an interrupted wait is
// resumed. With a slot the child is published there while it runs; a cancelled slot starts
// nothing and returns -ECANCELED.
int child_spawn_wait(const char *exe, child_slot *slot, char *const argv[], char *const envp[],
                     const char *out_file, const char *err_file);

// Kills the slot's running child (its whole process group) with SIGKILL and refuses later starts.
void child_cancel(child_slot *slot);

// What child_spawn_watch keeps of the child's standard output and error: the last `keep` bytes of
// each (from a line start when earlier bytes were cut), and how many bytes it wrote in all.
struct child_capture {
    size_t keep = 64 * 1024;
    std::string out, err;
    long long out_total = 0, err_total = 0;
};

// Runs exe as child_spawn_wait does, but its standard output and error go through pipes into cap
// (memory and disk stay bounded whatever the child writes), and tick is called about every
// tick_ms while it runs: true ends the child's process group with SIGKILL (CHILD_SIGNALED).
int child_spawn_watch(const char *exe, child_slot *slot, char *const argv[], char *const envp[],
                      child_capture *cap, int tick_ms, const std::function<bool()> &tick);
