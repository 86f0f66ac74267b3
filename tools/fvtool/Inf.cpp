/*
 * Reads the text of an INF module description into a ModuleInf, then builds a firmware driver file
 * from that and two binaries already in memory. ParseInf walks the text once, with the latest
 * section header deciding how a line is read: definitions are collected in a map with their line
 * numbers, binary paths go straight into the result. Required definitions are checked only after
 * the walk, so their order in the text does not matter. BuildModuleFile opens no paths; its caller
 * supplies the bytes. Problems found here are thrown as FvError, with the line where there is one.
 */
#include "tools/fvtool/Inf.h"

#include "tools/fvtool/FfsBuild.h"

#include <fmt/format.h>

#include <map>
#include <vector>

namespace fv {

namespace {

// Strips '\r' as well, so CRLF text parses like LF text. A blank string must return early, since
// substr with begin at npos would throw. For " a b ", begin is 1 and the last kept index 3, giving
// three characters, "a b".
std::string Trim(const std::string& s) {
  const size_t begin = s.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return {};
  return s.substr(begin, s.find_last_not_of(" \t\r") - begin + 1);
}

// Changes ASCII letters only, whatever the locale. Section names and binary types pass through
// here and so match in any case; definition keys and values do not, so they must be spelled
// exactly.
std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Digits and the characters in extra are accepted only after the first position: with extra "-",
// "My-Drv2" passes and "-Drv" or "2Drv" does not. An empty string is refused.
bool IsIdentifier(const std::string& s, const char* extra = "") {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    const bool more = c != 0 && std::string(extra).find(c) != std::string::npos;
    if (!(letter || (i > 0 && (digit || more)))) return false;
  }
  return true;
}

// Spaces pass, tabs and bytes from 0x7F up do not. An empty string counts as printable, so callers
// must refuse emptiness themselves.
bool IsPrintable(const std::string& s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
  }
  return true;
}

// 0x00010005 (major in the high word, minor in the low) or 1.27.
bool IsInfVersion(const std::string& s) {
  // The hexadecimal form is exactly ten characters, "0x" and eight digits, so 0x10005 is refused.
  if (s.size() == 10 && (s.rfind("0x", 0) == 0 || s.rfind("0X", 0) == 0)) {
    return s.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos;
  }
  const size_t dot = s.find('.');
  // Needs digits on both sides of a single dot. In "1.27" the first non-digit is the dot at 1 and
  // none follows it; "1.2.3" fails at its second dot.
  return dot != std::string::npos && dot > 0 && dot + 1 < s.size() && s.find_first_not_of("0123456789") == dot &&
         s.find_first_not_of("0123456789", dot + 1) == std::string::npos;
}

// None holds only until the first header, as SectionPart never returns it. Lines under Other are
// passed over without being split into fields.
enum class Part { None, Defines, Binaries, Other };

// Which part a section header opens: [Defines], [Binaries] / [Binaries.X64]
// / [Binaries.common] (the ones for this machine), or another section,
// which is skipped. Several names, comma-separated, must be of one kind.
Part SectionPart(const std::string& header, size_t line) {
  // The caller has checked both brackets, so header has at least two characters and size() - 2
  // cannot wrap.
  const std::string inner = Trim(header.substr(1, header.size() - 2));
  if (inner.empty()) throw FvError(fmt::format("line {}: an empty section header", line));
  Part part = Part::None;
  size_t begin = 0;
  for (;;) {
    const size_t comma = inner.find(',', begin);
    const std::string name = Trim(inner.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin));
    const size_t dot = name.find('.');
    // Splits at the first dot only; without one, dot is npos and the whole name is the kind. A
    // stray comma leaves an empty name, which the identifier check below refuses.
    const std::string kind = Upper(name.substr(0, dot));
    const std::string arch = dot == std::string::npos ? "" : Upper(name.substr(dot + 1));
    // Other sections' qualifiers (UserExtensions.TianoCore."ExtraFiles") are not read.
    const bool read = kind == "DEFINES" || kind == "BINARIES";
    if (!IsIdentifier(kind) || (read && dot != std::string::npos && !IsIdentifier(arch, "."))) {
      throw FvError(fmt::format("line {}: section name \"{}\" is not NAME or NAME.ARCH", line, name));
    }
    Part p = Part::Other;
    if (kind == "DEFINES") {
      if (!arch.empty()) throw FvError(fmt::format("line {}: [Defines] takes no architecture", line));
      p = Part::Defines;
    } else if (kind == "BINARIES" && (arch.empty() || arch == "X64" || arch == "COMMON")) {
      p = Part::Binaries;
    }
    // Binaries for another architecture count as Other, so [Binaries.X64, Binaries.IA32] is
    // refused, while [Binaries.X64, Binaries.common] is accepted.
    if (part != Part::None && p != part) {
      throw FvError(fmt::format("line {}: [{}] mixes sections of different kinds", line, inner));
    }
    part = p;
    if (comma == std::string::npos) break;
    begin = comma + 1;
  }
  return part;
}

// Expects backslashes already turned into '/', so a leading backslash is caught as absolute too. A
// colon in second place catches drive letters, as in C:/x.efi.
void CheckPath(const std::string& path, size_t line) {
  if (path.empty()) throw FvError(fmt::format("line {}: a binary with no path", line));
  if (path[0] == '/' || (path.size() > 1 && path[1] == ':')) {
    throw FvError(fmt::format("line {}: path {} is absolute; paths are relative to the INF's folder", line, path));
  }
  if (!IsPrintable(path)) throw FvError(fmt::format("line {}: the path is not printable ASCII", line));
}

}  // namespace

ModuleInf ParseInf(const std::string& text) {
  std::map<std::string, std::pair<std::string, size_t>> defines;  // key: value, line
  ModuleInf inf;
  // Zero means not seen yet; real line numbers start at 1, so these serve both as flags and for
  // the duplicate message.
  size_t pe32_line = 0, depex_line = 0;
  bool saw_defines = false;
  Part part = Part::None;
  size_t line = 0;
  // The last line needs no newline: end becomes text.size() and begin passes it, ending the loop.
  for (size_t begin = 0; begin < text.size();) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string raw = text.substr(begin, end - begin);
    begin = end + 1;
    ++line;
    if (raw.find('\0') != std::string::npos) throw FvError(fmt::format("line {}: a NUL byte; not a text file", line));
    // A '#' starts a comment anywhere in a line, even inside a value.
    const std::string content = Trim(raw.substr(0, raw.find('#')));
    if (content.empty()) continue;
    // Tested before the section is considered, so a macro in a skipped section is an error too,
    // though one in a comment is not.
    if (content.find("$(") != std::string::npos) {
      throw FvError(fmt::format("line {}: macros ($(...)) are not expanded here", line));
    }
    if (content[0] == '[') {
      if (content.back() != ']') throw FvError(fmt::format("line {}: section header without its ']'", line));
      part = SectionPart(content, line);
      if (part == Part::Defines) {
        if (saw_defines) throw FvError(fmt::format("line {}: a second [Defines] section", line));
        saw_defines = true;
      }
      continue;
    }
    switch (part) {
      case Part::None: throw FvError(fmt::format("line {}: \"{}\" is outside any section", line, content));
      case Part::Other: break;
      case Part::Defines: {
        // Splits at the first '=', so a value may contain more of them. Without any, key stays
        // empty and fails the identifier check.
        const size_t eq = content.find('=');
        const std::string key = eq == std::string::npos ? "" : Trim(content.substr(0, eq));
        const std::string value = eq == std::string::npos ? "" : Trim(content.substr(eq + 1));
        if (!IsIdentifier(key)) throw FvError(fmt::format("line {}: \"{}\" is not KEY = VALUE", line, content));
        if (value.empty()) throw FvError(fmt::format("line {}: {} has no value", line, key));
        // emplace leaves an existing entry alone and returns it, which supplies the first line
        // number for the message. Unknown keys are accepted and never looked at again.
        const auto [at, added] = defines.emplace(key, std::make_pair(value, line));
        if (!added)
          throw FvError(fmt::format("line {}: {} given again (first on line {})", line, key, at->second.second));
        break;
      }
      case Part::Binaries: {
        std::vector<std::string> fields;
        for (size_t from = 0;;) {
          const size_t bar = content.find('|', from);
          fields.push_back(Trim(content.substr(from, bar == std::string::npos ? std::string::npos : bar - from)));
          if (bar == std::string::npos) break;
          from = bar + 1;
        }
        // Fields after the path are allowed and ignored: "PE32|a.efi|*" gives the path a.efi.
        if (fields.size() < 2) throw FvError(fmt::format("line {}: \"{}\" is not TYPE|PATH", line, content));
        const std::string type = Upper(fields[0]);
        std::string path = fields[1];
        for (char& c : path) {
          if (c == '\\') c = '/';
        }
        CheckPath(path, line);
        std::string* slot = nullptr;
        size_t* slot_line = nullptr;
        if (type == "PE32") {
          slot = &inf.pe32;
          slot_line = &pe32_line;
        } else if (type == "DXE_DEPEX") {
          slot = &inf.dxe_depex;
          slot_line = &depex_line;
        } else {
          throw FvError(
              fmt::format("line {}: binary type {} is not one fvtool places (PE32, DXE_DEPEX)", line, fields[0]));
        }
        if (*slot_line != 0) {
          throw FvError(fmt::format("line {}: a second {} binary (first on line {})", line, type, *slot_line));
        }
        *slot = path;
        *slot_line = line;
        break;
      }
    }
  }

  if (!saw_defines) throw FvError("no [Defines] section");
  // Throws on the first missing key, so the order of the calls below decides which one is
  // reported.
  auto take = [&](const char* key) -> std::pair<std::string, size_t> {
    const auto it = defines.find(key);
    if (it == defines.end()) throw FvError(fmt::format("[Defines] has no {}", key));
    return it->second;
  };
  const auto [version, version_line] = take("INF_VERSION");
  if (!IsInfVersion(version)) {
    throw FvError(fmt::format("line {}: INF_VERSION {} is not 0xMMMMmmmm or MAJOR.MINOR", version_line, version));
  }
  inf.inf_version = version;
  const auto [name, name_line] = take("BASE_NAME");
  if (!IsIdentifier(name, "-")) {
    throw FvError(fmt::format("line {}: BASE_NAME {} is not a name (letters, digits, '_', '-')", name_line, name));
  }
  inf.base_name = name;
  const auto [guid, guid_line] = take("FILE_GUID");
  const std::optional<Guid> parsed = Guid::Parse(guid);
  if (!parsed) throw FvError(fmt::format("line {}: FILE_GUID {} is not a GUID (8-4-4-4-12)", guid_line, guid));
  inf.file_guid = *parsed;
  const auto [type, type_line] = take("MODULE_TYPE");
  if (type != "DXE_DRIVER" && type != "DXE_RUNTIME_DRIVER") {
    throw FvError(fmt::format("line {}: MODULE_TYPE {} is not DXE_DRIVER or DXE_RUNTIME_DRIVER", type_line, type));
  }
  inf.module_type = type;
  const auto [module_version, module_version_line] = take("VERSION_STRING");
  if (!IsPrintable(module_version)) {
    throw FvError(fmt::format("line {}: VERSION_STRING is not printable ASCII", module_version_line));
  }
  inf.version_string = module_version;
  // Binaries listed only for another architecture were skipped, so they do not satisfy these
  // checks.
  if (pe32_line == 0) throw FvError("[Binaries.X64] has no PE32 binary");
  if (depex_line == 0) throw FvError("[Binaries.X64] has no DXE_DEPEX binary");
  return inf;
}

Bytes BuildModuleFile(const ModuleInf& inf, const Bytes& pe32, const Bytes& depex) {
  // Must come first: the Le16 and Le32 reads below are unchecked and rely on its header checks.
  // Subsystem lies 0x44 into the PE optional header, which follows the 4-byte signature and
  // 20-byte COFF header; with a PE header at 0x80 that is 0x80 + 24 + 0x44 = 0xDC.
  Bytes file = BuildDriverFile(inf.file_guid, depex, pe32, inf.base_name);
  // BuildDriverFile has checked the headers up to Subsystem.
  const uint16_t subsystem = Le16(pe32.data() + Le32(pe32.data() + 0x3C) + 24 + 0x44);
  // In PE, subsystem 11 is an EFI boot service driver and 12 an EFI runtime driver. ParseInf
  // admits only the two module types, so anything but DXE_DRIVER is taken as the runtime one.
  const uint16_t expected = inf.module_type == "DXE_DRIVER" ? 11 : 12;
  if (subsystem != expected) {
    throw FvError(
        fmt::format("subsystem {} does not match MODULE_TYPE {} (subsystem {})", subsystem, inf.module_type, expected));
  }
  return file;
}

}  // namespace fv
