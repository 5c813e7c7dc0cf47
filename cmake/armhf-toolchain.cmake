# Cross build for Debian armhf (32-bit ARM, hard float) with Debian's cross compiler.
# BELVANTO_ARMHF_SYSROOT names a folder holding the armhf packages of the dependencies
# unpacked with dpkg -x (scripts/armhf.sh makes it). Programs and tests run under
# qemu-user with that folder as the library root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

if(NOT BELVANTO_ARMHF_SYSROOT)
  set(BELVANTO_ARMHF_SYSROOT "$ENV{BELVANTO_ARMHF_SYSROOT}")
endif()
if(NOT BELVANTO_ARMHF_SYSROOT OR NOT EXISTS "${BELVANTO_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf")
  message(FATAL_ERROR "BELVANTO_ARMHF_SYSROOT must name the armhf sysroot (scripts/armhf.sh makes it)")
endif()
# Try-compiles run in their own project: hand them the folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BELVANTO_ARMHF_SYSROOT)

# The C library and the compiler's own headers come from the cross toolchain; the sysroot
# only adds the dependencies (it holds no C library headers that could shadow the
# toolchain's). Debian's cross compiler also searches the host's /usr/include last: the
# sysroot's folders go before it, so the armhf headers of a dependency win.
set(CMAKE_FIND_ROOT_PATH "${BELVANTO_ARMHF_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(_armhf_lib "${BELVANTO_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf")
set(_armhf_link "-Wl,-rpath-link,${_armhf_lib} -Wl,-rpath-link,${BELVANTO_ARMHF_SYSROOT}/lib/arm-linux-gnueabihf")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_armhf_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_armhf_link}")
set(_armhf_include "-isystem ${BELVANTO_ARMHF_SYSROOT}/usr/include/arm-linux-gnueabihf -isystem ${BELVANTO_ARMHF_SYSROOT}/usr/include")
set(CMAKE_C_FLAGS_INIT "${_armhf_include}")
# -Wno-psabi: GCC notes on every std::initializer_list of doubles that its argument passing
# changed in GCC 7.1; everything here is built by the one compiler, so it says nothing.
set(CMAKE_CXX_FLAGS_INIT "${_armhf_include} -Wno-psabi")

set(ENV{PKG_CONFIG_LIBDIR} "${_armhf_lib}/pkgconfig:${BELVANTO_ARMHF_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${BELVANTO_ARMHF_SYSROOT}")

find_program(BELVANTO_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${BELVANTO_QEMU_ARM};-L;${BELVANTO_ARMHF_SYSROOT}")
