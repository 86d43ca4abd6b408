// Profile and kernel command line: arguments, the Secure Boot rule, PCR 12 measurement
// and the appended pieces.
#include "boot/cmdline.h"

#include "boot/measure.h"
#include "boot/secure-boot.h"
#include "boot/smbios.h"
#include "boot/util.h"
#include "efi/shell-parameters.h"

namespace mirvane {

namespace {

constexpr char16_t PROFILE_MARK = u'@';
constexpr char SMBIOS_CMDLINE_EXTRA_PREFIX[] = "io.mirvane.stub.kernel-cmdline-extra=";

constexpr bool is_blank_unit(char16_t c) { return c <= u' ' || c == 0x7F; }
constexpr bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }

// The number after a leading "@", when it fits a profile; *ret_tail points after it.
bool parse_profile_number(const char16_t *s, uint32_t *ret_profile, const char16_t **ret_tail) {
  if (s[0] != PROFILE_MARK || !is_digit(s[1])) return false;
  uint64_t value = 0;
  const char16_t *tail = nullptr;
  if (!parse_number16(s + 1, &value, &tail) || value > UINT32_MAX) return false;
  *ret_profile = uint32_t(value);
  *ret_tail = tail;
  return true;
}

// Load options count as text only when no unit before the first NUL is a control
// character: boot entries may carry binary data there.
bool load_options_are_text(const char16_t *options, size_t n_units) {
  for (size_t i = 0; i < n_units && options[i] != u'\0'; i++)
    if (options[i] < u' ') return false;
  return true;
}

void arguments_from_load_options(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t *ret_profile,
                                 char16_t **ret_cmdline) {
  if (!loaded_image->LoadOptions || loaded_image->LoadOptionsSize <= 1) return;
  const char16_t *options = static_cast<const char16_t *>(loaded_image->LoadOptions);
  size_t n_units = loaded_image->LoadOptionsSize / sizeof(char16_t);
  if (!load_options_are_text(options, n_units)) return;

  char16_t *cmdline = xstrndup16(options, n_units);
  (void)parse_profile_from_cmdline(&cmdline, ret_profile);
  cmdline_sanitize(cmdline);
  *ret_cmdline = cmdline;
}

// Shell arguments are joined with one space each, as the shell split them, unsanitized.
void arguments_from_shell(const EFI_SHELL_PARAMETERS_PROTOCOL *shell, uint32_t *ret_profile,
                          char16_t **ret_cmdline) {
  if (shell->Argc <= 1) return;
  size_t first = 1;
  if (parse_profile_from_argument(shell->Argv[1], ret_profile)) first = 2;
  if (first >= shell->Argc) return;

  char16_t *cmdline = xstrdup16(shell->Argv[first]);
  for (size_t i = first + 1; i < shell->Argc; i++) {
    char16_t *joined = format_alloc("%ls %ls", cmdline, shell->Argv[i]);
    free(cmdline);
    cmdline = joined;
  }
  *ret_cmdline = cmdline;
}

// The .cmdline section as a sanitized UCS-2 string, cut at a NUL inside the section.
char16_t *embedded_cmdline(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionLocation &section) {
  const char *text = static_cast<const char *>(loaded_image->ImageBase) + section.mem_offset;
  char16_t *cmdline = xstrn8_to_16(text, section.mem_size);
  cmdline_sanitize(cmdline);
  return cmdline;
}

void measure_into(const char16_t *text, int *measured) {
  bool m = false;
  (void)tpm_log_load_options(text, &m);  // logs its own failure
  *measured = combine_measured_flag(*measured, m);
}

// A sanitized piece that is not empty is measured on its own and joined; an empty one
// is dropped. Takes ownership of piece.
void append_measured_piece(char16_t **cmdline, char16_t *piece, int *measured) {
  cmdline_sanitize(piece);
  if (piece[0] == u'\0') {
    free(piece);
    return;
  }
  measure_into(piece, measured);
  cmdline_join(cmdline, piece);
}

}  // namespace

bool parse_profile_from_cmdline(char16_t **cmdline, uint32_t *ret_profile) {
  ASSERT(cmdline && *cmdline);
  uint32_t profile = 0;
  const char16_t *tail = nullptr;
  if (!parse_profile_number(*cmdline, &profile, &tail)) return false;
  if (*tail != u' ' && *tail != u'\0') return false;
  if (*tail == u' ') tail++;

  char16_t *rest = xstrdup16(tail);
  free(*cmdline);
  *cmdline = rest;
  *ret_profile = profile;
  return true;
}

bool parse_profile_from_argument(const char16_t *argument, uint32_t *ret_profile) {
  ASSERT(argument);
  uint32_t profile = 0;
  const char16_t *tail = nullptr;
  if (!parse_profile_number(argument, &profile, &tail) || *tail != u'\0') return false;
  *ret_profile = profile;
  return true;
}

void process_arguments(EFI_HANDLE stub_image, const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t *ret_profile,
                       char16_t **ret_cmdline) {
  ASSERT(loaded_image && ret_profile && ret_cmdline);
  *ret_profile = 0;
  *ret_cmdline = nullptr;

  EFI_SHELL_PARAMETERS_PROTOCOL *shell = nullptr;
  EFI_STATUS status =
      BS->HandleProtocol(stub_image, &EFI_SHELL_PARAMETERS_PROTOCOL_GUID, reinterpret_cast<void **>(&shell));
  if (!EFI_ERROR(status) && shell) return arguments_from_shell(shell, ret_profile, ret_cmdline);
  arguments_from_load_options(loaded_image, ret_profile, ret_cmdline);
}

void cmdline_sanitize(char16_t *cmdline) {
  ASSERT(cmdline);
  size_t start = 0;
  while (cmdline[start] != u'\0' && is_blank_unit(cmdline[start])) start++;

  size_t length = 0, end = 0;
  for (size_t i = start; cmdline[i] != u'\0'; i++) {
    char16_t c = cmdline[i];
    if (is_blank_unit(c))
      c = u' ';
    else
      end = length + 1;
    cmdline[length++] = c;
  }
  cmdline[end] = u'\0';
}

void settle_command_line(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionLocation *sections,
                         char16_t **cmdline, int *measured) {
  ASSERT(loaded_image && sections && cmdline && measured);
  const SectionLocation &embedded = sections[KNOWN_SECTION_CMDLINE];
  bool have_embedded = embedded.mem_size != 0;

  if (*cmdline && (*cmdline)[0] != u'\0') {
    // Under Secure Boot only the signed image's own command line counts.
    if (secure_boot_is_enabled() && have_embedded) {
      free(*cmdline);
      *cmdline = embedded_cmdline(loaded_image, embedded);
      return;
    }
    measure_into(*cmdline, measured);
    return;
  }

  // The embedded text was measured with the sections into PCR 11.
  free(*cmdline);
  *cmdline = have_embedded ? embedded_cmdline(loaded_image, embedded) : nullptr;
}

void cmdline_append_addons(char16_t **cmdline, const char16_t *cmdline_addons, int *measured) {
  ASSERT(cmdline && measured);
  if (!cmdline_addons || cmdline_addons[0] == u'\0') return;
  append_measured_piece(cmdline, xstrdup16(cmdline_addons), measured);
}

void cmdline_append_smbios_extra(char16_t **cmdline, int *measured) {
  ASSERT(cmdline && measured);
  const char *extra = smbios_find_oem_string(SMBIOS_CMDLINE_EXTRA_PREFIX);
  if (!extra) return;
  append_measured_piece(cmdline, xstr8_to_16(extra), measured);
}

void cmdline_join(char16_t **cmdline, char16_t *piece) {
  ASSERT(cmdline && piece);
  if (!*cmdline) {
    *cmdline = piece;
    return;
  }
  if ((*cmdline)[0] == u'\0') {
    free(*cmdline);
    *cmdline = piece;
    return;
  }
  char16_t *joined = format_alloc("%ls %ls", *cmdline, piece);
  free(*cmdline);
  free(piece);
  *cmdline = joined;
}

}  // namespace mirvane
