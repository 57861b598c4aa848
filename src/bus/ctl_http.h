// One control connection over HTTP/1.x: the calls a client sends on it, answered on it while it
// is kept open. Used by the control server only.
#pragma once

#include <xmlrpc-c/base.h>

#include <cstddef>

// Answers one request body: 0 with *reply holding the response document, or a negated errno when
// no response could be made. peer is the client's address for log lines.
using ctl_http_proc = int (*)(void *arg, const char *xml, size_t len, const char *peer,
                              xmlrpc_mem_block **reply);

// Serves the requests of the connected socket fd until the client closes it, a request ends it
// (HTTP/1.0 without keep-alive, "Connection: close", a refused request, the last call that
// CTL_KEEPALIVE_MAX allows), it stays idle past CTL_KEEPALIVE_TIMEOUT_S, a request is not
// complete in CTL_READ_TIMEOUT_S, or the socket is shut down. The caller closes fd.
void ctl_http_serve(int fd, ctl_http_proc proc, void *arg);
