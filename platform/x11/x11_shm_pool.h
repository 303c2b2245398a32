// Grabbing without copies: MIT-SHM segments that XShmGetImage writes a
// frame into, recycled through a pool whose pixel buffers wrap them.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <sys/shm.h>

#include <memory>
#include <mutex>
#include <vector>

#include "platform/pixel_buffer.h"

namespace vireo::x11 {

// One MIT-SHM segment with an image header for it. Freed without the
// connection: the server lets go of a segment when the connection closes.
struct ShmSegment {
  XShmSegmentInfo info{};
  XImage* image = nullptr;
  // The number of the frame (in its stream's damage log) whose pixels the
  // segment holds; 0 when not known. A recycled segment is brought up to
  // date by grabbing only what changed since.
  uint64_t holds = 0;

  ~ShmSegment() {
    if (image) {
      image->data = nullptr;
      image->obdata = nullptr;  // points at `info`, which is not Xlib's to free
      XFree(image);
    }
    if (info.shmaddr) shmdt(info.shmaddr);
  }
};

// A segment of a frame of `width` x `height` on `dpy`'s default visual (of
// `depth` when not 0: a window's own), attached to the server; nullptr when
// the server refuses it or the image is not 32 bits a pixel.
std::unique_ptr<ShmSegment> createSegment(Display* dpy, int width, int height, int depth = 0);

// Segments that frames are grabbed into. A frame's pixel buffer wraps its
// segment and hands it back here when the last holder lets go, so frames
// reach the encoder without a copy. At most `limit` segments exist: when
// all are held downstream, the grab is skipped instead of growing memory.
class SegmentPool : public std::enable_shared_from_this<SegmentPool> {
 public:
  explicit SegmentPool(size_t limit) : limit_(limit) {}

  // On the capture thread. Nullptr when every segment is in use.
  std::unique_ptr<ShmSegment> take(Display* dpy, int width, int height, int depth = 0);
  // Any thread.
  void giveBack(std::unique_ptr<ShmSegment> segment);
  // A pixel buffer over the segment's image; the segment comes back here
  // when the buffer's last holder lets go.
  std::shared_ptr<PixelBuffer> wrap(std::unique_ptr<ShmSegment> segment, int width, int height);

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<ShmSegment>> idle_;
  size_t allocated_ = 0;
  size_t limit_;
};

}  // namespace vireo::x11
