// The firmware-volume, firmware-file and section formats of the UEFI
// Platform Initialization standard (volume 3), as fvtool reads and writes them. All fields
// are little-endian; offsets are from the start of the structure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace fv {

// A GUID as stored: Data1 (32-bit), Data2, Data3 (16-bit) little-endian,
// then eight bytes in order.
struct Guid {
  std::array<uint8_t, 16> bytes{};

  bool operator==(const Guid& other) const { return bytes == other.bytes; }
  bool operator!=(const Guid& other) const { return bytes != other.bytes; }
  // "8C8CE578-8A3D-4F1C-9935-896185C32DD3"
  std::string ToString() const;
  // The same form, either case; nullopt if it is not one.
  static std::optional<Guid> Parse(const std::string& text);
  static Guid FromBytes(const uint8_t* p);
  static constexpr Guid Make(uint32_t d1, uint16_t d2, uint16_t d3, std::array<uint8_t, 8> d4) {
    Guid g;
    g.bytes = {static_cast<uint8_t>(d1),
               static_cast<uint8_t>(d1 >> 8),
               static_cast<uint8_t>(d1 >> 16),
               static_cast<uint8_t>(d1 >> 24),
               static_cast<uint8_t>(d2),
               static_cast<uint8_t>(d2 >> 8),
               static_cast<uint8_t>(d3),
               static_cast<uint8_t>(d3 >> 8),
               d4[0],
               d4[1],
               d4[2],
               d4[3],
               d4[4],
               d4[5],
               d4[6],
               d4[7]};
    return g;
  }
};

// ---- Firmware volume header ------------------------------------------------
//   0x00 ZeroVector[16]   0x10 FileSystemGuid   0x20 FvLength (64)
//   0x28 Signature "_FVH" 0x2C Attributes (32)  0x30 HeaderLength (16)
//   0x32 Checksum (16)    0x34 ExtHeaderOffset  0x36 Reserved (8)
//   0x37 Revision (8)     0x38 BlockMap[]: {NumBlocks, Length} (32, 32) up
//                         to a {0, 0} entry
// The header's 16-bit words sum to zero.
constexpr size_t kFvHeaderFixedSize = 0x38;
constexpr size_t kFvBlockMapEntrySize = 8;
constexpr uint32_t kFvSignature = 0x4856465F;  // "_FVH"
constexpr uint8_t kFvRevision = 2;
constexpr uint32_t kFvbErasePolarity = 0x00000800;
// Bits 20..16: the volume's base is aligned to 2^n bytes (FVB2 attributes).
constexpr uint32_t kFvbAlignmentMask = 0x001F0000;
constexpr unsigned kFvbAlignmentShift = 16;
// Extended header at ExtHeaderOffset: FvName (GUID), ExtHeaderSize (32),
// then entries {ExtEntrySize (16), ExtEntryType (16), data}.
constexpr size_t kFvExtHeaderSize = 20;
constexpr uint16_t kFvExtTypeUsedSize = 0x03;  // data: UsedSize (32)

constexpr Guid kFfs2Guid = Guid::Make(0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3});
constexpr Guid kFfs3Guid = Guid::Make(0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A});

// ---- Firmware file header --------------------------------------------------
//   0x00 Name (GUID)  0x10 IntegrityCheck: Header checksum (8), File checksum (8)
//   0x12 Type  0x13 Attributes  0x14 Size[3]  0x17 State
//   FFS3 large file (attribute 0x01): 0x18 ExtendedSize (64), Size[3] = 0
// Header checksum: the header's bytes, with State and the file checksum
// taken as zero, sum to zero. File checksum: with the checksum attribute,
// the data after the header and it sum to zero; without, it is 0xAA.
// Files lie on 8-byte boundaries from the volume's start.
constexpr size_t kFileHeaderSize = 0x18;
constexpr size_t kFileHeader2Size = 0x20;
constexpr size_t kFileAlignment = 8;
constexpr uint32_t kMaxFileSize = 0xFFFFFF;  // larger needs the FFS3 large-file header
constexpr uint8_t kFixedFileChecksum = 0xAA;

constexpr uint8_t kAttribLargeFile = 0x01;
constexpr uint8_t kAttribDataAlignment2 = 0x02;
constexpr uint8_t kAttribFixed = 0x04;
constexpr uint8_t kAttribDataAlignmentMask = 0x38;
constexpr uint8_t kAttribChecksum = 0x40;

// State bits, as set (the volume's erase polarity inverts them on flash).
constexpr uint8_t kStateHeaderConstruction = 0x01;
constexpr uint8_t kStateHeaderValid = 0x02;
constexpr uint8_t kStateDataValid = 0x04;
constexpr uint8_t kStateMarkedForUpdate = 0x08;
constexpr uint8_t kStateDeleted = 0x10;
constexpr uint8_t kStateHeaderInvalid = 0x20;
constexpr uint8_t kStateValidFile = kStateHeaderConstruction | kStateHeaderValid | kStateDataValid;

enum FileType : uint8_t {
  kFileRaw = 0x01,
  kFileFreeform = 0x02,
  kFileSecurityCore = 0x03,
  kFilePeiCore = 0x04,
  kFileDxeCore = 0x05,
  kFilePeim = 0x06,
  kFileDriver = 0x07,
  kFileCombinedPeimDriver = 0x08,
  kFileApplication = 0x09,
  kFileMm = 0x0A,
  kFileFirmwareVolumeImage = 0x0B,
  kFileCombinedMmDxe = 0x0C,
  kFileMmCore = 0x0D,
  kFileMmStandalone = 0x0E,
  kFileMmCoreStandalone = 0x0F,
  kFilePad = 0xF0,
};

// ---- Sections -----------------------------------------------------------------
//   0x00 Size[3]  0x03 Type; Size 0xFFFFFF: 0x04 ExtendedSize (32)
// Sections lie on 4-byte boundaries from the start of the list they are in.
constexpr size_t kSectionHeaderSize = 4;
constexpr size_t kSectionHeader2Size = 8;
constexpr size_t kSectionAlignment = 4;

enum SectionType : uint8_t {
  kSectionCompression = 0x01,  // UncompressedLength (32), CompressionType (8)
  kSectionGuidDefined = 0x02,  // SectionDefinitionGuid, DataOffset (16), Attributes (16)
  kSectionDisposable = 0x03,
  kSectionPe32 = 0x10,
  kSectionPic = 0x11,
  kSectionTe = 0x12,
  kSectionDxeDepex = 0x13,
  kSectionVersion = 0x14,        // BuildNumber (16), UCS-2 text
  kSectionUserInterface = 0x15,  // UCS-2 text, NUL-terminated
  kSectionCompatibility16 = 0x16,
  kSectionFirmwareVolumeImage = 0x17,
  kSectionFreeformSubtypeGuid = 0x18,  // SubTypeGuid
  kSectionRaw = 0x19,
  kSectionPeiDepex = 0x1B,
  kSectionMmDepex = 0x1C,
};

constexpr uint16_t kGuidedProcessingRequired = 0x0001;
constexpr uint16_t kGuidedAuthStatusValid = 0x0002;
constexpr uint8_t kCompressionNone = 0x00;
constexpr uint8_t kCompressionStandard = 0x01;

// The GUID-defined section whose data is an LZMA (".lzma", "alone")
// stream: 13-byte header (properties, dictionary size 32, uncompressed
// size 64), then the LZMA1 data.
constexpr Guid kLzmaSectionGuid =
    Guid::Make(0xEE4E5898, 0x3914, 0x4259, {0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF});
// The GUID-defined section that carries a CRC-32 of its data.
constexpr Guid kCrc32SectionGuid =
    Guid::Make(0xFC1BCDB0, 0x7D31, 0x49AA, {0x93, 0x6A, 0xA4, 0x60, 0x0D, 0x9D, 0xD0, 0x83});

// ---- Dependency expressions ------------------------------------------------
enum DepexOpcode : uint8_t {
  kDepexBefore = 0x00,  // GUID follows
  kDepexAfter = 0x01,   // GUID follows
  kDepexPush = 0x02,    // GUID follows
  kDepexAnd = 0x03,
  kDepexOr = 0x04,
  kDepexNot = 0x05,
  kDepexTrue = 0x06,
  kDepexFalse = 0x07,
  kDepexEnd = 0x08,
  kDepexSor = 0x09,
};

// Names for people: "DRIVER", "PE32"...; unknown values as hex.
std::string FileTypeName(uint8_t type);
std::string SectionTypeName(uint8_t type);
// File types whose data is a list of sections.
bool FileHasSections(uint8_t type);

}  // namespace fv
