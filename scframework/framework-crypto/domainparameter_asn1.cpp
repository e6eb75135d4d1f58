// Domain parameters from their ASN.1 forms: X9.62 ECParameters and PKCS #3 DHParameter.
#include "asn-incl.h"
#include "ansi-x9-62.h"
#include "authenticationframework.h"
#include "scframework/framework-crypto/domainparameter.h"

namespace scframework::crypto {

namespace {

// The content octets are read as two's complement and only the sign is dropped, so the single
// octet FB reads as -5 and gives 5, not 251.
BigInteger magnitudeOfSigned(const unsigned char* data, std::size_t length) {
  BigInteger value = bigIntegerFromSignedBytes(data, static_cast<uint32_t>(length));
  if (value.isNegative()) value.negate();
  return value;
}

// Here the top bit is part of the number: the octet FB gives 251. The order and the curve
// coefficients go through this reading, while the prime goes through magnitudeOfSigned.
BigInteger unsignedOf(const unsigned char* data, std::size_t length) { return BigInteger(data, length, false); }

BigInteger unsignedOf(const SNACC::AsnOcts& octets) {
  return unsignedOf(reinterpret_cast<const unsigned char*>(octets.c_str()), octets.Len());
}

// The field prime: the FieldID's parameters read as a DER INTEGER.
BigInteger primeOf(const ansi_x9_62::FieldID& field) {
  FUNC("FieldID parameters");
  // The pointer is dereferenced on the next line, so absent field parameters have to end here with
  // the ASN.1 exception.
  if (field.parameters.anyBuf == nullptr) throw SNACC_EXCEPT("field parameters missing");
  SNACC::AsnBuf buffer(*field.parameters.anyBuf);
  buffer.ResetMode();
  scframework::AsnInt prime;
  SNACC::AsnLen used = 0;
  prime.BDec(buffer, used);
  return magnitudeOfSigned(prime.c_str(), static_cast<std::size_t>(prime.length()));
}

ECParameter fromX962(const ansi_x9_62::ECParameters& parameters) {
  // An absent cofactor becomes 0, which validateEcParameter takes as "not given" and answers with
  // a stricter lower bound on the order.
  const int32_t cofactor = parameters.cofactor != nullptr ? int32FromAsnInt(*parameters.cofactor) : 0;
  const BigInteger order = unsignedOf(parameters.order.c_str(), static_cast<std::size_t>(parameters.order.length()));
  const BigInteger prime = primeOf(parameters.fieldID);
  const BigInteger a = unsignedOf(parameters.curve.a);
  const BigInteger b = unsignedOf(parameters.curve.b);
  // ECPoint splits these octets into two halves without looking at the first byte. Whether the
  // result is a real generator is settled only by the validation below.
  const core::IntBuffer<unsigned char> base(reinterpret_cast<const unsigned char*>(parameters.base.c_str()),
                                            parameters.base.Len());
  ECParameter parameter(ECCurve(prime, a, b, order, cofactor), ECPoint(base), order, cofactor);
  // Explicit numbers come from outside: a curve that is no curve gives no parameter.
  if (!validateEcParameter(parameter)) {
    FUNC("ECParameter");
    throw EXCEPT("invalid elliptic-curve domain parameters", PARAMETER_ERROR);
  }
  return parameter;
}

}  // namespace

// Delegating to the copy constructor means that fromX962 has decoded and validated everything
// before any member is set. fromX962 itself builds its object with the four-argument constructor,
// so the two do not call each other in a circle.
ECParameter::ECParameter(const ansi_x9_62::ECParameters& parameters) : ECParameter(fromX962(parameters)) {}

DHParameter::DHParameter(const asn1::DHParameter& parameter)
    : m_p(magnitudeOfSigned(reinterpret_cast<const unsigned char*>(parameter.prime.c_str()), parameter.prime.Len())),
      m_g(magnitudeOfSigned(reinterpret_cast<const unsigned char*>(parameter.base.c_str()), parameter.base.Len())),
      m_q(0) {
  // Only checked for its size, then dropped.
  if (parameter.privateValueLength != nullptr) (void)int32FromAsnInt(*parameter.privateValueLength);
}

// The limit counts octets, not the value: 80 00 00 00 gives -2147483648, while 00 80 00 00 00 has
// five octets and is refused. A negative result is possible, so callers that need a positive
// number must test for it.
int32_t int32FromAsnInt(const SNACC::AsnInt& integer) {
  FUNC("AsnInt::operator AsnIntType");
  if (integer.length() > 4) throw SNACC_EXCEPT("integer is too big for conversion to type");
  return static_cast<int32_t>(static_cast<AsnIntType>(integer));
}

ECParameter parseEcParameters(SNACC::AsnBuf& buffer) {
  ansi_x9_62::ECParameters parameters;
  SNACC::AsnLen used = 0;
  parameters.BDec(buffer, used);
  return ECParameter(parameters);
}

}  // namespace scframework::crypto
