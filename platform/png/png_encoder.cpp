/*
 * Encodes an RGBA image to PNG in memory with libpng, whose output goes through appendBytes into a
 * string instead of a file. WriteStruct frees libpng's state on each way out, including the return
 * taken after a libpng error.
 */
#include "platform/png_encoder.h"

#include <png.h>

#include <csetjmp>
#include <memory>

namespace vireo {
namespace {

void appendBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

void flushNothing(png_structp) {}

struct WriteStruct {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~WriteStruct() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

}  // namespace

std::optional<std::string> encodePng(const uint8_t* rgba, int width, int height) {
  if (!rgba || width <= 0 || height <= 0) return std::nullopt;
  WriteStruct ws;
  ws.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!ws.png) return std::nullopt;
  ws.info = png_create_info_struct(ws.png);
  if (!ws.info) return std::nullopt;

  // Declared before setjmp, so a longjmp skips neither its constructor nor its destructor.
  std::string out;
  // libpng reports errors by longjmp; nothing with a destructor is created
  // between here and the end of the encoding.
  if (setjmp(png_jmpbuf(ws.png))) return std::nullopt;
  png_set_write_fn(ws.png, &out, appendBytes, flushNothing);
  png_set_IHDR(ws.png, ws.info, png_uint_32(width), png_uint_32(height), 8,
               PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(ws.png, ws.info);
  for (int y = 0; y < height; ++y) {
    // The casts keep the offset out of int arithmetic; row 2 of an image 3 pixels wide starts at
    // byte 24.
    png_write_row(ws.png, const_cast<png_bytep>(rgba + size_t(y) * size_t(width) * 4));
  }
  png_write_end(ws.png, nullptr);
  return out;
}

}  // namespace vireo
