/*
 * Binds ten functions of TARSEL_SDK.dll by name and wraps the library's device and template list
 * handles in two classes. A TarselSdk is built first, because both wrappers obtain their handle
 * through its pointers on construction and hand it back on destruction. Capture takes a template
 * list wrapper alongside the device, and GetTemplate reads entries of such a list by index. Result
 * codes go back to the caller as the library gave them.
 */
#include "platform/tarselsdk.h"

#include <stdexcept>
#include <string>

#include "platform/kitsymbols.h"
#include "platform/process.h"

namespace platform {

namespace {

// Fn cannot be deduced from the arguments, and the compiler cannot check it against the name, so
// each pair in the constructor below has to match the library's real signature.
template <typename Fn>
Fn resolve(HMODULE sdk, const char* name) {
  return kitFunction<Fn>(sdk, "TARSEL_SDK.dll", name);
}

}  // namespace

TarselSdk::TarselSdk(HMODULE sdk)
    : deviceNew(resolve<TarselDeviceNewFn>(sdk, "TarselDevice_New")),
      deviceDelete(resolve<TarselDeviceDeleteFn>(sdk, "TarselDevice_Delete")),
      initEnum(resolve<TarselInitEnumFn>(sdk, "TarselDevice_InitUsbDevicesNameEnum")),
      getName(resolve<TarselGetNameFn>(sdk, "TarselDevice_GetUsbDevicesNameEnum")),
      open(resolve<TarselOpenFn>(sdk, "TarselDevice_OpenUsbDevice")),
      capture(resolve<TarselCaptureFn>(sdk, "TarselDevice_Capture")),
      cancel(resolve<TarselCancelFn>(sdk, "TarselDevice_CancelLiveAcquisition")),
      listNew(resolve<TarselListNewFn>(sdk, "TarselTemplateList_New")),
      listDelete(resolve<TarselListDeleteFn>(sdk, "TarselTemplateList_Delete")),
      getTemplate(resolve<TarselGetTemplateFn>(sdk, "TarselTemplateList_GetTemplate")) {}

}  // namespace platform

C_TARSEL_TemplateList::C_TARSEL_TemplateList(const platform::TarselSdk& sdk) : m_sdk(sdk), m_list(sdk.listNew()) {
  // A throw here means the destructor does not run, so listDelete is never handed this null.
  if (m_list == nullptr) throw std::runtime_error("TARSEL_SDK.dll: no template list");
}
C_TARSEL_TemplateList::~C_TARSEL_TemplateList() { m_sdk.listDelete(m_list); }

std::int32_t C_TARSEL_TemplateList::GetTemplate(std::int32_t index, T_TARSEL_TYPE_TEMPLATE& type,
                                                std::uint32_t& length, std::uint8_t*& data, std::uint8_t& quality) {
  // The reference parameters become pointers, so the library gets an address for each output and
  // never null.
  return m_sdk.getTemplate(m_list, index, &type, &length, &data, &quality);
}

C_TARSEL_Device::C_TARSEL_Device(const platform::TarselSdk& sdk) : m_sdk(sdk), m_device(sdk.deviceNew()) {
  // A device wrapper that exists therefore holds a non-null handle, and the methods below pass it
  // on unchecked.
  if (m_device == nullptr) throw std::runtime_error("TARSEL_SDK.dll: no device object");
}
C_TARSEL_Device::~C_TARSEL_Device() { m_sdk.deviceDelete(m_device); }

std::int32_t C_TARSEL_Device::InitUsbDevicesNameEnum(std::int32_t* count) { return m_sdk.initEnum(m_device, count); }
std::int32_t C_TARSEL_Device::GetUsbDevicesNameEnum(std::uint32_t index, const char*& name, const char*& properties) {
  return m_sdk.getName(m_device, index, &name, &properties);
}
std::int32_t C_TARSEL_Device::OpenUsbDevice(const char* name, std::uint32_t wait, void* reserved) {
  return m_sdk.open(m_device, name, wait, reserved);
}
// The numbered names give positions in this parameter list. The library function takes the device
// handle first, so a12 arrives there as the thirteenth argument.
std::int32_t C_TARSEL_Device::Capture(std::uint16_t timeout, std::uint8_t a2, T_TARSEL_TYPE_TEMPLATE type,
                                      T_TARSEL_ZELT_TYPE_TEMPLATE zelt, std::uint16_t a5, std::uint8_t a6,
                                      std::uint32_t a7, T_TARSEL_CALLBACK callback, void* callbackArgument,
                                      C_TARSEL_TemplateList& templates, T_TARSEL_TEMPLATE_ENVELOP envelop,
                                      std::int32_t a12, std::uint8_t* buffer, std::uint8_t a14, std::int32_t a15,
                                      std::uint32_t a16, std::uint8_t a17, _T_TARSEL_MOC_PARAMETERS* moc,
                                      T_TARSEL_COMPRESS_ALGO compress, std::uint8_t a20) {
  return m_sdk.capture(m_device, timeout, a2, type, zelt, a5, a6, a7, callback, callbackArgument, templates.object(),
                       envelop, a12, buffer, a14, a15, a16, a17, moc, compress, a20);
}
std::int32_t C_TARSEL_Device::CancelLiveAcquisition() { return m_sdk.cancel(m_device); }
