// libpng's warnings ("libpng warning: iCCP: ..."), shown only with --verbose.
// OpenCV makes its PNG readers with png_create_read_struct and no warning
// handler, so libpng would print them on stderr itself. This definition in
// the program takes the place of libpng's for OpenCV (the dynamic linker
// binds the program's symbols first) and makes the same reader through
// png_create_read_struct_2, with a handler when its caller gave none.
#include <png.h>

#include <cstdio>

#include "base/verbosity.h"

namespace {

void warning(png_structp, png_const_charp message) {
  if (zvecli::verbose()) std::fprintf(stderr, "libpng warning: %s\n", message);
}

}  // namespace

extern "C" png_structp png_create_read_struct(png_const_charp version, png_voidp errorData, png_error_ptr onError,
                                              png_error_ptr onWarning) {
  return png_create_read_struct_2(version, errorData, onError, onWarning ? onWarning : warning, nullptr, nullptr,
                                  nullptr);
}
