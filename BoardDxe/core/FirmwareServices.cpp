// The firmware services the driver takes: the boot-services table kept at
// load, and the one way it joins the legacy-boot event group.
#include "core/BoardDxe.h"

EFI_BOOT_SERVICES *gBS = NULL;

const EFI_GUID gEfiEventLegacyBootGuid = {0x2A571201, 0x4966, 0x47F6, {0x8B, 0x86, 0xF3, 0x1E, 0x41, 0xF3, 0x2F, 0x10}};

const EFI_GUID gEfiCpuIoProtocolGuid = {0xB0732526, 0x38C8, 0x4B40, {0x88, 0x77, 0x61, 0xC7, 0xB0, 0x6A, 0xAC, 0x45}};

// CreateEventEx exists from UEFI 2.0 on; the table is used as it is, its
// revision is not read.
EFI_STATUS CreateLegacyBootEvent(EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                 EFI_EVENT *Event) {
  return gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction, NotifyContext, &gEfiEventLegacyBootGuid,
                            Event);
}
