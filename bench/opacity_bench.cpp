// One OPACITY session establishment of the stack against the in-process virtual card, per suite,
// beside raw OpenSSL doing the key agreement's core on the same curve: a fresh ephemeral key,
// ECDH with the card's static key, the single-step KDF (EVP_KDF "SSKDF") for the four session
// keys over the suite's OtherInfo, and the key-confirmation CMAC.
//
// Ours is the thread's CPU time of OpacityStack::establish with the time spent below the stack
// (the transport and the card's own engine, timed around every exchange) subtracted. The two
// sides alternate, in swapped order every round. Before timing, the raw KDF and CMAC are checked
// to give the bytes of ours on the same inputs. Counters: ours_us, raw_us, ratio (ours / raw) and
// apdus (card commands per establishment); the table at the end gives the ratio's median and
// spread over the five repetitions. Nothing asserts a time.
//
// The raw side has no card-certificate check, which ours must do on every establishment. Two
// extra counters and summary rows set it apart: check_us is raw OpenSSL doing the same check
// (d2i_X509 of the signer certificate, its public key, EVP_DigestVerify of C_ICC), ourcheck_us
// our verifyCardCertificate on the same bytes, and the row "... vs raw + check" is ours against
// the raw side with that raw check added.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "bench/pairbench.h"
#include "scframework/framework-crypto/crypto.h"
#include "scframework/framework-crypto/hash.h"
#include "scframework/iso7816/apdustacklayer.h"
#include "scframework/iso7816/certificatesigner.h"
#include "scframework/iso7816/scardreader.h"
#include "scframework/opacity/cardcertificate.h"
#include "scframework/opacity/cardcertificatecheck.h"
#include "scframework/opacity/ciphersuite.h"
#include "scframework/opacity/opacitystack.h"
#include "scframework/opacity/sessionkeys.h"
#include "scframework/piv/smcardverifiablecertificate.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/presets.h"

namespace {

namespace opacity = scframework::opacity;
namespace iso7816 = scframework::iso7816;
using Bytes = std::vector<std::uint8_t>;
using Buffer = scframework::core::IntBuffer<unsigned char>;

double cpuNs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// Times everything below the stack.
class TimedTransport : public iso7816::ApduStackLayer {
 public:
  using ApduStackLayer::ApduStackLayer;
  DWORD transmit(const iso7816::CommandApdu& command, std::unique_ptr<iso7816::ResponseApdu>& response,
                 bool inTransaction) override {
    const double start = cpuNs();
    const DWORD result = m_next->transmit(command, response, inTransaction);
    belowNs += cpuNs() - start;
    return result;
  }
  double belowNs = 0;
};

struct SuiteCase {
  const char* name;
  const char* preset;
  std::uint8_t suite;
  const char* curve;   // OpenSSL group name
  const char* digest;  // SSKDF digest
  const char* cmac;    // CMAC cipher
};

const SuiteCase kSuites[] = {
    {"OpacityEstablish/27 P-256", "piv-opacity-27-contact", 0x27, "P-256", "SHA256", "AES-128-CBC"},
    {"OpacityEstablish/2E P-384", "piv-opacity-2e-contact", 0x2E, "P-384", "SHA384", "AES-256-CBC"},
    {"OpacityEstablish/2D P-521", "piv-opacity-2d-contact", 0x2D, "P-521", "SHA512", "AES-256-CBC"},
};

Bytes rawSskdf(const char* digest, const Bytes& z, const Bytes& otherInfo, std::size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "SSKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(z.data()), z.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(otherInfo.data()),
                                        otherInfo.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(length);
  if (EVP_KDF_derive(ctx, out.data(), out.size(), params) != 1) out.clear();
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

Bytes rawCmac(const char* cipher, const std::uint8_t* key, std::size_t keyLength, const Bytes& data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>(cipher), 0),
                         OSSL_PARAM_construct_end()};
  Bytes out(16);
  std::size_t produced = 0;
  if (EVP_MAC_init(ctx, key, keyLength, params) != 1 || EVP_MAC_update(ctx, data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx, out.data(), &produced, out.size()) != 1)
    out.clear();
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

// The card's static public key as an EVP_PKEY, from the point the card certificate carries.
EVP_PKEY* peerKey(const char* curve, const Bytes& point) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point.data()), point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  return key;
}

// The raw side: ephemeral key, ECDH, SSKDF of 4 keys, the confirmation CMAC.
struct RawEstablishment {
  const SuiteCase& suite;
  EVP_PKEY* peer;
  Bytes otherInfo;  // of the right length for the suite; its content does not change the work
  Bytes macData;
  std::size_t keyLength;

  Bytes run() const {
    EVP_PKEY* ephemeral = EVP_EC_gen(suite.curve);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(ephemeral, nullptr);
    std::size_t length = 0;
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer);
    EVP_PKEY_derive(ctx, nullptr, &length);
    Bytes z(length);
    EVP_PKEY_derive(ctx, z.data(), &length);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(ephemeral);
    const Bytes keys = rawSskdf(suite.digest, z, otherInfo, 4 * keyLength);
    return rawCmac(suite.cmac, keys.data(), keyLength, macData);
  }
};

// Raw OpenSSL checking C_ICC against the signer certificate: decode it, take its key, verify.
struct RawCertificateCheck {
  Bytes certificate;  // X.509 DER of the signer
  Bytes body;         // the signed part of C_ICC
  Bytes signature;    // DER ECDSA-Sig-Value
  const EVP_MD* md = nullptr;

  bool run(const EVP_MD* digest) const {
    const unsigned char* p = certificate.data();
    X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(certificate.size()));
    EVP_PKEY* key = x509 != nullptr ? X509_get0_pubkey(x509) : nullptr;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = key != nullptr && ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, digest, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, signature.data(), signature.size(), body.data(), body.size()) == 1;
    EVP_MD_CTX_free(ctx);
    X509_free(x509);
    return ok;
  }
  bool run() const { return run(md); }
};

// The signer object as GET DATA gives it, and the raw check's inputs from it and from C_ICC;
// the digest is the one of SHA-256/384/512 that verifies.
bool prepareCheck(const vcard::Application& application, Bytes& signerObject, RawCertificateCheck& check) {
  const auto object = application.objects.find(Bytes{0x5F, 0xC1, 0x22});
  if (object == application.objects.end()) return false;
  signerObject = object->second;
  const auto signer = iso7816::parseCertificateSignerElement(signerObject.data(), signerObject.size());
  if (!signer) return false;
  const auto certificate = opacity::inflateIfCompressed(signer->getCertificate());
  if (!certificate) return false;
  check.certificate = certificate->toVector();
  Bytes signatureElement;
  Bytes publicKey;
  if (!opacity::splitCvc(application.smCertificate, check.body, signatureElement, publicKey, true) ||
      !opacity::decodeCvcSignature(signatureElement, check.signature))
    return false;
  for (const EVP_MD* md : {EVP_sha256(), EVP_sha384(), EVP_sha512()})
    if (check.run(md)) {
      check.md = md;
      return true;
    }
  return false;
}

// Ours and raw give the same keys and cryptogram on the same inputs.
bool sameBytes(const SuiteCase& suite, const opacity::OpacityCipherSuite& ours) {
  const Bytes z(static_cast<std::size_t>(ours.keyLength()) * 2 + 2, 0x5A);
  const Bytes otherInfo = ours.buildOtherInfo(Bytes(8, 1), 0, 0, Bytes(65, 4), Bytes(8, 2),
                                              Bytes(static_cast<std::size_t>(ours.nonceLength()), 3));
  Bytes input(4, 0);
  input.insert(input.end(), z.begin(), z.end());
  input.insert(input.end(), otherInfo.begin(), otherInfo.end());
  opacity::OpacitySessionKeys keys;
  const auto length = static_cast<std::size_t>(ours.keyLength());
  opacity::deriveSessionKeys(ours.createHash(), Buffer(input), length, keys);
  Bytes derived;
  for (std::size_t slot = 0; slot < opacity::OpacitySessionKeys::kSlots; ++slot) {
    Bytes key;
    keys.get(static_cast<opacity::OpacitySessionKeys::Slot>(slot))->getValue(key);
    derived.insert(derived.end(), key.begin(), key.end());
  }
  const Bytes raw = rawSskdf(suite.digest, z, otherInfo, 4 * length);
  if (raw != derived) return false;
  const Bytes data(88, 0x33);
  const auto mac = scframework::crypto::createMac(ours.macAlgorithm(), Buffer(Bytes(derived.begin(), derived.begin() + length)));
  return mac->digest(Buffer(data)).toVector() == rawCmac(suite.cmac, derived.data(), length, data);
}

const char* const kWithCheck = " vs raw + check";
const char* const kChecks = " check: ours / raw";

void runSuite(benchmark::State& state, const SuiteCase& suite) {
  vcard::VirtualCard card(vcard::preset(suite.preset));
  vcard::InProcessConnection connection(card);
  iso7816::SCardReader reader(connection.context, connection.handle, nullptr, 1, false);
  TimedTransport transport(&reader);
  opacity::OpacityStack stack(&transport);
  if (stack.establish() != 0) {
    state.SkipWithError("no session");
    return;
  }
  const auto ours = opacity::createCipherSuiteFromIdentifier(suite.suite);
  if (!sameBytes(suite, *ours)) {
    state.SkipWithError("raw KDF or CMAC differs");
    return;
  }
  // The card's static key from its certificate.
  const auto certificate = scframework::piv::parseSMCardVerifiableCertificate(
      Buffer(card.state().applications[0].smCertificate));
  if (!certificate) {
    state.SkipWithError("card certificate");
    return;
  }
  const Bytes cardPoint = certificate->m_publicPoint.toVector();
  Bytes signerObject;
  RawCertificateCheck rawCheck;
  if (!prepareCheck(card.state().applications[0], signerObject, rawCheck)) {
    state.SkipWithError("raw certificate check");
    return;
  }
  const Bytes cardCertificate = card.state().applications[0].smCertificate;
  const opacity::SignerObjectReader readSigner = [&signerObject](Bytes& data) {
    data = signerObject;
    return true;
  };
  EVP_PKEY* peer = peerKey(suite.curve, cardPoint);
  if (peer == nullptr) {
    state.SkipWithError("card key");
    return;
  }
  const std::size_t pointBytes = cardPoint.size();
  RawEstablishment raw{suite, peer,
                       ours->buildOtherInfo(Bytes(8, 1), 0, 0, Bytes(pointBytes, 4), Bytes(8, 2),
                                            Bytes(static_cast<std::size_t>(ours->nonceLength()), 3)),
                       Bytes(6 + 8 + 8 + pointBytes - 1, 0x4B), static_cast<std::size_t>(ours->keyLength())};

  double oursNs = 0;
  double rawNs = 0;
  double rawCheckNs = 0;
  double ourCheckNs = 0;
  std::uint64_t establishments = 0;
  std::uint64_t apdus = 0;
  bool oursFirst = true;
  auto timeOurs = [&] {
    stack.resetSecureMessaging();
    const std::uint64_t before = card.apduCount();
    transport.belowNs = 0;
    const double start = cpuNs();
    const int result = stack.establish();
    oursNs += cpuNs() - start - transport.belowNs;
    apdus += card.apduCount() - before;
    ++establishments;
    if (result != 0) state.SkipWithError("establishment failed");
  };
  auto timeRaw = [&] {
    const double start = cpuNs();
    benchmark::DoNotOptimize(raw.run());
    rawNs += cpuNs() - start;
  };
  auto timeChecks = [&] {
    Bytes point;
    double start = cpuNs();
    const bool ourCheck = opacity::verifyCardCertificate(*ours, cardCertificate, readSigner, point);
    ourCheckNs += cpuNs() - start;
    start = cpuNs();
    const bool rawOk = rawCheck.run();
    rawCheckNs += cpuNs() - start;
    if (!ourCheck || !rawOk) state.SkipWithError("certificate check failed");
  };
  for (auto _ : state) {
    if (oursFirst) {
      timeOurs();
      timeRaw();
      timeChecks();
    } else {
      timeChecks();
      timeRaw();
      timeOurs();
    }
    oursFirst = !oursFirst;
  }
  EVP_PKEY_free(peer);
  const double n = static_cast<double>(establishments);
  state.counters["ours_us"] = oursNs / n / 1e3;
  state.counters["raw_us"] = rawNs / n / 1e3;
  state.counters["ratio"] = oursNs / rawNs;
  state.counters["apdus"] = static_cast<double>(apdus) / n;
  state.counters["check_us"] = rawCheckNs / n / 1e3;
  state.counters["ourcheck_us"] = ourCheckNs / n / 1e3;
  pairbench::ratios()[suite.name].push_back(oursNs / rawNs);
  pairbench::ratios()[std::string(suite.name) + kWithCheck].push_back(oursNs / (rawNs + rawCheckNs));
  pairbench::ratios()[std::string(suite.name) + kChecks].push_back(ourCheckNs / rawCheckNs);
}

}  // namespace

int main(int argc, char** argv) {
  scframework::crypto::loadProviders();
  std::vector<pairbench::Pair> names;
  for (const SuiteCase& suite : kSuites) {
    benchmark::RegisterBenchmark(suite.name, [&suite](benchmark::State& state) { runSuite(state, suite); })
        ->Repetitions(5)
        ->Iterations(40)
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
        ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
    names.push_back({suite.name, {}, {}});
  }
  for (const SuiteCase& suite : kSuites) names.push_back({std::string(suite.name) + kWithCheck, {}, {}});
  for (const SuiteCase& suite : kSuites) names.push_back({std::string(suite.name) + kChecks, {}, {}});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  pairbench::printSummary(names);
  return 0;
}
