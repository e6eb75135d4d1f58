// Writes every command and response of the chain to the log file as information lines, with
// PINs and secret answers masked.
#pragma once

#include <cstdint>

#include "scframework/iso7816/apdustacklayer.h"

class FileLogger;

namespace kelvane::minidriver {

class ApduLoggingLayer : public scframework::iso7816::ApduStackLayer {
 public:
  ApduLoggingLayer(scframework::iso7816::ApduStack* next, FileLogger* logger)
      : ApduStackLayer(next), m_logger(logger) {}
  DWORD transmit(const scframework::iso7816::CommandApdu& command,
                 std::unique_ptr<scframework::iso7816::ResponseApdu>& response, bool inTransaction) override;
  // How many commands went through this layer.
  std::uint64_t transmitted() const { return m_transmitted; }

 private:
  FileLogger* m_logger;
  std::uint64_t m_transmitted = 0;
};

}  // namespace kelvane::minidriver
