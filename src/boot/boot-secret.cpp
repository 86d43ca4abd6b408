// The boot secret. ret = SHA-256(label, machine secret, mixin, id length, id), where the
// machine secret lives in LoaderBootSecret (boot-services access only), the mixin in
// "\loader\boot-secret-mixin" on the image's volume, and the id comes from .osrel. A
// missing machine secret or mixin is made from the seed table, which each making evolves
// so the kernel never receives the bytes a secret was made from. Every message is
// debug-level: a failure only means this boot carries no secret.
#include "boot/boot-secret.h"

#include "boot/util.h"
#include "efi/simple-file-system.h"
#include "fundamental/sha256.h"

namespace mirvane {

// Each label opens the input of one hash, so the same seed bytes give unrelated digests for making
// a secret and for evolving the table. Editing DERIVE_LABEL changes the boot secret of every
// machine.
constexpr char MAKE_SECRET_LABEL[] = "mirvane-stub random seed make secret label v1";
constexpr char EVOLVE_LABEL[] = "mirvane-stub random seed evolve label v1";
constexpr char DERIVE_LABEL[] = "mirvane-stub derive secret label v1";
static_assert(sizeof(MAKE_SECRET_LABEL) - 1 == 45);
static_assert(sizeof(EVOLVE_LABEL) - 1 == 40);
static_assert(sizeof(DERIVE_LABEL) - 1 == 35);

constexpr const char16_t *MIXIN_PATH = u"\\loader\\boot-secret-mixin";
// Without EFI_VARIABLE_RUNTIME_ACCESS the variable cannot be read once boot services have ended,
// so the running operating system cannot fetch the machine secret.
constexpr uint32_t BOOT_SECRET_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint32_t VARIABLE_ACCESS_MASK =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr const char *DEFAULT_ID = "tovak";

// A 32-byte secret on the stack, zeroed when it goes out of scope.
struct secret_block {
  uint8_t bytes[BOOT_SECRET_SIZE];
  secret_block() { memset(bytes, 0, sizeof(bytes)); }
  secret_block(const secret_block &) = delete;
  secret_block &operator=(const secret_block &) = delete;
  ~secret_block() { memset(bytes, 0, sizeof(bytes)); }
};

// A hash context zeroed when it goes out of scope.
struct hash_context {
  Sha256Context ctx;
  hash_context() { sha256_init(&ctx); }
  hash_context(const hash_context &) = delete;
  hash_context &operator=(const hash_context &) = delete;
  ~hash_context() { memset(&ctx, 0, sizeof(ctx)); }
};

// SHA-256(label, size as 4 little-endian bytes, the whole seed) into out.
static void hash_seed_table(const char *label, size_t label_size, const RandomSeedTable *seed_table,
                            uint8_t out[SHA256_DIGEST_SIZE]) {
  hash_context h;
  uint8_t size_le[sizeof(seed_table->size)];
  store_le(size_le, seed_table->size, sizeof(size_le));
  sha256_process_bytes(label, label_size, &h.ctx);
  sha256_process_bytes(size_le, sizeof(size_le), &h.ctx);
  if (seed_table->size > 0) sha256_process_bytes(seed_table->seed, seed_table->size, &h.ctx);
  sha256_finalize(&h.ctx, out);
}

// The digest covers the whole table but replaces only the first 32 seed bytes; a 64-byte seed
// keeps bytes 32 to 63, which feed the next hash again. With a size below 32 the copy would run
// past the seed.
void random_seed_evolve(RandomSeedTable *seed_table) {
  ASSERT_TEXT(seed_table, "seed_table");
  ASSERT_TEXT(seed_table->size >= SHA256_DIGEST_SIZE, "seed_table->size >= SHA256_DIGEST_SIZE");
  secret_block next;
  hash_seed_table(EVOLVE_LABEL, sizeof(EVOLVE_LABEL) - 1, seed_table, next.bytes);
  memcpy(seed_table->seed, next.bytes, SHA256_DIGEST_SIZE);
}

// The secret is hashed before the table evolves. In the other order the table would still hold the
// very bytes the secret came from. Evolving also makes two calls in one boot, for the machine
// secret and the mixin, give different values.
void random_seed_make_secret(RandomSeedTable *seed_table, uint8_t ret[BOOT_SECRET_SIZE]) {
  ASSERT_TEXT(seed_table, "seed_table");
  hash_seed_table(MAKE_SECRET_LABEL, sizeof(MAKE_SECRET_LABEL) - 1, seed_table, ret);
  random_seed_evolve(seed_table);
}

// Gives a pointer to the installed table itself, not a copy, so evolving it changes what later
// readers find. The size check here keeps the assertion in random_seed_evolve from firing.
static EFI_STATUS random_seed_find_table(RandomSeedTable **ret_table) {
  auto *table = static_cast<RandomSeedTable *>(config_table_lookup(&RANDOM_SEED_TABLE_GUID));
  if (!table) return log_debug_status(EFI_NOT_FOUND, "No random seed available, not creating a boot secret.");
  if (table->size < SHA256_DIGEST_SIZE)
    return log_debug_status(EFI_NOT_FOUND, "Random seed is available, but too short.");
  *ret_table = table;
  return EFI_SUCCESS;
}

static EFI_STATUS read_efivar_secret(uint8_t secret[BOOT_SECRET_SIZE]) {
  uint32_t attributes = 0;
  void *data = nullptr;
  size_t size = 0;
  EFI_STATUS status = efivar_read_raw(&LOADER_VENDOR_GUID, u"LoaderBootSecret", &attributes, &data, &size);
  if (EFI_ERROR(status)) return log_debug_status(status, "Failed to read LoaderBootSecret EFI variable: %m");
  secret_buffer value(data, size);
  if (size != BOOT_SECRET_SIZE)
    return log_debug_status(EFI_PROTOCOL_ERROR, "Unexpected size of BootSecret EFI variable, ignoring.");
  // The three masked bits must match exactly: a variable that also has runtime access is rejected,
  // since the operating system could have read it. Bits outside the mask are not compared.
  if ((attributes & VARIABLE_ACCESS_MASK) != BOOT_SECRET_ATTRIBUTES)
    return log_debug_status(EFI_PROTOCOL_ERROR, "Unexpected attributes of BootSecret EFI variable, ignoring.");
  memcpy(secret, value.ptr, BOOT_SECRET_SIZE);
  return EFI_SUCCESS;
}

static EFI_STATUS setup_efivar_secret(RandomSeedTable *seed_table, uint8_t secret[BOOT_SECRET_SIZE]) {
  secret_block made;
  random_seed_make_secret(seed_table, made.bytes);
  EFI_STATUS status = RT->SetVariable(u"LoaderBootSecret", &LOADER_VENDOR_GUID, BOOT_SECRET_ATTRIBUTES,
                                      sizeof(made.bytes), made.bytes);
  // The secret reaches the caller only once it is stored; an unstored one could not be found again
  // on the next boot. The table has evolved by now even when SetVariable fails.
  if (EFI_ERROR(status)) return log_debug_status(status, "Failed to set boot secret EFI variable: %m");
  memcpy(secret, made.bytes, BOOT_SECRET_SIZE);
  return EFI_SUCCESS;
}

// The machine secret; made only when the variable does not exist. A variable of the
// wrong size or attributes is left as it is and gives no secret.
static EFI_STATUS acquire_efivar_secret(RandomSeedTable *seed_table, uint8_t secret[BOOT_SECRET_SIZE]) {
  EFI_STATUS status = read_efivar_secret(secret);
  // Success and all other errors leave here. The checks in read_efivar_secret report
  // EFI_PROTOCOL_ERROR, not EFI_NOT_FOUND, and that difference keeps an odd variable from being
  // overwritten.
  if (status != EFI_NOT_FOUND) return status;
  return setup_efivar_secret(seed_table, secret);
}

static EFI_STATUS setup_secret_mixin(EFI_FILE_PROTOCOL *handle, RandomSeedTable *seed_table,
                                     uint8_t mixin[BOOT_SECRET_SIZE]) {
  ASSERT_TEXT(handle, "handle");
  secret_block made;
  random_seed_make_secret(seed_table, made.bytes);
  UINTN size = sizeof(made.bytes);
  EFI_STATUS status = handle->Write(handle, &size, made.bytes);
  if (EFI_ERROR(status)) return log_debug_status(status, "Failed to write secret mixin file: %m");
  if (size != sizeof(made.bytes))
    return log_debug_status(EFI_LOAD_ERROR, "Short write while writing secret mixin file: %m");
  // The mixin is handed out only after the flush: if a value still in a cache were lost, the next
  // boot would make another mixin and derive another secret.
  status = handle->Flush(handle);
  if (EFI_ERROR(status)) return log_debug_status(status, "Failed to flush secret mixin file: %m");
  memcpy(mixin, made.bytes, BOOT_SECRET_SIZE);
  return EFI_SUCCESS;
}

// The first 32 bytes of the mixin file; an empty file that can be written is filled.
// Without write access (a protected medium) the file is only read.
static EFI_STATUS acquire_secret_mixin(EFI_FILE_PROTOCOL *root, RandomSeedTable *seed_table,
                                       uint8_t mixin[BOOT_SECRET_SIZE]) {
  file_handle file;
  EFI_STATUS status =
      root->Open(root, file.out(), MIXIN_PATH, EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
  bool writable = !EFI_ERROR(status);
  // These three errors are taken to mean that the file cannot be written and lead to a second,
  // read-only open; any other error ends the attempt. If the file does not exist, that second open
  // fails too and there is no mixin.
  if (!writable && !IN_SET(status, EFI_DEVICE_ERROR, EFI_WRITE_PROTECTED, EFI_ACCESS_DENIED))
    return log_debug_status(status, "Failed to access the boot secret mixin file '%ls': %m", MIXIN_PATH);
  if (!writable) status = root->Open(root, file.out(), MIXIN_PATH, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(status))
    return log_debug_status(status, "Failed to read the boot secret mixin file '%ls': %m", MIXIN_PATH);

  pool_ptr<EFI_FILE_INFO> info;
  status = get_file_info(file.get(), info.out());
  if (EFI_ERROR(status))
    return log_debug_status(status, "Failed to get boot secret mixin file '%ls' info: %m", MIXIN_PATH);
  uint64_t file_size = info.get()->FileSize;
  // Only an empty file is filled, so existing content is not overwritten. An empty file opened
  // read-only skips this branch and fails the length check below, 0 being less than 32.
  if (file_size == 0 && writable) {
    if (info.get()->Attribute & EFI_FILE_READ_ONLY)
      return log_debug_status(EFI_WRITE_PROTECTED,
                              "Boot secret mixin file '%ls' is marked read-only, not initializing it.", MIXIN_PATH);
    return setup_secret_mixin(file.get(), seed_table, mixin);
  }
  if (file_size < BOOT_SECRET_SIZE)
    return log_debug_status(EFI_PROTOCOL_ERROR, "Boot secret mixin file '%ls' is too short %lu < %u", MIXIN_PATH,
                            file_size, unsigned(BOOT_SECRET_SIZE));

  secret_block read;
  UINTN size = sizeof(read.bytes);
  status = file->Read(file.get(), &size, read.bytes);
  if (EFI_ERROR(status)) return log_debug_status(status, "Failed to read boot secret mixin file '%ls': %m", MIXIN_PATH);
  if (size != sizeof(read.bytes))
    return log_debug_status(EFI_PROTOCOL_ERROR, "Unexpected size from Read(): %zu != %zu", size_t(size),
                            sizeof(read.bytes));
  memcpy(mixin, read.bytes, BOOT_SECRET_SIZE);
  return EFI_SUCCESS;
}

static bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Splits a "KEY=value" line in place: blanks trimmed from both ends, the key cut at the
// first '=', further '=' skipped, quotes matched at both ends removed. False for blank
// lines, comments and lines without '='.
static bool split_assignment(char *line, char **ret_key, char **ret_value) {
  char *end = line + strlen8(line);
  while (is_blank(*line)) line++;
  while (end > line && is_blank(end[-1])) *--end = 0;
  if (*line == 0 || *line == '#') return false;
  // Blanks beside the '=' stay in the key or value, so "ID = x" has the key "ID " and pick_id does
  // not recognise it.
  char *eq = line;
  while (*eq && *eq != '=') eq++;
  if (*eq == 0) return false;
  *eq = 0;
  char *value = eq + 1;
  while (*value == '=') value++;
  // At least two characters are needed, or a lone quote would match itself as both ends. For
  // ID="ab" the value spans 4 characters, the last quote becomes NUL and value moves on to the a,
  // giving ab.
  if (end - value >= 2 && (*value == '\'' || *value == '"') && end[-1] == *value) {
    end[-1] = 0;
    value++;
  }
  *ret_key = line;
  *ret_value = value;
  return true;
}

char *pick_id(const char *_osrel, size_t osrel_size) {
  ASSERT_TEXT(_osrel || osrel_size == 0, "_osrel || osrel_size == 0");
  // The extra byte holds a NUL, since section text need not end in one and the line scan stops
  // there. A NUL inside the text also ends the scan, and the lines after it are ignored.
  pool_ptr<char> text(static_cast<char *>(xmalloc(osrel_size + 1)));
  if (osrel_size > 0) memcpy(text.get(), _osrel, osrel_size);
  text.get()[osrel_size] = 0;

  pool_ptr<char> id;
  for (char *line = text.get(); *line;) {
    char *next = line;
    while (*next && *next != '\n' && *next != '\r') next++;
    // Must be read before the cut: once *next is 0, a line end and the end of the text look the
    // same.
    bool last = *next == 0;
    *next = 0;
    char *key = nullptr, *value = nullptr;
    if (split_assignment(line, &key, &value)) {
      // IMAGE_ID wins at once, wherever it stands; an ID is only remembered, and a later one
      // replaces it. Both are duplicated because value points into text, which does not outlive
      // this call.
      if (streq8(key, "IMAGE_ID")) return xstrdup8(value);
      if (streq8(key, "ID")) id.reset(xstrdup8(value));
    }
    if (last) break;
    line = next + 1;
  }
  return id ? id.release() : xstrdup8(DEFAULT_ID);
}

// The fields are hashed in a fixed order, and another order or width would give every machine a
// new secret. For the id tovak the input is 35 + 32 + 32 + 8 + 5 = 112 bytes, with a length field
// of 05 followed by seven zero bytes.
static void derive_secret(const uint8_t secret[BOOT_SECRET_SIZE], const uint8_t mixin[BOOT_SECRET_SIZE],
                          const char *id, uint8_t ret[BOOT_SECRET_SIZE]) {
  hash_context h;
  uint64_t id_size = strlen8(id);
  uint8_t size_le[sizeof(id_size)];
  store_le(size_le, id_size, sizeof(size_le));
  sha256_process_bytes(DERIVE_LABEL, sizeof(DERIVE_LABEL) - 1, &h.ctx);
  sha256_process_bytes(secret, BOOT_SECRET_SIZE, &h.ctx);
  sha256_process_bytes(mixin, BOOT_SECRET_SIZE, &h.ctx);
  sha256_process_bytes(size_le, sizeof(size_le), &h.ctx);
  if (id_size > 0) sha256_process_bytes(id, id_size, &h.ctx);
  sha256_finalize(&h.ctx, ret);
}

EFI_STATUS prepare_boot_secret(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionLocation &osrel,
                               uint8_t ret[BOOT_SECRET_SIZE]) {
  ASSERT_TEXT(loaded_image, "loaded_image");
  // An image without a device has no volume to hold a mixin. The success status alone therefore
  // does not tell the caller that a secret was derived.
  if (!loaded_image->DeviceHandle) return EFI_SUCCESS;
  file_handle root;
  EFI_STATUS status = volume_open_root(loaded_image->DeviceHandle, root.out());
  if (EFI_ERROR(status)) return status;

  RandomSeedTable *seed_table = nullptr;
  // The table is looked up before either stored part is read, so without a usable one no secret is
  // derived, even when both parts exist.
  status = random_seed_find_table(&seed_table);
  if (EFI_ERROR(status)) return status;
  secret_block secret, mixin;
  status = acquire_efivar_secret(seed_table, secret.bytes);
  if (EFI_ERROR(status)) return status;
  status = acquire_secret_mixin(root.get(), seed_table, mixin.bytes);
  if (EFI_ERROR(status)) return status;

  const char *osrel_text =
      osrel.mem_size ? static_cast<const char *>(loaded_image->ImageBase) + osrel.mem_offset : nullptr;
  pool_ptr<char> id(pick_id(osrel_text, osrel.mem_size));
  // This is the first write to ret, after each step that can return an error.
  derive_secret(secret.bytes, mixin.bytes, id.get(), ret);
  return EFI_SUCCESS;
}

}  // namespace mirvane
