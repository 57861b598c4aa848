// The error-flag list read as it streams: a day's list runs to tens of megabytes, too many for a
// record per event and xmlrpc-c's value tree of the reply.
#include <string>
#include <vector>

#include "mivra_call.h"
#include "mivra_stream.h"
#include "mivrabox_client.h"

namespace {

// The error-flag list as it streams: "result" and each entry's three members, decoded as
// "{s:s,s:s,s:I,*}" decodes them.
class flag_sink : public mivra_stream_sink {
   public:
    flag_sink(const std::function<int(const mivrabox_flag_entry &)> &fn)
        : mivra_stream_sink("list"), fn_(fn) {}
    int member(const mivra_stream_value &v) override {
        if (v.name == "result" && !have_result_) have_result_ = v.as_int(&result_);
        return 0;
    }
    int item(const std::vector<mivra_stream_value> &m) override {
        const mivra_stream_value *media = nullptr, *start_time = nullptr, *start = nullptr;
        for (const mivra_stream_value &v : m) {
            // The first of a name counts, as in a struct read by xmlrpc-c.
            if (v.name == "media_id" && !media) media = &v;
            if (v.name == "start_time" && !start_time) start_time = &v;
            if (v.name == "start" && !start) start = &v;
        }
        mivrabox_flag_entry e;
        if (!media || media->type != MIVRA_ST_STRING || !start_time ||
            start_time->type != MIVRA_ST_STRING || !start || !start->as_i8(&e.start)) {
            mivra_err("%s:%d: xmlrpc_decompose_value(ssI) failed: %s (%d)\n",
                      "mivrabox_errorflag_list", __LINE__, "an entry lacks one of its members",
                      XMLRPC_TYPE_ERROR);
            return RESULT_NO_ANSWER;
        }
        e.media_id = media->text;
        e.start_time = start_time->text;
        count_++;
        return fn_(e);
    }
    const std::function<int(const mivrabox_flag_entry &)> &fn_;
    int result_ = 0, count_ = 0;
    bool have_result_ = false;
};

}  // namespace

int mivrabox_errorflag_scan(const char *url, int bus, int mask,
                            const std::function<int(const mivrabox_flag_entry &)> &fn) {
    static const char fn_name[] = "mivrabox_errorflag_list";
    static const char method[] = "MivraBox.ErrorFlagList";
    flag_sink sink(fn);
    static const char who[] = "mivrabox_errorflag_list/parser_std_response";
    int r = mivra_stream_call(who, url ? url : "", method, sink, "(ii)", bus, mask);
    if (r < 0) return r;
    if (!sink.have_result_) {
        mivra_err("%s: decompose value failed: %s (%d) [%s:%d]\n", who,
                  "Value of type STRUCT has no member 'result' of type int", XMLRPC_INDEX_ERROR,
                  MIVRA_HERE);
        return RESULT_NO_ANSWER;
    }
    if (sink.result_ < 0) {
        mivra_errtext text(-sink.result_);
        mivra_err("%s: %s return %d (%s)\n", who, method, sink.result_, text.str);
        return sink.result_;
    }
    if (!sink.saw_list()) {
        mivra_err("%s: decompose value failed: %s (%d) [%s:%d]\n", fn_name,
                  "Value of type STRUCT has no member 'list' of type array", XMLRPC_INDEX_ERROR,
                  MIVRA_HERE);
        return RESULT_NO_ANSWER;
    }
    return sink.count_;
}
