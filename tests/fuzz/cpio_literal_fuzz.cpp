// The single-file cpio archives made from the image's .pcrsig, .pcrpkey, .profile and
// .osrel sections and from the boot secret, then joined with the rest into the one
// initrd. Every archive is read back: newc records with the fields, names, padding and
// trailer of the format, holding exactly the section's bytes as the one file.
// Input, five parts (input-parts.h): the four sections in that order (an empty part is an
// absent section), then the boot secret (its first 32 bytes, zeros behind).
// -max_len=1048600 (sections of 1 MiB in all)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boot/initrd-assembly.h"
#include "boot/initrd.h"
#include "boot/util.h"
#include "firmware/fake_firmware.h"
#include "fuzz-machine.h"
#include "input-parts.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr size_t HEADER = 110;
constexpr char TRAILER[] = "TRAILER!!!";

[[noreturn]] void fail(const char *what, size_t at) {
  fprintf(stderr, "archive: %s at %zu\n", what, at);
  abort();
}

size_t round4(size_t v) { return (v + 3) & ~size_t(3); }

uint32_t hex_field(const uint8_t *p, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 8; i++) {
    char c = char(p[i]);
    uint32_t d = c >= '0' && c <= '9' ? uint32_t(c - '0') : c >= 'a' && c <= 'f' ? uint32_t(c - 'a' + 10) : c == 'B' ? 11 : 16;
    if (d == 16) fail("a field that is not hex", at);
    v = v << 4 | d;
  }
  return v;
}

struct record {
  uint32_t mode;
  std::string name;
  bytes contents;
};

// The records of an archive, the trailer last; aborts on anything the format forbids.
std::vector<record> read_archive(const uint8_t *a, size_t size) {
  std::vector<record> out;
  size_t at = 0;
  for (;;) {
    if (size - at < HEADER || std::memcmp(a + at, "070701", 6) != 0) fail("no record header", at);
    uint32_t field[13];
    for (int i = 0; i < 13; i++) field[i] = hex_field(a + at + 6 + 8 * i, at);
    for (int i : {2, 3, 5, 7, 8, 9, 10, 12})
      if (field[i] != 0) fail("a field that must be 0", at);
    if (field[4] != 1) fail("links other than 1", at);
    size_t name_size = field[11], file_size = field[6];
    size_t data_at = round4(at + HEADER + name_size), end = data_at + round4(file_size);
    if (name_size == 0 || end > size || end < data_at) fail("a record past the end", at);
    if (a[at + HEADER + name_size - 1] != 0) fail("a name without its NUL", at);
    for (size_t i = at + HEADER + name_size; i < data_at; i++)
      if (a[i]) fail("name padding", i);
    for (size_t i = data_at + file_size; i < end; i++)
      if (a[i]) fail("contents padding", i);
    record r{field[1], std::string(reinterpret_cast<const char *>(a + at + HEADER), name_size - 1),
             bytes(a + data_at, a + data_at + file_size)};
    at = end;
    bool trailer = r.name == TRAILER;
    out.push_back(std::move(r));
    if (trailer) break;
  }
  if (at != size) fail("bytes after the trailer", at);
  return out;
}

// ".extra" (a directory), ".extra/<name>" holding contents, the trailer.
void check_archive(const mirvane::iovec &v, const char *name, const bytes &contents, uint32_t file_mode) {
  if (!v.iov_base) fail("no archive for a section", 0);
  std::vector<record> r = read_archive(static_cast<const uint8_t *>(v.iov_base), v.iov_len);
  if (r.size() != 3 || r[0].name != ".extra" || r[0].mode != (040000 | 0555) || !r[0].contents.empty() ||
      r[1].name != std::string(".extra/") + name || r[1].mode != (0100000 | file_mode) || r[1].contents != contents)
    fail("records other than the directory and the file", 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace mirvane;
  std::vector<bytes> parts = fuzz::input_parts(data, size, 5);
  fuzz::boot_machine({.smbios = false});

  // The sections one after another in the image, each 8-byte aligned.
  bytes image_bytes;
  SectionLocation sections[KNOWN_SECTION_COUNT] = {};
  constexpr KnownSection kinds[] = {KNOWN_SECTION_PCRSIG, KNOWN_SECTION_PCRPKEY, KNOWN_SECTION_PROFILE,
                                    KNOWN_SECTION_OSREL};
  for (size_t i = 0; i < std::size(kinds); i++) {
    image_bytes.resize((image_bytes.size() + 7) & ~size_t(7));
    sections[kinds[i]] = {parts[i].size(), image_bytes.size(), parts[i].size(), 0};
    image_bytes.insert(image_bytes.end(), parts[i].begin(), parts[i].end());
  }
  fuzz::aligned_input image_memory(image_bytes.data(), image_bytes.size());
  EFI_LOADED_IMAGE_PROTOCOL *image = fake::fw().loaded_image();
  image->ImageBase = image_memory.data();
  bytes secret(INITRD_BOOT_SECRET_SIZE, 0);
  std::copy_n(parts[4].begin(), std::min(parts[4].size(), secret.size()), secret.begin());

  iovec slots[INITRD_SLOT_COUNT] = {};
  generate_embedded_initrds(image, sections, secret.data(), slots);
  for (const EmbeddedInitrdSource &source : embedded_initrd_sources) {
    const bytes &contents = parts[std::find(std::begin(kinds), std::end(kinds), source.section) - std::begin(kinds)];
    std::string name(source.file_name, source.file_name + std::char_traits<char16_t>::length(source.file_name));
    if (contents.empty() != !slots[source.slot].iov_base) fail("an archive for an absent section", 0);
    if (!contents.empty()) check_archive(slots[source.slot], name.c_str(), contents, 0444);
  }
  bool secret_set = std::any_of(secret.begin(), secret.end(), [](uint8_t b) { return b != 0; });
  if (secret_set != bool(slots[INITRD_SLOT_BOOT_SECRET].iov_base)) fail("the boot secret's archive", 0);
  if (secret_set) check_archive(slots[INITRD_SLOT_BOOT_SECRET], "boot-secret", secret, 0400);

  // Joined: a lone piece as it is, more each at a multiple of 4 with zeros between.
  iovec *list = nullptr;
  size_t n_list = 0, pages = 0;
  append_initrd_slots(slots, &list, &n_list);
  std::vector<bytes> pieces;
  for (size_t i = 0; i < n_list; i++) {
    const uint8_t *p = static_cast<const uint8_t *>(list[i].iov_base);
    pieces.emplace_back(p, p + list[i].iov_len);
  }
  iovec initrd = {};
  if (combine_initrds(list, n_list, slots, &initrd, &pages) != EFI_SUCCESS) abort();
  size_t at = 0;
  for (const bytes &piece : pieces) {
    if (at + piece.size() > initrd.iov_len ||
        std::memcmp(static_cast<const uint8_t *>(initrd.iov_base) + at, piece.data(), piece.size()) != 0)
      fail("a piece of the joined initrd", at);
    at = pieces.size() == 1 ? piece.size() : round4(at + piece.size());
  }
  if (at != initrd.iov_len) fail("the joined initrd's length", at);
  if (pages) fake::fw().boot_services()->FreePages(reinterpret_cast<uintptr_t>(initrd.iov_base), pages);
  mirvane::free(list);
  initrd_slots_free(slots);
  fuzz::expect_clean_firmware();
  return 0;
}
