// Installs an EFI_EDID_DISCOVERED_PROTOCOL (AAVMF offers none) on a handle of its own,
// holding a 128-byte EDID of manufacturer "ABC" and product code 0x0a1b, then starts
// \uki.efi.
#include "efi/edid.h"
#include "efi/efi.h"
#include "handoff-start.h"
#include "lib/testefi.h"

namespace testefi {

namespace {

UINT8 edid[EDID_BLOCK_SIZE];
EFI_EDID_DISCOVERED_PROTOCOL discovered;

void make_edid() {
  const UINT8 header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  for (UINTN i = 0; i < sizeof(header); i++) edid[i] = header[i];
  // Letters A, B, C (1, 2, 3) as three 5-bit codes, big-endian.
  edid[8] = 0x04;
  edid[9] = 0x43;
  // Product code 0x0a1b, little-endian.
  edid[10] = 0x1b;
  edid[11] = 0x0a;
  edid[18] = 1;  // EDID version 1.4
  edid[19] = 4;
  UINT8 sum = 0;
  for (UINTN i = 0; i + 1 < EDID_BLOCK_SIZE; i++) sum = UINT8(sum + edid[i]);
  edid[EDID_BLOCK_SIZE - 1] = UINT8(0x100 - sum);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  init(image, system_table);
  print_framed("EDID-BEGIN", "edid-launcher");
  make_edid();
  discovered.SizeOfEdid = EDID_BLOCK_SIZE;
  discovered.Edid = edid;
  EFI_HANDLE handle = nullptr;
  EFI_STATUS s =
      BS->InstallProtocolInterface(&handle, &EFI_EDID_DISCOVERED_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &discovered);
  print_framed_hex("EDID", "install", s);
  if (!EFI_ERROR(s)) s = start_uki("EDID");
  print_framed_hex("EDID-END", "status", s);
  RT->ResetSystem(EfiResetShutdown, s, 0, nullptr);
  return s;
}

}  // namespace testefi
