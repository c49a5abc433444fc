#!/usr/bin/python3
# TCP echo of the namespace harness: every connection on a thread of its own that sends back
# what it reads, as it reads it. Reading never waits on the echo's own writing beyond one
# chunk, so a peer that writes and reads at once never deadlocks it, however much it sends.
# Usage: tcp_echo.py ADDRESS PORT
import socket
import sys
import threading


def serve(conn):
    with conn:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            while True:
                data = conn.recv(262144)
                if not data:
                    return
                conn.sendall(data)
        except OSError:
            pass  # a peer that went away ends only its own connection


def main():
    address, port = sys.argv[1], int(sys.argv[2])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, port))
    listener.listen(64)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
