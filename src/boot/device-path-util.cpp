// Walking, building and printing device paths.
#include "boot/device-path-util.h"

#include "boot/efi-string.h"
#include "boot/util.h"
#include "efi/device-path-to-text.h"

namespace mirvane {

// A File-path node holds a 16-bit length, so its name takes at most this many bytes.
constexpr size_t FILE_PATH_NAME_MAX = 0xFFFF - sizeof(EFI_DEVICE_PATH);

// The length is stored low byte first, so this node is a bare header without data. Both path
// builders below close their result with a copy of it.
constexpr EFI_DEVICE_PATH END_ENTIRE_NODE = {
    END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {END_DEVICE_PATH_LENGTH, 0}};

bool device_path_is_end(const EFI_DEVICE_PATH *dp) {
  ASSERT_TEXT(dp, "dp");
  return dp->Type == END_DEVICE_PATH_TYPE && dp->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

const EFI_DEVICE_PATH *device_path_next_node(const EFI_DEVICE_PATH *dp) {
  UINT16 length = device_path_node_length(*dp);
  // Without this check a length of 0 would keep a walk on the same node for good, and 1 to 3 would
  // make it read the next header from inside this one.
  ASSERT_TEXT(length >= sizeof(EFI_DEVICE_PATH), "dp->Length >= sizeof(EFI_DEVICE_PATH)");
  return reinterpret_cast<const EFI_DEVICE_PATH *>(reinterpret_cast<const uint8_t *>(dp) + length);
}

const EFI_DEVICE_PATH *device_path_end_node(const EFI_DEVICE_PATH *path) {
  while (!device_path_is_end(path)) path = device_path_next_node(path);
  return path;
}

EFI_DEVICE_PATH *device_path_end_node(EFI_DEVICE_PATH *path) {
  // The cast to const selects the overload above; without it this function would call itself.
  // Const can be dropped again because the node lies in the caller's own non-const path.
  return const_cast<EFI_DEVICE_PATH *>(device_path_end_node(static_cast<const EFI_DEVICE_PATH *>(path)));
}

EFI_DEVICE_PATH *device_path_replace_node(const EFI_DEVICE_PATH *path, const EFI_DEVICE_PATH *node,
                                          const EFI_DEVICE_PATH *new_node) {
  ASSERT_TEXT(path, "path");
  // Node has to point into path itself, as the byte distance between the two is what gets copied.
  // With node at the End node the whole path is kept and new_node is appended.
  size_t prefix = size_t(reinterpret_cast<const uint8_t *>(node) - reinterpret_cast<const uint8_t *>(path));
  size_t new_length = new_node ? device_path_node_length(*new_node) : 0;
  auto *out = static_cast<uint8_t *>(xmalloc(prefix + new_length + sizeof(EFI_DEVICE_PATH)));
  memcpy(out, path, prefix);
  // Without a new node the length is 0 and the source NULL, and memcpy then returns without
  // copying.
  memcpy(out + prefix, new_node, new_length);
  memcpy(out + prefix + new_length, &END_ENTIRE_NODE, sizeof(EFI_DEVICE_PATH));
  return reinterpret_cast<EFI_DEVICE_PATH *>(out);
}

EFI_STATUS make_file_device_path(EFI_HANDLE device, const char16_t *file, EFI_DEVICE_PATH **ret_dp) {
  ASSERT_TEXT(file, "file");
  ASSERT(ret_dp);
  EFI_DEVICE_PATH *dp = nullptr;
  EFI_STATUS status = BS->HandleProtocol(device, &EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<void **>(&dp));
  if (status != EFI_SUCCESS) return status;

  size_t prefix = size_t(reinterpret_cast<uint8_t *>(device_path_end_node(dp)) - reinterpret_cast<uint8_t *>(dp));
  size_t name_bytes = (strlen16(file) + 1) * sizeof(char16_t);
  // Has to come before the narrowing to UINT16 below, which would wrap for a longer name.
  if (name_bytes > FILE_PATH_NAME_MAX) return EFI_INVALID_PARAMETER;

  UINT16 node_length = UINT16(sizeof(EFI_DEVICE_PATH) + name_bytes);
  auto *out = static_cast<uint8_t *>(xmalloc(prefix + node_length + sizeof(EFI_DEVICE_PATH)));
  memcpy(out, dp, prefix);
  // The length goes in low byte first: a name of 147 characters takes 148 units or 296 bytes,
  // node_length is 300, and the two bytes are 0x2C and 0x01.
  EFI_DEVICE_PATH header = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {UINT8(node_length), UINT8(node_length >> 8)}};
  memcpy(out + prefix, &header, sizeof header);
  memcpy(out + prefix + sizeof header, file, name_bytes);
  memcpy(out + prefix + node_length, &END_ENTIRE_NODE, sizeof(EFI_DEVICE_PATH));
  *ret_dp = reinterpret_cast<EFI_DEVICE_PATH *>(out);
  return EFI_SUCCESS;
}

// The data bytes of a node as lower-case hex digit pairs, in node order.
static char16_t *node_data_hex(const EFI_DEVICE_PATH *node) {
  constexpr char16_t digits[] = u"0123456789abcdef";
  size_t n = device_path_node_length(*node) - sizeof(EFI_DEVICE_PATH);
  const uint8_t *data = reinterpret_cast<const uint8_t *>(node) + sizeof(EFI_DEVICE_PATH);
  char16_t *hex = xnew<char16_t>(n * 2 + 1);
  for (size_t i = 0; i < n; i++) {
    hex[i * 2] = digits[data[i] >> 4];
    hex[i * 2 + 1] = digits[data[i] & 0xf];
  }
  hex[n * 2] = u'\0';
  return hex;
}

// The text so far with one node's text joined on; text may be NULL (nothing yet).
static char16_t *append_node_text(const char16_t *text, const EFI_DEVICE_PATH *node) {
  const char16_t *previous = text ? text : u"";
  bool first = !text;
  UINT16 length = device_path_node_length(*node);
  // Guards the subtractions below and in node_data_hex, which would wrap for a shorter length. The
  // check in device_path_next_node comes too late for them, because device_path_to_str formats a
  // node before stepping off it.
  ASSERT_TEXT(length >= sizeof(EFI_DEVICE_PATH), "dp->Length >= sizeof(EFI_DEVICE_PATH)");

  if (node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE)
    return format_alloc("%ls%s,", previous, first ? "" : "\\");
  if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP) {
    // The name is copied out: the node may sit at an odd address.
    size_t name_bytes = length - sizeof(EFI_DEVICE_PATH);
    // Leaves room for an odd byte count: 5 bytes need 3 units, and the NUL then written to unit 2
    // overwrites the stray fifth byte.
    pool_ptr<char16_t> name(xnew<char16_t>(name_bytes / 2 + 1));
    memcpy(name.get(), reinterpret_cast<const uint8_t *>(node) + sizeof(EFI_DEVICE_PATH), name_bytes);
    name.get()[name_bytes / 2] = u'\0';
    return format_alloc("%ls%s%ls", previous, first ? "" : "\\", name.get());
  }
  // A node of type 1 and subtype 1 with the data bytes 02 00 becomes "Path(1,1,0200)", and without
  // data "Path(1,1)".
  pool_ptr<char16_t> hex(node_data_hex(node));
  return format_alloc("%ls%sPath(%u,%u%s%ls)", previous, first ? "" : "/", unsigned(node->Type),
                      unsigned(node->SubType), length > sizeof(EFI_DEVICE_PATH) ? "," : "", hex.get());
}

EFI_STATUS device_path_to_str(const EFI_DEVICE_PATH *dp, char16_t **ret) {
  ASSERT_TEXT(dp, "dp");
  ASSERT(ret);
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *to_text = nullptr;
  if (BS->LocateProtocol(&EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&to_text)) ==
      EFI_SUCCESS) {
    char16_t *text = to_text->ConvertDevicePathToText(dp, false, false);
    if (!text) return EFI_OUT_OF_RESOURCES;
    *ret = text;
    return EFI_SUCCESS;
  }

  pool_ptr<char16_t> text;
  // Each pass builds a new string from the old one and then lets reset replace the old one, so
  // text stays NULL only when the first node is already the End node.
  for (const EFI_DEVICE_PATH *node = dp; !device_path_is_end(node); node = device_path_next_node(node))
    text.reset(append_node_text(text.get(), node));
  *ret = text.release();
  return EFI_SUCCESS;
}

}  // namespace mirvane
