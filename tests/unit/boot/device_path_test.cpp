// Device-path walking, node replacement, file paths and text.
#include "boot/device-path-util.h"

#include <cstring>
#include <string>
#include <vector>

#include "firmware/fake_device_path.h"
#include "firmware/fake_device_path_text.h"
#include "support_fixture.h"

namespace {

using namespace mirvane;
using fake::fw;
using supporttest::SupportTest;

class DevicePath : public SupportTest {};

// An End node as it lies in memory: type 0x7f, subtype 0xff, then the 16-bit length 4 with its low
// byte first.
constexpr uint8_t END_BYTES[] = {0x7f, 0xff, 0x04, 0x00};

// The length is found by walking to the End node, and its 4 bytes are added so that comparisons
// cover the terminator too. The path must therefore be terminated.
std::vector<uint8_t> bytes_of(const EFI_DEVICE_PATH *path) {
  const uint8_t *start = reinterpret_cast<const uint8_t *>(path);
  const EFI_DEVICE_PATH *end = device_path_end_node(path);
  return {start, reinterpret_cast<const uint8_t *>(end) + 4};
}

// Here the length comes from the builder, not from a walk, so the expected bytes don't depend on
// the functions under test.
std::vector<uint8_t> bytes_of(fake::device_path &p) {
  auto *start = reinterpret_cast<const uint8_t *>(p.get());
  return {start, start + p.size()};
}

// The n-th node of a path (0: the first).
const EFI_DEVICE_PATH *nth_node(const EFI_DEVICE_PATH *path, int n) {
  while (n-- > 0) path = device_path_next_node(path);
  // The loop doesn't stop at the End node, so n may be at most that node's index.
  return path;
}

TEST_F(DevicePath, end_node_steps_over_end_instance_nodes) {
  fake::device_path p;
  p.pci(0, 1).end_instance().pci(0, 2).file(u"x");
  const EFI_DEVICE_PATH *end = device_path_end_node(p.get());
  // The builder's size includes the closing End node, hence the 4 subtracted. A walk that stopped
  // at the end-instance node would give 6 here, the length of the first PCI node.
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(end) - reinterpret_cast<const uint8_t *>(p.get()), ptrdiff_t(p.size() - 4));
  EXPECT_TRUE(device_path_is_end(end));
  EXPECT_FALSE(device_path_is_end(nth_node(p.get(), 1))) << "End-instance is not the end";
}

TEST_F(DevicePath, replace_node_keeps_the_prefix_then_the_new_node) {
  expect_no_leaks();
  fake::device_path replacement;
  replacement.hard_drive(3, 2048, 100, EFI_GUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}});
  const EFI_DEVICE_PATH *new_node = replacement.get();

  fake::device_path path;
  path.pci(0, 3).vendor_hw(EFI_GUID{9, 9, 9, {}}).file(u"\\EFI\\X.EFI");
  struct replace_case {
    const char *name;
    // The path below has three nodes, so index 3 is its End node, and replacing that amounts to
    // appending.
    int node;  // index of the node replaced (3: the End node)
    bool with_new;
    fake::device_path want;
  };
  // The expected paths start empty and are filled in below. The first case stays empty on purpose:
  // replacing the first node with nothing leaves just an End node.
  replace_case cases[] = {
      {"first node, nothing new", 0, false, {}},
      {"first node, new node", 0, true, {}},
      {"middle node drops the rest", 1, true, {}},
      {"end node appends", 3, true, {}},
  };
  cases[1].want.append(replacement);
  cases[2].want.pci(0, 3).append(replacement);
  // append joins the nodes of both paths under a single End node, which is what replacing the End
  // node has to produce.
  cases[3].want.append(path).append(replacement);

  for (auto &c : cases) {
    EFI_DEVICE_PATH *out = device_path_replace_node(path.get(), nth_node(path.get(), c.node), c.with_new ? new_node : nullptr);
    EXPECT_EQ(bytes_of(out), bytes_of(c.want)) << c.name;
    mirvane::free(out);
  }
  EFI_DEVICE_PATH *only_end = device_path_replace_node(path.get(), path.get(), nullptr);
  EXPECT_EQ(std::memcmp(only_end, END_BYTES, 4), 0);
  // The results of the loop were freed, so the sole block still held is this one, and its size
  // shows that no more than the End node was allocated.
  EXPECT_EQ(fw().leaks().size(), 1u) << "one block of 4 bytes";
  EXPECT_EQ(fw().leaks()[0].size, 4u);
  mirvane::free(only_end);
}

TEST_F(DevicePath, make_file_device_path_puts_the_file_node_before_the_end) {
  expect_no_leaks();
  fake::device_path device;
  device.pci(0, 3).hard_drive(1, 34, 100, EFI_GUID{1, 1, 1, {}});
  // The handle carries the device path as its protocol interface, from which the function gets the
  // prefix for the file node.
  EFI_HANDLE handle = fw().install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, device.get());

  EFI_DEVICE_PATH *out = nullptr;
  ASSERT_EQ(make_file_device_path(handle, u"\\loader\\addons\\a.addon.efi", &out), EFI_SUCCESS);
  fake::device_path want;
  want.append(device).file(u"\\loader\\addons\\a.addon.efi");
  EXPECT_EQ(bytes_of(out), bytes_of(want));
  mirvane::free(out);

  // This handle exists but carries an unrelated protocol, so the lookup of its device path fails.
  // The status is passed on and out keeps its null.
  EFI_HANDLE bare = fw().install_protocol(nullptr, EFI_GUID{0x7e57, 1, 2, {3}}, &device);
  out = nullptr;
  EXPECT_EQ(make_file_device_path(bare, u"x", &out), EFI_UNSUPPORTED) << "the HandleProtocol error";
  EXPECT_EQ(out, nullptr);
}

TEST_F(DevicePath, make_file_device_path_takes_names_up_to_the_16_bit_node_length) {
  expect_no_leaks();
  fake::device_path device;
  device.pci(0, 3);
  EFI_HANDLE handle = fw().install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, device.get());

  // With the 4-byte header the node takes 65,534 bytes, 0xFFFE. That is the greatest even number a
  // 16-bit length can hold, and UTF-16 text always takes an even number of bytes.
  std::u16string longest(32764, u'a');  // 65,530 bytes with the NUL
  EFI_DEVICE_PATH *out = nullptr;
  ASSERT_EQ(make_file_device_path(handle, longest.c_str(), &out), EFI_SUCCESS);
  const EFI_DEVICE_PATH *file = nth_node(out, 1);
  EXPECT_EQ(device_path_node_length(*file), 0xFFFE);
  EXPECT_TRUE(device_path_is_end(device_path_next_node(file)));
  mirvane::free(out);

  // One character more makes 65,532 bytes of text and 65,536 with the header, which a 16-bit
  // length would store as 0.
  std::u16string too_long(32765, u'a');
  out = nullptr;
  // Taken before the call, so that an unchanged count proves the name is refused before anything
  // is allocated.
  unsigned allocations = fw().calls("AllocatePool");
  EXPECT_EQ(make_file_device_path(handle, too_long.c_str(), &out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(fw().calls("AllocatePool"), allocations);
}

TEST_F(DevicePath, text_built_here_without_the_firmware_converter) {
  expect_no_leaks();
  struct text_case {
    const char *name;
    fake::device_path path;
    std::u16string want;
  };
  // Nodes other than files and end-instances come out as Path(type,subtype,data in hex), without
  // the last part when there is no data: 'h', 'i' gives 6869. A file name gets a backslash before
  // it only if something precedes it, while a generic node gets a slash. An end-instance node adds
  // a backslash and a comma.
  text_case cases[] = {
      {"one file node", {}, u"\\EFI\\BOOT\\X.EFI"},
      {"two file nodes", {}, u"\\EFI\\BOOT\\X.EFI"},
      {"end instance", {}, u"\\EFI\\BOOT\\X.EFI\\,"},
      {"generic after end instance", {}, u"\\EFI\\BOOT\\X.EFI\\,/Path(1,1,0003)"},
      {"generic first, then file", {}, u"Path(1,1,0203)\\a"},
      {"node without data", {}, u"Path(4,3)/Path(3,24,6869)"},
  };
  cases[0].path.file(u"\\EFI\\BOOT\\X.EFI");
  cases[1].path.file(u"\\EFI\\BOOT").file(u"X.EFI");
  cases[2].path.file(u"\\EFI\\BOOT\\X.EFI").end_instance();
  cases[3].path.file(u"\\EFI\\BOOT\\X.EFI").end_instance().pci(0, 3);
  cases[4].path.pci(2, 3).file(u"a");
  cases[5].path.node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {}).node(MESSAGING_DEVICE_PATH, MSG_URI_DP, {'h', 'i'});

  for (auto &c : cases) {
    char16_t *text = nullptr;
    ASSERT_EQ(device_path_to_str(c.path.get(), &text), EFI_SUCCESS) << c.name;
    ASSERT_NE(text, nullptr) << c.name;
    EXPECT_EQ(std::u16string(text), c.want) << c.name;
    mirvane::free(text);
  }

  fake::device_path end_only;
  // Starts as a non-null value so that the check below fails unless the function itself writes the
  // null. Callers must expect success without a text.
  char16_t *text = reinterpret_cast<char16_t *>(1);
  EXPECT_EQ(device_path_to_str(end_only.get(), &text), EFI_SUCCESS);
  EXPECT_EQ(text, nullptr) << "no text for a path of only the End node";
}

TEST_F(DevicePath, text_from_the_firmware_converter_when_present) {
  expect_no_leaks();
  fake::install_device_path_to_text();
  fake::device_path p;
  p.pci(0, 3).file(u"\\EFI\\X.EFI");

  char16_t *text = nullptr;
  ASSERT_EQ(device_path_to_str(p.get(), &text), EFI_SUCCESS);
  // The built-in text for this PCI node would be Path(1,1,0003), so this spelling shows that the
  // converter was used.
  EXPECT_EQ(std::u16string(text), u"Pci(0x3,0x0)/\\EFI\\X.EFI");
  EXPECT_EQ(fw().calls("DevicePathToText.ConvertDevicePathToText"), 1u);
  mirvane::free(text);

  // The count starts when the fault is set, so 1 means the next call although one was already
  // made. The converter returns a pointer and no status, so its null has to be turned into an
  // error.
  fw().fail_at("DevicePathToText.ConvertDevicePathToText", 1, EFI_OUT_OF_RESOURCES);
  text = nullptr;
  EXPECT_EQ(device_path_to_str(p.get(), &text), EFI_OUT_OF_RESOURCES) << "a NULL text from the converter";
  EXPECT_EQ(text, nullptr);
}

TEST_F(DevicePath, malformed_paths_halt) {
  fake::device_path short_node;
  short_node.pci(0, 1);
  auto *bytes = reinterpret_cast<uint8_t *>(short_node.get());
  // This is the low byte of the length. A walk advances by that length, so a value below 4 would
  // land inside the same header, and 0 would loop for ever.
  bytes[2] = 2;  // Length 2: shorter than the header
  EXPECT_HALTS_WITH(device_path_end_node(reinterpret_cast<EFI_DEVICE_PATH *>(bytes)),
                    "Assertion 'dp->Length >= sizeof(EFI_DEVICE_PATH)' failed at ../src/boot/device-path-util:#@");
  // The text conversion walks the nodes as well and must stop at the same check before it uses the
  // bad length.
  EXPECT_HALTS_WITH(
      {
        char16_t *text;
        (void)device_path_to_str(reinterpret_cast<EFI_DEVICE_PATH *>(bytes), &text);
      },
      "Assertion 'dp->Length >= sizeof(EFI_DEVICE_PATH)' failed");
  EXPECT_HALTS_WITH(device_path_is_end(nullptr), "Assertion 'dp' failed at ../src/boot/device-path-util:#@device_path_is_end");
  EXPECT_HALTS_WITH(device_path_replace_node(nullptr, nullptr, nullptr), "Assertion 'path' failed");
  EXPECT_HALTS_WITH(
      {
        EFI_DEVICE_PATH *out;
        (void)make_file_device_path(fw().image_handle(), nullptr, &out);
      },
      "Assertion 'file' failed");
}

}  // namespace
