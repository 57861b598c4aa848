// File-transfer (MivraFileTransfer.) and transcoder (MivraFileTranscoder.) calls.
#include "mivra_ft.h"
#include "mivra_stream.h"
#include "mivra_svc.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace {

// Decodes one target struct. All eight members must be present as strings, and any other members
// are allowed by the trailing "*". Fields are copied into t only after the whole decompose
// succeeded, so an item that fails leaves t as it was and returns -14.
int ft_target_decompose(xmlrpc_value *v, mivra_ft_target *t, xr_env &env) {
    xr_str s[8];
    xr_decompose(&env, v, "{s:s,s:s,s:s,s:s,s:s,s:s,s:s,s:s,*}", "id", &s[0], "type", &s[1],
                 "title", &s[2], "host", &s[3], "port", &s[4], "path", &s[5], "login", &s[6],
                 "passw", &s[7]);
    if (env.fault()) return RESULT_NO_ANSWER;
    // Field addresses are listed in the same order as the member names in the format, so s[i]
    // lands in f[i]. Reordering one list without the other swaps fields silently.
    text4k *f[] = {&t->id, &t->type, &t->title, &t->host, &t->port, &t->path, &t->login, &t->passw};
    for (int i = 0; i < 8; i++) *f[i] = s[i].get();
    return 0;
}

// The listing's member order: f_delete before f_import.
int ft_request_decompose(xmlrpc_value *v, mivra_ft_request *r, xr_env &env) {
    xr_str target, local, remote, error;
    xmlrpc_int64 updated = 0, created = 0;
    // id, f_delete, f_import, progress and state decode straight into r, so a fault can leave r
    // partly written. capped_list and mivra_filetransfer_request_get pass a scratch record, so
    // such a record never reaches their callers. updated and created are i8 ("I") and go through
    // xmlrpc_int64 locals.
    xr_decompose(&env, v, "{s:i,s:s,s:i,s:i,s:s,s:s,s:i,s:i,s:s,s:I,s:I,*}", "id", &r->id, "target",
                 &target, "f_delete", &r->f_delete, "f_import", &r->f_import, "object_local",
                 &local, "object_remote", &remote, "progress", &r->progress, "state", &r->state,
                 "error", &error, "updated", &updated, "created", &created);
    if (env.fault()) return RESULT_NO_ANSWER;
    r->target = target.get();
    r->object_local = local.get();
    r->object_remote = remote.get();
    r->error = error.get();
    r->updated = updated;
    r->created = created;
    return 0;
}

// Members are read in two decompose passes on the same env. The second runs only when the first
// left no fault, and a fault in either gives -14. t[9] and t[10] are filled by the second pass, so
// the copy loop waits until both passes are done.
int ftc_request_decompose(xmlrpc_value *v, mivra_ftc_request *r, xr_env &env) {
    xr_str t[11];
    xmlrpc_int64 updated = 0, created = 0;
    xr_decompose(&env, v, "{s:i,s:I,s:I,s:i,s:s,s:s,s:s,s:s,s:s,s:s,s:s,s:s,s:i,s:i,s:s,*}", "id",
                 &r->id, "updated", &updated, "created", &created, "f_delete", &r->f_delete,
                 "src_object", &t[0], "src_local", &t[1], "dst_object", &t[2], "dst_local", &t[3],
                 "in", &t[4], "dur", &t[5], "factory", &t[6], "profile", &t[7], "progress",
                 &r->progress, "state", &r->state, "error", &t[8]);
    if (env.fault()) return RESULT_NO_ANSWER;
    xr_str u[3];
    xr_decompose(&env, v, "{s:s,s:i,s:s,s:s,s:s,s:i,*}", "audio_map", &t[9], "audio_conf",
                 &r->audio_conf, "timecode", &t[10], "osd", &u[0], "transfer_target", &u[1],
                 "transfer_f_delete", &r->transfer_f_delete);
    if (env.fault()) return RESULT_NO_ANSWER;
    r->updated = updated;
    r->created = created;
    // This order follows the t indices: error is t[8], audio_map t[9] and timecode t[10]. osd and
    // transfer_target come from u.
    text4k *f[] = {&r->src_object, &r->src_local, &r->dst_object, &r->dst_local,
                   &r->in,         &r->dur,       &r->factory,    &r->profile,
                   &r->error,      &r->audio_map, &r->timecode};
    for (int i = 0; i < 11; i++) *f[i] = t[i].get();
    r->osd = u[0].get();
    r->transfer_target = u[1].get();
    return 0;
}

// Fills at most max records of list from the reply's "list". Each record is decoded aside and
// stored only whole, so the count returned is what the caller may read.
template <class T>
int capped_list(const char *fn, const char *url, const char *method, T *list, int max,
                int (*decode)(xmlrpc_value *, T *, xr_env &), const char *format, int a, int b,
                bool three) {
    // A null list is refused only when records could be written. With max of 0 or below the call
    // still goes out, n comes to 0 or less and the result is 0.
    if (max > 0 && !list) return -22;
    xr_value reply;
    // three picks the format's arity. "(ii)" sends a and max, and "(iii)" sends a, b and max, so
    // max is always the last parameter.
    int result = three ? mivra_record_call(fn, url, method, &reply, format, a, b, max)
                       : mivra_record_call(fn, url, method, &reply, format, a, max);
    if (result < 0) return result;
    xr_value array = mivra_record_list(fn, reply.get());
    if (!array) return RESULT_NO_ANSWER;
    int size = mivra_array_size(fn, array.get());
    if (size < 0) return RESULT_NO_ANSWER;
    // Reads no more than the caller's room. For example, a reply of 50 items with max 20 decodes
    // items 0..19 and leaves the other 30 unread.
    int n = size < max ? size : max;
    for (int i = 0; i < n; i++) {
        xr_value item = mivra_array_item(fn, array.get(), i);
        if (!item) return RESULT_NO_ANSWER;
        // Each item decodes into a fresh T and is moved into list[i] only when whole. On failure,
        // i is the count of records already stored, and list[i] onwards keeps its old contents.
        T rec;
        xr_env env;
        if (decode(item.get(), &rec, env) < 0) {
            mivra_report_decompose(fn, env);
            return i;
        }
        list[i] = std::move(rec);
    }
    // n is negative only when max was negative; that case is reported as 0 records.
    return n < 0 ? 0 : n;
}

}  // namespace

// b is given as 0 here but is not sent, because the two-argument branch ignores it.
int mivra_filetransfer_targets_list(const char *url, int a, mivra_ft_target *list, int max) {
    return capped_list(__func__, url, "MivraFileTransfer.TargetsList", list, max,
                       ft_target_decompose, "(ii)", a, 0, false);
}

int mivra_filetransfer_requests_list(const char *url, int a, int b, mivra_ft_request *list,
                                     int max) {
    return capped_list(__func__, url, "MivraFileTransfer.RequestsList", list, max,
                       ft_request_decompose, "(iii)", a, b, true);
}

int mivra_filetranscoder_requests_list(const char *url, int a, int b, mivra_ftc_request *list,
                                       int max) {
    return capped_list(__func__, url, "MivraFileTranscoder.RequestsList", list, max,
                       ftc_request_decompose, "(iii)", a, b, true);
}

// The reply's "result" is checked by mivra_record_call first, and a negative one is returned as it
// is. The request must then sit in a struct member "item". *req is assigned only after the whole
// item decoded.
int mivra_filetransfer_request_get(const char *url, int id, mivra_ft_request *req) {
    if (!req) return -22;
    xr_value reply;
    int result =
        mivra_record_call(__func__, url, "MivraFileTransfer.RequestGet", &reply, "(i)", id);
    if (result < 0) return result;
    xr_env env;
    xmlrpc_value *raw = nullptr;
    xmlrpc_decompose_value(&env, reply.get(), "{s:S,*}", "item", &raw);
    if (env.fault()) {
        mivra_err("%s: decompose value failed: %s (%d) [%s:%d]", __func__, env.msg(), env.code(),
                  MIVRA_HERE);
        return RESULT_NO_ANSWER;
    }
    xr_value item(raw);
    mivra_ft_request rec;
    // A request that did not decode has no state: the feeder must not read one.
    if (ft_request_decompose(item.get(), &rec, env) < 0) {
        mivra_report_decompose(__func__, env);
        return RESULT_NO_ANSWER;
    }
    *req = std::move(rec);
    return result;
}

int mivra_filetransfer_request_add(const char *url, const mivra_ft_request *r) {
    if (!r) return -22;
    // The wire order puts f_import before f_delete, which differs from the struct's field order.
    // The format "(siiss)" must keep this order.
    return mivra_command(__func__, url, "MivraFileTransfer.RequestAdd", "(siiss)",
                         r->target.c_str(), r->f_import, r->f_delete, r->object_local.c_str(),
                         r->object_remote.c_str());
}

// Each id-only call hands the service's answer through mivra_command unchanged.
int mivra_filetransfer_request_del(const char *url, int id) {
    return mivra_command(__func__, url, "MivraFileTransfer.RequestDel", "(i)", id);
}

int mivra_filetransfer_request_cancel(const char *url, int id) {
    return mivra_command(__func__, url, "MivraFileTransfer.RequestCancel", "(i)", id);
}

int mivra_filetransfer_request_restart(const char *url, int id) {
    return mivra_command(__func__, url, "MivraFileTransfer.RequestRestart", "(i)", id);
}

namespace {

// ProbeRemote and ListRemote up to "result": the reply, or null with the code in *result.
xr_value remote_call(const char *fn, const char *url, const char *method, const char *target,
                     const char *path, int *result) {
    // *result is set to -14 before any check, so every failed exit reports -14 unless the
    // service's own negative result was read.
    xr_value reply = mivra_call(fn, url, method, "(ss)", mivra_opt(target), mivra_opt(path));
    *result = RESULT_NO_ANSWER;
    // A missing reply and a "result" that could not be read both become -14. A negative result
    // yields null with that code, and a non-negative one hands the reply on.
    if (!reply || mivra_method_result(fn, method, reply.get(), result) < 0) {
        *result = RESULT_NO_ANSWER;
        return nullptr;
    }
    return *result < 0 ? nullptr : std::move(reply);
}

}  // namespace

int mivra_filetransfer_probe(const char *url, const char *target, const char *path, int64_t *time,
                             int64_t *size) {
    static const char method[] = "MivraFileTransfer.ProbeRemote";
    int result = 0;
    xr_value reply = remote_call(__func__, url, method, target, path, &result);
    if (!reply) return result;
    xr_env env;
    xmlrpc_int64 t = 0, s = 0;
    xmlrpc_decompose_value(&env, reply.get(), "{s:I,s:I,*}", "time", &t, "size", &s);
    // A probe without time or size must not pass for one that saw the file.
    if (env.fault()) {
        mivra_err("%s: %s, decompose value failed: %s (%d) [%s:%d]\n", __func__, method, env.msg(),
                  env.code(), MIVRA_HERE);
        return RESULT_NO_ANSWER;
    }
    // Outputs are written only after both members decoded, and each only when its address is
    // non-null.
    if (time) *time = t;
    if (size) *size = s;
    return result;
}

namespace {

// ListRemote's reply, read as it streams: a folder may list tens of thousands of names. Names
// past the bound are counted, not kept; an item that is no string ends the names, as in the
// other lists.
class listing_sink : public mivra_stream_sink {
   public:
    // The sink is built for the member "list": the stream reader hands that member's items to
    // item() and every other top-level member to member().
    listing_sink(const char *fn, std::vector<std::string> *out, size_t max)
        : mivra_stream_sink("list"), fn_(fn), out_(out), max_(max) {}
    int member(const mivra_stream_value &v) override {
        // The first "result" that reads as an int is kept, and later ones are ignored. A non-int
        // "result" leaves have_result_ false, so a later one can still set it.
        if (v.name == "result" && !have_result_) have_result_ = v.as_int(&result_);
        return 0;
    }
    int item(const std::vector<mivra_stream_value> &m) override {
        if (broken_) return 0;
        // An item must be exactly one unnamed string value; a struct item arrives as its named
        // members and fails here. After the first bad item, all later items are ignored, but
        // reading goes on and the names already kept stay.
        if (m.size() != 1 || !m[0].name.empty() || m[0].type != MIVRA_ST_STRING) {
            mivra_err("%s/parse_custom_list: xmlrpc_array_read_item failed: %s (%d)", fn_,
                      "Value is not a string", XMLRPC_TYPE_ERROR);
            broken_ = true;
            return 0;
        }
        // listed_ counts every string item, and kept_ counts only those within max. For example,
        // 250 names with max 100 give kept_ 100 and listed_ 250.
        listed_++;
        if (kept_ < max_) {
            out_->push_back(m[0].text);
            kept_++;
        }
        return 0;
    }
    const char *fn_;
    std::vector<std::string> *out_;
    size_t max_, kept_ = 0, listed_ = 0;
    int result_ = 0;
    bool have_result_ = false, broken_ = false;
};

}  // namespace

int mivra_filetransfer_list(const char *url, const char *target, const char *path,
                            std::vector<std::string> *list) {
    // SIZE_MAX as max keeps every name, so only the reply's size limit bounds the list.
    return mivra_filetransfer_list_bounded(url, target, path, list, SIZE_MAX, nullptr);
}

int mivra_filetransfer_list_bounded(const char *url, const char *target, const char *path,
                                    std::vector<std::string> *list, size_t max, size_t *listed) {
    static const char method[] = "MivraFileTransfer.ListRemote";
    // *listed is zeroed first so it reads 0 on every failing path, including the null-list
    // refusal.
    if (listed) *listed = 0;
    if (!list) return -22;
    // before remembers the caller's own entries, so a failure trims the list back to exactly
    // these.
    size_t before = list->size();
    listing_sink sink(__func__, list, max);
    int r =
        mivra_stream_call(__func__, url, method, sink, "(ss)", mivra_opt(target), mivra_opt(path));
    // The checks run in a fixed order. A missing "result" gives -14, a negative result is passed
    // on as it is, and a missing "list" member gives -14. Only when all three pass are names
    // handed over.
    if (r >= 0 && !sink.have_result_) {
        mivra_err("%s: %s, decompose value failed: %s (%d) [%s:%d]\n", __func__, method,
                  "Value of type STRUCT has no member 'result' of type int", XMLRPC_INDEX_ERROR,
                  MIVRA_HERE);
        r = RESULT_NO_ANSWER;
    } else if (r >= 0 && sink.result_ < 0) {
        mivra_report_result(__func__, method, sink.result_);
        r = sink.result_;
    } else if (r >= 0 && !sink.saw_list()) {
        mivra_err("%s/parse_custom_list: decompose value failed: %s (%d) [%s:%d]\n", __func__,
                  "Value of type STRUCT has no member 'list' of type array", XMLRPC_INDEX_ERROR,
                  MIVRA_HERE);
        r = RESULT_NO_ANSWER;
    }
    // A failed reply hands over nothing, even the names read before its fault showed.
    if (r < 0) {
        list->resize(before);
        return r;
    }
    if (listed) *listed = sink.listed_;
    // kept_ is clamped to INT_MAX so the int return cannot wrap. A listing past that size still
    // reports its full count through *listed.
    return int(std::min<size_t>(sink.kept_, INT_MAX));
}

int mivra_filetranscoder_request_add(const char *url, const mivra_ftc_request *r) {
    if (!r) return -22;
    // Wire order: src_object, in, dur, dst_object, factory, profile, f_delete, audio_map,
    // audio_conf, timecode, osd, transfer_target, transfer_f_delete. This matches the format
    // letter for letter. src_local and dst_local are not sent.
    return mivra_command(__func__, url, "MivraFileTranscoder.RequestAdd", "(ssssssisisssi)",
                         r->src_object.c_str(), r->in.c_str(), r->dur.c_str(),
                         r->dst_object.c_str(), r->factory.c_str(), r->profile.c_str(), r->f_delete,
                         r->audio_map.c_str(), r->audio_conf, r->timecode.c_str(), r->osd.c_str(),
                         r->transfer_target.c_str(), r->transfer_f_delete);
}

// These calls take the same shape as their transfer-side counterparts: one id, with the service's
// result returned.
int mivra_filetranscoder_request_del(const char *url, int id) {
    return mivra_command(__func__, url, "MivraFileTranscoder.RequestDel", "(i)", id);
}

int mivra_filetranscoder_request_cancel(const char *url, int id) {
    return mivra_command(__func__, url, "MivraFileTranscoder.RequestCancel", "(i)", id);
}

int mivra_filetranscoder_request_restart(const char *url, int id) {
    return mivra_command(__func__, url, "MivraFileTranscoder.RequestRestart", "(i)", id);
}
