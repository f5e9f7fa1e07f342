# What the three ARM toolchain files share: Debian's cross compiler for
# KELVARA_TRIPLET, the target's libraries from Debian multiarch
# (/usr/lib/${KELVARA_TRIPLET}, found through CMAKE_LIBRARY_ARCHITECTURE), and
# qemu-user in front of every test program, and of every program a test starts
# (KELVARA_EMULATOR, see tests/support/emulator.hpp).
#
# The including file sets KELVARA_TRIPLET, KELVARA_PROCESSOR, KELVARA_QEMU (the
# emulator and a CPU of the boards the build is for) and KELVARA_ARCH_FLAGS.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${KELVARA_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${KELVARA_TRIPLET})
set(CMAKE_C_COMPILER ${KELVARA_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KELVARA_TRIPLET}-g++)
set(PKG_CONFIG_EXECUTABLE ${KELVARA_TRIPLET}-pkg-config CACHE FILEPATH "pkg-config for the target")

# -Wno-psabi: GCC's notes that the argument-passing ABI of some types changed
# in GCC 7 on ARM concern only code built with GCC 6, which nothing here is.
set(CMAKE_C_FLAGS_INIT "${KELVARA_ARCH_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${KELVARA_ARCH_FLAGS} -Wno-psabi")

# The target's libraries only; the build's own programs (cmake, ninja) are the
# machine's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# `-L /`: the target's dynamic loader and libraries are where multiarch put
# them.
set(CMAKE_CROSSCOMPILING_EMULATOR ${KELVARA_QEMU} -L /)
