#include "tools/fvtool/FvParse.h"

#include "tools/fvtool/Lzma.h"

#include <fmt/format.h>
#include <lzma.h>

#include <cstdio>
#include <utility>

namespace fv {

// ---- Names and small helpers ---------------------------------------------

std::string Guid::ToString() const {
  // The first three fields are stored little-endian, so bytes 78 E5 8C 8C print as 8C8CE578; the
  // last eight print in stored order.
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", Le32(bytes.data()),
                     Le16(bytes.data() + 4), Le16(bytes.data() + 6), bytes[8], bytes[9], bytes[10], bytes[11],
                     bytes[12], bytes[13], bytes[14], bytes[15]);
}

std::optional<Guid> Guid::Parse(const std::string& text) {
  // 8-4-4-4-12 hex digits.
  static constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
  // 32 digits and 4 hyphens make 36 characters. With the length fixed here, no index below can
  // leave the text.
  if (text.size() != 36) return std::nullopt;
  std::array<uint8_t, 16> raw{};
  size_t pos = 0, nibble = 0;
  for (size_t g = 0; g < 5; ++g) {
    if (g > 0) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    for (size_t i = 0; i < kGroups[g]; ++i, ++pos, ++nibble) {
      const char c = text[pos];
      unsigned v;
      if (c >= '0' && c <= '9')
        v = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v = static_cast<unsigned>(c - 'A' + 10);
      else
        return std::nullopt;
      // Two digits make a byte, the first moving up when the second arrives: '8' gives 0x08, then
      // 'C' gives 0x8C.
      raw[nibble / 2] = static_cast<uint8_t>(static_cast<unsigned>(raw[nibble / 2]) << 4 | v);
    }
  }
  // raw holds the digits in text order; the first three fields are stored
  // little-endian.
  Guid g;
  // Text 8C8CE578 is in raw as 8C 8C E5 78 and is stored as 78 E5 8C 8C.
  g.bytes = {raw[3], raw[2], raw[1],  raw[0],  raw[5],  raw[4],  raw[7],  raw[6],
             raw[8], raw[9], raw[10], raw[11], raw[12], raw[13], raw[14], raw[15]};
  return g;
}

// Reads 16 bytes without a length to check, so the caller must have made sure they are there.
Guid Guid::FromBytes(const uint8_t* p) {
  Guid g;
  for (size_t i = 0; i < 16; ++i) g.bytes[i] = p[i];
  return g;
}

std::string Hex(uint64_t value) { return fmt::format("0x{:X}", value); }

std::string FileTypeName(uint8_t type) {
  switch (type) {
    case kFileRaw: return "RAW";
    case kFileFreeform: return "FREEFORM";
    case kFileSecurityCore: return "SECURITY_CORE";
    case kFilePeiCore: return "PEI_CORE";
    case kFileDxeCore: return "DXE_CORE";
    case kFilePeim: return "PEIM";
    case kFileDriver: return "DRIVER";
    case kFileCombinedPeimDriver: return "COMBINED_PEIM_DRIVER";
    case kFileApplication: return "APPLICATION";
    case kFileMm: return "MM";
    case kFileFirmwareVolumeImage: return "FV_IMAGE";
    case kFileCombinedMmDxe: return "COMBINED_MM_DXE";
    case kFileMmCore: return "MM_CORE";
    case kFileMmStandalone: return "MM_STANDALONE";
    case kFileMmCoreStandalone: return "MM_CORE_STANDALONE";
    case kFilePad: return "PAD";
    default: return fmt::format("TYPE_{:02X}", type);
  }
}

std::string SectionTypeName(uint8_t type) {
  switch (type) {
    case kSectionCompression: return "COMPRESSION";
    case kSectionGuidDefined: return "GUID_DEFINED";
    case kSectionDisposable: return "DISPOSABLE";
    case kSectionPe32: return "PE32";
    case kSectionPic: return "PIC";
    case kSectionTe: return "TE";
    case kSectionDxeDepex: return "DXE_DEPEX";
    case kSectionVersion: return "VERSION";
    case kSectionUserInterface: return "USER_INTERFACE";
    case kSectionCompatibility16: return "COMPATIBILITY16";
    case kSectionFirmwareVolumeImage: return "FV_IMAGE";
    case kSectionFreeformSubtypeGuid: return "FREEFORM_SUBTYPE_GUID";
    case kSectionRaw: return "RAW";
    case kSectionPeiDepex: return "PEI_DEPEX";
    case kSectionMmDepex: return "MM_DEPEX";
    default: return fmt::format("TYPE_{:02X}", type);
  }
}

bool FileHasSections(uint8_t type) {
  // Raw files, pad files and the OEM, debug and FFS-internal ranges
  // (0xC0 and up) are opaque.
  return type != kFileRaw && type != kFilePad && type < 0xC0 && type != 0x00;
}

// Bits 3 to 5 are an index, and attribute 0x02 selects the table of large alignments. 0x18 gives
// index 3, which is 512 bytes; 0x1A gives the same index in the second table, 1 MiB.
size_t FileDataAlignment(uint8_t attributes) {
  static constexpr size_t kAlign[] = {1, 16, 128, 512, 1024, 4096, 32768, 65536};
  static constexpr size_t kAlign2[] = {128u << 10, 256u << 10, 512u << 10, 1u << 20,
                                       2u << 20,   4u << 20,   8u << 20,   16u << 20};
  const unsigned index = (attributes & kAttribDataAlignmentMask) >> 3;
  return (attributes & kAttribDataAlignment2) != 0 ? kAlign2[index] : kAlign[index];
}

// Wrapping of the unsigned sum does no harm, as only its low 8 bits are returned.
uint8_t Sum8(const uint8_t* p, size_t n) {
  unsigned sum = 0;
  for (size_t i = 0; i < n; ++i) sum += p[i];
  return static_cast<uint8_t>(sum);
}

// An odd last byte would be left out; ReadVolume rejects odd header lengths before it relies on
// this sum.
uint16_t Sum16(const uint8_t* p, size_t n) {
  unsigned sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += Le16(p + i);
  return static_cast<uint16_t>(sum);
}

uint8_t FileHeaderChecksum(const uint8_t* header, size_t header_size) {
  // Everything but the two checksums and State.
  unsigned sum = Sum8(header, header_size);
  // The subtractions may wrap below zero, but the low 8 bits stay right: a sum of 0x10 less a
  // stored 0x20 leaves 0xF0, and the result is 0x10. Leaving these three bytes out gives the same
  // answer before and after they are filled in.
  sum -= header[0x10];
  sum -= header[0x11];
  sum -= header[0x17];
  return static_cast<uint8_t>(0x100 - (sum & 0xFF));
}

// Checks an expression and renders it in one pass. No value is computed; just the number of
// operands on the stack is followed, which is enough to find missing or surplus ones.
std::string DepexText(const uint8_t* p, size_t n) {
  std::string text;
  size_t pos = 0;
  size_t operands = 0;  // values on the evaluation stack
  auto word = [&](const std::string& w) {
    if (!text.empty()) text += ' ';
    text += w;
  };
  auto need = [&](size_t count, const char* op) {
    if (operands < count) {
      throw FvError(fmt::format("dependency expression: {} at byte {} has {} operand(s) on the stack, needs {}", op,
                                pos, operands, count));
    }
  };
  while (pos < n) {
    const uint8_t op = p[pos];
    switch (op) {
      case kDepexBefore:
      case kDepexAfter:
      case kDepexPush: {
        // An opcode and its GUID take 1 + 16 bytes.
        if (n - pos < 17) throw FvError(fmt::format("dependency expression: GUID at byte {} is cut short", pos + 1));
        const char* name = op == kDepexPush ? "PUSH" : op == kDepexBefore ? "BEFORE" : "AFTER";
        if (op != kDepexPush && pos != 0) {
          throw FvError(fmt::format("dependency expression: {} at byte {} is not the first opcode", name, pos));
        }
        word(std::string(name) + " " + Guid::FromBytes(p + pos + 1).ToString());
        pos += 17;
        if (op == kDepexPush) ++operands;
        // pos has already moved past the GUID, so the increment after the switch must be skipped.
        continue;
      }
      case kDepexAnd:
      case kDepexOr:
        need(2, op == kDepexAnd ? "AND" : "OR");
        // Two operands are taken and one result is put back, so the count drops by one. NOT
        // replaces its operand and leaves the count alone.
        --operands;
        word(op == kDepexAnd ? "AND" : "OR");
        break;
      case kDepexNot:
        need(1, "NOT");
        word("NOT");
        break;
      case kDepexTrue:
      case kDepexFalse:
        ++operands;
        word(op == kDepexTrue ? "TRUE" : "FALSE");
        break;
      case kDepexSor:
        if (pos != 0) throw FvError(fmt::format("dependency expression: SOR at byte {} is not the first opcode", pos));
        word("SOR");
        break;
      case kDepexEnd: {
        // BEFORE and AFTER are accepted at byte 0 alone, so the start of the text shows whether
        // one was used. They push nothing, so an empty stack is allowed then; without them exactly
        // one value must remain.
        const bool schedule_only = text.rfind("BEFORE", 0) == 0 || text.rfind("AFTER", 0) == 0;
        if (!(schedule_only && operands == 0) && operands != 1) {
          throw FvError(fmt::format("dependency expression: END at byte {} leaves {} values, not one", pos, operands));
        }
        if (pos + 1 != n) {
          // The section may be padded; nothing but zero padding follows END.
          for (size_t i = pos + 1; i < n; ++i) {
            if (p[i] != 0) throw FvError(fmt::format("dependency expression: byte {} follows END", i));
          }
        }
        word("END");
        return text;
      }
      default: throw FvError(fmt::format("dependency expression: unknown opcode {} at byte {}", Hex(op), pos));
    }
    ++pos;
  }
  // Reached when the bytes run out before END, which includes an empty expression.
  throw FvError("dependency expression has no END");
}

std::string File::UiName() const {
  // Breadth first through opened sections, so the file's own name wins.
  std::vector<const std::vector<Section>*> lists{&sections};
  // The list grows while it is walked, so it is indexed rather than iterated. Volumes inside
  // sections are not entered, so a nested file's name is not taken for this one's.
  for (size_t i = 0; i < lists.size(); ++i) {
    for (const Section& s : *lists[i]) {
      if (s.type == kSectionUserInterface) return s.text;
      if (!s.children.empty()) lists.push_back(&s.children);
    }
  }
  return "";
}

// ---- The reader ----------------------------------------------------------------

namespace {

size_t AlignUp(size_t value, size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

class Parser {
 public:
  explicit Parser(const Limits& limits) : limits_(limits) {}

  // `volumes`: how many volumes enclose this one (0 for an outermost one).
  Volume ReadVolume(const Bytes& buf, size_t offset, size_t end, unsigned volumes);
  File ReadFile(const Bytes& buf, size_t offset, size_t end, const Volume* volume, unsigned volumes);
  // `encapsulations`: how many encapsulation sections enclose these, in
  // their file.
  std::vector<Section> ReadSections(const Bytes& buf, size_t begin, size_t end, unsigned volumes,
                                    unsigned encapsulations);

 private:
  Section ReadSection(const Bytes& buf, size_t offset, size_t end, unsigned volumes, unsigned encapsulations);
  // The sections inside an encapsulation section.
  std::vector<Section> ReadInside(const Bytes& buf, size_t begin, size_t end, unsigned volumes,
                                  unsigned encapsulations) {
    if (encapsulations + 1 > limits_.max_section_depth) {
      throw FvError(fmt::format("encapsulation sections nested more than {} deep in one file (the most fvtool reads)",
                                limits_.max_section_depth));
    }
    return ReadSections(buf, begin, end, volumes, encapsulations + 1);
  }
  Bytes Decode(const uint8_t* data, size_t size, LzmaInfo* info);
  void CheckCrc32(Section& s, const uint8_t* section) const;

  // A reference, so the caller's limits must live as long as the parser.
  const Limits& limits_;
  // Bytes decoded so far from LZMA sections, nested ones included; it does not go down when a
  // section is finished.
  uint64_t decoded_total_ = 0;
};

// Adds a position in front at each level, so a message reads from the outside in: "volume at 0x0:
// file at 0x48: section at 0x60: ...".
[[noreturn]] void Rethrow(const std::string& where, const FvError& e) { throw FvError(where + ": " + e.what()); }

// Stops at the first NUL and ignores what follows it. No text at all is an error, since the
// terminator is missing.
std::string Utf16Text(const uint8_t* p, size_t n, const char* what) {
  if (n % 2 != 0) throw FvError(fmt::format("{} text of {} bytes is not whole UCS-2 characters", what, n));
  std::string text;
  bool ended = false;
  for (size_t i = 0; i < n; i += 2) {
    const uint16_t c = Le16(p + i);
    if (c == 0) {
      ended = true;
      break;
    }
    if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
      text += static_cast<char>(c);
    } else {
      text += fmt::format("\\u{:04X}", c);
    }
  }
  if (!ended) throw FvError(fmt::format("{} text has no terminating NUL", what));
  return text;
}

Volume Parser::ReadVolume(const Bytes& buf, size_t offset, size_t end, unsigned volumes) {
  if (volumes >= limits_.max_volume_depth) {
    throw FvError(fmt::format("volumes nested more than {} deep (the most fvtool reads)", limits_.max_volume_depth));
  }
  Volume v;
  v.offset = offset;
  const uint8_t* h = buf.data() + offset;
  const size_t avail = end - offset;
  if (avail < kFvHeaderFixedSize + kFvBlockMapEntrySize) {
    throw FvError(fmt::format("{} bytes are too few for a volume header", avail));
  }
  if (Le32(h + 0x28) != kFvSignature) throw FvError("no volume signature \"_FVH\"");
  v.file_system = Guid::FromBytes(h + 0x10);
  v.length = Le64(h + 0x20);
  v.attributes = Le32(h + 0x2C);
  v.header_length = Le16(h + 0x30);
  v.ext_header_offset = Le16(h + 0x34);
  if (v.length > avail) {
    throw FvError(fmt::format("volume length {} runs past the end ({} bytes left)", Hex(v.length), Hex(avail)));
  }
  if (v.header_length < kFvHeaderFixedSize + kFvBlockMapEntrySize || v.header_length % 2 != 0 ||
      v.header_length > v.length) {
    throw FvError(fmt::format("header length {} does not fit a volume of {}", Hex(v.header_length), Hex(v.length)));
  }
  if (Sum16(h, v.header_length) != 0) {
    throw FvError(fmt::format("header checksum {} is wrong (the header sums to {}, not 0)", Hex(Le16(h + 0x32)),
                              Hex(Sum16(h, v.header_length))));
  }
  if (h[0x37] != kFvRevision) throw FvError(fmt::format("header revision {} is not 2", h[0x37]));
  // The block map: {count, length} pairs up to {0, 0}, inside the header,
  // covering the volume.
  uint64_t mapped = 0;
  size_t pos = kFvHeaderFixedSize;
  for (;; pos += kFvBlockMapEntrySize) {
    if (pos + kFvBlockMapEntrySize > v.header_length) throw FvError("block map has no {0, 0} end inside the header");
    const uint32_t count = Le32(h + pos), length = Le32(h + pos + 4);
    if (count == 0 && length == 0) break;
    if (count == 0 || length == 0) throw FvError(fmt::format("block map entry at {} has a zero field", Hex(pos)));
    mapped += static_cast<uint64_t>(count) * length;
  }
  // The length field is what the volume's neighbours and UEFIExtract go
  // by; a block map that disagrees (Debian's AAVMF variable stores) is
  // told, not refused.
  if (mapped != v.length) {
    v.warnings.push_back(fmt::format("block map covers {} bytes, the header's length is {}: read as {} bytes long",
                                     Hex(mapped), Hex(v.length), Hex(v.length)));
  }
  v.erase_byte = (v.attributes & kFvbErasePolarity) != 0 ? 0xFF : 0x00;
  v.files_begin = offset + v.header_length;
  if (v.ext_header_offset != 0) {
    const size_t ext = v.ext_header_offset;
    if (ext < v.header_length || ext + kFvExtHeaderSize > v.length) {
      throw FvError(fmt::format("extended header offset {} is outside the volume's file area", Hex(ext)));
    }
    const uint32_t ext_size = Le32(h + ext + 16);
    if (ext_size < kFvExtHeaderSize || ext_size > v.length - ext) {
      throw FvError(fmt::format("extended header size {} does not fit", Hex(ext_size)));
    }
    v.has_name = true;
    v.name = Guid::FromBytes(h + ext);
    for (size_t e = ext + kFvExtHeaderSize; e < ext + ext_size;) {
      if (ext + ext_size - e < 4) throw FvError(fmt::format("extended header entry at {} is cut short", Hex(e)));
      const uint16_t entry_size = Le16(h + e), entry_type = Le16(h + e + 2);
      if (entry_size < 4 || entry_size > ext + ext_size - e) {
        throw FvError(fmt::format("extended header entry at {} has size {}", Hex(e), Hex(entry_size)));
      }
      if (entry_type == kFvExtTypeUsedSize && entry_size >= 8) v.used_size_entry = offset + e + 4;
      e += entry_size;
    }
    v.files_begin = offset + AlignUp(ext + ext_size, kFileAlignment);
  }
  v.ffs3 = v.file_system == kFfs3Guid;
  v.ffs = v.ffs3 || v.file_system == kFfs2Guid;
  if (!v.ffs) {
    v.free_offset = v.End();  // not known: the files are not read
    return v;
  }

  const size_t vend = v.End();
  size_t at = v.files_begin;
  for (;;) {
    at = offset + AlignUp(at - offset, kFileAlignment);
    if (at >= vend) {
      v.free_offset = vend;
      break;
    }
    const size_t left = vend - at;
    bool erased_header = true;
    for (size_t i = 0; i < std::min(left, kFileHeaderSize); ++i) erased_header &= buf[at + i] == v.erase_byte;
    if (erased_header) {
      // Free space runs to the end of the volume, all of it erased.
      for (size_t i = at; i < vend; ++i) {
        if (buf[i] != v.erase_byte) {
          throw FvError(fmt::format("free space from {} holds data at {}", Hex(at), Hex(i)));
        }
      }
      v.free_offset = at;
      break;
    }
    try {
      v.files.push_back(ReadFile(buf, at, vend, &v, volumes));
    } catch (const FvError& e) {
      Rethrow(fmt::format("file at {}", Hex(at)), e);
    }
    at = v.files.back().End();
  }
  v.free_size = vend - v.free_offset;
  return v;
}

File Parser::ReadFile(const Bytes& buf, size_t offset, size_t end, const Volume* volume, unsigned volumes) {
  File f;
  f.offset = offset;
  const size_t avail = end - offset;
  if (avail < kFileHeaderSize) throw FvError(fmt::format("{} bytes are too few for a file header", avail));
  const uint8_t* h = buf.data() + offset;
  f.name = Guid::FromBytes(h);
  f.header_checksum = h[0x10];
  f.file_checksum = h[0x11];
  f.type = h[0x12];
  f.attributes = h[0x13];
  // State on flash is inverted under erase polarity 1; a standalone file
  // may be in either form, told apart by its highest set bit.
  const uint8_t raw_state = h[0x17];
  if (volume != nullptr) {
    f.state = volume->erase_byte == 0xFF ? static_cast<uint8_t>(~raw_state) : raw_state;
  } else {
    f.state = (raw_state & 0x80) != 0 ? static_cast<uint8_t>(~raw_state) : raw_state;
  }
  f.header_size = kFileHeaderSize;
  f.size = Le24(h + 0x14);
  if ((f.attributes & kAttribLargeFile) != 0) {
    if (volume != nullptr && !volume->ffs3) throw FvError("large-file attribute in a volume that is not FFS3");
    if (avail < kFileHeader2Size) throw FvError(fmt::format("{} bytes are too few for a large file's header", avail));
    const uint64_t extended = Le64(h + 0x18);
    if (f.size != 0) throw FvError(fmt::format("large file with a 24-bit size of {}", Hex(f.size)));
    if (extended > avail) {
      throw FvError(fmt::format("file size {} runs past the end ({} bytes left)", Hex(extended), Hex(avail)));
    }
    f.size = static_cast<size_t>(extended);
    f.header_size = kFileHeader2Size;
  }
  if (f.size < f.header_size) {
    throw FvError(fmt::format("file size {} is smaller than its {}-byte header", Hex(f.size), f.header_size));
  }
  if (f.size > avail)
    throw FvError(fmt::format("file size {} runs past the end ({} bytes left)", Hex(f.size), Hex(avail)));
  f.alignment = FileDataAlignment(f.attributes);

  // The state's highest bit says what the file is.
  if ((f.state & kStateHeaderInvalid) != 0) {
    f.deleted = true;
    return f;
  }
  if ((f.state & kStateHeaderValid) == 0)
    throw FvError(fmt::format("file state {} has no valid header", Hex(raw_state)));
  if (FileHeaderChecksum(h, f.header_size) != f.header_checksum) {
    throw FvError(fmt::format("header checksum {} is wrong (should be {})", Hex(f.header_checksum),
                              Hex(FileHeaderChecksum(h, f.header_size))));
  }
  f.deleted = (f.state & kStateDeleted) != 0;
  if (f.deleted) return f;
  if ((f.state & kStateDataValid) == 0) throw FvError(fmt::format("file state {} has no valid data", Hex(raw_state)));
  if ((f.attributes & kAttribChecksum) != 0) {
    const uint8_t want = static_cast<uint8_t>(0x100 - Sum8(h + f.header_size, f.size - f.header_size));
    if (want != f.file_checksum) {
      throw FvError(fmt::format("data checksum {} is wrong (should be {})", Hex(f.file_checksum), Hex(want)));
    }
  } else if (f.file_checksum != kFixedFileChecksum) {
    throw FvError(fmt::format("data checksum {} without the checksum attribute is not 0xAA", Hex(f.file_checksum)));
  }
  if (volume != nullptr && f.alignment > 1 && (f.DataBegin() - volume->offset) % f.alignment != 0) {
    throw FvError(fmt::format("data at volume offset {} is not on the {}-byte boundary its attributes ask",
                              Hex(f.DataBegin() - volume->offset), f.alignment));
  }
  if (FileHasSections(f.type)) f.sections = ReadSections(buf, f.DataBegin(), f.End(), volumes, 0);
  return f;
}

std::vector<Section> Parser::ReadSections(const Bytes& buf, size_t begin, size_t end, unsigned volumes,
                                          unsigned encapsulations) {
  std::vector<Section> out;
  size_t at = begin;
  while (at < end) {
    try {
      out.push_back(ReadSection(buf, at, end, volumes, encapsulations));
    } catch (const FvError& e) {
      Rethrow(fmt::format("section at {}", Hex(at)), e);
    }
    at = out.back().End();
    if (at == end) break;
    at = begin + AlignUp(at - begin, kSectionAlignment);
    if (at >= end) {
      throw FvError(fmt::format("{} stray byte(s) after the last section", end - out.back().End()));
    }
  }
  return out;
}

Section Parser::ReadSection(const Bytes& buf, size_t offset, size_t end, unsigned volumes, unsigned encapsulations) {
  Section s;
  s.offset = offset;
  const size_t avail = end - offset;
  const uint8_t* h = buf.data() + offset;
  if (avail < kSectionHeaderSize) throw FvError(fmt::format("{} bytes are too few for a section header", avail));
  s.type = h[3];
  s.size = Le24(h);
  s.header_size = kSectionHeaderSize;
  if (s.size == 0xFFFFFF) {
    if (avail < kSectionHeader2Size) throw FvError("extended section header is cut short");
    s.size = Le32(h + 4);
    s.header_size = kSectionHeader2Size;
  }
  if (s.size > avail) {
    throw FvError(fmt::format("{} section size {} runs past the end ({} bytes left)", SectionTypeName(s.type),
                              Hex(s.size), Hex(avail)));
  }
  auto need_header = [&](size_t extra) {
    if (s.size < s.header_size + extra) {
      throw FvError(fmt::format("{} section size {} is smaller than its {}-byte header", SectionTypeName(s.type),
                                Hex(s.size), s.header_size + extra));
    }
    s.header_size += extra;
  };
  need_header(0);
  const uint8_t* fields = h + s.header_size;
  switch (s.type) {
    case kSectionGuidDefined: {
      need_header(20);
      s.guid = Guid::FromBytes(fields);
      s.data_offset = Le16(fields + 16);
      s.guided_attributes = Le16(fields + 18);
      if (s.data_offset < s.header_size || s.data_offset > s.size) {
        throw FvError(fmt::format("GUID-defined section data offset {} is outside the section (header {}, size {})",
                                  Hex(s.data_offset), Hex(s.header_size), Hex(s.size)));
      }
      const size_t data = offset + s.data_offset;
      if (s.guid == kLzmaSectionGuid) {
        auto decoded = std::make_shared<Bytes>(Decode(buf.data() + data, s.End() - data, &s.lzma_info));
        s.lzma = true;
        s.decoded = decoded;
        try {
          s.children = ReadInside(*decoded, 0, decoded->size(), volumes, encapsulations);
        } catch (const FvError& e) {
          Rethrow("decoded data", e);
        }
      } else if (s.guid == kCrc32SectionGuid) {
        CheckCrc32(s, h);
        s.children = ReadInside(buf, data, s.End(), volumes, encapsulations);
      } else if ((s.guided_attributes & kGuidedProcessingRequired) == 0) {
        // Sections as they stand.
        s.children = ReadInside(buf, data, s.End(), volumes, encapsulations);
      } else {
        s.not_opened = "an encoding fvtool does not decode";
      }
      break;
    }
    case kSectionCompression:
      need_header(5);
      s.uncompressed_length = Le32(fields);
      s.compression_type = fields[4];
      if (s.compression_type == kCompressionNone) {
        if (s.uncompressed_length != s.size - s.header_size) {
          throw FvError(fmt::format("uncompressed section says {} bytes and holds {}", Hex(s.uncompressed_length),
                                    Hex(s.size - s.header_size)));
        }
        s.children = ReadInside(buf, s.DataBegin(), s.End(), volumes, encapsulations);
      } else if (s.compression_type == kCompressionStandard) {
        s.not_opened = "standard compression, which fvtool does not decode";
      } else {
        throw FvError(fmt::format("compression type {} is not defined", Hex(s.compression_type)));
      }
      break;
    case kSectionFirmwareVolumeImage: try { s.volumes.push_back(ReadVolume(buf, s.DataBegin(), s.End(), volumes + 1));
      } catch (const FvError& e) {
        Rethrow(fmt::format("volume at {}", Hex(s.DataBegin())), e);
      }
      break;
    case kSectionUserInterface: s.text = Utf16Text(fields, s.size - s.header_size, "user-interface"); break;
    case kSectionVersion:
      need_header(2);
      s.build_number = Le16(fields);
      s.text = Utf16Text(fields + 2, s.size - s.header_size, "version");
      break;
    case kSectionDxeDepex:
    case kSectionPeiDepex:
    case kSectionMmDepex: s.text = DepexText(fields, s.size - s.header_size); break;
    case kSectionFreeformSubtypeGuid:
      need_header(16);
      s.guid = Guid::FromBytes(fields);
      s.text = s.guid.ToString();
      break;
    default: break;
  }
  return s;
}

// One section's decoded bytes, within what is left of the image's total:
// the message names whichever limit the section meets.
Bytes Parser::Decode(const uint8_t* data, size_t size, LzmaInfo* info) {
  const uint64_t room = limits_.max_decoded_total - decoded_total_;
  std::string limit;
  uint64_t max = limits_.max_decoded;
  if (room < max) {
    max = room;
    limit = fmt::format("the {} bytes left of the {} this tool decodes for one image ({} decoded before it)", Hex(room),
                        Hex(limits_.max_decoded_total), Hex(decoded_total_));
  } else {
    limit = fmt::format("the {} this tool decodes for one section", Hex(max));
  }
  Bytes decoded = LzmaDecode(data, size, max, info, limit);
  decoded_total_ += decoded.size();
  return decoded;
}

// A CRC-32 section: after the GUID-defined header, the CRC-32 (as zlib
// computes it) of the data from DataOffset to the section's end. A
// mismatch is told, as UEFIExtract tells it, and the sections inside are
// read all the same.
void Parser::CheckCrc32(Section& s, const uint8_t* section) const {
  const size_t crc_at = s.header_size;  // right after the GUID-defined fields
  if (s.data_offset < crc_at + 4) {
    s.warning = fmt::format("CRC-32 section whose data offset {} leaves no room for its CRC-32", Hex(s.data_offset));
    return;
  }
  const uint32_t stored = Le32(section + crc_at);
  const uint32_t actual = lzma_crc32(section + s.data_offset, s.size - s.data_offset, 0);
  if (stored != actual) {
    s.warning = fmt::format("CRC-32 {} is wrong (the data's is {})", Hex(stored), Hex(actual));
  }
}

}  // namespace

// Parses one volume at a known place; its offsets count from the start of BUF, not from OFFSET.
// The builder calls it on the edited decoded data, with a new count of decoded bytes.
Volume ParseVolume(const Bytes& buf, size_t offset, size_t end, const Limits& limits) {
  // The reader takes its range on trust, so the range is checked here.
  if (offset > end || end > buf.size()) throw FvError("volume range is outside the buffer");
  Parser p(limits);
  return p.ReadVolume(buf, offset, end, 0);
}

// A quick test that looks for the signature at 8-byte steps and checks nothing else, so a hit does
// not mean that the volume parses. A buffer shorter than a fixed header gives false.
bool HasVolumeSignature(const Bytes& buf) {
  for (size_t at = 0; at + kFvHeaderFixedSize <= buf.size(); at += kFileAlignment) {
    if (Le32(buf.data() + at + 0x28) == kFvSignature) return true;
  }
  return false;
}

Image ParseImage(std::shared_ptr<const Bytes> bytes, const Limits& limits) {
  Image image;
  image.bytes = std::move(bytes);
  const Bytes& buf = *image.bytes;
  // One parser for the whole image, so the limit on decoded bytes covers its volumes together.
  Parser p(limits);
  for (size_t at = 0; at + kFvHeaderFixedSize <= buf.size();) {
    if (Le32(buf.data() + at + 0x28) != kFvSignature) {
      // Bytes between volumes are skipped without complaint.
      at += kFileAlignment;
      continue;
    }
    try {
      image.volumes.push_back(p.ReadVolume(buf, at, buf.size(), 0));
    } catch (const FvError& e) {
      // Once a signature is found, a bad volume fails the whole image rather than being passed
      // over.
      Rethrow(fmt::format("volume at {}", Hex(at)), e);
    }
    // Continuing after the volume keeps the volumes nested in it from being listed as top-level
    // ones.
    at = image.volumes.back().End();
    at = AlignUp(at, kFileAlignment);
  }
  if (image.volumes.empty()) throw FvError(fmt::format("no firmware volume in {} bytes", buf.size()));
  return image;
}

// Parses a file that stands alone, without a volume to give its polarity or alignment.
File ParseFfsFile(const Bytes& buf, const Limits& limits) {
  Parser p(limits);
  File f = p.ReadFile(buf, 0, buf.size(), nullptr, 0);
  if (f.deleted) throw FvError("the file is marked deleted");
  // ReadFile accepts a file shorter than its range; here trailing bytes are an error, as the
  // buffer must be one file and nothing more.
  if (f.size != buf.size()) {
    throw FvError(fmt::format("file size {} is not the file's length {}", Hex(f.size), Hex(buf.size())));
  }
  return f;
}

}  // namespace fv
