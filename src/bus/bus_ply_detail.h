// Helpers of the playlist operations of a bus (bus_ply*.cc).
#pragma once

#include <mutex>
#include <new>
#include <vector>

#include "bus.h"

namespace bus_ply_detail {

// References on a list's events, taken before they go into the bus and given back after.
struct event_refs {
    std::vector<mivrabox_event *> v;
    int take(const std::vector<mivrabox_event *> &items) {
        try {
            v = items;
        } catch (const std::bad_alloc &) {
            return -12;
        }
        for (mivrabox_event *e : v) mivrabox_event_ref(e);
        return 0;
    }
    ~event_refs() {
        for (mivrabox_event *e : v) mivrabox_event_unref(&e);
    }
};

// A list of the caller's own, freed at the end of the scope.
struct ply_ref {
    ply_list *p = nullptr;
    ~ply_ref() {
        if (p) ply_free(&p);
    }
};

using lock_t = std::lock_guard<bus_mutex>;

inline mivrabox_event *at(bus *b, int i) {
    return b->playlist->items[size_t(i)];
}

inline int fill(bus *b, mivrabox_state *st, int r) {
    if (st) bus_ply_state(b, st);
    return r;
}

// The reply of a call whose change left start times to make: they are made first, in short
// holds; the state then shows them.
inline int settled(bus *b, mivrabox_state *st, int r) {
    bus_ply_times_settle(b);
    return fill(b, st, r);
}

}  // namespace bus_ply_detail
