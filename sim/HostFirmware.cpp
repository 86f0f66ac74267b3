// The host build's side of the firmware: the functions in the boot-services
// and CPU I/O tables handed to the driver's host build. Each serves the
// firmware of the machine running driver code (Machine::Current()), as the
// emulated image's stubs serve the firmware of theirs (emu/FirmwareStubs.cpp).
#include "sim/Board.h"
#include "sim/Machine.h"
#include "sim/firmware/Firmware.h"
#include "sim/firmware/FirmwareServices.h"

#include <cstdint>

namespace boardsim {

namespace {

// Each service looks the machine up again at call time, so a call made under RunGuarded serves the
// machine running the driver. With no machine at all, CurrentOr prints the message and aborts.
Firmware& Current() { return Machine::CurrentOr("firmware service called").board().firmware; }

// Going through uintptr_t keeps the pointer cast between types of equal size; the value is then
// widened to the 64 bits the shared Serve functions take.
uint64_t Address(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

EFI_STATUS EFIAPI FwCreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                  const VOID* NotifyContext, const EFI_GUID* EventGroup, EFI_EVENT* Event) {
  // The handle is taken in a local and reaches the driver only on success, so *Event keeps its old
  // value when the status is an error. A null Event is passed on as a null handle pointer.
  uint64_t handle = 0;
  EFI_STATUS status = ServeCreateEventEx(Current(), Type, NotifyTpl, reinterpret_cast<uint64_t>(NotifyFunction),
                                         Address(NotifyContext), EventGroup, Event ? &handle : nullptr);
  if (Event != nullptr && !EFI_ERROR(status)) *Event = reinterpret_cast<EFI_EVENT>(handle);
  return status;
}

EFI_STATUS EFIAPI FwLocateProtocol(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  (void)Registration;
  Firmware& fw = Current();
  uint64_t found = 0;
  EFI_STATUS status = ServeLocateProtocol(fw, Protocol, Interface != nullptr, Address(fw.CpuIo()), &found);
  // Whatever the status, other than EFI_INVALID_PARAMETER, the driver's pointer is overwritten;
  // found starts at 0, so a lookup that sets nothing stores null.
  if (status != EFI_INVALID_PARAMETER) *Interface = reinterpret_cast<VOID*>(found);
  return status;
}

VOID EFIAPI FwCopyMem(VOID* Destination, const VOID* Source, UINTN Length) {
  HostMemory host;
  ServeCopyMem(Current(), host, Address(Destination), Address(Source), Length);
}

VOID EFIAPI FwSetMem(VOID* Buffer, UINTN Size, UINT8 Value) {
  HostMemory host;
  ServeSetMem(Current(), host, Address(Buffer), Size, Value);
}

EFI_STATUS EFIAPI FwCpuIoRead(EFI_CPU_IO_PROTOCOL* This, EFI_CPU_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count,
                              VOID* Buffer) {
  (void)This;
  HostMemory host;
  // The qualified name is needed because the parameter Address hides the helper function of the
  // same name.
  return ServeCpuIoRead(Current(), host, static_cast<uint32_t>(Width), Address, Count, boardsim::Address(Buffer));
}

}  // namespace

// Gives the host function behind a service as a plain address. None, or a value outside the
// enumerators, falls out of the switch and yields nullptr. A new service needs its case here.
const void* HostServiceEntry(Service service) {
  switch (service) {
    case Service::CreateEventEx: return reinterpret_cast<const void*>(&FwCreateEventEx);
    case Service::LocateProtocol: return reinterpret_cast<const void*>(&FwLocateProtocol);
    case Service::CopyMem: return reinterpret_cast<const void*>(&FwCopyMem);
    case Service::SetMem: return reinterpret_cast<const void*>(&FwSetMem);
    case Service::CpuIoRead: return reinterpret_cast<const void*>(&FwCpuIoRead);
    case Service::None: break;
  }
  return nullptr;
}

}  // namespace boardsim
