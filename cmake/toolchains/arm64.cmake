# Debian arm64: 64-bit ARMv8 (Raspberry Pi 3, 4 and 5 with a 64-bit system).
# Tested on an emulated Cortex-A53.
set(KELVARA_TRIPLET aarch64-linux-gnu)
set(KELVARA_PROCESSOR aarch64)
set(KELVARA_QEMU qemu-aarch64 -cpu cortex-a53)
set(KELVARA_ARCH_FLAGS "")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
