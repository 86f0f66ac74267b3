// SMBus host controller of the chipset (0:1F.3), driven by fixed delays:
// the status register is never polled.
#include "smbus/SmbusHost.h"

#include "hw/IoLib.h"
#include "hw/PciExpressLib.h"
#include "platform/PmTimer.h"

// Configuration word of 0:1F.3 holding the host's I/O base; bit 0 is the
// I/O-space indicator.
#define SMBUS_BASE_ADDRESS_REG PCI_EXPRESS_LIB_ADDRESS(0, 0x1F, 3, 0x20)
#define SMBUS_BASE_MASK 0xFFFE
// A base the firmware never assigned: offsets from it are the DMA
// controller's ports 0x00-0x07.
#define SMBUS_BASE_UNASSIGNED 0

// Host registers, by offset from the I/O base.
#define SMB_HST_STS 0x00  // write-one-to-clear status
#define SMB_HST_CNT 0x02
#define SMB_HST_CMD 0x03
#define SMB_XMIT_SLVA 0x04
#define SMB_HST_D0 0x05
#define SMB_BLOCK_DB 0x07

#define SMB_HST_STS_ALL 0xFF        // every write-one-to-clear flag (bit 0, busy, is read-only)
#define SMB_HST_STS_BYTE_DONE 0x80  // releases the next block byte
#define SMB_HST_STS_INUSE 0x40
#define SMB_HST_STS_ERRORS 0x1E  // interrupt, device error, bus error, failed

#define SMB_HST_CNT_START 0x40
#define SMB_HST_CNT_BLOCK 0x14  // protocol 101b in bits 4..2

// 7-bit device address in bits 7..1, bit 0 clear for a write.
#define SMB_WRITE_ADDRESS(Address7) ((UINT8)((Address7) << 1))

#define SMBUS_BYTE_DELAY_US 1000
#define SMBUS_SETTLE_DELAY_US 100

static UINT16 SmbusIoBase() {
  return (UINT16)(PciExpressRead16(SMBUS_BASE_ADDRESS_REG) & SMBUS_BASE_MASK);
}

// Port numbers are 16 bits: base plus offset wraps at 0x10000.
static VOID SmbusWrite(UINT16 Base, UINT16 Offset, UINT8 Value) {
  IoWrite8((UINT16)(Base + Offset), Value);
}

// The first byte goes into the block data register before the start; each
// further byte goes in once the one before has had its time, and clearing
// the byte-done flag then lets the host send it.
VOID SmbusBlockWrite(UINT8 Address7, UINT8 Command, const UINT8 *Bytes, UINT8 Count) {
  UINT16 Base = SmbusIoBase();
  if (Base == SMBUS_BASE_UNASSIGNED) {
    return;
  }

  SmbusWrite(Base, SMB_HST_STS, SMB_HST_STS_ALL);
  SmbusWrite(Base, SMB_HST_STS, SMB_HST_STS_ALL);
  SmbusWrite(Base, SMB_XMIT_SLVA, SMB_WRITE_ADDRESS(Address7));
  SmbusWrite(Base, SMB_HST_CMD, Command);
  SmbusWrite(Base, SMB_HST_D0, Count);
  SmbusWrite(Base, SMB_BLOCK_DB, Bytes[0]);
  SmbusWrite(Base, SMB_HST_CNT, SMB_HST_CNT_START | SMB_HST_CNT_BLOCK);
  PmTimerStall(SMBUS_BYTE_DELAY_US);

  for (UINT8 Index = 1; Index < Count; Index++) {
    SmbusWrite(Base, SMB_BLOCK_DB, Bytes[Index]);
    PmTimerStall(SMBUS_BYTE_DELAY_US);
    SmbusWrite(Base, SMB_HST_STS, SMB_HST_STS_BYTE_DONE);
  }

  SmbusWrite(Base, SMB_HST_STS, SMB_HST_STS_ALL);
  PmTimerStall(SMBUS_SETTLE_DELAY_US);
  SmbusWrite(Base, SMB_HST_STS, SMB_HST_STS_ALL);
  PmTimerStall(SMBUS_SETTLE_DELAY_US);
}

// Hands the host back clean before a legacy OS starts: in-use first, then
// the interrupt and error flags. A host without a base is left alone.
VOID ReleaseSmbusHost() {
  UINT16 Base = SmbusIoBase();
  if (Base == SMBUS_BASE_UNASSIGNED) {
    return;
  }
  SmbusWrite(Base, SMB_HST_STS, SMB_HST_STS_INUSE);
  SmbusWrite(Base, SMB_HST_STS, SMB_HST_STS_ERRORS);
}
