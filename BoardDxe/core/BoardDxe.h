// The driver's spine: the kept boot-services table, the two GUIDs it uses,
// the entry point and the legacy-boot notification.
#pragma once

#include "core/Uefi.h"

extern EFI_BOOT_SERVICES *gBS;

// Signalled by the firmware just before it hands over to a legacy OS.
extern const EFI_GUID gEfiEventLegacyBootGuid;  // {2A571201-4966-47F6-8B86-F31E41F32F10}
extern const EFI_GUID gEfiCpuIoProtocolGuid;    // {B0732526-38C8-4B40-8877-61C7B06AAC45}

extern "C" EFI_STATUS EFIAPI DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

EFI_STATUS CreateLegacyBootEvent(EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                 EFI_EVENT *Event);

VOID EFIAPI OnLegacyBoot(EFI_EVENT Event, VOID *Context);
