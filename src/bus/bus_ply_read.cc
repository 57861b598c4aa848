// Reads of a bus playlist: its events one by one or copied, visited in short holds, searched and
// saved.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <unordered_set>
#include <vector>

#include "bus.h"
#include "bus_ply_detail.h"
#include "meta_resolve.h"
#include "wallclock.h"

using namespace bus_ply_detail;

int bus_ply_get_event(bus *b, char *buf, size_t size, int index, mivrabox_state *st) {
    if (index < 0) return -22;
    lock_t lk(b->lock);
    if (index >= b->playlist->count()) return -34;
    mivrabox_event copy = *at(b, index);
    struct timeval tv;
    char tc[TIME_TC_SIZE];
    time_ms2tv(copy.start, &tv);
    time_tv2tc(&tv, tc);
    copy.start_time = tc;
    mivrabox_event_format(&copy, buf, size);
    if (st) {
        bus_ply_state(b, st);
        st->er[0] = int64_t(copy.flags.load());
        st->er[1] = copy.sys_id;
        st->er[2] = copy.start;
    }
    return 0;
}

int bus_ply_visit(bus *b, int first, int count, mivrabox_state *st, int *revision,
                  const std::function<int(mivrabox_event *)> &fn) {
    // One pass over a large playlist under one hold would delay the scheduler by as long: the
    // events are visited for about kHoldUs per hold, in the order of the first hold; their fields
    // are read under the lock. The events that leave the playlist meanwhile are kept for the
    // visit (b->parked). Every taking of the lock may wait for the scheduler's own hold, so a
    // short range goes in the first hold whole.
    constexpr int kHoldUs = 1000;
    std::vector<mivrabox_event *> events;
    size_t i = 0;
    int r = 0;
    // The room for the list is made before the hold that fills it.
    size_t room = 0;
    {
        lock_t lk(b->lock);
        room = b->playlist->items.size();
    }
    try {
        // Filled here, so that its pages are touched before the hold too.
        events.resize(count < 0 ? room : std::min(room, size_t(count)));
    } catch (const std::bad_alloc &) {
        return -12;
    }
    auto chunk = [&] {
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kHoldUs);
        while (r >= 0 && i < events.size()) {
            r = fn(events[i++]);
            if ((i & 3) == 0 && std::chrono::steady_clock::now() >= until) break;
        }
    };
    {
        lock_t lk(b->lock);
        ply_list *ply = b->playlist;
        if (revision) *revision = ply->revision.load();
        int64_t end =
            count < 0 ? ply->count() : std::min<int64_t>(int64_t(first) + count, ply->count());
        if (first < 0 || end <= first) return 0;
        if (st) bus_ply_state(b, st);
        try {
            const size_t n = size_t(end - first);
            if (n <= events.size()) {
                std::copy(ply->items.begin() + first, ply->items.begin() + end, events.begin());
                events.resize(n);
            } else {
                events.assign(ply->items.begin() + first, ply->items.begin() + end);
            }
        } catch (const std::bad_alloc &) {
            return -12;
        }
        b->visits++;
        chunk();
    }
    while (r >= 0 && i < events.size()) {
        lock_t lk(b->lock);
        chunk();
    }
    std::vector<mivrabox_event *> parked;
    {
        lock_t lk(b->lock);
        if (--b->visits == 0) parked.swap(b->parked);
    }
    for (mivrabox_event *e : parked) mivrabox_event_unref(&e);
    return r < 0 ? r : int(events.size());
}

int bus_ply_copy(bus *b, int first, int count, ply_list *out, mivrabox_state *st, int *revision) {
    // The room for the copies is made before the holds that fill it, not by doubling under one.
    int room = 0;
    {
        lock_t lk(b->lock);
        room = std::max(b->playlist->count() - std::max(first, 0), 0);
    }
    if (count >= 0) room = std::min(room, count);
    try {
        out->items.reserve(out->items.size() + size_t(room));
    } catch (const std::bad_alloc &) {
        return -12;
    }
    int r = bus_ply_visit(b, first, count, st, revision, [out](mivrabox_event *e) {
        mivrabox_event *c = mivrabox_event_clone(e);
        if (!c) return -12;
        try {
            out->items.push_back(c);
        } catch (const std::bad_alloc &) {
            mivrabox_event_unref(&c);
            return -12;
        }
        return 0;
    });
    return r < 0 ? r : out->count();
}

// Events a cue's copy reads in one hold (a fraction of a millisecond).
constexpr int kReachOneHold = 4096;

int bus_ply_reach_copy(bus *b, int64_t sys_id, bool or_first, bus_reach &out) {
    if (out.copy.p) ply_free(&out.copy.p);
    out.reach.clear();
    out.idx = -1;
    out.count = 0;
    if (ply_new(&out.copy.p) < 0) return -12;
    // From the first event on: the visit's order is the playlist's of its first hold, in which
    // the event is looked for, so its index and the others' agree with count.
    bool found = false;
    mivrabox_meta_reach rule;
    int at = 0;
    auto take = [&](mivrabox_event *e) {
        mivrabox_event *c = mivrabox_event_clone(e);
        if (!c) return -12;
        try {
            out.copy.p->items.push_back(c);
            out.reach.push_back(at);
        } catch (const std::bad_alloc &) {
            mivrabox_event_unref(&c);
            return -12;
        }
        return 0;
    };
    // A short playlist is read in one hold, as every taking of the lock may wait for the
    // scheduler's own; a long one as bus_ply_visit visits it.
    auto walk = [b](const std::function<int(mivrabox_event *)> &fn) {
        {
            lock_t lk(b->lock);
            const ply_list *ply = b->playlist;
            if (ply->count() <= kReachOneHold) {
                for (mivrabox_event *e : ply->items)
                    if (int r = fn(e); r < 0) return r;
                return ply->count();
            }
        }
        return bus_ply_visit(b, 0, -1, nullptr, nullptr, fn);
    };
    int r = walk([&](mivrabox_event *e) {
        int rr = 0;
        if (found)
            rr = rule.takes(e) ? take(e) : 0;
        else if (e->sys_id == sys_id && (rr = take(e)) == 0)
            found = true, out.idx = at;
        at++;
        return rr;
    });
    if (r < 0) return r;
    out.count = at;
    if (found || !or_first) return found ? 0 : -2;
    // Not there: the reach of the first event of the playlist as it is now.
    at = 0;
    r = walk([&](mivrabox_event *e) {
        int rr = at == 0 || rule.takes(e) ? take(e) : 0;
        at++;
        return rr;
    });
    if (r < 0) return r;
    out.count = at;
    return 0;
}

int bus_ply_get_events(bus *b, int first, int count, std::vector<bus_event_text> &out,
                       mivrabox_state *st) {
    // Lines are made from copies, after the lock is let go.
    ply_ref copies;
    if (ply_new(&copies.p) < 0) return -12;
    int r = bus_ply_copy(b, first, std::max(count, 0), copies.p, st);
    if (r < 0) return r;
    struct timeval tv;
    char tc[TIME_TC_SIZE];
    out.reserve(copies.p->items.size());
    for (mivrabox_event *e : copies.p->items) {
        mivrabox_event &copy = *e;
        time_ms2tv(copy.start, &tv);
        time_tv2tc(&tv, tc);
        copy.start_time = tc;
        bus_event_text t;
        mivrabox_event_format_append(&copy, t.line);
        // The same bound as a single GetEvent.
        if (t.line.size() >= MIVRABOX_LINE_SIZE) t.line.resize(MIVRABOX_LINE_SIZE - 1);
        t.flags = int64_t(copy.flags.load());
        t.sys_id = copy.sys_id;
        t.start = copy.start;
        out.push_back(std::move(t));
    }
    return int(out.size());
}

int bus_ply_save(bus *b, const char *path, mivrabox_state *st) {
    // Copied in short holds, as the save thread copies it: a clone of every event in one hold
    // would keep the scheduler waiting for as long.
    ply_ref dup;
    if (ply_new(&dup.p) < 0) return -12;
    int r = bus_ply_copy(b, 0, -1, dup.p, st);
    if (r < 0) return r;
    for (int i = 0; i < dup.p->count(); i++) bus_ply_item_start_str(dup.p, i);
    return ply_save(dup.p, path);
}

int bus_ply_flagged(bus *b, uint64_t mask, std::vector<bus_flagged> &out, mivrabox_state *st) {
    std::unordered_set<std::string> seen;
    int r = bus_ply_visit(b, 0, -1, st, nullptr, [&](const mivrabox_event *e) {
        try {
            if (!(e->flags & mask) || !seen.insert(e->media_id.str()).second) return 0;
            out.push_back({e->media_id.str(), e->start_time.str(), e->start});
        } catch (const std::bad_alloc &) {
            return -12;
        }
        return 0;
    });
    // An empty playlist leaves the state to be taken here.
    if (r == 0 && st) bus_ply_state(b, st);
    if (r < 0) out.clear();
    return r < 0 ? r : int(out.size());
}

int bus_ply_search_event(bus *b, const char *key, int start, int flags, mivrabox_state *st) {
    lock_t lk(b->lock);
    if (st) bus_ply_state(b, st);
    int count = b->playlist->count();
    if (start < -1) start = -1;
    if (!key || start >= count || flags == 0 || start + 1 >= count) return -2;
    auto hit = [key](const char *field) { return strcasestr(field, key) != nullptr; };
    const bool by_id = flags & BUS_SEARCH_SYS_ID;
    const int64_t id = by_id ? strtoll(key, nullptr, 10) : 0;
    for (int i = start + 1; i < count; i++) {
        const mivrabox_event *e = at(b, i);
        if ((flags & 1) && hit(e->title.c_str())) return i;
        if ((flags & 2) && hit(e->media_id.c_str())) return i;
        if ((flags & 4) && hit(e->assets.c_str())) return i;
        if (by_id && e->sys_id == id) return i;
        for (const mivrabox_meta_pair &p : e->pairs) {
            if ((flags & 8) && hit(p.key.c_str())) return i;
            if ((flags & 16) && hit(p.value.c_str())) return i;
        }
    }
    return -2;
}
