#include "child_spawn.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::mutex g_sigchld_mu;
bool g_sigchld_installed = false;

extern "C" void sigchld_nop(int) {}

// A handler of our own, so that a SIGCHLD left ignored by whoever started us (which makes the
// system reap children unasked) cannot take the child's status from the wait.
void sigchld_install() {
    std::lock_guard lk(g_sigchld_mu);
    if (g_sigchld_installed) return;
    struct sigaction sa = {};
    sa.sa_handler = sigchld_nop;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = 0;
    if (sigaction(SIGCHLD, &sa, nullptr) == 0) g_sigchld_installed = true;
}

struct spawn_files {
    posix_spawn_file_actions_t fa;
    spawn_files() { posix_spawn_file_actions_init(&fa); }
    ~spawn_files() { posix_spawn_file_actions_destroy(&fa); }
    spawn_files(const spawn_files &) = delete;
    spawn_files &operator=(const spawn_files &) = delete;
};

struct spawn_attr {
    posix_spawnattr_t at;
    spawn_attr() { posix_spawnattr_init(&at); }
    ~spawn_attr() { posix_spawnattr_destroy(&at); }
    spawn_attr(const spawn_attr &) = delete;
    spawn_attr &operator=(const spawn_attr &) = delete;
};

int prepare_files(spawn_files &f, const char *out_file, const char *err_file) {
    const int out_flags = O_WRONLY | O_CREAT;  // not truncated: as the outputs always were
    int r = posix_spawn_file_actions_addopen(&f.fa, 0, "/dev/null", O_RDONLY, 0);
    if (r == 0)
        r = posix_spawn_file_actions_addopen(&f.fa, 1, out_file ? out_file : "/dev/null", out_flags,
                                             0644);
    if (r == 0)
        r = posix_spawn_file_actions_addopen(&f.fa, 2, err_file ? err_file : "/dev/null", out_flags,
                                             0644);
    return -r;
}

// The caller may block signals (the converter blocks the stop signals): the child starts with
// none blocked, default dispositions, and in a process group of its own.
int prepare_attr(spawn_attr &a) {
    sigset_t none, dfl;
    sigemptyset(&none);
    sigemptyset(&dfl);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGPIPE, SIGCHLD}) sigaddset(&dfl, s);
    int r = posix_spawnattr_setsigmask(&a.at, &none);
    if (r == 0) r = posix_spawnattr_setsigdefault(&a.at, &dfl);
    if (r == 0) r = posix_spawnattr_setpgroup(&a.at, 0);
    if (r == 0)
        r = posix_spawnattr_setflags(
            &a.at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    return -r;
}

// Waits until pid has ended without reaping it, so that the pid stays ours meanwhile.
int wait_ended(pid_t pid) {
    for (;;) {
        siginfo_t info = {};
        if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) == 0) return 0;
        if (errno != EINTR) return -errno;
    }
}

int reap(pid_t pid, int *status) {
    for (;;) {
        if (waitpid(pid, status, 0) == pid) return 0;
        if (errno != EINTR) return -errno;
    }
}

// Starts the child; with a slot it is started and published in one step, so that child_cancel
// either sees the pid or stops the start.
int launch(const char *exe, child_slot *slot, spawn_files &files, spawn_attr &attr,
           char *const argv[], char *const envp[], pid_t *pid) {
    static char *const kNoEnv[] = {nullptr};
    int r = 0;
    if (slot) {
        std::lock_guard lk(slot->mu);
        if (slot->cancelled) return -ECANCELED;
        r = posix_spawnp(pid, exe ? exe : "", &files.fa, &attr.at, argv, envp ? envp : kNoEnv);
        if (r == 0) slot->pid = *pid;
    } else {
        r = posix_spawnp(pid, exe ? exe : "", &files.fa, &attr.at, argv, envp ? envp : kNoEnv);
    }
    return -r;
}

// After the child ended (w: 0, or minus errno of the wait): clears the slot while the pid is
// still ours, reaps it and maps its status.
int conclude(child_slot *slot, pid_t pid, int w) {
    if (slot) {
        std::lock_guard lk(slot->mu);
        slot->pid = 0;
    }
    int status = 0;
    if (w == 0) w = reap(pid, &status);
    if (w < 0) return CHILD_WAIT_FAILED + w;
    if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? 0 : CHILD_EXIT_FAILED;
    return CHILD_SIGNALED;
}

struct fd_holder {
    int fd = -1;
    fd_holder() = default;
    fd_holder(const fd_holder &) = delete;
    fd_holder &operator=(const fd_holder &) = delete;
    ~fd_holder() { reset(); }
    void reset(int v = -1) {
        if (fd >= 0) close(fd);
        fd = v;
    }
};

// Appends to the tail kept of a stream; the buffer grows to twice the tail before it is cut, so
// that a child writing small pieces does not make every append a move.
void keep_tail(std::string &buf, long long &total, const char *p, size_t n, size_t keep) {
    total += (long long)n;
    if (n >= keep) {
        buf.assign(p + n - keep, keep);
        return;
    }
    buf.append(p, n);
    if (buf.size() > 2 * keep) buf.erase(0, buf.size() - keep);
}

// The kept tail, beginning at a line start when earlier bytes were cut.
void finish_tail(std::string &buf, long long total, size_t keep) {
    if (buf.size() > keep) buf.erase(0, buf.size() - keep);
    if (total <= (long long)buf.size()) return;
    size_t nl = buf.find('\n');
    if (nl != std::string::npos && nl + 1 < buf.size()) buf.erase(0, nl + 1);
}

// Reads what the pipe holds now; false once it reached its end or failed. A bounded number of
// reads: a writer that never pauses cannot hold the caller here.
bool drain(fd_holder &fd, std::string &buf, long long &total, size_t keep) {
    char chunk[65536];
    for (int i = 0; i < 64; i++) {
        ssize_t n = read(fd.fd, chunk, sizeof chunk);
        if (n > 0) {
            keep_tail(buf, total, chunk, size_t(n), keep);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        fd.reset();
        return false;
    }
    return true;
}

int pipe_pair(fd_holder &r, fd_holder &w) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -errno;
    r.reset(p[0]);
    w.reset(p[1]);
    if (fcntl(r.fd, F_SETFL, O_NONBLOCK) != 0) return -errno;
    return 0;
}

// 0 when the child has ended (left unreaped), 1 while it runs, minus errno when it cannot be
// asked.
int ended(pid_t pid) {
    siginfo_t info = {};
    if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno == EINTR ? 1 : -errno;
    return info.si_pid == pid ? 0 : 1;
}

}  // namespace

int child_spawn_wait(const char *exe, child_slot *slot, char *const argv[], char *const envp[],
                     const char *out_file, const char *err_file) {
    sigchld_install();
    spawn_files files;
    spawn_attr attr;
    int r = prepare_files(files, out_file, err_file);
    if (r == 0) r = prepare_attr(attr);
    if (r != 0) return r;
    pid_t pid = 0;
    r = launch(exe, slot, files, attr, argv, envp, &pid);
    if (r != 0) return r;
    // Without a slot nobody else may kill it: it can be reaped at once.
    return conclude(slot, pid, slot ? wait_ended(pid) : 0);
}

int child_spawn_watch(const char *exe, child_slot *slot, char *const argv[], char *const envp[],
                      child_capture *cap, int tick_ms, const std::function<bool()> &tick) {
    using clock = std::chrono::steady_clock;
    sigchld_install();
    child_capture none;
    if (!cap) cap = &none;
    cap->out.clear();
    cap->err.clear();
    cap->out_total = cap->err_total = 0;
    fd_holder out_r, out_w, err_r, err_w;
    int r = pipe_pair(out_r, out_w);
    if (r == 0) r = pipe_pair(err_r, err_w);
    spawn_files files;
    spawn_attr attr;
    if (r == 0) r = -posix_spawn_file_actions_addopen(&files.fa, 0, "/dev/null", O_RDONLY, 0);
    if (r == 0) r = -posix_spawn_file_actions_adddup2(&files.fa, out_w.fd, 1);
    if (r == 0) r = -posix_spawn_file_actions_adddup2(&files.fa, err_w.fd, 2);
    if (r == 0) r = prepare_attr(attr);
    pid_t pid = 0;
    if (r == 0) r = launch(exe, slot, files, attr, argv, envp, &pid);
    if (r != 0) return r;
    // Only the child writes now: the reads see the end once it and what it started are gone.
    out_w.reset();
    err_w.reset();
    // Without a pid descriptor (an old kernel) the end is asked for every 50 ms.
    fd_holder pfd;
    pfd.reset(int(syscall(SYS_pidfd_open, pid, 0)));

    const auto period = std::chrono::milliseconds(tick_ms > 0 ? tick_ms : 1000);
    auto next = clock::now() + period;
    bool killed = false;
    int w = 1;  // 1 while the child runs
    while (w == 1) {
        pollfd fds[3];
        nfds_t n = 0;
        for (int fd : {out_r.fd, err_r.fd, pfd.fd})
            if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - clock::now());
        int timeout = int(std::max<long long>(0, left.count()));
        if (pfd.fd < 0 && timeout > 50) timeout = 50;
        if (poll(fds, n, timeout) < 0 && errno != EINTR) usleep(50 * 1000);
        if (out_r.fd >= 0) drain(out_r, cap->out, cap->out_total, cap->keep);
        if (err_r.fd >= 0) drain(err_r, cap->err, cap->err_total, cap->keep);
        w = ended(pid);
        if (w != 1 || clock::now() < next) continue;
        next = clock::now() + period;
        if (!killed && tick && tick()) {
            // Ours until reaped: the pid cannot name another process yet.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            killed = true;
        }
    }
    // What it wrote just before it ended may still wait in the pipes.
    if (out_r.fd >= 0) drain(out_r, cap->out, cap->out_total, cap->keep);
    if (err_r.fd >= 0) drain(err_r, cap->err, cap->err_total, cap->keep);
    finish_tail(cap->out, cap->out_total, cap->keep);
    finish_tail(cap->err, cap->err_total, cap->keep);
    return conclude(slot, pid, w);
}

void child_cancel(child_slot *slot) {
    if (!slot) return;
    std::lock_guard lk(slot->mu);
    slot->cancelled = true;
    if (slot->pid <= 0) return;
    // The group takes along what the child started; a child that left it still goes.
    kill(-slot->pid, SIGKILL);
    kill(slot->pid, SIGKILL);
}
