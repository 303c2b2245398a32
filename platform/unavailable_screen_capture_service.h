// The screen-capture service of a build or system without a capture
// backend: it lists nothing and creates no stream, so a live start fails
// with a message while generated-frame recordings still work.
#pragma once

#include "platform/screen_capture_service.h"

namespace vireo {

class UnavailableScreenCaptureService : public ScreenCaptureService {
 public:
  void getShareableContent(
      std::function<void(std::optional<ShareableContent>, std::optional<CaptureError>)> completion) override {
    completion(std::nullopt, CaptureError{"no screen-capture backend in this build", 0});
  }
  std::shared_ptr<CaptureStream> createStream(const ContentFilter&, const StreamConfiguration&,
                                              std::weak_ptr<StreamDelegate>) override {
    return nullptr;
  }
};

}  // namespace vireo
