// Replies read as they stream: what reaches the sink for each form a service may send, and which
// replies do not read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mivra_stream.h"

namespace {

// The letter for a value is picked by indexing this string with its type, so every type value the
// parser hands on must fall within these six characters.
const char *kType = "sIJoSA";  // by mivra_stream_type

// Writes what it is handed as "name=<type>text" lines, items in brackets.
class record_sink : public mivra_stream_sink {
   public:
    // With the default of -1, the countdown in item() never reaches zero in these tests, so the
    // sink never ends the reading; the name passed to the base marks which member's array is
    // delivered item by item rather than as a member.
    explicit record_sink(int stop_after = -1) : mivra_stream_sink("list"), stop_(stop_after) {}
    int member(const mivra_stream_value &v) override {
        seen.push_back(show(v));
        return 0;
    }
    int item(const std::vector<mivra_stream_value> &m) override {
        std::string s = "[";
        // The separator is added only once something follows the opening bracket, so an empty
        // struct shows as "[]" and a three-value item as "[a b c]".
        for (const mivra_stream_value &v : m) s += (s.size() > 1 ? " " : "") + show(v);
        seen.push_back(s + "]");
        // Returning -7 on the countdown's zero ends the reading; the parser hands that same code
        // back, as the second test checks with a sink that stops after two items.
        return --stop_ == 0 ? -7 : 0;
    }
    static std::string show(const mivra_stream_value &v) {
        return v.name + "=" + kType[v.type] + v.text;
    }
    std::vector<std::string> seen;
    int stop_;
};

// Wraps the members in the one top-level struct of a methodResponse, the shape a readable reply
// must have.
std::string reply(const std::string &members) {
    return "<?xml version=\"1.0\"?>\n<methodResponse><params><param><value><struct>" + members +
           "</struct></value></param></params></methodResponse>\n";
}

// Drops the last tail characters; 30 off a reply keeps the closed struct but loses the closing
// param, params and methodResponse tags, so members already read still reach the sink before the
// error.
std::string cut(const std::string &s, size_t tail) {
    return s.substr(0, s.size() - tail);
}

std::string member(const char *name, const std::string &value) {
    return std::string("<member><name>") + name + "</name><value>" + value + "</value></member>";
}

TEST(MivraStream, WhatEachFormHandsOn) {
    // The nested struct and array inside an item reach the sink only as S and A with empty text,
    // not their own members.
    const std::string item = "<value><struct>" + member("media_id", "<string>A &amp; B</string>") +
                             member("start", "<i8>1700000000000</i8>") +
                             member("nested", "<struct>" + member("x", "1") + "</struct>") +
                             member("arr", "<array><data><value>1</value></data></array>") +
                             "</struct></value>";
    struct {
        const char *what;
        std::string xml;
        int result;
        std::vector<std::string> seen;
    } cases[] = {
        {"members around the list, items of a struct",
         reply(member("result", "<i4>2</i4>") +
               member("list", "<array><data>" + item + "<value><struct/></value></data></array>") +
               member("state", "<struct>" + member("f", "<int>1</int>") + "</struct>")),
         0,
         {"result=I2", "[media_id=sA & B start=J1700000000000 nested=S arr=A]", "[]", "state=S"}},
        {"scalar forms",
         reply(member("bare", " x ") + member("empty", "") + member("typed_empty", "<string/>") +
               member("blank", "<string>  </string>") +
               member("ns",
                      "<ex:i8 xmlns:ex=\"http://ws.apache.org/xmlrpc/namespaces/"
                      "extensions\">-5</ex:i8>") +
               member("cdata", "<string><![CDATA[<a>]]></string>") +
               member("dbl", "<double>1.5</double>") + member("nil", "<nil/>")),
         0,
         {"bare=s x ", "empty=s", "typed_empty=s", "blank=s  ", "ns=J-5", "cdata=s<a>", "dbl=o1.5",
          "nil=o"}},
        {"scalar items and empty lists",
         reply(member("list",
                      "<array><data><value>a/</value><value><i4>3</i4></value></data>"
                      "</array>")),
         0,
         {"[=sa/]", "[=I3]"}},
        {"an empty data", reply(member("list", "<array><data/></array>")), 0, {}},
        {"a fault",
         "<methodResponse><fault><value><struct/></value></fault></methodResponse>",
         1,
         {}},
        {"cut short", cut(reply(member("result", "<i4>0</i4>")), 30), -14, {"result=I0"}},
        {"not a struct",
         "<methodResponse><params><param><value><i4>1</i4></value></param></params>"
         "</methodResponse>",
         -14,
         {}},
        {"a list that is no array", reply(member("list", "<string>x</string>")), -14, {}},
        {"text among the markup", reply("junk" + member("a", "1")), -14, {}},
        {"two types in a value", reply(member("a", "<i4>1</i4><i4>2</i4>")), -14, {}},
        {"markup in a scalar", reply(member("a", "<string><b/></string>")), -14, {}},
        {"not XML", "<methodResponse><params>", -14, {}},
    };
    // A fresh sink per case keeps what each case saw apart.
    for (const auto &c : cases) {
        record_sink sink;
        testing::internal::CaptureStderr();
        int r = mivra_stream_parse("t", c.xml.data(), c.xml.size(), sink);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, c.result) << c.what;
        EXPECT_EQ(sink.seen, c.seen) << c.what;
        // A reply that does not read is said once, under the caller's name.
        if (r == -14) {
            // rfind at position 0 checks the captured error begins with the caller's name and the
            // fixed phrase.
            EXPECT_EQ(err.rfind("t: reply does not read: ", 0), 0u) << c.what << err;
        } else {
            EXPECT_EQ(err, "") << c.what;
        }
    }
}

TEST(MivraStream, SinkEndsTheReadingAndNumbersReadAsXmlrpcDoes) {
    std::string xml = reply(member(
        "list", "<array><data><value>a</value><value>b</value><value>c</value></data></array>"));
    // A countdown of 2 makes the second item return -7, so the third item is never handed on.
    record_sink sink(2);
    EXPECT_EQ(mivra_stream_parse("t", xml.data(), xml.size(), sink), -7);
    EXPECT_EQ(sink.seen, (std::vector<std::string>{"[=sa]", "[=sb]"}));

    // Each flag says whether that conversion succeeds: the type must match, surrounding spaces are
    // allowed, and 3000000000 fits only the 64-bit form; a string holding "1" converts to neither.
    struct {
        mivra_stream_type type;
        const char *text;
        bool as_int, as_i8;
    } numbers[] = {
        {MIVRA_ST_INT, " 42 ", true, false},        {MIVRA_ST_INT, "4x", false, false},
        {MIVRA_ST_INT, "3000000000", false, false}, {MIVRA_ST_I8, "3000000000", false, true},
        {MIVRA_ST_STRING, "1", false, false},       {MIVRA_ST_I8, "", false, false}};
    for (const auto &n : numbers) {
        mivra_stream_value v;
        v.type = n.type;
        v.text = n.text;
        int i = 0;
        int64_t l = 0;
        EXPECT_EQ(v.as_int(&i), n.as_int) << n.text;
        EXPECT_EQ(v.as_i8(&l), n.as_i8) << n.text;
    }
}

}  // namespace
