/*
 * One block write for load, one status cleanup before legacy boot.
 */
#pragma once

#include "core/Uefi.h"

VOID ProgramSmbusDevice();
VOID ReleaseSmbusHost();
