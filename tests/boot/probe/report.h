// Output of the probe: the PL011 UART and the semihosting exit.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace probe {

void put(const char *text);
void put_hex(uint64_t value);
void put_bytes(const void *data, size_t size);
// The registry form of the GUID whose 16 bytes (UEFI layout) lie at guid.
void put_guid(const void *guid);
// "@@PROBE <key> 0x<value>" and "@@PROBE <key> <text>"
void report_hex(const char *key, uint64_t value);
void report_value(const char *key, const char *text);
[[noreturn]] void semihosting_exit(uint32_t status);

}  // namespace probe
