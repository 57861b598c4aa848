/*
 * Keeps, per library path, the size and modification time of a failed conversion and a back-off
 * that doubles. check() refuses an unchanged item for good and makes a changed one wait out its
 * back-off. It marks that changed item so that due() hands it back once the back-off ends.
 * forget() drops the record.
 */
#include "adapter_retry.h"

#include <algorithm>

#include "log.h"
#include "text.h"

adapter_retry_verdict adapter_failures::check(const mivra_lib_item &item, clock::time_point now,
                                              const char *who) {
    auto it = items_.find(item.path.str());
    if (it == items_.end()) return ADAPTER_RETRY_GO;
    entry &e = it->second;
    // An unchanged item is refused even after its back-off has passed.
    if (item.st_size == e.size && item.st_mtime_ == e.mtime) {
        if (!e.told)
            log_msg(LOG_INFO, "%s: [%s] failed before and is unchanged, not converted again", who,
                    text_printable(item.path.view()).c_str());
        e.told = true;
        return ADAPTER_RETRY_UNCHANGED;
    }
    if (now < e.next) {
        if (!e.changed) {
            // Rounded up: with 6.2 s left, the log says 7 s.
            auto left = std::chrono::ceil<std::chrono::seconds>(e.next - now).count();
            log_msg(LOG_INFO, "%s: [%s] changed since it failed, tried again in %lld s", who,
                    text_printable(item.path.view()).c_str(), (long long)left);
        }
        e.changed = true;
        return ADAPTER_RETRY_WAIT;
    }
    // The entry and its failure count stay, so a further failure doubles the back-off again.
    e.changed = false;
    e.told = false;
    return ADAPTER_RETRY_GO;
}

int adapter_failures::failed(const mivra_lib_item &item, clock::time_point now) {
    auto it = items_.find(item.path.str());
    if (it == items_.end()) {
        // With max_ 0 nothing is remembered, and the back-off is 0.
        if (max_ == 0) return 0;
        if (items_.size() >= max_) {
            auto oldest = items_.begin();
            for (auto i = items_.begin(); i != items_.end(); ++i)
                if (i->second.seq < oldest->second.seq) oldest = i;
            items_.erase(oldest);
        }
        it = items_.emplace(item.path.str(), entry{}).first;
    }
    entry &e = it->second;
    e.size = item.st_size;
    e.mtime = item.st_mtime_;
    e.failures++;
    int backoff = ADAPTER_RETRY_LAST_S;
    // For example, failures 1, 2 and 9 give 10, 20 and 2560 s, and the 10th is capped at 3600. The
    // check against 16 keeps the shift within int.
    if (e.failures <= 16) backoff = std::min(ADAPTER_RETRY_FIRST_S << (e.failures - 1), backoff);
    e.next = now + std::chrono::seconds(backoff);
    e.seq = ++seq_;
    e.changed = false;
    e.told = false;
    return backoff;
}

void adapter_failures::forget(const std::string &path) {
    items_.erase(path);
}

std::vector<std::string> adapter_failures::due(clock::time_point now, size_t max) {
    std::vector<std::string> out;
    for (auto &[path, e] : items_) {
        if (out.size() >= max) break;
        if (!e.changed || now < e.next) continue;
        e.changed = false;
        out.push_back(path);
    }
    return out;
}
