// Replies read as they stream, against xmlrpc-c reading the same bytes: never a crash, and a
// list of strings that both read is the same list.
#include <xmlrpc-c/base.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "mivra_stream.h"
#include "xml_guard.h"

namespace {

class names_sink : public mivra_stream_sink {
   public:
    names_sink() : mivra_stream_sink("list") {}
    int member(const mivra_stream_value &) override { return 0; }
    int item(const std::vector<mivra_stream_value> &m) override {
        if (m.size() == 1 && m[0].name.empty() && m[0].type == MIVRA_ST_STRING)
            names.push_back(m[0].text);
        else
            plain = false;
        return 0;
    }
    std::vector<std::string> names;
    bool plain = true;
};

// The "list" member of a struct reply as strings, when xmlrpc-c reads it so.
bool xmlrpc_names(const char *xml, size_t len, std::vector<std::string> &out) {
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value *v = nullptr;
    int code = 0;
    const char *text = nullptr;
    xmlrpc_parse_response2(&env, xml, len, &v, &code, &text);
    bool ok = !env.fault_occurred && !text && v;
    free(const_cast<char *>(text));
    xmlrpc_value *list = nullptr;
    if (ok) xmlrpc_struct_find_value(&env, v, "list", &list);
    ok = ok && !env.fault_occurred && list && xmlrpc_value_type(list) == XMLRPC_TYPE_ARRAY;
    for (int i = 0; ok && i < xmlrpc_array_size(&env, list); i++) {
        xmlrpc_value *item = nullptr;
        xmlrpc_array_read_item(&env, list, i, &item);
        const char *s = nullptr;
        if (!env.fault_occurred) xmlrpc_read_string(&env, item, &s);
        if (item) xmlrpc_DECREF(item);
        ok = !env.fault_occurred;
        if (ok) out.push_back(s);
        free(const_cast<char *>(s));
    }
    if (list) xmlrpc_DECREF(list);
    if (v) xmlrpc_DECREF(v);
    xmlrpc_env_clean(&env);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *xml = reinterpret_cast<const char *>(data);
    // Both readers only ever see what the guard let through.
    if (xml_guard_check(xml, size) != XML_GUARD_OK) return 0;
    names_sink sink;
    int r = mivra_stream_parse("fuzz", xml, size, sink);
    std::vector<std::string> expect;
    if (r == 0 && sink.plain && sink.saw_list() && xmlrpc_names(xml, size, expect) &&
        expect != sink.names)
        abort();
    return 0;
}
