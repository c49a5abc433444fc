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

}  // namespace vexlin_constants
