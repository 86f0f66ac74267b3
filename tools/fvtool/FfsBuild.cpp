#include "tools/fvtool/FfsBuild.h"

#include "tools/fvtool/Lzma.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace fv {

namespace {

size_t AlignUp(size_t value, size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// The zero padding goes in front of the new section, so DATA ends right after the last body, as
// ReadSections requires. Size counts the header but not the padding: a 2-byte body gives size 6,
// and the next section starts at 8.
void AppendSection(Bytes& data, uint8_t type, const Bytes& body) {
  data.resize(AlignUp(data.size(), kSectionAlignment), 0);
  const size_t size = kSectionHeaderSize + body.size();
  // 0xFFFFFF in the 24-bit field marks an extended header, so the largest size that fits is
  // 0xFFFFFE.
  if (size >= 0xFFFFFF)
    throw FvError(fmt::format("{} section of {} bytes needs an extended header", SectionTypeName(type), size));
  uint8_t header[kSectionHeaderSize];
  Put24(header, static_cast<uint32_t>(size));
  header[3] = type;
  data.insert(data.end(), header, header + kSectionHeaderSize);
  data.insert(data.end(), body.begin(), body.end());
}

// The file header for DATA (sections), with both checksums.
Bytes MakeFile(const Guid& name, uint8_t type, uint8_t attributes, uint8_t state, const Bytes& data) {
  const size_t size = kFileHeaderSize + data.size();
  // A file's large form is marked by an attribute, not by a size value, so 0xFFFFFF itself still
  // fits here.
  if (size > kMaxFileSize) throw FvError(fmt::format("file of {} bytes needs the large-file header", Hex(size)));
  Bytes file(kFileHeaderSize, 0);
  std::memcpy(file.data(), name.bytes.data(), 16);
  file[0x12] = type;
  file[0x13] = attributes;
  Put24(file.data() + 0x14, static_cast<uint32_t>(size));
  file.insert(file.end(), data.begin(), data.end());
  // Name, type, attributes and size must be final by now, since this checksum covers them. State
  // can follow later because FileHeaderChecksum leaves it out.
  file[0x10] = FileHeaderChecksum(file.data(), kFileHeaderSize);
  // A data sum of 0x34 gives 0xCC; a sum of 0 gives 0x100, which the cast cuts to 0.
  file[0x11] = (attributes & kAttribChecksum) != 0
                   ? static_cast<uint8_t>(0x100 - Sum8(file.data() + kFileHeaderSize, data.size()))
                   : kFixedFileChecksum;
  file[0x17] = state;
  return file;
}

// PE file-header Machine values fvtool tells apart.
constexpr uint16_t kMachineX64 = 0x8664;
constexpr uint16_t kMachineEbc = 0x0EBC;

// The "PE\0\0" signature of the PE image in the N bytes at P, with at least
// NEED bytes from it on; or, in *problem, why there is none.
const uint8_t* PeHeader(const uint8_t* p, size_t n, size_t need, const char** problem) {
  if (n < 0x40 || p[0] != 'M' || p[1] != 'Z') {
    *problem = "not a PE image (no \"MZ\" header)";
    return nullptr;
  }
  const uint32_t pe_offset = Le32(p + 0x3C);
  if (pe_offset > n || n - pe_offset < need) {
    *problem = "PE header runs past the end";
    return nullptr;
  }
  if (std::memcmp(p + pe_offset, "PE\0\0", 4) != 0) {
    *problem = "not a PE image (no \"PE\" signature)";
    return nullptr;
  }
  return p + pe_offset;
}

void CheckDriverImage(const Bytes& pe) {
  const char* problem = nullptr;
  // Signature, file header (20), optional header up to Subsystem (0x44 + 2).
  const uint8_t* p = PeHeader(pe.data(), pe.size(), 4 + 20 + 0x46, &problem);
  if (p == nullptr) throw FvError(problem);
  const uint16_t machine = Le16(p + 4);
  const uint16_t magic = Le16(p + 24);
  const uint16_t subsystem = Le16(p + 24 + 0x44);
  if (machine != kMachineX64 || magic != 0x20B) {
    throw FvError(fmt::format("not an x64 PE32+ image (machine {}, magic {})", Hex(machine), Hex(magic)));
  }
  // 11: boot-service driver, 12: runtime driver.
  if (subsystem != 11 && subsystem != 12) {
    throw FvError(fmt::format("subsystem {} is not a UEFI driver's (11 or 12)", subsystem));
  }
}

}  // namespace

// TRUE and FALSE count only as the whole text and in capitals; inside a list they fail as GUIDs.
// Blanks around a comma are not trimmed, so they fail too.
Bytes DepexFromText(const std::string& text) {
  if (text == "TRUE") return {kDepexTrue, kDepexEnd};
  if (text == "FALSE") return {kDepexFalse, kDepexEnd};
  Bytes out;
  size_t count = 0;
  // The <= lets an empty text or a trailing comma yield one empty item, which Guid::Parse rejects.
  // After the last item BEGIN is size + 1, which ends the loop.
  for (size_t begin = 0; begin <= text.size();) {
    size_t comma = text.find(',', begin);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = text.substr(begin, comma - begin);
    const std::optional<Guid> g = Guid::Parse(item);
    if (!g) throw FvError(fmt::format("dependency \"{}\" is not TRUE, FALSE or a GUID", item));
    out.push_back(kDepexPush);
    out.insert(out.end(), g->bytes.begin(), g->bytes.end());
    // An AND after each GUID from the second on keeps at most two values on the stack: A,B,C
    // becomes PUSH A, PUSH B, AND, PUSH C, AND, END.
    if (++count > 1) out.push_back(kDepexAnd);
    begin = comma + 1;
  }
  out.push_back(kDepexEnd);
  return out;
}

// Image, expression and name are checked before the first section is laid down. DepexText is
// called for its checks alone, and its text is dropped.
Bytes BuildDriverFile(const Guid& name, const Bytes& depex, const Bytes& pe32, const std::string& ui_name) {
  CheckDriverImage(pe32);
  DepexText(depex.data(), depex.size());  // well-formed, or FvError
  Bytes ui;
  for (char c : ui_name) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
      throw FvError("the user-interface name must be printable ASCII");
    }
    // ASCII becomes UCS-2 by adding a zero high byte, low byte first: "Ab" is stored as 41 00 62
    // 00 00 00. An empty name leaves just the two-byte terminator.
    ui.push_back(static_cast<uint8_t>(c));
    ui.push_back(0);
  }
  ui.push_back(0);
  ui.push_back(0);
  Bytes data;
  AppendSection(data, kSectionDxeDepex, depex);
  AppendSection(data, kSectionPe32, pe32);
  AppendSection(data, kSectionUserInterface, ui);
  return MakeFile(name, kFileDriver, kAttribChecksum, kStateValidFile, data);
}

// ---- Insertion -------------------------------------------------------------

namespace {

// Deleted files do not count, and a volume of an unknown file system has no files read, so it does
// not match.
bool IsDxeVolume(const Volume& v) {
  for (const File& f : v.files) {
    if (!f.deleted && (f.type == kFileDriver || f.type == kFileDxeCore)) return true;
  }
  return false;
}

// The path from a top-level volume down to the DXE volume. Offsets under main and file are in the
// image, those under dxe in the decoded data of lzma, so the two must not be mixed.
struct Target {
  const Volume* main = nullptr;
  const File* file = nullptr;
  const Section* lzma = nullptr;
  const Volume* dxe = nullptr;
  bool lzma_is_last = false;
  bool file_is_last = false;
};

uint8_t StateByte(const Volume& v, uint8_t state) {
  // With erase byte 0xFF the state is stored inverted: a valid file's 0x07 becomes 0xF8.
  return v.erase_byte == 0xFF ? static_cast<uint8_t>(~state) : state;
}

// Writes the file header's checksums again after a change of its size or data.
void Reseal(uint8_t* file, size_t header_size, size_t size, uint8_t attributes) {
  // The size fields must already hold their new values. HEADER_SIZE decides whether the 64-bit
  // size of a large-file header is summed with the rest.
  file[0x10] = FileHeaderChecksum(file, header_size);
  file[0x11] = (attributes & kAttribChecksum) != 0
                   ? static_cast<uint8_t>(0x100 - Sum8(file + header_size, size - header_size))
                   : kFixedFileChecksum;
}

std::string Where(const Target& t) {
  return fmt::format("DXE volume (decoded offset {}) in file {} at {}", Hex(t.dxe->offset), t.file->name.ToString(),
                     Hex(t.file->offset));
}

// ---- The machine a driver is built for, and the firmware's ----------------

std::string MachineName(uint16_t machine) {
  switch (machine) {
    case 0x014C: return "IA32 (0x14C)";
    case kMachineX64: return "x64 (0x8664)";
    case 0xAA64: return "AArch64 (0xAA64)";
    case 0x01C2: return "ARM (0x1C2)";
    case 0x5064: return "RISC-V 64 (0x5064)";
    case kMachineEbc: return "EBC (0xEBC)";
    default: return "machine " + Hex(machine);
  }
}

// The machine of the first PE32 or TE image among SECTIONS (and the
// sections they enclose), whose offsets are in BUF; 0 if there is none.
uint16_t ImageMachine(const std::vector<Section>& sections, const Bytes& buf) {
  for (const Section& s : sections) {
    const size_t at = s.DataBegin(), n = s.End() - at;
    if (s.type == kSectionPe32) {  // the signature, then Machine
      const char* problem = nullptr;
      if (const uint8_t* pe = PeHeader(buf.data() + at, n, 6, &problem)) return Le16(pe + 4);
    }
    // A TE image: "VZ", then Machine.
    if (s.type == kSectionTe && n >= 4 && buf[at] == 'V' && buf[at + 1] == 'Z') return Le16(buf.data() + at + 2);
    const Bytes& inner = s.lzma ? *s.decoded : buf;
    if (const uint16_t m = ImageMachine(s.children, inner); m != 0) return m;
  }
  return 0;
}

// The machine of the image's DXE core (the file of type DXE_CORE, in any
// volume at any depth), or 0 if none is found.
uint16_t DxeCoreMachine(const std::vector<Volume>& volumes, const Bytes& buf);
uint16_t DxeCoreMachineIn(const std::vector<Section>& sections, const Bytes& buf) {
  for (const Section& s : sections) {
    if (const uint16_t m = DxeCoreMachine(s.volumes, buf); m != 0) return m;
    if (const uint16_t m = DxeCoreMachineIn(s.children, s.lzma ? *s.decoded : buf); m != 0) return m;
  }
  return 0;
}
uint16_t DxeCoreMachine(const std::vector<Volume>& volumes, const Bytes& buf) {
  for (const Volume& v : volumes) {
    for (const File& f : v.files) {
      if (f.deleted) continue;
      if (f.type == kFileDxeCore) return ImageMachine(f.sections, buf);
      if (const uint16_t m = DxeCoreMachineIn(f.sections, buf); m != 0) return m;
    }
  }
  return 0;
}

// A driver runs only under a DXE core of its own machine (EBC byte code
// anywhere there is an interpreter).
void CheckMachine(const Image& parsed, const File& add, const Bytes& ffs) {
  const uint16_t driver = ImageMachine(add.sections, ffs);
  const uint16_t core = DxeCoreMachine(parsed.volumes, *parsed.bytes);
  if (driver == 0 || core == 0 || driver == core || driver == kMachineEbc) return;
  throw FvError(
      fmt::format("the file's image is {} and this firmware's DXE core is {}: the driver would never run "
                  "there (build it for the firmware's machine, or use firmware built for the driver's)",
                  MachineName(driver), MachineName(core)));
}

// The one DXE volume of IMAGE that FILE (named ADD) can go into, checked.
Target FindDxeVolume(const Image& parsed, const File& add) {
  std::vector<Target> found;
  for (const Volume& v : parsed.volumes) {
    for (size_t fi = 0; fi < v.files.size(); ++fi) {
      const File& f = v.files[fi];
      for (size_t si = 0; si < f.sections.size(); ++si) {
        const Section& s = f.sections[si];
        if (!s.lzma) continue;
        for (const Section& c : s.children) {
          if (c.type == kSectionFirmwareVolumeImage && c.volumes.size() == 1 && IsDxeVolume(c.volumes[0])) {
            found.push_back(Target{&v, &f, &s, &c.volumes[0], si + 1 == f.sections.size(), fi + 1 == v.files.size()});
          }
        }
      }
    }
  }
  if (found.empty()) {
    throw FvError("no DXE volume (a volume of DRIVER or DXE_CORE files in an LZMA-compressed section)");
  }
  if (found.size() > 1)
    throw FvError(fmt::format("{} DXE volumes in LZMA-compressed sections; which one is unclear", found.size()));
  const Target& t = found[0];
  const Volume& dxe = *t.dxe;
  const File& outer = *t.file;
  for (const File& f : dxe.files) {
    if (!f.deleted && f.type != kFilePad && f.name == add.name) {
      throw FvError(fmt::format("{}: a file named {} is there already", Where(t), add.name.ToString()));
    }
  }
  if (!t.lzma_is_last)
    throw FvError(fmt::format("file {}: its LZMA section is not its last section", outer.name.ToString()));
  if (!t.file_is_last) {
    throw FvError(
        fmt::format("file {}: files follow it in its volume, and fvtool does not move them", outer.name.ToString()));
  }
  if (!dxe.ffs3 && (add.attributes & kAttribLargeFile) != 0) {
    throw FvError(fmt::format("{}: a large file needs an FFS3 volume", Where(t)));
  }
  // An alignment inside the volume holds in memory only as far as the
  // volume's own base is aligned: more than that, nothing can promise.
  if (add.alignment > dxe.Alignment()) {
    throw FvError(
        fmt::format("{}: the file asks for its data on a {}-byte boundary, more than the {} bytes the "
                    "volume's attributes align the volume to; build the file with at most {}-byte alignment",
                    Where(t), Hex(add.alignment), Hex(dxe.Alignment()), Hex(dxe.Alignment())));
  }
  return t;
}

// The DXE volume's decoded data with FFS placed in its free space (after a
// pad file where its data alignment asks for a gap), read back.
struct Placed {
  Bytes decoded;
  size_t at = 0;  // in the decoded data
  size_t free_after = 0;
};
Placed PlaceInVolume(const Target& t, const File& add, const Bytes& ffs, const Limits& limits) {
  const Volume& dxe = *t.dxe;
  Placed p;
  // Work on a copy, so the parsed image keeps the old decoded data.
  p.decoded = *t.lzma->decoded;
  const size_t start = dxe.free_offset;
  const size_t align = std::max<size_t>(add.alignment, kFileAlignment);
  size_t at = start;
  // The data, not the header, must be aligned, counted from the volume's start. With start at
  // volume offset 0x100, a 0x18-byte header and alignment 16, the data would fall at 0x118, so the
  // file moves by 8 to 0x108. That gap cannot hold a pad header, so it moves 16 more to 0x118,
  // with its data at 0x130.
  const size_t misalign = (at + add.header_size - dxe.offset) % align;
  if (misalign != 0) at += align - misalign;
  // A gap needs a pad file, which is at least a file header.
  if (at != start && at - start < kFileHeaderSize) at += align;
  const size_t need = at - start + add.size;
  // START is compared first so that the subtraction cannot wrap.
  if (start > dxe.End() || need > dxe.End() - start) {
    throw FvError(fmt::format("{}: the file needs {} bytes at volume offset {}, {} are free", Where(t), Hex(need),
                              Hex(start - dxe.offset), Hex(dxe.End() - start)));
  }
  if (at != start) {
    // The gap is at least a file header by now, so this length does not wrap; it is 0 when the pad
    // is a bare header.
    Bytes pad_data(at - start - kFileHeaderSize, dxe.erase_byte);
    // Named all ones, as firmware builds name their pad files.
    Bytes pad(kFileHeaderSize, 0);
    std::fill(pad.begin(), pad.begin() + 16, uint8_t{0xFF});
    pad[0x12] = kFilePad;
    Put24(pad.data() + 0x14, static_cast<uint32_t>(at - start));
    pad.insert(pad.end(), pad_data.begin(), pad_data.end());
    Reseal(pad.data(), kFileHeaderSize, pad.size(), 0);
    pad[0x17] = StateByte(dxe, kStateValidFile);
    std::memcpy(p.decoded.data() + start, pad.data(), pad.size());
  }
  std::memcpy(p.decoded.data() + at, ffs.data(), ffs.size());
  // A standalone file's state may be in either polarity, so it is replaced by the volume's form.
  // Neither checksum covers State, so both still hold.
  p.decoded[at + 0x17] = StateByte(dxe, kStateValidFile);
  if (dxe.used_size_entry != 0) {
    // The used size runs from the volume's start to the end of the new file, rounded up to 8. The
    // entry offset is already one into the decoded data.
    Put32(p.decoded.data() + dxe.used_size_entry,
          static_cast<uint32_t>(AlignUp(at + add.size - dxe.offset, kFileAlignment)));
  }
  // The volume header is unchanged: its checksum covers the header alone.
  const Volume check = ParseVolume(p.decoded, dxe.offset, dxe.End(), limits);
  // The parse has checked the checksums, the alignment and the erased free space; the new file
  // must also come out as the last one.
  if (check.files.empty() || check.files.back().name != add.name) {
    throw FvError(fmt::format("{}: the file is not read back after insertion", Where(t)));
  }
  p.at = at;
  p.free_after = check.free_size;
  return p;
}

// The enclosing file again around DECODED compressed anew: its LZMA
// section's header with the new size, the file's size and checksums.
Bytes RebuildOuterFile(const Bytes& image, const Target& t, const Bytes& decoded, LzmaEffort effort,
                       size_t* section_size) {
  const Section& lzma = *t.lzma;
  const File& outer = *t.file;
  const Bytes packed = LzmaEncode(decoded, lzma.lzma_info.dictionary_size, effort);
  *section_size = lzma.data_offset + packed.size();
  // The bytes up to the data offset are kept, so the GUID, the attributes and anything between
  // header and data survive.
  Bytes section(image.begin() + static_cast<std::ptrdiff_t>(lzma.offset),
                image.begin() + static_cast<std::ptrdiff_t>(lzma.offset + lzma.data_offset));
  // The parser's header size includes the 20 bytes of GUID-defined fields: 24 means a plain
  // header, 28 an extended one. An extended header stays extended, and its 24-bit size keeps the
  // 0xFFFFFF marker.
  if (lzma.header_size - 20 == kSectionHeader2Size) {
    Put32(section.data() + 4, static_cast<uint32_t>(*section_size));
  } else if (*section_size >= 0xFFFFFF) {
    throw FvError(fmt::format("the recompressed section of {} bytes needs an extended header", Hex(*section_size)));
  } else {
    Put24(section.data(), static_cast<uint32_t>(*section_size));
  }
  section.insert(section.end(), packed.begin(), packed.end());

  // The file's header and the sections before the LZMA one, with their padding, are copied
  // unchanged.
  Bytes file(image.begin() + static_cast<std::ptrdiff_t>(outer.offset),
             image.begin() + static_cast<std::ptrdiff_t>(lzma.offset));
  file.insert(file.end(), section.begin(), section.end());
  // A large file's 24-bit size stays 0, which ReadFile insists on, so just the 64-bit field is
  // written.
  if (outer.header_size == kFileHeader2Size) {
    Put64(file.data() + 0x18, file.size());
  } else if (file.size() > kMaxFileSize) {
    throw FvError(
        fmt::format("file {} of {} bytes would need the large-file header", outer.name.ToString(), Hex(file.size())));
  } else {
    Put24(file.data() + 0x14, static_cast<uint32_t>(file.size()));
  }
  Reseal(file.data(), outer.header_size, file.size(), outer.attributes);
  const Volume& main = *t.main;
  // The file is the last in its volume, so it may grow up to the volume's end.
  if (file.size() > main.End() - outer.offset) {
    throw FvError(fmt::format("file {} grows to {} bytes; its volume has room for {}", outer.name.ToString(),
                              Hex(file.size()), Hex(main.End() - outer.offset)));
  }
  return file;
}

// IMAGE with the enclosing file replaced by FILE, the rest of its old
// place erased, and the main volume's used size (if it keeps one).
Bytes ReplaceOuterFile(const Bytes& image, const Target& t, const Bytes& file) {
  const Volume& main = *t.main;
  const File& outer = *t.file;
  Bytes out = image;
  std::memcpy(out.data() + outer.offset, file.data(), file.size());
  const size_t new_end = outer.offset + file.size();
  // If the file shrank, its old tail must be erased, because ReadVolume rejects free space that
  // holds data. If it grew, the loop does nothing.
  for (size_t i = new_end; i < outer.End(); ++i) out[i] = main.erase_byte;
  if (main.used_size_entry != 0) {
    Put32(out.data() + main.used_size_entry, static_cast<uint32_t>(AlignUp(new_end - main.offset, kFileAlignment)));
  }
  return out;
}

}  // namespace

Bytes InsertFile(const Bytes& image, const Bytes& ffs, InsertReport* report, const Limits& limits, LzmaEffort effort) {
  File add;
  try {
    add = ParseFfsFile(ffs, limits);
  } catch (const FvError& e) {
    throw FvError(std::string("the file to insert: ") + e.what());
  }
  const Image parsed = ParseImage(std::make_shared<const Bytes>(image), limits);
  CheckMachine(parsed, add, ffs);
  const Target t = FindDxeVolume(parsed, add);
  const Placed placed = PlaceInVolume(t, add, ffs, limits);
  size_t section_size = 0;
  const Bytes file = RebuildOuterFile(image, t, placed.decoded, effort, &section_size);
  Bytes out = ReplaceOuterFile(image, t, file);

  // Read the whole result back: every checksum and the new file in place.
  const Image again = ParseImage(std::make_shared<const Bytes>(out), limits);
  if (report != nullptr) {
    const Volume& dxe = *t.dxe;
    report->main_volume_offset = t.main->offset;
    report->outer_file_offset = t.file->offset;
    report->section_size_before = t.lzma->size;
    report->section_size_after = section_size;
    report->decoded_size = placed.decoded.size();
    report->dxe_volume_offset = dxe.offset;
    report->placed_at = placed.at - dxe.offset;
    report->pad_size = placed.at - dxe.free_offset;
    report->dxe_free_before = dxe.free_size;
    report->dxe_free_after = placed.free_after;
    report->main_free_before = t.main->free_size;
    for (const Volume& v : again.volumes) {
      if (v.offset == t.main->offset) report->main_free_after = v.free_size;
    }
  }
  return out;
}

}  // namespace fv
