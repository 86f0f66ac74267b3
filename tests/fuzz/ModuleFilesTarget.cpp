// Two more readers of outside input, the files a firmware engineer hands
// the tools: a module description file (fvtool ffs), and a PE image with
// its certificate table and PKCS#7 signer (pe-report, boardsim --image).
// Either reader must give its result or one one-line error, and what it
// gives must lie inside its input.
#include "FuzzTargets.h"

#include "hostlib/pe/PeFile.h"
#include "hostlib/pe/PeSignature.h"
#include "tools/fvtool/Inf.h"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace boardfuzz {
namespace {

// An empty message fails too: a refusal has to give a reason.
bool OneLine(const std::string& text) { return !text.empty() && text.find('\n') == std::string::npos; }

bool Printable(const std::string& text) {
  for (char c : text) {
    // Accepts 0x20 to 0x7E. Through unsigned char a byte such as 0xC3 compares as 195 whether or
    // not char is signed. An empty string passes, so a caller that needs text tests for that
    // itself.
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
  }
  return true;
}

}  // namespace

std::string CheckModuleInf(const uint8_t* data, size_t size) {
  // Passing the length keeps NUL bytes, so the parser sees the whole input.
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const fv::ModuleInf inf = fv::ParseInf(text);
    if (inf.base_name.empty() || inf.pe32.empty() || inf.dxe_depex.empty() || inf.version_string.empty()) {
      return "an INF accepted with an empty BASE_NAME, VERSION_STRING or binary path";
    }
    if (inf.pe32[0] == '/' || inf.dxe_depex[0] == '/') return "an absolute binary path accepted";
    if (!Printable(inf.pe32) || !Printable(inf.dxe_depex) || !Printable(inf.version_string)) {
      return "a value accepted that is not printable ASCII";
    }
    if (inf.module_type != "DXE_DRIVER" && inf.module_type != "DXE_RUNTIME_DRIVER") {
      return "module type " + inf.module_type + " accepted";
    }
  } catch (const fv::FvError& e) {
    if (!OneLine(e.what())) return fmt::format("refusal is not one line: \"{}\"", e.what());
  }
  return "";
}

std::string CheckSignedImage(const uint8_t* data, size_t size) {
  std::string error;
  const std::optional<pe::Image> img = pe::ParseImage(std::vector<uint8_t>(data, data + size), &error);
  if (!img) return OneLine(error) ? "" : "PE refusal is not one line: " + error;
  const std::optional<pe::CertificateTable> table = pe::ParseCertificateTable(*img, &error);
  // Asked for before the table is judged, so that the two answers can be compared: a refused table
  // must not come with a digest, while an accepted table may still have its digest refused, with a
  // one-line reason.
  const std::optional<std::array<uint8_t, 32>> digest = pe::AuthenticodeSha256(*img, &error);
  if (!table) {
    if (digest) return "an Authenticode digest of an image whose certificate table was refused";
    return OneLine(error) ? "" : "certificate table refusal is not one line: " + error;
  }
  if (!digest && !OneLine(error)) return "digest refusal is not one line: " + error;
  uint64_t last = 0;
  for (const pe::Certificate& c : table->Entries) {
    // Entries must rise without overlap and stay inside both the table and the input. The sums are
    // made in 64 bits: 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 bits and look in range. Data
    // leaves out the 8-byte certificate header, so Length 0x208 goes with 0x200 bytes.
    if (c.Offset < table->Offset || uint64_t{c.Offset} + c.Length > uint64_t{table->Offset} + table->Size ||
        uint64_t{c.Offset} + c.Length > size || c.Offset < last || c.Data.size() + 8 != c.Length) {
      return fmt::format("certificate at {} (length {}) outside its table at {} ({} bytes)", c.Offset, c.Length,
                         table->Offset, table->Size);
    }
    last = uint64_t{c.Offset} + c.Length;
    const std::optional<std::string> subject = pe::SignerSubject(c.Data, &error);
    // Either answer passes if well formed, and a one-line refusal does not end the loop: the
    // remaining certificates are still checked.
    if (subject ? !Printable(*subject) : !OneLine(error)) {
      return "signer subject not printable, or refusal not one line: " + (subject ? *subject : error);
    }
  }
  return "";
}

}  // namespace boardfuzz
