// The signature reader (hostlib/pe/PeSignature.h, Sha256.h) on made-up
// input: SHA-256 against the standard's test vectors, the certificate
// table's bounds on the built image with a table appended, and the
// signer's subject from small hand-built PKCS#7 structures, whole, varied
// and cut short. The signed image itself is checked against sbsign,
// pesign and openssl in tests/signing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostlib/pe/PeFile.h"
#include "hostlib/pe/PeSignature.h"
#include "hostlib/pe/Sha256.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Hashes the text in a single Update; the empty string becomes an Update of length 0.
std::string Sha(const std::string& Text) {
  pe::Sha256 H;
  H.Update(reinterpret_cast<const uint8_t*>(Text.data()), Text.size());
  return pe::HexDigest(H.Final());
}

TEST(Sha256, StandardVectors) {
  EXPECT_EQ(Sha(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // One million 'a's, fed in uneven pieces across block boundaries.
  pe::Sha256 H;
  // 997 is 15 blocks of 64 bytes plus 37, so successive pieces start at different places within a
  // block. The million bytes take 1003 full pieces and a last one of 9.
  const std::string Piece(997, 'a');
  size_t Left = 1000000;
  while (Left > 0) {
    const size_t N = Left < Piece.size() ? Left : Piece.size();
    H.Update(reinterpret_cast<const uint8_t*>(Piece.data()), N);
    Left -= N;
  }
  EXPECT_EQ(pe::HexDigest(H.Final()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// ---- DER built by hand -------------------------------------------------

Bytes Tlv(uint8_t Tag, const Bytes& Body) {
  // A body below 0x80 bytes gets one length byte; a longer one gets 0x82 and two bytes, high byte
  // first, so 200 bytes become 82 00 C8. Bodies must stay below 65536 bytes, or the upper length
  // bits are lost.
  Bytes Out{Tag};
  if (Body.size() < 0x80) {
    Out.push_back(static_cast<uint8_t>(Body.size()));
  } else {
    Out.push_back(0x82);
    Out.push_back(static_cast<uint8_t>(Body.size() >> 8));
    Out.push_back(static_cast<uint8_t>(Body.size()));
  }
  Out.insert(Out.end(), Body.begin(), Body.end());
  return Out;
}
// Joins encoded elements in the order given and adds no header; callers wrap the result in Tlv.
Bytes Cat(std::initializer_list<Bytes> Parts) {
  Bytes Out;
  for (const Bytes& P : Parts) Out.insert(Out.end(), P.begin(), P.end());
  return Out;
}
// The tag picks the string type, while the characters go in unconverted: 0x13 is PrintableString,
// 0x0C UTF8String and 0x16 IA5String.
Bytes Text(uint8_t Tag, const std::string& S) { return Tlv(Tag, Bytes(S.begin(), S.end())); }
// An attribute of type 2.5.4.N.
Bytes Attribute(uint8_t N, const Bytes& Value) { return Tlv(0x30, Cat({Tlv(0x06, {0x55, 0x04, N}), Value})); }
// A SET; with more than one attribute it is a multi-valued RDN, which the reader prints joined by
// " + ".
Bytes Rdn(std::initializer_list<Bytes> Attributes) { return Tlv(0x31, Cat(Attributes)); }
Bytes Name(std::initializer_list<Bytes> Rdns) { return Tlv(0x30, Cat(Rdns)); }

// Shared by the certificates and the signer info, so in these tests the serial number alone
// decides which certificate matches.
const Bytes kIssuer = Name({Rdn({Attribute(3, Text(0x13, "Test CA"))})});

// Holds just enough structure for the subject to be found. Serial should stay below 0x80, since a
// single byte from there up encodes a negative INTEGER.
Bytes Certificate(uint8_t Serial, const Bytes& Subject) {
  // Fields in X.509 order: version, serial, signature algorithm, issuer, validity, subject, public
  // key. Those the test has no use for are empty SEQUENCEs that keep the later ones in position.
  const Bytes Tbs = Tlv(0x30, Cat({Tlv(0xA0, Tlv(0x02, {2})), Tlv(0x02, {Serial}), Tlv(0x30, {}), kIssuer,
                                   Tlv(0x30, {}), Subject, Tlv(0x30, {})}));
  return Tlv(0x30, Cat({Tbs, Tlv(0x30, {}), Tlv(0x03, {0})}));
}

// SignedData with CERTIFICATES, signed by the one of serial SIGNER.
Bytes SignedData(const Bytes& Certificates, uint8_t Signer) {
  // Ends after the issuer and serial number; no digest or signature follows, so finding the
  // subject must not depend on them.
  const Bytes SignerInfo = Tlv(0x30, Cat({Tlv(0x02, {1}), Tlv(0x30, Cat({kIssuer, Tlv(0x02, {Signer})}))}));
  const Bytes Body =
      Tlv(0x30, Cat({Tlv(0x02, {1}), Tlv(0x31, {}), Tlv(0x30, {}), Tlv(0xA0, Certificates), Tlv(0x31, SignerInfo)}));
  // The nine OID bytes are 1.2.840.113549.1.7.2, signed data; the last one is the 2.
  return Tlv(0x30, Cat({Tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02}), Tlv(0xA0, Body)}));
}

// Folds success and failure into one string, so a single comparison covers the subject or the
// exact error.
std::string Subject(const Bytes& Der) {
  std::string Error;
  const auto S = pe::SignerSubject(Der, &Error);
  return S ? *S : "error: " + Error;
}

TEST(SignerSubject, TheSignersCertificateByIssuerAndSerial) {
  // Placed first in the certificate list, so a reader that simply took the first certificate would
  // fail for serial 9.
  const Bytes Other = Certificate(7, Name({Rdn({Attribute(3, Text(0x0C, "Intermediate"))})}));
  const Bytes Signer =
      Certificate(9, Name({Rdn({Attribute(6, Text(0x13, "US"))}), Rdn({Attribute(10, Text(0x0C, "Example \xC3\xA9"))}),
                           Rdn({Attribute(11, Text(0x13, "Firmware")), Attribute(3, Text(0x16, "Signer"))}),
                           Rdn({Attribute(99, Tlv(0x1E, {0x00, 'B', 0x20, 0xAC}))})}));
  EXPECT_EQ(Subject(SignedData(Cat({Other, Signer}), 9)),
            "C=US, O=Example \\xC3\\xA9, OU=Firmware + CN=Signer, 2.5.4.99=B\\u20AC");
  EXPECT_EQ(Subject(SignedData(Cat({Other, Signer}), 7)), "CN=Intermediate");
  EXPECT_EQ(Subject(SignedData(Cat({Other, Signer}), 5)),
            "error: PKCS#7: no certificate matches the signer's issuer and serial number");
}

TEST(SignerSubject, RefusesWhatIsNotSignedData) {
  const Bytes Good = SignedData(Certificate(1, Name({Rdn({Attribute(3, Text(0x13, "X"))})})), 1);
  Bytes Indefinite = Good;
  // Byte 1 is the outer SEQUENCE's length; 0x80 there means indefinite length, which BER allows
  // and DER does not.
  Indefinite[1] = 0x80;
  EXPECT_EQ(Subject(Indefinite), "error: PKCS#7: ContentInfo: indefinite length (not DER)");
  Bytes Enveloped = Good;
  // Skips the outer header (2), the OID's header (2) and its first eight bytes to reach the last
  // one. This holds while the outer length fits in one byte; here it is 113.
  Enveloped[2 + 2 + 8] = 0x03;  // 1.2.840.113549.1.7.3
  EXPECT_EQ(Subject(Enveloped), "error: PKCS#7: content type 1.2.840.113549.1.7.3 is not signed data");
  EXPECT_EQ(Subject({}), "error: PKCS#7: ContentInfo missing");
  // Cut anywhere, it is refused with a reason, and nothing is read past the end.
  for (size_t Size = 0; Size < Good.size(); ++Size) {
    const std::string S = Subject(Bytes(Good.begin(), Good.begin() + static_cast<std::ptrdiff_t>(Size)));
    EXPECT_EQ(S.rfind("error: PKCS#7: ", 0), 0u) << Size << ": " << S;
  }
  // The uncut structure is accepted, so the refusals above come from the cuts.
  EXPECT_EQ(Subject(Good), "CN=X");
}

// ---- The certificate table on the built image -----------------------------

// The built image with TABLE appended at its end and the security
// directory pointing there (OFFSET and SIZE overridden when non-zero).
std::optional<pe::Image> WithTable(const Bytes& Table, uint32_t Offset = 0, uint32_t Size = 0) {
  std::string Error;
  auto File = pe::ReadFile(BOARDDXE_EFI_IMAGE, &Error);
  if (!File) return std::nullopt;
  // The image is changed as raw bytes and then parsed, so the reader meets the table as it would
  // in a file.
  Bytes B = *File;
  const uint32_t End = static_cast<uint32_t>(B.size());
  B.insert(B.end(), Table.begin(), Table.end());
  const uint32_t Pe = static_cast<uint32_t>(B[0x3C]) | static_cast<uint32_t>(B[0x3D]) << 8;
  // 24 is the PE signature (4) plus the COFF header (20), 112 is where the data directories start
  // in a PE32+ optional header, and a directory entry takes 8 bytes.
  const uint32_t At = Pe + 24 + 112 + 8 * pe::DIR_SECURITY;
  // The first value is a file offset, not an RVA. As 0 selects the default, a zero offset or size
  // cannot be requested.
  const uint32_t Values[2] = {Offset != 0 ? Offset : End, Size != 0 ? Size : static_cast<uint32_t>(Table.size())};
  // Writes both values little-endian: bytes 0 to 3 are the offset, 4 to 7 the size.
  for (unsigned I = 0; I < 8; ++I) B[At + I] = static_cast<uint8_t>(Values[I / 4] >> (8 * (I % 4)));
  return pe::ParseImage(B, &Error);
}

// Length goes into the header as given while Padded sets the real size, so the two can disagree on
// purpose. Padded must be at least 8, the size of the header written below.
Bytes Entry(uint32_t Length, uint16_t Revision, uint16_t Type, size_t Padded) {
  Bytes E(Padded, 0);
  for (unsigned I = 0; I < 4; ++I) E[I] = static_cast<uint8_t>(Length >> (8 * I));
  E[4] = static_cast<uint8_t>(Revision);
  E[5] = static_cast<uint8_t>(Revision >> 8);
  E[6] = static_cast<uint8_t>(Type);
  E[7] = static_cast<uint8_t>(Type >> 8);
  return E;
}

TEST(CertificateTable, EntriesAndBounds) {
  std::string Error;
  // Two entries, the first padded to 8 bytes.
  auto Img = WithTable(Cat({Entry(13, 0x0200, 2, 16), Entry(8, 0x0100, 1, 8)}));
  ASSERT_TRUE(Img);
  const auto T = pe::ParseCertificateTable(*Img, &Error);
  ASSERT_TRUE(T) << Error;
  ASSERT_EQ(T->Entries.size(), 2u);
  // The table starts where the built image ends, so this expects an image of exactly 4096 bytes.
  // The misaligned case's 4100 rests on the same size.
  EXPECT_EQ(T->Offset, 4096u);
  // Length 13 less the 8-byte header. The padding up to 16 is not data, yet it moves the next
  // entry to 4096 + 16.
  EXPECT_EQ(T->Entries[0].Data.size(), 5u);
  EXPECT_EQ(T->Entries[1].Offset, 4096u + 16);
  EXPECT_EQ(T->Entries[1].Revision, 0x0100);
  // The Authenticode digest leaves the table out: the same as without it.
  auto Plain = pe::ParseImage(*pe::ReadFile(BOARDDXE_EFI_IMAGE, &Error), &Error);
  ASSERT_TRUE(Plain);
  // The two files differ only in the security directory entry and the 24 appended bytes, so the
  // digest has to skip both.
  EXPECT_EQ(pe::AuthenticodeSha256(*Img, &Error), pe::AuthenticodeSha256(*Plain, &Error));

  // Each image breaks one bound. For example, 16 bytes are appended but 24 declared, four leading
  // zero bytes move an entry to 4100, or an entry claims 24 bytes in a table of 16.
  const struct {
    const char* What;
    std::optional<pe::Image> Img;
    const char* Problem;
  } Cases[] = {
      {"past the end", WithTable(Entry(16, 0x0200, 2, 16), 0, 24), "runs past the end of the file"},
      {"over the sections", WithTable(Entry(16, 0x0200, 2, 16), 0x400), "overlaps the headers or the sections"},
      {"misaligned", WithTable(Cat({Bytes(4, 0), Entry(8, 0x0200, 2, 8)}), 4100, 8), "not on an 8-byte boundary"},
      {"entry shorter than its header", WithTable(Entry(4, 0x0200, 2, 8)), "its length 0x4 does not fit"},
      {"entry past the table", WithTable(Entry(24, 0x0200, 2, 16)), "its length 0x18 does not fit"},
      {"tail shorter than a header", WithTable(Cat({Entry(8, 0x0200, 2, 8), Bytes(4, 0)})),
       "less than a WIN_CERTIFICATE header"},
  };
  for (const auto& C : Cases) {
    // ParseImage has to accept these files; the bad table is for ParseCertificateTable to refuse.
    ASSERT_TRUE(C.Img) << C.What;
    EXPECT_FALSE(pe::ParseCertificateTable(*C.Img, &Error)) << C.What;
    // Checked before the digest call below, which is handed the same Error string.
    EXPECT_NE(Error.find(C.Problem), std::string::npos) << C.What << ": " << Error;
    EXPECT_FALSE(pe::AuthenticodeSha256(*C.Img, &Error)) << C.What;
  }
}

// What follows the sections counts as the firmware counts it: everything up
// to the table (data between the last section and the table included), and
// with data after the table, as many of the table's first bytes in its
// place. The expected digest is hashed here range by range from that rule.
TEST(CertificateTable, DigestCoversDataBeforeTheTableAndCountsDataAfterIt) {
  std::string Error;
  auto File = pe::ReadFile(BOARDDXE_EFI_IMAGE, &Error);
  ASSERT_TRUE(File) << Error;
  const Bytes Plain = *File;  // its sections fill the file after the headers
  const Bytes Gap(24, 0x5A), Table = Entry(16, 0x0200, 2, 16), After(8, 0xA5);
  const uint32_t Pe = static_cast<uint32_t>(Plain[0x3C]) | static_cast<uint32_t>(Plain[0x3D]) << 8;
  const uint32_t ChecksumAt = Pe + 24 + 64, SecurityAt = Pe + 24 + 112 + 8 * pe::DIR_SECURITY;
  auto Expected = [&](const Bytes& B, size_t TailEnd) {
    pe::Sha256 H;
    H.Update(B.data(), ChecksumAt);
    H.Update(B.data() + ChecksumAt + 4, SecurityAt - ChecksumAt - 4);
    H.Update(B.data() + SecurityAt + 8, TailEnd - SecurityAt - 8);
    return pe::HexDigest(H.Final());
  };
  auto Digest = [&](const Bytes& B) {
    std::string Problem;
    auto Img = pe::ParseImage(B, &Problem);
    if (!Img) return "error: " + Problem;
    auto D = pe::AuthenticodeSha256(*Img, &Problem);
    return D ? pe::HexDigest(*D) : "error: " + Problem;
  };
  auto Signed = [&](const Bytes& Before, const Bytes& Trailing) {
    Bytes B = Cat({Plain, Before, Table, Trailing});
    const uint32_t Values[2] = {static_cast<uint32_t>(Plain.size() + Before.size()), 16};
    for (unsigned I = 0; I < 8; ++I) B[SecurityAt + I] = static_cast<uint8_t>(Values[I / 4] >> (8 * (I % 4)));
    return B;
  };
  const Bytes WithGap = Signed(Gap, {});
  EXPECT_EQ(Digest(WithGap), Expected(WithGap, Plain.size() + Gap.size())) << "the data before the table";
  EXPECT_NE(Digest(WithGap), Digest(Signed({}, {})));
  const Bytes Trailing = Signed(Gap, After);
  EXPECT_EQ(Digest(Trailing), Expected(Trailing, Plain.size() + Gap.size() + After.size()))
      << "8 bytes after the table: its first 8 bytes taken in";
  auto Img = pe::ParseImage(Trailing, &Error);
  ASSERT_TRUE(Img);
  EXPECT_EQ(pe::BytesAfterCertificateTable(*pe::ParseCertificateTable(*Img, &Error), *Img), After.size());
  EXPECT_EQ(pe::BytesAfterCertificateTable(*pe::ParseCertificateTable(*pe::ParseImage(WithGap, &Error), &Error),
                                           *pe::ParseImage(WithGap, &Error)),
            0u);
}

}  // namespace
