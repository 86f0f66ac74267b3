// Reading firmware images: volumes, files and sections, into a tree that
// keeps every offset, with GUID-defined LZMA sections and firmware-volume
// image sections opened. Every read is bounds-checked; anything that does
// not parse is one FvError whose text says where and what.
#pragma once

#include "tools/fvtool/FvFormat.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace fv {

using Bytes = std::vector<uint8_t>;

// One line: "volume at 0x0: file <GUID> at 0x48: section at 0x60: PROBLEM".
class FvError : public std::runtime_error {
 public:
  explicit FvError(const std::string& what) : std::runtime_error(what) {}
};

// What one image may make the reader do. Nesting is counted the way
// firmware engineers count it, in volumes (a volume in a file of a volume
// is the second), and, inside one volume's file, in encapsulation sections
// (GUID-defined or compression sections inside each other). Every decoded
// section is held in memory while the image is read, so the total bounds
// the memory a listing takes: about the input and the total.
struct Limits {
  unsigned max_volume_depth = 8;              // volumes inside each other, the outermost counted
  unsigned max_section_depth = 8;             // encapsulation sections inside each other, in one file
  uint64_t max_decoded = 256ull << 20;        // one decoded section
  uint64_t max_decoded_total = 512ull << 20;  // all decoded sections of one image
};

struct Volume;

struct LzmaInfo {
  uint8_t properties = 0;  // (pb * 5 + lp) * 9 + lc
  uint32_t dictionary_size = 0;
  uint64_t header_size = 0;    // the header's uncompressed size (all ones: unknown)
  size_t compressed_size = 0;  // the stream, header included
};

struct Section {
  size_t offset = 0;       // in its buffer
  size_t header_size = 0;  // the common header (4 or 8) and the type's own fields
  size_t size = 0;         // the whole section
  uint8_t type = 0;
  // GUID-defined: definition GUID, DataOffset, Attributes.
  Guid guid{};
  uint16_t data_offset = 0;
  uint16_t guided_attributes = 0;
  // Compression: UncompressedLength, CompressionType.
  uint32_t uncompressed_length = 0;
  uint8_t compression_type = 0;
  // User interface, version: the text; depex: the expression in words;
  // freeform: the subtype GUID as text.
  std::string text;
  uint16_t build_number = 0;
  // Opened encapsulations: for LZMA, the decoded bytes (children's offsets
  // are in them); otherwise children's offsets are in this section's buffer.
  bool lzma = false;
  LzmaInfo lzma_info;
  std::shared_ptr<const Bytes> decoded;
  std::vector<Section> children;
  std::vector<Volume> volumes;  // a firmware-volume image: one
  // Why an encapsulation was not opened ("standard compression"); empty if opened.
  std::string not_opened;
  // What is wrong with it that does not stop the reading (a CRC-32 that
  // does not match its data); empty if nothing.
  std::string warning;

  size_t DataBegin() const { return offset + header_size; }
  size_t End() const { return offset + size; }
};

struct File {
  size_t offset = 0;  // in its volume's buffer
  size_t header_size = 0;
  size_t size = 0;  // header included
  Guid name{};
  uint8_t type = 0;
  uint8_t attributes = 0;
  uint8_t state = 0;  // as set: the erase polarity undone
  uint8_t header_checksum = 0;
  uint8_t file_checksum = 0;
  size_t alignment = 1;  // of the data, from the attributes
  std::vector<Section> sections;
  bool deleted = false;

  size_t End() const { return offset + size; }
  size_t DataBegin() const { return offset + header_size; }
  // The user-interface name among its sections (opened ones too), or "".
  std::string UiName() const;
};

struct Volume {
  size_t offset = 0;  // in its buffer
  uint64_t length = 0;
  Guid file_system{};
  uint32_t attributes = 0;
  uint16_t header_length = 0;
  uint16_t ext_header_offset = 0;
  bool has_name = false;
  Guid name{};
  size_t used_size_entry = 0;  // offset in the buffer of the used-size ext entry's value, or 0
  uint8_t erase_byte = 0xFF;
  bool ffs = false;  // FFS2 or FFS3: files were read
  bool ffs3 = false;
  size_t files_begin = 0;  // first file's place, in the buffer
  std::vector<File> files;
  size_t free_offset = 0;  // in the buffer: where the erased space after the last file begins
  size_t free_size = 0;
  // Faults read past as the ecosystem's reader does (a block map that does
  // not cover the length), one line each.
  std::vector<std::string> warnings;

  // The alignment of the volume's base its attributes give (2^n bytes).
  size_t Alignment() const { return size_t{1} << ((attributes & kFvbAlignmentMask) >> kFvbAlignmentShift); }

  size_t End() const { return offset + static_cast<size_t>(length); }
};

struct Image {
  std::shared_ptr<const Bytes> bytes;
  std::vector<Volume> volumes;
};

// Every volume of a flash image, found on 8-byte boundaries (a "_FVH"
// signature there must begin a good volume), each read to the bottom.
// No volume at all is an error.
Image ParseImage(std::shared_ptr<const Bytes> bytes, const Limits& limits = Limits());

// Whether a "_FVH" signature sits where a volume on an 8-byte boundary has it.
bool HasVolumeSignature(const Bytes& buf);

// One volume at OFFSET of BUF that must end by END.
Volume ParseVolume(const Bytes& buf, size_t offset, size_t end, const Limits& limits);

// A standalone firmware file (a .ffs): the whole buffer is the file, with
// state bits in either polarity; sections are read.
File ParseFfsFile(const Bytes& buf, const Limits& limits = Limits());

// The file's data alignment its attributes ask (1, 16, ... 16 MiB).
size_t FileDataAlignment(uint8_t attributes);

// Byte sums the checksums are made of.
uint8_t FileHeaderChecksum(const uint8_t* header, size_t header_size);  // the value that makes it sum to zero
uint8_t Sum8(const uint8_t* p, size_t n);
uint16_t Sum16(const uint8_t* p, size_t n);  // n even

// A dependency expression in words ("TRUE", "PUSH <GUID> AND ..."); END
// ends it. FvError if it is not a well-formed expression.
std::string DepexText(const uint8_t* p, size_t n);

// Little-endian access, unchecked: callers check bounds first.
inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t Le24(const uint8_t* p) { return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16); }
inline uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t Le64(const uint8_t* p) { return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32; }
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Put24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
}
inline void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v));
  Put16(p + 2, static_cast<uint16_t>(v >> 16));
}
inline void Put64(uint8_t* p, uint64_t v) {
  Put32(p, static_cast<uint32_t>(v));
  Put32(p + 4, static_cast<uint32_t>(v >> 32));
}

std::string Hex(uint64_t value);  // "0x1A2B"

}  // namespace fv
