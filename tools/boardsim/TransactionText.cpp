// One line for people per transaction, and the words the views share for
// what an SMBus device did and for a reset.
#include "boardmap/Sequences.h"
#include "hostlib/HexText.h"
#include "tools/boardsim/Decode.h"

#include <fmt/format.h>

namespace boardsim_tools {

using hostlib::HexText;

// The thresholds are tested from the largest down, and the decimals shrink as the number grows:
// 1002000 ns gives "1.002 ms", 12340000 gives "12.34 ms" and 100000000 gives "100.0 ms". Below 1
// ms the result ends in " us", which HumanDuration looks for, so the two must change together.
std::string Duration(uint64_t ns) {
  const double ms = static_cast<double>(ns) / 1e6;
  if (ns >= 100000000) return fmt::format("{:.1f} ms", ms);
  if (ns >= 10000000) return fmt::format("{:.2f} ms", ms);
  if (ns >= 1000000) return fmt::format("{:.3f} ms", ms);
  return fmt::format("{:.1f} us", static_cast<double>(ns) / 1e3);
}

namespace {

// The quote and the backslash are escaped as well as the unprintable bytes, because CopyMem's line
// puts this text between quotes. A byte 0x0A becomes the four characters \x0A.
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

// An absent value prints as zero, so the line alone does not tell it from a zero that was read.
std::string Hex(const std::optional<uint64_t>& value, unsigned digits) { return HexText(value.value_or(0), digits); }

// One line for people per kind of transaction.
std::string Text(const Transaction&, const tx::Marker&, const std::string& what) { return "# " + what; }
std::string Text(const Transaction&, const tx::Smbus& s, const std::string&) {
  // The bytes the driver supplied depend on the protocol: a block takes the bytes written for it,
  // byte data takes data0, word data takes data0 and then data1, and the other protocols carry
  // none. The list is built for reads too, but `with_data` keeps it out of their lines.
  std::string data;
  const std::vector<uint8_t> sent = s.Block()                                           ? s.written
                                    : s.Protocol() == boardmap::SmbusProtocol::ByteData ? std::vector<uint8_t>{s.data0}
                                    : s.Protocol() == boardmap::SmbusProtocol::WordData
                                        ? std::vector<uint8_t>{s.data0, s.data1}
                                        : std::vector<uint8_t>{};
  for (uint8_t b : sent) data += " " + HexText(b, 2);
  const std::string device = DeviceSideText(s);
  // For a block, data0 holds the byte count and not data, so it is shown under that name for reads
  // and writes alike.
  const std::string count = s.Block() ? fmt::format(", count {}", s.data0) : "";
  // What the driver gave the host to send: a write's block bytes or data registers.
  const bool with_data = !s.Read() && (s.Block() || s.Protocol() == boardmap::SmbusProtocol::ByteData ||
                                       s.Protocol() == boardmap::SmbusProtocol::WordData);
  return fmt::format(
      "SMBus {} {} {} ({} on the wire), command {}{}{}{}", boardmap::SmbusProtocolName(s.Protocol(), s.Read()),
      s.Read() ? "from" : "to", HexText(s.Address(), 2), HexText(s.wire_address, 2), HexText(s.command, 2), count,
      with_data ? ", data" + (data.empty() ? std::string(" none") : data) : "", device.empty() ? "" : ": " + device);
}
std::string Text(const Transaction&, const tx::SmbusHostWrites& w, const std::string&) {
  // Lists the cleared values in the order they were recorded, separated by commas, or "-" when
  // there were none.
  std::string flags;
  for (uint8_t b : w.status_cleared) flags += (flags.empty() ? "" : ", ") + HexText(b, 2);
  return "SMBus host status cleared: " + (flags.empty() ? std::string("-") : flags);
}
std::string Text(const Transaction&, const tx::BoardCtrlRegister& r, const std::string& what) {
  // Both values present means the register was read and then written back as one transaction. With
  // only one of them, the line below reports a plain read or write.
  if (r.read && r.written)
    return fmt::format("board controller read-modify-write {}: {} -> {}{}", what, HexText(*r.read, 2),
                       HexText(*r.written, 2), *r.read != *r.written ? "" : " (unchanged)");
  return fmt::format("board controller {} {} = {}", r.written ? "write" : "read", what,
                     HexText(r.written ? *r.written : r.read.value_or(0), 2));
}
std::string Text(const Transaction&, const tx::MailboxWait& w, const std::string&) {
  // `polls` counts the reads, so a mailbox that was idle at once says "after 1 read". A wait that
  // gave up also shows the last value read, and names the command only when `dropped` is nonzero.
  if (w.idle) return fmt::format("board controller mailbox idle after {} read{}", w.polls, w.polls == 1 ? "" : "s");
  return fmt::format("board controller mailbox busy ({}) for {} reads: gave up{}", HexText(w.last, 2), w.polls,
                     w.dropped ? ", command " + HexText(w.dropped, 2) + " dropped" : "");
}
std::string Text(const Transaction&, const tx::BoardCtrlCommand& c, const std::string&) {
  return fmt::format("board controller command {}, parameter {} ({})", HexText(c.code, 2), HexText(c.parameter, 2),
                     BcCommandText(c.code));
}
std::string Text(const Transaction&, const tx::ConfigAccess& c, const std::string& what) {
  // The width is in bits and a hex digit covers four of them, so a 16-bit access prints four
  // digits.
  const unsigned digits = c.width / 4;
  if (c.read && c.written) {
    // The meanings before and after are shown only where LinkControlText has words for this role;
    // an empty `before` leaves out the whole bracket.
    std::string before = boardmap::LinkControlText(c.role, *c.read);
    std::string after = boardmap::LinkControlText(c.role, *c.written);
    return fmt::format("config read-modify-write {}: {} -> {}{}", what, HexText(*c.read, digits),
                       HexText(*c.written, digits), before.empty() ? "" : " (" + before + " -> " + after + ")");
  }
  if (!c.written) return fmt::format("config read {} = {}", what, Hex(c.read, digits));
  // The table's description may carry the meaning of the value ("...: writes reach RAM").
  std::string name = what, meaning = boardmap::LinkControlText(c.role, *c.written);
  size_t colon = name.find(": ");
  // A meaning found in the description replaces the one from LinkControlText. It must be taken
  // before `name` is shortened, since the shortening cuts it off: "X: writes reach RAM" splits
  // into the name "X" and the meaning "writes reach RAM".
  if (colon != std::string::npos) meaning = name.substr(colon + 2), name = name.substr(0, colon);
  return fmt::format("config write {} = {}{}", name, HexText(*c.written, digits),
                     meaning.empty() ? "" : " (" + meaning + ")");
}
std::string Text(const Transaction&, const tx::PhyWrite& p, const std::string&) {
  // The register and data are shown first as decoded from the access, then the raw 32-bit value
  // and its address, so the decoding can be checked against the trace.
  return fmt::format("LAN PHY write register {} data {} ({} at {})", HexText(p.Register(), 2), HexText(p.Data(), 4),
                     HexText(p.value, 8), HexText(p.address, 8));
}
std::string Text(const Transaction&, const tx::PortStatus& p, const std::string& what) {
  return fmt::format("{} read {} = {} ({})", p.cpu_io ? "CPU I/O" : "memory", what, HexText(p.value, p.width / 4),
                     p.Connected() ? "device connected" : "nothing connected");
}
std::string Text(const Transaction&, const tx::Cmos& c, const std::string&) {
  const char* bank = c.bank ? "upper" : "lower";
  if (c.written) return fmt::format("CMOS write {} {} = {}", bank, HexText(c.index, 2), HexText(*c.written, 2));
  const uint8_t value = c.read.value_or(0);
  // The remark depends on the bank as well as the index, because the same index in the upper bank
  // is a different byte. Any value other than kResetRequested counts as no request.
  return fmt::format("CMOS read {} {} = {}{}", bank, HexText(c.index, 2), HexText(value, 2),
                     c.bank == 0 && c.index == boardmap::kResetRequestIndex
                         ? (value == boardmap::kResetRequested ? " (reset requested)" : " (no reset request)")
                         : "");
}
std::string Text(const Transaction&, const tx::Reset& r, const std::string&) { return ResetText(r); }
std::string Text(const Transaction& t, const tx::TimerWait& w, const std::string&) {
  // The length comes from the transaction's simulated times and not from the difference of the two
  // timer values, so a counter that wraps during the wait does not distort it.
  return fmt::format("ACPI timer wait: {} reads, {} to {}, {}", w.polls, HexText(w.first, 6), HexText(w.last, 6),
                     Duration(t.end_ns - t.start_ns));
}
std::string Text(const Transaction&, const tx::FlashRead& f, const std::string& what) {
  return fmt::format("flash read {} = {} ({}-bit)", what, HexText(f.value, f.width / 4), f.width);
}
std::string Text(const Transaction&, const tx::CopyMem& c, const std::string& what) {
  // A zero address stands for a buffer of the driver's own. With a destination, `what` describes
  // it; with only a source, the copy goes into the driver's buffer; with neither, it runs between
  // two of its buffers.
  std::string to = c.destination ? HexText(c.destination, 8) + " (" + what + ")"
                   : c.source    ? std::string("the driver's buffer")
                                 : std::string("the driver's buffer, from another of its own");
  std::string from = c.source ? " from " + HexText(c.source, 8) : "";
  // The text is left out when bytes were copied but their content was not recorded. A copy of
  // length zero still shows an empty pair of quotes.
  std::string text = c.copied.empty() && c.length > 0 ? "" : ": \"" + Printable(c.copied) + "\"";
  return fmt::format("CopyMem {} bytes{} to {}{}", c.length, from, to, text);
}
std::string Text(const Transaction&, const tx::SetMem& m, const std::string& what) {
  return fmt::format("SetMem {} bytes to {} ({})", m.size, HexText(m.value, 2), what);
}
std::string Text(const Transaction&, const tx::Firmware&, const std::string& what) { return what; }
std::string Text(const Transaction&, const tx::Unlisted& u, const std::string& what) {
  return "unlisted: " + what + ": " + u.problem;
}

}  // namespace

std::string TransactionText(const Transaction& t) {
  // The record's type selects the Text overload at compile time, so a new kind of transaction
  // needs an overload above before this builds. Each overload gets t.what, though many ignore it.
  return std::visit([&t](const auto& record) { return Text(t, record, t.what); }, t.record);
}

std::string DeviceSideText(const boardsim::SmbusTransaction& host) {
  std::string bytes;
  for (uint8_t b : host.data) bytes += (bytes.empty() ? "" : " ") + HexText(b, 2);
  const size_t n = host.data.size();
  const bool block = host.protocol == boardmap::SmbusProtocol::Block;
  // The plural follows the number it stands beside: `count` goes by the bytes expected, as in "1
  // of 4 bytes", and `some` by the bytes that arrived, as in "1 byte".
  const std::string count = fmt::format("{} of {} byte{}", n, host.count, host.count == 1 ? "" : "s");
  const std::string some = fmt::format("{} byte{}", n, n == 1 ? "" : "s");
  switch (host.outcome) {
    case boardsim::SmbusOutcome::Complete:
      if (!block) return fmt::format("acknowledged, {} reached the device{}", some, n ? " (" + bytes + ")" : "");
      // The bytes are listed only when fewer or more arrived than the count says. When all
      // arrived, the transaction's own line already shows the data of a write.
      return n == host.count ? fmt::format("acknowledged, all {} reached the device", some)
                             : fmt::format("acknowledged, {} reached the device ({})", count, bytes);
    // ClassifyTrace cuts this text at its first comma to make a marker's label, so the outcome has
    // to come first and contain no comma. The same holds for the cases below.
    case boardsim::SmbusOutcome::NotAcknowledged: return "address not acknowledged, nothing reached the device";
    case boardsim::SmbusOutcome::Abandoned:
      return fmt::format("cut short, {} reached the device{}", count, n ? " (" + bytes + ")" : "");
    case boardsim::SmbusOutcome::InProgress:
      return fmt::format("left unfinished, {} reached the device{}", count, n ? " (" + bytes + ")" : "");
    case boardsim::SmbusOutcome::Unsupported: return "not carried out by the host model";
  }
  // The switch has no default; an outcome outside the cases above ends up here and gives an empty
  // text.
  return {};
}

// With no host record the text is empty, and the SMBus line then leaves out its ": " part.
std::string DeviceSideText(const tx::Smbus& smbus) { return smbus.host ? DeviceSideText(*smbus.host) : std::string(); }

std::string DeviceSideShort(const std::optional<boardsim::SmbusTransaction>& host) {
  // "-" marks a transaction for which there is no record of the device's side, as distinct from
  // "nak", where the host ran it and the address went unanswered.
  if (!host) return "-";
  switch (host->outcome) {
    case boardsim::SmbusOutcome::Complete: return "ack";
    case boardsim::SmbusOutcome::NotAcknowledged: return "nak";
    case boardsim::SmbusOutcome::Abandoned: return "cut short";
    case boardsim::SmbusOutcome::InProgress: return "unfinished";
    case boardsim::SmbusOutcome::Unsupported: return "not run";
  }
  return "-";
}

std::string ResetText(const tx::Reset& reset) {
  // The value gets as many digits as its width needs, two for an 8-bit write, while the port
  // always gets four. ClassifyTrace uses the same words to label the reset marker.
  return fmt::format("reset: {}-bit write {} to port {}", reset.width, HexText(reset.value, reset.width / 4),
                     HexText(reset.port, 4));
}

std::string TransactionsText(const std::vector<Transaction>& transactions) {
  std::string out;
  for (const auto& t : transactions) {
    // Prints the text stored in the transaction and does not build it again through
    // TransactionText. Three decimals of a microsecond keep the full nanosecond: 1234567 ns shows
    // as 1234.567 us, right-aligned in 14 columns so that the lines match up.
    out += fmt::format("{:>14.3f} us  {}\n", static_cast<double>(t.start_ns) / 1e3, t.text);
  }
  return out;
}

}  // namespace boardsim_tools
