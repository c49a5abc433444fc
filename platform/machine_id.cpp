// The machine identifier from the systemd machine id; see platform/machine_id.h.
#include "platform/machine_id.h"

#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>

namespace platform {
namespace {

constexpr char kDefaultPath[] = "/etc/machine-id";
constexpr size_t kDigits = 32;
constexpr size_t kMaxRead = 256;

// Guards g_path. path() hands out a copy, so the lock is never held while the file is read.
std::mutex g_path_mutex;
std::string g_path = kDefaultPath;

std::string path() {
  std::lock_guard<std::mutex> lock(g_path_mutex);
  return g_path;
}

}  // namespace

void set_machine_id_path(const std::string &p) {
  std::lock_guard<std::mutex> lock(g_path_mutex);
  g_path = p.empty() ? kDefaultPath : p;
}

std::string machine_identifier() {
  std::ifstream in(path(), std::ios::binary);
  if (!in) return {};
  std::string text(kMaxRead, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the stream's fail state, which is expected here; gcount
  // gives the bytes that did arrive and cuts off the zero padding.
  text.resize(static_cast<size_t>(in.gcount()));
  const size_t first = text.find_first_not_of(" \t\r\n");
  const size_t last = text.find_last_not_of(" \t\r\n");
  // Empty or blank content ends here, before first and last are used as positions.
  if (first == std::string::npos) return {};
  std::string digits = text.substr(first, last - first + 1);
  if (digits.size() != kDigits) return {};
  for (char &c : digits) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // Groups of 8-4-4-4-12: 0123456789abcdef0123456789abcdef becomes
  // 01234567-89ab-cdef-0123-456789abcdef.
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
         "-" + digits.substr(20);
}

}  // namespace platform
