# Cross build for aarch64-linux-gnu with Debian's cross compilers.
#
#   cmake -S . -B build-aarch64 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# Libraries and headers are looked up, in this order, in
#   - ZVE_AARCH64_DEPS (default /opt/zve-face-arm64):
#     arm64 Debian packages unpacked by scripts/cross_setup.sh,
#   - the host root, where Multi-Arch arm64 packages keep their libraries
#     under /usr/lib/aarch64-linux-gnu (OpenCV's CMake package under
#     /usr/lib/aarch64-linux-gnu/cmake/opencv4),
#   - /usr/aarch64-linux-gnu, the cross toolchain's libc and libstdc++.
# Programs (flatc, the code generators) always come from the host.
#
# Tests run through CMAKE_CROSSCOMPILING_EMULATOR: qemu-aarch64-static with
# the toolchain's loader and the unpacked libraries on its library path, so
# ctest and gtest_discover_tests work unchanged.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(ZVE_CROSS_TRIPLE aarch64-linux-gnu)
find_program(CMAKE_C_COMPILER NAMES ${ZVE_CROSS_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${ZVE_CROSS_TRIPLE}-g++ REQUIRED)

# Toolchain files are read again for every try_compile project; the cache
# and the environment carry the settings into those.
if(NOT DEFINED ZVE_AARCH64_DEPS)
  if(DEFINED ENV{ZVE_AARCH64_DEPS})
    set(ZVE_AARCH64_DEPS "$ENV{ZVE_AARCH64_DEPS}")
  else()
    set(ZVE_AARCH64_DEPS /opt/zve-face-arm64)
  endif()
endif()
set(ZVE_AARCH64_DEPS "${ZVE_AARCH64_DEPS}" CACHE PATH
    "Tree of unpacked arm64 Debian packages (scripts/cross_setup.sh)")
set(ENV{ZVE_AARCH64_DEPS} "${ZVE_AARCH64_DEPS}")
set(_zve_toolchain_root /usr/${ZVE_CROSS_TRIPLE})

set(CMAKE_FIND_ROOT_PATH "${ZVE_AARCH64_DEPS}" / "${_zve_toolchain_root}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The unpacked libraries are not where the linker and the loader look by
# default: the linker resolves the libraries' own dependencies there
# (-rpath-link; a few packages that are not Multi-Arch, such as HDF4 and
# armadillo under GDAL, keep theirs in usr/lib).
set(_zve_libdirs
    "${ZVE_AARCH64_DEPS}/usr/lib/${ZVE_CROSS_TRIPLE}"
    "${ZVE_AARCH64_DEPS}/lib/${ZVE_CROSS_TRIPLE}"
    "${ZVE_AARCH64_DEPS}/usr/lib"
    "/usr/lib/${ZVE_CROSS_TRIPLE}"
    "/lib/${ZVE_CROSS_TRIPLE}")
string(REPLACE ";" ":" _zve_libpath "${_zve_libdirs}")
set(_zve_link_flags "-Wl,-rpath-link,${_zve_libpath}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_zve_link_flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_zve_link_flags}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_zve_link_flags}")

# The multiarch header folder of the unpacked packages (OpenSSL's
# opensslconf.h, under cpp-httplib), which the cross compiler does not search
# by itself.
set(CMAKE_C_FLAGS_INIT "-isystem ${ZVE_AARCH64_DEPS}/usr/include/${ZVE_CROSS_TRIPLE}")
set(CMAKE_CXX_FLAGS_INIT "-isystem ${ZVE_AARCH64_DEPS}/usr/include/${ZVE_CROSS_TRIPLE}")

# pkg-config: arm64 .pc files only, paths inside the tree rewritten.
set(ENV{PKG_CONFIG_LIBDIR}
    "${ZVE_AARCH64_DEPS}/usr/lib/${ZVE_CROSS_TRIPLE}/pkgconfig:${ZVE_AARCH64_DEPS}/usr/share/pkgconfig:/usr/lib/${ZVE_CROSS_TRIPLE}/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The loader comes from the cross toolchain (-L), so its libc must too:
# its folder leads the library path, ahead of a Multi-Arch arm64 libc6 that
# apt may have put in /lib/aarch64-linux-gnu.
find_program(ZVE_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(ZVE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      "${ZVE_QEMU_AARCH64};-L;${_zve_toolchain_root};-E;LD_LIBRARY_PATH=${_zve_toolchain_root}/lib:${_zve_libpath}")
endif()
