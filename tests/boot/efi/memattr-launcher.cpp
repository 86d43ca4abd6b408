// Installs a recording EFI_MEMORY_ATTRIBUTE_PROTOCOL (AAVMF offers none), then starts
// \uki.efi. Every Set/Clear call is logged; after the image returns the whole log is
// printed as "@@MEMATTR <set|clear> <base> <length> <attributes>" lines and the machine
// is powered off.
#include "efi/efi.h"
#include "handoff-memattr.h"
#include "handoff-start.h"
#include "lib/testefi.h"

namespace testefi {

namespace {

// Shared by the protocol functions, efi_main and the started image. proto is the first member, so
// the interface pointer that the test kernel locates is also the address of the whole recorder,
// which it confirms through magic. Static storage starts count at zero.
memattr_recorder recorder;

void record(UINT32 kind, EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes) {
  // count goes on rising once the log is full: a 65th call makes it 65 but stores nothing, and
  // print_memattr_log stops at the capacity.
  if (recorder.count < MEMATTR_RECORDER_CAPACITY) recorder.calls[recorder.count] = {kind, base, length, attributes};
  recorder.count++;
}

EFI_STATUS EFIAPI get_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS, UINT64 length,
                                 UINT64 *attributes) {
  // The range's base plays no part: a valid query reports no attributes, even after a set call.
  if (!attributes || length == 0) return EFI_INVALID_PARAMETER;
  *attributes = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                 UINT64 attributes) {
  // Logged before the length check, so rejected zero-length calls appear in the log too.
  record(MEMATTR_CALL_SET, base, length, attributes);
  return length == 0 ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

EFI_STATUS EFIAPI clear_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                   UINT64 attributes) {
  record(MEMATTR_CALL_CLEAR, base, length, attributes);
  return length == 0 ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  init(image, system_table);
  print_framed("MEMATTR-BEGIN", "memattr-launcher");
  // The function pointers and magic are filled in before installation, so whoever locates the
  // protocol finds it complete.
  recorder.proto.GetMemoryAttributes = get_attributes;
  recorder.proto.SetMemoryAttributes = set_attributes;
  recorder.proto.ClearMemoryAttributes = clear_attributes;
  recorder.magic = MEMATTR_RECORDER_MAGIC;
  // A null handle makes the firmware create a new one for the protocol.
  EFI_HANDLE handle = nullptr;
  EFI_STATUS s = BS->InstallProtocolInterface(&handle, &EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                              &recorder.proto);
  print_framed_hex("MEMATTR", "install", s);
  if (!EFI_ERROR(s)) s = start_uki("MEMATTR");
  // Runs even when installing or starting failed. It is not reached if the started image powers
  // the machine off itself, as the test kernel does without "fail-start"; that kernel prints the
  // log under its own tag.
  print_memattr_log("MEMATTR", recorder);
  print_framed_hex("MEMATTR-END", "status", s);
  RT->ResetSystem(EfiResetShutdown, s, 0, nullptr);
  return s;
}

}  // namespace testefi
