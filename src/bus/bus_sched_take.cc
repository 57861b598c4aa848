// Fallback and take requests of the bus scheduler.
#include "bus_sched_detail.h"
#include "mivra.h"
#include "tc.h"

namespace bus_sched_detail {

// Reads the bus folder's fallback playlist when one was asked for and none is pending.
ply_list *fallback_load(sched &s) {
    bus *b = s.b;
    {
        lock_t lk(b->lock);
        if (!b->fallback_req || s.fallback >= 0) return nullptr;
        b->fallback_req = 0;
    }
    std::string path;
    ply_list *l = nullptr;
    int r = path_join(path, b->path.view(), "fallback.ply");
    if (r == 0) r = ply_load(&l, path.c_str());
    log_msg(LOG_INFO, "%s: FALLBACK happens, path=[%s], r=%d", "bus_ply_proc", path.c_str(), r);
    if (r < 0 && l) ply_free(&l);
    return r < 0 ? nullptr : l;
}

// The fallback sequence follows the current event, then the interrupted event airs again.
void fallback_insert(sched &s, ply_list *l) {
    bus *b = s.b;
    ply_list *ply = b->playlist;
    // An empty fallback playlist changes nothing: a lone copy of the current event would only
    // be taken for it.
    if (l->count() == 0) {
        ply_free(&l);
        return;
    }
    int k = ply->count() > 0 ? 1 : 0;
    if (k) {
        mivrabox_event *copy = mivrabox_event_clone(at(b, 0));
        if (copy) {
            copy->start = 0;
            copy->flags = 0;
            l->items.push_back(copy);
        }
    }
    for (int j = 0; j < l->count(); j++) {
        mivrabox_event *e = l->items[size_t(j)];
        e->flags = 0;
        int idx = ply_insert_event(ply, e, k + j, 1);
        if (idx >= 0) bus_ply_item_register(b, at(b, idx));
    }
    bus_ply_start_time_recalc(ply);
    if (k < ply->count()) s.fallback = at(b, k)->sys_id;
    ply_free(&l);
}

namespace {

void take_start(sched &s, int t) {
    bus *b = s.b;
    log_msg(LOG_INFO, "%s: TAKE next_idx=%d, start=%s", "bus_ply_proc", t,
            tod_text(at(b, t)->start).c_str());
    s.take = at(b, t)->sys_id;
    s.take_waiting = false;
}

}  // namespace

// Take decision of a turn, under the lock: a new request replaces a waiting take.
void take_decide(sched &s) {
    s.b->lock.assert_held();
    bus *b = s.b;
    ply_list *ply = b->playlist;
    if (b->take_req) {
        b->take_req = 0;
        int t = ply->count() > 0 && playing(at(b, 0)) ? 1 : 0;
        // A take ends a gap filler's loop: its repeats are passed over, or the operator could
        // never leave it before its fixed-time event.
        if (t == 1 && at(b, 0)->start_mode == 'G')
            while (t < ply->count() && at(b, t)->start_mode == 'G' &&
                   at(b, t)->media_id.view() == at(b, 0)->media_id.view())
                t++;
        if (t < ply->count()) take_start(s, t);
        return;
    }
    if (b->take_n) {
        int n = b->take_n;
        b->take_n = 0;
        // An index past the end takes nothing.
        if (n >= 0 && n < ply->count()) take_start(s, n);
        return;
    }
    if (s.fallback >= 0 && s.take < 0) {
        int f = ply_find_sys_id(ply, s.fallback);
        if (f < 0) {
            s.fallback = -1;
        } else if (at(b, f)->flags & MEDIA_KNOWN) {
            log_msg(LOG_INFO, "%s: fallback to next_idx=%d", "bus_ply_proc", f);
            s.fallback = -1;
            take_start(s, f);
        }
    }
}

// Runs a waiting take one step; true while it still waits (the turn does nothing else).
bool take_step(sched &s) {
    bus *b = s.b;
    ply_list *ply = b->playlist;
    if (s.take < 0) return false;
    int t = ply_find_sys_id(ply, s.take);
    if (t < 0) {
        log_msg(LOG_ERROR, "%s: taken event left the playlist, take dropped", "bus_ply_proc");
        s.take = -1;
        return false;
    }
    mivrabox_event *e = at(b, t);
    // Its media state still unknown: cued as soon as it is known.
    if (!(e->flags & MEDIA_KNOWN)) return true;
    // A cue that failed before the take is asked again, once.
    const bool requested = ply->last_cued_sys_id == e->sys_id && (e->flags & MIVRABOX_F_CUE_REQ);
    if (!requested || (!s.take_waiting && (e->flags & MIVRABOX_F_CUE_FAILED))) _send_cue(b, t);
    // The play follows the player's answer to the cue, as a play at its time does.
    if (!(e->flags & CUE_DONE)) {
        auto now = std::chrono::steady_clock::now();
        if (!s.take_waiting) {
            log_msg(LOG_INFO, "%s: waiting until item (e=%p) been cued...", "bus_ply_proc",
                    (void *)e);
            s.take_since = now;
            s.take_waiting = true;
            // Taken, it is due now: a cue still gathering goes with what it has.
            if (b->hooks->cue_hurry) b->hooks->cue_hurry(b, e);
        }
        // The lock is let go between turns, so control calls go on meanwhile; a player that
        // never answers must not hold the take for ever.
        const int limit =
            b->hooks->take_cue_wait_ms > 0 ? b->hooks->take_cue_wait_ms : MIVRA_BOUND_PLAYER_MS;
        if (now - s.take_since < std::chrono::milliseconds(limit)) return true;
        log_msg(LOG_ERROR, "%s: item (e=%p) not cued after %d ms", "bus_ply_proc", (void *)e,
                limit);
    }
    if (s.take_waiting) log_msg(LOG_INFO, "%s: item been cued...", "bus_ply_proc");
    s.take_waiting = false;
    if (!(e->flags & MIVRABOX_F_CUED)) {
        // Played, it would air whatever the player held: the take ends here, and the event is
        // cued again in its turn.
        log_msg(LOG_ERROR, "%s: taken item (e=%p) {%s} did not reach the player, not played",
                "bus_ply_proc", (void *)e, text_shown(e->media_id).c_str());
        s.take = -1;
        e->flags &= ~(MIVRABOX_F_CUE_REQ | CUE_DONE);
        if (ply->last_cued_sys_id == e->sys_id) ply->last_cued_sys_id = -1;
        ply->revision++;
        return false;
    }
    s.take = -1;
    if (t > 0) {
        const bool aired = playing(at(b, 0));
        if (aired) {
            bus_ply_item2arl(b, 0);
            // Written here: the play below must not write it again (a fallback copy of the
            // current event shares its sys_id).
            ply->last_played_sys_id = -1;
        }
        t = ply_find_sys_id(ply, e->sys_id);
        bus_ply_not_aired(b, aired ? 1 : 0, t - 1, "a take passed over it");
        bus_ply_delete_range(b, 0, t - 1, nullptr);
    }
    e->start = bus_now_ms(b);
    bus_ply_item_start_str(ply, 0);
    bus_ply_start_time_recalc_moved(ply, 0, 0);
    s.slept = true;
    _send_play(b, 0);
    return false;
}

}  // namespace bus_sched_detail
