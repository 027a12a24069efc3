# Cross build of acfront.elf for the Cortex-M0+ (ARMv6-M, Thumb only, no FPU, no divider)
# with Debian's gcc-arm-none-eabi and libnewlib-arm-none-eabi.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
# The wrappers that hand the compiler's link-time optimisation plugin to the archiver.
set(CMAKE_AR arm-none-eabi-gcc-ar CACHE FILEPATH "ar of the cross toolchain")
set(CMAKE_RANLIB arm-none-eabi-gcc-ranlib CACHE FILEPATH "ranlib of the cross toolchain")
set(CMAKE_OBJCOPY arm-none-eabi-objcopy CACHE FILEPATH "objcopy of the cross toolchain")
set(CMAKE_SIZE arm-none-eabi-size CACHE FILEPATH "size of the cross toolchain")
set(CMAKE_OBJDUMP arm-none-eabi-objdump CACHE FILEPATH "objdump of the cross toolchain")

# The compiler checks link a bare-metal program without start-up files or a linker script.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Only the firmware image is built with this compiler.
set(AC_CROSS ON CACHE BOOL "Cross build: firmware image only" FORCE)

set(AC_CPU_FLAGS "-mcpu=cortex-m0plus -mthumb -mfloat-abi=soft")
# Sections per function and object so that --gc-sections drops everything unreferenced;
# no unwind tables (no exceptions); -fstack-usage and the call graph feed the stack budget
# check (firmware/image/stack_budget.py); debug information (which changes no code) lets the
# emulator's profile name the source of every instruction.
set(AC_CROSS_CODE_FLAGS "-ffunction-sections -fdata-sections -fno-unwind-tables -fno-asynchronous-unwind-tables -fstack-usage -fcallgraph-info=su -g")
set(CMAKE_C_FLAGS_INIT "${AC_CPU_FLAGS} ${AC_CROSS_CODE_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${AC_CPU_FLAGS} ${AC_CROSS_CODE_FLAGS} -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit")
set(CMAKE_ASM_FLAGS_INIT "${AC_CPU_FLAGS} -x assembler-with-cpp -g")
# newlib-nano for the few C library routines the compiler may call (memset, memcpy);
# nosys supplies empty system calls; our own start-up replaces crt0.
set(CMAKE_EXE_LINKER_FLAGS_INIT "${AC_CPU_FLAGS} --specs=nano.specs --specs=nosys.specs -nostartfiles -Wl,--gc-sections")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# GNU ld archive groups ($<LINK_GROUP:RESCAN,...>), which CMake defines only for known
# platforms: the board and the engine call each other.
set(CMAKE_LINK_GROUP_USING_RESCAN "LINKER:--start-group" "LINKER:--end-group")
set(CMAKE_LINK_GROUP_USING_RESCAN_SUPPORTED TRUE)
