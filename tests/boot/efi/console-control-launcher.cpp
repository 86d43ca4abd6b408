// Installs a recording EFI_CONSOLE_CONTROL_PROTOCOL (AAVMF offers none) whose screen is
// in graphics mode, then starts \uki.efi. While the image runs, GetMode and SetMode, the
// boot services' Stall calls of 100 ms or more and ConOut's EnableCursor are recorded in
// the order they happen; afterwards they are printed as "@@CONCTL <call> 0x<value>"
// lines, then "@@CONCTL-END status 0x<status>", and the machine is powered off.
#include "efi/console-control.h"
#include "efi/efi.h"
#include "handoff-start.h"
#include "lib/testefi.h"

namespace testefi {

namespace {

// Logs the console calls of a started image in one shared recorder, rec. efi_main publishes
// get_mode and set_mode through rec.proto and swaps two function pointers in the firmware's
// tables; the hooks log through record, and the two swapped ones then pass the call on to the
// saved originals. The swap lasts only while start_uki runs, and print_records reads the log once
// that has returned.
constexpr UINTN RECORD_CAPACITY = 64;
constexpr UINTN LONG_STALL_US = 100'000;

enum call_kind : UINT32 { CALL_GET_MODE, CALL_SET_MODE, CALL_STALL, CALL_ENABLE_CURSOR };

struct call_record {
  call_kind kind;
  UINT64 value;
};

struct recorder {
  EFI_CONSOLE_CONTROL_PROTOCOL proto;
  EFI_CONSOLE_CONTROL_SCREEN_MODE mode;
  call_record calls[RECORD_CAPACITY];
  UINTN count;
  EFI_STATUS(EFIAPI *stall)(UINTN);
  EFI_STATUS(EFIAPI *enable_cursor)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN);
};

recorder rec;

void record(call_kind kind, UINT64 value) {
  // When the array is full only count goes on growing, so the first 64 calls are kept and the
  // number lost is still known.
  if (rec.count < RECORD_CAPACITY) rec.calls[rec.count] = {kind, value};
  rec.count++;
}

EFI_STATUS EFIAPI get_mode(EFI_CONSOLE_CONTROL_PROTOCOL *, EFI_CONSOLE_CONTROL_SCREEN_MODE *mode,
                           BOOLEAN *gop_uga_exists, BOOLEAN *stdin_locked) {
  // A call without a mode pointer is refused before it is logged.
  if (!mode) return EFI_INVALID_PARAMETER;
  record(CALL_GET_MODE, rec.mode);
  *mode = rec.mode;
  if (gop_uga_exists) *gop_uga_exists = true;
  if (stdin_locked) *stdin_locked = false;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_mode(EFI_CONSOLE_CONTROL_PROTOCOL *, EFI_CONSOLE_CONTROL_SCREEN_MODE mode) {
  // Logged before the range check, so a rejected value shows in the output too, while rec.mode
  // keeps the last accepted one.
  record(CALL_SET_MODE, mode);
  if (mode >= EfiConsoleControlScreenMaxValue) return EFI_INVALID_PARAMETER;
  rec.mode = mode;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI recording_stall(UINTN us) {
  // The limit is inclusive: 100000 is logged, 99999 is only passed on.
  if (us >= LONG_STALL_US) record(CALL_STALL, us);
  return rec.stall(us);
}

EFI_STATUS EFIAPI recording_enable_cursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out, BOOLEAN visible) {
  record(CALL_ENABLE_CURSOR, visible);
  return rec.enable_cursor(out, visible);
}

const char *call_name(call_kind kind) {
  switch (kind) {
    case CALL_GET_MODE: return "get-mode";
    case CALL_SET_MODE: return "set-mode";
    case CALL_STALL: return "stall";
    case CALL_ENABLE_CURSOR: return "enable-cursor";
  }
  return "unknown";
}

void print_records() {
  // count can exceed the array, so it is capped here: 70 calls print 64 records and then "dropped"
  // with 0x6.
  UINTN n = rec.count < RECORD_CAPACITY ? rec.count : RECORD_CAPACITY;
  for (UINTN i = 0; i < n; i++) print_framed_hex("CONCTL", call_name(rec.calls[i].kind), rec.calls[i].value);
  if (rec.count > RECORD_CAPACITY) print_framed_hex("CONCTL", "dropped", rec.count - RECORD_CAPACITY);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  init(image, system_table);
  print_framed("CONCTL-BEGIN", "console-control-launcher");
  rec.proto.GetMode = get_mode;
  rec.proto.SetMode = set_mode;
  rec.mode = EfiConsoleControlScreenGraphics;
  EFI_HANDLE handle = nullptr;
  EFI_STATUS s = BS->InstallProtocolInterface(&handle, &EFI_CONSOLE_CONTROL_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                              &rec.proto);
  print_framed_hex("CONCTL", "install", s);
  if (!EFI_ERROR(s)) {
    // The originals must be saved before the swap; saved afterwards, these pointers would lead the
    // hooks back into themselves.
    rec.stall = BS->Stall;
    rec.enable_cursor = ST->ConOut->EnableCursor;
    BS->Stall = recording_stall;
    ST->ConOut->EnableCursor = recording_enable_cursor;
    s = start_uki("CONCTL");
    BS->Stall = rec.stall;
    ST->ConOut->EnableCursor = rec.enable_cursor;
  }
  // Also runs when the install failed; rec starts zeroed, so no records are printed then.
  print_records();
  print_framed_hex("CONCTL-END", "status", s);
  RT->ResetSystem(EfiResetShutdown, s, 0, nullptr);
  return s;
}

}  // namespace testefi
