// The firmware-volume reader on broken images: each malformed input gives
// one line naming where and what, never a crash or a read out of bounds
// (this suite also runs under ASan+UBSan).
#include "FvImages.h"

#include "tools/fvtool/FvList.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using fv::Bytes;
using namespace fvtest;

// Turns a parse into a string the tests can compare: the FvError's text, or an empty string when
// the image is accepted. Other exception types are not caught here, so an unexpected
// std::out_of_range fails the test instead of passing for a refusal.
std::string ParseError(const Bytes& image, const fv::Limits& limits = fv::Limits()) {
  try {
    fv::ParseImage(std::make_shared<const Bytes>(image), limits);
  } catch (const fv::FvError& e) {
    return e.what();
  }
  return "";
}

// Offsets in the fixtures.
constexpr size_t kFirstFile = 0x48;                    // in a volume
// 0x48 + 0x18 = 0x60: the section follows the 24-byte file header directly.
constexpr size_t kOuterSection = kFirstFile + 0x18;    // the LZMA section, in the main image
// 0x60 + 0x18 = 0x78. The 0x18 is the section's own header: 4 bytes of size and type, a 16-byte
// GUID, then a 2-byte data offset and 2-byte attributes.
constexpr size_t kLzmaData = kOuterSection + 0x18;     // its 13-byte header, then the stream
constexpr size_t kDriverSections = kFirstFile + 0x18;  // in the DXE volume

// A DXE volume with one field of its driver file changed, wrapped in the
// main image (the change happens before compression).
Bytes InnerPatched(size_t at, std::initializer_list<uint8_t> bytes) {
  // AT counts from the start of the DXE volume, not of the main image. Resealing comes after the
  // patch, so the reader gets past the file checksums and reaches the changed field. The volume
  // header's checksum covers the first 0x48 bytes and stays right as long as AT is beyond them.
  return MainImage(Resealed(Patched(DxeVolume(), at, bytes), kFirstFile));
}

// The main image with a field of its LZMA file changed, checksums kept right.
Bytes OuterPatched(size_t at, std::initializer_list<uint8_t> bytes) {
  // Here the patch lands in the finished image, after compression, so AT may point into the
  // GUID-defined header or the LZMA header. Sums are redone over the file at 0x48, whose size
  // field must still be right for that.
  return Resealed(Patched(MainImage(), at, bytes), kFirstFile);
}

// N must not exceed the size of B, or the end iterator is out of range.
Bytes Prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

// The DXE volume's driver file rebuilt from other sections.
Bytes InnerDriver(const Bytes& sections) {
  // The sections start at 0x60 in the DXE volume, which itself starts at 0x10 in the decoded data,
  // so errors about the first section name offset 0x70.
  return MainImage(Volume({File(kOtherDriver, fv::kFileDriver, sections)}, 0x2000));
}

// One row of the table. The image is built by a function, so the work is done when the test runs
// and not while the static table is set up.
struct BrokenCase {
  // Becomes the end of the gtest name, so it must be unique and hold just letters, digits and
  // underscores.
  const char* name;
  std::function<Bytes()> make;
  const char* error;  // a part of the one-line error
};

const BrokenCase kBroken[] = {
    {"ZeroLength", [] { return Bytes(); }, "no firmware volume in 0 bytes"},
    {"NoVolume", [] { return Bytes(0x1000, 0xFF); }, "no firmware volume in 4096 bytes"},
    {"VolumeLengthPastEnd", [] { return Prefix(MainImage(), 0x3000); },
     "volume at 0x0: volume length 0x4000 runs past the end (0x3000 bytes left)"},
    {"VolumeHeaderPastEnd", [] { return Prefix(MainImage(), 0x3C); },
     "volume at 0x0: 60 bytes are too few for a volume header"},
    {"VolumeHeaderChecksum", [] { return Patched(MainImage(), 0x2C, {0xFE}); }, "volume at 0x0: header checksum"},
    {"VolumeHeaderLengthZero",
     [] {
       return Patched(MainImage(), 0x30, {0x00, 0x00});
     },
     "header length 0x0 does not fit a volume of 0x4000"},
    {"VolumeLengthZero",
     [] {
       Bytes b = Patched(MainImage(), 0x20, {0, 0, 0, 0});
       ResealVolumeHeader(b);
       return b;
     },
     "header length 0x48 does not fit a volume of 0x0"},
    {"FileSizeZero",
     [] {
       return Patched(MainImage(), kFirstFile + 0x14, {0, 0, 0});
     },
     "file at 0x48: file size 0x0 is smaller than its 24-byte header"},
    {"FileSizePastVolume",
     [] {
       return Patched(MainImage(), kFirstFile + 0x14, {0x00, 0x50, 0x00});
     },
     "file at 0x48: file size 0x5000 runs past the end"},
    {"FileHeaderChecksum", [] { return Patched(MainImage(), kFirstFile + 0x10, {0x00}); },
     "file at 0x48: header checksum 0x0 is wrong"},
    {"FileDataChecksum", [] { return Patched(MainImage(), kFirstFile + 0x11, {0x00}); },
     "file at 0x48: data checksum 0x0 is wrong"},
    {"FileNoChecksumNot0xAA",
     [] {
       return MainImage(Volume({Patched(File(kOtherDriver, fv::kFileRaw, Bytes(8, 1), 0), 0x11, {0x55})}, 0x2000));
     },
     "data checksum 0x55 without the checksum attribute is not 0xAA"},
    {"LargeFileInFfs2",
     [] { return MainImage(Volume({File(kOtherDriver, fv::kFileRaw, Bytes(16, 1), fv::kAttribLargeFile)}, 0x2000)); },
     "large-file attribute in a volume that is not FFS3"},
    {"DataInFreeSpace", [] { return Patched(MainImage(), 0x3FF0, {0x00}); }, "free space from 0x"},
    {"SectionSizeZero",
     [] {
       return InnerPatched(kDriverSections, {0, 0, 0});
     },
     "section at 0x70: DXE_DEPEX section size 0x0 is smaller than its 4-byte header"},
    {"SectionSizePastFile",
     [] {
       return InnerPatched(kDriverSections, {0xFF, 0x0F, 0x00});
     },
     "section at 0x70: DXE_DEPEX section size 0xFFF runs past the end"},
    {"SectionStrayBytes",
     [] {
       Bytes s = Section(fv::kSectionRaw, Bytes(4, 0));
       s.push_back(0);
       s.push_back(0);
       return InnerDriver(s);
     },
     "section at 0x78: 2 bytes are too few for a section header"},
    {"ExtendedSectionHeaderCut",
     [] {
       return InnerDriver({0xFF, 0xFF, 0xFF, fv::kSectionRaw, 0x08, 0x00});
     },
     "extended section header is cut short"},
    {"GuidDefinedDataOffsetOutside",
     [] {
       return OuterPatched(kOuterSection + 0x14, {0xF0, 0xFF});
     },
     "GUID-defined section data offset 0xFFF0 is outside the section"},
    {"GuidDefinedHeaderCut", [] { return InnerDriver(Section(fv::kSectionGuidDefined, Bytes(8, 0))); },
     "GUID_DEFINED section size 0xC is smaller than its 24-byte header"},
    {"LzmaTruncated",
     [] {
       // The section and its file end 64 bytes early; sizes and checksums agree.
       Bytes main = MainImage();
       const fv::Image img = fv::ParseImage(std::make_shared<const Bytes>(main));
       const fv::File& f = img.volumes[0].files[0];
       Bytes file(main.begin() + kFirstFile, main.begin() + static_cast<std::ptrdiff_t>(f.End() - 64));
       Bytes section(file.begin() + 0x18, file.end());
       fv::Put24(section.data(), static_cast<uint32_t>(section.size()));
       return Volume({File(kOuterName, fv::kFileFirmwareVolumeImage, section)}, 0x4000);
     },
     "LZMA data is truncated"},
    {"LzmaCorrupt",
     [] {
       Bytes main = MainImage();
       for (size_t i = kLzmaData + 40; i < kLzmaData + 60; ++i) main[i] ^= 0x5A;
       Bytes file(main.begin() + kFirstFile, main.begin() + kFirstFile + fv::Le24(main.data() + kFirstFile + 0x14));
       return Volume({File(kOuterName, fv::kFileFirmwareVolumeImage, Bytes(file.begin() + 0x18, file.end()))}, 0x4000);
     },
     "LZMA data is corrupt after 0x2E bytes decoded of the 0x2010 its header says"},
    {"LzmaHeaderShort",
     [] {
       Bytes body(20, 0);
       std::memcpy(body.data(), fv::kLzmaSectionGuid.bytes.data(), 16);
       fv::Put16(body.data() + 16, 0x18);
       body.insert(body.end(), {0x5D, 0, 0, 1});
       return InnerDriver(Section(fv::kSectionGuidDefined, body));
     },
     "LZMA data of 4 bytes is shorter than its 13-byte header"},
    {"LzmaSizeBeyondLimit",
     [] {
       return OuterPatched(kLzmaData + 5, {0, 0, 0, 0, 0x10});
     },
     "LZMA data claims 0x1000000000 bytes decoded, more than the"},
    {"LzmaDictionaryTooLarge",
     [] {
       return OuterPatched(kLzmaData + 1, {0, 0, 0, 0x80});
     },
     "LZMA dictionary of 0x80000000 bytes is too large to decode"},
    {"LzmaSizeWrong",
     [] {
       Bytes main = MainImage();
       const uint64_t size = fv::Le64(main.data() + kLzmaData + 5);
       fv::Put64(main.data() + kLzmaData + 5, size + 8);
       Bytes file(main.begin() + kFirstFile, main.begin() + kFirstFile + fv::Le24(main.data() + kFirstFile + 0x14));
       return Volume({File(kOuterName, fv::kFileFirmwareVolumeImage, Bytes(file.begin() + 0x18, file.end()))}, 0x4000);
     },
     "LZMA data is corrupt after 0x2010 bytes decoded of the 0x2018 its header says"},
    {"InnerVolumeTooShort", [] { return InnerDriver(Section(fv::kSectionFirmwareVolumeImage, Bytes(0x20, 0))); },
     "volume at 0x74: 32 bytes are too few for a volume header"},
    {"InnerVolumeNoSignature", [] { return InnerDriver(Section(fv::kSectionFirmwareVolumeImage, Bytes(0x80, 0))); },
     "no volume signature"},
    {"InnerVolumeLongerThanSection",
     [] { return InnerDriver(Section(fv::kSectionFirmwareVolumeImage, Prefix(Volume({}, 0x100), 0x80))); },
     "volume length 0x100 runs past the end (0x80 bytes left)"},
    {"DepexNoOperand",
     [] {
       return InnerDriver(Section(fv::kSectionDxeDepex, {fv::kDepexAnd, fv::kDepexEnd}));
     },
     "dependency expression: AND at byte 0 has 0 operand(s) on the stack, needs 2"},
    {"DepexNoEnd", [] { return InnerDriver(Section(fv::kSectionDxeDepex, {fv::kDepexTrue})); },
     "dependency expression has no END"},
    {"DepexGuidCut",
     [] {
       return InnerDriver(Section(fv::kSectionDxeDepex, {fv::kDepexPush, 1, 2, 3}));
     },
     "dependency expression: GUID at byte 1 is cut short"},
    {"DepexUnknownOpcode",
     [] {
       return InnerDriver(Section(fv::kSectionDxeDepex, {0x42, fv::kDepexEnd}));
     },
     "unknown opcode 0x42"},
    {"UiOddLength",
     [] {
       return InnerDriver(Section(fv::kSectionUserInterface, {'A', 0, 0}));
     },
     "user-interface text of 3 bytes is not whole UCS-2 characters"},
    {"UiNoNul",
     [] {
       return InnerDriver(Section(fv::kSectionUserInterface, {'A', 0, 'B', 0}));
     },
     "user-interface text has no terminating NUL"},
    {"CompressionUnknownType",
     [] {
       return InnerDriver(Section(fv::kSectionCompression, {0, 0, 0, 0, 7}));
     },
     "compression type 0x7 is not defined"},
    {"UncompressedLengthWrong",
     [] {
       return InnerDriver(Section(fv::kSectionCompression, {9, 0, 0, 0, 0}));
     },
     "uncompressed section says 0x9 bytes and holds 0x0"},
    {"NestedTooDeep",
     [] {
       // Uncompressed compression sections inside each other, deeper than
       // any firmware nests them.
       Bytes s = Section(fv::kSectionRaw, Bytes(4, 0));
       for (int i = 0; i < 12; ++i) {
         Bytes body(5, 0);
         fv::Put32(body.data(), static_cast<uint32_t>(s.size()));
         body.insert(body.end(), s.begin(), s.end());
         s = Section(fv::kSectionCompression, body);
       }
       return InnerDriver(s);
     },
     "encapsulation sections nested more than 8 deep in one file"},
};

class BrokenVolume : public testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenVolume, GivesOneClearError) {
  const BrokenCase& c = GetParam();
  const std::string error = ParseError(c.make());
  // An accepted image gives an empty string, in which the expected text is not found, so a missing
  // refusal fails here too.
  EXPECT_NE(error.find(c.error), std::string::npos) << "error: " << error;
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Fv, BrokenVolume, testing::ValuesIn(kBroken),
                         [](const testing::TestParamInfo<BrokenCase>& param) { return std::string(param.param.name); });

TEST(FvParse, FixtureReadsWholeWithItsNesting) {
  const Bytes main = MainImage();
  const fv::Image img = fv::ParseImage(std::make_shared<const Bytes>(main));
  ASSERT_EQ(img.volumes.size(), 1u);
  const fv::Volume& v = img.volumes[0];
  ASSERT_EQ(v.files.size(), 1u);
  const fv::Section& lzma = v.files[0].sections.at(0);
  ASSERT_TRUE(lzma.lzma);
  ASSERT_EQ(lzma.children.size(), 2u);
  const fv::Volume& dxe = lzma.children[1].volumes.at(0);
  EXPECT_EQ(dxe.offset, 0x10u);  // RAW section of 12 bytes, FV_IMAGE header of 4
  ASSERT_EQ(dxe.files.size(), 1u);
  EXPECT_EQ(dxe.files[0].UiName(), "Other");
  EXPECT_EQ(dxe.files[0].sections[0].text, "TRUE END");
  // With the fixture's numbers: the file is 0x134 bytes, 0x48 + 0x134 = 0x17C rounds up to 0x180,
  // and the volume's own offset makes it 0x190. Offsets count from the start of the decoded data.
  EXPECT_EQ(dxe.free_offset, 0x10u + ((0x48 + dxe.files[0].size + 7) & ~size_t{7}));
}

TEST(FvParse, DecodedBytesAreBounded) {
  // A stream whose header says "unknown size" decodes up to the limit only.
  Bytes main = MainImage();
  fv::Put64(main.data() + kLzmaData + 5, fv::kLzmaUnknownSize);
  fv::Limits tight;
  tight.max_decoded = 0x100;
  Bytes file(main.begin() + kFirstFile, main.begin() + kFirstFile + fv::Le24(main.data() + kFirstFile + 0x14));
  const Bytes image =
      Volume({File(kOuterName, fv::kFileFirmwareVolumeImage, Bytes(file.begin() + 0x18, file.end()))}, 0x4000);
  EXPECT_NE(ParseError(image, tight).find("decodes to more than the 0x100 this tool decodes for one section"),
            std::string::npos)
      << ParseError(image, tight);
  EXPECT_EQ(ParseError(image), "");
}

// The total for one image is its own limit, and its message says so (each
// section here is well under the limit for one section).
TEST(FvParse, TheImagesDecodeTotalIsNamedWhenItIsReached) {
  const Bytes one = MainImage();
  const Bytes file(one.begin() + kFirstFile, one.begin() + kFirstFile + fv::Le24(one.data() + kFirstFile + 0x14));
  const Bytes second = Resealed(Patched(file, 0, {0x77}), 0);  // another name
  const Bytes image = Volume({file, second}, 0x8000);
  const size_t decoded =
      fv::ParseImage(std::make_shared<const Bytes>(one)).volumes[0].files[0].sections[0].decoded->size();
  fv::Limits tight;
  tight.max_decoded_total = decoded + 0x10;
  EXPECT_NE(ParseError(image, tight)
                .find(fmt::format("more than the 0x10 bytes left of the {} this tool decodes for one image ({} decoded "
                                  "before it)",
                                  fv::Hex(decoded + 0x10), fv::Hex(decoded))),
            std::string::npos)
      << ParseError(image, tight);
  tight.max_decoded_total = 2 * decoded;
  EXPECT_EQ(ParseError(image, tight), "");
}

// A volume inside a file of a volume (through an LZMA section or not) is
// one level more: UEFIExtract reads 7 plainly nested volumes and 5 with an
// LZMA section at each level; fvtool reads 8 either way, and refuses a 9th.
Bytes Nested(unsigned volumes, bool lzma) {
  Bytes v = DxeVolume(0x400);
  for (unsigned level = 1; level < volumes; ++level) {
    const Bytes image = Section(fv::kSectionFirmwareVolumeImage, v);
    const Bytes file = File(kOuterName, fv::kFileFirmwareVolumeImage, lzma ? LzmaSection(image) : image);
    v = Volume({file}, (0x48 + file.size() + 0xFF) / 0x100 * 0x100);
  }
  return v;
}

TEST(FvParse, NestingIsCountedInVolumes) {
  for (bool lzma : {false, true}) {
    SCOPED_TRACE(lzma ? "through LZMA sections" : "plain");
    for (unsigned volumes : {2u, 3u, 8u}) EXPECT_EQ(ParseError(Nested(volumes, lzma)), "") << volumes << " volumes";
    const std::string error = ParseError(Nested(9, lzma));
    EXPECT_NE(error.find("volumes nested more than 8 deep (the most fvtool reads)"), std::string::npos) << error;
  }
}

// A block map that does not cover the volume's length (Debian's AAVMF
// variable stores have one) is read by the length, as UEFIExtract reads
// it, with a warning in the listing.
TEST(FvParse, BlockMapThatDisagreesIsReadByTheLengthWithAWarning) {
  Bytes b = Patched(MainImage(), 0x38, {0x3F, 0, 0, 0});
  ResealVolumeHeader(b);
  const fv::Image img = fv::ParseImage(std::make_shared<const Bytes>(b));
  ASSERT_EQ(img.volumes.size(), 1u);
  EXPECT_EQ(img.volumes[0].files.size(), 1u);
  const std::vector<std::string> expected = {
      "block map covers 0x3F00 bytes, the header's length is 0x4000: read as 0x4000 bytes long"};
  EXPECT_EQ(img.volumes[0].warnings, expected);
  EXPECT_NE(fv::ListImage(img, "x.fd").find("(warning: " + expected[0] + ")"), std::string::npos);
  EXPECT_TRUE(fv::ParseImage(std::make_shared<const Bytes>(MainImage())).volumes[0].warnings.empty());
}

// A CRC-32 section's CRC is checked against its data; a wrong one is told
// (as UEFIExtract's "invalid CRC32") and what it holds is still read.
TEST(FvParse, Crc32SectionsAreChecked) {
  const Bytes inner = Sections({Section(fv::kSectionRaw, Bytes(9, 0x42))});
  auto crc_section = [&](uint32_t crc) {
    Bytes body(24, 0);
    std::copy(fv::kCrc32SectionGuid.bytes.begin(), fv::kCrc32SectionGuid.bytes.end(), body.begin());
    fv::Put16(body.data() + 16, 0x1C);
    fv::Put16(body.data() + 18, fv::kGuidedAuthStatusValid);
    fv::Put32(body.data() + 20, crc);
    body.insert(body.end(), inner.begin(), inner.end());
    return Section(fv::kSectionGuidDefined, body);
  };
  const uint32_t right = 0xA39662F2;  // zlib.crc32 of the raw section's 13 bytes
  for (uint32_t crc : {right, right ^ 1u}) {
    const Bytes image = Volume({File(kOtherDriver, fv::kFileFreeform, crc_section(crc))}, 0x1000);
    const fv::Image img = fv::ParseImage(std::make_shared<const Bytes>(image));
    const fv::Section& s = img.volumes.at(0).files.at(0).sections.at(0);
    ASSERT_EQ(s.children.size(), 1u);
    EXPECT_EQ(s.children[0].type, fv::kSectionRaw);
    EXPECT_EQ(s.warning,
              crc == right ? "" : fmt::format("CRC-32 {} is wrong (the data's is {})", fv::Hex(crc), fv::Hex(right)));
    EXPECT_EQ(fv::ListImage(img, "x.fd").find("warning") != std::string::npos, crc != right);
  }
}

TEST(FvParse, ErasePolarityZeroVolume) {
  // State bits are stored as set, free space is zeros.
  const Bytes v = Volume({File(kOtherDriver, fv::kFileRaw, Bytes(5, 1), fv::kAttribChecksum, 0x00)}, 0x1000, 0x00);
  const fv::Image img = fv::ParseImage(std::make_shared<const Bytes>(v));
  ASSERT_EQ(img.volumes.at(0).files.size(), 1u);
  EXPECT_EQ(img.volumes[0].files[0].state, fv::kStateValidFile);
  EXPECT_EQ(img.volumes[0].erase_byte, 0x00);
  // The file is 24 + 5 = 29 bytes, rounded up to 0x20 for the next 8-byte boundary.
  EXPECT_EQ(img.volumes[0].free_offset, 0x48u + 0x20u);
}

TEST(FvParse, DeletedFileIsPassedOver) {
  Bytes f = File(kOtherDriver, fv::kFileDriver, Bytes(8, 0x77));  // not sections: never read
  // With erase byte 0xFF a state bit counts as set when it is stored as 0, hence the inversion.
  // File also writes the state after the header checksum, so no resealing is needed.
  f[0x17] = static_cast<uint8_t>(~(fv::kStateValidFile | fv::kStateDeleted));
  const fv::Image img = fv::ParseImage(std::make_shared<const Bytes>(Volume({f}, 0x1000)));
  // A deleted file still appears in the list, with its flag set; callers have to look at the flag.
  ASSERT_EQ(img.volumes.at(0).files.size(), 1u);
  EXPECT_TRUE(img.volumes[0].files[0].deleted);
}

TEST(FvParse, DepexText) {
  const fv::Guid g = kOtherDriver;
  Bytes push_and{fv::kDepexPush};
  push_and.insert(push_and.end(), g.bytes.begin(), g.bytes.end());
  push_and.push_back(fv::kDepexPush);
  push_and.insert(push_and.end(), g.bytes.begin(), g.bytes.end());
  push_and.push_back(fv::kDepexAnd);
  push_and.push_back(fv::kDepexEnd);
  EXPECT_EQ(fv::DepexText(push_and.data(), push_and.size()),
            "PUSH " + g.ToString() + " PUSH " + g.ToString() + " AND END");
  // A comma-separated list means that all its GUIDs are required: one PUSH for each, joined by
  // AND.
  EXPECT_EQ(fv::DepexFromText(g.ToString() + "," + g.ToString()), push_and);
  EXPECT_EQ(fv::DepexFromText("TRUE"), (Bytes{fv::kDepexTrue, fv::kDepexEnd}));
  EXPECT_EQ(fv::DepexFromText("FALSE"), (Bytes{fv::kDepexFalse, fv::kDepexEnd}));
  EXPECT_THROW(fv::DepexFromText("true"), fv::FvError);
  EXPECT_THROW(fv::DepexFromText(g.ToString() + ","), fv::FvError);
  // Two values left, and BEFORE not first.
  const Bytes two{fv::kDepexTrue, fv::kDepexTrue, fv::kDepexEnd};
  // END needs exactly one value on the stack, and two TRUEs leave two.
  EXPECT_THROW(fv::DepexText(two.data(), two.size()), fv::FvError);
  Bytes late_before{fv::kDepexTrue, fv::kDepexBefore};
  late_before.insert(late_before.end(), g.bytes.begin(), g.bytes.end());
  late_before.push_back(fv::kDepexEnd);
  EXPECT_THROW(fv::DepexText(late_before.data(), late_before.size()), fv::FvError);
}

TEST(FvParse, GuidText) {
  const auto g = fv::Guid::Parse("60d1313d-0868-4D47-901E-4181D6A765E9");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->ToString(), "60D1313D-0868-4D47-901E-4181D6A765E9");
  EXPECT_EQ(g->bytes[0], 0x3D);  // Data1 little-endian
  EXPECT_EQ(g->bytes[8], 0x90);  // Data4 in order
  // Among these are a last group one digit short, a wrong separator and a letter that is not
  // hexadecimal in a text of the right length.
  for (const char* bad : {"", "60D1313D-0868-4D47-901E-4181D6A765E", "60D1313D+0868-4D47-901E-4181D6A765E9",
                          "60D1313D-0868-4D47-901E-4181D6A765EG"}) {
    EXPECT_FALSE(fv::Guid::Parse(bad).has_value()) << bad;
  }
}

}  // namespace
