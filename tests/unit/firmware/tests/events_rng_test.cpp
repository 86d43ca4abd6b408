// Events and timers on the fake clock; the RNG protocol.
#include "firmware/fake_firmware.h"

#include <efi/rng.h>

namespace {

using fake::fw;

// Exercises events and timers against a clock that moves only when the guest waits or stalls, and
// the RNG protocol against chosen bytes. Timer tests arm an event, advance time with WaitForEvent
// or Stall, and compare now_100ns or a tick counter with exact values, which works because no real
// time is involved. The RNG test shows that the protocol and its request log do not survive a
// reset, while the default byte stream starts over identically.
class Events : public fake::FirmwareTest {};
class Rng : public fake::FirmwareTest {};

constexpr UINT64 one_second = 10000000; // 100 ns units

TEST_F(Events, wait_returns_the_key_or_the_timeout) {
  expect_no_leaks();
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
  ASSERT_EQ(bs()->SetTimer(timer, TimerRelative, 5 * one_second), EFI_SUCCESS);
  EFI_EVENT both[] = {st()->ConIn->WaitForKey, timer};
  // 9 is not a valid index for two events, so a call that failed to write it would show up.
  UINTN index = 9;
  ASSERT_EQ(bs()->WaitForEvent(2, both, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u) << "no key: the timer fires";
  // Waiting moves the clock straight to the timer's deadline: 5 seconds are 50000000 units.
  EXPECT_EQ(fw().now_100ns(), 5 * one_second);

  fw().push_key({0, u'y'});
  ASSERT_EQ(bs()->SetTimer(timer, TimerRelative, one_second), EFI_SUCCESS);
  ASSERT_EQ(bs()->WaitForEvent(2, both, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(fw().now_100ns(), 5 * one_second) << "a queued key does not wait";
  // The timer was armed for one more second and the clock stood still, so it has not fired.
  EXPECT_EQ(bs()->CheckEvent(timer), EFI_NOT_READY);
  ASSERT_EQ(bs()->CloseEvent(timer), EFI_SUCCESS);
}

TEST_F(Events, periodic_timer_notifies_as_the_clock_moves) {
  // Static so that the captureless callback can reach it.
  static int ticks;
  ticks = 0;
  EFI_EVENT ev = nullptr;
  ASSERT_EQ(bs()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, void *) { ticks++; },
                              nullptr, &ev),
            EFI_SUCCESS);
  ASSERT_EQ(bs()->SetTimer(ev, TimerPeriodic, 1000), EFI_SUCCESS); // 100 us
  // Ticks fall at 100, 200 and 300 microseconds; the next, at 400, lies beyond the 350 stalled.
  ASSERT_EQ(bs()->Stall(350), EFI_SUCCESS);
  EXPECT_EQ(ticks, 3);
  ASSERT_EQ(bs()->SetTimer(ev, TimerCancel, 0), EFI_SUCCESS);
  ASSERT_EQ(bs()->Stall(1000), EFI_SUCCESS);
  EXPECT_EQ(ticks, 3);
  EFI_EVENT list[] = {ev};
  UINTN index = 0;
  EXPECT_EQ(bs()->WaitForEvent(1, list, &index), EFI_INVALID_PARAMETER) << "cannot wait on a signal event";
  EXPECT_EQ(bs()->CloseEvent(ev), EFI_SUCCESS);
  // The first close removed the event, so its old handle is no longer accepted.
  EXPECT_EQ(bs()->CloseEvent(ev), EFI_INVALID_PARAMETER);
}

TEST_F(Events, misuse_is_refused_or_recorded) {
  EFI_EVENT ev = nullptr;
  // A notify type needs a function to call, so null is refused.
  EXPECT_EQ(bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, nullptr, &ev), EFI_INVALID_PARAMETER);
  // The two notify types exclude each other, even with a valid function.
  EXPECT_EQ(bs()->CreateEvent(EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK,
                              [](EFI_EVENT, void *) {}, nullptr, &ev),
            EFI_INVALID_PARAMETER);
  ASSERT_EQ(bs()->CreateEvent(0, 0, nullptr, nullptr, &ev), EFI_SUCCESS);
  EXPECT_EQ(bs()->SetTimer(ev, TimerRelative, 1), EFI_INVALID_PARAMETER) << "not a timer event";
  // An event still open is listed as a leak until it is closed.
  EXPECT_EQ(fw().leaks().size(), 1u);
  ASSERT_EQ(bs()->SignalEvent(ev), EFI_SUCCESS);
  EXPECT_EQ(bs()->CheckEvent(ev), EFI_SUCCESS);
  EXPECT_EQ(bs()->CheckEvent(ev), EFI_NOT_READY) << "checking consumes the signal";
  UINTN index = 0;
  // The signal was consumed above and nothing can set it again, so the fake returns an error and
  // records a problem instead of hanging.
  EXPECT_EQ(bs()->WaitForEvent(1, &ev, &index), EFI_UNSUPPORTED);
  EXPECT_EQ(bs()->CloseEvent(st()->ConIn->WaitForKey), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw().problems().size(), 2u) << "waiting forever; closing the firmware's event";
  fw().clear_problems();
  ASSERT_EQ(bs()->CloseEvent(ev), EFI_SUCCESS);
}

TEST_F(Rng, absent_until_installed_then_serves_chosen_bytes) {
  EFI_RNG_PROTOCOL *rng = nullptr;
  EXPECT_EQ(bs()->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&rng)), EFI_NOT_FOUND);
  fw().install_rng();
  ASSERT_EQ(bs()->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&rng)), EFI_SUCCESS);

  uint8_t first[8], again[8];
  ASSERT_EQ(rng->GetRNG(rng, nullptr, sizeof first, first), EFI_SUCCESS);
  // Reset also removes the protocol, so it has to be installed and located again before the
  // pointer is used.
  fw().reset();
  fw().install_rng();
  ASSERT_EQ(bs()->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&rng)), EFI_SUCCESS);
  ASSERT_EQ(rng->GetRNG(rng, nullptr, sizeof again, again), EFI_SUCCESS);
  EXPECT_EQ(0, memcmp(first, again, 8)) << "the default stream is the same after a reset";

  fw().set_rng_bytes({1, 2, 3});
  EFI_RNG_ALGORITHM raw = EFI_RNG_ALGORITHM_RAW;
  uint8_t out[5];
  ASSERT_EQ(rng->GetRNG(rng, &raw, sizeof out, out), EFI_SUCCESS);
  // Chosen bytes repeat when they run out: five bytes from {1, 2, 3} are 1, 2, 3, 1, 2.
  EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t>{1, 2, 3, 1, 2}));
  // Only requests since the reset are listed: the 8 bytes for again and the 5 for out.
  EXPECT_EQ(fw().rng_requests(), (std::vector<UINTN>{8, 5}));

  // Any GUID that is not an offered algorithm would do here.
  EFI_RNG_ALGORITHM other = EFI_RNG_PROTOCOL_GUID;
  EXPECT_EQ(rng->GetRNG(rng, &other, 4, out), EFI_UNSUPPORTED);
  EXPECT_EQ(rng->GetRNG(rng, nullptr, 0, out), EFI_INVALID_PARAMETER);
  UINTN size = 0;
  EFI_RNG_ALGORITHM list[2];
  // The first call, with size 0, stores the needed size, which lets the second call succeed
  // unchanged.
  ASSERT_EQ(rng->GetInfo(rng, &size, list), EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(rng->GetInfo(rng, &size, list), EFI_SUCCESS);
  EXPECT_TRUE(efi_guid_equal(list[0], EFI_RNG_ALGORITHM_RAW));
}

} // namespace
