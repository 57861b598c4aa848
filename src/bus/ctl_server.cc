#include "ctl.h"

#include <libxml/parser.h>
#include <netinet/in.h>
#include <xmlrpc-c/util.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bus_opts.h"
#include "bus.h"
#include "ctl_http.h"
#include "file.h"
#include "log.h"
#include "proc.h"
#include "relay.h"
#include "xml_guard.h"
#include "xr.h"

// One control connection, served on a thread of its own.
struct ctl_conn {
    std::thread th;
    int fd = -1;  // under ctl_server::mu: -1 once the thread closed it
    bool done = false;
};

struct ctl_server {
    xmlrpc_registry *registry = nullptr;
    bool xml_init = false;
    // Abyss serves a connection it did not accept itself for one call only, and its own accept
    // loop ends at a failed accept: the listening socket and the connections' HTTP are ours.
    unique_fd listen_fd;
    // Written by ctl_stop and by each connection that ends; read by the accept loop.
    unique_fd wake_rd, wake_wr;
    std::mutex mu;
    std::list<ctl_conn> conns;
};

namespace {

// Guards the server pointer against a stop that races start-up or release.
std::mutex g_ctl_mu;

}  // namespace

namespace {

void ctl_wake(ctl_server *s) {
    char b = 1;
    (void)!::write(s->wake_wr.get(), &b, 1);
}

void ctl_free(ctl_server *s) {
    if (s->registry) xmlrpc_registry_free(s->registry);
    if (s->xml_init) xmlCleanupParser();
    delete s;
}

const char *refusal_log(xml_guard_verdict v) {
    switch (v) {
        case XML_GUARD_DOCTYPE:
            return "%s: request from [%s] declares a document type, refused";
        case XML_GUARD_ENCODING:
            return "%s: request from [%s] is neither UTF-8 nor US-ASCII, refused";
        default:
            return "%s: request from [%s] nests elements too deep, refused";
    }
}

// Every call passes here before xmlrpc-c parses it, and every reply before it leaves.
int ctl_process(void *arg, const char *xml, size_t len, const char *peer,
                xmlrpc_mem_block **response) {
    auto *s = static_cast<ctl_server *>(arg);
    xr_env env;
    *response = nullptr;
    xml_guard_verdict v = xml_guard_check(xml, len);
    if (v == XML_GUARD_OK) {
        xmlrpc_registry_process_call2(&env, s->registry, xml, len, nullptr, response);
        if (env.fault()) return -EIO;
        // Strings may hold control bytes from playlist files and file names; a reply carrying
        // them raw would not be XML at all.
        xml_scrub_forbidden(XMLRPC_MEMBLOCK_CONTENTS(char, *response),
                            XMLRPC_MEMBLOCK_SIZE(char, *response));
        return 0;
    }
    log_msg(LOG_ERROR, refusal_log(v), "ctl_run", peer);
    xmlrpc_env fault;
    xmlrpc_env_init(&fault);
    xmlrpc_env_set_fault(&fault, XMLRPC_PARSE_ERROR, xml_guard_text(v));
    *response = xmlrpc_mem_block_new(&env, 0);
    if (!env.fault()) xmlrpc_serialize_fault(&env, *response, &fault);
    xmlrpc_env_clean(&fault);
    return env.fault() ? -ENOMEM : 0;
}

// Only the methods of the table and the default method answer: xmlrpc-c's built-in system.
// methods (a multicall among them runs any number of calls in one request) are refused as any
// other name is.
void ctl_preinvoke(xmlrpc_env *env, const char *method, xmlrpc_value *, void *) {
    if (!strncmp(method, "system.", 7))
        xmlrpc_env_set_fault_formatted(env, 1, "%s: method %s not bypassed", "ctl_method_default",
                                       method);
}

// The registry: the table's methods, the default method and the filter of the built-in ones.
int ctl_registry_build(mivrabox_opts *o, ctl_server *s, const ctl_method_def *table, size_t count) {
    xr_env env;
    xmlInitParser();
    s->xml_init = true;
    xmlrpc_registry *reg = xmlrpc_registry_new(&env);
    s->registry = env.fault() ? nullptr : reg;
    if (env.fault()) {
        log_msg(LOG_ERROR, "ctl_init: xmlrpc_registry_new failed");
        return RESULT_NO_ANSWER;
    }
    for (size_t i = 0; i < count; i++) {
        struct xmlrpc_method_info3 mi = {};
        mi.methodName = table[i].name;
        mi.methodFunction = table[i].handler ? table[i].handler : ctl_method_shared(table[i].name);
        mi.serverInfo = o;
        xmlrpc_registry_add_method3(&env, s->registry, &mi);
        if (env.fault()) {
            log_msg(LOG_ERROR, "ctl_init: xmlrpc_registry_add_method3(%s) failed: %s (%d)",
                    table[i].name, env.msg(), env.code());
            return RESULT_NO_ANSWER;
        }
    }
    xmlrpc_registry_set_default_method(&env, s->registry, ctl_method_default, o);
    if (env.fault()) {
        log_msg(LOG_ERROR, "ctl_init: xmlrpc_registry_set_default_method failed");
        return RESULT_NO_ANSWER;
    }
    xmlrpc_registry_set_preinvoke_method(&env, s->registry, ctl_preinvoke, nullptr);
    if (env.fault()) {
        log_msg(LOG_ERROR, "ctl_init: xmlrpc_registry_set_preinvoke_method failed");
        return RESULT_NO_ANSWER;
    }
    return 0;
}

// The control port and the loop's wake pipe; 0 or a negated errno.
int ctl_listen(ctl_server *s, int port) {
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return -errno;
    s->wake_rd.reset(p[0]);
    s->wake_wr.reset(p[1]);
    unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return -errno;
    int on = 1;
    (void)setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(uint16_t(port));
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -errno;
    if (listen(fd.get(), int(CTL_MAX_CONN)) != 0) return -errno;
    s->listen_fd = std::move(fd);
    return 0;
}

// The daemon's port; the connections accepted on it are served by ctl_http_serve.
int ctl_server_create(mivrabox_opts *o, ctl_server *s) {
    if (int r = ctl_listen(s, o->port); r < 0) {
        log_msg(LOG_ERROR, "ctl_init: xmlrpc_server_abyss_create failed: port %d: %s", o->port,
                strerror(-r));
        return RESULT_NO_ANSWER;
    }
    return 0;
}

int ctl_build(mivrabox_opts *o, ctl_server *s, const ctl_method_def *table, size_t count) {
    int r = ctl_registry_build(o, s, table, count);
    return r < 0 ? r : ctl_server_create(o, s);
}

}  // namespace

int ctl_init(mivrabox_opts *o, const ctl_method_def *table, size_t count) {
    if (!o) return -22;
    if (!table && o->daemon && o->daemon->methods) {
        table = o->daemon->methods;
        count = o->daemon->method_count;
    }
    if (!table) {
        table = ctl_methods_shared;
        count = ctl_methods_shared_count;
    }
    ctl_server *s = new (std::nothrow) ctl_server;
    if (!s) return -12;
    int r = ctl_build(o, s, table, count);
    if (r < 0) {
        ctl_free(s);
        return r;
    }
    std::lock_guard lk(g_ctl_mu);
    o->ctl = s;
    return 0;
}

namespace {

// Descriptors one control connection takes: its socket and the files its call may hold open at
// once (a playlist read, a save's temporary file).
constexpr int kConnFds = 3;
// Kept free for the busses beside the control connections: a call of each client of the pool
// in flight, and per bus the as-run, the autosave, a playlist read and a dropped file.
constexpr int kKeptFds = MIVRA_POOL_SIZE + 16;
constexpr int kKeptFdsPerBus = 8;
// A failed accept (no descriptor, no memory) is tried again after this long.
constexpr int kAcceptPauseMs = 100;

// One connection, kept open between its calls; it keeps its place among those served at once
// until it ends.
void conn_serve(ctl_server *s, ctl_conn *c, int fd) {
    try {
        ctl_http_serve(fd, ctl_process, s);
    } catch (const std::exception &ex) {
        log_msg(LOG_ERROR, "%s: connection failed: %s", "ctl_run", ex.what());
    }
    std::lock_guard lk(s->mu);
    ::close(c->fd);
    c->fd = -1;
    c->done = true;
    ctl_wake(s);
}

// Joins the connections that ended; the count of those still served.
size_t conns_reap(ctl_server *s) {
    std::lock_guard lk(s->mu);
    for (auto it = s->conns.begin(); it != s->conns.end();) {
        if (!it->done) {
            ++it;
            continue;
        }
        it->th.join();
        it = s->conns.erase(it);
    }
    return s->conns.size();
}

// At a stop: the connections still served end at once, idle kept-alive ones too (their wait
// for the next call sees the socket shut down), and are joined before the busses go.
void conns_end(ctl_server *s) {
    {
        std::lock_guard lk(s->mu);
        for (ctl_conn &c : s->conns)
            if (c.fd >= 0) shutdown(c.fd, SHUT_RDWR);
    }
    for (ctl_conn &c : s->conns) c.th.join();
    s->conns.clear();
}

// Connections served at once: what the open files limit leaves beside the descriptors the
// daemon holds now and those kept for the busses, at most CTL_MAX_CONN.
int conns_cap(const mivrabox_opts *o, long limit, int held) {
    if (limit < 0 || held < 0) return int(CTL_MAX_CONN);
    long room = limit - held - kKeptFds - long(kKeptFdsPerBus) * o->bus_count;
    return int(std::clamp(room / kConnFds, 0L, long(CTL_MAX_CONN)));
}

// One run of failures of a kind, said when it begins and with its count when it ends.
struct ctl_episode {
    const char *what;
    long count = 0;
    void fail(const char *why) {
        if (count++ == 0) log_msg(LOG_ERROR, "%s: %s (%s); the busses go on", "ctl_run", what, why);
    }
    void over() {
        if (count == 0) return;
        log_msg(LOG_INFO, "%s: %s: %ld in all, over now", "ctl_run", what, count);
        count = 0;
    }
};

// Accepts one waiting connection; false when accepting must pause.
bool accept_one(ctl_server *s, size_t served, int cap, ctl_episode &failed, ctl_episode &refused) {
    int fd = accept4(s->listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO)
            return true;
        // No descriptor or no memory now: the connection waits in the backlog meanwhile.
        failed.fail(strerror(e));
        return false;
    }
    failed.over();
    if (served >= size_t(cap)) {
        // The descriptors left belong to the busses.
        ::close(fd);
        refused.fail("at the most connections that the open files limit allows");
        return true;
    }
    refused.over();
    std::lock_guard lk(s->mu);
    ctl_conn &c = s->conns.emplace_back();
    c.fd = fd;
    try {
        c.th = std::thread(conn_serve, s, &c, fd);
    } catch (const std::exception &ex) {
        ::close(fd);
        s->conns.pop_back();
        failed.fail(ex.what());
        return false;
    }
    return true;
}

// Serves until a stop; a negated errno when the loop itself cannot go on.
int accept_loop(mivrabox_opts *o, ctl_server *s, int cap) {
    ctl_episode failed{"accept failed, connections wait"};
    ctl_episode refused{"connections refused"};
    bool paused = false;
    while (!o->stop_requested) {
        size_t served = conns_reap(s);
        struct pollfd p[2] = {{s->wake_rd.get(), POLLIN, 0},
                              {s->listen_fd.get(), short(paused ? 0 : POLLIN), 0}};
        int n = poll(p, 2, paused ? kAcceptPauseMs : -1);
        if (n < 0 && errno != EINTR) return -errno;
        paused = false;
        if (p[0].revents & POLLIN) {
            char buf[64];
            while (::read(s->wake_rd.get(), buf, sizeof buf) > 0) {
            }
        }
        if (n > 0 && (p[1].revents & POLLIN) && !o->stop_requested)
            paused = !accept_one(s, served, cap, failed, refused);
    }
    failed.over();
    refused.over();
    return 0;
}

}  // namespace

int ctl_run(mivrabox_opts *o) {
    if (!o || !o->ctl) return -22;
    ctl_server *s;
    {
        std::lock_guard lk(g_ctl_mu);
        if (o->stop_requested) {
            log_msg(LOG_INFO, "%s: xmlrpc_server_abyss_run_server finished", "ctl_run");
            return 0;
        }
        s = o->ctl;
    }
    if (o->daemon && o->daemon->xml_size_limit)
        xmlrpc_limit_set(XMLRPC_XML_SIZE_LIMIT_ID, o->daemon->xml_size_limit);
    // Counted once the busses run: what they hold stays theirs.
    long limit = proc_fd_limit();
    int held = proc_open_fds();
    // Not even the count could be read: every descriptor is taken.
    if ((held == -EMFILE || held == -ENFILE) && limit >= 0) held = int(limit);
    int cap = conns_cap(o, limit, held);
    if (cap == 0) {
        log_msg(LOG_ERROR,
                "%s: xmlrpc_server_abyss_run_server failed: the open files limit %ld leaves no "
                "descriptor for a control connection (%d in use, %d kept for %d busses)",
                "ctl_run", limit, held, kKeptFds + kKeptFdsPerBus * o->bus_count, o->bus_count);
        return -EMFILE;
    }
    log_msg(LOG_INFO,
            "%s: at most %d control connections at once (open files: %d in use, limit %ld)",
            "ctl_run", cap, held, limit);
    int r = accept_loop(o, s, cap);
    conns_end(s);
    if (r < 0) {
        log_msg(LOG_ERROR, "%s: xmlrpc_server_abyss_run_server failed: %s (%d)", "ctl_run",
                strerror(-r), r);
        return r;
    }
    log_msg(LOG_INFO, "%s: xmlrpc_server_abyss_run_server finished", "ctl_run");
    return 0;
}

int ctl_stop(mivrabox_opts *o) {
    if (!o) return -22;
    std::lock_guard lk(g_ctl_mu);
    o->stop_requested = 1;
    if (!o->ctl) return -22;
    ctl_wake(o->ctl);
    return 0;
}

int ctl_release(mivrabox_opts *o) {
    if (!o) return -22;
    ctl_server *s;
    {
        std::lock_guard lk(g_ctl_mu);
        s = o->ctl;
        o->ctl = nullptr;
    }
    if (!s) return -22;
    ctl_free(s);
    return 0;
}
