# Cross toolchain: Linux i686 with Debian's cross compiler; programs run under qemu-i386,
# so that the 32-bit code of the kit executes on x86-64 machines that cannot run it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# -L points the emulator at the target's dynamic loader. The library path keeps that loader
# with its own C library: through the system's loader cache it would pick up another i386 C
# library of the machine (multilib), and a loader and C library of different builds hang
# in the first thread start. The cross C library comes without iconv's code-page modules:
# the machine's i386 C library (Debian's libc6-i386, same release) provides them.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386 -L /usr/i686-linux-gnu -E LD_LIBRARY_PATH=/usr/i686-linux-gnu/lib
    -E GCONV_PATH=/usr/lib32/gconv)
# OpenSSL's libcrypto of the target comes from Debian's multiarch libssl-dev:i386.
set(LUMI_OPENSSL_MULTIARCH i386-linux-gnu)
set(LUMI_OPENSSL_ARCH i386)
