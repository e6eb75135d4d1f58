// The worked examples of ICAO Doc 9303-11 (appendix G: generic mapping, G.1 over ECDH on
// brainpoolP256r1, G.2 over DH on the 1024-bit group of RFC 5114; appendix H: integrated mapping,
// H.1 over ECDH, H.2 over DH), replayed through the terminal's classes with the published
// ephemeral private keys: password key, nonce, mapping, shared secret, session keys, both tokens
// and the GENERAL AUTHENTICATE of step 4. Appendix G's password is its MRZ information; appendix
// H says it reuses it, but its K_pi is that of the CAN "123456", which the H rows use. The generic
// rows leave t and R_p(s, t) empty, the integrated rows the mapping keys; H.2 gives no chip
// private key, so its chip public key is checked as a key of the mapped group only.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "scframework/core/textutils.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/dhkey.h"
#include "scframework/framework-crypto/eckey.h"
#include "scframework/framework-crypto/hash.h"
#include "scframework/framework-crypto/symmetriccipher.h"
#include "scframework/iso7816/testing/scriptedapdustack.h"
#include "scframework/pace/mapping.h"
#include "scframework/pace/pace.h"
#include "scframework/pace/pacekdf.h"

namespace {

namespace crypto = scframework::crypto;
namespace pace = scframework::pace;
using scframework::iso7816::testing::ScriptedApduStack;
using Bytes = scframework::core::IntBuffer<unsigned char>;

// Both overloads format alike, so either byte container can be compared with the table. Its
// strings are upper case without separators, and a difference in spelling alone would fail a row.
std::string hexOf(const Bytes& b) { return scframework::core::bytesToHex(b.data(), b.size(), true); }
std::string hexOf(const std::vector<uint8_t>& b) { return scframework::core::bytesToHex(b.data(), b.size(), true); }
// The argument must not be null, because std::string cannot be built from a null pointer. Fields
// that a row leaves null are therefore read only behind a test of the mapping kind or of the
// pointer.
Bytes bytes(const char* hex) { return Bytes(std::string(hex)); }
// Takes the characters themselves, not hex: "123456" becomes the six bytes 31 to 36, where bytes()
// would make three. The terminating zero is left out.
Bytes text(const char* s) { return Bytes(reinterpret_cast<const unsigned char*>(s), std::string(s).size()); }

// One row is a full protocol run. Apart from the name, the OID and the password, the strings are
// hex, and a null pointer marks a value that the example does not have or does not publish.
struct WorkedExample {
  const char* name;
  const char* protocol;
  // With the protocol OID this fixes the static group: 13 is brainpoolP256r1 and 0 the 1024-bit
  // group.
  int32_t parameterId;
  int passwordType;            // kPacePasswordMrzInfo or kPacePasswordCan
  const char* password;
  const char* passwordKey;     // K_pi
  const char* encryptedNonce;  // z
  const char* nonce;           // s
  // Generic mapping: the terminal's mapping key pair, the chip's public mapping key and the
  // mapping secret (H, or h for DH). Integrated mapping: the nonce t and R_p(s, t).
  const char* terminalMappingPrivate;
  // For ECDH an uncompressed point, 04 followed by x and y, 65 bytes in all; for DH the bare
  // 128-byte group element. The other public keys have the same form.
  const char* terminalMappingPublic;
  const char* chipMappingPrivate;
  const char* chipMappingPublic;
  // Unlike the later shared secret, this is the whole point for ECDH, since the mapping goes on
  // calculating with it.
  const char* mappingSecret;
  const char* t;
  const char* pseudoRandom;
  const char* mappedGenerator;  // an uncompressed point, or g^ for DH
  const char* terminalPrivate;
  const char* terminalPublic;
  const char* chipPrivate;
  const char* chipPublic;
  // For ECDH the x coordinate alone, 32 bytes in G.1 and H.1, against 65 for the mapping secret.
  const char* sharedSecret;  // K
  const char* encryptionKey;  // K_enc
  const char* macKey;         // K_mac
  // Eight bytes. The fixed lengths in the scripted command and response of step 4 depend on that.
  const char* terminalToken;
  const char* chipToken;
};

// The document number, date of birth and date of expiry, each followed by its check digit: 9 + 1 +
// 6 + 1 + 6 + 1 = 24 characters. The check digits are hashed too, so leaving one out changes the
// password key.
const char kMrz[] = "T22000129364081251010318";
const char kCan[] = "123456";
// Both H rows share this key, and both G rows share theirs, because it follows from the password
// and the cipher and not from the group.
const char kCanPasswordKey[] = "59D30C904B9AACE1D7E5480273294CE3";

const WorkedExample kExamples[] = {
    {"G.1 ECDH generic mapping, brainpoolP256r1", "0.4.0.127.0.7.2.2.4.2.2", 13, pace::kPacePasswordMrzInfo,
     kMrz, "89DED1B26624EC1E634C1989302849DD", "95A3A016522EE98D01E76CB6B98B42C3", "3F00C4D39D153F2B2A214A078D899B22",
     "7F4EF07B9EA82FD78AD689B38D0BC78CF21F249D953BC46F4C6E19259C010F99",
     "047ACF3EFC982EC45565A4B155129EFBC74650DCBFA6362D896FC70262E0C2CC5E"
     "544552DCB6725218799115B55C9BAA6D9F6BC3A9618E70C25AF71777A9C4922D",
     "498FF49756F2DC1587840041839A85982BE7761D14715FB091EFA7BCE9058560",
     "04824FBA91C9CBE26BEF53A0EBE7342A3BF178CEA9F45DE0B70AA601651FBA3F57"
     "30D8C879AAA9C9F73991E61B58F4D52EB87A0A0C709A49DC63719363CCD13C54",
     "0460332EF2450B5D247EF6D3868397D398852ED6E8CAF6FFEEF6BF85CA57057FD5"
     "0840CA7415BAF3E43BD414D35AA4608B93A2CAF3A4E3EA4E82C9C13D03EB7181",
     nullptr, nullptr,
     "048CED63C91426D4F0EB1435E7CB1D74A46723A0AF21C89634F65A9AE87A9265E2"
     "8C879506743F8611AC33645C5B985C80B5F09A0B83407C1B6A4D857AE76FE522",
     "A73FB703AC1436A18E0CFA5ABB3F7BEC7A070E7A6788486BEE230C4A22762595",
     "042DB7A64C0355044EC9DF190514C625CBA2CEA48754887122F3A5EF0D5EDD301C"
     "3556F3B3B186DF10B857B58F6A7EB80F20BA5DC7BE1D43D9BF850149FBB36462",
     "107CF58696EF6155053340FD633392BA81909DF7B9706F226F32086C7AFF974A",
     "049E880F842905B8B3181F7AF7CAA9F0EFB743847F44A306D2D28C1D9EC65DF6DB"
     "7764B22277A2EDDC3C265A9F018F9CB852E111B768B326904B59A0193776F094",
     "28768D20701247DAE81804C9E780EDE582A9996DB4A315020B2733197DB84925", "F5F0E35C0D7161EE6724EE513A0D9A7F",
     "FE251C7858B356B24514B3BD5F4297D1", "C2B0BD78D94BA866", "3ABB9674BCE93C08"},
    {"G.2 DH generic mapping, 1024-bit group", "0.4.0.127.0.7.2.2.4.1.2", 0, pace::kPacePasswordMrzInfo, kMrz,
     "89DED1B26624EC1E634C1989302849DD", "854D8DF5827FA6852D1A4FA701CDDDCA", "FAE06BC79FEACDA8C2BE432C146CD8EC",
     "5265030F751F4AD18B08AC565FC7AC952E41618D",
     "23FB3749EA030D2A25B278D2A562047ADE3F01B74F17A15402CB7352CA7D2B3EB71C343DB13D1DEBCE9A3666DBCFC920"
     "B49174A602CB47965CAA73DC702489A44D41DB914DE9613DC5E98C94160551C0DF86274B9359BC0490D01B03AD54022D"
     "CB4F57FAD6322497D7A1E28D46710F461AFE710FBBBC5F8BA166F4311975EC6C",
     "66DDAFEAC1609CB5B963BB0CB3FF8B3E047F336C",
     "78879F57225AA8080D52ED0FC890A4B25336F699AA89A2D3A189654AF70729E623EA5738B26381E4DA19E004706FACE7"
     "B235C2DBF2F38748312F3C98C2DD4882A41947B324AA1259AC22579DB93F7085655AF30889DBB845D9E6783FE42C9F24"
     "49400306254C8AE8EE9DD812A804C0B66E8CAFC14F84D8258950A91B44126EE6",
     "5BABEBEF5B74E5BA94B5C063FDA15F1F1CDE94873EE0A5D3A2FCAB49F258D07F544F13CB66658C3AFEE9E727389BE3F6"
     "CBBBD32128A8C21DD6EEA3CF7091CDDFB08B8D007D40318DCCA4FFBF51208790FB4BD111E5A968ED6B6F08B26CA87C41"
     "0B3CE0C310CE104EABD16629AA48620C1279270CB0750C0D37C57FFFE302AE7F",
     nullptr, nullptr,
     "7C9CBFE98F9FBDDA8D143506FA7D9306F4CB17E3C71707AFF5E1C1A12370249684D64EE37AF44B8DBD9D45BF6023919C"
     "BAA027AB97ACC771666C8E98FF483301BFA4872DEDE9034EDFACB70814166B7F360676829B826BEA57291B5AD69FBC84"
     "EF1E779032A305803F74341793E869742D401325B37EE8565FFCDEE618342DC5",
     "89CCD99B0E8D3B1F11E1296DCA68EC53411CF2CA",
     "907D89E2D425A178AA81AF4A7774EC8E388C115CAE67031E85EECE520BD911551B9AE4D04369F29A02626C86FBC6747C"
     "C7BC352645B6161A2A42D44EDA80A08FA8D61B76D3A154AD8A5A51786B0BC07147057871A922212C5F67F43173172236"
     "B7747D1671E6D692A3C7D40A0C3C5CE397545D015C175EB5130551EDBC2EE5D4",
     "A5B780126B7C980E9FCEA1D4539DA1D27C342DFA",
     "075693D9AE941877573E634B6E644F8E60AF17A0076B8B123D9201074D36152BD8B3A213F53820C42ADC79AB5D0AEEC3"
     "AEFB91394DA476BD97B9B14D0A65C1FC71A0E019CB08AF55E1F729005FBA7E3FA5DC41899238A250767A6D46DB974064"
     "386CD456743585F8E5D90CC8B4004B1F6D866C79CE0584E49687FF61BC29AEA1",
     "6BABC7B3A72BCD7EA385E4C62DB2625BD8613B24149E146A629311C4CA6698E38B834B6A9E9CD7184BA8834AFF5043D4"
     "36950C4C1E7832367C10CB8C314D40E5990B0DF7013E64B4549E2270923D06F08CFF6BD3E977DDE6ABE4C31D55C0FA2E"
     "465E553E77BDF75E3193D3834FC26E8EB1EE2FA1E4FC97C18C3F6CFFFE2607FD",
     "2F7F46ADCC9E7E521B45D192FAFA9126", "805A1D27D45A5116F73C54469462B7D8", "B46DD9BD4D98381F",
     "917F37B5C0E6D8D1"},
    {"H.1 ECDH integrated mapping, brainpoolP256r1", "0.4.0.127.0.7.2.2.4.4.2", 13, pace::kPacePasswordCan, kCan,
     kCanPasswordKey, "14A6ABB492FD850B95C12AF208ED50E5", "2955FD6B7E7CC4C33A214849698EBE1D",
     nullptr, nullptr, nullptr, nullptr, nullptr, "5DD4CBFC96F5453B130D890A1CDBAE32",
     "A2F8FF2DF50E52C6599F386ADCB595D229F6A167ADE2BE5F2C3296ADD5B7430E",
     "048E82D31559ED0FDE92A4D0498ADD3C23BABA94FB77691E31E90AEA77FB17D427"
     "4C1AE14BD0C3DBAC0C871B7F3608169364437CA30AC243A089D3F266C1E60FAD",
     "A73FB703AC1436A18E0CFA5ABB3F7BEC7A070E7A6788486BEE230C4A22762595",
     "0489CBA23FFE96AA18D824627C3E934E54A9FD0B87A95D1471DC1C0ABFDCD640D4"
     "6755DE9B7B778280B6BEBD57439ADFEB0E21FD4ED6DF42578C13418A59B34C37",
     "107CF58696EF6155053340FD633392BA81909DF7B9706F226F32086C7AFF974A",
     "0467F78E5F7F7686082B293E8D087E056916D0F74BC01A5F8957D0DE45691E51E8"
     "932B69A962B52A0985AD2C0A271EE6A13A8ADDDCD1A3A994B9DED257F4D22753",
     "4F150FDE1D4F0E38E95017B891BAE17133A0DF45B0D3E18B60BA7BEAFDC2C713", "0D3FEB33251A6370893D62AE8DAAF51B",
     "B01E89E3D9E8719E586B50B4A7506E0B", "450F02B86F6A0909", "75D4D96E8D5B0308"},
    {"H.2 DH integrated mapping, 1024-bit group", "0.4.0.127.0.7.2.2.4.3.2", 0, pace::kPacePasswordCan, kCan,
     kCanPasswordKey, "9A0ED7B2B9E80C923CA7BDAF1B91924C", "FAE06BC79FEACDA8C2BE432C146CD8EC", nullptr, nullptr,
     nullptr, nullptr, nullptr, "B3A6DB3C870C3E99245E0D1C06B747DE",
     "A0C7C50C002061A51CC87D254EF38068607417B6EE1B36473CFB800D2D2E5FA2B6980F01105D24FAB22ACD1BFA5C8A4C"
     "093ECDFAFE6D7125D42A843E338603835CF19AFAFF75EFE21DC5F6AA1F9AE46C25087E7368166FB08C1E4627AFED7D93"
     "570417B790FF7F747E57F432B04E1236819E0DFEF5B6E77CA4999925328182D2",
     "1D7D767F11E333BCD6DBAEF40E799E7A926B96973550656FF3C830726D118D61C276CDCC61D475CF03A98E0C0E79CAEB"
     "A5BE25578BD4551D0B10903236F0B0F976852FA78EEA14EA0ACA87D1E91F688FE0DFF897BBE35A472621D343564B262F"
     "34223AE8FC59B664BFEDFA2BFE7516CA5510A6BBB633D517EC25D4E0BBAA16C2",
     "4BD0E54740F9A028E6A515BFDAF967848C4F5F5FFF65AA0915947FFD1A0DF2FA6981271BC905F3551457B7E03AC3B806"
     "6DE4AA406C1171FB43DD939C4BA16175103BA3DEE16419AA248118F90CC36A3D6F4C373652E0C3CCE7F0F1D0C5425B36"
     "00F0F0D6A67F004C8BBA33F2B4733C7252445C1DFC4F1107203F71D2EFB28161",
     "0F0CC62945A8029251FB7EF3C094E12EC68E4EF07F27CB9D9CD04C5C4250FAE0E4F8A951557E929AEB48E5C6DD47F2F5"
     "CD7C351A9BD2CD722C07EDE166770F08FFCB370262CF308DD7B07F2E0DA9CAAA1492344C852906919538C98A4BA4187E"
     "76CE9D87832386D319CE2E043C3343AEAE6EDBA1A9894DC5094D22F7FE1351D5",
     nullptr,
     "928D9A0F9DBA450F13FC859C6F290D1D36E42431138A4378500BEB4E0401854CFF111F71CB6DC1D0335807A11388CC8E"
     "AA87B07907AAD9FBA6B169AF6D8C26AF8DDDC39ADC3AD2E3FF882B84D23E9768E95A80E4746FB07A9767679FE92133B4"
     "D379935C771BD7FBED6C7BB4B1708B275EA75679524CDC9C6A91370CC662A2F3",
     "419410D6C0A17A4C07C54872CE1CBCEB0A2705C1A434C8A89A4CFE41F1D78124CA7EC52BDE7615E5345E48AB1ABB6E7D"
     "1D59A57F3174084D3CA4570397C1F62228BDFDB2DA191EA2239E2C060DBE3BBC23C2FCD0AF12E0F9E0B99FCF91FF1959"
     "011D5798B2FCBC1F14FCC24E441F4C8F9B08D977E9498560E63E7FFAB3134EA7",
     "01AFC10CF87BE36D8179E87370171F07", "23F0FBD05FD6C7B8B88F4C8309669061", "55D61977CBF5307E", "C2F04230187E1525"},
};

// A key pair of the published private key on the parameters (EC or DH).
std::unique_ptr<crypto::PublicKey> keyOf(const crypto::DomainParameter& parameters, const char* privateKey) {
  // The kind of parameters decides which factory is used, so the same code serves the static and
  // the mapped group. Parameters of neither kind give null, which replay() asserts against.
  if (const auto* ec = dynamic_cast<const crypto::ECParameter*>(&parameters))
    return crypto::createEcKey(*ec, bytes(privateKey));
  if (const auto* dh = dynamic_cast<const crypto::DHParameter*>(&parameters))
    return crypto::createDhKey(*dh, bytes(privateKey));
  return nullptr;
}

std::string generatorOf(const crypto::DomainParameter& parameters) {
  if (const auto* dh = dynamic_cast<const crypto::DHParameter*>(&parameters)) return hexOf(dh->getG().toBytes());
  // A cast to a reference, so parameters that are neither DH nor EC throw std::bad_cast here
  // instead of being read wrongly.
  const auto& ec = dynamic_cast<const crypto::ECParameter&>(parameters);
  // The coordinates are written at the byte length of the curve's prime, 32 for brainpoolP256r1. A
  // coordinate with leading zero bytes thus keeps its width and matches the published point.
  return hexOf(ec.getGenerator().toBuffer(static_cast<std::size_t>(ec.getCurve().getPrime().byteLength())));
}

// One example from its password to the step-4 GENERAL AUTHENTICATE; an assertion ends its row only.
void replay(const WorkedExample& e) {
  // Stands in for the PaceInfo a card would announce. The mapping, the hash, the cipher and the
  // key length are all derived from it, so a row selects its algorithms through the OID and the
  // parameter id alone.
  pace::PaceInfoRecord record;
  record.protocol = e.protocol;
  record.version = 2;
  record.parameterId = e.parameterId;
  // Declared before the protocol object that is built on it, so it is destroyed after it.
  ScriptedApduStack card;
  pace::PACE protocol(card);
  protocol.setPaceInfo(record);
  Bytes encKey, macKey;
  // The derive functions return ready objects and not key bytes, so the handler is how the test
  // sees K_enc and K_mac. It has to be set before they are called. A kind of -1 marks the key that
  // a call does not carry; without the two checks the second call could overwrite the key kept
  // from the first.
  protocol.setKeyHandler([&](int cipherKind, const Bytes& cipher, int macKind, const Bytes& mac) {
    if (cipherKind != -1) encKey = cipher;
    if (macKind != -1) macKey = mac;
  });
  const Bytes password = text(e.password);

  // The password key K_pi = KDF(f(pi), 3), f SHA-1 for the MRZ information and none for the CAN,
  // and the nonce.
  pace::PaceKdf kdf(record.kdfHash(), record.cipherFamily(), record.keyLengthBits());
  const Bytes f =
      e.passwordType == pace::kPacePasswordCan ? password : crypto::createHash(crypto::HASH_SHA1)->digest(password);
  // The counter 3 marks the password key and keeps it apart from the session keys, which use 1 and
  // 2. No extra nonce enters here, hence the empty last argument.
  EXPECT_EQ(hexOf(kdf.derive(f, 3, Bytes())), e.passwordKey);
  // Gets the password and not the key just checked, so the class must choose the right
  // preprocessing for the password type by itself. If the line above passes and this one fails,
  // the error lies in that choice or in the decryption.
  EXPECT_EQ(hexOf(protocol.decryptNonce(e.passwordType, password, bytes(e.encryptedNonce))), e.nonce);

  // The mapping.
  const std::unique_ptr<pace::Mapping> mapping = pace::newMapping(record);
  ASSERT_NE(mapping, nullptr);
  // The group before the mapping. The mapping key pairs belong to it, while the later ephemeral
  // keys belong to the mapped group.
  const std::unique_ptr<crypto::DomainParameter> staticParameters = record.standardDomainParameters();
  ASSERT_NE(staticParameters, nullptr);
  Bytes secret;
  // The class of the mapping, not a field of the row, selects the branch, and each branch reads
  // just the fields that its rows fill.
  if (auto* generic = dynamic_cast<pace::GenericMapping*>(mapping.get())) {
    const auto terminalMappingKey = keyOf(*staticParameters, e.terminalMappingPrivate);
    ASSERT_TRUE(terminalMappingKey);
    EXPECT_EQ(hexOf(terminalMappingKey->getPublicKeyBytes()), e.terminalMappingPublic);
    // Checks the row itself: the published chip key must belong to the published private key
    // before it is used as the peer's key. The result needs no null test, because keyOf() has just
    // succeeded on the same parameters.
    EXPECT_EQ(hexOf(keyOf(*staticParameters, e.chipMappingPrivate)->getPublicKeyBytes()), e.chipMappingPublic);
    // The terminal's private key is combined with the chip's public key, as in a live run, where
    // the terminal does not know the chip's private key.
    secret = generic->computeMappingSecret(*terminalMappingKey, bytes(e.chipMappingPublic));
    EXPECT_EQ(hexOf(secret), e.mappingSecret);
  } else {
    auto& integrated = dynamic_cast<pace::IntegratedMapping&>(*mapping);
    // In the integrated mapping the second input of map() is the nonce t itself; no key agreement
    // takes place.
    secret = bytes(e.t);
    Bytes x;
    // The pseudo-random value is reduced modulo the prime of the underlying field: the curve's
    // prime for ECDH, the group's own prime for DH.
    const crypto::BigInteger p =
        dynamic_cast<const crypto::ECParameter*>(staticParameters.get())
            ? dynamic_cast<const crypto::ECParameter&>(*staticParameters).getCurve().getPrime()
            : dynamic_cast<const crypto::DHParameter&>(*staticParameters).getP();
    // The result arrives in x and the return value reports success, so x is compared only after
    // the assertion.
    ASSERT_TRUE(integrated.pseudoRandom(x, bytes(e.nonce), secret, record.cipherKeyType(), p));
    EXPECT_EQ(hexOf(x), e.pseudoRandom);
  }
  // Uses the published nonce instead of the one decrypted above, so that a decryption error shows
  // up once and does not spoil the later steps. The public keys and shared secret below are also
  // taken from the row for this reason.
  const std::unique_ptr<crypto::DomainParameter> mapped = mapping->map(bytes(e.nonce), secret);
  ASSERT_NE(mapped, nullptr);
  // The mapping shows in the generator. G.1 and H.1 start from the same curve and end with
  // different points.
  EXPECT_EQ(generatorOf(*mapped), e.mappedGenerator);

  // The ephemeral keys on the mapped parameters and the shared secret.
  const std::unique_ptr<crypto::PublicKey> terminalKey = keyOf(*mapped, e.terminalPrivate);
  // The pair must be created on the mapped parameters. G.1 and H.1 use the same private key
  // A73FB703..., yet their public keys begin with 042DB7A6 and 0489CBA2, because the generators
  // differ.
  ASSERT_TRUE(terminalKey);
  EXPECT_EQ(hexOf(terminalKey->getPublicKeyBytes()), e.terminalPublic);
  // Keeps a null private key away from bytes(), which could not convert it.
  if (e.chipPrivate != nullptr) {
    EXPECT_EQ(hexOf(keyOf(*mapped, e.chipPrivate)->getPublicKeyBytes()), e.chipPublic);
  }
  // Runs for each row, as it needs the public key alone. Membership is tested against the mapped
  // group that the key was made for.
  EXPECT_TRUE(mapping->isValidPublicKey(*mapped, bytes(e.chipPublic)));
  // The agreement gets a plain pointer, so terminalKey remains the owner and must outlive the
  // call. It is needed once more for the card's token.
  EXPECT_EQ(hexOf(mapping->createKeyAgreement(terminalKey.get())->agree(bytes(e.chipPublic))), e.sharedSecret);

  // The session keys and the tokens of step 4.
  const std::unique_ptr<crypto::Hash> mac = protocol.deriveMacKey(bytes(e.sharedSecret));
  // The returned object is not kept. The call is there so that the handler receives K_enc, which
  // the next line compares.
  ASSERT_NE(protocol.deriveEncryptionKey(bytes(e.sharedSecret)), nullptr);
  EXPECT_EQ(hexOf(encKey), e.encryptionKey);
  EXPECT_EQ(hexOf(macKey), e.macKey);
  // The script must be in place before the exchange. The data field 7C0A8508 plus the token is 2 +
  // 2 + 8 = 12 bytes, hence Lc 0C, and the inner length 0A covers tag 85, its length and the
  // token. Class byte 00 instead of 10 marks the last command of the chain. The answer carries the
  // chip's token under tag 86, followed by the status 9000.
  card.expect("008600000C7C0A8508" + std::string(e.terminalToken) + "00",
              "7C0A8608" + std::string(e.chipToken) + "9000");
  Bytes cardToken;
  // The terminal's token is computed over the chip's public key. The row's token is part of the
  // expected command, so a wrong value appears as a mismatch of the script.
  const bool exchanged = protocol.exchangeTokens(*mac, bytes(e.chipPublic), cardToken);
  // Stands before the assertion, which would otherwise leave the function without showing which
  // command differed. The first entry is read only when there is one.
  EXPECT_TRUE(card.mismatches().empty()) << (card.mismatches().empty() ? "" : card.mismatches().front());
  ASSERT_TRUE(exchanged);
  EXPECT_EQ(hexOf(cardToken), e.chipToken);
  // The card's token is checked over the terminal's own public key, the reverse of the token sent.
  // Exchanging the two keys would make both sides fail.
  EXPECT_TRUE(protocol.verifyCardToken(*mac, *terminalKey, cardToken));
}

TEST(IcaoWorkedExamples, Table) {
  for (const WorkedExample& e : kExamples) {
    // The expectations inside replay() do not name their row, so this trace adds it to each
    // failure. Its scope is one pass of the loop, and as replay() builds all its objects anew, no
    // row depends on an earlier one.
    SCOPED_TRACE(e.name);
    replay(e);
  }
}

}  // namespace
