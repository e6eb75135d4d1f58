// Suspend and resume notifications with Windows semantics, over an injectable power model.
//
// Linux tells no library of a suspend: the model's events come from triggerPowerEvent. As on
// Windows the two functions belong to "USER32.DLL" and are found by name there
// (GetModuleHandleW, GetProcAddress); the model's "missing" switch makes that look-up fail, as on
// a system older than Windows 8. Calling them directly is not affected by the switch.
#pragma once

#include <cstddef>

#include "platform/wintypes.h"

using HPOWERNOTIFY = PVOID;
using PDEVICE_NOTIFY_CALLBACK_ROUTINE = ULONG (*)(PVOID context, ULONG type, PVOID setting);

struct DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS {
  PDEVICE_NOTIFY_CALLBACK_ROUTINE Callback;
  PVOID Context;
};

#define DEVICE_NOTIFY_WINDOW_HANDLE 0x00000000
#define DEVICE_NOTIFY_CALLBACK 0x00000002

#define PBT_APMSUSPEND 0x0004
#define PBT_APMRESUMESUSPEND 0x0007
#define PBT_APMRESUMEAUTOMATIC 0x0012

// recipient: a DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS, copied; only DEVICE_NOTIFY_CALLBACK is offered
// (else null, ERROR_NOT_SUPPORTED); null (ERROR_INVALID_PARAMETER) without a callback.
HPOWERNOTIFY RegisterSuspendResumeNotification(HANDLE recipient, DWORD flags);
// FALSE (ERROR_INVALID_HANDLE) for a handle that is not registered.
BOOL UnregisterSuspendResumeNotification(HPOWERNOTIFY handle);

using PFN_RegisterSuspendResumeNotification = HPOWERNOTIFY (*)(HANDLE recipient, DWORD flags);
using PFN_UnregisterSuspendResumeNotification = BOOL (*)(HPOWERNOTIFY handle);

namespace platform {

// On: GetProcAddress on "USER32.DLL" finds neither function.
void setSuspendResumeNotificationMissing(bool missing);
bool suspendResumeNotificationMissing();

// What the system does on a power event: calls every registered callback with the type (and a
// null setting), one after the other, on a thread of its own, and returns when they have all
// returned. The number of callbacks called.
std::size_t triggerPowerEvent(ULONG type);

// The functions GetProcAddress finds in "USER32.DLL" by name; null for another name or while the
// switch is on.
void* user32Function(const char* name);

}  // namespace platform
