// Interface notices on Windows: the IP helper's change notices for the
// interfaces (NotifyIpInterfaceChange) and their unicast addresses
// (NotifyUnicastIpAddressChange), both families. The system calls back on
// a thread of its own.

// winsock2.h must come before windows.h, and iphlpapi.h after both.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include "netif/interface_watch.h"
#include "util/winapi.h"

namespace netif {
namespace {

struct Context {
  std::function<void()> changed;
};

VOID NETIOAPI_API_ interfaceChanged(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
  static_cast<Context*>(context)->changed();
}

VOID NETIOAPI_API_ addressChanged(PVOID context, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE) {
  static_cast<Context*>(context)->changed();
}

class HelperWatch final : public InterfaceWatch {
 public:
  explicit HelperWatch(std::unique_ptr<Context> context) : context_(std::move(context)) {}
  // CancelMibChangeNotify2 returns once no callback of the handle runs, so
  // the context outlives them all.
  ~HelperWatch() override {
    if (interfaces_ != nullptr) CancelMibChangeNotify2(interfaces_);
    if (addresses_ != nullptr) CancelMibChangeNotify2(addresses_);
  }

  util::Status start() {
    if (const DWORD rc = NotifyIpInterfaceChange(AF_UNSPEC, interfaceChanged, context_.get(), FALSE,
                                                 &interfaces_);
        rc != NO_ERROR) {
      interfaces_ = nullptr;
      return util::fail(util::Error::Wrap("NotifyIpInterfaceChange", util::windowsError(rc)));
    }
    if (const DWORD rc = NotifyUnicastIpAddressChange(AF_UNSPEC, addressChanged, context_.get(),
                                                      FALSE, &addresses_);
        rc != NO_ERROR) {
      addresses_ = nullptr;
      return util::fail(util::Error::Wrap("NotifyUnicastIpAddressChange", util::windowsError(rc)));
    }
    return util::ok();
  }

 private:
  std::unique_ptr<Context> context_;
  HANDLE interfaces_ = nullptr;
  HANDLE addresses_ = nullptr;
};

}  // namespace

util::Expected<std::unique_ptr<InterfaceWatch>> watchInterfaces(std::function<void()> changed) {
  auto watch =
      std::make_unique<HelperWatch>(std::make_unique<Context>(Context{std::move(changed)}));
  if (auto started = watch->start(); !started) return util::fail(started.error());
  return std::unique_ptr<InterfaceWatch>(std::move(watch));
}

}  // namespace netif
