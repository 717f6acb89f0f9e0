# Cross build for 32-bit ARM (Debian armhf: ARMv7 with hardware floating
# point, so a Raspberry Pi 2 or later running a 32-bit system; not the
# ARMv6 Pi Zero and Pi 1) with Debian's cross compiler and the multiarch
# libraries (crossbuild-essential-armhf, libmpdclient-dev:armhf, ...):
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
#   cmake --build build-armhf && (cd build-armhf && cpack -G DEB)
set(KELP_CROSS_TRIPLET arm-linux-gnueabihf)
set(KELP_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
