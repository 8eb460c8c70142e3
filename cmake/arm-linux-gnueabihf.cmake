# SPDX-License-Identifier: MIT
# 32-bit ARM Linux (EABI5, hard float), the home target of small storage boxes.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# vorsk itself is linked statically; the test programs find their ARM
# libraries in the cross toolchain's tree.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -L /usr/arm-linux-gnueabihf)
# GCC notes every aggregate whose ARM calling convention changed in GCC 7.1;
# nothing here links against code built before that.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
