// The legacy-boot actions, run in this order by OnLegacyBoot.
#pragma once

#include "core/Uefi.h"

VOID HandleResetRequest();
VOID PublishLegacyIdStrings();
VOID ConfigureLanLinkPower();
VOID ReportDevicePresence();
VOID SendCommand82();
VOID SendCommand8E();
