#include "tools/boardsim/Decode.h"

#include "boardmap/Sequences.h"
#include "hostlib/HexText.h"
#include "sim/Board.h"
#include "sim/Machine.h"

#include <fmt/format.h>

#include <iterator>
#include <optional>

namespace boardsim_tools {

using boardmap::Device;
using boardmap::Role;
using boardtrace::Event;
using boardtrace::EventKind;
using hostlib::HexText;

std::string Duration(uint64_t ns) {
  const double ms = static_cast<double>(ns) / 1e6;
  if (ns >= 100000000) return fmt::format("{:.1f} ms", ms);
  if (ns >= 10000000) return fmt::format("{:.2f} ms", ms);
  if (ns >= 1000000) return fmt::format("{:.3f} ms", ms);
  return fmt::format("{:.1f} us", static_cast<double>(ns) / 1e3);
}

namespace {

constexpr unsigned kWaitLimit = boardmap::kMailboxPolls;

std::string Printable(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (uint8_t c : bytes)
    out += (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') ? std::string(1, static_cast<char>(c))
                                                            : fmt::format("\\x{:02X}", c);
  return out;
}

std::string BcCommandText(unsigned code) {
  switch (code) {
    case boardmap::kBoardCtrlCommandPresence: return "device presence";
    case boardmap::kBoardCtrlCommandA4: return "fixed 0x99";
    case boardmap::kBoardCtrlCommand82: return "register 0x09 bits 7..5";
    case boardmap::kBoardCtrlCommand8E: return "register 0x0D bit 1, inverted";
    default: return "not one the driver sends";
  }
}

std::string LinkText(Role role, uint64_t value) {
  if (role == Role::LinkControlLow) return boardmap::AspmText(value);
  if (role == Role::LinkControlHigh) return (value & 1) ? "clock PM on" : "clock PM off";
  return {};
}

class Decoder {
 public:
  Decoder(const boardtrace::Trace& trace, const std::function<uint8_t(uint64_t)>& peek) : trace_(trace), peek_(peek) {}

  std::vector<Transaction> Run() {
    for (size_t i = 0; i < trace_.size(); ++i) Step(i);
    // At legacy boot each command has a wait of its own, in a fixed order:
    // a wait that gave up names the command that was dropped.
    size_t command = 0;
    bool legacy = false;
    for (auto& t : out_) {
      if (t.kind == TxKind::Marker) legacy = t.marker == EventKind::LegacyBoot, command = 0;
      if (!legacy || (t.kind != TxKind::BcWait && t.kind != TxKind::BcCommand)) continue;
      if (t.kind == TxKind::BcWait && t.idle) continue;
      if (t.kind == TxKind::BcWait && command < std::size(boardmap::kLegacyCommands))
        t.dropped = boardmap::kLegacyCommands[command];
      ++command;
    }
    for (size_t k = 0; k < out_.size(); ++k) {
      Transaction& t = out_[k];
      size_t next = t.last_line + 1;
      t.end_ns = next < trace_.size() ? trace_[next].time_ns : trace_.empty() ? 0 : trace_.Events().back().time_ns;
      if (t.kind == TxKind::Marker) t.end_ns = t.start_ns;
      t.text = Text(t);
    }
    return std::move(out_);
  }

 private:
  const boardtrace::Trace& trace_;
  const std::function<uint8_t(uint64_t)>& peek_;
  boardmap::Walker walker_{false};  // names come from the table's own lookups below; the fast path is enough
  std::vector<Transaction> out_;
  std::optional<size_t> pause_from_;  // first pause of the run before the next access
  std::optional<size_t> bc_select_;   // line of the index write awaiting its data access
  unsigned bc_reg_ = 0;
  std::optional<size_t> cmos_select_;  // line of the CMOS index write
  unsigned cmos_bank_ = 0, cmos_index_ = 0;
  std::optional<size_t> smbus_;     // the open SMBus session (index into out_)
  std::optional<size_t> timer_;     // the open timer wait
  std::optional<uint64_t> record_;  // the record the walk is at

  Transaction& Emit(TxKind kind, Device device, size_t first, size_t last) {
    if (kind != TxKind::TimerWait) timer_.reset();
    if (kind != TxKind::TimerWait && kind != TxKind::SmbusHost && kind != TxKind::SmbusBlockWrite) smbus_.reset();
    Transaction t;
    t.kind = kind;
    t.device = device;
    t.first_line = first;
    t.last_line = last;
    t.start_ns = trace_[first].time_ns;
    out_.push_back(std::move(t));
    return out_.back();
  }
  size_t Start(size_t i) {
    size_t first = pause_from_ ? *pause_from_ : i;
    pause_from_.reset();
    return first;
  }
  Transaction* Last() { return out_.empty() ? nullptr : &out_.back(); }

  void Step(size_t i) {
    const Event& e = trace_[i];
    const Event* a = &e;
    boardmap::Verdict v = walker_.Step(trace_, e);
    if (v.device != Device::Timer) timer_.reset();
    if (boardtrace::IsMarker(e.kind)) {
      Transaction& t = Emit(TxKind::Marker, Device::None, Start(i), i);
      t.marker = e.kind;
      t.what = trace_.Line(e).substr(2);  // "legacy-boot": the marker as its line names it
      return;
    }
    if (e.kind == EventKind::Firmware) {
      if (const auto* copy = trace_.CallAs<boardtrace::CopyMemCall>(e)) {
        Copy(i, *copy, v);
        return;
      }
      Transaction& t = Emit(TxKind::Firmware, Device::Firmware, Start(i), i);
      t.call = trace_.CallOf(e);
      if (const auto* set = trace_.CallAs<boardtrace::SetMemCall>(e))  // a buffer of the driver's own
        t.what = fmt::format("SetMem {} bytes to {} ({})", set->size, HexText(set->value, 2), v.what);
      else
        t.what = trace_.Line(e).substr(3);  // the call as its line gives it, without "fw "
      return;
    }
    const bool write = boardtrace::IsWrite(e.kind);
    switch (v.device) {
      case Device::Pause:
        if (!pause_from_) pause_from_ = i;
        return;
      case Device::Timer: {
        if (timer_) {
          Transaction& t = out_[*timer_];
          t.last_line = i, t.polls++, t.after = a->value;
          return;
        }
        Transaction& t = Emit(TxKind::TimerWait, Device::Timer, Start(i), i);
        t.polls = 1, t.before = t.after = a->value;
        timer_ = out_.size() - 1;
        return;
      }
      case Device::BoardController: BoardCtrl(i, *a, v, write); return;
      case Device::Cmos: Cmos(i, *a, v, write); return;
      case Device::Reset: {
        Transaction& t = Emit(TxKind::Reset, Device::Reset, Start(i), i);
        t.after = a->value, t.address = a->address, t.width = a->width;
        return;
      }
      case Device::Smbus:
        if (a->kind == EventKind::IoWrite) {
          Smbus(i, *a, v);
          return;
        }
        break;
      case Device::Dmi:
        if (!write) {
          Transaction& t = Emit(TxKind::DmiRead, Device::Dmi, Start(i), i);
          t.address = a->address, t.width = a->width, t.after = a->value, t.what = DmiField(*a);
          return;
        }
        break;
      default: break;
    }
    if (v.role == Role::PortStatus && !write) {
      Transaction& t = Emit(TxKind::PortStatus, v.device, Start(i), i);
      t.address = a->address, t.width = a->width, t.after = a->value, t.what = v.what;
      t.presence = v.presence;
      return;
    }
    if (v.role == Role::PhyAccess) {
      Transaction* last = Last();
      if (write && last && last->kind == TxKind::ConfigRead && last->address == a->address &&
          last->last_line + 1 == i) {
        last->kind = TxKind::PhyWrite, last->before = last->after, last->after = a->value, last->last_line = i;
        return;
      }
      Transaction& t = Emit(write ? TxKind::PhyWrite : TxKind::ConfigRead, v.device, Start(i), i);
      t.address = a->address, t.width = a->width, t.after = a->value, t.what = "LAN PHY access register";
      return;
    }
    if (boardtrace::IsMemory(a->kind)) {
      Transaction* last = Last();
      if (write && last && last->kind == TxKind::ConfigRead && last->address == a->address && last->width == a->width &&
          last->last_line + 1 == i) {
        last->kind = TxKind::ConfigModify, last->before = last->after, last->after = a->value, last->last_line = i;
        return;
      }
      Transaction& t = Emit(write ? TxKind::ConfigWrite : TxKind::ConfigRead, v.device, Start(i), i);
      t.address = a->address, t.width = a->width, t.after = a->value, t.what = v.what;
      t.role = v.role, t.presence = v.presence;
      return;
    }
    Transaction& t = Emit(TxKind::Other, v.device, Start(i), i);
    t.what = (v.what.empty() ? std::string("an access") : v.what) + ": " + v.problem;
  }

  // The record area's reads, named by the walk they make: the signature,
  // then each record's header fields, the next record Length bytes on.
  std::string DmiField(const Event& a) {
    const uint64_t at = a.address - boardmap::kRecordAreaBase;
    if (a.address == boardmap::kRecordAreaBase && a.width == 32) {
      record_ = boardmap::kRecordAreaBase + sizeof boardmap::kRecordAreaSignature;
      return "signature at +0x000" +
             std::string(a.value == boardmap::kRecordAreaSignature ? " (\"$DMI\")" : " (not \"$DMI\")");
    }
    static const char* const kFields[] = {"Type", "Field", "Status", "Length"};
    if (record_ && a.address >= *record_ && a.address < *record_ + 4) {
      const uint64_t field = a.address - *record_;
      std::string name =
          fmt::format("record at +{} {}", HexText(*record_ - boardmap::kRecordAreaBase, 3), kFields[field]);
      if (field == 3) *record_ += a.value;  // the walk goes on by Length
      return name;
    }
    return "DMI area +" + HexText(at, 3);
  }

  void BoardCtrl(size_t i, const Event& a, const boardmap::Verdict& v, bool write) {
    if (a.address == boardmap::kBoardCtrlIndexPort) {
      if (!write) return;
      bc_select_ = pause_from_ ? *pause_from_ : i;
      pause_from_.reset();
      bc_reg_ = static_cast<unsigned>(a.value & 0xFF);
      return;
    }
    size_t first = bc_select_ ? *bc_select_ : Start(i);
    bc_select_.reset();
    pause_from_.reset();
    const unsigned reg = bc_reg_;
    Transaction* last = Last();
    if (!write && reg == boardmap::kBoardCtrlCommandRegister) {
      // A mailbox poll: consecutive polls are one wait, up to the driver's limit.
      if (last && last->kind == TxKind::BcWait && !last->idle && last->polls < kWaitLimit) {
        last->polls++, last->last_line = i, last->after = a.value;
        if (a.value == 0)
          last->idle = true;
        else
          last->busy++;
        return;
      }
      Transaction& t = Emit(TxKind::BcWait, Device::BoardController, first, i);
      t.polls = 1, t.after = a.value, t.idle = a.value == 0, t.busy = a.value != 0, t.reg = reg;
      return;
    }
    if (write && reg == boardmap::kBoardCtrlCommandRegister && last && last->kind == TxKind::BcWrite &&
        last->reg == boardmap::kBoardCtrlParameterRegister) {
      last->kind = TxKind::BcCommand, last->last_line = i;
      last->parameter = static_cast<uint8_t>(last->after), last->code = static_cast<uint8_t>(a.value);
      last->after = 0;
      return;
    }
    if (write && last && last->kind == TxKind::BcRead && last->reg == reg) {
      last->kind = TxKind::BcModify, last->before = last->after, last->after = a.value, last->last_line = i;
      return;
    }
    Transaction& t = Emit(write ? TxKind::BcWrite : TxKind::BcRead, Device::BoardController, first, i);
    t.reg = reg, t.after = a.value, t.what = boardmap::BoardCtrlRegisterName(reg);
    (void)v;
  }

  void Cmos(size_t i, const Event& a, const boardmap::Verdict& v, bool write) {
    if (a.address == boardmap::kCmosIndexPort || a.address == boardmap::kCmosUpperIndexPort) {
      cmos_select_ = Start(i);
      cmos_bank_ = a.address == boardmap::kCmosUpperIndexPort;
      cmos_index_ = static_cast<unsigned>(a.value & 0x7F);
      return;
    }
    size_t first = cmos_select_ ? *cmos_select_ : Start(i);
    cmos_select_.reset();
    Transaction& t = Emit(write ? TxKind::CmosWrite : TxKind::CmosRead, Device::Cmos, first, i);
    t.bank = a.address == boardmap::kCmosUpperDataPort;
    t.reg = v.reg >= 0 ? static_cast<unsigned>(v.reg) : cmos_index_;
    t.after = a.value;
    t.what = v.what;
  }

  void Smbus(size_t i, const Event& a, const boardmap::Verdict& v) {
    const auto value = static_cast<uint8_t>(a.value);
    const auto reg = static_cast<unsigned>(v.reg);
    const bool start = reg == boardmap::kSmbusHostControl && (value & boardmap::kSmbusControlStart) != 0;
    if (smbus_ && start && out_[*smbus_].kind == TxKind::SmbusBlockWrite) {
      // A second start in one session is a transaction of its own for the
      // host, which still holds the address, command and count written for
      // the first: one decoded transaction per start, so each pairs with
      // the host's record of it.
      const Transaction& first = out_[*smbus_];
      const uint8_t wire_address = first.wire_address, command = first.command;
      const unsigned count = first.count;
      Transaction& again = Emit(TxKind::SmbusHost, Device::Smbus, Start(i), i);
      again.wire_address = wire_address, again.command = command, again.count = count;
      smbus_ = out_.size() - 1;
    }
    if (!smbus_) {
      Emit(TxKind::SmbusHost, Device::Smbus, Start(i), i);
      smbus_ = out_.size() - 1;
    }
    Transaction& t = out_[*smbus_];
    t.last_line = i;
    if (start)
      t.kind = TxKind::SmbusBlockWrite, t.start_line = i;
    else if (reg == boardmap::kSmbusHostCommand)
      t.command = value;
    else if (reg == boardmap::kSmbusTransmitAddress)
      t.wire_address = value;
    else if (reg == boardmap::kSmbusHostData0)
      t.count = value;
    else if (reg == boardmap::kSmbusBlockData)
      t.bytes.push_back(value);
    else if (reg == boardmap::kSmbusHostStatus)
      t.what += (t.what.empty() ? "" : ", ") + HexText(value, 2);  // flags cleared
  }

  void Copy(size_t i, const boardtrace::CopyMemCall& c, const boardmap::Verdict& v) {
    Transaction& t = Emit(TxKind::CopyMem, v.device, Start(i), i);
    t.destination = c.destination.local ? 0 : c.destination.address;
    t.source = c.source.local ? 0 : c.source.address;
    t.length = c.length;
    t.what = v.what;
    uint64_t from = !c.destination.local ? c.destination.address : !c.source.local ? c.source.address : 0;
    if (peek_ && from != 0 && c.length <= 256)
      for (uint64_t k = 0; k < c.length; ++k) t.bytes.push_back(peek_(from + k));
  }

  std::string Text(const Transaction& t) const { return TextOf(t); }

 public:
  static std::string TextOf(const Transaction& t) {
    switch (t.kind) {
      case TxKind::Marker: return "# " + t.what;
      case TxKind::SmbusBlockWrite: {
        std::string data;
        for (uint8_t b : t.bytes) data += " " + HexText(b, 2);
        std::string device = DeviceSideText(t);
        return fmt::format("SMBus block write to {} ({} on the wire), command {}, count {}, data{}{}",
                           HexText(t.wire_address >> 1, 2), HexText(t.wire_address, 2), HexText(t.command, 2), t.count,
                           data.empty() ? " none" : data, device.empty() ? "" : ": " + device);
      }
      case TxKind::SmbusHost: return "SMBus host status cleared: " + (t.what.empty() ? std::string("-") : t.what);
      case TxKind::BcRead: return fmt::format("board controller read {} = {}", t.what, HexText(t.after, 2));
      case TxKind::BcWrite: return fmt::format("board controller write {} = {}", t.what, HexText(t.after, 2));
      case TxKind::BcModify:
        return fmt::format("board controller read-modify-write {}: {} -> {}{}", t.what, HexText(t.before, 2),
                           HexText(t.after, 2), t.before != t.after ? "" : " (unchanged)");
      case TxKind::BcWait:
        if (t.idle)
          return fmt::format("board controller mailbox idle after {} read{}", t.polls, t.polls == 1 ? "" : "s");
        return fmt::format("board controller mailbox busy ({}) for {} reads: gave up{}", HexText(t.after, 2), t.polls,
                           t.dropped ? ", command " + HexText(t.dropped, 2) + " dropped" : "");
      case TxKind::BcCommand:
        return fmt::format("board controller command {}, parameter {} ({})", HexText(t.code, 2),
                           HexText(t.parameter, 2), BcCommandText(t.code));
      case TxKind::ConfigRead: return fmt::format("config read {} = {}", t.what, HexText(t.after, t.width / 4));
      case TxKind::ConfigWrite: {
        // The table's description may carry the meaning of the value ("...: writes reach RAM").
        std::string name = t.what, meaning = LinkText(t.role, t.after);
        size_t colon = name.find(": ");
        if (colon != std::string::npos) meaning = name.substr(colon + 2), name = name.substr(0, colon);
        return fmt::format("config write {} = {}{}", name, HexText(t.after, t.width / 4),
                           meaning.empty() ? "" : " (" + meaning + ")");
      }
      case TxKind::ConfigModify: {
        std::string before = LinkText(t.role, t.before), after = LinkText(t.role, t.after);
        return fmt::format("config read-modify-write {}: {} -> {}{}", t.what, HexText(t.before, t.width / 4),
                           HexText(t.after, t.width / 4), before.empty() ? "" : " (" + before + " -> " + after + ")");
      }
      case TxKind::PhyWrite:
        return fmt::format("LAN PHY write register {} data {} ({} at {})", HexText((t.after >> 16) & 0x1F, 2),
                           HexText(t.after & 0xFFFF, 4), HexText(t.after, 8), HexText(t.address, 8));
      case TxKind::PortStatus:
        return fmt::format("{} read {} = {} ({})", t.width == 16 && t.address <= 0xFFFF ? "CPU I/O" : "memory", t.what,
                           HexText(t.after, t.width / 4), (t.after & 1) ? "device connected" : "nothing connected");
      case TxKind::CmosRead:
        return fmt::format("CMOS read {} {} = {}{}", t.bank ? "upper" : "lower", HexText(t.reg, 2), HexText(t.after, 2),
                           t.bank == 0 && t.reg == boardmap::kResetRequestIndex
                               ? (t.after == boardmap::kResetRequested ? " (reset requested)" : " (no reset request)")
                               : "");
      case TxKind::CmosWrite:
        return fmt::format("CMOS write {} {} = {}", t.bank ? "upper" : "lower", HexText(t.reg, 2), HexText(t.after, 2));
      case TxKind::Reset:
        return fmt::format("reset: {}-bit write {} to port {}", t.width, HexText(t.after, t.width / 4),
                           HexText(t.address, 4));
      case TxKind::TimerWait:
        return fmt::format("ACPI timer wait: {} reads, {} to {}, {}", t.polls, HexText(t.before, 6),
                           HexText(t.after, 6), Duration(t.end_ns - t.start_ns));
      case TxKind::DmiRead:
        return fmt::format("flash read {} = {} ({}-bit)", t.what, HexText(t.after, t.width / 4), t.width);
      case TxKind::CopyMem: {
        std::string to = t.destination ? HexText(t.destination, 8) + " (" + t.what + ")"
                         : t.source    ? std::string("the driver's buffer")
                                       : std::string("the driver's buffer, from another of its own");
        std::string from = t.source ? " from " + HexText(t.source, 8) : "";
        std::string text = t.bytes.empty() && t.length > 0 ? "" : ": \"" + Printable(t.bytes) + "\"";
        return fmt::format("CopyMem {} bytes{} to {}{}", t.length, from, to, text);
      }
      case TxKind::Firmware: return t.what;
      case TxKind::Other: return "unlisted: " + t.what;
    }
    return t.what;
  }
};

}  // namespace

std::vector<Transaction> DecodeTrace(const boardtrace::Trace& trace, const std::function<uint8_t(uint64_t)>& peek) {
  return Decoder(trace, peek).Run();
}

std::vector<Transaction> DecodeMachine(boardsim::Machine& machine) {
  std::vector<Transaction> out = DecodeTrace(
      machine.board().bus.Recorder(), [&machine](uint64_t address) { return machine.board().bus.PeekByte(address); });
  // Each start the driver wrote is one transaction of the host model, in
  // the same order: the model says what the device made of it.
  const auto& smbus = machine.board().smbus.Transactions();
  size_t next = 0;
  for (auto& t : out) {
    if (t.kind != TxKind::SmbusBlockWrite || next >= smbus.size()) continue;
    const boardsim::SmbusTransaction& done = smbus[next++];
    t.delivered = done.data;
    switch (done.outcome) {
      case boardsim::SmbusOutcome::Complete: t.device_side = DeviceSide::Acknowledged; break;
      case boardsim::SmbusOutcome::NotAcknowledged: t.device_side = DeviceSide::NotAcknowledged; break;
      case boardsim::SmbusOutcome::Abandoned: t.device_side = DeviceSide::CutShort; break;
      case boardsim::SmbusOutcome::InProgress: t.device_side = DeviceSide::Unfinished; break;
      case boardsim::SmbusOutcome::Unsupported: t.device_side = DeviceSide::NotCarriedOut; break;
    }
    t.text = Decoder::TextOf(t);
  }
  return out;
}

std::string DeviceSideText(const Transaction& t) {
  std::string bytes;
  for (uint8_t b : t.delivered) bytes += (bytes.empty() ? "" : " ") + HexText(b, 2);
  const size_t n = t.delivered.size();
  const std::string count = fmt::format("{} of {} byte{}", n, t.count, t.count == 1 ? "" : "s");
  switch (t.device_side) {
    case DeviceSide::Unknown: return {};
    case DeviceSide::Acknowledged:
      return n == t.count ? fmt::format("acknowledged, all {} byte{} reached the device", n, n == 1 ? "" : "s")
                          : fmt::format("acknowledged, {} reached the device ({})", count, bytes);
    case DeviceSide::NotAcknowledged: return "address not acknowledged, nothing reached the device";
    case DeviceSide::CutShort:
      return fmt::format("cut short, {} reached the device{}", count, n ? " (" + bytes + ")" : "");
    case DeviceSide::Unfinished:
      return fmt::format("left unfinished, {} reached the device{}", count, n ? " (" + bytes + ")" : "");
    case DeviceSide::NotCarriedOut: return "not carried out by the host model";
  }
  return {};
}

std::string DeviceSideShort(DeviceSide side) {
  switch (side) {
    case DeviceSide::Unknown: return "-";
    case DeviceSide::Acknowledged: return "ack";
    case DeviceSide::NotAcknowledged: return "nak";
    case DeviceSide::CutShort: return "cut short";
    case DeviceSide::Unfinished: return "unfinished";
    case DeviceSide::NotCarriedOut: return "not run";
  }
  return "-";
}

std::vector<std::string> AnnotateWithDevices(const boardtrace::Trace& trace,
                                             const std::vector<Transaction>& transactions) {
  std::vector<std::string> out = boardmap::Annotate(trace);
  for (const auto& t : transactions) {
    if (t.kind != TxKind::SmbusBlockWrite || t.device_side == DeviceSide::Unknown || t.start_line >= out.size())
      continue;
    out[t.start_line] += fmt::format("; device {}: {}", HexText(t.wire_address >> 1, 2), DeviceSideText(t));
  }
  return out;
}

std::string TransactionsText(const std::vector<Transaction>& transactions) {
  std::string out;
  for (const auto& t : transactions) {
    out += fmt::format("{:>14.3f} us  {}\n", static_cast<double>(t.start_ns) / 1e3, t.text);
  }
  return out;
}

}  // namespace boardsim_tools
