/*
 * Plays the card's side of secure messaging in two forms, PIV and ISO, told apart by m_iso. A
 * session opens through establishOpacity, which derives keys and hands them to start, or through
 * startIso with keys given. From then on unwrap checks and deciphers a command, and protect builds
 * the answer to it. Both work on the counter m_ssc, and PIV adds two MAC chains, so they must run
 * in turn, one answer after each command. Used keys, counters, chaining values and cryptograms
 * stay in m_used after a session ends, so that a rejected command can be tested for values used
 * before.
 */
#include "tests/card/securemessaging.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "tests/card/cardcrypto.h"
#include "tests/card/pivkeys.h"
#include "tests/card/virtualcard.h"

namespace vcard {

namespace {

// The 80 goes in even when the data already fills its blocks: 16 bytes become 32, an empty input
// becomes one block, and a 4-byte header becomes itself, 80 and eleven zeros.
Bytes pad(Bytes data) {
    data.push_back(0x80);
    while (data.size() % 16 != 0) data.push_back(0x00);
    return data;
}

// The first n bytes of the digest of the input; empty for an unknown digest.
Bytes digestOf(const std::string& digest, const Bytes& input, std::size_t n = SIZE_MAX) {
    const EVP_MD* md = EVP_get_digestbyname(digest.c_str());
    if (md == nullptr) return {};
    Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
    unsigned int produced = 0;
    if (EVP_Digest(input.data(), input.size(), out.data(), &produced, md, nullptr) != 1) return {};
    out.resize(std::min<std::size_t>(produced, n));
    return out;
}

const Bytes kKeyConfirmationLabel = {'K', 'C', '_', '1', '_', 'V'};

}  // namespace

// The point lengths are 1 + 2 × the coordinate size: 65 for 32 bytes, 97 for 48, 133 for 66. An
// unknown identifier gives nullopt.
std::optional<OpacitySuite> opacitySuite(std::uint8_t id) {
    switch (id) {
    case 0x27: return OpacitySuite{0x27, "SHA256", 16, 16, 65, 0x09};
    case 0x2E: return OpacitySuite{0x2E, "SHA384", 32, 24, 97, 0x0D};
    case 0x2D: return OpacitySuite{0x2D, "SHA512", 32, 32, 133, 0x0D};
    default: return std::nullopt;
    }
}

// Hashes counter ‖ z ‖ otherInfo for counter 1, 2, 3 and so on, and joins the digests until there
// is enough. For 128 bytes SHA-384 runs three times (144 bytes, the last 16 dropped) and SHA-512
// twice.
Bytes opacityKdf(const std::string& digest, const Bytes& z, const Bytes& otherInfo, std::size_t length) {
    Wiped material;
    Wiped block{concat({{0, 0, 0, 0}, z, otherInfo})};
    for (std::uint32_t counter = 1; material.bytes.size() < length; ++counter) {
        // Writes the counter big-endian over the four leading zero bytes; the rest of the block
        // stays the same from round to round.
        for (int i = 0; i < 4; ++i) block.bytes[3 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
        Wiped digestBlock{digestOf(digest, block.bytes)};
        // Without this exit an unknown digest would add nothing and the loop would not end.
        if (digestBlock.bytes.empty()) return {};
        material.bytes.insert(material.bytes.end(), digestBlock.bytes.begin(), digestBlock.bytes.end());
    }
    return Bytes(material.bytes.begin(), material.bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

// Checks the host's data, agrees on a secret, derives four keys and opens the session with three
// of them. The answer is control byte ‖ nonce ‖ cryptogram ‖ certificate. An earlier session is
// ended first, so nullopt always leaves no session open.
std::optional<Bytes> SmSession::establishOpacity(const OpacitySuite& suite, const Bytes& staticKey,
                                                 const Bytes& cardCertificate, const Bytes& hostData,
                                                 const OpacityAnswerFaults& faults) {
    end();
    // Control byte 00, 8-byte host identifier, public point: 74 bytes for suite 27. The size is
    // tested first, which makes the indexing here and below valid.
    if (hostData.size() != 1 + 8 + suite.pointLength || hostData[0] != 0x00) return std::nullopt;
    const Bytes hostControl(hostData.begin(), hostData.begin() + 1);
    const Bytes hostId(hostData.begin() + 1, hostData.begin() + 9);
    const Bytes hostKey(hostData.begin() + 9, hostData.end());
    if (hostKey[0] != 0x04) return std::nullopt;
    Wiped z{ecdhX(staticKey, hostKey).value_or(Bytes())};
    if (z.bytes.empty()) return std::nullopt;

    // SHA-256 in each suite, whatever digest the key derivation uses.
    const Bytes cardId = digestOf("SHA256", cardCertificate, 8);
    const Bytes nonce = randomBytes(suite.nonceLength);
    const Bytes algorithm(4, suite.otherInfoAlgorithm);
    // Each field follows its length byte; 10 (16) stands before the first 16 bytes of the host
    // key's X coordinate, the leading 04 skipped. Suite 27 gives 61 bytes. The control byte is the
    // one sent in the answer, so a host that reads it from there derives the same keys even when
    // the fault alters it.
    const Bytes otherInfo = concat({{0x04}, algorithm, {0x08}, hostId, {0x01}, hostControl, {0x10},
                                    Bytes(hostKey.begin() + 1, hostKey.begin() + 17), {0x08}, cardId,
                                    {static_cast<std::uint8_t>(nonce.size())}, nonce, {0x01, faults.cardControl}});
    Wiped keys{opacityKdf(suite.digest, z.bytes, otherInfo, 4 * suite.keyLength)};
    if (keys.bytes.size() != 4 * suite.keyLength) return std::nullopt;
    // Slice i of the derived material: 0 confirms the keys, 1 is for command MACs, 2 for
    // encryption, 3 for response MACs.
    const auto key = [&](std::size_t i) {
        return Bytes(keys.bytes.begin() + static_cast<std::ptrdiff_t>(i * suite.keyLength),
                     keys.bytes.begin() + static_cast<std::ptrdiff_t>((i + 1) * suite.keyLength));
    };
    Wiped confirmationKey{key(0)};
    Bytes cryptogram = aesCmac(confirmationKey.bytes, concat({kKeyConfirmationLabel, cardId, hostId,
                                                           Bytes(hostKey.begin() + 1, hostKey.end())}));
    if (cryptogram.empty()) return std::nullopt;
    cryptogram.resize(std::min(cryptogram.size(), faults.cryptogramBytes));
    if (faults.wrongCryptogram) cryptogram[0] ^= 0x01;
    Wiped mac{key(1)}, encryption{key(2)}, responseMac{key(3)};
    // start takes the encryption key first, although the MAC key comes first in the derived
    // material.
    if (!start(encryption.bytes, mac.bytes, responseMac.bytes)) return std::nullopt;

    Bytes answer = concat({{faults.cardControl}, nonce, cryptogram, cardCertificate});
    // Control byte, nonce and a full 16-byte cryptogram come to nonceLength + 17, so the cut
    // leaves two bytes of the certificate. The session is already open by now.
    if (faults.shortAnswer) answer.resize(std::min(answer.size(), suite.nonceLength + 19));
    return answer;
}

// Opens a PIV session with counter and both chaining values at zero. The sizes are checked before
// anything is stored, so a refused key leaves the session closed.
bool SmSession::start(const Bytes& encryptionKey, const Bytes& macKey, const Bytes& responseMacKey) {
    end();
    m_iso = false;
    for (const Bytes* key : {&encryptionKey, &macKey, &responseMacKey})
        if (key->size() != 16 && key->size() != 32) return false;
    m_encryptionKey = encryptionKey;
    m_macKey = macKey;
    m_responseMacKey = responseMacKey;
    m_ssc.assign(16, 0);
    m_mcv.assign(16, 0);
    m_rmcv.assign(16, 0);
    m_active = true;
    m_answers = 0;
    // Counts PIV sessions only; protect compares it with wrongResponseMacSessions.
    ++m_sessions;
    keepSession({encryptionKey, macKey, {}, {}, false, {}});
    return true;
}

// Takes 24-byte keys too, unlike start, and needs neither a response-MAC key nor chaining values,
// since the ISO form uses one MAC key and the counter.
bool SmSession::startIso(const Bytes& encryptionKey, const Bytes& macKey) {
    end();
    for (const Bytes* key : {&encryptionKey, &macKey})
        if (key->size() != 16 && key->size() != 24 && key->size() != 32) return false;
    m_iso = true;
    m_encryptionKey = encryptionKey;
    m_macKey = macKey;
    m_ssc.assign(16, 0);
    m_active = true;
    m_answers = 0;
    keepSession({encryptionKey, macKey, {}, {}, true, {}});
    return true;
}

// The oldest session makes room for the new one. The running session is therefore m_used.back(),
// which unwrap and protect rely on.
void SmSession::keepSession(UsedValues used) {
    if (m_used.size() == kKeptSessions) m_used.erase(m_used.begin());
    m_used.push_back(std::move(used));
}

// Big-endian increment with carry: ..00 FF becomes ..01 00. As sessions start from zero, the first
// command is handled under counter 1.
void SmSession::advanceCounter() {
    for (std::size_t i = m_ssc.size(); i-- > 0;)
        if (++m_ssc[i] != 0) break;
}

// Leaves m_used alone: the reuse checks need the keys of sessions already ended.
void SmSession::end() {
    for (Bytes* secret : {&m_encryptionKey, &m_macKey, &m_responseMacKey, &m_ssc, &m_mcv, &m_rmcv}) wipe(*secret);
    m_active = false;
}

namespace {

// The objects of a protected command: 87 (85 for an odd INS in the ISO form), 97, then 8E 08
// last; each at most once. nullopt for any other form.
struct ProtectedObjects {
    std::optional<Tlv> cryptogram, le, mac;
};

// Checks the form only; the MAC is verified by the callers. The offsets returned point into
// in.data.
std::optional<ProtectedObjects> protectedObjects(const Command& in, bool iso) {
    // 87 starts with an indicator byte 01 before the cryptogram, 85 has none. The PIV form keeps
    // 87 for an odd INS as well.
    const std::uint8_t cryptogramTag = iso && (in.ins & 1) != 0 ? 0x85 : 0x87;
    const std::size_t indicator = cryptogramTag == 0x87 ? 1 : 0;
    ProtectedObjects objects;
    std::size_t at = 0;
    while (at < in.data.size()) {
        std::optional<Tlv> element = readTlv(in.data, at);
        // Anything after 8E is refused, since the MAC would not cover it.
        if (!element || element->tag.size() != 1 || objects.mac) return std::nullopt;
        const std::uint8_t tag = element->tag[0];
        // A second 87, or an 87 after 97, finds no slot and fails the whole command.
        std::optional<Tlv>* slot = tag == cryptogramTag && !objects.cryptogram && !objects.le ? &objects.cryptogram
                                   : tag == 0x97 && !objects.le                               ? &objects.le
                                   : tag == 0x8E                                              ? &objects.mac
                                                                                              : nullptr;
        if (slot == nullptr) return std::nullopt;
        *slot = element;
        at += element->totalSize;
    }
    // PIV: 97 is 97 01 00 when present.
    const bool pivLeWrong = !iso && objects.le && (objects.le->valueSize != 1 || in.data[objects.le->valueOffset] != 0);
    const std::optional<Tlv>& c = objects.cryptogram;
    // A cryptogram is one or more whole blocks, so an 87 value has 17, 33, 49 bytes and so on.
    if (!objects.mac || objects.mac->valueSize != 8 || (objects.le && objects.le->valueSize > 2) || pivLeWrong ||
        (c && (c->valueSize < indicator + 16 || (c->valueSize - indicator) % 16 != 0 ||
               (indicator == 1 && in.data[c->valueOffset] != 0x01))))
        return std::nullopt;
    return objects;
}

// PIV: CMAC over chaining value ‖ padded header ‖ objects before 8E.
Bytes pivCommandMac(const Bytes& macKey, const Bytes& chain, const Command& in, std::size_t macOffset) {
    Wiped macInput{chain};
    const Bytes header = pad({in.cla, in.ins, in.p1, in.p2});
    macInput.bytes.insert(macInput.bytes.end(), header.begin(), header.end());
    // macOffset is where the MAC bytes start; two less drops 8E 08. With 97 01 00 8E 08 and the
    // MAC, macOffset is 5 and three bytes go in.
    macInput.bytes.insert(macInput.bytes.end(), in.data.begin(), in.data.begin() + static_cast<std::ptrdiff_t>(macOffset - 2));
    return aesCmac(macKey, macInput.bytes);
}

// ISO: CMAC over counter ‖ padded header ‖ objects before 8E, padded.
Bytes isoCommandMac(const Bytes& macKey, const Bytes& counter, const Command& in, std::size_t macOffset) {
    Wiped macInput{counter};
    const Bytes header = pad({in.cla, in.ins, in.p1, in.p2});
    macInput.bytes.insert(macInput.bytes.end(), header.begin(), header.end());
    macInput.bytes.insert(macInput.bytes.end(), in.data.begin(), in.data.begin() + static_cast<std::ptrdiff_t>(macOffset - 2));
    return aesCmac(macKey, pad(macInput.bytes));
}

// The 87 value (after its indicator) deciphered under the IV of the counter; nullopt when its
// padding is wrong.
std::optional<Bytes> decipher(const Bytes& encryptionKey, const Bytes& counter, const Command& in, const Tlv& cryptogram,
               std::size_t indicator) {
    // The IV is the counter enciphered under the session's own encryption key.
    const Bytes iv = vcard::aes(encryptionKey, nullptr, true, counter);
    const Bytes enciphered(in.data.begin() + static_cast<std::ptrdiff_t>(cryptogram.valueOffset + indicator),
                           in.data.begin() + static_cast<std::ptrdiff_t>(cryptogram.valueOffset + cryptogram.valueSize));
    Wiped padded{vcard::aes(encryptionKey, &iv, false, enciphered)};
    std::size_t end = padded.bytes.size();
    while (end > 0 && padded.bytes[end - 1] == 0) --end;
    // Only the zeros after the last 80 are padding, so AA 00 80 00 .. yields AA 00. A lone 80 with
    // zeros yields empty data, which differs from nullopt.
    if (end == 0 || padded.bytes[end - 1] != 0x80) return std::nullopt;
    return Bytes(padded.bytes.begin(), padded.bytes.begin() + static_cast<std::ptrdiff_t>(end - 1));
}

template <typename T>
void keepBounded(std::vector<T>& values, T value, std::size_t bound) {
    if (values.size() == bound) values.erase(values.begin());
    values.push_back(std::move(value));
}

}  // namespace

// Compares the 8 bytes sent with the first 8 of the computed CMAC. The caller must have passed the
// command through protectedObjects, so that 8 bytes exist at macOffset.
bool SmSession::macMatches(const Bytes& macKey, const Bytes& chain, const Command& in, std::size_t macOffset) {
    const Bytes mac = pivCommandMac(macKey, chain, in, macOffset);
    return mac.size() >= 8 && CRYPTO_memcmp(mac.data(), in.data.data() + macOffset, 8) == 0;
}

// Judges by the padding alone.
bool SmSession::deciphers(const Bytes& encryptionKey, const Bytes& counter, const Command& in, const Tlv& cryptogram) {
    return decipher(encryptionKey, counter, in, cryptogram, 1).has_value();
}

void SmSession::noteReuse(const std::string& what, const Command& in) {
    keepBounded(m_reuses, what + " in " + toHex({in.cla, in.ins, in.p1, in.p2}), kKeptValues);
}

// Recomputes the MAC under the kept keys and counters of each ISO session; the first match is
// noted and ends the search.
void SmSession::checkIsoReuse(const Command& in, std::size_t macOffset) {
    for (const UsedValues& used : m_used) {
        if (!used.iso) continue;
        for (const Bytes& counter : used.counters) {
            const Bytes mac = isoCommandMac(used.macKey, counter, in, macOffset);
            if (mac.size() >= 8 && CRYPTO_memcmp(mac.data(), in.data.data() + macOffset, 8) == 0) {
                noteReuse("a counter used before", in);
                return;
            }
        }
    }
}

// The MAC finds the session and chaining value first; only that session's counters are then tried
// on the cryptogram. One command can thus leave two notes.
void SmSession::checkReuse(const Command& in, std::size_t macOffset, const std::optional<Tlv>& cryptogram) {
    for (const UsedValues& used : m_used) {
        if (used.iso) continue;
        for (const Bytes& chain : used.chains) {
            if (!macMatches(used.macKey, chain, in, macOffset)) continue;
            noteReuse("a C-MAC chaining value used before", in);
            if (cryptogram)
                for (const Bytes& counter : used.counters)
                    if (deciphers(used.encryptionKey, counter, in, *cryptogram)) {
                        noteReuse("a counter used before", in);
                        break;
                    }
            return;
        }
    }
}

// The same key, counter and data give the same cryptogram, so a repeated value points to a
// repeated counter.
void SmSession::checkRepeatedCryptogram(const Command& in, const std::optional<Tlv>& cryptogram) {
    if (!cryptogram || m_used.empty()) return;
    const Bytes value(in.data.begin() + static_cast<std::ptrdiff_t>(cryptogram->valueOffset),
                      in.data.begin() + static_cast<std::ptrdiff_t>(cryptogram->valueOffset + cryptogram->valueSize));
    for (const UsedValues& used : m_used)
        if (!used.iso && std::find(used.cryptograms.begin(), used.cryptograms.end(), value) != used.cryptograms.end()) {
            noteReuse("a counter used before (a cryptogram sent before)", in);
            break;
        }
    // Stored after the search, or the command would match itself.
    if (!m_used.back().iso) keepBounded(m_used.back().cryptograms, value, kKeptValues);
}

// Both bits of 0C must be set in CLA. The command is tried in both forms and touches neither
// counter nor chains.
void SmSession::checkStrayCommand(const Command& in) {
    if ((in.cla & 0x0C) != 0x0C) return;
    if (const std::optional<ProtectedObjects> objects = protectedObjects(in, false)) {
        checkRepeatedCryptogram(in, objects->cryptogram);
        checkReuse(in, objects->mac->valueOffset, objects->cryptogram);
    }
    if (const std::optional<ProtectedObjects> objects = protectedObjects(in, true))
        checkIsoReuse(in, objects->mac->valueOffset);
}

// Gives the plain command. A malformed command, a wrong MAC or wrong padding ends the session, so
// the host has to establish a new one.
std::optional<Command> SmSession::unwrap(const Command& in) {
    if (!m_active) return std::nullopt;
    const std::optional<ProtectedObjects> objects = protectedObjects(in, m_iso);
    if (!objects) {
        end();
        return std::nullopt;
    }
    const std::size_t macOffset = objects->mac->valueOffset;
    const std::size_t indicator = m_iso && (in.ins & 1) != 0 ? 0 : 1;
    if (!m_iso) checkRepeatedCryptogram(in, objects->cryptogram);

    // PIV: CMAC over chaining value ‖ padded header ‖ objects, the MAC the next chaining value.
    // ISO: CMAC over counter ‖ padded header ‖ objects, padded.
    advanceCounter();
    Bytes mac;
    if (m_iso) {
        mac = isoCommandMac(m_macKey, m_ssc, in, macOffset);
    } else {
        mac = pivCommandMac(m_macKey, m_mcv, in, macOffset);
    }
    if (mac.empty() || CRYPTO_memcmp(mac.data(), in.data.data() + macOffset, 8) != 0) {
        if (m_iso)
            checkIsoReuse(in, macOffset);
        else
            checkReuse(in, macOffset, objects->cryptogram);
        end();
        return std::nullopt;
    }
    if (m_iso) keepBounded(m_used.back().counters, m_ssc, kKeptValues);
    if (!m_iso) {
        UsedValues& used = m_used.back();
        // The chaining value just used is recorded before the full 16-byte MAC, not the 8 bytes
        // sent, replaces it.
        keepBounded(used.chains, m_mcv, kKeptValues);
        keepBounded(used.counters, m_ssc, kKeptValues);
        wipe(m_mcv);
        m_mcv = std::move(mac);
    }

    Command plain;
    // Clears the secure-messaging bits: 0C becomes 00.
    plain.cla = static_cast<std::uint8_t>(in.cla & ~0x0C);
    plain.ins = in.ins;
    plain.p1 = in.p1;
    plain.p2 = in.p2;
    if (const std::optional<Tlv>& le = objects->le) {
        std::uint32_t ne = 0;
        for (std::size_t i = 0; i < le->valueSize; ++i) ne = ne * 256 + in.data[le->valueOffset + i];
        // Zero means the maximum: 97 01 00 gives 256, 97 02 00 00 gives 65536. An empty 97 gives 0
        // on the next line.
        plain.ne = ne != 0 ? ne : le->valueSize == 2 ? 65536 : 256;
        if (le->valueSize == 0) plain.ne = 0;
    }
    if (const std::optional<Tlv>& cryptogram = objects->cryptogram) {
        std::optional<Bytes> deciphered = decipher(m_encryptionKey, m_ssc, in, *cryptogram, indicator);
        if (!deciphered) {
            // The host's counter is not the card's: noted when it is one used before.
            if (!m_iso) {
                const std::vector<Bytes>& counters = m_used.back().counters;
                // Stops short of the last entry, the current counter stored above, which has just
                // failed.
                for (std::size_t k = 0; k + 1 < counters.size(); ++k)
                    if (deciphers(m_encryptionKey, counters[k], in, *cryptogram)) {
                        noteReuse("a counter used before", in);
                        break;
                    }
            }
            end();
            return std::nullopt;
        }
        plain.data = std::move(*deciphered);
    }
    plain.extended = plain.data.size() > 255 || plain.ne > 256;
    return plain;
}

// Builds 87 (when there is data), 99 and 8E. The PIV form reuses the counter that unwrap advanced.
// Answers are numbered from 1 in each session, and the fault positions refer to that number.
Bytes SmSession::protect(const Bytes& data, std::uint16_t sw, const SmAnswerFaults& faults) {
    ++m_answers;
    // PIV: the IV from the counter with its first byte 80, the MAC under the response-MAC key over
    // the response chaining value ‖ objects, and that MAC the next response chaining value. ISO:
    // the counter advanced, the IV from it, the MAC under the MAC key over counter ‖ objects, padded.
    if (m_iso) {
        advanceCounter();
        // Commands and answers share the ISO counter: command 1, answer 2, command 3.
        keepBounded(m_used.back().counters, m_ssc, kKeptValues);
    }
    Bytes body;
    if (!data.empty()) {
        Bytes ivInput = m_ssc;
        // Keeps the answer's IV apart from the command's, as both use the same counter.
        if (!m_iso) ivInput[0] = 0x80;
        const Bytes iv = aes(m_encryptionKey, nullptr, true, ivInput);
        Wiped padded{pad(data)};
        Bytes cryptogram = aes(m_encryptionKey, &iv, true, padded.bytes);
        // Cut before the MAC is computed, so the MAC still matches the shortened cryptogram.
        if (!m_iso && faults.desBlockCryptogramAt == m_answers) cryptogram.resize(cryptogram.size() - 8);
        body = tlv({0x87}, concat({{0x01}, cryptogram}));
    }
    const Bytes status = {0x99, 0x02, static_cast<std::uint8_t>(sw >> 8), static_cast<std::uint8_t>(sw)};
    body.insert(body.end(), status.begin(), status.end());
    const Bytes& chain = faults.responseMacOnCommandChain ? m_mcv : m_rmcv;
    const Bytes mac = m_iso ? aesCmac(m_macKey, pad(concat({m_ssc, body}))) : aesCmac(m_responseMacKey, concat({chain, body}));
    body.insert(body.end(), {0x8E, 0x08});
    body.insert(body.end(), mac.begin(), mac.begin() + (mac.size() >= 8 ? 8 : 0));
    // Flips a bit of the MAC as sent, while the chain below takes the true one. A session limit of
    // 0 means every session; 2 means the first two.
    if (!m_iso && faults.wrongResponseMacAt == m_answers &&
        (faults.wrongResponseMacSessions == 0 || m_sessions <= faults.wrongResponseMacSessions))
        body.back() ^= 0x01;
    if (!m_iso && mac.size() == 16) {
        wipe(m_rmcv);
        m_rmcv = mac;
    }
    return body;
}

}  // namespace vcard
