// Builders of the security and file commands: GENERAL AUTHENTICATE (with its dynamic
// authentication template), GENERATE ASYMMETRIC KEY PAIR, EXTERNAL AUTHENTICATE, CHANGE
// REFERENCE DATA, RESET RETRY COUNTER, CREATE FILE and GET CHALLENGE. Used as locals: set, build once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "scframework/core/intbuffer.h"
#include "scframework/iso7816/commands.h"
#include "scframework/iso7816/dynamicauthenticationtemplate.h"
#include "scframework/iso7816/smallelements.h"

namespace scframework::iso7816 {

// The odd-instruction choice shared by the builders; setters return the builder itself.
template <typename Builder>
class CApduBuilder {
 public:
  Builder& setOddIns(bool odd) {
    m_odd = odd;
    return static_cast<Builder&>(*this);
  }

 protected:
  bool m_odd = false;
};

class GeneralAuthenticateCApduBuilder : public CApduBuilder<GeneralAuthenticateCApduBuilder> {
 public:
  GeneralAuthenticateCApduBuilder& setCommandChaining(bool chaining);
  GeneralAuthenticateCApduBuilder& setAlgorithmReference(const AlgorithmReference& reference);
  GeneralAuthenticateCApduBuilder& setKeyReference(const ReferenceDataQualifier& reference);
  // The whole command data, in place of the template.
  GeneralAuthenticateCApduBuilder& setRawData(core::ByteBuffer&& data);
  GeneralAuthenticateCApduBuilder& setNe(std::uint64_t ne);
  // The template objects (each at most once, see DynamicAuthenticationTemplateBuilder).
  GeneralAuthenticateCApduBuilder& requestChallenge();
  GeneralAuthenticateCApduBuilder& requestResponse();
  GeneralAuthenticateCApduBuilder& setChallenge(const std::uint8_t* bytes, std::size_t length);
  GeneralAuthenticateCApduBuilder& setResponse(core::ByteBuffer&& bytes);
  GeneralAuthenticateCApduBuilder& setExponentiation(const std::uint8_t* bytes, std::size_t length);
  GeneralAuthenticateCApduBuilder& set83(const std::uint8_t* bytes, std::size_t length);
  GeneralAuthenticateCApduBuilder& setChallengeRequestResponse(const std::uint8_t* bytes, std::size_t length);
  GeneralAuthenticateCApduBuilder& setChallengeBufferRequestResponse(core::ByteBuffer&& challenge);
  // Data: the raw data, else the encoded template, else none. Nothing when an object was set
  // twice (the template cannot be built, and a command without it would ask something else).
  std::unique_ptr<GeneralAuthenticateCApdu> build();

 private:
  bool m_chaining = false;
  AlgorithmReference m_algorithm;
  ReferenceDataQualifier m_key;
  DynamicAuthenticationTemplateBuilder m_template;
  std::unique_ptr<core::ByteBuffer> m_rawData;
  std::uint64_t m_ne = 0;
};

class GenerateAsymmetricKeyPairCApduBuilder : public CApduBuilder<GenerateAsymmetricKeyPairCApduBuilder> {
 public:
  GenerateAsymmetricKeyPairCApduBuilder& setP1(int p1);
  GenerateAsymmetricKeyPairCApduBuilder& setP2(int p2);
  // A copy; the previous bytes are wiped.
  GenerateAsymmetricKeyPairCApduBuilder& setData(const core::ByteBuffer& data);
  GenerateAsymmetricKeyPairCApduBuilder& setNe(std::uint64_t ne);
  std::unique_ptr<GenerateAsymmetricKeyPairCApdu> build();

 private:
  int m_p1 = 0;
  std::uint8_t m_p2 = 0;
  core::ByteBuffer m_data;
  std::uint64_t m_ne = 256;
};

class ExternalAuthenticateCApduBuilder {
 public:
  // A copy.
  ExternalAuthenticateCApduBuilder& setData(const core::ByteBuffer& data);
  // 00 82 00 00, the data, Ne 256.
  std::unique_ptr<ExternalAuthenticateCApdu> build();

 private:
  core::ByteBuffer m_data;
  std::uint64_t m_ne = 256;
};

class ChangeReferenceDataCApduBuilder {
 public:
  ChangeReferenceDataCApduBuilder& setKeyReference(const ReferenceDataQualifier& reference);
  ChangeReferenceDataCApduBuilder& setNewData(core::ByteBuffer&& data);
  // Also sets P1 0 (current and new data).
  ChangeReferenceDataCApduBuilder& setOldData(core::ByteBuffer&& data);
  // Nothing without new reference data.
  std::unique_ptr<ChangeReferenceDataCApdu> build();

 private:
  int m_p1 = 1;
  ReferenceDataQualifier m_key;
  std::unique_ptr<OctetString> m_oldData;
  std::unique_ptr<OctetString> m_newData;
};

class ResetRetryCounterCApduBuilder : public CApduBuilder<ResetRetryCounterCApduBuilder> {
 public:
  ResetRetryCounterCApduBuilder& setP1(int p1);
  ResetRetryCounterCApduBuilder& setKeyReference(const ReferenceDataQualifier& reference);
  ResetRetryCounterCApduBuilder& setResettingCode(const std::uint8_t* bytes, std::size_t length);
  ResetRetryCounterCApduBuilder& setNewDataBytes(const std::uint8_t* bytes, std::size_t length);
  // The whole command data, in place of resetting code and new data.
  ResetRetryCounterCApduBuilder& setData(core::ByteBuffer&& data);
  // P1 3 with nothing set: no data. Otherwise the data, or resetting code followed by new data.
  std::unique_ptr<ResetRetryCounterCApdu> build();

 private:
  int m_p1 = 0;
  ReferenceDataQualifier m_key;
  std::unique_ptr<OctetString> m_resettingCode;
  std::unique_ptr<OctetString> m_newData;
  std::unique_ptr<OctetString> m_data;
};

class CreateFileCApduBuilder {
 public:
  explicit CreateFileCApduBuilder(const core::ByteBuffer& fcp) : m_fcp(fcp) {}
  // No FCP bytes: P1 P2 and no data; otherwise P1 P2 00 00 and the FCP bytes.
  std::unique_ptr<CreateFileCApdu> build();

 private:
  std::uint8_t m_p1 = 0;
  std::uint8_t m_p2 = 0;
  core::ByteBuffer m_fcp;
};

std::unique_ptr<GetChallengeCApdu> makeGetChallengeCApdu(std::uint64_t length);

}  // namespace scframework::iso7816
