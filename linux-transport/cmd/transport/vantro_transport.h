/*
 * The tunnel library's exported interface: four control functions and eight flow functions.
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

#ifdef __cplusplus
}
#endif

#endif
