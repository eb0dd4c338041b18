# Shared build rules: compiler flags per build, libfdt, and helpers that the
# subsystem folders call so that each folder only lists its own sources.

# libfdt for the image and the unit tests: built for ARMv4 from Debian's
# U-Boot sources by scripts/build-libfdt.sh. Debian's armel library stays
# beside it as the reference that the libfdt agreement test compares it with.
set(TAVIK_FDT "${TAVIK_DEPS_DIR}/libfdt-armv4")
set(TAVIK_FDT_REFERENCE "${TAVIK_DEPS_DIR}/libfdt-armel/usr/lib/arm-linux-gnueabi/libfdt.a")

# The boot stack and heap sizes, named once: every build's compilers get them
# as TAVIK_BOOT_STACK_SIZE and TAVIK_BOOT_HEAP_SIZE (include/boot_layout.h),
# the image's linker script as BOOT_STACK_SIZE and BOOT_HEAP_SIZE (--defsym,
# through image-objects.txt). tools/layout_check.py keeps its own copy
# on purpose: it checks the image against the format, not against the build.
set(TAVIK_BOOT_STACK_SIZE 0x1000)
set(TAVIK_BOOT_HEAP_SIZE 0x10000)
set(tavik_layout_definitions
  TAVIK_BOOT_STACK_SIZE=${TAVIK_BOOT_STACK_SIZE} TAVIK_BOOT_HEAP_SIZE=${TAVIK_BOOT_HEAP_SIZE})

# The peer suite of .xz files, in the shared test data beside the repository.
# A clone without it still builds and passes: the tests that read it skip,
# and say why; .ci/run insists on it, so CI never skips them.
set(TAVIK_PEER_SUITE "${CMAKE_SOURCE_DIR}/../shared/testdata/xz-suite")
cmake_path(NORMAL_PATH TAVIK_PEER_SUITE)
if(NOT IS_DIRECTORY "${TAVIK_PEER_SUITE}" AND NOT TAVIK_TARGET STREQUAL "image")
  message(WARNING "${TAVIK_PEER_SUITE} is absent: the tests that read the peer suite of .xz files skip")
endif()

if(TAVIK_TARGET STREQUAL "image")
  # Freestanding, soft-float A32, position independent. Nothing of a C or C++
  # run-time library is linked: the image brings every routine it calls.
  add_library(tavik_image_flags INTERFACE)
  target_compile_options(tavik_image_flags INTERFACE
    -marm -mfloat-abi=soft -fno-short-enums -ffreestanding -nostdlib
    -fpic -fvisibility=hidden -fno-common -fno-stack-protector
    -ffunction-sections -fdata-sections -mno-unaligned-access
    -fno-tree-loop-distribute-patterns -O2 -Wall -Wextra
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit>)
  target_compile_definitions(tavik_image_flags INTERFACE TAVIK_IMAGE=1 ${tavik_layout_definitions})
  target_include_directories(tavik_image_flags INTERFACE
    ${CMAKE_SOURCE_DIR} ${TAVIK_FDT}/include)

  # Boot core, decoder and support code run on every core from ARMv4 up
  # (plain ARMv4, not ARMv4T: no bx, returns by mov pc and ldm); the UEFI
  # stub runs only on ARMv7-A and later, as UEFI requires.
  add_library(tavik_core_flags INTERFACE)
  target_link_libraries(tavik_core_flags INTERFACE tavik_image_flags)
  target_compile_options(tavik_core_flags INTERFACE -march=armv4)
  add_library(tavik_stub_flags INTERFACE)
  target_link_libraries(tavik_stub_flags INTERFACE tavik_image_flags)
  target_compile_options(tavik_stub_flags INTERFACE -march=armv7-a)
elseif(TAVIK_TARGET STREQUAL "unit")
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  add_library(tavik_unit_flags INTERFACE)
  target_compile_options(tavik_unit_flags INTERFACE -Wall -Wextra -Wno-psabi -fno-short-enums)
  target_compile_definitions(tavik_unit_flags INTERFACE TAVIK_UNIT=1 ${tavik_layout_definitions})
  target_include_directories(tavik_unit_flags INTERFACE
    ${CMAKE_SOURCE_DIR} ${TAVIK_FDT}/include)
  add_library(tavik_fdt STATIC IMPORTED GLOBAL)
  set_target_properties(tavik_fdt PROPERTIES
    IMPORTED_LOCATION ${TAVIK_FDT}/lib/libfdt.a)
  enable_testing()
else()
  add_library(tavik_host_flags INTERFACE)
  target_compile_options(tavik_host_flags INTERFACE -Wall -Wextra)
  target_compile_definitions(tavik_host_flags INTERFACE TAVIK_HOST=1 ${tavik_layout_definitions})
  target_include_directories(tavik_host_flags INTERFACE ${CMAKE_SOURCE_DIR})
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  enable_testing()
endif()

# tavik_image_objects(NAME CORE|STUB SOURCES...): a static library of the
# image build whose every member goes into the image link. The linker script
# places code by these libraries' names (libNAME.a), not by object paths.
function(tavik_image_objects name arch)
  add_library(${name} STATIC ${ARGN})
  if(arch STREQUAL "STUB")
    target_link_libraries(${name} PRIVATE tavik_stub_flags)
  else()
    target_link_libraries(${name} PRIVATE tavik_core_flags)
  endif()
  set_property(GLOBAL APPEND PROPERTY TAVIK_IMAGE_OBJECT_LIBS ${name})
endfunction()

# tavik_component(NAME [STUB] SOURCES src... [IMAGE_SOURCES src...]
#                 [BUILDS image|unit|host...] [OPTIONS opt...] [LINK lib...])
# One component of the image, declared once for the three builds, under one
# name in each:
#   image      a library for the image link (tavik_image_objects) of SOURCES
#              and IMAGE_SOURCES (assembly that only the image has; the other
#              builds put test doubles in its place), built for the boot
#              core's architecture, or for the stub's with STUB;
#   unit, host a static library of SOURCES with the build's flags, which
#              links LINK too (both public, so a test gets what it needs).
# BUILDS limits the builds that have the component (default: all three).
# OPTIONS are compile options of the component's own sources in every build.
function(tavik_component name)
  cmake_parse_arguments(C "STUB" "" "SOURCES;IMAGE_SOURCES;BUILDS;OPTIONS;LINK" ${ARGN})
  if(NOT C_BUILDS)
    set(C_BUILDS image unit host)
  endif()
  if(NOT TAVIK_TARGET IN_LIST C_BUILDS)
    return()
  endif()
  if(TAVIK_TARGET STREQUAL "image")
    if(C_STUB)
      tavik_image_objects(${name} STUB ${C_SOURCES} ${C_IMAGE_SOURCES})
    else()
      tavik_image_objects(${name} CORE ${C_SOURCES} ${C_IMAGE_SOURCES})
    endif()
  else()
    add_library(${name} STATIC ${C_SOURCES})
    target_link_libraries(${name} PUBLIC tavik_${TAVIK_TARGET}_flags ${C_LINK})
  endif()
  if(C_OPTIONS)
    target_compile_options(${name} PRIVATE ${C_OPTIONS})
  endif()
endfunction()

# tavik_unit_test(NAME SOURCES... [LIBS libs...]): a GoogleTest binary run by ctest
# under qemu-arm.
function(tavik_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE tavik_unit_flags gtest_main gmock ${T_LIBS})
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  # A hang is a failure too, found in bounded time.
  set_tests_properties(${name} PROPERTIES TIMEOUT 600
    ENVIRONMENT "TAVIK_SOURCE_DIR=${CMAKE_SOURCE_DIR};TAVIK_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# After every folder has been read: in the image build, write what
# tools/mkimage.py links: the link options (lines that begin with "-"), then
# the libraries, whole, in the order they were declared.
function(tavik_finish)
  if(NOT TAVIK_TARGET STREQUAL "image")
    return()
  endif()
  get_property(libs GLOBAL PROPERTY TAVIK_IMAGE_OBJECT_LIBS)
  set(objs "")
  foreach(lib IN LISTS libs)
    list(APPEND objs "$<TARGET_FILE:${lib}>")
  endforeach()
  set(options
    --defsym=BOOT_STACK_SIZE=${TAVIK_BOOT_STACK_SIZE} --defsym=BOOT_HEAP_SIZE=${TAVIK_BOOT_HEAP_SIZE})
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/image-objects.txt
       CONTENT "$<JOIN:${options};${objs},\n>\n")
  add_custom_target(image_objects ALL DEPENDS ${libs})
endfunction()
