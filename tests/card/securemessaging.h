// The card side of secure messaging in two forms, AES only (128 or 256; the ISO form also 192):
// - SP 800-73-4 Part 2 (PIV): protected commands (CLA with 0C, 87 01 ‖ cryptogram, 97 01 00, 8E)
//   unwrapped and answers protected (87, 99, 8E under the response-MAC key), with the counter,
//   the C-MAC chaining value and the R-MAC chaining value (16 zero bytes for the first answer,
//   then the whole R-MAC of the answer before) of the session.
// - ISO/IEC 7816-4 as ICAO Doc 9303-11 and BSI TR-03110 use it after PACE: the same objects (85
//   for an odd INS), a send-sequence counter that advances for each command and each answer, the
//   IV the encipherment of the counter, and a CMAC over counter ‖ padded header ‖ objects, padded.
//
// The session is volatile card state: a reset, a power cycle or any fault in a protected command
// ends it. The OPACITY establishment opens it; tests install fixed keys.
//
// The card also keeps, for as long as it lives, the keys of its sessions with the chaining values
// and counters they used (in the ISO form the counters of commands and answers): a protected
// command under a chaining value or a counter already used with the same keys (in this session
// or an ended one) is noted as a reuse, whatever the card answers it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/card/bytes.h"
#include "tests/card/cardcrypto.h"

namespace vcard {

struct Command;

// The OPACITY suites of SP 800-73-4 the card knows: 27 (P-256, SHA-256, AES-128), 2E (P-384,
// SHA-384, AES-256) and 2D (P-521, SHA-512, AES-256).
struct OpacitySuite {
    std::uint8_t id = 0;
    const char* digest = "";   // of the key derivation
    std::size_t keyLength = 0; // of each session key
    std::size_t nonceLength = 0;
    std::size_t pointLength = 0;  // uncompressed point on the suite's curve
    std::uint8_t otherInfoAlgorithm = 0;  // four times in OtherInfo
};
// nullopt for another identifier.
std::optional<OpacitySuite> opacitySuite(std::uint8_t id);

// The single-step key derivation of SP 800-56A: hash(counter ‖ Z ‖ OtherInfo) blocks, the
// 32-bit big-endian counter from 1, cut to length bytes.
Bytes opacityKdf(const std::string& digest, const Bytes& z, const Bytes& otherInfo, std::size_t length);

// What the card answers differently from a well-behaved OPACITY card.
struct OpacityAnswerFaults {
    std::uint8_t cardControl = 0x00;   // CB_ICC
    bool shortAnswer = false;          // the 82 value cut to the nonce length + 19 bytes
    std::size_t cryptogramBytes = 16;  // 8: the cryptogram cut to 8 bytes
    bool wrongCryptogram = false;      // one bit of the cryptogram flipped
};

// What the card's PIV secure messaging answers otherwise than SP 800-73-4 says.
struct SmAnswerFaults {
    unsigned wrongResponseMacAt = 0;         // the n-th protected answer of a session: one R-MAC bit flipped
    unsigned wrongResponseMacSessions = 0;   // in the first this many PIV sessions of the card's life; 0: in every one
    bool responseMacOnCommandChain = false;  // R-MACs over the C-MAC chaining value, not a chain of their own
    // The n-th protected answer of a session with data: its cryptogram 8 bytes short (whole DES
    // blocks, not AES ones), its R-MAC over the bytes sent.
    unsigned desBlockCryptogramAt = 0;
};

class SmSession {
public:
    SmSession() = default;
    ~SmSession() { end(); }
    SmSession(const SmSession&) = delete;
    SmSession& operator=(const SmSession&) = delete;

    // Keys of 16 or 32 bytes each; the counter starts at zero and both chaining values at 16 zero
    // bytes. False (and no session) for other key lengths.
    bool start(const Bytes& encryptionKey, const Bytes& macKey, const Bytes& responseMacKey);
    // The ISO form with the two session keys of PACE (16, 24 or 32 bytes each), counter zero.
    bool startIso(const Bytes& encryptionKey, const Bytes& macKey);
    // Every secret wiped.
    void end();
    bool active() const { return m_active; }
    bool iso() const { return m_iso; }

    // The plain command of a protected one (counter advanced, chaining value replaced); nullopt
    // on any fault, which ends the session.
    std::optional<Command> unwrap(const Command& protectedCommand);
    // The card's side of the OPACITY key establishment (SP 800-73-4 part 2, 4.1): hostData is
    // the value of 81, CB_H ‖ ID_sH ‖ Q_eH. Z is the ECDH of the static key (PKCS #8) and Q_eH,
    // the keys come from opacityKdf over Z and the OtherInfo of ID_sH, CB_H, T16(Q_eH), ID_sICC
    // (the first 8 bytes of SHA-256 of C_ICC), N_ICC and CB_ICC; the key confirmation is the
    // AES-CMAC under SK_CFRM of "KC_1_V" ‖ ID_sICC ‖ ID_sH ‖ Q_eH without its 04. The answer is
    // the value of 82, CB_ICC ‖ N_ICC ‖ AuthCryptogram ‖ C_ICC, and the session starts with SK_ENC,
    // SK_MAC and SK_RMAC. nullopt (and no session) for a malformed hostData, a CB_H other than 00
    // or a point not on the curve. Z, SK_CFRM and the key material are wiped.
    std::optional<Bytes> establishOpacity(const OpacitySuite& suite, const Bytes& staticKey, const Bytes& cardCertificate,
                                          const Bytes& hostData, const OpacityAnswerFaults& faults = {});

    // 87 01 ‖ cryptogram (when there are data), 99 02 SW, 8E 08 MAC; the ISO form advances the
    // counter first, the PIV form the response chaining value after (with the true R-MAC, also
    // when the faults send another).
    Bytes protect(const Bytes& data, std::uint16_t sw, const SmAnswerFaults& faults = {});
    // Protected answers of the session so far.
    unsigned answers() const { return m_answers; }

    // A protected command that comes while no session is active: noted when it reuses a chaining
    // value or counter of an ended session.
    void checkStrayCommand(const Command& protectedCommand);
    // One line per command that reused a chaining value or counter.
    const std::vector<std::string>& reuses() const { return m_reuses; }

    const Bytes& counter() const { return m_ssc; }
    const Bytes& chainingValue() const { return m_mcv; }
    const Bytes& responseChainingValue() const { return m_rmcv; }

private:
    // The keys of a session with the chaining values and counters it used.
    struct UsedValues {
        Bytes encryptionKey, macKey;
        std::vector<Bytes> chains, counters;
        bool iso = false;
        // PIV form: the cryptograms of the session's commands. One that comes again went under a
        // counter used before with these keys (the same IV), whatever chaining value it carries.
        std::vector<Bytes> cryptograms;
    };
    static constexpr std::size_t kKeptSessions = 64;
    static constexpr std::size_t kKeptValues = 4096;

    void advanceCounter();
    // The C-MAC of a protected command under the chaining value (8 bytes compared).
    static bool macMatches(const Bytes& macKey, const Bytes& chain, const Command& in, std::size_t macOffset);
    // Whether the 87 value deciphers to padded data under the IV of the counter.
    static bool deciphers(const Bytes& encryptionKey, const Bytes& counter, const Command& in, const Tlv& cryptogram);
    // Notes the command when it verifies under a chaining value used before (and then when its
    // data decipher under a counter used before).
    void checkReuse(const Command& in, std::size_t macOffset, const std::optional<Tlv>& cryptogram);
    // ISO form: notes the command when its MAC verifies under a counter used before.
    void checkIsoReuse(const Command& in, std::size_t macOffset);
    // PIV form: notes the command when its cryptogram is one a command carried before, and keeps it.
    void checkRepeatedCryptogram(const Command& in, const std::optional<Tlv>& cryptogram);
    void keepSession(UsedValues used);
    void noteReuse(const std::string& what, const Command& in);

    bool m_iso = false;
    Bytes m_encryptionKey, m_macKey, m_responseMacKey;
    Bytes m_ssc, m_mcv, m_rmcv;
    bool m_active = false;
    unsigned m_answers = 0;
    unsigned m_sessions = 0;  // PIV sessions started in the card's life
    std::vector<UsedValues> m_used;  // the last is the active session's
    std::vector<std::string> m_reuses;
};

}  // namespace vcard
