// Logging, assertions, halts, the message pause and the stack-protector guard.
#include "boot/efi-log.h"

#include "boot/efi-string.h"
#include "boot/crt.h"
#include "boot/smbios.h"
#include "boot/util.h"
#include "efi/rng.h"

namespace mirvane {

// Prints levelled messages on the firmware console and stops the machine when it cannot go on.
// Messages pass through log_message_va, which filters by log_max_level, sets the level's colour,
// has printf_internal write the text and counts the message; pre_handover_log_pause later turns
// that count into waiting time. A failed assertion is logged the same way and then ends in halt,
// while the fixed halt messages go straight to the console without the formatter. The SMBIOS
// setting changes the limit only for messages logged after it.
const char *const log_level_names[LOG_LEVEL_COUNT] = {
    "emerg", "alert", "crit", "err", "warning", "notice", "info", "debug",
};
const uint8_t log_level_attributes[LOG_LEVEL_COUNT] = {
    EFI_LIGHTRED, EFI_LIGHTRED, EFI_LIGHTRED, EFI_LIGHTRED, EFI_YELLOW, EFI_WHITE, EFI_WHITE, EFI_LIGHTGRAY,
};

int32_t log_max_level = LOG_INFO;
uint32_t printed_message_count = 0;
bool assert_in_progress = false;
uint64_t stack_guard = STACK_GUARD_BUILTIN;

constexpr UINTN HALT_ATTRIBUTE = EFI_LIGHTRED;
constexpr UINTN HALT_STALL_US = 60'000'000;
constexpr uint32_t PAUSE_MAX_MESSAGES = 4;
constexpr uint32_t PAUSE_PER_MESSAGE_US = 2'500'000;
constexpr uintptr_t IMAGE_ANCHOR_OFFSET = 0x1000;
constexpr char LOG_LEVEL_OEM_PREFIX[] = "io.mirvane.boot.loglevel=";

static void console_new_line_if_needed(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *con) {
  if (con->Mode->CursorColumn > 0) con->OutputString(con, u"\r\n");
}

EFI_STATUS log_message_va(EFI_STATUS status, LogLevel level, const char *format, va_list ap) {
  if (level > log_max_level) return status;
  ASSERT(level >= LOG_EMERG);  // indexes the level tables

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *con = ST->ConOut;
  INT32 previous_attribute = con->Mode->Attribute;
  console_new_line_if_needed(con);
  // Set before the text is printed, because output_string_safe reads the current attribute and
  // sets it again after each line feed.
  con->SetAttribute(con, log_level_attributes[level]);
  printf_internal(status, format, ap, /* allocate= */ false);
  con->OutputString(con, u"\r\n");
  con->SetAttribute(con, UINTN(previous_attribute));
  printed_message_count++;
  return status;
}

EFI_STATUS log_message(EFI_STATUS status, LogLevel level, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  log_message_va(status, level, format, ap);
  va_end(ap);
  return status;
}

void efi_assert(const char *expression, const char *file, unsigned line, const char *function) {
  if (assert_in_progress) halt_with_message(u"mirvane-boot: Nested assertion failure, halting.");
  // Set before logging, since the logging code contains assertions itself: one that fails there
  // takes the branch above instead of recursing.
  assert_in_progress = true;
  log_error("mirvane-boot: Assertion '%s' failed at %s:%u@%s, halting.", expression, file, line, function);
  halt();
}

void halt() {
  for (;;) BS->Stall(HALT_STALL_US);
}

void halt_with_message(const char16_t *message) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *con = ST->ConOut;
  console_new_line_if_needed(con);
  con->SetAttribute(con, HALT_ATTRIBUTE);
  con->OutputString(con, message);
  halt();
}

void stack_check_failed() { halt_with_message(u"mirvane-boot: Stack check failed, halting."); }

void halt_unknown_error() { halt_with_message(u"mirvane-boot: Unknown error, halting."); }

void stack_guard_init() {
  EFI_RNG_PROTOCOL *rng = nullptr;
  EFI_STATUS status = BS->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&rng));
  if (status == EFI_SUCCESS && rng) {
    (void)rng->GetRNG(rng, nullptr, sizeof(stack_guard), reinterpret_cast<UINT8 *>(&stack_guard));
    return;
  }
  stack_guard ^= image_load_address() + IMAGE_ANCHOR_OFFSET;
}

void log_set_max_level_from_smbios() {
  const char *value = smbios_find_oem_string(LOG_LEVEL_OEM_PREFIX);
  if (!value) return;

  // The value has to equal a level name exactly, case included. The index of that name becomes the
  // limit, so "debug" gives 7 and lets all levels through.
  for (int32_t level = 0; level < LOG_LEVEL_COUNT; level++)
    if (strncmp8(log_level_names[level], value, SIZE_MAX) == 0) {
      log_max_level = level;
      return;
    }
  log_warning("Failed to parse log level '%s', ignoring.", value);
}

void pre_handover_log_pause() {
  if (printed_message_count == 0) return;
  // Three messages wait 7.5 s. The cap also keeps the product at 10,000,000, well within 32 bits.
  uint32_t messages = printed_message_count < PAUSE_MAX_MESSAGES ? printed_message_count : PAUSE_MAX_MESSAGES;
  (void)BS->Stall(messages * PAUSE_PER_MESSAGE_US);
  printed_message_count = 0;
}

}  // namespace mirvane
