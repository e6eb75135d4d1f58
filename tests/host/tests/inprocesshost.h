// The in-process host of the card-change tests: the virtual card in the first reader of the
// in-process PC/SC, and host processes of their own over the minidriver's groups linked in.
#pragma once

#include <optional>
#include <utility>

#include "minidriver/entry/entrypoints.h"
#include "tests/card/inprocesscard.h"
#include "tests/card/virtualcard.h"
#include "tests/host/demo/demosequence.h"
#include "tests/host/demo/linkedminidriver.h"
#include "tests/host/mdhost/libraryhost.h"
#include "tests/host/tests/containerkeys.h"

namespace kelvane::testing {

constexpr char16_t kReader[] = u"Virtual PCD 00 00";
constexpr char kReaderName[] = "Virtual PCD 00 00";

// The card in the first reader of the in-process PC/SC; it outlives the host processes on it.
struct CardInReader {
  explicit CardInReader(vcard::CardState state) : card(std::move(state)) { pcsc.addCard(card, kReader); }
  vcard::VirtualCard card;
  vcard::InProcessCards pcsc;
  platform::pcsc::ScopedScardBackend installed{pcsc};
};

// A host process of its own: the minidriver's process-wide objects with a cache of their own, a
// connection and a context.
class HostProcess {
 public:
  // sharedCache: the process's cache is the session's shared one, which filesInAnotherProcess's
  // child takes up.
  explicit HostProcess(vcard::VirtualCard& card, bool sharedCache = false) : m_card(card), m_minidriver(card.atr()) {
    if (sharedCache) m_minidriver.useSharedCache(kReaderName);
  }
  LinkedMinidriver& minidriver() { return m_minidriver; }
  bool acquire() { return m_host.connect(kReader) == SCARD_S_SUCCESS && m_demo.acquireContext().result == 0; }
  DemoSequence& demo() { return m_demo; }
  CARD_DATA& d() { return m_host.cardData(); }
  DWORD authenticatePin(const std::string& preset) { return m_demo.authenticatePin(demoUserPin(preset)).result; }
  DWORD logOutUser() { return d().pfnCardDeauthenticate(&d(), const_cast<LPWSTR>(u"user"), 0); }
  // The container's public blob (the pair that holds one); empty when the call fails.
  Bytes publicBlob(BYTE index) {
    CONTAINER_INFO info{};
    info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
    if (d().pfnCardGetContainerInfo(&d(), index, 0, &info) != 0) return {};
    Bytes blob;
    for (auto [data, size] : {std::pair{info.pbSigPublicKey, info.cbSigPublicKey},
                              std::pair{info.pbKeyExPublicKey, info.cbKeyExPublicKey}}) {
      if (data == nullptr) continue;
      if (blob.empty()) blob.assign(data, data + size);
      d().pfnCspFree(data);
    }
    return blob;
  }
  // The first container whose public blob this is.
  std::optional<BYTE> containerOf(const Bytes& blob) {
    for (BYTE index = 0; index < 32; ++index)
      if (publicBlob(index) == blob) return index;
    return std::nullopt;
  }
  // The container signs the hash, and the signature checks with the container's public key.
  bool signsVerifiably(BYTE index) {
    const Bytes hash(32, 0x5A);
    std::vector<BYTE> signature;
    if (m_demo.signData(index, hash, &signature).result != 0) return false;
    Pkey key = keyOfBlob(publicBlob(index));
    return key && verifiesHostSignature(key.get(), signature, hash);
  }

 private:
  vcard::VirtualCard& m_card;
  LinkedMinidriver m_minidriver;
  LibraryHost m_host{&CardAcquireContext};
  DemoSequence m_demo{m_host.cardData(), &CardAcquireContext,
                      [this]() -> std::optional<std::uint64_t> { return m_card.apduCount(); }};
};

}  // namespace kelvane::testing
