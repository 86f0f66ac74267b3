// The walker: a trace's typed events in order, each checked and named
// against the location table, with the bases and bus numbers learned from
// the driver's own reads.
#include "boardmap/Walker.h"

#include "boardmap/LocationTable.h"

#include "hostlib/HexText.h"

#include <iterator>

namespace boardmap {
namespace {

using boardtrace::Event;
using boardtrace::EventKind;
using hostlib::HexText;
using namespace table;

// Adds the place to a verdict made by Listed or Unlisted. A reg of -1 means that no single
// register is concerned.
Verdict With(Verdict v, Device device, int reg = -1, Role role = Role::None) {
  v.device = device;
  v.reg = reg;
  v.role = role;
  return v;
}

// Leaves `listed` and `problem` at the defaults of Verdict; only Unlisted changes them.
Verdict Listed(bool is_write, std::string what) {
  Verdict v;
  v.is_write = is_write;
  v.what = std::move(what);
  return v;
}

Verdict Unlisted(bool is_write, std::string what, std::string problem) {
  Verdict v;
  v.is_write = is_write;
  v.listed = false;
  v.what = std::move(what);
  v.problem = std::move(problem);
  return v;
}

// Bases and buses as the driver uses them, or none where its rule leaves
// them unused: a function that reads all ones is absent, and a base that
// reads 0 once its flag bits are masked is one the firmware never assigned.
constexpr uint64_t kAbsentBus = 0xFF, kAbsentIoBase = 0xFFFF, kAbsentMemoryBase = 0xFFFFFFFF;

// Only 0xFF means no bus, so bus 0 would be kept as a usable number.
std::optional<unsigned> UsedBus(uint64_t bus) {
  if (bus == kAbsentBus) return std::nullopt;
  return static_cast<unsigned>(bus);
}
// The SMBus host's base is used for any value but an unassigned one.
std::optional<uint16_t> UsedSmbusBase(uint64_t word) {
  if ((word & kSmbusBaseMask) == 0) return std::nullopt;
  return static_cast<uint16_t>(word & kSmbusBaseMask);
}
// All ones has to be tested on the whole word, before masking: its masked value is not 0 and would
// pass for an assigned base.
std::optional<uint16_t> UsedUhciBase(uint64_t word) {
  if (word == kAbsentIoBase || (word & kUhciBaseMask) == 0) return std::nullopt;
  return static_cast<uint16_t>(word & kUhciBaseMask);
}
// The LAN controller's base is only masked, all ones included.
std::optional<uint64_t> UsedLanBase(uint64_t value) {
  if ((value & kLanMemoryBaseMask) == 0) return std::nullopt;
  return value & kLanMemoryBaseMask;
}
// A USB 2.0 controller's assigned base is used as it reads, flag bits and all.
std::optional<uint64_t> UsedEhciBase(uint64_t base) {
  // The mask serves the test only. Based adds register offsets to this same unmasked value, so
  // masking it here would make the addresses miss the driver's.
  if (base == kAbsentMemoryBase || (base & kEhciBaseAddressMask) == 0) return std::nullopt;
  return base;
}

// Example: 8 and false give "not read at 8 bits by the driver".
std::string WidthProblem(unsigned width, bool write) {
  return std::string("not ") + (write ? "written" : "read") + " at " + std::to_string(width) + " bits by the driver";
}

}  // namespace

// Dispatches one event to the check for its kind. Events must be passed once each and in trace
// order, because the checks depend on index registers, bases and bus numbers taken from earlier
// events. Markers and other firmware calls come back as listed with an empty text.
Verdict Walker::Step(const boardtrace::Trace& trace, const Event& a) {
  switch (a.kind) {
    case EventKind::IoRead:
    case EventKind::IoWrite: return Port(a);
    case EventKind::MemRead:
    case EventKind::MemWrite: return Memory(a);
    case EventKind::CpuIoRead: return CpuIo(a);
    case EventKind::Firmware:
      // CopyMem is the one firmware call whose addresses and length decide the verdict.
      if (const auto* copy = trace.CallAs<boardtrace::CopyMemCall>(a)) return Copy(*copy);
      if (trace.CallAs<boardtrace::SetMemCall>(a))
        return With(Listed(false, "clears a buffer of the driver's own"), Device::Firmware);
      return With(Listed(false, ""), Device::Firmware);
    case EventKind::Load:
    case EventKind::LegacyBoot:
    case EventKind::Reset:
    case EventKind::End: break;
  }
  return Listed(false, "");
}

Verdict Walker::Port(const Event& a) {
  // A port the firmware gave the SMBus host may coincide with a fixed port
  // (the base is used as it reads). The access reaches the fixed device, as
  // the chipset decodes it first, but it is still the driver's SMBus write.
  // Any other port's verdict is the SMBus host's already.
  Verdict fixed = FixedPort(a);
  // FixedPort has to run first for each port access, as it also follows the index registers and
  // disarms the reset request. SmbusPort changes no state, so asking it as a second opinion has no
  // side effect.
  if (fixed.listed || !smbus_base_ || FixedPortDevice(a.address) == Device::None) return fixed;
  Verdict smbus = SmbusPort(a);
  if (!smbus.listed) return fixed;
  // The text names both places, but device and register are those of the SMBus host.
  smbus.what = fixed.what + ", also " + smbus.what;
  return smbus;
}

// Needs the base learned by Config from a read of 0:1F.3; until then each port ends up in the last
// line as unknown.
Verdict Walker::SmbusPort(const Event& a) {
  const bool write = a.kind == EventKind::IoWrite;
  const uint64_t port = a.address;
  // Example of the wrap: base 0xFFFE and port 0x0001 give offset 3.
  if (smbus_base_) {
    // Ports are 16 bits: the base plus an offset wraps at 0x10000.
    const unsigned offset = static_cast<unsigned>((port - *smbus_base_) & 0xFFFF);
    for (const auto& reg : kSmbusRegisters) {
      if (reg.offset != offset) continue;
      std::string what = std::string(reg.name) + (write ? SmbusValue(offset, a.value) : "");
      const int at = static_cast<int>(offset);
      // A read is refused whatever its width, but still carries the device and offset so that a
      // report can name the register.
      if (!write) return With(Unlisted(false, what, "the driver never reads the SMBus host"), Device::Smbus, at);
      if (a.width != 8) return With(Unlisted(true, what, WidthProblem(a.width, write)), Device::Smbus, at);
      return With(Listed(true, what), Device::Smbus, at);
    }
  }
  return Unlisted(write, "port " + HexText(port, 4), "not a port the driver uses");
}

namespace {

// An access to a fixed port of a device: listed if it has the device's
// width and direction.
Verdict Expect(const Event& a, Device device, int at, unsigned width, bool may_read, bool may_write, std::string what) {
  // Wrong direction and wrong width share one message: an 8-bit read of a write-only port is
  // reported as "not read at 8 bits by the driver".
  const bool write = a.kind == EventKind::IoWrite;
  if ((write && !may_write) || (!write && !may_read) || a.width != width)
    return With(Unlisted(write, std::move(what), WidthProblem(a.width, write)), device, at);
  return With(Listed(write, std::move(what)), device, at);
}

// Bits 6..0 of a CMOS index write select the byte (bit 7 masks NMI).
constexpr unsigned kCmosIndexBits = 0x7F;

}  // namespace

Verdict Walker::FixedPort(const Event& a) {
  // The request byte may be written only straight after it read
  // kResetRequested, with nothing in between but the index write that
  // selects it again.
  const bool request_armed = reset_request_seen_;
  // Cleared before the quick path below, so that a pause or timer access in between disarms the
  // request as well. Only CmosPort sets it again, from the old value passed to it.
  reset_request_seen_ = false;
  if (!describe_) {
    // An empty result means the quick path could not settle the access, not that it is unlisted;
    // the full path below then decides and writes the text.
    if (std::optional<Verdict> settled = QuickFixedPort(a)) return *settled;
  }
  switch (FixedPortDevice(a.address)) {
    case Device::Cmos: return CmosPort(a, request_armed);
    case Device::Pause: return Expect(a, Device::Pause, -1, 8, true, true, "pause port");
    case Device::Timer: return Expect(a, Device::Timer, -1, 32, true, false, "ACPI PM timer");
    case Device::BoardController: return BcPort(a);
    case Device::Reset:
      return Expect(a, Device::Reset, -1, 16, false, true,
                    a.value == kHardReset ? "reset control: hard reset" : "reset control");
    // No fixed device claims the port, so it is either an SMBus host register or unknown.
    default: return SmbusPort(a);
  }
}

// A shortcut for accesses that are certain to be listed, returned without a text. It must agree
// with the full path in verdict and in state, or a check without descriptions would differ from an
// annotated trace.
std::optional<Verdict> Walker::QuickFixedPort(const Event& a) {
  const bool write = a.kind == EventKind::IoWrite;
  const uint64_t port = a.address;
  // The ACPI timer's reads and the pause port make most of the rest.
  if (port == kPmTimerPort && a.width == 32 && !write) return With(Listed(false, {}), Device::Timer, -1);
  if (port == kPausePort && a.width == 8) return With(Listed(write, {}), Device::Pause, -1);
  // The remaining shortcuts are for 8-bit registers; other widths go to the full path, which words
  // the problem.
  if (a.width != 8) return std::nullopt;
  // The board controller's ports make most of a trace: settle the listed
  // cases without building their descriptions.
  if (port == kBoardCtrlIndexPort && write && FindBcRegister(static_cast<unsigned>(a.value))) {
    // The selection has to be recorded here too, since BcPort is skipped; otherwise the next data
    // access would be judged against the previous register.
    bc_index_ = static_cast<unsigned>(a.value);
    return With(Listed(true, {}), Device::BoardController, static_cast<int>(bc_index_));
  }
  // Null for a port other than the data port and for a selected index the table lacks; both fall
  // through to the full path.
  const BcRegister* reg = port == kBoardCtrlDataPort ? FindBcRegister(bc_index_) : nullptr;
  if (reg && (write ? reg->write : reg->read))
    return With(Listed(write, {}), Device::BoardController, static_cast<int>(bc_index_));
  return std::nullopt;
}

// Checks both CMOS banks, each with its own selected index. `request_armed` is the state before
// this access; the member was already cleared, so setting it here arms the next port access. The
// accepted sequence is: read the request byte as pending, select its index again, write the
// consumed value.
Verdict Walker::CmosPort(const Event& a, bool request_armed) {
  const bool write = a.kind == EventKind::IoWrite;
  const uint64_t port = a.address;
  // 0x100 marks an index port, where no byte is accessed yet. It cannot clash with a selected
  // index, which is masked to at most 0x7F.
  const unsigned index = port == kCmosDataPort ? cmos_index_ : port == kCmosUpperDataPort ? cmos_upper_index_ : 0x100;
  const int at = index == 0x100 ? -1 : static_cast<int>(index);
  const std::string request = HexText(kResetRequestIndex, 2), mark = HexText(kPresenceMarkIndex, 2);
  switch (port) {
    case kCmosIndexPort:
      // The masked value is what the hardware selects, but the check below compares the whole
      // value written. Writing 0xFF therefore selects 0x7F and is still reported as unlisted.
      cmos_index_ = write ? static_cast<unsigned>(a.value & kCmosIndexBits) : cmos_index_;
      if (write && a.value != kResetRequestIndex)
        return With(Unlisted(true, "CMOS index " + HexText(a.value, 2), "the driver uses only CMOS index " + request),
                    Device::Cmos);
      // Passes an armed request on over the repeated index write. The index write ahead of the
      // first read finds nothing armed and so arms nothing.
      reset_request_seen_ = write && a.width == 8 && request_armed;
      return Expect(a, Device::Cmos, at, 8, false, true, "CMOS index: " + request + " (reset request)");
    case kCmosDataPort:
      if (!write) {
        // Arming takes the right index, an 8-bit read and the pending value together; a read that
        // finds no request leaves a later write unlisted.
        reset_request_seen_ = a.width == 8 && cmos_index_ == kResetRequestIndex && a.value == kResetRequested;
        return Expect(a, Device::Cmos, at, 8, true, true,
                      "CMOS reset request" + std::string(a.value == kResetRequested ? ": pending" : ": none"));
      }
      // Tested ahead of the width, so a write at the wrong moment is reported for its timing.
      // Being armed once also means a second write in a row is refused, as the first one disarmed
      // it.
      if (cmos_index_ != kResetRequestIndex || a.value != kResetRequestConsumed || !request_armed)
        return With(Unlisted(true, "CMOS data",
                             "the reset request byte is written only once, as " + HexText(kResetRequestConsumed, 2) +
                                 ", right after reading " + HexText(kResetRequested, 2)),
                    Device::Cmos, at);
      return Expect(a, Device::Cmos, at, 8, true, true, "CMOS reset request: consumed");
    case kCmosUpperIndexPort:
      // Kept apart from the lower bank's index: selecting a byte in one bank leaves the other
      // bank's selection as it was.
      cmos_upper_index_ = write ? static_cast<unsigned>(a.value & kCmosIndexBits) : cmos_upper_index_;
      if (write && a.value != kPresenceMarkIndex)
        return With(Unlisted(true, "CMOS upper-bank index " + HexText(a.value, 2),
                             "the driver uses only upper-bank index " + mark),
                    Device::Cmos);
      return Expect(a, Device::Cmos, at, 8, false, true, "CMOS upper-bank index: " + mark);
    default:  // the upper bank's data port
      // Reads and writes are both refused while another byte is selected; with the right one
      // selected, Expect below admits 8-bit writes only.
      if (cmos_upper_index_ != kPresenceMarkIndex)
        return With(Unlisted(write, "CMOS upper-bank data", "upper-bank index is not " + mark), Device::Cmos, at);
      return Expect(a, Device::Cmos, at, 8, false, true, "CMOS upper-bank " + mark + ": presence reported");
  }
}

// Handles the controller's index and data ports. An index write selects the register that the
// following data accesses are judged by, so its direction rules come from the table row of the
// last index written.
Verdict Walker::BcPort(const Event& a) {
  const bool write = a.kind == EventKind::IoWrite;
  // An index write is reported under the index it selects, other accesses under the one already
  // selected.
  const int at = static_cast<int>(a.address == kBoardCtrlIndexPort && write ? a.value : bc_index_);
  if (a.address == kBoardCtrlIndexPort) {
    const unsigned index = static_cast<unsigned>(a.value);
    // Recorded even when the table lacks the index, so that the data access after it is judged by
    // the real selection and is unlisted too.
    if (write) bc_index_ = index;
    const BcRegister* reg = write ? FindBcRegister(index) : nullptr;
    if (write && !reg)
      return With(Unlisted(true, "board controller index: " + BoardCtrlRegisterName(index),
                           "not a board-controller register the driver uses"),
                  Device::BoardController, at);
    // An index read gets here without a table lookup and is refused by Expect, which admits writes
    // only.
    return Expect(a, Device::BoardController, at, 8, false, true,
                  "board controller index: " + BoardCtrlRegisterName(index));
  }
  const BcRegister* reg = FindBcRegister(bc_index_);
  std::string name = BoardCtrlRegisterName(bc_index_);
  std::string what = "board controller data: " + name;
  if (write && bc_index_ == kBoardCtrlCommandRegister) what += " = " + BcCommandName(a.value);
  // The table decides the direction first, with a message naming the register. Expect below may
  // then allow both directions, as only the width is left to check.
  if (!reg || (write && !reg->write) || (!write && !reg->read))
    return With(Unlisted(write, what, std::string("the driver does not ") + (write ? "write " : "read ") + name),
                Device::BoardController, at);
  return Expect(a, Device::BoardController, at, 8, true, true, what);
}

// Finds the table row that fits in place, bus, direction and width, and takes over the base or bus
// number that a listed read returns. Later checks depend on this: without the read of 0:1C.2's
// secondary bus, no LAN row can match.
Verdict Walker::Config(const Event& a, unsigned bus, unsigned dev, unsigned fn, unsigned offset) {
  const bool write = a.kind == EventKind::MemWrite;
  for (const auto& reg : kConfigRegisters) {
    if (reg.at.device != dev || reg.at.function != fn || reg.at.offset != offset) continue;
    // A bus not learned yet, or learned as absent, matches nothing.
    bool bus_matches = (reg.bus == BusKind::Zero && bus == 0) ||
                       (reg.bus == BusKind::Lan && lan_bus_ && *lan_bus_ == bus) ||
                       (reg.bus == BusKind::Presence && presence_bus_ && *presence_bus_ == bus);
    if (!bus_matches) continue;
    std::string what = reg.name;
    if (write && reg.role == Role::SegmentControl)
      what += a.value == kSegmentOpen ? ": writes reach RAM" : a.value == kSegmentProtect ? ": write-protected" : "";
    unsigned allowed = write ? reg.write_width : reg.read_width;
    // A table width of 0 equals no real access width, which is how a direction the driver never
    // uses is refused.
    if (allowed != a.width) {
      // The same register may be listed once per bus kind; keep looking.
      continue;
    }
    // Each listed read replaces what was known, also with nothing. If the secondary bus of 0:1C.2
    // is read again as 0xFF, the LAN rows stop matching from there on.
    if (!write) {
      switch (reg.learn) {
        case Learn::SmbusBase: smbus_base_ = UsedSmbusBase(a.value); break;
        case Learn::LanBus: lan_bus_ = UsedBus(a.value); break;
        case Learn::PresenceBus: presence_bus_ = UsedBus(a.value); break;
        case Learn::LanMemBase: lan_mem_base_ = UsedLanBase(a.value); break;
        case Learn::Ehci1A7: ehci_1a7_base_ = UsedEhciBase(a.value); break;
        case Learn::Ehci1D7: ehci_1d7_base_ = UsedEhciBase(a.value); break;
        case Learn::Uhci1A0: uhci_1a0_base_ = UsedUhciBase(a.value); break;
        case Learn::Uhci1D3: uhci_1d3_base_ = UsedUhciBase(a.value); break;
        case Learn::None: break;
      }
    }
    Verdict v = With(Listed(write, what), reg.device, static_cast<int>(offset), reg.role);
    // The vendor read is itself a presence test, so the verdict also says which place was probed.
    if (reg.bus == BusKind::Presence && reg.at.offset == kPresenceVendor.offset) v.presence = PresencePlace::Behind1C0;
    return v;
  }
  std::string where;
  hostlib::AppendHexDigits(where, bus, 1);
  where += ':';
  hostlib::AppendHexDigits(where, dev, 1);
  where += '.';
  hostlib::AppendHexDigits(where, fn, 1);
  where += " offset " + HexText(offset, 2);
  // Covers an unknown register, a known one on the wrong bus and a wrong width alike. No device is
  // set, and Memory may still find a based register at the address.
  return Unlisted(write, where, "not a configuration register the driver uses at this width");
}

// Tries the fixed ranges first, the record area and then the configuration window, and the
// registers behind learned bases after them.
Verdict Walker::Memory(const Event& a) {
  const bool write = a.kind == EventKind::MemWrite;
  const uint64_t addr = a.address;
  std::optional<Verdict> fixed;
  if (addr >= kRecordAreaBase && addr < kAreaEnd) {
    std::string what = "DMI area +" + HexText(addr - kRecordAreaBase, 3);
    if (write) {
      fixed = With(Unlisted(true, what, "the flash area is never written"), Device::Dmi);
    } else if (addr + a.width / 8 > kAreaEnd) {
      // The last byte counts, not just the first: a 32-bit read is listed at kAreaEnd - 4 but
      // refused at kAreaEnd - 3.
      fixed = With(Unlisted(false, what, "read runs past the end of the area"), Device::Dmi);
    } else {
      fixed = With(Listed(false, what), Device::Dmi, static_cast<int>(addr - kRecordAreaBase));
    }
  } else if (addr >= kConfigWindowBase && addr < kConfigUpperEnd) {
    uint64_t rel = addr - kConfigWindowBase;
    // Splits the offset into bus, device, function and register. Example: 0xE2019 is bus 0, device
    // 0x1C, function 2, register 0x019.
    fixed = Config(a, static_cast<unsigned>(rel >> 20), static_cast<unsigned>((rel >> 15) & 0x1F),
                   static_cast<unsigned>((rel >> 12) & 0x7), static_cast<unsigned>(rel & 0xFFF));
  }
  if (fixed && fixed->listed) return *fixed;
  // A memory base is used as it reads, so a based register may land on a
  // fixed range; it is still the driver's access to that register.
  Verdict based = Based(a);
  if (based.listed || !fixed) return based;
  // Based sets a device even for a wrong width, so None means that no based register lies at this
  // address and the fixed range's problem is the one to report.
  if (based.device == Device::None) return *fixed;  // no based register there
  based.what = fixed->what + ", also " + based.what;
  return based;
}

// Compares the address with each learned base plus its register offset. Bases come from earlier
// configuration reads seen by Config; a register whose base is unset is passed over.
Verdict Walker::Based(const Event& a) {
  const bool write = a.kind == EventKind::MemWrite;
  const uint64_t addr = a.address;
  struct BasedRegister {
    // Refers to the walker's own member, so the table built for each call sees the bases as they
    // are now.
    const std::optional<uint64_t>& base;
    uint64_t offset;
    bool may_write;
    const char* name;
    Device device;
    Role role;
    PresencePlace presence;
  };
  const BasedRegister based[] = {
      {lan_mem_base_, kLanPhyAccess, true, "LAN PHY access register", Device::Lan, Role::PhyAccess,
       PresencePlace::None},
      {ehci_1a7_base_, kEhci1A7Port1Status, false, "0:1A.7 port 1 status", Device::Usb, Role::PortStatus,
       PresencePlace::Usb1A7Port1},
      {ehci_1d7_base_, kEhci1D7Port7Status, false, "0:1D.7 port 7 status", Device::Usb, Role::PortStatus,
       PresencePlace::Usb1D7Port7},
      {ehci_1d7_base_, kEhci1D7Port5Status, false, "0:1D.7 port 5 status", Device::Usb, Role::PortStatus,
       PresencePlace::Usb1D7Port5},
  };
  // Holds the first register that matched in address but not in width or direction. It is returned
  // only when no other register at the address lists the access.
  std::optional<Verdict> wrong_width;
  for (const auto& b : based) {
    if (!b.base || *b.base + b.offset != addr) continue;
    if (a.width != 32 || (write && !b.may_write)) {
      // Two bases may coincide: another register may still list it.
      if (!wrong_width)
        wrong_width =
            With(Unlisted(write, b.name, WidthProblem(a.width, write)), b.device, static_cast<int>(b.offset), b.role);
      continue;
    }
    // Only the LAN PHY register may be written, so a write that gets here has its layout. Example:
    // 0x80190F00 is PHY register 0x19 with data 0x0F00.
    std::string what = b.name;
    if (write)
      what += ": write PHY register " + HexText((a.value >> 16) & 0x1F, 2) + " = " + HexText(a.value & 0xFFFF, 4);
    Verdict v = With(Listed(write, what), b.device, static_cast<int>(b.offset), b.role);
    v.presence = b.presence;
    return v;
  }
  if (wrong_width) return *wrong_width;
  return Unlisted(write, "memory " + HexText(addr, 8), "not a memory location the driver uses");
}

// Accepts two 16-bit reads, the port status registers of 0:1A.0 and 0:1D.3, each only once its I/O
// base is known. The sum of base and offset is cut to 16 bits, as ports are. Should both bases
// lead to the same port, 0:1A.0 is named.
Verdict Walker::CpuIo(const Event& a) {
  auto port_status = [](const char* what, unsigned offset, PresencePlace presence) {
    Verdict v = With(Listed(false, what), Device::Usb, static_cast<int>(offset), Role::PortStatus);
    v.presence = presence;
    return v;
  };
  if (a.width == 16 && uhci_1a0_base_ && ((*uhci_1a0_base_ + kUhci1A0Port0Status) & 0xFFFF) == a.address)
    return port_status("0:1A.0 port 0 status (CPU I/O)", kUhci1A0Port0Status, PresencePlace::Usb1A0Port0);
  if (a.width == 16 && uhci_1d3_base_ && ((*uhci_1d3_base_ + kUhci1D3Port1Status) & 0xFFFF) == a.address)
    return port_status("0:1D.3 port 1 status (CPU I/O)", kUhci1D3Port1Status, PresencePlace::Usb1D3Port1);
  return Unlisted(false, "CPU I/O port " + HexText(a.address, 4), "not a port the driver reads through CPU I/O");
}

// Checks the source first, then the destination. The source must be the driver's own memory or lie
// wholly within the record area; the destination must be the driver's own memory or the exact
// start of an identification text.
Verdict Walker::Copy(const boardtrace::CopyMemCall& c) {
  const boardtrace::Place& from_place = c.source;
  // The end is exclusive, so a copy that finishes exactly at kAreaEnd is accepted.
  if (!from_place.local && !(from_place.address >= kRecordAreaBase && from_place.address + c.length <= kAreaEnd))
    return Unlisted(false, "copy from " + HexText(from_place.address, 8), "the driver copies only from the DMI area");
  std::string from = from_place.local ? "" : " from DMI area +" + HexText(from_place.address - kRecordAreaBase, 3);
  // The device tells where the data came from: the record area, or the driver's own memory for a
  // copy between its buffers.
  if (c.destination.local)
    return With(Listed(false, "into the driver's own buffer" + from),
                from_place.local ? Device::Firmware : Device::Dmi);
  for (size_t i = 0; i < std::size(boardmap::kLegacyTexts); i++) {
    if (c.destination.address == boardmap::kLegacyTexts[i]) {
      // The right address with another length is refused: a shorter copy would leave part of the
      // text as it was, a longer one would run past it.
      if (c.length != boardmap::kLegacyTextSize)
        return With(Unlisted(true, "identification text " + std::to_string(i), "texts are 16 bytes"),
                    Device::LegacySegment, static_cast<int>(i));
      return With(Listed(true, "legacy segment: identification text " + std::to_string(i)), Device::LegacySegment,
                  static_cast<int>(i));
    }
  }
  return Unlisted(true, "copy to " + HexText(c.destination.address, 8), "not a location the driver copies to");
}

namespace {

// What is wrong with the event, if the check looks at it.
std::optional<std::string> Problem(Walker& walker, const boardtrace::Trace& trace, size_t event, bool writes_only) {
  // Step runs before the filter, because an event that is not reported may still select an index
  // or supply a base that later events need.
  Verdict v = walker.Step(trace, trace[event]);
  if (v.listed || (!v.is_write && writes_only)) return std::nullopt;
  return v.what + ": " + v.problem;
}

// An access's or a memory service's line with what it touches; markers and
// the other firmware calls as they are.
std::string Annotated(Walker& walker, const boardtrace::Trace& trace, size_t event, std::string line) {
  const boardtrace::Event& e = trace[event];
  // Needed for each event, also for those whose line is returned unchanged, to keep the walker in
  // step with the trace.
  Verdict v = walker.Step(trace, e);
  if (!boardtrace::IsAccess(e.kind) && !trace.CallAs<boardtrace::CopyMemCall>(e) &&
      !trace.CallAs<boardtrace::SetMemCall>(e))
    return line;
  line += "  ; " + v.what;
  if (!v.listed) line += "  [UNLISTED: " + v.problem + "]";
  return line;
}

}  // namespace

// Reports the unlisted events by their position in the trace, counted from 1. With writes_only,
// unlisted reads are left out of the result but still walked.
std::vector<Finding> CheckTrace(const boardtrace::Trace& trace, bool writes_only) {
  std::vector<Finding> findings;
  // Problem uses the text of unlisted events only, so this walker can do without descriptions of
  // listed ones.
  Walker walker(false);
  for (size_t i = 0; i < trace.size(); i++)
    if (auto problem = Problem(walker, trace, i, writes_only))
      findings.push_back({i + 1, trace.Line(trace[i]), *problem});
  return findings;
}

// The same check for a trace stored as text. Findings carry line numbers, not event numbers: with
// an unreadable third line, a problem on the fourth is reported as 4 although it belongs to the
// third event.
std::vector<Finding> CheckTrace(const std::vector<std::string>& lines, bool writes_only) {
  std::vector<Finding> findings;
  const boardtrace::StoredTrace stored = boardtrace::ReadStoredTrace(lines);
  Walker walker(false);
  for (size_t i = 0; i < lines.size(); i++) {
    // Reported even with writes_only. The walker is not stepped, so its state carries over to the
    // next readable line.
    if (!stored.event_of_line[i]) {
      findings.push_back({i + 1, lines[i], "not a trace line"});
      continue;
    }
    if (auto problem = Problem(walker, stored.trace, *stored.event_of_line[i], writes_only))
      findings.push_back({i + 1, lines[i], *problem});
  }
  return findings;
}

// Returns one line per event, in order. A single walker serves the whole trace, so a base read
// early on names the registers accessed through it later.
std::vector<std::string> Annotate(const boardtrace::Trace& trace) {
  std::vector<std::string> out;
  out.reserve(trace.size());
  Walker walker;
  for (size_t i = 0; i < trace.size(); i++) out.push_back(Annotated(walker, trace, i, trace.Line(trace[i])));
  return out;
}

// Returns as many lines as it was given, so positions still correspond; a line that holds no event
// is copied as it is and does not touch the walker.
std::vector<std::string> Annotate(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  const boardtrace::StoredTrace stored = boardtrace::ReadStoredTrace(lines);
  Walker walker;
  for (size_t i = 0; i < lines.size(); i++)
    out.push_back(stored.event_of_line[i] ? Annotated(walker, stored.trace, *stored.event_of_line[i], lines[i])
                                          : lines[i]);
  return out;
}

}  // namespace boardmap
