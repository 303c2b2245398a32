// One screen-cast video stream from PipeWire, received into shared memory on
// PipeWire's thread loop: BGRx/BGRA frames of the size the producer
// negotiates (again when it renegotiates), with their presentation time, and
// the cursor metadata of every buffer, frame or not.
//
// Threads: start and stop from one thread (the capture stream's control
// thread); the handlers run on PipeWire's loop thread. A frame's pixels are
// valid only during onFrame, unless the consumer keeps them (keep()): then
// the buffer goes back to the producer when the last copy of what keep()
// returned goes, on any thread, even after stop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/frame_damage.h"
#include "platform/wayland/cursor_metadata.h"

namespace vireo {

struct StreamFrameView {
  const uint8_t* pixels = nullptr;  // BGRA byte order (alpha undefined for BGRx)
  int width = 0;                    // pixels, after the producer's crop
  int height = 0;
  size_t stride = 0;  // bytes per row
  double presentationTime = 0;  // host seconds
  // Where the picture changed since the frame handed on before (view
  // coordinates, from the producer's damage metadata of every buffer since);
  // nothing when some buffer did not tell, or when the producer's buffer
  // numbers show that buffers went by unseen.
  std::optional<std::vector<DamageRect>> damage;
  // Keeps the pixels readable for as long as the result is held; null when
  // the frame cannot be kept (the consumer copies it then). Once per frame,
  // during onFrame only.
  std::function<std::shared_ptr<void>()> keep;
};

class PipeWireStream {
 public:
  struct Handlers {
    // True when the frame was a new picture to the consumer (counted for benchmarks).
    std::function<bool(const StreamFrameView&)> onFrame;
    std::function<void(const CursorMetadata&)> onCursor;
    // The stream ended by itself (producer gone, PipeWire gone); once.
    std::function<void(const std::string&)> onEnd;
  };

  PipeWireStream();
  ~PipeWireStream();
  PipeWireStream(const PipeWireStream&) = delete;
  PipeWireStream& operator=(const PipeWireStream&) = delete;

  // Connects through `fd` (taken over, -1 = the default PipeWire socket) to
  // node `nodeId`, offering at most `maxFps` frames a second, and waits (at
  // most a few seconds) until the formats are agreed. The error text on failure.
  std::optional<std::string> start(int fd, uint32_t nodeId, int maxFps, Handlers handlers);
  // Disconnects; no handler runs after it returns. Safe twice.
  void stop();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vireo
