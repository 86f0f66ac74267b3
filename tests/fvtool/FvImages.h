// Small firmware images for fvtool's tests and fuzz seeds: volumes, files
// and sections laid out by hand, the way a firmware build lays them out,
// so each test can break one field.
#pragma once

#include "tools/fvtool/FfsBuild.h"
#include "tools/fvtool/FvParse.h"
#include "tools/fvtool/Lzma.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace fvtest {

using fv::Bytes;

inline const fv::Guid kDriverName =
    fv::Guid::Make(0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01});
inline const fv::Guid kOtherDriver =
    fv::Guid::Make(0x0BADF00D, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78});
inline const fv::Guid kOuterName =
    fv::Guid::Make(0xA1B2C3D4, 0x0001, 0x0002, {0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A});

// Just enough of a PE32+ boot-service driver for the builder's check, in
// at least 0x100 bytes.
inline Bytes FakeDriverImage(size_t size = 0x200) {
  Bytes pe(std::max<size_t>(size, 0x100), 0);
  pe[0] = 'M';
  pe[1] = 'Z';
  fv::Put32(pe.data() + 0x3C, 0x40);
  std::memcpy(pe.data() + 0x40, "PE\0\0", 4);
  fv::Put16(pe.data() + 0x44, 0x8664);
  fv::Put16(pe.data() + 0x40 + 24, 0x20B);
  fv::Put16(pe.data() + 0x40 + 24 + 0x44, 11);
  for (size_t i = 0x100; i < pe.size(); ++i) pe[i] = static_cast<uint8_t>(i * 7);
  return pe;
}

// B with BYTES written at AT.
inline Bytes Patched(Bytes b, size_t at, std::initializer_list<uint8_t> bytes) {
  for (uint8_t v : bytes) b.at(at++) = v;
  return b;
}

// B with the checksums of its file at AT (24-byte header) made right again,
// so a test breaks only the field it means to.
inline Bytes Resealed(Bytes b, size_t at) {
  const size_t size = std::min<size_t>(fv::Le24(b.data() + at + 0x14), b.size() - at);
  b[at + 0x10] = fv::FileHeaderChecksum(b.data() + at, fv::kFileHeaderSize);
  if ((b[at + 0x13] & fv::kAttribChecksum) != 0 && size >= fv::kFileHeaderSize) {
    b[at + 0x11] = 0;
    b[at + 0x11] =
        static_cast<uint8_t>(0x100 - fv::Sum8(b.data() + at + fv::kFileHeaderSize, size - fv::kFileHeaderSize));
  }
  return b;
}

inline Bytes Section(uint8_t type, const Bytes& body) {
  Bytes s(4);
  fv::Put24(s.data(), static_cast<uint32_t>(4 + body.size()));
  s[3] = type;
  s.insert(s.end(), body.begin(), body.end());
  return s;
}

// Sections one after another on 4-byte boundaries.
inline Bytes Sections(const std::vector<Bytes>& list) {
  Bytes out;
  for (const Bytes& s : list) {
    out.resize((out.size() + 3) / 4 * 4, 0);
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

inline Bytes LzmaSection(const Bytes& inner) {
  Bytes body(20, 0);
  std::memcpy(body.data(), fv::kLzmaSectionGuid.bytes.data(), 16);
  fv::Put16(body.data() + 16, 0x18);
  fv::Put16(body.data() + 18, fv::kGuidedProcessingRequired);
  const Bytes packed = fv::LzmaEncode(inner, 1 << 16);
  body.insert(body.end(), packed.begin(), packed.end());
  return Section(fv::kSectionGuidDefined, body);
}

inline Bytes Ucs2(const char* text) {
  Bytes out;
  for (; *text != 0; ++text) {
    out.push_back(static_cast<uint8_t>(*text));
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// A file with both checksums right and its state as a volume of the given
// erase polarity holds it.
inline Bytes File(const fv::Guid& name, uint8_t type, const Bytes& data, uint8_t attributes = fv::kAttribChecksum,
                  uint8_t erase = 0xFF) {
  Bytes f(fv::kFileHeaderSize, 0);
  std::memcpy(f.data(), name.bytes.data(), 16);
  f[0x12] = type;
  f[0x13] = attributes;
  fv::Put24(f.data() + 0x14, static_cast<uint32_t>(f.size() + data.size()));
  f.insert(f.end(), data.begin(), data.end());
  f[0x10] = fv::FileHeaderChecksum(f.data(), fv::kFileHeaderSize);
  f[0x11] = (attributes & fv::kAttribChecksum) != 0
                ? static_cast<uint8_t>(0x100 - fv::Sum8(f.data() + fv::kFileHeaderSize, data.size()))
                : fv::kFixedFileChecksum;
  f[0x17] = erase == 0xFF ? static_cast<uint8_t>(~fv::kStateValidFile) : fv::kStateValidFile;
  return f;
}

// The volume header's checksum made right for the header as it is now.
inline void ResealVolumeHeader(Bytes& v) {
  fv::Put16(v.data() + 0x32, 0);
  fv::Put16(v.data() + 0x32, static_cast<uint16_t>(0x10000 - fv::Sum16(v.data(), 0x48)));
}

// An FFS2 volume of LENGTH bytes: header 0x48 (one block-map entry), the
// files on 8-byte boundaries, erased bytes between them and after.
inline Bytes Volume(const std::vector<Bytes>& files, size_t length, uint8_t erase = 0xFF) {
  Bytes v(0x48, 0);
  std::memcpy(v.data() + 0x10, fv::kFfs2Guid.bytes.data(), 16);
  fv::Put64(v.data() + 0x20, length);
  fv::Put32(v.data() + 0x28, fv::kFvSignature);
  fv::Put32(v.data() + 0x2C, 0x0004FEFF & ~(erase == 0xFF ? 0u : fv::kFvbErasePolarity));
  fv::Put16(v.data() + 0x30, 0x48);
  v[0x37] = fv::kFvRevision;
  fv::Put32(v.data() + 0x38, static_cast<uint32_t>(length / 0x100));
  fv::Put32(v.data() + 0x3C, 0x100);
  ResealVolumeHeader(v);
  for (const Bytes& f : files) {
    v.resize((v.size() + 7) / 8 * 8, erase);
    v.insert(v.end(), f.begin(), f.end());
  }
  v.resize(length, erase);
  return v;
}

// The volume with an extended header after its header: a name and a
// used-size entry (the offset of its free space), the files moved after it.
inline Bytes WithUsedSize(const std::vector<Bytes>& files, size_t length, const fv::Guid& name) {
  Bytes v = Volume({}, length);
  fv::Put16(v.data() + 0x34, 0x48);
  Bytes ext(name.bytes.begin(), name.bytes.end());
  ext.resize(28, 0);
  fv::Put32(ext.data() + 16, 28);
  fv::Put16(ext.data() + 20, 8);
  fv::Put16(ext.data() + 22, fv::kFvExtTypeUsedSize);
  std::copy(ext.begin(), ext.end(), v.begin() + 0x48);
  size_t at = 0x68;  // 0x48 + 28, on the next 8-byte boundary
  for (const Bytes& f : files) {
    std::copy(f.begin(), f.end(), v.begin() + static_cast<std::ptrdiff_t>(at));
    at = (at + f.size() + 7) / 8 * 8;
  }
  fv::Put32(v.data() + 0x48 + 24, static_cast<uint32_t>(at));
  ResealVolumeHeader(v);
  return v;
}

inline Bytes DriverFile(const fv::Guid& name = kOtherDriver) {
  return File(
      name, fv::kFileDriver,
      Sections({Section(fv::kSectionDxeDepex, {fv::kDepexTrue, fv::kDepexEnd}),
                Section(fv::kSectionPe32, FakeDriverImage(0x100)), Section(fv::kSectionUserInterface, Ucs2("Other"))}));
}

inline Bytes DxeVolume(size_t length = 0x2000) { return Volume({DriverFile()}, length); }

// OVMF's shape: a main volume whose one FV_IMAGE file holds an LZMA section
// of [RAW, FV_IMAGE (the DXE volume)], with free space after it.
inline Bytes MainImage(const Bytes& dxe_volume = DxeVolume(), size_t length = 0x4000) {
  const Bytes inner =
      Sections({Section(fv::kSectionRaw, Bytes(8, 0x5A)), Section(fv::kSectionFirmwareVolumeImage, dxe_volume)});
  return Volume({File(kOuterName, fv::kFileFirmwareVolumeImage, LzmaSection(inner))}, length);
}

}  // namespace fvtest
