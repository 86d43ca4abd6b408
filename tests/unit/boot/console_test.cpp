// The automatic console= option over fake PCI devices and the console-mode switch with
// its log pause.
#include "boot/console.h"

#include <optional>
#include <string>
#include <vector>

#include "firmware/fake_console_control.h"
#include "firmware/fake_gop.h"
#include "firmware/fake_pci.h"
#include "support_fixture.h"

namespace {

using namespace mirvane;
using fake::fw;

// The tests call cmdline_append_console and console_set_graphics_mode on fake firmware and judge
// them by the returned text or status, the log and the number of firmware calls. A table row
// starts with reset_firmware(), then installs its devices and arms its fault, and then makes the
// call. The fixture owns one command line buffer, which append() replaces; the tables free it
// before they look at leaks(), where it would show up as a live block. printed_message_count is a
// global shared with the code under test, so the mode test sets it per row and clears it at the
// end.
constexpr uint16_t OTHER_VENDOR = 0x1b36;
constexpr uint16_t VIRTIO_CONSOLE_MODERN = 0x1043;

std::string narrow(const char16_t *s) {
  std::string out;
  for (; s && *s; s++) out += *s < 0x80 ? char(*s) : '?';
  return out;
}

// The handles are scanned in the order of these calls: the scan log numbers the first installed
// device 0.
fake::pci_device *install_device(uint16_t vendor, uint16_t device) {
  fake::pci_device *d = fake::install_pci_device(0, 0x0780, 0x7);
  d->vendor_id = vendor;
  d->device_id = device;
  return d;
}

// The pair appears in the scan log as vendor=1af4 device=1003.
void install_virtio_console() { install_device(VIRTIO_PCI_VENDOR_ID, VIRTIO_CONSOLE_PCI_DEVICE_ID); }

class Console : public supporttest::SupportTest {
 protected:
  // Owned by the fixture. Whoever frees it sets it to nullptr, because append() and TearDown()
  // free it again.
  char16_t *cmdline = nullptr;
  void SetUp() override {
    SupportTest::SetUp();
    // The messages that the tests search for include debug lines, which a lower level would keep
    // out of the output.
    log_max_level = LOG_DEBUG;
  }
  void TearDown() override {
    mirvane::free(cmdline);
    cmdline = nullptr;
    SupportTest::TearDown();
  }
  // Runs the append on a copy of `line` (NULL: none) and returns the result as text.
  std::optional<std::string> append(const char16_t *line) {
    // The previous result goes first, so a test may call append() repeatedly. The function gets
    // the address of the pointer because a longer line needs a new buffer.
    mirvane::free(cmdline);
    cmdline = line ? xstrdup16(line) : nullptr;
    cmdline_append_console(&cmdline);
    // No line at all is kept apart from an empty one: a NULL line to which nothing is added stays
    // NULL.
    if (!cmdline) return std::nullopt;
    return narrow(cmdline);
  }
  std::string out() { return fw().output_utf8(); }
};

TEST_F(Console, values_are_appended_unless_the_line_names_a_console) {
  struct line_case {
    const char16_t *line;
    bool graphics;
    std::optional<std::string> want;
  };
  // The VirtIO console comes first and tty0 follows when there is graphics output. An option
  // counts as console= at the start of a word, even with an empty value, so "xconsole=1" does not
  // stop the append while "console=" does.
  const line_case cases[] = {
      {nullptr, true, "console=hvc0 console=tty0"},
      {u"", true, "console=hvc0 console=tty0"},
      {u"quiet", true, "quiet console=hvc0 console=tty0"},
      {u"quiet", false, "quiet console=hvc0"},
      {nullptr, false, "console=hvc0"},
      {u"quiet xconsole=1", false, "quiet xconsole=1 console=hvc0"},
      {u"quiet console=ttyS0", true, "quiet console=ttyS0"},
      {u"console=ttyS0 quiet", true, "console=ttyS0 quiet"},
      {u"console=", true, "console="},
  };
  for (const line_case &c : cases) {
    reset_firmware();
    install_virtio_console();
    // The VirtIO console is there in all rows, so the graphics output alone decides whether tty0
    // is added.
    if (c.graphics) fake::install_gop({{800, 600}});
    std::string name = c.line ? narrow(c.line) : "NULL";
    EXPECT_EQ(append(c.line), c.want) << name << (c.graphics ? " with GOP" : "");
    // The line is still allocated here and would be listed as a leak of the row.
    mirvane::free(cmdline);
    cmdline = nullptr;
    EXPECT_TRUE(fw().leaks().empty()) << name << ": " << fake::describe(fw().leaks());
  }
}

TEST_F(Console, named_console_is_found_without_a_scan) {
  // With a console present a scan would succeed, so the unchanged line shows that the existing
  // option won.
  install_virtio_console();
  EXPECT_EQ(append(u"console=ttyS0"), "console=ttyS0");
  // The line is searched before the PCI handles are looked up; the reverse order would give the
  // same text but fail here.
  EXPECT_EQ(fw().calls("LocateHandleBuffer"), 0u);
  // Path and message are searched separately, so what the log prints between them does not matter.
  EXPECT_NE(out().find("../src/boot/console:"), std::string::npos);
  EXPECT_NE(out().find("@cmdline_append_console: Kernel command line already contains console=, not adding one.\r\n"),
            std::string::npos)
      << out();
}

TEST_F(Console, only_exactly_one_readable_virtio_console_counts) {
  struct scan_case {
    const char *name;
    std::vector<std::pair<uint16_t, uint16_t>> devices;
    // nullptr arms no fault.
    const char *fail_service;  // its first call fails
    bool appended;
    const char *message;  // the scan's last debug line
  };
  const std::pair<uint16_t, uint16_t> console = {VIRTIO_PCI_VENDOR_ID, VIRTIO_CONSOLE_PCI_DEVICE_ID};
  const std::pair<uint16_t, uint16_t> nic = {OTHER_VENDOR, 0x0001};
  // A console counts once its protocol opens and its ids can be read. With two consoles and the
  // first read failing, one remains and is used; with both readable the choice is ambiguous and
  // nothing is added. No row installs graphics output, so tty0 is not expected.
  const scan_case cases[] = {
      // Firmware answers EFI_NOT_FOUND when no handle carries the protocol.
      {"no devices", {}, nullptr, false,
       "Failed to locate PCI I/O protocol handles, assuming no VirtIO console: Not found"},
      {"one console among others", {nic, console, nic}, nullptr, true, "Found exactly one VirtIO console PCI device."},
      {"two consoles", {console, nic, console}, nullptr, false,
       "There is more than one VirtIO console PCI device, cannot determine which one is the console."},
      {"modern device id", {{VIRTIO_PCI_VENDOR_ID, VIRTIO_CONSOLE_MODERN}}, nullptr, false,
       "No VirtIO console PCI device found."},
      {"other vendor", {{OTHER_VENDOR, VIRTIO_CONSOLE_PCI_DEVICE_ID}}, nullptr, false,
       "No VirtIO console PCI device found."},
      {"console protocol cannot be opened", {console}, "HandleProtocol", false, "No VirtIO console PCI device found."},
      {"console cannot be read", {console}, "PciIo.Pci.Read", false, "No VirtIO console PCI device found."},
      {"unreadable console does not make a second", {console, console}, "PciIo.Pci.Read", true,
       "Found exactly one VirtIO console PCI device."},
      {"handles cannot be located", {console}, "LocateHandleBuffer", false,
       "Failed to locate PCI I/O protocol handles, assuming no VirtIO console: Device error"},
  };
  for (const scan_case &c : cases) {
    reset_firmware();
    for (const auto &[vendor, device] : c.devices) install_device(vendor, device);
    // Later calls work again, which the row with two consoles needs for its second read.
    if (c.fail_service) fw().fail_at(c.fail_service, 1, EFI_DEVICE_ERROR);
    std::optional<std::string> got = append(u"quiet");
    EXPECT_EQ(got, std::string(c.appended ? "quiet console=hvc0" : "quiet")) << c.name;
    std::string want = std::string("@has_virtio_console_pci_device: ") + c.message + "\r\n";
    EXPECT_NE(out().find(want), std::string::npos) << c.name << ": " << out();
    // This message is the same whatever stopped the scan; the reason stands in the scan's own line
    // checked above.
    if (!c.appended)
      EXPECT_NE(out().find("@cmdline_append_console: No serial or VirtIO console found, not adding console= to "
                           "kernel command line.\r\n"),
                std::string::npos)
          << c.name;
    mirvane::free(cmdline);
    cmdline = nullptr;
    EXPECT_TRUE(fw().leaks().empty()) << c.name << ": " << fake::describe(fw().leaks());
  }
}

// The second console at index 2 settles the answer, so index 3 is neither read nor logged,
// although the count of 4 is logged beforehand.
TEST_F(Console, scan_logs_each_device_and_stops_at_the_second_console) {
  install_device(OTHER_VENDOR, 0x0001);
  install_virtio_console();
  install_virtio_console();
  install_device(OTHER_VENDOR, 0x0002);
  EXPECT_EQ(append(nullptr), std::nullopt);
  EXPECT_EQ(fw().calls("PciIo.Pci.Read"), 3u) << "the fourth device is not read";
  std::string o = out();
  EXPECT_NE(o.find("@has_virtio_console_pci_device: Found 4 PCI devices, scanning for VirtIO console...\r\n"),
            std::string::npos)
      << o;
  EXPECT_NE(o.find("@has_virtio_console_pci_device: PCI device 0: vendor=1b36 device=0001\r\n"), std::string::npos) << o;
  EXPECT_NE(o.find("@has_virtio_console_pci_device: PCI device 2: vendor=1af4 device=1003\r\n"), std::string::npos) << o;
  EXPECT_EQ(o.find("PCI device 3:"), std::string::npos) << o;
}

// Without graphics output the lookup ends in "Not found", which is logged but does not stop hvc0
// from being added.
TEST_F(Console, graphics_output_lookup_is_logged) {
  install_virtio_console();
  EXPECT_EQ(append(nullptr), "console=hvc0");
  EXPECT_NE(out().find("@has_graphics_output: No EFI Graphics Output Protocol found: Not found\r\n"), std::string::npos)
      << out();
  EXPECT_NE(out().find("@cmdline_append_console: Appending console=hvc0 to kernel command line.\r\n"), std::string::npos)
      << out();
}

// ---- console mode -------------------------------------------------------------------------

TEST_F(Console, mode_switch_pauses_and_hides_the_cursor_only_on_a_change) {
  struct mode_case {
    const char *name;
    bool install;
    EFI_CONSOLE_CONTROL_SCREEN_MODE current;
    bool graphics;
    const char *fail_service;
    EFI_STATUS want;
    // True when SetMode is reached, even if it then fails and the mode stays as it was.
    bool switched;
  };
  const mode_case cases[] = {
      {"no protocol", false, EfiConsoleControlScreenText, true, nullptr, EFI_SUCCESS, false},
      {"to graphics", true, EfiConsoleControlScreenText, true, nullptr, EFI_SUCCESS, true},
      {"to text", true, EfiConsoleControlScreenGraphics, false, nullptr, EFI_SUCCESS, true},
      {"already graphics", true, EfiConsoleControlScreenGraphics, true, nullptr, EFI_SUCCESS, false},
      {"already text", true, EfiConsoleControlScreenText, false, nullptr, EFI_SUCCESS, false},
      {"lookup fails", true, EfiConsoleControlScreenText, true, "LocateProtocol", EFI_DEVICE_ERROR, false},
      {"GetMode fails", true, EfiConsoleControlScreenText, true, "ConsoleControl.GetMode", EFI_DEVICE_ERROR, false},
      {"SetMode fails", true, EfiConsoleControlScreenText, true, "ConsoleControl.SetMode", EFI_DEVICE_ERROR, true},
  };
  for (const mode_case &c : cases) {
    reset_firmware();
    // Null in the row without the protocol. It is dereferenced only under c.switched, and the rows
    // with that flag all install the control.
    fake::console_control *control = c.install ? fake::install_console_control(c.current) : nullptr;
    if (c.fail_service) fw().fail_at(c.fail_service, 1, EFI_DEVICE_ERROR);
    // Both values differ from what a switch leaves behind, so a skipped switch and a completed one
    // can be told apart.
    st()->ConOut->Mode->CursorVisible = true;
    printed_message_count = 2;

    // A missing protocol is a success, since there is no mode to change, while a lookup that fails
    // otherwise passes its error on.
    EXPECT_EQ(console_set_graphics_mode(c.graphics), c.want) << c.name;

    if (c.switched) {
      // Stall takes microseconds: 2 messages at 2,500,000 each make one pause of 5,000,000.
      EXPECT_EQ(fw().stalls(), std::vector<UINTN>{5'000'000}) << c.name << ": 2.5 s per message before the change";
      // Cleared so that the next change does not wait again for messages that already had their
      // pause.
      EXPECT_EQ(printed_message_count, 0u) << c.name;
      EXPECT_EQ(fw().calls("ConsoleControl.SetMode"), 1u) << c.name;
      // A refused SetMode must leave the fake in its starting mode, hence the third outcome.
      EXPECT_EQ(control->mode, c.want == EFI_SUCCESS && c.graphics ? EfiConsoleControlScreenGraphics
                               : c.want == EFI_SUCCESS             ? EfiConsoleControlScreenText
                                                                   : c.current)
          << c.name;
      // This holds for the failed SetMode too: the cursor is hidden and the pause is spent
      // although the mode did not change.
      EXPECT_FALSE(st()->ConOut->Mode->CursorVisible) << c.name;
    } else {
      EXPECT_TRUE(fw().stalls().empty()) << c.name;
      EXPECT_EQ(printed_message_count, 2u) << c.name;
      // When GetMode fails the current mode is unknown, and no change is tried.
      EXPECT_EQ(fw().calls("ConsoleControl.SetMode"), 0u) << c.name;
      EXPECT_TRUE(st()->ConOut->Mode->CursorVisible) << c.name;
    }
    EXPECT_TRUE(out().empty()) << c.name << ": logs nothing";
  }
  // The count outlives the test; left at 2 it would make a later mode change in this process
  // pause.
  printed_message_count = 0;
}

}  // namespace
