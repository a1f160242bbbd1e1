// The gateway's login-control and message services as ferryd calls them.
// On the gateway these are the platform's own libraries; this build carries
// a stand-in (xem_services.cpp) that answers from a small policy file and
// journals every call, so the server can be tested without the platform.
#ifndef FERRYD_XEM_SERVICES_H
#define FERRYD_XEM_SERVICES_H

#include <cstddef>

// Login control: 0 means "yes, go on" for every call.
int XEM_LoginCtlInit(int flag);
int XEM_LoginCtlAllowWanAcc(const char *name, int flag);
int XEM_LoginCtlCheck(const char *user, const char *address, int kind, int failed);
int XEM_LoginCtlLogout(const char *user, const char *address, int flag);

// Message service: a request message (40-byte header and a body) goes to
// the receiver named in the header; the reply is allocated by the service
// and released with XEM_MSG_Free. Returns 0 when a reply arrived.
int XEM_MSG_Init(int flag);
int XEM_MSG_SendAndRecv(const void *message, void **reply, int timeout);
void XEM_MSG_Free(void *reply);

// Attach to the services before the process changes its root or identity
// (the stand-in opens its policy and journal here; the platform's
// libraries need nothing and may do nothing).
void xem_services_attach();

#endif
