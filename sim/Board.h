// The board a Machine runs: the bus, the device models on it (sim/devices,
// one file each) and the firmware (sim/firmware). The constructor
// (sim/Board.cpp) is the board's wiring, in the manner of a QEMU machine
// file: each device built from the scenario and mapped on the bus in
// decoding order. Whatever reads or pokes a device, the bus, the trace or
// the firmware reaches it here, through Machine::board(): there is no
// other door.
#pragma once

#include "sim/bus/Bus.h"
#include "sim/devices/BoardController.h"
#include "sim/devices/Cmos.h"
#include "sim/devices/Flash.h"
#include "sim/devices/LegacySegment.h"
#include "sim/devices/PciConfigSpace.h"
#include "sim/devices/PlainStorage.h"
#include "sim/devices/PmTimer.h"
#include "sim/devices/PostPort.h"
#include "sim/devices/ResetControl.h"
#include "sim/devices/Rtl8168.h"
#include "sim/devices/SmbusHost.h"
#include "sim/devices/UsbPorts.h"
#include "sim/firmware/Firmware.h"
#include "sim/scenario/Scenario.h"

#include <array>
#include <functional>

namespace boardsim {

struct Board {
  // on_reset: what a resetting write to the reset control port does.
  Board(const Scenario& scenario, std::function<void()> on_reset);
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  Bus bus;
  PmTimer timer;
  PostPort post;
  Cmos cmos;
  BoardController board_controller;
  ResetControl reset_control;
  PciConfigSpace pci;
  PciUpperBuses pci_upper{pci};
  Flash flash;
  class LegacySegment legacy;
  PlainMemory memory;
  PlainPorts ports;
  SmbusHost smbus;
  Rtl8168 lan;
  std::array<UsbPorts, 4> usb;
  Firmware firmware;
};

}  // namespace boardsim
