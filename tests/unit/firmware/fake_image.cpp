// LoadImage / StartImage / UnloadImage of in-memory PE images and the security protocols.
#include "fake_image.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "fake_firmware.h"
#include "fake_state.h"

namespace fake {

namespace {

// Gives the fake firmware a working LoadImage, StartImage and UnloadImage for PE images held in
// memory. Loading lays the sections out in fresh memory, asks an installed security protocol for a
// verdict and publishes the result on a new handle; starting passes control to the test's
// `on_start` callback, so no image code runs here. One shared state holds the loader's records,
// the images by handle and the security record, and a firmware reset clears it once
// install_image_loader has registered its hook.
struct loaded {
  EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
  std::vector<uint8_t> device_path;
  uint8_t *memory = nullptr;
  bool runnable = true;
  bool violation = false;
  ~loaded() { std::free(memory); }
};

struct images_state {
  image_loader loader;
  // Held by pointer, so an image keeps its address when it enters the map; the installed protocols
  // point into it.
  std::map<EFI_HANDLE, std::unique_ptr<loaded>> images;
  security_protocols security;
};

images_state *state() {
  static images_state *s = nullptr;
  if (!s) s = new images_state;
  return s;
}

// Reads byte by byte in little-endian order, so p needs no alignment: bytes 4D 5A give 0x5A4D.
uint16_t rd16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t rd32(const uint8_t *p) { return uint32_t(rd16(p)) | uint32_t(rd16(p + 2)) << 16; }

// Lays the image out; nullptr when it is not a PE image the fake can load.
std::unique_ptr<loaded> lay_out(const uint8_t *b, size_t size, EFI_STATUS *status) {
  *status = EFI_LOAD_ERROR;
  if (size < 64 || rd16(b) != 0x5A4D) return nullptr;
  uint32_t pe = rd32(b + 0x3C);
  // Testing pe > size first keeps size - pe from wrapping; the 264 bytes cover every fixed header
  // field read below.
  if (pe > size || size - pe < 264 || rd32(b + pe) != 0x00004550) return nullptr;
  uint16_t machine = rd16(b + pe + 4);
  // Machine 0 loads like 0xAA64 but is marked not runnable, so StartImage answers EFI_UNSUPPORTED
  // for it.
  if (machine != 0xAA64 && machine != 0) {
    *status = EFI_UNSUPPORTED;
    return nullptr;
  }
  uint32_t size_of_image = rd32(b + pe + 80);
  uint16_t n_sections = rd16(b + pe + 6);
  // The section table follows the optional header, whose size varies: pe = 128 with a 240-byte
  // optional header puts it at 392, and two 40-byte entries then need a file of at least 472
  // bytes.
  size_t table = pe + 24 + rd16(b + pe + 20);
  if (size_of_image == 0 || table + n_sections * 40ull > size) return nullptr;

  auto img = std::make_unique<loaded>();
  // aligned_alloc wants a multiple of the alignment, so the size is rounded up to whole pages:
  // 5000 becomes 8192.
  img->memory = static_cast<uint8_t *>(std::aligned_alloc(4096, (size_of_image + 4095) & ~4095u));
  std::memset(img->memory, 0, size_of_image);
  // Copies the headers, at most one page and never beyond the file or the image; sections may
  // overwrite part of this below.
  std::memcpy(img->memory, b, std::min<size_t>(size, std::min<size_t>(size_of_image, 4096)));
  for (size_t i = 0; i < n_sections; i++) {
    const uint8_t *h = b + table + i * 40;
    uint32_t va = rd32(h + 12), raw = rd32(h + 16), ptr = rd32(h + 20);
    if (raw == 0) continue;
    // The sums are 64-bit so that large 32-bit fields can't wrap past the checks. On failure the
    // status is still EFI_LOAD_ERROR, and the destructor frees the memory.
    if (uint64_t(va) + raw > size_of_image || uint64_t(ptr) + raw > size) return nullptr;
    std::memcpy(img->memory + va, b + ptr, raw);
  }
  img->runnable = machine == 0xAA64;
  img->loaded_image.ImageBase = img->memory;
  img->loaded_image.ImageSize = size_of_image;
  *status = EFI_SUCCESS;
  return img;
}

// What the firmware's verification says about the image about to be loaded.
EFI_STATUS authenticate(EFI_DEVICE_PATH_PROTOCOL *path, void *buffer, UINTN size, BOOLEAN boot_policy) {
  // Security2 takes precedence: the older protocol is asked only when no handle carries Security2,
  // and with neither installed every image passes.
  std::vector<EFI_HANDLE> h2 = fw().handles_with(EFI_SECURITY2_ARCH_PROTOCOL_GUID);
  if (!h2.empty()) {
    auto p = static_cast<EFI_SECURITY2_ARCH_PROTOCOL *>(fw().protocol_on(h2[0], EFI_SECURITY2_ARCH_PROTOCOL_GUID));
    return p->FileAuthentication(p, path, buffer, size, boot_policy);
  }
  std::vector<EFI_HANDLE> h1 = fw().handles_with(EFI_SECURITY_ARCH_PROTOCOL_GUID);
  if (!h1.empty()) {
    auto p = static_cast<EFI_SECURITY_ARCH_PROTOCOL *>(fw().protocol_on(h1[0], EFI_SECURITY_ARCH_PROTOCOL_GUID));
    return p->FileAuthenticationState(p, 0, path);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_load_image(BOOLEAN boot_policy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *path,
                                  void *buffer, UINTN size, EFI_HANDLE *handle) {
  image_loader &loader = state()->loader;
  // Recorded before any check, so calls that fail, injected failures included, show up too;
  // finish() fills in the real result.
  loader.loads.push_back({boot_policy, parent, path, buffer, size, EFI_SUCCESS});
  auto finish = [&](EFI_STATUS st) { return loader.loads.back().result = st; };
  if (EFI_STATUS st = enter_boot_service("LoadImage")) return finish(st);
  if (!handle || !parent) return finish(EFI_INVALID_PARAMETER);
  if (!buffer) return finish(EFI_NOT_FOUND);  // no loading from a file system here

  EFI_STATUS st;
  std::unique_ptr<loaded> img = lay_out(static_cast<const uint8_t *>(buffer), size, &st);
  if (!img) return finish(st);
  EFI_STATUS verdict = authenticate(path, buffer, size, boot_policy);
  // A security violation still yields a loaded image and a handle, which StartImage then refuses.
  // Any other error drops the image.
  if (EFI_ERROR(verdict) && verdict != EFI_SECURITY_VIOLATION) return finish(verdict);
  img->violation = verdict == EFI_SECURITY_VIOLATION;

  if (path) {
    // The copy takes in one node header beyond the instance size, and FilePath points at this copy
    // rather than at the caller's path.
    size_t n = device_path_instance_size(path) + sizeof(EFI_DEVICE_PATH_PROTOCOL);
    img->device_path.assign(reinterpret_cast<uint8_t *>(path), reinterpret_cast<uint8_t *>(path) + n);
  }
  img->loaded_image.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  img->loaded_image.ParentHandle = parent;
  img->loaded_image.SystemTable = fw().system_table();
  img->loaded_image.FilePath =
      img->device_path.empty() ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(img->device_path.data());
  img->loaded_image.ImageCodeType = EfiLoaderCode;
  img->loaded_image.ImageDataType = EfiLoaderData;
  img->loaded_image.LoadOptions = loader.load_options;
  img->loaded_image.LoadOptionsSize = loader.load_options_size;
  EFI_HANDLE h = fw().install_protocol(nullptr, EFI_LOADED_IMAGE_PROTOCOL_GUID, &img->loaded_image);
  if (img->loaded_image.FilePath)
    fw().install_protocol(h, EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, img->loaded_image.FilePath);
  // Moves only the pointer, so the interfaces installed above stay valid.
  state()->images[h] = std::move(img);
  *handle = h;
  return finish(verdict);
}

EFI_STATUS EFIAPI fake_start_image(EFI_HANDLE handle, UINTN *exit_data_size, CHAR16 **exit_data) {
  if (EFI_STATUS st = enter_boot_service("StartImage")) return st;
  auto it = state()->images.find(handle);
  if (it == state()->images.end()) return EFI_INVALID_PARAMETER;
  if (it->second->violation) return EFI_SECURITY_VIOLATION;
  if (!it->second->runnable) return EFI_UNSUPPORTED;
  // Counts only starts that passed the checks above. The image stays loaded after on_start
  // returns, until UnloadImage or a reset.
  state()->loader.starts++;
  if (!state()->loader.on_start) return EFI_SUCCESS;
  return state()->loader.on_start(handle, &it->second->loaded_image);
}

EFI_STATUS EFIAPI fake_unload_image(EFI_HANDLE handle) {
  if (EFI_STATUS st = enter_boot_service("UnloadImage")) return st;
  auto it = state()->images.find(handle);
  if (it == state()->images.end()) return EFI_INVALID_PARAMETER;
  // Both protocols must go before the erase, which frees the memory they point to. FilePath tells
  // whether the second one was installed.
  if (it->second->loaded_image.FilePath) fw().uninstall_protocol(handle, EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID);
  fw().uninstall_protocol(handle, EFI_LOADED_IMAGE_PROTOCOL_GUID);
  state()->images.erase(it);
  state()->loader.unloads++;
  return EFI_SUCCESS;
}

void hook_boot_services() {
  EFI_BOOT_SERVICES *bs = fw().boot_services();
  bs->LoadImage = fake_load_image;
  bs->StartImage = fake_start_image;
  bs->UnloadImage = fake_unload_image;
  // The table header's CRC covers the pointers just replaced.
  fw().update_system_table_crc();
}

EFI_STATUS EFIAPI security_state(const EFI_SECURITY_ARCH_PROTOCOL *, UINT32, const EFI_DEVICE_PATH_PROTOCOL *) {
  if (EFI_STATUS st = fw().enter("Security.FileAuthenticationState")) return st;
  // Reached only when no failure was injected, so the counter leaves out calls that an armed
  // failure answered.
  state()->security.security_calls++;
  return state()->security.verdict;
}

EFI_STATUS EFIAPI security2_auth(const EFI_SECURITY2_ARCH_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *, void *, UINTN,
                                 BOOLEAN) {
  if (EFI_STATUS st = fw().enter("Security2.FileAuthentication")) return st;
  state()->security.security2_calls++;
  return state()->security.verdict;
}

} // namespace

image_loader &install_image_loader() {
  static bool hooked = false;
  // Hooks survive a reset, so registering once is enough; the boot services table is rebuilt by a
  // reset, so it is hooked on every call.
  if (!hooked) {
    hooked = true;
    fw().register_services({"Security.FileAuthenticationState", "Security2.FileAuthentication"});
    // A reset drops every image and gives the firmware back its own (refusing) loader:
    // each test that wants this one installs it again.
    fw().on_reset([] {
      state()->images.clear();
      state()->loader = image_loader{};
      state()->security = security_protocols{};
    });
  }
  hook_boot_services();
  return state()->loader;
}

// Includes images never started and those kept despite a security violation.
size_t live_images() { return state()->images.size(); }

security_protocols &install_security(bool security, bool security2, EFI_STATUS verdict) {
  security_protocols &s = state()->security;
  // Clears the counters and verdict of an earlier install; both protocols share this one record
  // and its verdict.
  s = security_protocols{};
  s.security.FileAuthenticationState = security_state;
  s.security2.FileAuthentication = security2_auth;
  s.verdict = verdict;
  if (security) fw().install_protocol(nullptr, EFI_SECURITY_ARCH_PROTOCOL_GUID, &s.security);
  if (security2) fw().install_protocol(nullptr, EFI_SECURITY2_ARCH_PROTOCOL_GUID, &s.security2);
  return s;
}

} // namespace fake
