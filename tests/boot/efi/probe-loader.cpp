// Loads the probe kernel (\probe.bin on its own volume) into pages, measures it into
// PCR 9 when the firmware offers TCG2 and prints the event log, then exits boot services
// and enters the probe at offset 0 with x0 = the firmware's device tree (0 without one)
// and x1..x3 = 0. When the volume holds \with-system-table, x0 is instead a copy of that
// tree whose /chosen carries "tovak,uefi-system-table", as a kernel stub would write it. Framed lines "@@LOADER <key> <value>" tell what it did; the event log
// is printed as "@@EVLOG <hex>" lines between "@@EVLOG-BEGIN" and "@@EVLOG-END".
#include "efi/efi.h"
#include "efi/tcg2.h"
#include "lib/testefi.h"

extern "C" {
#include <libfdt.h>
}

namespace testefi {

namespace {

constexpr CHAR16 PROBE_FILE[] = u"\\probe.bin";
constexpr CHAR16 WITH_SYSTEM_TABLE_FILE[] = u"\\with-system-table";
constexpr char SYSTEM_TABLE_PROPERTY[] = "tovak,uefi-system-table";
constexpr UINTN DT_SLACK = EFI_PAGE_SIZE;  // room for the added property
constexpr EFI_GUID EFI_DTB_TABLE_GUID = {
    0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};
constexpr TCG_PCRINDEX PROBE_PCR = 9;
constexpr char PROBE_EVENT[] = "probe kernel";
constexpr UINTN EVLOG_LINE = 64;

typedef void (*probe_entry)(UINT64 dt, UINT64 x1, UINT64 x2, UINT64 x3);

struct digest_size {
  UINT16 alg;
  UINT16 size;
};
constexpr digest_size DIGEST_SIZES[] = {{TPM_ALG_SHA1, SHA1_DIGEST_SIZE},
                                        {TPM_ALG_SHA256, SHA256_DIGEST_SIZE},
                                        {TPM_ALG_SHA384, SHA384_DIGEST_SIZE},
                                        {TPM_ALG_SHA512, SHA512_DIGEST_SIZE},
                                        {TPM_ALG_SM3_256, SM3_256_DIGEST_SIZE}};

UINT32 read_u32(const UINT8 *p) {
  UINT32 v;
  memcpy(&v, p, sizeof v);
  return v;
}

// The size of the crypto-agile record at p (0 when it names an unknown algorithm).
UINTN event2_size(const UINT8 *p) {
  UINTN off = sizeof(TCG_PCR_EVENT2_HEAD);
  UINT32 count = read_u32(p + offsetof(TCG_PCR_EVENT2_HEAD, DigestCount));
  for (UINT32 i = 0; i < count; i++) {
    UINT16 alg;
    memcpy(&alg, p + off, sizeof alg);
    UINTN size = 0;
    for (const auto &d : DIGEST_SIZES)
      if (d.alg == alg) size = d.size;
    if (!size) return 0;
    off += sizeof alg + size;
  }
  return off + sizeof(UINT32) + read_u32(p + off);
}

void print_event_log(EFI_TCG2_PROTOCOL *tcg) {
  EFI_PHYSICAL_ADDRESS first = 0, last = 0;
  BOOLEAN truncated = false;
  EFI_STATUS s = tcg->GetEventLog(tcg, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &first, &last, &truncated);
  if (EFI_ERROR(s) || !first) return (void)print_framed_hex("LOADER", "event-log-error", s);
  auto *log = reinterpret_cast<const UINT8 *>(first);
  UINTN size;
  if (last == first) {
    size = offsetof(TCG_PCR_EVENT, Event) + read_u32(log + offsetof(TCG_PCR_EVENT, EventSize));
  } else {
    UINTN tail = event2_size(reinterpret_cast<const UINT8 *>(last));
    if (!tail) return (void)print_framed("LOADER", "event-log-error unknown-algorithm");
    size = last - first + tail;
  }
  print_framed_hex("EVLOG-BEGIN", "truncated", truncated);
  for (UINTN off = 0; off < size; off += EVLOG_LINE) {
    print("@@EVLOG ");
    print_bytes_hex(log + off, size - off < EVLOG_LINE ? size - off : EVLOG_LINE);
    print("\n");
  }
  print_framed_hex("EVLOG-END", "size", size);
}

void measure_probe(const void *data, UINTN size) {
  EFI_TCG2_PROTOCOL *tcg = nullptr;
  if (EFI_ERROR(locate(EFI_TCG2_PROTOCOL_GUID, reinterpret_cast<void **>(&tcg)))) {
    print_framed("LOADER", "tcg2 absent");
    return;
  }
  alignas(8) UINT8 buf[EFI_TCG2_EVENT_DATA_OFFSET + sizeof PROBE_EVENT - 1];
  EFI_TCG2_EVENT_HEADER header{sizeof(EFI_TCG2_EVENT_HEADER), EFI_TCG2_EVENT_HEADER_VERSION, PROBE_PCR, EV_IPL};
  UINT32 total = sizeof buf;
  memcpy(buf, &total, sizeof total);
  memcpy(buf + offsetof(EFI_TCG2_EVENT, Header), &header, sizeof header);
  memcpy(buf + EFI_TCG2_EVENT_DATA_OFFSET, PROBE_EVENT, sizeof PROBE_EVENT - 1);
  EFI_STATUS s = tcg->HashLogExtendEvent(tcg, 0, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(data), size,
                                         reinterpret_cast<EFI_TCG2_EVENT *>(buf));
  print_framed_hex("LOADER", "measure", s);
  print_event_log(tcg);
}

bool wants_system_table() {
  pool_buf marker;
  return !EFI_ERROR(read_own_file(WITH_SYSTEM_TABLE_FILE, &marker));
}

// A copy of the tree with the system table's address in /chosen; 0 on failure.
UINT64 device_tree_with_system_table(const void *dt) {
  if (!dt || fdt_check_header(dt) != 0) return 0;
  UINTN size = fdt_totalsize(dt) + DT_SLACK;
  EFI_PHYSICAL_ADDRESS copy = 0;
  if (EFI_ERROR(BS->AllocatePages(AllocateAnyPages, EfiLoaderData, efi_size_to_pages(size), &copy))) return 0;
  void *fdt = reinterpret_cast<void *>(copy);
  int chosen = -1;
  if (fdt_open_into(dt, fdt, static_cast<int>(size)) == 0) {
    chosen = fdt_path_offset(fdt, "/chosen");
    if (chosen < 0) chosen = fdt_add_subnode(fdt, 0, "chosen");
  }
  if (chosen < 0 ||
      fdt_setprop_u64(fdt, chosen, SYSTEM_TABLE_PROPERTY, reinterpret_cast<UINT64>(ST)) != 0) {
    BS->FreePages(copy, efi_size_to_pages(size));
    return 0;
  }
  return copy;
}

EFI_STATUS load_and_enter() {
  pool_buf file;
  EFI_STATUS s = read_own_file(PROBE_FILE, &file);
  if (EFI_ERROR(s)) return report_status("LOADER", "error-read-probe", s);
  EFI_PHYSICAL_ADDRESS base = 0;
  s = BS->AllocatePages(AllocateAnyPages, EfiLoaderCode, efi_size_to_pages(file.size), &base);
  if (EFI_ERROR(s)) return report_status("LOADER", "error-allocate", s);
  memcpy(reinterpret_cast<void *>(base), file.ptr, file.size);
  sync_caches(base, file.size);
  measure_probe(reinterpret_cast<void *>(base), file.size);

  auto dt = reinterpret_cast<UINT64>(find_configuration_table(EFI_DTB_TABLE_GUID));
  if (wants_system_table()) {
    dt = device_tree_with_system_table(reinterpret_cast<const void *>(dt));
    print_framed_hex("LOADER", "device-tree-copy", dt);
  }
  print_framed_hex("LOADER", "probe-address", base);
  print_framed_hex("LOADER", "probe-size", file.size);
  print_framed_hex("LOADER", "device-tree", dt);
  print_framed("LOADER", "exit-boot-services");
  s = exit_boot_services();
  if (EFI_ERROR(s)) return report_status("LOADER", "error-exit-boot-services", s);
  reinterpret_cast<probe_entry>(base)(dt, 0, 0, 0);
  return EFI_LOAD_ERROR;  // the probe never returns
}

}  // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  init(image, system_table);
  print_framed("LOADER-BEGIN", "probe-loader");
  EFI_STATUS s = load_and_enter();
  print_framed_hex("LOADER-END", "status", s);
  RT->ResetSystem(EfiResetShutdown, s, 0, nullptr);
  return s;
}

}  // namespace testefi
