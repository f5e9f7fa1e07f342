# Debian armel for ARMv6 boards (Raspberry Pi 1 and Zero): Debian's armel
# libraries run on them, its armhf ones need ARMv7. Our own code is built for
# the ARM1176 of those boards, using its VFP unit with armel's calling
# convention (softfp), and is tested on an emulated ARM1176, so an ARMv7
# instruction anywhere in the program fails the tests.
set(KELVARA_TRIPLET arm-linux-gnueabi)
set(KELVARA_PROCESSOR armv6l)
set(KELVARA_QEMU qemu-arm -cpu arm1176)
set(KELVARA_ARCH_FLAGS "-march=armv6kz+fp -mfloat-abi=softfp")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
