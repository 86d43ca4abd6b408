// EFI_MEMORY_ATTRIBUTE_PROTOCOL with per-page attributes and a call record.
#include "fake_memory_attribute.h"

#include <map>

#include "fake_firmware.h"

namespace fake {

namespace {

constexpr uint64_t PAGE = 4096;
constexpr uint64_t DEFAULT_ATTRIBUTES = EFI_MEMORY_XP;
constexpr uint64_t SETTABLE = EFI_MEMORY_RP | EFI_MEMORY_XP | EFI_MEMORY_RO;

struct attribute_state {
  EFI_MEMORY_ATTRIBUTE_PROTOCOL proto{};
  std::vector<memory_attribute_call> calls;
  // Keyed by the page's start address. An entry appears the first time a page is looked up, even
  // by a read, so its presence does not mean that the attributes changed.
  std::map<uint64_t, uint64_t> pages;
};

attribute_state *state() {
  static attribute_state *s = nullptr;
  static bool hooked = false;
  // Registration happens once per process; hooked is set first and no reset clears it.
  if (!hooked) {
    hooked = true;
    fw().register_services({"MemoryAttribute.GetMemoryAttributes", "MemoryAttribute.SetMemoryAttributes",
                            "MemoryAttribute.ClearMemoryAttributes"});
    // Assigning a fresh value drops the calls and pages but keeps the object at its address, so
    // references to proto and calls still point at live storage. The function pointers in proto
    // are null until the next install.
    fw().on_reset([] { *state() = attribute_state{}; });
  }
  if (!s) s = new attribute_state;
  return s;
}

uint64_t &page(uint64_t address) {
  // Rounding down makes 0x1000 and 0x1fff share the key 0x1000. try_emplace leaves an existing
  // entry as it is, and the reference stays good while other pages are added, because std::map
  // does not move its nodes.
  auto [it, fresh] = state()->pages.try_emplace(address / PAGE * PAGE, DEFAULT_ATTRIBUTES);
  return it->second;
}

template <typename F>
EFI_STATUS for_each_page(uint64_t base, uint64_t length, uint64_t attributes, F change) {
  // These checks come before the first page lookup, so a rejected call changes no attributes.
  if (length == 0 || (attributes & ~SETTABLE) != 0 || attributes == 0) return EFI_INVALID_PARAMETER;
  // Starts at the page holding base and stops at the first page start at or past the end: base
  // 0x1800 with length 0x1000 ends at 0x2800, so pages 0x1000 and 0x2000 change.
  for (uint64_t a = base / PAGE * PAGE; a < base + length; a += PAGE) change(page(a));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI get_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                 UINT64 *attributes) {
  // Recorded before enter, so a call that enter makes fail still shows up in the list, as it does
  // for set and clear.
  state()->calls.push_back({memory_attribute_call::get, base, length, 0});
  if (EFI_STATUS s = fw().enter("MemoryAttribute.GetMemoryAttributes")) return s;
  if (!attributes || length == 0) return EFI_INVALID_PARAMETER;
  *attributes = page(base);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                 UINT64 attributes) {
  state()->calls.push_back({memory_attribute_call::set, base, length, attributes});
  if (EFI_STATUS s = fw().enter("MemoryAttribute.SetMemoryAttributes")) return s;
  return for_each_page(base, length, attributes, [&](uint64_t &a) { a |= attributes; });
}

EFI_STATUS EFIAPI clear_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                   UINT64 attributes) {
  state()->calls.push_back({memory_attribute_call::clear, base, length, attributes});
  if (EFI_STATUS s = fw().enter("MemoryAttribute.ClearMemoryAttributes")) return s;
  return for_each_page(base, length, attributes, [&](uint64_t &a) { a &= ~attributes; });
}

} // namespace

EFI_MEMORY_ATTRIBUTE_PROTOCOL *install_memory_attribute() {
  attribute_state *s = state();
  s->proto = {get_attributes, set_attributes, clear_attributes};
  fw().install_protocol(nullptr, EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &s->proto);
  return &s->proto;
}

const std::vector<memory_attribute_call> &memory_attribute_calls() { return state()->calls; }

uint64_t page_attributes(uint64_t address) { return page(address); }

size_t pages_with_changed_attributes() {
  size_t n = 0;
  // Adds 0 or 1 per entry. Pages that were only looked up, or were set and then cleared back to
  // the default, add nothing.
  for (auto &[address, attributes] : state()->pages) n += attributes != DEFAULT_ATTRIBUTES;
  return n;
}

} // namespace fake
