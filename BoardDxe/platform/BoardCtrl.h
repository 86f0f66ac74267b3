// Board controller: a bank of byte registers behind an index/data port pair,
// register 0x00 doubling as the command mailbox.
#pragma once

#include "core/Uefi.h"

#define BC_INDEX_PORT 0x600
#define BC_DATA_PORT 0x601

#define BC_REG_COMMAND 0x00
#define BC_REG_PARAMETER 0x01
#define BC_REG_08 0x08  // read back and rewritten as a pause; bit 4 cleared at legacy boot
#define BC_REG_BOARD_ID 0x0F

#define BC_CMD_82 0x82
#define BC_CMD_DEVICE_PRESENCE 0x89
#define BC_CMD_8E 0x8E
#define BC_CMD_A4 0xA4

// The mailbox wait gives up after this many reads of BC_REG_COMMAND
// (about 0.1 s at the ~10 us a read costs on the board).
#define BC_WAIT_IDLE_LIMIT 10000

VOID IoPause();
UINT8 BoardCtrlRead(UINT8 Index);
VOID BoardCtrlWrite(UINT8 Index, UINT8 Value);
// Read-modify-write of a controller register: one BoardCtrlRead, then one
// BoardCtrlWrite of the changed value.
VOID BoardCtrlOr(UINT8 Index, UINT8 OrData);
VOID BoardCtrlAnd(UINT8 Index, UINT8 AndData);
// TRUE once the mailbox reads 0; FALSE if it stayed busy for the whole limit.
BOOLEAN BoardCtrlWaitIdle();
// Parameter first, command code last; no wait (the caller has waited).
VOID BoardCtrlPostCommand(UINT8 Command, UINT8 Parameter);
// Wait for the mailbox, then post; a command whose wait gave up is dropped.
VOID BoardCtrlSendCommand(UINT8 Command, UINT8 Parameter);
