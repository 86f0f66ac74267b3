// Tells the board controller which devices are attached (command 0x89),
// sends command 0xA4, adjusts two controller registers and marks a CMOS
// byte. Controllers and root ports that are disabled read all ones, and a
// base the firmware never assigned reads 0 once its flag bits are masked:
// nothing is accessed through either, and its test counts as "no device".
#include "core/BoardDxe.h"
#include "hw/IoLib.h"
#include "hw/PciExpressLib.h"
#include "legacy/LegacyActions.h"
#include "platform/BoardCtrl.h"

#define PRESENCE_UHCI_1A0_PORT0 0x01
#define PRESENCE_ROOT_PORT_1C0 0x02
#define PRESENCE_EHCI_1D7_PORT7 0x04
#define PRESENCE_EHCI_1A7_PORT1 0x08

#define ROOT_PORT_1C0_SECONDARY_BUS PCI_EXPRESS_LIB_ADDRESS(0, 0x1C, 0, 0x19)
#define UHCI_1A0_IO_BASE PCI_EXPRESS_LIB_ADDRESS(0, 0x1A, 0, 0x20)
#define EHCI_1A7_MEMORY_BASE PCI_EXPRESS_LIB_ADDRESS(0, 0x1A, 7, 0x10)
#define UHCI_1D3_IO_BASE PCI_EXPRESS_LIB_ADDRESS(0, 0x1D, 3, 0x20)
#define EHCI_1D7_MEMORY_BASE PCI_EXPRESS_LIB_ADDRESS(0, 0x1D, 7, 0x10)

#define PCI_VENDOR_ID_OFFSET 0x00
#define PCI_VENDOR_NONE 0xFFFF
#define PCI_IO_BASE_ABSENT 0xFFFF
#define PCI_MEMORY_BASE_ABSENT 0xFFFFFFFFU
#define UHCI_IO_BASE_MASK 0xFFFE           // bit 0 is the I/O-space indicator
#define EHCI_MEMORY_BASE_MASK 0xFFFFFFF0U  // bits 3..0 are the memory BAR's flags
#define PCI_BASE_UNASSIGNED 0

// Port status and control registers. The EHCI offsets are fixed for this
// chipset (operational registers at 0x20, port n at 0x64 + 4n, counting
// from 0); the capability length is not read. UHCI 0x10/0x12 are the
// first and second ports. Bit 0 is the current connect status in all.
#define EHCI_PORTSC_PORT1 0x68
#define EHCI_PORTSC_PORT5 0x78
#define EHCI_PORTSC_PORT7 0x80
#define UHCI_PORTSC_PORT0 0x10
#define UHCI_PORTSC_PORT1 0x12
#define PORT_CONNECTED 0x01

#define BC_REG_USB_PORT5 0x1A  // bit 0: a device on port 5 of 0:1D.7
#define BC_USB_PORT5_SET 0x01
#define BC_REG_1E 0x1E
#define BC_1E_SET 0x04
#define BC_08_CLEAR 0x10
#define BC_A4_PARAMETER 0x99

#define CMOS_UPPER_INDEX_PORT 0x72
#define CMOS_UPPER_DATA_PORT 0x73
#define CMOS_UPPER_PRESENCE_MARK 0x7F

static BOOLEAN EhciPortConnected(UINT64 MemoryBaseRegister, UINT32 PortOffset) {
  UINT32 Base = PciExpressRead32(MemoryBaseRegister);
  if (Base == PCI_MEMORY_BASE_ABSENT || (Base & EHCI_MEMORY_BASE_MASK) == PCI_BASE_UNASSIGNED) {
    return FALSE;
  }
  // An assigned base is used as it reads, flag bits and all.
  return (MmioRead32((UINT64)Base + PortOffset) & PORT_CONNECTED) != 0;
}

// UHCI port status goes through the firmware's CPU I/O protocol, located
// afresh for each read, not through the port primitives: on the board the
// firmware owns the USB 1.1 controllers' I/O space by the time a legacy OS
// is booted, and its protocol is how a driver is to reach it.
static BOOLEAN UhciPortConnected(UINT64 IoBaseRegister, UINT16 PortOffset) {
  UINT16 Base = PciExpressRead16(IoBaseRegister);
  if (Base == PCI_IO_BASE_ABSENT) {
    return FALSE;
  }
  Base &= UHCI_IO_BASE_MASK;
  if (Base == PCI_BASE_UNASSIGNED) {
    return FALSE;
  }
  EFI_CPU_IO_PROTOCOL *CpuIo = NULL;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiCpuIoProtocolGuid, NULL, (VOID **)&CpuIo))) {
    return FALSE;
  }
  // Io.Read fills only the low 16 bits and its status is not looked at; a
  // fresh zero means a failed read can only look like "no device".
  UINT32 PortStatus = 0;
  UINT16 Port = (UINT16)(Base + PortOffset);
  CpuIo->Io.Read(CpuIo, EfiCpuIoWidthUint16, Port, 1, &PortStatus);
  return (PortStatus & PORT_CONNECTED) != 0;
}

static BOOLEAN RootPortDevicePresent(UINT64 SecondaryBusRegister) {
  UINT8 Bus = PciExpressRead8(SecondaryBusRegister);
  if (Bus == PCI_BUS_ABSENT) {
    return FALSE;
  }
  return PciExpressRead16(PCI_EXPRESS_LIB_ADDRESS(Bus, 0, 0, PCI_VENDOR_ID_OFFSET)) != PCI_VENDOR_NONE;
}

VOID ReportDevicePresence() {
  UINT8 Mask = 0;
  if (RootPortDevicePresent(ROOT_PORT_1C0_SECONDARY_BUS)) {
    Mask |= PRESENCE_ROOT_PORT_1C0;
  }
  if (EhciPortConnected(EHCI_1A7_MEMORY_BASE, EHCI_PORTSC_PORT1)) {
    Mask |= PRESENCE_EHCI_1A7_PORT1;
  }
  if (UhciPortConnected(UHCI_1A0_IO_BASE, UHCI_PORTSC_PORT0)) {
    Mask |= PRESENCE_UHCI_1A0_PORT0;
  }
  // Port 7 of 0:1D.7 may be seen by its USB 1.1 companion 0:1D.3 instead.
  if (EhciPortConnected(EHCI_1D7_MEMORY_BASE, EHCI_PORTSC_PORT7) ||
      UhciPortConnected(UHCI_1D3_IO_BASE, UHCI_PORTSC_PORT1)) {
    Mask |= PRESENCE_EHCI_1D7_PORT7;
  }

  // Reported through its own register, not the mask; never cleared here.
  if (EhciPortConnected(EHCI_1D7_MEMORY_BASE, EHCI_PORTSC_PORT5)) {
    BoardCtrlOr(BC_REG_USB_PORT5, BC_USB_PORT5_SET);
  }

  BoardCtrlSendCommand(BC_CMD_DEVICE_PRESENCE, Mask);
  BoardCtrlSendCommand(BC_CMD_A4, BC_A4_PARAMETER);

  // Straight after the command write: command 0xA4 is not waited for.
  BoardCtrlOr(BC_REG_1E, BC_1E_SET);
  BoardCtrlAnd(BC_REG_08, (UINT8)~BC_08_CLEAR);

  IoWrite8(CMOS_UPPER_INDEX_PORT, CMOS_UPPER_PRESENCE_MARK);
  IoWrite8(CMOS_UPPER_DATA_PORT, 0x01);
}
