// Playlist operations of a bus shared by the control methods and the scheduler: the range check of
// an event, its fixed-time index, the run, take and trim requests, and the look-up by sys_id.
#include <algorithm>
#include <climits>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "bus.h"
#include "bus_ply_detail.h"
#include "log.h"
#include "tc.h"

using namespace bus_ply_detail;

int bus_ply_range_item(bus *, mivrabox_event *e, lib_object *o) {
    int r = 0;
    if (e->mark_in.empty()) {
        e->duration = o->duration.view();
        r = 1;
    }
    int len = tc_str2frames(o->duration.c_str());
    bool si = !e->mark_in.empty(), so = !e->mark_out.empty(), sd = !e->duration.empty();
    int in = si ? tc_str2frames(e->mark_in.c_str()) : 0;
    int out = so ? tc_str2frames(e->mark_out.c_str()) : 0;
    int d = sd ? tc_str2frames(e->duration.c_str()) : 0;
    int check = -1;
    if (si && so && sd && int64_t(d) + in != int64_t(out) + 1)
        check = 0;
    else if (si && so && out < in)
        check = 1;
    // OUT is the last frame used, so no duration may run past it.
    else if (so && sd && int64_t(d) > int64_t(out) + 1)
        check = 2;
    else if (so && len <= out)
        check = 3;
    else if (!so && si && sd && int64_t(len) < int64_t(in) + d)
        check = 4;
    if (check >= 0) {
        e->flags |= MIVRABOX_F_RANGE;
        log_msg(LOG_ERROR, "%s: !%d! {%s} IN=[%s], OUT=[%s], DUR=[%s], LEN=[%s]",
                "bus_ply_range_item", check, e->origin.c_str(), e->mark_in.c_str(),
                e->mark_out.c_str(), e->duration.c_str(), o->duration.c_str());
        return r;
    }
    if ((sd && len != d) || (!sd && si && so && len != out - in + 1))
        e->flags |= MIVRABOX_F_PARTIAL;
    return r;
}

namespace {

// The list's index of its fixed-time events, built again by one pass only when the list changed
// shape since: the scheduler asks for the next one several times a turn. False without memory.
bool fixed_index(ply_list *ply) {
    const std::vector<int> &v = ply->fixed_idx;
    bool fresh = ply->fixed_shape == ply->shape && (v.empty() || v.back() < ply->count());
    for (size_t k = 0; fresh && k < v.size(); k++)
        fresh = ply->items[size_t(v[k])]->start_mode == 'F';
    if (fresh) return true;
    ply->fixed_idx.clear();
    ply->fixed_shape = UINT64_MAX;
    try {
        for (int i = 0; i < ply->count(); i++)
            if (ply->items[size_t(i)]->start_mode == 'F') ply->fixed_idx.push_back(i);
    } catch (const std::bad_alloc &) {
        ply->fixed_idx.clear();
        return false;
    }
    ply->fixed_shape = ply->shape;
    return true;
}

}  // namespace

int bus_ply_next_ft_idx(ply_list *ply, int from) {
    if (from < 0) from = 0;
    int best = -2;
    auto consider = [&](int i) {
        const mivrabox_event *e = ply->items[size_t(i)];
        if (e->start_mode != 'F') return;
        if (best < 0 || e->start <= ply->items[size_t(best)]->start) best = i;
    };
    if (fixed_index(ply)) {
        const std::vector<int> &v = ply->fixed_idx;
        for (auto it = std::lower_bound(v.begin(), v.end(), from); it != v.end(); ++it)
            consider(*it);
    } else {
        for (int i = from; i < ply->count(); i++) consider(i);
    }
    return best;
}

void bus_ply_ft_front_gone(ply_list *ply, int n, uint64_t shape_before) {
    if (ply->fixed_shape != shape_before) return;
    std::vector<int> &v = ply->fixed_idx;
    auto keep = std::lower_bound(v.begin(), v.end(), n);
    v.erase(v.begin(), keep);
    for (int &i : v) i -= n;
    ply->fixed_shape = ply->shape;
}

int bus_ply_run(bus *b, int value, mivrabox_state *st) {
    lock_t lk(b->lock);
    // The longest holds measured are those of the bus on air: a load before it runs is not.
    if (value && !b->running) b->lock.longest_reset();
    b->running = value;
    return fill(b, st, 0);
}

int bus_ply_at_sys_ids(bus *b, int n, const int64_t *sys_ids, mivrabox_state *st,
                       const std::function<int(const std::vector<int> &where)> &act) {
    // A hash look-up for every event of a large playlist under one hold would delay the
    // scheduler by as long: the events asked for are found by a visit, in short holds, each kept
    // alive by a reference; the final hold finds where they stand now by their pointers alone.
    struct hit {
        mivrabox_event *e = nullptr;
        size_t at = 0;  // index when the visit began
    };
    std::unordered_map<int64_t, hit> want;
    std::vector<mivrabox_event *> held;
    struct release {
        std::vector<mivrabox_event *> &v;
        ~release() {
            for (mivrabox_event *e : v) mivrabox_event_unref(&e);
        }
    } rel{held};
    int r = 0;
    try {
        want.reserve(size_t(std::max(n, 0)));
        for (int i = 0; i < n; i++) want.emplace(sys_ids[i], hit{});
        held.reserve(want.size());
    } catch (const std::bad_alloc &) {
        r = -12;
    }
    size_t pos = 0;
    if (r == 0 && !want.empty())
        r = bus_ply_visit(b, 0, -1, nullptr, nullptr, [&](mivrabox_event *e) {
            const size_t at = pos++;
            auto it = want.find(e->sys_id);
            // The first event of an id, as the look-up by index order gives.
            if (it == want.end() || it->second.e) return 0;
            mivrabox_event_ref(e);
            held.push_back(e);  // reserved: cannot throw
            it->second = {e, at};
            return 0;
        });
    if (r < 0) return fill(b, st, r);
    bool outer = false;
    {
        lock_t lk(b->lock);
        outer = b->lock.nested();
        const ply_list *ply = b->playlist;
        // Events that moved are placed by one scan of the pointers; those that left are not found.
        std::vector<std::pair<const mivrabox_event *, int>> moved;
        for (auto &[id, h] : want)
            if (h.e && (h.at >= ply->items.size() || ply->items[h.at] != h.e))
                moved.push_back({h.e, -2});
        if (!moved.empty()) {
            std::sort(moved.begin(), moved.end());
            for (int i = 0; i < ply->count(); i++) {
                auto it = std::lower_bound(
                    moved.begin(), moved.end(),
                    std::pair<const mivrabox_event *, int>{ply->items[size_t(i)], -2});
                if (it != moved.end() && it->first == ply->items[size_t(i)]) it->second = i;
            }
        }
        std::vector<int> where(size_t(std::max(n, 0)), -2);
        for (int i = 0; i < n; i++) {
            const hit &h = want[sys_ids[i]];
            if (!h.e) continue;
            if (h.at < ply->items.size() && ply->items[h.at] == h.e) {
                where[size_t(i)] = int(h.at);
                continue;
            }
            auto it = std::lower_bound(moved.begin(), moved.end(),
                                       std::pair<const mivrabox_event *, int>{h.e, -2});
            where[size_t(i)] = it->second;
        }
        r = act(where);
    }
    // What act left of the start times settles after that hold, unless the caller goes on
    // under the lock.
    if (r < 0 || outer) return r;
    return settled(b, st, r);
}

int bus_ply_take(bus *b, mivrabox_state *st) {
    lock_t lk(b->lock);
    if (b->playlist->count() == 0) return -2;
    b->take_req = 1;
    b->running = 1;
    return fill(b, st, 0);
}

int bus_ply_take_n(bus *b, int index, mivrabox_state *st) {
    lock_t lk(b->lock);
    if (b->playlist->count() == 0) return -2;
    b->running = 1;
    b->take_n = index;
    return fill(b, st, 0);
}

int bus_ply_fallback(bus *b, mivrabox_state *st) {
    lock_t lk(b->lock);
    if (b->playlist->count() == 0) return -2;
    b->fallback_req = 1;
    b->running = 1;
    return fill(b, st, 0);
}

int bus_ply_trimpad_event(bus *b, int delta, mivrabox_state *st) {
    std::unique_lock<bus_mutex> lk(b->lock);
    if (b->playlist->count() == 0) return -2;
    mivrabox_event *e = at(b, 0);
    int64_t d = int64_t(mivrabox_event_duration(e, 0)) + delta;
    if (d > 0 && d <= INT_MAX) {
        char tc[TC_TEXT_SIZE];
        const int64_t before = bus_event_dur_ms(e);
        e->duration = tc_frames2str(int(d), tc);
        bus_ply_item_start_str(b->playlist, 0);
        bus_ply_total_add(b->playlist, bus_event_dur_ms(e) - before);
        bus_ply_times_mark(b, 1, 1);
        bus_ply_times_slice(b);
        if (!b->lock.nested()) {
            lk.unlock();
            return settled(b, st, 0);
        }
    }
    return fill(b, st, 0);
}

int bus_ply_reset_events_tc(bus *b, int count, const int64_t *sys_ids, mivrabox_state *st) {
    return bus_ply_at_sys_ids(b, count, sys_ids, st, [&](const std::vector<int> &where) {
        int n = 0, lo = INT_MAX, hi = -1;
        int64_t longer = 0;  // by how much the events' durations grew
        for (int idx : where) {
            if (idx < 0) continue;
            mivrabox_event *e = at(b, idx);
            const int64_t before = bus_event_dur_ms(e);
            e->mark_in.clear();
            e->mark_out.clear();
            // Registered again for the range check, and the earlier reference given back, so the
            // media's count stays the number of events that use it.
            // One still waiting for its chunk registers here, and gives nothing back.
            const bool was = e->lib_owner.p == e;
            bus_ply_items_register(b, idx, idx + 1, false);  // times once below
            if (was) bus_lib_unregister(b, e->media_id.c_str());
            longer += bus_event_dur_ms(e) - before;
            lo = std::min(lo, idx);
            hi = std::max(hi, idx);
            n++;
        }
        if (n) {
            // The starts after the first event reset move; after the last one they were right.
            bus_ply_total_add(b->playlist, longer);
            bus_ply_times_mark(b, lo, hi + 1);
            bus_ply_times_slice(b);
            // The events' lines and flags changed: saved again, and what is kept of them is new.
            b->playlist->revision++;
        }
        return fill(b, st, 0);
    });
}
