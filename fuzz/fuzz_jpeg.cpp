// The JPEG decoder on any bytes: no fault, and a decoded picture is whole RGB rows.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "app/JpegImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const wf::RgbImage image = wf::DecodeJpeg(data, size);
  if (image.empty()) {
    if (!image.rgb.empty() || image.width != 0 || image.height != 0) {
      std::fprintf(stderr, "jpeg check failed: an empty image holds data\n");
      std::abort();
    }
    return 0;
  }
  if (image.width < 0 || image.height < 0 ||
      image.rgb.size() != static_cast<size_t>(image.width) * image.height * 3) {
    std::fprintf(stderr, "jpeg check failed: buffer is not width*height*3\n");
    std::abort();
  }
  return 0;
}
