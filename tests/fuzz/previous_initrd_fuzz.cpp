// An initrd an earlier loader published on the initrd media path: its LoadFile2 answers
// (statuses, the size it asks for, the size it says it wrote), the copy into the previous
// initrd's slot, the combination with the image's own initrd, and the registration of the
// result, which evicts the earlier publisher and serves exactly the combined bytes.
// Input, two parts (input-parts.h):
//   1. the publisher's answers: byte 0 the size query's status and byte 1 the read's (an
//      index into STATUSES), bytes 2-9 the size the query reports and bytes 10-17 the size
//      the read reports (each little-endian; all ones: the contents' own size);
//   2. the contents it serves (it writes no more than the buffer holds).
// -max_len=1048600 (an initrd of 1 MiB behind the answers)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "boot/initrd-assembly.h"
#include "boot/initrd.h"
#include "boot/stub.h"
#include "boot/util.h"
#include "firmware/fake_firmware.h"
#include "fuzz-machine.h"
#include "input-parts.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr EFI_STATUS STATUSES[] = {EFI_BUFFER_TOO_SMALL, EFI_SUCCESS,          EFI_NOT_FOUND,
                                   EFI_DEVICE_ERROR,     EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES};
constexpr uint64_t OWN_SIZE = ~uint64_t(0);
const bytes EMBEDDED = {'e', 'm', 'b', 'e', 'd', 'd', 'e', 'd'};

struct publisher {
  EFI_LOAD_FILE2_PROTOCOL protocol = {serve};
  mirvane::InitrdMediaDevicePath path = mirvane::TOVAK_INITRD_MEDIA;
  EFI_STATUS query_status, read_status;
  uint64_t query_size, read_size;
  bytes contents;

  static EFI_STATUS EFIAPI serve(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN, UINTN *size,
                                 void *buffer) {
    publisher *p = reinterpret_cast<publisher *>(self);
    if (!buffer) {
      *size = p->query_size == OWN_SIZE ? p->contents.size() : p->query_size;
      return p->query_status;
    }
    if (EFI_ERROR(p->read_status)) return p->read_status;
    if (!p->contents.empty()) std::memcpy(buffer, p->contents.data(), std::min<size_t>(*size, p->contents.size()));
    *size = p->read_size == OWN_SIZE ? p->contents.size() : p->read_size;
    return p->read_status;
  }
};

// The machine's memory: a pool request beyond it fails, as on firmware with that much RAM
// (the fake itself would ask the host for any size). Twice the longest contents, so every
// size a publisher can serve whole is given, and fresh pool is filled fast.
constexpr UINTN POOL_MAX = 2u << 20;
EFI_STATUS(EFIAPI *firmware_allocate_pool)(EFI_MEMORY_TYPE, UINTN, void **) = nullptr;
EFI_STATUS EFIAPI allocate_pool_within_memory(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
  if (size > POOL_MAX) return EFI_OUT_OF_RESOURCES;
  return firmware_allocate_pool(type, size, buffer);
}
void limit_pool() {
  EFI_BOOT_SERVICES *bs = fake::fw().boot_services();
  if (bs->AllocatePool != allocate_pool_within_memory) firmware_allocate_pool = bs->AllocatePool;
  bs->AllocatePool = allocate_pool_within_memory;
  fake::fw().update_system_table_crc();
}

uint64_t read64(const bytes &b, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; i++) v |= uint64_t(fuzz::byte_at(b, at + i)) << (8 * i);
  return v;
}

// The registration serves the bytes it was given, whole, through the path a reader uses.
void check_served(const mirvane::iovec &initrd) {
  auto *rest = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<mirvane::InitrdMediaDevicePath *>(&mirvane::TOVAK_INITRD_MEDIA));
  EFI_HANDLE handle = nullptr;
  EFI_LOAD_FILE2_PROTOCOL *load_file2 = nullptr;
  EFI_BOOT_SERVICES *bs = fake::fw().boot_services();
  if (bs->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &rest, &handle) != EFI_SUCCESS ||
      bs->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, reinterpret_cast<void **>(&load_file2)) != EFI_SUCCESS ||
      load_file2->LoadFile != mirvane::initrd_loadfile2_serve)
    abort();
  UINTN size = 0;
  if (load_file2->LoadFile(load_file2, rest, false, &size, nullptr) != EFI_BUFFER_TOO_SMALL || size != initrd.iov_len)
    abort();
  bytes copy(size + 1);
  if (load_file2->LoadFile(load_file2, rest, false, &size, copy.data()) != EFI_SUCCESS || size != initrd.iov_len ||
      std::memcmp(copy.data(), initrd.iov_base, size) != 0)
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace mirvane;
  std::vector<bytes> parts = fuzz::input_parts(data, size, 2);
  const bytes &answers = parts[0];
  fuzz::boot_machine({.smbios = false});
  limit_pool();

  publisher p;
  p.query_status = STATUSES[fuzz::byte_at(answers, 0) % std::size(STATUSES)];
  p.read_status = STATUSES[fuzz::byte_at(answers, 1) % std::size(STATUSES)];
  p.query_size = answers.size() >= 10 ? read64(answers, 2) : OWN_SIZE;
  p.read_size = answers.size() >= 18 ? read64(answers, 10) : OWN_SIZE;
  p.contents = parts[1];
  EFI_HANDLE earlier = fake::fw().install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, &p.path);
  fake::fw().install_protocol(earlier, EFI_LOAD_FILE2_PROTOCOL_GUID, &p.protocol);

  iovec slots[INITRD_SLOT_COUNT] = {};
  bytes embedded = EMBEDDED;
  slots[INITRD_SLOT_EMBEDDED] = {embedded.data(), embedded.size()};
  EFI_STATUS status = acquire_previous_initrd(slots);
  const iovec &previous = slots[INITRD_SLOT_PREVIOUS];
  if (status == EFI_SUCCESS) {
    // A publisher may claim more than it wrote, or nothing at all; what it wrote must be there.
    size_t written = std::min<size_t>(previous.iov_len, p.contents.size());
    if (!previous.iov_base ||
        (written && std::memcmp(previous.iov_base, p.contents.data(), written) != 0)) {
      fprintf(stderr, "the previous initrd's slot does not hold what was served\n");
      abort();
    }
  } else if (previous.iov_base || previous.iov_len) {
    abort();
  }

  iovec *list = nullptr;
  size_t n_list = 0, pages = 0;
  append_initrd_slots(slots, &list, &n_list);
  iovec initrd = {};
  if (combine_initrds(list, n_list, slots, &initrd, &pages) != EFI_SUCCESS) abort();
  EFI_HANDLE handle = nullptr;
  if (initrd_register(initrd, &handle) == EFI_SUCCESS) check_served(initrd);
  initrd_unregister(handle);
  if (pages) fake::fw().boot_services()->FreePages(reinterpret_cast<uintptr_t>(initrd.iov_base), pages);
  mirvane::free(list);
  initrd_slots_free(slots);
  fuzz::expect_clean_firmware();
  return 0;
}
