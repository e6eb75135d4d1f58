// Writes every command and response of the chain to the log file as information lines, with
// PINs and secret answers masked.
#pragma once

#include "scframework/iso7816/apdustacklayer.h"

class FileLogger;

namespace kelvane::minidriver {

class ApduLoggingLayer : public scframework::iso7816::ApduStackLayer {
 public:
  ApduLoggingLayer(scframework::iso7816::ApduStack* next, FileLogger* logger)
      : ApduStackLayer(next), m_logger(logger) {}
  DWORD transmit(const scframework::iso7816::CommandApdu& command,
                 std::unique_ptr<scframework::iso7816::ResponseApdu>& response, bool inTransaction) override;

 private:
  FileLogger* m_logger;
};

}  // namespace kelvane::minidriver
