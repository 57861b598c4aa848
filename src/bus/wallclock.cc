#include "wallclock.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>

#include "tc.h"

int64_t time_tv2ms(const struct timeval *tv) {
    return int64_t(tv->tv_sec) * 1000 + int64_t(tv->tv_usec) / 1000;
}

void time_ms2tv(int64_t ms, struct timeval *tv) {
    tv->tv_sec = time_t(ms / 1000);
    tv->tv_usec = suseconds_t((ms % 1000) * 1000);
}

void time_tv2tc(const struct timeval *tv, char *out) {
    time_t t = tv->tv_sec;
    struct tm tm = {};
    localtime_r(&t, &tm);
    int f = tc_sec2frames(double(tv->tv_usec) / 1e6);
    snprintf(out, TIME_TC_SIZE, "%.2d:%.2d:%.2d:%.2d", tm.tm_hour, tm.tm_min, tm.tm_sec, f);
}

void time_tc_today2tv(const char *tc, struct timeval *tv) {
    int h = 0, m = 0, s = 0, f = 0;
    tc_str2hmsf(tc, &h, &m, &s, &f);
    struct timeval now;
    time_now(&now);
    time_t t = now.tv_sec;
    struct tm tm = {};
    localtime_r(&t, &tm);
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    tm.tm_isdst = -1;  // let the local rules decide daylight saving for that time of day
    tv->tv_sec = mktime(&tm);
    // In whole milliseconds as every start is kept: the frame written from it is f again.
    tv->tv_usec = suseconds_t(tc_frames2ms(f)) * 1000;
}

namespace {
std::atomic<int64_t> g_advance_us{0};

// System time plus the advance, in microseconds since the epoch.
int64_t advanced_us() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec + g_advance_us.load();
}
}  // namespace

void time_advance_set(int64_t us) {
    g_advance_us.store(us);
}

bool time_advance_add(int64_t us, int64_t *out) {
    int64_t old = g_advance_us.load(), sum;
    do {
        if (__builtin_add_overflow(old, us, &sum) || !time_advance_sane(sum)) return false;
    } while (!g_advance_us.compare_exchange_weak(old, sum));
    *out = sum;
    return true;
}

void time_now(struct timeval *tv) {
    int64_t us = advanced_us() + 1000;
    tv->tv_sec = time_t(us / 1000000);
    tv->tv_usec = suseconds_t(us % 1000000);
}

int64_t time_now_ms() {
    return advanced_us() / 1000;
}

int64_t time_now_us() {
    return advanced_us();
}

namespace {

constexpr int64_t DAY_S = 86400;

int64_t floor_div(int64_t a, int64_t b) {
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

// UTC offset in seconds in force at the instant t (seconds since the epoch).
int64_t offset_at(int64_t t, int64_t fallback) {
    const time_t tt = time_t(t);
    struct tm tm = {};
    if (!localtime_r(&tt, &tm)) return fallback;
    return tm.tm_gmtoff;
}

// The instants at which the local wall clock shows w (a local date and time counted as seconds
// since the epoch): one, or two, earlier first, where a change of the offset repeats it. Where a
// change skips w, the instant of the change, the first after the gap; *gap tells.
int wall_instants(int64_t w, int64_t fallback, int64_t out[2], bool *gap) {
    // Local offsets lie within 16 hours of UTC, so every instant showing w lies within 16 hours
    // of it; the offsets at both ends of that span are the ones to try (zones change at most
    // once in such a span).
    constexpr int64_t span = 16 * 3600;
    const int64_t before = offset_at(w - span, fallback), after = offset_at(w + span, fallback);
    *gap = false;
    if (before == after) {
        out[0] = w - before;
        return 1;
    }
    int n = 0;
    for (int64_t off : {before, after})
        if (offset_at(w - off, fallback) == off) out[n++] = w - off;
    if (n == 2 && out[0] > out[1]) std::swap(out[0], out[1]);
    if (n > 0) return n;
    // Skipped: the change lies between the two readings; find its first second.
    int64_t lo = std::min(w - before, w - after), hi = std::max(w - before, w - after);
    const int64_t off_lo = offset_at(lo, fallback);
    while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        (offset_at(mid, fallback) == off_lo ? lo : hi) = mid;
    }
    out[0] = hi;
    *gap = true;
    return 1;
}

}  // namespace

int64_t time_tc_near(const char *tc, int64_t ref_ms) {
    int h = 0, m = 0, s = 0, f = 0;
    tc_str2hmsf(tc, &h, &m, &s, &f);
    constexpr int64_t day_ms = DAY_S * 1000;
    int64_t tod = ((int64_t(h) * 60 + m) * 60 + s) * 1000 + tc_frames2ms(f);
    tod = (tod % day_ms + day_ms) % day_ms;
    const int64_t ref_s = floor_div(ref_ms, 1000);
    const int64_t ref_off = offset_at(ref_s, 0);
    // Midnight of ref's local date, as a wall time.
    const int64_t midnight = floor_div(ref_s + ref_off, DAY_S) * DAY_S;
    int64_t best = 0, best_d = -1;
    auto consider = [&](int64_t day) {
        int64_t t[2];
        bool gap = false;
        const int n = wall_instants(midnight + day * DAY_S + tod / 1000, ref_off, t, &gap);
        for (int i = 0; i < n; i++) {
            const int64_t at = t[i] * 1000 + (gap ? 0 : tod % 1000);
            const int64_t d = at > ref_ms ? at - ref_ms : ref_ms - at;
            // Ties keep the earlier candidate: ref's own date comes first.
            if (best_d < 0 || d < best_d) best = at, best_d = d;
        }
    };
    consider(0);
    // Days last 23 to 25 hours: an occurrence within ten hours of ref is nearer than any on
    // another date.
    if (best_d > 10 * 3600 * 1000) {
        consider(-1);
        consider(1);
    }
    return best;
}
