// Board controller behind the 0x600/0x601 index/data pair. The controller
// is slow: every access is framed by pauses on port 0x80, and the protocol
// relies on them for its timing (no timer is used).
#include "platform/BoardCtrl.h"

#include "hw/IoLib.h"

#define IO_PAUSE_PORT 0x80

// Two bus cycles on the POST port; writing back what was read leaves the
// value shown there unchanged.
VOID IoPause() {
  UINT8 Value = IoRead8(IO_PAUSE_PORT);
  IoWrite8(IO_PAUSE_PORT, Value);
}

UINT8 BoardCtrlRead(UINT8 Index) {
  IoPause();
  IoPause();
  IoWrite8(BC_INDEX_PORT, Index);
  IoPause();
  IoPause();
  return IoRead8(BC_DATA_PORT);
}

VOID BoardCtrlWrite(UINT8 Index, UINT8 Value) {
  IoPause();
  IoPause();
  IoWrite8(BC_INDEX_PORT, Index);
  IoPause();
  IoPause();
  IoWrite8(BC_DATA_PORT, Value);
}

VOID BoardCtrlOr(UINT8 Index, UINT8 OrData) {
  BoardCtrlWrite(Index, (UINT8)(BoardCtrlRead(Index) | OrData));
}

VOID BoardCtrlAnd(UINT8 Index, UINT8 AndData) {
  BoardCtrlWrite(Index, (UINT8)(BoardCtrlRead(Index) & AndData));
}

// The mailbox reads non-zero while a command is pending. A controller that
// never goes idle must not hang the boot, so the wait is bounded; after a
// timeout nothing more is sent, since a command pushed into a busy mailbox
// can leave the controller in a bad state.
BOOLEAN BoardCtrlWaitIdle() {
  for (UINT32 Reads = 0; Reads < BC_WAIT_IDLE_LIMIT; Reads++) {
    if (BoardCtrlRead(BC_REG_COMMAND) == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

VOID BoardCtrlPostCommand(UINT8 Command, UINT8 Parameter) {
  BoardCtrlWrite(BC_REG_PARAMETER, Parameter);
  BoardCtrlWrite(BC_REG_COMMAND, Command);
}

// The sender does not wait for the command to finish: the next sender's
// wait covers that.
VOID BoardCtrlSendCommand(UINT8 Command, UINT8 Parameter) {
  if (!BoardCtrlWaitIdle()) {
    return;
  }
  BoardCtrlPostCommand(Command, Parameter);
}
