// The media threads of a bus: the queue thread resolves new media with the library, the state
// thread follows the library's change list.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>

#include "bus.h"
#include "bus_lib_detail.h"
#include "log.h"
#include "mivra_io.h"
#include "mivra_lib.h"
#include "tc.h"

namespace {

using namespace bus_lib_detail;
using lock_t = std::lock_guard<bus_mutex>;

// Index of o in l, -2 when it is no longer there.
int index_of(const lib_object_list &l, const lib_object *o) {
    size_t i = o->slot - l.base;  // wraps past the end for a slot below the base
    return i < l.items.size() && l.items[i].get() == o ? int(i) : -2;
}

// Moves o from one list to the end of another, under the bus lock.
void move_object(lib_object_list &from, lib_object_list &to, lib_object *o) {
    int i = index_of(from, o);
    if (i < 0) return;
    // Taken out by the list itself, which then keeps its name index without a rebuild.
    lib_object *p = from.items[size_t(i)].get();
    lib_object_list_remove(&from, i);
    lib_object_list_push(&to, p);
}

// The library's answer for one queued media, looked up without the bus lock.
struct lookup {
    int result = 0;  // < 0 and not -2: the library could not be asked
    bool present = false;
    std::string origin;
    std::string duration;
    std::string tc_mark_in, tc;  // the library's timecodes of the media, when it gives them
};

lookup lib_lookup(bus *b, const std::string &id) {
    lookup l;
    // Live sources are never in the library: their id is their origin.
    if (id[0] == '#') {
        l.present = true;
        l.origin = id;
        if (b->hooks->live_duration) l.duration = b->hooks->live_duration;
        return l;
    }
    text4k value, object;
    int64_t shm = 0;
    l.result = mivra_io_basename_item(b->lib_url.c_str(), id.c_str(), &value, &object, &shm);
    if (l.result < 0) return l;
    l.present = true;
    l.origin = object.str();
    std::unique_ptr<mivra_lib_item> item;
    int r = mivra_lib_meta_item(b->lib_url.c_str(), l.origin.c_str(), &item);
    if (r < 0 || !item) {
        log_msg(LOG_ERROR, "%s[%d] mivra_lib_meta_item(%s) failed, r=%d", "bus_lib_proc_queue",
                b->index, text_shown(l.origin).c_str(), r);
    } else {
        char tc[TC_TEXT_SIZE];
        l.duration = tc_frames2str(tc_sec2frames(item->duration_eff), tc);
        l.tc_mark_in = item->timecode_at_mark_in.str();
        l.tc = item->timecode.str();
    }
    return l;
}

}  // namespace

void bus_lib_proc_queue(bus *b) {
    // Start times left by the answers are made at least this often while answers keep coming.
    constexpr auto kCarryAfter = std::chrono::milliseconds(250);
    log_msg(LOG_INFO, "%s[%d] started", "bus_lib_proc_queue", b->index);
    mivra_thread_bound(MIVRA_BOUND_LIBRARY_MS);
    while (!b->exit) {
        lib_object *o = nullptr;
        std::string id;
        bool carry = false;
        {
            lock_t lk(b->lock);
            // The unused objects at the front go a bounded batch a hold (a closed playlist may
            // leave thousands).
            constexpr int kBatch = 2048;
            int unused = 0;
            while (unused < std::min(b->queued.count(), kBatch) && obj(b->queued, unused)->ref <= 0)
                unused++;
            lib_object_list_delete_front(&b->queued, unused);
            if (unused == kBatch) continue;
            // Without a library nothing resolves; only the unused objects are let go.
            if (b->queued.count() > 0 && !b->lib_url.empty()) {
                o = obj(b->queued, 0);
                id = o->object;
            }
            // Start times left by the answers are made before the thread rests, and now and
            // then while answers keep coming (each answer moves them on by a slice already).
            carry = b->times.pending &&
                    (!o || std::chrono::steady_clock::now() - b->times.since > kCarryAfter);
        }
        if (carry) bus_ply_times_settle(b);
        if (!o || id.empty()) {
            if (o) {
                lock_t lk(b->lock);
                move_object(b->queued, b->absent, o);
                continue;
            }
            if (bus_sleep(b, 800)) break;
            continue;
        }
        // o stays valid without the lock: only this thread deletes from QUEUED, and only its
        // first entry is referred to between lock periods.
        lookup l = lib_lookup(b, id);
        if (l.result < 0 && l.result != -2) {
            if (b->hooks->note)
                b->hooks->note(b, bus_note::lookup_failed, nullptr, id.c_str(), l.result);
            else
                bus_note_log(b, bus_note::lookup_failed, nullptr, id.c_str(), l.result);
            {
                // To the end: one media the library cannot answer for blocks no other.
                lock_t lk(b->lock);
                move_object(b->queued, b->queued, o);
            }
            if (bus_sleep(b, 3000)) break;
            continue;
        }
        lock_t lk(b->lock);
        o->duration = l.duration;
        o->origin = l.origin;
        o->timecode_at_mark_in = l.tc_mark_in;
        o->timecode = l.tc;
        if (o->ref <= 0) {
            log_msg(LOG_INFO, "%s[%d] ORPHANED object={%s}, origin={%s}", "bus_lib_proc_queue",
                    b->index, text_shown(o->object).c_str(), text_shown(o->origin).c_str());
            lib_object_list_delete(&b->queued, index_of(b->queued, o));
            continue;
        }
        move_object(b->queued, l.present ? b->present : b->absent, o);
        log_msg(LOG_INFO, "%s[%d] CHECKED object={%s}, origin={%s}, dur={%s} f_new=%d",
                "bus_lib_proc_queue", b->index, text_shown(o->object).c_str(),
                text_shown(o->origin).c_str(), text_shown(o->duration).c_str(), int(l.present));
        bus_ply_lib_handle_event_metas(b, o, l.present ? 1 : 0);
    }
    log_msg(LOG_INFO, "%s[%d] finished", "bus_lib_proc_queue", b->index);
}

namespace {

// Applies one change entry of the library, under the bus lock.
void lib_amend(bus *b, const char *entry) {
    b->lock.assert_held();
    const text_shown shown(entry);
    log_msg(LOG_INFO, "%s[%d] {%s}", "bus_lib_proc_state", b->index, shown.c_str());
    const char *name = entry + 1;
    if (entry[0] == '-' && *name) {
        for (int i; (i = lib_object_list_find_origin(&b->present, name)) >= 0;) {
            lib_object *o = obj(b->present, i);
            log_msg(LOG_INFO, "%s[%d] PRESENT->ABSENT object=[%s], origin=[%s]",
                    "bus_lib_proc_state", b->index, text_shown(o->object).c_str(),
                    shown.c_str() + 1);
            o->origin.clear();
            move_object(b->present, b->absent, o);
            bus_ply_lib_handle_event_metas(b, o, 0);
        }
    } else if (entry[0] == '+' && *name) {
        while (lib_object *o = find_obj(b->absent, name)) {
            log_msg(LOG_INFO, "%s[%d] ABSENT->PRESENT object=[%s], origin=[%s]",
                    "bus_lib_proc_state", b->index, text_shown(o->object).c_str(),
                    shown.c_str() + 1);
            o->origin = name;
            move_object(b->absent, b->queued, o);
        }
    } else {
        log_msg(LOG_ERROR, "%s[%d] FAILED TO PARSE {%s}", "bus_lib_proc_state", b->index,
                shown.c_str());
    }
}

}  // namespace

void bus_lib_proc_state(bus *b) {
    log_msg(LOG_INFO, "%s[%d] started", "bus_lib_proc_state", b->index);
    mivra_thread_bound(MIVRA_BOUND_LIBRARY_MS);
    int64_t amend = 0;
    time_t polled = 0;
    bool slept = false;
    while (!b->exit) {
        time_t now = time(nullptr);
        if (!(polled && polled + 3 >= now && slept) && !b->lib_url.empty()) {
            std::unique_ptr<mivra_lib_usage> u;
            int r = mivra_lib_state(b->lib_url.c_str(), 512, &u);
            if (r < 0 || !u) {
                log_msg(LOG_ERROR, "%s[%d] mivra_lib_state failed, r=%d", "bus_lib_proc_state",
                        b->index, r);
                if (bus_sleep(b, 3000)) break;
                polled = now;
                slept = true;
                continue;
            }
            if (u->amend_idx > amend) {
                int64_t n = std::min<int64_t>(int64_t(u->amend.size()), u->amend_idx - amend);
                {
                    lock_t lk(b->lock);
                    for (int64_t i = n - 1; i >= 0; i--) lib_amend(b, u->amend[size_t(i)].c_str());
                }
                amend = u->amend_idx;
                polled = now;
                slept = false;
                continue;
            }
            amend = u->amend_idx;
            polled = now;
        }
        if (bus_sleep(b, 800)) break;
        slept = true;
    }
    log_msg(LOG_INFO, "%s[%d] finished", "bus_lib_proc_state", b->index);
}
