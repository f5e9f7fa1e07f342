# Debian armhf: ARMv7 with a hardware FPU (Raspberry Pi 2 and later in 32-bit
# mode, most ARMv7 boards). Tested on an emulated Cortex-A7.
set(KELVARA_TRIPLET arm-linux-gnueabihf)
set(KELVARA_PROCESSOR armv7l)
set(KELVARA_QEMU qemu-arm -cpu cortex-a7)
set(KELVARA_ARCH_FLAGS "")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
