// Small helpers shared by the key classes over OpenSSL.
#pragma once

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

#include "scframework/core/intbuffer.h"

namespace scframework::crypto::openssl {

struct BnDeleter {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnDeleter>;

struct GroupDeleter {
  void operator()(EC_GROUP* group) const { EC_GROUP_free(group); }
};
using GroupPtr = std::unique_ptr<EC_GROUP, GroupDeleter>;

struct PointDeleter {
  void operator()(EC_POINT* point) const { EC_POINT_free(point); }
};
using PointPtr = std::unique_ptr<EC_POINT, PointDeleter>;

struct CtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxDeleter>;

struct BldDeleter {
  void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, BldDeleter>;

struct ParamDeleter {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
using ParamPtr = std::unique_ptr<OSSL_PARAM, ParamDeleter>;

// A parameter list holding private numbers: wiped before it is freed.
struct ClearingParamDeleter {
  void operator()(OSSL_PARAM* params) const {
    for (OSSL_PARAM* param = params; param->key != nullptr; ++param)
      if (param->data != nullptr) OPENSSL_cleanse(param->data, param->data_size);
    OSSL_PARAM_free(params);
  }
};
using ClearingParamPtr = std::unique_ptr<OSSL_PARAM, ClearingParamDeleter>;

// Unsigned big-endian bytes to a BIGNUM (zero for empty input); null on allocation failure.
BnPtr bnFromBytes(const unsigned char* data, std::size_t length);
inline BnPtr bnFromBytes(const core::IntBuffer<unsigned char>& bytes) { return bnFromBytes(bytes.data(), bytes.size()); }
// Minimal big-endian bytes of |bn|; empty for zero or null.
core::IntBuffer<unsigned char> bytesOfBn(const BIGNUM* bn);
// A BIGNUM parameter of the key in minimal big-endian bytes; empty when absent.
core::IntBuffer<unsigned char> bnParamBytes(const EVP_PKEY* key, const char* name);
// DER PKCS #8 PrivateKeyInfo; empty for a key without private part.
core::IntBuffer<unsigned char> privateKeyInfoOf(const EVP_PKEY* key);
// DER SubjectPublicKeyInfo; empty on failure.
core::IntBuffer<unsigned char> subjectPublicKeyInfoOf(const EVP_PKEY* key);
// DER SubjectPublicKeyInfo of an EC point (as given, not checked) on the named curve; empty on failure.
core::IntBuffer<unsigned char> namedCurveSpki(int curveNid, const unsigned char* point, std::size_t length);
// Whether the octets encode a point of the group: each coordinate below the prime and the point
// on the curve, as a key import checks it.
bool pointOnGroup(const EC_GROUP* group, const unsigned char* octets, std::size_t length);

}  // namespace scframework::crypto::openssl
