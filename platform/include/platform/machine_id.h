// The machine's identifier, in place of the registry's MachineGuid: the systemd machine id
// (/etc/machine-id, 32 hexadecimal digits) written as 8-4-4-4-12 in lower case. Any thread.
#pragma once

#include <string>

namespace platform {

// The formatted identifier, or "" when the file is missing or does not hold 32 hexadecimal
// digits (after trimming).
std::string machine_identifier();

// Tests: read the identifier from another file ("" restores /etc/machine-id).
void set_machine_id_path(const std::string &path);

}  // namespace platform
