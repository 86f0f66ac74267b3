// pe-report IMAGE [MAP]: what an image is made of, as Markdown, for the
// README: sizes, the file's SHA-256 and its Authenticode digest, the
// header fields firmware looks at, the certificate table of a signed
// image, and the sections.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "hostlib/pe/PeChecks.h"
#include "hostlib/pe/PeFile.h"
#include "hostlib/pe/PeSignature.h"
#include "hostlib/pe/Sha256.h"

namespace {

const char* SubsystemName(uint16_t Subsystem) {
  switch (Subsystem) {
    case pe::SUBSYSTEM_EFI_APPLICATION: return "EFI application";
    case pe::SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER: return "EFI boot service driver";
    default: return "not a UEFI image";
  }
}

// Other types share one text; the report prints the type's number beside it.
const char* CertificateTypeName(uint16_t Type) {
  return Type == pe::WIN_CERT_TYPE_PKCS_SIGNED_DATA ? "PKCS#7 signed data" : "not PKCS#7 signed data";
}

}  // namespace

// What escapes here is a fault of the program itself (CLI11's set-up, memory
// running out); every failure the user can cause is one line and a status.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  CLI::App App{
      "Reports a PE32+ image as Markdown: sizes, the file's SHA-256 and its Authenticode digest (as "
      "firmware computes it), the header fields firmware looks at, the certificate table and the sections.",
      "pe-report"};
  std::string ImagePath;
  std::string MapPath;
  App.add_option("IMAGE", ImagePath, "The image (.efi)")->required();
  App.add_option("MAP", MapPath, "lld-link's map file, to name the entry point's symbol");
  try {
    App.parse(argc, argv);
  } catch (const CLI::CallForHelp& E) {
    return App.exit(E);
  } catch (const CLI::ParseError& E) {
    std::fprintf(stderr, "pe-report: %s (usage: pe-report IMAGE [MAP]; pe-report --help)\n", E.what());
    return 2;
  }
  std::string Error;
  auto Bytes = pe::ReadFile(ImagePath, &Error);
  std::optional<pe::Image> Img;
  if (Bytes) {
    Img = pe::ParseImage(std::move(*Bytes), &Error);
  }
  if (!Img) {
    std::fprintf(stderr, "pe-report: %s: %s\n", ImagePath.c_str(), Error.c_str());
    return 1;
  }

  std::string Entry;
  if (!MapPath.empty()) {
    auto MapText = pe::ReadFile(MapPath, &Error);
    auto Map = MapText ? pe::ParseLinkMap(std::string(MapText->begin(), MapText->end()), &Error) : std::nullopt;
    if (!Map) {
      std::fprintf(stderr, "pe-report: %s: %s\n", MapPath.c_str(), Error.c_str());
      return 1;
    }
    for (const auto& [Name, Rva] : Map->Symbols) {
      if (Rva == Img->EntryRva) {
        Entry = " (" + Name + ")";
      }
    }
  }

  const auto Relocs = pe::ParseBaseRelocs(*Img, &Error);
  if (!Relocs) {
    std::fprintf(stderr, "pe-report: %s: %s\n", ImagePath.c_str(), Error.c_str());
    return 1;
  }
  size_t Dir64 = 0;
  for (const pe::BaseReloc& R : *Relocs) {
    Dir64 += R.Type == pe::REL_BASED_DIR64;
  }

  const auto Table = pe::ParseCertificateTable(*Img, &Error);
  const auto Authenticode = Table ? pe::AuthenticodeSha256(*Img, &Error) : std::nullopt;
  if (!Authenticode) {
    std::fprintf(stderr, "pe-report: %s: %s\n", ImagePath.c_str(), Error.c_str());
    return 1;
  }
  pe::Sha256 FileHash;
  FileHash.Update(Img->Bytes.data(), Img->Bytes.size());

  std::printf("- File size: %zu bytes; loaded size (SizeOfImage): 0x%X bytes\n", Img->Bytes.size(), Img->SizeOfImage);
  std::printf("- SHA-256 %s; Authenticode SHA-256 %s\n", pe::HexDigest(FileHash.Final()).c_str(),
              pe::HexDigest(*Authenticode).c_str());
  if (Table->Entries.empty()) {
    std::printf("- Certificate table: none (unsigned)\n");
  }
  for (const pe::Certificate& C : Table->Entries) {
    std::string Signer;
    if (C.Type == pe::WIN_CERT_TYPE_PKCS_SIGNED_DATA) {
      std::string Problem;
      const auto Subject = pe::SignerSubject(C.Data, &Problem);
      Signer = ", signer " + (Subject ? *Subject : "unreadable (" + Problem + ")");
    }
    std::printf(
        "- Certificate table: %u bytes at file offset 0x%X; WIN_CERTIFICATE of %u bytes, revision 0x%04X, type "
        "0x%04X (%s)%s\n",
        Table->Size, Table->Offset, C.Length, C.Revision, C.Type, CertificateTypeName(C.Type), Signer.c_str());
  }
  if (const uint64_t After = pe::BytesAfterCertificateTable(*Table, *Img); After != 0) {
    // The digest runs as many bytes past the sections as the file holds
    // beyond them and the table: into the table, or past it.
    const uint64_t TableEnd = uint64_t{Table->Offset} + Table->Size;
    const std::string TakenIn = After <= Table->Size ? "the table's first " + std::to_string(After) + " bytes"
                                                     : "the whole table and the first " +
                                                           std::to_string(After - Table->Size) + " bytes after it";
    std::printf(
        "- Data after the certificate table: %llu bytes at file offset 0x%llX; no signature covers them, and the "
        "Authenticode digest above (as firmware and pesign -h compute it) takes in %s in their place (osslsigncode "
        "and sbsign hash up to the table)\n",
        static_cast<unsigned long long>(After), static_cast<unsigned long long>(TableEnd), TakenIn.c_str());
  }
  std::printf("- Machine 0x%04X, optional header magic 0x%X, subsystem %u (%s)\n", Img->Machine, Img->Magic,
              Img->Subsystem, SubsystemName(Img->Subsystem));
  std::printf("- Entry point RVA 0x%X%s; preferred base 0x%llX; section alignment 0x%X, file alignment 0x%X\n",
              Img->EntryRva, Entry.c_str(), static_cast<unsigned long long>(Img->ImageBase), Img->SectionAlignment,
              Img->FileAlignment);
  std::printf("- Base relocations: %zu DIR64; import table: %s\n", Dir64,
              Img->Directory(pe::DIR_IMPORT).Size == 0 ? "none" : "present");
  // Each section takes whole file-alignment blocks: what is left in the
  // last one is how much it can grow before the file does.
  std::string Room;
  for (const pe::Section& S : Img->Sections) {
    if (S.RawSize >= S.VirtualSize) {
      Room += (Room.empty() ? "" : ", ") + S.Name + " " + std::to_string(S.RawSize - S.VirtualSize);
    }
  }
  std::printf("- Room before the file grows (bytes): %s\n", Room.c_str());
  std::printf("\n| Section | RVA | Virtual size | Raw size | Flags |\n|---|---|---|---|---|\n");
  for (const pe::Section& S : Img->Sections) {
    std::printf("| `%s` | 0x%X | 0x%X | 0x%X | %s |\n", S.Name.c_str(), S.VirtualAddress, S.VirtualSize, S.RawSize,
                pe::DescribeFlags(S.Characteristics).c_str());
  }
  return 0;
}
