// Session-PIN tokens handed back by the host: the raw input as a token, and the input as the
// fingerprint template of a token made here, which must come back as it went in (cut to 195 bytes).
#include "minidriver/entry/sessionpin.h"

#include <algorithm>

#include "fuzz/keyfile.h"
#include "platform/winerror.h"
#include "scframework/core/textutils.h"

namespace mdr = kelvane::minidriver;
using scframework::core::ProtectedBuffer;

namespace {

// NIST SP 800-38A F.2.5 (CBC-AES256) key and IV, provisioned once for the whole run.
const std::vector<uint8_t> kKey = scframework::core::hexToBytes(
    "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const std::vector<uint8_t> kIv = scframework::core::hexToBytes("000102030405060708090a0b0c0d0e0f");
const std::vector<uint8_t> kCardId = scframework::core::hexToBytes("00112233445566778899aabbccddeeff");

void provision() {
  fuzz::provisionKeyFile(u"SessionPinKeyFile", kKey, kIv);
  mdr::setSessionPinClock([] { return static_cast<int64_t>(1'800'000'000); });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  provision();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> input(data, data + size);
  ProtectedBuffer fingerprint;
  const DWORD raw = mdr::verifySessionPin(3, kCardId, input, fingerprint);
  fuzz::check(raw == SCARD_S_SUCCESS || raw == static_cast<DWORD>(SCARD_W_WRONG_CHV), "unexpected result");
  if (raw != SCARD_S_SUCCESS) fuzz::check(fingerprint.empty(), "a refused token left a template");

  ProtectedBuffer given(input);
  const std::vector<uint8_t> token = mdr::makeSessionPin(3, kCardId, given);
  fuzz::check(given.empty(), "the template was not emptied");
  fuzz::check(mdr::verifySessionPin(3, kCardId, token, fingerprint) == SCARD_S_SUCCESS, "own token refused");
  std::vector<uint8_t> back;
  fingerprint.getValue(back);
  const std::vector<uint8_t> kept(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(size, 195)));
  fuzz::check(back == kept, "the template differs");
  return 0;
}
