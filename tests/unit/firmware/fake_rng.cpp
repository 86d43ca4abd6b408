// EFI_RNG_PROTOCOL with the RAW algorithm, serving deterministic bytes a test can choose.
#include "fake_state.h"

#include <efi/rng.h>

namespace fake {

// The default stream: byte i of a fixed splitmix64 sequence.
static uint8_t default_byte(size_t i) {
  // One 64-bit output serves eight bytes, lowest first: i = 10 takes the output for counter 2 and
  // returns its byte 2, bits 16 to 23.
  uint64_t z = (uint64_t(i / 8) + 1) * 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  return uint8_t(z >> (8 * (i % 8)));
}

static EFI_STATUS EFIAPI rng_get_info(EFI_RNG_PROTOCOL *, UINTN *size, EFI_RNG_ALGORITHM *list) {
  if (EFI_STATUS st = enter_boot_service("Rng.GetInfo")) return st;
  if (!size) return EFI_INVALID_PARAMETER;
  // A caller can ask for the size first: this branch runs before list is checked, so list may be
  // null with a size of 0.
  if (*size < sizeof(EFI_RNG_ALGORITHM)) {
    *size = sizeof(EFI_RNG_ALGORITHM);
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!list) return EFI_INVALID_PARAMETER;
  list[0] = EFI_RNG_ALGORITHM_RAW;
  *size = sizeof(EFI_RNG_ALGORITHM);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI rng_get_rng(EFI_RNG_PROTOCOL *, EFI_RNG_ALGORITHM *algorithm, UINTN length,
                                     UINT8 *value) {
  if (EFI_STATUS st = enter_boot_service("Rng.GetRNG")) return st;
  if (!value || length == 0) return EFI_INVALID_PARAMETER;
  // A null algorithm selects the default, which is the same stream as RAW.
  if (algorithm && !efi_guid_equal(*algorithm, EFI_RNG_ALGORITHM_RAW)) return EFI_UNSUPPORTED;
  Firmware::State &s = S();
  // The position lives in the state, so successive requests continue the stream. Chosen bytes
  // repeat: with three of them, position 4 serves index 1.
  for (UINTN i = 0; i < length; i++, s.rng_position++)
    value[i] = s.rng_bytes.empty() ? default_byte(s.rng_position)
                                   : s.rng_bytes[s.rng_position % s.rng_bytes.size()];
  s.rng_requests.push_back(length);
  return EFI_SUCCESS;
}

EFI_HANDLE Firmware::install_rng() {
  s_->rng = EFI_RNG_PROTOCOL{rng_get_info, rng_get_rng};
  // A handle that still exists is reused, so calling this twice does not install a second
  // protocol.
  if (!handle_exists(s_->rng_handle)) s_->rng_handle = install_protocol(nullptr, EFI_RNG_PROTOCOL_GUID, &s_->rng);
  return s_->rng_handle;
}

void Firmware::set_rng_bytes(std::vector<uint8_t> bytes) {
  s_->rng_bytes = std::move(bytes);
  // Rewinds, so the new bytes start at their first one; an empty vector restarts the default
  // stream.
  s_->rng_position = 0;
}

const std::vector<UINTN> &Firmware::rng_requests() const { return s_->rng_requests; }

} // namespace fake
