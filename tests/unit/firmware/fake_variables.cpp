// EFI variables with their attributes and the UEFI rules for reading, enumerating,
// appending and deleting; variables without runtime access vanish after ExitBootServices.
#include "fake_state.h"

#include <algorithm>
#include <cstring>

namespace fake {

// Stores EFI variables as a flat list in the shared fake state and serves the four runtime
// variable services from it. Each service first passes through enter, which can return a status in
// its place, then checks its arguments and works on the list through visible_variable, the lookup
// that applies the rule for exited boot services. Enumeration follows list order, so it depends on
// how variables were added and erased. The Firmware methods at the end let a test seed and inspect
// the same list without going through those checks.
constexpr UINT32 access_bits = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 unsupported_bits =
    EFI_VARIABLE_HARDWARE_ERROR_RECORD | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr uint64_t variable_store_size = 64 * 1024;
constexpr uint64_t max_variable_size = 32 * 1024;

static bool same_guid(const EFI_GUID &a, const EFI_GUID &b) { return efi_guid_equal(a, b); }

// Returns a pointer into vars, so it holds only until the next push_back or erase. It ignores the
// exited flag; callers acting for the guest use visible_variable instead.
variable *Firmware::State::find_variable(std::u16string_view name, const EFI_GUID &vendor) {
  for (variable &v : vars)
    if (v.name == name && same_guid(v.vendor, vendor)) return &v;
  return nullptr;
}

// The variable as the caller may see it now (runtime-only ones after ExitBootServices).
static variable *visible_variable(std::u16string_view name, const EFI_GUID &vendor) {
  variable *v = S().find_variable(name, vendor);
  if (v && S().exited && !(v->attributes & EFI_VARIABLE_RUNTIME_ACCESS)) return nullptr;
  return v;
}

static bool is_protected(std::u16string_view name, const EFI_GUID &vendor) {
  for (auto &[n, g] : S().protected_vars)
    if (n == name && same_guid(g, vendor)) return true;
  return false;
}

static EFI_STATUS EFIAPI fake_get_variable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes,
                                           UINTN *size, void *data) {
  if (EFI_STATUS st = fw().enter("GetVariable")) return st;
  if (!name || !vendor || !size) return EFI_INVALID_PARAMETER;
  variable *v = visible_variable(name, *vendor);
  if (!v) return EFI_NOT_FOUND;
  if (attributes) *attributes = v->attributes;
  // The size check comes before the null check on data, so a caller can ask for the length with a
  // null buffer. For a 5-byte variable and *size 0, it stores 5 and returns EFI_BUFFER_TOO_SMALL,
  // with the attributes already filled in.
  if (*size < v->data.size()) {
    *size = v->data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  // A null buffer is accepted here only for an empty variable, where nothing is copied.
  if (!data && !v->data.empty()) return EFI_INVALID_PARAMETER;
  if (!v->data.empty()) std::memcpy(data, v->data.data(), v->data.size());
  *size = v->data.size();
  return EFI_SUCCESS;
}

// Index of the variable after (name, vendor) among the visible ones; an empty name starts.
static EFI_STATUS next_visible(std::u16string_view name, const EFI_GUID &vendor, size_t *index) {
  std::vector<variable> &vars = S().vars;
  size_t i = 0;
  if (!name.empty()) {
    variable *cur = visible_variable(name, vendor);
    if (!cur) return EFI_INVALID_PARAMETER;
    // The lookup returned an element of this same vector, so the pointer difference is its index
    // and the scan starts one past it.
    i = size_t(cur - vars.data()) + 1;
  }
  for (; i < vars.size(); i++)
    if (visible_variable(vars[i].name, vars[i].vendor)) {
      *index = i;
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}

static EFI_STATUS EFIAPI fake_get_next_variable_name(UINTN *size, CHAR16 *name, EFI_GUID *vendor) {
  if (EFI_STATUS st = fw().enter("GetNextVariableName")) return st;
  if (!size || !name || !vendor) return EFI_INVALID_PARAMETER;
  // The size is in bytes. Dividing bounds the terminator search to whole characters inside the
  // caller's buffer.
  size_t units = *size / sizeof(CHAR16);
  size_t len = 0;
  while (len < units && name[len]) len++;
  if (len == units) return EFI_INVALID_PARAMETER; // not terminated within the buffer
  size_t index = 0;
  if (EFI_STATUS st = next_visible(std::u16string_view(name, len), *vendor, &index)) return st;
  const variable &v = S().vars[index];
  // Counts the terminator: the name "ab" needs 6 bytes. If the buffer is smaller, only *size
  // changes, so the caller can retry from the same name and vendor.
  UINTN needed = (v.name.size() + 1) * sizeof(CHAR16);
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(name, v.name.c_str(), needed);
  *vendor = v.vendor;
  *size = needed;
  return EFI_SUCCESS;
}

static EFI_STATUS check_set_arguments(const CHAR16 *name, const EFI_GUID *vendor, UINT32 attributes,
                                      UINTN size, const void *data) {
  if (!name || !name[0] || !vendor) return EFI_INVALID_PARAMETER;
  if (size && !data) return EFI_INVALID_PARAMETER;
  if (attributes & unsupported_bits) return EFI_UNSUPPORTED;
  // Runtime access requires boot service access too, so a runtime variable has both bits set.
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS))
    return EFI_INVALID_PARAMETER;
  // After exit a variable without runtime access cannot be written. Attributes with neither access
  // bit pass, because SetVariable treats them as a deletion.
  if (S().exited && (attributes & access_bits) && !(attributes & EFI_VARIABLE_RUNTIME_ACCESS))
    return EFI_INVALID_PARAMETER;
  if (size > max_variable_size) return EFI_OUT_OF_RESOURCES;
  return EFI_SUCCESS;
}

static EFI_STATUS delete_variable(std::u16string_view name, const EFI_GUID &vendor) {
  // A variable hidden after exit counts as absent here, so it stays in the list and the caller
  // gets EFI_NOT_FOUND.
  variable *v = visible_variable(name, vendor);
  if (!v) return EFI_NOT_FOUND;
  S().vars.erase(S().vars.begin() + (v - S().vars.data()));
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI fake_set_variable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 attributes,
                                           UINTN size, const void *data) {
  if (EFI_STATUS st = fw().enter("SetVariable")) return st;
  if (EFI_STATUS st = check_set_arguments(name, vendor, attributes, size, data)) return st;
  std::u16string_view n(name);
  // Tested before the deletion branch, so protection blocks deletes as well as writes.
  if (is_protected(n, *vendor)) return EFI_WRITE_PROTECTED;
  bool append = attributes & EFI_VARIABLE_APPEND_WRITE;
  // The append flag describes the call, not the variable. Left in, it would make the attribute
  // comparison below fail for each append to an existing variable.
  UINT32 stored = attributes & ~EFI_VARIABLE_APPEND_WRITE;
  // Missing access bits delete even when data is given. An empty write deletes too, unless it is
  // an append.
  if (!(stored & access_bits) || (size == 0 && !append)) return delete_variable(n, *vendor);

  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  variable *v = visible_variable(n, *vendor);
  // An existing variable keeps its attributes; changing them takes a delete followed by a new
  // write.
  if (v && v->attributes != stored) return EFI_INVALID_PARAMETER;
  if (!v) {
    if (size == 0) return EFI_SUCCESS; // appending nothing to nothing
    S().vars.push_back({std::u16string(n), *vendor, stored, {}});
    // push_back may move the storage, so the pointer is taken again afterwards.
    v = &S().vars.back();
  }
  // With {1, 2} stored, writing {3} leaves {3}, while appending {3} leaves {1, 2, 3}.
  if (!append) v->data.clear();
  v->data.insert(v->data.end(), bytes, bytes + size);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI fake_query_variable_info(UINT32 attributes, UINT64 *max_storage, UINT64 *remaining,
                                                  UINT64 *max_size) {
  if (EFI_STATUS st = fw().enter("QueryVariableInfo")) return st;
  if (!max_storage || !remaining || !max_size || !(attributes & access_bits)) return EFI_INVALID_PARAMETER;
  uint64_t used = 0;
  // Names count with their terminator: "ab" holding 4 bytes uses 10. Variables hidden after exit
  // still take space, and a total above the store size reports 0 remaining instead of wrapping.
  for (const variable &v : S().vars) used += v.data.size() + (v.name.size() + 1) * sizeof(CHAR16);
  *max_storage = variable_store_size;
  *remaining = used < variable_store_size ? variable_store_size - used : 0;
  *max_size = max_variable_size;
  return EFI_SUCCESS;
}

void variables_install(Firmware::State &s) {
  s.rt.GetVariable = fake_get_variable;
  s.rt.GetNextVariableName = fake_get_next_variable_name;
  s.rt.SetVariable = fake_set_variable;
  s.rt.QueryVariableInfo = fake_query_variable_info;
}

// Writes the list directly, skipping protection, size limits and attribute rules. An existing
// entry is overwritten in place, keeping its position in the enumeration.
void Firmware::put_variable(std::u16string_view name, const EFI_GUID &vendor, UINT32 attributes,
                            std::vector<uint8_t> data) {
  if (variable *v = s_->find_variable(name, vendor)) {
    v->attributes = attributes;
    v->data = std::move(data);
    return;
  }
  s_->vars.push_back({std::u16string(name), vendor, attributes, std::move(data)});
}

// Returns a copy that later changes do not affect, and finds variables even when the guest can no
// longer see them.
std::optional<variable> Firmware::get_variable(std::u16string_view name, const EFI_GUID &vendor) const {
  if (variable *v = s_->find_variable(name, vendor)) return *v;
  return std::nullopt;
}

// The variable need not exist yet: the pair is only compared when SetVariable runs.
void Firmware::protect_variable(std::u16string_view name, const EFI_GUID &vendor) {
  s_->protected_vars.emplace_back(std::u16string(name), vendor);
}

std::vector<variable> Firmware::variables() const { return s_->vars; }

} // namespace fake
