// A virtual PIV card: one engine that answers command APDUs, served by the transports
// (vpcd over TCP, or in-process behind the scripted PC/SC backend).
//
// The engine is written from the card's side only and shares no code with the minidriver.
//
// As on a PIV card, PUT DATA (data objects, key import and deletion, a new administration key)
// and GENERATE ASYMMETRIC KEY PAIR answer 6982 until GENERAL AUTHENTICATE with the
// administration key (9B) succeeded in this card session; a reset, a power cycle, the selection
// of another application, a new challenge or any failed GENERAL AUTHENTICATE with 9B ends it.
// A card that publishes its access rules (3FF6, 3FF7) also takes what they allow, on the
// interface it is on: PUT DATA of an object listed in 3FF6 under its update rule, key import,
// deletion and GENERATE under the slot's administration rule in 3FF7 (00 always, FF never, 06
// the administration key alone, else the credential of the low nibble; over contactless, with
// contactlessNeedsVci, a credential counts only under the virtual contact interface).
// The maker's PIN history and card flag (D1, D2) also take the PIN. VERIFY with P1 FF ends the
// status of a PIN or on-card comparison reference (96, 97 not over contactless without secure
// messaging, as SP 800-73-4 has it).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <deque>

#include "tests/card/bytes.h"
#include "tests/card/pacecard.h"
#include "tests/card/securemessaging.h"

namespace vcard {

enum class Protocol : std::uint8_t { T0 = 1, T1 = 2 };

// A parsed command APDU (ISO/IEC 7816-4 short or extended form).
struct Command {
    std::uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    Bytes data;
    std::uint32_t ne = 0;   // 0 = no Le; 256 for a short Le 00, 65536 for an extended Le 0000
    bool extended = false;  // Lc or Le in the extended form
};
// nullopt when the bytes are not a well-formed APDU.
std::optional<Command> parseCommand(const Bytes& apdu);

// Reference data of a PIN, PUK or biometric reference (key reference 80, 81, 00, 01, 82, 02,
// 96, 97, 16): the block VERIFY compares with (the PIN as the host must encode it), the retry
// limit and the tries left. Persistent; whether it is verified is volatile.
// Retry limit 0: no retry counter (the pairing code 98 unless the state gives one): a wrong value
// answers 6300 and never blocks; else a wrong one answers 63Cx and none left blocks it (6983).
struct ReferenceData {
    Bytes value;
    unsigned retryLimit = 3;
    unsigned triesLeft = 3;
    Bytes clear;           // the PIN as typed (for the knob acceptUnencodedFirstChange)
    bool changed = false;  // changed at least once
};

// A key slot of a PIV application: the key and what the card tells of it in 3FF7.
struct KeySlot {
    std::uint8_t algorithm = 0;  // PIV algorithm identifier (07 RSA-2048, 11 P-256, 03 3DES, ...)
    std::uint8_t role = 0;
    // Use and administration rules, contact then contactless: 00 always, FF never, else the
    // low nibble names the credential.
    std::array<std::uint8_t, 4> rules{};
    std::uint8_t origin = 0;     // F0 generated on the card, 00 imported
    Bytes key;                   // PKCS #8 DER of a key pair, the value of a symmetric key; empty: no key

    bool present() const { return !key.empty(); }
};

// A data object of the card's layout (3FF6): its tag and its rules (contact read and update,
// contactless read and update). The size comes from the stored object.
struct ContainerEntry {
    Bytes tag;
    std::array<std::uint8_t, 4> rules{};
};

enum class ApplicationKind : std::uint8_t {
    Generic,  // answers what its objects and references allow
    Piv,      // the PIV card application
    Storage,  // the maker's storage applet: no PIV data objects, no key operations
};

struct Application {
    std::string name;
    ApplicationKind kind = ApplicationKind::Generic;
    Bytes aid;                         // full AID; SELECT matches any leading bytes of it
    Bytes propertyTemplate;            // answer to SELECT (61 L ...)
    std::map<Bytes, Bytes> objects;    // tag bytes -> the whole object as GET DATA returns it
    std::set<Bytes> pinProtectedTags;  // GET DATA needs the PIN (key reference 80) verified
    std::map<std::uint8_t, ReferenceData> references;  // key reference -> PIN or PUK
    std::map<std::uint8_t, KeySlot> keys;               // key reference -> slot
    std::vector<ContainerEntry> containers;             // the layout that 3FF6 describes, in card order
    // C_ICC, the card-verifiable certificate of the secure-messaging key (key reference 04, whose
    // algorithm is the OPACITY suite), answered in the OPACITY key establishment.
    Bytes smCertificate;
};

// Builds 61 L { 4F <pix or aid>, 79 { 4F <authority> }, 50 <label> } (label left out when empty).
Bytes applicationPropertyTemplate(const Bytes& pixOrAid, const Bytes& authority, const std::string& label);

// A rule that takes over the answer to matching commands.
struct FaultRule {
    // Status: the status word (after data) in place of the answer. Delay: the answer held back.
    // Drop: the card is taken out (the transport reports it removed). Absent: taken out, and the
    // transport reports no card. Reset: the card resets (the transport reports a reset card).
    // Raw: exactly the data as the answer, no status word (no data: a mute card). Truncate: the
    // card's own answer cut to half its data, then 9000. EndlessChain: data and the status word
    // (61xx) to this command and to every GET RESPONSE after it, until another command.
    enum class Action { Status, Delay, Drop, Absent, Reset, Raw, Truncate, EndlessChain };
    std::string name;
    Bytes pattern;            // leading command bytes to match
    Bytes mask;               // optional: pattern byte i counts where mask[i] bit is set (default FF)
    unsigned skip = 0;        // matching commands let through before the rule fires
    int times = 1;            // how often it fires; negative: always
    Action action = Action::Status;
    std::uint16_t sw = 0x6F00;  // Status: the status word answered
    Bytes data;                 // Status: data before the status word
    unsigned delayMs = 0;       // Delay: the answer is held back this long, then given normally
    // Run-time counters (saved with the state).
    unsigned matched = 0;
    unsigned fired = 0;

    bool matches(const Bytes& command) const;
};
// A reader that does not know the UID command FF CA: it answers every one with sw (6A81, 6D00).
FaultRule readerWithoutUid(std::uint16_t sw);

// A relay between host and card that keeps one protected answer of the card back, once in the
// card's life (or until setRelay arms it again): at the card's at-th protected answer of a
// session (1 the first), or, with command, at its at-th answer to that plain command.
struct RelayFault {
    // Swallow: the host gets a plain 6A82 in its place. CutGetResponse: the answer goes out, but
    // the first GET RESPONSE after it gets no answer at all (a mute card). In both the kept answer
    // is then given, whole, to the next command, which never reaches the card. Replay: the card's
    // of-th protected answer of the session goes out in its place. Lose: the card ran the command,
    // its answer never reaches the host (the transport gets no answer at all). Plain: the card ran
    // the command, the host gets the plain status sw in place of its answer.
    enum class Mode { None, Swallow, CutGetResponse, Replay, Lose, Plain };
    Mode mode = Mode::None;
    unsigned at = 0;
    unsigned of = 1;
    std::uint16_t sw = 0x9000;  // Plain
    // Only the answers to the protected commands whose plain form begins with these bytes (INS P1
    // P2, then the data) count, and at counts them in the card's life (0 and 1: the first).
    Bytes command;
    int dataLength = -1;  // with command: only a plain command of this many data bytes (-1: any)
};

// Switches for behaviour that a card may or may not show.
struct Knobs {
    bool absentRecordEmpty = false;  // READ BINARY of an absent record answers 9000 with no data (else 6A82)
    bool selectFails = false;        // every SELECT answers 6A82
    std::uint16_t adminFailSw = 0x6982;  // answer to a wrong administration-key response (or 6A80, 6600)
    bool ecdsaRaw = false;           // ECDSA signatures as r || s instead of DER
    bool refuseGeneration = false;   // GENERATE ASYMMETRIC KEY PAIR answers 6A80
    std::uint8_t failImportComponent = 0;  // the import component of this tag answers 6A80 (0: none)
    bool pinAlways = false;          // rules 4 and 5 need the PIN again for every operation
    bool pinSurvivesSelect = false;  // selecting another application keeps PIN 80 verified
    bool acceptUnencodedFirstChange = false;  // the first change of PIN 00 takes the old PIN as typed
    bool biometricNeedsSm = false;   // biometric VERIFY answers 6982 (no secure messaging here)
    bool noExtendedLength = false;   // a command in the extended form answers 6700, on T=1 too
    bool selectP2ZeroOnly = false;   // SELECT answers 6A86 unless P2 is 00 (FCI asked)
    std::set<std::uint8_t> unknownInstructions;  // answered 6D00 (a plain card: B0 and D6)
    bool noCardAccess = false;       // a PACE card without EF.CardAccess (SELECT 011C answers 6A82)
    PaceKeyFault paceKeyFault = PaceKeyFault::None;  // the card's ephemeral key at PACE step 3
    bool readBinaryExactLe = false;  // READ BINARY of a file with Le past its end answers 6Cxx (else 6282)
    OpacityAnswerFaults opacity;     // what the OPACITY establishment answers otherwise
    bool compressedSigner = false;   // 5FC122 holds its certificate zlib-compressed (71 01 01)
    bool retiredCertificatesNeedPin = false;  // GET DATA 5FC10D..5FC120 answers 6982 until PIN 80 is verified
    bool pinStatusNotFound = false;  // VERIFY 80 without data answers 6A88 (the status is not told)
    SmAnswerFaults sm;               // what the PIV secure messaging answers otherwise
    RelayFault relay;
    bool smShortAnswersOnly = false;  // a GET RESPONSE in the extended form to a protected answer answers 6700
    // Over contactless, what SP 800-73-4 keeps to the contact interface and the virtual contact
    // interface answers 6982 unless it comes under secure messaging with that interface open (the
    // discovery object's policy announces it (08) and the pairing code is verified or waived (04)):
    // GET DATA of the objects of Part 1 Table 1 that it reserves for the VCI (all but 5FC101,
    // 5FC102, 7E, 7F61 and 5FC122 of the PIV data model), VERIFY and CHANGE REFERENCE DATA of the
    // PIN (80, global 00), and GENERAL AUTHENTICATE with 9A, 9C, 9D and the retired keys 82..95
    // (9E and 04 need none). CHANGE REFERENCE DATA of the PUK (81) answers 6982 and RESET RETRY
    // COUNTER 6A81 there in any case.
    bool contactlessNeedsVci = false;
};

// A PACE offer of the card: a protocol (object identifier content bytes) with its standardized
// domain parameter id.
struct PaceOffer {
    Bytes oid;
    int parameterId = 0;
};

// The PACE side of a card: what MSE:Set AT accepts, the passwords and EF.CardAccess (011C, a
// file of the master file that every application also shows).
struct PaceCard {
    std::vector<PaceOffer> offers;  // none: the card knows no MSE:Set AT and no PACE
    // Password reference (1 MRZ, 2 CAN, 3 PIN, 4 PUK) -> its value: for the MRZ the MRZ
    // information (document number, birth and expiry dates with check digits), else the password
    // as the terminal must encode it. Retry limit 0: no tries counted (a wrong one answers 6300);
    // else a wrong one answers 63Cx and none left blocks it (6983).
    std::map<std::uint8_t, ReferenceData> passwords;
    Bytes cardAccess;  // the content of EF.CardAccess; empty: no file
};

// Everything that survives a power cycle; saved and loaded as JSON.
struct CardState {
    Protocol protocol = Protocol::T1;
    Bytes atr;
    bool contactless = false;
    Bytes uid;                      // answered to FF CA 00 00 00 when contactless
    std::vector<Application> applications;
    int defaultApplication = -1;    // index selected at power on; -1 none
    std::vector<FaultRule> faults;
    std::map<std::uint8_t, Bytes> records;  // short file identifier -> record (READ / UPDATE BINARY)
    // Transparent files by identifier that every application shows (the ICAO data groups 0001,
    // 0002, ...): SELECT by identifier and READ BINARY as EF.CardAccess.
    std::map<std::uint16_t, Bytes> files;
    Knobs knobs;
    PaceCard pace;
    std::string presetName;  // the preset the card was made from ("" none): what an applet reset restores
};

// One answer of the card, with what the transport has to do about it.
struct Answer {
    Bytes response;         // data and status word; empty when the card did not answer
    unsigned delayMs = 0;   // hold the answer back this long
    bool drop = false;      // drop the connection instead of answering (the card is gone)
    bool absent = false;    // with drop: the reader reports no card rather than a removed one
    bool reset = false;     // the card was reset while answering (nothing answered)
};

class VirtualCard {
public:
    explicit VirtualCard(CardState state = {});

    // Contacts. A card that is not powered gives no answer.
    void powerOn();
    void powerOff();
    void reset();  // warm reset: the card stays powered, volatile state is cleared
    bool powered() const;
    Bytes atr() const;
    Protocol protocol() const;

    // One command APDU in, one answer out. Counted and traced.
    Answer exchange(const Bytes& command);
    // exchange() without the transport's side: the response bytes only.
    Bytes transmit(const Bytes& command) { return exchange(command).response; }

    // State for tests.
    CardState state() const;
    void setState(CardState state);  // also clears the volatile state
    void putObject(const Bytes& tag, const Bytes& object, std::size_t application = 0);
    std::optional<Bytes> object(const Bytes& tag, std::size_t application = 0) const;
    void addFault(FaultRule rule);
    void clearFaults();
    // The relay of the knobs replaced and armed again (its counts start afresh); the card's
    // volatile state stays.
    void setRelay(RelayFault relay);
    // Reference data of the application (nullopt when it has none under this key reference).
    void setReferenceData(std::uint8_t keyReference, ReferenceData data, std::size_t application = 0);
    std::optional<ReferenceData> referenceData(std::uint8_t keyReference, std::size_t application = 0) const;
    // Security status (volatile): key references verified since power on.
    void setVerified(std::uint8_t keyReference, bool verified);
    bool verified(std::uint8_t keyReference) const;
    int selectedApplication() const;  // -1 none
    // Test control: opens an SP 800-73-4 secure-messaging session with fixed session keys
    // (16 or 32 bytes each), counter 0. Volatile: a reset or power cycle ends it.
    bool startSecureMessaging(const Bytes& encryptionKey, const Bytes& macKey, const Bytes& responseMacKey);
    // Test control: the ISO/IEC 7816-4 form of PACE with fixed session keys, counter 0.
    bool startIsoSecureMessaging(const Bytes& encryptionKey, const Bytes& macKey);
    bool secureMessagingActive() const;
    // The session's counter and MAC chaining value (empty without a session).
    Bytes secureMessagingCounter() const;
    Bytes secureMessagingChainingValue() const;
    Bytes secureMessagingResponseChainingValue() const;
    // Protected commands that came under a chaining value or counter already used with the same
    // keys, in this card's life (see SmSession).
    std::vector<std::string> secureMessagingReuses() const;

    // JSON of the state; loadJson replaces the state (volatile state cleared).
    std::string saveJson() const;
    void loadJson(const std::string& json);
    void saveFile(const std::string& path) const;
    void loadFile(const std::string& path);

    // APDU counter: every command APDU received (GET RESPONSE and chained commands included).
    std::uint64_t apduCount() const;
    std::uint64_t apduCount(std::uint8_t ins) const;
    void resetCounters();

    // Hex trace: "-> ..." for a command, "<- ..." for an answer, "<> ..." for contact events.
    // Only the last traceLimit() lines are kept (a long run must not grow without end); the
    // counters count every APDU whatever the trace keeps.
    std::vector<std::string> trace() const;
    static constexpr std::size_t kDefaultTraceLimit = 20000;
    void setTraceLimit(std::size_t lines);
    std::size_t traceLimit() const;
    void clearTrace();
    void setTraceSink(std::function<void(const std::string&)> sink);

private:
    struct Reply {
        Bytes data;
        std::uint16_t sw = 0x9000;
    };

    void clearVolatile();
    void traceLine(std::string line);
    Reply dispatch(const Command& cmd);
    Bytes shape(const Command& cmd, Reply reply);
    Bytes pendingChunk(std::uint32_t ne);
    Reply select(const Command& cmd);
    Reply getData(const Command& cmd);
    Reply getDataPlain(const Command& cmd);
    Reply putData(const Command& cmd);
    Reply getUid(const Command& cmd);
    Reply generalAuthenticate(const Command& cmd);
    Reply adminAuthenticate(const Command& cmd, KeySlot& slot, const std::map<std::uint8_t, Bytes>& objects);
    Reply opacityAuthenticate(const Application& app, const KeySlot& slot, const std::map<std::uint8_t, Bytes>& objects);
    // The protected answer to the plain command as the relay passes it on.
    Reply relayed(Bytes protectedAnswer, const Command& plain);
    bool virtualContactInterface(const Application& app) const;
    // Contactless with the knob contactlessNeedsVci, a PIV application, and no VCI for this command.
    bool contactlessWithoutVci(const Application& app) const;
    // The first byte of the discovery object's PIN usage policy (0 without one).
    std::uint8_t pinUsagePolicy(const Application& app) const;
    // PIN 80, or an on-card comparison (96, 97) where the policy says it satisfies the ACRs.
    bool pinOrOccVerified(const Application& app) const;
    Reply generateAsymmetric(const Command& cmd);
    Reply keyPutData(Application& app, std::uint8_t ref, std::uint8_t algorithm, const Bytes& content);
    bool ruleAllows(std::uint8_t rule) const;
    bool administrationAuthenticated() const;
    bool updateRuleAllows(const Application& app, const std::array<std::uint8_t, 4>& rules) const;
    bool publishesRules(const Application& app) const;
    bool mayWrite(const Application& app, const Bytes& tag) const;
    bool mayAdministerKey(const Application& app, std::uint8_t ref) const;
    Reply readBinary(const Command& cmd);
    Reply readCurrentFile(const Command& cmd);
    const Bytes& currentFileContent(std::uint16_t fid) const;  // EF.CardAccess or a file of the state
    Reply selectFile(const Command& cmd);
    Reply paceSetAt(const Command& cmd);
    Reply paceAuthenticate(const Command& cmd);
    Reply updateBinary(const Command& cmd);
    Reply verify(const Command& cmd);
    Reply verifyBiometric(const Command& cmd);
    std::optional<Bytes> liveStatusObject(const Application& app, const Bytes& tag) const;
    void clearOnSelect();
    Reply changeReferenceData(const Command& cmd);
    Reply resetRetryCounter(const Command& cmd);
    Application* current();

    mutable std::mutex m_mutex;
    CardState m_state;
    std::function<void(const std::string&)> m_traceSink;

    // Volatile.
    bool m_powered = false;
    int m_selected = -1;
    std::set<std::uint8_t> m_verified;
    Bytes m_pending;                  // answer bytes not yet fetched with GET RESPONSE
    std::uint16_t m_pendingSw = 0x9000;
    std::optional<Bytes> m_endless;   // EndlessChain: the answer to every GET RESPONSE
    std::optional<Command> m_chain;   // command chaining in progress (CLA bit 10)
    Bytes m_envelope;                 // ENVELOPE commands collected so far
    std::uint8_t m_lastBiometric = 0xFF;  // the biometric reference verified last
    Bytes m_challenge;                // the administration key's challenge, until its response
    struct Import {                   // a key import by components in progress
        std::uint8_t ref = 0, algorithm = 0, next = 0;
        std::map<std::uint8_t, Bytes> components;
    };
    std::optional<Import> m_import;
    SmSession m_sm;                   // secure messaging (CLA with 0C)
    std::optional<std::uint16_t> m_currentFile;  // the file READ BINARY without an SFI reads
    std::unique_ptr<PaceEngine> m_pace;          // a PACE run from MSE:Set AT to its last step
    std::uint8_t m_pacePassword = 0;
    bool m_underSm = false;           // the command being answered came protected
    bool m_answerProtected = false;   // the last answer (its pending bytes included) is a protected one
    // The relay: the session's first protected answers (for Replay), the answer it keeps back,
    // whether the next GET RESPONSE gets no answer, and whether it did its work already (this
    // survives resets and power cycles).
    std::vector<Bytes> m_sessionAnswers;
    std::optional<Bytes> m_relayHeld;
    bool m_relayMutesGetResponse = false;
    bool m_relayLosesAnswer = false;
    bool m_relayDone = false;
    unsigned m_relayMatches = 0;  // answers to the relay's command so far

    std::uint64_t m_apduCount = 0;
    std::map<std::uint8_t, std::uint64_t> m_insCount;
    std::deque<std::string> m_trace;
    std::size_t m_traceLimit = kDefaultTraceLimit;
};

}  // namespace vcard
