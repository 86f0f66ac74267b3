// Pieces of expected traces for the legacy-boot actions, written from the
// board's documented access sequences, and a builder for the flash record
// area. Nothing here calls driver code.
#pragma once

#include "DefaultBoard.h"
#include "SimTest.h"
#include "hostlib/HexText.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace legacytest {

using simtest::BcRead;
using simtest::BcWaitIdle;
using simtest::BcWrite;
using simtest::Cat;
using simtest::IoRead;
using simtest::IoWrite;
using simtest::Lines;
using simtest::MemRead;
using simtest::MemWrite;

// ---------------------------------------------------------------- firmware

inline std::string CpuIoRead16(uint16_t port, uint16_t value) {
  return fmt::format("cpuio.r16 0x{:04X} 0x{:04X}", port, value);
}
inline std::string LocateCpuIo(bool found) {
  return std::string("fw LocateProtocol guid=B0732526-38C8-4B40-8877-61C7B06AAC45 status=") +
         (found ? "0x0000000000000000" : "0x800000000000000E");
}
inline std::string SetMemLine(unsigned size) { return fmt::format("fw SetMem size={} value=0x00", size); }
// `dst`/`src` as the trace prints them: "local" or 8 hex digits.
inline std::string CopyMemLine(const std::string& dst, const std::string& src, unsigned len) {
  return fmt::format("fw CopyMem dst={} src={} len={}", dst, src, len);
}

// ---------------------------------------------------------------- hardware

// The reset-request byte, CMOS lower bank 0x7F, read through 0x70/0x71.
inline Lines RequestByteRead(uint8_t value) { return {IoWrite(8, 0x70, 0x7F), IoRead(8, 0x71, value)}; }

// An 8-bit read-modify-write of a memory (configuration) byte.
inline Lines MemUpdate8(uint64_t address, uint8_t before, uint8_t after) {
  return {MemRead(8, address, before), MemWrite(8, address, after)};
}

// A board-controller register read-modify-write.
inline Lines BcUpdate(uint8_t index, uint8_t before, uint8_t after) {
  return Cat({BcRead(index, before), BcWrite(index, after)});
}

// Sending a command: the mailbox wait (`busy` reads still showing `pending`),
// then the parameter, then the code.
inline Lines BcCommand(unsigned busy, uint8_t pending, uint8_t code, uint8_t param) {
  return Cat({BcWaitIdle(busy, pending), BcWrite(0x01, param), BcWrite(0x00, code)});
}

// ------------------------------------------------------- flash record area

constexpr uint64_t kDmiBase = 0xFFF8D000;
constexpr uint64_t kDmiEnd = 0xFFF8E000;
constexpr uint64_t kFirstRecord = kDmiBase + 4;
constexpr uint32_t kDmiSignature = 0x494D4424;  // "$DMI"

struct DmiRecord {
  DmiRecord(uint8_t type_, uint8_t field_, uint8_t status_, std::vector<uint8_t> data_, int length_ = -1)
      : type(type_), field(field_), status(status_), data(std::move(data_)), length(length_) {}
  uint8_t type;
  uint8_t field;
  uint8_t status;
  std::vector<uint8_t> data;
  int length;  // header Length; -1: data size + 5
};

inline std::vector<uint8_t> Text(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// `count` bytes 'A', 'B', ... so a copied slice shows where it came from.
inline std::vector<uint8_t> Pattern(size_t count) {
  std::vector<uint8_t> out(count);
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>('A' + i % 26);
  return out;
}

// The 4 KiB area: signature, records back to back, an end marker if `end`,
// and 0xFF after that.
inline std::array<uint8_t, 4096> DmiArea(const std::vector<DmiRecord>& records, bool end = true,
                                         std::array<uint8_t, 4> signature = {'$', 'D', 'M', 'I'}) {
  std::array<uint8_t, 4096> area;
  area.fill(0xFF);
  size_t at = 0;
  for (uint8_t b : signature) area[at++] = b;
  for (const auto& r : records) {
    unsigned length = r.length < 0 ? static_cast<unsigned>(r.data.size() + 5) : static_cast<unsigned>(r.length);
    for (uint8_t b : {r.type, r.field, r.status, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)}) {
      area.at(at++) = b;
    }
    for (uint8_t b : r.data) area.at(at++) = b;
  }
  if (end) area.at(at) = 0xFF;
  return area;
}

// The reads of one record header at `at`: the header bytes the key test got
// to (Type, then Field, then Status), each an 8-bit read, then Length as one
// 16-bit read.
inline Lines HeaderReads(uint64_t at, const std::vector<uint8_t>& bytes, uint16_t length) {
  Lines out;
  for (size_t i = 0; i < bytes.size(); ++i) out.push_back(MemRead(8, at + i, bytes[i]));
  out.push_back(MemRead(16, at + 3, length));
  return out;
}

// ------------------------------------------------ the default board's actions

// The segment control gets 0x30, the three copies, then 0x10.
inline Lines Publication() {
  return {MemWrite(8, 0xF8000090, 0x30), CopyMemLine("0x000FFFA0", "local", 16), CopyMemLine("0x000FFFB0", "local", 16),
          CopyMemLine("0x000FFFC0", "local", 16), MemWrite(8, 0xF8000090, 0x10)};
}

// A full-tuning variant with the Realtek 8168 on bus 2, controller offsets
// 0x80 = 0x40 and 0x81 = 0x01, and its PHY access register reading back
// what was last written (0 at first). The defaults are the default board's.
struct LanBoard {
  uint8_t variant = 0x60;
  uint8_t root_port_50 = 0x40;
  uint8_t reg08 = 0x00;  // board-controller register 0x08
  uint32_t base_register = defaultboard::kLanMemoryBase;
  uint64_t phy_register = 0xF7C00080;
};

inline Lines LanFull(const LanBoard& b = {}) {
  const uint32_t phy[4] = {0x80190F00, 0x80067E3A, 0x80016FE5, 0x80037AEE};
  const uint8_t cleared = static_cast<uint8_t>(b.root_port_50 & 0xFC);
  Lines pause =
      Cat({BcUpdate(0x08, b.reg08, b.reg08), BcUpdate(0x08, b.reg08, b.reg08), BcUpdate(0x08, b.reg08, b.reg08)});
  Lines out = Cat({BcRead(0x0F, b.variant),
                   {MemRead(8, 0xF80E2019, 0x02), MemRead(32, 0xF8200000, defaultboard::kLanIdentifier)},
                   MemUpdate8(0xF80E2050, b.root_port_50, cleared),
                   {MemRead(32, 0xF8200018, b.base_register)}});
  uint32_t shown = 0;
  for (int i = 0; i < 4; ++i) {
    out = Cat({out, {MemRead(32, b.phy_register, shown), MemWrite(32, b.phy_register, phy[i])}});
    shown = phy[i];
    if (i < 3) out = Cat({out, pause});
  }
  return Cat({out, MemUpdate8(0xF8200081, 0x01, 0x00),
              MemUpdate8(0xF80E2050, cleared, static_cast<uint8_t>(cleared | 0x03)),
              MemUpdate8(0xF8200080, 0x40, 0x43)});
}

// Presence tests of the default board, up to (not including) command 0x89:
// bus 1 empty, every USB port status 0, the CPU I/O protocol `cpu_io`.
inline Lines DefaultPresenceTests(bool cpu_io = true) {
  Lines usb1a0 = cpu_io ? Lines{LocateCpuIo(true), CpuIoRead16(0xE0B0, 0x0000)} : Lines{LocateCpuIo(false)};
  Lines usb1d3 = cpu_io ? Lines{LocateCpuIo(true), CpuIoRead16(0xE0D2, 0x0000)} : Lines{LocateCpuIo(false)};
  return Cat({{MemRead(8, 0xF80E0019, 0x01), MemRead(16, 0xF8100000, 0xFFFF),
               MemRead(32, 0xF80D7010, defaultboard::kEhci1A7Base), MemRead(32, 0xF7D05068, 0x00001000),
               MemRead(16, 0xF80D0020, defaultboard::kUhci1A0BaseWord)},
              usb1a0,
              {MemRead(32, 0xF80EF010, defaultboard::kEhci1D7Base), MemRead(32, 0xF7D06080, 0x00001000),
               MemRead(16, 0xF80EB020, defaultboard::kUhci1D3BaseWord)},
              usb1d3,
              {MemRead(32, 0xF80EF010, defaultboard::kEhci1D7Base), MemRead(32, 0xF7D06078, 0x00001000)}});
}

// From command 0x89 to the CMOS mark, with the mailbox idle at the start and
// registers 0x1E and 0x08 as given.
inline Lines PresenceReport(uint8_t mask, uint8_t reg1e = 0x00, uint8_t reg08 = 0x00, unsigned idle_busy = 0,
                            uint8_t idle_pending = 0x00) {
  return Cat({BcCommand(idle_busy, idle_pending, 0x89, mask),
              BcCommand(2, 0x89, 0xA4, 0x99),
              BcUpdate(0x1E, reg1e, static_cast<uint8_t>(reg1e | 0x04)),
              BcUpdate(0x08, reg08, static_cast<uint8_t>(reg08 & 0xEF)),
              {IoWrite(8, 0x72, 0x7F), IoWrite(8, 0x73, 0x01)}});
}

}  // namespace legacytest
