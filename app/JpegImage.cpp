#include "app/JpegImage.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace wf {
namespace {

// Far larger than any picture of ours; keeps a forged header from asking for gigabytes.
constexpr unsigned kMaxSide = 16384;
constexpr unsigned long long kMaxPixels = 64ull * 1024 * 1024;

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

[[noreturn]] void ErrorExit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

// libjpeg only warns about a cut-short or corrupt stream and fills the rest with grey; we want
// all or nothing, so a warning ends the decoding too.
void EmitMessage(j_common_ptr cinfo, int level) {
  if (level < 0) ErrorExit(cinfo);
}

void OutputMessage(j_common_ptr) {}

// Kept apart from DecodeJpeg so that nothing of the caller's frame is touched between setjmp
// and a longjmp back to it: the state lives in the caller's objects, reached by reference.
bool DecodeInto(const unsigned char* data, std::size_t size, jpeg_decompress_struct& cinfo,
                ErrorManager& errors, RgbImage& out) {
  if (setjmp(errors.jump) != 0) return false;
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) return false;
  if (cinfo.image_width == 0 || cinfo.image_height == 0 || cinfo.image_width > kMaxSide ||
      cinfo.image_height > kMaxSide ||
      static_cast<unsigned long long>(cinfo.image_width) * cinfo.image_height > kMaxPixels) {
    return false;
  }
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  if (cinfo.output_components != 3) return false;
  const std::size_t stride = static_cast<std::size_t>(cinfo.output_width) * 3;
  out.rgb.assign(stride * cinfo.output_height, 0);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.rgb.data() + stride * cinfo.output_scanline;
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) return false;
  }
  jpeg_finish_decompress(&cinfo);
  out.width = static_cast<int>(cinfo.output_width);
  out.height = static_cast<int>(cinfo.output_height);
  return true;
}

}  // namespace

RgbImage DecodeJpeg(const unsigned char* data, std::size_t size) {
  RgbImage image;
  if (data == nullptr || size == 0 || size > 0xFFFFFFFFu) return image;
  jpeg_decompress_struct cinfo;
  std::memset(&cinfo, 0, sizeof cinfo);
  ErrorManager errors;
  std::memset(&errors, 0, sizeof errors);
  cinfo.err = jpeg_std_error(&errors.pub);
  errors.pub.error_exit = ErrorExit;
  errors.pub.emit_message = EmitMessage;
  errors.pub.output_message = OutputMessage;
  const bool decoded = DecodeInto(data, size, cinfo, errors, image);
  // Safe on a zeroed object too: it frees only what the library had allocated.
  jpeg_destroy_decompress(&cinfo);
  if (!decoded) return RgbImage{};
  return image;
}

}  // namespace wf
