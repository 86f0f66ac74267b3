#include "tools/boardsim/Decode.h"

#include "boardmap/Sequences.h"
#include "boardmap/Walker.h"
#include "hostlib/HexText.h"
#include "sim/Board.h"
#include "sim/Machine.h"

#include <fmt/format.h>

#include <array>
#include <iterator>
#include <optional>
#include <type_traits>

namespace boardsim_tools {

using boardmap::Device;
using boardmap::Role;
using boardtrace::Event;
using boardtrace::EventKind;
using hostlib::HexText;

namespace {

// The same limit the cost floor uses for a mailbox wait. BoardCtrl relies on it to tell where one
// wait that gave up ends and the next begins.
constexpr unsigned kWaitLimit = boardmap::kMailboxPolls;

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
      if (const auto* m = t.As<tx::Marker>()) legacy = m->marker == EventKind::LegacyBoot, command = 0;
      auto* wait = std::get_if<tx::MailboxWait>(&t.record);
      if (!legacy || (!wait && !t.As<tx::BoardCtrlCommand>())) continue;
      if (wait && wait->idle) continue;
      if (wait && command < std::size(boardmap::kLegacyCommands)) wait->dropped = boardmap::kLegacyCommands[command];
      ++command;
    }
    for (auto& t : out_) {
      size_t next = t.last_line + 1;
      t.end_ns = next < trace_.size() ? trace_[next].time_ns : trace_.empty() ? 0 : trace_.Events().back().time_ns;
      if (t.As<tx::Marker>()) t.end_ns = t.start_ns;
      t.text = TransactionText(t);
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
  unsigned cmos_index_ = 0;
  std::optional<size_t> smbus_;                                  // the open SMBus session (index into out_)
  std::array<uint8_t, boardmap::kSmbusHostPorts> smbus_regs_{};  // the host's registers as the driver wrote them
  std::optional<size_t> timer_;                                  // the open timer wait
  std::optional<uint64_t> record_;                               // the record the walk is at

  // A transaction of record `record` over lines first..last. A timer wait
  // and an SMBus session stay open only while their own accesses follow.
  template <class R>
  R& Emit(R record, Device device, size_t first, size_t last) {
    constexpr bool timer = std::is_same_v<R, tx::TimerWait>;
    constexpr bool smbus = std::is_same_v<R, tx::Smbus> || std::is_same_v<R, tx::SmbusHostWrites>;
    if (!timer) timer_.reset();
    if (!timer && !smbus) smbus_.reset();
    Transaction t;
    t.record = std::move(record);
    t.device = device;
    t.first_line = first;
    t.last_line = last;
    t.start_ns = trace_[first].time_ns;
    out_.push_back(std::move(t));
    return std::get<R>(out_.back().record);
  }
  size_t Start(size_t i) {
    size_t first = pause_from_ ? *pause_from_ : i;
    pause_from_.reset();
    return first;
  }
  Transaction* Last() { return out_.empty() ? nullptr : &out_.back(); }
  // The last transaction when it is one of record R that ended on the line before `i`.
  template <class R>
  R* LastIf(size_t i) {
    Transaction* last = Last();
    if (!last || last->last_line + 1 != i) return nullptr;
    return std::get_if<R>(&last->record);
  }

  void Step(size_t i) {
    const Event& e = trace_[i];
    const Event* a = &e;
    boardmap::Verdict v = walker_.Step(trace_, e);
    if (v.device != Device::Timer) timer_.reset();
    if (boardtrace::IsMarker(e.kind)) {
      Emit(tx::Marker{e.kind}, Device::None, Start(i), i);
      out_.back().what = trace_.Line(e).substr(2);  // "legacy-boot": the marker as its line names it
      return;
    }
    if (e.kind == EventKind::Firmware) {
      if (const auto* copy = trace_.CallAs<boardtrace::CopyMemCall>(e)) {
        Copy(i, *copy, v);
        return;
      }
      if (const auto* set = trace_.CallAs<boardtrace::SetMemCall>(e)) {  // a buffer of the driver's own
        Emit(tx::SetMem{set->size, set->value}, Device::Firmware, Start(i), i);
        out_.back().what = v.what;
        return;
      }
      Emit(tx::Firmware{trace_.CallOf(e)}, Device::Firmware, Start(i), i);
      out_.back().what = trace_.Line(e).substr(3);  // the call as its line gives it, without "fw "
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
          auto& wait = std::get<tx::TimerWait>(t.record);
          t.last_line = i, wait.polls++, wait.last = a->value;
          return;
        }
        Emit(tx::TimerWait{1, a->value, a->value}, Device::Timer, Start(i), i);
        timer_ = out_.size() - 1;
        return;
      }
      case Device::BoardController: BoardCtrl(i, *a, write); return;
      case Device::Cmos: Cmos(i, *a, v, write); return;
      case Device::Reset: Emit(tx::Reset{a->address, a->width, a->value}, Device::Reset, Start(i), i); return;
      case Device::Smbus:
        if (a->kind == EventKind::IoWrite) {
          Smbus(i, *a, v);
          return;
        }
        break;
      case Device::Dmi:
        if (!write) {
          std::string field = DmiField(*a);
          Emit(tx::FlashRead{a->address, a->width, a->value}, Device::Dmi, Start(i), i);
          out_.back().what = std::move(field);
          return;
        }
        break;
      default: break;
    }
    if (v.role == Role::PortStatus && !write) {
      Emit(tx::PortStatus{a->address, a->width, a->kind == EventKind::CpuIoRead, a->value, v.presence}, v.device,
           Start(i), i);
      out_.back().what = v.what;
      return;
    }
    if (v.role == Role::PhyAccess) {
      Phy(i, *a, v, write);
      return;
    }
    if (boardtrace::IsMemory(a->kind)) {
      Config(i, *a, v, write);
      return;
    }
    Emit(tx::Unlisted{v.problem}, v.device, Start(i), i);
    out_.back().what = v.what.empty() ? std::string("an access") : v.what;
  }

  // The LAN PHY access register: a write after the read that fetched it is one transaction.
  void Phy(size_t i, const Event& a, const boardmap::Verdict& v, bool write) {
    auto* fetched = LastIf<tx::ConfigAccess>(i);
    if (write && fetched && fetched->address == a.address && fetched->read && !fetched->written) {
      out_.back().record = tx::PhyWrite{a.address, fetched->read, a.value};
      out_.back().last_line = i;
      return;
    }
    if (write) {
      Emit(tx::PhyWrite{a.address, std::nullopt, a.value}, v.device, Start(i), i);
    } else {
      tx::ConfigAccess fetch;
      fetch.address = a.address, fetch.width = a.width, fetch.read = a.value;
      Emit(fetch, v.device, Start(i), i);
    }
    out_.back().what = "LAN PHY access register";
  }

  // A configuration register; a write of the one just read is a read-modify-write.
  void Config(size_t i, const Event& a, const boardmap::Verdict& v, bool write) {
    auto* fetched = LastIf<tx::ConfigAccess>(i);
    if (write && fetched && fetched->address == a.address && fetched->width == a.width && fetched->read &&
        !fetched->written) {
      fetched->written = a.value;
      out_.back().last_line = i;
      return;
    }
    tx::ConfigAccess access;
    access.address = a.address, access.width = a.width, access.role = v.role, access.presence = v.presence;
    (write ? access.written : access.read) = a.value;
    Emit(access, v.device, Start(i), i);
    out_.back().what = v.what;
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

  void BoardCtrl(size_t i, const Event& a, bool write) {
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
    const auto value = static_cast<uint8_t>(a.value);
    Transaction* last = Last();
    if (!write && reg == boardmap::kBoardCtrlCommandRegister) {
      // A mailbox poll: consecutive polls are one wait, up to the driver's limit.
      auto* wait = last ? std::get_if<tx::MailboxWait>(&last->record) : nullptr;
      if (wait && !wait->idle && wait->polls < kWaitLimit) {
        wait->polls++, wait->last = value, last->last_line = i;
        if (value == 0)
          wait->idle = true;
        else
          wait->busy++;
        return;
      }
      Emit(tx::MailboxWait{1, value != 0, value == 0, value}, Device::BoardController, first, i);
      return;
    }
    auto* previous = last ? std::get_if<tx::BoardCtrlRegister>(&last->record) : nullptr;
    if (write && reg == boardmap::kBoardCtrlCommandRegister && previous && previous->written && !previous->read &&
        previous->reg == boardmap::kBoardCtrlParameterRegister) {
      last->record = tx::BoardCtrlCommand{value, *previous->written};
      last->what.clear();
      last->last_line = i;
      return;
    }
    if (write && previous && previous->read && !previous->written && previous->reg == reg) {
      previous->written = value;
      last->last_line = i;
      return;
    }
    tx::BoardCtrlRegister access;
    access.reg = reg;
    (write ? access.written : access.read) = value;
    Emit(access, Device::BoardController, first, i);
    out_.back().what = boardmap::BoardCtrlRegisterName(reg);
  }

  void Cmos(size_t i, const Event& a, const boardmap::Verdict& v, bool write) {
    if (a.address == boardmap::kCmosIndexPort || a.address == boardmap::kCmosUpperIndexPort) {
      cmos_select_ = Start(i);
      cmos_index_ = static_cast<unsigned>(a.value & 0x7F);
      return;
    }
    size_t first = cmos_select_ ? *cmos_select_ : Start(i);
    cmos_select_.reset();
    tx::Cmos access;
    access.bank = a.address == boardmap::kCmosUpperDataPort;
    access.index = v.reg >= 0 ? static_cast<unsigned>(v.reg) : cmos_index_;
    (write ? access.written : access.read) = static_cast<uint8_t>(a.value);
    Emit(access, Device::Cmos, first, i);
    out_.back().what = v.what;
  }

  // The host's registers are kept as the driver wrote them, so a start
  // carries what the host held then, whichever session wrote it.
  void Smbus(size_t i, const Event& a, const boardmap::Verdict& v) {
    const auto value = static_cast<uint8_t>(a.value);
    const auto reg = static_cast<unsigned>(v.reg);
    if (reg < smbus_regs_.size() && reg != boardmap::kSmbusHostStatus && reg != boardmap::kSmbusBlockData)
      smbus_regs_[reg] = value;
    const bool start = reg == boardmap::kSmbusHostControl && (value & boardmap::kSmbusControlStart) != 0 &&
                       (value & boardmap::kSmbusControlKill) == 0;
    // A second start in one session is a transaction of its own for the
    // host: one decoded transaction per start, so each pairs with the
    // host's record of it.
    if (smbus_ && start && out_[*smbus_].As<tx::Smbus>()) smbus_.reset();
    if (!smbus_) {
      Emit(tx::SmbusHostWrites{}, Device::Smbus, Start(i), i);
      smbus_ = out_.size() - 1;
      block_before_start_.clear();
    }
    Transaction& t = out_[*smbus_];
    t.last_line = i;
    if (start) {
      t.record = tx::Smbus{value,
                           smbus_regs_[boardmap::kSmbusTransmitAddress],
                           smbus_regs_[boardmap::kSmbusHostCommand],
                           smbus_regs_[boardmap::kSmbusHostData0],
                           smbus_regs_[boardmap::kSmbusHostData1],
                           std::move(block_before_start_),
                           i,
                           std::nullopt};
      block_before_start_.clear();
      return;
    }
    if (auto* transfer = std::get_if<tx::Smbus>(&t.record)) {
      if (reg == boardmap::kSmbusBlockData) transfer->written.push_back(value);
      return;
    }
    if (reg == boardmap::kSmbusBlockData) block_before_start_.push_back(value);
    if (reg == boardmap::kSmbusHostStatus) std::get<tx::SmbusHostWrites>(t.record).status_cleared.push_back(value);
  }
  std::vector<uint8_t> block_before_start_;  // block data the open session wrote before its start

  void Copy(size_t i, const boardtrace::CopyMemCall& c, const boardmap::Verdict& v) {
    tx::CopyMem copy;
    copy.destination = c.destination.local ? 0 : c.destination.address;
    copy.source = c.source.local ? 0 : c.source.address;
    copy.length = c.length;
    uint64_t from = !c.destination.local ? c.destination.address : !c.source.local ? c.source.address : 0;
    if (peek_ && from != 0 && c.length <= 256)
      for (uint64_t k = 0; k < c.length; ++k) copy.copied.push_back(peek_(from + k));
    Emit(std::move(copy), v.device, Start(i), i);
    out_.back().what = v.what;
  }
};

}  // namespace

std::vector<Transaction> DecodeTrace(const boardtrace::Trace& trace, const std::function<uint8_t(uint64_t)>& peek) {
  return Decoder(trace, peek).Run();
}

Decoded DecodeMachine(boardsim::Machine& machine) {
  Decoded out;
  out.transactions = DecodeTrace(machine.board().bus.Recorder(),
                                 [&machine](uint64_t address) { return machine.board().bus.PeekByte(address); });
  // Each start the driver wrote is one transaction of the host model, in
  // the same order: the model says what the device made of it.
  const auto& smbus = machine.board().smbus.Transactions();
  size_t next = 0;
  for (auto& t : out.transactions) {
    auto* start = std::get_if<tx::Smbus>(&t.record);
    if (!start || next >= smbus.size()) continue;
    start->host = smbus[next++];
    t.text = TransactionText(t);
  }
  out.smbus_unseen.assign(smbus.begin() + static_cast<std::ptrdiff_t>(next), smbus.end());
  return out;
}

std::vector<std::string> AnnotateWithDevices(const boardtrace::Trace& trace,
                                             const std::vector<Transaction>& transactions) {
  std::vector<std::string> out = boardmap::Annotate(trace);
  for (const auto& t : transactions) {
    const auto* start = t.As<tx::Smbus>();
    if (!start || !start->host || start->start_line >= out.size()) continue;
    out[start->start_line] += fmt::format("; device {}: {}", HexText(start->Address(), 2), DeviceSideText(*start));
  }
  return out;
}

}  // namespace boardsim_tools
