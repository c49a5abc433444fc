#!/usr/bin/python3
# UDP echo of the namespace harness: one socket, every datagram sent back to its sender as it
# came, with a receive buffer large enough for a burst. Usage: udp_echo.py ADDRESS PORT
import socket
import sys


def main():
    address, port = sys.argv[1], int(sys.argv[2])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    sock.bind((address, port))
    while True:
        data, sender = sock.recvfrom(65535)
        try:
            sock.sendto(data, sender)
        except OSError:
            pass  # a sender that went away must not end the echo


if __name__ == "__main__":
    main()
