// Writes the seed corpus of every harness into <dir>/<harness>/: small valid inputs that
// reach each parser's main paths, built with the unit tests' image, tree, disk and
// SMBIOS builders and the CHIDs of the harnesses' machine, and real examples: QEMU's
// device tree of the virt machine, a unified image built of the real stub and tovak,
// tovak's own payload, and what AAVMF with a TPM handed tovak in a boot (the event log,
// the final-events table and the memory map, kept in tests/fuzz/samples).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "boot/chid.h"
#include "boot/cpio.h"
#include "efi/graphics-output.h"
#include "efi/pe.h"
#include "firmware/fake_firmware.h"
#include "fuzz-machine.h"
#include "firmware/fake_disk.h"
#include "firmware/fake_hii.h"
#include "firmware/fake_smbios_table.h"
#include "input-parts.h"
#include "libfdt.h"
#include "pe-file.h"
#include "pe_image_builder.h"

namespace {

using bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }

bytes read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    fprintf(stderr, "cannot read %s\n", path.c_str());
    exit(1);
  }
  return b;
}

uint32_t le32(const bytes &b, size_t at) {
  return at + 4 > b.size() ? 0 : uint32_t(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24);
}
uint16_t le16(const bytes &b, size_t at) { return at + 2 > b.size() ? 0 : uint16_t(b[at] | b[at + 1] << 8); }

// A PE file as a loader lays it out in memory: the headers, then each section's file
// bytes at its address, zeros up to SizeOfImage.
bytes pe_loaded(const bytes &file) {
  size_t pe = le32(file, DOS_E_LFANEW);
  constexpr size_t PE_SIZE_OF_HEADERS = PE_SIZE_OF_IMAGE + 4;
  size_t size_of_headers = le32(file, pe + PE_SIZE_OF_HEADERS);
  bytes image(le32(file, pe + PE_SIZE_OF_IMAGE), 0);
  std::copy_n(file.begin(), std::min({size_of_headers, file.size(), image.size()}), image.begin());
  size_t table = pe + PE_OPTIONAL_HEADER + le16(file, pe + PE_SIZE_OF_OPTIONAL_HEADER);
  for (size_t i = 0; i < le16(file, pe + PE_NUMBER_OF_SECTIONS); i++) {
    IMAGE_SECTION_HEADER h;
    memcpy(&h, file.data() + table + i * sizeof h, sizeof h);
    size_t n = std::min<size_t>(h.SizeOfRawData, h.VirtualSize);
    if (h.PointerToRawData + n <= file.size() && h.VirtualAddress + n <= image.size())
      std::copy_n(file.begin() + h.PointerToRawData, n, image.begin() + h.VirtualAddress);
  }
  return image;
}

// A device tree packed to its contents (QEMU hands over its tree with 1 MiB of room).
bytes fdt_packed(bytes tree) {
  if (fdt_open_into(tree.data(), tree.data(), int(tree.size())) != 0 || fdt_pack(tree.data()) != 0) {
    fprintf(stderr, "not a device tree\n");
    exit(1);
  }
  tree.resize(fdt_totalsize(tree.data()));
  return tree;
}

// The real examples the corpora start from.
struct samples {
  bytes qemu_tree;     // as QEMU generates it
  bytes qemu_packed;   // the same, packed
  bytes unified;       // a unified image of the built stub and tovak, as a file
  bytes tovak;         // the built tovak.efi
  bytes event_log;     // AAVMF's crypto-agile log with four banks
  bytes final_events;  // its final-events table (three events)
  bytes memory_map;    // AAVMF's map, 48-byte descriptors
};
samples real;
bytes with_prefix(bytes prefix, const bytes &rest) {
  prefix.insert(prefix.end(), rest.begin(), rest.end());
  return prefix;
}

void write(const fs::path &dir, const std::string &harness, const std::vector<bytes> &seeds) {
  fs::create_directories(dir / harness);
  for (size_t i = 0; i < seeds.size(); i++) {
    std::ofstream out(dir / harness / ("seed-" + std::to_string(i)), std::ios::binary);
    out.write(reinterpret_cast<const char *>(seeds[i].data()), std::streamsize(seeds[i].size()));
  }
}

// A .hwids section: one record per (type, CHID, match string), the end record, the strings.
struct hwid { uint32_t type; EFI_GUID chid; std::string match; };
bytes hwids_section(const std::vector<hwid> &records) {
  size_t pool = (records.size() + 1) * sizeof(mirvane::HwidRecord);
  bytes b(pool, 0), strings;
  for (size_t i = 0; i < records.size(); i++) {
    mirvane::HwidRecord r{};
    r.descriptor = (records[i].type << mirvane::HWID_RECORD_TYPE_SHIFT) | sizeof r;
    r.chid = records[i].chid;
    r.name_offset = uint32_t(pool + strings.size());
    strings.insert(strings.end(), {'B', 'o', 'a', 'r', 'd', 0});
    r.match_offset = uint32_t(pool + strings.size());
    strings.insert(strings.end(), records[i].match.begin(), records[i].match.end());
    strings.push_back(0);
    std::memcpy(b.data() + i * sizeof r, &r, sizeof r);
  }
  b.insert(b.end(), strings.begin(), strings.end());
  return b;
}

bytes machine_hwids() {
  return hwids_section({{mirvane::HWID_RECORD_DEVICETREE, fuzz::machine_chid(3), fuzz::FIRMWARE_COMPATIBLE},
                        {mirvane::HWID_RECORD_UEFI_FW, fuzz::machine_chid(4), "fw-frob3"},
                        {mirvane::HWID_RECORD_DEVICETREE, fuzz::machine_chid(17), "acme,other"}});
}

std::vector<bytes> pe_image_seeds() {
  petest::image plain;
  plain.add_text(".osrel", "ID=test\n");
  plain.add_text(".cmdline", "quiet");
  plain.add(".tovak", bytes(64, 0xAA));
  plain.add_text(".profile", "ID=one");
  plain.add_text(".cmdline", "one");
  plain.add_text(".profile", "ID=two");
  plain.add(".initrd", bytes(16, 1));

  petest::image chosen;
  chosen.add(".hwids", machine_hwids());
  chosen.add(".dtbauto", fuzz::devicetree_with_compatible({"acme,other"}));
  chosen.add(".dtbauto", fuzz::devicetree_with_compatible({fuzz::FIRMWARE_COMPATIBLE}));
  chosen.add(".tovak", bytes(64, 0xAA));
  bytes unified = pe_loaded(real.unified);
  return {with_prefix({0}, plain.memory()), with_prefix({0}, chosen.memory()), with_prefix({1}, chosen.memory()),
          with_prefix({0}, unified), with_prefix({1}, unified)};
}

std::vector<bytes> pe_kernel_seeds() {
  petest::image native;
  native.add(".text", bytes(64, 0x1F));
  petest::image compat;
  compat.machine = 0;
  compat.add(".compat", {1, 8, 0x64, 0xAA, 0x00, 0x10, 0, 0, 0, 0, 0, 0});
  compat.add(".text", bytes(64, 0x1F));
  petest::image pe32;
  pe32.magic = 0x10B;
  pe32.optional_header_size = 224;
  pe32.add(".text", bytes(64, 0x1F));
  return {native.file(), compat.file(), pe32.file(), real.tovak};
}

std::vector<bytes> gpt_seeds() {
  constexpr EFI_GUID ESP = EFI_PART_TYPE_EFI_SYSTEM_PART_GUID;
  constexpr EFI_GUID DATA = {0x0fc63daf, 0x8483, 0x4772, {0x8e, 0x79, 0x3d, 0x69, 0xd8, 0x47, 0x7d, 0xe4}};
  constexpr EFI_GUID ESP_UUID = {0x1a2b3c4d, 0x5e6f, 0x7a8b, {0x9c, 0xad, 0xbe, 0xcf, 0xd0, 0xe1, 0xf2, 0x03}};
  fake::gpt_layout small;
  small.blocks = 40;
  small.entries = 4;
  small.partitions = {{DATA, {}, 24, 31}, {ESP, ESP_UUID, 8, 15}};
  bytes disk = fake::make_gpt_disk(small);
  fake::gpt_layout large = small;
  large.block_size = 4096;
  large.blocks = 8;
  large.partitions = {{ESP, ESP_UUID, 4, 5}};
  // Medium blocks of 512, 2048 (a CD, the table in 512-byte sectors) and 4096 bytes.
  return {with_prefix({0, 8}, disk), with_prefix({2, 2}, disk), with_prefix({3, 4}, fake::make_gpt_disk(large))};
}

std::vector<bytes> smbios_seeds() {
  fake::smbios_structure system = fake::smbios_structure_of(1, 0x1B, {"ACME", "Frob 3", "F3-01", "Frob"});
  system.formatted[0x04] = 1;
  system.formatted[0x05] = 2;
  system.formatted[0x19] = 3;
  system.formatted[0x1A] = 4;
  fake::smbios_structure baseboard = fake::smbios_structure_of(2, 8, {"ACME Boards", "FB3"});
  baseboard.formatted[0x04] = 1;
  fake::smbios_structure oem = fake::smbios_structure_of(
      11, 5, {"io.mirvane.boot.loglevel=debug", "io.mirvane.stub.kernel-cmdline-extra=console=ttyAMA0"});
  oem.formatted[0x04] = 2;
  bytes table = fake::smbios_table_bytes({fake::smbios_structure_of(0, 0x18), system, baseboard, oem});
  return {with_prefix({0, 0xFF, 0xFF}, table), with_prefix({3, 0xFF, 0xFF}, table),
          with_prefix({2, 0xFF, 0xFF}, fake::smbios_table_bytes({system, oem}, false))};
}

std::vector<bytes> devicetree_seeds() {
  return {fuzz::devicetree_with_compatible({fuzz::FIRMWARE_COMPATIBLE, "acme,frob"}),
          fuzz::devicetree_with_compatible({"acme,other"}), real.qemu_packed, real.qemu_tree};
}

// Load options are UTF-16 as a boot manager passes them, with their terminating NUL.
bytes utf16(const std::u16string &s) {
  bytes b((s.size() + 1) * 2, 0);
  memcpy(b.data(), s.data(), s.size() * 2);
  return b;
}

std::vector<bytes> tovak_cmdline_seeds() {
  return {utf16(u"root=/dev/vda quiet efi=debug,nochunk,novamap mem_encrypt=on noinitrd"),
          utf16(u"\"console=ttyAMA0 115200\" nokaslr video=efifb:1024x768 -- efi=nosoftreserve"),
          utf16(u"12k,1-3 efi=disable_early_pci_dma,no_disable_early_pci_dma video=efifb:list"),
          utf16(u"\u00e9t\u00e9=\u20ac \"a=\"b\"\" \tmem_encrypt=off\u00a0efi=\"debug\"")};
}

// A flags byte, then UTF-16 units; shell arguments are separated by NULs.
std::vector<bytes> mirvane_cmdline_seeds() {
  auto units = [](const std::u16string &s) {
    bytes b(s.size() * 2);
    memcpy(b.data(), s.data(), b.size());
    return b;
  };
  return {with_prefix({0}, units(u"@1 root=/dev/vda\tquiet  ")), with_prefix({2}, units(u"console=ttyAMA0")),
          with_prefix({1}, units(std::u16string(u"@2\0quiet\0splash", 15))),
          with_prefix({3}, units(std::u16string(u"root=x\0\0@7", 11))), with_prefix({0}, units(u"\x01binary"))};
}

// A bitmap file of width × height at bpp with the given palette or bit fields; the pixel
// rows are a pattern.
bytes bmp(uint16_t bpp, uint32_t width, uint32_t height, uint32_t compression = 0, bytes between = {},
          uint32_t header_size = 40) {
  size_t row = (size_t(width) * bpp + 31) / 32 * 4;
  size_t pixels_at = 14 + header_size + between.size();
  bytes b(pixels_at + row * height, 0);
  auto put = [&b](size_t at, uint32_t v, int n) {
    for (int i = 0; i < n; i++) b[at + i] = uint8_t(v >> (8 * i));
  };
  b[0] = 'B', b[1] = 'M';
  put(2, uint32_t(b.size()), 4);
  put(10, uint32_t(pixels_at), 4);
  put(14, header_size, 4);
  put(18, width, 4);
  put(22, height, 4);
  put(26, 1, 2);
  put(28, bpp, 2);
  put(30, compression, 4);
  std::copy(between.begin(), between.end(), b.begin() + 14 + header_size);
  for (size_t i = pixels_at; i < b.size(); i++) b[i] = uint8_t(i * 37);
  return b;
}

std::vector<bytes> splash_seeds() {
  bytes palette;
  for (unsigned i = 0; i < 256; i++) palette.insert(palette.end(), {uint8_t(i), uint8_t(3 * i), uint8_t(7 * i), 0});
  bytes masks = {0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF};  // red, green, blue, alpha
  return {with_prefix({0x05}, bmp(24, 5, 3)), with_prefix({0x0A}, bmp(32, 4, 4)),
          with_prefix({0x15}, bmp(32, 3, 2, 3, masks, 56)),
          with_prefix({0x00}, bmp(8, 6, 5, 0, palette)),
          with_prefix({0x05}, bmp(4, 7, 3, 0, bytes(palette.begin(), palette.begin() + 64))),
          with_prefix({0x00}, bmp(1, 9, 2, 0, bytes(palette.begin(), palette.begin() + 8))),
          with_prefix({0x0F}, bmp(24, 40, 40))};
}

std::vector<bytes> osrel_seeds() {
  return {text("NAME=Test\nID=test\nIMAGE_ID=\"frob-image\"\nIMAGE_VERSION=1\n"),
          text("ID=first\r\nID='second'\r\n# comment\nVERSION_ID=3"), text("IMAGE_ID=\nID")};
}

// The command line up to a NUL, then the tree.
std::vector<bytes> tovak_dtb_seeds() {
  bytes tree = fuzz::devicetree_with_compatible({fuzz::FIRMWARE_COMPATIBLE});
  bytes cmdline = text(std::string("console=ttyAMA0 root=/dev/vda", 30));
  return {with_prefix(cmdline, tree), text(std::string("quiet", 6)), with_prefix(cmdline, real.qemu_packed),
          with_prefix({0}, real.qemu_tree)};
}

std::vector<bytes> tovak_files_seeds() {
  auto options = [](uint8_t flags, const std::u16string &s) {
    bytes b(s.size() * 2);
    memcpy(b.data(), s.data(), b.size());
    return with_prefix({flags}, b);
  };
  return {options(0, u"root=/dev/vda initrd=\\initrd.img initrd=/boot/a.cpio dtb=x.dtb quiet"),
          options(1, u"dtb=VenHw(2)/\\x.dtb initrd=missing initrd=\\empty"),
          options(0, u"xinitrd=\\initrd.img initrd=\\dir\\ initrd=")};
}

// File names of a drop-in directory, NUL-separated.
std::vector<bytes> dropin_seeds() {
  auto names = [](const std::u16string &s) {
    bytes b(s.size() * 2);
    memcpy(b.data(), s.data(), b.size());
    return b;
  };
  return {names(std::u16string(u"b.cred\0a.CRED\0x.raw\0y.sysext.raw\0notes.txt", 42)),
          names(std::u16string(u"sub\\c.cred\0\u00e9.cred\0.cred", 23))};
}

// tovak's own payload: the zstd frame and the trailer, as its zimg header locates them;
// and the same frame with a trailer too small for what it holds.
std::vector<bytes> tovak_zimg_seeds() {
  constexpr size_t PAYLOAD_OFFSET = 0x08, PAYLOAD_SIZE = 0x0c;
  size_t at = le32(real.tovak, PAYLOAD_OFFSET), n = le32(real.tovak, PAYLOAD_SIZE) + 4;
  if (at + n > real.tovak.size()) {
    fprintf(stderr, "tovak.efi has no payload where its header says\n");
    exit(1);
  }
  bytes payload(real.tovak.begin() + at, real.tovak.begin() + at + n);
  bytes small = payload;
  std::fill(small.end() - 4, small.end(), 0);
  small[small.size() - 4] = 16;
  return {payload, small};
}

// A type 4 record: the Length byte, the formatted area behind Type and Length, strings.
bytes processor_record(uint32_t processor_id, const std::string &version) {
  bytes r(0x30 - 1, 0);
  r[0] = 0x30;
  memcpy(&r[8 - 1], &processor_id, 4);
  r[0x10 - 1] = 1;
  r.insert(r.end(), {'Q', 'E', 'M', 'U', 0});
  r.insert(r.end(), version.begin(), version.end());
  r[0x10 - 1] = 2;
  return r;
}

std::vector<bytes> tovak_vamap_seeds() {
  bytes supported = {1, 0, 8, 0, 0xff, 0x3f, 0, 0}, no_vamap = {1, 0, 8, 0, 0x7f, 0x3f, 0, 0};
  return {with_prefix(with_prefix({3}, supported), processor_record(0x000f0d03, "virt-8.2")),
          with_prefix(with_prefix({1}, supported), processor_record(0x0a160001, "")),
          with_prefix(with_prefix({3}, no_vamap), processor_record(0, "Ampere(TM) Altra(TM) Processor Q80-30")),
          with_prefix(with_prefix({1}, supported), processor_record(0, "eMAG 8180"))};
}

std::vector<bytes> tovak_random_seed_seeds() {
  bytes variable(64, 0x11), earlier = {32, 0, 0, 0};
  earlier.resize(36, 0x22);
  bytes var_size = {64, 0};
  return {with_prefix(with_prefix(with_prefix({0x29}, var_size), variable), earlier),
          with_prefix(with_prefix(with_prefix({0x2F}, var_size), variable), earlier),
          with_prefix({0x21, 0, 0}, {0x58, 2, 0, 0, 1, 2, 3}), with_prefix({0x01, 0, 0}, {})};
}

// The fake firmware's map (modelled on AAVMF's): RAM, runtime code and data, MMIO.
std::vector<bytes> tovak_memmap_seeds() {
  fuzz::boot_machine({.smbios = false});
  constexpr size_t STRIDE = 48;
  bytes map;
  for (const EFI_MEMORY_DESCRIPTOR &d : fake::fw().memory_map()) {
    bytes entry(STRIDE, 0);
    memcpy(entry.data(), &d, sizeof d);
    map.insert(map.end(), entry.begin(), entry.end());
  }
  bytes runtime_only;
  for (size_t at = 0; at + STRIDE <= map.size(); at += STRIDE) {
    EFI_MEMORY_DESCRIPTOR d;
    memcpy(&d, map.data() + at, sizeof d);
    if (d.Attribute & EFI_MEMORY_RUNTIME) runtime_only.insert(runtime_only.end(), map.begin() + at, map.begin() + at + STRIDE);
  }
  return {with_prefix({3, 1, 2, 0x12, 0x34, 0x56, 0x78, 15}, map), with_prefix({2, 1, 40, 0xff, 0xff, 0xff, 0xff, 0}, map),
          with_prefix({1, 1, 0, 0, 0, 0, 0, 0}, runtime_only), with_prefix({3, 1, 4, 0, 0, 0, 0x80, 7}, real.memory_map)};
}

// Graphics modes like those QEMU's display offers (BGR, 32 bits), a bit-mask mode and a
// Blt-only one, and a display's EDID base block.
std::vector<bytes> tovak_gop_seeds() {
  auto mode = [](uint32_t w, uint32_t h, uint32_t format, EFI_PIXEL_BITMASK masks = {}) {
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{0, w, h, EFI_GRAPHICS_PIXEL_FORMAT(format), masks, w};
    bytes b(sizeof info);
    memcpy(b.data(), &info, sizeof info);
    return b;
  };
  bytes modes;
  for (const bytes &m : {mode(640, 480, 1), mode(800, 600, 1), mode(1024, 768, 1), mode(1280, 1024, 0),
                         mode(1024, 768, 2, {0xff0000, 0xff00, 0xff, 0}), mode(1920, 1080, 3)})
    modes.insert(modes.end(), m.begin(), m.end());
  bytes edid = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x49, 0x14, 0x34, 0x12, 0, 0, 0, 0, 0x2a, 0x20, 0x01, 0x04};
  edid.resize(128, 0);
  bytes head = {0x0d, 6, 2, 0, 0, 0, 0x80, 0, 0, 0, 0};  // console out, EDID both ways, a key; 0x80000000
  auto request = [&](const std::string &option, uint8_t flags) {
    bytes b = text(option);
    b.push_back(0);
    bytes h = head;
    h[0] = flags;
    b.insert(b.end(), h.begin(), h.end());
    b.insert(b.end(), modes.begin(), modes.end());
    b.insert(b.end(), edid.begin(), edid.end());
    return b;
  };
  return {request("1024x768-24", 0x0d), request("mode=3,auto", 0x07), request("list", 0x23), request("1280x1024-rgb", 0x11),
          request("mode=9", 0x41), request("800x600", 0x81)};
}

// One event of the event-log harness's input: marks, PCR, type, data size, data.
bytes log_event(uint8_t marks, uint8_t pcr, uint32_t type, const bytes &data) {
  bytes b = {marks, pcr, uint8_t(type), uint8_t(type >> 8), uint8_t(type >> 16), uint8_t(type >> 24),
             uint8_t(data.size()), uint8_t(data.size() >> 8)};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// The events of a crypto-agile log from `at` to `end` (at most *count of them; *count
// gets how many), as the harness's input: the digests are left to the harness, which sizes
// them from the Spec ID event.
bytes agile_events(const bytes &log, size_t at, size_t end, const std::vector<std::pair<uint16_t, uint16_t>> &algs,
                   size_t *count) {
  bytes out;
  size_t n = 0;
  while (at + 12 <= end && n < *count) {
    size_t o = at + 12;
    for (uint32_t i = 0, digests = le32(log, at + 8); i < digests && o + 2 <= end; i++) {
      uint16_t id = le16(log, o), size = 0;
      for (auto [a, s] : algs)
        if (a == id) {
          size = s;
          break;
        }
      o += 2 + size;
    }
    size_t data_size = le32(log, o);
    if (o + 4 + data_size > end) break;
    bytes data(log.begin() + long(o + 4), log.begin() + long(o + 4 + data_size));
    bytes e = log_event(0, uint8_t(le32(log, at)), le32(log, at + 4), data);
    out.insert(out.end(), e.begin(), e.end());
    at = o + 4 + data_size, n++;
  }
  *count = n;
  return out;
}

// AAVMF's log with its banks, its events and its final-events table, in the harness's
// input form.
bytes real_event_log() {
  constexpr size_t SPEC_ID_EVENT_SIZE = 28, SPEC_ID_ALGORITHM_COUNT = 56, SPEC_ID_ALGORITHMS = 60;
  const bytes &log = real.event_log;
  std::vector<std::pair<uint16_t, uint16_t>> algs;
  for (uint32_t i = 0; i < le32(log, SPEC_ID_ALGORITHM_COUNT); i++)
    algs.emplace_back(le16(log, SPEC_ID_ALGORITHMS + 4 * i), le16(log, SPEC_ID_ALGORITHMS + 4 * i + 2));
  bytes input = {0x03, uint8_t(algs.size() - 1)};
  for (auto [id, size] : algs) input.insert(input.end(), {uint8_t(id), uint8_t(id >> 8), uint8_t(size)});
  size_t log_events = 255, final_events = le32(real.final_events, 8);
  bytes events = agile_events(log, 32 + le32(log, SPEC_ID_EVENT_SIZE), log.size(), algs, &log_events);
  bytes finals = agile_events(real.final_events, 16, real.final_events.size(), algs, &final_events);
  input.insert(input.end(), {uint8_t(log_events), 0});
  input.insert(input.end(), events.begin(), events.end());
  input.insert(input.end(), finals.begin(), finals.end());
  return input;
}

// An event log as a firmware with SHA-1, SHA-256 and SHA-384 banks keeps it: a few
// events, and the final-events table behind; and AAVMF's own.
std::vector<bytes> tovak_eventlog_seeds() {
  auto event = [](uint8_t marks, uint8_t pcr, uint32_t type, const std::string &data) {
    return log_event(marks, pcr, type, bytes(data.begin(), data.end()));
  };
  bytes algorithms = {2, 0x04, 0x00, 20, 0x0b, 0x00, 32};  // algorithm count 2 + 1 = 3: the third SHA-384
  algorithms.insert(algorithms.end(), {0x0c, 0x00, 48});
  bytes agile = with_prefix({0x03}, algorithms);
  agile.insert(agile.end(), {3, 0});
  for (const bytes &e : {event(0, 0, 0x80000008, "SMBIOS"), event(0, 4, 0x80000003, "\\EFI\\BOOT\\BOOTAA64.EFI"),
                         event(0, 9, 13, "initrd"), event(0, 11, 13, ".tovak"), event(1, 12, 13, "bad")})
    agile.insert(agile.end(), e.begin(), e.end());
  bytes legacy = {0x00, 0, 0, 0, 0, 2, 0};
  for (const bytes &e : {event(0, 0, 8, "SMBIOS"), event(0, 4, 13, "kernel")}) legacy.insert(legacy.end(), e.begin(), e.end());
  bytes no_last = agile;
  no_last[0] = 0x07;
  return {agile, legacy, no_last, real_event_log()};
}

// An addon as the image tools build it: the minimal PE base with these sections appended.
bytes built_addon(const std::vector<std::pair<std::string, bytes>> &sections) {
  tools::pe_image base;
  if (!tools::pe_parse(tools::pe_minimal_image(), "addon base", &base).ok()) abort();
  std::vector<tools::pe_new_section> add;
  for (const auto &[name, data] : sections) add.push_back({name, data});
  bytes out;
  std::vector<std::string> notes;
  if (!tools::pe_append_sections(base, add, &out, &notes).ok()) abort();
  return out;
}

// Flags and the image's .uname; entry names; the addon file.
std::vector<bytes> addons_seeds() {
  bytes names = text("a.addon.efi/B.ADDON.EFI/c.addon.efi.bak/.hidden.addon.efi/sub.addon.efi\\");
  bytes tree = fuzz::devicetree_with_compatible({fuzz::FIRMWARE_COMPATIBLE});
  bytes cmdline = built_addon({{".cmdline", text("quiet splash")}, {".uname", text("6.1.5")}});
  bytes everything = built_addon({{".cmdline", text(" debug\n")},
                                  {".dtbauto", tree},
                                  {".dtb", fuzz::devicetree_with_compatible({"acme,other"})},
                                  {".hwids", machine_hwids()},
                                  {".initrd", bytes(100, 0x11)},
                                  {".ucode", bytes(40, 0x22)}});
  bytes kernel = built_addon({{".tovak", bytes(64, 0xAA)}, {".cmdline", text("evil")}});
  bytes osrel_only = built_addon({{".osrel", text("ID=addon\n")}, {".uname", text("6.2")}});
  return {fuzz::join_parts({with_prefix({1}, text("6.1.5")), names, cmdline}),
          fuzz::join_parts({with_prefix({1}, text("6.2")), text("x.addon.efi"), cmdline}),
          fuzz::join_parts({{6}, text("z.addon.efi/y.addon.efi"), everything}),
          fuzz::join_parts({{0}, text("k.addon.efi"), kernel}),
          fuzz::join_parts({{1}, text("o.addon.efi"), osrel_only}),
          fuzz::join_parts({with_prefix({1}, text("6.1.0-fuzz")), text("uki.addon.efi"), real.unified})};
}

// A path as the harness's node records: type, subtype, data length, data.
bytes path_nodes(const std::vector<std::tuple<uint8_t, uint8_t, bytes>> &nodes) {
  bytes out;
  for (const auto &[type, subtype, data] : nodes) {
    out.insert(out.end(), {type, subtype, uint8_t(data.size()), uint8_t(data.size() >> 8)});
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

bytes ucs2(const std::u16string &s) {
  bytes b((s.size() + 1) * 2, 0);
  memcpy(b.data(), s.data(), s.size() * 2);
  return b;
}

// A GPT hard-drive node's data: partition 1 at LBA 2048 of 65536 blocks, a signature.
bytes gpt_hard_drive() {
  bytes d(38, 0);
  d[0] = 1;
  d[5] = 0x08;
  d[13] = 0x01;
  for (size_t i = 0; i < 16; i++) d[20 + i] = uint8_t(0x10 + i);
  d[36] = 2;  // GPT
  d[37] = 2;  // GUID signature
  return d;
}

std::vector<bytes> device_paths_seeds() {
  // PciRoot(0x0)/Pci(0x3,0x0) as the firmware of the boot tests names its devices.
  bytes pci_root = {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0}, pci = {0, 3};
  bytes disk = path_nodes({{2, 1, pci_root}, {1, 1, pci}, {4, 1, gpt_hard_drive()}});
  bytes net = path_nodes(
      {{2, 1, pci_root}, {1, 1, pci}, {3, 11, bytes(38, 0x52)}, {3, 24, text("http://192.168.0.1/boot/uki.efi")}});
  bytes file = path_nodes({{4, 4, ucs2(u"\\EFI\\Images\\uki+3-1.efi")}});
  bytes two_files = path_nodes({{4, 4, ucs2(u"\\EFI")}, {4, 4, ucs2(u"Images/uki.efi")}, {0x7F, 1, {}}});
  bytes layout = fake::keyboard_layout_record({u"en-US English (US)", u"de-DE German"});
  return {fuzz::join_parts({{0x07}, disk, file, layout}), fuzz::join_parts({{0x0E}, net, two_files, layout}),
          fuzz::join_parts({{0x36, 0x30, 0x00, 0x10, 0x00}, net, file, layout}),
          fuzz::join_parts({{0x06}, {}, path_nodes({{1, 1, pci}, {4, 4, ucs2(u"x")}}), fake::keyboard_layout_record({u"fr"})})};
}

// Flags; LoaderFeatures; LoaderSystemToken; the seed file; an earlier table.
std::vector<bytes> random_seed_seeds() {
  bytes features = {0x40, 0, 0, 0, 0, 0, 0, 0}, no_refresh = {0x3F, 0, 0, 0, 0, 0, 0, 0};
  bytes token(32, 0x3C), file(32, 0x5A), table(32, 0x7B);
  return {fuzz::join_parts({{0x5F, 0x20}, no_refresh, token, file, table}),
          fuzz::join_parts({{0x53, 0x00}, features, token, file, table}),
          fuzz::join_parts({{0x56, 0x01}, {}, bytes(16, 1), bytes(100, 0x5A), {}}),
          fuzz::join_parts({{0x7C, 0x1A}, {}, {}, bytes(20, 7), bytes(64, 0x7B)}),
          fuzz::join_parts({{0x4E, 0x20}, {}, token, {}, bytes(8, 0x7B)})};
}

// Flags and attributes; LoaderBootSecret; the mixin file; .osrel; the table.
std::vector<bytes> boot_secret_seeds() {
  bytes secret(32), mixin(32), table(40);
  for (size_t i = 0; i < 32; i++) secret[i] = uint8_t(i * 7 + 1), mixin[i] = uint8_t(i * 13 + 5);
  for (size_t i = 0; i < table.size(); i++) table[i] = uint8_t(i * 3);
  bytes osrel = text("NAME=Test\nID=base\nIMAGE_ID='img'\nID=other\n");
  return {fuzz::join_parts({{0x17, 0x00, 3}, secret, mixin, osrel, table}),
          fuzz::join_parts({{0x16, 0x02, 0}, {}, {}, text("ID=a\r\nID=b"), table}),
          fuzz::join_parts({{0x1F, 0x00, 7}, secret, bytes(64, 9), {}, table}),
          fuzz::join_parts({{0x9E, 0x03, 3}, {}, bytes(16, 1), text("ID==x"), table})};
}

// The publisher's statuses and sizes; its contents.
std::vector<bytes> previous_initrd_seeds() {
  auto answers = [](uint8_t query, uint8_t read, uint64_t query_size, uint64_t read_size) {
    bytes b = {query, read};
    for (uint64_t v : {query_size, read_size})
      for (int i = 0; i < 8; i++) b.push_back(uint8_t(v >> (8 * i)));
    return b;
  };
  // A newc archive as the stub's own writer makes them.
  mirvane::iovec archive = {};
  constexpr mirvane::CpioTarget EXTRA = {".extra", 0555, 0444, UINT32_MAX};
  if (mirvane::pack_cpio_literal("ID=earlier\n", 11, &EXTRA, u"os-release", &archive) != EFI_SUCCESS) abort();
  bytes initrd(static_cast<uint8_t *>(archive.iov_base), static_cast<uint8_t *>(archive.iov_base) + archive.iov_len);
  mirvane::free(archive.iov_base);
  return {fuzz::join_parts({{0, 1}, initrd}), fuzz::join_parts({answers(0, 1, 64, 20), initrd}),
          fuzz::join_parts({answers(0, 1, 4, 100), initrd}), fuzz::join_parts({{2, 1}, initrd}),
          fuzz::join_parts({{0, 3}, initrd})};
}

std::vector<bytes> embedded_cmdline_seeds() {
  return {with_prefix({0}, text("console=ttyAMA0 root=/dev/vda quiet")),
          with_prefix({1}, text("\tquiet\r\nsplash  ")), with_prefix({3}, text("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 x")),
          with_prefix({1}, text(std::string("ab\xC3\0rest", 8))), with_prefix({0}, text("\xED\xA0\x80\xC0\x80z\x80\xFE\xFF"))};
}

// .pcrsig, .pcrpkey, .profile, .osrel, the boot secret.
std::vector<bytes> cpio_literal_seeds() {
  bytes secret(32);
  for (size_t i = 0; i < 32; i++) secret[i] = uint8_t(i + 1);
  return {fuzz::join_parts({text("{\"sha256\":[{\"pcrs\":[11],\"pkfp\":\"ab\",\"pol\":\"cd\",\"sig\":\"ef\"}]}"),
                            text("-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----\n"), text("ID=one"),
                            text("ID=test\nIMAGE_ID=frob\n"), secret}),
          fuzz::join_parts({{}, {}, {}, text("ID=x"), {}}), fuzz::join_parts({{}, text("k"), {}, {}, {0, 0, 1}})};
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s <corpus directory> <qemu-virt.dtb> <unified.efi> <tovak.efi> <samples directory>\n",
            argv[0]);
    return 2;
  }
  fs::path dir = argv[1];
  real.qemu_tree = read_file(argv[2]);
  real.qemu_packed = fdt_packed(real.qemu_tree);
  real.unified = read_file(argv[3]);
  real.tovak = read_file(argv[4]);
  fs::path samples = argv[5];
  real.event_log = read_file(samples / "aavmf-event-log.bin");
  real.final_events = read_file(samples / "aavmf-final-events.bin");
  real.memory_map = read_file(samples / "aavmf-memory-map.bin");
  fuzz::boot_machine();
  write(dir, "pe_image", pe_image_seeds());
  write(dir, "pe_kernel", pe_kernel_seeds());
  write(dir, "gpt", gpt_seeds());
  write(dir, "smbios", smbios_seeds());
  write(dir, "hwids", {machine_hwids(), hwids_section({{mirvane::HWID_RECORD_UEFI_FW, {}, "x"}})});
  write(dir, "devicetree", devicetree_seeds());
  write(dir, "tovak_cmdline", tovak_cmdline_seeds());
  write(dir, "mirvane_cmdline", mirvane_cmdline_seeds());
  write(dir, "splash", splash_seeds());
  write(dir, "osrel", osrel_seeds());
  write(dir, "tovak_dtb", tovak_dtb_seeds());
  write(dir, "tovak_files", tovak_files_seeds());
  write(dir, "dropin", dropin_seeds());
  write(dir, "tovak_zimg", tovak_zimg_seeds());
  write(dir, "tovak_vamap", tovak_vamap_seeds());
  write(dir, "tovak_random_seed", tovak_random_seed_seeds());
  write(dir, "tovak_memmap", tovak_memmap_seeds());
  write(dir, "tovak_gop", tovak_gop_seeds());
  write(dir, "tovak_eventlog", tovak_eventlog_seeds());
  write(dir, "addons", addons_seeds());
  write(dir, "device_paths", device_paths_seeds());
  write(dir, "random_seed", random_seed_seeds());
  write(dir, "boot_secret", boot_secret_seeds());
  write(dir, "previous_initrd", previous_initrd_seeds());
  write(dir, "embedded_cmdline", embedded_cmdline_seeds());
  write(dir, "cpio_literal", cpio_literal_seeds());
  return 0;
}
