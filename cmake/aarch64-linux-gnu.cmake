# Cross build for aarch64-linux-gnu with Debian's cross compilers.
#
#   cmake -S . -B build-aarch64 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# The sysroot is ZVE_AARCH64_DEPS (default /opt/zve-face-arm64), the arm64
# root tree that scripts/cross_setup.sh makes with mmdebstrap: headers,
# libraries, CMake packages (OpenCV's under
# usr/lib/aarch64-linux-gnu/cmake/opencv4) and pkg-config files are found
# there. Programs (flatc, the code generators) always come from the host.
#
# Tests run through CMAKE_CROSSCOMPILING_EMULATOR: qemu-aarch64-static with
# the tree as the guest's root (its loader and C library) and its library
# folders on the library path, so ctest and gtest_discover_tests work
# unchanged.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(ZVE_CROSS_TRIPLE aarch64-linux-gnu)
find_program(CMAKE_C_COMPILER NAMES ${ZVE_CROSS_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${ZVE_CROSS_TRIPLE}-g++ REQUIRED)

# Toolchain files are read again for every try_compile project; the cache
# and the environment carry the setting into those.
if(NOT DEFINED ZVE_AARCH64_DEPS)
  if(DEFINED ENV{ZVE_AARCH64_DEPS})
    set(ZVE_AARCH64_DEPS "$ENV{ZVE_AARCH64_DEPS}")
  else()
    set(ZVE_AARCH64_DEPS /opt/zve-face-arm64)
  endif()
endif()
set(ZVE_AARCH64_DEPS "${ZVE_AARCH64_DEPS}" CACHE PATH
    "arm64 root tree, the sysroot (scripts/cross_setup.sh)")
set(ENV{ZVE_AARCH64_DEPS} "${ZVE_AARCH64_DEPS}")

set(CMAKE_SYSROOT "${ZVE_AARCH64_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config: the tree's .pc files only, their paths prefixed with it.
set(ENV{PKG_CONFIG_LIBDIR}
    "${ZVE_AARCH64_DEPS}/usr/lib/${ZVE_CROSS_TRIPLE}/pkgconfig:${ZVE_AARCH64_DEPS}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ZVE_AARCH64_DEPS}")

# The tree has no loader cache (ldconfig is not run in it): its library
# folders go on the library path. A few packages that are not Multi-Arch,
# such as HDF4 and armadillo under GDAL, keep theirs in usr/lib.
find_program(ZVE_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(ZVE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      "${ZVE_QEMU_AARCH64};-L;${ZVE_AARCH64_DEPS};-E;LD_LIBRARY_PATH=/lib/${ZVE_CROSS_TRIPLE}:/usr/lib/${ZVE_CROSS_TRIPLE}:/usr/lib")
endif()
