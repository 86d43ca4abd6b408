// EFI_MEMORY_ATTRIBUTE_PROTOCOL over the fake's memory: page attributes (RP, XP, RO)
// kept per 4 KiB page, every call recorded. Pages nobody has set are XP (data memory is
// not executable). Ranges need not be page aligned: every page they touch changes.
// Service names: "MemoryAttribute.GetMemoryAttributes", "MemoryAttribute.SetMemoryAttributes",
// "MemoryAttribute.ClearMemoryAttributes".
#pragma once

#include <efi/memory-attribute.h>

#include <vector>

namespace fake {

struct memory_attribute_call {
  enum kind_t { get, set, clear } kind;
  uint64_t base;
  uint64_t length;
  uint64_t attributes;
};

// Installs the protocol on a new handle; returns it.
EFI_MEMORY_ATTRIBUTE_PROTOCOL *install_memory_attribute();
const std::vector<memory_attribute_call> &memory_attribute_calls();
// The attributes of the page holding `address`.
uint64_t page_attributes(uint64_t address);
// Pages whose attributes differ from the default (XP alone).
size_t pages_with_changed_attributes();

}  // namespace fake
