// LoadImage / StartImage / UnloadImage of PE images held in memory, and the Security and
// Security2 architectural protocols the loader consults.
//
// LoadImage lays the image out in memory (headers, then each section's raw data at its
// virtual address, the rest zero), installs EFI_LOADED_IMAGE_PROTOCOL and the loaded-image
// device path on a new handle, and before that asks the security protocols: Security2's
// FileAuthentication when it is installed, otherwise Security's FileAuthenticationState.
// A verdict of EFI_SECURITY_VIOLATION still creates the handle (StartImage then refuses
// it); any other error creates nothing. An image for Machine 0 loads, but StartImage
// answers EFI_UNSUPPORTED for it, as for code the firmware cannot run.
//
// The loaded bytes are not host code: StartImage calls on_start, the test's stand-in for
// the image's entry point, with the image handle and its loaded image.
// Service names: the boot services "LoadImage", "StartImage", "UnloadImage", and
// "Security.FileAuthenticationState", "Security2.FileAuthentication".
#pragma once

#include <efi/efi.h>
#include <efi/security.h>

#include <functional>
#include <vector>

namespace fake {

struct load_image_call {
  BOOLEAN boot_policy;
  EFI_HANDLE parent;
  const EFI_DEVICE_PATH_PROTOCOL *device_path;
  const void *buffer;
  UINTN size;
  EFI_STATUS result;
};

struct image_loader {
  // Stand-in for the started image's code; returns the image's exit status.
  std::function<EFI_STATUS(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image)> on_start;
  std::vector<load_image_call> loads;
  // Load options LoadImage leaves in every image it makes (the firmware leaves none; a
  // loader that hands its parent's options on does not).
  void *load_options = nullptr;
  UINT32 load_options_size = 0;
  unsigned starts = 0;
  unsigned unloads = 0;
};

// Replaces the fake's LoadImage, StartImage and UnloadImage until the next reset.
image_loader &install_image_loader();
// Images loaded and not unloaded.
size_t live_images();

// The firmware's own verification: both protocols with a function that answers
// `verdict` for every image; each records its calls. Installed on a new handle each.
struct security_protocols {
  EFI_SECURITY_ARCH_PROTOCOL security;
  EFI_SECURITY2_ARCH_PROTOCOL security2;
  EFI_STATUS verdict = EFI_SECURITY_VIOLATION;
  unsigned security_calls = 0;
  unsigned security2_calls = 0;
};
security_protocols &install_security(bool security, bool security2, EFI_STATUS verdict);

}  // namespace fake
