/*
 * Computes message digests through OpenSSL's EVP interface, with one table of fetched algorithms
 * shared by the whole process. The free functions turn OpenSSL failures into std::runtime_error,
 * and the Hash class drives them with two flags: m_started says that the context is ready for a
 * message, m_fed that data has been passed to it. Initialisation is put off until the first update
 * or final, so constructing or resetting an object does no OpenSSL work. After final the same
 * object and context serve the next message.
 */
#include "scframework/framework-crypto/hash.h"

#include <mutex>
#include <stdexcept>

#include "scframework/framework-crypto/crypto.h"

namespace scframework::crypto {

namespace {

// Fetch names by hash identifier (HASH_SHA1 .. HASH_RIPEMD160).
constexpr const char* kDigestNames[] = {
    "SHA1",     "SHA2-224", "SHA2-256", "SHA2-384", "SHA2-512", "SHA3-224",
    "SHA3-256", "SHA3-384", "SHA3-512", "MD5",      "MD4",      "RIPEMD-160",
};
// Sizes the table of fetched digests and bounds the identifiers that fetchedDigest accepts.
constexpr std::size_t kDigestCount = sizeof(kDigestNames) / sizeof(kDigestNames[0]);

}  // namespace

const EVP_MD* fetchedDigest(int32_t hashId) {
  // Fetched together on first use and never freed: other static objects may hash while the
  // process ends.
  static const EVP_MD* const* table = [] {
    // A fetch finds only algorithms of loaded providers, so this has to come first. An algorithm
    // that cannot be fetched leaves a null entry for the rest of the process, as the table is
    // filled once.
    loadProviders();
    static const EVP_MD* fetched[kDigestCount];
    for (std::size_t i = 0; i < kDigestCount; ++i) fetched[i] = EVP_MD_fetch(nullptr, kDigestNames[i], nullptr);
    return fetched;
  }();
  // The unsigned cast covers negative identifiers with the same comparison: -1 becomes 4294967295
  // and gives null.
  if (static_cast<uint32_t>(hashId) >= kDigestCount) return nullptr;
  return table[hashId];
}

// A new context is stored in the caller's variable before the digest is initialised. If that step
// throws, the caller still owns the context and can reuse or free it.
void digestStart(EVP_MD_CTX*& ctx, int32_t hashId, const char* initError) {
  if (ctx == nullptr) {
    ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) throw std::runtime_error("Hash Init error");
  }
  const EVP_MD* md = fetchedDigest(hashId);
  // The null test must come before the call, because EVP_DigestInit_ex2 takes a null digest as a
  // request to keep the one already set in the context.
  if (md == nullptr || EVP_DigestInit_ex2(ctx, md, nullptr) != 1) throw std::runtime_error(initError);
}

// Duplicates the running state of from, which stays usable, so that two messages with a common
// beginning can go on separately. The caller owns ctx, as with digestStart.
void digestCopy(EVP_MD_CTX*& ctx, const EVP_MD_CTX* from, const char* initError) {
  if (ctx == nullptr) {
    ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) throw std::runtime_error("Hash Init error");
  }
  if (EVP_MD_CTX_copy_ex(ctx, from) != 1) throw std::runtime_error(initError);
}

void digestUpdate(EVP_MD_CTX* ctx, const uint8_t* input, std::size_t length) {
  if (EVP_DigestUpdate(ctx, input, length) != 1) throw std::runtime_error("Hash Update error");
}

// No length is reported back, so output must have room for the algorithm's full digest.
void digestFinal(EVP_MD_CTX* ctx, uint8_t* output) {
  if (EVP_DigestFinal_ex(ctx, output, nullptr) != 1) throw std::runtime_error("Hash Final error");
}

// EVP_MD_CTX_free accepts null, which covers an object that never hashed anything.
Hash::~Hash() { EVP_MD_CTX_free(m_ctx); }

core::IntBuffer<unsigned char> Hash::digest(const core::IntBuffer<unsigned char>& input) {
  core::IntBuffer<unsigned char> result(static_cast<std::size_t>(getDigestLength()));
  // Drops whatever an earlier update left unfinished, so the result depends on this input alone.
  reset();
  update(input.data(), input.size());
  final(result.data());
  return result;
}

std::vector<uint8_t> Hash::digest(const uint8_t* input, std::size_t length) {
  // The result goes straight into the vector the caller receives.
  std::vector<uint8_t> result(static_cast<std::size_t>(getDigestLength()));
  reset();
  update(input, length);
  final(result.data());
  return result;
}

// The argument is moved into an IntBuffer because that type wipes its bytes when destroyed, which
// a plain vector does not.
std::vector<uint8_t> Hash::digest(std::vector<uint8_t> input) {
  core::IntBuffer<unsigned char> taken;
  taken.assign(std::move(input));
  return digest(taken.data(), taken.size());
}

void Hash::update(core::IntBuffer<unsigned char> input) {
  doUpdate(input.data(), input.size());
  // input is wiped by its destructor
}

void Hash::update(const uint8_t* input, std::size_t length) { doUpdate(input, length); }

void Hash::update(const std::vector<uint8_t>& input) { doUpdate(input.data(), input.size()); }

void Hash::final(uint8_t* output) { doFinal(output); }

void Hash::reset() { doReset(); }

void Hash::doInit() {
  // A context that is started but has received no data is already at the beginning of a message,
  // so a second initialisation is saved.
  if (m_started && !m_fed) return;
  // Cleared before the call that can throw: after a failure the object counts as not started, and
  // the next use tries again.
  m_started = false;
  digestStart(m_ctx, m_hashId, m_initError);
  m_started = true;
  m_fed = false;
}

void Hash::doUpdate(const uint8_t* input, std::size_t length) {
  if (!m_started) doInit();
  m_fed = true;  // also when the update fails: the next start must not be skipped
  digestUpdate(m_ctx, input, length);
}

void Hash::doFinal(uint8_t* output) {
  // A fresh object finishes the empty message.
  if (!m_started) doInit();
  digestFinal(m_ctx, output);
  // The next message starts on the same context at its first use (EVP_DigestInit_ex2).
  m_started = false;
}

// Only the flag changes; the context is initialised again by the next update or final. Within
// digest() on a fresh object this does nothing, update then starts the context and final clears
// m_started.
void Hash::doReset() {
  if (m_started && m_fed) m_started = false;
}

// Defines a class's two constants and its constructor, which only fills in fields. The id selects
// the algorithm through kDigestNames; name is not used for the fetch, so "SHA-1" here and "SHA1"
// there may differ. The error text is kept as a pointer and must therefore be a string literal or
// live as long.
#define SC_CRYPTO_DEFINE_HASH(Class, name, id, error) \
  const int32_t Class::kHashId = id;                  \
  const char* const Class::kInitError = error;        \
  Class::Class() {                                    \
    m_name = name;                                    \
    m_hashId = id;                                    \
    m_initError = error;                              \
  }

SC_CRYPTO_DEFINE_HASH(Md4, "MD4", HASH_MD4, "MD4_Init error")
SC_CRYPTO_DEFINE_HASH(Md5, "MD5", HASH_MD5, "MD5_Init error")
SC_CRYPTO_DEFINE_HASH(RipeMd160, "RIPEMD-160", HASH_RIPEMD160, "RIPEMD160_Init error")
SC_CRYPTO_DEFINE_HASH(Sha1, "SHA-1", HASH_SHA1, "SHA1_Init error")
SC_CRYPTO_DEFINE_HASH(Sha224, "SHA-224", HASH_SHA224, "SHA224_Init error")
SC_CRYPTO_DEFINE_HASH(Sha256, "SHA-256", HASH_SHA256, "SHA256_Init error")
SC_CRYPTO_DEFINE_HASH(Sha384, "SHA-384", HASH_SHA384, "SHA384_Init error")
SC_CRYPTO_DEFINE_HASH(Sha512, "SHA-512", HASH_SHA512, "SHA512_Init error")
SC_CRYPTO_DEFINE_HASH(Sha3_224, "SHA3-224", HASH_SHA3_224, "SHA3_224_Init error")
SC_CRYPTO_DEFINE_HASH(Sha3_256, "SHA3-256", HASH_SHA3_256, "SHA3_256_Init error")
SC_CRYPTO_DEFINE_HASH(Sha3_384, "SHA3-384", HASH_SHA3_384, "SHA3_384_Init error")
SC_CRYPTO_DEFINE_HASH(Sha3_512, "SHA3-512", HASH_SHA3_512, "SHA3_512_Init error")

#undef SC_CRYPTO_DEFINE_HASH

}  // namespace scframework::crypto
