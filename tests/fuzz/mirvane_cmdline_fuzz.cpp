// The profile and command line the caller passes: the UEFI shell's arguments ("@<n>" and
// the words joined) or the load options (text only, "@<n> " taken off, sanitized), then
// measured and joined with the addons' text.
// Input: a flags byte (bit 0: from the shell, the rest split at NUL units into
// arguments; bit 1: a TPM), then UTF-16 units.
// -max_len=8192
#include <cstring>
#include <vector>

#include "boot/cmdline.h"
#include "boot/util.h"
#include "efi/shell-parameters.h"
#include "firmware/fake_firmware.h"
#include "firmware/fake_tcg2.h"
#include "fuzz-machine.h"

namespace {

constexpr size_t ARGUMENTS_MAX = 8;
constexpr size_t INPUT_MAX = 8192;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace mirvane;
  if (size < 1 || size > INPUT_MAX) return 0;
  fuzz::boot_machine({.smbios = false});
  uint8_t flags = data[0];
  data++, size--;
  if (flags & 2) fake::install_tcg2();

  // The units, with a NUL behind the last as the shell's strings have.
  std::vector<char16_t> units(size / 2 + 1, 0);
  std::memcpy(units.data(), data, size / 2 * 2);
  EFI_SHELL_PARAMETERS_PROTOCOL shell{};
  std::vector<char16_t *> argv{const_cast<char16_t *>(u"mirvane.efi")};
  if (flags & 1) {
    for (size_t i = 0; i < units.size() && argv.size() < ARGUMENTS_MAX; i += std::char_traits<char16_t>::length(&units[i]) + 1)
      argv.push_back(&units[i]);
    shell.Argv = argv.data();
    shell.Argc = argv.size();
    fake::fw().install_protocol(fake::fw().image_handle(), EFI_SHELL_PARAMETERS_PROTOCOL_GUID, &shell);
  }
  EFI_LOADED_IMAGE_PROTOCOL *image = fake::fw().loaded_image();
  image->LoadOptions = size ? static_cast<void *>(units.data()) : nullptr;
  image->LoadOptionsSize = UINT32(size);

  uint32_t profile = 0;
  char16_t *cmdline = nullptr;
  process_arguments(fake::fw().image_handle(), image, &profile, &cmdline);
  SectionLocation sections[KNOWN_SECTION_COUNT] = {};
  int measured = 0;
  settle_command_line(image, sections, &cmdline, &measured);
  cmdline_append_addons(&cmdline, u" \tfrom-an-addon ", &measured);
  mirvane::free(cmdline);
  fuzz::expect_clean_firmware();
  return 0;
}
