// The service portal's built-in address. PLACEHOLDER: the portal host is deployment
// configuration (the build setting VANTRO_PORTAL_HOST); the paths are fixed.
#pragma once

#ifndef VANTRO_PORTAL_HOST
#define VANTRO_PORTAL_HOST "portal.vantro.invalid"  // PLACEHOLDER
#endif

inline constexpr char kProductPortalHost[] = VANTRO_PORTAL_HOST;
inline constexpr char kProductPortalPath[] = "/vantro";
inline constexpr char kProductDemoPortalPath[] = "/vantro/teste";
inline constexpr char kProductExtensionPath[] = "/painel/prorrogacao";
