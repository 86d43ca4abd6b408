// The device tree tovak hands the kernel, rebuilt from a tree that came from a "dtb=" file
// on the disk or from the firmware, with the /chosen properties from the command line.
// Input: the command line up to the first NUL (at most 256 bytes), then the tree.
// -max_len=1048833 (a tree of 1 MiB behind the longest command line and its NUL)
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fdt-build.h"
#include "firmware/fake_firmware.h"
#include "globals.h"

namespace {

constexpr size_t CMDLINE_MAX = 256;
constexpr size_t TREE_MAX = 1u << 20;
constexpr size_t PAGE = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace tovak;
  const uint8_t *nul = static_cast<const uint8_t *>(memchr(data, 0, std::min(size, CMDLINE_MAX + 1)));
  if (!nul) return 0;
  std::string cmdline(reinterpret_cast<const char *>(data), size_t(nul - data));
  size_t tree_size = size - size_t(nul + 1 - data);
  if (tree_size > TREE_MAX) return 0;
  fake::fw().reset();
  ST = fake::fw().system_table();

  // The tree as a file is loaded: into whole zeroed pages behind it.
  std::vector<uint64_t> tree((tree_size + PAGE - 1) / PAGE * PAGE / 8 + PAGE / 8, 0);
  std::memcpy(tree.data(), nul + 1, tree_size);
  static std::vector<uint64_t> new_fdt(NEW_FDT_SIZE / 8);
  (void)build_fdt(tree_size ? tree.data() : nullptr, tree_size, new_fdt.data(), cmdline.c_str());

  if (!fake::fw().problems().empty() || !fake::fw().leaks().empty()) {
    fprintf(stderr, "firmware misuse or leak\n");
    abort();
  }
  return 0;
}
