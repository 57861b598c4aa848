// Bus scheduler: follows the wall clock, cues ahead of time and plays on time.
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus_sched_detail.h"
#include "mivra.h"

using namespace bus_sched_detail;

namespace {

constexpr microseconds kTurn{800};
// An absolute sleep wakes up to about 2 ms late on these machines: ahead of a play the scheduler
// sleeps to this much before its instant, takes the bus lock and closes in on the instant. At
// real-time priority it spins the whole way; at normal priority it sleeps again and spins only
// the last moment, since several busses often play at the same instant and their spins must not
// starve one another of processors.
constexpr microseconds kSpin{2000};
constexpr microseconds kSpinLast{150};

// The 500 ms before a cue, with the lock held. The graphics layers keep their own pace meanwhile:
// in and out points fall inside this wait too, most of all right after a play. True when the
// bus is stopping.
bool cue_lead_wait(bus *b) {
    b->lock.assert_held();
    using clock = std::chrono::steady_clock;
    if (b->hooks->cue_lead_ms <= 0) return b->exit != 0;
    const auto end = clock::now() + std::chrono::milliseconds(b->hooks->cue_lead_ms);
    for (;;) {
        idle(b);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now());
        if (left.count() <= 0) return b->exit != 0;
        if (bus_sleep(b, int(std::min<int64_t>(left.count(), 1)))) return true;
    }
}

// A due event whose cue has not answered after waited: whether the wait is over, and the event
// does not air. Past a player call's bound it always is; with spare_next_cue also once the next
// event's cue would otherwise come too late for its start.
constexpr std::chrono::milliseconds kDueCueMin{200};     // a healthy player's late answer
constexpr std::chrono::milliseconds kNextCueSpare{250};  // the next cue's own answer
bool due_wait_over(const sched &s, int c, steady::duration waited) {
    bus *b = s.b;
    if (waited >= std::chrono::milliseconds(MIVRA_BOUND_PLAYER_MS)) return true;
    if (!b->hooks->spare_next_cue || waited < kDueCueMin || c + 1 >= b->playlist->count())
        return false;
    const mivrabox_event *next = at(b, c + 1);
    const int64_t now_us = bus_now_us(b);
    // One whose start passed already gains nothing by it.
    if (next->start_mode == 'M' || next->start * 1000 <= now_us) return false;
    const int64_t lead_ms = int64_t(b->io_delay) + b->hooks->cue_lead_ms + kNextCueSpare.count();
    return now_us >= (next->start - lead_ms) * 1000;
}

// The last of the overdue events from first on up to the next fixed-time one; the event after
// them keeps its time as a fixed-time event.
int overdue_run(sched &s, int first, int64_t now) {
    bus *b = s.b;
    const int count = b->playlist->count();
    int l = first;
    while (l + 1 < count && at(b, l + 1)->start_mode != 'F' && s.overdue(at(b, l + 1), now)) l++;
    if (l + 1 < count && at(b, l + 1)->start_mode != 'F') {
        at(b, l + 1)->start_mode = 'F';
        b->playlist->shape++;
    }
    return l;
}

// Whether a due event has waited too long to air at all.
bool too_late(const bus *b, const mivrabox_event *e, int64_t now) {
    return b->hooks->late_drop_ms > 0 && e->start_mode != 'M' &&
           now > e->start + b->hooks->late_drop_ms;
}

// Takes out the events from first on that can no longer air: the follow events after it whose
// starts passed too go with it, and the event after them keeps its time as a fixed-time event.
void take_out(sched &s, int first, int64_t now, const char *why) {
    bus *b = s.b;
    const int l = overdue_run(s, first, now);
    bus_ply_not_aired(b, first, l, why);
    bus_ply_delete_range(b, first, l, nullptr);
}

// The same, logged as a run of outdated events.
void drop_run(sched &s, int first, int64_t now, const char *why) {
    bus *b = s.b;
    const int l = overdue_run(s, first, now);
    log_msg(LOG_INFO, "%s: dropping FOLLOW outdated events range [%d, %d] of {%s, %s}",
            "bus_ply_proc", first, l, at(b, first)->start_time.c_str(),
            at(b, l)->start_time.c_str());
    take_out(s, first, now, why);
}

// Cue or play of the candidate c of a pass.
void pick(sched &s, int c) {
    bus *b = s.b;
    mivrabox_event *e = at(b, c);
    if (e->flags & MIVRABOX_F_CUE_REQ) {
        const int64_t due =
            e->start * 1000 - (int64_t(b->io_delay) * 1000 - b->hooks->play_trim_us);
        if (bus_now_us(b) < due) {
            if (!cue_running(e)) s.play_at = due;
            return;
        }
        // The play goes only once the player took the cue: sent over the clip on air it would
        // air whatever the player held. A cue that never answers never fails by itself, so it is
        // waited for no longer than a player call may take.
        if (cue_running(e)) {
            auto now_steady = std::chrono::steady_clock::now();
            if (s.due != e->sys_id) {
                s.due = e->sys_id;
                s.due_since = now_steady;
            }
            const auto waited = now_steady - s.due_since;
            if (!too_late(b, e, bus_now_ms(b)) && !due_wait_over(s, c, waited)) return;
            log_msg(LOG_ERROR, "%s: item (e=%p) not cued %ld ms after it was due", "bus_ply_proc",
                    (void *)e,
                    long(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
        }
        s.due = -1;
        const int64_t now = bus_now_ms(b);
        // Aired now it would crowd the events after it, which keep their times.
        if (too_late(b, e, now)) {
            drop_run(s, c, now, "its start passed before it could play");
            return;
        }
        if (!(e->flags & MIVRABOX_F_CUED)) {
            take_out(s, c, now, "its cue did not reach the player");
            return;
        }
        s.slept = true;
        _send_play(b, c);
        return;
    }
    // Nothing would be sent for a media still being resolved: no reason to hold the lock.
    if (!(e->flags & MEDIA_KNOWN)) return;
    s.slept = true;
    if (cue_lead_wait(b)) return;
    _send_cue(b, c);
}

// Whether the bus may run a pass; a bus that may not is paused.
bool pass_ready(sched &s) {
    bus *b = s.b;
    if (!b->running) {
        b->time_to_next = 0;
        return false;
    }
    if (!(b->hooks->ready ? b->hooks->ready(b) : !b->lib_url.empty()) ||
        b->playlist->count() == 0) {
        b->running = 0;
        log_msg(LOG_INFO, "%s[%d] bus paused", "bus_ply_proc", b->index);
        b->time_to_next = 0;
        return false;
    }
    return true;
}

// Removes the events that can no longer air (d: whether the first one is playing); true when
// it removed any.
bool drop_stale(sched &s, int d, int64_t now) {
    bus *b = s.b;
    ply_list *ply = b->playlist;
    if (d && ply->count() == 1) {
        mivrabox_event *e = at(b, 0);
        if (e->start + bus_event_dur_ms(e) + b->io_delay < now) {
            bus_ply_item2arl(b, 0);
            bus_ply_delete_range(b, 0, 0, nullptr);
            return true;
        }
    }
    int f = bus_ply_next_ft_idx(ply, d);
    if (f >= 0 && s.overdue(at(b, f), now)) {
        int l = overdue_run(s, f, now);
        log_msg(LOG_INFO, "%s: dropping FT events range [%d, %d] of {%s, %s}", "bus_ply_proc", d, l,
                at(b, d)->start_time.c_str(), at(b, l)->start_time.c_str());
        bus_ply_not_aired(b, d, l, "a fixed-time event's start passed");
        bus_ply_delete_range(b, d, l, nullptr);
        return true;
    }
    if (!d) {
        mivrabox_event *e0 = at(b, 0);
        if (e0->start_mode == 'M' || !s.overdue(e0, now)) return false;
        int l = 0;
        while (l + 1 < ply->count() && s.overdue(at(b, l + 1), now)) l++;
        log_msg(LOG_INFO, "%s: dropping FOLLOW outdated events range [%d, %d] of {%s, %s}",
                "bus_ply_proc", 0, l, e0->start_time.c_str(), at(b, l)->start_time.c_str());
        bus_ply_not_aired(b, 0, l, "its start passed while nothing played it");
        bus_ply_delete_range(b, 0, l, nullptr);
        return true;
    }
    // An event whose start passed before its cue was even asked for (its player held up the
    // one before), or long enough ago that it may no longer play, can no longer air: it goes with
    // the follow events behind it that passed too, and the next one keeps its time as a
    // fixed-time event.
    mivrabox_event *e1 = ply->count() > 1 ? at(b, 1) : nullptr;
    if (!e1 || e1->start_mode == 'M' || !s.overdue(e1, now)) return false;
    const bool uncued = b->hooks->spare_next_cue && !(e1->flags & MIVRABOX_F_CUE_REQ);
    if (!uncued && !too_late(b, e1, now)) return false;
    drop_run(s, 1, now, "its start passed before it could play");
    return true;
}

// One normal pass; true when it is to run again.
bool pass(sched &s) {
    bus *b = s.b;
    ply_list *ply = b->playlist;
    int64_t now = bus_now_ms(b);
    if (!pass_ready(s)) return false;
    const int d = playing(at(b, 0)) ? 1 : 0;
    if (drop_stale(s, d, now)) return true;
    // The candidate: the first event not playing, or the next fixed-time one when it comes
    // first; a manual one waits for its take, the fixed-time ones do not.
    const int f = bus_ply_next_ft_idx(ply, d);
    int c = d;
    const bool manual = ply->count() <= d || at(b, d)->start_mode == 'M';
    if (manual) {
        if (f >= 0) pick(s, f);
    } else {
        if (f >= 0 && at(b, f)->start < at(b, c)->start) c = f;
        pick(s, c);
    }
    b->time_to_next = bus_ply_time_to_next(ply, bus_now_ms(b));
    idle(b);
    return false;
}

}  // namespace

int64_t bus_ply_time_to_next(const ply_list *ply, int64_t now) {
    if (ply->count() == 0) return 0;
    int i = index_of(ply, ply->last_played_sys_id);
    if (i >= 0) {
        const mivrabox_event *e = ply->items[size_t(i)];
        return e->start + bus_event_dur_ms(e) - now;
    }
    i = index_of(ply, ply->last_cued_sys_id);
    if (i >= 0) return ply->items[size_t(i)]->start - now;
    return 0;
}

void bus_ply_clock_stepped(bus *b, int64_t step_ms) {
    lock_t lk(b->lock);
    ply_list *ply = b->playlist;
    if (ply->count() == 0 || !playing(at(b, 0))) return;
    // The event on air ends after its own length, read on the stepped clock.
    mivrabox_event *e0 = at(b, 0);
    e0->start += step_ms;
    ply->revision++;
    const int64_t end = e0->start + bus_event_dur_ms(e0);
    int l = 0;
    while (step_ms > 0 && l + 1 < ply->count()) {
        const mivrabox_event *e = at(b, l + 1);
        if (e->start_mode == 'F' || e->start_mode == 'M' || e->start + bus_event_dur_ms(e) > end)
            break;
        l++;
    }
    if (l == 0) {
        bus_ply_start_time_recalc_moved(ply, 1, 0);
        return;
    }
    bus_ply_not_aired(b, 1, l, "the clock stepped past its slot");
    bus_ply_delete_range(b, 1, l, nullptr);
}

int _send_cue(bus *b, int index) {
    lock_t lk(b->lock);
    ply_list *ply = b->playlist;
    if (index < 0 || index >= ply->count()) return -22;
    mivrabox_event *e = at(b, index);
    if (!(e->flags & MEDIA_KNOWN)) {
        if (b->hooks->note)
            b->hooks->note(b, bus_note::cue_refused, e, e->media_id.c_str(), -11);
        else
            bus_note_log(b, bus_note::cue_refused, e, e->media_id.c_str(), -11);
        return -11;
    }
    int last = index_of(ply, ply->last_cued_sys_id);
    if (last >= 0) {
        at(b, last)->flags &= ~(MIVRABOX_F_CUE_REQ | CUE_DONE);
        log_msg(LOG_INFO, "%s: unsetting CUE flags of event idx=%d at %s", "_send_cue", last,
                at(b, last)->start_time.c_str());
        ply->revision++;
    }
    log_msg(LOG_INFO, "%s: CUE event idx=%d at %s", "_send_cue", index, e->start_time.c_str());
    if (b->hooks->cue) b->hooks->cue(b, e);
    ply->revision++;
    ply->last_cued_sys_id = e->sys_id;
    return 0;
}

int _send_play(bus *b, int index) {
    lock_t lk(b->lock);
    ply_list *ply = b->playlist;
    if (index < 0 || index >= ply->count()) return -22;
    mivrabox_event *e = at(b, index);
    int64_t sys_id = e->sys_id;
    if (sys_id == ply->last_cued_sys_id) ply->last_cued_sys_id = -1;
    log_msg(LOG_INFO, "%s: PLAY event idx=%d at [%s]", "_send_play", index, e->start_time.c_str());
    // A new airing: its line and its instant on air are still to come (the daemon's play sets
    // the instant once the play went out).
    e->flags &= ~uint64_t(MIVRABOX_F_PLAY_FAILED | MIVRABOX_F_ON_AIR | BUS_F_ARL_DONE);
    e->flags |= MIVRABOX_F_PLAYING;
    e->air_ms = 0;
    if (b->hooks->play) b->hooks->play(b, e);
    int last = index_of(ply, ply->last_played_sys_id);
    if (last >= 0 && last != index)
        bus_ply_item2arl(b, last);
    else
        log_msg(LOG_INFO, "%s: nothing to send to as run log", "_send_play");
    const int64_t before = ply->last_played_sys_id;
    ply->last_played_sys_id = sys_id;
    if (index > 0) {
        // Those before it that never played are passed over for good.
        for (int i = 0; i < index; i++)
            if (at(b, i)->sys_id != before) bus_ply_not_aired(b, i, i, "a later event plays");
        bus_ply_delete_range(b, 0, index - 1, nullptr);
        ply->revision++;
    }
    // Its repeat is in place long before it ends: cued and played like any follow event.
    bus_ply_gap_repeat(b, ply_find_sys_id(ply, sys_id));
    return 0;
}

namespace {

// Steps of the bus clock below this pass for the jitter of reading two clocks; a correction that
// small is slewed, not stepped.
constexpr int64_t kStepUs = 20000;

// Looks for a step of the bus clock against the monotonic clock since the last turn.
void clock_check(sched &s) {
    bus *b = s.b;
    for (int i = 0; i < 3; i++) {
        const auto t0 = steady::now();
        const int64_t wall = bus_now_us(b);
        const auto t1 = steady::now();
        // Preempted between the readings: they tell nothing.
        if (t1 - t0 > microseconds(500)) continue;
        const int64_t skew =
            wall - std::chrono::duration_cast<microseconds>(t0.time_since_epoch()).count();
        const int64_t step = skew - s.skew_us;
        const bool known = s.skew_known;
        s.skew_us = skew;
        s.skew_known = true;
        if (!known || (step < kStepUs && step > -kStepUs)) return;
        log_msg(LOG_INFO, "%s[%d] bus clock stepped by %ld ms", "bus_ply_proc", b->index,
                long(step / 1000));
        bus_ply_clock_stepped(b, step / 1000);
        return;
    }
}

void sleep_until(steady::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    if (ns <= 0) return;
    struct timespec ts = {time_t(ns / 1000000000), long(ns % 1000000000)};
    // The steady clock is CLOCK_MONOTONIC.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// Waits for the next turn, or for the play instant of the last pass when it comes first: then
// the bus lock is taken ahead of the instant (held receives it) and the rest is spun, so that
// the play leaves on its instant whatever control call held the lock just before.
void wait_turn(sched &s, steady::time_point next, lock_t &held) {
    bus *b = s.b;
    if (s.play_at >= 0) {
        const auto at = steady::now() + microseconds(s.play_at - bus_now_us(b));
        if (at - kSpin < next) {
            sleep_until(at - kSpin);
            s.lock(held);
            // Bounded by the steady clock too: a wall clock set back must not hold the lock.
            for (;;) {
                int64_t left = s.play_at - bus_now_us(b);
                if (left <= 0 || steady::now() >= at + kSpin || b->exit) break;
                if (!s.realtime && left > kSpinLast.count())
                    sleep_until(steady::now() + microseconds(left) - kSpinLast);
                else
                    std::this_thread::yield();
            }
            return;
        }
    }
    sleep_until(next);
}

}  // namespace

void bus_ply_proc(bus *b) {
    log_msg(LOG_INFO, "%s[%d] started", "bus_ply_proc", b->index);
    bus_lock_scheduler_thread();
    // Timer slack as small as the kernel allows: the wake-ups ahead of a play count.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    sched s{b};
    s.realtime = bus_thread_realtime(true);
    if (bus_stats_on()) s.stats = std::make_unique<sched_stats>();
    sched_stats *stats = s.stats.get();
    steady::time_point last{};
    lock_t held;  // the bus lock when it was taken ahead of a play
    while (!b->exit) {
        const auto start = steady::now();
        if (stats) {
            if (last != steady::time_point{} && !s.slept) stats->add(us_between(last, start));
            last = start;
        }
        s.slept = false;
        s.play_at = -1;
        // The fallback file is read without the lock: a play turn leaves it to the next turn.
        ply_list *fb = held.owns_lock() ? nullptr : fallback_load(s);
        {
            lock_t lk;
            s.lock(lk);
            clock_check(s);
            if (fb) fallback_insert(s, fb);
            take_decide(s);
            if (!take_step(s))
                while (pass(s) && !b->exit) {
                }
        }
        b->play_at_us = s.play_at;
        if (held.owns_lock()) held.unlock();
        // Turns keep their period on an absolute deadline; one that ran long is followed at once.
        wait_turn(s, std::max(start + kTurn, steady::now()), held);
    }
    if (held.owns_lock()) held.unlock();
    if (stats) stats->report(b);
    log_msg(LOG_INFO, "%s[%d] finished", "bus_ply_proc", b->index);
}
