// Logging with source location and level, assertions, halts, the printed-message pause
// and the stack-protector guard of mirvane-stub.
#pragma once

#include <stdarg.h>

#include "efi/efi.h"

namespace mirvane {

// Syslog-ordered levels; the level passed to log_message must be one of these.
enum LogLevel : int32_t {
  LOG_EMERG = 0,
  LOG_ALERT = 1,
  LOG_CRIT = 2,
  LOG_ERR = 3,
  LOG_WARNING = 4,
  LOG_NOTICE = 5,
  LOG_INFO = 6,
  LOG_DEBUG = 7,
};
constexpr int32_t LOG_LEVEL_COUNT = 8;

extern const char *const log_level_names[LOG_LEVEL_COUNT];
extern const uint8_t log_level_attributes[LOG_LEVEL_COUNT];

// A message is printed when its level is at most this.
extern int32_t log_max_level;
// Messages printed since the last pause.
extern uint32_t printed_message_count;
// Set by the first failed assertion; never cleared.
extern bool assert_in_progress;
// The stack-protector guard word that every protected function compares its copy with.
extern uint64_t stack_guard;

// Built-in guard value, replaced by stack_guard_init.
constexpr uint64_t STACK_GUARD_BUILTIN = 0x6d7276e5c0a1b3d9ULL;

// Prints one message when level <= log_max_level; returns status unchanged in every case.
EFI_STATUS log_message(EFI_STATUS status, LogLevel level, const char *format, ...);
EFI_STATUS log_message_va(EFI_STATUS status, LogLevel level, const char *format, va_list ap);

[[noreturn]] void efi_assert(const char *expression, const char *file, unsigned line, const char *function);
[[noreturn]] void halt();
[[noreturn]] void halt_with_message(const char16_t *message);
[[noreturn]] void stack_check_failed();
[[noreturn]] void halt_unknown_error();

// Seeds stack_guard from EFI_RNG_PROTOCOL, else mixes in the image's load address.
// Runs while its callers' guard copies are still the old value: it carries no check.
__attribute__((no_stack_protector)) void stack_guard_init();

// Applies the SMBIOS OEM string "io.mirvane.boot.loglevel=" to log_max_level.
void log_set_max_level_from_smbios();

// Waits 2.5 s per printed message (at most 10 s) and resets the count.
void pre_handover_log_pause();

// The source path of a file as log lines show it: __FILE__ (already relative to the
// build directory through the prefix map) without its extension, built at compile time.
template <size_t N>
struct source_path_text {
  char text[N]{};
  consteval source_path_text(const char (&path)[N]) {
    size_t end = N - 1, name = 0;
    for (size_t i = 0; i < end; i++)
      if (path[i] == '/') name = i + 1;
    for (size_t i = end; i > name + 1; i--)
      if (path[i - 1] == '.') {
        end = i - 1;
        break;
      }
    for (size_t i = 0; i < end; i++) text[i] = path[i];
  }
};
template <source_path_text P>
inline constexpr auto source_path_of = P;

}  // namespace mirvane

// The source path of the file this expands in, e.g. "../src/boot/efi-log".
#define LOG_SOURCE_PATH (::mirvane::source_path_of<::mirvane::source_path_text(__FILE__)>.text)

// Logging shorthand: supplies the "%s:%i@%s: " prefix with path, line and function.
#define log_full(status, level, format, ...)                                                            \
  ::mirvane::log_message((status), (level), "%s:%i@%s: " format, LOG_SOURCE_PATH, __LINE__,              \
                         __func__ __VA_OPT__(, ) __VA_ARGS__)
// As log_full, for a message of a step that the prefix names by the step's routine
// rather than by the helper the message is written in.
#define log_full_as(function, status, level, format, ...)                                                \
  ::mirvane::log_message((status), (level), "%s:%i@%s: " format, LOG_SOURCE_PATH, __LINE__,              \
                         (function)__VA_OPT__(, ) __VA_ARGS__)
#define log_error_status(status, format, ...) log_full(status, ::mirvane::LOG_ERR, format __VA_OPT__(, ) __VA_ARGS__)
#define log_warning_status(status, format, ...) \
  log_full(status, ::mirvane::LOG_WARNING, format __VA_OPT__(, ) __VA_ARGS__)
#define log_notice_status(status, format, ...) \
  log_full(status, ::mirvane::LOG_NOTICE, format __VA_OPT__(, ) __VA_ARGS__)
#define log_info_status(status, format, ...) log_full(status, ::mirvane::LOG_INFO, format __VA_OPT__(, ) __VA_ARGS__)
#define log_debug_status(status, format, ...) log_full(status, ::mirvane::LOG_DEBUG, format __VA_OPT__(, ) __VA_ARGS__)
#define log_error(format, ...) log_full(EFI_SUCCESS, ::mirvane::LOG_ERR, format __VA_OPT__(, ) __VA_ARGS__)
#define log_warning(format, ...) log_full(EFI_SUCCESS, ::mirvane::LOG_WARNING, format __VA_OPT__(, ) __VA_ARGS__)
#define log_notice(format, ...) log_full(EFI_SUCCESS, ::mirvane::LOG_NOTICE, format __VA_OPT__(, ) __VA_ARGS__)
#define log_info(format, ...) log_full(EFI_SUCCESS, ::mirvane::LOG_INFO, format __VA_OPT__(, ) __VA_ARGS__)
#define log_debug(format, ...) log_full(EFI_SUCCESS, ::mirvane::LOG_DEBUG, format __VA_OPT__(, ) __VA_ARGS__)

// Assertions: a false expression halts the machine with its text and location.
// ASSERT_TEXT reports a text other than the expression's own spelling.
#define ASSERT_TEXT(expr, text)                                                \
  do {                                                                         \
    if (!(expr)) [[unlikely]]                                                  \
      ::mirvane::efi_assert((text), LOG_SOURCE_PATH, __LINE__, __func__);      \
  } while (false)
#define ASSERT(expr) ASSERT_TEXT(expr, #expr)
#define ASSERT_NOT_REACHED() \
  ::mirvane::efi_assert("Code should not be reached", LOG_SOURCE_PATH, __LINE__, __func__)
