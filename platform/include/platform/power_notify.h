// Suspend and resume notifications of the PC, delivered to a callback with the power event
// numbers the watcher knows: 4 before a suspend, 7 after a resume the user triggered, 18 after
// an automatic resume.
//
// Linux form: logind's PrepareForSleep signal on the system bus (the address in
// DBUS_SYSTEM_BUS_ADDRESS, else the standard socket), true as event 4, false as event 18. The
// callback runs on the thread that registered (it needs a Qt event loop there).
#pragma once

#include <string>

namespace platform {

inline constexpr unsigned long kPowerEventSuspend = 4;
inline constexpr unsigned long kPowerEventResumeSuspend = 7;
inline constexpr unsigned long kPowerEventResumeAutomatic = 18;

using PowerNotifyCallback = unsigned long (*)(void *context, unsigned long type, void *setting);

struct PowerNotifyRegistration;

// Null when no notification can be delivered; *error then says why.
PowerNotifyRegistration *power_notify_register(PowerNotifyCallback callback, void *context, std::string *error);
// Ends the deliveries; null is allowed.
void power_notify_unregister(PowerNotifyRegistration *registration);

}  // namespace platform
