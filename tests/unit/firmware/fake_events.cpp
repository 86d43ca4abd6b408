// Events and timers on the fake clock: CreateEvent(Ex), SetTimer, SignalEvent, CheckEvent,
// WaitForEvent (which moves the clock to the next timer instead of sleeping), CloseEvent,
// and the console's WaitForKey event, signalled while keys are queued.
#include "fake_state.h"

#include <algorithm>

namespace fake {

// Keeps events as records in the state's list, the record's address being the EFI_EVENT handle, so
// the services that take a handle look it up with find_event() before using it. Nothing runs in
// the background: due timers fire inside advance_clock(), which Stall, CheckEvent and WaitForEvent
// drive. A timer or SignalEvent ends in signal(), which runs a signal-type notify at once or
// leaves a flag that take_signal() later consumes. Notifies may create, arm or close events, so
// lists are copied before notifies run from them.
constexpr UINT32 legacy_group_mask = 0x0000000f; // low bits of the legacy signal types
constexpr UINT32 known_type_bits = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL |
                                   EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE | legacy_group_mask;
// Bounds WaitForEvent's rounds: a periodic timer outside the waited set keeps next_timer()
// non-null for good, and the wait would never end.
constexpr unsigned max_wait_steps = 1000000;

// Compares addresses without dereferencing the handle, so one already closed gives nullptr instead
// of a read of freed memory.
static event_record *find_event(EFI_EVENT e) {
  for (auto &rec : S().events)
    if (rec.get() == e) return rec.get();
  return nullptr;
}

// Runs a signalled event's notification: signal-type notifies run once per signal.
static void signal(event_record *ev) {
  if (ev->signaled) return;
  ev->signaled = true;
  if ((ev->type & EVT_NOTIFY_SIGNAL) && ev->notify) {
    // Cleared before the call, so the notify can signal its own event again, and the record is not
    // touched after a notify that closes it.
    ev->signaled = false;
    ev->notify(ev, ev->context);
  }
}

static void signal_with_group(event_record *ev) {
  if (!ev->has_group) return signal(ev);
  EFI_GUID group = ev->group;
  std::vector<event_record *> members;
  for (auto &rec : S().events)
    if (rec->has_group && efi_guid_equal(rec->group, group)) members.push_back(rec.get());
  for (event_record *m : members)
    if (find_event(m)) signal(m); // a notify may close later members
}

// The armed timer due first, or nullptr.
static event_record *next_timer() {
  event_record *best = nullptr;
  for (auto &rec : S().events)
    if (rec->timer != TimerCancel && (!best || rec->deadline < best->deadline)) best = rec.get();
  return best;
}

void advance_clock(Firmware::State &s, uint64_t to) {
  // A periodic timer of 10 started at clock 0 and advanced to 35 fires at 10, 20 and 30 with the
  // clock showing those times, then the clock stops at 35 with 40 as the next deadline. The next
  // timer is chosen afresh each round because a notify may arm or close one.
  while (event_record *t = next_timer()) {
    if (t->deadline > to) break;
    s.clock_100ns = std::max(s.clock_100ns, t->deadline);
    // Rearmed or disarmed before signal(), so a SetTimer or CloseEvent made by the notify has the
    // last word.
    if (t->timer == TimerPeriodic)
      t->deadline += t->period;
    else
      t->timer = TimerCancel;
    signal(t);
  }
  s.clock_100ns = std::max(s.clock_100ns, to);
}

static EFI_STATUS create(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const void *context,
                         const EFI_GUID *group, EFI_EVENT *out) {
  if (!out || (type & ~known_type_bits)) return EFI_INVALID_PARAMETER;
  bool wait = type & EVT_NOTIFY_WAIT, sig = type & EVT_NOTIFY_SIGNAL;
  if (wait && sig) return EFI_INVALID_PARAMETER;
  if ((wait || sig) && (!notify || tpl <= TPL_APPLICATION || tpl > TPL_HIGH_LEVEL)) return EFI_INVALID_PARAMETER;
  auto rec = std::make_unique<event_record>();
  rec->type = type;
  rec->tpl = tpl;
  rec->notify = notify;
  rec->context = const_cast<void *>(context);
  if (group) {
    rec->has_group = true;
    rec->group = *group;
  }
  *out = rec.get();
  // The list holds pointers, so growing it does not move the record whose address was just handed
  // out.
  S().events.push_back(std::move(rec));
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI fake_create_event(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, void *context,
                                           EFI_EVENT *out) {
  if (EFI_STATUS st = enter_boot_service("CreateEvent")) return st;
  return create(type, tpl, notify, context, nullptr, out);
}

static EFI_STATUS EFIAPI fake_create_event_ex(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify,
                                              const void *context, const EFI_GUID *group, EFI_EVENT *out) {
  if (EFI_STATUS st = enter_boot_service("CreateEventEx")) return st;
  if (group && (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE))
    return EFI_INVALID_PARAMETER;
  return create(type, tpl, notify, context, group, out);
}

static EFI_STATUS EFIAPI fake_set_timer(EFI_EVENT e, EFI_TIMER_DELAY how, UINT64 trigger) {
  if (EFI_STATUS st = enter_boot_service("SetTimer")) return st;
  event_record *ev = find_event(e);
  if (!ev || !(ev->type & EVT_TIMER) || how > TimerRelative) return EFI_INVALID_PARAMETER;
  ev->timer = how;
  ev->period = std::max<uint64_t>(trigger, 1); // a zero period still takes one tick
  // With the clock at 500, a zero relative trigger is due at 500 and fires at the next check, a
  // zero periodic one at 501.
  ev->deadline = S().clock_100ns + (how == TimerPeriodic ? ev->period : trigger);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI fake_signal_event(EFI_EVENT e) {
  if (EFI_STATUS st = enter_boot_service("SignalEvent")) return st;
  event_record *ev = find_event(e);
  if (!ev) return EFI_INVALID_PARAMETER;
  signal_with_group(ev);
  return EFI_SUCCESS;
}

// Whether the event is signalled now (consuming the signal), running a wait notify first.
static bool take_signal(event_record *ev) {
  advance_clock(S(), S().clock_100ns);
  // Keys are not consumed here: the event reads as signalled until the queue is empty.
  if (ev->is_key) return !S().keys.empty();
  if (!ev->signaled && (ev->type & EVT_NOTIFY_WAIT)) ev->notify(ev, ev->context);
  if (!find_event(ev) || !ev->signaled) return false;
  ev->signaled = false;
  return true;
}

static EFI_STATUS EFIAPI fake_check_event(EFI_EVENT e) {
  if (EFI_STATUS st = enter_boot_service("CheckEvent")) return st;
  event_record *ev = find_event(e);
  if (!ev || (ev->type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
  return take_signal(ev) ? EFI_SUCCESS : EFI_NOT_READY;
}

static EFI_STATUS EFIAPI fake_wait_for_event(UINTN count, EFI_EVENT *events, UINTN *index) {
  if (EFI_STATUS st = enter_boot_service("WaitForEvent")) return st;
  if (count == 0 || !events || !index) return EFI_INVALID_PARAMETER;
  if (S().tpl != TPL_APPLICATION) return EFI_UNSUPPORTED;
  for (UINTN i = 0; i < count; i++) {
    event_record *ev = find_event(events[i]);
    if (ev && !(ev->type & EVT_NOTIFY_SIGNAL)) continue;
    *index = i;
    return EFI_INVALID_PARAMETER;
  }
  // Polls in array order, so the lowest signalled index wins, then jumps to the next deadline;
  // timers fired there are seen by the next round.
  for (unsigned step = 0; step < max_wait_steps; step++) {
    for (UINTN i = 0; i < count; i++) {
      event_record *ev = find_event(events[i]);
      if (!ev) return EFI_INVALID_PARAMETER; // closed by a notify
      if (!take_signal(ev)) continue;
      *index = i;
      return EFI_SUCCESS;
    }
    event_record *t = next_timer();
    if (!t) break;
    advance_clock(S(), t->deadline);
  }
  fw().problem("WaitForEvent on events that can never be signalled");
  return EFI_UNSUPPORTED;
}

static EFI_STATUS EFIAPI fake_close_event(EFI_EVENT e) {
  if (EFI_STATUS st = enter_boot_service("CloseEvent")) return st;
  event_record *ev = find_event(e);
  if (!ev) return EFI_INVALID_PARAMETER;
  if (ev->internal) {
    fw().problem("CloseEvent of an event the firmware owns");
    return EFI_INVALID_PARAMETER;
  }
  auto &events = S().events;
  events.erase(std::find_if(events.begin(), events.end(), [&](auto &r) { return r.get() == ev; }));
  return EFI_SUCCESS;
}

void signal_exit_boot_services(Firmware::State &s) {
  std::vector<event_record *> exit_events;
  for (auto &rec : s.events)
    if (rec->type == EVT_SIGNAL_EXIT_BOOT_SERVICES) exit_events.push_back(rec.get());
  // Called directly rather than through signal(), so an event's flag does not matter; create()
  // made sure the notify exists.
  for (event_record *ev : exit_events)
    if (find_event(ev)) ev->notify(ev, ev->context);
  // Done last so that a timer armed by a notify is disarmed as well.
  for (auto &rec : s.events) rec->timer = TimerCancel;
}

void events_install(Firmware::State &s) {
  s.bs.CreateEvent = fake_create_event;
  s.bs.CreateEventEx = fake_create_event_ex;
  s.bs.SetTimer = fake_set_timer;
  s.bs.SignalEvent = fake_signal_event;
  s.bs.CheckEvent = fake_check_event;
  s.bs.WaitForEvent = fake_wait_for_event;
  s.bs.CloseEvent = fake_close_event;
  auto key = std::make_unique<event_record>();
  // The wait type lets CheckEvent and WaitForEvent accept it; no notify is needed because
  // take_signal() answers key events before reaching one.
  key->type = EVT_NOTIFY_WAIT;
  key->is_key = true;
  key->internal = true;
  s.con_in.WaitForKey = key.get();
  s.events.push_back(std::move(key));
}

void event_leaks(const Firmware::State &s, std::vector<allocation> *out) {
  for (auto &rec : s.events)
    if (!rec->internal) out->push_back({allocation::event, uint64_t(uintptr_t(rec.get())), 0, rec->type});
}

} // namespace fake
