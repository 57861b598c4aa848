// Replies read as they stream, for the calls whose replies may run to tens of megabytes (a day's
// absent list, a remote folder's listing): xmlrpc-c builds a value tree many times the size of
// the reply, and its parser does not survive running out of memory. Here the reply is read one
// node at a time and only what the caller keeps stays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum mivra_stream_type {
    MIVRA_ST_STRING,
    MIVRA_ST_INT,  // i4, int
    MIVRA_ST_I8,
    MIVRA_ST_OTHER,  // double, boolean, base64, date, nil: kept as text, never decoded here
    MIVRA_ST_STRUCT,
    MIVRA_ST_ARRAY,
};

// One member of a struct (or one array item, name empty). A nested struct or array carries its
// type only.
struct mivra_stream_value {
    std::string name;
    mivra_stream_type type = MIVRA_ST_STRING;
    std::string text;
    // As xmlrpc-c's "s", "i" and "I" read it: false for another type or a number that does not
    // read whole.
    bool as_int(int *out) const;
    bool as_i8(int64_t *out) const;
};

// Where a streamed reply goes. Its param must be a struct: each of its members but `list` goes
// to member(), and each item of the array member `list` to item() (a struct item as its members,
// a scalar item as one value), in reply order and before the members that follow the list. A
// negative return ends the reading with that result.
class mivra_stream_sink {
   public:
    explicit mivra_stream_sink(const char *list) : list_(list) {}
    virtual ~mivra_stream_sink() = default;
    virtual int member(const mivra_stream_value &v) = 0;
    virtual int item(const std::vector<mivra_stream_value> &members) = 0;
    const char *list() const { return list_; }
    // True once the reply's list member was met (an empty list hands no item).
    bool saw_list() const { return saw_list_; }
    void mark_list() { saw_list_ = true; }

   private:
    const char *list_;
    bool saw_list_ = false;
};

// The pooled call with its reply streamed into sink. 0 when the whole reply was read; -14 for a
// call that failed, a fault answer or a reply that does not read (written on standard error
// under fn as the other calls write theirs); -12 when memory ran out; or the sink's result.
int mivra_stream_call(const char *fn, const char *url, const char *method, mivra_stream_sink &sink,
                      const char *format, ...);
// The reading alone, over a reply already received. Returns as above; 1 for a fault answer,
// which the caller reads with xmlrpc-c (faults are small).
int mivra_stream_parse(const char *fn, const char *xml, size_t len, mivra_stream_sink &sink);
