// A live H.264 recording skips the blocks its frames say did not change:
// every decoded frame must still show what was on screen, as closely where
// blocks were skipped as where they were coded, however the changes were
// spread over frames dropped, repeated or handed on.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstring>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "platform/ffmpeg/ffmpeg_media_writer.h"
#include "platform/ffmpeg/picture_converter.h"
#include "tests/support/xvfb.h"

namespace vireo {
namespace {

constexpr int kWidth = 320, kHeight = 184;  // a half block at the bottom
constexpr int kBlock = 16;
constexpr int kColumns = (kWidth + kBlock - 1) / kBlock, kRows = (kHeight + kBlock - 1) / kBlock;

std::shared_ptr<PixelBuffer> newFrame() {
  auto memory = std::make_shared<std::vector<uint8_t>>(size_t(kWidth) * kHeight * 4);
  return std::make_shared<PixelBuffer>(kWidth, kHeight, size_t(kWidth) * 4, memory->data(), memory);
}

// Text-like content: a flat colour with a few dots of another.
void paint(PixelBuffer& frame, const DamageRect& r, std::mt19937& random) {
  const uint32_t ground = random(), ink = random();
  for (int y = std::max(0, r.y); y < std::min(kHeight, r.y + r.height); ++y) {
    for (int x = std::max(0, r.x); x < std::min(kWidth, r.x + r.width); ++x) {
      const uint32_t colour = random() % 50 == 0 ? ink : ground;
      std::memcpy(frame.baseAddress() + size_t(y) * frame.bytesPerRow() + size_t(x) * 4, &colour, 4);
    }
  }
}

// The luma of every frame of the file's video track, in order.
std::vector<std::vector<uint8_t>> decodeLuma(const std::string& path) {
  std::vector<std::vector<uint8_t>> frames;
  AVFormatContext* input = nullptr;
  if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) return frames;
  avformat_find_stream_info(input, nullptr);
  const int index = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const AVCodec* codec = index < 0 ? nullptr : avcodec_find_decoder(input->streams[index]->codecpar->codec_id);
  AVCodecContext* decoder = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (decoder && avcodec_parameters_to_context(decoder, input->streams[index]->codecpar) >= 0 &&
      avcodec_open2(decoder, codec, nullptr) >= 0) {
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto receive = [&] {
      while (avcodec_receive_frame(decoder, frame) >= 0) {
        std::vector<uint8_t> luma(size_t(kWidth) * kHeight);
        for (int y = 0; y < kHeight; ++y) std::memcpy(&luma[size_t(y) * kWidth], frame->data[0] + y * frame->linesize[0], kWidth);
        frames.push_back(std::move(luma));
      }
    };
    while (av_read_frame(input, packet) >= 0) {
      if (packet->stream_index == index) avcodec_send_packet(decoder, packet);
      av_packet_unref(packet);
      receive();
    }
    avcodec_send_packet(decoder, nullptr);
    receive();
    av_frame_free(&frame);
    av_packet_free(&packet);
  }
  avcodec_free_context(&decoder);
  avformat_close_input(&input);
  return frames;
}

// Mean squared luma error of each block of `decoded` against `shown`.
std::vector<double> blockErrors(const std::vector<uint8_t>& decoded, const AVFrame& shown) {
  std::vector<double> errors(size_t(kColumns) * kRows);
  for (int row = 0; row < kRows; ++row) {
    for (int col = 0; col < kColumns; ++col) {
      double sum = 0;
      int n = 0;
      for (int y = row * kBlock; y < std::min(kHeight, (row + 1) * kBlock); ++y) {
        for (int x = col * kBlock; x < std::min(kWidth, (col + 1) * kBlock); ++x, ++n) {
          const double d = double(decoded[size_t(y) * kWidth + x]) - shown.data[0][y * shown.linesize[0] + x];
          sum += d * d;
        }
      }
      errors[size_t(row) * kColumns + col] = sum / n;
    }
  }
  return errors;
}

TEST(VideoHints, EveryDecodedFrameShowsTheScreenWhereBlocksStoodStill) {
  test::TempDir dir;
  const std::string path = dir.file("hints.mp4");
  FfmpegMediaService service;
  MediaWriterCreation created = service.createWriter(path);
  ASSERT_TRUE(created.writer);
  MediaWriter& w = *created.writer;
  VideoTrackSettings video;
  video.width = kWidth;
  video.height = kHeight;
  video.fps = 30;
  video.realtime = true;
  // Coarse enough that the rate control's quantiser settles: the encoder
  // skips a flagged block only where its reference was coded as finely.
  video.averageBitRate = 1'000'000;
  auto input = w.addVideoInput(video);
  ASSERT_TRUE(input);
  ASSERT_TRUE(w.startWriting());

  std::mt19937 random(7);
  auto log = std::make_shared<FrameDamageLog>();
  auto screen = newFrame();
  paint(*screen, {0, 0, kWidth, kHeight}, random);
  screen->setDamage(log, log->record(std::nullopt));
  // What each file frame should show, and which of its blocks nothing
  // touched since the frame before it in the file.
  std::vector<std::shared_ptr<PixelBuffer>> shown = {screen};
  std::vector<std::vector<bool>> still = {std::vector<bool>(size_t(kColumns) * kRows, false)};
  ASSERT_TRUE(w.appendPixelBuffer(*input, screen, MediaTime::fromSeconds(0, 90000)));
  std::vector<bool> untouched(size_t(kColumns) * kRows, true);
  const int frames = 150;
  for (int i = 1; i < frames; ++i) {
    const MediaTime time = MediaTime::fromSeconds(double(i) / video.fps, 90000);
    if (i % 9 == 0) {  // the screen stood still
      ASSERT_TRUE(w.appendRepeatedFrame(*input, time));
      shown.push_back(shown.back());
      still.push_back(std::vector<bool>(size_t(kColumns) * kRows, true));
      continue;
    }
    auto next = newFrame();
    std::memcpy(next->baseAddress(), screen->baseAddress(), size_t(kWidth) * kHeight * 4);
    // A few small changes: glyphs typed, a cursor moved, some across block
    // edges or past the picture's edges.
    std::vector<DamageRect> changed;
    for (int n = int(random() % 3) + 1; n > 0; --n) {
      const DamageRect r{int(random() % (kWidth + 8)) - 8, int(random() % (kHeight + 8)) - 8,
                         int(random() % 24) + 1, int(random() % 24) + 1};
      paint(*next, r, random);
      changed.push_back(r);
      for (int row = 0; row < kRows; ++row) {
        for (int col = 0; col < kColumns; ++col) {
          if (r.x < (col + 1) * kBlock && col * kBlock < r.x + r.width && r.y < (row + 1) * kBlock &&
              row * kBlock < r.y + r.height) {
            untouched[size_t(row) * kColumns + col] = false;
          }
        }
      }
    }
    next->setDamage(log, log->record(changed));
    screen = next;
    if (i % 4 == 0) continue;  // a frame dropped before the writer
    ASSERT_TRUE(w.appendPixelBuffer(*input, next, time));
    shown.push_back(next);
    still.push_back(untouched);
    std::fill(untouched.begin(), untouched.end(), true);
  }
  w.endSession(MediaTime::fromSeconds(double(frames) / video.fps, 90000));
  std::promise<MediaWriterStatus> finished;
  w.finishWriting([&] { finished.set_value(w.status()); });
  ASSERT_EQ(finished.get_future().get(), MediaWriterStatus::completed);

  const std::vector<std::vector<uint8_t>> decoded = decodeLuma(path);
  ASSERT_EQ(decoded.size(), shown.size());
  auto converter = PictureConverter::create(kWidth, kHeight);
  double worstStill = 0, worstCoded = 0, sumStill = 0, sumCoded = 0;
  int nStill = 0, nCoded = 0;
  for (size_t f = 0; f < decoded.size(); ++f) {
    shown[f]->setDamage(nullptr, 0);  // converted whole
    ASSERT_EQ(converter->fill(*shown[f]), 0);
    const std::vector<double> errors = blockErrors(decoded[f], *converter->picture());
    for (size_t b = 0; b < errors.size(); ++b) {
      if (still[f][b]) {
        worstStill = std::max(worstStill, errors[b]);
        sumStill += errors[b];
        ++nStill;
      } else {
        worstCoded = std::max(worstCoded, errors[b]);
        sumCoded += errors[b];
        ++nCoded;
      }
    }
  }
  ASSERT_GT(nStill, 0);
  ASSERT_GT(nCoded, 0);
  // Coding errs by a few levels at this rate; a stale block shows an
  // earlier picture, another colour altogether (thousands).
  EXPECT_LT(std::max(worstStill, worstCoded), 64.0) << "a block shows an earlier picture";
  EXPECT_LE(worstStill, std::max(worstCoded, 4.0)) << "mean still " << sumStill / nStill << ", coded " << sumCoded / nCoded;
  EXPECT_LE(sumStill / nStill, sumCoded / nCoded + 1.0);
}

}  // namespace
}  // namespace vireo
