// Socket options over setsockopt: SO_RCVBUF and IP_MTU_DISCOVER.
#include "platform/sockopt.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace platform {

bool socket_set_recv_buffer(socket_t s, int bytes) {
  return setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

bool socket_set_dont_fragment(socket_t s, bool on) {
  int value = on ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
  return setsockopt(s, IPPROTO_IP, IP_MTU_DISCOVER, &value, sizeof value) == 0;
}

bool socket_get_dont_fragment(socket_t s, bool *on) {
  int value = 0;
  socklen_t len = sizeof value;
  if (getsockopt(s, IPPROTO_IP, IP_MTU_DISCOVER, &value, &len) != 0) return false;
  *on = value == IP_PMTUDISC_DO;
  return true;
}

}  // namespace platform
