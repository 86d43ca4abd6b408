// PE image checks and the location of named sections in a unified image, its profiles
// and the kernel image it carries.
#pragma once

#include "boot/chid.h"
#include "efi/efi.h"
#include "efi/pe.h"

namespace mirvane {

// Where one section lies; all zero when it was not located.
struct SectionLocation {
  uint64_t mem_size;
  uint64_t mem_offset;
  uint64_t raw_size;
  uint64_t raw_offset;
};

enum KnownSection {
  KNOWN_SECTION_TOVAK,
  KNOWN_SECTION_OSREL,
  KNOWN_SECTION_CMDLINE,
  KNOWN_SECTION_INITRD,
  KNOWN_SECTION_UCODE,
  KNOWN_SECTION_SPLASH,
  KNOWN_SECTION_DTB,
  KNOWN_SECTION_UNAME,
  KNOWN_SECTION_SBAT,
  KNOWN_SECTION_PCRSIG,
  KNOWN_SECTION_PCRPKEY,
  KNOWN_SECTION_PROFILE,
  KNOWN_SECTION_DTBAUTO,
  KNOWN_SECTION_HWIDS,
  KNOWN_SECTION_EFIFW,
  KNOWN_SECTION_COUNT,
};

// NULL-terminated name lists.
extern const char *const known_section_names[KNOWN_SECTION_COUNT + 1];
extern const char *const compat_section_names[2];
extern const char *const hwids_section_names[2];

// Selects the sections before the first ".profile" header.
constexpr uint32_t PROFILE_BASE = UINT32_MAX;

// The header of every ".efifw" blob.
constexpr uint32_t EFIFW_MAGIC = 0xFEEDDEAD;
struct EfifwBlobHeader {
  uint32_t magic;
  uint32_t id_offset;
  uint32_t id_length;
  uint32_t payload_length;
};
static_assert(sizeof(EfifwBlobHeader) == 16);

bool verify_pe(const uint8_t *dos, const uint8_t *pe, bool allow_compatibility);

EFI_STATUS pe_section_table_from_base(const void *base, size_t size,
                                      const IMAGE_SECTION_HEADER **ret_section_table,
                                      size_t *ret_n_section_table, size_t *ret_size_of_image);

bool pe_section_name_equal(const char *a, const char *b);

// `hwids` (the .hwids bytes) and `device` (the matched HwidRecord inside them) are both
// given or both NULL.
void pe_locate_sections_internal(const IMAGE_SECTION_HEADER *section_table, size_t n_section_table,
                                 const char *const section_names[], size_t validate_base,
                                 size_t validate_size, const void *hwids, const void *device,
                                 SectionLocation *ret_sections);

void pe_locate_sections(const IMAGE_SECTION_HEADER *section_table, size_t n_section_table,
                        const char *const section_names[], size_t validate_base, size_t validate_size,
                        SectionLocation *ret_sections);

EFI_STATUS pe_locate_profile_sections(const IMAGE_SECTION_HEADER *section_table, size_t n_section_table,
                                      uint32_t profile, size_t validate_base, size_t validate_size,
                                      SectionLocation *ret_sections);

// Header checks of the embedded kernel image.
EFI_STATUS pe_kernel_info(const void *base, size_t size, uint32_t *ret_entry_point,
                          uint32_t *ret_compat_entry_point, uint32_t *ret_size_of_image,
                          uint32_t *ret_section_alignment);
EFI_STATUS pe_kernel_check_no_relocation(const void *base);
bool pe_kernel_check_nx_compat(const void *base);

}  // namespace mirvane
