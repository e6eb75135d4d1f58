// EC public keys read from a DER SubjectPublicKeyInfo.
#include <openssl/ec.h>
#include <openssl/x509.h>

#include "scframework/framework-crypto/eckey.h"
#include "scframework/framework-crypto/src/openssl/pkeyutil.h"

namespace scframework::crypto {

std::unique_ptr<ECPublicKey> createEcPublicKeyFromSpki(const std::vector<uint8_t>& der) {
  if (der.empty()) return nullptr;
  const unsigned char* p = der.data();
  EvpPkeyPtr pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!pkey || EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_EC) return nullptr;
  std::unique_ptr<EC_KEY, decltype(&EC_KEY_free)> ecKey(EVP_PKEY_get1_EC_KEY(pkey.get()), &EC_KEY_free);
  if (!ecKey) return nullptr;
  const EC_GROUP* group = EC_KEY_get0_group(ecKey.get());
  const EC_POINT* point = EC_KEY_get0_public_key(ecKey.get());
  if (group == nullptr || point == nullptr) return nullptr;
  openssl::BnPtr x(BN_new()), y(BN_new());
  if (!x || !y || EC_POINT_get_affine_coordinates(group, point, x.get(), y.get(), nullptr) != 1) return nullptr;
  const ECParameter* parameter = ecParameterFromNid(EC_GROUP_get_curve_name(group));
  if (parameter == nullptr) return nullptr;  // a curve outside the built-in table
  const ECPoint publicPoint(openssl::bytesOfBn(x.get()), openssl::bytesOfBn(y.get()));
  std::unique_ptr<ECPublicKey> key = createEcPublicKey(*parameter, publicPoint);
  if (key->isNull()) return nullptr;
  return key;
}

}  // namespace scframework::crypto
