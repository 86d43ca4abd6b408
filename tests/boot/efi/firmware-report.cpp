// Reports what the firmware offers, so the harness can show that its machine options
// took effect: "@@FW protocol <name> <handle count>", "@@FW table <guid>" per
// configuration table, "@@FW smbios <type> <string>" for the strings of SMBIOS types 1
// and 11, and "@@FW file <n> <text>" for \dir\sub\marker.txt on each file system that has
// one. Shuts the machine down when done.
#include "efi/efi.h"
#include "efi/simple-file-system.h"
#include "efi/tcg2.h"
#include "lib/testefi.h"

namespace testefi {

namespace {

// Prints an inventory of the running firmware as framed lines. efi_main runs four independent
// reports in a fixed order, on handle counts, configuration tables, SMBIOS strings and marker
// files. Each handles its own failures and returns nothing, so a missing item does not stop the
// later reports, and the end line means that all four were run, not that each found something.
constexpr EFI_GUID EFI_RNG_PROTOCOL = {0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
constexpr EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL = {
    0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
constexpr EFI_GUID SMBIOS3_TABLE = {0xf2fd1544, 0x9794, 0x4a2c, {0x99, 0x2e, 0xe5, 0xbb, 0xcf, 0x20, 0xe3, 0x94}};
constexpr CHAR16 MARKER_FILE[] = u"\\dir\\sub\\marker.txt";
constexpr UINTN MARKER_MAX = 64;

struct protocol_row {
  const char *name;
  const EFI_GUID *guid;
};

constexpr UINT8 SMBIOS_TYPE_SYSTEM = 1;
constexpr UINT8 SMBIOS_TYPE_OEM_STRINGS = 11;
constexpr UINT8 SMBIOS_TYPE_END = 127;
constexpr UINTN SMBIOS3_TABLE_ADDRESS = 16;
constexpr UINTN SMBIOS3_MAX_SIZE = 12;

void report_protocols() {
  const protocol_row rows[] = {{"rng", &EFI_RNG_PROTOCOL},
                               {"gop", &EFI_GRAPHICS_OUTPUT_PROTOCOL},
                               {"tcg2", &EFI_TCG2_PROTOCOL_GUID},
                               {"simple-file-system", &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID}};
  for (const auto &row : rows) {
    UINTN count = 0;
    EFI_HANDLE *handles = nullptr;
    // The buffer belongs to the caller and exists only on success. On failure, as when no handle
    // has the protocol, count is still reported.
    if (!EFI_ERROR(BS->LocateHandleBuffer(ByProtocol, row.guid, nullptr, &count, &handles))) BS->FreePool(handles);
    print_framed_hex("FW protocol", row.name, count);
  }
}

void report_tables() {
  for (UINTN i = 0; i < ST->NumberOfTableEntries; i++) {
    print("@@FW table ");
    print_guid(ST->ConfigurationTable[i].VendorGuid);
    print("\n");
  }
}

// Prints the strings of one structure; returns the offset after its double NUL.
UINTN report_smbios_strings(const char *p, UINTN size, UINT8 type) {
  UINTN off = 0;
  while (off < size && p[off]) {
    print("@@FW smbios ");
    print_dec(type);
    print(" ");
    print(p + off);
    print("\n");
    while (off < size && p[off]) off++;
    off++;
  }
  // The loop stops on the second NUL, so one more byte is skipped: "AB", NUL, "C", NUL, NUL leaves
  // off at 5 and returns 6. A structure without strings still has two NULs, hence 2.
  return off == 0 ? 2 : off + 1;
}

void report_smbios() {
  auto *entry = static_cast<const UINT8 *>(find_configuration_table(SMBIOS3_TABLE));
  if (!entry) return print_framed("FW", "smbios none");
  UINT64 address;
  UINT32 max_size;
  // Copied bytewise, so the entry point needs no particular alignment.
  memcpy(&address, entry + SMBIOS3_TABLE_ADDRESS, sizeof address);
  memcpy(&max_size, entry + SMBIOS3_MAX_SIZE, sizeof max_size);
  auto *p = reinterpret_cast<const UINT8 *>(address);
  // Each round needs the 4 header bytes inside the table. max_size is only an upper bound, so the
  // end structure normally stops the walk.
  for (UINTN off = 0; off + 4 <= max_size;) {
    UINT8 type = p[off], length = p[off + 1];
    // length covers the header and the formatted area, so less than 4 is malformed. The last check
    // also keeps left from wrapping below zero.
    if (type == SMBIOS_TYPE_END || length < 4 || off + length > max_size) break;
    const char *strings = reinterpret_cast<const char *>(p + off + length);
    UINTN left = max_size - off - length;
    if (type == SMBIOS_TYPE_SYSTEM || type == SMBIOS_TYPE_OEM_STRINGS) {
      off += length + report_smbios_strings(strings, left, type);
      continue;
    }
    // Finds the double NUL without printing: for "AB" and two NULs s stops at 2, and s + 2 steps
    // over all 4 bytes. Without strings s stays 0 and the 2 NULs are skipped.
    UINTN s = 0;
    while (s + 1 < left && (strings[s] || strings[s + 1])) s++;
    off += length + s + 2;
  }
}

void report_marker(UINTN index, EFI_HANDLE handle) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
  if (EFI_ERROR(BS->HandleProtocol(handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<void **>(&fs))))
    return;
  EFI_FILE_PROTOCOL *root = nullptr, *file = nullptr;
  if (EFI_ERROR(fs->OpenVolume(fs, &root))) return;
  if (!EFI_ERROR(root->Open(root, &file, MARKER_FILE, EFI_FILE_MODE_READ, 0))) {
    // The extra zeroed byte ends the text even when the file fills all 64.
    char text[MARKER_MAX + 1] = {};
    // Read takes the capacity in size and returns the number of bytes read there.
    UINTN size = MARKER_MAX;
    if (!EFI_ERROR(file->Read(file, &size, text))) {
      // Cutting at line breaks keeps the report on one line: a marker "abc" with a newline prints
      // as "abc".
      for (UINTN i = 0; i < size; i++)
        if (text[i] == '\n' || text[i] == '\r') text[i] = 0;
      print("@@FW file ");
      print_dec(index);
      print(" ");
      print(text);
      print("\n");
    }
    file->Close(file);
  }
  root->Close(root);
}

void report_markers() {
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(BS->LocateHandleBuffer(ByProtocol, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr, &count, &handles)))
    return;
  // The index is the handle's place in the buffer, so a file system without the marker leaves a
  // gap in the printed numbers.
  for (UINTN i = 0; i < count; i++) report_marker(i, handles[i]);
  BS->FreePool(handles);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  init(image, system_table);
  print_framed("FW-BEGIN", "firmware-report");
  report_protocols();
  report_tables();
  report_smbios();
  report_markers();
  print_framed("FW-END", "done");
  RT->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}

}  // namespace testefi
