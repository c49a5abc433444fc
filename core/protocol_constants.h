// Protocol constants of the console's remote-play protocol and of the service that this
// client cannot know by itself: cipher tables, fixed key bytes, prefixes and web hosts.
//
// PLACEHOLDERS. Every value below is a marked stand-in, not the real constant; whoever deploys
// the client supplies the real values here. With these stand-ins the client builds and talks
// to our own test peers, which use the same header, but it cannot talk to a real console.
#pragma once
#include <cstdint>

namespace vexlin_constants {

// Marks every table below as a stand-in.
inline constexpr bool kPlaceholders = true;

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

}  // namespace vexlin_constants
