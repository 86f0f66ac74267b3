#include "hostlib/pe/PeSignature.h"

#include "hostlib/HexText.h"
#include "hostlib/pe/Sha256.h"

#include <algorithm>
#include <cstdio>

namespace pe {
namespace {

using hostlib::HexText;

// T appears in no parameter, so each caller has to name it, as in Fail<Tlv>(...).
template <typename T>
std::optional<T> Fail(std::string* Error, const std::string& Message) {
  if (Error != nullptr) *Error = Message;
  return std::nullopt;
}

// The caller must have shown that four bytes are there. Widening each byte first keeps a top byte
// of 0x80 or more from being shifted into the sign bit of an int.
uint32_t Le32(const std::vector<uint8_t>& B, size_t At) {
  return uint32_t{B[At]} | uint32_t{B[At + 1]} << 8 | uint32_t{B[At + 2]} << 16 | uint32_t{B[At + 3]} << 24;
}
uint16_t Le16(const std::vector<uint8_t>& B, size_t At) { return static_cast<uint16_t>(B[At] | B[At + 1] << 8); }

// ---- DER: just the tag-length-value walk -----------------------------------

constexpr uint8_t TAG_INTEGER = 0x02;
constexpr uint8_t TAG_OID = 0x06;
constexpr uint8_t TAG_UTF8 = 0x0C;
constexpr uint8_t TAG_PRINTABLE = 0x13;
constexpr uint8_t TAG_T61 = 0x14;
constexpr uint8_t TAG_IA5 = 0x16;
constexpr uint8_t TAG_BMP = 0x1E;
// SEQUENCE (0x10) and SET (0x11) carry the constructed bit 0x20, as they do in DER, so the tag
// byte can be compared whole.
constexpr uint8_t TAG_SEQUENCE = 0x30;
constexpr uint8_t TAG_SET = 0x31;
// Context-specific (0x80) and constructed (0x20) with number 0 or 1: these mark the wrapped
// content and the optional fields.
constexpr uint8_t TAG_CONTEXT_0 = 0xA0;
constexpr uint8_t TAG_CONTEXT_1 = 0xA1;

// The positions count from the start of the whole buffer, not from the parent element, so Body and
// End can go straight into a new DerReader on the same bytes. An empty element has Body equal to
// End.
struct Tlv {
  uint8_t Tag = 0;
  size_t Begin = 0;  // the whole element, header included
  size_t Body = 0;
  size_t End = 0;
};

// The elements of [Begin, End) of Der one after another; each read is
// checked against End, and a failure keeps its first message.
class DerReader {
 public:
  // End must not exceed the size of Der, since reads are checked against End alone. Der is held by
  // reference and must outlive the reader.
  DerReader(const std::vector<uint8_t>& Der, size_t Begin, size_t End) : mDer(Der), mAt(Begin), mEnd(End) {}

  bool AtEnd() const { return mAt >= mEnd; }
  // The 0 at the end equals none of the tags that callers look for, so a missing optional field
  // and the end of the data look alike to them.
  uint8_t PeekTag() const { return AtEnd() ? 0 : mDer[mAt]; }

  std::optional<Tlv> Next(uint8_t Expected, const char* What, std::string* Error) {
    if (AtEnd()) return Fail<Tlv>(Error, std::string("PKCS#7: ") + What + " missing");
    Tlv T;
    T.Begin = mAt;
    T.Tag = mDer[mAt];
    if ((T.Tag & 0x1F) == 0x1F) return Fail<Tlv>(Error, std::string("PKCS#7: ") + What + ": a multi-byte tag");
    if (T.Tag != Expected) {
      return Fail<Tlv>(Error,
                       std::string("PKCS#7: ") + What + ": tag " + HexText(T.Tag) + ", not " + HexText(Expected));
    }
    size_t At = mAt + 1;
    if (At >= mEnd) return Fail<Tlv>(Error, std::string("PKCS#7: ") + What + ": no length");
    size_t Length = mDer[At++];
    if (Length == 0x80) return Fail<Tlv>(Error, std::string("PKCS#7: ") + What + ": indefinite length (not DER)");
    if (Length > 0x80) {
      const size_t Count = Length - 0x80;
      if (Count > 4 || Count > mEnd - At) return Fail<Tlv>(Error, std::string("PKCS#7: ") + What + ": bad length");
      Length = 0;
      for (size_t I = 0; I < Count; ++I) Length = Length << 8 | mDer[At++];
    }
    if (Length > mEnd - At) return Fail<Tlv>(Error, std::string("PKCS#7: ") + What + " runs past what holds it");
    T.Body = At;
    T.End = At + Length;
    mAt = T.End;
    return T;
  }

 private:
  const std::vector<uint8_t>& mDer;
  size_t mAt, mEnd;
};

// Each number is in base 128, with the high bit set on all its bytes but the last: 86 48 is 6 *
// 128 + 72 = 840. An empty body gives an empty string.
std::string OidText(const std::vector<uint8_t>& Der, const Tlv& T) {
  std::string Out;
  uint64_t Value = 0;
  bool First = true;
  for (size_t I = T.Body; I < T.End; ++I) {
    Value = Value << 7 | (Der[I] & 0x7F);
    if ((Der[I] & 0x80) != 0) continue;
    if (First) {
      // The first encoded number packs two, as 40 * first + second: 0x2A is 42 and gives 1.2, 0x55
      // is 85 and gives 2.5. The first part is at most 2, so everything from 80 up belongs to 2,
      // whose second part may exceed 39.
      const uint64_t Top = Value < 80 ? Value / 40 : 2;
      Out = std::to_string(Top) + "." + std::to_string(Value - Top * 40);
      First = false;
    } else {
      Out += "." + std::to_string(Value);
    }
    Value = 0;
  }
  return Out;
}

// Null means the OID is not in the table; NameText then prints the dotted number instead.
const char* AttributeName(const std::string& Oid) {
  static const struct {
    const char* Oid;
    const char* Name;
  } Names[] = {
      {"2.5.4.3", "CN"},  {"2.5.4.5", "serialNumber"}, {"2.5.4.6", "C"},
      {"2.5.4.7", "L"},   {"2.5.4.8", "ST"},           {"2.5.4.10", "O"},
      {"2.5.4.11", "OU"}, {"2.5.4.12", "title"},       {"1.2.840.113549.1.9.1", "emailAddress"},
  };
  for (const auto& N : Names) {
    if (Oid == N.Oid) return N.Name;
  }
  return nullptr;
}

// A string value as text: printable ASCII as it is, anything else \xNN
// (UTF-8 bytes, BMP characters as their code unit when above ASCII).
std::string ValueText(const std::vector<uint8_t>& Der, const Tlv& T) {
  std::string Out;
  auto Put = [&Out](unsigned Code) {
    if (Code >= 0x20 && Code < 0x7F && Code != '\\') {
      Out += static_cast<char>(Code);
    } else {
      char Text[12];
      std::snprintf(Text, sizeof Text, Code > 0xFF ? "\\u%04X" : "\\x%02X", Code);
      Out += Text;
    }
  };
  if (T.Tag == TAG_BMP) {
    for (size_t I = T.Body; I + 1 < T.End; I += 2) Put(unsigned{Der[I]} << 8 | Der[I + 1]);
  } else {
    for (size_t I = T.Body; I < T.End; ++I) Put(Der[I]);
  }
  return Out;
}

// A Name (SEQUENCE OF SET OF {type, value}) as "C=US, O=Example".
std::optional<std::string> NameText(const std::vector<uint8_t>& Der, const Tlv& Name, std::string* Error) {
  std::string Out;
  DerReader Rdns(Der, Name.Body, Name.End);
  while (!Rdns.AtEnd()) {
    const auto Rdn = Rdns.Next(TAG_SET, "name component", Error);
    if (!Rdn) return std::nullopt;
    DerReader Attributes(Der, Rdn->Body, Rdn->End);
    bool FirstInRdn = true;
    while (!Attributes.AtEnd()) {
      const auto Attribute = Attributes.Next(TAG_SEQUENCE, "name attribute", Error);
      if (!Attribute) return std::nullopt;
      DerReader Parts(Der, Attribute->Body, Attribute->End);
      const auto Type = Parts.Next(TAG_OID, "attribute type", Error);
      if (!Type) return std::nullopt;
      const uint8_t ValueTag = Parts.PeekTag();
      if (ValueTag != TAG_UTF8 && ValueTag != TAG_PRINTABLE && ValueTag != TAG_T61 && ValueTag != TAG_IA5 &&
          ValueTag != TAG_BMP) {
        return Fail<std::string>(Error, "PKCS#7: attribute value of tag " + HexText(ValueTag) + " is not a string");
      }
      const auto Value = Parts.Next(ValueTag, "attribute value", Error);
      if (!Value) return std::nullopt;
      const std::string Oid = OidText(Der, *Type);
      const char* Known = AttributeName(Oid);
      Out += std::string(Out.empty()  ? ""
                         : FirstInRdn ? ", "
                                      : " + ") +
             (Known ? Known : Oid) + "=" + ValueText(Der, *Value);
      FirstInRdn = false;
    }
  }
  return Out;
}

// Tags and lengths are compared along with the bodies; DER gives a value one encoding, so equal
// bytes mean equal values. The sizes must be compared first, as std::equal takes the length from A
// and would run past a shorter B.
bool SameBytes(const std::vector<uint8_t>& Der, const Tlv& A, const Tlv& B) {
  return A.End - A.Begin == B.End - B.Begin && std::equal(Der.begin() + static_cast<std::ptrdiff_t>(A.Begin),
                                                          Der.begin() + static_cast<std::ptrdiff_t>(A.End),
                                                          Der.begin() + static_cast<std::ptrdiff_t>(B.Begin));
}

// 1.2.840.113549.1.7.2, PKCS#7 signed data.
const uint8_t OID_SIGNED_DATA[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};

}  // namespace

std::optional<CertificateTable> ParseCertificateTable(const Image& Img, std::string* Error) {
  CertificateTable Table;
  const DataDirectory Dir = Img.Directory(DIR_SECURITY);
  if (Dir.Size == 0) return Table;
  const uint64_t End = uint64_t{Dir.Rva} + Dir.Size;
  if (End > Img.Bytes.size()) {
    return Fail<CertificateTable>(Error, "certificate table at file offset " + HexText(Dir.Rva) + " (" +
                                             HexText(Dir.Size) + " bytes) runs past the end of the file (" +
                                             HexText(Img.Bytes.size()) + " bytes)");
  }
  uint64_t DataEnd = Img.SizeOfHeaders;
  for (const Section& S : Img.Sections) {
    if (S.RawSize != 0) DataEnd = std::max<uint64_t>(DataEnd, uint64_t{S.RawPointer} + S.RawSize);
  }
  if (Dir.Rva < DataEnd) {
    return Fail<CertificateTable>(Error, "certificate table at file offset " + HexText(Dir.Rva) +
                                             " overlaps the headers or the sections' data (which end at " +
                                             HexText(DataEnd) + ")");
  }
  if (Dir.Rva % 8 != 0) {
    return Fail<CertificateTable>(
        Error, "certificate table at file offset " + HexText(Dir.Rva) + " is not on an 8-byte boundary");
  }
  Table.Offset = Dir.Rva;
  Table.Size = Dir.Size;
  for (uint64_t At = Dir.Rva; At < End;) {
    if (End - At < 8) {
      return Fail<CertificateTable>(Error, "certificate table: " + HexText(End - At) + " bytes at " + HexText(At) +
                                               " are less than a WIN_CERTIFICATE header");
    }
    Certificate C;
    C.Offset = static_cast<uint32_t>(At);
    C.Length = Le32(Img.Bytes, At);
    C.Revision = Le16(Img.Bytes, At + 4);
    C.Type = Le16(Img.Bytes, At + 6);
    if (C.Length < 8 || C.Length > End - At) {
      return Fail<CertificateTable>(Error, "certificate at file offset " + HexText(At) + ": its length " +
                                               HexText(C.Length) + " does not fit the table");
    }
    C.Data.assign(Img.Bytes.begin() + static_cast<std::ptrdiff_t>(At + 8),
                  Img.Bytes.begin() + static_cast<std::ptrdiff_t>(At + C.Length));
    Table.Entries.push_back(std::move(C));
    At = (At + Table.Entries.back().Length + 7) & ~uint64_t{7};
  }
  return Table;
}

std::optional<std::array<uint8_t, 32>> AuthenticodeSha256(const Image& Img, std::string* Error) {
  using Digest = std::array<uint8_t, 32>;
  std::string Problem;
  const auto Table = ParseCertificateTable(Img, &Problem);
  if (!Table) return Fail<Digest>(Error, Problem);
  const std::vector<uint8_t>& B = Img.Bytes;
  // ParseImage has read the optional header through its directories.
  const uint64_t Opt = uint64_t{Le32(B, 0x3C)} + 24;
  const uint64_t ChecksumAt = Opt + 64;
  const uint64_t SecurityAt = Opt + 112 + 8 * DIR_SECURITY;
  const bool HasSecurity = Img.Directories.size() > DIR_SECURITY;
  if (Img.SizeOfHeaders > B.size() || ChecksumAt + 4 > Img.SizeOfHeaders ||
      (HasSecurity && SecurityAt + 8 > Img.SizeOfHeaders)) {
    return Fail<Digest>(Error, "SizeOfHeaders " + HexText(Img.SizeOfHeaders) + " does not cover the optional header");
  }
  Sha256 Hash;
  Hash.Update(B.data(), ChecksumAt);
  if (HasSecurity) {
    Hash.Update(B.data() + ChecksumAt + 4, SecurityAt - ChecksumAt - 4);
    Hash.Update(B.data() + SecurityAt + 8, Img.SizeOfHeaders - SecurityAt - 8);
  } else {
    Hash.Update(B.data() + ChecksumAt + 4, Img.SizeOfHeaders - ChecksumAt - 4);
  }
  std::vector<Section> Sections;
  for (const Section& S : Img.Sections) {
    if (S.RawSize != 0) Sections.push_back(S);
  }
  std::sort(Sections.begin(), Sections.end(),
            [](const Section& L, const Section& R) { return L.RawPointer < R.RawPointer; });
  // What comes after the sections is counted as the firmware that checks
  // the signature counts it: from the number of bytes hashed so far (the
  // headers and every section's file data), the file's size less the
  // security directory's Size. With nothing after the table that is
  // everything up to the table; with data after it, that many of the
  // table's first bytes are taken in as well (pesign -h counts the same;
  // osslsigncode and sbsign hash up to the table instead).
  uint64_t Hashed = Img.SizeOfHeaders;
  for (const Section& S : Sections) {
    if (uint64_t{S.RawPointer} + S.RawSize > B.size()) {
      return Fail<Digest>(Error, "section " + DisplayName(S.Name) + ": its file data runs past the end of the file");
    }
    Hash.Update(B.data() + S.RawPointer, S.RawSize);
    Hashed += S.RawSize;
  }
  const uint64_t CertSize = HasSecurity ? Img.Directory(DIR_SECURITY).Size : 0;
  if (B.size() < Hashed + CertSize) {
    return Fail<Digest>(Error, "the headers and sections (" + HexText(Hashed) + " bytes) and the certificate table (" +
                                   HexText(CertSize) + ") add up to more than the file (" + HexText(B.size()) +
                                   " bytes)");
  }
  if (B.size() > Hashed + CertSize) Hash.Update(B.data() + Hashed, B.size() - Hashed - CertSize);
  return Hash.Final();
}

uint64_t BytesAfterCertificateTable(const CertificateTable& Table, const Image& Img) {
  if (Table.Size == 0) return 0;
  const uint64_t End = uint64_t{Table.Offset} + Table.Size;
  return Img.Bytes.size() > End ? Img.Bytes.size() - End : 0;
}

// Goes down to SignedData, takes the issuer and serial number from the first SignerInfo, then
// looks through the certificates for the one with that pair and returns its subject as text.
std::optional<std::string> SignerSubject(const std::vector<uint8_t>& Der, std::string* Error) {
  DerReader Top(Der, 0, Der.size());
  const auto ContentInfo = Top.Next(TAG_SEQUENCE, "ContentInfo", Error);
  if (!ContentInfo) return std::nullopt;
  DerReader Content(Der, ContentInfo->Body, ContentInfo->End);
  const auto Type = Content.Next(TAG_OID, "content type", Error);
  if (!Type) return std::nullopt;
  // The size test comes first, so that std::equal has enough bytes in Der to compare with.
  if (Type->End - Type->Body != sizeof OID_SIGNED_DATA ||
      !std::equal(OID_SIGNED_DATA, OID_SIGNED_DATA + sizeof OID_SIGNED_DATA,
                  Der.begin() + static_cast<std::ptrdiff_t>(Type->Body))) {
    return Fail<std::string>(Error, "PKCS#7: content type " + OidText(Der, *Type) + " is not signed data");
  }
  const auto Explicit = Content.Next(TAG_CONTEXT_0, "signed data", Error);
  if (!Explicit) return std::nullopt;
  DerReader Wrapper(Der, Explicit->Body, Explicit->End);
  const auto SignedData = Wrapper.Next(TAG_SEQUENCE, "SignedData", Error);
  if (!SignedData) return std::nullopt;
  DerReader Fields(Der, SignedData->Body, SignedData->End);
  // SignedData has a fixed field order, so fields not needed here are still read, to get past
  // them; a wrong tag or length in one is a failure.
  if (!Fields.Next(TAG_INTEGER, "SignedData version", Error) || !Fields.Next(TAG_SET, "digest algorithms", Error) ||
      !Fields.Next(TAG_SEQUENCE, "signed content", Error)) {
    return std::nullopt;
  }
  // The certificates come before the signer infos in the data, so their place is kept until it is
  // known which one to look for.
  std::optional<Tlv> Certificates;
  if (Fields.PeekTag() == TAG_CONTEXT_0) {
    Certificates = Fields.Next(TAG_CONTEXT_0, "certificates", Error);
    if (!Certificates) return std::nullopt;
  }
  if (Fields.PeekTag() == TAG_CONTEXT_1 && !Fields.Next(TAG_CONTEXT_1, "revocation lists", Error)) return std::nullopt;
  const auto SignerInfos = Fields.Next(TAG_SET, "signer infos", Error);
  if (!SignerInfos) return std::nullopt;
  DerReader Signers(Der, SignerInfos->Body, SignerInfos->End);
  const auto Signer = Signers.Next(TAG_SEQUENCE, "SignerInfo", Error);
  if (!Signer) return std::nullopt;
  DerReader SignerFields(Der, Signer->Body, Signer->End);
  if (!SignerFields.Next(TAG_INTEGER, "SignerInfo version", Error)) return std::nullopt;
  // CMS also lets a signer be named by a key identifier, which has another tag. Peeking first
  // gives that case a message of its own.
  if (SignerFields.PeekTag() != TAG_SEQUENCE) {
    return Fail<std::string>(Error, "PKCS#7: the signer is not named by issuer and serial number");
  }
  const auto IssuerAndSerial = SignerFields.Next(TAG_SEQUENCE, "issuer and serial number", Error);
  if (!IssuerAndSerial) return std::nullopt;
  DerReader Ids(Der, IssuerAndSerial->Body, IssuerAndSerial->End);
  const auto Issuer = Ids.Next(TAG_SEQUENCE, "signer's issuer", Error);
  // If the issuer failed, the serial number is not read, so the test on Serial covers both and the
  // issuer's message is kept.
  const auto Serial = Issuer ? Ids.Next(TAG_INTEGER, "signer's serial number", Error) : std::nullopt;
  if (!Serial) return std::nullopt;
  if (!Certificates) return Fail<std::string>(Error, "PKCS#7: no certificates, so no signer's subject");

  DerReader Certs(Der, Certificates->Body, Certificates->End);
  // The signer's own certificate may stand anywhere among the others in the set, so its position
  // tells nothing.
  while (!Certs.AtEnd()) {
    const auto Cert = Certs.Next(TAG_SEQUENCE, "certificate", Error);
    if (!Cert) return std::nullopt;
    DerReader CertFields(Der, Cert->Body, Cert->End);
    const auto Tbs = CertFields.Next(TAG_SEQUENCE, "TBSCertificate", Error);
    if (!Tbs) return std::nullopt;
    DerReader TbsFields(Der, Tbs->Body, Tbs->End);
    // The version is optional in a certificate: a version 1 certificate leaves it out and begins
    // with the serial number.
    if (TbsFields.PeekTag() == TAG_CONTEXT_0 && !TbsFields.Next(TAG_CONTEXT_0, "certificate version", Error)) {
      return std::nullopt;
    }
    const auto CertSerial = TbsFields.Next(TAG_INTEGER, "certificate serial number", Error);
    if (!CertSerial || !TbsFields.Next(TAG_SEQUENCE, "certificate signature algorithm", Error)) return std::nullopt;
    const auto CertIssuer = TbsFields.Next(TAG_SEQUENCE, "certificate issuer", Error);
    if (!CertIssuer || !TbsFields.Next(TAG_SEQUENCE, "certificate validity", Error)) return std::nullopt;
    const auto Subject = TbsFields.Next(TAG_SEQUENCE, "certificate subject", Error);
    if (!Subject) return std::nullopt;
    // A serial number is unique within one issuer alone, so both must match.
    if (SameBytes(Der, *CertSerial, *Serial) && SameBytes(Der, *CertIssuer, *Issuer)) {
      return NameText(Der, *Subject, Error);
    }
  }
  return Fail<std::string>(Error, "PKCS#7: no certificate matches the signer's issuer and serial number");
}

}  // namespace pe
