// The image's .cmdline section settled against the caller's command line: the UTF-8 text
// decoded into UCS-2 up to its NUL and sanitized, chosen under Secure Boot or when the
// caller gave nothing, and joined with the addons' text.
// Input: a flags byte (bit 0: Secure Boot; bit 1: the caller gave a command line), then the
// section's bytes. (No TPM: the measurement is not what is fuzzed here, and the fake TPM
// would make every input a hundred times slower.)
// The result holds no control character, no unit a UTF-8 conversion cannot yield (a
// surrogate half), no blank at either end, and no more units than the section has bytes;
// a section of ASCII up to its first NUL gives exactly that text, sanitized.
// -max_len=1048577 (a section of 1 MiB behind the flags byte)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "boot/cmdline.h"
#include "boot/util.h"
#include "firmware/fake_firmware.h"
#include "fuzz-machine.h"

namespace {

constexpr bool blank(char16_t c) { return c <= u' ' || c == 0x7F; }

// The sanitizer's rule, written out: blanks and control characters dropped at both ends,
// each one inside turned into a space.
std::u16string sanitized(const std::u16string &s) {
  size_t start = 0, end = s.size();
  while (start < end && blank(s[start])) start++;
  while (end > start && blank(s[end - 1])) end--;
  std::u16string out;
  for (size_t i = start; i < end; i++) out += blank(s[i]) ? u' ' : s[i];
  return out;
}

// The ASCII text before the section's first NUL, or nothing when a byte there is not ASCII.
bool ascii_text(const uint8_t *data, size_t size, std::u16string *text) {
  for (size_t i = 0; i < size && data[i]; i++) {
    if (data[i] >= 0x80) return false;
    *text += char16_t(data[i]);
  }
  return true;
}

void check(const char16_t *cmdline, const uint8_t *section, size_t size) {
  std::u16string got = cmdline ? cmdline : u"";
  for (char16_t c : got)
    if ((c < u' ' && c != 0) || c == 0x7F || (c >= 0xD800 && c <= 0xDFFF)) {
      fprintf(stderr, "unit 0x%04x in the command line\n", unsigned(c));
      abort();
    }
  if (!got.empty() && (got.front() == u' ' || got.back() == u' ')) abort();
  if (got.size() > size) abort();
  std::u16string ascii;
  if (ascii_text(section, size, &ascii) && got != sanitized(ascii)) {
    fprintf(stderr, "the ASCII section's text changed\n");
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace mirvane;
  if (size < 1) return 0;
  uint8_t flags = data[0];
  data++, size--;
  fuzz::boot_machine({.smbios = false});
  if (flags & 1) fake::fw().put_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, 6, {1});

  fuzz::aligned_input section(data, size);
  EFI_LOADED_IMAGE_PROTOCOL *image = fake::fw().loaded_image();
  image->ImageBase = section.data();
  SectionLocation sections[KNOWN_SECTION_COUNT] = {};
  sections[KNOWN_SECTION_CMDLINE] = {size, 0, size, 0};

  char16_t *cmdline = (flags & 2) ? xstrdup16(u"debug") : nullptr;
  int measured = -1;
  settle_command_line(image, sections, &cmdline, &measured);
  // The section counts only when the caller gave nothing or Secure Boot holds.
  if (size && (!(flags & 2) || (flags & 1))) check(cmdline, data, size);
  cmdline_append_addons(&cmdline, u"from-an-addon", &measured);
  mirvane::free(cmdline);
  fuzz::expect_clean_firmware();
  return 0;
}
