// The card side of secure messaging in two forms, AES-128 or AES-256 only:
// - SP 800-73-4 Part 2 (PIV): protected commands (CLA with 0C, 87 01 ‖ cryptogram, 97, 8E)
//   unwrapped and answers protected (87, 99, 8E under the response-MAC key), with the counter and
//   the MAC chaining value of the session.
// - ISO/IEC 7816-4 as ICAO Doc 9303-11 and BSI TR-03110 use it after PACE: the same objects (85
//   for an odd INS), a send-sequence counter that advances for each command and each answer, the
//   IV the encipherment of the counter, and a CMAC over counter ‖ padded header ‖ objects, padded.
//
// The session is volatile card state: a reset, a power cycle or any fault in a protected command
// ends it. The OPACITY establishment opens it; tests install fixed keys.
#pragma once

#include <cstdint>
#include <optional>

#include "tests/card/bytes.h"

namespace vcard {

struct Command;

class SmSession {
public:
    SmSession() = default;
    ~SmSession() { end(); }
    SmSession(const SmSession&) = delete;
    SmSession& operator=(const SmSession&) = delete;

    // Keys of 16 or 32 bytes each; the counter starts at zero and the chaining value at 16 zero
    // bytes. False (and no session) for other key lengths.
    bool start(const Bytes& encryptionKey, const Bytes& macKey, const Bytes& responseMacKey);
    // The ISO form with the two session keys of PACE (16 or 32 bytes each), counter zero.
    bool startIso(const Bytes& encryptionKey, const Bytes& macKey);
    // Every secret wiped.
    void end();
    bool active() const { return m_active; }

    // The plain command of a protected one (counter advanced, chaining value replaced); nullopt
    // on any fault, which ends the session.
    std::optional<Command> unwrap(const Command& protectedCommand);
    // 87 01 ‖ cryptogram (when there are data), 99 02 SW, 8E 08 MAC; the ISO form advances the
    // counter first.
    Bytes protect(const Bytes& data, std::uint16_t sw);

    const Bytes& counter() const { return m_ssc; }
    const Bytes& chainingValue() const { return m_mcv; }

private:
    void advanceCounter();

    bool m_iso = false;
    Bytes m_encryptionKey, m_macKey, m_responseMacKey;
    Bytes m_ssc, m_mcv;
    bool m_active = false;
};

}  // namespace vcard
