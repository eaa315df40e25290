#pragma once

#include <cstddef>
#include <vector>

namespace wf {

// A decoded picture: rows of 8-bit RGB, 3 bytes a pixel, no padding between rows.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;

  bool empty() const { return width == 0 || height == 0; }
};

// Decodes a JPEG held in memory with libjpeg. Whatever cannot be decoded in full (not a JPEG,
// cut short, corrupt, an unsupported colour model, an absurd size) gives an empty image; the
// library's complaints are kept off the terminal.
RgbImage DecodeJpeg(const unsigned char* data, std::size_t size);

}  // namespace wf
