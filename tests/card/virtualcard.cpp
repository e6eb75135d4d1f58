/*
 * Plays a smart card in memory: command APDUs go in as bytes and come back as data with a status
 * word, unless a fault or relay rule drops, cuts or replaces the answer. exchange takes the lock,
 * applies those rules, parses the bytes and hands the command to dispatch, which joins chains,
 * unwraps secure messaging and ENVELOPE and calls the handler of the instruction. shape then
 * splits what exceeds Le for GET RESPONSE. The lasting card is m_state, which goes to and from
 * JSON; session state such as the selection and the verified references is dropped by
 * clearVolatile. Handlers rely on the lock that exchange holds.
 */
#include "tests/card/virtualcard.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tests/card/pivkeys.h"
#include "tests/card/pivobjects.h"

namespace vcard {

namespace {

constexpr std::uint16_t SW_OK = 0x9000;
constexpr std::uint16_t SW_WRONG_LENGTH = 0x6700;
constexpr std::uint16_t SW_LOGICAL_CHANNEL_NOT_SUPPORTED = 0x6881;
constexpr std::uint16_t SW_LAST_COMMAND_OF_CHAIN_EXPECTED = 0x6883;
constexpr std::uint16_t SW_SM_NOT_SUPPORTED = 0x6882;
constexpr std::uint16_t SW_SECURITY_STATUS = 0x6982;
constexpr std::uint16_t SW_SM_DATA_OBJECTS_INCORRECT = 0x6988;
constexpr std::uint16_t SW_BLOCKED = 0x6983;
constexpr std::uint16_t SW_CONDITIONS = 0x6985;
constexpr std::uint16_t SW_NO_CURRENT_EF = 0x6986;
constexpr std::uint16_t SW_WRONG_DATA = 0x6A80;
constexpr std::uint16_t SW_FUNCTION_NOT_SUPPORTED = 0x6A81;
constexpr std::uint16_t SW_NOT_FOUND = 0x6A82;
constexpr std::uint16_t SW_WRONG_P1P2 = 0x6A86;
constexpr std::uint16_t SW_DATA_NOT_FOUND = 0x6A88;
constexpr std::uint16_t SW_INS_NOT_SUPPORTED = 0x6D00;
constexpr std::uint16_t SW_CLA_NOT_SUPPORTED = 0x6E00;

constexpr std::uint8_t INS_VERIFY = 0x20;
constexpr std::uint8_t INS_VERIFY_BIOMETRIC = 0x21;
constexpr std::uint8_t INS_CHANGE_REFERENCE_DATA = 0x24;
constexpr std::uint8_t INS_RESET_RETRY_COUNTER = 0x2C;
constexpr std::uint8_t INS_GENERAL_AUTHENTICATE = 0x87;
constexpr std::uint8_t INS_PACE_AUTHENTICATE = 0x86;
constexpr std::uint8_t INS_MANAGE_SECURITY_ENVIRONMENT = 0x22;
// 6300 carries no try count, so it answers for references without a retry counter; counted ones
// answer 63Cx through triesLeftSw.
constexpr std::uint16_t SW_AUTHENTICATION_FAILED = 0x6300;
constexpr std::uint16_t SW_END_OF_FILE = 0x6282;
constexpr std::uint16_t SW_WRONG_OFFSET = 0x6B00;
// The content of this file is kept in m_state.pace and not in m_state.files, which is why
// currentFileContent and selectFile treat the identifier apart from the others.
constexpr std::uint16_t FID_CARD_ACCESS = 0x011C;
constexpr std::uint8_t INS_GENERATE = 0x47;
constexpr std::uint8_t INS_READ_BINARY = 0xB0;
constexpr std::uint8_t INS_UPDATE_BINARY = 0xD6;
constexpr std::uint8_t INS_SELECT = 0xA4;
constexpr std::uint8_t INS_GET_RESPONSE = 0xC0;
constexpr std::uint8_t INS_ENVELOPE = 0xC2;
constexpr std::uint8_t INS_GET_DATA = 0xCA;
constexpr std::uint8_t INS_GET_DATA_ODD = 0xCB;
constexpr std::uint8_t INS_PUT_DATA_ODD = 0xDB;

constexpr std::uint8_t PIN_REFERENCE = 0x80;
constexpr std::uint8_t PUK_REFERENCE = 0x81;
constexpr std::uint8_t ADMINISTRATION_KEY = 0x9B;
constexpr std::uint8_t SM_KEY = 0x04;
constexpr std::uint8_t PAIRING_CODE = 0x98;
// The largest Lc an extended APDU can state. Joined chains are held to it, and ENVELOPE adds room
// for the header and length bytes.
constexpr std::size_t MAX_COMMAND_DATA = 65535;

// The PIN of the PIV application and the global PIN.
bool isPinReference(std::uint8_t reference) { return reference == PIN_REFERENCE || reference == 0x00; }

// SP 800-73-4 Part 1, Table 4b: the private keys that over contactless need the VCI (and the PIN):
// PIV authentication, digital signature, key management and the retired key-management keys.
bool keyNeedsVci(std::uint8_t reference) {
    // 82 to 95 hex are the 20 retired keys. Key 9E is left out, so generalAuthenticate asks no VCI
    // for it and its own use rule decides alone.
    return reference == 0x9A || reference == 0x9C || reference == 0x9D || (reference >= 0x82 && reference <= 0x95);
}

// The high byte goes first: 6A82 is appended as 6A, then 82. The second cast drops the upper byte.
void appendSw(Bytes& out, std::uint16_t sw) {
    out.push_back(static_cast<std::uint8_t>(sw >> 8));
    out.push_back(static_cast<std::uint8_t>(sw));
}

Bytes swBytes(std::uint16_t sw) {
    Bytes out;
    appendSw(out, sw);
    return out;
}

// The references of key slots: the 38 of the card holder, the administration key and the
// secure-messaging key.
bool isKeyReference(std::uint8_t ref) {
    // putData asks this of the first byte of a two-byte tag to tell a key write from an object
    // write: 9B with an algorithm byte goes to keyPutData. A reference added here therefore takes
    // its two-byte tags away from the data objects.
    const auto& refs = keyReferences();
    return ref == ADMINISTRATION_KEY || ref == SM_KEY || std::find(refs.begin(), refs.end(), ref) != refs.end();
}

// 3FF6 and 3FF7 of a PIV application follow its objects and keys.
void refreshMakerObjects(Application& app) {
    // The test sits here so that callers can refresh after any change of an object or key; on a
    // card without containers the call does nothing.
    if (app.kind == ApplicationKind::Piv && !app.containers.empty()) updateMakerObjects(app);
}

// The data objects of a 7C dynamic authentication template, by tag; nullopt when malformed.
std::optional<std::map<std::uint8_t, Bytes>> authenticationTemplate(const Bytes& data) {
    // Example: 7C 02 81 00 has its value at offset 2 and a total size of 4, equal to the input.
    // The loop reads 81 with an empty value, moves on by 2 and ends, so the map holds 81 with no
    // bytes. An empty value is kept apart from a missing tag, since callers read an empty 82 as a
    // request for the answer.
    std::optional<Tlv> outer = readTlv(data);
    // The template must fill the input exactly, because the loop below runs to the end of data and
    // would otherwise take trailing bytes as members of the template.
    if (!outer || outer->tag != Bytes{0x7C} || outer->totalSize != data.size()) return std::nullopt;
    std::map<std::uint8_t, Bytes> out;
    std::size_t off = outer->valueOffset;
    while (off < data.size()) {
        std::optional<Tlv> t = readTlv(data, off);
        // A repeated tag is refused rather than letting the later value replace the earlier one in
        // the map.
        if (!t || t->tag.size() != 1 || out.count(t->tag[0])) return std::nullopt;
        out[t->tag[0]] = Bytes(data.begin() + static_cast<std::ptrdiff_t>(t->valueOffset),
                            data.begin() + static_cast<std::ptrdiff_t>(t->valueOffset + t->valueSize));
        off += t->totalSize;
    }
    return out;
}

// The certificate objects of the retired key-management keys 82..95: 5FC10D..5FC120.
bool isRetiredCertificateTag(const Bytes& tag) {
    // 0D to 20 hex gives 20 tags, one for each of the 20 keys 82 to 95.
    return tag.size() == 3 && tag[0] == 0x5F && tag[1] == 0xC1 && tag[2] >= 0x0D && tag[2] <= 0x20;
}

// The on-card comparison references of SP 800-73-4 (the maker's global 16 is not one).
bool isLocalFinger(std::uint8_t reference) { return reference == 0x96 || reference == 0x97; }

// The containers of SP 800-73-4 Part 1 Table 1 that are read over contactless only under the
// virtual contact interface: 5FC103 and 5FC105 to 5FC121 (but 5FC101, 5FC102, 5FC122 and the
// discovery object and biometric group template), and the pairing code's 5FC123.
bool isVciObjectTag(const Bytes& tag) {
    if (tag.size() != 3 || tag[0] != 0x5F || tag[1] != 0xC1) return false;
    const std::uint8_t low = tag[2];
    // Traced: 5FC102 has low byte 02 and matches none of the three tests, so it stays readable;
    // 5FC105 falls in the range; 5FC122 lies just past it; 5FC123 is caught by the last test.
    return low == 0x03 || (low >= 0x05 && low <= 0x21) || low == 0x23;
}

// The secure-messaging certificate signer object with its certificate (70) zlib-compressed and
// 71 01 01; the elements after 71 stay as they are.
Bytes compressedSignerObject(const Bytes& object) {
    // Works on a copy: the stored object keeps its plain certificate, so switching the knob off
    // brings back the first form. The outer 53 is built anew at the end because its length changes
    // with the certificate's.
    std::optional<Tlv> outer = readTlv(object);
    if (!outer || outer->tag != Bytes{0x53}) return object;
    Bytes content;
    for (std::size_t off = outer->valueOffset; off < outer->valueOffset + outer->valueSize;) {
        std::optional<Tlv> t = readTlv(object, off);
        // A malformed element gives the whole object back as stored, not a half-rebuilt one.
        if (!t) return object;
        const Bytes value(object.begin() + static_cast<std::ptrdiff_t>(t->valueOffset),
                          object.begin() + static_cast<std::ptrdiff_t>(t->valueOffset + t->valueSize));
        if (t->tag == Bytes{0x70})
            content = concat({content, tlv({0x70}, zlibStored(value))});
        else if (t->tag == Bytes{0x71})
            content = concat({content, {0x71, 0x01, 0x01}});
        else
            content = concat({content, Bytes(object.begin() + static_cast<std::ptrdiff_t>(off),
                                             object.begin() + static_cast<std::ptrdiff_t>(off + t->totalSize))});
        off += t->totalSize;
    }
    return tlv({0x53}, content);
}

// 63Cx: the tries left in the low nibble.
std::uint16_t triesLeftSw(unsigned tries) { return static_cast<std::uint16_t>(0x63C0 | std::min(tries, 15u)); }

// Compares the given reference data. The try is counted down before the comparison, so a torn
// command gives no free guess; a blocked reference is refused whatever is given.
std::uint16_t checkReference(ReferenceData& ref, const Bytes& given) {
    // No retry counter (the pairing code): a wrong value answers 6300 and never blocks.
    if (ref.retryLimit == 0) return given == ref.value ? SW_OK : SW_AUTHENTICATION_FAILED;
    // The blocked state is checked before the count goes down, so triesLeft, which is unsigned,
    // cannot wrap below zero.
    if (ref.triesLeft == 0) return SW_BLOCKED;
    --ref.triesLeft;
    // With a limit of 3, wrong values answer 63C2, 63C1 and then 6983, since the third brings
    // triesLeft to 0. From then on even the right value is refused above. A right value with one
    // try left sets the count back to 3 below.
    if (given != ref.value) return ref.triesLeft == 0 ? SW_BLOCKED : triesLeftSw(ref.triesLeft);
    ref.triesLeft = ref.retryLimit;
    return SW_OK;
}

}  // namespace

// Tells the APDU forms apart by total length alone and gives nullopt when no form fits exactly;
// exchange answers that with 6700. Example: 00 CB 3F FF 05 5C 03 5F C1 02 00 has 11 bytes and Lc
// 5, and 6 + 5 is 11, so it is case 4 with five data bytes and Le 00, read as 256. In the result
// ne 0 means that no Le was sent, which shape answers with 61xx.
std::optional<Command> parseCommand(const Bytes& a) {
    if (a.size() < 4) return std::nullopt;
    Command c;
    c.cla = a[0];
    c.ins = a[1];
    c.p1 = a[2];
    c.p2 = a[3];
    const std::size_t n = a.size();
    if (n == 4) return c;  // case 1
    if (n == 5) {          // case 2 short
        // Le 00 asks for the short form's maximum of 256 and must not be stored as 0, which stands
        // for an absent Le.
        c.ne = a[4] ? a[4] : 256;
        return c;
    }
    if (a[4] != 0) {  // case 3 or 4 short
        std::size_t lc = a[4];
        if (n == 5 + lc) {
            c.data.assign(a.begin() + 5, a.end());
            return c;
        }
        if (n == 6 + lc) {
            c.data.assign(a.begin() + 5, a.end() - 1);
            c.ne = a.back() ? a.back() : 256;
            return c;
        }
        return std::nullopt;
    }
    // Extended form: 00 then two length bytes.
    if (n < 7) return std::nullopt;
    // Noted for later refusals: exchange turns extended commands away on T=0 or with the knob, and
    // dispatch does so inside a PIV secure-messaging session.
    c.extended = true;
    // These two bytes are Le when nothing follows them and Lc otherwise. 00 B0 00 00 00 01 00 has
    // 7 bytes, so 0100 is an Le of 256.
    std::size_t first = std::size_t(a[5]) << 8 | a[6];
    if (n == 7) {  // case 2 extended
        c.ne = first ? static_cast<std::uint32_t>(first) : 65536;
        return c;
    }
    // An extended Lc of zero followed by more bytes fits no form.
    if (first == 0) return std::nullopt;
    if (n == 7 + first) {
        c.data.assign(a.begin() + 7, a.end());
        return c;
    }
    // 9 is four header bytes, three for the extended Lc and two for the Le at the end; that Le has
    // no leading 00 here, because the Lc already marks the form.
    if (n == 9 + first) {
        c.data.assign(a.begin() + 7, a.end() - 2);
        std::size_t le = std::size_t(a[n - 2]) << 8 | a[n - 1];
        // Le 0000 means 65536, one more than 16 bits can hold, so ne has to be wider than the two
        // bytes it comes from.
        c.ne = le ? static_cast<std::uint32_t>(le) : 65536;
        return c;
    }
    return std::nullopt;
}

// Builds 61 { 4F identifier, 79 { 4F authority }, 50 label }. The inner parts are finished first
// because each outer length depends on them. An empty label leaves the 50 element out altogether.
Bytes applicationPropertyTemplate(const Bytes& pixOrAid, const Bytes& authority, const std::string& label) {
    Bytes body = tlv({0x4F}, pixOrAid);
    Bytes auth = tlv({0x79}, tlv({0x4F}, authority));
    body.insert(body.end(), auth.begin(), auth.end());
    if (!label.empty()) {
        Bytes l = tlv({0x50}, Bytes(label.begin(), label.end()));
        body.insert(body.end(), l.begin(), l.end());
    }
    return tlv({0x61}, body);
}

// The pattern covers CLA and INS alone, so it matches FF CA with any P1 and P2. No mask is set,
// which compares both bytes in full, and times -1 keeps the rule firing without end.
FaultRule readerWithoutUid(std::uint16_t sw) {
    FaultRule rule;
    rule.name = "a reader without the UID command";
    rule.pattern = {0xFF, 0xCA};
    rule.sw = sw;
    rule.times = -1;
    return rule;
}

// Compares from the first byte of the APDU and ignores what follows the pattern. Mask bytes that
// are missing count as FF. Example: pattern 00 20 with the one-byte mask 00 matches INS 20 under
// any class. An empty pattern matches every command, and a command shorter than the pattern does
// not match.
bool FaultRule::matches(const Bytes& command) const {
    if (pattern.size() > command.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        std::uint8_t m = i < mask.size() ? mask[i] : 0xFF;
        if ((command[i] & m) != (pattern[i] & m)) return false;
    }
    return true;
}

VirtualCard::VirtualCard(CardState state) : m_state(std::move(state)) {}

// Drops what a card forgets with its power: selection, verifications, pending answer, open chain,
// key import, challenge, PACE run and secure-messaging session. The counters, the trace, the fault
// rules with their counts and the relay's held answer are not touched, so a rule that has fired
// stays fired across a reset.
void VirtualCard::clearVolatile() {
    m_selected = -1;
    m_verified.clear();
    m_pending.clear();
    m_pendingSw = SW_OK;
    m_endless.reset();
    m_chain.reset();
    m_envelope.clear();
    m_challenge.clear();
    m_import.reset();
    m_sm.end();
    m_currentFile.reset();
    m_pace.reset();
    m_pacePassword = 0;
    // FF stands for no biometric reference verified yet; liveStatusObject reports the same value.
    m_lastBiometric = 0xFF;
    // m_powered is read here, so callers set it before they call: powerOff clears it first and no
    // application gets selected, while powerOn and reset set it first. An index outside the list
    // leaves nothing selected.
    if (m_powered && m_state.defaultApplication >= 0 &&
        static_cast<std::size_t>(m_state.defaultApplication) < m_state.applications.size())
        m_selected = m_state.defaultApplication;
}

// The sink runs first, synchronously and with the mutex held, and reads the line before it is
// moved into the list. A limit of 0 still feeds the sink: the line is stored and removed again by
// the loop.
void VirtualCard::traceLine(std::string line) {
    if (m_traceSink) m_traceSink(line);
    m_trace.push_back(std::move(line));
    while (m_trace.size() > m_traceLimit) m_trace.pop_front();
}

// Opens a session with keys given from outside, with no GENERAL AUTHENTICATE before it. It lasts
// no longer than one set up by commands: clearVolatile ends it.
bool VirtualCard::startSecureMessaging(const Bytes& encryptionKey, const Bytes& macKey, const Bytes& responseMacKey) {
    std::lock_guard lock(m_mutex);
    return m_sm.start(encryptionKey, macKey, responseMacKey);
}

// As above for the ISO form that PACE uses. dispatch treats the two differently: an ISO session
// may carry extended commands and chain pieces with an Le, the PIV form may not.
bool VirtualCard::startIsoSecureMessaging(const Bytes& encryptionKey, const Bytes& macKey) {
    std::lock_guard lock(m_mutex);
    return m_sm.startIso(encryptionKey, macKey);
}

bool VirtualCard::secureMessagingActive() const {
    std::lock_guard lock(m_mutex);
    return m_sm.active();
}

// An empty result means that no session is active; the two getters for the chaining values below
// keep to the same rule.
Bytes VirtualCard::secureMessagingCounter() const {
    std::lock_guard lock(m_mutex);
    return m_sm.active() ? m_sm.counter() : Bytes();
}

Bytes VirtualCard::secureMessagingChainingValue() const {
    std::lock_guard lock(m_mutex);
    return m_sm.active() ? m_sm.chainingValue() : Bytes();
}

Bytes VirtualCard::secureMessagingResponseChainingValue() const {
    std::lock_guard lock(m_mutex);
    return m_sm.active() ? m_sm.responseChainingValue() : Bytes();
}

// Asked without a test for an active session, unlike the getters above, so it can be called after
// the session has ended.
std::vector<std::string> VirtualCard::secureMessagingReuses() const {
    std::lock_guard lock(m_mutex);
    return m_sm.reuses();
}

void VirtualCard::powerOn() {
    std::lock_guard lock(m_mutex);
    m_powered = true;
    clearVolatile();
    traceLine("<> power on");
}

void VirtualCard::powerOff() {
    std::lock_guard lock(m_mutex);
    m_powered = false;
    clearVolatile();
    traceLine("<> power off");
}

// Leaves the card powered even if it was off before, for example after a Drop fault, so commands
// are answered again.
void VirtualCard::reset() {
    std::lock_guard lock(m_mutex);
    m_powered = true;
    clearVolatile();
    traceLine("<> reset");
}

bool VirtualCard::powered() const {
    std::lock_guard lock(m_mutex);
    return m_powered;
}

Bytes VirtualCard::atr() const {
    std::lock_guard lock(m_mutex);
    return m_state.atr;
}

Protocol VirtualCard::protocol() const {
    std::lock_guard lock(m_mutex);
    return m_state.protocol;
}

// The stages run in a fixed order: counting and trace, power, relay, endless chain, fault rules,
// then the card itself. The early stages look at the raw bytes, so they also act on malformed
// commands. When one of them answers, the command is not carried out: a Status fault on VERIFY
// costs no PIN try.
Answer VirtualCard::exchange(const Bytes& apdu) {
    std::lock_guard lock(m_mutex);
    Answer answer;
    ++m_apduCount;
    // Counted by the INS byte on the wire, before any check: a command carried inside ENVELOPE
    // counts as C2, and one sent to an unpowered card counts too.
    if (apdu.size() >= 2) ++m_insCount[apdu[1]];
    // No hex is made for a trace that keeps nothing and has no sink.
    const bool traced = m_traceLimit > 0 || m_traceSink;
    if (traced) traceLine("-> " + toHex(apdu));

    if (!m_powered) {
        traceLine("<- (not powered, no answer)");
        return answer;
    }

    const bool getResponse = apdu.size() >= 2 && apdu[1] == INS_GET_RESPONSE && (apdu[0] & 0x80) == 0;
    // Second half of CutGetResponse: the host has had the first piece of the answer, and its GET
    // RESPONSE now gets no bytes at all. The kept copy stays in m_relayHeld and comes out at the
    // next command that is not a GET RESPONSE.
    if (m_relayMutesGetResponse && getResponse) {
        m_relayMutesGetResponse = false;
        m_pending.clear();
        traceLine("<- (relay: no answer)");
        return answer;
    }
    if (m_relayHeld && !getResponse) {
        // The relay answers with the answer it kept; the command never reaches the card.
        Reply kept{std::move(*m_relayHeld), SW_OK};
        m_relayHeld.reset();
        m_relayMutesGetResponse = false;
        std::optional<Command> parsed = parseCommand(apdu);
        // The kept answer is cut to the Le of the new command, which gives nothing else to it. If
        // the new command cannot be parsed, 256 is taken.
        Command shapeOf;
        shapeOf.ne = parsed ? parsed->ne : 256;
        m_answerProtected = true;
        answer.response = shape(shapeOf, std::move(kept));
        traceLine("<- " + toHex(answer.response) + "  (relay: an answer kept back)");
        return answer;
    }
    // While the endless chain is set, each GET RESPONSE gets the same bytes again. This comes
    // before the fault rules, so such repeats do not count as matches of a rule.
    if (m_endless && getResponse) {
        answer.response = *m_endless;
        traceLine("<- " + toHex(answer.response) + "  (fault: endless chain)");
        return answer;
    }
    // Reached by the first command that is not a GET RESPONSE, which ends the endless chain.
    m_endless.reset();

    bool truncate = false;
    // The first rule that still has a shot left wins. With skip 1 and times 2, the first match
    // passes, the second and third fire, and from the fourth on the rule is passed over and later
    // rules get their turn. A negative times never runs out. The counts sit in m_state, so a saved
    // card goes on where it stopped.
    for (auto& rule : m_state.faults) {
        if (!rule.matches(apdu)) continue;
        ++rule.matched;
        if (rule.matched <= rule.skip) continue;
        if (rule.times >= 0 && rule.fired >= static_cast<unsigned>(rule.times)) continue;
        ++rule.fired;
        switch (rule.action) {
        case FaultRule::Action::Drop:
        case FaultRule::Action::Absent:
            // Power goes off together with the connection, so later commands get no answer until
            // powerOn or reset. m_powered is cleared before clearVolatile to keep the default
            // application unselected.
            answer.drop = true;
            answer.absent = rule.action == FaultRule::Action::Absent;
            m_powered = false;
            clearVolatile();
            traceLine("<- (fault \"" + rule.name + "\": connection dropped)");
            return answer;
        case FaultRule::Action::Reset:
            // Unlike a drop the card stays powered: the session is lost, the default application
            // is selected again and the next command is answered.
            answer.reset = true;
            clearVolatile();
            traceLine("<> reset (fault \"" + rule.name + "\")");
            return answer;
        case FaultRule::Action::Raw:
            // The bytes go out exactly as the rule gives them, with no status word added, so an
            // answer of one byte or none can be produced.
            answer.response = rule.data;
            m_pending.clear();
            traceLine("<- " + toHex(answer.response) + "  (fault \"" + rule.name + "\")");
            return answer;
        case FaultRule::Action::EndlessChain:
            // The stored answer already includes its status word, usually one that asks for more
            // data, and is repeated whole by the branch above.
            m_endless = rule.data;
            appendSw(*m_endless, rule.sw);
            answer.response = *m_endless;
            m_pending.clear();
            traceLine("<- " + toHex(answer.response) + "  (fault \"" + rule.name + "\")");
            return answer;
        case FaultRule::Action::Status:
            answer.response = rule.data;
            appendSw(answer.response, rule.sw);
            m_pending.clear();
            traceLine("<- " + toHex(answer.response) + "  (fault \"" + rule.name + "\")");
            return answer;
        case FaultRule::Action::Truncate:
            // Truncate and Delay let the command run and touch the answer alone; the actions above
            // return without running it.
            truncate = true;
            break;
        case FaultRule::Action::Delay:
            // Nothing waits here. The delay is handed to the caller in the answer, so the mutex is
            // not held for its length.
            answer.delayMs = rule.delayMs;
            break;
        }
        break;  // one rule per command
    }

    std::optional<Command> parsed = parseCommand(apdu);
    if (!parsed) {
        m_pending.clear();
        answer.response = swBytes(SW_WRONG_LENGTH);
    } else if (parsed->extended && (m_state.protocol == Protocol::T0 || m_state.knobs.noExtendedLength)) {
        // T=0 carries no extended lengths; long commands come in ENVELOPE or chained. A card
        // without extended lengths answers the same on T=1.
        m_pending.clear();
        answer.response = swBytes(SW_WRONG_LENGTH);
    } else {
        Command& cmd = *parsed;
        // GET RESPONSE is served here and not in dispatch, because it must not clear m_pending.
        // The refusals below leave the pending bytes in place, so after a wrong P1 or a missing Le
        // the host can ask again and loses nothing. With nothing pending the answer is 6985.
        if (cmd.ins == INS_GET_RESPONSE && (cmd.cla & 0x80) == 0 && cmd.cla != 0xFF) {
            // With the knob, a protected answer can be fetched only by short GET RESPONSE
            // commands; an extended one is refused before its parameters are looked at.
            if (cmd.extended && m_state.knobs.smShortAnswersOnly && m_answerProtected && !m_pending.empty()) {
                answer.response = swBytes(SW_WRONG_LENGTH);
            } else if (cmd.p1 || cmd.p2) {
                answer.response = swBytes(SW_WRONG_P1P2);
            } else if (m_pending.empty()) {
                answer.response = swBytes(SW_CONDITIONS);
            } else if (cmd.ne == 0 || !cmd.data.empty()) {
                answer.response = swBytes(SW_WRONG_LENGTH);
            } else {
                answer.response = pendingChunk(cmd.ne);
            }
        } else {
            // Any other command gives up what was left of the previous answer, as otherwise a
            // later GET RESPONSE would return bytes of an older command.
            m_pending.clear();
            // Cleared before dispatch, since relayed sets it again when the new answer goes out
            // under secure messaging.
            m_answerProtected = false;
            answer.response = shape(cmd, dispatch(cmd));
            // The Lose fault acts after the command has run: the card's state and its
            // secure-messaging session have moved on, while the host sees no bytes.
            if (m_relayLosesAnswer) {
                m_relayLosesAnswer = false;
                m_pending.clear();
                answer.response.clear();
                traceLine("<- (relay: the answer lost)");
                return answer;
            }
        }
    }
    if (truncate && answer.response.size() >= 2) {
        // Half of the whole answer, pending bytes included, as if the card lost the rest.
        Bytes whole(answer.response.begin(), answer.response.end() - 2);
        // Example: 300 bytes asked for with Le 256 arrive here as 256 bytes and 61 2C, with 44
        // pending. Put together they are 300 again, halved to 150, and sent with 9000. An answer
        // that is a status word alone has nothing to halve and goes out as 9000.
        whole.insert(whole.end(), m_pending.begin(), m_pending.end());
        m_pending.clear();
        whole.resize(whole.size() / 2);
        answer.response = whole;
        appendSw(answer.response, SW_OK);
    }
    if (traced) traceLine("<- " + toHex(answer.response));
    return answer;
}

// Up to ne pending bytes, then 61xx while more remain, else the final status word.
Bytes VirtualCard::pendingChunk(std::uint32_t ne) {
    // With 300 bytes pending and ne 256, the first call gives 256 bytes and 61 2C; a second call
    // with ne 44 gives the rest and the kept status word. With ne 0 nothing is taken and 61xx
    // alone tells the host what to ask for.
    std::size_t take = std::min<std::size_t>(ne, m_pending.size());
    Bytes out(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(take));
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(take));
    if (m_pending.empty()) {
        appendSw(out, m_pendingSw);
    } else {
        out.push_back(0x61);
        // One byte cannot state 256 or more, so 61 00 stands for at least 256 bytes left.
        out.push_back(m_pending.size() >= 256 ? 0 : static_cast<std::uint8_t>(m_pending.size()));
    }
    return out;
}

// An answer longer than Le (or any answer to a command without Le) comes as 61xx and GET RESPONSE.
Bytes VirtualCard::shape(const Command& cmd, Reply reply) {
    // Data that fit go out at once with their status. Without an Le, ne is 0, so even one byte
    // takes the other path.
    if (reply.data.empty() || reply.data.size() <= cmd.ne) {
        appendSw(reply.data, reply.sw);
        return std::move(reply.data);
    }
    m_pending = std::move(reply.data);
    // The handler's status word is kept back until the last piece; the pieces before it end in
    // 61xx.
    m_pendingSw = reply.sw;
    return pendingChunk(cmd.ne);
}

Application* VirtualCard::current() {
    // Null when nothing or the master file is selected, or when the index is outside the list. The
    // application commands answer null with 6D00.
    if (m_selected < 0 || static_cast<std::size_t>(m_selected) >= m_state.applications.size()) return nullptr;
    return &m_state.applications[static_cast<std::size_t>(m_selected)];
}

// Takes off one layer per call and calls itself with what is inside: the joined chain, the
// unwrapped protected command, or the command collected by ENVELOPE. A protected chained command
// thus passes three times: its last piece, the joined command and the plain one. Chains must be
// joined before unwrapping, because the protection covers the whole command and not its pieces.
VirtualCard::Reply VirtualCard::dispatch(const Command& in) {
    // Class FF addresses the reader, not the card, so no selection, chain or session is involved.
    // Over contact there is no such reader and the class is refused.
    if (in.cla == 0xFF) {
        if (!m_state.contactless) return {{}, SW_CLA_NOT_SUPPORTED};
        if (in.ins == INS_GET_DATA) return getUid(in);
        return {{}, SW_INS_NOT_SUPPORTED};
    }
    // What passes both tests is 00, 04, 08, 0C and the same with the chaining bit 10. 80 fails
    // here with 6E00, and 01 fails the next line, as it names a logical channel.
    if ((in.cla & 0xE0) != 0) return {{}, SW_CLA_NOT_SUPPORTED};
    if ((in.cla & 0x03) != 0) return {{}, SW_LOGICAL_CHANNEL_NOT_SUPPORTED};

    // The GENERAL AUTHENTICATE steps of PACE carry CLA 10 as a chain of steps, each answered.
    if (in.ins == INS_PACE_AUTHENTICATE && (in.cla & 0x0C) == 0 && !m_chain) return paceAuthenticate(in);

    // Command chaining: commands with CLA bit 10 are collected until the last one.
    bool chained = (in.cla & 0x10) != 0;
    // A chain that cannot be joined ends. A protected one gets the secure-messaging error, the only
    // plain status a protected command may get (SP 800-73-4 Part 2, Error Handling), and ends
    // the session.
    const bool protectedChain = m_sm.active() && ((in.cla & 0x0C) == 0x0C || (m_chain && (m_chain->cla & 0x0C) == 0x0C));
    // Ends the chain on each path. protectedChain was worked out before this resets m_chain, since
    // it looks at the class of the collected pieces too, not at the new piece alone.
    const auto chainFault = [&](std::uint16_t sw) -> Reply {
        m_chain.reset();
        if (!protectedChain) return {{}, sw};
        m_sm.end();
        return {{}, SW_SM_DATA_OBJECTS_INCORRECT};
    };
    // SP 800-73-4 Part 2 figure 4: a piece of a protected command before the last carries no Le.
    if (chained && (in.cla & 0x0C) == 0x0C && m_sm.active() && !m_sm.iso() && in.ne != 0)
        return chainFault(SW_WRONG_LENGTH);
    if (m_chain) {
        // INS, P1 and P2 must be those of the first piece. A different command in the middle ends
        // the chain and is itself not carried out.
        if (m_chain->ins != in.ins || m_chain->p1 != in.p1 || m_chain->p2 != in.p2)
            return chainFault(SW_LAST_COMMAND_OF_CHAIN_EXPECTED);
        // Checked before the bytes are added, so the collected data never grow past the limit.
        if (m_chain->data.size() + in.data.size() > MAX_COMMAND_DATA) return chainFault(SW_WRONG_LENGTH);
        m_chain->data.insert(m_chain->data.end(), in.data.begin(), in.data.end());
        if (chained) return {{}, SW_OK};
        // The chain is moved out and reset before the nested call; with m_chain still set, that
        // call would take the joined command for one more piece. Class and Le come from the last
        // piece, whose chaining bit is clear. Pieces of 255, 255 and 40 bytes arrive below as one
        // command of 550.
        Command whole = std::move(*m_chain);
        m_chain.reset();
        whole.cla = in.cla;
        whole.ne = in.ne;
        return dispatch(whole);
    }
    if (chained) {
        // The first piece is kept whole as the start of the joined command and answered with 9000.
        // Nothing of it is checked by a handler until the last piece has come.
        m_chain = in;
        m_chain->cla &= static_cast<std::uint8_t>(~0x10);
        return {{}, SW_OK};
    }

    // Secure messaging: the protected command (its chain already joined) is unwrapped, the plain
    // one answered, and the answer protected; any fault ends the session.
    if ((in.cla & 0x0C) == 0x0C) {
        if (!m_sm.active()) {
            m_sm.checkStrayCommand(in);
            return {{}, SW_SM_NOT_SUPPORTED};
        }
        // The PIV form is short: data past 255 bytes come chained, Le is one byte.
        if (!m_sm.iso() && in.extended) {
            // As with other faults of protected commands, the session is over and the status goes
            // out unprotected.
            m_sm.end();
            return {{}, SW_SM_DATA_OBJECTS_INCORRECT};
        }
        std::optional<Command> plain = m_sm.unwrap(in);
        if (!plain) return {{}, SW_SM_DATA_OBJECTS_INCORRECT};
        // Tells the handlers that the command came through the secure channel: verify,
        // verifyBiometric and virtualContactInterface read it. It must be cleared right after the
        // nested call, or the next plain command would pass as protected.
        m_underSm = true;
        const Reply inner = dispatch(*plain);
        m_underSm = false;
        // A new establishment under the old session answers in the clear.
        if (!m_sm.active()) return inner;
        // The command's own status goes into the protected answer; the outer status word is 9000
        // even when the inner one is an error.
        return relayed(m_sm.protect(inner.data, inner.sw, m_state.knobs.sm), *plain);
    }

    if (in.ins == INS_ENVELOPE) {
        if (in.p1 || in.p2) return {{}, SW_WRONG_P1P2};
        if (!in.data.empty()) {
            // The 9 extra bytes are the rest of the longest extended command: four of header,
            // three of Lc and two of Le.
            if (m_envelope.size() + in.data.size() > MAX_COMMAND_DATA + 9) {
                m_envelope.clear();
                return {{}, SW_WRONG_LENGTH};
            }
            m_envelope.insert(m_envelope.end(), in.data.begin(), in.data.end());
            return {{}, SW_OK};
        }
        // The empty ENVELOPE ends the sequence: the collected bytes are one command.
        Bytes inner = std::move(m_envelope);
        // A moved-from vector has no guaranteed content, so it is cleared before the next sequence
        // can add to it.
        m_envelope.clear();
        // The length check of exchange saw the outer ENVELOPE alone, so an extended command is
        // accepted here even on T=0. That is the way long commands reach such a card unchained.
        std::optional<Command> cmd = parseCommand(inner);
        // An ENVELOPE inside an ENVELOPE is refused, which also limits how deep these nested calls
        // can go.
        if (!cmd || cmd->ins == INS_ENVELOPE) return {{}, SW_WRONG_LENGTH};
        return dispatch(*cmd);
    }
    // Another command in between drops a sequence that was not ended, so its bytes cannot become
    // the start of a later one.
    m_envelope.clear();

    // Tested after the layers above, so listing C2 here changes nothing: ENVELOPE has been served
    // by then, and GET RESPONSE already in exchange. Commands inside a chain, a session or an
    // ENVELOPE do meet this test once unpacked.
    if (m_state.knobs.unknownInstructions.count(in.ins)) return {{}, SW_INS_NOT_SUPPORTED};
    switch (in.ins) {
    case INS_SELECT:
        return select(in);
    case INS_GET_DATA_ODD:
        return getData(in);
    case INS_GET_DATA:
        return getDataPlain(in);
    case INS_PUT_DATA_ODD:
        return putData(in);
    case INS_VERIFY:
        return verify(in);
    case INS_VERIFY_BIOMETRIC:
        return verifyBiometric(in);
    case INS_CHANGE_REFERENCE_DATA:
        return changeReferenceData(in);
    case INS_RESET_RETRY_COUNTER:
        return resetRetryCounter(in);
    case INS_READ_BINARY:
        return readBinary(in);
    case INS_UPDATE_BINARY:
        return updateBinary(in);
    case INS_GENERAL_AUTHENTICATE:
        return generalAuthenticate(in);
    case INS_GENERATE:
        return generateAsymmetric(in);
    case INS_MANAGE_SECURITY_ENVIRONMENT:
        return paceSetAt(in);
    default:
        return {{}, SW_INS_NOT_SUPPORTED};
    }
}

// Gets each protected answer before it is sent and applies the relay fault to one of them.
// m_relayDone then lets the later answers through until setRelay arms the fault again.
VirtualCard::Reply VirtualCard::relayed(Bytes answer, const Command& plain) {
    m_answerProtected = true;
    const RelayFault& relay = m_state.knobs.relay;
    const unsigned n = m_sm.answers();
    if (n == 1) m_sessionAnswers.clear();
    // The first answers of the session, 16 at most, are kept for Replay. The list starts anew with
    // answer 1, so a replay takes from the current session.
    if (m_sessionAnswers.size() < 16) m_sessionAnswers.push_back(answer);
    if (relay.mode == RelayFault::Mode::None || m_relayDone) return {std::move(answer), SW_OK};
    if (relay.command.empty()) {
        if (n != relay.at) return {std::move(answer), SW_OK};
    } else {
        Bytes header = {plain.ins, plain.p1, plain.p2};
        // The pattern is compared with INS, P1, P2 and data of the unwrapped command, without
        // class and Le. 20 00 80 therefore picks a VERIFY of the PIN whatever value it carries,
        // and a negative dataLength accepts any length. With at 2 the second matching command is
        // hit; at 0 counts as 1.
        header.insert(header.end(), plain.data.begin(), plain.data.end());
        const bool matches = header.size() >= relay.command.size() &&
                             std::equal(relay.command.begin(), relay.command.end(), header.begin()) &&
                             (relay.dataLength < 0 || plain.data.size() == static_cast<std::size_t>(relay.dataLength));
        if (!matches || ++m_relayMatches < std::max(relay.at, 1u)) return {std::move(answer), SW_OK};
    }
    m_relayDone = true;
    switch (relay.mode) {
    case RelayFault::Mode::Swallow:
        // The host gets a plain 6A82 in place of the answer. The real one waits and is sent as the
        // answer to the next command, which itself never runs.
        m_relayHeld = std::move(answer);
        return {{}, SW_NOT_FOUND};
    case RelayFault::Mode::CutGetResponse:
        // A copy is kept, as the answer also goes out now. m_relayMutesGetResponse makes exchange
        // cut it off after its first piece.
        m_relayHeld = answer;
        m_relayMutesGetResponse = true;
        return {std::move(answer), SW_OK};
    case RelayFault::Mode::Lose:
        // The answer is still returned, because exchange drops it after shaping and clears the
        // pending bytes with it.
        m_relayLosesAnswer = true;
        return {std::move(answer), SW_OK};
    case RelayFault::Mode::Plain:
        return {{}, relay.sw};
    case RelayFault::Mode::Replay:
        // of counts from 1: of 1 sends the first answer of the session again. A number outside the
        // kept answers lets the current one through unchanged.
        if (relay.of >= 1 && relay.of <= m_sessionAnswers.size()) return {m_sessionAnswers[relay.of - 1], SW_OK};
        return {std::move(answer), SW_OK};
    case RelayFault::Mode::None:
        break;
    }
    return {std::move(answer), SW_OK};
}

// Read from the stored object at each call, so a PUT DATA of 7E changes the policy at once.
// Without a discovery object the policy is 0, which turns off both the on-card comparison and the
// virtual contact interface.
std::uint8_t VirtualCard::pinUsagePolicy(const Application& app) const {
    auto discovery = app.objects.find({0x7E});
    if (discovery == app.objects.end()) return 0;
    return discoveryPolicyByte(discovery->second);
}

// SP 800-73-4 Part 1, discovery object: bit 5 (10) of the first policy byte says the OCC
// satisfies the ACRs for data object access.
bool VirtualCard::pinOrOccVerified(const Application& app) const {
    // Here the PIN of the application, 80, counts and the global PIN 00 does not; ruleAllows, in
    // contrast, takes either. The fingers count only when the policy has bit 10.
    if (m_verified.count(PIN_REFERENCE)) return true;
    return (pinUsagePolicy(app) & 0x10) != 0 && (m_verified.count(0x96) || m_verified.count(0x97));
}

// SP 800-73-4 Part 1: a command under secure messaging, the discovery object announcing the
// virtual contact interface, and the pairing code verified or waived.
bool VirtualCard::virtualContactInterface(const Application& app) const {
    if (!m_underSm) return false;
    const std::uint8_t policy = pinUsagePolicy(app);
    // Bit 08 announces the interface and bit 04 waives the pairing code. Policy 4C thus needs
    // secure messaging alone, 48 also a verified pairing code, and 40 never gives the interface.
    return (policy & 0x08) != 0 && ((policy & 0x04) != 0 || m_verified.count(PAIRING_CODE) != 0);
}

// Over contactless, with the knob: what SP 800-73-4 keeps to the contact interface and the VCI.
bool VirtualCard::contactlessWithoutVci(const Application& app) const {
    // False over the contact interface, with the knob off or for an application that is not PIV,
    // so callers can ask without testing these first.
    return m_state.contactless && m_state.knobs.contactlessNeedsVci && app.kind == ApplicationKind::Piv &&
           !virtualContactInterface(app);
}

VirtualCard::Reply VirtualCard::select(const Command& cmd) {
    // The upper bits of P2 choose what comes back: 0C suppresses the property template, while 00
    // and 04 both return it.
    const std::uint8_t responseType = cmd.p2 & 0xFC;
    if ((cmd.p2 & 0x03) != 0) return {{}, SW_WRONG_P1P2};  // only the first occurrence
    if (responseType != 0x00 && responseType != 0x04 && responseType != 0x0C) return {{}, SW_WRONG_P1P2};
    // The knob answers every SELECT with valid P2, the ones for files and the master file
    // included.
    if (m_state.knobs.selectFails) return {{}, SW_NOT_FOUND};
    if (m_state.knobs.selectP2ZeroOnly && cmd.p2 != 0x00) return {{}, SW_WRONG_P1P2};
    if (cmd.p1 == 0x01 || cmd.p1 == 0x02) return selectFile(cmd);
    if (cmd.p1 == 0x00) {
        // The master file: no data or 3F00.
        if (cmd.data.empty() || cmd.data == Bytes{0x3F, 0x00}) {
            // With nothing selected, current returns null, so the application commands answer 6D00
            // until the next SELECT by AID.
            m_selected = -1;
            m_currentFile.reset();
            clearOnSelect();
            return {{}, SW_OK};
        }
        return {{}, SW_NOT_FOUND};
    }
    if (cmd.p1 != 0x04) return {{}, SW_WRONG_P1P2};
    if (cmd.data.empty()) return {{}, SW_NOT_FOUND};
    for (std::size_t i = 0; i < m_state.applications.size(); ++i) {
        const Application& app = m_state.applications[i];
        // The given bytes may be a shortened AID. The first application in the list that starts
        // with them is taken, so the order of m_state.applications decides between AIDs with a
        // common beginning.
        if (!startsWith(app.aid, cmd.data)) continue;
        // Selecting the application that is already selected keeps its verifications. The test
        // must come before m_selected is overwritten.
        if (m_selected != static_cast<int>(i)) clearOnSelect();  // security status is per application
        m_selected = static_cast<int>(i);
        m_currentFile.reset();
        if (responseType == 0x0C) return {{}, SW_OK};
        return {app.propertyTemplate, SW_OK};
    }
    // A SELECT that finds nothing leaves the former selection and its verifications as they were.
    return {{}, SW_NOT_FOUND};
}

// GET DATA, PIV form: 00 CB 3F FF Lc 5C L <tag>.
VirtualCard::Reply VirtualCard::getData(const Command& cmd) {
    Application* app = current();
    if (!app) return {{}, SW_INS_NOT_SUPPORTED};
    if (app->kind == ApplicationKind::Storage) return {{}, SW_NOT_FOUND};
    if (cmd.p1 != 0x3F || cmd.p2 != 0xFF) return {{}, SW_WRONG_P1P2};
    std::optional<Tlv> list = readTlv(cmd.data);
    // The tag list must fill the command data exactly and name one tag of one to three bytes; so
    // the rest of the data after its length is the tag.
    if (!list || list->tag != Bytes{0x5C} || list->totalSize != cmd.data.size() || list->valueSize == 0 ||
        list->valueSize > 3)
        return {{}, SW_WRONG_DATA};
    Bytes tag(cmd.data.begin() + static_cast<std::ptrdiff_t>(list->valueOffset), cmd.data.end());
    auto it = app->objects.find(tag);
    // Existence is tested before the access rules: a missing object answers 6A82 even where a
    // present one would need the PIN.
    if (it == app->objects.end()) return {{}, SW_NOT_FOUND};
    if (isVciObjectTag(tag) && contactlessWithoutVci(*app)) return {{}, SW_SECURITY_STATUS};
    if ((app->pinProtectedTags.count(tag) || (m_state.knobs.retiredCertificatesNeedPin && isRetiredCertificateTag(tag))) &&
        !pinOrOccVerified(*app))
        return {{}, SW_SECURITY_STATUS};
    // Computed from the counters instead of the stored bytes, but only for an object that is
    // stored, since a missing one has already been answered with 6A82.
    if (std::optional<Bytes> live = liveStatusObject(*app, tag)) return {*live, SW_OK};
    if (m_state.knobs.compressedSigner && tag == Bytes{0x5F, 0xC1, 0x22}) return {compressedSignerObject(it->second), SW_OK};
    return {it->second, SW_OK};
}

// The maker's status objects tell the counters as they are: 7F71..7F76 of the PINs 00, 80, 81,
// 82, 01, 02, 7F77 of the local biometric references (96, 97) and 7F70 of the global one (16),
// with 41 the reference verified last while it stays verified (else FF).
std::optional<Bytes> VirtualCard::liveStatusObject(const Application& app, const Bytes& tag) const {
    // The range test also keeps the lookup below from throwing, as the table has an entry for each
    // of 70 to 77.
    if (tag.size() != 2 || tag[0] != 0x7F || tag[1] < 0x70 || tag[1] > 0x77) return std::nullopt;
    static const std::map<std::uint8_t, std::vector<std::uint8_t>> referencesOf = {
        {0x70, {0x16}}, {0x71, {0x00}}, {0x72, {0x80}}, {0x73, {0x81}},
        {0x74, {0x82}}, {0x75, {0x01}}, {0x76, {0x02}}, {0x77, {0x96, 0x97}}};
    // The first listed reference that the application has gives the count: for 7F77 that is 96,
    // and 97 only if 96 is missing. If none is there, the caller sends the stored object.
    for (std::uint8_t ref : referencesOf.at(tag[1])) {
        auto r = app.references.find(ref);
        if (r == app.references.end()) continue;
        // The count is held in a wider type and is limited to what one byte can say.
        const auto tries = static_cast<std::uint8_t>(std::min(r->second.triesLeft, 255u));
        if (tag[1] == 0x70 || tag[1] == 0x77)
            return bioStatusObject(tag[1], tries, 0x01, m_verified.count(m_lastBiometric) ? m_lastBiometric : 0xFF);
        return pinStatusObject(tag[1], tries, 0x01);
    }
    return std::nullopt;
}

// Selecting another application ends the verifications of the one before, except the global
// PIN's (and PIN 80's with the knob).
void VirtualCard::clearOnSelect() {
    // Builds the set of what stays rather than erasing what goes, so a new kind of reference is
    // dropped unless it is named here. The administration key, the fingers and the pairing code
    // all go, as does an unanswered challenge.
    std::set<std::uint8_t> kept;
    if (m_verified.count(0x00)) kept.insert(0x00);
    if (m_state.knobs.pinSurvivesSelect && m_verified.count(PIN_REFERENCE)) kept.insert(PIN_REFERENCE);
    m_verified = std::move(kept);
    m_challenge.clear();
}

// GET DATA, plain form: the tag in P1 P2 (one-byte tags as 00 <tag>).
VirtualCard::Reply VirtualCard::getDataPlain(const Command& cmd) {
    Application* app = current();
    if (!app) return {{}, SW_INS_NOT_SUPPORTED};
    if (app->kind == ApplicationKind::Storage) return {{}, SW_NOT_FOUND};
    // 00 7E asks for tag 7E and 7F 61 for the two-byte tag. P1 and P2 have no room for a
    // three-byte tag, so the 5FC1xx objects are reached by the other form alone.
    Bytes tag = cmd.p1 ? Bytes{cmd.p1, cmd.p2} : Bytes{cmd.p2};
    auto it = app->objects.find(tag);
    if (it == app->objects.end()) return {{}, SW_DATA_NOT_FOUND};
    if (app->pinProtectedTags.count(tag) && !m_verified.count(PIN_REFERENCE)) return {{}, SW_SECURITY_STATUS};
    return {it->second, SW_OK};
}

// A card session in which GENERAL AUTHENTICATE with the administration key succeeded: it may
// always write objects, import, delete and generate keys.
bool VirtualCard::administrationAuthenticated() const { return m_verified.count(ADMINISTRATION_KEY) != 0; }

// The update rule of a data object (3FF6) or the administration rule of a key (3FF7), as the card
// publishes them, for the interface the card is on: the administration key always; else the
// rule, where 06 asks for the administration key too (the SO PIN does not update). Over
// contactless a rule that names a credential also needs the virtual contact interface where the
// card asks for it.
bool VirtualCard::updateRuleAllows(const Application& app, const std::array<std::uint8_t, 4>& rules) const {
    if (administrationAuthenticated()) return true;
    // The four rule bytes are contact then contactless, in pairs: bytes 1 and 3 are the update
    // rules used here, and generalAuthenticate takes bytes 0 and 2 of a key as its use rules.
    const std::uint8_t rule = m_state.contactless ? rules[3] : rules[1];
    if (rule == 0x00) return true;
    // Low nibble 6 has to be refused before ruleAllows is asked, because that would accept
    // reference 82 for it. The administration key itself was already let through above.
    if (rule == 0xFF || (rule & 0x0F) == 0x06) return false;
    if (contactlessWithoutVci(app)) return false;
    return ruleAllows(rule);
}

// A card that publishes its rules (3FF6 and 3FF7) keeps to them; the others take updates after
// the administration key alone.
bool VirtualCard::publishesRules(const Application& app) const {
    return app.kind == ApplicationKind::Piv && !app.containers.empty();
}

// Who may write an object: the administration key, or the update rule that 3FF6 publishes for it;
// the maker's PIN history and card flag (D1, D2), which the holder's software rewrites after a PIN
// change, also the PIN.
bool VirtualCard::mayWrite(const Application& app, const Bytes& tag) const {
    if (administrationAuthenticated()) return true;
    // The two objects are open to a holder whose PIN 80 or 00 is verified, also on a card that
    // publishes no rules. That is why the test comes before publishesRules.
    const bool holderObject = tag == Bytes{0xD1} || tag == Bytes{0xD2};
    if (app.kind == ApplicationKind::Piv && holderObject && ruleAllows(0x01)) return true;
    if (!publishesRules(app)) return false;
    // The first entry for the tag decides. An object without an entry can be written after the
    // administration key alone.
    for (const ContainerEntry& entry : app.containers)
        if (entry.tag == tag) return updateRuleAllows(app, entry.rules);
    return false;
}

// Who may put a key into a slot, delete it or generate one there: the administration key, or the
// slot's administration rule that 3FF7 publishes.
bool VirtualCard::mayAdministerKey(const Application& app, std::uint8_t ref) const {
    if (administrationAuthenticated()) return true;
    if (!publishesRules(app)) return false;
    // A slot that does not exist has no rule to ask, so creating one takes the administration key.
    auto slot = app.keys.find(ref);
    return slot != app.keys.end() && updateRuleAllows(app, slot->second.rules);
}

// PUT DATA, PIV form: 00 DB 3F FF Lc { 5C L <tag>, 53 L <content> } or a bare 7E / 7F61 object.
// An empty 53 removes the object.
VirtualCard::Reply VirtualCard::putData(const Command& cmd) {
    Application* app = current();
    if (!app) return {{}, SW_INS_NOT_SUPPORTED};
    if (cmd.p1 != 0x3F || cmd.p2 != 0xFF) return {{}, SW_WRONG_P1P2};
    std::optional<Tlv> first = readTlv(cmd.data);
    if (!first) return {{}, SW_WRONG_DATA};
    if (first->tag == Bytes{0x5C}) {
        if (first->valueSize == 0 || first->valueSize > 3) return {{}, SW_WRONG_DATA};
        Bytes tag(cmd.data.begin() + static_cast<std::ptrdiff_t>(first->valueOffset),
                  cmd.data.begin() + static_cast<std::ptrdiff_t>(first->valueOffset + first->valueSize));
        // A content element must follow the tag list and the two must fill the data; anything
        // after them is refused.
        std::optional<Tlv> content = readTlv(cmd.data, first->totalSize);
        if (!content || first->totalSize + content->totalSize != cmd.data.size()) return {{}, SW_WRONG_DATA};
        // Kept with its 53 header, since getData sends the stored bytes as they are.
        Bytes object(cmd.data.begin() + static_cast<std::ptrdiff_t>(first->totalSize), cmd.data.end());
        // 5C 02 <key reference> <algorithm>: a key of a slot (import, deletion, the admin key).
        if (app->kind == ApplicationKind::Piv && tag.size() == 2 && isKeyReference(tag[0])) {
            // Asked once for all key writes, so deletion, import components and a new
            // administration key fall under the same right.
            if (!mayAdministerKey(*app, tag[0])) return {{}, SW_SECURITY_STATUS};
            return keyPutData(*app, tag[0], tag[1], object);
        }
        if (!mayWrite(*app, tag)) return {{}, SW_SECURITY_STATUS};
        if (content->tag == Bytes{0x53} && content->valueSize == 0)
            app->objects.erase(tag);
        else
            app->objects[tag] = std::move(object);
        // Runs after the change so that the published lists are made from the new content.
        refreshMakerObjects(*app);
        return {{}, SW_OK};
    }
    // The objects written bare: discovery object, biometric group, PIN history and card flag.
    static const std::set<Bytes> bare = {{0x7E}, {0x7F, 0x61}, {0xD1}, {0xD2}};
    // The object is its own wrapper: the whole command data are stored under the outer tag.
    // Trailing bytes make it an error.
    if (bare.count(first->tag) && first->totalSize == cmd.data.size()) {
        if (!mayWrite(*app, first->tag)) return {{}, SW_SECURITY_STATUS};
        app->objects[first->tag] = cmd.data;
        refreshMakerObjects(*app);
        return {{}, SW_OK};
    }
    return {{}, SW_WRONG_DATA};
}

// READ BINARY by short file identifier: 00 B0 <80 | sfi> <offset> Le. The records belong to
// the card, not to an application.
VirtualCard::Reply VirtualCard::readBinary(const Command& cmd) {
    // Bit 8 of P1 chooses the form: set, the low five bits name a record, so 85 is record 5;
    // clear, P1 and P2 are an offset into the file selected before. A0 and above fit neither and
    // answer 6986.
    if ((cmd.p1 & 0x80) == 0) return readCurrentFile(cmd);
    if ((cmd.p1 & 0xE0) != 0x80) return {{}, SW_NO_CURRENT_EF};
    const std::uint8_t sfi = cmd.p1 & 0x1F;
    auto it = m_state.records.find(sfi);
    if (it == m_state.records.end()) {
        if (m_state.knobs.absentRecordEmpty) return {{}, SW_OK};
        return {{}, SW_NOT_FOUND};
    }
    const Bytes& record = it->second;
    // An offset equal to the record's size is still allowed and gives an empty answer with 9000;
    // one byte further is 6A86. This also keeps the subtraction below from going under zero.
    if (cmd.p2 > record.size()) return {{}, SW_WRONG_P1P2};
    std::size_t n = record.size() - cmd.p2;
    // An Le longer than the rest gives the rest with 9000, without the 6282 that readCurrentFile
    // sends. Without an Le the whole rest is taken, and shape turns it into 61xx.
    if (cmd.ne != 0) n = std::min<std::size_t>(n, cmd.ne);
    return {Bytes(record.begin() + cmd.p2, record.begin() + static_cast<std::ptrdiff_t>(cmd.p2 + n)), SW_OK};
}

// UPDATE BINARY by short file identifier at offset 0: the data become the record.
VirtualCard::Reply VirtualCard::updateBinary(const Command& cmd) {
    if ((cmd.p1 & 0xE0) != 0x80) return {{}, SW_NO_CURRENT_EF};
    if (cmd.p2 != 0) return {{}, SW_WRONG_P1P2};
    const std::uint8_t sfi = cmd.p1 & 0x1F;
    // Short identifiers run from 1 to 30; 0 and 31 are not record names.
    if (sfi == 0 || sfi > 30) return {{}, SW_NOT_FOUND};
    if (cmd.data.empty()) return {{}, SW_WRONG_LENGTH};
    // Replaces the record as a whole, so a shorter one leaves no tail of the old, and creates it
    // if it was not there.
    m_state.records[sfi] = cmd.data;
    return {{}, SW_OK};
}

// SELECT by file identifier (P1 01 or 02). The card keeps no file tree: any identifier is there
// and the selected application stays, but for EF.CardAccess, which is there only on a PACE card
// that has it, and the files of the card state. Their FCP (P2 04) tells the size.
VirtualCard::Reply VirtualCard::selectFile(const Command& cmd) {
    if (cmd.data.size() != 2) return {{}, SW_WRONG_DATA};
    const auto fid = static_cast<std::uint16_t>(cmd.data[0] << 8 | cmd.data[1]);
    // An unknown identifier is answered with 9000 but leaves no current file, so a READ BINARY
    // after it gets 6986.
    if (fid != FID_CARD_ACCESS && m_state.files.count(fid) == 0) {
        m_currentFile.reset();
        return {{}, SW_OK};
    }
    const Bytes& file = currentFileContent(fid);
    if (fid == FID_CARD_ACCESS && (file.empty() || m_state.knobs.noCardAccess)) return {{}, SW_NOT_FOUND};
    m_currentFile = fid;
    if ((cmd.p2 & 0xFC) != 0x04) return {{}, SW_OK};
    // For a file of 300 bytes the size is 01 2C, and the answer is 62 0B 80 02 01 2C 82 01 01 83
    // 02 followed by the identifier. Two bytes limit the size that can be told to 65535.
    const Bytes size = {static_cast<std::uint8_t>(file.size() >> 8), static_cast<std::uint8_t>(file.size())};
    return {tlv({0x62}, concat({tlv({0x80}, size), tlv({0x82}, {0x01}), tlv({0x83}, cmd.data)})), SW_OK};
}

// Returns a reference into m_state, which holds until that file is replaced. The static empty
// value exists so that an unknown identifier has something lasting to refer to.
const Bytes& VirtualCard::currentFileContent(std::uint16_t fid) const {
    if (fid == FID_CARD_ACCESS) return m_state.pace.cardAccess;
    static const Bytes none;
    const auto found = m_state.files.find(fid);
    return found == m_state.files.end() ? none : found->second;
}

// READ BINARY of the current file: 00 B0 <offset, 15 bits> Le. Past the end 6B00; Le 00 (or
// 00 00) takes what is left up to 256 (65536); a longer explicit Le gives what is left with 6282,
// or 6Cxx with the knob readBinaryExactLe.
VirtualCard::Reply VirtualCard::readCurrentFile(const Command& cmd) {
    if (!m_currentFile) return {{}, SW_NO_CURRENT_EF};
    const Bytes& file = currentFileContent(*m_currentFile);
    const std::size_t offset = static_cast<std::size_t>(cmd.p1) << 8 | cmd.p2;
    // Offset equal to the size is already past the end here, so an empty file answers 6B00 to
    // every read.
    if (offset >= file.size()) return {{}, SW_WRONG_OFFSET};
    const std::size_t left = file.size() - offset;
    // An Le byte of 00 was parsed to 256, so an extended Le of exactly 256 looks the same and is
    // treated as open too.
    const bool any = cmd.ne == 0 || cmd.ne == 256 || cmd.ne == 65536;
    // With 300 bytes and offset 256, 44 are left. Le 00 gives them with 9000. Le 80 asks for 128
    // and gets them with 6282, or with the knob 6C2C and no data.
    const std::size_t n = std::min<std::size_t>(left, cmd.ne == 0 ? 256 : cmd.ne);
    Bytes data(file.begin() + static_cast<std::ptrdiff_t>(offset), file.begin() + static_cast<std::ptrdiff_t>(offset + n));
    if (any || cmd.ne <= left) return {std::move(data), SW_OK};
    if (m_state.knobs.readBinaryExactLe) return {{}, static_cast<std::uint16_t>(0x6C00 | (left >= 256 ? 0 : left))};
    return {std::move(data), SW_END_OF_FILE};
}

// MSE:Set AT for PACE: 00 22 C1 A4 { 80 protocol, 83 password reference, [84 parameter id] }.
// A protocol and parameter id the card does not offer answers 6A80, an unknown password 6A88, a
// blocked one 6983. A new MSE:Set AT ends a PACE run in progress.
VirtualCard::Reply VirtualCard::paceSetAt(const Command& cmd) {
    if (m_state.pace.offers.empty()) return {{}, SW_INS_NOT_SUPPORTED};
    if (cmd.p1 != 0xC1 || cmd.p2 != 0xA4) return {{}, SW_WRONG_P1P2};
    // Done before the data are checked, so even a refused MSE:Set AT ends the run in progress.
    m_pace.reset();
    std::map<std::uint8_t, Bytes> objects;
    for (std::size_t at = 0; at < cmd.data.size();) {
        std::optional<Tlv> t = readTlv(cmd.data, at);
        if (!t || t->tag.size() != 1 || objects.count(t->tag[0])) return {{}, SW_WRONG_DATA};
        objects[t->tag[0]] = Bytes(cmd.data.begin() + static_cast<std::ptrdiff_t>(t->valueOffset),
                                   cmd.data.begin() + static_cast<std::ptrdiff_t>(t->valueOffset + t->valueSize));
        at += t->totalSize;
    }
    if (!objects.count(0x80) || !objects.count(0x83) || objects[0x83].size() != 1 ||
        (objects.count(0x84) && objects[0x84].size() != 1))
        return {{}, SW_WRONG_DATA};
    const int parameterId = objects.count(0x84) ? objects[0x84][0] : -1;
    const PaceOffer* offer = nullptr;
    // The loop does not stop at a match: without a parameter id, the last offer of that protocol
    // is taken. With one, protocol and id must both fit.
    for (const PaceOffer& o : m_state.pace.offers)
        if (o.oid == objects[0x80] && (parameterId < 0 || o.parameterId == parameterId)) offer = &o;
    if (offer == nullptr) return {{}, SW_WRONG_DATA};
    const std::uint8_t reference = objects[0x83][0];
    auto password = m_state.pace.passwords.find(reference);
    if (password == m_state.pace.passwords.end()) return {{}, SW_DATA_NOT_FOUND};
    // The limit is tested too, because a password without a retry counter has 0 tries left and is
    // still usable.
    if (password->second.retryLimit != 0 && password->second.triesLeft == 0) return {{}, SW_BLOCKED};
    m_pace = PaceEngine::start(offer->oid, offer->parameterId, password->second.value, reference == 0x01,
                               m_state.knobs.paceKeyFault);
    if (!m_pace) return {{}, SW_WRONG_DATA};
    // Remembered so that the last step knows whose tries to count down or restore.
    m_pacePassword = reference;
    return {{}, SW_OK};
}

// GENERAL AUTHENTICATE of PACE: 10 86 00 00 7C {...} for steps 1 to 3, 00 86 00 00 for step 4.
// A wrong terminal token is a wrong password: 6300 (63Cx with the tries left of a counted one).
// After step 4 the session keys protect the next commands.
VirtualCard::Reply VirtualCard::paceAuthenticate(const Command& cmd) {
    if (!m_pace) return {{}, SW_CONDITIONS};
    if (cmd.p1 != 0x00 || cmd.p2 != 0x00) return {{}, SW_WRONG_P1P2};
    std::optional<Tlv> outer = readTlv(cmd.data);
    const bool wellFormed = outer && outer->tag == Bytes{0x7C} && outer->totalSize == cmd.data.size();
    Bytes answer;
    // The engine gets the content without its 7C header. Malformed data are not passed on, but
    // they end the run below all the same.
    const PaceEngine::Result result =
        wellFormed ? m_pace->step(Bytes(cmd.data.begin() + static_cast<std::ptrdiff_t>(outer->valueOffset), cmd.data.end()), answer)
                   : PaceEngine::Result::WrongData;
    // Steps 1 to 3 are links of the chain (CLA 10), the last one ends it (CLA 00).
    const bool chainingRight = ((cmd.cla & 0x10) != 0) != m_pace->done() || result == PaceEngine::Result::WrongToken;
    // Handled before the chaining test, so a wrong token is counted against the password whatever
    // the class byte said. The run is over; another try starts with MSE:Set AT.
    if (result == PaceEngine::Result::WrongToken) {
        m_pace.reset();
        ReferenceData& password = m_state.pace.passwords[m_pacePassword];
        if (password.retryLimit == 0) return {{}, SW_AUTHENTICATION_FAILED};
        // The count goes down here and not in checkReference, as the password is never compared:
        // the wrong token shows it. With a limit of 3, the first failure answers 63C2 and the
        // third 6983.
        if (password.triesLeft > 0) --password.triesLeft;
        return {{}, password.triesLeft == 0 ? SW_BLOCKED : triesLeftSw(password.triesLeft)};
    }
    if (result != PaceEngine::Result::Answer || !chainingRight) {
        m_pace.reset();
        // Any wrong step ends the whole run, and the password's tries stay as they are.
        return {{}, SW_WRONG_DATA};
    }
    if (m_pace->done()) {
        ReferenceData& password = m_state.pace.passwords[m_pacePassword];
        password.triesLeft = password.retryLimit;
        // The keys are read before m_pace is reset, since the engine goes with it. The session
        // starts while step 4 is being answered; dispatch returns the answer to a plain command
        // directly, so protection begins with the next one.
        const bool started = m_sm.startIso(m_pace->encryptionKey(), m_pace->macKey());
        m_pace.reset();
        if (!started) return {{}, SW_CONDITIONS};
    }
    return {tlv({0x7C}, answer), SW_OK};
}

// VERIFY 00 20 00 ref <data>: compares; without data: the status; 00 20 FF ref: forgets it.
VirtualCard::Reply VirtualCard::verify(const Command& cmd) {
    Application* app = current();
    if (!app) return {{}, SW_INS_NOT_SUPPORTED};
    if (cmd.p1 != 0x00 && cmd.p1 != 0xFF) return {{}, SW_WRONG_P1P2};
    auto it = app->references.find(cmd.p2);
    if (it == app->references.end()) return {{}, SW_DATA_NOT_FOUND};
    // The pairing code goes only over a secure channel, the on-card comparison not over a
    // contactless one without it; the status stays as it was.
    if (cmd.p2 == PAIRING_CODE && !m_underSm) return {{}, SW_SECURITY_STATUS};
    if (isLocalFinger(cmd.p2) && m_state.contactless && !m_underSm) return {{}, SW_SECURITY_STATUS};
    // SP 800-73-4 Part 2, 3.2.1: VERIFY of the PIN (00, 80) fails unless it comes over the contact
    // interface or the VCI; status and tries stay as they are.
    if (isPinReference(cmd.p2) && contactlessWithoutVci(*app)) return {{}, SW_SECURITY_STATUS};
    ReferenceData& ref = it->second;
    if (cmd.p1 == 0xFF) {
        if (!cmd.data.empty()) return {{}, SW_WRONG_DATA};
        // Forgetting needs no proof and works for a blocked reference as well; the try counter
        // stays.
        m_verified.erase(cmd.p2);
        return {{}, SW_OK};
    }
    if (cmd.data.empty()) {
        if (m_state.knobs.pinStatusNotFound && cmd.p2 == PIN_REFERENCE && cmd.p1 == 0x00) return {{}, SW_DATA_NOT_FOUND};
        // The status query neither spends a try nor changes the verification. For a verified
        // reference it answers 9000, otherwise the tries left.
        if (m_verified.count(cmd.p2)) return {{}, SW_OK};
        if (ref.retryLimit == 0) return {{}, SW_AUTHENTICATION_FAILED};
        return {{}, ref.triesLeft == 0 ? SW_BLOCKED : triesLeftSw(ref.triesLeft)};
    }
    // A value of the wrong length is refused before checkReference and costs no try. Stored PINs
    // are in their padded form, so an unpadded one ends here.
    if (cmd.data.size() != ref.value.size()) return {{}, SW_WRONG_DATA};
    // A wrong value also takes away an earlier verification of the same reference.
    std::uint16_t sw = checkReference(ref, cmd.data);
    if (sw == SW_OK)
        m_verified.insert(cmd.p2);
    else
        m_verified.erase(cmd.p2);
    return {{}, sw};
}

// CHANGE REFERENCE DATA 00 24 00 ref <current> <new>.
VirtualCard::Reply VirtualCard::changeReferenceData(const Command& cmd) {
    Application* app = current();
    if (!app) return {{}, SW_INS_NOT_SUPPORTED};
    if (cmd.p1 != 0x00) return {{}, SW_WRONG_P1P2};
    auto it = app->references.find(cmd.p2);
    if (it == app->references.end()) return {{}, SW_DATA_NOT_FOUND};
    // SP 800-73-4 Part 2, 3.2.2: the PIN changes only over the contact interface or the VCI, the
    // PUK only over the contact interface.
    if ((isPinReference(cmd.p2) && contactlessWithoutVci(*app)) ||
        (cmd.p2 == PUK_REFERENCE && m_state.contactless && m_state.knobs.contactlessNeedsVci))
        return {{}, SW_SECURITY_STATUS};
    ReferenceData& ref = it->second;
    // The new value is the last bytes of the reference's size; the current one comes before, in
    // its encoded form (or, once, as typed: the knob for the global PIN).
    const std::size_t n = ref.value.size();
    // With a stored size of 8, the usual command has 16 bytes: 8 current, 8 new. For a value typed
    // as 6 digits, 14 bytes are accepted once: 6 as typed, then 8 new. Anything not longer than
    // the new value alone has no current value in it.
    if (cmd.data.size() <= n) return {{}, SW_WRONG_DATA};
    const Bytes current(cmd.data.begin(), cmd.data.end() - static_cast<std::ptrdiff_t>(n));
    const bool asTyped = m_state.knobs.acceptUnencodedFirstChange && cmd.p2 == 0x00 && !ref.changed &&
                         !ref.clear.empty() && current.size() == ref.clear.size();
    if (current.size() != n && !asTyped) return {{}, SW_WRONG_DATA};
    std::uint16_t sw = SW_BLOCKED;
    if (ref.triesLeft > 0 || ref.retryLimit == 0) {
        // The copy takes over the counters and swaps in the typed form, so one routine does both
        // comparisons. The count is copied back afterwards, or guesses in the typed form would
        // cost nothing.
        ReferenceData typed = ref;
        typed.value = ref.clear;
        sw = checkReference(asTyped ? typed : ref, current);
        if (asTyped) ref.triesLeft = typed.triesLeft;
    }
    if (sw != SW_OK) {
        // A failed change ends the verification, while a successful one leaves it as it was.
        m_verified.erase(cmd.p2);
        return {{}, sw};
    }
    ref.value.assign(cmd.data.end() - static_cast<std::ptrdiff_t>(n), cmd.data.end());
    // Ends the one time that the typed form is accepted.
    ref.changed = true;
    return {{}, SW_OK};
}

// RESET RETRY COUNTER 00 2C 00 <PIN> <PUK as typed> <new PIN>: the PUK of PIN 80 is 81, of the
// global PIN 00 it is 01. 00 2C 02 <PIN> <new PIN>: after the administration key or the SO PIN.
// The form without data (P1 03) is not served.
VirtualCard::Reply VirtualCard::resetRetryCounter(const Command& cmd) {
    Application* app = current();
    if (!app) return {{}, SW_INS_NOT_SUPPORTED};
    // SP 800-73-4 Part 2, Table 2: no RESET RETRY COUNTER over contactless (the PUK is never used
    // there), 6A81.
    if (m_state.contactless && m_state.knobs.contactlessNeedsVci && app->kind == ApplicationKind::Piv)
        return {{}, SW_FUNCTION_NOT_SUPPORTED};
    if (cmd.p1 != 0x00 && cmd.p1 != 0x02) return {{}, SW_WRONG_P1P2};
    auto pin = app->references.find(cmd.p2);
    if (pin == app->references.end()) return {{}, SW_DATA_NOT_FOUND};
    if (cmd.p1 == 0x02) {
        if (cmd.data.size() != pin->second.value.size()) return {{}, SW_WRONG_DATA};
        // Either the administration key or reference 82 is enough. The length was tested first, so
        // a wrong length answers 6A80 even without that right.
        if (!m_verified.count(ADMINISTRATION_KEY) && !m_verified.count(0x82)) return {{}, SW_SECURITY_STATUS};
        pin->second.value = cmd.data;
        pin->second.triesLeft = pin->second.retryLimit;
        return {{}, SW_OK};
    }
    // Only these two PINs have a PUK here; other references answer 6A88 in this form, though P1 02
    // serves them.
    if (cmd.p2 != PIN_REFERENCE && cmd.p2 != 0x00) return {{}, SW_DATA_NOT_FOUND};
    auto puk = app->references.find(cmd.p2 == PIN_REFERENCE ? PUK_REFERENCE : 0x01);
    if (puk == app->references.end()) return {{}, SW_DATA_NOT_FOUND};
    const std::size_t n = puk->second.value.size();
    // The PUK has no length field of its own, so the split is taken from the stored sizes and the
    // total must fit both.
    if (cmd.data.size() != n + pin->second.value.size()) return {{}, SW_WRONG_DATA};
    std::uint16_t sw =
        checkReference(puk->second, Bytes(cmd.data.begin(), cmd.data.begin() + static_cast<std::ptrdiff_t>(n)));
    // A wrong PUK has cost one of the PUK's own tries; the PIN and its counter are untouched.
    if (sw != SW_OK) return {{}, sw};
    pin->second.value.assign(cmd.data.begin() + static_cast<std::ptrdiff_t>(n), cmd.data.end());
    // Unblocks the PIN but does not verify it: a VERIFY with the new value must follow.
    pin->second.triesLeft = pin->second.retryLimit;
    return {{}, SW_OK};
}

// VERIFY 00 21 00 <96|97|16> <biometric data>: compares the data with the stored block; sets
// the reference verified last. Without data: the status; P1 FF: forgets it. Reference 00 with
// data: the card compares with its local fingers (96, then 97) and takes the one that matches,
// else counts the try on the first.
VirtualCard::Reply VirtualCard::verifyBiometric(const Command& cmd) {
    Application* app = current();
    if (!app) return {{}, SW_INS_NOT_SUPPORTED};
    std::uint8_t reference = cmd.p2;
    if (reference == 0x00 && cmd.p1 == 0x00 && !cmd.data.empty()) {
        // The first pass looks for the finger whose block equals the data, the second takes the
        // first finger there is. Data of 97 are passed over at 96 and choose 97; data of neither
        // finger end at 96, which then loses a try. Once reference is set, the test inside keeps
        // it. With no finger on the card it stays 00 and answers 6A88.
        for (bool matching : {true, false}) {
            for (std::uint8_t local : {0x96, 0x97}) {
                auto finger = app->references.find(local);
                if (reference == 0x00 && finger != app->references.end() &&
                    (!matching || finger->second.value == cmd.data))
                    reference = local;
            }
        }
    }
    if (reference != 0x96 && reference != 0x97 && reference != 0x16) return {{}, SW_DATA_NOT_FOUND};
    if (m_state.knobs.biometricNeedsSm && !cmd.data.empty()) return {{}, SW_SECURITY_STATUS};
    if (isLocalFinger(reference) && m_state.contactless && !m_underSm) return {{}, SW_SECURITY_STATUS};
    // Status and forgetting work as for a PIN, so verify serves them from the same command.
    if (cmd.data.empty() || cmd.p1 != 0x00) return verify(cmd);
    auto it = app->references.find(reference);
    if (it == app->references.end()) return {{}, SW_DATA_NOT_FOUND};
    // The length is not tested first, in contrast to verify: data of any size cost a try when they
    // differ.
    std::uint16_t sw = checkReference(it->second, cmd.data);
    if (sw == SW_OK) {
        m_verified.insert(reference);
        // Not cleared on a failure or a SELECT; liveStatusObject uses it only while m_verified
        // holds that reference.
        m_lastBiometric = reference;
    } else {
        m_verified.erase(reference);
    }
    return {{}, sw};
}

// The rule model: 00 always, FF never; else the low nibble names what must be verified.
bool VirtualCard::ruleAllows(std::uint8_t rule) const {
    // The whole byte must be 00 to mean always: 10 also has the low nibble 0, yet it falls to the
    // default and is refused.
    if (rule == 0x00) return true;
    if (rule == 0xFF) return false;
    switch (rule & 0x0F) {
    // These nibbles all come down to a verified PIN, 80 or 00. What sets 4 and 5 apart, a PIN for
    // each use, is done in generalAuthenticate after the operation.
    case 0x1: case 0x2: case 0x3: case 0x4: case 0x5: case 0x8: case 0x9:
        return m_verified.count(PIN_REFERENCE) || m_verified.count(0x00);
    case 0x6:
        return m_verified.count(ADMINISTRATION_KEY) || m_verified.count(0x82);
    case 0xA:
        return m_verified.count(0x96) || m_verified.count(0x97) || m_verified.count(0x16);
    default:
        return false;
    }
}

// GENERAL AUTHENTICATE 00 87 <algorithm> <key reference> 7C { ... }:
//   81 00 (administration key): a challenge; 82 <response>: the response to it;
//   81 <input> 82 00: raw RSA over a modulus-long block, or ECDSA over the given hash;
//   82 00 85 <point>: ECDH, the X coordinate of the shared point.
VirtualCard::Reply VirtualCard::generalAuthenticate(const Command& cmd) {
    Application* app = current();
    if (!app || app->kind == ApplicationKind::Generic) return {{}, SW_INS_NOT_SUPPORTED};
    if (app->kind == ApplicationKind::Storage) return {{}, SW_WRONG_P1P2};
    auto slot = app->keys.find(cmd.p2);
    if (slot == app->keys.end() || !slot->second.present()) return {{}, SW_DATA_NOT_FOUND};
    KeySlot& k = slot->second;
    std::optional<std::map<std::uint8_t, Bytes>> t = authenticationTemplate(cmd.data);
    // A block size other than zero marks a symmetric administration algorithm, which runs as
    // challenge and response and has no use rule.
    if (adminBlockSize(k.algorithm)) {
        // SP 800-73-4: a failed execution of the protocol ends the key's status.
        Reply reply = cmd.p1 == k.algorithm && t ? adminAuthenticate(cmd, k, *t) : Reply{{}, SW_WRONG_DATA};
        // Covers every failure, also a malformed template or a wrong algorithm in P1, so an
        // earlier authentication does not outlive a failed one.
        if (reply.sw != SW_OK) m_verified.erase(cmd.p2);
        return reply;
    }
    if (cmd.p1 != k.algorithm) return {{}, SW_WRONG_DATA};
    if (!t) return {{}, SW_WRONG_DATA};
    // Served before the use rules are read, as this exchange is what sets up the channel that the
    // rules may ask for.
    if (cmd.p2 == SM_KEY && opacitySuite(k.algorithm)) return opacityAuthenticate(*app, k, *t);

    // Over contactless these keys need the VCI besides their own rule.
    if (keyNeedsVci(cmd.p2) && contactlessWithoutVci(*app)) return {{}, SW_SECURITY_STATUS};
    const std::uint8_t useRule = m_state.contactless ? k.rules[2] : k.rules[0];
    if (!ruleAllows(useRule)) return {{}, SW_SECURITY_STATUS};
    auto has = [&](std::uint8_t tag) { return t->count(tag) != 0; };
    auto value = [&](std::uint8_t tag) -> const Bytes& { return t->at(tag); };
    std::optional<Bytes> out;
    // One input and an empty 82 are needed: 85 for key agreement, 81 for signing or decryption.
    // Both together, or an 82 with content, match neither branch and leave out empty, as does an
    // algorithm unfit for the operation; all of these end in 6A80.
    if (has(0x85) && has(0x82) && value(0x82).empty() && !has(0x81)) {
        if (isEcAlgorithm(k.algorithm)) out = ecdhX(k.key, value(0x85));
    } else if (has(0x81) && has(0x82) && value(0x82).empty() && !has(0x85)) {
        if (isRsaAlgorithm(k.algorithm))
            out = rsaRaw(k.key, value(0x81));
        else if (isEcAlgorithm(k.algorithm))
            out = ecdsaSign(k.key, value(0x81), !m_state.knobs.ecdsaRaw);
    }
    if (!out) return {{}, SW_WRONG_DATA};
    // Rules ending in 4 or 5 ask for the PIN before each use. The verification is dropped only
    // after the operation succeeded, so a refused input does not cost the holder another PIN
    // entry.
    const std::uint8_t nibble = useRule & 0x0F;
    if (m_state.knobs.pinAlways && (nibble == 0x4 || nibble == 0x5) && useRule != 0xFF) {
        m_verified.erase(PIN_REFERENCE);
        m_verified.erase(0x00);
    }
    return {tlv({0x7C}, tlv({0x82}, *out)), SW_OK};
}

// OPACITY: 7C { 81 CB_H ‖ ID_sH ‖ Q_eH, 82 00 } with the suite in P1 and 04 in P2.
VirtualCard::Reply VirtualCard::opacityAuthenticate(const Application& app, const KeySlot& k,
                                                    const std::map<std::uint8_t, Bytes>& t) {
    // Both elements and nothing else must be there, with 82 empty to ask for the answer. Without a
    // card certificate the exchange cannot be answered.
    auto host = t.find(0x81);
    auto answer = t.find(0x82);
    if (t.size() != 2 || host == t.end() || answer == t.end() || !answer->second.empty() || app.smCertificate.empty())
        return {{}, SW_WRONG_DATA};
    // The suite is dereferenced without a test, because generalAuthenticate calls this only for
    // algorithms that have one.
    std::optional<Bytes> value =
        m_sm.establishOpacity(*opacitySuite(k.algorithm), k.key, app.smCertificate, host->second, m_state.knobs.opacity);
    if (!value) return {{}, SW_WRONG_DATA};
    return {tlv({0x7C}, tlv({0x82}, *value)), SW_OK};
}

VirtualCard::Reply VirtualCard::adminAuthenticate(const Command& cmd, KeySlot& k,
                                                  const std::map<std::uint8_t, Bytes>& t) {
    auto challenge = t.find(0x81);
    auto response = t.find(0x82);
    // First step: an empty 81 alone asks for a challenge. It is kept in m_challenge for the
    // command that answers it, until that response, a SELECT of another application or a loss of
    // power.
    if (t.size() == 1 && challenge != t.end() && challenge->second.empty()) {
        m_challenge = randomBytes(adminBlockSize(k.algorithm));
        // Asking for a new challenge already ends the former authentication.
        m_verified.erase(cmd.p2);
        return {tlv({0x7C}, tlv({0x81}, m_challenge)), SW_OK};
    }
    if (t.size() != 1 || response == t.end() || response->second.empty()) return {{}, SW_WRONG_DATA};
    if (m_challenge.empty()) return {{}, SW_CONDITIONS};
    // The card encrypts its own challenge with the slot's key and compares, so nothing of the
    // host's response has to be decrypted.
    std::optional<Bytes> expected = adminEncrypt(k.algorithm, k.key, m_challenge);
    m_challenge.clear();  // one response per challenge
    if (!expected || *expected != response->second) return {{}, m_state.knobs.adminFailSw};
    m_verified.insert(cmd.p2);
    return {{}, SW_OK};
}

// GENERATE ASYMMETRIC KEY PAIR: 00 47 00 <ref> AC 03 80 01 <algorithm> makes a key pair;
// 00 47 81 <ref> reads the public key of the key in the slot. Both answer 7F49.
VirtualCard::Reply VirtualCard::generateAsymmetric(const Command& cmd) {
    Application* app = current();
    if (!app || app->kind != ApplicationKind::Piv) return {{}, SW_INS_NOT_SUPPORTED};
    // Reading the public key takes no right. Administration keys have no public part and answer
    // 6A88, as an empty slot does.
    if (cmd.p1 == 0x81) {
        if (!cmd.data.empty()) return {{}, SW_WRONG_DATA};
        auto slot = app->keys.find(cmd.p2);
        if (slot == app->keys.end() || !slot->second.present() || adminBlockSize(slot->second.algorithm))
            return {{}, SW_DATA_NOT_FOUND};
        return {publicKeyTemplate(slot->second.key), SW_OK};
    }
    if (cmd.p1 != 0x00) return {{}, SW_WRONG_P1P2};
    const auto& refs = keyReferences();
    // isKeyReference would add 9B and 04; here they are not added to the list, so no key pair is
    // made in those slots through them.
    if (std::find(refs.begin(), refs.end(), cmd.p2) == refs.end()) return {{}, SW_DATA_NOT_FOUND};
    if (!mayAdministerKey(*app, cmd.p2)) return {{}, SW_SECURITY_STATUS};
    // AC 03 80 01 and the algorithm byte make exactly five bytes, which leaves no room for further
    // parameters.
    if (cmd.data.size() != 5 || !startsWith(cmd.data, {0xAC, 0x03, 0x80, 0x01})) return {{}, SW_WRONG_DATA};
    if (m_state.knobs.refuseGeneration) return {{}, SW_WRONG_DATA};
    const std::uint8_t algorithm = cmd.data[4];
    // The pair is made before the slot is touched, so an unsupported algorithm leaves the old key
    // in place.
    std::optional<Bytes> key = generateKeyPair(algorithm);
    if (!key) return {{}, SW_WRONG_DATA};
    // Creates the slot if it is missing. An existing one keeps its role and rules; algorithm,
    // origin and key are replaced.
    KeySlot& k = app->keys[cmd.p2];
    k.algorithm = algorithm;
    // F0 marks a key made on the card; an imported or deleted one gets 00 in keyPutData.
    k.origin = 0xF0;
    k.key = std::move(*key);
    refreshMakerObjects(*app);
    return {publicKeyTemplate(k.key), SW_OK};
}

// PUT DATA 5C 02 <ref> <algorithm> 53 L ...:
//   <ref> 02 53 00: deletes the key (also of an empty slot);
//   9B <algorithm> 53 <key>: a new administration key, after its authentication;
//   RSA 39 (start) 40 e 41 n 42 p 43 q 44 dp 45 dq 46 qinv 47 (end), EC 50 [51 point] 52 scalar
//   53 (end): a key by components, checked at the end marker.
VirtualCard::Reply VirtualCard::keyPutData(Application& app, std::uint8_t ref, std::uint8_t algorithm,
                                           const Bytes& content) {
    std::optional<Tlv> c = readTlv(content);
    if (!c || c->tag != Bytes{0x53} || c->totalSize != content.size()) return {{}, SW_WRONG_DATA};
    const Bytes value(content.begin() + static_cast<std::ptrdiff_t>(c->valueOffset), content.end());
    // Deletion empties the key but keeps the slot with its rules, so they still say who may fill
    // it again.
    if (algorithm == 0x02 && value.empty()) {
        auto slot = app.keys.find(ref);
        if (slot != app.keys.end()) {
            slot->second.key.clear();
            slot->second.origin = 0x00;
        }
        // An import begun for the same slot is dropped with it, or its end marker could bring a
        // key back after the deletion.
        if (m_import && m_import->ref == ref) m_import.reset();
        refreshMakerObjects(app);
        return {{}, SW_OK};
    }
    if (adminBlockSize(algorithm)) {
        if (ref != ADMINISTRATION_KEY || value.empty()) return {{}, SW_WRONG_DATA};
        // A trial encryption of one block shows whether the key fits the algorithm, its length
        // included, before it replaces the old one. The result itself is not used.
        if (!adminEncrypt(algorithm, value, Bytes(adminBlockSize(algorithm), 0))) return {{}, SW_WRONG_DATA};
        KeySlot& k = app.keys[ref];
        k.algorithm = algorithm;
        k.key = value;
        refreshMakerObjects(app);
        return {{}, SW_OK};
    }

    // Each command carries one component; the key grows over several commands in m_import. Most
    // errors from here on drop the import, and the host starts again with the start marker.
    std::optional<Tlv> component = readTlv(value);
    if (!component || component->tag.size() != 1 || component->totalSize != value.size()) {
        m_import.reset();
        return {{}, SW_WRONG_DATA};
    }
    const std::uint8_t tag = component->tag[0];
    const Bytes part(value.begin() + static_cast<std::ptrdiff_t>(component->valueOffset), value.end());
    const bool rsa = isRsaAlgorithm(algorithm), ec = isEcAlgorithm(algorithm);
    // 39 and 40 to 47 are valid; 3A to 3F lie between them and are not.
    const bool rsaTag = tag >= 0x39 && tag <= 0x47 && (tag == 0x39 || tag >= 0x40);
    const bool ecTag = tag >= 0x50 && tag <= 0x53;
    if (m_state.knobs.failImportComponent == tag || (!(rsa && rsaTag) && !(ec && ecTag))) {
        m_import.reset();
        return {{}, SW_WRONG_DATA};
    }
    if (tag == 0x39 || tag == 0x50) {  // a start marker drops what came before
        if (!part.empty()) return {{}, SW_WRONG_DATA};
        // The third value is the tag expected next: 40 for RSA, 51 for EC.
        m_import = Import{ref, algorithm, static_cast<std::uint8_t>(tag == 0x39 ? 0x40 : 0x51), {}};
        return {{}, SW_OK};
    }
    // The slot and algorithm must stay the same through the import, and the tags must come in
    // order. RSA runs 39, 40 to 46, 47. EC runs 50, 51, 52, 53, or 50, 52, 53, because the point
    // may be left out: 52 is taken while 51 is expected.
    bool inOrder = m_import && m_import->ref == ref && m_import->algorithm == algorithm &&
                   (tag == m_import->next || (m_import->next == 0x51 && tag == 0x52));
    if (!inOrder) {
        m_import.reset();
        return {{}, SW_WRONG_DATA};
    }
    if (tag != 0x47 && tag != 0x53) {
        if (part.empty()) {
            m_import.reset();
            return {{}, SW_WRONG_DATA};
        }
        m_import->components[tag] = part;
        // The next tag is one higher: after 46 comes the end marker 47, after 52 the end marker
        // 53.
        m_import->next = static_cast<std::uint8_t>(tag + 1);
        return {{}, SW_OK};
    }
    // Taken out of m_import first, so the import is over whether the key turns out valid or not.
    Import done = std::move(*m_import);
    m_import.reset();
    if (!part.empty()) return {{}, SW_WRONG_DATA};
    // The index operator gives empty bytes for a point that was never sent, which is how its
    // absence reaches ecKeyFromComponents. The RSA parts are all there, as the order check allowed
    // no gap.
    auto& p = done.components;
    std::optional<Bytes> key =
        rsa ? rsaKeyFromComponents(algorithm, {p[0x40], p[0x41], p[0x42], p[0x43], p[0x44], p[0x45], p[0x46]})
            : ecKeyFromComponents(algorithm, p[0x52], p[0x51]);
    // The slot is changed only after the components made a key, so a failed import keeps the old
    // key.
    if (!key) return {{}, SW_WRONG_DATA};
    KeySlot& k = app.keys[ref];
    k.algorithm = algorithm;
    k.origin = 0x00;
    k.key = std::move(*key);
    refreshMakerObjects(app);
    return {{}, SW_OK};
}

// FF CA: the reader's pseudo-command for the contactless card's UID (P1 00).
VirtualCard::Reply VirtualCard::getUid(const Command& cmd) {
    if (cmd.p2 != 0) return {{}, SW_WRONG_P1P2};
    if (cmd.p1 != 0) return {{}, SW_FUNCTION_NOT_SUPPORTED};
    // Example: a UID of 7 bytes asked for with Le 04 answers 6C07, and the host repeats with 07.
    // Le 00 was parsed to 256 and takes the whole UID; with no Le at all, shape answers 61 07.
    if (cmd.ne != 0 && cmd.ne < 256 && cmd.ne < m_state.uid.size()) {
        return {{}, static_cast<std::uint16_t>(0x6C00 | m_state.uid.size())};
    }
    return {m_state.uid, SW_OK};
}

CardState VirtualCard::state() const {
    std::lock_guard lock(m_mutex);
    return m_state;
}

// clearVolatile comes after the new state is in place, because it selects that state's default
// application. The trace and the APDU counters go on.
void VirtualCard::setState(CardState state) {
    std::lock_guard lock(m_mutex);
    m_state = std::move(state);
    clearVolatile();
}

// Sets up the card from outside: no access rule is asked, the maker's objects are not refreshed,
// and an empty object is stored instead of removed. An application index out of range throws
// std::out_of_range.
void VirtualCard::putObject(const Bytes& tag, const Bytes& object, std::size_t application) {
    std::lock_guard lock(m_mutex);
    m_state.applications.at(application).objects[tag] = object;
}

std::optional<Bytes> VirtualCard::object(const Bytes& tag, std::size_t application) const {
    std::lock_guard lock(m_mutex);
    const auto& objects = m_state.applications.at(application).objects;
    auto it = objects.find(tag);
    if (it == objects.end()) return std::nullopt;
    return it->second;
}

// Goes to the end of the list, so rules added earlier are tried first and may take the command.
void VirtualCard::addFault(FaultRule rule) {
    std::lock_guard lock(m_mutex);
    m_state.faults.push_back(std::move(rule));
}

void VirtualCard::clearFaults() {
    std::lock_guard lock(m_mutex);
    m_state.faults.clear();
}

// Arms the fault anew, also when the same one is set again. An answer that the former fault held
// back still comes out at the next command.
void VirtualCard::setRelay(RelayFault relay) {
    std::lock_guard lock(m_mutex);
    m_state.knobs.relay = std::move(relay);
    m_relayDone = false;
    m_relayMatches = 0;
}

// Creates or replaces the reference. A verification already in m_verified stays, whatever the new
// value is.
void VirtualCard::setReferenceData(std::uint8_t keyReference, ReferenceData data, std::size_t application) {
    std::lock_guard lock(m_mutex);
    m_state.applications.at(application).references[keyReference] = std::move(data);
}

std::optional<ReferenceData> VirtualCard::referenceData(std::uint8_t keyReference, std::size_t application) const {
    std::lock_guard lock(m_mutex);
    const auto& refs = m_state.applications.at(application).references;
    auto it = refs.find(keyReference);
    if (it == refs.end()) return std::nullopt;
    return it->second;
}

// Marks the reference without comparing a value and without testing that the application has it;
// the next SELECT or reset treats it like any other verification.
void VirtualCard::setVerified(std::uint8_t keyReference, bool verified) {
    std::lock_guard lock(m_mutex);
    if (verified)
        m_verified.insert(keyReference);
    else
        m_verified.erase(keyReference);
}

bool VirtualCard::verified(std::uint8_t keyReference) const {
    std::lock_guard lock(m_mutex);
    return m_verified.count(keyReference) != 0;
}

int VirtualCard::selectedApplication() const {
    std::lock_guard lock(m_mutex);
    return m_selected;
}

std::uint64_t VirtualCard::apduCount() const {
    std::lock_guard lock(m_mutex);
    return m_apduCount;
}

// An INS that was never sent gives 0 and adds no entry to the map.
std::uint64_t VirtualCard::apduCount(std::uint8_t ins) const {
    std::lock_guard lock(m_mutex);
    auto it = m_insCount.find(ins);
    return it == m_insCount.end() ? 0 : it->second;
}

void VirtualCard::resetCounters() {
    std::lock_guard lock(m_mutex);
    m_apduCount = 0;
    m_insCount.clear();
}

std::vector<std::string> VirtualCard::trace() const {
    std::lock_guard lock(m_mutex);
    return std::vector<std::string>(m_trace.begin(), m_trace.end());
}

// Shortens the existing trace at once, oldest lines first. With 0 and no sink, exchange does not
// even format the bytes.
void VirtualCard::setTraceLimit(std::size_t lines) {
    std::lock_guard lock(m_mutex);
    m_traceLimit = lines;
    while (m_trace.size() > m_traceLimit) m_trace.pop_front();
}

std::size_t VirtualCard::traceLimit() const {
    std::lock_guard lock(m_mutex);
    return m_traceLimit;
}

void VirtualCard::clearTrace() {
    std::lock_guard lock(m_mutex);
    m_trace.clear();
}

void VirtualCard::setTraceSink(std::function<void(const std::string&)> sink) {
    std::lock_guard lock(m_mutex);
    m_traceSink = std::move(sink);
}

// JSON form of the state.

namespace {

using nlohmann::json;

// These names are part of the saved file format and must match actionFromName word for word; a
// changed name makes older files unreadable.
const char* actionName(FaultRule::Action a) {
    switch (a) {
    case FaultRule::Action::Status: return "status";
    case FaultRule::Action::Delay: return "delay";
    case FaultRule::Action::Drop: return "drop";
    case FaultRule::Action::Absent: return "absent";
    case FaultRule::Action::Reset: return "reset";
    case FaultRule::Action::Raw: return "raw";
    case FaultRule::Action::Truncate: return "truncate";
    case FaultRule::Action::EndlessChain: return "endless-chain";
    }
    return "status";
}

// An unknown name throws, so a typing error in a state file stops the load and is not taken for
// another action.
FaultRule::Action actionFromName(const std::string& s) {
    if (s == "status") return FaultRule::Action::Status;
    if (s == "delay") return FaultRule::Action::Delay;
    if (s == "drop") return FaultRule::Action::Drop;
    if (s == "absent") return FaultRule::Action::Absent;
    if (s == "reset") return FaultRule::Action::Reset;
    if (s == "raw") return FaultRule::Action::Raw;
    if (s == "truncate") return FaultRule::Action::Truncate;
    if (s == "endless-chain") return FaultRule::Action::EndlessChain;
    throw std::invalid_argument("unknown fault action \"" + s + "\"");
}

std::string hex(const Bytes& b) { return toHex(b, false); }

const char* kindName(ApplicationKind k) {
    switch (k) {
    case ApplicationKind::Generic: return "generic";
    case ApplicationKind::Piv: return "piv";
    case ApplicationKind::Storage: return "storage";
    }
    return "generic";
}

ApplicationKind kindFromName(const std::string& s) {
    if (s == "generic") return ApplicationKind::Generic;
    if (s == "piv") return ApplicationKind::Piv;
    if (s == "storage") return ApplicationKind::Storage;
    throw std::invalid_argument("unknown application kind \"" + s + "\"");
}

// Used for JSON names and values that stand for one byte; what names the field in the error
// message.
std::uint8_t oneByte(const std::string& text, const char* what) {
    Bytes b = fromHex(text);
    if (b.size() != 1) throw std::invalid_argument(std::string(what) + " is one byte");
    return b[0];
}

// Four bytes in the order contact use, contact update, contactless use, contactless update, as
// updateRuleAllows and generalAuthenticate index them.
std::array<std::uint8_t, 4> fourRules(const std::string& text) {
    Bytes b = fromHex(text);
    if (b.size() != 4) throw std::invalid_argument("rules are four bytes");
    return {b[0], b[1], b[2], b[3]};
}

std::string rulesHex(const std::array<std::uint8_t, 4>& r) { return hex(Bytes(r.begin(), r.end())); }

const char* keyFaultName(PaceKeyFault f) {
    switch (f) {
    case PaceKeyFault::None: return "none";
    case PaceKeyFault::Invalid: return "invalid";
    case PaceKeyFault::Long: return "long";
    case PaceKeyFault::Echo: return "echo";
    }
    return "none";
}

// Searches by keyFaultName, so each name is written in one place. A new enumerator must be added
// to this list, or it can be saved but not loaded.
PaceKeyFault keyFaultFromName(const std::string& s) {
    for (PaceKeyFault f : {PaceKeyFault::None, PaceKeyFault::Invalid, PaceKeyFault::Long, PaceKeyFault::Echo})
        if (s == keyFaultName(f)) return f;
    throw std::invalid_argument("unknown PACE key fault \"" + s + "\"");
}

const char* relayModeName(RelayFault::Mode m) {
    switch (m) {
    case RelayFault::Mode::None: return "none";
    case RelayFault::Mode::Swallow: return "swallow";
    case RelayFault::Mode::CutGetResponse: return "cutGetResponse";
    case RelayFault::Mode::Replay: return "replay";
    case RelayFault::Mode::Lose: return "lose";
    case RelayFault::Mode::Plain: return "plain";
    }
    return "none";
}

// The same search as for the key faults, with the same need to list a new mode here.
RelayFault::Mode relayModeFromName(const std::string& s) {
    for (RelayFault::Mode m : {RelayFault::Mode::None, RelayFault::Mode::Swallow, RelayFault::Mode::CutGetResponse,
                               RelayFault::Mode::Replay, RelayFault::Mode::Lose, RelayFault::Mode::Plain})
        if (s == relayModeName(m)) return m;
    throw std::invalid_argument("unknown relay mode \"" + s + "\"");
}

json referenceJson(const ReferenceData& data) {
    return {{"value", hex(data.value)}, {"retryLimit", data.retryLimit}, {"triesLeft", data.triesLeft},
            {"clear", hex(data.clear)},   {"changed", data.changed}};
}

// value must be present; the rest has defaults. The default limit comes from the caller: 0, which
// means no counter, for PACE passwords and the pairing code, and 3 for the other references.
ReferenceData referenceFromJson(const json& r, unsigned defaultLimit) {
    ReferenceData data;
    data.value = fromHex(r.at("value").get<std::string>());
    data.retryLimit = r.value("retryLimit", defaultLimit);
    data.triesLeft = r.value("triesLeft", data.retryLimit);
    // Runs after both defaults are filled in: a file with triesLeft 5 and no retryLimit fails
    // against the default of 3.
    if (data.triesLeft > data.retryLimit) throw std::invalid_argument("more tries left than the retry limit");
    data.clear = fromHex(r.value("clear", ""));
    data.changed = r.value("changed", false);
    return data;
}

json toJson(const CardState& s) {
    json j;
    j["protocol"] = s.protocol == Protocol::T0 ? "T=0" : "T=1";
    j["atr"] = hex(s.atr);
    j["contactless"] = s.contactless;
    j["uid"] = hex(s.uid);
    j["defaultApplication"] = s.defaultApplication;
    j["preset"] = s.presetName;
    // Each name here is read back in fromJson with its own default. A knob added in one of the two
    // functions alone is lost without an error when a card is saved and loaded.
    j["knobs"] = {{"absentRecordEmpty", s.knobs.absentRecordEmpty},
                  {"selectFails", s.knobs.selectFails},
                  {"adminFailSw", hex(swBytes(s.knobs.adminFailSw))},
                  {"ecdsaRaw", s.knobs.ecdsaRaw},
                  {"refuseGeneration", s.knobs.refuseGeneration},
                  {"failImportComponent", hex(Bytes{s.knobs.failImportComponent})},
                  {"pinAlways", s.knobs.pinAlways},
                  {"pinSurvivesSelect", s.knobs.pinSurvivesSelect},
                  {"acceptUnencodedFirstChange", s.knobs.acceptUnencodedFirstChange},
                  {"biometricNeedsSm", s.knobs.biometricNeedsSm},
                  {"noExtendedLength", s.knobs.noExtendedLength},
                  {"selectP2ZeroOnly", s.knobs.selectP2ZeroOnly},
                  {"unknownInstructions",
                   hex(Bytes(s.knobs.unknownInstructions.begin(), s.knobs.unknownInstructions.end()))},
                  {"noCardAccess", s.knobs.noCardAccess},
                  {"paceKeyFault", keyFaultName(s.knobs.paceKeyFault)},
                  {"readBinaryExactLe", s.knobs.readBinaryExactLe},
                  {"opacityCardControl", hex(Bytes{s.knobs.opacity.cardControl})},
                  {"opacityShortAnswer", s.knobs.opacity.shortAnswer},
                  {"opacityCryptogramBytes", s.knobs.opacity.cryptogramBytes},
                  {"opacityWrongCryptogram", s.knobs.opacity.wrongCryptogram},
                  {"compressedSigner", s.knobs.compressedSigner},
                  {"retiredCertificatesNeedPin", s.knobs.retiredCertificatesNeedPin},
                  {"pinStatusNotFound", s.knobs.pinStatusNotFound},
                  {"smWrongResponseMacAt", s.knobs.sm.wrongResponseMacAt},
                  {"smWrongResponseMacSessions", s.knobs.sm.wrongResponseMacSessions},
                  {"smResponseMacOnCommandChain", s.knobs.sm.responseMacOnCommandChain},
                  {"smDesBlockCryptogramAt", s.knobs.sm.desBlockCryptogramAt},
                  {"relay",
                   {{"mode", relayModeName(s.knobs.relay.mode)},
                    {"at", s.knobs.relay.at},
                    {"of", s.knobs.relay.of},
                    {"sw", s.knobs.relay.sw},
                    {"command", hex(s.knobs.relay.command)},
                    {"dataLength", s.knobs.relay.dataLength}}},
                  {"smShortAnswersOnly", s.knobs.smShortAnswersOnly},
                  {"contactlessNeedsVci", s.knobs.contactlessNeedsVci}};
    j["pace"] = {{"offers", json::array()}, {"passwords", json::object()}, {"cardAccess", hex(s.pace.cardAccess)}};
    for (const PaceOffer& o : s.pace.offers)
        j["pace"]["offers"].push_back({{"oid", hex(o.oid)}, {"parameterId", o.parameterId}});
    // JSON names must be strings, so references, record numbers, file identifiers and tags are
    // written in hex; fromJson checks their length when it turns them back.
    for (const auto& [ref, data] : s.pace.passwords) j["pace"]["passwords"][hex(Bytes{ref})] = referenceJson(data);
    j["records"] = json::object();
    for (const auto& [sfi, record] : s.records) j["records"][hex(Bytes{sfi})] = hex(record);
    j["files"] = json::object();
    for (const auto& [fid, file] : s.files)
        j["files"][hex(Bytes{static_cast<std::uint8_t>(fid >> 8), static_cast<std::uint8_t>(fid)})] = hex(file);
    j["applications"] = json::array();
    for (const auto& app : s.applications) {
        json a;
        a["name"] = app.name;
        a["kind"] = kindName(app.kind);
        a["aid"] = hex(app.aid);
        a["propertyTemplate"] = hex(app.propertyTemplate);
        a["objects"] = json::object();
        for (const auto& [tag, value] : app.objects) a["objects"][hex(tag)] = hex(value);
        a["pinProtected"] = json::array();
        for (const auto& tag : app.pinProtectedTags) a["pinProtected"].push_back(hex(tag));
        a["references"] = json::object();
        for (const auto& [ref, data] : app.references) a["references"][hex(Bytes{ref})] = referenceJson(data);
        a["keys"] = json::object();
        for (const auto& [ref, slot] : app.keys)
            a["keys"][hex(Bytes{ref})] = {{"algorithm", hex(Bytes{slot.algorithm})},
                                          {"role", slot.role},
                                          {"rules", rulesHex(slot.rules)},
                                          {"origin", hex(Bytes{slot.origin})},
                                          {"key", hex(slot.key)}};
        a["smCertificate"] = hex(app.smCertificate);
        a["containers"] = json::array();
        for (const auto& c : app.containers) a["containers"].push_back({{"tag", hex(c.tag)}, {"rules", rulesHex(c.rules)}});
        j["applications"].push_back(std::move(a));
    }
    j["faults"] = json::array();
    // The matched and fired counts are saved as well, so a rule that is used up stays used up
    // after loading.
    for (const auto& f : s.faults) {
        j["faults"].push_back({{"name", f.name},
                               {"pattern", hex(f.pattern)},
                               {"mask", hex(f.mask)},
                               {"skip", f.skip},
                               {"times", f.times},
                               {"action", actionName(f.action)},
                               {"sw", hex(swBytes(f.sw))},
                               {"data", hex(f.data)},
                               {"delayMs", f.delayMs},
                               {"matched", f.matched},
                               {"fired", f.fired}});
    }
    return j;
}

// Fields left out take the defaults given here, so a handwritten file can be short. Those read
// with at, such as the aid of an application or the value of a reference, must be present. Unknown
// names are ignored. The result is built apart from any card, so a throw changes nothing.
CardState fromJson(const json& j) {
    CardState s;
    std::string protocol = j.value("protocol", "T=1");
    if (protocol == "T=0")
        s.protocol = Protocol::T0;
    else if (protocol == "T=1")
        s.protocol = Protocol::T1;
    else
        throw std::invalid_argument("unknown protocol \"" + protocol + "\"");
    s.atr = fromHex(j.value("atr", ""));
    s.contactless = j.value("contactless", false);
    s.uid = fromHex(j.value("uid", ""));
    s.defaultApplication = j.value("defaultApplication", -1);
    s.presetName = j.value("preset", "");
    const json knobs = j.value("knobs", json::object());
    s.knobs.absentRecordEmpty = knobs.value("absentRecordEmpty", false);
    s.knobs.selectFails = knobs.value("selectFails", false);
    Bytes adminSw = fromHex(knobs.value("adminFailSw", "6982"));
    if (adminSw.size() != 2) throw std::invalid_argument("a status word is two bytes");
    // The first byte is the high one: 69 82 becomes 6982.
    s.knobs.adminFailSw = static_cast<std::uint16_t>(adminSw[0] << 8 | adminSw[1]);
    s.knobs.ecdsaRaw = knobs.value("ecdsaRaw", false);
    s.knobs.refuseGeneration = knobs.value("refuseGeneration", false);
    s.knobs.failImportComponent = oneByte(knobs.value("failImportComponent", "00"), "an import component tag");
    s.knobs.pinAlways = knobs.value("pinAlways", false);
    s.knobs.pinSurvivesSelect = knobs.value("pinSurvivesSelect", false);
    s.knobs.acceptUnencodedFirstChange = knobs.value("acceptUnencodedFirstChange", false);
    s.knobs.biometricNeedsSm = knobs.value("biometricNeedsSm", false);
    s.knobs.noExtendedLength = knobs.value("noExtendedLength", false);
    s.knobs.selectP2ZeroOnly = knobs.value("selectP2ZeroOnly", false);
    for (std::uint8_t ins : fromHex(knobs.value("unknownInstructions", ""))) s.knobs.unknownInstructions.insert(ins);
    s.knobs.noCardAccess = knobs.value("noCardAccess", false);
    s.knobs.paceKeyFault = keyFaultFromName(knobs.value("paceKeyFault", "none"));
    s.knobs.readBinaryExactLe = knobs.value("readBinaryExactLe", false);
    const json pace = j.value("pace", json::object());
    for (const auto& o : pace.value("offers", json::array()))
        s.pace.offers.push_back({fromHex(o.at("oid").get<std::string>()), o.value("parameterId", 0)});
    // Held in a named object because items refers to the JSON it is called on; a temporary would
    // be gone while the loop runs. The same goes for the other objects walked through below.
    const json passwords = pace.value("passwords", json::object());
    for (const auto& [key, r] : passwords.items())
        s.pace.passwords[oneByte(key, "a password reference")] = referenceFromJson(r, 0u);
    s.pace.cardAccess = fromHex(pace.value("cardAccess", ""));
    s.knobs.opacity.cardControl = oneByte(knobs.value("opacityCardControl", "00"), "a control byte");
    s.knobs.opacity.shortAnswer = knobs.value("opacityShortAnswer", false);
    s.knobs.opacity.cryptogramBytes = knobs.value("opacityCryptogramBytes", std::size_t{16});
    s.knobs.opacity.wrongCryptogram = knobs.value("opacityWrongCryptogram", false);
    s.knobs.compressedSigner = knobs.value("compressedSigner", false);
    s.knobs.retiredCertificatesNeedPin = knobs.value("retiredCertificatesNeedPin", false);
    s.knobs.pinStatusNotFound = knobs.value("pinStatusNotFound", false);
    s.knobs.sm.wrongResponseMacAt = knobs.value("smWrongResponseMacAt", 0u);
    s.knobs.sm.wrongResponseMacSessions = knobs.value("smWrongResponseMacSessions", 0u);
    s.knobs.sm.responseMacOnCommandChain = knobs.value("smResponseMacOnCommandChain", false);
    s.knobs.sm.desBlockCryptogramAt = knobs.value("smDesBlockCryptogramAt", 0u);
    const json relay = knobs.value("relay", json::object());
    s.knobs.relay.mode = relayModeFromName(relay.value("mode", "none"));
    s.knobs.relay.at = relay.value("at", 0u);
    s.knobs.relay.of = relay.value("of", 1u);
    // A plain JSON number, unlike adminFailSw and the status word of a fault rule, which are two
    // bytes in hex.
    s.knobs.relay.sw = relay.value("sw", static_cast<std::uint16_t>(0x9000));
    s.knobs.relay.command = fromHex(relay.value("command", ""));
    s.knobs.relay.dataLength = relay.value("dataLength", -1);
    s.knobs.smShortAnswersOnly = knobs.value("smShortAnswersOnly", false);
    s.knobs.contactlessNeedsVci = knobs.value("contactlessNeedsVci", false);
    const json records = j.value("records", json::object());
    for (const auto& [sfi, record] : records.items())
        s.records[oneByte(sfi, "a short file identifier")] = fromHex(record.get<std::string>());
    const json files = j.value("files", json::object());
    for (const auto& [fid, file] : files.items()) {
        const Bytes id = fromHex(fid);
        if (id.size() != 2) throw std::invalid_argument("a file identifier is two bytes");
        s.files[static_cast<std::uint16_t>(id[0] << 8 | id[1])] = fromHex(file.get<std::string>());
    }
    for (const auto& a : j.value("applications", json::array())) {
        Application app;
        app.name = a.value("name", "");
        app.kind = kindFromName(a.value("kind", "generic"));
        app.aid = fromHex(a.at("aid").get<std::string>());
        app.propertyTemplate = fromHex(a.value("propertyTemplate", ""));
        const json objects = a.value("objects", json::object());
        for (const auto& [tag, value] : objects.items())
            app.objects[fromHex(tag)] = fromHex(value.get<std::string>());
        for (const auto& tag : a.value("pinProtected", json::array()))
            app.pinProtectedTags.insert(fromHex(tag.get<std::string>()));
        const json references = a.value("references", json::object());
        for (const auto& [key, r] : references.items()) {
            const std::uint8_t reference = oneByte(key, "a key reference");
            // A pairing code without a stated limit gets 0, so checkReference never blocks it; a
            // PIN or PUK gets three tries.
            app.references[reference] = referenceFromJson(r, reference == PAIRING_CODE ? 0u : 3u);
        }
        const json keys = a.value("keys", json::object());
        for (const auto& [ref, k] : keys.items()) {
            KeySlot slot;
            slot.algorithm = oneByte(k.value("algorithm", "00"), "an algorithm identifier");
            slot.role = k.value("role", static_cast<std::uint8_t>(0));
            slot.rules = fourRules(k.value("rules", "00000000"));
            slot.origin = oneByte(k.value("origin", "00"), "a key origin");
            slot.key = fromHex(k.value("key", ""));
            app.keys[oneByte(ref, "a key reference")] = std::move(slot);
        }
        app.smCertificate = fromHex(a.value("smCertificate", ""));
        for (const auto& c : a.value("containers", json::array()))
            app.containers.push_back({fromHex(c.at("tag").get<std::string>()), fourRules(c.value("rules", "00000000"))});
        s.applications.push_back(std::move(app));
    }
    for (const auto& f : j.value("faults", json::array())) {
        FaultRule r;
        r.name = f.value("name", "");
        r.pattern = fromHex(f.value("pattern", ""));
        r.mask = fromHex(f.value("mask", ""));
        r.skip = f.value("skip", 0u);
        // A rule without times fires once. -1 makes it permanent, as readerWithoutUid does.
        r.times = f.value("times", 1);
        r.action = actionFromName(f.value("action", "status"));
        Bytes sw = fromHex(f.value("sw", "6F00"));
        if (sw.size() != 2) throw std::invalid_argument("a fault's status word is two bytes");
        r.sw = static_cast<std::uint16_t>(sw[0] << 8 | sw[1]);
        r.data = fromHex(f.value("data", ""));
        r.delayMs = f.value("delayMs", 0u);
        r.matched = f.value("matched", 0u);
        r.fired = f.value("fired", 0u);
        s.faults.push_back(std::move(r));
    }
    return s;
}

}  // namespace

std::string VirtualCard::saveJson() const {
    std::lock_guard lock(m_mutex);
    return toJson(m_state).dump(2);
}

void VirtualCard::loadJson(const std::string& text) {
    // Parse completely before anything is replaced.
    CardState loaded;
    try {
        // Parsing runs without the lock, and setState takes it for the swap alone, so a running
        // exchange is not held up by a large file.
        loaded = fromJson(json::parse(text));
    } catch (const json::exception& e) {
        // JSON errors become std::invalid_argument, the type that the checks in fromJson throw
        // themselves, so callers have one type to catch for a bad state.
        throw std::invalid_argument(std::string("card state: ") + e.what());
    }
    setState(std::move(loaded));
}

void VirtualCard::saveFile(const std::string& path) const {
    // The text is made before the file is opened, since opening empties it: a failure while
    // building the JSON leaves the former file whole.
    std::string text = saveJson();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text << '\n';
    if (!out) throw std::runtime_error("cannot write " + path);
}

void VirtualCard::loadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    // The file is read whole before it is parsed. An empty file is not valid JSON and throws, with
    // the card left as it was.
    loadJson(text.str());
}

}  // namespace vcard
