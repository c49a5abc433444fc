// The process-wide state behind the exported functions (vantro_transport.h), for the
// library's own C++ callers and tests: the request manager, the flow registry and the guards
// that tie every flow to the tunnel it was opened on. Created on first use (a caller that
// arrives while another creates it waits), never destroyed. Any thread.
#pragma once
#include <cstdint>

#include "internal/flowio/registry.h"
#include "session/manager.h"

namespace transport::cmd {

session::Manager &manager();
flowio::Registry &flows();
// Guards held at present (flows opened through the interface and not yet forgotten).
size_t guardCount();

}  // namespace transport::cmd
