// Entry point and the legacy-boot sequence.
#include "core/BoardDxe.h"
#include "legacy/LegacyActions.h"
#include "smbus/SmbusHost.h"

extern "C" EFI_STATUS EFIAPI DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  gBS = SystemTable->BootServices;

  // The event handle is neither kept nor closed: the driver stays resident
  // and the notification must stay armed until the firmware hands over.
  // If the event cannot be created the driver simply never sees a legacy
  // boot; the load-time SMBus write is wanted either way.
  EFI_EVENT LegacyBootEvent = NULL;
  CreateLegacyBootEvent(TPL_NOTIFY, OnLegacyBoot, NULL, &LegacyBootEvent);

  ProgramSmbusDevice();
  return EFI_SUCCESS;
}

// Runs at TPL_NOTIFY just before a legacy OS starts. Each action runs to
// completion; none of them changes which of the later ones run, except a
// pending reset request, which never returns.
VOID EFIAPI OnLegacyBoot(EFI_EVENT Event, VOID *Context) {
  (VOID) Event;
  (VOID) Context;
  HandleResetRequest();
  PublishLegacyIdStrings();
  ConfigureLanLinkPower();
  ReportDevicePresence();
  SendCommand82();
  SendCommand8E();
  ReleaseSmbusHost();
}
