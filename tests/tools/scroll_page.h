// The text-like page the scrolling benchmarks draw, one definition for every
// program that draws it (an X11 client, a Wayland client, a PipeWire
// producer), so that each capture path records the same picture: a 960 x 540
// window whose page moves up 4 pixels a frame; the strip that comes in at the
// bottom holds a slice of a line of word-sized blocks.
#pragma once

namespace vireo::bench {

constexpr int kPageWidth = 960;
constexpr int kPageHeight = 540;
constexpr int kPageStep = 4;  // pixels scrolled a frame
constexpr int kPageLine = 16;
constexpr unsigned kPagePaper = 0xffffff;
constexpr unsigned kPageInk = 0x202020;

// Calls word(x, width) for each block of ink in the strip that comes in
// after `scrolled` pixels have gone by (none between lines).
template <typename Word>
void forEachWordInStrip(int scrolled, Word&& word) {
  if (scrolled % kPageLine >= 10) return;
  unsigned lineSeed = unsigned(scrolled / kPageLine) * 2654435761u;
  for (int x = 20; x < kPageWidth - 40;) {
    lineSeed = lineSeed * 1103515245u + 12345u;
    const int width = 12 + int((lineSeed >> 16) % 60);
    word(x, width);
    x += width + 8;
  }
}

}  // namespace vireo::bench
