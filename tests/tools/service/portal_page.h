// The portal page of the local stack: one button that hands the launch link over to the
// client, as the service's portal does (a navigation to the "quorvel:" link).
#pragma once

#include <string>

namespace vantro_service {

// The page's HTML for the launch token (letters, digits, '_' and '-' only).
std::string portal_page(const std::string &token);

}  // namespace vantro_service
