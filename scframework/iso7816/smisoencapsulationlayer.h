// ISO/IEC 7816-4 secure messaging as BSI TR-03110 and ICAO Doc 9303 use it after PACE.
//
// A protected command carries its data enciphered in 87 (even INS, after the padding-content
// indicator 01) or 85 (odd INS), its expected length in 97 and a MAC in 8E; a protected response
// carries 87 or 85, the card's status word in 99 and a MAC in 8E. The counter advances once for
// each protected command and once for each protected response. With AES the IV is the
// encipherment of the counter; two-key triple DES keeps a zero IV, and its MAC (ISO/IEC 9797-1
// algorithm 3) pads by itself, so the layer does not pad the MAC input for it.
#pragma once

#include <cstdint>
#include <memory>

#include "scframework/framework-crypto/padding.h"
#include "scframework/iso7816/smsharedsession.h"
#include "scframework/iso7816/smstacklayer.h"

namespace scframework::iso7816 {

class SmIsoEncapsulationLayer : public SmEncapsulationLayer {
 public:
  // form: what a complete stored record of the channel carries beside its keys.
  explicit SmIsoEncapsulationLayer(ApduStack* next, SmRecordForm form = {})
      : SmEncapsulationLayer(next), m_session(form) {}
  ~SmIsoEncapsulationLayer() override;

  std::unique_ptr<CommandApdu> wrapCommand(const CommandApdu& command) override;
  std::unique_ptr<ResponseApdu> unwrapResponse(std::unique_ptr<ResponseApdu> response) override;

  // 87 01 ‖ cryptogram for an even INS, 85 cryptogram for an odd one; the cryptogram is the
  // padded data enciphered with the cipher's current IV.
  virtual SmBytes buildCryptogramObject(crypto::SymmetricCipher& cipher, const crypto::ISO9797Padding& padding,
                                        std::uint8_t ins, const SmBytes& data);
  // counter ‖ padded header ‖ first ‖ second, padded when a padding is given; empty parts are
  // left out.
  virtual SmBytes buildMacInput(const crypto::ISO9797Padding* padding, const SmBytes& paddedHeader,
                                const SmBytes& counter, const SmBytes& first, const SmBytes& second);

  // The stacks hand their store on.
  void setSessionStore(SmSessionStore store) { m_session.setStore(std::move(store)); }
  // The session as the reader's store holds it: a session is shared there once published or
  // adopted, and each command's counter step then claims the stored record.
  SmSharedSession& sharedSession() { return m_session; }
  const SmSharedSession& sharedSession() const { return m_session; }

 protected:
  // The parts of a protected response; the pointers point into the response data.
  struct ProtectedResponse {
    const std::uint8_t* cryptogramObject = nullptr;  // 87 or 85 with its header, as received
    std::size_t cryptogramObjectLength = 0;
    const std::uint8_t* cryptogram = nullptr;
    std::size_t cryptogramLength = 0;
    const std::uint8_t* statusObject = nullptr;  // 99 02 SW1 SW2
    const std::uint8_t* mac = nullptr;           // the 8 bytes of 8E
    std::uint16_t sw = 0;
  };

  // The session ends, and is remembered as ended; in the store too when it was shared there, the
  // store still holds it and clearsStoreAtEnd(why).
  void endSession(Answer why) override;
  // Whether an end for the reason takes a shared session out of the store: always, in this form
  // (the session that is gone from the store leaves it too, when the store can be written).
  virtual bool clearsStoreAtEnd(Answer why) const {
    (void)why;
    return true;
  }
  // A command is sent only when its counter step claimed the counter (below); otherwise the
  // session ends here (kSessionGone), nothing is sent and 6988 comes back with a result of 0, as
  // from a card that lost the session.
  DWORD sendProtected(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response, bool inTransaction) override;

  bool isTwoKeyTripleDes() const;
  // The padding of the channel's cipher block size.
  std::unique_ptr<crypto::ISO9797Padding> makePadding() const;
  // The command's counter step. In a shared session the stored record is claimed: the command
  // goes under the stored counter plus one and the record takes the answer's counter, the one
  // after it, so that no one continues from a counter the card may use. False, and the command
  // must not be sent, when the claim did not take.
  bool claimCommandCounter();
  // IV := E(K, input) under a zero IV, cut to the IV length; two-key triple DES keeps its zero IV
  // unless evenForTwoKeyTripleDes is set.
  void deriveIv(const SmBytes& input, bool evenForTwoKeyTripleDes = false);
  // 87/85 (optional), then exactly 99 02 SW1 SW2 8E 08 MAC; every length read against the bytes
  // that remain. False for any other form.
  static bool parseProtectedResponse(const std::uint8_t* data, std::size_t length, ProtectedResponse& parts);
  // Deciphers the cryptogram and removes the padding; false for a cryptogram that is not whole
  // blocks of the cipher, or when no 80 marker ends the data.
  bool decipherPlainData(const ProtectedResponse& parts, SmBytes& plain);
  // The protected command: CLA | 0C, INS, P1, P2, the objects and 8E 08 ‖ the first 8 MAC bytes.
  // Le 65536 for long data or a long Ne, else 256; with shortLe always 256.
  static std::unique_ptr<CommandApdu> buildProtectedCommand(const CommandApdu& command, const SmBytes& cryptogramObject,
                                                            const SmBytes& leObject, const SmBytes& mac,
                                                            bool shortLe = false);
  static SmBytes buildLeObject(const CommandApdu& command);
  // The cryptogram object of the command's data (IV from the counter), empty without data.
  SmBytes buildCommandCryptogramObject(const CommandApdu& command, const crypto::ISO9797Padding& padding);
  static SmBytes protectedHeader(const CommandApdu& command);
  // Compares the first 8 bytes in constant time.
  static bool macMatches(const SmBytes& mac, const std::uint8_t* expected);

  SmSharedSession m_session;
  bool m_commandClaimed = true;  // the last wrap's counter step claimed its counters
};

}  // namespace scframework::iso7816
