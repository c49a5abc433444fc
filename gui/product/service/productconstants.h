// Product constants that the deployment fixes. PLACEHOLDERS: every value here is a marked
// stand-in; whoever deploys the product sets the real ones (the service host through the
// build setting VANTRO_SERVICE_API_HOST).
#pragma once

#ifndef VANTRO_SERVICE_API_HOST
#define VANTRO_SERVICE_API_HOST "api.vantro.invalid"  // PLACEHOLDER
#endif

// The service API host: the session API's built-in redeem endpoint and the update trust's
// service host.
inline constexpr char kProductServiceApiHost[] = VANTRO_SERVICE_API_HOST;
inline constexpr char kProductRedeemPath[] = "/api/client/sessions/redeem";

// The fixed identity prefix of the demo queue's device signal: 23 ASCII bytes hashed before the
// machine identifier. PLACEHOLDER: the product's real prefix is set by whoever deploys it; every
// build must use the same bytes.
inline constexpr char kProductDemoIdentityPrefix[] = "vantro-demo-device-id:1";  // PLACEHOLDER
static_assert(sizeof(kProductDemoIdentityPrefix) == 23 + 1, "the identity prefix is 23 bytes");
