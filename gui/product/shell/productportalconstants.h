// Configuration of the portal shell that the service operator supplies. The checkout domains
// are placeholders until the payment provider's real host names are configured; the rules that
// use them do not depend on the values.
#pragma once

#include <array>
#include <string_view>

namespace product_portal {

// PLACEHOLDER: the payment provider's main checkout domain and its country domain, lower case.
inline constexpr std::array<std::string_view, 2> kCheckoutDomains = {
    "checkout-provider.invalid",
    "checkout-provider.br.invalid",
};

}  // namespace product_portal
