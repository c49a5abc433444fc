/*
 * End-to-end client of the tunnel library, written in C against vantro_transport.h alone:
 * run inside the client namespace of the namespace harness (tests/harness/netns.sh), with a
 * wireguard-go gateway and socat echo servers on the console address in the gateway
 * namespace. It signs its own authorizations with the build's test key and drives the
 * library through every request: prepare-key twice, connect, flows over TCP and UDP,
 * refresh to another gateway address, disconnect, a wrong server key, expiry, and a console
 * that refuses and one that drops.
 *
 * The tunnel's own timers (the console probe's 2 seconds, the tunnel's deadline) run on the
 * process's test clock from the wrong server key on: a ticker thread moves it while a request
 * blocks, and the checks read how much of that clock the request took.
 *
 * Settings come from the environment (see need() below). Prints one line per check,
 * "ok <what>" or "FAIL <what>", nothing else; exits 0 when every check passed.
 * The checks run on the main thread; the ticker only moves the clock.
 */
#define _POSIX_C_SOURCE 200809L
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "test_clock.h"
#include "vantro_transport.h"

static int failures = 0;

static void check(int ok, const char *what) {
  printf("%s %s\n", ok ? "ok" : "FAIL", what);
  fflush(stdout);
  if (!ok) ++failures;
}

static const char *need(const char *name) {
  const char *v = getenv(name);
  if (v == NULL || *v == '\0') {
    printf("FAIL setting %s missing\n", name);
    exit(2);
  }
  return v;
}

static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

static void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

/* Runs a shell command; its exit status (0 success). */
static int run(const char *fmt, const char *a, const char *b, const char *c) {
  char cmd[1024];
  snprintf(cmd, sizeof cmd, fmt, a, b, c);
  int rc = system(cmd);
  return rc;
}

/* ---- authorizations ---- */

static EVP_PKEY *signing_key;

static char *b64url(const unsigned char *data, size_t len) {
  size_t cap = 4 * ((len + 2) / 3) + 1;
  char *out = malloc(cap);
  int n = EVP_EncodeBlock((unsigned char *)out, data, (int)len);
  while (n > 0 && out[n - 1] == '=') --n;
  out[n] = '\0';
  for (int i = 0; i < n; ++i) {
    if (out[i] == '+') out[i] = '-';
    if (out[i] == '/') out[i] = '_';
  }
  return out;
}

/* ECDSA P-256 over SHA-256 of the payload, as r then s (32 bytes each). */
static int sign_raw(const char *payload, unsigned char raw[64]) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  unsigned char der[128];
  size_t len = sizeof der;
  int ok = EVP_DigestSignInit(ctx, NULL, EVP_sha256(), NULL, signing_key) == 1 &&
           EVP_DigestSign(ctx, der, &len, (const unsigned char *)payload, strlen(payload)) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return 0;
  const unsigned char *p = der;
  ECDSA_SIG *sig = d2i_ECDSA_SIG(NULL, &p, (long)len);
  if (sig == NULL) return 0;
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + 32, 32);
  ECDSA_SIG_free(sig);
  return 1;
}

struct auth {
  const char *session;
  const char *client_key;
  const char *endpoint;
  const char *server_key;
  long lifetime_s;
};

/* The request text for command with a signed authorization; free it. */
static char *auth_request(const char *command, const struct auth *a) {
  char expires[32];
  time_t t = time(NULL) + a->lifetime_s;
  struct tm parts;
  gmtime_r(&t, &parts);
  strftime(expires, sizeof expires, "%Y-%m-%dT%H:%M:%SZ", &parts);
  char payload[2048];
  snprintf(payload, sizeof payload,
           "{\"version\":2,\"sessionId\":\"%s\",\"clientPublicKey\":\"%s\",\"endpoint\":\"%s\","
           "\"serverPublicKey\":\"%s\",\"address\":\"%s/32\",\"allowedIps\":[\"%s/32\"],\"mtu\":1420,"
           "\"persistentKeepalive\":25,\"expiresAt\":\"%s\",\"networkRevision\":\"%s\"}",
           a->session, a->client_key, a->endpoint, a->server_key, need("CLIENT_ADDR"), need("CONSOLE_ADDR"),
           expires, "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  unsigned char raw[64];
  if (!sign_raw(payload, raw)) return NULL;
  char *p64 = b64url((const unsigned char *)payload, strlen(payload));
  char *s64 = b64url(raw, sizeof raw);
  size_t cap = strlen(p64) + strlen(s64) + 128;
  char *req = malloc(cap);
  snprintf(req, cap, "{\"command\":\"%s\",\"authorizationPayload\":\"%s\",\"authorizationSignature\":\"%s\"}",
           command, p64, s64);
  free(p64);
  free(s64);
  return req;
}

/* ---- requests ---- */

/* The reply to request, copied into out (cap bytes). */
static void ask(const char *request, char *out, size_t cap) {
  char *reply = VantroLinuxRequest(request);
  snprintf(out, cap, "%s", reply ? reply : "(null)");
  VantroLinuxFree(reply);
}

static int asks(const char *request, const char *want) {
  char reply[512];
  ask(request, reply, sizeof reply);
  if (strcmp(reply, want) == 0) return 1;
  printf("reply %s\n", reply); /* error texts only: a reply carries no secret */
  return 0;
}

static const char *kSuccess = "{\"success\":true}";
static const char *kConsoleDown = "{\"success\":false,\"error\":\"console indisponivel pela rede privada\"}";

/* The publicKey of a prepare-key reply into key (45 bytes); 0 when the reply is not one. */
static int prepare(char key[45]) {
  char reply[256];
  ask("{\"command\":\"prepare-key\"}", reply, sizeof reply);
  const char *head = "{\"success\":true,\"result\":{\"publicKey\":\"";
  size_t hl = strlen(head);
  if (strncmp(reply, head, hl) != 0 || strlen(reply) != hl + 44 + 3 || strcmp(reply + hl + 44, "\"}}") != 0) {
    return 0;
  }
  memcpy(key, reply + hl, 44);
  key[44] = '\0';
  return 1;
}

/* ---- flows ---- */

static int wait_for(unsigned long long id, int write) {
  for (int i = 0; i < 150; ++i) {
    int r = VantroWindowsWait(id, write, 20);
    if (r != 0) return r;
  }
  return 0;
}

static int echo(unsigned long long id, const char *text) {
  int len = (int)strlen(text);
  if (wait_for(id, 1) != 1 || VantroWindowsWrite(id, text, len) != len) return 0;
  char got[256];
  int have = 0;
  while (have < len) {
    if (wait_for(id, 0) != 1) return 0;
    int n = VantroWindowsRead(id, got + have, (int)sizeof got - have, 0);
    if (n <= 0) return 0;
    have += n;
  }
  return have == len && memcmp(got, text, (size_t)len) == 0;
}

/* ---- the test clock ---- */

static atomic_int ticking;
static unsigned long long tick_step_ms;

/* Moves the test clock by tick_step_ms every 10 ms of real time until ticking is cleared. */
static void *ticker(void *unused) {
  (void)unused;
  while (atomic_load(&ticking)) {
    vantro_e2e_clock_advance_ms(tick_step_ms);
    sleep_ms(10);
  }
  return NULL;
}

/* Asks request while the test clock runs at speed times real time; whether the reply was want,
 * and in *took the seconds of the test clock that the request lasted. */
static int asks_timed(const char *request, const char *want, unsigned long long speed, double *took) {
  pthread_t t;
  tick_step_ms = 10 * speed;
  atomic_store(&ticking, 1);
  unsigned long long t0 = vantro_e2e_clock_now_ms();
  int started = pthread_create(&t, NULL, ticker, NULL) == 0;
  int ok = request != NULL && asks(request, want);
  *took = (double)(vantro_e2e_clock_now_ms() - t0) / 1000.0;
  atomic_store(&ticking, 0);
  if (started) pthread_join(t, NULL);
  return ok && started;
}

/* ---- the gateway ---- */

/* Whether the gateway lists key with a handshake in the last minute. */
static int gateway_has_handshake(const char *key) {
  char cmd[512];
  snprintf(cmd, sizeof cmd, "ip netns exec %s wg show %s latest-handshakes", need("GATEWAY_NS"), need("WG_IF"));
  FILE *p = popen(cmd, "r");
  if (p == NULL) return 0;
  char line[256];
  int found = 0;
  while (fgets(line, sizeof line, p) != NULL) {
    char k[64];
    long long when = 0;
    if (sscanf(line, "%63s %lld", k, &when) == 2 && strcmp(k, key) == 0 && when > 0 &&
        (long long)time(NULL) - when < 60) {
      found = 1;
    }
  }
  pclose(p);
  return found;
}

static void key_hex(const char *b64, char hex[65]) {
  unsigned char raw[33];
  EVP_DecodeBlock(raw, (const unsigned char *)b64, 44);
  for (int i = 0; i < 32; ++i) snprintf(hex + 2 * i, 3, "%02x", raw[i]);
}

int main(void) {
  const char *harness = need("HARNESS");
  const char *id = need("RUN_ID");
  const char *endpoint = need("GATEWAY_ENDPOINT");
  const char *server_key = need("GATEWAY_PUBLIC_KEY");
  const char *console = need("CONSOLE_ADDR");
  const char *session_a = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  const char *session_b = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

  FILE *f = fopen(need("SIGNING_KEY"), "r");
  signing_key = f ? PEM_read_PrivateKey(f, NULL, NULL, NULL) : NULL;
  if (f) fclose(f);
  if (signing_key == NULL) {
    printf("FAIL signing key unreadable\n");
    return 2;
  }

  /* The key: the same twice, and let in by the gateway. */
  char key[45], again[45];
  check(prepare(key), "prepare-key answers a public key");
  check(prepare(again) && strcmp(key, again) == 0, "prepare-key again answers the same key");
  char hex[65];
  key_hex(key, hex);
  check(run("%s peer %s %s", harness, id, hex) == 0, "gateway takes our key");

  /* Connect. */
  struct auth a = {session_a, key, endpoint, server_key, 600};
  char *req = auth_request("connect", &a);
  check(req != NULL && asks(req, kSuccess), "connect succeeds");
  free(req);
  unsigned long long h = VantroLinuxActiveHandle();
  check(h >= 1, "connect publishes a handle");
  check(gateway_has_handshake(key), "gateway lists our key with a recent handshake");

  /* Flows. */
  unsigned long long tcp = VantroWindowsBegin(h, 1, console, 9295);
  unsigned long long udp = VantroWindowsBegin(h, 2, console, 9296);
  check(tcp != 0 && udp > tcp, "flows begin with growing identifiers");
  check(echo(tcp, "through the byte stream"), "TCP flow echoes through the gateway");
  check(echo(udp, "one datagram"), "UDP flow echoes through the gateway");
  check(VantroWindowsFailure(tcp) == 0 && VantroWindowsFailure(udp) == 0, "flows have not failed");

  /* Refresh towards another address of the gateway: probed, same handle, flows go on. */
  char moved[128];
  const char *colon = strrchr(endpoint, ':');
  snprintf(moved, sizeof moved, "%s%s", need("GATEWAY_SECOND_ADDR"), colon ? colon : ":51820");
  a.endpoint = moved;
  req = auth_request("refresh", &a);
  check(req != NULL && asks(req, kSuccess), "refresh with a changed endpoint succeeds");
  free(req);
  check(VantroLinuxActiveHandle() == h, "refresh keeps the handle");
  /* The old address stops taking datagrams: what still echoes went to the new one. */
  char old_host[64];
  snprintf(old_host, sizeof old_host, "%.*s", colon ? (int)(colon - endpoint) : 0, endpoint);
  check(run("ip netns exec %s nft 'table ip vantro_e2e { chain gate { type filter hook input priority 0; "
            "ip daddr %s udp dport 51820 drop; }; }'%s", need("GATEWAY_NS"), old_host, "") == 0,
        "the gateway's old address drops our datagrams");
  check(echo(tcp, "after the refresh"), "TCP flow still echoes after the refresh");
  check(run("ip netns exec %s nft delete table ip vantro_e2e%s%s", need("GATEWAY_NS"), "", "") == 0,
        "the old address takes datagrams again");

  /* Disconnect: another session is refused, ours ends the tunnel and its flows. */
  char dis[160];
  snprintf(dis, sizeof dis, "{\"command\":\"disconnect\",\"sessionId\":\"%s\"}", session_b);
  check(asks(dis, "{\"success\":false,\"error\":\"autorizacao de rede invalida\"}") && VantroLinuxActiveHandle() == h,
        "disconnect of another session is refused");
  snprintf(dis, sizeof dis, "{\"command\":\"disconnect\",\"sessionId\":\"%s\"}", session_a);
  check(asks(dis, kSuccess) && VantroLinuxActiveHandle() == 0, "disconnect ends the tunnel");
  char buf[64];
  check(VantroWindowsRead(tcp, buf, sizeof buf, 0) == -1 && VantroWindowsFailure(tcp) == 7,
        "a flow of the ended tunnel is forgotten");
  VantroWindowsClose(tcp);
  VantroWindowsClose(udp);

  /* From here on the tunnel's timers run on the test clock. */
  vantro_e2e_clock_manual();

  /* A wrong server key: no handshake, the probe gives up after 2 seconds of its clock. */
  struct auth wrong = a;
  wrong.endpoint = endpoint;
  wrong.server_key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
  req = auth_request("connect", &wrong);
  double took = 0;
  check(asks_timed(req, kConsoleDown, 5, &took), "connect with a wrong server key: console unavailable");
  check(took >= 1.9 && took < 3.5, "the probe gave up after about 2 seconds");
  check(VantroLinuxActiveHandle() == 0, "no handle after a failed connect");
  free(req);

  /* Expiry: a tunnel of 30 seconds, then the clock moves past its deadline. */
  struct auth brief = a;
  brief.endpoint = endpoint;
  brief.lifetime_s = 30;
  req = auth_request("connect", &brief);
  check(req != NULL && asks(req, kSuccess), "connect for a short authorization");
  free(req);
  unsigned long long h2 = VantroLinuxActiveHandle();
  check(h2 > h, "the new handle is larger");
  unsigned long long late = VantroWindowsBegin(h2, 1, console, 9295);
  check(echo(late, "before expiry"), "flow echoes before expiry");
  check(VantroLinuxActiveHandle() == h2, "the handle stands before the deadline");
  vantro_e2e_clock_advance_ms(31000);
  check(VantroLinuxActiveHandle() == 0, "the handle turns 0 at expiry");
  check(VantroWindowsRead(late, buf, sizeof buf, 0) == -1, "read after expiry gives -1");
  check(VantroWindowsFailure(late) == 7, "failure after expiry gives 7");
  VantroWindowsClose(late);
  VantroWindowsClose(late);

  /* A console that refuses (nothing listens on 9295): at once. */
  check(run("%s kill %s %s", harness, id, "echo-tcp-9295") == 0, "console's session port goes down");
  /* The gateway takes one handshake initiation of a peer per 20 ms and drops the others; the
   * test clock does not move real time, so the last tunnel's handshake may be that recent. */
  sleep_ms(100);
  struct auth down = a;
  down.endpoint = endpoint;
  req = auth_request("connect", &down);
  double t0 = now_s();
  check(asks_timed(req, kConsoleDown, 1, &took), "connect to a refusing console: console unavailable");
  check(took < 1.0 && now_s() - t0 < 1.5, "a refusing console is reported at once");
  check(VantroLinuxActiveHandle() == 0, "no handle for a refusing console");
  free(req);

  /* A console that drops everything: after about 2 seconds. */
  char cmd[512];
  snprintf(cmd, sizeof cmd, "ip -n %s addr del %s/24 dev %s", need("GATEWAY_NS"), console, need("WG_IF"));
  check(system(cmd) == 0, "console address removed at the gateway");
  req = auth_request("connect", &down);
  check(asks_timed(req, kConsoleDown, 5, &took), "connect to a silent console: console unavailable");
  check(took >= 1.9 && took < 3.5, "a silent console is reported after about 2 seconds");
  free(req);

  VantroLinuxShutdown();
  check(VantroLinuxActiveHandle() == 0, "shutdown leaves no handle");
  EVP_PKEY_free(signing_key);
  check(1, "every step ran");
  return failures == 0 ? 0 : 1;
}
