// Helpers of the real-engine portal tests: trusting a fake portal's certificate in the web
// engine's NSS database under HOME.
#pragma once

#include <string>

namespace product_test {

bool trustCertificate(const std::string &pem);

}  // namespace product_test
