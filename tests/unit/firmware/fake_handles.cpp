// The handle and protocol database: install and uninstall (single and multiple),
// HandleProtocol, OpenProtocol, LocateProtocol, LocateHandle(Buffer), ProtocolsPerHandle
// and LocateDevicePath with the longest-prefix rule.
#include "fake_state.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fake {

// A handle is the address of its handle_record. The search compares pointers and never follows
// `h`, so a null, stale or made-up handle simply yields nullptr, which callers use as their
// validity check. The records sit behind smart pointers, so their addresses hold when the list
// grows.
handle_record *Firmware::State::find_handle(EFI_HANDLE h) {
  for (auto &rec : handles)
    if (rec.get() == h) return rec.get();
  return nullptr;
}

// The const_cast only reuses the search above, which changes nothing.
const handle_record *Firmware::State::find_handle(EFI_HANDLE h) const {
  return const_cast<Firmware::State *>(this)->find_handle(h);
}

// install_one refuses a second entry with the same guid, so the first match is the only one. The
// result points into rec->protocols and goes stale once an entry is added or removed there.
static protocol_entry *find_entry(handle_record *rec, const EFI_GUID &guid) {
  for (protocol_entry &e : rec->protocols)
    if (efi_guid_equal(e.guid, guid)) return &e;
  return nullptr;
}

// A handle lives only while it carries a protocol. When this erases the record, `rec` dangles and
// the handle value is no longer found, so callers must not touch `rec` afterwards.
static void drop_if_empty(Firmware::State &s, handle_record *rec) {
  if (!rec->protocols.empty()) return;
  for (auto it = s.handles.begin(); it != s.handles.end(); ++it)
    if (it->get() == rec) {
      s.handles.erase(it);
      return;
    }
}

// The length is stored as two bytes, low byte first: {0x2c, 0x01} gives 0x012c, 300 bytes. Reading
// bytes also avoids any alignment demand on the node.
size_t device_path_node_length(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return size_t(node->Length[0]) | size_t(node->Length[1]) << 8;
}

// The node that closes one instance and the node that closes the whole path share this type, so a
// walk that tests the type alone stops at either.
constexpr UINT8 end_type = 0x7f;

// Counts the bytes of the nodes before the first end node, without that end node: nodes of 12 and
// 8 bytes followed by an end node give 20. Callers that copy a path must add the end node
// themselves.
size_t device_path_instance_size(const EFI_DEVICE_PATH_PROTOCOL *path) {
  const uint8_t *start = reinterpret_cast<const uint8_t *>(path);
  const uint8_t *p = start;
  for (;;) {
    auto node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p);
    size_t len = device_path_node_length(node);
    // A length below the header size cannot be a real node; with length 0 the walk would stay on
    // the same node forever.
    if (node->Type == end_type || len < sizeof *node) break;
    p += len;
  }
  return size_t(p - start);
}

// ---- install / uninstall -----------------------------------------------------------------

static EFI_STATUS install_one(EFI_HANDLE *handle, const EFI_GUID &guid, void *iface) {
  Firmware::State &s = S();
  handle_record *rec = nullptr;
  // A null *handle asks for a new handle; any other value must name a live record.
  if (*handle) {
    rec = s.find_handle(*handle);
    if (!rec) return EFI_INVALID_PARAMETER;
    // A guid may appear once per handle, so a repeat is refused even with the same interface
    // pointer.
    if (find_entry(rec, guid)) return EFI_INVALID_PARAMETER;
  } else {
    // No return lies between this and the push of the protocol below, so a new record does not
    // stay behind empty.
    s.handles.push_back(std::make_unique<handle_record>());
    rec = s.handles.back().get();
    *handle = rec;
  }
  rec->protocols.push_back({guid, iface});
  return EFI_SUCCESS;
}

// Removes one guid and interface pair. Both must match what was installed; a different pointer
// under the right guid counts as not found.
static EFI_STATUS uninstall_one(EFI_HANDLE handle, const EFI_GUID &guid, void *iface) {
  handle_record *rec = S().find_handle(handle);
  if (!rec) return EFI_INVALID_PARAMETER;
  protocol_entry *e = find_entry(rec, guid);
  if (!e || e->iface != iface) return EFI_NOT_FOUND;
  // Subtracting data() turns the entry pointer into an index for erase: the third entry gives 2.
  // `e` must not be used after this.
  rec->protocols.erase(rec->protocols.begin() + (e - rec->protocols.data()));
  // Must come last, as it may free `rec`.
  drop_if_empty(S(), rec);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI fake_install_protocol_interface(EFI_HANDLE *handle, const EFI_GUID *guid,
                                                         EFI_INTERFACE_TYPE type, void *iface) {
  // A nonzero status from enter_boot_service ends the call before arguments are checked or the
  // database changes. The other services here open the same way.
  if (EFI_STATUS st = enter_boot_service("InstallProtocolInterface")) return st;
  if (!handle || !guid || type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  return install_one(handle, *guid, iface);
}

// A null handle needs no test of its own: uninstall_one fails to find it and answers
// EFI_INVALID_PARAMETER.
static EFI_STATUS EFIAPI fake_uninstall_protocol_interface(EFI_HANDLE handle, const EFI_GUID *guid,
                                                           void *iface) {
  if (EFI_STATUS st = enter_boot_service("UninstallProtocolInterface")) return st;
  if (!guid) return EFI_INVALID_PARAMETER;
  return uninstall_one(handle, *guid, iface);
}

// Swaps the pointer inside the existing entry. Removing and reinstalling would instead drop a
// handle whose only protocol this is, and would move the entry to the end of its list.
static EFI_STATUS EFIAPI fake_reinstall_protocol_interface(EFI_HANDLE handle, const EFI_GUID *guid,
                                                           void *old_iface, void *new_iface) {
  if (EFI_STATUS st = enter_boot_service("ReinstallProtocolInterface")) return st;
  handle_record *rec = S().find_handle(handle);
  if (!rec || !guid) return EFI_INVALID_PARAMETER;
  protocol_entry *e = find_entry(rec, *guid);
  if (!e || e->iface != old_iface) return EFI_NOT_FOUND;
  e->iface = new_iface;
  return EFI_SUCCESS;
}

// A handle that already carries exactly this device path (InstallMultiple refuses a twin).
static bool device_path_taken(const EFI_DEVICE_PATH_PROTOCOL *path) {
  size_t size = device_path_instance_size(path);
  for (auto &rec : S().handles) {
    protocol_entry *e = find_entry(rec.get(), EFI_DEVICE_PATH_PROTOCOL_GUID);
    // A device path protocol may be installed with a null interface, which has no nodes to
    // measure.
    if (!e || !e->iface) continue;
    auto other = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(e->iface);
    // Sizes are compared first so memcmp stays inside both paths. A 20-byte path that is a prefix
    // of a 32-byte one is therefore no twin.
    if (device_path_instance_size(other) == size && std::memcmp(other, path, size) == 0) return true;
  }
  return false;
}

static EFI_STATUS EFIAPI fake_install_multiple(EFI_HANDLE *handle, ...) {
  if (EFI_STATUS st = enter_boot_service("InstallMultipleProtocolInterfaces")) return st;
  if (!handle) return EFI_INVALID_PARAMETER;
  // The pairs are gathered before anything is installed, so the device path check sees all of them
  // and a rollback can walk back over them by index.
  std::vector<protocol_entry> pairs;
  va_list ap;
  // The arguments are guid and interface pairs ended by a NULL guid; without that terminator the
  // loop would read past the arguments.
  va_start(ap, handle);
  while (const EFI_GUID *guid = va_arg(ap, const EFI_GUID *)) pairs.push_back({*guid, va_arg(ap, void *)});
  va_end(ap);

  // Runs before the first install, so a refusal here leaves the database and *handle as they were.
  for (const protocol_entry &p : pairs)
    if (efi_guid_equal(p.guid, EFI_DEVICE_PATH_PROTOCOL_GUID) && p.iface &&
        device_path_taken(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p.iface)))
      return EFI_ALREADY_STARTED;

  // With a null *handle the first install creates the handle and stores it there, so the later
  // pairs join it. The saved value is what the caller gets back on failure.
  EFI_HANDLE original = *handle;
  // All or nothing: if pair 2 fails, pairs 1 and 0 are removed again in that order. For a handle
  // created by this call, removing pair 0 also drops the record. A guid listed twice fails at its
  // second occurrence.
  for (size_t i = 0; i < pairs.size(); i++) {
    EFI_STATUS st = install_one(handle, pairs[i].guid, pairs[i].iface);
    if (st == EFI_SUCCESS) continue;
    while (i-- > 0) (void)uninstall_one(*handle, pairs[i].guid, pairs[i].iface);
    *handle = original;
    return st;
  }
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI fake_uninstall_multiple(EFI_HANDLE handle, ...) {
  if (EFI_STATUS st = enter_boot_service("UninstallMultipleProtocolInterfaces")) return st;
  std::vector<protocol_entry> pairs;
  va_list ap;
  va_start(ap, handle);
  while (const EFI_GUID *guid = va_arg(ap, const EFI_GUID *)) pairs.push_back({*guid, va_arg(ap, void *)});
  va_end(ap);

  // A failure at pair 2 reinstalls pairs 1 and 0, and a failure at pair 0 has nothing to restore.
  for (size_t i = 0; i < pairs.size(); i++) {
    if (uninstall_one(handle, pairs[i].guid, pairs[i].iface) == EFI_SUCCESS) continue;
    // Put back what was removed; the handle may have gone with its last protocol.
    EFI_HANDLE h = S().find_handle(handle) ? handle : nullptr;
    while (i-- > 0) (void)install_one(&h, pairs[i].guid, pairs[i].iface);
    // Whatever uninstall_one answered, the caller sees this one status, including when the
    // interface was merely not found.
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// ---- lookup ------------------------------------------------------------------------------

static EFI_STATUS EFIAPI fake_handle_protocol(EFI_HANDLE handle, const EFI_GUID *guid, void **iface) {
  if (EFI_STATUS st = enter_boot_service("HandleProtocol")) return st;
  if (!guid || !iface) return EFI_INVALID_PARAMETER;
  *iface = nullptr;
  // *iface is already null here, so a failed lookup does not leave an old pointer with the caller.
  handle_record *rec = S().find_handle(handle);
  // An unknown handle and a known handle without the protocol get different statuses:
  // EFI_INVALID_PARAMETER here, EFI_UNSUPPORTED below.
  if (!rec) return EFI_INVALID_PARAMETER;
  protocol_entry *e = find_entry(rec, *guid);
  if (!e) return EFI_UNSUPPORTED;
  *iface = e->iface;
  return EFI_SUCCESS;
}

// Compares the whole value, not single bits. BY_DRIVER with EXCLUSIVE is the one combination
// accepted; GET_PROTOCOL with BY_DRIVER, for example, is refused.
static bool valid_open_attributes(UINT32 a) {
  switch (a) {
  case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
  case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
  case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
  case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
  case EFI_OPEN_PROTOCOL_BY_DRIVER:
  case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
  case EFI_OPEN_PROTOCOL_EXCLUSIVE:
    return true;
  default:
    return false;
  }
}

// Checks the arguments and hands out the interface but records no open. Two BY_DRIVER opens of the
// same protocol therefore both succeed, and there is no usage list for close to consult.
static EFI_STATUS EFIAPI fake_open_protocol(EFI_HANDLE handle, const EFI_GUID *guid, void **iface,
                                            EFI_HANDLE agent, EFI_HANDLE controller, UINT32 attributes) {
  if (EFI_STATUS st = enter_boot_service("OpenProtocol")) return st;
  // A test open only asks whether the protocol is there: `iface` may be null and is not written
  // even when given.
  bool test_only = attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL;
  if (!guid || (!iface && !test_only) || !valid_open_attributes(attributes)) return EFI_INVALID_PARAMETER;
  if (iface && !test_only) *iface = nullptr;
  handle_record *rec = S().find_handle(handle);
  if (!rec) return EFI_INVALID_PARAMETER;
  // These modes open on behalf of someone, so the agent must be a live handle; a child open needs
  // a live controller as well. The remaining modes ignore both arguments.
  bool by_agent = attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE |
                                EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (by_agent && !S().find_handle(agent)) return EFI_INVALID_PARAMETER;
  if ((attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) && !S().find_handle(controller))
    return EFI_INVALID_PARAMETER;
  protocol_entry *e = find_entry(rec, *guid);
  if (!e) return EFI_UNSUPPORTED;
  if (!test_only) *iface = e->iface;
  return EFI_SUCCESS;
}

// Since opens are not recorded, closing succeeds whenever the agent is live and the handle carries
// the protocol, whether or not it was opened.
static EFI_STATUS EFIAPI fake_close_protocol(EFI_HANDLE handle, const EFI_GUID *guid, EFI_HANDLE agent,
                                             EFI_HANDLE) {
  if (EFI_STATUS st = enter_boot_service("CloseProtocol")) return st;
  handle_record *rec = S().find_handle(handle);
  if (!rec || !guid || !S().find_handle(agent)) return EFI_INVALID_PARAMETER;
  return find_entry(rec, *guid) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Takes the first match in list order. install_one appends new handles, so that is the oldest
// handle with the protocol. The registration argument is ignored.
static EFI_STATUS EFIAPI fake_locate_protocol(const EFI_GUID *guid, void *, void **iface) {
  if (EFI_STATUS st = enter_boot_service("LocateProtocol")) return st;
  if (!guid || !iface) return EFI_INVALID_PARAMETER;
  *iface = nullptr;
  for (auto &rec : S().handles)
    if (protocol_entry *e = find_entry(rec.get(), *guid)) {
      *iface = e->iface;
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}

// The handles a LocateHandle search selects, or a status for a search it refuses.
static EFI_STATUS search(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, std::vector<EFI_HANDLE> *out) {
  if (type == ByRegisterNotify) return EFI_UNSUPPORTED;
  if (type != AllHandles && type != ByProtocol) return EFI_INVALID_PARAMETER;
  if (type == ByProtocol && !guid) return EFI_INVALID_PARAMETER;
  // AllHandles is tested first, so a null guid is not dereferenced for that search.
  for (auto &rec : S().handles)
    if (type == AllHandles || find_entry(rec.get(), *guid)) out->push_back(rec.get());
  // An empty result is an error, so callers that go on have at least one handle and a nonzero byte
  // count.
  return out->empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

static EFI_STATUS EFIAPI fake_locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, void *,
                                            UINTN *size, EFI_HANDLE *buffer) {
  if (EFI_STATUS st = enter_boot_service("LocateHandle")) return st;
  if (!size) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> found;
  if (EFI_STATUS st = search(type, guid, &found)) return st;
  // Sizes are in bytes, not handles. With 8-byte handles, three matches need 24; a caller passing
  // 16 gets 24 back in *size and EFI_BUFFER_TOO_SMALL.
  UINTN needed = found.size() * sizeof(EFI_HANDLE);
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Tested only after the size, so a sizing call may pass size 0 and a null buffer.
  if (!buffer) return EFI_INVALID_PARAMETER;
  std::memcpy(buffer, found.data(), needed);
  *size = needed;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI fake_locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, void *,
                                                   UINTN *count, EFI_HANDLE **buffer) {
  if (EFI_STATUS st = enter_boot_service("LocateHandleBuffer")) return st;
  if (!count || !buffer) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> found;
  *count = 0;
  *buffer = nullptr;
  // Both outputs were cleared above, so a failed search or allocation leaves count 0 and a null
  // buffer.
  if (EFI_STATUS st = search(type, guid, &found)) return st;
  // The array is pool memory that passes to the caller.
  void *p = pool_alloc(S(), found.size() * sizeof(EFI_HANDLE), EfiBootServicesData);
  if (!p) return EFI_OUT_OF_RESOURCES;
  std::memcpy(p, found.data(), found.size() * sizeof(EFI_HANDLE));
  *count = found.size();
  *buffer = static_cast<EFI_HANDLE *>(p);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI fake_protocols_per_handle(EFI_HANDLE handle, EFI_GUID ***guids, UINTN *count) {
  if (EFI_STATUS st = enter_boot_service("ProtocolsPerHandle")) return st;
  handle_record *rec = S().find_handle(handle);
  if (!rec || !guids || !count) return EFI_INVALID_PARAMETER;
  void *p = pool_alloc(S(), rec->protocols.size() * sizeof(EFI_GUID *), EfiBootServicesData);
  if (!p) return EFI_OUT_OF_RESOURCES;
  auto list = static_cast<EFI_GUID **>(p);
  // The array is a new pool block, but its elements point at the guids inside the record. They
  // hold only until a protocol is added to or removed from this handle.
  for (size_t i = 0; i < rec->protocols.size(); i++) list[i] = &rec->protocols[i].guid;
  *guids = list;
  *count = rec->protocols.size();
  return EFI_SUCCESS;
}

// The handle with `guid` whose device path is the longest whole-node prefix of the first
// instance of *path; *path then points at the rest of the caller's path.
static EFI_STATUS EFIAPI fake_locate_device_path(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path,
                                                 EFI_HANDLE *device) {
  if (EFI_STATUS st = enter_boot_service("LocateDevicePath")) return st;
  if (!guid || !path || !*path || !device) return EFI_INVALID_PARAMETER;
  // The end node is left out, so a shorter candidate path can match as a prefix.
  size_t source_size = device_path_instance_size(*path);
  handle_record *best = nullptr;
  size_t best_size = 0;
  for (auto &rec : S().handles) {
    protocol_entry *dp = find_entry(rec.get(), EFI_DEVICE_PATH_PROTOCOL_GUID);
    // The candidate needs both a device path to compare and the protocol asked for.
    if (!dp || !dp->iface || !find_entry(rec.get(), *guid)) continue;
    size_t size = device_path_instance_size(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(dp->iface));
    // The size test comes first so memcmp does not run past the caller's nodes. Node lengths are
    // part of the compared bytes, so equal bytes also mean equal node boundaries.
    if (size > source_size || std::memcmp(dp->iface, *path, size) != 0) continue;
    // With 12-byte and 20-byte prefixes of a 30-byte path, the 20-byte one wins and *path moves on
    // 20 bytes. `!best` lets an empty path of size 0 match when nothing else has, and equal sizes
    // keep the earlier handle.
    if (!best || size > best_size) {
      best = rec.get();
      best_size = size;
    }
  }
  // Neither *device nor *path has been written at this point.
  if (!best) return EFI_NOT_FOUND;
  *device = best;
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<uint8_t *>(*path) + best_size);
  return EFI_SUCCESS;
}

// The fake has no drivers: connecting binds none, disconnecting has nothing to stop.
static EFI_STATUS EFIAPI fake_connect_controller(EFI_HANDLE controller, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *,
                                                 BOOLEAN) {
  if (EFI_STATUS st = enter_boot_service("ConnectController")) return st;
  // A live controller gets EFI_NOT_FOUND because nothing was bound; only an unknown one is an
  // invalid parameter.
  return S().find_handle(controller) ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
}

static EFI_STATUS EFIAPI fake_disconnect_controller(EFI_HANDLE controller, EFI_HANDLE, EFI_HANDLE) {
  if (EFI_STATUS st = enter_boot_service("DisconnectController")) return st;
  return S().find_handle(controller) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// Fills in the handle services and gives the program under test its own image handle.
void handles_install(Firmware::State &s) {
  s.bs.ConnectController = fake_connect_controller;
  s.bs.DisconnectController = fake_disconnect_controller;
  s.bs.InstallProtocolInterface = fake_install_protocol_interface;
  s.bs.ReinstallProtocolInterface = fake_reinstall_protocol_interface;
  s.bs.UninstallProtocolInterface = fake_uninstall_protocol_interface;
  s.bs.InstallMultipleProtocolInterfaces = fake_install_multiple;
  s.bs.UninstallMultipleProtocolInterfaces = fake_uninstall_multiple;
  s.bs.HandleProtocol = fake_handle_protocol;
  s.bs.OpenProtocol = fake_open_protocol;
  s.bs.CloseProtocol = fake_close_protocol;
  s.bs.LocateProtocol = fake_locate_protocol;
  s.bs.LocateHandle = fake_locate_handle;
  s.bs.LocateHandleBuffer = fake_locate_handle_buffer;
  s.bs.ProtocolsPerHandle = fake_protocols_per_handle;
  s.bs.LocateDevicePath = fake_locate_device_path;

  s.loaded_image.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  s.loaded_image.SystemTable = &s.st;
  s.loaded_image.ImageCodeType = EfiLoaderCode;
  s.loaded_image.ImageDataType = EfiLoaderData;
  // Registers through fw() and S() rather than through `s`, so `s` must already be the state those
  // two reach.
  s.image = fw().install_protocol(nullptr, EFI_LOADED_IMAGE_PROTOCOL_GUID, &s.loaded_image);
}

// ---- test-side access --------------------------------------------------------------------

EFI_HANDLE Firmware::install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *iface) {
  // Calls install_one directly, without enter_boot_service. A failure is a mistake in the test
  // setup, so it stops the run instead of returning a status that could be overlooked.
  if (install_one(&handle, guid, iface) != EFI_SUCCESS) {
    std::fprintf(stderr, "fake firmware: install_protocol on a bad handle or twice\n");
    std::abort();
  }
  return handle;
}

// Looks up the recorded interface itself, so the caller need not know it. An unknown handle or
// absent protocol is a no-op; removing the last protocol ends the handle.
void Firmware::uninstall_protocol(EFI_HANDLE handle, const EFI_GUID &guid) {
  handle_record *rec = s_->find_handle(handle);
  if (!rec) return;
  if (protocol_entry *e = find_entry(rec, guid)) (void)uninstall_one(handle, guid, e->iface);
}

// Returns nullptr alike for an unknown handle, an absent protocol and one installed with a null
// interface.
void *Firmware::protocol_on(EFI_HANDLE handle, const EFI_GUID &guid) const {
  handle_record *rec = s_->find_handle(handle);
  protocol_entry *e = rec ? find_entry(rec, guid) : nullptr;
  return e ? e->iface : nullptr;
}

std::vector<EFI_HANDLE> Firmware::handles_with(const EFI_GUID &guid) const {
  std::vector<EFI_HANDLE> out;
  for (auto &rec : s_->handles)
    if (find_entry(rec.get(), guid)) out.push_back(rec.get());
  return out;
}

bool Firmware::handle_exists(EFI_HANDLE handle) const { return s_->find_handle(handle) != nullptr; }

// A flat copy, one record per handle and protocol pair, that stays readable after the database
// changes, though its handles and interfaces may by then be gone.
std::vector<Firmware::protocol_record> Firmware::protocols() const {
  std::vector<protocol_record> out;
  for (const auto &h : s_->handles)
    for (const protocol_entry &p : h->protocols) out.push_back({h.get(), p.guid, p.iface});
  return out;
}

} // namespace fake
