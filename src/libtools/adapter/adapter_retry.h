// What the media adapter remembers of failed conversions, so that an item that keeps failing is
// neither converted at every change the library reports nor left alone for good.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "mivra_lib.h"

// The back-off after an item's first failure; it doubles with every further one, up to the last.
constexpr int ADAPTER_RETRY_FIRST_S = 10;
constexpr int ADAPTER_RETRY_LAST_S = 3600;
// Failed items remembered: past it the one that failed longest ago is forgotten (and may be tried
// again), so that a library of many broken items does not grow the adapter without end.
constexpr size_t ADAPTER_FAILED_MAX = 8192;

enum adapter_retry_verdict {
    ADAPTER_RETRY_GO,         // never failed, or changed since and its back-off is over
    ADAPTER_RETRY_UNCHANGED,  // failed and reported as it was then: not again until it changes
    ADAPTER_RETRY_WAIT,       // changed since it failed: handed back by due() after the back-off
};

// Failed items by library path. An item counts as changed when the library reports another size
// or modification time than the failed attempt had. Not locked: its owner guards it.
class adapter_failures {
   public:
    using clock = std::chrono::steady_clock;
    explicit adapter_failures(size_t max = ADAPTER_FAILED_MAX) : max_(max) {}

    // Whether the item may be converted now; the first refusal after each failure is logged
    // under who's name.
    adapter_retry_verdict check(const mivra_lib_item &item, clock::time_point now, const char *who);
    // Notes a failed attempt on the item as the library described it; the back-off in seconds.
    int failed(const mivra_lib_item &item, clock::time_point now);
    // A good conversion, or an item the library removed: a new file in its place is new.
    void forget(const std::string &path);
    // Paths that changed during their back-off and whose back-off is over, at most max; each is
    // handed out once, to be asked of the library again.
    std::vector<std::string> due(clock::time_point now, size_t max);
    size_t size() const { return items_.size(); }

   private:
    struct entry {
        int64_t size = 0, mtime = 0;  // as the library reported them at the failed attempt
        int failures = 0;
        clock::time_point next;  // not converted before
        uint64_t seq = 0;        // order of the last failure: the smallest goes first
        bool changed = false;    // reported changed while the back-off ran
        bool told = false;       // the refusal was logged
    };
    std::unordered_map<std::string, entry> items_;
    uint64_t seq_ = 0;
    size_t max_;
};
