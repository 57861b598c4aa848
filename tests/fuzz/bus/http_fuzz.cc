// A control connection's bytes as a client sends them, requests pipelined, cut or malformed: the
// server reads within its bounds, answers at most the calls one connection carries, and ends.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "ctl.h"
#include "ctl_http.h"

namespace {

unsigned g_calls;

int echo(void *, const char *xml, size_t len, const char *, xmlrpc_mem_block **reply) {
    g_calls++;
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    *reply = xmlrpc_mem_block_new(&env, 0);
    if (!env.fault_occurred) XMLRPC_MEMBLOCK_APPEND(char, &env, *reply, xml, std::min(len, 64ul));
    xmlrpc_env_clean(&env);
    return env.fault_occurred ? -12 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The whole input waits in the socket before the server reads, so no time-out is reached.
    if (size > 65536) return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
    int room = 1 << 20;
    (void)setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    if (size && write(sv[0], data, size) != ssize_t(size)) abort();
    shutdown(sv[0], SHUT_WR);
    g_calls = 0;
    ctl_http_serve(sv[1], echo, nullptr);
    // A connection carries at most its calls; the replies all fit in the socket unread.
    if (g_calls > CTL_KEEPALIVE_MAX) abort();
    close(sv[0]);
    close(sv[1]);
    return 0;
}
