// The card's side of PACE (ICAO Doc 9303-11, BSI TR-03110): the nonce enciphered under the
// password key, the generic mapping over ECDH (P-256, brainpoolP256r1) and DH (the 1024-bit group
// with a 160-bit subgroup, id 0, and the 2048-bit ones, ids 1 and 2), the integrated mapping over
// ECDH (AES-128), the ephemeral key agreement,
// both authentication tokens and the session keys. AES only. OpenSSL only: nothing here is shared
// with the terminal's classes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "tests/card/bytes.h"

namespace vcard {

// The PACE object identifier 0.4.0.127.0.7.2.2.4 ‖ mapping ‖ cipher, as content bytes.
Bytes paceOid(std::uint8_t mapping, std::uint8_t cipher);
inline constexpr std::uint8_t kPaceGmDh = 1, kPaceGmEcdh = 2, kPaceImEcdh = 4;
inline constexpr std::uint8_t kPaceAes128 = 2, kPaceAes192 = 3, kPaceAes256 = 4;
// True for the protocol and parameter pairs the card can run.
bool paceSupported(const Bytes& oid, int parameterId);

// What the card does wrong with its ephemeral key at step 3.
enum class PaceKeyFault : std::uint8_t { None, Invalid, Long, Echo };

class PaceEngine {
public:
    // The key derivation takes the SHA-1 of the password when hashed (the MRZ information), else
    // the password as stored. Null for a pair paceSupported refuses.
    static std::unique_ptr<PaceEngine> start(const Bytes& oid, int parameterId, const Bytes& password, bool hashed,
                                             PaceKeyFault fault);
    ~PaceEngine();
    PaceEngine(const PaceEngine&) = delete;
    PaceEngine& operator=(const PaceEngine&) = delete;

    enum class Result { Answer, WrongData, WrongToken };
    // One GENERAL AUTHENTICATE step: the content of the terminal's 7C in, the content of the
    // card's 7C out. Steps come in order; a step out of order or a bad value is WrongData.
    Result step(const Bytes& objects, Bytes& answer);
    bool done() const { return m_step == 4 && m_done; }
    // The session keys after step 4 succeeded.
    const Bytes& encryptionKey() const { return m_kEnc; }
    const Bytes& macKey() const { return m_kMac; }

    struct Group;

private:
    PaceEngine() = default;
    Result nonceStep(Bytes& answer);
    Result mappingStep(const Bytes& terminalData, Bytes& answer);
    Result keyStep(const Bytes& terminalKey, Bytes& answer);
    Result tokenStep(const Bytes& terminalToken, Bytes& answer);
    Bytes token(const Bytes& publicKey) const;

    Bytes m_oid;
    std::uint8_t m_mapping = 0;
    std::size_t m_keyLength = 16;
    PaceKeyFault m_fault = PaceKeyFault::None;
    std::unique_ptr<Group> m_group;
    Bytes m_password, m_nonce, m_mappingKey, m_key, m_ownPublic, m_terminalPublic, m_kEnc, m_kMac;
    int m_step = 0;
    bool m_done = false;
};

}  // namespace vcard
