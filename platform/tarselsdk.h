// The device SDK of the maker's fingerprint readers ("TARSEL_SDK.dll"), as the Skarn service uses
// it. The SDK exports a C interface only (no C++ class crosses the library boundary); the classes
// here forward to it through the handle of the verified SDK copy. Exceptions of the SDK pass
// through.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

using T_TARSEL_TYPE_TEMPLATE = std::int32_t;
using T_TARSEL_ZELT_TYPE_TEMPLATE = std::int32_t;
using T_TARSEL_TEMPLATE_ENVELOP = std::int32_t;
using T_TARSEL_COMPRESS_ALGO = std::int32_t;
using T_TARSEL_CALLBACK_COMMAND = std::int32_t;
struct _T_TARSEL_MOC_PARAMETERS;
using T_TARSEL_CALLBACK = std::int32_t (*)(void* argument, T_TARSEL_CALLBACK_COMMAND command, void* data);

// The live state of a capture: the callback's command 1, its data a 32-bit state.
inline constexpr T_TARSEL_CALLBACK_COMMAND kTarselCallbackLiveState = 1;

// The SDK's C interface, as the library exports it.
extern "C" {
struct TarselDeviceObject;
struct TarselTemplateListObject;
using TarselDeviceNewFn = TarselDeviceObject* (*)();
using TarselDeviceDeleteFn = void (*)(TarselDeviceObject*);
using TarselInitEnumFn = std::int32_t (*)(TarselDeviceObject*, std::int32_t* count);
using TarselGetNameFn = std::int32_t (*)(TarselDeviceObject*, std::uint32_t index, const char** name,
                                         const char** properties);
using TarselOpenFn = std::int32_t (*)(TarselDeviceObject*, const char* name, std::uint32_t wait, void* reserved);
using TarselCaptureFn = std::int32_t (*)(TarselDeviceObject*, std::uint16_t, std::uint8_t, T_TARSEL_TYPE_TEMPLATE,
                                         T_TARSEL_ZELT_TYPE_TEMPLATE, std::uint16_t, std::uint8_t, std::uint32_t,
                                         T_TARSEL_CALLBACK, void*, TarselTemplateListObject*,
                                         T_TARSEL_TEMPLATE_ENVELOP, std::int32_t, std::uint8_t*, std::uint8_t,
                                         std::int32_t, std::uint32_t, std::uint8_t, _T_TARSEL_MOC_PARAMETERS*,
                                         T_TARSEL_COMPRESS_ALGO, std::uint8_t);
using TarselCancelFn = std::int32_t (*)(TarselDeviceObject*);
using TarselListNewFn = TarselTemplateListObject* (*)();
using TarselListDeleteFn = void (*)(TarselTemplateListObject*);
using TarselGetTemplateFn = std::int32_t (*)(TarselTemplateListObject*, std::int32_t index,
                                             T_TARSEL_TYPE_TEMPLATE* type, std::uint32_t* length,
                                             std::uint8_t** data, std::uint8_t* quality);
}

namespace platform {
// The SDK's functions, resolved on the SDK's handle; raises std::runtime_error when one is missing.
struct TarselSdk {
  explicit TarselSdk(HMODULE sdk);
  TarselDeviceNewFn deviceNew;
  TarselDeviceDeleteFn deviceDelete;
  TarselInitEnumFn initEnum;
  TarselGetNameFn getName;
  TarselOpenFn open;
  TarselCaptureFn capture;
  TarselCancelFn cancel;
  TarselListNewFn listNew;
  TarselListDeleteFn listDelete;
  TarselGetTemplateFn getTemplate;
};
}  // namespace platform

class C_TARSEL_TemplateList {
 public:
  explicit C_TARSEL_TemplateList(const platform::TarselSdk& sdk);
  ~C_TARSEL_TemplateList();
  C_TARSEL_TemplateList(const C_TARSEL_TemplateList&) = delete;
  C_TARSEL_TemplateList& operator=(const C_TARSEL_TemplateList&) = delete;

  std::int32_t GetTemplate(std::int32_t index, T_TARSEL_TYPE_TEMPLATE& type, std::uint32_t& length,
                           std::uint8_t*& data, std::uint8_t& quality);
  TarselTemplateListObject* object() const { return m_list; }

 private:
  const platform::TarselSdk& m_sdk;
  TarselTemplateListObject* m_list;
};

class C_TARSEL_Device {
 public:
  explicit C_TARSEL_Device(const platform::TarselSdk& sdk);
  ~C_TARSEL_Device();
  C_TARSEL_Device(const C_TARSEL_Device&) = delete;
  C_TARSEL_Device& operator=(const C_TARSEL_Device&) = delete;

  std::int32_t InitUsbDevicesNameEnum(std::int32_t* count);
  std::int32_t GetUsbDevicesNameEnum(std::uint32_t index, const char*& name, const char*& properties);
  std::int32_t OpenUsbDevice(const char* name, std::uint32_t wait, void* reserved);
  std::int32_t Capture(std::uint16_t timeout, std::uint8_t a2, T_TARSEL_TYPE_TEMPLATE type,
                       T_TARSEL_ZELT_TYPE_TEMPLATE zelt, std::uint16_t a5, std::uint8_t a6, std::uint32_t a7,
                       T_TARSEL_CALLBACK callback, void* callbackArgument, C_TARSEL_TemplateList& templates,
                       T_TARSEL_TEMPLATE_ENVELOP envelop, std::int32_t a12, std::uint8_t* buffer, std::uint8_t a14,
                       std::int32_t a15, std::uint32_t a16, std::uint8_t a17, _T_TARSEL_MOC_PARAMETERS* moc,
                       T_TARSEL_COMPRESS_ALGO compress, std::uint8_t a20);
  std::int32_t CancelLiveAcquisition();

 private:
  const platform::TarselSdk& m_sdk;
  TarselDeviceObject* m_device;
};
