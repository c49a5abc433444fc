// consolesim: the console simulator as a program, for trying the client by hand or in the
// namespace harness. Serves until SIGINT/SIGTERM (or until --requests N session requests came)
// and prints every request and control message it received on standard output.
//
//   consolesim [--port N] [--gen5] [--version TEXT] [--requests N]
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "consolesim.h"
#include "stop_signal.h"

namespace {

int usage() {
  fprintf(stderr, "usage: consolesim [--port N] [--gen5] [--version TEXT] [--requests N]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  consolesim::Config config;
  long port = 9295;
  long requests = 0;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--gen5") {
      config.gen5 = true;
      if (config.version == "10.0") config.version = "1.0";
    } else if (arg == "--port" && has_value) {
      port = strtol(argv[++i], nullptr, 10);
    } else if (arg == "--version" && has_value) {
      config.version = argv[++i];
    } else if (arg == "--requests" && has_value) {
      requests = strtol(argv[++i], nullptr, 10);
    } else {
      return usage();
    }
  }
  if (port < 0 || port > 65535 || requests < 0) return usage();
  for (size_t i = 0; i < config.nonce.size(); i++) config.nonce[i] = static_cast<uint8_t>(0xa0 + i);

  std::signal(SIGINT, peer_stop::on_signal);
  std::signal(SIGTERM, peer_stop::on_signal);

  consolesim::Console console(config);
  if (!console.start(static_cast<uint16_t>(port))) {
    fprintf(stderr, "consolesim: cannot listen on 127.0.0.1:%ld: %s\n", port, strerror(errno));
    return 1;
  }
  printf("consolesim listening on 127.0.0.1:%u (%s %s)\n", console.port(), config.gen5 ? "Gen5" : "Gen4",
         config.version.c_str());
  fflush(stdout);

  size_t printed = 0, ctrl_printed = 0, messages_printed = 0;
  while (!peer_stop::requested() && (requests == 0 || printed < static_cast<size_t>(requests))) {
    console.wait_for_session_requests(printed + 1, 100);
    auto received = console.session_requests();
    for (; printed < received.size(); printed++)
      printf("--- session request %zu\n%s", printed + 1, received[printed].text.c_str());
    auto ctrl = console.ctrl_requests();
    for (; ctrl_printed < ctrl.size(); ctrl_printed++)
      printf("--- ctrl request %zu\n%s", ctrl_printed + 1, ctrl[ctrl_printed].request.text.c_str());
    auto messages = console.ctrl_messages();
    for (; messages_printed < messages.size(); messages_printed++)
      printf("--- ctrl message type %#x, %zu bytes\n", messages[messages_printed].type,
             messages[messages_printed].payload.size());
    fflush(stdout);
  }
  console.stop();
  return 0;
}
