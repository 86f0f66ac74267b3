// Hex text as the trace, the state JSON, the summaries and the annotations
// print it: "0x" and upper-case digits, at least `digits` of them, more when
// the value needs them ("0x0", "0x0F", "0x1234" for 0x1234 at two digits).
//
// Header-only, so that the simulator, the location table (boardmap) and the
// tools share one formatter without linking each other. AppendHex is on the
// trace-formatting fast path: it writes straight into the caller's string,
// without a format string or a temporary.
#pragma once

#include <cstdint>
#include <string>

namespace hostlib {

inline void AppendHex(std::string& out, uint64_t value, unsigned digits) {
  // "0x" and at most 16 digits (all a 64-bit value has), built back to front
  // and appended in one go: appending character by character took about
  // twice as long.
  char buf[2 + 16];
  char* const end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = "0123456789ABCDEF"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  const char* padded = end - (digits < 16 ? digits : 16);
  while (p > padded) *--p = '0';
  *--p = 'x';
  *--p = '0';
  if (digits <= 16) {
    out.append(p, static_cast<size_t>(end - p));
    return;
  }
  out += "0x";
  out.append(digits - 16, '0');
  out.append(end - 16, 16);
}

// The digits alone, without "0x": "0F" for 0x0F at two digits.
inline void AppendHexDigits(std::string& out, uint64_t value, unsigned digits) {
  const size_t at = out.size();
  AppendHex(out, value, digits);
  out.erase(at, 2);
}

inline std::string HexText(uint64_t value, unsigned digits = 1) {
  std::string text;
  text.reserve(2 + (digits > 16 ? digits : 16));
  AppendHex(text, value, digits);
  return text;
}

}  // namespace hostlib
