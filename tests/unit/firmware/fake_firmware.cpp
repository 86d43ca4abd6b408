// The in-memory fake firmware the unit tests run product code on: the instance, its
// reset, fault injection, problem records, the test fixture and the small services
// (Stall, time, monotonic count, CRC32, CopyMem/SetMem, TPL, watchdog).
#include "fake_state.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace fake {

// Holds the one fake machine and rebuilds it between tests. fw() boots it on first use, and
// reset() swaps in a fresh State, fills the three tables through the install functions, then runs
// the hooks that other fakes registered. Services report their name to enter(), which counts the
// call and answers with an injected failure when one is due; boot services go through
// enter_boot_service(), which also refuses calls after ExitBootServices. Misuse such as a late
// call is recorded with problem() rather than stopping the test. Faults, counts and the clock go
// with the old State.
bool guid_less::operator()(const EFI_GUID &a, const EFI_GUID &b) const {
  return std::memcmp(&a, &b, sizeof a) < 0;
}

size_t strlen16(const CHAR16 *s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}

// ---- the instance ------------------------------------------------------------------------

Firmware::Firmware() : s_(std::make_unique<State>()) {}
// Defined here, where State is a complete type, as the unique_ptr needs to delete it.
Firmware::~Firmware() = default;

// The first use boots the firmware, so its tables are filled before any test resets it.
Firmware &fw() {
  // Never deleted, so it outlives other static objects.
  static Firmware *instance = new Firmware;
  static bool booted = false;
  if (!booted) {
    // Set before reset(), so a call to fw() from within that reset returns the instance instead of
    // booting again.
    booted = true;
    instance->reset();
  }
  return *instance;
}

unsigned sweep_failures(std::string_view service, EFI_STATUS status, const std::function<void()> &setup,
                        const std::function<void(unsigned k)> &run) {
  // Fails the first call, then the second and so on, each on a fresh firmware, until the fault is
  // not reached. If run makes 3 calls, rounds 1 to 3 fail one each, round 4 leaves the fault
  // pending and 3 is returned. setup must leave no unreached fault of its own, which would end the
  // sweep at once.
  for (unsigned k = 1;; k++) {
    fw().reset();
    setup();
    unsigned before = fw().calls(service);
    fw().fail_at(service, k, status);
    run(k);
    if (fw().fault_pending()) return fw().calls(service) - before;
  }
}

Firmware::State &Firmware::state() { return *s_; }

void Firmware::reset() {
  // Hooks and known names outlive the State, so they are moved out before it is replaced.
  std::vector<std::function<void()>> hooks = std::move(s_->reset_hooks);
  auto known = std::move(s_->known_services);
  // The map holds raw blocks that its destructor would not free.
  for (auto &[ptr, block] : s_->pool) std::free(ptr);
  s_ = std::make_unique<State>();
  s_->reset_hooks = std::move(hooks);
  s_->known_services = std::move(known);

  State &s = *s_;
  s.st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  // Major version in the high half, minor in the low: 2 and 70 stand for UEFI 2.7.
  s.st.Hdr.Revision = (2 << 16) | 70;
  s.st.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  static CHAR16 vendor[] = u"Fake Firmware";
  s.st.FirmwareVendor = vendor;
  s.st.FirmwareRevision = 0x10000;
  s.bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  s.bs.Hdr.Revision = s.st.Hdr.Revision;
  s.bs.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  s.rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  s.rt.Hdr.Revision = s.st.Hdr.Revision;
  s.rt.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  s.st.BootServices = &s.bs;
  s.st.RuntimeServices = &s.rt;

  // Installed before the hooks run, so a hook can replace a service.
  misc_install(s);
  pool_install(s);
  memory_install(s);
  exit_install(s);
  handles_install(s);
  console_install(s);
  events_install(s);
  config_install(s);
  variables_install(s);

  // A hook must not call on_reset(), which would grow the vector being walked.
  for (auto &hook : s.reset_hooks) hook();
  // Last, because the checksums cover the function pointers set above.
  update_system_table_crc();
}

void Firmware::on_reset(std::function<void()> hook) { s_->reset_hooks.push_back(std::move(hook)); }

EFI_SYSTEM_TABLE *Firmware::system_table() { return &s_->st; }
EFI_BOOT_SERVICES *Firmware::boot_services() { return &s_->bs; }
EFI_RUNTIME_SERVICES *Firmware::runtime_services() { return &s_->rt; }
EFI_HANDLE Firmware::image_handle() { return s_->image; }
EFI_LOADED_IMAGE_PROTOCOL *Firmware::loaded_image() { return &s_->loaded_image; }

UINT32 crc32(const void *data, size_t size) {
  // A byte at a time through the remainders of the 256 byte values (the tables' checksums
  // are recomputed on every change, so this runs often).
  static const auto remainders = [] {
    std::array<UINT32, 256> t{};
    for (UINT32 b = 0; b < 256; b++) {
      UINT32 r = b;
      // 0u - (r & 1) is all ones when the low bit is set, so the constant is mixed in just then.
      // For b = 128, seven shifts leave 1 and the eighth step gives 0xedb88320.
      for (int bit = 0; bit < 8; bit++) r = (r >> 1) ^ (0xedb88320 & (0u - (r & 1)));
      t[b] = r;
    }
    return t;
  }();
  const uint8_t *p = static_cast<const uint8_t *>(data);
  // Starting from all ones and inverting at the end gives the usual CRC-32: the text "123456789"
  // yields 0xcbf43926.
  UINT32 crc = 0xffffffff;
  for (size_t i = 0; i < size; i++) crc = (crc >> 8) ^ remainders[(crc ^ p[i]) & 0xff];
  return ~crc;
}

void Firmware::update_system_table_crc() {
  for (EFI_TABLE_HEADER *hdr : {&s_->st.Hdr, &s_->bs.Hdr, &s_->rt.Hdr}) {
    // The header's checksum is defined with its own field as zero; a leftover value would change
    // the result.
    hdr->CRC32 = 0;
    hdr->CRC32 = crc32(hdr, hdr->HeaderSize);
  }
}

// ---- fault injection ---------------------------------------------------------------------

// The call count of a service; the first call of a name after reset() enters it.
static unsigned &call_count(Firmware::State &s, std::string_view service) {
  if (auto hit = s.calls.find(service); hit != s.calls.end()) return hit->second;
  // A service the core does not list becomes known to fail_at() by being called.
  know_service(s, service);
  return s.calls.emplace(std::string(service), 0).first->second;
}

EFI_STATUS Firmware::enter(std::string_view service) {
  // Copied before the watcher runs, so calls the watcher makes do not shift which fault matches.
  // Failed calls count too.
  unsigned n = ++call_count(*s_, service);
  if (s_->call_watcher) s_->call_watcher(service);
  for (auto f = s_->faults.begin(); f != s_->faults.end(); ++f) {
    if (f->at_call != n || f->service != service) continue;
    // Saved first because erase destroys the fault. Each fault fires once.
    EFI_STATUS status = f->status;
    s_->faults.erase(f);
    return status;
  }
  return EFI_SUCCESS;
}

void Firmware::fail_at(std::string_view service, unsigned n, EFI_STATUS status) {
  // A misspelt name would otherwise make a fault that is never reached.
  if (!s_->known_services.contains(service))
    throw std::invalid_argument("fake firmware: unknown service " + std::string(service));
  if (n == 0) throw std::invalid_argument("fake firmware: fail_at counts calls from 1");
  // n counts from now: after 3 calls, n = 2 aims at call 5.
  s_->faults.push_back({std::string(service), calls(service) + n, status});
}

unsigned Firmware::calls(std::string_view service) const {
  auto it = s_->calls.find(service);
  return it == s_->calls.end() ? 0 : it->second;
}

bool Firmware::fault_pending() const { return !s_->faults.empty(); }

std::vector<std::pair<std::string, unsigned>> Firmware::call_counts() const {
  std::vector<std::pair<std::string, unsigned>> counts(s_->calls.begin(), s_->calls.end());
  std::sort(counts.begin(), counts.end());
  return counts;
}

void Firmware::watch_calls(std::function<void(std::string_view service)> watcher) {
  // Not carried over by reset(), unlike the hooks.
  s_->call_watcher = std::move(watcher);
}

void Firmware::register_services(std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) know_service(*s_, n);
}

const std::vector<std::string> &Firmware::problems() const { return s_->problems; }
void Firmware::clear_problems() { s_->problems.clear(); }
void Firmware::problem(std::string text) { s_->problems.push_back(std::move(text)); }

EFI_STATUS Firmware::enter_boot(std::string_view service) {
  // Entered before the exit check, so a late call is still counted and uses up a fault due for it;
  // the answer is EFI_UNSUPPORTED either way.
  EFI_STATUS status = enter(service);
  if (!s_->exited) return status;
  problem(std::string(service) + " called after ExitBootServices");
  return EFI_UNSUPPORTED;
}

EFI_STATUS enter_boot_service(const char *name) { return fw().enter_boot(name); }

// ---- small services ----------------------------------------------------------------------

uint64_t Firmware::stalled_us() const { return s_->stalled_us; }
const std::vector<UINTN> &Firmware::stalls() const { return s_->stalls; }
uint64_t Firmware::now_100ns() const { return s_->clock_100ns; }
void Firmware::set_time(const EFI_TIME &time) { s_->time = time; }
// Setting 7 makes the next call return 7 and the one after it 8.
void Firmware::set_monotonic_count(uint64_t next) { s_->monotonic = next; }
UINTN Firmware::watchdog_timeout() const { return s_->watchdog; }

void Firmware::set_halt_after_us(uint64_t total_us) { s_->halt_after_us = total_us; }
void Firmware::halt_throws(bool on) { s_->halt_throws = on; }

// A program that stalls this long is looping in a halt; end the test instead of hanging.
[[noreturn]] static void halted_in_stall_loop() {
  // Throwing unwinds to a test that expects the halt; otherwise abort ends the process, since
  // returning would let the loop go on.
  if (S().halt_throws) throw halted{};
  std::fprintf(stderr, "fake firmware: Stall passed %llu us in all: the program is halted in a loop. "
                       "Console output:\n%s\n",
               (unsigned long long)S().stalled_us, fw().output_utf8().c_str());
  std::abort();
}

static EFI_STATUS EFIAPI fake_stall(UINTN us) {
  if (EFI_STATUS st = enter_boot_service("Stall")) return st;
  // Tested before the stall is added, and the limit itself is allowed: with 900 of 1000 used, 100
  // passes and 101 ends the program.
  if (S().stalled_us + us > S().halt_after_us) halted_in_stall_loop();
  S().stalls.push_back(us);
  S().stalled_us += us;
  // A microsecond is ten ticks of 100 ns; timers due within the stall fire on the way.
  advance_clock(S(), S().clock_100ns + uint64_t(us) * 10);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI fake_get_next_monotonic_count(UINT64 *count) {
  if (EFI_STATUS st = enter_boot_service("GetNextMonotonicCount")) return st;
  if (!count) return EFI_INVALID_PARAMETER;
  *count = S().monotonic++;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI fake_calculate_crc32(const void *data, UINTN size, UINT32 *crc) {
  if (EFI_STATUS st = enter_boot_service("CalculateCrc32")) return st;
  if (!data || !crc || size == 0) return EFI_INVALID_PARAMETER;
  *crc = crc32(data, size);
  return EFI_SUCCESS;
}

static void EFIAPI fake_copy_mem(void *dst, const void *src, UINTN len) {
  (void)enter_boot_service("CopyMem");
  // The service returns nothing, so an injected status has no effect and the copy is made even
  // after exit, where enter_boot() records the problem. memmove handles overlapping ranges.
  if (len) std::memmove(dst, src, len);
}

static void EFIAPI fake_set_mem(void *buf, UINTN size, UINT8 value) {
  (void)enter_boot_service("SetMem");
  if (size) std::memset(buf, value, size);
}

static EFI_TPL EFIAPI fake_raise_tpl(EFI_TPL tpl) {
  (void)enter_boot_service("RaiseTPL");
  EFI_TPL old = S().tpl;
  // The old level is the return value, leaving no room for an error: a wrong level is recorded and
  // then set anyway.
  if (tpl < old) fw().problem("RaiseTPL to a lower TPL");
  S().tpl = tpl;
  return old;
}

static void EFIAPI fake_restore_tpl(EFI_TPL tpl) {
  (void)enter_boot_service("RestoreTPL");
  if (tpl > S().tpl) fw().problem("RestoreTPL to a higher TPL");
  S().tpl = tpl;
}

static EFI_STATUS EFIAPI fake_set_watchdog_timer(UINTN timeout, UINT64, UINTN, CHAR16 *) {
  if (EFI_STATUS st = enter_boot_service("SetWatchdogTimer")) return st;
  S().watchdog = timeout;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI fake_get_time(EFI_TIME *time, EFI_TIME_CAPABILITIES *caps) {
  // The runtime services here use enter() instead of enter_boot_service(), so they still work
  // after ExitBootServices.
  if (EFI_STATUS st = fw().enter("GetTime")) return st;
  if (!time) return EFI_INVALID_PARAMETER;
  *time = S().time;
  if (caps) *caps = EFI_TIME_CAPABILITIES{1, 50000000, 0};
  return EFI_SUCCESS;
}

// Services the fake does not model answer EFI_UNSUPPORTED (and can still be counted and
// failed); a fake protocol file may replace any of them in an on_reset() hook.
static EFI_STATUS unsupported(const char *name) {
  if (EFI_STATUS st = enter_boot_service(name)) return st;
  return EFI_UNSUPPORTED;
}

static EFI_STATUS unsupported_runtime(const char *name) {
  if (EFI_STATUS st = fw().enter(name)) return st;
  return EFI_UNSUPPORTED;
}

// Capture-free lambdas convert to the plain function pointers the tables hold; each passes its own
// name, so calls are counted apart.
static void install_unsupported(EFI_BOOT_SERVICES &bs, EFI_RUNTIME_SERVICES &rt) {
  bs.LoadImage = [](BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *, void *, UINTN, EFI_HANDLE *) {
    return unsupported("LoadImage");
  };
  bs.StartImage = [](EFI_HANDLE, UINTN *, CHAR16 **) { return unsupported("StartImage"); };
  bs.Exit = [](EFI_HANDLE, EFI_STATUS, UINTN, CHAR16 *) { return unsupported("Exit"); };
  bs.UnloadImage = [](EFI_HANDLE) { return unsupported("UnloadImage"); };
  bs.RegisterProtocolNotify = [](const EFI_GUID *, EFI_EVENT, void **) {
    return unsupported("RegisterProtocolNotify");
  };
  bs.OpenProtocolInformation = [](EFI_HANDLE, const EFI_GUID *, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **,
                                  UINTN *) { return unsupported("OpenProtocolInformation"); };
  rt.SetTime = [](EFI_TIME *) { return unsupported_runtime("SetTime"); };
  rt.GetWakeupTime = [](BOOLEAN *, BOOLEAN *, EFI_TIME *) { return unsupported_runtime("GetWakeupTime"); };
  rt.SetWakeupTime = [](BOOLEAN, EFI_TIME *) { return unsupported_runtime("SetWakeupTime"); };
  rt.ConvertPointer = [](UINTN, void **) { return unsupported_runtime("ConvertPointer"); };
  rt.GetNextHighMonotonicCount = [](UINT32 *) { return unsupported_runtime("GetNextHighMonotonicCount"); };
  // Returns to the caller, unlike real firmware; the problem record shows that it was called.
  rt.ResetSystem = [](EFI_RESET_TYPE, EFI_STATUS, UINTN, const void *) {
    (void)fw().enter("ResetSystem");
    fw().problem("ResetSystem called");
  };
  rt.UpdateCapsule = [](EFI_CAPSULE_HEADER **, UINTN, EFI_PHYSICAL_ADDRESS) {
    return unsupported_runtime("UpdateCapsule");
  };
  rt.QueryCapsuleCapabilities = [](EFI_CAPSULE_HEADER **, UINTN, UINT64 *, EFI_RESET_TYPE *) {
    return unsupported_runtime("QueryCapsuleCapabilities");
  };
}

// Every service name the core knows, so fail_at accepts them before their first call.
constexpr std::string_view core_services[] = {
    "RaiseTPL", "RestoreTPL", "AllocatePages", "FreePages", "GetMemoryMap", "AllocatePool", "FreePool",
    "CreateEvent", "SetTimer", "WaitForEvent", "SignalEvent", "CloseEvent", "CheckEvent",
    "InstallProtocolInterface", "ReinstallProtocolInterface", "UninstallProtocolInterface",
    "HandleProtocol", "RegisterProtocolNotify", "LocateHandle", "LocateDevicePath",
    "InstallConfigurationTable", "LoadImage", "StartImage", "Exit", "UnloadImage", "ExitBootServices",
    "GetNextMonotonicCount", "Stall", "SetWatchdogTimer", "ConnectController", "DisconnectController",
    "OpenProtocol", "CloseProtocol", "OpenProtocolInformation", "ProtocolsPerHandle",
    "LocateHandleBuffer", "LocateProtocol", "InstallMultipleProtocolInterfaces",
    "UninstallMultipleProtocolInterfaces", "CalculateCrc32", "CopyMem", "SetMem", "CreateEventEx",
    "GetTime", "SetTime", "GetWakeupTime", "SetWakeupTime", "SetVirtualAddressMap", "ConvertPointer",
    "GetVariable", "GetNextVariableName", "SetVariable", "GetNextHighMonotonicCount", "ResetSystem",
    "UpdateCapsule", "QueryCapsuleCapabilities", "QueryVariableInfo", "ConOut.Reset",
    "ConOut.OutputString", "ConOut.TestString", "ConOut.QueryMode", "ConOut.SetMode",
    "ConOut.SetAttribute", "ConOut.ClearScreen", "ConOut.SetCursorPosition", "ConOut.EnableCursor",
    "ConIn.Reset", "ConIn.ReadKeyStroke", "Rng.GetInfo", "Rng.GetRNG"};

void misc_install(Firmware::State &s) {
  for (std::string_view n : core_services) know_service(s, n);
  s.time = EFI_TIME{2026, 1, 1, 0, 0, 0, 0, 0, 0x07ff, 0, 0};
  s.bs.Stall = fake_stall;
  s.bs.GetNextMonotonicCount = fake_get_next_monotonic_count;
  s.bs.CalculateCrc32 = fake_calculate_crc32;
  s.bs.CopyMem = fake_copy_mem;
  s.bs.SetMem = fake_set_mem;
  s.bs.RaiseTPL = fake_raise_tpl;
  s.bs.RestoreTPL = fake_restore_tpl;
  s.bs.SetWatchdogTimer = fake_set_watchdog_timer;
  s.rt.GetTime = fake_get_time;
  // These entries are set ahead of the other install functions and the hooks, either of which may
  // replace them.
  install_unsupported(s.bs, s.rt);
}

} // namespace fake
