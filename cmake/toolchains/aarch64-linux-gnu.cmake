# 64-bit ARM Linux: g++-aarch64-linux-gnu and the :arm64 development packages; tests run under
# qemu-aarch64.
set(KEL_CROSS_TRIPLE aarch64-linux-gnu)
set(KEL_CROSS_QEMU qemu-aarch64)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
