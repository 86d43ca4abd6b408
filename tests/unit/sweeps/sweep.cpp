// The sweep driver: the status table, the runs, the guards against halts and runaways.
#include "sweep.h"

#include <sanitizer/common_interface_defs.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <map>

#include "firmware/fake_firmware.h"

// The fake firmware's pool is the C library's heap and is dropped by every reset; a run
// that leaves the flow by longjmp may skip a destructor of the fake's own. Neither is a
// leak of the product's, which the fake accounts for itself.
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }

namespace sweep {

namespace {

// Gives status_name() its texts by linear search. A status with no row here is printed as a hex
// number.
struct status_text {
  EFI_STATUS status;
  const char *name;
};
constexpr status_text status_texts[] = {
    {EFI_SUCCESS, "EFI_SUCCESS"},
    {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
    {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
    {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
    {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
    {EFI_NOT_READY, "EFI_NOT_READY"},
    {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
    {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED"},
    {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
    {EFI_VOLUME_FULL, "EFI_VOLUME_FULL"},
    {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
    {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
    {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
    {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
    {EFI_ABORTED, "EFI_ABORTED"},
};

// Statuses by service, as each answers them; a name ending in '.' matches every member
// of that protocol. The first matching row wins; services in no row get the default.
struct status_row {
  std::string_view service;
  std::vector<EFI_STATUS> statuses;
};
// An empty list marks a service that is not swept: clean_run() drops it, so it gets no runs. Each
// status listed costs one whole boot for every call of the service, so File.Open called twice
// takes 2 * 4 = 8 runs.
const std::vector<status_row> &status_rows() {
  static const std::vector<status_row> rows = {
      {"CopyMem", {}},
      {"SetMem", {}},
      {"RaiseTPL", {}},
      {"RestoreTPL", {}},
      {"ResetSystem", {}},
      // Releasing a resource one holds cannot fail: Close always closes, FreePool and
      // FreePages of a live allocation always free, UnloadImage of an image never
      // started always unloads. A refusal there would only leave the fake holding it.
      {"FreePool", {}},
      {"FreePages", {}},
      {"File.Close", {}},
      {"CloseEvent", {}},
      {"UnloadImage", {}},
      {"AllocatePool", {EFI_OUT_OF_RESOURCES}},
      {"AllocatePages", {EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND}},
      {"GetMemoryMap", {EFI_BUFFER_TOO_SMALL, EFI_INVALID_PARAMETER}},
      {"ExitBootServices", {EFI_INVALID_PARAMETER}},
      {"GetVariable", {EFI_NOT_FOUND, EFI_BUFFER_TOO_SMALL, EFI_DEVICE_ERROR}},
      {"GetNextVariableName", {EFI_NOT_FOUND, EFI_BUFFER_TOO_SMALL, EFI_DEVICE_ERROR}},
      {"SetVariable", {EFI_WRITE_PROTECTED, EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR}},
      {"HandleProtocol", {EFI_UNSUPPORTED}},
      {"OpenProtocol", {EFI_UNSUPPORTED, EFI_ACCESS_DENIED}},
      {"LocateProtocol", {EFI_NOT_FOUND}},
      {"LocateHandle", {EFI_NOT_FOUND, EFI_BUFFER_TOO_SMALL}},
      {"LocateHandleBuffer", {EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES}},
      {"LocateDevicePath", {EFI_NOT_FOUND}},
      {"InstallConfigurationTable", {EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND}},
      {"InstallProtocolInterface", {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}},
      {"InstallMultipleProtocolInterfaces", {EFI_OUT_OF_RESOURCES, EFI_ALREADY_STARTED}},
      {"UninstallProtocolInterface", {EFI_NOT_FOUND, EFI_ACCESS_DENIED}},
      {"UninstallMultipleProtocolInterfaces", {EFI_INVALID_PARAMETER}},
      {"LoadImage", {EFI_SECURITY_VIOLATION, EFI_ACCESS_DENIED, EFI_LOAD_ERROR, EFI_OUT_OF_RESOURCES}},
      {"StartImage", {EFI_SECURITY_VIOLATION, EFI_LOAD_ERROR}},
      {"SetVirtualAddressMap", {EFI_UNSUPPORTED, EFI_INVALID_PARAMETER}},
      {"File.Open", {EFI_NOT_FOUND, EFI_ACCESS_DENIED, EFI_WRITE_PROTECTED, EFI_DEVICE_ERROR}},
      {"File.Read", {EFI_DEVICE_ERROR, EFI_BUFFER_TOO_SMALL}},
      {"File.GetInfo", {EFI_BUFFER_TOO_SMALL, EFI_UNSUPPORTED, EFI_DEVICE_ERROR}},
      {"File.Write", {EFI_WRITE_PROTECTED, EFI_ACCESS_DENIED, EFI_VOLUME_FULL, EFI_DEVICE_ERROR}},
      {"File.Flush", {EFI_WRITE_PROTECTED, EFI_VOLUME_FULL, EFI_DEVICE_ERROR}},
      {"Fs.OpenVolume", {EFI_UNSUPPORTED, EFI_DEVICE_ERROR}},
      {"Rng.GetRNG", {EFI_DEVICE_ERROR, EFI_NOT_READY, EFI_UNSUPPORTED}},
      {"Tcg2.HashLogExtendEvent", {EFI_DEVICE_ERROR, EFI_VOLUME_FULL}},
      {"Tcg2.GetEventLog", {EFI_INVALID_PARAMETER}},
      {"Smbios.GetNext", {EFI_NOT_FOUND}},
      {"LoadFile2.LoadFile", {EFI_BUFFER_TOO_SMALL, EFI_NOT_FOUND, EFI_DEVICE_ERROR}},
      {"HiiDatabase.GetKeyboardLayout", {EFI_BUFFER_TOO_SMALL, EFI_NOT_FOUND}},
      {"DtFixup.Fixup", {EFI_BUFFER_TOO_SMALL, EFI_DEVICE_ERROR}},
      {"ShimLock.Verify", {EFI_SECURITY_VIOLATION}},
      {"Security.FileAuthenticationState", {EFI_SECURITY_VIOLATION, EFI_ACCESS_DENIED}},
      {"Security2.FileAuthentication", {EFI_SECURITY_VIOLATION, EFI_ACCESS_DENIED}},
      {"Gop.", {EFI_DEVICE_ERROR, EFI_UNSUPPORTED}},
      {"ConOut.", {EFI_DEVICE_ERROR}},
      {"Stall", {EFI_DEVICE_ERROR}},
  };
  return rows;
}

bool row_matches(std::string_view row, std::string_view service) {
  // "Gop." matches by prefix. substr() clamps to the length of the service, so a name shorter than
  // the row compares unequal instead of reading past its end.
  if (!row.empty() && row.back() == '.') return service.substr(0, row.size()) == row;
  return row == service;
}

// The run in progress, for a sanitizer report and for the guards.
const fault_point *current_point = nullptr;
// Set only while f.run() is executing, when the frame that called setjmp is still live. leave()
// aborts on null instead of jumping into a dead frame.
std::jmp_buf *current_exit = nullptr;
// Carries the ending across the longjmp, which passes only an int. It is not a local of
// run_once(), so the jump leaves its value intact.
ending left_with = ending::returned;
// A budget of 0 means no limit. clean_run() sets it for the sweeps after it, so a sweep without an
// earlier clean run has no runaway guard.
unsigned long call_budget = 0, calls_made = 0;
// The calls boot() made itself, before the flow ran: fail_at counts from there.
std::map<std::string, unsigned> calls_before_run;

// Called by the sanitizer as the process dies, when no test failure can be recorded any more. It
// names the run that did it, or prints nothing between runs.
void report_current_point() {
  if (current_point) std::fprintf(stderr, "sweep: the failing run: %s\n", describe(*current_point).c_str());
}

// A minute of Stall is the halt loop: the program stopped for good.
constexpr UINTN HALT_STALL_US = 60'000'000;
decltype(EFI_BOOT_SERVICES::Stall) firmware_stall = nullptr;
// 60,000,000 microseconds or more leaves the run without reaching the fake's Stall; 59,999,999 is
// passed on.
EFI_STATUS EFIAPI guarded_stall(UINTN us) {
  if (us >= HALT_STALL_US) leave(ending::halted);
  return firmware_stall(us);
}

// Needs the boot services table as reset() made it. On a table already guarded, it would save
// guarded_stall as firmware_stall, which would then call itself without end.
void install_guards() {
  EFI_BOOT_SERVICES *bs = fake::fw().boot_services();
  firmware_stall = bs->Stall;
  bs->Stall = guarded_stall;
  // UEFI table headers carry a CRC32 of their contents, which the swapped Stall pointer has made
  // stale.
  fake::fw().update_system_table_crc();
  calls_made = 0;
  fake::fw().watch_calls([](std::string_view) {
    // With a budget of 0 the first test stops the expression and nothing is counted. With 20000,
    // call 20001 is the one that leaves.
    if (call_budget && ++calls_made > call_budget) leave(ending::runaway);
  });
}

// One run on a fresh machine; `point` names the failure to arm (none for the clean run).
outcome run_once(const flow &f, const fault_point &point) {
  // The order matters: reset() drops what the last run left, boot() builds the machine with no
  // guard or fault in its way, and only then are the guards set, the counts noted and the failure
  // armed.
  fake::fw().reset();
  f.boot();
  install_guards();
  calls_before_run.clear();
  for (auto &[service, n] : fake::fw().call_counts()) calls_before_run[service] = n;
  if (!point.service.empty()) fake::fw().fail_at(point.service, point.call, point.status);
  std::jmp_buf exit_buffer;
  current_exit = &exit_buffer;
  // setjmp returns 0 when called directly and 1 when leave() jumps back here. f and point are not
  // changed in between, so they are still valid after the jump.
  if (setjmp(exit_buffer) != 0) {
    current_exit = nullptr;
    // The flow returned no status here, so EFI_SUCCESS only fills the field. A check must look at
    // how before it reads status.
    return {left_with, EFI_SUCCESS};
  }
  EFI_STATUS status = f.run();
  current_exit = nullptr;
  return {ending::returned, status};
}

// The fake's misuse records, then the flow's own rules.
std::vector<std::string> check_run(const flow &f, const fault_point &point, const outcome &result) {
  std::vector<std::string> faults;
  for (const std::string &problem : fake::fw().problems()) faults.push_back("firmware misuse: " + problem);
  if (result.how == ending::runaway) faults.push_back("runs away: far more firmware calls than the clean run");
  // Runs for every ending, a runaway included. The guards are still in place but current_exit is
  // null, so after a runaway a counted firmware call made by the check would exceed the budget
  // again and abort in leave().
  f.check(point, result, faults);
  return faults;
}

}  // namespace

std::string status_name(EFI_STATUS status) {
  for (const status_text &t : status_texts)
    if (t.status == status) return t.name;
  char buffer[32];
  // At most 18 characters and the terminator, as for 0x800000000000001b.
  std::snprintf(buffer, sizeof buffer, "0x%llx", (unsigned long long)status);
  return buffer;
}

std::string describe(const fault_point &point) {
  if (point.service.empty()) return "the clean run";
  return point.service + " call " + std::to_string(point.call) + " failing with " + status_name(point.status);
}

std::string guid_text(const EFI_GUID &g) {
  // The text is 36 characters long (8, 4, 4, 4 and 12 digits with four hyphens), 37 with the
  // terminator.
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buffer;
}

std::string allocation_text(const fake::allocation &a) {
  // Indexed by a.kind, so the order must follow the enumerators of the fake's allocation kinds.
  const char *kinds[] = {"pool block", "page run", "event"};
  std::string units = a.kind == fake::allocation::pages ? " pages" : " bytes";
  return std::string(kinds[a.kind]) + " of " + std::to_string(a.size) + units + ", memory type " +
         std::to_string(a.memory_type);
}

const char *ending_name(ending how) {
  switch (how) {
    case ending::returned:
      return "returned";
    case ending::kernel_entered:
      return "kernel entered";
    case ending::halted:
      return "halted";
    case ending::runaway:
      return "ran away";
  }
  // Reached only by a value outside the enumeration.
  return "?";
}

// Must be called from inside f.run(), directly or through a guard. The ending is stored before the
// jump because run_once() reads it on arrival.
void leave(ending how) {
  if (!current_exit) {
    std::fprintf(stderr, "sweep: leave(%s) outside a run\n", ending_name(how));
    std::abort();
  }
  left_with = how;
  std::longjmp(*current_exit, 1);
}

std::vector<EFI_STATUS> statuses_for(std::string_view service) {
  for (const status_row &row : status_rows())
    if (row_matches(row.service, service)) return row.statuses;
  // WaitForEvent, for one, has no row above and is failed with both of these in turn.
  return {EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES};
}

service_calls clean_run(const flow &f, outcome *result, std::vector<std::string> *faults) {
  __sanitizer_set_death_callback(report_current_point);
  fault_point none;
  current_point = &none;
  // The limit is derived from this run, so the run itself has none, and a budget left by an
  // earlier flow must not apply.
  call_budget = 0;
  *result = run_once(f, none);
  service_calls calls;
  unsigned long total = 0;
  // Read before check_run(), so that firmware calls made by the checks are not taken for the
  // flow's.
  for (auto &[service, all] : fake::fw().call_counts()) {
    // If boot() made 2 of 10 calls, n is 8, and the sweep numbers them 1 to 8. A service boot()
    // never called reads as 0 from the map.
    unsigned n = all - calls_before_run[service];
    // Added before the filter below, so calls that are never failed, such as CopyMem, count
    // towards the budget too. A total of 500 gives 20 * 500 + 10000 = 20000.
    total += n;
    if (n && !statuses_for(service).empty()) calls.emplace_back(service, n);
  }
  *faults = check_run(f, none, *result);
  current_point = nullptr;
  // A run that fails somewhere may take longer roads, but not twenty times as long.
  call_budget = 20 * total + 10000;
  return calls;
}

service_calls checked_clean_run(const flow &f, ending expected) {
  outcome result;
  std::vector<std::string> faults;
  service_calls calls = clean_run(f, &result, &faults);
  // An expectation, not an assertion, so the faults are still reported and the calls still
  // returned when the ending is wrong.
  EXPECT_EQ(result.how, expected) << fake::fw().output_utf8();
  for (const std::string &fault : faults) ADD_FAILURE() << "clean run: " << fault;
  return calls;
}

// Every shard works out the whole split and keeps its own part, so all shards must be given the
// same calls and count. Each service then lands in exactly one of them. The weight is calls times
// statuses, the number of runs: for two shards, File.Open(3) weighs 12 and goes to shard 0,
// AllocatePool(8) weighs 8 and goes to shard 1, and GetVariable(2) weighs 6 and joins shard 1, the
// lighter at 8 to 12.
service_calls shard(const service_calls &calls, unsigned index, unsigned count) {
  service_calls sorted = calls;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) {
    return a.second * statuses_for(a.first).size() > b.second * statuses_for(b.first).size();
  });
  // count must be at least 1, as the loop below indexes load with the position of its minimum.
  std::vector<unsigned long> load(count, 0);
  service_calls mine;
  for (const auto &entry : sorted) {
    // min_element returns the first minimum, so a tie goes to the lowest shard number.
    unsigned lightest = unsigned(std::min_element(load.begin(), load.end()) - load.begin());
    load[lightest] += entry.second * statuses_for(entry.first).size();
    if (lightest == index) mine.push_back(entry);
  }
  return mine;
}

figures sweep_services(const flow &f, const service_calls &services) {
  __sanitizer_set_death_callback(report_current_point);
  figures fig;
  std::map<std::string, std::pair<std::string, unsigned>> distinct;  // text -> first point, count
  // The map sorts by text; this keeps the faults in the order they were first met.
  std::vector<std::string> order;
  for (const auto &[service, n] : services) {
    fig.services++;
    fig.call_numbers += n;
    for (unsigned k = 1; k <= n; k++) {
      for (EFI_STATUS status : statuses_for(service)) {
        fault_point point{service, k, status};
        current_point = &point;
        outcome result = run_once(f, point);
        std::vector<std::string> faults = check_run(f, point, result);
        // Up to its failure a run should repeat the clean run, so call k should be reached. A
        // failure still pending means the flow took another road before it.
        if (fake::fw().fault_pending()) faults.push_back("the armed failure never fired");
        // point ends with this pass of the loop, and the sanitizer callback must not find a
        // dangling pointer.
        current_point = nullptr;
        fig.runs++;
        // The enumerator is the index, so a new ending needs a larger array here and a higher loop
        // bound in summary().
        fig.endings[int(result.how)]++;
        // Counts runs, not texts: a run with three faults adds one.
        if (!faults.empty()) fig.fault_runs++;
        for (const std::string &text : faults) {
          // For a text already known, try_emplace leaves the entry alone, so the first fault point
          // is kept. Faults merge only when their texts are identical, so a text should hold
          // nothing that varies from run to run.
          auto [it, fresh] = distinct.try_emplace(text, describe(point), 0);
          it->second.second++;
          if (fresh) order.push_back(text);
        }
      }
    }
  }
  for (const std::string &text : order) {
    const auto &[first, count] = distinct[text];
    fig.faults.push_back(text + " (first at " + first + ", " + std::to_string(count) + " run(s))");
  }
  return fig;
}

// Each entry starts with a space, so the text can follow a colon directly and is empty for no
// calls.
std::string calls_text(const service_calls &calls) {
  std::string s;
  for (const auto &[service, n] : calls) s += " " + service + "(" + std::to_string(n) + ")";
  return s;
}

std::vector<std::string> sweep_shard(const flow &f, const service_calls &clean, unsigned index, unsigned count,
                                     const std::string &label) {
  service_calls mine = shard(clean, index, count);
  figures fig = sweep_services(f, mine);
  // Printed whether or not there are faults, so a passing shard still shows what it covered.
  std::printf("%s shard %u:%s\n%s\n", label.c_str(), index, calls_text(mine).c_str(), fig.summary().c_str());
  return fig.faults;
}

std::string figures::summary() const {
  std::string s = std::to_string(runs) + " runs over " + std::to_string(services) + " services and " +
                  std::to_string(call_numbers) + " call numbers:";
  for (int i = 0; i < 4; i++) s += std::string(" ") + ending_name(ending(i)) + " " + std::to_string(endings[i]) + ",";
  s += " faults in " + std::to_string(fault_runs) + " run(s)";
  return s;
}

}  // namespace sweep
