// The sampler against a real X server: a client shows a custom cursor under
// the pointer; the sampler notices the change, records the position and
// registers the shape as "custom-…" with its image saved.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <functional>
#include <regex>

#include "cursor/cursor_sampler.h"
#include "platform/platform.h"
#include "tests/support/process.h"
#include "tests/support/xvfb.h"

namespace vireo {
namespace {

// Straight RGBA of a PNG file; empty when it cannot be read.
std::vector<uint8_t> readPng(const std::string& path, int* width) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) return {};
  *width = int(image.width);
  return rgba;
}

TEST(CursorSampling, CustomCursorUnderThePointerIsRegisteredAndSaved) {
  test::XvfbServer x(800, 600);
  // The process's X connection is opened on first use, from these.
  setenv("DISPLAY", x.display().c_str(), 1);
  setenv("XCURSOR_THEME", "DMZ-White", 1);
  setenv("XCURSOR_SIZE", "24", 1);
  test::TempDir dir;

  asio::io_context queue;
  auto timeline = std::make_shared<Timeline>();
  auto sampler = CursorSampler::create(queue, defaultPlatform(), timeline, dir.path(), 240);
  EXPECT_EQ(sampler->primaryHeight(), 600);
  // Runs the sampler until `done` holds; how long that takes depends on the
  // machine's load, so the limit is generous.
  const auto runUntil = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      queue.restart();
      queue.run_for(std::chrono::milliseconds(20));
    }
    return done();
  };
  sampler->start();
  ASSERT_TRUE(runUntil([&] { return !sampler->track().samples().empty(); }));
  const size_t before = sampler->track().samples().size();

  test::Process client({std::string(VIREO_TEST_TOOLS_DIR) + "/cursor_client", "custom", "200", "150"});
  ASSERT_TRUE(client.waitForOutput(1, "ready", std::chrono::seconds(10)));
  // The disc under the pointer at (200, 150).
  ASSERT_TRUE(runUntil([&] {
    const auto& samples = sampler->track().samples();
    return samples.size() > before && samples.back().x == 200 && samples.back().y == 150 &&
           sampler->shapes().shapes()[size_t(samples.back().shape)].custom;
  }));
  // More ticks over the same cursor add no fingerprint.
  queue.restart();
  queue.run_for(std::chrono::milliseconds(100));
  sampler->stop();

  const auto& samples = sampler->track().samples();
  ASSERT_GT(samples.size(), before);
  const auto& last = samples.back();
  EXPECT_EQ(last.x, 200);
  EXPECT_EQ(last.y, 150);
  const auto& shape = sampler->shapes().shapes()[size_t(last.shape)];
  EXPECT_TRUE(std::regex_match(shape.id, std::regex("custom-[0-9a-f]{12}"))) << shape.id;
  EXPECT_TRUE(shape.custom);
  EXPECT_EQ(shape.hotspot, (Point{10, 10}));
  EXPECT_EQ(shape.size, (Size{20, 20}));
  // The root cursor and the disc: one fingerprint each, however many ticks.
  EXPECT_EQ(sampler->shapes().fingerprints(), 2);

  int width = 0;
  const auto rgba = readPng(dir.file(shape.id + ".png"), &width);
  ASSERT_EQ(rgba.size(), 20u * 20 * 4);
  const auto pixel = [&](int px, int py) {
    const size_t at = size_t(py * width + px) * 4;
    return std::vector<uint8_t>(rgba.begin() + long(at), rgba.begin() + long(at) + 4);
  };
  EXPECT_EQ(pixel(5, 10), (std::vector<uint8_t>{255, 45, 85, 255}));  // the disc
  EXPECT_EQ(pixel(10, 10), (std::vector<uint8_t>{255, 255, 255, 255}));  // the bar
  EXPECT_EQ(pixel(0, 0)[3], 0);  // outside the disc
}

}  // namespace
}  // namespace vireo
