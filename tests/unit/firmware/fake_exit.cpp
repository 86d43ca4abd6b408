// Leaving boot services: ExitBootServices with the MapKey check (and a failure a test can
// ask for), and SetVirtualAddressMap, which records the map it was given.
#include "fake_state.h"

#include <cstring>

namespace fake {

// Ends boot services once the caller's key matches the current memory map, then accepts one
// virtual address map. Exit notifies run before the exited flag is set, because enter_boot()
// refuses boot services afterwards; the system table then loses its boot pointers and its CRC is
// recomputed. SetVirtualAddressMap works only after that point and needs a reset before it can
// succeed again.
static EFI_STATUS EFIAPI fake_exit_boot_services(EFI_HANDLE image, UINTN key) {
  if (EFI_STATUS st = enter_boot_service("ExitBootServices")) return st;
  Firmware::State &s = S();
  if (s.exit_failures) {
    s.exit_failures--;
    // Makes the caller's key stale: if the key was 5 it is now 6, and a retry with 5 is refused.
    s.map_key++;
    return EFI_INVALID_PARAMETER;
  }
  if (!s.find_handle(image) || key != s.map_key) return EFI_INVALID_PARAMETER;
  signal_exit_boot_services(s);
  s.exited = true;
  s.exit_key = key;
  // What boot services provided is gone for the caller.
  s.st.BootServices = nullptr;
  s.st.ConsoleInHandle = nullptr;
  s.st.ConIn = nullptr;
  s.st.ConsoleOutHandle = nullptr;
  s.st.ConOut = nullptr;
  s.st.StandardErrorHandle = nullptr;
  s.st.StdErr = nullptr;
  fw().update_system_table_crc();
  return EFI_SUCCESS;
}

// Every runtime range of the map must be given a virtual address.
static bool maps_every_runtime_range(const std::vector<EFI_MEMORY_DESCRIPTOR> &given) {
  for (const EFI_MEMORY_DESCRIPTOR &d : S().memory_map) {
    if (!(d.Attribute & EFI_MEMORY_RUNTIME)) continue;
    // Start and page count must both match one given descriptor; a range split or merged by the
    // caller does not count.
    bool found = false;
    for (const EFI_MEMORY_DESCRIPTOR &g : given)
      found |= g.PhysicalStart == d.PhysicalStart && g.NumberOfPages == d.NumberOfPages;
    if (!found) return false;
  }
  return true;
}

static EFI_STATUS EFIAPI fake_set_virtual_address_map(UINTN size, UINTN descriptor_size, UINT32 version,
                                                      EFI_MEMORY_DESCRIPTOR *map) {
  if (EFI_STATUS st = fw().enter("SetVirtualAddressMap")) return st;
  Firmware::State &s = S();
  if (!s.exited || s.virtual_map) return EFI_UNSUPPORTED;
  // The size check comes before the modulo, so a zero descriptor_size never divides.
  if (version != EFI_MEMORY_DESCRIPTOR_VERSION || descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) ||
      size % descriptor_size || (size && !map))
    return EFI_INVALID_PARAMETER;
  Firmware::virtual_map vm{descriptor_size, version, {}};
  auto bytes = reinterpret_cast<const uint8_t *>(map);
  // Steps by the caller's stride, which may exceed the struct: 96 bytes with a stride of 48 give
  // descriptors at 0 and 48.
  for (UINTN off = 0; off < size; off += descriptor_size) {
    EFI_MEMORY_DESCRIPTOR d;
    std::memcpy(&d, bytes + off, sizeof d);
    vm.descriptors.push_back(d);
  }
  if (!maps_every_runtime_range(vm.descriptors)) return EFI_NO_MAPPING;
  s.virtual_map = std::move(vm);
  return EFI_SUCCESS;
}

void exit_install(Firmware::State &s) {
  s.bs.ExitBootServices = fake_exit_boot_services;
  s.rt.SetVirtualAddressMap = fake_set_virtual_address_map;
}

void Firmware::fail_next_exit_boot_services(unsigned times) { s_->exit_failures = times; }
bool Firmware::boot_services_exited() const { return s_->exited; }
UINTN Firmware::exit_boot_services_key() const { return s_->exit_key; }
std::optional<Firmware::virtual_map> Firmware::virtual_address_map() const { return s_->virtual_map; }

} // namespace fake
