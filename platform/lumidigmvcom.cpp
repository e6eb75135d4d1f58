/*
 * Fills a table of function pointers from the kit library's exports by name, so that a missing
 * export stops construction with an exception.
 */
#include "platform/lumidigmvcom.h"

#include "platform/kitsymbols.h"

namespace platform {

namespace {
template <typename Fn>
Fn resolve(HMODULE kit, const char* name) {
  return kitFunction<Fn>(kit, "LumidigmVCom.dll", name);
}
}  // namespace

// The casts are unchecked: each pointer type must match the signature of the export named beside
// it.
LumidigmVCom::LumidigmVCom(HMODULE kit)
    : getNumDevices(resolve<V100GetNumDevicesFn>(kit, "V100_Get_Num_USB_Devices")),
      open(resolve<V100OpenFn>(kit, "V100_Open")),
      getCmd(resolve<V100GetCmdFn>(kit, "V100_Get_Cmd")),
      setOption(resolve<V100SetOptionFn>(kit, "V100_Set_Option")),
      setCmd(resolve<V100SetCmdFn>(kit, "V100_Set_Cmd")),
      captureCb(resolve<V100CaptureCbFn>(kit, "V100_Capture_Cb")),
      getTemplate(resolve<V100GetTemplateFn>(kit, "V100_Get_Template")),
      setLed(resolve<V100SetLedFn>(kit, "V100_Set_LED")),
      close(resolve<V100CloseFn>(kit, "V100_Close")) {}

}  // namespace platform
