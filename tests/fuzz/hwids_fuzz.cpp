// A ".hwids" section matched against this machine's CHIDs for both record types, and
// the ".dtbauto" and ".efifw" choice it makes in an image that carries it.
// Input: the section's bytes.
// -max_len=1048576 (a section of 1 MiB)
#include <cstring>
#include <vector>

#include "boot/chid.h"
#include "boot/pe.h"
#include "fuzz-machine.h"
#include "pe_image_builder.h"

namespace {

constexpr size_t SECTION_MAX = 1u << 20;

// An .efifw blob with this id, as the image build lays it out.
std::vector<uint8_t> efifw_blob(const std::string &id) {
  std::vector<uint8_t> b(sizeof(mirvane::EfifwBlobHeader));
  mirvane::EfifwBlobHeader h{mirvane::EFIFW_MAGIC, uint32_t(b.size()), uint32_t(id.size() + 1), 4};
  memcpy(b.data(), &h, sizeof h);
  b.insert(b.end(), id.begin(), id.end());
  b.push_back(0);
  b.insert(b.end(), {1, 2, 3, 4});
  return b;
}

// The image, in memory, with the section and two candidates of each kind.
std::vector<uint8_t> image_with(const uint8_t *hwids, size_t size) {
  petest::image img;
  img.add(".hwids", std::vector<uint8_t>(hwids, hwids + size));
  img.add(".dtbauto", fuzz::devicetree_with_compatible({"acme,other"}));
  img.add(".dtbauto", fuzz::devicetree_with_compatible({fuzz::FIRMWARE_COMPATIBLE}));
  img.add(".efifw", efifw_blob("fw-other"));
  img.add(".efifw", efifw_blob("fw-frob3"));
  img.add(".tovak", {0});
  return img.memory();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace mirvane;
  if (size > SECTION_MAX) return 0;
  fuzz::boot_machine();
  fuzz::aligned_input section(data, size);
  for (uint32_t type : {HWID_RECORD_DEVICETREE, HWID_RECORD_UEFI_FW}) {
    const HwidRecord *record = nullptr;
    if (chid_match(section.data(), section.size(), type, &record) != EFI_SUCCESS) continue;
    auto *r = reinterpret_cast<const uint8_t *>(record);
    if (r < section.data() || r + sizeof(HwidRecord) > section.data() + section.size()) __builtin_trap();
  }

  std::vector<uint8_t> memory = image_with(data, size);
  fuzz::aligned_input image(memory.data(), memory.size());
  const IMAGE_SECTION_HEADER *table = nullptr;
  size_t n_table = 0, size_of_image = 0;
  if (pe_section_table_from_base(image.data(), image.size(), &table, &n_table, &size_of_image) != EFI_SUCCESS)
    __builtin_trap();
  SectionLocation sections[KNOWN_SECTION_COUNT] = {};
  pe_locate_sections(table, n_table, known_section_names, reinterpret_cast<uintptr_t>(image.data()),
                     size_of_image, sections);
  fuzz::expect_clean_firmware();
  return 0;
}
