// The PIV card's objects in the card's own terms: the maker's objects (3FF0, 3FF3, 3FF6, 3FF7,
// 7F70 to 7F77), the discovery object, CHUID, key history, biometric information templates and
// certificate containers, and the fixture keys and certificates made from them.
//
// Written from the card's side with OpenSSL and the standard library only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/card/virtualcard.h"

namespace vcard {

// PIV algorithm identifiers.
constexpr std::uint8_t kAlg3des = 0x03;
constexpr std::uint8_t kAlgAes128 = 0x08;
constexpr std::uint8_t kAlgAes192 = 0x0A;
constexpr std::uint8_t kAlgAes256 = 0x0C;
constexpr std::uint8_t kAlgRsa2048 = 0x07;
constexpr std::uint8_t kAlgP256 = 0x11;
constexpr std::uint8_t kAlgP384 = 0x14;

// The 38 key references that hold a card holder's key, in the card's order, and the data-object
// tag of each one's certificate container (9A 5FC105, 9C 5FC10A, ... 11 to 19 C1 to C9).
const std::vector<std::uint8_t>& keyReferences();
Bytes certificateTag(std::uint8_t keyReference);  // empty for a reference without a container

// Fixture key pairs (tests/card/fixtures/<name>.pem, built into the library): "rsa2048-a",
// "rsa2048-b", "rsa2048-c", "rsa2048-ca", "p256-a", "p256-b", "p384-a", "p521-a" and the OPACITY signers
// "sm-signer-p256", "sm-signer-p384", "sm-signer-p521". PKCS #8 DER.
// Throws std::invalid_argument for another name.
Bytes fixtureKey(const std::string& name);
std::vector<std::string> fixtureKeyNames();

// DER SubjectPublicKeyInfo of a PKCS #8 key pair, or of the key of a DER certificate; empty
// when the bytes do not decode.
Bytes publicKeyInfo(const Bytes& pkcs8);
Bytes certificatePublicKeyInfo(const Bytes& certificate);

// An X.509 v3 certificate, signed with SHA-256 by the issuer key (self-signed when no issuer
// key is given). RSA issuers sign deterministically, so the same spec gives the same bytes.
struct CertificateSpec {
    std::string subject;      // common name
    Bytes subjectKey;         // PKCS #8; its public key is certified
    std::string issuer;       // common name of the issuer ("" self-signed)
    Bytes issuerKey;          // PKCS #8 of the issuer (empty: self-signed)
    long serial = 1;
    std::string keyUsage;     // OpenSSL form, e.g. "critical,digitalSignature"; empty: no extension
    bool ca = false;          // basic constraints CA:TRUE
    std::size_t padTo = 0;    // a comment extension brings the DER to about this many bytes
    bool subjectKeyIdentifier = false;  // the extension, the SHA-1 of the public key (RFC 5280 method 1)
};
Bytes makeCertificate(const CertificateSpec& spec);
// The value of a DER certificate's subject key identifier; empty without one.
Bytes subjectKeyIdentifierOf(const Bytes& certificate);
// The PEM text of DER certificates, one after the other.
std::string pemOf(const std::vector<Bytes>& certificates);

// The fixture CA ("Virtual Card Root CA", key "rsa2048-ca") and a certificate it issues for
// the public key of a fixture key pair.
Bytes caCertificate();
Bytes issueCertificate(const std::string& subject, const Bytes& subjectKey, long serial, const std::string& keyUsage,
                       std::size_t padTo = 1100);

// 3FF0, the applet version: 53 02 VV VV, the raw form 01 02 VV VV, or a 3-byte value 53 03 ...
enum class VersionForm { Template, Raw, ThreeBytes };
Bytes appletVersionObject(std::uint16_t version, VersionForm form = VersionForm::Template);

// 7E { 4F <PIV AID>, 5F2F <policy, first byte high> }.
Bytes discoveryObject(std::uint16_t pinUsagePolicy);
// The first byte of a discovery object's PIN usage policy (5F2F); 0 without one.
std::uint8_t discoveryPolicyByte(const Bytes& discovery);
// 5FC102: 53 { 30 FASC-N, 34 GUID, 35 expiry, 3E signature (empty), FE }.
Bytes chuidObject(const Bytes& fascn, const Bytes& guid);
// 5FC10C: 53 { C1 01 n, C2 01 m, F3 <url>, FE 00 }.
Bytes keyHistoryObject(std::uint8_t onCard, std::uint8_t offCard, const std::string& url);
// 3FF3: 53 <the 26- or 21-byte PIN policy value>.
Bytes chvManagementObject(const Bytes& value);
// 7F71..7F76 (a PIN) and 7F70 / 7F77 (the biometric credential).
Bytes pinStatusObject(std::uint8_t tagLow, std::uint8_t tries, std::uint8_t status93,
                      std::optional<std::uint8_t> value94 = std::nullopt);
Bytes bioStatusObject(std::uint8_t tagLow, std::uint8_t tries, std::uint8_t status93,
                      std::optional<std::uint8_t> lastVerified41 = std::nullopt);
// 7F61 { 02 01 n, 7F60 { 83 01 q, A1 { 81 01 type, 82 01 subtype, 87 02 0101, 88 02 0005 } }... }.
struct BioTemplate {
    std::uint8_t qualifier = 0;
    std::uint8_t type = 8;  // fingerprint
    std::uint8_t subtype = 0;
};
Bytes bioGroupTemplate(const std::vector<BioTemplate>& templates);

// A certificate container as GET DATA returns it.
enum class CertForm {
    Plain,   // 53 { 70 DER, 71 01 00, 72 00, FE 00 }
    Gzip,    // 53 { 70 gzip(DER), 71 01 01, 72 00, FE 00 }
    Zlib,    // 53 { 70 zlib(DER), 71 01 01, 72 00, FE 00 }
    Broken,  // 53 { 70 <a cut gzip stream>, 71 01 01, 72 00, FE 00 }
    RawGzip, // 70 gzip(DER): one TLV that is no 53 template
};
Bytes certificateObject(const Bytes& der, CertForm form = CertForm::Plain);
// The content of tag 70 inside the 53 template of a certificate container; empty when there is none.
Bytes certificateContent(const Bytes& object);
// Deflate streams of stored blocks in the gzip (RFC 1952) and zlib (RFC 1950) wrappers.
Bytes gzipStored(const Bytes& data);
Bytes zlibStored(const Bytes& data);

// 3FF6 record: tag as 3 bytes big-endian, size as 2, the four rules.
Bytes containerInfoRecord(const Bytes& tag, std::uint16_t size, const std::array<std::uint8_t, 4>& rules);
// 3FF7 record: reference, algorithm, role, key size in bits, 00 00, origin | present, the four rules.
Bytes keyContainerRecord(std::uint8_t keyReference, const KeySlot& slot);
// Rewrites 3FF6 (from the containers and the stored objects) and 3FF7 (from the key slots, in
// the order of keyReferences(), then the others) of the application.
void updateMakerObjects(Application& app);

}  // namespace vcard
