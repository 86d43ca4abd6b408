// The screen-information table the kernel reads to use the firmware's framebuffer.
#pragma once

#include "efi/efi.h"

namespace tovak {

constexpr EFI_GUID DISPLAY_INFO_TABLE_GUID = {
    0xe03fc20a, 0x85dc, 0x406e, {0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95}};

constexpr UINT8 DISPLAY_VIDEO_TYPE_EFI = 0x70;
constexpr UINT32 DISPLAY_CAP_FILLED = 0x1;
constexpr UINT32 DISPLAY_CAP_64BIT_BASE = 0x2;

// 64 bytes, packed, little-endian; every byte not named stays 0.
struct __attribute__((packed)) DisplayInfo {
  UINT8 reserved0[0x0f];
  UINT8 video_type;
  UINT8 reserved1[0x02];
  UINT16 width;
  UINT16 height;
  UINT16 depth;
  UINT32 framebuffer_base_low;
  UINT32 framebuffer_size;
  UINT8 reserved2[0x04];
  UINT16 line_length;
  UINT8 red_size;
  UINT8 red_position;
  UINT8 green_size;
  UINT8 green_position;
  UINT8 blue_size;
  UINT8 blue_position;
  UINT8 reserved_size;
  UINT8 reserved_position;
  UINT8 reserved3[0x04];
  UINT16 pages;
  UINT8 reserved4[0x02];
  UINT32 capabilities;
  UINT32 framebuffer_base_high;
  UINT8 reserved5[0x02];
};
static_assert(sizeof(DisplayInfo) == 64);
static_assert(offsetof(DisplayInfo, video_type) == 0x0f);
static_assert(offsetof(DisplayInfo, width) == 0x12);
static_assert(offsetof(DisplayInfo, framebuffer_base_low) == 0x18);
static_assert(offsetof(DisplayInfo, line_length) == 0x24);
static_assert(offsetof(DisplayInfo, reserved_position) == 0x2d);
static_assert(offsetof(DisplayInfo, pages) == 0x32);
static_assert(offsetof(DisplayInfo, capabilities) == 0x36);
static_assert(offsetof(DisplayInfo, framebuffer_base_high) == 0x3a);

// Allocates (EfiACPIReclaimMemory), zero-fills and installs an empty record; NULL when
// either fails (nothing stays allocated).
DisplayInfo *display_info_create();
// Withdraws the table and frees the record; NULL does nothing.
void display_info_free(DisplayInfo *info);

}  // namespace tovak
