// The calls into pcsc-lite, in plain fixed-width types.
//
// litecalls.cpp is the only file that includes pcsc-lite's headers: they define DWORD, LONG and
// the handles with other widths than Windows has, and some SCARD_* codes with other values, so
// they cannot meet platform/wintypes.h in one file. Everything here takes and returns Windows
// values: result codes, card states, protocols and control codes are converted inside.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::pcsc::lite {

// pcsc-lite result code → Windows result code.
int32_t resultFromLite(long result);
// pcsc-lite card state bits (event counter in the high 16 bits) → Windows state 0..6.
uint32_t stateFromLite(unsigned long state);
// Windows control code (SCARD_CTL_CODE(n)) → pcsc-lite's, and back. Other codes pass unchanged.
unsigned long controlCodeToLite(uint32_t code);
uint32_t controlCodeFromLite(unsigned long code);
// Windows protocol bits ↔ pcsc-lite's (only the raw protocol differs).
unsigned long protocolToLite(uint32_t protocol);
uint32_t protocolFromLite(unsigned long protocol);

int32_t establishContext(uint32_t scope, uintptr_t* context);
int32_t releaseContext(uintptr_t context);
int32_t isValidContext(uintptr_t context);
// UTF-8 names.
int32_t listReaders(uintptr_t context, std::vector<std::string>* readers);
int32_t connect(uintptr_t context, const std::string& reader, uint32_t shareMode, uint32_t preferred,
                uintptr_t* card, uint32_t* active);
int32_t reconnect(uintptr_t card, uint32_t shareMode, uint32_t preferred, uint32_t initialization, uint32_t* active);
int32_t disconnect(uintptr_t card, uint32_t disposition);
int32_t beginTransaction(uintptr_t card);
int32_t endTransaction(uintptr_t card, uint32_t disposition);
int32_t status(uintptr_t card, std::string* reader, uint32_t* state, uint32_t* protocol,
               std::vector<uint8_t>* atr);
int32_t transmit(uintptr_t card, uint32_t protocol, const uint8_t* send, uint32_t sendLength, uint8_t* receive,
                 uint32_t* receiveLength);
int32_t getAttrib(uintptr_t card, uint32_t attribute, std::vector<uint8_t>* value);
int32_t control(uintptr_t card, uint32_t controlCode, const uint8_t* in, uint32_t inLength, uint8_t* out,
                uint32_t outSize, uint32_t* returned);

struct ReaderState {
  std::string reader;  // UTF-8
  void* userData = nullptr;
  uint32_t currentState = 0;
  uint32_t eventState = 0;
  std::vector<uint8_t> atr;
};
int32_t getStatusChange(uintptr_t context, uint32_t timeout, std::vector<ReaderState>& states);
int32_t cancel(uintptr_t context);

}  // namespace platform::pcsc::lite
