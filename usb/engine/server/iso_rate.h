#pragma once

#include <atomic>
#include <memory>

#include "usb/engine/core/wunp.h"

// Isochronous OUT rate control: the count of isochronous OUT URBs on the
// device decides when the attaching side is told a new period for its
// isochronous OUT timer. Each step decides on the value its own atomic
// operation produced, so the request and completion threads need no lock.
namespace tilo {

// Bus-interface function index of the timer announcement.
inline constexpr unsigned kFiIsochOutTimer = 18;

// One more URB accepted: the timer value to announce (10 on reaching 10,
// 15 on reaching 20), else 0.
long isochOutAccepted(std::atomic<int>& pending);
// One URB came back: 4 when the count falls from 5 to 4, else 0.
long isochOutCompleted(std::atomic<int>& pending);

// The announcement record: all header fields 0, MajorFunction 255,
// Information the value (sign-extended), 48 data bytes whose first u32 is
// kFiIsochOutTimer.
std::shared_ptr<WUNP_common> makeIsochTimerRecord(long value);

}  // namespace tilo
