# Shared part of the ARM Linux toolchain files: Debian's cross compiler for KEL_CROSS_TRIPLE,
# the target's libraries from the multiarch packages (/usr/lib/<triple>, found through their
# pkg-config files), and the test programs run under qemu user emulation.
# The including file sets KEL_CROSS_TRIPLE, KEL_CROSS_QEMU and CMAKE_SYSTEM_PROCESSOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${KEL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KEL_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KEL_CROSS_TRIPLE})

# pkg-config reads the target's .pc files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${KEL_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The compiler links against the cross sysroot's C library (/usr/<triple>/lib), the multiarch
# libraries need theirs from /usr/lib/<triple>. qemu's -L alone would start the sysroot's loader
# and let it pick the multiarch libc, a mismatched pair under which threaded programs hang or
# crash; the library path keeps loader and libc from the same place. binfmt_misc may not be set
# up, so qemu is named explicitly.
find_program(KEL_CROSS_QEMU_PROGRAM ${KEL_CROSS_QEMU} NO_CMAKE_FIND_ROOT_PATH)
if(KEL_CROSS_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${KEL_CROSS_QEMU_PROGRAM} -L /usr/${KEL_CROSS_TRIPLE}
      -E LD_LIBRARY_PATH=/usr/${KEL_CROSS_TRIPLE}/lib:/usr/lib/${KEL_CROSS_TRIPLE})
else()
  message(WARNING "${KEL_CROSS_QEMU} not found (Debian package qemu-user): the ${KEL_CROSS_TRIPLE} "
                  "test programs cannot run here")
endif()
