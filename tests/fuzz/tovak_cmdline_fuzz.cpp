// tovak's command line from the load options a loader passed: the UTF-16 to UTF-8
// conversion with its length bound, the tokenizer and the options it acts on (efi=,
// mem_encrypt=, video=efifb:...), and the integer parsers of option values.
// Input: the load options' bytes.
// -max_len=8188 (2047 characters of four UTF-8 bytes, as UTF-16 at most)
#include <cstring>
#include <vector>

#include "cmdline.h"
#include "config.h"
#include "files.h"
#include "firmware/fake_firmware.h"
#include "globals.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace tovak;
  if (size > 4 * COMMAND_LINE_MAX) return 0;
  fake::fw().reset();
  ST = fake::fw().system_table();
  StubOptions = {};
  log_level = DEFAULT_LOG_LEVEL;
  secure_boot_mode_reset();
  files_reset();

  std::vector<char16_t> options((size + 1) / 2, 0);
  if (size) memcpy(options.data(), data, size);
  EFI_LOADED_IMAGE_PROTOCOL *image = fake::fw().loaded_image();
  image->LoadOptions = size ? options.data() : nullptr;
  image->LoadOptionsSize = UINT32(size);

  char *line = nullptr;
  if (get_cmdline(image, &line) == EFI_SUCCESS) {
    if (strlen(line) > COMMAND_LINE_MAX) __builtin_trap();
    const char *end = nullptr;
    (void)parse_size_suffix(line, &end);
    int ints[4] = {};
    (void)parse_int_list(line, 4, ints);
    const char *p = line;
    int value = 0;
    (void)parse_int_option(&p, &value);
    ST->BootServices->FreePool(line);
  }

  const auto &problems = fake::fw().problems();
  if (!problems.empty() || !fake::fw().leaks().empty()) {
    fprintf(stderr, "firmware misuse or leak: %s\n", problems.empty() ? "leak" : problems.front().c_str());
    abort();
  }
  return 0;
}
