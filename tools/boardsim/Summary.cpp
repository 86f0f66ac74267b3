/*
 * Turns a finished run into a report for a reader, and into a few short strings that sum it up.
 * Summary prints the load and its SMBus traffic first and returns there if legacy boot did not
 * run, or after the reset lines if the run was reset. Otherwise ProductName, Lan, Presence and
 * Commands scan the list that LegacyPhase cut out, in trace order, and append their lines to one
 * string. That list holds pointers into the Decoded value, which has to stay alive and unchanged
 * meanwhile.
 */
#include "tools/boardsim/Summary.h"

#include "boardmap/BoardMap.h"
#include "boardmap/Sequences.h"
#include "hostlib/HexText.h"
#include "sim/Machine.h"
#include "tools/boardsim/DmiTool.h"

#include <fmt/format.h>

#include <iterator>
#include <map>
#include <optional>
#include <set>

namespace boardsim_tools {

namespace {

using boardmap::Device;
using hostlib::HexText;

// Takes exactly n bytes: a zero does not end the text but prints as \x00, so padding stays
// visible.
std::string Printable(const uint8_t* bytes, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = bytes[i];
    out += (c >= 0x20 && c < 0x7F) ? std::string(1, static_cast<char>(c)) : fmt::format("\\x{:02X}", c);
  }
  return out;
}

// The presence mask's bits 0..3, by the place each one tests.
constexpr const char* kPresenceBits[] = {"USB 0:1A.0 port 0", "device behind 0:1C.0", "USB 0:1D.7 port 7",
                                         "USB 0:1A.7 port 1"};

// Where each presence bit came from: the place the driver found a device,
// from the reads it made (bit 0x04 has two: 0:1D.7 port 7 and, when that
// port is empty, its USB 1.1 companion 0:1D.3 port 1).
struct PresenceSources {
  uint8_t mask = 0;
  // Indexed by bit number; an empty entry means that no read of this run found a device for the
  // bit.
  std::string source[8];
};

// Tells a read that returned all ones at its own width, such as 0xFFFF for 16 bits. Width 64 is
// handled apart because shifting a 64-bit value by 64 is undefined. An access without a read
// compares unequal, so it gives false.
bool AllOnes(const tx::ConfigAccess& c) {
  return c.width > 0 && c.read == (c.width >= 64 ? ~0ull : (1ull << c.width) - 1);
}

// Rebuilds the mask from the reads in trace order. A later hit on the same bit replaces its source
// text, while the bit just stays set.
PresenceSources FindPresence(const std::vector<const Transaction*>& legacy) {
  PresenceSources p;
  // Picks the wording for the fallback below, so it has to reflect the reads made before the one
  // on 0:1D.3.
  bool port7_read = false;
  auto set = [&](unsigned bit, std::string source = {}) {
    p.mask = static_cast<uint8_t>(p.mask | (1u << bit));
    p.source[bit] = source.empty() ? std::string(kPresenceBits[bit]) : std::move(source);
  };
  using boardmap::PresencePlace;
  for (const auto* t : legacy) {
    // A configuration read with no device behind it returns all ones, so another value counts as a
    // device.
    if (const auto* c = t->As<tx::ConfigAccess>();
        c && c->read && !c->written && c->presence == PresencePlace::Behind1C0 && !AllOnes(*c))
      set(1);
    const auto* status = t->As<tx::PortStatus>();
    if (!status) continue;
    if (status->presence == PresencePlace::Usb1D7Port7) port7_read = true;
    if (!status->Connected()) continue;
    switch (status->presence) {
      case PresencePlace::Usb1A0Port0: set(0); break;
      case PresencePlace::Usb1A7Port1: set(3); break;
      case PresencePlace::Usb1D7Port7: set(2); break;
      case PresencePlace::Usb1D3Port1:
        set(2, std::string("USB 0:1D.3 port 1 (the USB 1.1 fallback: 0:1D.7 port 7 ") +
                   (port7_read ? "is empty)" : "was not read)"));
        break;
      default: break;
    }
  }
  return p;
}

// The presence mask's bits, as the board names the places tested, or as
// the reads of this run found them.
std::string PresenceText(uint64_t mask, const PresenceSources* sources = nullptr) {
  std::string out;
  // Example: mask 0x15 without sources gives "USB 0:1A.0 port 0, USB 0:1D.7 port 7, unknown bits
  // 0x10".
  for (unsigned bit = 0; bit < std::size(kPresenceBits); ++bit) {
    if (!(mask & (1u << bit))) continue;
    const bool found = sources && !sources->source[bit].empty();
    out += (out.empty() ? "" : ", ") + (found ? sources->source[bit] : std::string(kPresenceBits[bit]));
  }
  if (mask & 0xF0) out += (out.empty() ? "" : ", ") + fmt::format("unknown bits 0x{:02X}", mask & 0xF0);
  return out.empty() ? "nothing present" : out;
}

// `param` and `sources` matter for the presence command alone; the other texts do not depend on
// them.
std::string CommandWhat(uint64_t code, uint64_t param, const PresenceSources* sources = nullptr) {
  switch (code) {
    case boardmap::kBoardCtrlCommandPresence: return "device presence mask: " + PresenceText(param, sources);
    case boardmap::kBoardCtrlCommandA4: return "fixed";
    case boardmap::kBoardCtrlCommand82: return "register 0x09 bits 7..5 as bits 3..1";
    case boardmap::kBoardCtrlCommand8E: return "register 0x0D bit 1, inverted";
    default: return "not one the driver sends";
  }
}

std::string Reads(unsigned n) { return fmt::format("{} read{}", n, n == 1 ? "" : "s"); }

// A configuration read alone (no write after it).
const tx::ConfigAccess* ConfigRead(const Transaction* t) {
  const auto* c = t->As<tx::ConfigAccess>();
  return c && c->read && !c->written ? c : nullptr;
}
// A board-controller register read alone.
const tx::BoardCtrlRegister* BoardCtrlRead(const Transaction* t) {
  const auto* r = t->As<tx::BoardCtrlRegister>();
  return r && r->read && !r->written ? r : nullptr;
}

// The transactions between "# legacy-boot" and the next marker.
std::vector<const Transaction*> LegacyPhase(const std::vector<Transaction>& tx) {
  // Each marker sets `in` afresh, so a marker of another kind closes the phase, and the markers
  // themselves are left out. Without a legacy-boot marker the list is empty.
  std::vector<const Transaction*> out;
  bool in = false;
  for (const auto& t : tx) {
    if (const auto* m = t.As<tx::Marker>()) {
      in = m->marker == boardtrace::EventKind::LegacyBoot;
      continue;
    }
    if (in) out.push_back(&t);
  }
  return out;
}

// Explains the published product name by repeating the walk over the scenario's flash area. The
// run's own flash reads serve just to show that the driver got that far.
void ProductName(std::string& out, const std::array<uint8_t, 4096>& area,
                 const std::vector<const Transaction*>& legacy) {
  // Whether the walk ran at all (a reset ends the boot before it).
  bool walked = false;
  for (const auto* t : legacy) walked |= t->As<tx::FlashRead>() != nullptr;
  if (!walked) return;
  DmiWalk walk = WalkDmiArea(area);
  const DmiEntry* found = nullptr;
  for (const auto& e : walk.entries)
    if (e.verdict == DmiVerdict::InForce) found = &e;
  if (!found) {
    std::string why;
    if (!walk.signature_ok) {
      why = fmt::format("the area's signature reads {}, not \"$DMI\"", HexText(walk.signature, 8));
    } else if (!walk.entries.empty()) {
      // With no record in force, the last entry is the place where the walk stopped, so its
      // verdict gives the reason.
      const DmiEntry& last = walk.entries.back();
      if (last.verdict == DmiVerdict::EndMarker)
        why = fmt::format("the end marker at +{} came first", HexText(last.offset, 3));
      else if (last.verdict == DmiVerdict::Broken)
        why = fmt::format("the record at +{} is broken: {}", HexText(last.offset, 3), last.why);
      else
        why = walk.ending.empty() ? "the walk reached the area's end" : walk.ending;
    } else {
      why = walk.ending.empty() ? "the area holds no record" : walk.ending;
    }
    out += fmt::format("  product name: no record type 1 field 5 in force ({}), so 16 zero bytes are published\n", why);
    return;
  }
  // Example: Length 259 is 0x0103, so low is 3 and data is (3 - 5) AND 0xFF = 254, of which 16 are
  // published. Length 277 is 0x0115: low is 21 and data 16.
  const unsigned low = found->length & 0xFF;
  const unsigned data = (low - 5u) & 0xFF;
  const unsigned published = std::min(data, boardmap::kLegacyTextSize);
  std::string how = fmt::format("record at +{}, Length {}", HexText(found->offset, 3), found->length);
  if (found->length > 0xFF || low < 5)
    how +=
        fmt::format(": only its low byte counts, ({} AND 0xFF) - 5 = {} data byte{} (the subtraction wraps at 8 bits)",
                    found->length, data, data == 1 ? "" : "s");
  else
    how += fmt::format(", {} data byte{}", data, data == 1 ? "" : "s");
  // Against the 16-byte text, 20 data bytes are cut to 16, 11 are followed by 5 zero bytes, 0
  // leaves 16 zero bytes, and 16 fit exactly.
  std::string what;
  if (data > boardmap::kLegacyTextSize)
    what = fmt::format("cut to its first {} bytes (each text is {} bytes; no terminator inside them)", published,
                       boardmap::kLegacyTextSize);
  else if (data < boardmap::kLegacyTextSize)
    what = fmt::format("{} published, then {} zero byte{}",
                       data == 0   ? "none"
                       : data == 1 ? "that one"
                                   : "all " + std::to_string(data),
                       boardmap::kLegacyTextSize - data, boardmap::kLegacyTextSize - data == 1 ? "" : "s");
  else
    what = "all 16 published";
  out += fmt::format("  product name: {}; {}\n", how, what);
}

// Works in two passes: the first finds the board variant, the second gathers PHY writes and link
// settings. These are printed after the loop, so each early return inside it gives its one reason
// in place of what was gathered until then.
void Lan(std::string& out, const std::vector<const Transaction*>& legacy) {
  std::optional<uint64_t> variant;
  for (const auto* t : legacy) {
    if (const auto* r = BoardCtrlRead(t); r && r->reg == boardmap::kBoardCtrlVariantRegister) {
      variant = r->read;
      break;
    }
  }
  // The first read of the variant register counts; without one this section stays out of the
  // report.
  if (!variant) return;
  const auto lan_class = boardmap::LanTuningOf(static_cast<uint8_t>(*variant));
  out += fmt::format("  board variant {} (board controller register {}): {}\n", HexText(*variant, 2),
                     HexText(boardmap::kBoardCtrlVariantRegister, 2), boardmap::LanTuningName(lan_class));
  if (lan_class == boardmap::LanTuning::None) {
    out += "  LAN link power: nothing more for this variant\n";
    return;
  }
  std::vector<std::string> phy;
  std::map<uint64_t, std::pair<std::string, std::string>> links;  // address -> name, chain
  // The map sorts by address, so this list keeps the order in which the links were first touched.
  std::vector<uint64_t> link_order;
  for (const auto* t : legacy) {
    const auto* read = ConfigRead(t);
    if (read && read->address == boardmap::ConfigAddress(0, boardmap::kLanSecondaryBus) && *read->read == 0xFF) {
      out += "  root port 0:1C.2 is disabled (secondary bus reads 0xFF): no LAN access after that read\n";
      return;
    }
    if (read && read->role == boardmap::Role::LanIdentifier && *read->read != boardmap::kRealtek8168) {
      out += fmt::format("  no Realtek 8168 behind 0:1C.2 (identifier {}, not {}): no LAN configuration written\n",
                         HexText(*read->read, 8), HexText(boardmap::kRealtek8168, 8));
      return;
    }
    if (read && read->role == boardmap::Role::LanMemoryBase && (*read->read & boardmap::kLanMemoryBaseMask) == 0) {
      out += fmt::format(
          "  LAN controller memory base reads {}, 0 with its low 16 bits masked: never assigned, so no PHY access, "
          "and after the root port's ASPM was turned off no link settings\n",
          HexText(*read->read, 8));
      return;
    }
    if (const auto* p = t->As<tx::PhyWrite>())
      phy.push_back(fmt::format("{}={}", HexText(p->Register(), 2), HexText(p->Data(), 4)));
    const auto* link = t->As<tx::ConfigAccess>();
    // Needs both a read and a write: the read gives the starting value and the write the new one.
    if (link && link->read && link->written &&
        (link->role == boardmap::Role::LinkControlLow || link->role == boardmap::Role::LinkControlHigh)) {
      auto decode = [&](uint64_t v) { return HexText(v, 2) + " (" + boardmap::LinkControlText(link->role, v) + ")"; };
      // The first access adds the value read and the one written, later accesses just what they
      // wrote. Reading 0x43, writing 0x40 and later writing 0x42 becomes 0x43 -> 0x40 -> 0x42,
      // with the decoded text after each value.
      auto it = links.find(link->address);
      if (it == links.end()) {
        link_order.push_back(link->address);
        it = links.emplace(link->address, std::make_pair(t->what, decode(*link->read))).first;
      }
      it->second.second += " -> " + decode(*link->written);
    }
  }
  out += phy.empty() ? "  LAN PHY writes: none\n" : "  LAN PHY writes (register=data):";
  if (!phy.empty()) {
    for (const auto& p : phy) out += " " + p;
    out += "\n";
  }
  for (uint64_t address : link_order) out += fmt::format("  {}: {}\n", links[address].first, links[address].second);
}

// Says why a place was not tested, from the base registers the driver read. No line about a base
// is printed when it read as assigned or was not read at all.
void Presence(std::string& out, const std::vector<const Transaction*>& legacy) {
  // A base whose address bits (all but the flag bits, unassigned_mask)
  // read 0 was never assigned, and is left alone like a disabled one.
  struct Base {
    uint64_t address;
    const char* left_out;
    uint64_t unassigned_mask;
    // A format string with one {} for the value read; null when the base has no such case.
    const char* unassigned;
  };
  const Base bases[] = {
      {boardmap::ConfigAddress(0, boardmap::kPresenceSecondaryBus),
       "root port 0:1C.0 is disabled (secondary bus reads 0xFF): the vendor read behind it was left out, bit 0x02 "
       "stays clear",
       0, nullptr},
      {boardmap::ConfigAddress(0, boardmap::kEhci1A7MemoryBase),
       "USB 0:1A.7 is disabled (memory base reads 0xFFFFFFFF): its port 1 status was not read, bit 0x08 stays clear",
       0xFFFFFFF0u, "USB 0:1A.7 has no memory base (reads {}): its port 1 status was not read, bit 0x08 stays clear"},
      {boardmap::ConfigAddress(0, boardmap::kUhci1A0IoBase),
       "USB 0:1A.0 is disabled (I/O base reads 0xFFFF): no CPU I/O lookup or read for port 0, bit 0x01 stays clear",
       0xFFFEu, "USB 0:1A.0 has no I/O base (reads {}): no CPU I/O lookup or read for port 0, bit 0x01 stays clear"},
      {boardmap::ConfigAddress(0, boardmap::kEhci1D7MemoryBase),
       "USB 0:1D.7 is disabled (memory base reads 0xFFFFFFFF): its port 7 and port 5 status were not read", 0xFFFFFFF0u,
       "USB 0:1D.7 has no memory base (reads {}): its port 7 and port 5 status were not read"},
      {boardmap::ConfigAddress(0, boardmap::kUhci1D3IoBase),
       "USB 0:1D.3 is disabled (I/O base reads 0xFFFF): no CPU I/O lookup or read for its port 1", 0xFFFEu,
       "USB 0:1D.3 has no I/O base (reads {}): no CPU I/O lookup or read for its port 1"},
  };
  // The line for a failed protocol lookup has to name a controller, and the I/O base read last
  // before the lookup tells which one.
  uint64_t last_uhci = 0;
  std::set<uint64_t> said;  // 0:1D.7's base is read twice
  for (const auto* t : legacy) {
    if (const auto* read = ConfigRead(t)) {
      for (const auto& b : bases) {
        if (read->address != b.address) continue;
        // The insert runs after the test has passed, so the set holds bases already reported. Both
        // messages share it, which leaves one line at most for a base.
        if (AllOnes(*read) && said.insert(b.address).second) out += fmt::format("  {}\n", b.left_out);
        // The null test has to come first: 0:1C.0 has mask 0, and a value AND 0 is 0 whatever was
        // read. For an I/O base, 0x0001 AND 0xFFFE is 0, so the flag bit alone counts as
        // unassigned. The text is picked at run time, hence fmt::runtime; width / 4 is the number
        // of hex digits, 8 for 32 bits.
        if (b.unassigned && (*read->read & b.unassigned_mask) == 0 && said.insert(b.address).second)
          out += "  " + fmt::format(fmt::runtime(b.unassigned), HexText(*read->read, read->width / 4)) + "\n";
      }
      if (read->address == boardmap::ConfigAddress(0, boardmap::kUhci1A0IoBase) ||
          read->address == boardmap::ConfigAddress(0, boardmap::kUhci1D3IoBase))
        last_uhci = read->address;
    }
    const auto* call = t->As<tx::Firmware>();
    const auto* locate = call ? std::get_if<boardtrace::LocateProtocolCall>(&call->call) : nullptr;
    // Status 0 is success in UEFI, so this takes failed lookups. A last base other than that of
    // 0:1D.3, or none, gives the 0:1A.0 wording.
    if (locate && locate->status != 0) {
      out += fmt::format("  CPU I/O protocol not found (LocateProtocol status {}): {}\n", HexText(locate->status, 16),
                         last_uhci == boardmap::ConfigAddress(0, boardmap::kUhci1D3IoBase)
                             ? "USB 0:1D.3 port 1 was not read, the fallback for bit 0x04 gives nothing"
                             : "USB 0:1A.0 port 0 was not read, bit 0x01 stays clear");
    }
  }
}

// What a dropped command would have carried: its parameter as the driver
// had it ready, from the reads before the wait.
std::string WouldHaveCarried(unsigned code, const PresenceSources& presence, std::optional<uint64_t> reg09) {
  // The presence and fixed parameters can be given outright; the one from register 0x09 needs
  // `reg09`, which is empty when the register was not read before the wait.
  switch (code) {
    case boardmap::kBoardCtrlCommandPresence:
      return fmt::format("parameter {} ({})", HexText(presence.mask, 2), CommandWhat(code, presence.mask, &presence));
    case boardmap::kBoardCtrlCommandA4: return "parameter 0x99 (fixed)";
    case boardmap::kBoardCtrlCommand82:
      if (reg09) {
        const uint8_t param = boardmap::Command82Parameter(static_cast<uint8_t>(*reg09));
        return fmt::format("parameter {} (register 0x09 bits 7..5 as bits 3..1, read as {})", HexText(param, 2),
                           HexText(*reg09, 2));
      }
      return "register 0x09 bits 7..5 as bits 3..1 (not read)";
    case boardmap::kBoardCtrlCommand8E:
      return "register 0x0D bit 1, inverted (the driver reads 0x0D only once the mailbox is idle, so it was not read)";
    default: return "nothing the driver sends";
  }
}

// Ties a mailbox wait to the command after it. An idle wait prints nothing and is held in `wait`
// until its command comes; a wait that gave up is itself reported as a dropped command.
void Commands(std::string& out, const std::vector<const Transaction*>& legacy, const boardsim::RunResult& r) {
  const Transaction* wait = nullptr;
  bool any = false;
  // Worked out over the whole legacy phase before the loop, while `reg09` follows the loop and
  // holds the last value read so far.
  const PresenceSources presence = FindPresence(legacy);
  std::optional<uint64_t> reg09;
  for (const auto* t : legacy) {
    if (const auto* read = BoardCtrlRead(t); read && read->reg == boardmap::kBoardCtrl82SourceRegister)
      reg09 = read->read;
    if (const auto* w = t->As<tx::MailboxWait>()) {
      if (w->idle) {
        wait = t;
        continue;
      }
      out += fmt::format(
          "  board controller command {} not sent: the controller stayed busy ({}) for {}, {}; it would have carried "
          "{}\n",
          HexText(w->dropped, 2), HexText(w->last, 2), Reads(w->polls), Duration(t->end_ns - t->start_ns),
          WouldHaveCarried(w->dropped, presence, reg09));
      any = true;
      // Cleared so that an earlier idle wait is not credited to a later command.
      wait = nullptr;
    } else if (const auto* c = t->As<tx::BoardCtrlCommand>()) {
      std::string waited =
          wait ? fmt::format("; sent after {} of the mailbox, {}", Reads(wait->As<tx::MailboxWait>()->polls),
                             Duration(wait->end_ns - wait->start_ns))
               : "";
      out += fmt::format("  board controller command {}, parameter {} ({}){}\n", HexText(c->code, 2),
                         HexText(c->parameter, 2), CommandWhat(c->code, c->parameter, &presence), waited);
      any = true;
      wait = nullptr;
    }
  }
  // A dropped command sets `any` as well, so this line means that neither a sent nor a dropped one
  // was seen.
  if (!any) out += "  board controller commands: none\n";
  if (!r.bc_present)
    out += fmt::format("  board controller absent: ports {}/{} read 0xFF, so every mailbox wait gave up\n",
                       HexText(boardmap::kBoardCtrlIndexPort, 3), HexText(boardmap::kBoardCtrlDataPort, 3));
  else if (r.bc_hung)
    out += "  board controller hung: its mailbox never went idle again once busy\n";
  // A second pass, so register changes come after the commands. Writing back the value just read
  // changes nothing and is skipped.
  for (const auto* t : legacy) {
    const auto* rmw = t->As<tx::BoardCtrlRegister>();
    if (rmw && rmw->read && rmw->written && *rmw->read != *rmw->written)
      out +=
          fmt::format("  board controller {}: {} -> {}\n", t->what, HexText(*rmw->read, 2), HexText(*rmw->written, 2));
  }
}

// An SMBus transaction as the host carried it out: a whole block write
// with its bytes, anything else as what it was.
std::string SmbusLine(const boardsim::SmbusTransaction& t) {
  if (t.protocol != boardmap::SmbusProtocol::Block || t.read || t.outcome != boardsim::SmbusOutcome::Complete)
    return "  SMBus " + t.Describe() + "\n";
  std::string data;
  for (uint8_t b : t.data) data += fmt::format(" 0x{:02X}", b);
  // The wire byte is the 7-bit address shifted left, with the read/write bit 0 for a write: 0x50
  // becomes 0xA0.
  return fmt::format(
      "  SMBus block write: address 0x{:02X} (0x{:02X} on the wire), command 0x{:02X}, count {}, data{}\n", t.address,
      t.address << 1, t.command, t.count, data.empty() ? " none" : data);
}

// The load's SMBus transactions as the host carried them out (the ones
// the trace shows first), and a host left without a base.
void LoadSmbus(std::string& out, const Decoded& decoded) {
  bool any_smbus = false;
  for (const auto& t : decoded.transactions) {
    const auto* start = t.As<tx::Smbus>();
    if (!start || !start->host) continue;
    out += SmbusLine(*start->host);
    any_smbus = true;
  }
  for (const auto& host : decoded.smbus_unseen) out += SmbusLine(host), any_smbus = true;
  if (!any_smbus) out += "  SMBus: no transaction\n";
  for (const auto& t : decoded.transactions) {
    const auto* m = t.As<tx::Marker>();
    if (m && m->marker == boardtrace::EventKind::LegacyBoot) break;  // the load's reads only
    const auto* read = ConfigRead(&t);
    // A value of 0x0001 has the I/O flag and no address: masked it is 0, the sign of a base not
    // assigned.
    if (read && read->address == boardmap::ConfigAddress(0, boardmap::kSmbusIoBase) &&
        (*read->read & boardmap::kSmbusBaseMask) == 0) {
      out += fmt::format(
          "  SMBus host 0:1F.3 has no I/O base (reads {}, 0 with the I/O bit masked): the block write, and the "
          "release at legacy boot, were left out\n",
          HexText(*read->read, 4));
      break;
    }
  }
}

}  // namespace

// `fault` is empty for a run that did not fault, else it names what stopped the image. The lines
// follow the course of the run, and the function returns early once the run has nothing more to
// show.
std::string Summary(const boardsim::RunResult& r, const Decoded& decoded, const boardsim::Scenario& scenario,
                    const std::string& fault) {
  const std::vector<Transaction>& tx = decoded.transactions;
  std::string out;
  out += fmt::format("boardsim: {}\n", r.scenario_name);
  if (!fault.empty())
    out += fmt::format("FAULTED: the board image stopped with a {}; below is the run up to it\n", fault);
  // Where the fault struck: the legacy-boot marker is there when it came after the load.
  bool legacy_started = false;
  for (const auto& t : tx) {
    const auto* m = t.As<tx::Marker>();
    legacy_started |= m && m->marker == boardtrace::EventKind::LegacyBoot;
  }
  // A fault without the legacy-boot marker struck during the load, so there is no entry status to
  // print.
  const bool load_faulted = !fault.empty() && !legacy_started;
  if (load_faulted)
    out += fmt::format("load: entry point faulted after {}; it did not return\n", Duration(r.load_ns));
  else
    out += fmt::format("load: entry point returned {} after {}\n",
                       r.entry_returned ? fmt::format("0x{:016X}", r.entry_status) : std::string("nothing (reset)"),
                       Duration(r.load_ns));
  LoadSmbus(out, decoded);

  if (!r.legacy_boot_ran || load_faulted) {
    // The first reason that fits wins, so a load fault hides a reset or a UEFI boot. When none
    // fits, the line gives no reason.
    const char* why = load_faulted                 ? " (the image faulted at load)"
                      : r.reset                    ? " (reset at load)"
                      : r.uefi_boot                ? " (UEFI boot: the legacy-boot group is never signalled)"
                      : !r.legacy_event_registered ? " (no event registered in the legacy-boot group)"
                                                   : "";
    out += fmt::format("legacy boot: did not run{}\n", why);
    return out;
  }
  out += fmt::format("legacy boot: {}{}\n",
                     !fault.empty() ? "faulted after "
                     : r.reset      ? "ended by a reset after "
                                    : "took ",
                     Duration(r.legacy_boot_ns));
  const auto legacy = LegacyPhase(tx);
  for (const auto* t : legacy) {
    const auto* cmos = t->As<tx::Cmos>();
    if (cmos && cmos->bank == 0 && cmos->index == boardmap::kResetRequestIndex && cmos->read)
      out +=
          fmt::format("  reset request: CMOS lower {} reads {}{}\n", HexText(cmos->index, 2), HexText(*cmos->read, 2),
                      *cmos->read == boardmap::kResetRequested ? " (pending)" : " (none pending)");
    // The value shown is the run's final one for this byte, not the one this write carried.
    if (cmos && cmos->bank == 0 && cmos->index == boardmap::kResetRequestIndex && cmos->written)
      out += fmt::format("  reset request consumed: CMOS lower {} is now {}\n", HexText(cmos->index, 2),
                         HexText(r.cmos_lower_7f, 2));
    if (const auto* reset = t->As<tx::Reset>()) out += "  " + ResetText(*reset) + "; nothing after it ran\n";
  }
  if (r.reset) return out;

  ProductName(out, scenario.dmi_area, legacy);
  // Text i starts at byte i * kLegacyTextSize of legacy_ids, in the order of the addresses in
  // kLegacyTexts.
  for (size_t i = 0; i < std::size(boardmap::kLegacyTexts); ++i) {
    out += fmt::format("  {} {}: \"{}\"\n", fault.empty() ? "published at" : "when it stopped, at",
                       HexText(boardmap::kLegacyTexts[i], 8),
                       Printable(&r.legacy_ids[i * boardmap::kLegacyTextSize], boardmap::kLegacyTextSize));
  }
  // Without the host bridge nothing decodes its offset 0x90, so the
  // writes that open the segment are dropped and the copies do not land.
  bool copied = false;
  for (const auto* t : legacy) copied |= t->As<tx::CopyMem>() && t->device == Device::LegacySegment;
  if (copied && !scenario.pci.count(boardsim::PciBdf(0, 0, 0)))
    out +=
        "  host bridge 0:0.0 is absent: the writes that open the legacy segment were dropped, so the texts did not "
        "reach it\n";
  Lan(out, legacy);
  Presence(out, legacy);
  Commands(out, legacy, r);
  out += fmt::format("  CMOS upper {}: {} -> {}\n", HexText(boardmap::kPresenceMarkIndex, 2),
                     HexText(scenario.cmos_upper[boardmap::kPresenceMarkIndex], 2), HexText(r.cmos_upper_7f, 2));
  return out;
}

// The decoded temporary lives until the inner call returns, and the report is plain text that
// keeps no pointer into it. `fault` is left at its default.
std::string Summary(const boardsim::RunResult& result, boardsim::Machine& machine, const boardsim::Scenario& scenario) {
  return Summary(result, DecodeMachine(machine), scenario);
}

// Condenses the same transactions into short strings. "-" stands for a value not seen and "none"
// for an empty list, so a field is not left blank.
BatchFacts Facts(const boardsim::RunResult& r, const Decoded& decoded) {
  BatchFacts f;
  f.mask = "-";
  f.variant = "-";
  auto add = [&f](const std::optional<boardsim::SmbusTransaction>& host) {
    f.smbus += (f.smbus.empty() ? "" : " ") + DeviceSideShort(host);
  };
  for (const auto& t : decoded.transactions)
    if (const auto* start = t.As<tx::Smbus>()) add(start->host);
  for (const auto& host : decoded.smbus_unseen) add(host);
  if (f.smbus.empty()) f.smbus = "none";
  for (const auto* t : LegacyPhase(decoded.transactions)) {
    // The test against "-" keeps the first read of the register.
    if (const auto* v = BoardCtrlRead(t); v && v->reg == boardmap::kBoardCtrlVariantRegister && f.variant == "-")
      f.variant = HexText(*v->read, 2);
    const auto* wait = t->As<tx::MailboxWait>();
    if (wait && !wait->idle) {
      // A leading '-' marks a dropped command: code 0x10 sent and then 0x20 dropped gives both in
      // that order, with the '-' before the second.
      f.commands += (f.commands.empty() ? "-" : " -") + HexText(wait->dropped, 2);
    } else if (const auto* c = t->As<tx::BoardCtrlCommand>()) {
      f.commands += (f.commands.empty() ? "" : " ") + HexText(c->code, 2);
      // Set by a command that was sent; a dropped one leaves "-". Of several, the last stands.
      if (c->code == boardmap::kBoardCtrlCommandPresence) f.mask = HexText(c->parameter, 2);
    }
  }
  if (f.commands.empty()) f.commands = "none";
  // The name without the zero bytes that pad it to 16.
  size_t name = boardmap::kLegacyTextSize;
  while (name > 0 && r.legacy_ids[name - 1] == 0) --name;
  // The first text without its zero padding, in quotes; a text of zeros alone gives "". Zeros
  // inside the name are kept and print as \x00.
  f.texts = r.legacy_boot_ran && !r.reset ? "\"" + Printable(r.legacy_ids.data(), name) + "\"" : "-";
  f.reset = !r.reset ? "no" : r.legacy_boot_ran ? "at legacy boot" : "at load";
  return f;
}

}  // namespace boardsim_tools
