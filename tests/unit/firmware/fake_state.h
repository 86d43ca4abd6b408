// Internal state of the fake firmware, shared by its source files (not for tests).
#pragma once

#include "fake_firmware.h"

#include <efi/rng.h>

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace fake {

struct guid_less {
  bool operator()(const EFI_GUID &a, const EFI_GUID &b) const;
};

struct fault {
  std::string service;
  unsigned at_call; // absolute call number that fails
  EFI_STATUS status;
};

struct pool_block {
  size_t size;
  EFI_MEMORY_TYPE type;
};

struct protocol_entry {
  EFI_GUID guid;
  void *iface;
};

// A handle is the address of one of these; the database owns them.
struct handle_record {
  std::vector<protocol_entry> protocols;
};

// An event is the address of one of these.
struct event_record {
  UINT32 type = 0;
  EFI_TPL tpl = 0;
  EFI_EVENT_NOTIFY notify = nullptr;
  void *context = nullptr;
  bool signaled = false;
  bool is_key = false;   // ConIn.WaitForKey: signalled while keys are queued
  bool internal = false; // owned by the firmware, not the caller
  bool has_group = false;
  EFI_GUID group{};
  EFI_TIMER_DELAY timer = TimerCancel;
  uint64_t deadline = 0; // 100 ns units on the fake clock
  uint64_t period = 0;
};

// Hashes service names, so a name held as a string is found by a view of it.
struct name_hash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

struct Firmware::State {
  EFI_SYSTEM_TABLE st{};
  EFI_BOOT_SERVICES bs{};
  EFI_RUNTIME_SERVICES rt{};
  std::vector<std::function<void()>> reset_hooks;

  // fault injection
  // Every firmware call counts itself here, so the counts are found by a hash of the name.
  std::unordered_map<std::string, unsigned, name_hash, std::equal_to<>> calls;
  std::vector<fault> faults;
  std::unordered_set<std::string, name_hash, std::equal_to<>> known_services;
  std::vector<std::string> problems;
  std::function<void(std::string_view)> call_watcher;

  // console
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out{};
  SIMPLE_TEXT_OUTPUT_MODE con_out_mode{};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in{};
  std::vector<output_record> output;
  std::vector<text_mode> text_modes;
  unsigned clear_screens = 0;
  std::deque<EFI_INPUT_KEY> keys;

  // pool
  std::map<void *, pool_block> pool;
  std::function<void(const uint8_t *, size_t)> pool_free_watcher;

  // pages: the map, and the page runs AllocatePages handed out (by start address)
  struct page_run {
    uint64_t pages;
    EFI_MEMORY_TYPE type;
    uint64_t attribute; // of the conventional memory it came from
  };
  std::vector<EFI_MEMORY_DESCRIPTOR> memory_map;
  std::map<uint64_t, page_run> page_runs;
  bool guard_page_runs = false;
  std::vector<std::pair<uint64_t, uint64_t>> withheld; // [start, end) kept back from AllocatePages
  UINTN descriptor_size = 48;

  // events
  std::vector<std::unique_ptr<event_record>> events;

  // rng
  EFI_RNG_PROTOCOL rng{};
  EFI_HANDLE rng_handle = nullptr;
  std::vector<uint8_t> rng_bytes;
  size_t rng_position = 0;
  std::vector<UINTN> rng_requests;

  // handles
  std::vector<std::unique_ptr<handle_record>> handles;
  EFI_HANDLE image = nullptr;
  EFI_HANDLE console = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL loaded_image{};

  // configuration tables
  std::vector<EFI_CONFIGURATION_TABLE> config;

  // variables
  std::vector<variable> vars;
  std::vector<std::pair<std::u16string, EFI_GUID>> protected_vars;

  // time
  std::vector<UINTN> stalls;
  uint64_t stalled_us = 0;
  uint64_t halt_after_us = 3600ull * 1000 * 1000;
  bool halt_throws = false;
  uint64_t clock_100ns = 0;
  EFI_TIME time{};
  uint64_t monotonic = 0;
  UINTN watchdog = 0;
  EFI_TPL tpl = TPL_APPLICATION;

  // boot services state
  bool exited = false;
  unsigned exit_failures = 0; // ExitBootServices calls still to refuse
  UINTN exit_key = 0;
  uint64_t map_key = 1;
  std::optional<Firmware::virtual_map> virtual_map;

  // lookups
  handle_record *find_handle(EFI_HANDLE h);
  const handle_record *find_handle(EFI_HANDLE h) const;
  variable *find_variable(std::u16string_view name, const EFI_GUID &vendor);
};

// Table setup and per-area resets, one per source file.
// Adds a service name fail_at accepts, without building a string for one already known.
inline void know_service(Firmware::State &s, std::string_view name) {
  if (!s.known_services.contains(name)) s.known_services.emplace(name);
}

void console_install(Firmware::State &s);
void pool_install(Firmware::State &s);
void memory_install(Firmware::State &s);
void exit_install(Firmware::State &s);
void events_install(Firmware::State &s);
void handles_install(Firmware::State &s);
void config_install(Firmware::State &s);
void variables_install(Firmware::State &s);
void misc_install(Firmware::State &s);

// Shorthand for the state of the one instance, used inside service functions.
inline Firmware::State &S() { return fw().state(); }

// Outstanding allocations of each kind, appended to *out.
void page_leaks(const Firmware::State &s, std::vector<allocation> *out);
void event_leaks(const Firmware::State &s, std::vector<allocation> *out);

// Moves the fake clock forward to `to`, firing the timers due on the way.
void advance_clock(Firmware::State &s, uint64_t to);

// Signals the events of a group at ExitBootServices (and their notify functions run).
void signal_exit_boot_services(Firmware::State &s);

// Counts the call and, after ExitBootServices, records the misuse of a boot service.
EFI_STATUS enter_boot_service(const char *name);

// Pool memory the firmware itself hands out (LocateHandleBuffer, ...): tracked like any
// pool block, so the caller must FreePool it, but not counted as an AllocatePool call.
void *pool_alloc(Firmware::State &s, size_t size, EFI_MEMORY_TYPE type);

// Device path nodes: length of one node, and of the first instance up to its end node.
size_t device_path_node_length(const EFI_DEVICE_PATH_PROTOCOL *node);
size_t device_path_instance_size(const EFI_DEVICE_PATH_PROTOCOL *path);

// Length in code units of a NUL-terminated UCS-2 string.
size_t strlen16(const CHAR16 *s);

} // namespace fake
