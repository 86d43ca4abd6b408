// The decompression benchmark's driver: loads the payloads \payload-<i>.zst (a zstd frame
// followed by the 4-byte size trailer, as the packer writes it) and the decoder images
// \decoder-<j>.efi from its own volume, starts each decoder once (they stay resident, see
// decode-job.h), then for \rounds rounds calls every decoder on every payload, rotating
// the decoders' order from round to round, all into the same pre-touched buffer. Prints framed lines and powers the machine off:
//   @@BENCH frequency <Hz>
//   @@BENCH payload <i> <compressed bytes> <decompressed bytes>
//   @@BENCH run <round> <decoder> <payload> <ticks> <produced> <failed> <status>
//   @@BENCH status <0 or the EFI status that stopped it>
#include "decode-job.h"
#include "lib/testefi.h"

namespace bench {
namespace {

using testefi::BS;
using testefi::pool_buf;

constexpr UINTN MAX_FILES = 8;
constexpr UINTN TRAILER_SIZE = 4;

void print_fields(const char *head, const UINT64 *values, UINTN count) {
  testefi::print("@@BENCH ");
  testefi::print(head);
  for (UINTN i = 0; i < count; i++) {
    testefi::print(" ");
    testefi::print_dec(values[i]);
  }
  testefi::print("\n");
}

// "\<stem>-<index><suffix>" as UCS-2.
void numbered_path(const char *stem, UINTN index, const char *suffix, CHAR16 (&out)[32]) {
  UINTN n = 0;
  out[n++] = u'\\';
  for (const char *p = stem; *p; p++) out[n++] = CHAR16(*p);
  out[n++] = u'-';
  out[n++] = CHAR16(u'0' + index);
  for (const char *p = suffix; *p; p++) out[n++] = CHAR16(*p);
  out[n] = 0;
}

// Loads \<stem>-0<suffix>, \<stem>-1<suffix>, ... until one is missing.
UINTN load_numbered(const char *stem, const char *suffix, pool_buf (&files)[MAX_FILES]) {
  UINTN count = 0;
  for (; count < MAX_FILES; count++) {
    CHAR16 path[32];
    numbered_path(stem, count, suffix, path);
    if (EFI_ERROR(testefi::read_own_file(path, &files[count]))) break;
  }
  return count;
}

UINT64 read_rounds() {
  pool_buf text;
  if (EFI_ERROR(testefi::read_own_file(u"\\rounds", &text))) return 1;
  UINT64 n = 0;
  for (UINTN i = 0; i < text.size; i++) {
    char c = static_cast<const char *>(text.ptr)[i];
    if (c < '0' || c > '9') break;
    n = n * 10 + UINT64(c - '0');
  }
  return n ? n : 1;
}

UINT64 trailer_size(const pool_buf &payload) {
  auto *t = static_cast<const UINT8 *>(payload.ptr) + payload.size - TRAILER_SIZE;
  return UINT64(t[0]) | UINT64(t[1]) << 8 | UINT64(t[2]) << 16 | UINT64(t[3]) << 24;
}

// Starts one decoder image; on success its decode function is in entry.
EFI_STATUS start_decoder(const pool_buf &image, decoder_entry *entry) {
  EFI_HANDLE handle = nullptr;
  EFI_STATUS s = BS->LoadImage(false, testefi::self, nullptr, image.ptr, image.size, &handle);
  if (EFI_ERROR(s)) return s;
  EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
  s = BS->HandleProtocol(handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&loaded));
  if (EFI_ERROR(s)) {
    BS->UnloadImage(handle);
    return s;
  }
  loaded->LoadOptions = entry;
  loaded->LoadOptionsSize = sizeof *entry;
  s = BS->StartImage(handle, nullptr, nullptr);
  if (EFI_ERROR(s)) return s;
  return entry->decode ? EFI_SUCCESS : EFI_LOAD_ERROR;
}

// Every decoder on every payload, for the given number of rounds, into dst.
void run_rounds(UINT64 rounds, const pool_buf (&payloads)[MAX_FILES], UINTN payload_count,
                const decoder_entry (&entries)[MAX_FILES], UINTN decoder_count, void *dst) {
  for (UINT64 round = 0; round < rounds; round++)
    for (UINTN p = 0; p < payload_count; p++)
      for (UINTN k = 0; k < decoder_count; k++) {
        UINTN d = (k + round) % decoder_count;
        decode_job job = {payloads[p].ptr, payloads[p].size - TRAILER_SIZE, dst, trailer_size(payloads[p]), 0, 0, 0};
        EFI_STATUS status = entries[d].decode(&job);
        UINT64 fields[] = {round, d, p, job.ticks, job.produced, job.failed, status};
        print_fields("run", fields, 7);
      }
}

EFI_STATUS run() {
  pool_buf payloads[MAX_FILES], decoders[MAX_FILES];
  UINTN payload_count = load_numbered("payload", ".zst", payloads);
  UINTN decoder_count = load_numbered("decoder", ".efi", decoders);
  if (!payload_count || !decoder_count) return EFI_NOT_FOUND;

  UINT64 capacity = 0;
  for (UINTN i = 0; i < payload_count; i++) {
    if (payloads[i].size <= TRAILER_SIZE) return EFI_LOAD_ERROR;
    UINT64 size = trailer_size(payloads[i]);
    UINT64 fields[] = {i, payloads[i].size - TRAILER_SIZE, size};
    print_fields("payload", fields, 3);
    if (size > capacity) capacity = size;
  }
  decoder_entry entries[MAX_FILES] = {};
  for (UINTN d = 0; d < decoder_count; d++) {
    entries[d].magic = DECODER_ENTRY_MAGIC;
    EFI_STATUS s = start_decoder(decoders[d], &entries[d]);
    if (EFI_ERROR(s)) return s;
  }
  EFI_PHYSICAL_ADDRESS dst = 0;
  EFI_STATUS s = BS->AllocatePages(AllocateAnyPages, EfiLoaderData, efi_size_to_pages(capacity), &dst);
  if (EFI_ERROR(s)) return s;
  BS->SetMem(reinterpret_cast<void *>(dst), capacity, 0);  // no decoder pays for the first touch

  UINT64 frequency[] = {timer_frequency()};
  print_fields("frequency", frequency, 1);
  run_rounds(read_rounds(), payloads, payload_count, entries, decoder_count, reinterpret_cast<void *>(dst));
  BS->FreePages(dst, efi_size_to_pages(capacity));
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  testefi::init(image, system_table);
  UINT64 status[] = {run()};
  print_fields("status", status, 1);
  testefi::RT->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}

}  // namespace bench
