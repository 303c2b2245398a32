// Cutting the recorded area out of a monitor's stream frame. Pure functions
// over pixel rows (4 bytes a pixel), tested without a stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/geometry.h"
#include "platform/frame_damage.h"

namespace vireo {

struct CropPlan {
  int x = 0;  // the source rectangle, stream pixels
  int y = 0;
  int width = 0;
  int height = 0;
  int outWidth = 0;  // the delivered frame; differs from the source only when scaled
  int outHeight = 0;
  bool empty() const { return width <= 0 || height <= 0 || outWidth <= 0 || outHeight <= 0; }
};

// The pixels of `area` (display-local points) on a frame of `frameWidth` x
// `frameHeight` stream pixels at `scale` pixels per point, clipped to the
// frame, delivered at `outWidth` x `outHeight` (0: the source's size).
CropPlan planCrop(int frameWidth, int frameHeight, double scale, const Rect& area, int outWidth, int outHeight);

// Copies (nearest-neighbour scaled when the sizes differ) the plan's area.
void copyCrop(const uint8_t* frame, size_t frameStride, const CropPlan& plan, uint8_t* out, size_t outStride);

// Whether `previous` (a frame made by copyCrop with the same plan) already
// shows what `frame` has in the plan's area. False whenever scaled.
bool sameCrop(const uint8_t* frame, size_t frameStride, const CropPlan& plan, const uint8_t* previous,
              size_t previousStride);

// Where `frame` differs in the plan's area from `previous` (a frame made by
// copyCrop with the same unscaled plan), in the area's coordinates: each of
// `candidates` (the area's coordinates; the whole area when nothing) cut
// down to its rows that differ, and left out when none does. Only the
// candidates are read, so a producer's damage keeps the cost to what it
// names.
std::vector<DamageRect> changedParts(const uint8_t* frame, size_t frameStride, const CropPlan& plan,
                                     const uint8_t* previous, size_t previousStride,
                                     const std::optional<std::vector<DamageRect>>& candidates);

}  // namespace vireo
