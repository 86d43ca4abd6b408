// The PL011 UART of QEMU's virt machine and the semihosting exit call.
#include "report.h"

#include "libc/text.h"

namespace probe {

namespace {

constexpr uintptr_t UART_BASE = 0x09000000;
constexpr uintptr_t UART_DR = 0x00;
constexpr uintptr_t UART_FR = 0x18;
constexpr uint32_t UART_FR_TXFF = 1u << 5;
using boottext::HEX_DIGITS;

constexpr uint64_t SYS_EXIT = 0x18;
constexpr uint64_t ADP_STOPPED_APPLICATION_EXIT = 0x20026;

void put_char(char c) {
  auto *fr = reinterpret_cast<volatile uint32_t *>(UART_BASE + UART_FR);
  auto *dr = reinterpret_cast<volatile uint32_t *>(UART_BASE + UART_DR);
  // Waits while the transmit FIFO is full, as a byte written then would be lost.
  while (*fr & UART_FR_TXFF) {
  }
  *dr = static_cast<unsigned char>(c);
}

}  // namespace

void put(const char *text) {
  for (; *text; text++) {
    if (*text == '\n') put_char('\r');
    put_char(*text);
  }
}

void put_hex(uint64_t value) {
  char digits[boottext::HEX_TEXT_SIZE];
  boottext::format_hex(value, digits);
  put(digits);
}

void put_guid(const void *guid) {
  char text[boottext::GUID_TEXT_SIZE];
  boottext::format_guid(guid, text);
  put(text);
}

// Bytes print in memory order, high digit first and with zeros kept, so 0x0a 0xf0 becomes "0af0"
// and the length stays recoverable; an empty buffer prints nothing.
void put_bytes(const void *data, size_t size) {
  auto *p = static_cast<const uint8_t *>(data);
  for (size_t i = 0; i < size; i++) {
    put_char(HEX_DIGITS[p[i] >> 4]);
    put_char(HEX_DIGITS[p[i] & 0xf]);
  }
}

void report_hex(const char *key, uint64_t value) {
  put("@@PROBE ");
  put(key);
  put(" ");
  put_hex(value);
  put("\n");
}

void report_value(const char *key, const char *text) {
  put("@@PROBE ");
  put(key);
  put(" ");
  put(text);
  put("\n");
}

void semihosting_exit(uint32_t status) {
  // On AArch64 SYS_EXIT takes the address of two 64-bit words, the stop reason and the exit
  // status. The memory clobber below makes the compiler store both before the trap.
  uint64_t block[2] = {ADP_STOPPED_APPLICATION_EXIT, status};
  register uint64_t x0 asm("x0") = SYS_EXIT;
  register uint64_t x1 asm("x1") = reinterpret_cast<uint64_t>(block);
  asm volatile("hlt #0xf000" : "+r"(x0) : "r"(x1) : "memory");
  // Holds the [[noreturn]] promise should the trap ever come back.
  for (;;) asm volatile("wfi");
}

}  // namespace probe
