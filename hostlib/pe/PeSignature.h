// What a signed image carries beyond its sections: the attribute
// certificate table (WIN_CERTIFICATE entries, named by the security data
// directory with a file offset, not an RVA), the image's Authenticode
// SHA-256 (the digest a signature covers, the same before and after
// signing), and the signer's subject from a PKCS#7 SignedData entry.
// The DER is read only as far as the signer's certificate subject; no
// signature is verified here.
#pragma once

#include "hostlib/pe/PeFile.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pe {

constexpr unsigned DIR_SECURITY = 4;
constexpr uint16_t WIN_CERT_REVISION_2_0 = 0x0200;
constexpr uint16_t WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002;

struct Certificate {
  uint32_t Offset = 0;  // in the file
  uint32_t Length = 0;  // dwLength, its 8-byte header included
  uint16_t Revision = 0;
  uint16_t Type = 0;
  std::vector<uint8_t> Data;  // bCertificate
};

struct CertificateTable {
  uint32_t Offset = 0;  // 0 and 0: the image is unsigned
  uint32_t Size = 0;
  std::vector<Certificate> Entries;
};

// The table, checked: it lies inside the file, after the headers and every
// section's file data, on an 8-byte boundary, and its entries (each at
// least a header, each on an 8-byte boundary) fill it without running
// past. On failure returns nothing and says why.
std::optional<CertificateTable> ParseCertificateTable(const Image& Img, std::string* Error);

// The Authenticode digest as the firmware that verifies the signature
// computes it: the headers without the checksum field and the security
// directory entry, then the sections' file data in file order, then from
// there as many bytes as the file holds beyond the hashed bytes and the
// certificate table's size. With the table at the file's end (as signing
// tools leave it) that is everything after the sections up to the table;
// with data after the table, as many of the table's first bytes instead.
std::optional<std::array<uint8_t, 32>> AuthenticodeSha256(const Image& Img, std::string* Error);

// Bytes after the certificate table's end (no signature covers them, and
// they shift what the digest above takes in); 0 for an unsigned image.
uint64_t BytesAfterCertificateTable(const CertificateTable& Table, const Image& Img);

// The subject of the certificate that signed a PKCS#7 SignedData (DER) -
// the one its first SignerInfo names by issuer and serial number - as
// "C=US, ST=Colorado, O=Example" in the order the name holds.
std::optional<std::string> SignerSubject(const std::vector<uint8_t>& Der, std::string* Error);

}  // namespace pe
