/*
 * The tunnel library's exported interface: four control functions and nine flow functions.
 * Plain C linkage so that any module of the process (and a C program) can call them.
 * Every function may be called from any thread at any time after process start.
 */
#ifndef VANTRO_TRANSPORT_H
#define VANTRO_TRANSPORT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Control requests: a JSON text in, a malloc'd JSON reply out (free it with VantroLinuxFree). */
char *VantroLinuxRequest(const char *request);
void VantroLinuxFree(char *reply);
void VantroLinuxShutdown(void);
unsigned long long VantroLinuxActiveHandle(void);

/* The console ports a flow may reach are in vantro_console_ports.h. */

/* Flows: protocol 1 = byte stream (TCP), 2 = datagrams (UDP). */
unsigned long long VantroWindowsBegin(unsigned long long handle, int protocol, const char *host, int port);
int VantroWindowsWait(unsigned long long id, int write, int timeout_ms);
int VantroWindowsFailure(unsigned long long id);
unsigned long long VantroWindowsDropped(unsigned long long id);
unsigned long long VantroWindowsTakePeakWaitUs(unsigned long long id);
int VantroWindowsRead(unsigned long long id, void *buffer, int length, int peek);
int VantroWindowsWrite(unsigned long long id, const void *buffer, int length);
void VantroWindowsClose(unsigned long long id);
/* Datagram flows: fn takes the flow's datagrams on the tunnel's receive thread, one call each, at
 * the end of each receive batch, instead of a reader's Wait and Read (a datagram that comes
 * outside a batch still waits to be read); when the flow has ended, fn is called once more with a
 * null data and a len of -1. fn must not wait for anything that thread does. 1 when
 * set, 0 when the flow is not a live datagram flow or the tunnel has no receive thread of its
 * own. A null fn stops it: it returns once no call of it runs, also after the flow was closed or
 * its tunnel ended (1 when a reader was stopped); never from fn itself. */
int VantroWindowsSetDirectReader(unsigned long long id, void (*fn)(void *user, const unsigned char *data, int len),
                                 void *user);

#ifdef __cplusplus
}
#endif

#endif
