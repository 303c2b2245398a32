/*
 * Creates shared memory images and passes them round between the grabbing thread and the holders
 * of finished frames. A segment is taken, filled, wrapped in a pixel buffer and comes back when
 * that buffer is dropped, on whichever thread that happens; the mutex guards the idle list and the
 * count for this reason.
 */
#include "platform/x11/x11_shm_pool.h"

#include <sys/ipc.h>

#include "platform/x11/x11_connection.h"

namespace vireo::x11 {

std::unique_ptr<ShmSegment> createSegment(Display* dpy, int width, int height, int depth) {
  auto segment = std::make_unique<ShmSegment>();
  const int screen = DefaultScreen(dpy);
  segment->image = XShmCreateImage(dpy, DefaultVisual(dpy, screen), depth ? unsigned(depth) : DefaultDepth(dpy, screen),
                                   ZPixmap, nullptr,
                                   &segment->info, width, height);
  // Each early return leaves cleaning up to the segment's destructor, which copes with a
  // half-built one: it detaches memory only once shmaddr is set.
  if (!segment->image || segment->image->bits_per_pixel != 32) return nullptr;
  const size_t bytes = size_t(segment->image->bytes_per_line) * size_t(height);
  segment->info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (segment->info.shmid < 0) return nullptr;
  void* address = shmat(segment->info.shmid, nullptr, 0);
  // shmat reports failure with -1, not null. The segment is not yet marked for removal at this
  // point, so it has to be removed here or it would outlast the process.
  if (address == reinterpret_cast<void*>(-1)) {
    shmctl(segment->info.shmid, IPC_RMID, nullptr);
    return nullptr;
  }
  segment->info.shmaddr = segment->image->data = static_cast<char*>(address);
  segment->info.readOnly = False;
  bool attached = false;
  {
    // A refusal by the server, such as one on another machine, comes back as an X error and not
    // through the return value, hence the trap.
    x11::ErrorTrap trap(dpy);
    attached = XShmAttach(dpy, &segment->info) && !trap.failed();
  }
  // Marked for removal now, so it goes away with the last user even if the
  // process dies.
  shmctl(segment->info.shmid, IPC_RMID, nullptr);
  if (!attached) return nullptr;
  return segment;
}

// An idle segment is handed out without looking at its size or depth, so all calls on one pool
// must ask for the same ones.
std::unique_ptr<ShmSegment> SegmentPool::take(Display* dpy, int width, int height, int depth) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!idle_.empty()) {
      auto segment = std::move(idle_.back());
      idle_.pop_back();
      return segment;
    }
    if (allocated_ >= limit_) return nullptr;
  }
  // Made outside the lock, so a frame being returned needn't wait for the server. The limit still
  // holds because a single thread takes segments.
  auto segment = createSegment(dpy, width, height, depth);
  if (segment) {
    std::lock_guard<std::mutex> guard(mutex_);
    ++allocated_;
  }
  return segment;
}

void SegmentPool::giveBack(std::unique_ptr<ShmSegment> segment) {
  std::lock_guard<std::mutex> guard(mutex_);
  idle_.push_back(std::move(segment));
}

// The pool must be owned by a shared_ptr for weak_from_this to work. The buffer holds the pool
// weakly: a frame that outlives the pool frees its segment itself.
std::shared_ptr<PixelBuffer> SegmentPool::wrap(std::unique_ptr<ShmSegment> segment, int width, int height) {
  XImage* image = segment->image;
  std::weak_ptr<SegmentPool> weakPool = weak_from_this();
  ShmSegment* raw = segment.release();
  std::shared_ptr<void> owner(raw, [weakPool](void* p) {
    std::unique_ptr<ShmSegment> owned(static_cast<ShmSegment*>(p));
    if (auto pool = weakPool.lock()) pool->giveBack(std::move(owned));
  });
  return std::make_shared<PixelBuffer>(width, height, size_t(image->bytes_per_line),
                                       reinterpret_cast<uint8_t*>(image->data), std::move(owner));
}

}  // namespace vireo::x11
