// The card side of SP 800-73-4 Part 2 secure messaging: protected commands (CLA with 0C,
// 87 01 ‖ cryptogram, 97, 8E) unwrapped and answers protected (87, 99, 8E under the response-MAC
// key), with the counter and the MAC chaining value of the session. AES-128 or AES-256 only.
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
    // Every secret wiped.
    void end();
    bool active() const { return m_active; }

    // The plain command of a protected one (counter advanced, chaining value replaced); nullopt
    // on any fault, which ends the session.
    std::optional<Command> unwrap(const Command& protectedCommand);
    // 87 01 ‖ cryptogram (when there are data), 99 02 SW, 8E 08 MAC.
    Bytes protect(const Bytes& data, std::uint16_t sw) const;

    const Bytes& counter() const { return m_ssc; }
    const Bytes& chainingValue() const { return m_mcv; }

private:
    Bytes m_encryptionKey, m_macKey, m_responseMacKey;
    Bytes m_ssc, m_mcv;
    bool m_active = false;
};

}  // namespace vcard
