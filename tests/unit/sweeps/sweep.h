// The driver of the failure sweeps over a whole boot flow: a fresh machine for every run,
// one service failed at one call number with one status, and the state the run left
// checked by the flow's own rules.
//
// A run ends in one of four ways: the flow returns; the kernel is entered (the flow's
// stand-in for the kernel calls leave()); the program halts (a Stall of a minute or more:
// the halt loop); or it runs away (far more firmware calls than the clean run made, as a
// loop that never ends would). Leaving is a longjmp out of the flow, as the kernel or a
// halted machine never returns either.
#pragma once

#include <efi/efi.h>
#include <gtest/gtest.h>

#include "firmware/fake_firmware.h"

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace sweep {

// Which call of which service failed, with which status (service empty: the clean run).
struct fault_point {
  std::string service;
  unsigned call = 0;
  EFI_STATUS status = EFI_SUCCESS;
};
std::string describe(const fault_point &point);
std::string status_name(EFI_STATUS status);
std::string guid_text(const EFI_GUID &guid);
// An allocation without its address, so that the same leak reads alike in every run.
std::string allocation_text(const fake::allocation &a);

enum class ending { returned, kernel_entered, halted, runaway };
const char *ending_name(ending how);

struct outcome {
  ending how = ending::returned;
  EFI_STATUS status = EFI_SUCCESS;  // what the flow returned
};

// Leaves the running flow for good: the kernel took over, or the machine halted.
[[noreturn]] void leave(ending how);

struct flow {
  // Prepares the machine on a freshly reset firmware.
  std::function<void()> boot;
  // Runs the flow once; returns only when the flow returned.
  std::function<EFI_STATUS()> run;
  // Appends what is wrong with the state the run left, one text per fault.
  std::function<void(const fault_point &point, const outcome &result, std::vector<std::string> &faults)> check;
};

// The statuses a failure of `service` is swept with, as the service would answer them;
// none for the services that return nothing (CopyMem, SetMem, the TPL calls).
std::vector<EFI_STATUS> statuses_for(std::string_view service);

using service_calls = std::vector<std::pair<std::string, unsigned>>;

// Runs the flow without a failure and checks it; returns every service it called that
// can fail, with its number of calls. Faults of the clean run go to *faults.
service_calls clean_run(const flow &f, outcome *result, std::vector<std::string> *faults);

// The clean run as a test's check: a test failure unless it ends as `expected` without a
// fault. Returns the services it called that can fail.
service_calls checked_clean_run(const flow &f, ending expected);

// The services of shard `index` of `count`: the busiest first, each to the lightest shard.
service_calls shard(const service_calls &calls, unsigned index, unsigned count);

struct figures {
  unsigned runs = 0, services = 0, call_numbers = 0;
  unsigned endings[4] = {};
  std::vector<std::string> faults;  // distinct texts, each with its first fault point
  unsigned fault_runs = 0;
  std::string summary() const;
};

// Every call number of every service, with every status that service answers.
figures sweep_services(const flow &f, const service_calls &services);

// The services with their counts, for a test's output: " AllocatePool(8) ...".
std::string calls_text(const service_calls &calls);

// Sweeps shard `index` of `count` of the clean run's services, prints what it did under
// `label`, and returns the faults it found.
std::vector<std::string> sweep_shard(const flow &f, const service_calls &clean, unsigned index, unsigned count,
                                     const std::string &label);

// The GoogleTest name of a (way, shard) parameter: "<way name>_<shard>".
template <typename Way>
std::string shard_test_name(const ::testing::TestParamInfo<std::tuple<const Way *, unsigned>> &info) {
  return std::string(std::get<0>(info.param)->name) + "_" + std::to_string(std::get<1>(info.param));
}
template <typename Way>
std::string way_test_name(const ::testing::TestParamInfo<const Way *> &info) {
  return info.param->name;
}

}  // namespace sweep
