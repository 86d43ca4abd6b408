// The PE entry point of mirvane-stub and the main flow that takes the image from the
// firmware to the kernel.
#include "boot/stub.h"

#include "boot/efi-log.h"
#include "boot/util.h"

namespace mirvane {

constexpr size_t BOOT_SECRET_SIZE = 32;

// Everything the main flow collects on the way to the kernel; starts zeroed.
struct RunState {
  EFI_LOADED_IMAGE_PROTOCOL *loaded_image;
  uint32_t profile;
  char16_t *cmdline;
  uint8_t boot_secret[BOOT_SECRET_SIZE];
  bool boot_secret_set;
  char *uname;
  char16_t *cmdline_addons;
  int kernel_image_measured;
  int kernel_parameters_measured;
  int initrd_sysexts_measured;
  int initrd_confexts_measured;
  iovec *all_initrds;
  size_t n_all_initrds;
  iovec final_initrd;
  size_t final_initrd_pages;
};

static void init_run_state(RunState *s) {
  *s = {};
  s->kernel_image_measured = MEASURED_NOTHING;
  s->kernel_parameters_measured = MEASURED_NOTHING;
  s->initrd_sysexts_measured = MEASURED_NOTHING;
  s->initrd_confexts_measured = MEASURED_NOTHING;
}

// Releases what the flow collected, in a fixed order; what was never set is skipped.
static void run_cleanup(RunState *s) {
  if (s->boot_secret_set) memset(s->boot_secret, 0, sizeof(s->boot_secret));
  free(s->all_initrds);
  s->all_initrds = nullptr;
  s->n_all_initrds = 0;
  free(s->uname);
  s->uname = nullptr;
  free(s->cmdline_addons);
  s->cmdline_addons = nullptr;
  free(s->cmdline);
  s->cmdline = nullptr;
}

// The stack-protector guard is fresh only from here on, so the routines that run while
// it is seeded are kept apart from it: run is never inlined into the entry point.
__attribute__((noinline)) EFI_STATUS run(EFI_HANDLE image) {
  RunState s;
  init_run_state(&s);
  scope_exit cleanup([&s] { run_cleanup(&s); });

  // 1. Log level from the SMBIOS OEM string, before anything is logged.
  log_set_max_level_from_smbios();

  // 2. The stub's own loaded image.
  EFI_STATUS status =
      BS->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&s.loaded_image));
  if (EFI_ERROR(status)) return log_error_status(status, "Error getting a LoadedImageProtocol handle: %m");

  return status;
}

extern "C" __attribute__((no_stack_protector)) EFI_STATUS EFIAPI stub_entry(EFI_HANDLE image,
                                                                           EFI_SYSTEM_TABLE *system_table) {
  ST = system_table;
  BS = system_table->BootServices;
  RT = system_table->RuntimeServices;
  stack_guard_init();

  EFI_STATUS status = run(image);
  pre_handover_log_pause();
  return status;
}

}  // namespace mirvane
