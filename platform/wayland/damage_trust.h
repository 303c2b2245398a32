// When a screen-cast stream's damage metadata may be trusted. A producer
// names where each buffer changed; a buffer that went by unseen (PipeWire
// keeps only the newest for a late consumer) takes its changes with it, and
// a compositor may simply forget to name a change. Pure.
#pragma once

#include <cstdint>
#include <optional>

namespace vireo {

// The producer's numbering of its buffers (spa_meta_header.seq), frames and
// cursor-only buffers alike.
class BufferSequence {
 public:
  // `seq`: the next buffer's number, nothing when it carries none. False
  // when its number says buffers were missed since the last one seen (a
  // jump, or a count that went back): what changed since is not known.
  // Producers that do not number (the same number every time) never miss.
  bool follows(std::optional<uint64_t> seq);

 private:
  std::optional<uint64_t> last_;
};

// A bounded heal for changes the damage did not name: once a frame was
// handed on trusting the producer's damage, the first frame at least
// kInterval after the last one handed on whole is taken whole again.
class WholeRefreshPacer {
 public:
  static constexpr double kInterval = 1.0;  // seconds, as X11's recheck

  // Whether the frame at host time `now` is to be taken whole.
  bool due(double now) const;
  // A frame went on changed everywhere, as far as anyone downstream knows.
  void handedOnWhole(double now);
  // A frame went on changed only where the producer's damage led. (One
  // compared everywhere owes nothing new and heals nothing either.)
  void handedOnTrustingDamage(double now);

 private:
  std::optional<double> lastWhole_;
  bool owed_ = false;
};

}  // namespace vireo
