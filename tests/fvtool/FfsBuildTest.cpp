// The driver's firmware file as fvtool lays it out, and its insertion into
// a DXE volume inside an LZMA-compressed section.
#include "FvImages.h"

#include "tools/fvtool/FvList.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

namespace {

using fv::Bytes;
using namespace fvtest;

Bytes Incompressible(size_t size) {
  Bytes b = FakeDriverImage(size);
  uint32_t x = 12345;
  for (size_t i = 0x100; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

Bytes BoardFile(const Bytes& pe = FakeDriverImage(0x1000), const fv::Guid& name = kDriverName) {
  return fv::BuildDriverFile(name, fv::DepexFromText("TRUE"), pe, "BoardDxe");
}

// The file with other attributes, its checksums made right again.
Bytes WithAttributes(Bytes f, uint8_t attributes) {
  f[0x13] = attributes;
  f[0x10] = fv::FileHeaderChecksum(f.data(), fv::kFileHeaderSize);
  return f;
}

// The volume with its base aligned to 2^LOG2 bytes (its attributes' bits
// 20..16), its header checksum made right again.
Bytes WithVolumeAlignment(Bytes v, unsigned log2) {
  fv::Put32(v.data() + 0x2C, (fv::Le32(v.data() + 0x2C) & ~fv::kFvbAlignmentMask) | log2 << fv::kFvbAlignmentShift);
  ResealVolumeHeader(v);
  return v;
}

// A DXE volume whose DXE core is built for MACHINE.
Bytes DxeVolumeWithCore(uint16_t machine) {
  const Bytes core =
      Patched(FakeDriverImage(0x100), 0x44, {static_cast<uint8_t>(machine), static_cast<uint8_t>(machine >> 8)});
  return Volume({File(kOuterName, fv::kFileDxeCore, Section(fv::kSectionPe32, core)), DriverFile()}, 0x3000);
}

const fv::Volume& DxeOf(const fv::Image& img) {
  return img.volumes.at(0).files.at(0).sections.at(0).children.at(1).volumes.at(0);
}

fv::Image Parse(const Bytes& b) { return fv::ParseImage(std::make_shared<const Bytes>(b)); }

TEST(FfsBuild, DriverFileLayout) {
  const Bytes pe = FakeDriverImage(0x1000);
  const Bytes f = BoardFile(pe);
  // Header, then DXE_DEPEX at 0x18 (6 bytes), two zero bytes to the next
  // 4-byte boundary, PE32 at 0x20 (4 + 0x1000), USER_INTERFACE at 0x1024
  // (4 + 18: "BoardDxe" and NUL in UCS-2): 0x103A bytes.
  ASSERT_EQ(f.size(), 0x103Au);
  Bytes expected(kDriverName.bytes.begin(), kDriverName.bytes.end());
  expected.insert(expected.end(), {f[0x10], f[0x11], 0x07, 0x40, 0x3A, 0x10, 0x00, 0x07});
  expected.insert(expected.end(), {0x06, 0x00, 0x00, 0x13, 0x06, 0x08, 0x00, 0x00, 0x04, 0x10, 0x00, 0x10});
  expected.insert(expected.end(), pe.begin(), pe.end());
  expected.insert(expected.end(), {0x16, 0x00, 0x00, 0x15});
  const Bytes name = Ucs2("BoardDxe");
  expected.insert(expected.end(), name.begin(), name.end());
  EXPECT_EQ(f, expected);
  // Header checksum: the header sums to zero with State and the file
  // checksum taken as zero. Data checksum (attribute 0x40): the data and it
  // sum to zero.
  EXPECT_EQ(static_cast<uint8_t>(fv::Sum8(f.data(), 0x18) - f[0x11] - f[0x17]), 0);
  EXPECT_EQ(static_cast<uint8_t>(fv::Sum8(f.data() + 0x18, f.size() - 0x18) + f[0x11]), 0);

  const fv::File parsed = fv::ParseFfsFile(f);
  EXPECT_EQ(parsed.UiName(), "BoardDxe");
  ASSERT_EQ(parsed.sections.size(), 3u);
  EXPECT_EQ(parsed.sections[0].text, "TRUE END");
}

TEST(FfsBuild, RefusesWhatIsNotADriver) {
  Bytes app = FakeDriverImage();
  fv::Put16(app.data() + 0x40 + 24 + 0x44, 10);  // EFI application
  Bytes x86 = FakeDriverImage();
  fv::Put16(x86.data() + 0x44, 0x14C);
  const struct {
    Bytes pe;
    const char* error;
  } cases[] = {
      {Bytes(0x100, 0), "not a PE image (no \"MZ\" header)"},
      {Patched(FakeDriverImage(), 0x3C, {0xF0, 0xFF, 0, 0}), "PE header runs past the end"},
      {app, "subsystem 10 is not a UEFI driver's"},
      {x86, "not an x64 PE32+ image"},
  };
  for (const auto& c : cases) {
    try {
      BoardFile(c.pe);
      ADD_FAILURE() << "accepted; expected " << c.error;
    } catch (const fv::FvError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(fv::BuildDriverFile(kDriverName, fv::DepexFromText("TRUE"), FakeDriverImage(), "Board\nDxe"),
               fv::FvError);
  EXPECT_THROW(fv::BuildDriverFile(kDriverName, {fv::kDepexAnd, fv::kDepexEnd}, FakeDriverImage(), "BoardDxe"),
               fv::FvError);
}

// The quick encoder changes only the compressed bytes: the same volume
// decodes from both, every checksum holds, and the header is the same.
TEST(FvInsert, TheFastEncoderGivesTheSameDecodedVolume) {
  const Bytes image = MainImage();
  const Bytes smallest = fv::InsertFile(image, BoardFile(), nullptr);
  const Bytes fast = fv::InsertFile(image, BoardFile(), nullptr, fv::Limits(), fv::LzmaEffort::Fast);
  const fv::Image parsed_smallest = Parse(smallest), parsed_fast = Parse(fast);  // checksums checked here
  const fv::Section& a = parsed_smallest.volumes[0].files[0].sections[0];
  const fv::Section& b = parsed_fast.volumes[0].files[0].sections[0];
  ASSERT_TRUE(a.decoded && b.decoded);
  EXPECT_EQ(*a.decoded, *b.decoded);
  EXPECT_EQ(b.lzma_info.properties, a.lzma_info.properties);
  EXPECT_EQ(b.lzma_info.dictionary_size, a.lzma_info.dictionary_size);
  EXPECT_EQ(b.lzma_info.header_size, a.lzma_info.header_size);
  EXPECT_EQ(fast.size(), image.size());
}

TEST(FvInsert, AddsTheFileAfterTheLastOneAndKeepsTheSize) {
  const Bytes image = MainImage();
  fv::InsertReport r;
  const Bytes out = fv::InsertFile(image, BoardFile(), &r);
  ASSERT_EQ(out.size(), image.size());
  const fv::Image before = Parse(image), after = Parse(out);  // every checksum is checked here
  const fv::Volume& dxe = DxeOf(after);
  ASSERT_EQ(dxe.files.size(), 2u);
  const fv::File& added = dxe.files[1];
  EXPECT_EQ(added.name, kDriverName);
  EXPECT_EQ(added.offset, DxeOf(before).free_offset);
  EXPECT_EQ(added.offset % 8, 0u);
  EXPECT_EQ(added.UiName(), "BoardDxe");
  // On a volume of erase polarity 1 the valid-file bits are stored inverted.
  EXPECT_EQ(after.volumes[0].files[0].sections[0].decoded->at(added.offset + 0x17), 0xF8);
  EXPECT_EQ(r.pad_size, 0u);
  EXPECT_EQ(r.section_size_after, after.volumes[0].files[0].sections[0].size);
  EXPECT_EQ(r.dxe_free_after, DxeOf(before).free_size - ((added.size + 7) & ~size_t{7}));
  // The recompressed section keeps lc 3 lp 0 pb 2 and its dictionary, and
  // its header carries the real decoded size.
  const fv::LzmaInfo& z = after.volumes[0].files[0].sections[0].lzma_info;
  EXPECT_EQ(z.properties, 0x5D);
  EXPECT_EQ(z.dictionary_size, 1u << 16);
  EXPECT_EQ(z.header_size, r.decoded_size);
  // Outside the volume's first file nothing but erased bytes changed.
  const size_t end = std::max(before.volumes[0].files[0].End(), after.volumes[0].files[0].End());
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + 0x48, out.begin()));
  EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(after.volumes[0].files[0].End()), out.end(),
                          [](uint8_t b) { return b == 0xFF; }));
  EXPECT_LE(end, image.size());
  EXPECT_NE(fv::ListImage(after, "out.fd").find("DRIVER size 0x103A attributes 0x40 \"BoardDxe\""), std::string::npos);
}

TEST(FvInsert, HonoursTheFilesDataAlignment) {
  // Two DXE volumes whose free space starts 8 bytes apart, and alignments
  // of 16 bytes and 4 KiB: the data lands on the boundary, and any gap is
  // a pad file (never shorter than a file header).
  for (size_t pe_size : {0x100u, 0x108u}) {
    for (uint8_t align_attr : {uint8_t{0x08}, uint8_t{0x28}}) {
      const size_t alignment = fv::FileDataAlignment(align_attr);
      // The volume's base aligned to 4 KiB, so its files may ask for that.
      const Bytes dxe = WithVolumeAlignment(
          Volume({File(kOtherDriver, fv::kFileDriver, Section(fv::kSectionPe32, FakeDriverImage(pe_size)))}, 0x4000),
          12);
      const Bytes out = fv::InsertFile(MainImage(dxe, 0x8000),
                                       WithAttributes(BoardFile(), fv::kAttribChecksum | align_attr), nullptr);
      const fv::Image img = Parse(out);
      const fv::Volume& v = DxeOf(img);
      const fv::File& added = v.files.back();
      EXPECT_EQ(added.name, kDriverName);
      EXPECT_EQ((added.DataBegin() - v.offset) % alignment, 0u) << pe_size << " " << alignment;
      if (v.files.size() == 3) {
        EXPECT_EQ(v.files[1].type, fv::kFilePad);
        EXPECT_GE(v.files[1].size, fv::kFileHeaderSize);
        EXPECT_EQ(v.files[1].End(), added.offset);
      } else {
        EXPECT_EQ(v.files.size(), 2u);
      }
    }
  }
}

TEST(FvInsert, KeepsTheUsedSizeEntryTrue) {
  // A DXE volume with an extended header: files start after it, and its
  // used-size entry follows the free space.
  const Bytes dxe = WithUsedSize({DriverFile()}, 0x2000, kOuterName);
  const Bytes out = fv::InsertFile(MainImage(dxe), BoardFile(), nullptr);
  const fv::Image img = Parse(out);
  const fv::Volume& v = DxeOf(img);
  ASSERT_TRUE(v.has_name);
  EXPECT_EQ(v.name, kOuterName);
  EXPECT_EQ(v.files_begin - v.offset, 0x68u);
  ASSERT_EQ(v.files.size(), 2u);
  EXPECT_EQ(v.files[1].name, kDriverName);
  const Bytes& decoded = *img.volumes[0].files[0].sections[0].decoded;
  EXPECT_EQ(fv::Le32(decoded.data() + v.used_size_entry), v.free_offset - v.offset);
}

struct RefusedCase {
  const char* name;
  std::function<Bytes()> image;
  std::function<Bytes()> file;
  const char* error;
};

const RefusedCase kRefused[] = {
    {"SameNameThere", [] { return MainImage(Volume({DriverFile(kDriverName)}, 0x2000)); }, [] { return BoardFile(); },
     "a file named 11223344-5566-7788-99AA-BBCCDDEEF001 is there already"},
    {"NoRoomInDxeVolume", [] { return MainImage(DxeVolume(0x400)); }, [] { return BoardFile(); },
     "the file needs 0x103A bytes at volume offset"},
    {"NoRoomInMainVolume",
     [] {
       // The main volume ends right after its file.
       const Bytes full = MainImage(DxeVolume(0x3000), 0x8000);
       const size_t end = Parse(full).volumes[0].files[0].End();
       return MainImage(DxeVolume(0x3000), (end + 0xFF) / 0x100 * 0x100);
     },
     [] { return BoardFile(Incompressible(0x1000)); }, "its volume has room for"},
    {"NoDxeVolume", [] { return Volume({DriverFile()}, 0x2000); }, [] { return BoardFile(); }, "no DXE volume"},
    {"FileFollowsCompressedOne",
     [] {
       const Bytes inner = Sections({Section(fv::kSectionFirmwareVolumeImage, DxeVolume())});
       return Volume({File(kOuterName, fv::kFileFirmwareVolumeImage, LzmaSection(inner)), DriverFile()}, 0x4000);
     },
     [] { return BoardFile(); }, "files follow it in its volume"},
    {"BrokenFileToInsert", [] { return MainImage(); }, [] { return Patched(BoardFile(), 0x11, {0x00}); },
     "the file to insert: data checksum 0x0 is wrong"},
    {"FileToInsertCut", [] { return MainImage(); },
     [] {
       Bytes f = BoardFile();
       f.resize(0x40);
       return f;
     },
     "the file to insert: file size 0x103A runs past the end"},
    {"BrokenImage", [] { return Patched(MainImage(), 0x48 + 0x10, {0}); }, [] { return BoardFile(); },
     "volume at 0x0: file at 0x48: header checksum"},
    // More alignment than the volume's own base has (OVMF's DXE volume is
    // aligned to 16 bytes): UEFIExtract reports such a file.
    {"AlignmentAboveTheVolumes", [] { return MainImage(); },
     [] { return WithAttributes(BoardFile(), fv::kAttribChecksum | 0x28); },
     "the file asks for its data on a 0x1000-byte boundary, more than the 0x10 bytes the volume's attributes align "
     "the volume to"},
    // An x64 driver in firmware whose DXE core is IA32 (OVMF32).
    {"MachineNotTheFirmwares", [] { return MainImage(DxeVolumeWithCore(0x014C), 0x8000); }, [] { return BoardFile(); },
     "the file's image is x64 (0x8664) and this firmware's DXE core is IA32 (0x14C)"},
};

class InsertRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(InsertRefused, WithOneLine) {
  const RefusedCase& c = GetParam();
  try {
    fv::InsertFile(c.image(), c.file(), nullptr);
    ADD_FAILURE() << "inserted; expected " << c.error;
  } catch (const fv::FvError& e) {
    EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Fv, InsertRefused, testing::ValuesIn(kRefused),
                         [](const testing::TestParamInfo<RefusedCase>& param) {
                           return std::string(param.param.name);
                         });

// A driver of the DXE core's own machine goes in.
TEST(FvInsert, DriverOfTheDxeCoresMachineGoesIn) {
  const Bytes out = fv::InsertFile(MainImage(DxeVolumeWithCore(0x8664), 0x8000), BoardFile(), nullptr);
  EXPECT_EQ(DxeOf(Parse(out)).files.back().name, kDriverName);
}

// Debian's IA32 OVMF (package ovmf-ia32), where installed: its DXE core is
// IA32, so an x64 driver is refused.
TEST(FvInsert, DebianOvmf32RefusesAnX64Driver) {
  const char* path = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd";
  std::ifstream in(path, std::ios::binary);
  if (!in) GTEST_SKIP() << path << " is not installed (package ovmf-ia32)";
  const Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    fv::InsertFile(image, BoardFile(), nullptr);
    ADD_FAILURE() << "inserted";
  } catch (const fv::FvError& e) {
    EXPECT_NE(std::string(e.what()).find("x64 (0x8664) and this firmware's DXE core is IA32 (0x14C)"),
              std::string::npos)
        << e.what();
  }
}

// Debian's OVMF, where installed: the DXE volume in the main volume's LZMA
// section takes the file, and the image keeps its size.
TEST(FvInsert, DebianOvmf) {
  const char* path = "/usr/share/OVMF/OVMF_CODE_4M.fd";
  std::ifstream in(path, std::ios::binary);
  if (!in) GTEST_SKIP() << path << " is not installed (package ovmf)";
  const Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fv::InsertReport r;
  const Bytes out = fv::InsertFile(image, BoardFile(), &r);
  EXPECT_EQ(out.size(), image.size());
  EXPECT_EQ(r.main_volume_offset, 0u);
  EXPECT_EQ(r.dxe_volume_offset, 0xE0090u);
  const fv::Image img = Parse(out);
  const fv::Volume& dxe = img.volumes.at(0).files.at(0).sections.at(0).children.back().volumes.at(0);
  EXPECT_EQ(dxe.files.back().name, kDriverName);
  EXPECT_EQ(dxe.files.back().offset - dxe.offset, r.placed_at);
}

}  // namespace
