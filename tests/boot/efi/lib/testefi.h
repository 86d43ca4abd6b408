// Shared helpers of the test-only EFI applications: console output on the firmware's
// text console, files on the application's own volume, UTF-8 to UTF-16, and the C
// memory functions the compiler calls.
#pragma once

#include "efi/efi.h"

extern "C" void *memcpy(void *dest, const void *src, size_t n);

namespace testefi {

extern EFI_SYSTEM_TABLE *ST;
extern EFI_BOOT_SERVICES *BS;
extern EFI_RUNTIME_SERVICES *RT;
extern EFI_HANDLE self;

void init(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);

// Text output: 8-bit text (ASCII, '\n' becomes CRLF), hexadecimal numbers and bytes.
void print(const char *text);
void print_hex(UINT64 value);
void print_dec(UINT64 value);
void print_guid(const EFI_GUID &guid);
void print_bytes_hex(const void *data, UINTN size);
// One framed line "@@<tag> <text>\n".
void print_framed(const char *tag, const char *text);
// "@@<tag> <key> 0x<value>\n".
void print_framed_hex(const char *tag, const char *key, UINT64 value);
// Prints "@@<tag> <key> 0x<status>" and returns the status.
EFI_STATUS report_status(const char *tag, const char *key, EFI_STATUS status);

// A pool buffer freed on scope exit unless released.
struct pool_buf {
  void *ptr = nullptr;
  UINTN size = 0;
  pool_buf() = default;
  pool_buf(const pool_buf &) = delete;
  pool_buf &operator=(const pool_buf &) = delete;
  ~pool_buf();
  void *release() {
    void *p = ptr;
    ptr = nullptr;
    return p;
  }
};

// Reads the whole file at path (UCS-2, "\\dir\\file") from the volume this
// application was loaded from; the buffer gets one extra NUL byte pair after the data.
[[nodiscard]] EFI_STATUS read_own_file(const CHAR16 *path, pool_buf *out);

// Converts size bytes of UTF-8 into a NUL-terminated UTF-16 pool string; *out_bytes is
// its size in bytes including the terminator. Malformed sequences become U+FFFD.
[[nodiscard]] EFI_STATUS utf8_to_utf16(const char *text, UINTN size, pool_buf *out, UINTN *out_bytes);

// The device path of the own volume followed by a file-path node for path; pool-allocated.
[[nodiscard]] EFI_STATUS file_device_path(const CHAR16 *path, pool_buf *out);

// Makes code copied to [start, start + size) visible to instruction fetch.
void sync_caches(UINT64 start, UINT64 size);
// Takes the memory map and exits boot services (one retry when the map changed).
[[nodiscard]] EFI_STATUS exit_boot_services();

[[nodiscard]] EFI_STATUS locate(const EFI_GUID &guid, void **interface);
const void *find_configuration_table(const EFI_GUID &guid);

}  // namespace testefi
