// The steering inputs of the driver and their classes.
#include "BoardClasses.h"

#include "DefaultBoard.h"
#include "hostlib/HexText.h"

#include <string>

namespace boardclasses {

namespace {

using boardsim::Scenario;

Class Keep(std::string name) {
  return {std::move(name), [](Scenario&) {}};
}

// The record area from a records value, as a scenario's `dmi` gives it.
Class Area(std::string name, std::string dmi_json) {
  return {std::move(name),
          [dmi_json = std::move(dmi_json)](Scenario& s) { s.dmi_area = boardsim::DmiAreaFromJson(dmi_json); }};
}

std::string ManyEmptyRecords(unsigned n) {
  std::string records;
  for (unsigned i = 0; i < n; ++i) records += std::string(i ? "," : "") + R"({"type":2,"field":4,"data":""})";
  return R"({"end":false,"records":[)" + records + "]}";
}

// A function that is there or not; absent functions read all ones.
Input Function(std::string action, unsigned bus, unsigned dev, unsigned fn, const std::string& what) {
  std::string name =
      std::to_string(bus) + ":" + hostlib::HexText(dev, 2).substr(2) + "." + std::to_string(fn) + " " + what;
  return {std::move(action),
          std::move(name),
          {Keep("present"), {"absent", [=](Scenario& s) { s.RemovePci(bus, dev, fn); }}},
          {}};
}

// A USB port status bit: connected or not, at a register the default board
// gives as plain storage.
Input MemoryPort(std::string name, uint64_t address) {
  return {"device presence",
          std::move(name),
          {Keep("not connected"), {"connected", [=](Scenario& s) { s.mmio[address] |= 1u; }}},
          {}};
}
Input IoPort(std::string name, uint16_t port) {
  return {"device presence",
          std::move(name),
          {Keep("not connected"), {"connected", [=](Scenario& s) { s.io[port] |= 1u; }}},
          {}};
}

// Every 32-bit read in the page of a USB 2.0 controller's registers is at
// its memory base, as it reads, plus one of the port-status offsets.
std::string PortStatusReadsAt(const boardsim::RunResult& r, uint32_t base, const std::vector<uint64_t>& offsets) {
  const uint64_t page = base & ~0xFFFull;
  for (const std::string& line : r.trace) {
    if (line.rfind("mem.r32 0x", 0) != 0) continue;
    const uint64_t address = std::stoull(line.substr(10, line.find(' ', 10) - 10), nullptr, 16);
    if ((address & ~0xFFFull) != page) continue;
    bool listed = false;
    for (uint64_t offset : offsets) listed = listed || address == base + offset;
    if (!listed)
      return "port status read at " + hostlib::HexText(address, 8) + ", not at the base " + hostlib::HexText(base, 8) +
             " plus its offset";
  }
  return {};
}

// Behind the root port at 0:dev.fn: its secondary bus number, and with the
// bus from 0x80 up whether the device is there. Every configuration read on
// that bus is at the address the formula forms in 64 bits.
Input SecondaryBus(std::string name, unsigned dev, unsigned fn, const std::function<void(Scenario&, unsigned)>& place) {
  Input in{"secondary buses", std::move(name), {Keep("as the default board")}, {}};
  for (unsigned bus : {0x80u, 0xC3u, 0xFEu}) {
    for (bool there : {false, true}) {
      Class c{hostlib::HexText(bus, 2) + (there ? ", device there" : ", nothing there"), [=](Scenario& s) {
                s.SetPci(0, dev, fn, 0x19, bus, 1);
                if (there) place(s, bus);
              }};
      const std::string bus_read =
          "mem.r8 " + hostlib::HexText(0xF8000019u | dev << 15 | fn << 12, 8) + " " + hostlib::HexText(bus, 2);
      c.expect = [bus, bus_read](const boardsim::RunResult& r) -> std::string {
        const uint64_t first = 0xF8000000ull + (uint64_t{bus} << 20);
        const uint64_t wrapped = first & 0xFFFFFFFFull;  // the same formed in 32 bits
        bool read_bus = false, seen = false;
        for (const std::string& line : r.trace) {
          read_bus = read_bus || line == bus_read;
          if (line.rfind("mem.", 0) != 0) continue;
          const size_t at = line.find(" 0x") + 3;
          const uint64_t address = std::stoull(line.substr(at, line.find(' ', at) - at), nullptr, 16);
          seen = seen || (address >= first && address < first + (1u << 20));
          if (address >= wrapped && address < wrapped + (1u << 20))
            return "configuration access at " + hostlib::HexText(address, 8) + ": the address wrapped at 4 GiB";
        }
        if (read_bus && !seen) return "bus " + hostlib::HexText(bus, 2) + " read, but nothing on it reached";
        return {};
      };
      in.classes.push_back(std::move(c));
    }
  }
  return in;
}

// Nothing reached through a base of 0: no memory in the first MiB (a zero
// memory base plus the PHY or port-status offset lands in the real-mode
// interrupt vector table), no CPU I/O read below port 0x20 (a zero USB 1.1
// base plus its port offsets 0x10/0x12), and for the SMBus host's base no
// port write below 0x08 (a zero base plus its offsets is the DMA controller's
// 0x00-0x07). Port writes are not looked at for the other bases: an absent
// SMBus host's base of 0xFFFE wraps to ports 0x00-0x05 by design.
Expectation NothingThroughAZeroBase(bool smbus) {
  return [smbus](const boardsim::RunResult& r) -> std::string {
    for (const std::string& line : r.trace) {
      // "mem.r32 0x00000080 ...", "cpuio.r16 0x0010 ...", "io.w8 0x0004 ...",
      // or a failed read, "fw Io.Read ... port=0x0010 ...".
      uint64_t limit = 0;
      size_t at = line.find(" 0x") + 3;
      if (line.rfind("mem.", 0) == 0) {
        limit = 0x100000;
      } else if (line.rfind("cpuio.", 0) == 0) {
        limit = 0x20;
      } else if (line.rfind("fw Io.Read ", 0) == 0 && line.find(" port=0x") != std::string::npos) {
        limit = 0x20;
        at = line.find(" port=0x") + 8;
      } else if (smbus && line.rfind("io.", 0) == 0) {
        limit = 0x08;
      } else {
        continue;
      }
      if (std::stoull(line.substr(at, line.find(' ', at) - at), nullptr, 16) < limit)
        return "\"" + line + "\": an access through a base the firmware never assigned";
    }
    return {};
  };
}

// A base register: as the default board has it, or unassigned (0, or only
// its flag bits set).
Input UnassignedBase(std::string name, unsigned bus, unsigned dev, unsigned fn, unsigned offset, unsigned width,
                     uint32_t flags_only) {
  Input in{"unassigned bases", std::move(name), {Keep("assigned")}, {}};
  for (uint32_t value : {0u, flags_only}) {
    Class c{hostlib::HexText(value, 2 * width), [=](Scenario& s) { s.SetPci(bus, dev, fn, offset, value, width); }};
    c.expect = NothingThroughAZeroBase(dev == 0x1F);
    in.classes.push_back(std::move(c));
  }
  return in;
}

// Each of 256 values of a board-controller register, and the few that
// stand for them in the covering set.
Input Register(std::string action, std::string name, uint8_t reg) {
  Input in{std::move(action), std::move(name), {}, {}};
  for (unsigned v = 0; v < 256; ++v) {
    in.classes.push_back({hostlib::HexText(v, 2), [=](Scenario& s) { s.bc_registers[reg] = static_cast<uint8_t>(v); }});
  }
  for (unsigned v : {0x00u, 0xA5u, 0xFFu}) in.covering.push_back(in.classes[v]);
  return in;
}

std::vector<Input> MakeInputs() {
  std::vector<Input> t;
  // ---- load: the SMBus block write and the event
  t.push_back({"load",
               "CreateEventEx",
               {Keep("ok"), {"error", [](Scenario& s) { s.create_event_status = 0x8000000000000009ULL; }}},
               {}});
  t.push_back({"load", "boot", {Keep("legacy"), {"UEFI", [](Scenario& s) { s.boot = boardsim::BootMode::Uefi; }}}, {}});
  t.push_back(Function("load", 0, 0x1F, 3, "SMBus host"));
  t.push_back({"load",
               "SMBus device 0x65",
               {Keep("acknowledges"), {"absent", [](Scenario& s) { s.smbus_devices.clear(); }}},
               {}});
  // ---- reset request
  t.push_back({"reset request",
               "CMOS 0x7F",
               {Keep("0x00"),
                {"0xAA (pending)", [](Scenario& s) { s.cmos_lower[0x7F] = 0xAA; }},
                {"0xFF", [](Scenario& s) { s.cmos_lower[0x7F] = 0xFF; }},
                {"0x55", [](Scenario& s) { s.cmos_lower[0x7F] = 0x55; }}},
               {}});
  // ---- identification texts: the record area, and whether the segment opens
  t.push_back(
      {"identification texts",
       "record area",
       {Keep("a match first (Length 21)"),
        Area("no signature", R"({"signature":"XDMI","records":[{"type":1,"field":5,"data":"NB-1400 Notebook"}]})"),
        Area("empty", R"({"records":[]})"),
        Area("a match after passed-over records",
             R"({"records":[{"type":1,"field":5,"status":0,"data":"NB-1300 Notebook"},)"
             R"({"type":2,"field":4,"data":"Mainboard"},{"type":1,"field":5,"data":"NB-1400 Notebook"}]})"),
        Area("in force, Length 4", R"({"records":[{"type":1,"field":5,"data":"","length":4}]})"),
        Area("in force, Length 5", R"({"records":[{"type":1,"field":5,"data":""}]})"),
        Area("in force, Length 262", R"({"records":[{"type":1,"field":5,"data":"NB-1400 Notebook","length":262}]})"),
        Area("in force, long name", R"({"records":[{"type":1,"field":5,"data":"NB-1400 Notebook Pro Max"}]})"),
        Area("in force, crossing the end", R"({"end":false,"records":[{"type":2,"field":4,"data":")" +
                                               std::string(4071, 'x') +
                                               R"("},{"type":1,"field":5,"data":"NB-1400 Not","length":21}]})"),
        Area("no end marker", ManyEmptyRecords(818))},
       {}});
  t.push_back(Function("identification texts", 0, 0x00, 0, "host bridge"));
  // ---- LAN link power
  {
    Input variant{"LAN link power", "variant (register 0x0F)", {}, {}};
    for (unsigned v = 0; v < 256; ++v) {
      variant.classes.push_back(
          {hostlib::HexText(v, 2), [=](Scenario& s) { s.bc_registers[0x0F] = static_cast<uint8_t>(v); }});
    }
    // One code of each tuning class: full, link only, none.
    for (unsigned v : {0x60u, 0x80u, 0x61u}) variant.covering.push_back(variant.classes[v]);
    t.push_back(std::move(variant));
  }
  t.push_back({"LAN link power",
               "0:1C.2 secondary bus",
               {Keep("2"), {"0xFF", [](Scenario& s) { s.SetPci(0, 0x1C, 2, 0x19, 0xFF); }}},
               {}});
  t.push_back({"LAN link power",
               "LAN identifier",
               {Keep("0x816810EC"), {"0x10D38086", [](Scenario& s) { s.SetPci(2, 0, 0, 0x00, 0x10D38086, 4); }}},
               {}});
  t.push_back(Function("LAN link power", 0, 0x1C, 2, "root port"));
  // ---- device presence
  t.push_back(MemoryPort("port 1 of 0:1A.7", 0xF7D05068));
  t.push_back(IoPort("port 0 of 0:1A.0", 0xE0B0));
  t.push_back(MemoryPort("port 7 of 0:1D.7", 0xF7D06080));
  t.push_back(IoPort("port 1 of 0:1D.3", 0xE0D2));
  t.push_back(MemoryPort("port 5 of 0:1D.7", 0xF7D06078));
  t.push_back({"device presence",
               "behind 0:1C.0",
               {Keep("nothing"), {"a device", [](Scenario& s) { s.SetPci(1, 0, 0, 0x00, 0x8086, 2); }}},
               {}});
  for (auto [dev, fn, what] : {std::tuple{0x1Au, 0u, "UHCI"},
                               {0x1Au, 7u, "EHCI"},
                               {0x1Cu, 0u, "root port"},
                               {0x1Du, 3u, "UHCI"},
                               {0x1Du, 7u, "EHCI"}}) {
    t.push_back(Function("device presence", 0, dev, fn, what));
  }
  for (unsigned call : {0u, 1u}) {
    t.push_back({"device presence",
                 std::string(call ? "second" : "first") + " LocateProtocol",
                 {Keep("ok"),
                  {"not found",
                   [call](Scenario& s) {
                     // Answers for both calls, the other one as it stands.
                     if (s.cpu_io_calls.empty()) s.cpu_io_calls = {s.cpu_io, s.cpu_io};
                     s.cpu_io_calls.resize(2, s.cpu_io_calls.back());
                     s.cpu_io_calls[call] = false;
                     s.cpu_io = s.cpu_io_calls.back();
                   }}},
                 {}});
  }
  // ---- status commands
  t.push_back(Register("command 0x82", "register 0x09", 0x09));
  t.push_back(Register("command 0x8E", "register 0x0D", 0x0D));
  // ---- the bounded mailbox wait, behind every command
  t.push_back({"board-controller wait",
               "controller",
               {Keep("busy for 2 reads"),
                {"idle", [](Scenario& s) { s.bc_busy_reads = 0; }},
                {"busy for 9999 reads", [](Scenario& s) { s.bc_busy_reads = 9999; }},
                {"busy for 10000 reads", [](Scenario& s) { s.bc_busy_reads = 10000; }},
                {"hung", [](Scenario& s) { s.bc_busy_reads = -1; }},
                {"absent", [](Scenario& s) { s.bc_present = false; }}},
               {}});
  // ---- the memory base of each USB 2.0 controller, its low bits at each
  // value: the port status is read at the base as it reads plus the offset,
  // unaligned if it comes to that.
  for (const auto& [ehci, ehci_base, ehci_offsets] :
       {std::tuple{0x1Au, defaultboard::kEhci1A7Base, std::vector<uint64_t>{0x68}},
        std::tuple{0x1Du, defaultboard::kEhci1D7Base, std::vector<uint64_t>{0x80, 0x78}}}) {
    const unsigned dev = ehci;  // named again: a lambda may not capture a structured binding
    const uint32_t base = ehci_base;
    const std::vector<uint64_t> offsets = ehci_offsets;
    Input in{"USB 2.0 memory base", "0:" + hostlib::HexText(dev, 2).substr(2) + ".7 base bits 1..0", {}, {}};
    for (uint32_t bits = 0; bits < 4; ++bits) {
      const uint32_t value = base | bits;
      Class c{hostlib::HexText(bits, 1) + " (" + hostlib::HexText(value, 8) + ")",
              [=](Scenario& s) { s.SetPci(0, dev, 7, 0x10, value, 4); }};
      c.expect = [=](const boardsim::RunResult& r) { return PortStatusReadsAt(r, value, offsets); };
      in.classes.push_back(std::move(c));
    }
    t.push_back(std::move(in));
  }
  // ---- secondary buses from 0x80 up, whose configuration addresses lie at
  // 4 GiB and above, behind each root port, with the device there or not
  t.push_back(SecondaryBus("0:1C.0 secondary bus", 0x1C, 0, [](Scenario& s, unsigned bus) {
    s.SetPci(bus, 0, 0, 0x00, 0x8086, 2);  // any device: only its vendor is read
  }));
  t.push_back(SecondaryBus("0:1C.2 secondary bus", 0x1C, 2, [](Scenario& s, unsigned bus) {
    s.RemovePci(2, 0, 0);  // the LAN controller moves with the bus
    s.SetPci(bus, 0, 0, 0x00, defaultboard::kLanIdentifier, 4);
    s.SetPci(bus, 0, 0, 0x18, defaultboard::kLanMemoryBase, 4);
  }));
  // ---- Io.Read of the CPU I/O protocol failing: the driver zeroes its
  // buffer before each call, so a failed read counts as "no device"
  for (unsigned call : {0u, 1u}) {
    Class error{"error", [call](Scenario& s) {
                  s.io_read_status.resize(2, 0);
                  s.io_read_status[call] = 0x8000000000000007ULL;  // EFI_DEVICE_ERROR
                }};
    error.like = [](Scenario&) {};
    error.likeness = Like::FailedReadsAbsent;
    t.push_back({"CPU I/O reads", std::string(call ? "second" : "first") + " Io.Read", {Keep("ok"), error}, {}});
  }
  t.push_back({"CPU I/O reads",
               "port status behind both UHCI controllers",
               {Keep("not connected"),
                {"connected",
                 [](Scenario& s) {
                   s.io[0xE0B0] |= 1u;
                   s.io[0xE0D2] |= 1u;
                 }}},
               {}});
  // ---- bases the firmware never assigned: 0 once the flag bits are masked
  // (the LAN base's mask takes all of its low 16 bits, a USB 2.0 base's its
  // four flag bits); nothing is reached through them
  t.push_back(UnassignedBase("0:1F.3 SMBus I/O base", 0, 0x1F, 3, 0x20, 2, 0x0001));
  t.push_back(UnassignedBase("2:0.0 LAN memory base", 2, 0, 0, 0x18, 4, 0x0000FFF4));
  t.push_back(UnassignedBase("0:1A.7 USB 2.0 memory base", 0, 0x1A, 7, 0x10, 4, 0x00000008));
  t.push_back(UnassignedBase("0:1D.7 USB 2.0 memory base", 0, 0x1D, 7, 0x10, 4, 0x00000008));
  t.push_back(UnassignedBase("0:1A.0 USB 1.1 I/O base", 0, 0x1A, 0, 0x20, 2, 0x0001));
  t.push_back(UnassignedBase("0:1D.3 USB 1.1 I/O base", 0, 0x1D, 3, 0x20, 2, 0x0001));
  // ---- what the driver reads none of: each class runs as the first does
  auto not_read = [](std::string name, std::function<void(Scenario&)> apply) {
    Class c{std::move(name), std::move(apply)};
    c.like = [](Scenario&) {};
    return c;
  };
  t.push_back({"nothing (not read)",
               "firmware revision",
               {Keep("0x00010000"), not_read("0x00000000", [](Scenario& s) { s.firmware_revision = 0; }),
                not_read("0xFFFFFFFF", [](Scenario& s) { s.firmware_revision = 0xFFFFFFFF; })},
               {}});
  // UEFI 1.10 has no CreateEventEx: a driver that looked at the revision
  // might skip it, and with it the legacy-boot work.
  for (auto [name, field] : {std::pair{"boot-services header revision", &Scenario::boot_services_revision},
                             {"system-table header revision", &Scenario::system_table_revision}}) {
    uint32_t Scenario::*f = field;
    t.push_back({"nothing (not read)",
                 name,
                 {Keep("2.70"), not_read("1.10", [f](Scenario& s) { s.*f = 0x0001000A; }),
                  not_read("0", [f](Scenario& s) { s.*f = 0; })},
                 {}});
  }
  return t;
}

Board MakeBoard(const std::vector<std::pair<const Input*, const Class*>>& picks) {
  Board b{"", boardsim::DefaultScenario(), std::nullopt, Like::Trace, {}};
  Scenario twin = boardsim::DefaultScenario();
  for (const auto& [input, cls] : picks) {
    cls->apply(b.scenario);
    (cls->like ? cls->like : cls->apply)(twin);
    b.name += (b.name.empty() ? "" : ", ") + input->name + "=" + cls->name;
    if (cls->like) {
      if (!b.twin || cls->likeness == Like::FailedReadsAbsent) b.likeness = cls->likeness;
      b.twin.emplace();
    }
    if (cls->expect) b.expectations.push_back(cls->expect);
  }
  b.scenario.name = b.name.empty() ? "default" : b.name;
  if (b.twin) {
    twin.name = b.scenario.name + " (its twin)";
    b.twin = std::move(twin);
  }
  return b;
}

}  // namespace

const std::vector<Input>& Inputs() {
  static const std::vector<Input> inputs = MakeInputs();
  return inputs;
}

std::vector<std::pair<std::string, std::vector<Board>>> PerActionBoards() {
  std::vector<std::pair<std::string, std::vector<Board>>> out;
  const auto& inputs = Inputs();
  for (size_t i = 0; i < inputs.size();) {
    size_t end = i;
    while (end < inputs.size() && inputs[end].action == inputs[i].action) ++end;
    std::vector<Board> boards;
    std::vector<size_t> pick(end - i, 0);  // an odometer over the action's inputs
    while (true) {
      std::vector<std::pair<const Input*, const Class*>> picks;
      for (size_t j = 0; j < pick.size(); ++j) picks.emplace_back(&inputs[i + j], &inputs[i + j].classes[pick[j]]);
      boards.push_back(MakeBoard(picks));
      size_t j = 0;
      while (j < pick.size() && ++pick[j] == inputs[i + j].classes.size()) pick[j++] = 0;
      if (j == pick.size()) break;
    }
    out.emplace_back(inputs[i].action, std::move(boards));
    i = end;
  }
  return out;
}

std::vector<Board> CoveringBoards() {
  const auto& inputs = Inputs();
  std::vector<unsigned> k;
  for (const Input& in : inputs) k.push_back(static_cast<unsigned>(in.CoveringClasses().size()));
  std::vector<Board> boards;
  for (const auto& row : CoveringArray(k, 3)) {
    std::vector<std::pair<const Input*, const Class*>> picks;
    for (size_t i = 0; i < inputs.size(); ++i) picks.emplace_back(&inputs[i], &inputs[i].CoveringClasses()[row[i]]);
    boards.push_back(MakeBoard(picks));
  }
  return boards;
}

}  // namespace boardclasses
