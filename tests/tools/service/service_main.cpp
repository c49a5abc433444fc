// vantro-service: the session service and portal page of the local stack, on HTTPS with a
// certificate it makes at start (written where --certificate-out says, for the client's trust
// store). Prints its settings and "ready", a line per session step, and ends on SIGINT/SIGTERM
// with exit status 0.
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "fakewebapi.h"
#include "session_service.h"
#include "stop_signal.h"

namespace {

const char kUsage[] =
    "usage: vantro-service --console-address IP --client-address IP --gateway-endpoint IP:PORT\n"
    "                      --gateway-key BASE64 [options]\n"
    "\n"
    "The client's session service and portal page for trying the client on one machine (see\n"
    "tests/tools/vantro-stack, which starts it in the client's network namespace). A redeem of\n"
    "the launch token makes a session for the console at the console address, with a tunnel\n"
    "authorization for the client's key signed with the signing key; the portal page is\n"
    "/vantro. POST /stack/end ends every session; POST /stack/transfer offers each active\n"
    "session's transfer to another device at its next watch; POST /stack/resume reports its\n"
    "console resuming. Ctrl+C (SIGINT) or SIGTERM ends it.\n"
    "Tokens with a fixed answer: expired-launch-token-0000 (expired link),\n"
    "refused-launch-token-0000 (access blocked), silent-launch-token-00000 (never answered).\n"
    "\n"
    "  --address IP            the IPv4 address to listen on (default 127.0.0.1)\n"
    "  --port N                the HTTPS port (default 443; 0: a free one, printed)\n"
    "  --name HOST             a host name the certificate names (repeatable; the first is\n"
    "                          printed as the API's, the last as the portal's)\n"
    "  --certificate-out PATH  where the certificate goes (PEM), for the client's trust\n"
    "  --certificate PATH      serve this certificate chain (PEM) instead of one made at start\n"
    "  --key PATH              its private key (PEM; default: in the certificate's file)\n"
    "  --token TEXT            the launch token (default: a random one, printed)\n"
    "  --demo-token TEXT       the demo link's token, 43 characters (default: a random one,\n"
    "                          printed); the demo queue calls it at its second watch\n"
    "  --gen4                  the console is a Gen4 (default Gen5)\n"
    "  --hevc                  sessions carry the stream capabilities of a Gen5 console with\n"
    "                          H.265, so the client asks for H.265 (default: none, H.264)\n"
    "  --signing-key PATH      the authorization signing key (PEM; default the build's test key)\n"
    "  --peer-command 'CMD..'  run with the client's key in hex appended before a session is\n"
    "                          handed out (lets the key into the gateway)\n"
    "  --session-minutes N     a session's length (default 60)\n"
    "  --help                  this text\n";

// Returns the exit status for a wrong command line, so main can return the call itself. Failures
// after the options are accepted (signing key, HTTPS, certificate copy) exit with 1 instead.
int usage_error(const std::string &what) {
  fprintf(stderr, "vantro-service: %s\n%s", what.c_str(), kUsage);
  return 2;
}

// Gives 32 characters, which fits the 20 to 200 that main asks of a launch token.
std::string random_token() {
  const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char raw[32];
  RAND_bytes(raw, sizeof raw);
  std::string token;
  // sizeof counts the closing NUL, so the 1 is taken off to leave 36 letters and keep the NUL out
  // of the token. Byte 73 gives 73 % 36 = 1, the letter 'b'.
  for (unsigned char b : raw) token += kLetters[b % (sizeof kLetters - 1)];
  return token;
}

// Splits at whitespace only; quotes and backslashes are ordinary characters, so no single word can
// contain a space. A blank text gives an empty list.
std::vector<std::string> words(const std::string &text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The target is emptied on opening, before anything is known about the source, so a failed copy
// can leave an empty file behind.
bool copy_file(const std::string &from, const std::string &to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  // Inserting a stream buffer that yields no characters sets the fail bit on `out`, so an empty
  // source counts as a failure.
  out << in.rdbuf();
  return in.good() && out.good();
}

}  // namespace

// Works in a fixed order: read the options, fill in and check the settings, load the signing key,
// start the server, copy the certificate out, print the addresses and "ready", then wait for a
// signal.
int main(int argc, char **argv) {
  vantro_service::Config config;
  std::string address = "127.0.0.1", certificate_out, certificate, certificate_key,
              signing_key = VANTRO_DEFAULT_SIGNING_KEY;
  std::vector<std::string> names;
  long port = 443, minutes = 60;
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    // Options without a value are handled before the check for a following argument, so they may
    // stand last on the command line.
    if (arg == "--help" || arg == "-h") {
      fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--gen4") {
      config.gen5 = false;
      continue;
    }
    if (arg == "--hevc") {
      config.hevc = true;
      continue;
    }
    // The next argument is taken as the value whatever it looks like, even if it starts with "--".
    // An unknown option standing last is therefore reported as missing its value, and as unknown
    // only when something follows it.
    if (i + 1 >= argc) return usage_error(arg == "" ? "empty option" : "missing value for " + arg);
    const std::string value = argv[++i];
    // Stays null unless the option is a number; strtol then points it at the first character it
    // did not read.
    char *end = nullptr;
    if (arg == "--address") address = value;
    else if (arg == "--port") port = strtol(value.c_str(), &end, 10);
    else if (arg == "--name") names.push_back(value);
    else if (arg == "--certificate-out") certificate_out = value;
    else if (arg == "--certificate") certificate = value;
    else if (arg == "--key") certificate_key = value;
    else if (arg == "--token") config.token = value;
    else if (arg == "--demo-token") config.demo_token = value;
    else if (arg == "--signing-key") signing_key = value;
    else if (arg == "--peer-command") config.peer_command = words(value);
    else if (arg == "--session-minutes") minutes = strtol(value.c_str(), &end, 10);
    else if (arg == "--console-address") config.console_address = value;
    else if (arg == "--client-address") config.client_address = value;
    else if (arg == "--gateway-endpoint") config.gateway_endpoint = value;
    else if (arg == "--gateway-key") config.gateway_public_key = value;
    else return usage_error("unknown option " + arg);
    // Both numbers are tested each time, but the defaults are in range, so only the one just read
    // can fail. "80x" stops at 'x' and is refused; a number too large for long comes back as the
    // largest or smallest long and fails the range.
    if (end && (*end || port < 0 || port > 65535 || minutes < 1 || minutes > 10000))
      return usage_error("bad number for " + arg);
  }
  if (config.console_address.empty() || config.client_address.empty() || config.gateway_endpoint.empty() ||
      config.gateway_public_key.empty())
    return usage_error("the console, client and gateway settings are needed");
  // Missing tokens are made before the checks below, so made and given tokens pass the same tests.
  if (config.token.empty()) config.token = random_token();
  // The 32 random characters and the 11 of "demo-queue0" make the 43 that a demo token must have.
  if (config.demo_token.empty()) config.demo_token = random_token().substr(0, 32) + "demo-queue0";
  if (!vantro_service::plain_text(config.demo_token, 43, 43, "_-"))
    return usage_error("the demo token must be 43 of A-Z a-z 0-9 _ -");
  if (!vantro_service::plain_text(config.token, 20, 200, "_-")) return usage_error("the token must be 20 to 200 of A-Z a-z 0-9 _ -");
  for (const std::string &name : names)
    if (!vantro_service::plain_text(name, 1, 253, ".-")) return usage_error("bad host name " + name);
  // The limit of 10000 minutes gives 600000 seconds, well within an int.
  config.session_seconds = static_cast<int>(minutes * 60);

  // A missing file and one that holds no readable key both leave `key` null and end in the same
  // message. With no callback given, OpenSSL asks for the passphrase of an encrypted key at the
  // terminal.
  FILE *key_file = fopen(signing_key.c_str(), "r");
  EVP_PKEY *key = key_file ? PEM_read_PrivateKey(key_file, nullptr, nullptr, nullptr) : nullptr;
  if (key_file) fclose(key_file);
  if (!key) {
    fprintf(stderr, "vantro-service: cannot read the signing key %s\n", signing_key.c_str());
    return 1;
  }

  // Set before the server starts, so that an early Ctrl+C does not take the default action and
  // kill the process without the orderly stop at the end.
  signal(SIGINT, peer_stop::on_signal);
  signal(SIGTERM, peer_stop::on_signal);
  // Declared before the server, whose handler keeps a reference to it: locals are destroyed in
  // reverse order, so the server goes first.
  vantro_service::SessionService service(config, key);
  fakewebapi::FakeWebApi server;
  server.set_address(address);
  server.set_certificate_names(names);
  // With no --key the private key is looked for in the certificate's own file, as a combined PEM
  // has it.
  if (!certificate.empty()) server.set_certificate_files(certificate, certificate_key.empty() ? certificate : certificate_key);
  server.set_handler([&service](const fakewebapi::Request &request) { return service.handle(request); });
  // The port was limited to 0 to 65535 above, so the cast loses nothing. The address, names,
  // certificate files and handler are all set before this call.
  if (!server.start(static_cast<uint16_t>(port))) {
    fprintf(stderr, "vantro-service: cannot serve HTTPS on %s:%ld\n", address.c_str(), port);
    return 1;
  }
  // Done before "ready" is printed, so a script that waits for that line finds the certificate in
  // place. The server is already running here, so this failure has to stop it before returning.
  if (!certificate_out.empty() && !copy_file(server.ca_file(), certificate_out)) {
    fprintf(stderr, "vantro-service: cannot write the certificate to %s\n", certificate_out.c_str());
    server.stop();
    return 1;
  }
  // The first name is the API's, the last the portal's (the same with one name).
  const std::string port_text = port == 443 ? "" : ":" + server.host().substr(server.host().rfind(':') + 1);
  // Without names both addresses use the server's own host text. With names the port is added
  // unless 443 was asked for, and it is read back from the server because --port 0 lets it choose:
  // "--name a.test --name b.test --port 8443" prints a.test:8443 for the API and b.test:8443 for
  // the portal.
  const std::string api = names.empty() ? server.host() : names.front() + port_text;
  const std::string portal = names.empty() ? server.host() : names.back() + port_text;
  vantro_service::log_line("api https://" + api + "/api/client/sessions/redeem");
  vantro_service::log_line("portal https://" + portal + "/vantro");
  vantro_service::log_line("launch quorvel://iniciar?token=" + config.token);
  vantro_service::log_line("demo quorvel://demo?token=" + config.demo_token);
  if (!certificate_out.empty()) vantro_service::log_line("certificate " + certificate_out);
  vantro_service::log_line("ready");
  while (!peer_stop::requested()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Reached within about 50 ms of the stop request, the length of one sleep in the loop above.
  server.stop();
  vantro_service::log_line("stopped");
  return 0;
}
