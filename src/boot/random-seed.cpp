// The random-seed refresh. One digest K is hashed over a label, the previous seed table,
// RNG output, the system token, the old seed file, the monotonic counter and the time;
// SHA-256(K || 0x00) replaces the file's seed, SHA-256(K || 0x01) goes into a new table.
// Every intermediate that held entropy is zeroed before it is released.
#include "boot/random-seed.h"

#include "boot/util.h"
#include "boot/part-discovery.h"
#include "boot/secure-boot.h"
#include "efi/gpt.h"
#include "efi/rng.h"
#include "efi/simple-file-system.h"
#include "fundamental/sha256.h"

namespace mirvane {

constexpr char RANDOM_SEED_LABEL[] = "mirvane-boot random seed label v1";
static_assert(sizeof(RANDOM_SEED_LABEL) - 1 == 33);
constexpr size_t SEED_SIZE = SHA256_DIGEST_SIZE;
// EFI_FILE_SYSTEM_INFO's fixed part and 256 UCS-2 units of volume label.
constexpr size_t FILE_SYSTEM_INFO_SIZE_INITIAL = EFI_FILE_SYSTEM_INFO_LABEL_OFFSET + 256 * sizeof(char16_t);
static_assert(FILE_SYSTEM_INFO_SIZE_INITIAL == 548);
constexpr const char16_t *RANDOM_SEED_PATH = u"\\loader\\random-seed";
constexpr uint8_t FILE_SEED_DOMAIN = 0x00;
constexpr uint8_t TABLE_SEED_DOMAIN = 0x01;

// Failures a missing or write-protected medium causes are expected: debug level for them.
static LogLevel file_error_level(EFI_STATUS status) {
  return IN_SET(status, EFI_DEVICE_ERROR, EFI_WRITE_PROTECTED, EFI_ACCESS_DENIED) ? LOG_DEBUG : LOG_ERR;
}

// The steps of process_random_seed log under its name, as one step of the refresh.
static EFI_STATUS log_refresh(EFI_STATUS status, LogLevel level, int line, const char *format, ...) {
  if (level > log_max_level) return status;
  va_list ap;
  va_start(ap, format);
  pool_ptr<char16_t> text(printf_internal(status, format, ap, /* allocate= */ true));
  va_end(ap);
  return log_message(status, level, "%s:%i@%s: %ls", LOG_SOURCE_PATH, line, "process_random_seed", text.get());
}

// The working state of one refresh; all of it is zeroed when the refresh ends.
struct SeedRefresh {
  Sha256Context hash;
  uint8_t random_bytes[SEED_SIZE];  // RNG output, later the new file seed
  uint8_t key[SEED_SIZE];           // K
  bool have_firmware_entropy;
  bool seed_file_new;
  uint64_t file_size;

  SeedRefresh() { memset(this, 0, sizeof(*this)); }
  SeedRefresh(const SeedRefresh &) = delete;
  SeedRefresh &operator=(const SeedRefresh &) = delete;
  ~SeedRefresh() { memset(this, 0, sizeof(*this)); }
};

static void hash_bytes(SeedRefresh *r, const void *data, size_t size) {
  if (size > 0) sha256_process_bytes(data, size, &r->hash);
}

// A count as 8 little-endian bytes, followed by the bytes it counts.
static void hash_counted(SeedRefresh *r, uint64_t count, const void *data) {
  uint8_t le[sizeof(count)];
  store_le(le, count, sizeof(le));
  sha256_process_bytes(le, sizeof(le), &r->hash);
  hash_bytes(r, data, count);
}

// SHA-256(K || domain) into out.
static void derive_seed(SeedRefresh *r, uint8_t domain, uint8_t out[SEED_SIZE]) {
  sha256_init(&r->hash);
  sha256_process_bytes(r->key, sizeof(r->key), &r->hash);
  sha256_process_bytes(&domain, 1, &r->hash);
  sha256_finalize(&r->hash, out);
  memset(&r->hash, 0, sizeof(r->hash));
}

// An earlier stage of this boot announces its features in a volatile LoaderFeatures. A
// non-volatile one was planted before the boot and is ignored (and left alone: the stub
// never writes this name).
static bool seed_refreshed_earlier() {
  uint32_t attributes = 0;
  void *data = nullptr;
  size_t size = 0;
  if (EFI_ERROR(efivar_read_raw(&LOADER_VENDOR_GUID, u"LoaderFeatures", &attributes, &data, &size))) return false;
  pool_ptr<uint8_t> features(static_cast<uint8_t *>(data));
  if (attributes & EFI_VARIABLE_NON_VOLATILE) return false;
  if (size != sizeof(uint64_t)) return false;
  uint64_t value = 0;
  for (size_t i = 0; i < sizeof(value); i++) value |= uint64_t(features.get()[i]) << (8 * i);
  return (value & LOADER_FEATURES_SEED_REFRESHED) != 0;
}

static bool volume_read_only(EFI_FILE_PROTOCOL *root_dir) {
  UINTN size = FILE_SYSTEM_INFO_SIZE_INITIAL;
  pool_ptr<EFI_FILE_SYSTEM_INFO> info(static_cast<EFI_FILE_SYSTEM_INFO *>(xmalloc(size)));
  EFI_STATUS status = root_dir->GetInfo(root_dir, &EFI_FILE_SYSTEM_INFO_ID, &size, info.get());
  if (status == EFI_BUFFER_TOO_SMALL) {
    info.reset(static_cast<EFI_FILE_SYSTEM_INFO *>(xmalloc(size)));
    status = root_dir->GetInfo(root_dir, &EFI_FILE_SYSTEM_INFO_ID, &size, info.get());
  }
  if (EFI_ERROR(status)) {
    log_refresh(status, LOG_DEBUG, __LINE__, "Failed to determine if volume is read-only, assuming not: %m");
    return false;
  }
  return (info.get()->ReadOnly & 1) != 0;
}

static bool random_seed_file_read_only(EFI_FILE_PROTOCOL *root_dir) {
  file_handle file;
  EFI_STATUS status = root_dir->Open(root_dir, file.out(), RANDOM_SEED_PATH, EFI_FILE_MODE_READ, 0);
  if (status == EFI_NOT_FOUND) return false;
  if (EFI_ERROR(status)) {
    log_debug_status(status, "Failed to open random seed file for reading, ignoring: %m");
    return false;
  }
  pool_ptr<EFI_FILE_INFO> info;
  status = get_file_info(file.get(), info.out());
  if (EFI_ERROR(status)) {
    log_debug_status(status, "Failed to get file info of random seed file, ignoring: %m");
    return false;
  }
  return (info.get()->Attribute & EFI_FILE_READ_ONLY) != 0;
}

// The previous table, hashed with its size; only 32 bytes or more count as entropy.
static RandomSeedTable *hash_previous_table(SeedRefresh *r) {
  auto *table = static_cast<RandomSeedTable *>(config_table_lookup(&RANDOM_SEED_TABLE_GUID));
  hash_counted(r, table ? table->size : 0, table ? table->seed : nullptr);
  if (table && table->size >= SEED_SIZE) r->have_firmware_entropy = true;
  return table;
}

static bool acquire_rng(uint8_t out[SEED_SIZE]) {
  EFI_RNG_PROTOCOL *rng = nullptr;
  if (EFI_ERROR(BS->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&rng))) || !rng)
    return false;
  EFI_STATUS status = rng->GetRNG(rng, nullptr, SEED_SIZE, out);
  if (status == EFI_NOT_READY) return false;
  if (EFI_ERROR(status)) {
    log_warning_status(status, "Failed to acquire RNG data, proceeding without: %m");
    return false;
  }
  return true;
}

// The token and its size; NULL and 0 when it is missing, empty or unreadable.
static void acquire_system_token(secret_buffer *token) {
  void *data = nullptr;
  size_t size = 0;
  EFI_STATUS status = efivar_read_raw(&LOADER_VENDOR_GUID, u"LoaderSystemToken", nullptr, &data, &size);
  if (EFI_ERROR(status)) {
    if (status != EFI_NOT_FOUND) log_error_status(status, "Failed to read LoaderSystemToken EFI variable: %m");
    return;
  }
  token->reset(data, size);
  if (size == 0) log_error_status(EFI_NOT_FOUND, "System token too short, ignoring.");
}

// RNG output and the token. False when there is too little entropy to go on.
static bool hash_entropy_sources(SeedRefresh *r) {
  bool have_rng = acquire_rng(r->random_bytes);
  if (have_rng) r->have_firmware_entropy = true;
  if (!have_rng && !r->have_firmware_entropy && secure_boot_is_enabled()) return false;
  hash_counted(r, have_rng ? SEED_SIZE : 0, r->random_bytes);

  secret_buffer token;
  acquire_system_token(&token);
  if (token.size < SEED_SIZE && !r->have_firmware_entropy) return false;
  hash_counted(r, token.size, token.ptr);
  token.wipe();
  return true;
}

// Creates "\loader" when missing, then "random-seed" in it.
static EFI_STATUS create_seed_file(EFI_FILE_PROTOCOL *root_dir, file_handle *ret_file) {
  file_handle dir;
  EFI_STATUS status = root_dir->Open(root_dir, dir.out(), u"\\loader", EFI_FILE_MODE_READ, 0);
  if (status == EFI_NOT_FOUND)
    status = root_dir->Open(root_dir, dir.out(), u"\\loader",
                            EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, EFI_FILE_DIRECTORY);
  if (EFI_ERROR(status))
    return log_refresh(status, file_error_level(status), __LINE__, "Failed to open or create loader directory: %m");
  status = dir->Open(dir.get(), ret_file->out(), u"random-seed",
                     EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
  if (EFI_ERROR(status))
    return log_refresh(status, file_error_level(status), __LINE__, "Failed to open random seed file: %m");
  return EFI_SUCCESS;
}

static EFI_STATUS open_seed_file(SeedRefresh *r, EFI_FILE_PROTOCOL *root_dir, file_handle *ret_file) {
  EFI_STATUS status =
      root_dir->Open(root_dir, ret_file->out(), RANDOM_SEED_PATH, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
  if (status == EFI_NOT_FOUND && r->have_firmware_entropy) {
    status = create_seed_file(root_dir, ret_file);
    if (EFI_ERROR(status)) return status;
    r->seed_file_new = true;
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(status))
    return log_refresh(status, status == EFI_NOT_FOUND ? LOG_DEBUG : file_error_level(status), __LINE__,
                       "Failed to open random seed file: %m");
  return EFI_SUCCESS;
}

// The old contents, read whole and hashed; the wiped buffer is kept as the source of
// zeros for clearing the file's tail.
static EFI_STATUS hash_seed_file(SeedRefresh *r, EFI_FILE_PROTOCOL *file, secret_buffer *contents) {
  if (r->seed_file_new) {
    hash_counted(r, 0, nullptr);
    return EFI_SUCCESS;
  }
  pool_ptr<EFI_FILE_INFO> info;
  EFI_STATUS status = get_file_info(file, info.out());
  if (EFI_ERROR(status)) return log_refresh(status, LOG_ERR, __LINE__, "Failed to get file info for random seed: %m");
  if (info.get()->Attribute & EFI_FILE_READ_ONLY) {
    // Not a failure, as for the same finding before the refresh began; the refresh stops.
    (void)log_refresh(EFI_SUCCESS, LOG_DEBUG, __LINE__, "Random seed file is read-only, not updating random seed.");
    return EFI_ACCESS_DENIED;
  }
  r->file_size = info.get()->FileSize;
  if (r->file_size < SEED_SIZE) {
    r->seed_file_new = true;
    hash_counted(r, 0, nullptr);
    return EFI_SUCCESS;
  }
  if (r->file_size > RANDOM_SEED_SIZE_MAX)
    return log_refresh(EFI_INVALID_PARAMETER, LOG_ERR, __LINE__, "Random seed file is too large.");

  contents->reset(xmalloc(r->file_size), r->file_size);
  UINTN size = r->file_size;
  status = file->Read(file, &size, contents->ptr);
  if (EFI_ERROR(status)) return log_refresh(status, LOG_ERR, __LINE__, "Failed to read random seed file: %m");
  if (size != r->file_size) {
    memset(contents->ptr, 0, size);
    return log_refresh(EFI_PROTOCOL_ERROR, LOG_ERR, __LINE__, "Short read on random seed file.");
  }
  hash_counted(r, r->file_size, contents->ptr);
  contents->wipe();
  status = file->SetPosition(file, 0);
  if (EFI_ERROR(status))
    return log_refresh(status, LOG_ERR, __LINE__, "Failed to seek to beginning of random seed file: %m");
  return EFI_SUCCESS;
}

static EFI_STATUS hash_counter_and_time(SeedRefresh *r) {
  uint64_t counter = 0;
  EFI_STATUS status = BS->GetNextMonotonicCount(&counter);
  if (EFI_ERROR(status) && !r->have_firmware_entropy)
    return log_refresh(status, LOG_ERR, __LINE__, "Failed to acquire UEFI monotonic counter: %m");
  uint8_t le[sizeof(counter)];
  store_le(le, counter, sizeof(le));
  hash_counted(r, sizeof(le), le);
  memset(le, 0, sizeof(le));

  EFI_TIME time = {};
  bool have_time = !EFI_ERROR(RT->GetTime(&time, nullptr));
  hash_counted(r, have_time ? sizeof(time) : 0, &time);
  return EFI_SUCCESS;
}

static EFI_STATUS write_all(EFI_FILE_PROTOCOL *file, const void *data, size_t size) {
  UINTN written = size;
  EFI_STATUS status = file->Write(file, &written, data);
  if (EFI_ERROR(status))
    return log_refresh(status, file_error_level(status), __LINE__, "Failed to write random seed file: %m");
  if (written != size) return log_refresh(EFI_PROTOCOL_ERROR, LOG_ERR, __LINE__, "Short write on random seed file.");
  status = file->Flush(file);
  if (EFI_ERROR(status))
    return log_refresh(status, file_error_level(status), __LINE__, "Failed to flush random seed file: %m");
  return EFI_SUCCESS;
}

// Zeros after the first 32 bytes, then the new seed at offset 0; the file keeps its length.
static EFI_STATUS write_seed_file(SeedRefresh *r, EFI_FILE_PROTOCOL *file, const secret_buffer &zeros) {
  if (!r->seed_file_new && r->file_size > SEED_SIZE) {
    EFI_STATUS status = file->SetPosition(file, SEED_SIZE);
    if (EFI_ERROR(status))
      return log_refresh(status, LOG_ERR, __LINE__, "Failed to seek to offset of random seed file: %m");
    status = write_all(file, zeros.ptr, r->file_size - SEED_SIZE);
    if (EFI_ERROR(status)) return status;
    status = file->SetPosition(file, 0);
    if (EFI_ERROR(status))
      return log_refresh(status, LOG_ERR, __LINE__, "Failed to seek to beginning of random seed file: %m");
  }
  return write_all(file, r->random_bytes, SEED_SIZE);
}

// Installs the new table, then wipes and frees the one it replaces.
static EFI_STATUS install_seed_table(SeedRefresh *r, RandomSeedTable *previous) {
  RandomSeedTable *table = nullptr;
  EFI_STATUS status = BS->AllocatePool(EfiACPIReclaimMemory, sizeof(RandomSeedTable) + SEED_SIZE,
                                       reinterpret_cast<void **>(&table));
  if (EFI_ERROR(status))
    return log_refresh(status, LOG_ERR, __LINE__, "Failed to allocate EFI table for random seed: %m");
  secret_buffer owned(table, sizeof(RandomSeedTable) + SEED_SIZE);
  table->size = SEED_SIZE;
  derive_seed(r, TABLE_SEED_DOMAIN, table->seed);

  status = BS->InstallConfigurationTable(&RANDOM_SEED_TABLE_GUID, table);
  if (EFI_ERROR(status))
    return log_refresh(status, LOG_ERR, __LINE__, "Failed to install EFI table for random seed: %m");
  owned.ptr = nullptr;
  if (previous) {
    memset(previous->seed, 0, previous->size);
    previous->size = 0;
    free(previous);
  }
  return EFI_SUCCESS;
}

static EFI_STATUS process_random_seed(EFI_FILE_PROTOCOL *root_dir) {
  ASSERT_TEXT(root_dir, "root_dir");
  if (volume_read_only(root_dir)) return log_debug("Volume is read-only, not updating random seed.");
  if (random_seed_file_read_only(root_dir))
    return log_debug("Random seed file is read-only, not updating random seed.");

  SeedRefresh r;
  sha256_init(&r.hash);
  hash_bytes(&r, RANDOM_SEED_LABEL, sizeof(RANDOM_SEED_LABEL) - 1);
  RandomSeedTable *previous = hash_previous_table(&r);
  if (!hash_entropy_sources(&r)) return EFI_NOT_READY;

  file_handle file;
  secret_buffer contents;
  EFI_STATUS status = open_seed_file(&r, root_dir, &file);
  if (EFI_ERROR(status)) return status;
  status = hash_seed_file(&r, file.get(), &contents);
  if (EFI_ERROR(status)) return status;
  status = hash_counter_and_time(&r);
  if (EFI_ERROR(status)) return status;
  sha256_finalize(&r.hash, r.key);

  derive_seed(&r, FILE_SEED_DOMAIN, r.random_bytes);
  status = write_seed_file(&r, file.get(), contents);
  if (EFI_ERROR(status)) return status;
  return install_seed_table(&r, previous);
}

void refresh_random_seed(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
  ASSERT_TEXT(loaded_image, "loaded_image");
  if (!loaded_image->DeviceHandle) return;
  if (seed_refreshed_earlier()) return;
  file_handle root_dir;
  if (EFI_ERROR(partition_open(&EFI_PART_TYPE_EFI_SYSTEM_PART_GUID, loaded_image->DeviceHandle, root_dir.out())))
    return;
  (void)process_random_seed(root_dir.get());
}

}  // namespace mirvane
