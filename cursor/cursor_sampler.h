// Samples the pointer while a recording runs: a strict repeating timer reads
// the pointer position and the current cursor, and adds a changed
// observation to the track.
//
// The timer runs on `queue`, which the session runs on a thread of its own:
// reading the pointer waits on the display server, and a server that stops
// answering must hold up the sampling only, never the main queue's commands
// and watchdogs. Created, started and stopped on the main queue; ticks run
// on `queue` (or wherever a test calls `tick`). The track and the shapes
// change only inside a tick, under a lock that is never held while the
// server is asked; once `stop` has returned they no longer change and the
// main queue may read them.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "capture/timeline.h"
#include "cursor/cursor_shapes.h"
#include "cursor/cursor_track.h"
#include "platform/platform.h"

namespace vireo {

// The requested rate limited to 60 … 240 Hz; a rate that is not a number gives 60.
double clampSampleRate(double requestedHz);

class CursorSampler : public std::enable_shared_from_this<CursorSampler> {
 public:
  // `platform` must provide displays, pointer and cursors. `clock` gives
  // host-clock seconds (the Timeline's clock).
  static std::shared_ptr<CursorSampler> create(asio::io_context& queue, const Platform& platform,
                                               std::shared_ptr<Timeline> timeline,
                                               std::optional<std::filesystem::path> cursorsDir,
                                               double requestedHz,
                                               std::function<double()> clock = nullptr);

  // Starts the timer; the first tick runs at once, on the queue.
  void start();
  // Stops the timer; no sample is added once this returns, even by a tick
  // that is waiting on the server now. The track is kept. Never waits on
  // the server.
  void stop();
  // One observation (what the timer runs).
  void tick();

  // For an area that moves (a recorded window): its top-left corner now, in
  // global display points; positions are taken from it, so the track is in
  // the area's own coordinates. Before start.
  void followArea(std::function<Point()> origin) { areaOrigin_ = std::move(origin); }

  // The next tick appends a sample even if nothing changed (resume).
  void setForce(bool force) { force_ = force; }
  bool force() const { return force_; }

  // Read after stop(), or on the thread that ticks.
  const CursorTrack& track() const { return track_; }
  CursorShapes& shapes() { return shapes_; }
  const CursorShapes& shapes() const { return shapes_; }
  double hz() const { return hz_; }
  double primaryHeight() const { return primaryHeight_; }
  bool running() const { return running_; }

 private:
  CursorSampler(asio::io_context& queue, const Platform& platform,
                std::shared_ptr<Timeline> timeline,
                std::optional<std::filesystem::path> cursorsDir, double requestedHz,
                std::function<double()> clock);
  void armTimer();

  asio::io_context& queue_;
  std::shared_ptr<PointerService> pointer_;
  std::shared_ptr<CursorService> cursors_;
  std::function<double()> clock_;
  std::function<Point()> areaOrigin_;
  CursorTrack track_;
  CursorShapes shapes_;
  double hz_;
  std::shared_ptr<Timeline> timeline_;
  std::optional<asio::steady_timer> timer_;  // on the queue's thread only, once started
  std::atomic<bool> force_{true};
  std::atomic<bool> running_{false};
  std::mutex lock_;  // the track and the shapes; `stopped_`
  bool stopped_ = false;
  double primaryHeight_ = 0;  // points; read once at creation

  std::chrono::steady_clock::time_point startedAt_;
  uint64_t ticksScheduled_ = 0;
  std::atomic<uint64_t> generation_{0};  // tells a stale timer completion from the current one
};

}  // namespace vireo
