#include "ctl_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <xmlrpc-c/base.h>
#include <xmlrpc-c/util.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "ctl.h"

namespace {

// Request line and header fields of one request; clients send a few hundred bytes.
constexpr size_t kHeadMax = 8192;
// Read from the socket at once.
constexpr size_t kChunk = 16384;

using steady = std::chrono::steady_clock;

struct http_req {
    std::string_view method, uri;
    int major = 0, minor = 0;
    long long length = -1;  // -1: no Content-Length
    bool close = false, keep_alive = false, chunked = false, expect_continue = false;
};

struct http_conn {
    int fd = -1;
    char peer[INET6_ADDRSTRLEN] = "?";
    std::string in;  // received and not yet used: a request's head and body, maybe the next one
};

// 1 when fd is ready for ev, 0 after ms, else a negated errno.
int wait_fd(int fd, short ev, int ms) {
    struct pollfd p = {fd, ev, 0};
    int n;
    while ((n = poll(&p, 1, ms)) < 0 && errno == EINTR) {
    }
    return n < 0 ? -errno : n;
}

// Receives what the client sent next into c.in: the count, 0 when it closed (or the socket was
// shut down), -ETIMEDOUT after ms of silence, else a negated errno.
long receive(http_conn &c, int ms) {
    int w = wait_fd(c.fd, POLLIN, ms);
    if (w <= 0) return w == 0 ? -ETIMEDOUT : w;
    size_t old = c.in.size();
    c.in.resize(old + kChunk);
    ssize_t n;
    while ((n = recv(c.fd, c.in.data() + old, kChunk, 0)) < 0 && errno == EINTR) {
    }
    int e = errno;
    c.in.resize(old + (n > 0 ? size_t(n) : 0));
    return n < 0 ? -e : long(n);
}

// Sends every byte of the pieces; a client that takes nothing for the read time-out is dropped.
int send_all(int fd, struct iovec *iov, int cnt) {
    struct msghdr m = {};
    m.msg_iov = iov;
    m.msg_iovlen = size_t(cnt);
    while (m.msg_iovlen > 0) {
        ssize_t n = sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -errno;
            int w = wait_fd(fd, POLLOUT, int(CTL_READ_TIMEOUT_S) * 1000);
            if (w <= 0) return w == 0 ? -ETIMEDOUT : w;
            continue;
        }
        // Past the pieces sent whole, then into the one sent in part.
        size_t k = size_t(n);
        while (m.msg_iovlen > 0 && k >= m.msg_iov->iov_len) {
            k -= m.msg_iov->iov_len;
            m.msg_iov++;
            m.msg_iovlen--;
        }
        if (m.msg_iovlen > 0) {
            m.msg_iov->iov_base = static_cast<char *>(m.msg_iov->iov_base) + k;
            m.msg_iov->iov_len -= k;
        }
    }
    return 0;
}

// The header fields every reply carries; the length of the text written into buf.
int reply_head(char *buf, size_t size, int status, const char *reason, const char *type,
               size_t length, bool keep, const char *extra) {
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = time(nullptr);
    struct tm t = {};
    gmtime_r(&now, &t);
    char conn[96];
    if (keep)
        snprintf(conn, sizeof conn, "Keep-Alive\r\nKeep-Alive: timeout=%u, max=%u",
                 CTL_KEEPALIVE_TIMEOUT_S, CTL_KEEPALIVE_MAX);
    else
        snprintf(conn, sizeof conn, "close");
    int n = snprintf(buf, size,
                     "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n"
                     "Connection: %s\r\n%sDate: %s, %02d %s %d %02d:%02d:%02d GMT\r\n\r\n",
                     status, reason, type, length, conn, extra, days[t.tm_wday % 7], t.tm_mday,
                     months[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return n < 0 || size_t(n) >= size ? -EOVERFLOW : n;
}

int reply(http_conn &c, int status, const char *reason, const char *type, const char *body,
          size_t length, bool keep, const char *extra = "") {
    char head[512];
    int n = reply_head(head, sizeof head, status, reason, type, length, keep, extra);
    if (n < 0) return n;
    struct iovec iov[2] = {{head, size_t(n)}, {const_cast<char *>(body), length}};
    return send_all(c.fd, iov, 2);
}

// A refused request: its reason, and the connection ends.
void refuse(http_conn &c, int status, const char *reason, const char *why, const char *extra = "") {
    std::string text = std::string(why) + "\n";
    (void)reply(c, status, reason, "text/plain; charset=utf-8", text.data(), text.size(), false,
                extra);
}

// A body past the XML size limit is not read; the client gets the fault that says so.
void refuse_size(http_conn &c, long long length) {
    xmlrpc_env env, fault;
    xmlrpc_env_init(&env);
    xmlrpc_env_init(&fault);
    xmlrpc_env_set_fault_formatted(&fault, XMLRPC_LIMIT_EXCEEDED_ERROR,
                                   "XML-RPC request too large (%lld bytes)", length);
    xmlrpc_mem_block *doc = xmlrpc_mem_block_new(&env, 0);
    if (!env.fault_occurred) xmlrpc_serialize_fault(&env, doc, &fault);
    if (!env.fault_occurred)
        (void)reply(c, 200, "OK", "text/xml; charset=utf-8", XMLRPC_MEMBLOCK_CONTENTS(char, doc),
                    XMLRPC_MEMBLOCK_SIZE(char, doc), false);
    if (doc) xmlrpc_mem_block_free(doc);
    xmlrpc_env_clean(&fault);
    xmlrpc_env_clean(&env);
}

bool same(std::string_view a, const char *b) {
    return a.size() == strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The next line of h without its end, taken off h.
std::string_view next_line(std::string_view &h) {
    size_t e = h.find('\n');
    std::string_view l = h.substr(0, e);
    h.remove_prefix(e == std::string_view::npos ? h.size() : e + 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
}

// Length of the head at the start of s, with the empty line that ends it; 0 while incomplete.
size_t head_end(const std::string &s) {
    for (size_t i = s.find('\n'); i != std::string::npos; i = s.find('\n', i + 1)) {
        if (i + 1 < s.size() && s[i + 1] == '\n') return i + 2;
        if (i + 2 < s.size() && s[i + 1] == '\r' && s[i + 2] == '\n') return i + 3;
    }
    return 0;
}

bool header_field(http_req &rq, std::string_view name, std::string_view value) {
    if (same(name, "Content-Length")) {
        if (value.empty() || value.size() > 15) return false;
        long long n = 0;
        for (char ch : value) {
            if (ch < '0' || ch > '9') return false;
            n = n * 10 + (ch - '0');
        }
        if (rq.length >= 0 && rq.length != n) return false;
        rq.length = n;
    } else if (same(name, "Connection")) {
        while (!value.empty()) {
            size_t e = value.find(',');
            std::string_view tok = trim(value.substr(0, e));
            rq.close |= same(tok, "close");
            rq.keep_alive |= same(tok, "keep-alive");
            value.remove_prefix(e == std::string_view::npos ? value.size() : e + 1);
        }
    } else if (same(name, "Transfer-Encoding")) {
        rq.chunked = true;
    } else if (same(name, "Expect")) {
        rq.expect_continue = same(value, "100-continue");
    }
    return true;
}

// Reads the request line and header fields; false when they are not HTTP/1.x's form.
bool parse_head(std::string_view h, http_req &rq) {
    std::string_view line = next_line(h);
    size_t a = line.find(' '), b = line.rfind(' ');
    if (a == std::string_view::npos || a == b) return false;
    rq.method = line.substr(0, a);
    rq.uri = trim(line.substr(a + 1, b - a - 1));
    std::string_view v = line.substr(b + 1);
    if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[5] < '0' || v[5] > '9' || v[6] != '.' ||
        v[7] < '0' || v[7] > '9')
        return false;
    rq.major = v[5] - '0';
    rq.minor = v[7] - '0';
    for (line = next_line(h); !line.empty(); line = next_line(h)) {
        size_t c = line.find(':');
        // A folded line continues a field that cannot be told apart any more.
        if (c == std::string_view::npos || c == 0 || line[0] == ' ' || line[0] == '\t')
            return false;
        if (!header_field(rq, line.substr(0, c), trim(line.substr(c + 1)))) return false;
    }
    return true;
}

// Checks a parsed request; 0 when its body is to be read, else the connection ends refused.
int check(http_conn &c, const http_req &rq) {
    if (rq.major != 1) {
        refuse(c, 505, "HTTP Version Not Supported", "only HTTP/1.0 and HTTP/1.1 are understood");
        return -1;
    }
    std::string_view path = rq.uri.substr(0, rq.uri.find('?'));
    if (path != "/RPC2") {
        refuse(c, 404, "Not Found", "XML-RPC is served at /RPC2 only");
        return -1;
    }
    if (rq.method != "POST") {
        refuse(c, 405, "Method Not Allowed", "POST is the only HTTP method this server understands",
               "Allow: POST\r\n");
        return -1;
    }
    if (rq.length < 0 || rq.chunked) {
        refuse(c, 411, "Length Required", "an XML-RPC call needs a Content-Length");
        return -1;
    }
    if (size_t(rq.length) > xmlrpc_limit_get(XMLRPC_XML_SIZE_LIMIT_ID)) {
        refuse_size(c, rq.length);
        return -1;
    }
    return 0;
}

// Waits for the whole head of the next request; its length, or 0 when the connection ends (the
// client closed it, it stayed idle past the keep-alive time-out, or the head was refused).
size_t read_head(http_conn &c) {
    // Empty lines between requests are tolerated, as some clients send one after a body.
    size_t lead = c.in.find_first_not_of("\r\n");
    c.in.erase(0, lead == std::string::npos ? c.in.size() : lead);
    while (c.in.empty()) {
        if (receive(c, int(CTL_KEEPALIVE_TIMEOUT_S) * 1000) <= 0) return 0;
        lead = c.in.find_first_not_of("\r\n");
        c.in.erase(0, lead == std::string::npos ? c.in.size() : lead);
    }
    // Once begun, the head must be complete within the read time-out.
    auto deadline = steady::now() + std::chrono::seconds(CTL_READ_TIMEOUT_S);
    size_t head;
    while ((head = head_end(c.in)) == 0 && c.in.size() <= kHeadMax) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
        if (left.count() <= 0 || receive(c, int(left.count())) <= 0) return 0;
    }
    if (head == 0 || head > kHeadMax) {
        refuse(c, 431, "Request Header Fields Too Large", "the request's header is too long");
        return 0;
    }
    return head;
}

// One request answered; whether the connection stays open for the next one.
bool serve_one(http_conn &c, ctl_http_proc proc, void *arg, bool last) {
    size_t head = read_head(c);
    if (head == 0) return false;
    http_req rq;
    if (!parse_head(std::string_view(c.in.data(), head), rq)) {
        refuse(c, 400, "Bad Request", "the request line or a header field is malformed");
        return false;
    }
    if (check(c, rq) < 0) return false;
    size_t end = head + size_t(rq.length);
    if (rq.expect_continue && rq.minor >= 1 && c.in.size() < end) {
        char go[] = "HTTP/1.1 100 Continue\r\n\r\n";
        struct iovec iov = {go, sizeof go - 1};
        if (send_all(c.fd, &iov, 1) < 0) return false;
    }
    // Each wait for more of the body is bounded by the read time-out, as between calls.
    c.in.reserve(end + kChunk);
    while (c.in.size() < end)
        if (receive(c, int(CTL_READ_TIMEOUT_S) * 1000) <= 0) return false;
    bool keep = !last && (rq.minor >= 1 ? !rq.close : rq.keep_alive && !rq.close);
    xmlrpc_mem_block *doc = nullptr;
    int r = proc(arg, c.in.data() + head, size_t(rq.length), c.peer, &doc);
    c.in.erase(0, end);
    if (r < 0 || !doc) {
        if (doc) xmlrpc_mem_block_free(doc);
        refuse(c, 500, "Internal Server Error", "no reply could be made");
        return false;
    }
    int w = reply(c, 200, "OK", "text/xml; charset=utf-8", XMLRPC_MEMBLOCK_CONTENTS(char, doc),
                  XMLRPC_MEMBLOCK_SIZE(char, doc), keep);
    xmlrpc_mem_block_free(doc);
    return w == 0 && keep;
}

}  // namespace

void ctl_http_serve(int fd, ctl_http_proc proc, void *arg) {
    http_conn c;
    c.fd = fd;
    // Each reply leaves in one piece; waiting for the client's acknowledgement would only delay
    // the next call on the connection.
    int on = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    struct sockaddr_storage sa = {};
    socklen_t len = sizeof sa;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&sa), &len) == 0) {
        if (sa.ss_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&sa)->sin_addr, c.peer,
                      sizeof c.peer);
        else if (sa.ss_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&sa)->sin6_addr, c.peer,
                      sizeof c.peer);
    }
    for (unsigned calls = 1; serve_one(c, proc, arg, calls == CTL_KEEPALIVE_MAX); calls++) {
    }
}
