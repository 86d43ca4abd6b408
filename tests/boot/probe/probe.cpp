// The probe kernel: a bare-metal AArch64 program standing in for an operating-system
// kernel. It reports what it was handed as framed lines on the PL011 UART and ends the
// machine through semihosting with an exit status:
//   @@PROBE-BEGIN, @@PROBE <key> <value>..., @@PROBE-END <status>
// It runs on the firmware's identity mapping (the MMU as the loader left it) and must
// never fault on missing or malformed input: every pointer it follows is checked first.
extern "C" {
#include <libfdt.h>
}
#include <stddef.h>
#include <stdint.h>

#include "report.h"
#include "tables.h"
#include "variables.h"

namespace probe {

namespace {

constexpr int MAX_PATH = 256;
constexpr char SYSTEM_TABLE_PROPERTY[] = "tovak,uefi-system-table";

void report_memreserve(const void *fdt) {
  int n = fdt_num_mem_rsv(fdt);
  for (int i = 0; i < n; i++) {
    uint64_t address = 0, size = 0;
    if (fdt_get_mem_rsv(fdt, i, &address, &size) != 0) break;
    put("@@PROBE dt-memreserve ");
    put_hex(address);
    put(" ");
    put_hex(size);
    put("\n");
  }
}

void report_node(const void *fdt, int node) {
  char path[MAX_PATH];
  if (fdt_get_path(fdt, node, path, sizeof path) != 0) return report_value("dt-error", "path-too-long");
  int prop;
  fdt_for_each_property_offset(prop, fdt, node) {
    const char *name = nullptr;
    int len = 0;
    const void *value = fdt_getprop_by_offset(fdt, prop, &name, &len);
    if (!value || !name || len < 0) continue;
    put("@@PROBE dt ");
    put(path);
    put(" ");
    put(name);
    put(" ");
    put_bytes(value, static_cast<size_t>(len));
    put("\n");
  }
}

// Reports the whole tree; returns the system table address from /chosen, or 0.
uint64_t report_device_tree(const void *fdt) {
  if (!fdt) {
    report_value("device-tree", "none");
    return 0;
  }
  int err = fdt_check_header(fdt);
  if (err != 0) {
    report_hex("dt-error", static_cast<uint64_t>(-err));
    return 0;
  }
  report_hex("dt-size", fdt_totalsize(fdt));
  report_memreserve(fdt);
  for (int node = 0; node >= 0; node = fdt_next_node(fdt, node, nullptr)) report_node(fdt, node);

  int chosen = fdt_path_offset(fdt, "/chosen");
  if (chosen < 0) return 0;
  int len = 0;
  const void *value = fdt_getprop(fdt, chosen, SYSTEM_TABLE_PROPERTY, &len);
  if (!value || len != sizeof(uint64_t)) return 0;
  uint64_t raw;
  __builtin_memcpy(&raw, value, sizeof raw);
  return __builtin_bswap64(raw);
}

uint64_t current_el() {
  uint64_t el;
  asm volatile("mrs %0, CurrentEL" : "=r"(el));
  return (el >> 2) & 3;
}

uint64_t counter_frequency() {
  uint64_t frequency;
  asm volatile("mrs %0, cntfrq_el0" : "=r"(frequency));
  return frequency;
}

}  // namespace

// entry_count: the virtual count read by the first instruction; launch_count: what a
// launcher left in TPIDR_EL0 just before it started the image (0 when none did).
extern "C" void probe_main(uint64_t x0, uint64_t x1, uint64_t x2, uint64_t x3, uint64_t load_address,
                           uint64_t entry_count, uint64_t launch_count) {
  put("\n@@PROBE-BEGIN\n");
  report_hex("entry-counter", entry_count);
  report_hex("launch-counter", launch_count);
  report_hex("counter-frequency", counter_frequency());
  report_hex("load-address", load_address);
  report_hex("x0", x0);
  report_hex("x1", x1);
  report_hex("x2", x2);
  report_hex("x3", x3);
  report_hex("current-el", current_el());
  uint64_t system_table = report_device_tree(reinterpret_cast<const void *>(x0));
  if (system_table) use_memory_map(reinterpret_cast<const void *>(x0));
  report_system_table(system_table);
  if (system_table) report_variables(system_table);
  put("@@PROBE-END ok\n");
  semihosting_exit(0);
}

}  // namespace probe
