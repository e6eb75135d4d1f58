// Ready-made cards: ATRs and PIV contents for the tests and the vcard tool.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/card/pivobjects.h"
#include "tests/card/virtualcard.h"

namespace vcard {

// PIV card application (NIST SP 800-73-4).
extern const Bytes kPivAid;        // A0 00 00 03 08 00 00 10 00 01 00
extern const Bytes kPivPix;        // 00 00 10 00 01 00
extern const Bytes kNistRid;       // A0 00 00 03 08
extern const Bytes kStorageAid;    // A0 00 00 00 5C 53 54 4F 52 01 01, the maker's storage applet

// The administration key (9B) of every preset but tavrin-0242-aes9b (AES-128, 00 01 .. 0F): 3DES,
// 01 02 03 04 05 06 07 08 three times.
extern const Bytes kAdminKey;
// The pairing code (98) of the OPACITY presets: "12345678".
extern const Bytes kPairingCode;

// An ATR (ISO/IEC 7816-3) offering only the given protocol, with these historical bytes
// and, for T=1, its check byte.
Bytes makeAtr(Protocol protocol, const Bytes& historical);
// The ATR a PC/SC contactless reader builds for an ISO/IEC 14443-4 card (PC/SC Part 3,
// 3.1.3.2.3): 3B 8n 80 01, the n historical bytes (from the ATS), TCK.
Bytes makeContactlessAtr(const Bytes& historical);

// The PIV application with a Card Capability Container, a CHUID, a Discovery Object, the PIN
// (key reference 80: 123456 padded with FF) and the PUK (81: 12345678), three tries each, and
// the administration key kAdminKey.
Application pivApplication();

// GENERAL AUTHENTICATE with the administration key of the selected application, as a card
// holder's software does it: 7C { 81 00 } asks for a challenge, 7C { 82 <challenge enciphered
// with the key> } answers it. True when the card accepted the response; from then on, until a
// reset or the selection of another application, the card takes PUT DATA and key generation.
// The first form sends through any transport (command in, whole answer out).
bool authenticateAdministrator(const std::function<Bytes(const Bytes&)>& transmit, const Bytes& key = kAdminKey,
                               std::uint8_t algorithm = kAlg3des);
bool authenticateAdministrator(VirtualCard& card, const Bytes& key = kAdminKey, std::uint8_t algorithm = kAlg3des);

// Presets by name: "piv" (contact, T=1), "piv-t0" (contact, T=0), "piv-cl" (contactless, T=1,
// answers FF CA with a UID), the maker's cards ("tavrin-0242" and its variants, table in
// presets.cpp), the OPACITY cards "piv-opacity-<27|2e|2d>[-contact][-t0|-short|-short-atr]" and "atr-<kind>[-t0]" (tavrin-0242 with the ATR of a card kind).
// Throws std::invalid_argument for another name.
CardState preset(const std::string& name);
std::vector<std::string> presetNames();
// The user PIN (key reference 80) of the preset's PIV application as the card keeps it, found
// without making the preset's keys and certificates (their signatures are most of a preset's
// making). Throws std::invalid_argument for another name or a preset without that PIN.
Bytes presetUserPin(const std::string& name);
// The pairing code (98) of the preset's card where that card wants one: contactless, its discovery
// object announcing the virtual contact interface (PIN usage policy 08) without waiving the code
// (04). Nullopt for every other preset; throws std::invalid_argument for an unknown name.
std::optional<Bytes> presetPairingCode(const std::string& name);

// A card's published rules set anew, on the contact and the contactless interface alike unless a
// contactless rule of its own is given: the administration rule of a key slot (3FF7), the update
// rule of a data object (3FF6); a key slot taken out of the card (and of 3FF7). The PIV
// application's 3FF6 and 3FF7 are written again.
void setKeyAdministrationRule(CardState& state, std::uint8_t keyReference, std::uint8_t rule,
                              std::optional<std::uint8_t> contactlessRule = std::nullopt);
void setObjectUpdateRule(CardState& state, const Bytes& tag, std::uint8_t rule,
                         std::optional<std::uint8_t> contactlessRule = std::nullopt);
void removeKeySlot(CardState& state, std::uint8_t keyReference);

// What an OPACITY card's certificates say otherwise than its preset's.
struct OpacityCertificates {
    std::string signerKey;  // fixture key of the signer (the certificate in 5FC122, C_ICC's signature); empty: the suite's
    std::string digest;     // of C_ICC's signature; empty: the suite's
    std::string algorithm;  // the dotted identifier C_ICC's 5F37 names; empty: that of the signer key and digest
    Bytes issuer;           // C_ICC's 42; empty: the first 8 bytes of the signer certificate's key identifier
};
// Makes C_ICC (the secure-messaging key 04 of the PIV application, certified for its suite) and
// the signer object 5FC122 of an OPACITY card anew: the signer's self-signed certificate with its
// subject key identifier, and C_ICC signed by the signer's key.
void setOpacityCertificates(CardState& state, const OpacityCertificates& certificates = {});

// The applet reset: the card's content goes back to its preset (keys, PINs, tries, objects,
// records and knobs); the card stays powered, its volatile state is cleared. False when the
// card was not made from a preset.
bool appletReset(VirtualCard& card);

}  // namespace vcard
