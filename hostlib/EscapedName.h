// A file name as a message or a table prints it: a name is outside input,
// and a newline, a tab or an escape sequence in it must not reach the
// terminal as such (it could break a one-line message in two, misalign a
// table or move the cursor). Control bytes (0x00-0x1F, 0x7F), the C1
// controls in UTF-8 (U+0080-U+009F) and bytes that are not UTF-8 (a lone
// 0x9B is a control sequence to some terminals) are written as \xNN; the
// rest, UTF-8 names included, stays as it is.
#pragma once

#include <cstddef>
#include <string>

namespace hostlib {

inline std::string EscapedName(const std::string& name) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  auto escape = [&](unsigned char b) {
    out += "\\x";
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  };
  for (size_t i = 0; i < name.size();) {
    const auto b = static_cast<unsigned char>(name[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7F)
        escape(b);
      else
        out += static_cast<char>(b);
      ++i;
      continue;
    }
    // The length of a well-formed UTF-8 sequence starting here, or 0.
    const size_t length = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    bool whole = length != 0 && i + length <= name.size();
    for (size_t k = 1; whole && k < length; ++k) whole = (static_cast<unsigned char>(name[i + k]) & 0xC0) == 0x80;
    const bool c1 = whole && b == 0xC2 && static_cast<unsigned char>(name[i + 1]) < 0xA0;
    if (!whole || c1) {
      escape(b);
      ++i;
      continue;
    }
    out.append(name, i, length);
    i += length;
  }
  return out;
}

}  // namespace hostlib
