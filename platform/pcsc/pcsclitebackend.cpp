// The default PC/SC backend: pcsc-lite and its pcscd. Names go as UTF-8; everything else is
// converted in litecalls.cpp.
#include "platform/pcsc/backend.h"
#include "platform/pcsc/litecalls.h"
#include "platform/textconv.h"

namespace platform::pcsc {

namespace {

class PcscLiteBackend final : public ScardBackend {
 public:
  LONG establishContext(DWORD scope, SCARDCONTEXT* context) override { return lite::establishContext(scope, context); }
  LONG releaseContext(SCARDCONTEXT context) override { return lite::releaseContext(context); }
  LONG isValidContext(SCARDCONTEXT context) override { return lite::isValidContext(context); }

  LONG listReaders(SCARDCONTEXT context, std::vector<std::u16string>* readers) override {
    std::vector<std::string> names;
    LONG r = lite::listReaders(context, &names);
    readers->clear();
    for (const auto& name : names) readers->push_back(utf8ToUtf16(name));
    return r;
  }

  LONG connect(SCARDCONTEXT context, const std::u16string& reader, DWORD shareMode, DWORD preferredProtocols,
               SCARDHANDLE* card, DWORD* activeProtocol) override {
    return lite::connect(context, utf16ToUtf8(reader), shareMode, preferredProtocols, card, activeProtocol);
  }

  LONG reconnect(SCARDHANDLE card, DWORD shareMode, DWORD preferredProtocols, DWORD initialization,
                 DWORD* activeProtocol) override {
    return lite::reconnect(card, shareMode, preferredProtocols, initialization, activeProtocol);
  }

  LONG disconnect(SCARDHANDLE card, DWORD disposition) override { return lite::disconnect(card, disposition); }
  LONG beginTransaction(SCARDHANDLE card) override { return lite::beginTransaction(card); }
  LONG endTransaction(SCARDHANDLE card, DWORD disposition) override { return lite::endTransaction(card, disposition); }

  LONG status(SCARDHANDLE card, std::u16string* reader, DWORD* state, DWORD* protocol,
              std::vector<BYTE>* atr) override {
    std::string name;
    LONG r = lite::status(card, &name, state, protocol, atr);
    if (reader != nullptr) *reader = r == 0 ? utf8ToUtf16(name) : std::u16string();
    return r;
  }

  LONG transmit(SCARDHANDLE card, DWORD protocol, const BYTE* send, DWORD sendLength, BYTE* receive,
                DWORD* receiveLength) override {
    return lite::transmit(card, protocol, send, sendLength, receive, receiveLength);
  }

  // The Windows service answers the ATR attribute itself; pcscd asks the reader's driver, and not
  // every driver knows it (vpcd's does not). Then the ATR is the one pcscd keeps for the card.
  LONG getAttrib(SCARDHANDLE card, DWORD attribute, std::vector<BYTE>* value) override {
    const LONG r = lite::getAttrib(card, attribute, value);
    if (r == 0 || attribute != SCARD_ATTR_ATR_STRING) return r;
    std::vector<BYTE> atr;
    if (lite::status(card, nullptr, nullptr, nullptr, &atr) != 0 || atr.empty()) return r;
    *value = std::move(atr);
    return 0;
  }

  LONG control(SCARDHANDLE card, DWORD controlCode, const BYTE* in, DWORD inLength, BYTE* out, DWORD outSize,
               DWORD* returned) override {
    DWORD length = 0;
    LONG r = lite::control(card, controlCode, in, inLength, out, outSize, &length);
    if (r == 0 && controlCode == CM_IOCTL_GET_FEATURE_REQUEST && out != nullptr)
      featureCodesFromLite(out, length < outSize ? length : outSize);
    if (returned != nullptr) *returned = length;
    return r;
  }

  LONG getStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATEW* states, DWORD count) override {
    std::vector<lite::ReaderState> liteStates(count);
    for (DWORD i = 0; i < count; ++i) {
      liteStates[i].reader = utf16ToUtf8(states[i].szReader);
      if (isNotificationName(states[i].szReader)) liteStates[i].reader = utf16ToUtf8(SCARD_READER_NOTIFICATION);
      liteStates[i].userData = states[i].pvUserData;
      liteStates[i].currentState = states[i].dwCurrentState;
    }
    LONG r = lite::getStatusChange(context, timeout, liteStates);
    for (DWORD i = 0; i < count; ++i) {
      states[i].dwEventState = liteStates[i].eventState;
      const std::size_t n = liteStates[i].atr.size() <= sizeof(states[i].rgbAtr) ? liteStates[i].atr.size() : 0;
      states[i].cbAtr = static_cast<DWORD>(n);
      for (std::size_t k = 0; k < n; ++k) states[i].rgbAtr[k] = liteStates[i].atr[k];
    }
    return r;
  }

  LONG cancel(SCARDCONTEXT context) override { return lite::cancel(context); }

 private:
  // Windows takes the plug-and-play pseudo-reader's name in any case; pcsc-lite only in its own.
  static bool isNotificationName(const char16_t* name) {
    const char16_t* want = SCARD_READER_NOTIFICATION;
    for (; *name != 0 && *want != 0; ++name, ++want) {
      char16_t a = *name, b = *want;
      if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a - u'A' + u'a');
      if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b - u'A' + u'a');
      if (a != b) return false;
    }
    return *name == 0 && *want == 0;
  }

  // The part 10 feature list holds the reader's control codes (tag, length 4, big-endian code)
  // in pcsc-lite's form; callers pass them back to SCardControl, so they get the Windows form.
  static void featureCodesFromLite(BYTE* tlv, DWORD length) {
    for (DWORD pos = 0; pos + 2 <= length;) {
      const DWORD size = tlv[pos + 1];
      if (pos + 2 + size > length) break;
      if (size == 4) {
        BYTE* v = tlv + pos + 2;
        const unsigned long code = (static_cast<unsigned long>(v[0]) << 24) | (static_cast<unsigned long>(v[1]) << 16) |
                                   (static_cast<unsigned long>(v[2]) << 8) | v[3];
        const DWORD win = lite::controlCodeFromLite(code);
        v[0] = static_cast<BYTE>(win >> 24);
        v[1] = static_cast<BYTE>(win >> 16);
        v[2] = static_cast<BYTE>(win >> 8);
        v[3] = static_cast<BYTE>(win);
      }
      pos += 2 + size;
    }
  }
};

}  // namespace

ScardBackend& pcscLiteBackend() {
  // Never destroyed: objects of the minidriver torn down at process exit still cancel and release
  // through it after the statics of this library are gone.
  static PcscLiteBackend* const backend = new PcscLiteBackend;
  return *backend;
}

}  // namespace platform::pcsc
