# 32-bit ARM Linux, hard-float: g++-arm-linux-gnueabihf and the :armhf development packages;
# tests run under qemu-arm.
set(KEL_CROSS_TRIPLE arm-linux-gnueabihf)
set(KEL_CROSS_QEMU qemu-arm)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
