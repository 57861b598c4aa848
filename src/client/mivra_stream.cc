// The streamed reply: libxml2's reader walks the methodResponse node by node, so memory stays the
// reply itself and the one item being read.
#include "mivra_stream.h"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

#include "mivra_call.h"

namespace {

// Why a reply did not read, for the text written under the caller's name.
struct stream_error {
    const char *why;
};

// The parser's errors are the reply's: they are reported once under the caller's name, not on
// the parser's own channel.
void no_report(void *, xmlErrorPtr) {}

// A decimal number as xmlrpc-c reads one, blanks around it allowed.
bool read_number(const std::string &text, long long *out) {
    size_t a = text.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return false;
    std::string digits = text.substr(a, text.find_last_not_of(" \t\r\n") - a + 1);
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(digits.c_str(), &end, 10);
    if (errno != 0 || end == digits.c_str() || *end != '\0') return false;
    *out = v;
    return true;
}

struct reader_free {
    void operator()(xmlTextReader *r) const { xmlFreeTextReader(r); }
};

class reply_reader {
   public:
    reply_reader(const char *xml, size_t len)
        : r_(xmlReaderForMemory(xml, int(len), nullptr, nullptr, XML_PARSE_NONET)) {}
    bool ok() const { return r_ != nullptr; }
    void quiet() { xmlTextReaderSetStructuredErrorHandler(r_.get(), no_report, nullptr); }

    // Next node of any kind; false at the end of the document.
    bool next() {
        if (skip_) {
            skip_ = false;
            return skipped_to_node_;
        }
        int k = xmlTextReaderRead(r_.get());
        if (k < 0) throw stream_error{"not well-formed XML"};
        return k == 1;
    }
    // Next element start or end, over text between the markup (blanks and comments).
    int next_tag() {
        while (next()) {
            int t = type();
            if (t == XML_READER_TYPE_ELEMENT || t == XML_READER_TYPE_END_ELEMENT) return t;
            if (is_text(t) && !blank(value())) throw stream_error{"text where markup belongs"};
        }
        throw stream_error{"the reply ends early"};
    }
    void expect_start(std::string_view tag) {
        if (next_tag() != XML_READER_TYPE_ELEMENT || name() != tag)
            throw stream_error{"unexpected element"};
    }
    void expect_end() {
        if (next_tag() != XML_READER_TYPE_END_ELEMENT) throw stream_error{"unexpected element"};
    }
    // Passes over the element the reader stands on, with its content.
    void skip_element() {
        if (empty()) return;
        int k = xmlTextReaderNext(r_.get());
        if (k < 0) throw stream_error{"not well-formed XML"};
        skip_ = true;  // already on the node that follows
        skipped_to_node_ = k == 1;
    }
    // The text up to the end of the element the reader stands on.
    void text_to_end(std::string &out) {
        out.clear();
        if (empty()) return;
        while (next()) {
            int t = type();
            if (is_text(t)) {
                out += value();
            } else if (t == XML_READER_TYPE_END_ELEMENT) {
                return;
            } else if (t == XML_READER_TYPE_ELEMENT) {
                throw stream_error{"markup inside a scalar"};
            }
        }
        throw stream_error{"the reply ends early"};
    }
    // Reads the <value> the reader stands on into v; a struct's members go into members when
    // given (one level: a nested value carries its type only), else the struct is passed over.
    void read_value(mivra_stream_value &v, std::vector<mivra_stream_value> *members) {
        v.type = MIVRA_ST_STRING;
        v.text.clear();
        if (empty()) return;
        std::string loose;  // text of a value without a type element
        bool typed = false;
        while (next()) {
            int t = type();
            if (is_text(t)) {
                if (!typed) loose += value();
                continue;
            }
            if (t == XML_READER_TYPE_END_ELEMENT) {
                if (!typed) v.text = std::move(loose);
                return;
            }
            if (t != XML_READER_TYPE_ELEMENT) continue;
            if (typed) throw stream_error{"two types in one value"};
            typed = true;
            std::string_view tag = name();
            if (tag == "struct") {
                v.type = MIVRA_ST_STRUCT;
                if (members)
                    read_struct(*members);
                else
                    skip_element();
            } else if (tag == "array") {
                v.type = MIVRA_ST_ARRAY;
                skip_element();
            } else {
                v.type = tag == "string"                 ? MIVRA_ST_STRING
                         : (tag == "i4" || tag == "int") ? MIVRA_ST_INT
                         : tag == "i8"                   ? MIVRA_ST_I8
                                                         : MIVRA_ST_OTHER;
                text_to_end(v.text);
            }
        }
        throw stream_error{"the reply ends early"};
    }
    // The members of the <struct> the reader stands on, nested values by type only.
    void read_struct(std::vector<mivra_stream_value> &members) {
        members.clear();
        if (empty()) return;
        while (next_tag() == XML_READER_TYPE_ELEMENT) {
            if (name() != "member") throw stream_error{"unexpected element"};
            members.emplace_back();
            read_member_head(members.back().name);
            read_value(members.back(), nullptr);
            expect_end();  // </member>
        }
    }
    // <name>...</name> then the start of <value>.
    void read_member_head(std::string &member) {
        expect_start("name");
        text_to_end(member);
        expect_start("value");
    }
    // The items of the array in the <value> the reader stands on, one by one to sink.
    int read_list(mivra_stream_sink &sink) {
        if (empty() || next_tag() != XML_READER_TYPE_ELEMENT || name() != "array")
            throw stream_error{"the list is not an array"};
        bool had_data = !empty();
        if (had_data) {
            expect_start("data");
            if (!empty()) {
                std::vector<mivra_stream_value> item(1);
                std::vector<mivra_stream_value> members;
                while (next_tag() == XML_READER_TYPE_ELEMENT) {
                    if (name() != "value") throw stream_error{"unexpected element"};
                    item[0].name.clear();
                    read_value(item[0], &members);
                    int r = sink.item(item[0].type == MIVRA_ST_STRUCT ? members : item);
                    if (r < 0) return r;
                }
            }
            expect_end();  // </array>
        }
        expect_end();  // </value>
        return 0;
    }
    // The whole methodResponse: 0, 1 for a fault answer, or the sink's negative result.
    int read_response(mivra_stream_sink &sink) {
        expect_start("methodResponse");
        if (next_tag() != XML_READER_TYPE_ELEMENT) throw stream_error{"an empty response"};
        if (name() == "fault") return 1;
        if (name() != "params") throw stream_error{"unexpected element"};
        expect_start("param");
        expect_start("value");
        if (empty() || next_tag() != XML_READER_TYPE_ELEMENT || name() != "struct")
            throw stream_error{"the reply is not a struct"};
        if (!empty()) {
            mivra_stream_value v;
            while (next_tag() == XML_READER_TYPE_ELEMENT) {
                if (name() != "member") throw stream_error{"unexpected element"};
                read_member_head(v.name);
                int r = 0;
                if (sink.list() && v.name == sink.list()) {
                    sink.mark_list();
                    r = read_list(sink);
                } else {
                    read_value(v, nullptr);
                    r = sink.member(v);
                }
                if (r < 0) return r;
                expect_end();  // </member>
            }
        }
        // The rest must still read: a reply cut short is no reply.
        while (next()) {
        }
        return 0;
    }

   private:
    static bool is_text(int t) {
        return t == XML_READER_TYPE_TEXT || t == XML_READER_TYPE_CDATA ||
               t == XML_READER_TYPE_WHITESPACE || t == XML_READER_TYPE_SIGNIFICANT_WHITESPACE;
    }
    static bool blank(std::string_view s) {
        return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
    }
    int type() { return xmlTextReaderNodeType(r_.get()); }
    bool empty() { return xmlTextReaderIsEmptyElement(r_.get()) == 1; }
    std::string_view name() {
        const xmlChar *n = xmlTextReaderConstLocalName(r_.get());
        return n ? std::string_view(reinterpret_cast<const char *>(n)) : std::string_view();
    }
    std::string_view value() {
        const xmlChar *n = xmlTextReaderConstValue(r_.get());
        return n ? std::string_view(reinterpret_cast<const char *>(n)) : std::string_view();
    }

    std::unique_ptr<xmlTextReader, reader_free> r_;
    bool skip_ = false;
    bool skipped_to_node_ = false;
};

}  // namespace

bool mivra_stream_value::as_int(int *out) const {
    long long v = 0;
    if (type != MIVRA_ST_INT || !read_number(text, &v) || v < INT_MIN || v > INT_MAX) return false;
    *out = int(v);
    return true;
}

bool mivra_stream_value::as_i8(int64_t *out) const {
    long long v = 0;
    if (type != MIVRA_ST_I8 || !read_number(text, &v)) return false;
    *out = v;
    return true;
}

int mivra_stream_parse(const char *fn, const char *xml, size_t len, mivra_stream_sink &sink) {
    static std::once_flag init;
    std::call_once(init, [] { xmlInitParser(); });
    if (len > size_t(INT_MAX)) {
        mivra_err("%s: reply does not read: too big", fn);
        return RESULT_NO_ANSWER;
    }
    try {
        reply_reader reader(xml, len);
        if (!reader.ok()) throw std::bad_alloc();
        reader.quiet();
        return reader.read_response(sink);
    } catch (const stream_error &e) {
        mivra_err("%s: reply does not read: %s", fn, e.why);
        return RESULT_NO_ANSWER;
    } catch (const std::bad_alloc &) {
        mivra_err("%s: out of memory reading the reply", fn);
        return -12;
    }
}

int mivra_stream_call(const char *fn, const char *url, const char *method, mivra_stream_sink &sink,
                      const char *format, ...) {
    xr_env env;
    va_list ap;
    va_start(ap, format);
    xmlrpc_mem_block *raw = xmlrpc_client_callX_raw_va(&env, url, method, format, ap);
    va_end(ap);
    if (env.fault()) {
        mivra_err("%s: xmlrpc_client_callX(%s, %s) failed: %s (%d)", fn, url ? url : "", method,
                  env.msg(), env.code());
        return RESULT_NO_ANSWER;
    }
    std::unique_ptr<xmlrpc_mem_block, void (*)(xmlrpc_mem_block *)> hold(raw,
                                                                         xmlrpc_mem_block_free);
    const char *xml = XMLRPC_MEMBLOCK_CONTENTS(char, raw);
    size_t len = XMLRPC_MEMBLOCK_SIZE(char, raw);
    // The bound xmlrpc-c's own parse applies to every reply.
    if (size_t limit = xmlrpc_limit_get(XMLRPC_XML_SIZE_LIMIT_ID); len > limit) {
        mivra_err(
            "%s: xmlrpc_client_callX(%s, %s) failed: response of %zu bytes is past the "
            "limit of %zu (%d)",
            fn, url ? url : "", method, len, limit, XMLRPC_LIMIT_EXCEEDED_ERROR);
        return RESULT_NO_ANSWER;
    }
    int r = mivra_stream_parse(fn, xml, len, sink);
    if (r != 1) return r;
    // A fault answer is small: xmlrpc-c reads its code and text.
    xr_env penv;
    int code = 0;
    const char *text = nullptr;
    xmlrpc_value *parsed = nullptr;
    xmlrpc_parse_response2(&penv, xml, len, &parsed, &code, &text);
    if (parsed) xmlrpc_DECREF(parsed);
    mivra_err("%s: xmlrpc_client_callX(%s, %s) failed: RPC failed at server.  %s (%d)", fn,
              url ? url : "", method,
              penv.fault() ? penv.msg()
              : text       ? text
                           : "",
              penv.fault() ? penv.code() : code);
    free(const_cast<char *>(text));
    return RESULT_NO_ANSWER;
}
