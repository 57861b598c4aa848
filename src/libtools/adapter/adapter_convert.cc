// The converter thread of MivraBoxLibAdapter: runs ffmpeg on one queued item at a time and puts
// a good result in the media's place.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <string>

#include "adapter.h"
#include "lib_local.h"
#include "log.h"
#include "text.h"

namespace {

const char *const kConv = "converter";

// What tells a file from its replacement or a file put in its place.
struct file_id {
    bool ok = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtim = {};
};

file_id identify(const std::string &path) {
    file_id id;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return id;
    id.ok = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtim = st.st_mtim;
    return id;
}

bool same_file(const file_id &x, const file_id &y) {
    return x.ok && y.ok && x.dev == y.dev && x.ino == y.ino && x.size == y.size &&
           x.mtim.tv_sec == y.mtim.tv_sec && x.mtim.tv_nsec == y.mtim.tv_nsec;
}

std::vector<std::string> cmdline(const adapter_instance *a, const std::string &local) {
    std::vector<std::string> v = {a->ffmpeg_path.str(), "-i", local};
    for (const text4k &arg : a->ffmpeg_args) v.push_back(arg.str());
    v.push_back("-y");
    v.push_back(local + ".tmp");
    return v;
}

// Puts the result in the media's place, unless the media went or changed while ffmpeg read it:
// the result would then bring back a deleted file or undo a newer one. True when it took it.
bool replace(const std::string &local, const std::string &tmp, const file_id &before) {
    if (!same_file(before, identify(local))) {
        log_msg(LOG_ERROR, "%s: [%s] changed or removed during conversion, [%s] dropped", kConv,
                text_printable(local).c_str(), text_printable(tmp).c_str());
        unlink(tmp.c_str());
        return false;
    }
    // One rename: the media is never missing, readers see the old or the new file.
    if (rename(tmp.c_str(), local.c_str()) != 0) {
        int e = errno;
        log_msg(LOG_ERROR, "%s: rename(%s, %s) failed, r=%d (%s)", kConv,
                text_printable(tmp).c_str(), text_printable(local).c_str(), -e, strerror(e));
        unlink(tmp.c_str());
        return false;
    }
    log_msg(LOG_INFO, "%s: [%s] replaced", kConv, text_printable(local).c_str());
    return true;
}

// Files the converter produced, by local name. The library reports a produced file as changed,
// often with the old file's metadata still: converting it again would never end. Bounded: the
// oldest entries go first.
struct produced_files {
    static constexpr size_t kMax = 4096;
    struct entry {
        file_id id;
        bool logged = false;
    };
    std::map<std::string, entry> by_name;
    std::deque<std::string> order;

    void add(const std::string &local) {
        if (by_name.insert_or_assign(local, entry{identify(local), false}).second)
            order.push_back(local);
        while (order.size() > kMax) {
            by_name.erase(order.front());
            order.pop_front();
        }
    }
    // True when local is still the file the converter made; logs that once.
    bool ours(const std::string &local) {
        auto it = by_name.find(local);
        if (it == by_name.end()) return false;
        if (!same_file(it->second.id, identify(local))) {
            it->second.id = file_id{};  // replaced since: a new media, converted as any other
            return false;
        }
        if (!it->second.logged)
            log_msg(LOG_ERROR,
                    "%s: [%s] is the converter's own result and still differs, not "
                    "converted again",
                    kConv, text_printable(local).c_str());
        it->second.logged = true;
        return true;
    }
};

// Why a local name from the library cannot be given to ffmpeg, or null. A name beginning with
// '-' would be read as an option.
const char *local_refused(std::string_view name) {
    if (name.empty()) return "empty";
    if (name.front() == '-') return "begins with '-'";
    if (adapter_own_file(name)) return "names an output of the converter";
    return nullptr;
}

// Writes ffmpeg's words beside a media whose conversion failed, replacing older ones.
void keep_words(const std::string &path, const std::string &words, long long total) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    for (size_t done = 0; ok && done < words.size();) {
        ssize_t n = write(fd, words.data() + done, words.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += size_t(n);
    }
    int e = ok ? 0 : errno;
    if (fd >= 0 && close(fd) != 0 && ok) e = errno, ok = false;
    if (!ok)
        log_msg(LOG_ERROR, "%s: cannot write [%s], r=%d (%s)", kConv, text_printable(path).c_str(),
                -e, strerror(e));
    else if (total > (long long)words.size())
        log_msg(LOG_INFO, "%s: [%s] keeps the last %zu of %lld bytes", kConv,
                text_printable(path).c_str(), words.size(), total);
}

enum conv_outcome { CONV_SKIPPED, CONV_DONE, CONV_FAILED };

// Why a run that ended with 0 left no result to use, or null.
const char *result_refused(const std::string &tmp) {
    struct stat st;
    if (stat(tmp.c_str(), &st) != 0) return "no output";
    if (!S_ISREG(st.st_mode)) return "an output that is no regular file";
    if (st.st_size == 0) return "an empty output";
    return nullptr;
}

conv_outcome convert(adapter_instance *a, produced_files &made, const mivra_lib_item &item) {
    text4k value;
    int r = mivra_lib_basename_item(a->lib_url.c_str(), item.path.c_str(), nullptr, &value, nullptr,
                                    nullptr);
    if (r != 0) {
        log_msg(LOG_ERROR, "%s: mivra_lib_basename_item(%s) failed, r=%d", kConv,
                text_printable(item.path.view()).c_str(), r);
        return CONV_SKIPPED;
    }
    // Nothing outside the configured folders is read, converted or replaced, whatever the
    // library answers.
    std::string local;
    const char *why = local_refused(value.view());
    if (!why) why = lib_local_refused(value.str(), a->start_dir, adapter_local_folders(a), &local);
    if (why) {
        log_msg(LOG_ERROR, "%s: local name [%s] of [%s] refused: %s", kConv,
                text_printable(value.view()).c_str(), text_printable(item.path.view()).c_str(),
                why);
        return CONV_SKIPPED;
    }
    const std::string tmp = local + ".tmp";
    if (made.ours(local)) return CONV_SKIPPED;
    std::vector<std::string> args = cmdline(a, local);
    std::vector<char *> argv;
    for (std::string &s : args) argv.push_back(s.data());
    argv.push_back(nullptr);

    file_id before = identify(local);
    log_msg(LOG_INFO, "%s: executing [%s]->[%s]", kConv, text_printable(local).c_str(),
            text_printable(tmp).c_str());
    // A hung ffmpeg would hold every other item: one whose output stops growing is ended.
    using clock = std::chrono::steady_clock;
    off_t grown = -1;
    auto last_growth = clock::now();
    bool stalled = false;
    auto watch = [&] {
        file_id now = identify(tmp);
        off_t size = now.ok ? now.size : 0;
        if (size > grown) {
            grown = size;
            last_growth = clock::now();
            return false;
        }
        stalled = clock::now() - last_growth >= std::chrono::seconds(a->stall_timeout);
        return stalled;
    };
    child_capture words;
    words.keep = ADAPTER_WORDS_MAX;
    r = child_spawn_watch(a->ffmpeg_path.c_str(), &a->child, argv.data(), nullptr, &words, 1000,
                          watch);
    log_msg(LOG_INFO, "%s: done, r=%d", kConv, r);
    const std::string out = local + ".std", err = local + ".err";
    const char *refused = nullptr;
    if (r == 0) {
        refused = result_refused(tmp);
    } else if (stalled) {
        log_msg(LOG_ERROR, "%s: [%s] did not grow for %d s, ffmpeg ended", kConv,
                text_printable(tmp).c_str(), a->stall_timeout);
    }
    if (r == 0 && !refused) {
        // ffmpeg's words matter only when it failed: a library of converted media would
        // otherwise fill with them.
        unlink(out.c_str());
        unlink(err.c_str());
        if (replace(local, tmp, before)) made.add(local);
        return CONV_DONE;
    }
    // A partial or empty result is of no use and never takes the media's place; ffmpeg's own
    // words, its last ones, stay in .std and .err.
    if (refused)
        log_msg(LOG_ERROR, "%s: ffmpeg exited 0 with %s, [%s] kept", kConv, refused,
                text_printable(local).c_str());
    unlink(tmp.c_str());
    keep_words(out, words.out, words.out_total);
    keep_words(err, words.err, words.err_total);
    return CONV_FAILED;
}

void converter_loop(adapter_instance *a) {
    produced_files made;
    std::unique_lock lk(a->queue_mu);
    while (!adapter_stopping(a)) {
        a->queue_cv.wait(lk, [a] { return !a->queue.empty() || adapter_stopping(a); });
        if (adapter_stopping(a)) break;
        mivra_lib_item item = std::move(a->queue.back());
        a->queue.pop_back();
        // Queued again while it was being converted: it may have failed meanwhile.
        if (a->failed.check(item, adapter_failures::clock::now(), kConv) != ADAPTER_RETRY_GO)
            continue;
        a->converting = item.path;
        lk.unlock();
        log_msg(LOG_INFO, "%s: item->full=[%s]", kConv, text_printable(item.path.view()).c_str());
        conv_outcome done = convert(a, made, item);
        lk.lock();
        a->converting.clear();
        if (done == CONV_DONE) {
            a->failed.forget(item.path.str());
        } else if (done == CONV_FAILED && !adapter_stopping(a)) {
            int backoff = a->failed.failed(item, adapter_failures::clock::now());
            log_msg(LOG_ERROR,
                    "%s: [%s] failed, not converted again until the library reports it changed, "
                    "nor within %d s",
                    kConv, text_printable(item.path.view()).c_str(), backoff);
        }
    }
}

}  // namespace

void adapter_converter_main(adapter_instance *a) {
    // Stop signals go to the other threads: the wait for ffmpeg is never what they interrupt.
    sigset_t stops;
    sigemptyset(&stops);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGALRM}) sigaddset(&stops, s);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    try {
        converter_loop(a);
    } catch (...) {
        log_msg(LOG_ERROR, "%s: failed, stopped", kConv);
    }
}
