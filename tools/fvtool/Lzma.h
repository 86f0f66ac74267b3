// The ".lzma" ("alone") format of GUID-defined LZMA sections, through
// Debian's liblzma: a 13-byte header (properties byte, dictionary size,
// uncompressed size, little-endian), then LZMA1 data.
#pragma once

#include "tools/fvtool/FvParse.h"

#include <cstddef>
#include <cstdint>

namespace fv {

constexpr size_t kLzmaHeaderSize = 13;
constexpr uint64_t kLzmaUnknownSize = ~0ull;

// Decodes a whole stream of N bytes. The header's size, when known, must be
// at most MAX and is what the data must decode to; an unknown size decodes
// up to MAX. Throws FvError ("LZMA data ...") on anything else; LIMIT says
// what MAX is in a refusal ("the 0x10000000 this tool decodes for one
// section"). Memory grows with the data decoded, not with what the header
// claims.
Bytes LzmaDecode(const uint8_t* p, size_t n, uint64_t max, LzmaInfo* info, const std::string& limit);

// How hard the encoder works: the smallest output (preset 9; it comes out
// smaller than OVMF's own), or about twice as fast for a tenth more bytes
// (preset 1), for images that are remade at every build.
enum class LzmaEffort { Smallest, Fast };

// LZMA1 with lc 3, lp 0, pb 2 and the given dictionary size, the real
// uncompressed size written in the header.
Bytes LzmaEncode(const Bytes& data, uint32_t dictionary_size, LzmaEffort effort = LzmaEffort::Smallest);

}  // namespace fv
