// The fake graphics output: modes and the framebuffer they report, Blt on the pixels.
#include "firmware/fake_firmware.h"
#include "firmware/fake_gop.h"

namespace {

using fake::fw;

// Installs a fake graphics device and compares what its protocol reports and draws with the
// device's own fields, such as pixels and set_mode_calls. The first test switches between a mode
// without a framebuffer and one whose lines are longer than the visible width. The second runs
// fills and copies in sequence on one small surface, so each expected picture includes the results
// of the earlier calls.
class FakeGop : public fake::FirmwareTest {};

TEST_F(FakeGop, modes_report_their_framebuffer) {
  expect_no_leaks();
  fake::gop_device *d = fake::install_gop(
      {{4, 2, PixelBltOnly}, {8, 3, PixelRedGreenBlueReserved8BitPerColor, {}, 10}}, 0, true);
  EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = &d->proto;
  EXPECT_EQ(fw().handles_with(EFI_CONSOLE_OUT_DEVICE_GUID), std::vector<EFI_HANDLE>{d->handle});
  EXPECT_EQ(gop->Mode->MaxMode, 2u);
  // Mode 0 allows Blt only, so it has no framebuffer to report.
  EXPECT_EQ(gop->Mode->FrameBufferBase, 0u);
  EXPECT_EQ(gop->Mode->FrameBufferSize, 0u);

  UINTN size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
  ASSERT_EQ(gop->QueryMode(gop, 1, &size, &info), EFI_SUCCESS);
  EXPECT_EQ(size, sizeof(*info));
  EXPECT_EQ(info->PixelsPerScanLine, 10u);
  // QueryMode hands out pool memory that the caller must free, or the leak check at the top fails
  // the test.
  EXPECT_EQ(bs()->FreePool(info), EFI_SUCCESS);
  EXPECT_EQ(gop->QueryMode(gop, 2, &size, &info), EFI_INVALID_PARAMETER);

  ASSERT_EQ(gop->SetMode(gop, 1), EFI_SUCCESS);
  EXPECT_EQ(gop->Mode->Mode, 1u);
  EXPECT_EQ(gop->Mode->Info->HorizontalResolution, 8u);
  EXPECT_EQ(gop->Mode->FrameBufferBase, uint64_t(uintptr_t(d->pixels.data())));
  // Size follows the line length of 10 pixels, not the visible 8: 10 * 3 * 4 = 120 bytes.
  EXPECT_EQ(gop->Mode->FrameBufferSize, 10u * 3 * 4);
  EXPECT_EQ(gop->SetMode(gop, 5), EFI_UNSUPPORTED);
  // The refused mode 5 is recorded too, since the list holds requests.
  EXPECT_EQ(d->set_mode_calls, (std::vector<UINT32>{1, 5}));

  d->framebuffer_base = 0x100000000;
  // The mode is selected again so that Mode picks up the base address just set.
  fake::gop_select(d, 1);
  EXPECT_EQ(gop->Mode->FrameBufferBase, 0x100000000u);
}

TEST_F(FakeGop, blt_fills_and_copies_rectangles) {
  fake::gop_device *d = fake::install_gop({{4, 3, PixelBlueGreenRedReserved8BitPerColor, {}, 5}});
  EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = &d->proto;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL fill = {1, 2, 3, 0};
  ASSERT_EQ(gop->Blt(gop, &fill, EfiBltVideoFill, 0, 0, 1, 1, 2, 2, 0), EFI_SUCCESS);
  // Blue is the lowest byte, so {1, 2, 3, 0} reads as 0x00030201 on a little-endian machine.
  UINT32 f = 0x00030201;
  // Lines are 5 pixels long, so the 2x2 square at (1,1) covers indices 6, 7, 11 and 12.
  std::vector<UINT32> want = {0, 0, 0, 0, 0, 0, f, f, 0, 0, 0, f, f, 0, 0};
  EXPECT_EQ(d->pixels, want);

  // A 3x1 buffer row into (0,0), with a delta of 4 pixels per buffer line.
  UINT32 buffer[8] = {7, 8, 9, 0, 0, 0, 0, 0};
  ASSERT_EQ(gop->Blt(gop, reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL *>(buffer), EfiBltBufferToVideo, 0, 0, 0,
                     0, 3, 1, 16),
            EFI_SUCCESS);
  // Copies the two filled pixels at (1,1) to (2,0), which overwrites the 9 written just before.
  ASSERT_EQ(gop->Blt(gop, nullptr, EfiBltVideoToVideo, 1, 1, 2, 0, 2, 1, 0), EFI_SUCCESS);
  want = {7, 8, f, f, 0, 0, f, f, 0, 0, 0, f, f, 0, 0};
  EXPECT_EQ(d->pixels, want);

  UINT32 back[4] = {};
  // A delta of 0 means tightly packed lines, so the 2x2 block fills all four elements.
  ASSERT_EQ(gop->Blt(gop, reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL *>(back), EfiBltVideoToBltBuffer, 1, 1, 0,
                     0, 2, 2, 0),
            EFI_SUCCESS);
  EXPECT_EQ(std::vector<UINT32>(back, back + 4), (std::vector<UINT32>{f, f, f, f}));

  // 3 + 2 = 5 still fits the 5-pixel line but not the visible width of 4, which is the limit that
  // counts.
  EXPECT_EQ(gop->Blt(gop, &fill, EfiBltVideoFill, 0, 0, 3, 0, 2, 1, 0), EFI_INVALID_PARAMETER);  // past the right
  // Rows 2 and 3 are requested, but the last row is 2.
  EXPECT_EQ(gop->Blt(gop, reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL *>(back), EfiBltVideoToBltBuffer, 0, 2, 0, 0, 1, 2, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gop->Blt(gop, nullptr, EfiBltBufferToVideo, 0, 0, 0, 0, 1, 1, 0), EFI_INVALID_PARAMETER);
}

}  // namespace
