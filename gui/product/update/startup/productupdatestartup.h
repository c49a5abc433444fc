// The start-up steps of the self-update, run by the process entry on the GUI thread after the
// instance broker and before the settings and the main window exist:
//
//   if (StartPendingProductUpdateRecovery()) return 0;    // the helper recovers; end
//   ... install guard, pending-link handler ...
//   if (StartAutomaticProductUpdate(linkPending)) return 0;  // the helper installs; end
//   VulkanProbeResult probe;                              // held until the shell has returned
//   if (!PrepareProductGraphics(probe)) return 1;         // productupdategraphics.h
//
// Each needs the application object (widgets) and the organisation and application names set.
// The waits are nested event loops, so forwarded launch links keep arriving meanwhile. message
// receives every text instead of the warning box when set (tests).
#pragma once
#include <functional>

#include "product/update/ui/productupdatemessage.h"

// True when a pending-update record was found and this process must end (exit code 0): the
// helper was started in recovery mode, or the record could not be handed to it (message shown).
// False when there is no record, or a running helper holds the activation lock.
bool StartPendingProductUpdateRecovery(const ProductUpdateMessageSink &message = {});

// True when the helper was started to install a verified, cached newer version (exit code 0).
// linkPending answers whether a launch link waits; a pending link (also one forwarded while the
// preparation runs) or an empty predicate installs nothing. Every refusal is silent.
bool StartAutomaticProductUpdate(std::function<bool()> linkPending);
