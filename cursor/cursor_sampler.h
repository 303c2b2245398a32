// Samples the pointer while a recording runs: a strict repeating timer on the
// main queue reads the pointer position and the current cursor, and adds a
// changed observation to the track. Created, started, stopped and ticked on
// the main queue only.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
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
  static std::shared_ptr<CursorSampler> create(asio::io_context& mainQueue, const Platform& platform,
                                               std::shared_ptr<Timeline> timeline,
                                               std::optional<std::filesystem::path> cursorsDir,
                                               double requestedHz,
                                               std::function<double()> clock = nullptr);

  // Starts the timer; the first tick runs at once, on the main queue.
  void start();
  // Cancels the timer; no sample is added afterwards. The track is kept.
  void stop();
  // One observation (what the timer runs).
  void tick();

  // The next tick appends a sample even if nothing changed (resume).
  void setForce(bool force) { force_ = force; }
  bool force() const { return force_; }

  const CursorTrack& track() const { return track_; }
  CursorShapes& shapes() { return shapes_; }
  const CursorShapes& shapes() const { return shapes_; }
  double hz() const { return hz_; }
  double primaryHeight() const { return primaryHeight_; }
  bool running() const { return timer_.has_value(); }

 private:
  CursorSampler(asio::io_context& mainQueue, const Platform& platform,
                std::shared_ptr<Timeline> timeline,
                std::optional<std::filesystem::path> cursorsDir, double requestedHz,
                std::function<double()> clock);
  void armTimer();

  asio::io_context& mainQueue_;
  std::shared_ptr<PointerService> pointer_;
  std::shared_ptr<CursorService> cursors_;
  std::function<double()> clock_;
  CursorTrack track_;
  CursorShapes shapes_;
  double hz_;
  std::shared_ptr<Timeline> timeline_;
  std::optional<asio::steady_timer> timer_;
  bool force_ = true;
  double primaryHeight_ = 0;  // points; read once at creation

  std::chrono::steady_clock::time_point startedAt_;
  uint64_t ticksScheduled_ = 0;
  uint64_t generation_ = 0;  // tells a stale timer completion from the current one
};

}  // namespace vireo
