// A first-stage loader for the Secure Boot tests: offers the shim lock protocol, then
// starts \uki.efi through the firmware (which verifies it). Its verification function
// refuses every buffer and reports each call as "@@SHIM verify <size>", so whatever the
// unified image lets through the firmware afterwards was not vouched for by it.
#include "efi/efi.h"
#include "efi/shim.h"
#include "handoff-start.h"
#include "lib/testefi.h"

namespace testefi {

namespace {

SHIM_LOCK shim_lock;

EFI_STATUS EFIAPI verify(const void *, UINT32 size) {
  print_framed_hex("SHIM", "verify", size);
  return EFI_ACCESS_DENIED;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  init(image, system_table);
  print_framed("SHIM-BEGIN", "shim-lock-loader");
  shim_lock.Verify = verify;
  EFI_HANDLE handle = nullptr;
  EFI_STATUS s = BS->InstallProtocolInterface(&handle, &SHIM_LOCK_GUID, EFI_NATIVE_INTERFACE, &shim_lock);
  print_framed_hex("SHIM", "install", s);
  if (!EFI_ERROR(s)) s = start_uki("SHIM");
  print_framed_hex("SHIM-END", "status", s);
  RT->ResetSystem(EfiResetShutdown, s, 0, nullptr);
  return s;
}

}  // namespace testefi
