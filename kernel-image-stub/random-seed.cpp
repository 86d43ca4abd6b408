// Merging and installing the random-seed table.
#include "random-seed.h"

#include "config.h"
#include "console.h"
#include "efi/rng.h"
#include "globals.h"
#include "memory.h"

namespace tovak {

static void retain_previous_warning(const RandomSeedTable *previous) {
  if (previous) stub_warn("Retaining bootloader-supplied seed only");
}

// The raw algorithm is asked for first, and the firmware's default only when raw is unsupported.
// Any other error gives 0, so the caller's offset stays put and the next source overwrites
// whatever landed here.
static UINTN gather_rng(EFI_RNG_PROTOCOL *rng, UINT8 *out) {
  EFI_RNG_ALGORITHM raw = EFI_RNG_ALGORITHM_RAW;
  EFI_STATUS status = rng->GetRNG(rng, &raw, RANDOM_SEED_RNG_BYTES, out);
  if (status == EFI_UNSUPPORTED) status = rng->GetRNG(rng, nullptr, RANDOM_SEED_RNG_BYTES, out);
  return EFI_ERROR(status) ? 0 : RANDOM_SEED_RNG_BYTES;
}

// Reads "RandomSeed" into out and deletes it, so the same seed is never used twice.
static UINTN gather_variable(UINT8 *out, UINTN size) {
  UINTN read = size;
  EFI_STATUS status = get_variable(u"RandomSeed", RANDOM_SEED_TABLE_GUID, nullptr, &read, out);
  // The variable is deleted only after a successful read, and a failed delete counts as a failed
  // read: a seed still stored could come back on a later boot, so the copy is wiped and not used.
  if (!EFI_ERROR(status))
    status = ST->RuntimeServices->SetVariable(u"RandomSeed", &RANDOM_SEED_TABLE_GUID, 0, 0, nullptr);
  if (EFI_ERROR(status)) {
    secure_zero(out, size);
    return 0;
  }
  return size;
}

// The wipe comes before the free because returned pool memory can keep its contents, here seed
// bytes.
static void discard_table(RandomSeedTable *table, UINTN bytes) {
  secure_zero(table, bytes);
  ST->BootServices->FreePool(table);
}

EFI_STATUS install_random_seed() {
  EFI_BOOT_SERVICES *bs = ST->BootServices;
  EFI_RNG_PROTOCOL *rng = nullptr;
  EFI_STATUS rng_status = bs->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, (void **)&rng);
  if (EFI_ERROR(rng_status)) rng = nullptr;
  UINTN var_size = 0;
  // With size 0 and no buffer, an existing variable answers EFI_BUFFER_TOO_SMALL and leaves its
  // length in var_size.
  if (get_variable(u"RandomSeed", RANDOM_SEED_TABLE_GUID, nullptr, &var_size, nullptr) != EFI_BUFFER_TOO_SMALL)
    var_size = 0;
  if (!rng && var_size == 0) return rng_status;

  // A previous table of at most 512 bytes is merged and freed, an empty one as well.
  auto *previous = static_cast<RandomSeedTable *>(find_config_table(RANDOM_SEED_TABLE_GUID));
  bool merge = previous && previous->size <= RANDOM_SEED_MERGE_MAX;
  UINTN merged = merge ? previous->size : 0;
  // An upper bound, as a source may still fail. With RNG, a 32-byte variable and 16 previous bytes
  // it is 80; if the RNG then fails, size ends as 48.
  UINTN capacity = (rng ? RANDOM_SEED_RNG_BYTES : 0) + var_size + merged;
  UINTN table_bytes = sizeof(RandomSeedTable) + capacity;

  void *pool = nullptr;
  EFI_STATUS status = bs->AllocatePool(EfiACPIReclaimMemory, table_bytes, &pool);
  if (EFI_ERROR(status)) {
    stub_warn("Failed to allocate memory for RNG seed.\n");
    retain_previous_warning(previous);
    return status;
  }
  auto *table = static_cast<RandomSeedTable *>(pool);

  UINTN offset = 0;
  if (rng) offset = gather_rng(rng, table->seed);
  if (var_size) offset += gather_variable(table->seed + offset, var_size);
  // Tested before the merge, so an old seed alone never causes a new table; the previous one stays
  // installed.
  if (offset == 0) {
    discard_table(table, table_bytes);
    stub_warn("Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
    retain_previous_warning(previous);
    return EFI_NOT_FOUND;
  }

  if (merge) {
    memcpy(table->seed + offset, previous->seed, merged);
    offset += merged;
  }
  table->size = UINT32(offset);
  status = bs->InstallConfigurationTable(&RANDOM_SEED_TABLE_GUID, table);
  if (EFI_ERROR(status)) {
    discard_table(table, table_bytes);
    stub_warn("Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
    retain_previous_warning(previous);
    return status;
  }
  // The old table may go only once the new one has replaced it, or the configuration table would
  // point at freed memory.
  if (merge) {
    secure_zero(previous->seed, merged);
    bs->FreePool(previous);
  }
  return EFI_SUCCESS;
}

}  // namespace tovak
