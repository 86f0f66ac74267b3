// The one hex formatter behind the trace, the state JSON, the summaries and
// the annotations: it must print exactly what printf's "0x%0*llX" prints,
// for every width the callers use and for values wider than the width.
#include "hostlib/HexText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

using hostlib::HexText;

namespace {

std::string Printf(uint64_t value, unsigned digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "0x%0*llX", static_cast<int>(digits), static_cast<unsigned long long>(value));
  return buf;
}

TEST(HexText, MatchesPrintfForEveryWidthAndValueSize) {
  const uint64_t values[] = {
      0, 0x1, 0xA, 0xF, 0x10, 0xFF, 0x100, 0xABCD, 0xFFF8D000, 0x800000000000000E, 0x0123456789ABCDEF, UINT64_MAX};
  for (unsigned digits : {0u, 1u, 2u, 3u, 4u, 8u, 15u, 16u, 17u, 20u}) {
    for (uint64_t v : values) {
      SCOPED_TRACE(Printf(v, digits) + " at " + std::to_string(digits) + " digits");
      EXPECT_EQ(hostlib::HexText(v, digits), Printf(v, digits));
    }
  }
  EXPECT_EQ(hostlib::HexText(0), "0x0");
  EXPECT_EQ(hostlib::HexText(0x2A), "0x2A");
}

TEST(HexText, AppendHexAddsToWhatIsThere) {
  std::string line = "io.w8";
  line += ' ';
  hostlib::AppendHex(line, 0x70, 4);
  line += ' ';
  hostlib::AppendHex(line, 0x7F, 2);
  EXPECT_EQ(line, "io.w8 0x0070 0x7F");
}

}  // namespace
