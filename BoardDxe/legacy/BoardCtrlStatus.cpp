// Two status values forwarded to the board controller. The two commands
// differ in when they sample their register: 0x82 before the mailbox wait,
// 0x8E after it (so 0x0D is read only once command 0x82 has completed).
#include "legacy/LegacyActions.h"
#include "platform/BoardCtrl.h"

#define BC_REG_STATUS_82 0x09  // bits 7..5 forwarded
#define BC_REG_STATUS_8E 0x0D  // bit 1 forwarded, inverted

VOID SendCommand82() {
  UINT8 Value = BoardCtrlRead(BC_REG_STATUS_82);
  // Bits 7..5 become bits 3..1; bit 0 stays 0.
  UINT8 Parameter = (UINT8)((Value >> 4) & 0x0E);
  BoardCtrlSendCommand(BC_CMD_82, Parameter);
}

VOID SendCommand8E() {
  // A controller that stayed busy gets neither the read nor the command.
  if (!BoardCtrlWaitIdle()) {
    return;
  }
  UINT8 Value = BoardCtrlRead(BC_REG_STATUS_8E);
  UINT8 Parameter = (UINT8)(~(Value >> 1) & 0x01);
  BoardCtrlPostCommand(BC_CMD_8E, Parameter);
}
