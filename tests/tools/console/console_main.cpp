// vantro-console: one console to try the client with, on an address of this machine. It
// answers discovery and wake-ups, registers with the PIN it prints, serves the session request
// and the control channel on TCP 9295, the connection test on UDP 9297 and the stream on UDP
// 9296, streams its test picture (a moving pattern with the frame number burnt in) with an
// Opus tone, answers IDR requests with the next key frame and logs each controller state it
// receives. Ends on SIGINT/SIGTERM with exit status 0.
#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "console_session.h"
#include "discovery_console.h"
#include "registconsole.h"
#include "stop_signal.h"
#include "test_picture.h"
#include "vexlin/discovery.h"

namespace {

const char kUsage[] =
    "usage: vantro-console [options]\n"
    "\n"
    "A console for trying the client on one machine. It listens on ADDRESS: discovery on UDP\n"
    "987 (Gen4) and 9302 (Gen5), registration and the session on TCP 9295 (the search on\n"
    "UDP 9295), the stream on UDP 9296 and the connection test on UDP 9297. Register it in the\n"
    "client with the PIN it prints, then connect: it streams a moving test picture with its\n"
    "frame number in the top left corner and a 440 Hz tone, and prints every controller state\n"
    "the client sends. Ctrl+C (SIGINT) or SIGTERM ends it.\n"
    "\n"
    "  --address IP         the IPv4 address to listen on (default 127.0.0.1; 127.x.y.z works\n"
    "                       without setup, a LAN address makes it reachable from elsewhere)\n"
    "  --gen4               be a Gen4 console (default Gen5)\n"
    "  --codec h264|h265    the codec of a session that does not ask for one (Gen4; default\n"
    "                       h264); a Gen5 session gets the codec its client asks for\n"
    "  --stream-codec h264|h265  every session gets this codec, whatever its client asks for\n"
    "  --size WxH           the picture's size (default 1280x720)\n"
    "  --fps 25|50|100      frames a second (default 50; one Opus frame per picture)\n"
    "  --frames N           frames encoded and sent in a loop (default 300)\n"
    "  --pin NNNNNNNN       the registration PIN (default: a random one, printed)\n"
    "  --name TEXT          the name in discovery answers (default \"Vantro Test Console\")\n"
    "  --standby            start in standby; a wake-up makes it ready\n"
    "  --discovery-ports G4,G5  other discovery ports (0: none), e.g. without root\n"
    "  --help               this text\n";

// Returns the exit status for a bad command line, so main can return the call itself. Failures
// after parsing exit with 1 instead.
int usage_error(const char *what) {
  fprintf(stderr, "vantro-console: %s\n%s", what, kUsage);
  return 2;
}

// Accepts a decimal number only if it fills the whole text and lies within low and high, both
// included. strtol sets errno on overflow but does not clear it, hence the reset. "50x" fails
// because end stops at the x, and an empty text because end does not move. *out changes only on
// success.
bool parse_long(const char *text, long low, long high, long *out) {
  char *end = nullptr;
  errno = 0;
  const long v = strtol(text, &end, 10);
  if (errno || end == text || *end || v < low || v > high) return false;
  *out = v;
  return true;
}

}  // namespace

// libx265 keeps an allocation of each encoder it opened until the process ends.
extern "C" const char *__lsan_default_suppressions() { return "leak:libx265.so\n"; }

// Parses the options, encodes the pictures, starts the console and then discovery, and reports
// events until a signal sets the stop flag. The encoding comes before any socket is opened, so a
// client cannot connect to a console that has no picture yet.
int main(int argc, char **argv) {
  vantro_console::Options options;
  long gen4_port = VEXLIN_DISCOVERY_PORT_GEN4, gen5_port = VEXLIN_DISCOVERY_PORT_GEN5;
  // Marks a PIN that was not given; 0 cannot do that, because 00000000 is accepted.
  long pin = -1;
  std::string name = "Vantro Test Console";
  bool standby = false;
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    // Null for the last argument. The options without a value are tested before the null check, so
    // they work in last place, while the branches after it can use value freely. Each of those
    // skips the value with its own i++.
    const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
    long n = 0;
    if (arg == "--help" || arg == "-h") {
      fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--gen4") {
      options.gen5 = false;
    } else if (arg == "--standby") {
      standby = true;
    } else if (!value) {
      return usage_error(("unknown option or missing value: " + arg).c_str());
    } else if (arg == "--address") {
      // The parsed address is thrown away; this only checks the text, which is what the options
      // keep.
      in_addr probe{};
      if (inet_pton(AF_INET, value, &probe) != 1) return usage_error("--address needs an IPv4 address");
      options.address = value;
      i++;
    } else if (arg == "--codec" || arg == "--stream-codec") {
      const std::string codec = value;
      if (codec != "h264" && codec != "h265") return usage_error((arg + " is h264 or h265").c_str());
      // Both options write the same two fields, so the last one on the command line decides the
      // codec and whether a client's wish counts.
      options.codec = codec == "h264" ? VEXLIN_CODEC_H264 : VEXLIN_CODEC_H265;
      options.ignore_asked_codec = arg == "--stream-codec";
      i++;
    } else if (arg == "--size") {
      int w = 0, h = 0;
      char rest = 0;
      // The trailing %c catches leftovers: "1280x720" converts two items, but "1280x720p" converts
      // three and is refused.
      if (sscanf(value, "%dx%d%c", &w, &h, &rest) != 2 || w < 64 || h < 64 || w > 3840 || h > 2160 || w % 2 || h % 2)
        return usage_error("--size is WxH, even numbers from 64x64 to 3840x2160");
      options.width = w;
      options.height = h;
      i++;
    } else if (arg == "--fps") {
      if (!parse_long(value, 25, 100, &n) || (n != 25 && n != 50 && n != 100)) return usage_error("--fps is 25, 50 or 100");
      options.fps = static_cast<int>(n);
      i++;
    } else if (arg == "--frames") {
      if (!parse_long(value, 1, 100000, &n)) return usage_error("--frames is 1 to 100000");
      options.frames = static_cast<int>(n);
      i++;
    } else if (arg == "--pin") {
      // The length check makes leading zeros compulsory: 42 has to be written 00000042. It is
      // stored as the number 42 and padded again when printed.
      if (strlen(value) != 8 || !parse_long(value, 0, 99999999, &pin)) return usage_error("--pin is eight digits");
      i++;
    } else if (arg == "--name") {
      name = value;
      i++;
    } else if (arg == "--discovery-ports") {
      char rest = 0;
      if (sscanf(value, "%ld,%ld%c", &gen4_port, &gen5_port, &rest) != 2 || gen4_port < 0 || gen4_port > 65535 ||
          gen5_port < 0 || gen5_port > 65535)
        return usage_error("--discovery-ports is two port numbers, G4,G5");
      i++;
    } else {
      return usage_error(("unknown option: " + arg).c_str());
    }
  }
  // The remainder lies between 0 and 99999999, so it always fits the eight digits.
  if (pin < 0) pin = static_cast<long>(std::random_device{}() % 100000000u);
  options.pin = static_cast<uint32_t>(pin);

  struct sigaction action {};
  // The handler only sets a flag, which the main loop reads. A signal during the encoding
  // therefore takes effect once the loop is reached.
  action.sa_handler = peer_stop::on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // Writing to a connection that the client has closed would otherwise end the process; now the
  // write fails with an error.
  signal(SIGPIPE, SIG_IGN);

  // Both codecs, the console's own first, encoded side by side: each session streams the one its
  // client asks for.
  const VexlinCodec codecs[2] = {options.codec,
                                 options.codec == VEXLIN_CODEC_H264 ? VEXLIN_CODEC_H265 : VEXLIN_CODEC_H264};
  // Sized before the threads start and not resized while they run, because each encoder holds a
  // pointer to its element. The threads share no element of pictures, errors or encoded, so they
  // need no lock.
  std::vector<vantro_console::Picture> pictures(2);
  std::string errors[2];
  bool encoded[2] = {false, false};
  std::thread encoders[2];
  for (int i = 0; i < 2; i++) {
    vantro_console::Picture &picture = pictures[i];
    picture.codec = codecs[i];
    picture.width = options.width;
    picture.height = options.height;
    picture.fps = options.fps;
    printf("encoding %d frames of %dx%d %s...\n", options.frames, options.width, options.height,
           codecs[i] == VEXLIN_CODEC_H264 ? "H.264" : "H.265");
    // i is captured by value because the loop goes on changing it while the thread runs. The
    // captures by reference stay valid since the threads are joined in this same function.
    encoders[i] = std::thread(
        [&, i] { encoded[i] = vantro_console::encode_picture(&pictures[i], options.frames, options.fps, &errors[i]); });
  }
  // Shows the progress lines before the long wait, even when stdout is a pipe and so fully
  // buffered.
  fflush(stdout);
  for (std::thread &t : encoders) t.join();
  std::string error;
  // Both encodings must succeed, even if sessions will use just one. If both fail, only the first
  // error is printed.
  for (int i = 0; i < 2; i++) {
    if (encoded[i]) continue;
    fprintf(stderr, "vantro-console: %s\n", errors[i].c_str());
    return 1;
  }

  // The pictures are moved into the console, so the local vector must not be used from here on.
  vantro_console::Console console(options, std::move(pictures));
  if (!console.start(&error)) {
    fprintf(stderr, "vantro-console: %s\n", error.c_str());
    return 1;
  }

  peers::DiscoveryConsole discovery;
  // Discovery is off only if both ports are 0; with one of them set it still starts.
  const bool with_discovery = gen4_port != 0 || gen5_port != 0;
  if (with_discovery) {
    peers::DiscoveryConsole::Identity identity;
    identity.host_name = name;
    identity.host_type = options.gen5 ? "Gen5" : "Gen4";
    identity.protocol_version = options.gen5 ? "00030010" : "00020020";
    identity.host_request_port = "997";
    // Identity, standby state and credential are set before start, so that the very first search
    // is answered with them.
    discovery.set_identity(identity);
    discovery.set_standby(standby);
    discovery.set_wake_credential(vantro_console::kWakeCredential);
    // A port of 0 would be any free one; a generation left out gets one nobody searches on.
    if (!discovery.start(options.address, static_cast<uint16_t>(gen4_port), static_cast<uint16_t>(gen5_port))) {
      fprintf(stderr, "vantro-console: cannot listen for discovery on %s UDP %ld/%ld: %s\n", options.address.c_str(),
              gen4_port, gen5_port, strerror(errno));
      // The console is already running at this point and has to be stopped. The message comes
      // first, since stopping could change errno.
      console.stop();
      return 1;
    }
  }

  printf("console %s \"%s\" on %s\n", options.gen5 ? "Gen5" : "Gen4", name.c_str(), options.address.c_str());
  printf("PIN %08u\n", options.pin);
  // Printed and flushed after both start calls have succeeded, so a script can wait for this line.
  printf("ready\n");
  fflush(stdout);

  // How much has been reported so far. Both discovery figures are running totals, so comparing
  // them with these prints each wake-up once.
  size_t searches = 0, wakeups = 0;
  while (!peer_stop::requested()) {
    // Waits up to 100 ms for a session request, which paces the loop and sets roughly how long a
    // stop signal can go unnoticed.
    console.poll(100);
    if (with_discovery) {
      const size_t s = discovery.searches();
      if (s != searches) {
        // Only the first search is logged; later ones just update the count, so a client that
        // keeps searching does not flood the output.
        if (searches == 0) printf("discovery: searched (answering %s)\n", discovery.standby() ? "standby" : "ready");
        searches = s;
      }
      const auto w = discovery.wakeups();
      for (; wakeups < w.size(); wakeups++)
        printf("discovery: wake-up with credential %llu%s\n", static_cast<unsigned long long>(w[wakeups]),
               w[wakeups] == vantro_console::kWakeCredential ? ", now ready" : ", not ours");
    }
    fflush(stdout);
  }
  printf("stopping\n");
  fflush(stdout);
  // Shutting down joins threads, which a signal handler may not do, so it happens here on the main
  // thread.
  if (with_discovery) discovery.stop();
  console.stop();
  printf("stopped\n");
  fflush(stdout);
  return 0;
}
