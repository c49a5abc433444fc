/*
 * The console's ports a tunnel flow may reach: its session and control channel (byte stream),
 * its stream and its connection test (datagrams). Kept apart from the tunnel's exported
 * functions so that the protocol headers can name the ports without them.
 */
#ifndef VANTRO_CONSOLE_PORTS_H
#define VANTRO_CONSOLE_PORTS_H

#define VANTRO_CONSOLE_SESSION_PORT 9295
#define VANTRO_CONSOLE_STREAM_PORT 9296
#define VANTRO_CONSOLE_TEST_PORT 9297

#endif
