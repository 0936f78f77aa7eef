/*
 * Runs the life of one USB connection, from launch to termination, on the side that shares a
 * physical device or the side that plugs in a virtual one. A launch builds the translator, then
 * queues start-up and the first read on the own loop. Driver answers, peer resets, timers and
 * device arrivals feed in later, and results reach the delegate mostly through Report. Termination
 * takes two passes through Terminate: the first asks the link or the driver to let go, the second
 * shuts the translator down. Termination steps hop to the own loop, while separate mutexes guard
 * what other threads also touch.
 */
#include "usb/devices/tilo_usb_transport.h"

#include "core/logging.h"
#include "core/semaphore.h"
#include "usb/devices/link_packet.h"
#include "usb/devices/transport_timings.h"
#include "usb/devices/translator_factory.h"
#include "usb/engine/vhci/driver.h"

namespace corvane::USB {

// Expands to a use of tag_, so it works in member functions only; lambdas that capture self
// instead of this spell the logger out.
#define UT_LOG() CV_LOGGER(5).Tag(tag_)

Transport::Delegate::~Delegate() = default;
Transport::~Transport() = default;

// The object must be owned by a shared_ptr before a launch: the launch steps and timers take
// weak_from_this() or shared_from_this().
std::shared_ptr<Transport> Transport::Create(unsigned id, int compression, bool keepdev,
                                             std::shared_ptr<IO::Transport> transport,
                                             std::shared_ptr<Delegate> delegate,
                                             Core::WorkLoop::Ptr delegateLoop) {
  return std::make_shared<TiloUSBTransport>(id, compression, keepdev, std::move(transport),
                                            std::move(delegate), std::move(delegateLoop));
}

TiloUSBTransport::TiloUSBTransport(unsigned id, int compression, bool keepdev,
                                   std::shared_ptr<IO::Transport> transport,
                                   std::shared_ptr<Delegate> delegate,
                                   Core::WorkLoop::Ptr delegateLoop)
    : tag_("conn_id:" + std::to_string(id)),
      id_(id),
      delegate_(std::move(delegate)),
      delegateLoop_(std::move(delegateLoop)),
      io_(std::move(transport)),
      compression_(compression),
      keepdev_(keepdev),
      receiver_(tag_, *this) {
  UT_LOG().Debug("Launching WorkLoop...");
  loop_ = Core::WorkLoop::Create(("wl:" + tag_).c_str());
  loop_->Launch(1);
  UT_LOG().Debug("WorkLoop launched.");
  // Registered as a raw pointer once loop_ is set, so a lookup by id finds a transport whose loop
  // can take work. The destructor removes the same pair.
  Net::Store(id_, this);
}

TiloUSBTransport::~TiloUSBTransport() {
  // Unregistered first, so no lookup finds a transport being torn down.
  Net::Remove(id_, this);
  if (loop_) {
    CancelIdleTimer();
    UT_LOG().Debug("Terminating WorkLoop...");
    loop_->Terminate(true);
    loop_.reset();
    UT_LOG().Debug("WorkLoop terminated.");
  }
  keepdev_ = false;
  {
    std::lock_guard<std::mutex> lock(ioMutex_);
    giveUpTimer_ = 0;
  }
}

// Runs the report on the delegate's loop, or on the own loop when none was given. Callers capture
// the id and result by value, not the transport.
void TiloUSBTransport::Report(std::function<void(Delegate&)> report) {
  if (delegate_ == nullptr) return;
  // The report holds its delegate: it may run after the transport is gone.
  auto run = [delegate = delegate_, report = std::move(report)] { report(*delegate); };
  // A delegate loop that has stopped takes no more reports.
  if (delegateLoop_) {
    delegateLoop_->Perform(run);
  } else {
    loop_->Perform(run);
  }
}

// A null device is accepted: the location and id stay empty and no owner is set. The return value
// says only that the launch was queued; a failed translator start-up shows later as a disconnect.
bool TiloUSBTransport::LaunchUSBServer(std::shared_ptr<BaseDevice> device, int idleSeconds) {
  location_ = device ? device->GetLocation() : std::string();
  deviceRecord_ = quenmark::Device("", 5000, location_);
  sharing_ = true;
  {
    std::lock_guard<std::mutex> lock(idleMutex_);
    // Zero means no time-out, and negative values become zero: -5 gives 0, 600 stays 600, 3000000
    // is cut to 2592000.
    idleSeconds_ = idleSeconds < 0 ? 0 : std::min(idleSeconds, kMaxIdleSeconds);
  }
  std::shared_ptr<NetTranslator> translator = MakeTranslator(this, true);
  tilo::Crypt crypt = translator->createCrypt({});
  {
    std::lock_guard<std::mutex> lock(translatorMutex_);
    translator_ = translator;
    crypt_ = crypt;
  }
  device_ = std::move(device);
  if (device_) {
    deviceId_ = device_->GetDeviceID();
    // Claims the device for this transport; ReleasePhysicalDevice gives it back only if this
    // pointer is still the one stored.
    device_->owner.store(static_cast<BaseDevice::Owner*>(this));
  }
  // The launch steps hold the transport while they run: one already running
  // when the last owner lets go would otherwise reach shared_from_this() on
  // a transport being destroyed. A transport that is gone launches nothing.
  loop_->Perform([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->LaunchReadAndThread();
      self->OnLaunched(0);
    }
  });
  return true;
}

bool TiloUSBTransport::LaunchUSBClient(int idleSeconds) {
  deviceRecord_ = quenmark::Device();
  sharing_ = false;
  {
    std::lock_guard<std::mutex> lock(idleMutex_);
    idleSeconds_ = idleSeconds < 0 ? 0 : std::min(idleSeconds, kMaxIdleSeconds);
  }
  std::shared_ptr<NetTranslator> translator = MakeTranslator(this, false);
  std::weak_ptr<TiloUSBTransport> weak = weak_from_this();
  // The launch is reported by the creation's answer, not by the step queued below, because the
  // device can be plugged in only once its speed is known. The callbacks hold weak pointers: a
  // strong one kept by the translator or crypt_ could keep the transport alive through its own
  // members.
  tilo::Crypt crypt = translator->createCrypt([weak](usb_device_speed speed) {
    auto self = weak.lock();
    if (!self) return;
    self->CreateVirtualDevice(static_cast<int>(speed), [weak](int result) {
      if (auto self = weak.lock()) self->OnLaunched(result);
    });
  });
  {
    std::lock_guard<std::mutex> lock(translatorMutex_);
    translator_ = translator;
    crypt_ = crypt;
  }
  loop_->Perform([weak] {
    if (auto self = weak.lock()) self->LaunchReadAndThread();
  });
  return true;
}

// Runs on the own loop. A null translator means that termination has already dropped it, so
// nothing is started.
void TiloUSBTransport::LaunchReadAndThread() {
  std::shared_ptr<NetTranslator> translator = CurrentTranslator();
  if (!translator) return;
  const int started = translator->startup();
  if (started != 0) {
    UT_LOG().Error("Translator start-up failed: %d", started);
    auto self = shared_from_this();
    loop_->Perform([self] { self->OnDisconnected(); });
    return;
  }
  // Copied out so that the lock is released before RestartTimeout, which takes the same
  // non-recursive mutex.
  bool idle;
  {
    std::lock_guard<std::mutex> lock(idleMutex_);
    idle = idleSeconds_ != 0;
  }
  if (idle) RestartTimeout();
  LaunchReadFromTransport();
  // The first header read is queued before this start function runs, so that answers it draws from
  // the peer find a reader. HandleReset runs the same function again.
  tilo::Crypt crypt = CurrentCrypt();
  if (crypt.valid() && crypt.GetInitData()) crypt.GetInitData()();
}

// Result is 0 on the sharing side; on the attaching side it is the driver's answer, 22 for an
// unknown speed or 2 for a refused creation. The hop puts the terminating_ check on the loop that
// sets the flag, so the two cannot interleave.
void TiloUSBTransport::OnLaunched(int result) {
  if (!loop_->OnThread()) {
    AtRacingLine("launched");
    auto self = shared_from_this();
    loop_->Perform([self, result] { self->OnLaunched(result); });
    return;
  }
  // Termination only moves forward: a launch that arrives after it began
  // neither revives the connection nor reports it.
  if (terminating_.load()) {
    UT_LOG().Info("Launch after the termination began (result %d): ignored.", result);
    return;
  }
  UT_LOG().Info(sharing_ ? "Physical device is shared." : "Virtual device created.");
  const unsigned id = id_;
  Report([id, result](Delegate& d) { d.UTLaunched(id, result); });
}

namespace {

std::mutex raceHookMutex;
std::function<void(const char*)>& RaceHook() {
  static std::function<void(const char*)> hook;
  return hook;
}

}  // namespace

void TiloUSBTransport::SetRaceHookForTest(std::function<void(const char* line)> hook) {
  std::lock_guard<std::mutex> lock(raceHookMutex);
  RaceHook() = std::move(hook);
}

// The hook is copied and called outside the lock: a test may hold a thread inside it while others
// pass their own racing lines or replace the hook.
void TiloUSBTransport::AtRacingLine(const char* line) {
  std::function<void(const char*)> hook;
  {
    std::lock_guard<std::mutex> lock(raceHookMutex);
    hook = RaceHook();
  }
  if (hook) hook(line);
}

// Moves the state from kNever or kRemoved through kPlugging to kPlugged. Starting from kRemoved is
// what lets a peer's reset plug the device in again; kEnded refuses for good.
bool TiloUSBTransport::CreateVirtualDevice(int speed, std::function<void(int)> done) {
  AtRacingLine("create");
  {
    std::lock_guard<std::mutex> lock(virtualMutex_);
    if (virtual_ == Virtual::kPlugging || virtual_ == Virtual::kPlugged) {
      CV_LOGGER(0).Error("Virtual device already created.");
      return false;
    }
    if (virtual_ == Virtual::kEnded) {
      CV_LOGGER(0).Info("Virtual device not created: the connection is ending.");
      return false;
    }
    // Speed 0 leaves the state as it was, so a later call with a known speed can still create the
    // device.
    if (speed != 0) virtual_ = Virtual::kPlugging;
  }
  if (speed == 0) {
    CV_LOGGER(0).Error("failed to query device speed.");
    if (done) done(22);
    return false;
  }
  CV_LOGGER(0).Info("Creating Virtual USB Device with speed %d...", speed);
  const bool issued = Driver::CreateVirtualDevice(id_, speed, [done](int result) {
    if (done) done(result);
  });
  AtRacingLine("plugged");
  // A removal while plugging left the unplugging to this side.
  bool unplug = false;
  std::function<void(int)> removed;
  {
    // The state is read again because Unplug may have run while the driver was plugging in. If it
    // is still kPlugging the creation stands, and a refusal goes back to kNever so that it can be
    // tried again. Otherwise Unplug left its callback here: an issued device is unplugged now, and
    // after a refusal there is nothing to unplug, so the callback gets 0.
    std::lock_guard<std::mutex> lock(virtualMutex_);
    if (virtual_ == Virtual::kPlugging) {
      virtual_ = issued ? Virtual::kPlugged : Virtual::kNever;
    } else {
      unplug = issued;
      removed = std::move(unplugAfterCreation_);
    }
  }
  if (unplug) {
    CV_LOGGER(0).Info("Removing the Virtual USB Device removed while it was created...");
    Driver::RemoveVirtualDevice(id_, [removed](int result) {
      if (removed) removed(result);
    });
  } else if (removed) {
    removed(0);
  }
  // Also true when the device was plugged in and its removal was requested just above.
  if (issued) return true;
  if (done) done(2);
  return false;
}

bool TiloUSBTransport::RemoveVirtualDevice(std::function<void(int)> done) {
  return Unplug(std::move(done), false);
}

// Records the new state under the lock and acts on the old one outside it, so the driver may
// answer from inside its call without meeting a held mutex. During kPlugging the callback is
// parked for CreateVirtualDevice, which calls it once the creation has settled.
bool TiloUSBTransport::Unplug(std::function<void(int)> done, bool final) {
  Virtual was;
  {
    std::lock_guard<std::mutex> lock(virtualMutex_);
    was = virtual_;
    if (was == Virtual::kEnded || (was == Virtual::kRemoved && !final)) {
      CV_LOGGER(0).Error("Virtual device already removed.");
      return false;
    }
    // A final call turns even kRemoved into kEnded: nothing is left to unplug, but a creation
    // restarted by an earlier reset must be refused from now on.
    virtual_ = final ? Virtual::kEnded : Virtual::kRemoved;
    if (was == Virtual::kPlugging) unplugAfterCreation_ = std::move(done);
  }
  switch (was) {
    case Virtual::kRemoved:
      CV_LOGGER(0).Error("Virtual device already removed.");
      return false;
    case Virtual::kNever:
      CV_LOGGER(0).Error("Virtual device was not ever created.");
      if (done) done(0);
      return false;
    case Virtual::kPlugging:
      CV_LOGGER(0).Info("Virtual device is being created: it is removed once plugged in.");
      return true;
    default:
      return Driver::RemoveVirtualDevice(id_, [done](int result) {
        if (done) done(result);
      });
  }
}

void TiloUSBTransport::SetCompression(int kind) { ChangeCompression(kind, true); }

// The peer is told only of a change made on this side. HandleSetCompression passes false,
// otherwise the two ends would send the same change back and forth.
void TiloUSBTransport::ChangeCompression(int kind, bool notifyPeer) {
  compression_ = kind;
  Json::Value parameters(Json::objectValue);
  parameters["zip"] = Link::CompressionName(kind);
  const unsigned id = id_;
  Report([id, parameters](Delegate& d) { d.UTUpdated(id, parameters); });
  if (notifyPeer) sendTcpPacket(Link::Header(Link::SetCompressionWord(kind), 0));
}

// The key is stored before cipherOn_ is set because send() looks at key_ only once the flag is on.
// A new vector replaces the old one instead of changing it, so a send in progress finishes with
// the key it started with.
void TiloUSBTransport::SetRC4Key(const std::vector<unsigned char>& key) {
  {
    std::lock_guard<std::mutex> lock(keyMutex_);
    key_ = std::make_shared<const std::vector<unsigned char>>(key);
  }
  receiver_.SetKey(key);
  cipherOn_ = true;
  UT_LOG().Debug("#UT set & enable encryption key");
}

// Adds the current byte transport's counts to those of the retired ones: 1000 bytes received
// earlier and 250 on the present link give 1250.
void TiloUSBTransport::GetStatistics(unsigned long long& received, unsigned long long& sent) {
  IoPtr t;
  {
    std::lock_guard<std::mutex> lock(ioMutex_);
    t = io_;
    received = earlierReceived_;
    sent = earlierSent_;
  }
  if (t) {
    std::uint64_t r = 0, s = 0;
    t->GetStatistics(r, s);
    received += r;
    sent += s;
  }
}

void TiloUSBTransport::GetIdleTimeout(bool& restarted, int& seconds) {
  // Reading clears the flag, so several restarts between two calls show up as one.
  restarted = idleRestarted_.exchange(false);
  std::lock_guard<std::mutex> lock(idleMutex_);
  seconds = idleSeconds_;
}

// Called at launch, for each valid-length header received and for a new byte transport, so the
// countdown starts over with link activity. The timer holds the transport strongly until it runs
// or is cancelled.
void TiloUSBTransport::RestartTimeout() {
  std::lock_guard<std::mutex> lock(idleMutex_);
  if (idleSeconds_ == 0 || !loop_) return;
  if (idleTimer_ != 0) loop_->Cancel(idleTimer_);
  // Widened first: the longest time-out gives 2592000 * 1000 = 2592000000 ms, which does not fit a
  // 32-bit int.
  const std::int64_t ms = static_cast<std::int64_t>(idleSeconds_) * 1000;
  auto self = shared_from_this();
  // The timer forgets its own id and releases the lock before calling the delegate, since ending
  // the connection leads back to CancelIdleTimer, which takes the same mutex.
  idleTimer_ = loop_->PerformAfter(ms, [self] {
    {
      std::lock_guard<std::mutex> lock(self->idleMutex_);
      self->idleTimer_ = 0;
    }
    CV_LOGGER(5).Tag(self->tag_).Info("Terminating connection due to inactivity...");
    if (self->delegate_) self->delegate_->UTDisconnect(self->id_);
    CV_LOGGER(5).Tag(self->tag_).Info("Terminated connection due to timeout.");
  });
  idleRestarted_ = true;
}

void TiloUSBTransport::CancelIdleTimer() {
  std::lock_guard<std::mutex> lock(idleMutex_);
  if (idleTimer_ != 0 && loop_) loop_->Cancel(idleTimer_);
  idleTimer_ = 0;
}

// Termination --------------------------------------------------------------

void TiloUSBTransport::Terminate() {
  CancelIdleTimer();
  if (!loop_->OnThread()) {
    auto self = shared_from_this();
    loop_->Perform([self] { self->Terminate(); });
    // The own loop may sit in a write the peer never takes, and the end
    // queued above would wait behind it for the write deadline: the link is
    // cut from here so that the write fails now and the end runs in order.
    endAsked_.store(true);
    // The store above must precede this load. SendWire counts itself in first and reads endAsked_
    // second, so with either pair swapped a write could start without being noticed here.
    if (writing_.load() > 0) {
      UT_LOG().Info("Cutting the link under a write in progress to end the connection");
      if (IoPtr t = CurrentIo()) t->Shutdown();
    }
    return;
  }
  // From here on SendWire drops packets, MaybeReconnect disconnects instead of reconnecting, and
  // OnLaunched reports nothing.
  terminating_ = true;
  if (!stage1Done_) {
    // Set before Stage1 because the call can come back here from inside it. If no virtual device
    // was ever created, Unplug answers at once, OnClosed calls Terminate again, and that nested
    // call must go on to Stage2.
    stage1Done_ = true;
    Stage1();
    // A sharing side that waits for a reconnect has no link whose read error would bring the
    // second call, so it goes straight on to Stage2.
    if (!(sharing_ && IsWaitingReconnect())) return;
  }
  Stage2();
}

// Asks for the release whose answer brings the second Terminate call: on the sharing side the read
// error that follows the shut link, on the attaching side the driver's removal answer through
// OnClosed.
void TiloUSBTransport::Stage1() {
  const char* side = SideWord();
  UT_LOG().Debug("Started stage#1 of %s termination...", side);
  if (sharing_) {
    if (IoPtr t = CurrentIo()) t->Shutdown();
  } else {
    UT_LOG().Debug("Asking driver to remove Virtual Device...");
    auto self = shared_from_this();
    Unplug([self](int result) { self->OnClosed(result); }, true);
    UT_LOG().Debug("Virtual Device will be removed soon.");
  }
  // Already true when the nested call described in Terminate ran Stage2 during Unplug; a forced
  // timer would then have nothing to do.
  if (stage2Done_) {
    UT_LOG().Debug("Stage#1 of %s termination complete.", side);
    return;
  }
  UT_LOG().Debug("Stage#1 of %s termination complete (scheduled forced Stage#2).", side);
  auto self = shared_from_this();
  // Covers an answer that does not come in time. The id is cleared before Terminate so that Stage2
  // does not cancel the timer it is running in.
  forcedStage2Timer_ =
      loop_->PerformAfter(GetTransportTimings().forcedStage2Ms, [self] {
        self->forcedStage2Timer_ = 0;
        self->Terminate();
      });
}

void TiloUSBTransport::Stage2() {
  const char* side = SideWord();
  if (forcedStage2Timer_ != 0) loop_->Cancel(forcedStage2Timer_);
  // Later calls (the driver's answer after the forced stage, a read error
  // after the link was shut) would report the end a second time.
  if (stage2Done_) {
    UT_LOG().Debug("%s is terminated already.", side);
    return;
  }
  stage2Done_ = true;
  UT_LOG().Debug("Started stage#2 of %s termination...", side);
  std::shared_ptr<NetTranslator> translator = CurrentTranslator();
  if (sharing_) {
    if (translator) {
      UT_LOG().Info("Shutting down Device Server...");
      // Shut down through the local copy, outside translatorMutex_, so calls back into the
      // transport can still take it. After the reset below, enqueue and dequeue find no translator
      // and refuse.
      translator->shutdown();
      {
        std::lock_guard<std::mutex> lock(translatorMutex_);
        translator_.reset();
        crypt_ = tilo::Crypt();
      }
      UT_LOG().Info("Device Server terminated.");
    }
    UT_LOG().Debug("Asking driver to release Physical Device...");
    ReleasePhysicalDevice();
    UT_LOG().Debug("Physical Device will be released soon.");
    OnClosed(0);
  } else {
    if (IoPtr t = CurrentIo()) {
      UT_LOG().Verbose("trying to shutdown a transport...");
      t->Shutdown();
    }
    if (translator) {
      UT_LOG().Info("Shutting down Device Client...");
      translator->shutdown();
      {
        std::lock_guard<std::mutex> lock(translatorMutex_);
        translator_.reset();
        crypt_ = tilo::Crypt();
      }
      UT_LOG().Info("Device Client terminated.");
    }
  }
  const unsigned id = id_;
  // Queued on the own loop even when there is a delegate loop, and it holds the delegate rather
  // than the transport.
  if (delegate_) loop_->Perform([delegate = delegate_, id] { delegate->UTTerminated(id, 0); });
  UT_LOG().Debug("Stage#2 of %s termination complete.", side);
  UT_LOG().Debug("stop reconnect automata...");
  {
    std::lock_guard<std::mutex> lock(ioMutex_);
    // Drops the wait for a new link; a reconnect request still queued by MaybeReconnect sees
    // waiting_ false and asks for nothing.
    if (giveUpTimer_ != 0) loop_->Cancel(giveUpTimer_);
    waiting_ = false;
  }
  UT_LOG().Debug("finished with reconnect automata...");
  UT_LOG().Debug("%s is completely terminated.", side);
}

bool TiloUSBTransport::ReleasePhysicalDevice() {
  BaseDevice::Owner* self = this;
  // Only the call that swaps this pointer for null asks the driver, so a second release, or one
  // after another owner took the device, leaves it alone.
  if (device_ && device_->owner.compare_exchange_strong(self, nullptr)) {
    return Driver::ReleasePhysicalDevice(location_);
  }
  CV_LOGGER(0).Error("Physical device already released.");
  return false;
}

void TiloUSBTransport::OnClosed(int result) {
  if (!loop_->OnThread()) {
    auto self = shared_from_this();
    loop_->Perform([self, result] { self->OnClosed(result); });
    return;
  }
  const unsigned id = id_;
  if (sharing_) {
    UT_LOG().Info("Physical Device was released.");
    Report([id, result](Delegate& d) { d.UTClosed(id, result); });
  } else {
    UT_LOG().Info("Virtual Device was removed.");
    Report([id, result](Delegate& d) { d.UTClosed(id, result); });
    // On the attaching side the driver's answer is the second call that runs Stage2. The sharing
    // side arrives here from Stage2 itself and needs no further call.
    Terminate();
  }
}

void TiloUSBTransport::OnDisconnected() {
  if (!loop_->OnThread()) {
    auto self = shared_from_this();
    loop_->Perform([self] { self->OnDisconnected(); });
    return;
  }
  // A lost link on the sharing side runs both stages at once. On the attaching side it runs only
  // the first, and the second waits for the driver's answer or the forced timer.
  if (!terminating_) Terminate();
  if (sharing_) Terminate();
}

// The shared device's presence --------------------------------------------

void TiloUSBTransport::DeviceWasDetached(std::function<void()> timedOut) {
  UT_LOG().Debug("Device '%s' was detached.", deviceId_.c_str());
  {
    std::lock_guard<std::mutex> lock(resetMutex_);
    // One absence is handled once: a repeated detach before the device returns neither closes it
    // again nor starts a second timer.
    if (resetDue_) {
      UT_LOG().Warning("Device was detached. RESET packet is scheduled already.");
      return;
    }
    UT_LOG().Debug("Device was detached. Scheduling sending RESET packet on next device appear.");
    resetDue_ = true;
  }
  if (std::shared_ptr<NetTranslator> translator = CurrentTranslator()) {
    UT_LOG().Debug("Asking translator to close device.");
    translator->closeDevice();
  }
  const std::int64_t waitMs = WaitDeviceTimeoutMs();
  UT_LOG().Debug("Setting up device attach timeout (%lld ms).", static_cast<long long>(waitMs));
  auto self = shared_from_this();
  const std::uint64_t timer = loop_->PerformAfter(waitMs, [self, timedOut] {
    {
      std::lock_guard<std::mutex> lock(self->resetMutex_);
      self->attachTimer_ = 0;
    }
    CV_LOGGER(5).Tag(self->tag_).Debug("Terminating device '%s' due to timeout...",
                                         self->deviceId_.c_str());
    // Run on the own loop, so termination has begun by the time timedOut is called.
    self->Terminate();
    if (timedOut) timedOut();
    CV_LOGGER(5).Tag(self->tag_).Debug("Terminated device '%s' due to timeout.",
                                         self->deviceId_.c_str());
  });
  std::lock_guard<std::mutex> lock(resetMutex_);
  attachTimer_ = timer;
}

void TiloUSBTransport::DeviceWasAttached(bool& notClaimed) {
  const bool claimed = Driver::PhysicalDeviceWasClaimed(location_);
  notClaimed = !claimed;
  bool due;
  {
    std::lock_guard<std::mutex> lock(resetMutex_);
    due = resetDue_;
  }
  UT_LOG().Debug("was_claimed - %d; waiting_device - %d, send_reset_on_device_appeard - %d",
                 claimed ? 1 : 0, 0, due ? 1 : 0);
  // An unclaimed device changes nothing: the reset stays due and the attach timer keeps running,
  // so a later attach can still complete the return.
  if (!claimed) return;
  if (device_) {
    const std::string now = device_->GetDeviceID();
    // The device keeps the id it was shared under; one that comes back with a different id is
    // given the recorded one again.
    if (now != deviceId_) {
      UT_LOG().Warning("Updating ID of device '%s' from '%s' to '%s'", location_.c_str(),
                       now.c_str(), deviceId_.c_str());
      device_->SetDeviceID(deviceId_);
    }
  }
  UT_LOG().Debug("Device '%s' was attached.", deviceId_.c_str());
  {
    std::lock_guard<std::mutex> lock(resetMutex_);
    if (attachTimer_ != 0) {
      loop_->Cancel(attachTimer_);
      UT_LOG().Debug("Canceled device attach timeout.");
    }
    // Taken and cleared under one lock, so one detach leads to one reset: a second attach without
    // a new detach finds false and sends nothing.
    due = resetDue_;
    resetDue_ = false;
  }
  if (due) {
    UT_LOG().Debug("Sending RESET packet to peer");
    const int result = sendReset();
    if (result != 0) UT_LOG().Error("Sending RESET packet failed: %d", result);
  }
}

// Unplugs the virtual device and runs the start sequence again. The removal is not final, so the
// state becomes kRemoved, from which CreateVirtualDevice accepts a new device.
void TiloUSBTransport::HandleReset() {
  CV_LOGGER(0).Debug("Got RESET packet");
  if (sharing_) return;
  // The start sequence runs again once the removal answered or its wait is
  // over, on the own loop: this receive loop reads on meanwhile.
  auto started = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<TiloUSBTransport> weak = weak_from_this();
  auto restart = [weak, started] {
    // The answer, the return of the removal call and the timer can each get here; the first one
    // restarts and the rest do nothing.
    if (started->exchange(true)) return;
    if (auto self = weak.lock()) {
      self->loop_->Perform([self] {
        // Read when the step runs: if Stage2 has cleared crypt_ meanwhile, there is nothing to
        // restart.
        tilo::Crypt crypt = self->CurrentCrypt();
        if (crypt.valid() && crypt.GetInitData()) crypt.GetInitData()();
      });
    }
  };
  // The driver may answer from inside the removal call, before it has let
  // go of the port: the restart waits for the call's return as well.
  auto steps = std::make_shared<std::atomic<int>>(0);  // 1 answered, 2 returned
  // Whichever side comes second restarts. Answered first: fetch_or(1) gives 0, then fetch_or(2)
  // gives 1 and the code below restarts. Returned first: fetch_or(2) gives 0 and the timer is set,
  // then fetch_or(1) gives 2 and the answer restarts.
  const bool removing = RemoveVirtualDevice([steps, restart](int) {
    if (steps->fetch_or(1) & 2) restart();
  });
  // With no removal under way there is no answer to wait for, so the restart is immediate;
  // otherwise the timer limits the wait.
  if (!removing || (steps->fetch_or(2) & 1))
    restart();
  else
    loop_->PerformAfter(GetTransportTimings().resetRemovalWaitMs, restart);
}

}  // namespace corvane::USB
