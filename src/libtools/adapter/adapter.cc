#include "adapter.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "lib_listing.h"
#include "log.h"
#include "sig.h"
#include "text.h"

namespace {

const char *const kRun = "watch_run";

// A wanted value of 0 takes any.
int differs(int wanted, int actual) {
    return wanted != 0 && wanted != actual ? 1 : 0;
}

// Index of the first queued item with this path, -1 when none. Under queue_mu.
int queued_at(const adapter_instance *a, const text4k &path) {
    for (size_t i = 0; i < a->queue.size(); i++)
        if (a->queue[i].path == path) return int(i);
    return -1;
}

// Queues item unless its path is queued already (or, for a listing, being converted: a '+' entry
// for it says that it changed since and is queued); true when queued. Under queue_mu.
bool enqueue(adapter_instance *a, mivra_lib_item &&item, bool listed) {
    if (listed && a->converting == item.path) {
        log_msg(LOG_INFO, "%s: being converted [%s]", kRun,
                text_printable(item.path.view()).c_str());
        return false;
    }
    // One that failed waits until it changed and its back-off is over.
    if (a->failed.check(item, adapter_failures::clock::now(), kRun) != ADAPTER_RETRY_GO)
        return false;
    int at = queued_at(a, item.path);
    if (at >= 0) {
        log_msg(LOG_INFO, "%s: already enqeued [%s] at %d", kRun,
                text_printable(item.path.view()).c_str(), at);
        return false;
    }
    if (int(a->queue.size()) >= a->queue_max) {
        // Found again by the scan that follows once the converter made room.
        static log_quiet full(kRun, "more items left to the next scan, queue full");
        if (full.speak())
            log_msg(LOG_ERROR, "%s: queue full (%d items), [%s] left to the next scan", kRun,
                    a->queue_max, text_printable(item.path.view()).c_str());
        a->overflowed = true;
        return false;
    }
    log_msg(LOG_INFO, "%s: enqeued [%s]", kRun, text_printable(item.path.view()).c_str());
    a->queue.push_back(std::move(item));
    return true;
}

// Lists a folder from offset on; -1 when it got to its end (or failed), else the offset of the
// item that found the queue full, where the next scan goes on.
int scan_folder(adapter_instance *a, const text4k &folder, int offset) {
    // One item per call: the library's listing may change under a long scan.
    lib_listing listing;
    for (; !adapter_stopping(a); offset++) {
        {
            std::lock_guard lk(a->queue_mu);
            if (int(a->queue.size()) >= a->queue_max) {
                a->overflowed = true;
                return offset;
            }
        }
        std::vector<mivra_lib_item> list;
        int r = mivra_lib_list_items2(a->lib_url.c_str(), folder.c_str(), offset, 1, &list);
        if (r < 0) {
            log_msg(LOG_ERROR, "%s: mivra_lib_list_items(%s) failed, r=%d", kRun, folder.c_str(),
                    r);
            return -1;
        }
        if (list.empty()) return -1;
        if (const char *why = listing.refuse(list)) {
            log_msg(LOG_ERROR, "%s: listing of [%s] ended at offset %d: %s", kRun, folder.c_str(),
                    offset, why);
            return -1;
        }
        for (mivra_lib_item &item : list) {
            if (is_to_convert(a, item) <= 0) continue;
            std::lock_guard lk(a->queue_mu);
            enqueue(a, std::move(item), true);
        }
    }
    return -1;
}

// Every folder again: what the change list can no longer tell is found by listing. A scan that
// found the queue full goes on from there the next time and then comes round to the start, so
// that every item is reached even when the first ones keep coming back.
void scan_all(adapter_instance *a) {
    {
        std::lock_guard lk(a->queue_mu);
        a->overflowed = false;
    }
    const size_t n = a->paths.size();
    size_t first = a->scan_at.first < n ? a->scan_at.first : 0;
    int offset = a->scan_at.first < n ? a->scan_at.second : 0;
    a->scan_at = {0, 0};
    // A scan that began inside a folder ends with that folder read from its start.
    const size_t turns = n + (offset > 0 ? 1 : 0);
    for (size_t k = 0; k < turns && !adapter_stopping(a); k++) {
        size_t i = (first + k) % n;
        int stopped = scan_folder(a, a->paths[i], k == 0 ? offset : 0);
        if (stopped >= 0) {
            a->scan_at = {i, stopped};
            break;
        }
    }
    std::lock_guard lk(a->queue_mu);
    a->queue_cv.notify_all();
}

void amend_add(adapter_instance *a, const char *path) {
    std::unique_ptr<mivra_lib_item> item;
    int r = mivra_lib_meta_item(a->lib_url.c_str(), path, &item);
    if (r != 0 || !item) {
        log_msg(LOG_ERROR, "%s: mivra_lib_meta_item(%s) failed, r=%d", kRun,
                text_printable(path).c_str(), r);
        return;
    }
    if (is_to_convert(a, *item) <= 0) return;
    {
        std::lock_guard lk(a->queue_mu);
        if (!enqueue(a, std::move(*item), false)) return;
    }
    a->queue_cv.notify_all();
}

void amend_drop(adapter_instance *a, const char *path) {
    std::lock_guard lk(a->queue_mu);
    a->failed.forget(path);
    auto gone = std::remove_if(a->queue.begin(), a->queue.end(), [&](const mivra_lib_item &it) {
        if (!(it.path == path)) return false;
        log_msg(LOG_INFO, "%s: dropped from queue [%s]", kRun,
                text_printable(it.path.view()).c_str());
        return true;
    });
    a->queue.erase(gone, a->queue.end());
}

void amend_apply(adapter_instance *a, const char *entry) {
    log_msg(LOG_INFO, "%s: {%s}", kRun, text_printable(entry).c_str());
    if (entry[0] == '-')
        amend_drop(a, entry + 1);
    else if (entry[0] == '+')
        amend_add(a, entry + 1);
    else
        log_msg(LOG_ERROR, "%s: FAILED TO PARSE {%s}", kRun, text_printable(entry).c_str());
}

// The library's change list is read forward only: idx is the newest change applied.
struct amend_cursor {
    bool started = false;
    int64_t idx = 0;
    bool rescan = false;  // the scan ran without an index before it
};

void poll_changes(adapter_instance *a, amend_cursor &cur) {
    std::unique_ptr<mivra_lib_usage> u;
    int r = mivra_lib_state(a->lib_url.c_str(), ADAPTER_AMENDS, &u);
    if (r < 0 || !u) {
        // The cursor stays: the next poll still gets what this one missed.
        log_msg(LOG_ERROR, "%s: mivra_lib_state failed, r=%d", kRun, r);
        return;
    }
    const int64_t idx = u->amend_idx, held = int64_t(u->amend.size());
    bool rescan = false;
    if (!cur.started) {
        rescan = cur.rescan;
        if (rescan)
            log_msg(LOG_ERROR, "%s: change index %lld read after the scan, rescanning", kRun,
                    (long long)idx);
    } else if (idx < cur.idx) {
        // A restarted library counts anew: what changed meanwhile is in no list we can read.
        log_msg(LOG_ERROR, "%s: change index went down from %lld to %lld, rescanning", kRun,
                (long long)cur.idx, (long long)idx);
        rescan = true;
    } else if (idx - cur.idx > held) {
        log_msg(
            LOG_ERROR,
            "%s: change index jumped from %lld to %lld, past the %lld changes listed, rescanning",
            kRun, (long long)cur.idx, (long long)idx, (long long)held);
        rescan = true;
    } else {
        // Entries come newest first; apply them in the order they happened.
        for (int64_t i = idx - cur.idx - 1; i >= 0 && !adapter_stopping(a); i--)
            amend_apply(a, u->amend[size_t(i)].c_str());
    }
    cur.started = true;
    cur.rescan = false;
    cur.idx = idx;
    std::vector<std::string> retry;
    if (!rescan) {
        // Items that found the queue full are listed again once half of it has gone.
        std::lock_guard lk(a->queue_mu);
        rescan = a->overflowed && int(a->queue.size()) <= a->queue_max / 2;
        // Failed items that changed during their back-off are asked of the library again now
        // that it is over, as many as the queue has room for.
        int room = a->queue_max - int(a->queue.size());
        if (!rescan && room > 0)
            retry = a->failed.due(adapter_failures::clock::now(), size_t(room));
    }
    if (rescan) {
        scan_all(a);
        return;
    }
    for (const std::string &path : retry) {
        if (adapter_stopping(a)) break;
        log_msg(LOG_INFO, "%s: back-off of [%s] over, asking for it again", kRun,
                text_printable(path).c_str());
        amend_add(a, path.c_str());
    }
}

}  // namespace

bool adapter_own_file(std::string_view path) {
    for (std::string_view ext : {".tmp", ".std", ".err"})
        if (path.size() > ext.size() && path.ends_with(ext)) return true;
    return false;
}

int is_to_convert(const adapter_instance *a, const mivra_lib_item &item) {
    if (adapter_own_file(item.path.view()) || adapter_own_file(item.name.view())) {
        log_msg(LOG_INFO, "%s: [%s] is an output of the converter, ignored", __func__,
                text_printable(item.path.view()).c_str());
        return 0;
    }
    log_msg(LOG_INFO, "%s: [%s] %dx%d@(num=%d/den=%d)", __func__,
            text_printable(item.path.view()).c_str(), item.width, item.height,
            item.r_frame_rate_num, item.r_frame_rate_den);
    int e = 0;
    for (const text4k &folder : a->paths) {
        std::string held = folder == "/" ? item.path.str() : folder.str() + "/" + item.name.str();
        if (held != item.path.view()) continue;
        e = differs(a->media_width, item.width) + differs(a->media_height, item.height) +
            differs(a->media_framerate_num, item.r_frame_rate_num) +
            differs(a->media_framerate_den, item.r_frame_rate_den);
        if (e > 0) break;
    }
    log_msg(LOG_ERROR, "%s: e=%d", __func__, e);
    return e;
}

std::vector<std::string> adapter_local_folders(const adapter_instance *a) {
    if (a->start_dir.empty()) return {};
    return {a->start_dir};
}

int watch_run(adapter_instance *a) {
    mivra_init(ADAPTER_PROGRAM, MIVRA_VERSION);
    // The index comes first: a change made while the folders are listed is then applied after.
    amend_cursor cur;
    poll_changes(a, cur);
    cur.rescan = !cur.started;
    scan_all(a);

    std::thread conv;
    try {
        conv = std::thread(adapter_converter_main, a);
    } catch (...) {
        log_msg(LOG_ERROR, "%s: converter thread failed to start", kRun);
    }
    while (!adapter_stopping(a) && !sig_wait_stop(1000)) poll_changes(a, cur);

    child_cancel(&a->child);
    {
        std::lock_guard lk(a->queue_mu);
        a->queue_cv.notify_all();
    }
    if (conv.joinable()) conv.join();
    a->queue.clear();
    mivra_cleanup();
    return 0;
}
