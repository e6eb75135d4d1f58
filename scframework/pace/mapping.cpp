/*
 * Turns the static domain parameters of a PACE record into ephemeral ones that depend on the nonce
 * s. newMapping picks the class, and generateMappingData gives the mapping data: a public key for
 * generic mappings, the nonce t for integrated ones. A generic mapping then needs
 * computeMappingSecret to combine its key pair with the card's data. map takes s with that secret,
 * or with t, and its result feeds generateKeyPair and createKeyAgreement. Peer values pass
 * isValidDhPublicValue or isValidEcPublicPoint before a private key works on them, and refused
 * values come back as null, empty or false.
 */
#include "scframework/pace/mapping.h"

#include <cstring>
#include <functional>
#include <stdexcept>
#include <utility>

#include "scframework/framework-crypto/cipherkey.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/eccurve.h"
#include "scframework/framework-crypto/eckey.h"
#include "scframework/framework-crypto/ecpointfunctions.h"
#include "scframework/framework-crypto/symmetriccipher.h"
#include "scframework/pace/pacedomainparameters.h"

namespace scframework::pace {

using crypto::BigInteger;
using Bytes = core::IntBuffer<unsigned char>;

namespace {

// Builds the record's standard parameters afresh and gives them out as T. The cast is tested
// before release(), so parameters of the other kind stay owned by the unique_ptr and are freed; a
// record without parameters also ends in null.
template <class T>
std::unique_ptr<T> staticParameters(const PaceInfoRecord& record) {
  std::unique_ptr<crypto::DomainParameter> parameters = record.standardDomainParameters();
  if (dynamic_cast<T*>(parameters.get()) == nullptr) return nullptr;
  return std::unique_ptr<T>(static_cast<T*>(parameters.release()));
}

// A vector copy of a secret for the interfaces that take vectors, wiped when it goes.
struct WipedVector {
  explicit WipedVector(const Bytes& bytes) : value(bytes.toVector()) {}
  ~WipedVector() { core::secureZero(value.data(), value.size()); }
  WipedVector(const WipedVector&) = delete;
  WipedVector& operator=(const WipedVector&) = delete;
  std::vector<uint8_t> value;
};

// Refuses the peer values the check refuses before the agreement sees them, and gives the secret
// at its full length: right-aligned in secretLength bytes (0: as the agreement gives it).
class CheckedKeyAgreement : public crypto::KeyAgreement {
 public:
  using Check = std::function<bool(const Bytes&)>;
  CheckedKeyAgreement(std::unique_ptr<crypto::KeyAgreement> agreement, Check check, std::size_t secretLength)
      : m_agreement(std::move(agreement)), m_check(std::move(check)), m_secretLength(secretLength) {}

  Bytes agree(Bytes peerPublicKey) override {
    if (!m_check(peerPublicKey)) return {};
    return fullLength(m_agreement->agree(std::move(peerPublicKey)));
  }

  Bytes agreeWithKey(const crypto::Key* peer) override {
    // The check works on encoded bytes, so a peer that is no PublicKey cannot be checked and is
    // refused like a bad value.
    const auto* publicKey = dynamic_cast<const crypto::PublicKey*>(peer);
    if (publicKey == nullptr || !m_check(Bytes(publicKey->getPublicKeyBytes()))) return {};
    return fullLength(m_agreement->agreeWithKey(peer));
  }

 private:
  Bytes fullLength(Bytes secret) const {
    // An empty secret means refusal or failure and must stay empty: padded, it would look like a
    // real secret of zeros. With m_secretLength 0 the size test holds for each secret, so nothing
    // is padded.
    if (secret.empty() || secret.size() >= m_secretLength) return secret;
    Bytes padded(m_secretLength);
    // For a 256-byte p and a 254-byte secret the copy starts at offset 2, leaving two zero bytes
    // in front. This relies on the new buffer starting out as zeros.
    std::memcpy(padded.data() + (m_secretLength - secret.size()), secret.data(), secret.size());
    return padded;
  }

  std::unique_ptr<crypto::KeyAgreement> m_agreement;
  Check m_check;
  std::size_t m_secretLength;
};

// The 128-bit and 256-bit constants c0 and c1 of the integrated mapping's pseudo-random function
// (BSI TR-03110 part 3, ICAO Doc 9303-11).
const Bytes& constant128(int index) {
  // Built once, on first use, from the hex text; index must be 0 or 1, as for constant256.
  static const Bytes c[] = {Bytes(std::string("A668892A7C41E3CA739F40B057D85904")),
                            Bytes(std::string("A4E136AC725F738B01C1F60217C188AD"))};
  return c[index];
}

const Bytes& constant256(int index) {
  static const Bytes c[] = {Bytes(std::string("D463D65234124EF7897054986DCA0A174E28DF758CBAA03F240616414D5A1676")),
                            Bytes(std::string("54BD7255F0AAF831BEC3423FCF39D69B6CBF066677D0FAAE5AADD99DF8E53517"))};
  return c[index];
}

// E_key(data): CBC with a zero IV, no padding; the data is whole blocks.
Bytes encipher(int cipherKeyType, const Bytes& key, const Bytes& data) {
  std::unique_ptr<crypto::CipherKey> cipherKey = crypto::createCipherKey(cipherKeyType, crypto::CIPHER_MODE_CBC, key);
  if (!cipherKey) throw std::runtime_error("PACE mapping: no cipher key");
  // The IV is one cipher block long: 8 bytes for 3DES, 16 for AES.
  cipherKey->setIv(Bytes(cipherKeyType == crypto::CIPHER_KEY_TDES112 ? 8 : 16));
  std::unique_ptr<crypto::SymmetricCipher> cipher = crypto::createSymmetricCipher(std::move(cipherKey), 0);
  std::vector<uint8_t> output = cipher->encrypt(data.data(), data.size());
  Bytes result(output);
  // The cipher's output can be key material, so the intermediate vector is wiped once result holds
  // the copy.
  core::secureZero(output.data(), output.size());
  return result;
}

}  // namespace

// ---- checks of the card's values ----

bool isValidDhPublicValue(const crypto::DHParameter& parameters, const Bytes& value) {
  const BigInteger& p = parameters.getP();
  // For p of 3 or less no y satisfies 1 < y < p - 1, and an empty value is refused before it is
  // read as a number.
  if (p.compare(BigInteger(3)) <= 0 || value.empty()) return false;
  const BigInteger y = octetsToBigInteger(value);
  // The values 1 and p - 1 have order 1 and 2, so a secret made from them could take at most two
  // values; 0 and anything from p upwards is no reduced group element.
  if (y.compare(BigInteger::One) <= 0 || y.compare(p.subtract(BigInteger::One)) >= 0) return false;
  const BigInteger& q = parameters.getQ();
  // A zero q stands for an unknown order, which leaves only the range check. With p = 23 and q =
  // 11, y = 2 passes since 2^11 = 2048 = 1 mod 23, while y = 5 gives 22 and is refused.
  return q.isZero() || BigInteger::modPow(y, q, p) == BigInteger::One;
}

bool isValidEcPublicPoint(const crypto::ECParameter& parameters, const Bytes& point) {
  const crypto::ECCurve& curve = parameters.getCurve();
  const BigInteger& p = curve.getPrime();
  if (p.compare(BigInteger(3)) <= 0) return false;
  const std::size_t coordinate = static_cast<std::size_t>(p.byteLength());
  // The size is tested first, so point[0] and both coordinate reads stay inside the buffer. A
  // 256-bit p needs 1 + 2 * 32 = 65 bytes.
  if (point.size() != 1 + 2 * coordinate || point[0] != 0x04) return false;
  const crypto::ECPoint candidate(Bytes(point.data() + 1, coordinate), Bytes(point.data() + 1 + coordinate, coordinate));
  // Coordinates must be reduced already; otherwise x and x + p would be two encodings of one
  // point.
  if (candidate.isInfinity() || candidate.getX().compare(p) >= 0 || candidate.getY().compare(p) >= 0) return false;
  const crypto::ECFpCurve arithmetic(curve);
  // This comes before the multiplication below, whose result says something about the subgroup
  // only for a point of this curve.
  if (!arithmetic.isOnCurve(candidate)) return false;
  // With a cofactor the point must also lie in the order-n subgroup.
  return parameters.getCofactor() == 1 || arithmetic.multiply(parameters.getOrder(), candidate).isInfinity();
}

// ---- bases ----

std::unique_ptr<crypto::DomainParameter> GenericMapping::map(Bytes, Bytes) { return nullptr; }

// Draws t as long as the cipher key, because pseudoRandom uses t as a key and refuses other
// lengths. The null return is the normal result here, so a caller cannot read it as failure the
// way it can for the generic mappings.
std::unique_ptr<crypto::PublicKey> IntegratedMapping::generateMappingData(Bytes& mappingData) {
  int32_t length = 32;
  switch (m_record.cipherKeyType()) {
    case crypto::CIPHER_KEY_TDES112:
    case crypto::CIPHER_KEY_AES128: length = 16; break;
    case crypto::CIPHER_KEY_AES192: length = 24; break;
    default: break;
  }
  mappingData = crypto::generateRandomBytes(length);
  return nullptr;
}

// Chains encryptions: the first key is s enciphered under t; each round then appends c1 enciphered
// under the current key to x and replaces that key by c0 enciphered under it. The collected bits
// are reduced mod p at the end.
bool IntegratedMapping::pseudoRandom(Bytes& out, const Bytes& s, const Bytes& t, int cipherKeyType,
                                     const BigInteger& p) const {
  out.resize(0, false);
  std::size_t blockLength = 0;  // l / 8
  std::size_t keyLength = 0;    // k / 8
  switch (cipherKeyType) {
    case crypto::CIPHER_KEY_TDES112:
    case crypto::CIPHER_KEY_AES128: blockLength = 16, keyLength = 16; break;
    case crypto::CIPHER_KEY_AES192: blockLength = 32, keyLength = 24; break;
    case crypto::CIPHER_KEY_AES256: blockLength = 32, keyLength = 32; break;
    default: return false;
  }
  // s is enciphered without padding and t serves as the key, so both lengths must match exactly; a
  // modulus of 1 or less leaves nothing useful to reduce to.
  if (s.size() != blockLength || t.size() != keyLength || p.compare(BigInteger::One) <= 0) return false;
  const Bytes& c0 = blockLength == 16 ? constant128(0) : constant256(0);
  const Bytes& c1 = blockLength == 16 ? constant128(1) : constant256(1);
  // The 64 bits beyond the length of p keep the reduction mod p nearly uniform. A 256-bit p wants
  // 320 bits: three rounds of 128 bits or two rounds of 256.
  const std::size_t wanted = static_cast<std::size_t>(p.bitLength()) + 64;

  Bytes key = encipher(cipherKeyType, t, s);
  // Only AES-192 is shortened here: the 32 bytes of output are cut to a 24-byte key. For the other
  // ciphers both lengths are equal.
  key.resize(keyLength, true);
  Bytes x;
  std::size_t bits = 0;
  do {
    // Both encryptions use the current key, so the output block and the next key must be computed
    // before key is overwritten.
    const Bytes block = encipher(cipherKeyType, key, c1);
    Bytes next = encipher(cipherKeyType, key, c0);
    next.resize(keyLength, true);
    key = std::move(next);
    const std::size_t used = x.size();
    // The earlier rounds' bytes must survive the resize, since the copy below fills only the new
    // tail.
    x.resize(used + block.size(), true);
    std::memcpy(x.data() + used, block.data(), block.size());
    bits += 8 * blockLength;
  } while (bits < wanted);
  octetsToBigInteger(x).mod(p).toBytes(out);
  return !out.empty();
}

// ---- the key-type operations ----

struct DhKeyType {
  using Parameters = crypto::DHParameter;
  using KeyPair = crypto::DHKey;
  static std::unique_ptr<KeyPair> createKey(const Parameters& parameters) { return crypto::createDhKey(parameters); }
  static std::unique_ptr<crypto::KeyAgreement> createAgreement(const KeyPair& key) {
    return crypto::createDhKeyAgreement(key);
  }
  static bool isValid(const Parameters& parameters, const Bytes& value) { return isValidDhPublicValue(parameters, value); }
  // The agreement drops leading zero bytes; the key derivation takes the secret as long as p.
  static std::size_t secretLength(const Parameters& parameters) {
    return static_cast<std::size_t>(parameters.getP().byteLength());
  }
  static std::vector<uint8_t> encode(const std::vector<uint8_t>& oidContent, const std::vector<uint8_t>& key) {
    return encodeDhPublicKeyDataObject(oidContent, key);
  }
};

// Offers the same static members as DhKeyType, which KeyTypeOperations calls by name; a further
// key type would have to supply them all.
struct EcKeyType {
  using Parameters = crypto::ECParameter;
  using KeyPair = crypto::ECKey;
  static std::unique_ptr<KeyPair> createKey(const Parameters& parameters) { return crypto::createEcKey(parameters); }
  static std::unique_ptr<crypto::KeyAgreement> createAgreement(const KeyPair& key) {
    return crypto::createEcdhKeyAgreement(key);
  }
  static bool isValid(const Parameters& parameters, const Bytes& point) { return isValidEcPublicPoint(parameters, point); }
  // The x-coordinate comes as long as the field.
  static std::size_t secretLength(const Parameters&) { return 0; }
  static std::vector<uint8_t> encode(const std::vector<uint8_t>& oidContent, const std::vector<uint8_t>& key) {
    return encodeEcPublicKeyDataObject(oidContent, key);
  }
};

// Casting a null pointer gives null, so missing parameters and parameters of the other kind leave
// by the same return. generateMappingData relies on this and passes its static parameters on
// without testing them.
template <class Base, class KeyType>
std::unique_ptr<crypto::PublicKey> KeyTypeOperations<Base, KeyType>::generateKeyPair(
    const crypto::DomainParameter* parameters) {
  const auto* own = dynamic_cast<const typename KeyType::Parameters*>(parameters);
  if (own == nullptr) return nullptr;
  std::unique_ptr<typename KeyType::KeyPair> key = KeyType::createKey(*own);
  if (!key || key->isNull()) return nullptr;
  return key;
}

// Wraps the plain agreement in CheckedKeyAgreement. The check owns its parameter object, but the
// inner agreement is still bound to the caller's key pair.
template <class Base, class KeyType>
std::unique_ptr<crypto::KeyAgreement> KeyTypeOperations<Base, KeyType>::createKeyAgreement(
    const crypto::PublicKey* keyPair) {
  const auto* key = dynamic_cast<const typename KeyType::KeyPair*>(keyPair);
  if (key == nullptr || key->isNull()) return nullptr;
  typename KeyType::Parameters parameters(key->getDomainParameter());
  // Read before parameters is moved into the lambda below; afterwards the object could no longer
  // be relied on for its length.
  const std::size_t secretLength = KeyType::secretLength(parameters);
  return std::make_unique<CheckedKeyAgreement>(
      KeyType::createAgreement(*key),
      [parameters = std::move(parameters)](const Bytes& value) { return KeyType::isValid(parameters, value); },
      secretLength);
}

template <class Base, class KeyType>
void KeyTypeOperations<Base, KeyType>::encodePublicKey(std::vector<uint8_t>& out, const std::vector<uint8_t>& oidContent,
                                                       const std::vector<uint8_t>& publicKey) {
  out = KeyType::encode(oidContent, publicKey);
}

// Parameters of the other key type give false rather than an error.
template <class Base, class KeyType>
bool KeyTypeOperations<Base, KeyType>::isValidPublicKey(const crypto::DomainParameter& parameters,
                                                        const Bytes& publicKey) const {
  const auto* own = dynamic_cast<const typename KeyType::Parameters*>(&parameters);
  return own != nullptr && KeyType::isValid(*own, publicKey);
}

// The template's members are defined in this source file and the key types are only declared in
// the header, so other files link against these four instantiations. A new base or key type needs
// its own line here.
template class KeyTypeOperations<GenericMapping, DhKeyType>;
template class KeyTypeOperations<IntegratedMapping, DhKeyType>;
template class KeyTypeOperations<GenericMapping, EcKeyType>;
template class KeyTypeOperations<IntegratedMapping, EcKeyType>;

// ---- generic DH ----

std::unique_ptr<crypto::PublicKey> GenericDHMapping::generateMappingData(Bytes& mappingData) {
  // Null when the record's parameters are not DH; generateKeyPair then gives null as well and
  // mappingData keeps its old content.
  const std::unique_ptr<crypto::DHParameter> parameters = staticParameters<crypto::DHParameter>(m_record);
  std::unique_ptr<crypto::PublicKey> key = generateKeyPair(parameters.get());
  if (key) mappingData = Bytes(key->getPublicKeyBytes());
  return key;
}

// Goes through the checked agreement, so a refused cardData gives an empty result and h comes as
// long as p. The agreement borrows keyPair only for the duration of this call.
Bytes GenericDHMapping::computeMappingSecret(const crypto::PublicKey& keyPair, const Bytes& cardData) {
  const std::unique_ptr<crypto::KeyAgreement> agreement = createKeyAgreement(&keyPair);
  if (!agreement) return {};
  return agreement->agree(cardData);
}

// With p = 23, q = 11, g = 2, s = 3 and h = 4 the new generator is 8 * 4 = 32 = 9 mod 23. With h =
// 3 the product is 24 = 1 mod 23, and the mapping is refused.
std::unique_ptr<crypto::DomainParameter> GenericDHMapping::map(Bytes s, Bytes h) {
  const std::unique_ptr<crypto::DHParameter> group = staticParameters<crypto::DHParameter>(m_record);
  if (!group) return nullptr;
  const BigInteger& p = group->getP();
  const BigInteger secret = octetsToBigInteger(h);
  // An empty or zero h would make the generator 0, and a value from p upwards is not a reduced
  // group element.
  if (secret.isZero() || secret.compare(p) >= 0) return nullptr;
  const BigInteger generator = crypto::modMultiply(BigInteger::modPow(group->getG(), octetsToBigInteger(s), p), secret, p);
  // A generator of 1 would make every ephemeral secret 1.
  if (generator.compare(BigInteger::One) <= 0) return nullptr;
  return std::make_unique<crypto::DHParameter>(p, generator, group->getQ());
}

// ---- generic ECDH ----

std::unique_ptr<crypto::PublicKey> GenericECDHMapping::generateMappingData(Bytes& mappingData) {
  const std::unique_ptr<crypto::ECParameter> parameters = staticParameters<crypto::ECParameter>(m_record);
  std::unique_ptr<crypto::PublicKey> key = generateKeyPair(parameters.get());
  if (key) mappingData = Bytes(key->getPublicKeyBytes());
  return key;
}

// Does not use createKeyAgreement, because that yields only the x-coordinate and map needs the
// whole point H. The peer check that the wrapper would make is therefore done here, before the
// private key is used.
Bytes GenericECDHMapping::computeMappingSecret(const crypto::PublicKey& keyPair, const Bytes& cardData) {
  const auto* key = dynamic_cast<const crypto::ECKey*>(&keyPair);
  if (key == nullptr || key->isNull() || !isValidEcPublicPoint(key->getDomainParameter(), cardData)) return {};
  return crypto::createEcdhKeyAgreement(*key)->computeSharedPointOctets(cardData.toVector());
}

std::unique_ptr<crypto::DomainParameter> GenericECDHMapping::map(Bytes s, Bytes h) {
  const std::unique_ptr<crypto::ECParameter> curve = staticParameters<crypto::ECParameter>(m_record);
  if (!curve || !isValidEcPublicPoint(*curve, h)) return nullptr;
  // Carries the curve and its static generator G into computeMappedGenerator; it is not anyone's
  // key.
  const std::unique_ptr<crypto::ECPublicKey> group = crypto::createEcPublicKey(*curve, curve->getGenerator());
  if (!group || group->isNull()) return nullptr;
  // Declared outside the try block, so the copy of s is wiped on the normal return and after an
  // exception alike.
  const WipedVector scalar(s);
  crypto::ECPoint generator;
  try {
    generator = crypto::computeMappedGenerator(*group, scalar.value, h.toVector());
  } catch (const std::runtime_error&) {
    return nullptr;  // s * G + H is the point at infinity
  }
  return makeMappedEcParameters(curve->getCurve(), generator, curve->getOrder(), curve->getCofactor());
}

// ---- integrated DH and ECDH ----

std::unique_ptr<crypto::DomainParameter> IntegratedDHMapping::map(Bytes s, Bytes t) {
  const std::unique_ptr<crypto::DHParameter> group = staticParameters<crypto::DHParameter>(m_record);
  // The exponent below divides by q, so a group of unknown order cannot be mapped this way.
  if (!group || group->getQ().isZero()) return nullptr;
  const BigInteger& p = group->getP();
  Bytes x;
  if (!pseudoRandom(x, s, t, m_record.cipherKeyType(), p)) return nullptr;
  // Raising to (p - 1) / q moves the value into the subgroup of order q. With p = 23 and q = 11
  // the exponent is 2: x = 5 gives 25 = 2, which has order 11, while x = 22 gives 1 and is refused
  // below.
  const BigInteger exponent = p.subtract(BigInteger::One).divide(group->getQ());
  const BigInteger generator = BigInteger::modPow(octetsToBigInteger(x), exponent, p);
  if (generator.compare(BigInteger::One) <= 0) return nullptr;
  return std::make_unique<crypto::DHParameter>(p, generator, group->getQ());
}

std::unique_ptr<crypto::DomainParameter> IntegratedECDHMapping::map(Bytes s, Bytes t) {
  const std::unique_ptr<crypto::ECParameter> curve = staticParameters<crypto::ECParameter>(m_record);
  if (!curve) return nullptr;
  Bytes x;
  crypto::ECPoint generator;
  // The order matters: pseudoRandom fills x, and pointEncoding runs only if that succeeded.
  if (!pseudoRandom(x, s, t, m_record.cipherKeyType(), curve->getCurve().getPrime()) ||
      !pointEncoding(*this, generator, x))
    return nullptr;
  return makeMappedEcParameters(curve->getCurve(), generator, curve->getOrder(), curve->getCofactor());
}

// ---- free functions ----

std::unique_ptr<Mapping> newMapping(PaceInfoRecord record) {
  // The record is moved only in the branch that returns, after its tests have been read.
  if (record.isGenericMapping() && record.isDh()) return std::make_unique<GenericDHMapping>(std::move(record));
  if (record.isGenericMapping() && record.isEcdh()) return std::make_unique<GenericECDHMapping>(std::move(record));
  if (record.isIntegratedMapping() && record.isDh()) return std::make_unique<IntegratedDHMapping>(std::move(record));
  if (record.isIntegratedMapping() && record.isEcdh()) return std::make_unique<IntegratedECDHMapping>(std::move(record));
  return nullptr;
}

std::unique_ptr<crypto::ECParameter> makeMappedEcParameters(const crypto::ECCurve& curve, const crypto::ECPoint& generator,
                                                            const BigInteger& order, int32_t cofactor) {
  return std::make_unique<crypto::ECParameter>(curve, generator, order, cofactor);
}

// Computes two candidates, x2 and x3 = alpha * x2, chosen so that the curve's right-hand side is a
// square for at least one of them. For y^2 = x^3 + x + 6 mod 11, t = 2 gives alpha = 7, x2 = 10,
// h2 = 4, A = 5 and the point (10, 9).
bool pointEncoding(const Mapping& mapping, crypto::ECPoint& out, const Bytes& x) {
  const std::unique_ptr<crypto::ECParameter> parameters = staticParameters<crypto::ECParameter>(mapping.getRecord());
  if (!parameters) return false;
  const crypto::ECCurve& curve = parameters->getCurve();
  const BigInteger& p = curve.getPrime();
  // The square root below is a single exponentiation only for p = 3 mod 4.
  if (p.compare(BigInteger(3)) <= 0 || !(p.mod(BigInteger(4)) == BigInteger(3))) return false;
  const BigInteger& a = curve.getA();
  const BigInteger& b = curve.getB();
  const BigInteger t = octetsToBigInteger(x).mod(p);
  // alpha is -t^2 mod p; the outer reduction turns p into 0 when t is 0.
  const BigInteger alpha = p.subtract(t.multiply(t).mod(p)).mod(p);
  const BigInteger alphaSquared = alpha.multiply(alpha).mod(p);
  const BigInteger denominator = a.multiply(alpha.add(alphaSquared)).mod(p);
  // Inverts by Fermat's little theorem, as p is prime. A denominator of 0, as for t = 0, 1 or p -
  // 1, gives an inverse of 0 and so x2 = 0, not an error; the curve check at the end then decides.
  const BigInteger inverse = BigInteger::modPow(denominator, p.subtract(BigInteger::Two), p);
  const BigInteger minusB = p.subtract(b.mod(p)).mod(p);
  const BigInteger x2 = minusB.multiply(BigInteger::One.add(alpha).add(alphaSquared)).mod(p).multiply(inverse).mod(p);
  const BigInteger x3 = alpha.multiply(x2).mod(p);
  const BigInteger h2 = x2.multiply(x2).mod(p).add(a).multiply(x2).add(b).mod(p);
  // u is t^3 * h2. The right-hand side at x3 equals -t^6 * h2, so u provides the root there when
  // h2 is not a square.
  const BigInteger u = t.multiply(t).mod(p).multiply(t).multiply(h2).mod(p);
  const BigInteger root = p.add(BigInteger::One).divide(BigInteger(4));
  // One exponentiation serves both cases: for a nonzero square h2, A is the inverse of a root of
  // h2, so A^2 * h2 is 1 and A * h2 is the root. For a non-square the product is -1.
  const BigInteger A = BigInteger::modPow(h2, p.subtract(BigInteger::One).subtract(root), p);
  const bool squareAtX2 = A.multiply(A).mod(p).multiply(h2).mod(p) == BigInteger::One;
  // In the curve example above, t = 3 gives x2 = 4, x3 = 8, h2 = 8, u = 7 and A = 2; A^2 * h2 is
  // 10, not 1, so the point is (8, 2 * 7 mod 11) = (8, 3).
  const crypto::ECPoint point = squareAtX2 ? crypto::ECPoint(x2, A.multiply(h2).mod(p)) : crypto::ECPoint(x3, A.multiply(u).mod(p));
  if (point.isInfinity() || !crypto::ECFpCurve(curve).isOnCurve(point)) return false;
  out = point;
  return true;
}

}  // namespace scframework::pace
