// Active-state link power management for the on-board Realtek 8168 behind
// root port 0:1C.2, with PCI Express PHY tuning on some board variants.
#include "hw/IoLib.h"
#include "hw/PciExpressLib.h"
#include "legacy/LegacyActions.h"
#include "platform/BoardCtrl.h"

#define LAN_ROOT_PORT_SECONDARY_BUS PCI_EXPRESS_LIB_ADDRESS(0, 0x1C, 2, 0x19)
#define LAN_ROOT_PORT_LINK_CONTROL PCI_EXPRESS_LIB_ADDRESS(0, 0x1C, 2, 0x50)  // low byte

#define LAN_ID_OFFSET 0x00
#define LAN_MEMORY_BASE_OFFSET 0x18        // 32-bit BAR; 0x1C is not read
#define LAN_LINK_CONTROL_OFFSET 0x80       // low byte: ASPM in bits 1..0
#define LAN_LINK_CONTROL_HIGH_OFFSET 0x81  // high byte: clock PM in bit 0

#define LAN_REALTEK_8168_ID 0x816810ECU   // device 0x8168, vendor 0x10EC
#define LAN_MEMORY_BASE_MASK 0xFFFF0000U  // all of the low 16 bits, not only the flag bits
// A base the firmware never assigned: the PHY register would land in the
// real-mode interrupt vector table.
#define LAN_MEMORY_BASE_UNASSIGNED 0

#define LINK_CONTROL_ASPM_L0S_L1 0x03
#define LINK_CONTROL_HIGH_CLOCK_PM 0x01

// PHY access register in the controller's memory space: write request in
// bit 31, PHY register in bits 20..16, data in bits 15..0.
#define LAN_PHY_ACCESS_OFFSET 0x80
#define LAN_PHY_WRITE(Register, Data) (0x80000000U | ((UINT32)(Register) << 16) | (UINT32)(Data))
#define LAN_PHY_WRITE_COUNT 4

#define LAN_PHY_PAUSE_ROUNDS 3

enum LAN_TUNING { LAN_TUNING_NONE, LAN_TUNING_FULL, LAN_TUNING_LINK_ONLY };

static const UINT32 mLanPhyWrites[LAN_PHY_WRITE_COUNT] = {
    LAN_PHY_WRITE(0x19, 0x0F00),
    LAN_PHY_WRITE(0x06, 0x7E3A),
    LAN_PHY_WRITE(0x01, 0x6FE5),
    LAN_PHY_WRITE(0x03, 0x7AEE),
};
static_assert(LAN_PHY_WRITE(0x19, 0x0F00) == 0x80190F00U, "PHY write encoding");

static LAN_TUNING LanTuningForVariant(UINT8 Variant) {
  switch (Variant) {
    case 0x00:
    case 0x10:
    case 0x20:
    case 0x30:
    case 0x60:
    case 0x70:
    case 0xB0:
    case 0xC0:
      return LAN_TUNING_FULL;
    case 0x80:
    case 0xD0:
      return LAN_TUNING_LINK_ONLY;
    default:
      return LAN_TUNING_NONE;
  }
}

// Rewriting board-controller register 0x08 unchanged is the delay between
// PHY writes; the PHY access register is not polled.
static VOID LanPhyPause() {
  for (UINTN Round = 0; Round < LAN_PHY_PAUSE_ROUNDS; Round++) {
    BoardCtrlWrite(BC_REG_08, BoardCtrlRead(BC_REG_08));
  }
}

VOID ConfigureLanLinkPower() {
  LAN_TUNING Tuning = LanTuningForVariant(BoardCtrlRead(BC_REG_BOARD_ID));
  if (Tuning == LAN_TUNING_NONE) {
    return;
  }

  UINT8 LanBus = PciExpressRead8(LAN_ROOT_PORT_SECONDARY_BUS);
  if (LanBus == PCI_BUS_ABSENT) {
    return;
  }
  if (PciExpressRead32(PCI_EXPRESS_LIB_ADDRESS(LanBus, 0, 0, LAN_ID_OFFSET)) != LAN_REALTEK_8168_ID) {
    return;
  }

  if (Tuning == LAN_TUNING_FULL) {
    // ASPM off on the root port's side while the PHY is written.
    PciExpressAnd8(LAN_ROOT_PORT_LINK_CONTROL, (UINT8)~LINK_CONTROL_ASPM_L0S_L1);

    UINT64 Base =
        PciExpressRead32(PCI_EXPRESS_LIB_ADDRESS(LanBus, 0, 0, LAN_MEMORY_BASE_OFFSET)) & LAN_MEMORY_BASE_MASK;
    // Nothing is reached through an unassigned base. The root port's ASPM
    // stays off, the state a link without tuning is safe in.
    if (Base == LAN_MEMORY_BASE_UNASSIGNED) {
      return;
    }
    for (UINTN Index = 0; Index < LAN_PHY_WRITE_COUNT; Index++) {
      // The controller wants a read of the access register before each write.
      (VOID) MmioRead32(Base + LAN_PHY_ACCESS_OFFSET);
      MmioWrite32(Base + LAN_PHY_ACCESS_OFFSET, mLanPhyWrites[Index]);
      if (Index + 1 < LAN_PHY_WRITE_COUNT) {
        LanPhyPause();
      }
    }
  }

  PciExpressAnd8(PCI_EXPRESS_LIB_ADDRESS(LanBus, 0, 0, LAN_LINK_CONTROL_HIGH_OFFSET),
                 (UINT8)~LINK_CONTROL_HIGH_CLOCK_PM);
  PciExpressOr8(LAN_ROOT_PORT_LINK_CONTROL, LINK_CONTROL_ASPM_L0S_L1);
  PciExpressOr8(PCI_EXPRESS_LIB_ADDRESS(LanBus, 0, 0, LAN_LINK_CONTROL_OFFSET), LINK_CONTROL_ASPM_L0S_L1);
}
