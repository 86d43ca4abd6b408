// The unified image's PE headers as the firmware loaded them: the section table, the
// base and profile sections, and the hardware choice of .dtbauto/.efifw through .hwids.
// Input: one flags byte (bit 0: the firmware has a device tree of its own), then the
// image as it lies in memory; a loader leaves zeros up to SizeOfImage.
// -max_len=1048577 (an image of 1 MiB behind the flags byte)
#include "boot/pe.h"
#include "fuzz-machine.h"

namespace {

constexpr size_t IMAGE_MAX = 1u << 20;
constexpr uint32_t PROFILES_TRIED = 3;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace mirvane;
  if (size < 1) return 0;
  fuzz::boot_machine({.firmware_devicetree = (data[0] & 1) != 0});
  data++, size--;

  // The headers are read over the input, the sections over the image in memory.
  fuzz::aligned_input file(data, size);
  const IMAGE_SECTION_HEADER *table = nullptr;
  size_t n_table = 0, size_of_image = 0;
  if (pe_section_table_from_base(file.data(), file.size(), &table, &n_table, &size_of_image) != EFI_SUCCESS)
    return 0;
  if (size_of_image > IMAGE_MAX) return 0;
  fuzz::aligned_input image(data, size, size_of_image);
  if (pe_section_table_from_base(image.data(), image.size(), &table, &n_table, &size_of_image) != EFI_SUCCESS)
    __builtin_trap();  // more bytes behind the same headers cannot make them unreadable

  uintptr_t base = reinterpret_cast<uintptr_t>(image.data());
  SectionLocation sections[KNOWN_SECTION_COUNT] = {};
  (void)pe_locate_profile_sections(table, n_table, PROFILE_BASE, base, size_of_image, sections);
  for (const SectionLocation &s : sections)
    if (s.mem_size && (s.mem_offset > size_of_image || s.mem_size > size_of_image - s.mem_offset)) __builtin_trap();
  for (uint32_t profile = 0; profile < PROFILES_TRIED; profile++) {
    SectionLocation profile_sections[KNOWN_SECTION_COUNT] = {};
    (void)pe_locate_profile_sections(table, n_table, profile, base, size_of_image, profile_sections);
  }
  fuzz::expect_clean_firmware();
  return 0;
}
