#include "tools/fvtool/FvList.h"

#include <fmt/format.h>

namespace fv {

namespace {

// Declared ahead because ListSections calls ListVolume, which calls ListFile, which calls
// ListSections again.
void ListVolume(std::string& out, const Volume& v, unsigned depth);
void ListFile(std::string& out, const File& f, unsigned depth);

std::string Indent(unsigned depth) { return std::string(2 * depth, ' '); }

void ListSections(std::string& out, const std::vector<Section>& sections, unsigned depth) {
  for (const Section& s : sections) {
    out += fmt::format("{}section 0x{:X} {} size 0x{:X}", Indent(depth), s.offset, SectionTypeName(s.type), s.size);
    switch (s.type) {
      case kSectionGuidDefined:
        out += fmt::format(" {}{} attributes 0x{:X}", s.guid.ToString(), s.lzma ? " (LZMA)" : "", s.guided_attributes);
        if (s.lzma) {
          const LzmaInfo& z = s.lzma_info;
          out += fmt::format(", lc {} lp {} pb {}, dictionary 0x{:X}, decoded 0x{:X} bytes", z.properties % 9,
                             z.properties / 9 % 5, z.properties / 45, z.dictionary_size, s.decoded->size());
        }
        break;
      case kSectionCompression:
        out += fmt::format(" type {}, 0x{:X} bytes uncompressed", s.compression_type, s.uncompressed_length);
        break;
      case kSectionUserInterface: out += fmt::format(" \"{}\"", s.text); break;
      case kSectionVersion: out += fmt::format(" build {} \"{}\"", s.build_number, s.text); break;
      case kSectionDxeDepex:
      case kSectionPeiDepex:
      case kSectionMmDepex:
      case kSectionFreeformSubtypeGuid: out += " " + s.text; break;
      default: break;
    }
    if (!s.not_opened.empty()) out += " (not opened: " + s.not_opened + ")";
    if (!s.warning.empty()) out += " (warning: " + s.warning + ")";
    out += '\n';
    ListSections(out, s.children, depth + 1);
    for (const Volume& v : s.volumes) ListVolume(out, v, depth + 1);
  }
}

void ListVolume(std::string& out, const Volume& v, unsigned depth) {
  std::string fs = v.ffs3 ? "FFS3" : v.ffs ? "FFS2" : "file system " + v.file_system.ToString();
  out += fmt::format("{}volume 0x{:X} {} length 0x{:X} attributes 0x{:08X} header 0x{:X}", Indent(depth), v.offset, fs,
                     v.length, v.attributes, v.header_length);
  if (v.has_name) out += " name " + v.name.ToString();
  for (const std::string& w : v.warnings) out += " (warning: " + w + ")";
  if (!v.ffs) {
    out += " (files not read)\n";
    return;
  }
  out += fmt::format(": {} file{}, 0x{:X} bytes free at 0x{:X}\n", v.files.size(), v.files.size() == 1 ? "" : "s",
                     v.free_size, v.free_offset);
  for (const File& f : v.files) ListFile(out, f, depth + 1);
}

void ListFile(std::string& out, const File& f, unsigned depth) {
  out += fmt::format("{}file 0x{:X} {} {} size 0x{:X}", Indent(depth), f.offset, f.name.ToString(),
                     FileTypeName(f.type), f.size);
  if (f.attributes != 0) out += fmt::format(" attributes 0x{:02X}", f.attributes);
  // Alignment 1 means that the attributes ask for none.
  if (f.alignment > 1) out += fmt::format(" align 0x{:X}", f.alignment);
  if (f.deleted) out += " (deleted)";
  const std::string ui = f.UiName();
  if (!ui.empty()) out += " \"" + ui + "\"";
  out += '\n';
  // A deleted file gets its own line but no section lines, since its sections are not read.
  ListSections(out, f.sections, depth + 1);
}

}  // namespace

std::string ListImage(const Image& image, const std::string& name) {
  std::string out =
      fmt::format("{}: 0x{:X} bytes, {} volume{} (offsets: in the image; below an LZMA section, in its decoded data)\n",
                  name, image.bytes->size(), image.volumes.size(), image.volumes.size() == 1 ? "" : "s");
  for (const Volume& v : image.volumes) ListVolume(out, v, 0);
  return out;
}

std::string ListFirmwareFile(const File& file, size_t size, const std::string& name) {
  std::string out = fmt::format(
      "{}: 0x{:X} bytes, one firmware file (offsets in the file), state 0x{:02X}, checksums 0x{:02X} 0x{:02X}\n", name,
      size, file.state, file.header_checksum, file.file_checksum);
  // The state in the heading is the one the parser normalized, so a file stored with 0xF8 shows
  // 0x07.
  ListFile(out, file, 0);
  return out;
}

}  // namespace fv
