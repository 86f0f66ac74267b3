// One-shot reset request left in CMOS by other software.
#include "hw/IoLib.h"
#include "legacy/LegacyActions.h"

#define CMOS_INDEX_PORT 0x70
#define CMOS_DATA_PORT 0x71
#define CMOS_RESET_REQUEST 0x7F  // bit 7 of the index stays 0
#define RESET_REQUEST_MAGIC 0xAA
#define RESET_REQUEST_CONSUMED 0xFF

#define RESET_CONTROL_PORT 0xCF9
#define RESET_CONTROL_HARD_RESET 0x0006  // reset CPU (bit 2) with system reset (bit 1)

VOID HandleResetRequest() {
  IoWrite8(CMOS_INDEX_PORT, CMOS_RESET_REQUEST);
  if (IoRead8(CMOS_DATA_PORT) != RESET_REQUEST_MAGIC) {
    return;
  }

  // Consume the request first, so the next boot does not reset again.
  IoWrite8(CMOS_INDEX_PORT, CMOS_RESET_REQUEST);
  IoWrite8(CMOS_DATA_PORT, RESET_REQUEST_CONSUMED);

  // One word access: the register at 0xCF9 receives 0x06.
  IoWrite16(RESET_CONTROL_PORT, RESET_CONTROL_HARD_RESET);
  CpuHaltForever();
}
