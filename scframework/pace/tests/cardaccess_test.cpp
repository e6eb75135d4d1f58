/*
 * Checks the EF.CardAccess parser by building small files in hex, parsing them and comparing the
 * result as text. The helpers nest: tlv() encodes one element, the seq, set, canInfo and caKey
 * layers wrap it into a file, parsed() runs the parser, and summary() flattens the returned
 * CardAccessInfo into a line that a table row states literally. The other tests cover what such a
 * line cannot show: exceptions that leave the parser, very deep nesting, the numbers inside a DH
 * key, the OID classifiers and the reading of a single integer. The tests share nothing but
 * constants, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "asn-incl.h"
#include "scframework/core/textutils.h"
#include "scframework/pace/cardaccess.h"

namespace {

using scframework::core::IntBuffer;
using namespace scframework::pace;

// One DER element: tag and content in hex, the length filled in.
std::string tlv(const std::string& tag, const std::string& content) {
  // Counts decoded bytes, not hex digits, because a DER length is in bytes: the content "020105"
  // gives n = 3.
  const std::size_t n = scframework::core::hexToBytes(content).size();
  std::ostringstream out;
  out << std::hex << std::uppercase;
  out << tag;
  // DER wants the shortest length form, so 127 bytes are written 7F, 128 bytes 8180 and 256 bytes
  // 820100. The added "0" keeps an even number of hex digits, since the stream drops leading
  // zeros. Content must stay below 65536 bytes, as there is no form with three length bytes.
  if (n < 0x80) {
    out << (n < 16 ? "0" : "") << n;
  } else if (n < 0x100) {
    out << "81" << (n < 16 ? "0" : "") << n;
  } else {
    out << "82" << (n < 0x1000 ? "0" : "") << n;
  }
  return out.str() + content;
}
std::string seq(const std::string& content) { return tlv("30", content); }
std::string set(const std::string& content) { return tlv("31", content); }

// Complete OBJECT IDENTIFIER elements, with tag and length, ready to be put in front of other
// content. The first content byte 04 stands for the two arcs 0.4, so this one reads
// 0.4.0.127.0.7.2.2.4.2.2, the text that the expected strings contain.
const std::string kOidPaceEcdhGmAes128 = "060A04007F00070202040202";
const std::string kOidPaceDhGm3Des = "060A04007F00070202040101";
const std::string kOidPaceChipMapping = "060A04007F00070202040602";
const std::string kOidPaceEcdhGmDomain = "060904007F000702020402";
const std::string kOidCan = "060904007F000702020C02";
const std::string kOidPin = "060904007F000702020C03";
const std::string kOidCaPublicKeyEcdh = "060904007F000702020102";
const std::string kOidTerminalAuthentication = "060804007F0007020202";
const std::string kOidCardInfo = "060804007F0007020206";
const std::string kStandardized = "300A060704007F00070102";  // without parameters; see domain()

// The id is a whole encoded element, not a bare number: "02010D" is INTEGER 13. That lets a test
// put a wrong type in its place.
std::string domain(const std::string& id) { return seq("060704007F00070102" + id); }
// Here the id is one bare byte in hex, because the INTEGER header "0201" is fixed. The optional
// part is a further SEQUENCE; without it the rows expect lengths 4, 8 and 8, with it -1 for each
// length it leaves out. The flags row sets bits 0, 5 and 12 and expects 33, that is 1 + 32, so bit
// 12 does not show in the value.
std::string canInfo(const std::string& id, const std::string& optional = "") {
  return seq(kOidCan + seq("0201" + id) + optional);
}
// The bits start with the BIT STRING's count of unused bits, so "00040102" carries the key 040102.
// For a DH key the rest must itself be an INTEGER: "0002020085" carries 0085, which the rows
// expect as 85.
std::string caKey(const std::string& algorithm, const std::string& bits, const std::string& keyId) {
  return seq(kOidCaPublicKeyEcdh + seq(algorithm + tlv("03", bits)) + "0201" + keyId);
}
const std::string kEcAlgorithm = seq("06072A8648CE3D0201");
const std::string kDhAlgorithm = seq("06092A864886F70D010301");

// Writes the groups in a fixed order whatever their order in the file, so expected strings follow
// this function and not the input. In the row pin_and_can the PIN comes first in the file, yet
// pwd2 is printed before pwd3.
std::string summary(const CardAccessInfo& info) {
  std::ostringstream out;
  for (const auto& p : info.paceProtocols) out << "pace " << p.protocol << " " << p.version << " " << p.parameterId << ";";
  for (const auto& [type, p] : info.passwords)
    out << "pwd" << type << " " << p.passwordId << " " << p.minLength << " " << p.maxLength << " " << p.storedLength
        << " " << int(p.padChar) << " " << p.flags << " " << p.passwordType << ";";
  for (const auto& c : info.chipAuthentications) out << "ca " << c.protocol << " " << c.version << " " << c.keyId << ";";
  for (const auto& d : info.chipAuthenticationDomains)
    out << "cad " << d.protocol << " " << d.domain.parameterIds.at(0) << " " << d.keyId << ";";
  for (const auto& k : info.chipAuthenticationKeys)
    out << "key " << k.keyAlgorithm << " " << scframework::core::bytesToHex(k.publicKey) << " " << k.keyId << ";";
  if (info.hasTerminalAuthentication) out << "ta;";
  if (info.cardInfoUrl) out << "url " << *info.cardInfoUrl << ";";
  return out.str();
}

std::string parsed(const std::string& hex) { return summary(parseCardAccess(IntBuffer<unsigned char>(hex))); }

// An empty expected string means that nothing was recorded, either because the file as a whole did
// not decode or because each of its elements was skipped. The name appears in the failure message.
struct CardAccessCase {
  const char* name;
  std::string input;
  std::string expected;
};

// The first two rows are the EF.CardAccess files of ICAO Doc 9303-11 Appendix G.1 (ECDH generic
// mapping, brainpoolP256r1) and G.2 (DH generic mapping, 1024-bit group); the others are built here.
const CardAccessCase kCases[] = {
    {"icao_g1_ecdh", "31143012060A04007F0007020204020202010202010D", "pace 0.4.0.127.0.7.2.2.4.2.2 2 13;"},
    {"icao_g2_dh", "31143012060A04007F00070202040102020102020100", "pace 0.4.0.127.0.7.2.2.4.1.2 2 0;"},
    {"empty_file", "", ""},
    {"an_integer", "020105", ""},
    {"cut_set", "31143012060A04007F00070202040202020102", ""},
    {"two_pace_infos_without_parameter_and_mapping_arc_6",
     set(seq(kOidPaceEcdhGmAes128 + "020102") + seq(kOidPaceChipMapping + "020102020108") +
         seq(kOidPaceDhGm3Des + "020101020102")),
     "pace 0.4.0.127.0.7.2.2.4.2.2 2 0;pace 0.4.0.127.0.7.2.2.4.1.1 1 2;"},
    {"domain_parameter_info_only", set(seq(kOidPaceEcdhGmDomain + domain("02010D") + "020101")), ""},
    {"domain_parameter_info_other_algorithm", set(seq(kOidPaceEcdhGmDomain + kStandardized)), ""},
    {"two_can_infos_first_stays", set(canInfo("02") + canInfo("05")), "pwd2 2 4 8 8 255 0 1;"},
    {"optional_data_with_flags_only", set(canInfo("02", seq("030100"))), "pwd2 2 -1 -1 -1 255 0 2;"},
    {"pwd_flags_bits_0_5_12", set(canInfo("02", seq("0303038408"))), "pwd2 2 -1 -1 -1 255 33 2;"},
    {"pad_char_zero_and_lengths",
     set(canInfo("02", seq("030100" "830101" "840106" "850108" "86010A" "870100"))), "pwd2 2 6 10 8 0 0 1;"},
    {"pin_and_can", set(seq(kOidPin + seq("020103")) + canInfo("02")), "pwd2 2 4 8 8 255 0 1;pwd3 3 4 8 8 255 0 1;"},
    {"two_card_infos_second_url",
     set(seq(kOidCardInfo + tlv("16", "687474703A2F2F61")) + seq(kOidCardInfo + tlv("16", "687474703A2F2F62"))),
     "url http://b;"},
    {"two_ca_keys_no_ca_info",
     set(caKey(kEcAlgorithm, "00040102", "01") + caKey(kDhAlgorithm, "0002020085", "02")),
     "ca 0.4.0.127.0.7.2.2.1.2 0 1;ca 0.4.0.127.0.7.2.2.1.2 0 2;"
     "key 1.2.840.10045.2.1 040102 1;key 1.2.840.113549.1.3.1 85 2;"},
    {"dh_key_without_integer_skipped", set(caKey(kDhAlgorithm, "00040102", "02")), ""},
    {"ec_key_with_parameters_that_are_no_curve_skipped",
     set(caKey(seq("06072A8648CE3D0201" "020101"), "00040102", "01")), ""},
    {"dh_key_with_parameters_and_leading_zero",
     set(caKey(seq("06092A864886F70D010301" + seq("020117020105")), "000203000085", "03")),
     "ca 0.4.0.127.0.7.2.2.1.2 0 3;key 1.2.840.113549.1.3.1 85 3;"},
    {"undecodable_terminal_authentication", set(seq(kOidTerminalAuthentication + "040100")), ""},
    {"terminal_authentication", set(seq(kOidTerminalAuthentication + "020101")), "ta;"},
    {"undecodable_element_between_good_ones",
     set(seq(kOidPaceEcdhGmAes128 + "020102") + seq(kOidPaceDhGm3Des + "040102") + canInfo("01")),
     "pace 0.4.0.127.0.7.2.2.4.2.2 2 0;pwd2 1 4 8 8 255 0 1;"},
};

// No row may throw: a damaged file such as cut_set, which announces 20 bytes and has 17, has to
// give an empty result, and a bad element between good ones has to cost that element alone.
TEST(CardAccess, Files) {
  for (const CardAccessCase& c : kCases) EXPECT_EQ(parsed(c.input), c.expected) << c.name;
}

// Separates two kinds of bad input. An element of the wrong shape is skipped, but a value that
// decodes and then does not fit its type raises an exception that reaches the caller. The version
// here is 0100000000, or 2 to the power of 32, one more than 32 bits can hold.
TEST(CardAccess, ConversionErrorsLeaveTheParse) {
  try {
    parsed(set(seq(kOidPaceEcdhGmAes128 + "02050100000000")));
    FAIL() << "a 5-octet version was converted";
  } catch (const SNACC::SnaccException& e) {
    EXPECT_STREQ(e.what(), "integer is too big for conversion to type");
  }
  // The domain parameter id is an OCTET STRING instead of an INTEGER, which also throws, unlike
  // the wrongly typed version in the table.
  EXPECT_THROW(parsed(set(seq(kOidPaceEcdhGmDomain + domain("04010D")))), SNACC::SnaccException);
}

// Nesting has to be cut off before it exhausts the stack, and the valid OID in front must not
// survive as a half-read entry. The first input nests 300 SEQUENCEs of known length around a NULL.
TEST(CardAccess, DeepNestingIsRefused) {
  std::string nested = "0500";
  for (int i = 0; i < 300; ++i) nested = seq(nested);
  EXPECT_EQ(parsed(set(seq(kOidPaceEcdhGmAes128 + nested))), "");
  // Each "3080" opens a SEQUENCE of indefinite length. The loop overwrites all 16000 digits, so no
  // 0000 end marker is left to close a level.
  std::string indefinite(4000 * 4, '0');
  for (int i = 0; i < 4000; ++i) indefinite.replace(i * 4, 4, "3080");
  EXPECT_EQ(parsed("3180" "3080" + kOidPaceEcdhGmAes128 + indefinite), "");
}

TEST(CardAccess, DhKeyParameters) {
  const CardAccessInfo info = parseCardAccess(IntBuffer<unsigned char>(
      set(caKey(seq("06092A864886F70D010301" + seq("020117020105")), "0002020085", "03"))));
  // Fatal on purpose, because the lines below index element 0.
  ASSERT_EQ(info.chipAuthenticationKeys.size(), 1u);
  const auto& dh = info.chipAuthenticationKeys[0].dhParameters;
  EXPECT_TRUE(dh.getP() == scframework::crypto::BigInteger(23));
  EXPECT_TRUE(dh.getG() == scframework::crypto::BigInteger(5));
  // A DH key leaves the EC half of the entry at order zero, which tells the two kinds apart.
  EXPECT_TRUE(info.chipAuthenticationKeys[0].ecParameters.getOrder() == scframework::crypto::BigInteger(0));
}

// The number of arcs counts as much as the prefix: ...4.2 is a domain parameter OID and no
// PaceInfo, ...4.4.4 is a PaceInfo, and ...2.2 with one more arc is no longer terminal
// authentication. Mapping arc 6 is refused, as in the table.
TEST(CardAccess, Classifiers) {
  EXPECT_TRUE(isPaceInfoProtocol("0.4.0.127.0.7.2.2.4.4.4"));
  EXPECT_FALSE(isPaceInfoProtocol("0.4.0.127.0.7.2.2.4.6.2"));
  EXPECT_FALSE(isPaceInfoProtocol("0.4.0.127.0.7.2.2.4.2"));
  EXPECT_TRUE(isPaceDomainParameterInfoProtocol("0.4.0.127.0.7.2.2.4.2"));
  EXPECT_TRUE(isChipAuthenticationInfoProtocol("0.4.0.127.0.7.2.2.3.2.4"));
  EXPECT_TRUE(isChipAuthenticationDomainParameterInfoProtocol("0.4.0.127.0.7.2.2.3.1"));
  EXPECT_TRUE(isChipAuthenticationPublicKeyInfoProtocol("0.4.0.127.0.7.2.2.1.1"));
  EXPECT_FALSE(isChipAuthenticationPublicKeyInfoProtocol("0.4.0.127.0.7.2.2.1.3"));
  EXPECT_TRUE(isTerminalAuthenticationInfoProtocol("0.4.0.127.0.7.2.2.2"));
  EXPECT_FALSE(isTerminalAuthenticationInfoProtocol("0.4.0.127.0.7.2.2.2.2"));
  EXPECT_TRUE(isCardInfoProtocol("0.4.0.127.0.7.2.2.6"));
  EXPECT_TRUE(isPrivilegedTerminalInfoProtocol("0.4.0.127.0.7.2.2.8"));
  EXPECT_TRUE(isPasswordInfoProtocol("0.4.0.127.0.7.2.2.12.4"));
  EXPECT_EQ(passwordTypeFromProtocol("0.4.0.127.0.7.2.2.12.1"), 1);
  EXPECT_EQ(passwordTypeFromProtocol("0.4.0.127.0.7.2.2.12.4"), 4);
  // Zero is the answer for a password arc outside the known ones.
  EXPECT_EQ(passwordTypeFromProtocol("0.4.0.127.0.7.2.2.12.5"), 0);
}

// The input is a whole element with tag and length. Content is two's complement, so four FF bytes
// are -1, and another tag throws instead of giving a default.
TEST(CardAccess, ReadParameterInteger) {
  EXPECT_EQ(readParameterInteger(IntBuffer<unsigned char>(std::string("02010D"))), 13);
  EXPECT_EQ(readParameterInteger(IntBuffer<unsigned char>(std::string("0204FFFFFFFF"))), -1);
  EXPECT_THROW(readParameterInteger(IntBuffer<unsigned char>(std::string("04010D"))), SNACC::SnaccException);
}

}  // namespace
