// Installs an EFI_DT_FIXUP_PROTOCOL (AAVMF offers none), then starts \uki.efi. The first
// Fixup call asks for 8 KiB more room than the tree takes; a call with room enough
// rewrites the root's "model" value "model-unfixed" in place into "model-fixedup", so
// the kernel's tree shows whether the fixed-up copy was installed. Every call is
// reported as "@@DTFIXUP call <buffer size> <flags> <address>" and its answer as
// "@@DTFIXUP answer <status>".
#include "efi/dt-fixup.h"
#include "efi/efi.h"
#include "handoff-start.h"
#include "lib/testefi.h"

namespace testefi {

namespace {

constexpr UINTN EXTRA_ROOM = 8192;
constexpr char UNFIXED[] = "model-unfixed";
constexpr char FIXED[] = "model-fixedup";
static_assert(sizeof(UNFIXED) == sizeof(FIXED));

EFI_DT_FIXUP_PROTOCOL fixup_protocol;

UINT32 be32(const UINT8 *p) { return (UINT32(p[0]) << 24) | (UINT32(p[1]) << 16) | (UINT32(p[2]) << 8) | p[3]; }

void rewrite_model(UINT8 *fdt, UINTN size) {
  for (UINTN i = 0; i + sizeof(UNFIXED) <= size; i++) {
    bool same = true;
    for (UINTN k = 0; k < sizeof(UNFIXED) && same; k++) same = fdt[i + k] == UINT8(UNFIXED[k]);
    if (!same) continue;
    for (UINTN k = 0; k < sizeof(FIXED); k++) fdt[i + k] = UINT8(FIXED[k]);
    return;
  }
}

EFI_STATUS answer(EFI_STATUS s) {
  print_framed_hex("DTFIXUP", "answer", s);
  return s;
}

EFI_STATUS EFIAPI fixup(EFI_DT_FIXUP_PROTOCOL *, VOID *fdt, UINTN *buffer_size, UINT32 flags) {
  print("@@DTFIXUP call ");
  print_hex(buffer_size ? *buffer_size : 0);
  print(" ");
  print_hex(flags);
  print(" ");
  print_hex(reinterpret_cast<UINT64>(fdt));
  print("\n");
  if (!fdt || !buffer_size) return answer(EFI_INVALID_PARAMETER);
  UINT8 *bytes = static_cast<UINT8 *>(fdt);
  UINTN total = be32(bytes + 4);
  if (*buffer_size < total + EXTRA_ROOM) {
    *buffer_size = total + EXTRA_ROOM;
    return answer(EFI_BUFFER_TOO_SMALL);
  }
  rewrite_model(bytes, total);
  return answer(EFI_SUCCESS);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  init(image, system_table);
  print_framed("DTFIXUP-BEGIN", "dt-fixup-launcher");
  fixup_protocol.Revision = EFI_DT_FIXUP_PROTOCOL_REVISION;
  fixup_protocol.Fixup = fixup;
  EFI_HANDLE handle = nullptr;
  EFI_STATUS s = BS->InstallProtocolInterface(&handle, &EFI_DT_FIXUP_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                              &fixup_protocol);
  print_framed_hex("DTFIXUP", "install", s);
  if (!EFI_ERROR(s)) s = start_uki("DTFIXUP");
  print_framed_hex("DTFIXUP-END", "status", s);
  RT->ResetSystem(EfiResetShutdown, s, 0, nullptr);
  return s;
}

}  // namespace testefi
