// The cardholder's registration of a contactless OPACITY card's pairing code, as a user sets the
// card up for the minidriver: the code goes into the credential store under the card's
// identifier, where the minidriver looks for it before it asks (a generic credential, local
// machine, its target the identifier's 16 upper-case hexadecimal digits).
//
// The identifier is read from the card, as the minidriver learns it: SELECT of the PIV
// application (its cipher suite in the FCI) and the first step of the key establishment with a
// fresh ephemeral key, whose answer carries the card's certificate C_ICC; the identifier ID_sICC
// is the first 8 bytes of SHA-256 of C_ICC (SP 800-73-4 Part 2, the key establishment
// protocol). The session the card opens for it is left unused; the card is reset when the
// connection ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::testing {

// The pairing code of the virtual-card preset's card where that card wants one (contactless,
// the virtual contact interface announced, the code not waived), as typed; nullopt otherwise.
// Throws std::invalid_argument for an unknown preset.
std::optional<std::string> demoPairingCode(const std::string& preset);

// The first OPACITY cipher suite (27, 2E, 2D) that the FCI of the PIV application's SELECT
// (without the status word) names in its cryptographic algorithms (AC { 80 01 <suite> }).
std::optional<std::uint8_t> opacitySuiteOf(const std::vector<std::uint8_t>& fci);

// C_ICC in the card's answer (without the status word) to the key establishment of the suite:
// the rest of 7C { 82 { control byte, nonce, cryptogram, C_ICC } } after the nonce and the
// cryptogram of that suite's lengths. Nullopt for another suite or an answer without one.
std::optional<std::vector<std::uint8_t>> establishmentCertificate(const std::vector<std::uint8_t>& answer,
                                                                  std::uint8_t suite);

// The card identifier of the OPACITY card in the reader, or nullopt with the reason in error.
std::optional<std::string> readCardIdentifier(const std::u16string& reader, std::string& error);

// Stores the code for the card identifier; false with the reason in error.
bool storePairingCode(const std::string& cardIdentifier, const std::string& code, std::string& error);

}  // namespace kelvane::testing
