# The recompiled-code runtime, the code generator and the generated code.
#
# The generated chunk files hold constants decoded from the ROM image, so they
# are produced at build time from the user's own image and never enter the
# source tree: configure with -DTBQ_ROM=path/to/image.sfc. Without an image the
# table has every bank null and rc_insn_count 0: the program runs everything
# in the interpreter.

set(RC_SRC ${CMAKE_SOURCE_DIR})

# The dispatcher, the coverage map and the counters (no chunk table: every
# program links the table it was generated with).
add_library(rc_runtime STATIC ${RC_SRC}/src/runtime/rc_runtime.cpp)
target_include_directories(rc_runtime PUBLIC ${RC_SRC}/src/runtime ${RC_SRC}/gen)
target_link_libraries(rc_runtime PUBLIC snes)

# The generator.
set(RC_GEN_DIR ${RC_SRC}/tools/recomp)
add_library(recomp_lib STATIC
  ${RC_GEN_DIR}/image.cpp ${RC_GEN_DIR}/decode.cpp ${RC_GEN_DIR}/words.cpp ${RC_GEN_DIR}/files.cpp
  ${RC_GEN_DIR}/list_read.cpp ${RC_GEN_DIR}/list_query.cpp ${RC_GEN_DIR}/list_check.cpp
  ${RC_GEN_DIR}/resolve.cpp ${RC_GEN_DIR}/resolve_counts.cpp
  ${RC_GEN_DIR}/emit.cpp
  ${RC_GEN_DIR}/fingerprint.cpp ${RC_GEN_DIR}/command.cpp)
target_include_directories(recomp_lib PUBLIC ${RC_SRC}/tools/recomp ${RC_SRC}/src/runtime)
target_link_libraries(recomp_lib PUBLIC snes)
add_executable(recomp ${RC_SRC}/tools/recomp/main.cpp)
target_link_libraries(recomp recomp_lib)

# The chunk tables are object libraries: their objects go straight into the
# program, so the dispatcher in rc_runtime always finds rc_banks.
# The table with every bank null.
set(RC_NULL_DIR ${CMAKE_BINARY_DIR}/gen_null)
file(MAKE_DIRECTORY ${RC_NULL_DIR})
add_custom_command(
  OUTPUT ${RC_NULL_DIR}/table.cpp
  COMMAND recomp --out ${RC_NULL_DIR}
  DEPENDS recomp
  COMMENT "Writing the null chunk table"
  VERBATIM)
add_library(rc_table_null OBJECT ${RC_NULL_DIR}/table.cpp)
target_link_libraries(rc_table_null PUBLIC rc_runtime)

# The game's generated code: the thirteen banks that hold chunks, and a file
# for any other bank an entry list may name.
set(TBQ_ROM "" CACHE FILEPATH "ROM image to generate the native code from (empty: interpreter only)")
# The image beside the program (the build folder), where the program looks
# for it: the program's ROM import copies it there, and so does the build
# with an image given as TBQ_ROM. Without TBQ_ROM the image found there at
# configure time is used (re-run cmake after an import).
include(${CMAKE_CURRENT_LIST_DIR}/image_check.cmake)
set(TBQ_IMPORTED "${CMAKE_BINARY_DIR}/Tobrakin (USA).sfc")
set(RC_ROM "")
# Copies IMAGE to DEST as a file of its own: a new file renamed into place,
# so a link of that name is replaced, never written through. Nothing happens
# when DEST already holds the same bytes.
function(tbq_keep_image image dest)
  if(EXISTS "${dest}" AND NOT IS_SYMLINK "${dest}")
    file(SHA256 "${image}" given)
    file(SHA256 "${dest}" there)
    if(given STREQUAL there)
      return()
    endif()
  endif()
  set(tmp "${dest}.configure.tmp")
  file(REMOVE "${tmp}")
  file(COPY_FILE "${image}" "${tmp}")
  file(RENAME "${tmp}" "${dest}")
endfunction()
# An image given as TBQ_ROM is checked now. One it accepts is copied beside
# the program, so that the program plays the image its native code was made
# from, and later builds without TBQ_ROM keep it. One it refuses stops the
# configure step, leaves the cache without it (it would fail every later
# build the same way) and leaves the image accepted before where it is.
if(TBQ_ROM)
  set(rc_name "${TBQ_ROM}")
  get_filename_component(rc_given "${TBQ_ROM}" ABSOLUTE)
  set(TBQ_ROM "" CACHE FILEPATH "ROM image to generate the native code from (empty: interpreter only)" FORCE)
  if(rc_name MATCHES ";")
    # CMake takes a semicolon for a list separator (in the name it was given
    # too, which is no longer the file's name).
    string(CONCAT why "TBQ_ROM names a file with a semicolon in its name, which the build cannot pass on: rename "
                      "the file (or a copy of it) without one.")
  elseif(NOT EXISTS "${rc_given}" OR IS_DIRECTORY "${rc_given}")
    set(why "TBQ_ROM names ${rc_given}, which is no file.")
  else()
    tbq_image_check("${rc_given}" "${RC_SRC}/gen/rom_fingerprint.txt" why)
    if(NOT why STREQUAL "")
      set(why "TBQ_ROM: ${rc_given} is not the Tobrakin (USA) v1.0 image (${why}).")
    endif()
  endif()
  if(NOT why STREQUAL "")
    if(EXISTS "${TBQ_IMPORTED}")
      tbq_image_check("${TBQ_IMPORTED}" "${RC_SRC}/gen/rom_fingerprint.txt" kept)
    else()
      set(kept "none")
    endif()
    if(kept STREQUAL "")
      set(kept "The build keeps the image it accepted before, ${TBQ_IMPORTED}")
      if(TBQ_ROM_ACCEPTED AND EXISTS "${TBQ_ROM_ACCEPTED}")
        file(SHA256 "${TBQ_ROM_ACCEPTED}" given)
        file(SHA256 "${TBQ_IMPORTED}" there)
        if(given STREQUAL there)
          string(APPEND kept " (copied from ${TBQ_ROM_ACCEPTED})")
        endif()
      endif()
      string(APPEND kept ": a later build without TBQ_ROM generates the native code from it.")
    else()
      string(CONCAT kept "No image is kept: a later build without TBQ_ROM is made without native code "
                         "(until the game's image is imported beside the program).")
    endif()
    message(FATAL_ERROR "${why} ${kept} Give TBQ_ROM the right image to generate the native code from it.")
  endif()
  tbq_keep_image("${rc_given}" "${TBQ_IMPORTED}")
  set(TBQ_ROM_ACCEPTED "${rc_given}" CACHE INTERNAL "The image last accepted as TBQ_ROM")
  message(STATUS "Native code: generating from ${rc_given}, copied beside the program as ${TBQ_IMPORTED}")
  set(RC_ROM "${TBQ_IMPORTED}")
elseif(EXISTS "${TBQ_IMPORTED}")
  # An imported image that is not the game (another version, a damaged file)
  # must not stop every later build: it is named, and the program is built
  # without native code, so it still runs (and refuses that image itself).
  tbq_image_check("${TBQ_IMPORTED}" "${RC_SRC}/gen/rom_fingerprint.txt" why)
  if(why STREQUAL "")
    set(RC_ROM "${TBQ_IMPORTED}")
    message(STATUS "Native code: generating from the imported image beside the program")
  else()
    message(WARNING "The imported ROM image ${TBQ_IMPORTED} is not the game's (${why}). "
                    "Remove that file and import the Tobrakin (USA) v1.0 image again. "
                    "Building the program without native code for now.")
  endif()
endif()
set(TBQ_RC_BANKS 00 80 81 8a b5 b6 b8 b9 bb bc bd be bf)
# The game's entry lists, one per bank, and the fingerprint the image must
# match before the generator uses it.
file(GLOB TBQ_RC_LISTS CONFIGURE_DEPENDS ${RC_SRC}/gen/entries/*.txt)
set(TBQ_RC_FINGERPRINT ${RC_SRC}/gen/rom_fingerprint.txt)
# The program's own ROM check (src/host/romid.h) is the same fingerprint, as a
# table in the build tree written again whenever the file changes: every byte
# the lists rely on is checked in every build.
add_executable(rc_fingerprint ${RC_SRC}/tools/recomp/fingerprint_main.cpp)
target_link_libraries(rc_fingerprint recomp_lib)
set(TBQ_FP_DIR ${CMAKE_BINARY_DIR}/fingerprint)
file(MAKE_DIRECTORY ${TBQ_FP_DIR})
add_custom_command(
  OUTPUT ${TBQ_FP_DIR}/rom_fingerprint.h
  COMMAND rc_fingerprint ${TBQ_RC_FINGERPRINT} ${TBQ_FP_DIR}/rom_fingerprint.h
  DEPENDS rc_fingerprint ${TBQ_RC_FINGERPRINT}
  COMMENT "Writing the program's ROM check from the ROM fingerprint"
  VERBATIM)
add_custom_target(rom_fingerprint_header DEPENDS ${TBQ_FP_DIR}/rom_fingerprint.h)
set(RC_GAME_DIR ${CMAKE_BINARY_DIR}/gen)
file(MAKE_DIRECTORY ${RC_GAME_DIR})
# Each bank's code is split over this many files (window w in part w mod N),
# so that the big banks ($80, $BF, $B6, $BE) build in parallel: one file of
# bank $80 alone would take minutes to compile optimised.
set(TBQ_RC_PARTS 4)
math(EXPR rc_last_part "${TBQ_RC_PARTS} - 1")
set(RC_GAME_SOURCES ${RC_GAME_DIR}/table.cpp ${RC_GAME_DIR}/bank_other.cpp)
foreach(b ${TBQ_RC_BANKS})
  list(APPEND RC_GAME_SOURCES ${RC_GAME_DIR}/bank_${b}.cpp)
  foreach(p RANGE 1 ${rc_last_part})
    list(APPEND RC_GAME_SOURCES ${RC_GAME_DIR}/bank_${b}_${p}.cpp)
  endforeach()
endforeach()
string(REPLACE ";" "," RC_GAME_BANK_ARG "${TBQ_RC_BANKS}")
set(RC_GAME_ARGS --out ${RC_GAME_DIR} --banks ${RC_GAME_BANK_ARG} --parts ${TBQ_RC_PARTS}
                 --other bank_other.cpp)
# A count of the lists that the image does not reproduce changes only what
# runs natively: by default the generator prints the differences and the
# build goes on; strict, it stops.
option(TBQ_STRICT_ENTRIES "Stop the build when the image does not reproduce a count of the entry lists" OFF)
if(TBQ_STRICT_ENTRIES)
  list(APPEND RC_GAME_ARGS --strict)
endif()
set(RC_GAME_DEPS recomp)
if(RC_ROM)
  get_filename_component(RC_ROM_ABS "${RC_ROM}" ABSOLUTE)
  # The image is checked when configuring: a build after it changed or was
  # removed configures again (removed: without native code).
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${RC_ROM_ABS}")
  list(APPEND RC_GAME_ARGS --rom ${RC_ROM_ABS} --fingerprint ${TBQ_RC_FINGERPRINT})
  list(APPEND RC_GAME_DEPS ${RC_ROM_ABS} ${TBQ_RC_FINGERPRINT})
  foreach(l ${TBQ_RC_LISTS})
    list(APPEND RC_GAME_ARGS --list ${l})
    list(APPEND RC_GAME_DEPS ${l})
  endforeach()
endif()
add_custom_command(
  OUTPUT ${RC_GAME_SOURCES}
  COMMAND recomp ${RC_GAME_ARGS}
  DEPENDS ${RC_GAME_DEPS}
  COMMENT "Generating the native code of the game"
  VERBATIM)
add_library(rc_generated OBJECT ${RC_GAME_SOURCES})
target_link_libraries(rc_generated PUBLIC rc_runtime)

# ---- test programs for the public test ROMs

# The trace tool (interpreter with the trace hook, writes a coverage file) and
# the verify loop, each built once.
add_executable(rc_trace ${RC_SRC}/tools/recomp/trace_main.cpp)
target_link_libraries(rc_trace rc_table_null rc_runtime)
add_library(rc_verify_main OBJECT ${RC_SRC}/tools/recomp/verify_main.cpp)
target_link_libraries(rc_verify_main PUBLIC rc_runtime)

# rc_add_rom_test(NAME ROM FRAMES [LIST extra-list...] [PARTS n] [FLAGS compile-flags...])
# Traces ROM for FRAMES frames in the interpreter, generates code from the
# coverage file (and the extra lists), builds the program rcv_NAME and adds
# the test rc_verify_NAME: the verify loop over FRAMES frames, at least 99% of
# the executed instructions native. Without the ROM the test reports a skip.
function(rc_add_rom_test name rom frames)
  cmake_parse_arguments(RT "" "PARTS" "LIST;FLAGS" ${ARGN})
  if(NOT RT_PARTS)
    set(RT_PARTS 1)
  endif()
  if(NOT EXISTS ${rom})
    file(RELATIVE_PATH rel ${RC_SHARED} ${rom})
    add_test(NAME rc_verify_${name} COMMAND ${CMAKE_COMMAND} -E echo "SKIPPED: test ROM ../shared/${rel} is absent")
    set_tests_properties(rc_verify_${name} PROPERTIES SKIP_REGULAR_EXPRESSION "SKIPPED")
    return()
  endif()
  set(dir ${CMAKE_BINARY_DIR}/rcrom/${name})
  file(MAKE_DIRECTORY ${dir})
  add_custom_command(
    OUTPUT ${dir}/coverage.txt
    COMMAND rc_trace ${rom} ${frames} coverage.txt
    DEPENDS rc_trace ${rom}
    WORKING_DIRECTORY ${dir}
    COMMENT "Tracing ${name} for ${frames} frames"
    VERBATIM)
  set(args --rom ${rom} --list ${dir}/coverage.txt --strict)
  set(deps recomp ${dir}/coverage.txt)
  foreach(l ${RT_LIST})
    list(APPEND args --list ${l})
    list(APPEND deps ${l})
  endforeach()
  set(srcs ${dir}/table.cpp ${dir}/bank_other.cpp)
  foreach(b 00 80)
    list(APPEND srcs ${dir}/bank_${b}.cpp)
    math(EXPR last "${RT_PARTS} - 1")
    if(last GREATER 0)
      foreach(p RANGE 1 ${last})
        list(APPEND srcs ${dir}/bank_${b}_${p}.cpp)
      endforeach()
    endif()
  endforeach()
  add_custom_command(
    OUTPUT ${srcs}
    COMMAND recomp ${args} --out ${dir} --banks 00,80 --parts ${RT_PARTS} --other bank_other.cpp
    DEPENDS ${deps}
    COMMENT "Generating native code for ${name}"
    VERBATIM)
  if(RT_FLAGS)
    set_source_files_properties(${srcs} PROPERTIES COMPILE_OPTIONS "${RT_FLAGS}")
  endif()
  add_executable(rcv_${name} ${srcs} $<TARGET_OBJECTS:rc_verify_main>)
  target_link_libraries(rcv_${name} rc_runtime)
  add_test(NAME rc_verify_${name} COMMAND rcv_${name} ${rom} ${frames} --min-share 99)
  set_tests_properties(rc_verify_${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900)
endfunction()

# ---- the tests of this subsystem (the test programs are declared in tests/gen/)

# Every public test ROM, CPU and sound ones alike, traced, generated and
# verified. These programs check the generated code against the interpreter,
# not its speed, so their generated code is built without optimisation and
# without forced inlining: optimising the very large chunk functions would
# cost most of the build. The CPU ROMs' code is also split over several files
# so that no single file holds up a parallel build. One CPU ROM is also
# over-generated: every byte offset of its 32 KiB in all four states (safe,
# because the key guards the state).
get_filename_component(RC_SHARED ${CMAKE_SOURCE_DIR}/../shared ABSOLUTE)
if(TBQ_TESTS)
  set(RC_TEST_FLAGS -O0 -DRC_NO_FORCE_INLINE)
  set(RC_ROMS_CPU ADC AND ASL BIT BRA CMP DEC EOR INC JMP LDR LSR MOV MSC ORA PHL PSR RET ROL ROR
                  SBC STR TRN)
  foreach(r ${RC_ROMS_CPU})
    rc_add_rom_test(cpu_${r} ${RC_SHARED}/testroms/cpu/peterlemon/CPU${r}.sfc 120 PARTS 4
                    FLAGS ${RC_TEST_FLAGS})
  endforeach()
  rc_add_rom_test(cputest ${RC_SHARED}/testroms/cpu/gilyon/cputest.sfc 600 PARTS 4
                  FLAGS ${RC_TEST_FLAGS})
  foreach(r ADC AND DEC EOR INC ORA SBC)
    rc_add_rom_test(spc_${r} ${RC_SHARED}/testroms/spc/peterlemon/SPC700${r}.sfc 2000
                    FLAGS ${RC_TEST_FLAGS})
  endforeach()
  rc_add_rom_test(spctest ${RC_SHARED}/testroms/spc/gilyon/spctest.sfc 600 FLAGS ${RC_TEST_FLAGS})
  rc_add_rom_test(spc_smp ${RC_SHARED}/testroms/spc/blargg/spc_smp.sfc 600 FLAGS ${RC_TEST_FLAGS})
  rc_add_rom_test(spc_timer ${RC_SHARED}/testroms/spc/blargg/spc_timer.sfc 600
                  FLAGS ${RC_TEST_FLAGS})
  rc_add_rom_test(overgen_cpu_ADC ${RC_SHARED}/testroms/cpu/peterlemon/CPUADC.sfc 120
                  LIST ${RC_SRC}/tools/recomp/overgen_lorom32k.txt PARTS 16
                  FLAGS ${RC_TEST_FLAGS})
endif()

if(TBQ_TESTS)
  # The synthetic image and its generated code (opcode sweep and contract
  # programs), for the chunk tests (tests/gen/).
  add_executable(rc_synth ${RC_SRC}/tools/recomp/synth_main.cpp)
  target_include_directories(rc_synth PRIVATE ${RC_SRC}/tools/recomp)
  set(RC_SYNTH_DIR ${CMAKE_BINARY_DIR}/rcsynth)
  file(MAKE_DIRECTORY ${RC_SYNTH_DIR})
  add_custom_command(
    OUTPUT ${RC_SYNTH_DIR}/synth.img ${RC_SYNTH_DIR}/synth.txt
    COMMAND rc_synth ${RC_SYNTH_DIR}/synth.img ${RC_SYNTH_DIR}/synth.txt
    DEPENDS rc_synth
    VERBATIM)
  set(RC_SYNTH_SOURCES ${RC_SYNTH_DIR}/table.cpp ${RC_SYNTH_DIR}/bank_00.cpp
                       ${RC_SYNTH_DIR}/bank_other.cpp)
  add_custom_command(
    OUTPUT ${RC_SYNTH_SOURCES}
    COMMAND recomp --rom ${RC_SYNTH_DIR}/synth.img --list ${RC_SYNTH_DIR}/synth.txt --strict
            --out ${RC_SYNTH_DIR} --banks 00 --other bank_other.cpp
    DEPENDS recomp ${RC_SYNTH_DIR}/synth.img ${RC_SYNTH_DIR}/synth.txt
    COMMENT "Generating native code for the synthetic image"
    VERBATIM)
  add_library(rc_synth_gen OBJECT ${RC_SYNTH_SOURCES})
  target_link_libraries(rc_synth_gen PUBLIC rc_runtime)
  # The player's compiler flags for generated code (the Release build of
  # rc_generated), with which bench_speed builds the over-generated program.
  string(TOUPPER "${CMAKE_BUILD_TYPE}" rc_bt)
  string(REPLACE ";" " " rc_emu "${TBQ_EMU_FLAGS}")
  set(RC_PLAYER_FLAGS "-std=c++20 ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${rc_bt}} ${rc_emu} -I${RC_SRC}/gen -I${RC_SRC}/src/runtime -I${RC_SRC}/snes")
  # The traced entries of CPUADC and of cputest as native code built like
  # the game's, each for a program of its own (tests/bench/native_speed.cpp)
  # that bench_speed runs to measure it against the interpreter (benchmarks
  # are not cross-built). Like the game's banks, each bank is split over
  # several files (window w in part w mod N): as one file of 110,000 lines,
  # optimised, CPUADC's alone would hold up a parallel build.
  # rc_bench_native(NAME ROM TRACED) makes the object library
  # bench_native_NAME_gen (lower case) from the coverage of rcv_TRACED.
  function(rc_bench_native name rom traced)
    if(CMAKE_CROSSCOMPILING OR NOT EXISTS ${rom})
      return()
    endif()
    string(TOLOWER ${name} lname)
    set(dir ${CMAKE_BINARY_DIR}/bench_native_${lname})
    file(MAKE_DIRECTORY ${dir})
    set(parts 8)
    math(EXPR last "${parts} - 1")
    set(srcs ${dir}/table.cpp ${dir}/bank_other.cpp)
    foreach(b 00 80)
      list(APPEND srcs ${dir}/bank_${b}.cpp)
      foreach(p RANGE 1 ${last})
        list(APPEND srcs ${dir}/bank_${b}_${p}.cpp)
      endforeach()
    endforeach()
    set(list ${CMAKE_BINARY_DIR}/rcrom/${traced}/coverage.txt)
    add_custom_command(
      OUTPUT ${srcs}
      COMMAND recomp --rom ${rom} --list ${list} --out ${dir} --banks 00,80 --parts ${parts}
              --other bank_other.cpp
      DEPENDS recomp ${list}
      COMMENT "Generating native code of ${name} for bench_speed"
      VERBATIM)
    add_library(bench_native_${lname}_gen OBJECT ${srcs})
    target_link_libraries(bench_native_${lname}_gen PUBLIC rc_runtime)
  endfunction()
  rc_bench_native(CPUADC ${RC_SHARED}/testroms/cpu/peterlemon/CPUADC.sfc cpu_ADC)
  rc_bench_native(CPUTEST ${RC_SHARED}/testroms/cpu/gilyon/cputest.sfc cputest)
endif()
