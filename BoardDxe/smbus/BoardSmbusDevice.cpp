// The board's SMBus device and the block it gets at load: the data is the
// board's, the transfer the chipset's (smbus/SmbusHost.cpp).
#include "smbus/SmbusHost.h"

#define BOARD_SMBUS_DEVICE 0x65  // 0xCA on the wire
#define BOARD_SMBUS_COMMAND 0x01

static const UINT8 mBoardSmbusPayload[] = {0x18, 0x10, 0x0B};
static_assert(sizeof(mBoardSmbusPayload) >= 1 && sizeof(mBoardSmbusPayload) <= SMBUS_BLOCK_MAX,
              "one block transfer carries 1 to SMBUS_BLOCK_MAX bytes");

VOID ProgramSmbusDevice() {
  SmbusBlockWrite(BOARD_SMBUS_DEVICE, BOARD_SMBUS_COMMAND, mBoardSmbusPayload, (UINT8)sizeof(mBoardSmbusPayload));
}
