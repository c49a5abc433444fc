// Protocol constants of the console's remote-streaming protocol and of the service that this
// client cannot know by itself: cipher tables, fixed key bytes, prefixes and web hosts.
//
// PLACEHOLDERS. Every value below is a marked stand-in, not the real constant; whoever deploys
// the client supplies the real values here. With these stand-ins the client builds and talks
// to our own test peers, which use the same header, but it cannot talk to a real console.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace vexlin_constants {

// Marks every table below as a stand-in.
inline constexpr bool kPlaceholders = true;

// Fills a stand-in table with reproducible filler bytes (xorshift32 from a seed). Only the
// placeholders use it; a real table is written out as its bytes.
template <size_t N>
constexpr std::array<uint8_t, N> placeholder_bytes(uint32_t seed) {
  std::array<uint8_t, N> out{};
  uint32_t x = seed ? seed : 1u;
  for (size_t i = 0; i < N; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

// ---- Session (client identity) ----

// PLACEHOLDER. First 10 bytes of the client's device identifier (RP-Did); identifies the
// client kind to the console.
inline constexpr std::array<uint8_t, 10> kDidPrefix = placeholder_bytes<10>(0x0d1d0001u);

// ---- Control cipher (rpcrypt) ----

// PLACEHOLDER. Session derivation for targets 8.0 and 9.0: bright = (nonce - A) ^ B,
// ambassador = nonce ^ ((morning + C) ^ D), per position.
inline constexpr std::array<uint8_t, 16> kRpcryptPre10BrightSub = placeholder_bytes<16>(0x52500001u);
inline constexpr std::array<uint8_t, 16> kRpcryptPre10BrightXor = placeholder_bytes<16>(0x52500002u);
inline constexpr std::array<uint8_t, 16> kRpcryptPre10AmbassadorAdd = placeholder_bytes<16>(0x52500003u);
inline constexpr std::array<uint8_t, 16> kRpcryptPre10AmbassadorXor = placeholder_bytes<16>(0x52500004u);

// Session key tables: 32 rows of 112 bytes per console generation. The bright row is
// nonce[0] / 8, the ambassador row nonce[7] / 8; each derived byte i reads row byte
// offset + i.
inline constexpr size_t kRpcryptKeyTableRows = 32;
inline constexpr size_t kRpcryptKeyTableRowSize = 112;
using RpcryptKeyTable = std::array<uint8_t, kRpcryptKeyTableRows * kRpcryptKeyTableRowSize>;

// PLACEHOLDER. Gen4 10.0: bright = (nonce + E) ^ row, ambassador = ((row ^ morning) + i + F) ^ nonce.
inline constexpr RpcryptKeyTable kRpcryptGen4KeyTable = placeholder_bytes<32 * 112>(0x52500010u);
inline constexpr std::array<uint8_t, 16> kRpcryptGen4BrightAdd = placeholder_bytes<16>(0x52500011u);
inline constexpr std::array<uint8_t, 16> kRpcryptGen4AmbassadorAdd = placeholder_bytes<16>(0x52500012u);
inline constexpr size_t kRpcryptGen4BrightRowOffset = 0;       // PLACEHOLDER
inline constexpr size_t kRpcryptGen4AmbassadorRowOffset = 16;  // PLACEHOLDER

// PLACEHOLDER. Gen5: bright = (nonce - G) ^ row, ambassador = (morning + i + H) ^ nonce ^ row.
inline constexpr RpcryptKeyTable kRpcryptGen5KeyTable = placeholder_bytes<32 * 112>(0x52500020u);
inline constexpr std::array<uint8_t, 16> kRpcryptGen5BrightSub = placeholder_bytes<16>(0x52500021u);
inline constexpr std::array<uint8_t, 16> kRpcryptGen5AmbassadorAdd = placeholder_bytes<16>(0x52500022u);
inline constexpr size_t kRpcryptGen5BrightRowOffset = 0;       // PLACEHOLDER
inline constexpr size_t kRpcryptGen5AmbassadorRowOffset = 16;  // PLACEHOLDER

// PLACEHOLDER. HMAC-SHA256 keys of the IV derivation: targets 8.0/9.0, Gen5 1.0, all others.
inline constexpr std::array<uint8_t, 16> kRpcryptHmacKeyPre10 = placeholder_bytes<16>(0x52500030u);
inline constexpr std::array<uint8_t, 16> kRpcryptHmacKeyGen5 = placeholder_bytes<16>(0x52500031u);
inline constexpr std::array<uint8_t, 16> kRpcryptHmacKey = placeholder_bytes<16>(0x52500032u);

// PLACEHOLDER. Registration key tables, 512 bytes per generation; bright byte i of a
// registration is byte key_pos + 32 * i.
inline constexpr std::array<uint8_t, 512> kRpcryptRegistKeyTableGen4 = placeholder_bytes<512>(0x52500040u);
inline constexpr std::array<uint8_t, 512> kRpcryptRegistKeyTableGen5 = placeholder_bytes<512>(0x52500041u);
// PLACEHOLDER. Fixed registration key of consoles before Gen4 10.0.
inline constexpr std::array<uint8_t, 16> kRpcryptRegistKeyPre10 = placeholder_bytes<16>(0x52500042u);

// Stream cipher (gkcrypt). PLACEHOLDERS.
// The fixed bytes at offsets 0, 2, 19 and 20 of the 21-byte key derivation message.
inline constexpr uint8_t kGkcryptKeyMsgByte0 = 0x01;   // placeholder
inline constexpr uint8_t kGkcryptKeyMsgByte2 = 0x00;   // placeholder
inline constexpr uint8_t kGkcryptKeyMsgByte19 = 0x01;  // placeholder
inline constexpr uint8_t kGkcryptKeyMsgByte20 = 0x00;  // placeholder
// Multiplier M of the GMAC key derivation: the counter block of GMAC index i is the IV plus i x M.
inline constexpr uint64_t kGkcryptGmacKeyMultiplier = 0x5a5a5a5aull;  // placeholder
// Interval R of key positions per GMAC index: index = (position - 1) / R.
inline constexpr uint64_t kGkcryptGmacKeyInterval = 0x10000000ull;  // placeholder

// ---- Remote connection (the console maker's web services) ----

// PLACEHOLDER. Base URLs (scheme and host) of the console maker's web API, of its push-server
// lookup and of its service base-URL lookup. The client takes them as its default setting
// (vexlin_holepunch_set_web_config); tests point the setting at our own fake service.
inline constexpr const char *kHolepunchWebApiBaseUrl = "https://web-api.placeholder.invalid";
inline constexpr const char *kHolepunchPushLookupBaseUrl = "https://push-lookup.placeholder.invalid";
inline constexpr const char *kHolepunchBaseUrlLookupBaseUrl = "https://base-url-lookup.placeholder.invalid";

// PLACEHOLDER. The 16 decimal digits in front of every client device identifier that the
// account login link carries; the account service recognises the client kind by them.
inline constexpr const char kClientDeviceUidPrefix[] = "0000000000000000";
static_assert(sizeof(kClientDeviceUidPrefix) == 17);

// ---- Registration ----

// PLACEHOLDER. The "aeropause" value that carries a registration's ambassador to the console,
// per position: consoles before Gen4 10.0 aeropause = ambassador ^ K; from 10.0 on
// aeropause = (ambassador ^ table) + K; the account-registration variant
// aeropause = (ambassador + K) ^ table (table: the registration key table at key_pos + 32 * i).
inline constexpr std::array<uint8_t, 16> kRpcryptAeropausePre10Xor = placeholder_bytes<16>(0x52500050u);
inline constexpr std::array<uint8_t, 16> kRpcryptAeropauseAdd = placeholder_bytes<16>(0x52500051u);
inline constexpr std::array<uint8_t, 16> kRpcryptAeropauseConsoleNetAdd = placeholder_bytes<16>(0x52500052u);

// PLACEHOLDER. The client kind that a registration names to consoles of Gen4 10.0 and later
// ("Client-Type"): 64 lowercase hexadecimal digits.
inline constexpr char kRegistClientType[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
static_assert(sizeof kRegistClientType == 65);

// ---- Remote connection: STUN and UPnP ----

// PLACEHOLDER. Hosts of the built-in STUN server table: one server answering on port 3478,
// then five hosts that each answer on ports 19302 and 19305.
inline constexpr const char *kStunServer3478Host = "stun0.placeholder.invalid";
inline constexpr const char *kStunServerHosts[5] = {
    "stun1.placeholder.invalid", "stun2.placeholder.invalid", "stun3.placeholder.invalid",
    "stun4.placeholder.invalid", "stun5.placeholder.invalid"};

// PLACEHOLDER. The public lists of STUN hosts (one "host:port" per line) and of IPv6 STUN
// hosts (one "[address]:port" per line), fetched over HTTPS for a session's first offer.
inline constexpr const char *kStunServerListUrl = "https://stun-list.placeholder.invalid/valid_hosts.txt";
inline constexpr const char *kStunServerListIpv6Url = "https://stun-list.placeholder.invalid/valid_ipv6s.txt";

}  // namespace vexlin_constants
