# Cross build for 64-bit ARM (Debian arm64: Raspberry Pi 3, 4, 5 and Zero 2
# with a 64-bit system) with Debian's cross compiler and the multiarch
# libraries (crossbuild-essential-arm64, libmpdclient-dev:arm64, ...):
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#   cmake --build build-arm64 && (cd build-arm64 && cpack -G DEB)
#
# With qemu-user-static installed, ctest runs the tests in that tree under
# emulation.
set(KELP_CROSS_TRIPLET aarch64-linux-gnu)
set(KELP_CROSS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
