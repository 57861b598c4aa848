// Playlist edits of a bus: insert, update and delete of its events, and its close.
#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>
#include <vector>

#include "bus.h"
#include "bus_ply_detail.h"
#include "log.h"

using namespace bus_ply_detail;

namespace {

struct event_ref {
    mivrabox_event *e;
    explicit event_ref(mivrabox_event *ev) : e(ev) {}
    ~event_ref() { mivrabox_event_unref(&e); }
    event_ref(const event_ref &) = delete;
    event_ref &operator=(const event_ref &) = delete;
};

// An event leaves the playlist: kept alive while a visit may still look at it. Without the memory
// to list it, it keeps its reference for good: a leak, not a freed event read.
void park_event(bus *b, mivrabox_event *e) {
    if (b->visits <= 0 || !e) return;
    mivrabox_event_ref(e);
    try {
        b->parked.push_back(e);
    } catch (const std::bad_alloc &) {
    }
}

void park(bus *b, int first, int last) {
    if (b->visits <= 0) return;
    ply_list *ply = b->playlist;
    for (int i = std::max(first, 0); i <= last && i < ply->count(); i++) {
        park_event(b, at(b, i));
    }
}

// An index of the wire as a list index: anything outside int appends.
int list_index(int64_t v) {
    return v < 0 || v > INT_MAX ? -1 : int(v);
}

// Event 0 is on air while the bus runs: it may be neither displaced nor replaced.
bool first_playing(bus *b) {
    return b->running && b->playlist->count() > 0 &&
           (at(b, 0)->flags & (MIVRABOX_F_PLAYING | MIVRABOX_F_ON_AIR));
}

// Registers the event at idx, where it just went in (replacing one that lasted gone_ms, or
// none): the total follows, and its start and those after it are made for one slice now, the
// rest in short holds before the call replies (settled). A whole pass here would hold the lock
// for milliseconds on a large playlist.
void came_in(bus *b, int idx, int64_t gone_ms) {
    b->lock.assert_held();
    mivrabox_event *e = at(b, idx);
    if (e->sys_id == 0) e->sys_id = mivrabox_sys_id_next();
    bus_ply_total_add(b->playlist, bus_event_dur_ms(e) - gone_ms);
    b->range_at = idx;
    bus_ply_item_register(b, e);
    b->range_at = -1;
    bus_ply_times_mark(b, idx, idx + 1);
    bus_ply_times_slice(b);
}

mivrabox_event *parse_line(const char *fn, const char *line) {
    mivrabox_event *e = mivrabox_event_parse(line ? line : "");
    if (!e) log_msg(LOG_ERROR, "%s: failed to parse event [%s]", fn, line ? line : "");
    return e;
}
}  // namespace

int bus_ply_insert_event_by_idx(bus *b, const char *line, int64_t index, mivrabox_state *st) {
    mivrabox_event *parsed = mivrabox_event_parse(line ? line : "");
    if (!parsed) {
        log_msg(LOG_ERROR, "%s: failed to parse event to insert [%s]",
                "bus_ply_insert_event_by_idx", line ? line : "");
        return -84;
    }
    event_ref hold(parsed);
    {
        lock_t lk(b->lock);
        int idx = list_index(index);
        if (idx == 0 && first_playing(b)) {
            log_msg(LOG_ERROR, "%s: trying to insert before playing event",
                    "bus_ply_insert_event_by_idx");
            return fill(b, st, -16);
        }
        int r = ply_insert_event(b->playlist, parsed, idx, 1);
        if (r < 0) return fill(b, st, r == -2 ? -16 : r);
        came_in(b, r, 0);
        // A caller that goes on under the lock (a scheduler step) leaves the rest to the media
        // thread, or makes it itself after its hold.
        if (b->lock.nested()) return fill(b, st, 0);
    }
    return settled(b, st, 0);
}

namespace {

// A sys_id that names no event: -84 for a line that does not parse whatever the sys_id, else -2.
int sys_id_unknown(const char *line) {
    mivrabox_event *e = mivrabox_event_parse(line ? line : "");
    if (!e) return -84;
    mivrabox_event_unref(&e);
    return -2;
}

// by_idx(b, line, index, st) for the event of sys_id, found in short holds.
int by_sys_id(bus *b, const char *line, int64_t sys_id, mivrabox_state *st,
              int (*by_idx)(bus *, const char *, int64_t, mivrabox_state *)) {
    return bus_ply_at_sys_ids(b, 1, &sys_id, st, [&](const std::vector<int> &where) {
        return where[0] < 0 ? sys_id_unknown(line) : by_idx(b, line, where[0], st);
    });
}

}  // namespace

int bus_ply_insert_event_by_sys_id(bus *b, const char *line, int64_t sys_id, mivrabox_state *st) {
    if (sys_id == -1) return bus_ply_insert_event_by_idx(b, line, -1, st);
    return by_sys_id(b, line, sys_id, st, bus_ply_insert_event_by_idx);
}

int bus_ply_update_event_by_idx(bus *b, const char *line, int64_t index, mivrabox_state *st) {
    mivrabox_event *parsed = parse_line("bus_ply_update_event_by_idx", line);
    if (!parsed) return -84;
    event_ref hold(parsed);
    {
        lock_t lk(b->lock);
        if (index < 0 || index >= b->playlist->count()) return -34;
        int idx = int(index);
        if (idx == 0 && first_playing(b)) {
            log_msg(LOG_ERROR, "%s: trying to update playing event", "bus_ply_update_event_by_idx");
            return -16;
        }
        mivrabox_event *old = nullptr;
        int r = ply_replace_event(b->playlist, parsed, idx, &old);
        if (r < 0) return r;
        event_ref old_hold(old);
        park_event(b, old);
        if (old) bus_ply_left_air(b, old);
        // The new registration comes first: a media shared by both keeps its object and state.
        came_in(b, idx, old ? bus_event_dur_ms(old) : 0);
        if (old) bus_ply_item_unregister(b, old);
        if (b->lock.nested()) return fill(b, st, 0);
    }
    return settled(b, st, 0);
}

int bus_ply_update_event_by_sys_id(bus *b, const char *line, int64_t sys_id, mivrabox_state *st) {
    return by_sys_id(b, line, sys_id, st, bus_ply_update_event_by_idx);
}
int bus_ply_delete_event(bus *b, int64_t index, mivrabox_state *st) {
    return bus_ply_delete_events(b, 1, &index, st);
}

int bus_ply_delete_events(bus *b, int count, const int64_t *indexes, mivrabox_state *st) {
    std::unique_lock<bus_mutex> lk(b->lock);
    // Each deleted event gives its media reference back once, however often it is named.
    std::vector<int64_t> v;
    for (int i = 0; i < count; i++)
        if (indexes[i] >= 0 && indexes[i] < b->playlist->count()) v.push_back(indexes[i]);
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    // Nothing to delete changes nothing: no pass over the media lists and the playlist.
    if (v.empty()) return fill(b, st, 0);
    bus_lib_defer(b);
    int64_t gone = 0;
    for (int64_t i : v) {
        park(b, int(i), int(i));
        bus_ply_left_air(b, at(b, int(i)));
        gone += bus_event_dur_ms(at(b, int(i)));
        bus_ply_item_unregister(b, at(b, int(i)));
    }
    bus_lib_sweep(b);
    ply_delete_events(b->playlist, int(v.size()), v.data());
    // The event that now stands where the first one went follows a new end; from there the
    // starts were right before.
    bus_ply_total_add(b->playlist, -gone);
    bus_ply_times_mark(b, int(v.front()), int(v.front()));
    bus_ply_times_slice(b);
    if (b->lock.nested()) return fill(b, st, 0);
    lk.unlock();
    return settled(b, st, 0);
}

int bus_ply_delete_events2(bus *b, int count, const int64_t *sys_ids, mivrabox_state *st) {
    return bus_ply_at_sys_ids(b, count, sys_ids, st, [&](const std::vector<int> &where) {
        std::vector<int64_t> v;
        for (int idx : where)
            if (idx >= 0) v.push_back(idx);
        return bus_ply_delete_events(b, int(v.size()), v.data(), st);
    });
}

int bus_ply_delete_range(bus *b, int first, int last, mivrabox_state *st) {
    lock_t lk(b->lock);
    // Only events with a sys_id are deleted, so only theirs give their media back.
    park(b, first, last);
    bus_lib_defer(b);
    // The scheduler retires the events before the one it plays: taking a run off the front of
    // the playlist moves no start time after it, so only the total changes. A run taken out
    // further on moves the times after it up to the first event that keeps its start.
    bool whole = true;
    int64_t gone = 0;
    for (int i = std::max(first, 0); i <= last && i < b->playlist->count(); i++) {
        mivrabox_event *e = at(b, i);
        if (e->sys_id == 0) {
            whole = false;
            continue;
        }
        bus_ply_left_air(b, e);
        gone += bus_event_dur_ms(e);
        bus_ply_item_unregister(b, e);
    }
    bus_lib_sweep(b);
    const uint64_t shape = b->playlist->shape;
    const int before = b->playlist->count();
    int r = ply_delete_range(b->playlist, first, last);
    const bool front = whole && first <= 0;
    if (front) {
        // The index of fixed-time events moves with the run taken off, without a pass.
        if (before - b->playlist->count() == std::min(last, before - 1) + 1)
            bus_ply_ft_front_gone(b->playlist, std::min(last, before - 1) + 1, shape);
        bus_ply_start_time_recalc_front(b->playlist, gone);
    } else if (whole) {
        bus_ply_start_time_recalc_moved(b->playlist, first, gone);
    } else {
        bus_ply_start_time_recalc(b->playlist);
    }
    return fill(b, st, r);
}

int bus_ply_close(bus *b, mivrabox_state *st) {
    // The playlist is empty at once; its events give their media back after, in short holds.
    std::vector<mivrabox_event *> gone;  // the list's references
    {
        lock_t lk(b->lock);
        ply_list *ply = b->playlist;
        gone.swap(ply->items);
        ply->revision++;
        ply->shape++;
        ply->last_cued_sys_id = 0;
        ply->last_played_sys_id = 0;
        bus_ply_start_time_recalc(ply);
    }
    // The media left without a reference are swept once, after the last hold: a sweep reads
    // the whole media lists.
    constexpr int kHoldUs = 1000;
    size_t k = 0;
    bus_lib_defer(b);
    while (k < gone.size()) {
        lock_t lk(b->lock);
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kHoldUs);
        while (k < gone.size()) {
            bus_ply_left_air(b, gone[k]);
            bus_ply_item_unregister(b, gone[k++]);
            if ((k & 3) == 0 && std::chrono::steady_clock::now() >= until) break;
        }
    }
    int r = 0;
    lib_object_sweepings dead;  // freed after the hold
    {
        lock_t lk(b->lock);
        bus_lib_sweep(b, &dead);
        // A visit under way may still read them: they go with the events it keeps. Without
        // the memory to list them they keep their references for good: a leak, not a freed
        // event read.
        if (b->visits > 0) {
            try {
                b->parked.insert(b->parked.end(), gone.begin(), gone.end());
            } catch (const std::bad_alloc &) {
            }
            gone.clear();
        }
        r = fill(b, st, 0);
    }
    for (mivrabox_event *e : gone) mivrabox_event_unref(&e);
    return r;
}
