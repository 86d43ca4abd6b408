// The in-memory fake firmware the host unit tests run product code on.
//
// One global instance, fake::fw(), fills the same function-pointer tables real firmware
// does (system table, boot services, runtime services, ConIn/ConOut). Product code reaches
// it through its own ST/BS/RT globals, which a test sets from fw().system_table().
//
// Every service entry point calls fw().enter("<name>") first: that counts the call and
// returns a status to fail with when the test armed one (fail_at). Names are the member
// names of EFI_BOOT_SERVICES / EFI_RUNTIME_SERVICES ("AllocatePool", "GetVariable"), and
// "<Protocol>.<Member>" for protocol functions ("ConOut.OutputString", "ConIn.ReadKeyStroke",
// "Rng.GetRNG").
//
// The fake also checks its caller: frees of memory it did not hand out, boot services
// used after ExitBootServices, waits that could never end and the like are recorded as
// problems(); FirmwareTest fails a test that leaves any. Fresh pool blocks and page runs
// of up to 1 MiB are filled with 0xaf, never zero.
//
// Extending: a fake protocol of your own lives in tests/unit/firmware/fake_<thing>.{h,cpp};
// install it with install_protocol(), start each of its functions with
// `if (EFI_STATUS s = fake::fw().enter_boot("Thing.Member")) return s;` (enter() for a
// runtime service), declare its names once with register_services(), and re-create its
// state in an on_reset() hook (register the hook once: hooks survive reset()).
#pragma once

#include <efi/efi.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace fake {

// One OutputString call: the text and the attribute in force when it was written.
struct output_record {
  std::u16string text;
  UINTN attribute;
};

// One EFI variable as the fake stores it.
struct variable {
  std::u16string name;
  EFI_GUID vendor;
  UINT32 attributes;
  std::vector<uint8_t> data;
};

// A text mode QueryMode reports; {0, 0} marks a mode number the console does not support.
struct text_mode {
  UINTN columns;
  UINTN rows;
};

// An outstanding allocation, as leaks() reports it.
struct allocation {
  enum kind_t { pool, pages, event } kind;
  uint64_t address;
  uint64_t size; // bytes for pool, pages for pages, 0 for events
  UINT32 memory_type;
};

// A memory map range as a test describes it (the fake fills VirtualStart with 0).
struct memory_range {
  EFI_MEMORY_TYPE type;
  uint64_t start;
  uint64_t pages;
  uint64_t attribute;
};

// Thrown out of Stall by a program halted in a stall loop, when halt_throws(true).
struct halted {};

class Firmware {
 public:
  Firmware();
  ~Firmware();
  Firmware(const Firmware &) = delete;
  Firmware &operator=(const Firmware &) = delete;

  // ---- lifetime ------------------------------------------------------------------------
  // Back to a freshly booted firmware: tables rebuilt, all state dropped, hooks rerun.
  void reset();
  // Run `hook` at the end of every reset() from now on (for fake protocols built on this).
  void on_reset(std::function<void()> hook);

  // ---- tables --------------------------------------------------------------------------
  EFI_SYSTEM_TABLE *system_table();
  // The boot services table (still valid after ExitBootServices cleared ST->BootServices).
  EFI_BOOT_SERVICES *boot_services();
  EFI_RUNTIME_SERVICES *runtime_services();
  // The handle of the running image; it carries loaded_image().
  EFI_HANDLE image_handle();
  // The image's EFI_LOADED_IMAGE_PROTOCOL, for the test to fill (LoadOptions, ImageBase, ...).
  EFI_LOADED_IMAGE_PROTOCOL *loaded_image();
  // Recompute the header CRC32s of ST, BS and RT (the fake does so whenever it changes them).
  void update_system_table_crc();

  // ---- fault injection and call counting -----------------------------------------------
  // Count a call of `service`; returns the status to fail with, or EFI_SUCCESS.
  EFI_STATUS enter(std::string_view service);
  // enter() for a boot-services function: after ExitBootServices the call is also recorded
  // as a problem and answers EFI_UNSUPPORTED.
  EFI_STATUS enter_boot(std::string_view service);
  // Make the n-th call of `service` from now (n = 1: the next one) return `status`.
  // Throws std::invalid_argument for a service name nobody registered (catches typos).
  void fail_at(std::string_view service, unsigned n, EFI_STATUS status);
  // Calls of `service` since reset().
  unsigned calls(std::string_view service) const;
  // True while an armed failure has not fired yet (a sweep over k stops when it stays armed).
  bool fault_pending() const;
  // Declare service names that fail_at may name (fake protocols call this once).
  void register_services(std::initializer_list<std::string_view> names);
  // Every service called since reset() with its number of calls, by name.
  std::vector<std::pair<std::string, unsigned>> call_counts() const;
  // Called with the name of every counted call from now on, before it is answered, until
  // reset(). For sweeps that stop a run gone astray or note where a run ended.
  void watch_calls(std::function<void(std::string_view service)> watcher);

  // ---- misuse the fake detected --------------------------------------------------------
  // Faults of the caller: freeing unknown memory, boot services after ExitBootServices,
  // a WaitForEvent that could never return. FirmwareTest fails a test that leaves any.
  const std::vector<std::string> &problems() const;
  void clear_problems();
  // Record a misuse (for fake protocols built on this one).
  void problem(std::string text);

  // ---- memory --------------------------------------------------------------------------
  // Pool blocks, page runs and events the caller holds (firmware-owned ones not counted).
  std::vector<allocation> leaks() const;
  // The memory type a live pool block was allocated with, or nothing for an unknown pointer.
  std::optional<EFI_MEMORY_TYPE> pool_type(const void *buffer) const;
  // Number of pool blocks currently allocated.
  size_t pool_blocks() const;
  // Called by every successful FreePool with the block's contents as the caller left them
  // (before the fake refills it), until reset(). For checks that secrets were wiped.
  void watch_pool_frees(std::function<void(const uint8_t *data, size_t size)> watcher);

  // ---- pages and the memory map --------------------------------------------------------
  // "Physical RAM" is real host memory at the same addresses: an arena reserved at a fixed
  // host address and committed lazily. RAM descriptors of a memory map lie inside it.
  // 32 TiB: clear of the host program, its heap and libraries, and of AddressSanitizer's
  // shadow memory (which ends just above 16 TiB), below the 48-bit physical limit.
  static constexpr uint64_t arena_base = 0x200000000000;
  static constexpr uint64_t arena_size = 4ull << 30;
  // Replace the memory map (before any page allocation of the test). Conventional and
  // other RAM ranges must lie inside the arena; MMIO ranges may lie anywhere.
  // Default: 1 GiB at arena_base, mostly conventional, with a reserved first 64 KiB, runtime
  // services code and data, ACPI tables, and a UART MMIO page at 0x09000000.
  void set_memory_map(std::vector<memory_range> ranges);
  // Pages the firmware keeps back although its map still shows them as free conventional
  // memory (AAVMF does so with some of its topmost RAM): AllocatePages never hands out a
  // run that touches them (AllocateAddress answers EFI_NOT_FOUND).
  void withhold_pages(uint64_t start, uint64_t pages);
  // The current map (sorted by address) as GetMemoryMap would return it.
  std::vector<EFI_MEMORY_DESCRIPTOR> memory_map() const;
  // The descriptor of the map that contains `address`, or nothing.
  std::optional<EFI_MEMORY_DESCRIPTOR> descriptor_at(uint64_t address) const;
  // Descriptor stride GetMemoryMap reports (default 48, as real firmware does; >= 40).
  void set_descriptor_size(UINTN size);
  // The MapKey GetMemoryMap would report now (changes with every map change).
  UINTN map_key() const;
  // While on (until reset()), every run that AllocatePages places itself (any address, or
  // below a maximum) is followed by one inaccessible page, so that a write past the run's
  // end faults. The guard page shows as unusable memory in the map until the run's last
  // page is freed.
  void guard_page_runs(bool on);

  // ---- leaving boot services ------------------------------------------------------------
  // The next `times` ExitBootServices calls fail with EFI_INVALID_PARAMETER and the map
  // changes each time, as when a firmware event allocates memory before the exit.
  void fail_next_exit_boot_services(unsigned times = 1);
  // True after a successful ExitBootServices.
  bool boot_services_exited() const;
  // The key the successful ExitBootServices was given.
  UINTN exit_boot_services_key() const;
  // What SetVirtualAddressMap was given, once it succeeded.
  struct virtual_map {
    UINTN descriptor_size;
    UINT32 descriptor_version;
    std::vector<EFI_MEMORY_DESCRIPTOR> descriptors;
  };
  std::optional<virtual_map> virtual_address_map() const;

  // ---- console -------------------------------------------------------------------------
  // Every OutputString so far, in order.
  const std::vector<output_record> &output() const;
  // Everything printed, converted to UTF-8.
  std::string output_utf8() const;
  // Forget the recorded output (Mode is kept).
  void clear_output();
  // Number of ClearScreen calls (SetMode clears too and counts).
  unsigned clear_screens() const;
  // Replace the text modes QueryMode reports (default: 80x25, 80x50 unsupported, 100x31).
  void set_text_modes(std::vector<text_mode> modes);
  // Queue a key for ConIn.ReadKeyStroke (and its WaitForKey event).
  void push_key(EFI_INPUT_KEY key);

  // ---- handles and protocols ----------------------------------------------------------
  // Install `iface` under `guid` on `handle` (nullptr: a new handle) without counting a call;
  // returns the handle. Installing a protocol twice on one handle is a test bug: it aborts.
  EFI_HANDLE install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *iface);
  // Remove a protocol installed on a handle (the handle goes when its last protocol does).
  void uninstall_protocol(EFI_HANDLE handle, const EFI_GUID &guid);
  // The interface of `guid` on `handle`, or nullptr.
  void *protocol_on(EFI_HANDLE handle, const EFI_GUID &guid) const;
  // Every handle that carries `guid`, in creation order.
  std::vector<EFI_HANDLE> handles_with(const EFI_GUID &guid) const;
  // True while `handle` exists in the database.
  bool handle_exists(EFI_HANDLE handle) const;
  // One installed protocol, as protocols() lists them.
  struct protocol_record {
    EFI_HANDLE handle;
    EFI_GUID guid;
    void *iface;
  };
  // Every installed protocol of every handle, handles in creation order.
  std::vector<protocol_record> protocols() const;

  // ---- random numbers -------------------------------------------------------------------
  // Install EFI_RNG_PROTOCOL (RAW algorithm only) on a handle of its own; absent by default,
  // as on firmware without an entropy device. Returns the handle.
  EFI_HANDLE install_rng();
  // The bytes GetRNG serves from now on, in order and repeating (default: a fixed
  // pseudo-random stream, the same after every reset).
  void set_rng_bytes(std::vector<uint8_t> bytes);
  // The length of each successful GetRNG, in order.
  const std::vector<UINTN> &rng_requests() const;

  // ---- configuration tables ------------------------------------------------------------
  // The table installed under `guid`, or nullptr.
  void *configuration_table(const EFI_GUID &guid) const;
  // Every installed table, in the order of the system table's array.
  std::vector<EFI_CONFIGURATION_TABLE> configuration_tables() const;

  // ---- variables -----------------------------------------------------------------------
  // Create or replace a variable directly (no SetVariable rules, no call counted).
  void put_variable(std::u16string_view name, const EFI_GUID &vendor, UINT32 attributes,
                    std::vector<uint8_t> data);
  // The variable as stored, or nothing.
  std::optional<variable> get_variable(std::u16string_view name, const EFI_GUID &vendor) const;
  // Make SetVariable refuse changes to this variable with EFI_WRITE_PROTECTED.
  void protect_variable(std::u16string_view name, const EFI_GUID &vendor);
  // All variables, in creation order.
  std::vector<variable> variables() const;

  // ---- time ----------------------------------------------------------------------------
  // Total microseconds passed to Stall since reset().
  uint64_t stalled_us() const;
  // Each Stall argument, in order.
  const std::vector<UINTN> &stalls() const;
  // The fake clock in 100 ns units (advanced by Stall and by WaitForEvent on timers).
  uint64_t now_100ns() const;
  // What GetTime returns (default 2026-01-01 00:00:00, no time zone).
  void set_time(const EFI_TIME &time);
  // The value the next GetNextMonotonicCount returns (then counts up by 1).
  void set_monotonic_count(uint64_t next);
  // Past this much Stall time in all (default one hour) the program is taken to be halted
  // in a stall loop: the fake prints the console output and aborts the test binary, or,
  // after halt_throws(true), Stall throws fake::halted for a test that expects a halt.
  void set_halt_after_us(uint64_t total_us);
  void halt_throws(bool on);
  // The last SetWatchdogTimer timeout, in seconds (0 = disabled, never set = 0).
  UINTN watchdog_timeout() const;

  // Internal state, shared by the fake's own source files.
  struct State;
  State &state();

 private:
  std::unique_ptr<State> s_;
};

// The one firmware instance, booted on first use (never destroyed, so leak checkers at
// exit still see the blocks it tracks).
Firmware &fw();

// Failure sweep over one service: for k = 1, 2, ...: fw().reset(), setup(), arm the k-th
// call of `service` from then on to fail with `status`, run(k). Ends after the first run in
// which the armed failure did not fire (that run took the path without failures) and
// returns the number of calls of `service` that run made.
unsigned sweep_failures(std::string_view service, EFI_STATUS status, const std::function<void()> &setup,
                        const std::function<void(unsigned k)> &run);

// GoogleTest fixture: resets the firmware in SetUp; in TearDown fails the test on any
// recorded problem, and on leaks when the test called expect_no_leaks().
class FirmwareTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Ask TearDown to fail the test if any pool, page or event allocation is still live.
  void expect_no_leaks() { check_leaks_ = true; }
  // Shorthands.
  EFI_SYSTEM_TABLE *st() { return fw().system_table(); }
  EFI_BOOT_SERVICES *bs() { return fw().boot_services(); }
  EFI_RUNTIME_SERVICES *rt() { return fw().runtime_services(); }

 private:
  bool check_leaks_ = false;
};

// The CRC-32 that CalculateCrc32 computes (the one GPT and the table headers use), for
// tests that build checksummed records.
UINT32 crc32(const void *data, size_t size);

// Readable text of a leak list, for assertion messages.
std::string describe(const std::vector<allocation> &leaks);

} // namespace fake
