// What the scheduler's parts share: its state between turns and small event helpers.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bus.h"
#include "log.h"
#include "tc.h"
#include "wallclock.h"

namespace bus_sched_detail {

using lock_t = std::unique_lock<bus_mutex>;

constexpr uint64_t CUE_DONE = MIVRABOX_F_CUED | MIVRABOX_F_CUE_FAILED;
constexpr uint64_t MEDIA_KNOWN = MIVRABOX_F_PRESENT | MIVRABOX_F_ABSENT;

inline mivrabox_event *at(bus *b, int i) {
    return b->playlist->items[size_t(i)];
}

// Index of the event last cued or played (sys_id), -2 when none is set.
inline int index_of(const ply_list *ply, int64_t sys_id) {
    return sys_id > 0 ? ply_find_sys_id(ply, sys_id) : -2;
}

inline bool playing(const mivrabox_event *e) {
    return e->flags & MIVRABOX_F_PLAYING;
}

// Cue requested and the cue thread has not answered yet.
inline bool cue_running(const mivrabox_event *e) {
    uint64_t f = e->flags;
    return (f & MIVRABOX_F_CUE_REQ) && !(f & CUE_DONE);
}

inline void idle(bus *b) {
    if (b->hooks->idle) b->hooks->idle(b);
}

inline std::string tod_text(int64_t ms) {
    struct timeval tv;
    char tc[TIME_TC_SIZE];
    time_ms2tv(ms, &tv);
    time_tv2tc(&tv, tc);
    return tc;
}

using steady = std::chrono::steady_clock;
using std::chrono::microseconds;

inline int64_t us_between(steady::time_point a, steady::time_point b) {
    return std::chrono::duration_cast<std::chrono::microseconds>(b - a).count();
}

// What the scheduler measures of itself when bus_stats_on(): the period of its turns (apart
// from the turns that waited before a cue or played, which sleep by design) and its longest
// wait for the bus lock at the start of a turn.
struct sched_stats {
    std::vector<int64_t> period = std::vector<int64_t>(20001);  // turns by period in us
    int64_t turns = 0, longest = 0, lock_wait = 0;

    void add(int64_t us) {
        period[size_t(std::clamp<int64_t>(us, 0, int64_t(period.size()) - 1))]++;
        longest = std::max(longest, us);
        turns++;
    }
    int64_t at(double share) const {
        int64_t n = 0, want = int64_t(double(turns) * share);
        for (size_t i = 0; i < period.size(); i++)
            if ((n += period[i]) > want) return int64_t(i);
        return longest;
    }
    void report(bus *b) const {
        log_msg(LOG_INFO,
                "%s[%d] stats: turn period us median %ld p99 %ld max %ld over %ld turns; "
                "longest bus lock hold us: scheduler %ld, others %ld; longest lock wait of a "
                "turn us %ld; longest hold on the CPU us: scheduler %ld, others %ld",
                "bus_ply_proc", b->index, long(at(0.5)), long(at(0.99)), long(longest), long(turns),
                long(b->lock.longest_us(true)), long(b->lock.longest_us(false)), long(lock_wait),
                long(b->lock.longest_cpu_us(true)), long(b->lock.longest_cpu_us(false)));
    }
};

// What the scheduler keeps between turns.
struct sched {
    bus *b;
    int64_t fallback = -1;  // sys_id of the first event of a pending fallback
    int64_t take = -1;      // sys_id of the target of a take waiting for its cue
    bool take_waiting = false;
    std::chrono::steady_clock::time_point take_since{};  // the take began to wait for its cue
    // sys_id of an event that was due while its cue still ran: it plays as soon as the cue
    // answers, and is not dropped as overdue meanwhile.
    int64_t due = -1;
    std::chrono::steady_clock::time_point due_since{};  // when it was found due
    // The turn waited before a cue or played: it sleeps by design.
    bool slept = false;
    // Bus clock instant (microseconds) at which the cued candidate of the last pass falls due,
    // -1 for none: the scheduler wakes for it rather than at its next turn.
    int64_t play_at = -1;
    bool realtime = false;                 // the thread runs at real-time priority
    // Bus clock less the monotonic clock at the last turn (microseconds): a change tells a step
    // of the bus clock.
    int64_t skew_us = 0;
    bool skew_known = false;
    std::unique_ptr<sched_stats> stats{};  // when bus_stats_on()

    // Takes the bus lock into lk, counting the wait.
    void lock(lock_t &lk) {
        auto asked = stats ? steady::now() : steady::time_point{};
        lk = lock_t(b->lock);
        if (stats) stats->lock_wait = std::max(stats->lock_wait, us_between(asked, steady::now()));
    }

    // Overdue for dropping only a frame after its start: the turn in which the start passes
    // plays a cued event first, and one due while its cue runs waits for that cue.
    bool overdue(const mivrabox_event *e, int64_t now) const {
        if (cue_running(e) || e->sys_id == due) return false;
        return e->start < now - tc_frames2ms(1);
    }
};

// Fallback and take steps of a turn (bus_sched_take.cc).
ply_list *fallback_load(sched &s);
void fallback_insert(sched &s, ply_list *l);
void take_decide(sched &s);
bool take_step(sched &s);

}  // namespace bus_sched_detail
