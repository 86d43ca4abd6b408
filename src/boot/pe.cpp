// PE header checks and section location for the unified image, its addons and the
// kernel image it carries. All header fields are read at their offsets with explicit
// little-endian loads, after the bytes holding them were bounded.
#include "boot/pe.h"

#include "boot/devicetree.h"
#include "boot/efi-log.h"
#include "boot/efi-string.h"
#include "boot/util.h"

namespace mirvane {

// Checks PE headers in memory, finds sections by name and reports how a kernel image is to be
// entered. Bounds checks on the DOS header come first, then verify_pe, then the section table,
// from which pe_locate_sections fills one SectionLocation per requested name. For .dtbauto and
// .efifw the name is not enough: a candidate must also fit the machine, judged by .hwids records
// or the firmware's devicetree. A name that is not found leaves its slot untouched, so slots need
// zeroing beforehand, and one lookup can be layered over another.
const char *const known_section_names[KNOWN_SECTION_COUNT + 1] = {
    ".tovak", ".osrel", ".cmdline", ".initrd", ".ucode",   ".splash", ".dtb",   ".uname",
    ".sbat",  ".pcrsig", ".pcrpkey", ".profile", ".dtbauto", ".hwids",  ".efifw", nullptr,
};
// The lookup walks a name list until NULL, so even a single name needs the terminator.
const char *const compat_section_names[2] = {".compat", nullptr};
const char *const hwids_section_names[2] = {".hwids", nullptr};

namespace {

constexpr uint32_t PAGE_ALIGNMENT = 4096;
constexpr size_t SECTION_HEADER_SIZE = sizeof(IMAGE_SECTION_HEADER);

uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
// Each byte is widened before shifting; p[3] would otherwise be shifted as a signed int, into the
// sign bit when it is 0x80 or more.
uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }

const uint8_t *bytes(const void *p) { return static_cast<const uint8_t *>(p); }

// The name field has no terminator when all eight bytes are used, as with .cmdline, so the result
// must go through pe_section_name_equal and not a plain string function.
const char *section_name(const IMAGE_SECTION_HEADER *h) { return reinterpret_cast<const char *>(h->Name); }

// The DOS-header checks shared by the section-table and kernel readers; the PE headers
// then have at least PE_MIN_HEADERS_SIZE readable bytes.
bool pe_headers_in_bounds(const uint8_t *base, size_t size, uint32_t *ret_lfanew) {
  if (size < DOS_HEADER_SIZE || le16(base + DOS_E_MAGIC) != IMAGE_DOS_SIGNATURE) return false;
  uint32_t lfanew = le32(base + DOS_E_LFANEW);
  // The comparison with size comes before the subtraction, which would otherwise wrap for an
  // lfanew such as 0xFFFFFFF0 and let it pass.
  if (lfanew < DOS_HEADER_SIZE || lfanew > size || size - lfanew < PE_MIN_HEADERS_SIZE) return false;
  *ret_lfanew = lfanew;
  return true;
}

// The section table must fit in the readable bytes and lie aligned for its records, which
// are read as structures; returns its offset from base.
bool pe_section_table_in_bounds(const uint8_t *base, size_t size, uint32_t lfanew, size_t *ret_offset) {
  const uint8_t *pe = base + lfanew;
  // The table follows the optional header, whose length the file states itself: a PE header at
  // 128, 24 bytes of signature and file header and a 240-byte optional header put it at 392.
  size_t offset = size_t(lfanew) + PE_OPTIONAL_HEADER + le16(pe + PE_SIZE_OF_OPTIONAL_HEADER);
  if (offset > size) return false;
  if ((reinterpret_cast<uintptr_t>(base) + offset) % alignof(IMAGE_SECTION_HEADER) != 0) return false;
  // The count is at most 65535, so the product cannot overflow, and the test on offset above keeps
  // the subtraction from wrapping.
  if (size_t(le16(pe + PE_NUMBER_OF_SECTIONS)) * SECTION_HEADER_SIZE > size - offset) return false;
  *ret_offset = offset;
  return true;
}

// Compares against the room left above validate_base instead of adding to it, as the sum of
// address and end could wrap. With 0x1000 bytes of room, an end of 0x1000 passes and 0x1001 does
// not.
bool range_below_address_top(size_t validate_base, uint64_t offset, uint64_t length) {
  uint64_t end = offset + length; // both are 32-bit values: no wrap here
  return end <= UINT64_MAX - validate_base;
}

// The type and match string of a hardware-ID record, read without assuming alignment.
uint32_t record_type(const void *device) {
  // The type sits in the upper bits of the descriptor, so the shift alone isolates it.
  return le32(bytes(device) + offsetof(HwidRecord, descriptor)) >> HWID_RECORD_TYPE_SHIFT;
}
uint32_t record_match_offset(const void *device) { return le32(bytes(device) + offsetof(HwidRecord, match_offset)); }

// The firmware's own tree decides by its root "compatible" when it has one; otherwise a
// matched devicetree record names the "compatible" to pick.
bool pe_use_this_dtb(const void *dtb, size_t dtb_size, const void *hwids, const void *device,
                     size_t section_nr) {
  ASSERT(dtb);
  const void *firmware_dtb = config_table_lookup(&EFI_DTB_TABLE_GUID);
  const char *firmware_compatible = firmware_dtb ? devicetree_get_compatible(firmware_dtb) : nullptr;
  if (firmware_compatible) return devicetree_match_by_compatible(dtb, dtb_size, firmware_compatible) == EFI_SUCCESS;

  if (!hwids || !device) return false;
  // The offset counts from the start of the .hwids section, and 0 stands for a record without a
  // string.
  uint32_t match_offset = record_match_offset(device);
  if (record_type(device) != HWID_RECORD_DEVICETREE || match_offset == 0) return false;
  EFI_STATUS status =
      devicetree_match_by_compatible(dtb, dtb_size, static_cast<const char *>(hwids) + match_offset);
  // A blob that merely does not match is normal while several candidates are tried, so only a
  // malformed one is reported as an error.
  if (status == EFI_INVALID_PARAMETER) log_error_status(status, "Found bad DT blob in PE section %zu", section_nr);
  return status == EFI_SUCCESS;
}

// Accepts a blob whose header, identifier and payload length fit in the section and whose
// identifier is one terminated string. pe_use_this_firmware depends on this before it compares the
// identifier as a C string.
bool efifw_blob_valid(const uint8_t *blob, size_t blob_size) {
  if ((reinterpret_cast<uintptr_t>(blob) & 7) != 0 || blob_size < sizeof(EfifwBlobHeader)) return false;
  if (le32(blob + offsetof(EfifwBlobHeader, magic)) != EFIFW_MAGIC) return false;
  uint32_t id_offset = le32(blob + offsetof(EfifwBlobHeader, id_offset));
  uint32_t id_length = le32(blob + offsetof(EfifwBlobHeader, id_length));
  uint32_t payload_length = le32(blob + offsetof(EfifwBlobHeader, payload_length));
  if (id_offset < sizeof(EfifwBlobHeader)) return false;
  // The first cast makes the whole sum 64-bit; three 32-bit fields added in 32 bits could wrap to
  // a small number and pass.
  if (uint64_t(id_offset) + id_length + payload_length > blob_size) return false;
  if (id_length == 0) return false;
  for (uint32_t i = 0; i < id_length; i++)
    if (blob[id_offset + i] == 0) return i == id_length - 1;
  return false;
}

// Decides whether one .efifw candidate suits this machine by comparing its identifier with the
// string of the matched record. Unlike the devicetree case, nothing in the firmware can stand in
// for the record, so without one the answer is false.
bool pe_use_this_firmware(const void *efifw, size_t efifw_size, const void *hwids, const void *device,
                          size_t section_nr) {
  ASSERT(efifw);
  if (!hwids || !device) return false;
  uint32_t match_offset = record_match_offset(device);
  if (record_type(device) != HWID_RECORD_UEFI_FW || match_offset == 0) return false;

  const uint8_t *blob = bytes(efifw);
  if (!efifw_blob_valid(blob, efifw_size)) {
    log_error_status(EFI_INVALID_PARAMETER, "Found bad efifw blob in PE section %zu", section_nr);
    return false;
  }
  const char *id = reinterpret_cast<const char *>(blob + le32(blob + offsetof(EfifwBlobHeader, id_offset)));
  return streq8(id, static_cast<const char *>(hwids) + match_offset);
}

// Reads the candidate at its memory address, so locate_one must have checked its range against the
// image first. Names other than the two hardware-dependent ones are accepted as they are.
bool section_chosen(const char *name, const IMAGE_SECTION_HEADER *h, size_t validate_base,
                    const void *hwids, const void *device, size_t section_nr) {
  const void *blob = reinterpret_cast<const void *>(validate_base + h->VirtualAddress);
  if (pe_section_name_equal(name, ".dtbauto"))
    return pe_use_this_dtb(blob, h->VirtualSize, hwids, device, section_nr);
  if (pe_section_name_equal(name, ".efifw"))
    return pe_use_this_firmware(blob, h->VirtualSize, hwids, device, section_nr);
  return true;
}

// Both locate_one and pe_locate_sections ask this, and section_chosen holds the matching test for
// each name; a further hardware-dependent section has to be added in both places.
bool needs_hardware_choice(const char *name) {
  return pe_section_name_equal(name, ".dtbauto") || pe_section_name_equal(name, ".efifw");
}

// Takes the first header that has the name and passes the checks; one that fails is skipped, not
// treated as an error, so a later header of the same name can still win. When none passes, *ret is
// not written.
void locate_one(const IMAGE_SECTION_HEADER *section_table, size_t n_section_table, const char *name,
                size_t validate_base, size_t validate_size, const void *hwids, const void *device,
                SectionLocation *ret) {
  // Without the image in memory the hardware choice cannot look at the blobs.
  if (needs_hardware_choice(name) && validate_base == 0) return;
  for (size_t i = 0; i < n_section_table; i++) {
    const IMAGE_SECTION_HEADER *h = section_table + i;
    if (!pe_section_name_equal(section_name(h), name)) continue;
    // The sum is 64-bit because both fields are 32-bit and could wrap together. A range that ends
    // exactly at validate_size is accepted.
    if (uint64_t(h->VirtualAddress) + h->VirtualSize > validate_size) continue;
    if (validate_base != 0 && !range_below_address_top(validate_base, h->VirtualAddress, h->VirtualSize))
      continue;
    // A validate_base of 0 means there is no memory address to work with, so the address check and
    // the look into the blob are both left out and only the range counts.
    if (validate_base != 0 && !section_chosen(name, h, validate_base, hwids, device, i)) continue;
    *ret = SectionLocation{
        .mem_size = h->VirtualSize,
        .mem_offset = h->VirtualAddress,
        .raw_size = h->SizeOfRawData < h->VirtualSize ? h->SizeOfRawData : h->VirtualSize,
        .raw_offset = h->PointerToRawData,
    };
    // The raw size was capped at the virtual size: 5120 file bytes for a 5000-byte section count
    // as 5000, dropping the padding, while 512 file bytes for an 8192-byte section stay 512.
    return;
  }
}

// Number of headers from `start` (a ".profile" header) up to the next ".profile" or the end.
size_t pe_section_table_find_profile_length(const IMAGE_SECTION_HEADER *section_table, size_t n_section_table,
                                            const IMAGE_SECTION_HEADER *start) {
  ASSERT(start >= section_table);
  ASSERT(start < section_table + n_section_table);
  ASSERT_TEXT(pe_section_name_equal(section_name(start), ".profile"),
              "pe_section_name_equal((const char *) start->Name, \".profile\")");
  const IMAGE_SECTION_HEADER *end = section_table + n_section_table;
  // Starting one past the given header makes the result at least 1. For .osrel, .profile,
  // .cmdline, .profile and a start at the second header, the length is 2.
  const IMAGE_SECTION_HEADER *p = start + 1;
  while (p < end && !pe_section_name_equal(section_name(p), ".profile")) p++;
  return size_t(p - start);
}

// The header counted `profile` among the ".profile" headers, or NULL.
const IMAGE_SECTION_HEADER *find_profile_start(const IMAGE_SECTION_HEADER *section_table, size_t n_section_table,
                                               uint32_t profile) {
  // Profiles are numbered from 0 in table order, so profile 1 is the second .profile header.
  uint32_t seen = 0;
  for (size_t i = 0; i < n_section_table; i++) {
    if (!pe_section_name_equal(section_name(section_table + i), ".profile")) continue;
    if (seen == profile) return section_table + i;
    seen++;
  }
  return nullptr;
}

// The base part is what precedes the first .profile header: the whole table when there is none,
// and 0 headers when the table opens with one.
size_t base_range_length(const IMAGE_SECTION_HEADER *section_table, size_t n_section_table) {
  size_t n = 0;
  while (n < n_section_table && !pe_section_name_equal(section_name(section_table + n), ".profile")) n++;
  return n;
}

// The walk over the ".compat" records for the native machine's entry point.
EFI_STATUS compat_entry_point(const uint8_t *records, size_t length, uint32_t size_of_image,
                              uint32_t *ret_entry_point) {
  constexpr uint8_t COMPAT_ENTRY_TYPE_ENTRY_POINT = 1;
  constexpr size_t COMPAT_ENTRY_MIN_SIZE = 8;
  while (true) {
    uint8_t type = records[0], record_size = records[1];
    // Type 0 ends the list. A size of 0 would keep the walk on the same record forever, and one
    // above the remaining length would lead outside the section.
    if (type == 0 || record_size == 0 || record_size > length) return EFI_UNSUPPORTED;
    // The fields used are the machine at byte 2 and the entry point at byte 4, so a record needs 8
    // bytes to hold them.
    if (type == COMPAT_ENTRY_TYPE_ENTRY_POINT && record_size >= COMPAT_ENTRY_MIN_SIZE &&
        le16(records + 2) == IMAGE_FILE_MACHINE_ARM64) {
      uint32_t entry = le32(records + 4);
      if (entry == 0) return EFI_UNSUPPORTED;
      // An entry outside the image is a broken file, reported differently from a list that simply
      // has no entry for this machine.
      if (entry >= size_of_image) return EFI_LOAD_ERROR;
      *ret_entry_point = entry;
      return EFI_SUCCESS;
    }
    records += record_size;
    length -= record_size;
    // With 16 bytes and a first record of 8, another 8 remain and the walk goes on; with 12 bytes
    // only 4 remain and it stops.
    if (length < COMPAT_ENTRY_MIN_SIZE) return EFI_UNSUPPORTED;
  }
}

EFI_STATUS pe_kernel_compat_entry(const uint8_t *base, size_t size, uint32_t lfanew, uint32_t size_of_image,
                                  uint32_t *ret_entry_point) {
  size_t table_offset;
  if (!pe_section_table_in_bounds(base, size, lfanew, &table_offset)) return EFI_UNSUPPORTED;
  // Zeroed because the lookup leaves the slot alone when nothing is found; a mem_size of 0 then
  // means there is no .compat section.
  SectionLocation compat = {};
  pe_locate_sections(reinterpret_cast<const IMAGE_SECTION_HEADER *>(base + table_offset),
                     le16(base + lfanew + PE_NUMBER_OF_SECTIONS), compat_section_names,
                     reinterpret_cast<size_t>(base), size_of_image, &compat);
  if (compat.mem_size == 0) return EFI_UNSUPPORTED;
  // The lookup checked the section against size_of_image, which is a claim of the header. The
  // bytes that can really be read are given by size, so the range is tested again.
  if (compat.mem_offset > size || compat.mem_size > size - compat.mem_offset) return EFI_UNSUPPORTED;
  if (compat.mem_size < 8) return EFI_UNSUPPORTED;
  return compat_entry_point(base + compat.mem_offset, compat.mem_size, size_of_image, ret_entry_point);
}

uint32_t pe_data_directory_offset(const uint8_t *pe) {
  // PE32+ has wider address and size fields than PE32, which moves the directories further into
  // the header.
  return le16(pe + PE_OPT_MAGIC) == IMAGE_NT_OPTIONAL_HDR32_MAGIC ? PE32_DATA_DIRECTORIES
                                                                   : PE32PLUS_DATA_DIRECTORIES;
}

// Follows the header offset without checking it, so the image must have passed the bounds checks,
// as it has after a successful pe_kernel_info.
const uint8_t *pe_of(const void *base) { return bytes(base) + le32(bytes(base) + DOS_E_LFANEW); }

} // namespace

// Reads fixed offsets from pe, so the caller must have made sure of PE_MIN_HEADERS_SIZE bytes
// there. allow_compatibility also admits an unknown machine type, which pe_kernel_info then
// resolves through the .compat section.
bool verify_pe(const uint8_t *dos, const uint8_t *pe, bool allow_compatibility) {
  ASSERT(dos);
  ASSERT(pe);
  if (le32(pe + PE_SIGNATURE) != IMAGE_NT_SIGNATURE) return false;
  uint16_t machine = le16(pe + PE_MACHINE);
  if (machine != IMAGE_FILE_MACHINE_ARM64 && !(machine == IMAGE_FILE_MACHINE_UNKNOWN && allow_compatibility))
    return false;
  if (le16(pe + PE_NUMBER_OF_SECTIONS) == 0) return false;
  uint16_t optional_size = le16(pe + PE_SIZE_OF_OPTIONAL_HEADER);
  switch (le16(pe + PE_OPT_MAGIC)) {
  case IMAGE_NT_OPTIONAL_HDR32_MAGIC:
    // Requiring more directories than the relocation index means that entry exists, which
    // pe_kernel_check_no_relocation relies on when it reads its size.
    return optional_size >= PE32_MIN_OPTIONAL_HEADER &&
           le32(pe + PE32_NUMBER_OF_RVA_AND_SIZES) > IMAGE_DIRECTORY_ENTRY_BASERELOC;
  case IMAGE_NT_OPTIONAL_HDR64_MAGIC:
    return optional_size >= PE32PLUS_MIN_OPTIONAL_HEADER &&
           le32(pe + PE32PLUS_NUMBER_OF_RVA_AND_SIZES) > IMAGE_DIRECTORY_ENTRY_BASERELOC;
  default:
    return false;
  }
}

// Accepts native images only, as no compatibility is allowed here. The table returned points into
// base and is valid only while that buffer is. The outputs are written after the last check.
EFI_STATUS pe_section_table_from_base(const void *base, size_t size,
                                      const IMAGE_SECTION_HEADER **ret_section_table,
                                      size_t *ret_n_section_table, size_t *ret_size_of_image) {
  ASSERT(base);
  const uint8_t *b = bytes(base);
  uint32_t lfanew;
  if (!pe_headers_in_bounds(b, size, &lfanew)) return EFI_LOAD_ERROR;
  const uint8_t *pe = b + lfanew;
  if (!verify_pe(b, pe, false)) return EFI_LOAD_ERROR;
  size_t table_offset;
  if (!pe_section_table_in_bounds(b, size, lfanew, &table_offset)) return EFI_LOAD_ERROR;

  *ret_section_table = reinterpret_cast<const IMAGE_SECTION_HEADER *>(b + table_offset);
  *ret_n_section_table = le16(pe + PE_NUMBER_OF_SECTIONS);
  if (ret_size_of_image) *ret_size_of_image = le32(pe + PE_SIZE_OF_IMAGE);
  return EFI_SUCCESS;
}

// Compares at most eight bytes, so a full-length name such as .profile matches without a
// terminator in the header; a shorter one matches when both sides end at the same place. Two NULL
// pointers count as equal.
bool pe_section_name_equal(const char *a, const char *b) {
  if (a == b) return true;
  if (!a || !b) return false;
  for (size_t i = 0; i < IMAGE_SIZEOF_SHORT_NAME; i++) {
    if (a[i] != b[i]) return false;
    if (a[i] == 0) return true;
  }
  return true;
}

// Entry n of section_names fills slot n of ret_sections, so the array needs as many slots as there
// are names and the order of the list is what callers index by.
void pe_locate_sections_internal(const IMAGE_SECTION_HEADER *section_table, size_t n_section_table,
                                 const char *const section_names[], size_t validate_base,
                                 size_t validate_size, const void *hwids, const void *device,
                                 SectionLocation *ret_sections) {
  ASSERT(section_table || n_section_table == 0);
  if (n_section_table == 0) return;
  for (size_t n = 0; section_names[n]; n++)
    locate_one(section_table, n_section_table, section_names[n], validate_base, validate_size, hwids, device,
               ret_sections + n);
}

void pe_locate_sections(const IMAGE_SECTION_HEADER *section_table, size_t n_section_table,
                        const char *const section_names[], size_t validate_base, size_t validate_size,
                        SectionLocation *ret_sections) {
  bool hardware_choice = false;
  for (size_t n = 0; section_names[n]; n++) hardware_choice = hardware_choice || needs_hardware_choice(section_names[n]);
  if (!hardware_choice)
    return pe_locate_sections_internal(section_table, n_section_table, section_names, validate_base,
                                       validate_size, nullptr, nullptr, ret_sections);

  ASSERT(validate_base != 0);
  SectionLocation hwids_section = {};
  pe_locate_sections_internal(section_table, n_section_table, hwids_section_names, validate_base, validate_size,
                              nullptr, nullptr, &hwids_section);
  // Without .hwids the firmware's own tree can still choose a .dtbauto, so the lookup runs with no
  // record instead of giving up.
  if (hwids_section.mem_size == 0)
    return pe_locate_sections_internal(section_table, n_section_table, section_names, validate_base,
                                       validate_size, nullptr, nullptr, ret_sections);

  const void *hwids = reinterpret_cast<const void *>(validate_base + hwids_section.mem_offset);
  size_t hwids_size = hwids_section.mem_size;
  const HwidRecord *device = nullptr;
  // Without a firmware tree, a devicetree record may choose a .dtbauto; this lookup's
  // choice stays, as no later lookup can choose one.
  if (!config_table_lookup(&EFI_DTB_TABLE_GUID)) {
    EFI_STATUS status = chid_match(hwids, hwids_size, HWID_RECORD_DEVICETREE, &device);
    if (!EFI_ERROR(status))
      pe_locate_sections_internal(section_table, n_section_table, section_names, validate_base, validate_size,
                                  hwids, device, ret_sections);
    else
      log_full(status, status == EFI_NOT_FOUND ? LOG_DEBUG : LOG_ERR,
               "HWID matching failed, no DT blob will be selected: %m");
  }

  // The record found here has the firmware type, which pe_use_this_dtb rejects, so this second
  // pass adds an .efifw without replacing the .dtbauto of the first. Plain sections are found
  // again with the same result.
  EFI_STATUS status = chid_match(hwids, hwids_size, HWID_RECORD_UEFI_FW, &device);
  if (!EFI_ERROR(status))
    return pe_locate_sections_internal(section_table, n_section_table, section_names, validate_base,
                                       validate_size, hwids, device, ret_sections);
  // A machine that no record describes is an ordinary case and goes to the debug log; other
  // failures are errors.
  log_full(status, status == EFI_NOT_FOUND ? LOG_DEBUG : LOG_ERR, "No UEFI FW will be selected: %m");
  // Still needed after a failed match, because the first pass may not have run and the plain
  // sections would then be missing.
  pe_locate_sections_internal(section_table, n_section_table, section_names, validate_base, validate_size,
                              nullptr, nullptr, ret_sections);
}

// Narrows the table to the base part or to one profile and looks up the known names in that range
// alone. As missing names leave their slots unchanged, locating a profile into the slots already
// filled from the base replaces just the sections that the profile brings.
EFI_STATUS pe_locate_profile_sections(const IMAGE_SECTION_HEADER *section_table, size_t n_section_table,
                                      uint32_t profile, size_t validate_base, size_t validate_size,
                                      SectionLocation *ret_sections) {
  ASSERT(section_table || n_section_table == 0);
  const IMAGE_SECTION_HEADER *start;
  size_t n;
  if (profile == PROFILE_BASE) {
    if (!section_table) return EFI_NOT_FOUND;
    ASSERT(n_section_table > 0);
    start = section_table;
    n = base_range_length(section_table, n_section_table);
  } else {
    if (!section_table || n_section_table == 0) return EFI_NOT_FOUND;
    start = find_profile_start(section_table, n_section_table, profile);
    if (!start) return EFI_NOT_FOUND;
    n = pe_section_table_find_profile_length(section_table, n_section_table, start);
  }
  pe_locate_sections(start, n, known_section_names, validate_base, validate_size, ret_sections);
  return EFI_SUCCESS;
}

// Gives either a native entry point or, for an image of unknown machine type, the one from its
// .compat section; the other output is 0. The outputs are written only on success.
EFI_STATUS pe_kernel_info(const void *base, size_t size, uint32_t *ret_entry_point,
                          uint32_t *ret_compat_entry_point, uint32_t *ret_size_of_image,
                          uint32_t *ret_section_alignment) {
  ASSERT(base);
  const uint8_t *b = bytes(base);
  uint32_t lfanew;
  if (!pe_headers_in_bounds(b, size, &lfanew)) return EFI_LOAD_ERROR;
  const uint8_t *pe = b + lfanew;
  if (!verify_pe(b, pe, true)) return EFI_LOAD_ERROR;

  uint32_t alignment = le32(pe + PE_SECTION_ALIGNMENT);
  // A power of two shares no bit with the number below it: 4096 & 4095 is 0, but 6144 & 6143 is
  // 4096. A bad value costs a warning and is replaced, so loading can go on.
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
    log_warning_status(EFI_SUCCESS, "PE SectionAlignment %u is not a power of 2, falling back to page alignment.",
                       alignment);
    alignment = PAGE_ALIGNMENT;
  }
  // EFI_UNSUPPORTED marks a well-formed image that cannot be used this way, as opposed to
  // EFI_LOAD_ERROR for a malformed one.
  if (le16(pe + PE_MAJOR_IMAGE_VERSION) == 0) return EFI_UNSUPPORTED;

  uint32_t size_of_image = le32(pe + PE_SIZE_OF_IMAGE);
  uint32_t entry = 0, compat_entry = 0;
  if (le16(pe + PE_MACHINE) == IMAGE_FILE_MACHINE_ARM64) {
    entry = le32(pe + PE_ADDRESS_OF_ENTRY_POINT);
    // The entry point is an offset into the image, so one equal to its size already lies outside.
    if (entry >= size_of_image) return EFI_LOAD_ERROR;
  } else {
    EFI_STATUS status = pe_kernel_compat_entry(b, size, lfanew, size_of_image, &compat_entry);
    if (EFI_ERROR(status)) return status;
  }
  *ret_entry_point = entry;
  *ret_compat_entry_point = compat_entry;
  *ret_size_of_image = size_of_image;
  *ret_section_alignment = alignment;
  return EFI_SUCCESS;
}

// Needs an image that verify_pe has accepted, since the directory is read without another check.
EFI_STATUS pe_kernel_check_no_relocation(const void *base) {
  ASSERT(base);
  const uint8_t *pe = pe_of(base);
  // Each data directory is {RVA u32, Size u32}; the size of directory 5 is what counts.
  uint32_t reloc_size = le32(pe + pe_data_directory_offset(pe) + IMAGE_DIRECTORY_ENTRY_BASERELOC * 8 + 4);
  if (reloc_size != 0)
    return log_error_status(EFI_LOAD_ERROR,
                            "Inner kernel image contains base relocations, which we do not support.");
  return EFI_SUCCESS;
}

bool pe_kernel_check_nx_compat(const void *base) {
  ASSERT(base);
  return (le16(pe_of(base) + PE_DLL_CHARACTERISTICS) & IMAGE_DLLCHARACTERISTICS_NX_COMPAT) != 0;
}

} // namespace mirvane
