/*
 * Writes and checks COSE_Sign1 messages signed with ES384, that is ECDSA on P-384 with SHA-384.
 * Signing encodes a fixed protected header, signs the Sig_structure built around it and the
 * payload, and puts both with the signature into a tagged array of four. Verifying takes that
 * array apart, checks its shape and header labels, rebuilds the Sig_structure from the received
 * bytes and only then hands out the payload. Both directions share toBeSigned, so a change there
 * affects messages already written. OpenSSL works with DER signatures while COSE carries raw r and
 * s, so each direction converts between them.
 */
#include "scframework/piv/cosesign1.h"

#include <cbor.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <optional>
#include <set>

namespace scframework::piv {
namespace {

constexpr std::uint64_t kSign1Tag = 18;
// The tag's major type gives 0xC0, and 0xC0 + 18 = 0xD2.
constexpr std::uint8_t kSign1Head = 0xD2;  // tag 18 in its one-byte form
constexpr std::int64_t kAlgorithmLabel = 1;
constexpr std::int64_t kCritLabel = 2;
constexpr std::int64_t kKidLabel = 4;
constexpr std::uint64_t kEs384 = 34;  // -35 as a CBOR negative integer: -1 - 34
// 384 bits are 48 bytes, so r and s together make a signature of 96 bytes.
constexpr std::size_t kCoordinateLength = 48;
constexpr const char* kP384 = "secp384r1";

// cbor_decref drops one reference and frees the item only at the last one, so each CborPtr must
// own a reference of its own.
struct CborDeleter {
  void operator()(cbor_item_t* item) const { cbor_decref(&item); }
};
using CborPtr = std::unique_ptr<cbor_item_t, CborDeleter>;

struct MdContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using MdContextPtr = std::unique_ptr<EVP_MD_CTX, MdContextDeleter>;

struct EcdsaSigDeleter {
  void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, EcdsaSigDeleter>;

// Shortest-form CBOR written through libcbor's encoders.
class CborWriter {
 public:
  void tag(std::uint64_t value) { put(cbor_encode_tag(value, m_head, sizeof(m_head))); }
  void array(std::size_t count) { put(cbor_encode_array_start(count, m_head, sizeof(m_head))); }
  void map(std::size_t count) { put(cbor_encode_map_start(count, m_head, sizeof(m_head))); }
  // CBOR stores a negative n as -1 - n: -35 goes out as 34, under the negative major type.
  void integer(std::int64_t value) {
    put(value >= 0 ? cbor_encode_uint(static_cast<std::uint64_t>(value), m_head, sizeof(m_head))
                   : cbor_encode_negint(static_cast<std::uint64_t>(-1 - value), m_head, sizeof(m_head)));
  }
  void bytes(const std::uint8_t* data, std::size_t length) {
    put(cbor_encode_bytestring_start(length, m_head, sizeof(m_head)));
    m_out.insert(m_out.end(), data, data + length);
  }
  void bytes(const std::vector<std::uint8_t>& data) { bytes(data.data(), data.size()); }
  void text(const std::string& value) {
    put(cbor_encode_string_start(value.size(), m_head, sizeof(m_head)));
    m_out.insert(m_out.end(), value.begin(), value.end());
  }
  // The reference is to the writer's own buffer: a caller that moves from it must be done with the
  // writer.
  std::vector<std::uint8_t>& result() { return m_out; }

 private:
  // The encoder call in the argument has already filled m_head when this runs; length is the
  // number of head bytes it wrote.
  void put(std::size_t length) { m_out.insert(m_out.end(), m_head, m_head + length); }
  // The longest CBOR head is one initial byte and an eight-byte argument.
  unsigned char m_head[9] = {};
  std::vector<std::uint8_t> m_out;
};

// Gives the four bytes A1 01 38 22: a map of one pair, label 1, then -35 as 34, which is above 23
// and so needs a byte of its own.
std::vector<std::uint8_t> protectedHeader() {
  CborWriter writer;
  writer.map(1);
  writer.integer(kAlgorithmLabel);
  writer.integer(-35);
  return writer.result();
}

// Sig_structure ["Signature1", protected, h'', payload].
std::vector<std::uint8_t> toBeSigned(const std::uint8_t* protectedBytes, std::size_t protectedLength,
                                     const std::uint8_t* payload, std::size_t payloadLength) {
  CborWriter writer;
  writer.array(4);
  writer.text("Signature1");
  writer.bytes(protectedBytes, protectedLength);
  // The empty byte string is the external data slot. It must be written, as 40, because the array
  // head has announced four items.
  writer.bytes(nullptr, 0);
  writer.bytes(payload, payloadLength);
  return std::move(writer.result());
}

bool isP384(const crypto::ECKey& key) { return !key.isNull() && key.getCurveName() == kP384; }

// Returns r and s as 96 raw bytes, or nothing if an OpenSSL step fails.
std::optional<std::vector<std::uint8_t>> signEs384(const crypto::ECKey& key, const std::vector<std::uint8_t>& data) {
  MdContextPtr context(EVP_MD_CTX_new());
  std::size_t derLength = 0;
  // The DigestSign call without an output buffer only asks for the largest DER length; nothing is
  // signed yet.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha384(), nullptr, key.getEvpPkey()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &derLength, data.data(), data.size()) != 1)
    return std::nullopt;
  std::vector<std::uint8_t> der(derLength);
  // derLength now becomes the true length, which may be shorter than the buffer, so the parser
  // below is given derLength and not der.size().
  if (EVP_DigestSign(context.get(), der.data(), &derLength, data.data(), data.size()) != 1) return std::nullopt;
  // d2i_ECDSA_SIG advances the pointer it is given, hence a copy and not der.data() itself.
  const unsigned char* p = der.data();
  EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLength)));
  if (!sig) return std::nullopt;
  std::vector<std::uint8_t> raw(2 * kCoordinateLength);
  // DER drops leading zero bytes, so r may be only 47 bytes long. Padding it to 48 keeps s at
  // offset 48, where verifyEs384 reads it.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), kCoordinateLength) != kCoordinateLength ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + kCoordinateLength, kCoordinateLength) != kCoordinateLength)
    return std::nullopt;
  return raw;
}

// Reads 96 bytes from raw without a length of its own; coseSign1Verify checks the signature's
// length before the call.
bool verifyEs384(const crypto::ECKey& key, const std::vector<std::uint8_t>& data, const std::uint8_t* raw) {
  EcdsaSigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(raw, kCoordinateLength, nullptr);
  BIGNUM* s = BN_bin2bn(raw + kCoordinateLength, kCoordinateLength, nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. On every path into this
  // branch they are still ours to free, and BN_free accepts null.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  // With a null pointer i2d_ECDSA_SIG allocates the buffer itself, which is why it is released
  // with OPENSSL_free.
  unsigned char* der = nullptr;
  const int derLength = i2d_ECDSA_SIG(sig.get(), &der);
  if (derLength <= 0) return false;
  MdContextPtr context(EVP_MD_CTX_new());
  const bool ok = context &&
                  EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha384(), nullptr, key.getEvpPkey()) == 1 &&
                  EVP_DigestVerify(context.get(), der, static_cast<std::size_t>(derLength), data.data(), data.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

// A header label as comparable text; none for a label that is neither an integer nor a text.
std::optional<std::string> labelOf(const cbor_item_t* label) {
  // The prefix keeps the kinds apart: the integer 1 gives "+1", -2 gives "-1" from its stored
  // value, and the text "1" gives "t1". An integer in a longer encoding, 18 01 for 1, still gives
  // "+1" and counts as a duplicate.
  if (cbor_isa_uint(label)) return "+" + std::to_string(cbor_get_int(label));
  if (cbor_isa_negint(label)) return "-" + std::to_string(cbor_get_int(label));
  if (cbor_isa_string(label) && cbor_string_is_definite(label))
    return "t" + std::string(reinterpret_cast<const char*>(cbor_string_handle(label)), cbor_string_length(label));
  return std::nullopt;
}

bool isIntegerLabel(const cbor_item_t* label, std::int64_t value) {
  if (value >= 0) return cbor_isa_uint(label) && cbor_get_int(label) == static_cast<std::uint64_t>(value);
  return cbor_isa_negint(label) && cbor_get_int(label) == static_cast<std::uint64_t>(-1 - value);
}

// Adds the map's labels to seen; false for a label seen before, one of another type, or crit.
bool collectLabels(const cbor_item_t* map, std::set<std::string>& seen) {
  const cbor_pair* pairs = cbor_map_handle(map);
  for (std::size_t i = 0; i < cbor_map_size(map); ++i) {
    const std::optional<std::string> label = labelOf(pairs[i].key);
    // Refusing crit outright means no message is accepted that demands an extension this code
    // doesn't process.
    if (!label || !seen.insert(*label).second || isIntegerLabel(pairs[i].key, kCritLabel)) return false;
  }
  return true;
}

bool namesEs384(const cbor_item_t* map) {
  const cbor_pair* pairs = cbor_map_handle(map);
  for (std::size_t i = 0; i < cbor_map_size(map); ++i) {
    // The first algorithm label decides. A second one isn't looked for here, as collectLabels
    // refuses duplicates afterwards.
    if (isIntegerLabel(pairs[i].key, kAlgorithmLabel))
      return cbor_isa_negint(pairs[i].value) && cbor_get_int(pairs[i].value) == kEs384;
  }
  return false;
}

// libcbor allocates a definite array or map for its announced count before reading it; a count
// that the remaining bytes cannot hold (each item takes at least one) is refused beforehand.
struct CountCheck {
  // Bytes from the current item's head to the end of the input, set anew before each decoding
  // step.
  std::size_t remaining = 0;
  bool plausible = true;
};

// Walks the input head by head without building items, so nested arrays and maps are checked too.
// For example, 9A FF FF FF FF announces 4294967295 items with 5 bytes remaining and is refused.
bool countsFit(const std::uint8_t* data, std::size_t length) {
  cbor_callbacks callbacks = cbor_empty_callbacks;
  callbacks.array_start = [](void* context, std::size_t count) {
    auto* check = static_cast<CountCheck*>(context);
    if (count > check->remaining) check->plausible = false;
  };
  callbacks.map_start = [](void* context, std::size_t count) {
    auto* check = static_cast<CountCheck*>(context);
    // Each map entry is a key and a value, at least two bytes. Dividing the remainder avoids
    // doubling a count that could overflow.
    if (count > check->remaining / 2) check->plausible = false;
  };
  CountCheck check;
  std::size_t offset = 0;
  while (offset < length && check.plausible) {
    check.remaining = length - offset;
    const cbor_decoder_result result = cbor_stream_decode(data + offset, length - offset, &callbacks, &check);
    // An item cut short or malformed ends the walk; a step that read nothing would otherwise
    // repeat forever.
    if (result.status != CBOR_DECODER_FINISHED || result.read == 0) return false;
    offset += result.read;
  }
  return check.plausible;
}

// Decodes exactly one item that fills the input. Null stands for empty, malformed or implausible
// input and for trailing bytes. countsFit has to run before cbor_load, which does the allocating.
CborPtr loadWhole(const std::uint8_t* data, std::size_t length) {
  if (data == nullptr || length == 0 || !countsFit(data, length)) return nullptr;
  cbor_load_result result{};
  CborPtr item(cbor_load(data, length, &result));
  if (!item || result.error.code != CBOR_ERR_NONE || result.read != length) return nullptr;
  return item;
}

bool isDefiniteBytes(const cbor_item_t* item) { return cbor_isa_bytestring(item) && cbor_bytestring_is_definite(item); }

}  // namespace

// Returns the encoded message, or an empty vector if the key isn't P-384, signing fails or the
// result is too long.
std::vector<std::uint8_t> coseSign1Sign(const std::string& kid, const crypto::ECKey& key, const std::string& payload) {
  if (!isP384(key)) return {};
  const std::vector<std::uint8_t> header = protectedHeader();
  const std::size_t payloadLength = std::strlen(payload.c_str());
  const auto* payloadBytes = reinterpret_cast<const std::uint8_t*>(payload.data());
  const std::optional<std::vector<std::uint8_t>> signature =
      signEs384(key, toBeSigned(header.data(), header.size(), payloadBytes, payloadLength));
  if (!signature) return {};
  CborWriter writer;
  writer.tag(kSign1Tag);
  writer.array(4);
  writer.bytes(header);
  // The kid goes into the unprotected map, which isn't part of the Sig_structure, so the signature
  // doesn't cover it.
  writer.map(1);
  writer.integer(kKidLabel);
  writer.bytes(reinterpret_cast<const std::uint8_t*>(kid.data()), std::strlen(kid.c_str()));
  writer.bytes(payloadBytes, payloadLength);
  writer.bytes(*signature);
  // The same bound is applied on verifying, so an overlong message is never handed out.
  if (writer.result().size() > kCoseSign1MaxSize) return {};
  return std::move(writer.result());
}

// Fills payload only when every check has passed; on failure the caller's vector is left as it
// was.
bool coseSign1Verify(const crypto::ECKey& key, const std::vector<std::uint8_t>& message,
                     std::vector<std::uint8_t>& payload) {
  // Nothing longer is ever written.
  if (!isP384(key) || message.size() > kCoseSign1MaxSize) return false;
  // libcbor 0.8 refuses the one-byte heads of the tags 6 to 20, D2 among them: that head is
  // taken here and the array decoded alone.
  const bool taggedInHead = !message.empty() && message[0] == kSign1Head;
  const std::size_t skip = taggedInHead ? 1 : 0;
  const CborPtr item = loadWhole(message.data() + skip, message.size() - skip);
  if (!item) return false;
  CborPtr untagged;
  const cbor_item_t* sign1 = item.get();
  if (cbor_isa_tag(sign1)) {
    // The tag was already taken from the head, so a second one inside is refused. A longer form
    // such as D8 12 arrives here with taggedInHead false and is accepted, as is an array without a
    // tag.
    if (taggedInHead) return false;
    if (cbor_tag_value(sign1) != kSign1Tag) return false;
    // cbor_tag_item and cbor_array_get return a new reference, so each result gets its own
    // CborPtr.
    untagged.reset(cbor_tag_item(sign1));
    sign1 = untagged.get();
  }
  if (!cbor_isa_array(sign1) || cbor_array_size(sign1) != 4) return false;
  const CborPtr protectedItem(cbor_array_get(sign1, 0));
  const CborPtr unprotectedItem(cbor_array_get(sign1, 1));
  const CborPtr payloadItem(cbor_array_get(sign1, 2));
  const CborPtr signatureItem(cbor_array_get(sign1, 3));
  if (!isDefiniteBytes(protectedItem.get()) || !cbor_isa_map(unprotectedItem.get()) ||
      !isDefiniteBytes(payloadItem.get()) || !isDefiniteBytes(signatureItem.get()) ||
      cbor_bytestring_length(signatureItem.get()) != 2 * kCoordinateLength)
    return false;
  const std::uint8_t* protectedBytes = cbor_bytestring_handle(protectedItem.get());
  const std::size_t protectedLength = cbor_bytestring_length(protectedItem.get());
  // The protected header is a byte string holding an encoded map, so it is decoded separately. An
  // empty string is refused, as it can't name the algorithm.
  const CborPtr protectedMap = loadWhole(protectedBytes, protectedLength);
  if (!protectedMap || !cbor_isa_map(protectedMap.get()) || !namesEs384(protectedMap.get())) return false;
  std::set<std::string> labels;
  // One set serves both maps, so a label that appears in each of them, such as the algorithm, is
  // refused as a duplicate.
  if (!collectLabels(protectedMap.get(), labels) || !collectLabels(unprotectedItem.get(), labels)) return false;
  const std::uint8_t* payloadBytes = cbor_bytestring_handle(payloadItem.get());
  const std::size_t payloadLength = cbor_bytestring_length(payloadItem.get());
  if (payloadLength == 0) return false;
  // The protected bytes are used as received, not encoded anew: another valid encoding of the same
  // map would otherwise give different signed bytes.
  if (!verifyEs384(key, toBeSigned(protectedBytes, protectedLength, payloadBytes, payloadLength),
                   cbor_bytestring_handle(signatureItem.get())))
    return false;
  payload.assign(payloadBytes, payloadBytes + payloadLength);
  return true;
}

}  // namespace scframework::piv
