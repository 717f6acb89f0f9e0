# What the Debian cross builds share; included by the toolchain files, which
# set KELP_CROSS_TRIPLET (the GNU triplet, also the multiarch directory name)
# and KELP_CROSS_QEMU (the user-mode emulator of that processor).
#
# The target's libraries and headers are Debian's multiarch packages
# installed on this machine (/usr/lib/<triplet>, /usr/include), so the root
# to search stays "/" and CMAKE_LIBRARY_ARCHITECTURE picks the target's
# directories; the cross compiler knows the same directories.
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR ${KELP_CROSS_TRIPLET})
set(CMAKE_LIBRARY_ARCHITECTURE ${KELP_CROSS_TRIPLET})
set(CMAKE_C_COMPILER ${KELP_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KELP_CROSS_TRIPLET}-g++)
set(CMAKE_ASM_COMPILER ${KELP_CROSS_TRIPLET}-gcc)

# pkg-config reads the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/${KELP_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The package's architecture in Debian's own name (arm64, armhf).
execute_process(COMMAND dpkg-architecture -qDEB_HOST_ARCH -t ${KELP_CROSS_TRIPLET}
                OUTPUT_VARIABLE KELP_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET)

# Test programs and kelp itself run under the user-mode emulator, started
# explicitly (no binfmt_misc). Its root for the dynamic loader and the
# libraries is this system itself, where the multiarch packages put the
# target's C library (libc6:arm64 and so on) beside its other libraries; the
# cross toolchain's own copy under /usr/<triplet> is a different build of
# the C library and mixing its loader with the multiarch libc hangs forked
# children. ctest puts the emulator in front of every test program; the
# tests put it in front of every kelp they start (KELP_LAUNCHER).
set(KELP_CROSS_SYSROOT / CACHE PATH "Root the emulator loads the target's libraries from")
find_program(KELP_CROSS_EMULATOR ${KELP_CROSS_QEMU})
if(KELP_CROSS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${KELP_CROSS_EMULATOR} -L ${KELP_CROSS_SYSROOT})
endif()
