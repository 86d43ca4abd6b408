// Walking, building and printing device paths.
#pragma once

#include "boot/efi-log.h"
#include "efi/device-path.h"
#include "efi/efi.h"

namespace mirvane {

// True for the End-entire node; End-instance nodes are ordinary nodes to a walk.
bool device_path_is_end(const EFI_DEVICE_PATH *dp);

// The node after dp; a node shorter than its own header is a broken path.
const EFI_DEVICE_PATH *device_path_next_node(const EFI_DEVICE_PATH *dp);
inline EFI_DEVICE_PATH *device_path_next_node(EFI_DEVICE_PATH *dp) {
  return const_cast<EFI_DEVICE_PATH *>(device_path_next_node(static_cast<const EFI_DEVICE_PATH *>(dp)));
}

// The End-entire node of path.
const EFI_DEVICE_PATH *device_path_end_node(const EFI_DEVICE_PATH *path);
EFI_DEVICE_PATH *device_path_end_node(EFI_DEVICE_PATH *path);

// A new pool path: the nodes of path before node, then new_node (if any), then End.
// Everything from node on is left out; path itself is not freed.
EFI_DEVICE_PATH *device_path_replace_node(const EFI_DEVICE_PATH *path, const EFI_DEVICE_PATH *node,
                                          const EFI_DEVICE_PATH *new_node);

// The device's own path with a file-path node for file in front of its end. The caller
// frees *ret_dp.
[[nodiscard]] EFI_STATUS make_file_device_path(EFI_HANDLE device, const char16_t *file, EFI_DEVICE_PATH **ret_dp);

// The path as text, from the firmware's converter when there is one, else built here.
// A path of only the End node gives success with *ret = NULL. The caller frees *ret.
[[nodiscard]] EFI_STATUS device_path_to_str(const EFI_DEVICE_PATH *dp, char16_t **ret);

}  // namespace mirvane
