# The recompiled-code runtime, the code generator and the generated code.
#
# The generated chunk files hold constants decoded from the ROM image, so they
# are produced at build time from the user's own image and never enter the
# source tree: configure with -DTBQ_ROM=path/to/image.sfc. Without an image the
# table has every bank null and rc_insn_count 0: the program runs everything
# in the interpreter.

set(RC_SRC ${CMAKE_SOURCE_DIR})

# The dispatcher, the coverage map, the counters and the verify loop (no
# chunk table: every program links the table it was generated with).
add_library(rc_runtime STATIC ${RC_SRC}/src/runtime/rc_runtime.cpp ${RC_SRC}/src/runtime/rc_verify.cpp)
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

# rc_build_tool(target): a tool that the build itself runs. Cross-built, it
# runs under wine through tools/wine-tool.sh, which runs once more a run that
# wine did not start (it ended at once and said nothing).
function(rc_build_tool target)
  if(CMAKE_CROSSCOMPILING AND TBQ_WINE)
    set_target_properties(${target} PROPERTIES
      CROSSCOMPILING_EMULATOR "sh;${RC_SRC}/tools/wine-tool.sh;${TBQ_WINE}")
  endif()
endfunction()
rc_build_tool(recomp)

# rc_generate(NAME name DIR folder [IMAGE image [FINGERPRINT file]] [LISTS list...]
#             [BANKS bank...] [PARTS n] [STRICT] [FLAGS compile-flags...] [DEPENDS target...]
#             [COMMENT text] [WRITTEN_NOTE text] [PROGRESS label])
# The one rule that runs the generator: it writes the chunk table and, for
# each of the BANKS, its code split over PARTS files (bank_BB.cpp and
# bank_BB_P.cpp, window w in part w mod PARTS) plus bank_other.cpp for any
# other bank a list names, into DIR, and makes them the object library NAME
# (its objects go straight into the program that links it, so the dispatcher
# in rc_runtime always finds rc_banks). Without BANKS only the table is
# written: every bank null. Lists and the image are dependencies of the rule;
# DEPENDS names the targets that make them when another folder's rule does.
# WRITTEN_NOTE is printed after the generator's summary when it wrote a file
# anew (what the build does next); with PROGRESS each compile of the files,
# once done, prints "LABEL: K of N files compiled, ..." (on a Unix build
# machine: cmake/compile_progress.sh).
function(rc_generate)
  cmake_parse_arguments(RG "STRICT" "NAME;DIR;IMAGE;FINGERPRINT;PARTS;COMMENT;WRITTEN_NOTE;PROGRESS"
                        "LISTS;BANKS;FLAGS;DEPENDS" ${ARGN})
  if(NOT RG_NAME OR NOT RG_DIR OR RG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "rc_generate: give NAME and DIR (and only the keywords it knows): ${ARGN}")
  endif()
  if(NOT RG_COMMENT)
    set(RG_COMMENT "Generating native code (${RG_NAME})")
  endif()
  file(MAKE_DIRECTORY ${RG_DIR})
  set(srcs ${RG_DIR}/table.cpp)
  set(args "")
  set(deps recomp ${RG_DEPENDS})
  if(RG_IMAGE)
    list(APPEND args --rom ${RG_IMAGE})
    list(APPEND deps ${RG_IMAGE})
  endif()
  if(RG_FINGERPRINT)
    list(APPEND args --fingerprint ${RG_FINGERPRINT})
    list(APPEND deps ${RG_FINGERPRINT})
  endif()
  foreach(l ${RG_LISTS})
    list(APPEND args --list ${l})
    list(APPEND deps ${l})
  endforeach()
  if(RG_STRICT)
    list(APPEND args --strict)
  endif()
  if(RG_WRITTEN_NOTE)
    list(APPEND args --written-note ${RG_WRITTEN_NOTE})
  endif()
  list(APPEND args --out ${RG_DIR})
  if(RG_BANKS)
    set(parts 1)
    if(RG_PARTS)
      set(parts ${RG_PARTS})
    endif()
    math(EXPR last "${parts} - 1")
    list(APPEND srcs ${RG_DIR}/bank_other.cpp)
    foreach(b ${RG_BANKS})
      list(APPEND srcs ${RG_DIR}/bank_${b}.cpp)
      if(last GREATER 0)
        foreach(p RANGE 1 ${last})
          list(APPEND srcs ${RG_DIR}/bank_${b}_${p}.cpp)
        endforeach()
      endif()
    endforeach()
    string(REPLACE ";" "," bank_arg "${RG_BANKS}")
    list(APPEND args --banks ${bank_arg})
    if(RG_PARTS)
      list(APPEND args --parts ${RG_PARTS})
    endif()
    list(APPEND args --other bank_other.cpp)
  endif()
  add_custom_command(
    OUTPUT ${srcs}
    COMMAND recomp ${args}
    DEPENDS ${deps}
    COMMENT "${RG_COMMENT}"
    VERBATIM)
  if(RG_FLAGS)
    set_source_files_properties(${srcs} PROPERTIES COMPILE_OPTIONS "${RG_FLAGS}")
  endif()
  add_library(${RG_NAME} OBJECT ${srcs})
  target_link_libraries(${RG_NAME} PUBLIC rc_runtime)
  if(RG_PROGRESS AND CMAKE_HOST_UNIX)
    # The launcher goes before the compiler (and before ccache): the build
    # runs the line through the shell.
    set_property(TARGET ${RG_NAME} PROPERTY RULE_LAUNCH_COMPILE
                 "sh \"${RC_SRC}/cmake/compile_progress.sh\" \"${RG_PROGRESS}\"")
  endif()
endfunction()

# rc_trace(NAME rom frames) sets RC_TRACE_NAME to the coverage file that the
# interpreter with the trace hook writes for the first `frames` frames of
# `rom` (build/rcrom/NAME/coverage.txt). The rule is made once: a second call
# for the same NAME (the same trace) gets the same file.
function(rc_trace name rom frames)
  set(dir ${CMAKE_BINARY_DIR}/rcrom/${name})
  get_property(made GLOBAL PROPERTY RC_TRACE_${name})
  if(made)
    if(NOT made STREQUAL "${rom};${frames}")
      message(FATAL_ERROR "rc_trace: ${name} is traced already, from ${made}; give this trace another name")
    endif()
  else()
    set_property(GLOBAL PROPERTY RC_TRACE_${name} "${rom};${frames}")
    file(MAKE_DIRECTORY ${dir})
    add_custom_command(
      OUTPUT ${dir}/coverage.txt
      COMMAND rc_trace ${rom} ${frames} coverage.txt
      DEPENDS rc_trace ${rom}
      WORKING_DIRECTORY ${dir}
      COMMENT "Tracing ${name} for ${frames} frames"
      VERBATIM)
    # for the rules of other folders that use the file
    add_custom_target(rc_trace_${name} DEPENDS ${dir}/coverage.txt)
  endif()
  set(RC_TRACE_${name} ${dir}/coverage.txt PARENT_SCOPE)
endfunction()

# The table with every bank null.
rc_generate(NAME rc_table_null DIR ${CMAKE_BINARY_DIR}/gen_null COMMENT "Writing the null chunk table")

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
rc_build_tool(rc_fingerprint)
set(TBQ_FP_DIR ${CMAKE_BINARY_DIR}/fingerprint)
file(MAKE_DIRECTORY ${TBQ_FP_DIR})
add_custom_command(
  OUTPUT ${TBQ_FP_DIR}/rom_fingerprint.h
  COMMAND rc_fingerprint ${TBQ_RC_FINGERPRINT} ${TBQ_FP_DIR}/rom_fingerprint.h
  DEPENDS rc_fingerprint ${TBQ_RC_FINGERPRINT}
  COMMENT "Writing the program's ROM check from the ROM fingerprint"
  VERBATIM)
add_custom_target(rom_fingerprint_header DEPENDS ${TBQ_FP_DIR}/rom_fingerprint.h)
# Each bank's code is split over this many files (window w in part w mod N),
# so that the big banks ($80, $BF, $B6, $BE) build in parallel: one file of
# bank $80 alone would take minutes to compile optimised.
set(TBQ_RC_PARTS 4)
# A count of the lists that the image does not reproduce changes only what
# runs natively: by default the generator prints the differences and the
# build goes on; strict, it stops.
option(TBQ_STRICT_ENTRIES "Stop the build when the image does not reproduce a count of the entry lists" OFF)
set(rc_game_strict "")
if(TBQ_STRICT_ENTRIES)
  set(rc_game_strict STRICT)
endif()
set(rc_game_input "")
if(RC_ROM)
  get_filename_component(RC_ROM_ABS "${RC_ROM}" ABSOLUTE)
  # The image is checked when configuring: a build after it changed or was
  # removed configures again (removed: without native code).
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${RC_ROM_ABS}")
  set(rc_game_input IMAGE ${RC_ROM_ABS} FINGERPRINT ${TBQ_RC_FINGERPRINT} LISTS ${TBQ_RC_LISTS})
  # Compiling the whole of it, optimised, is the longest step of a player's
  # build (after an import, say), minutes without a word otherwise: the
  # generator says so when it has written the files, and each file compiled
  # says how far the build is.
  # (No semicolon in the note: CMake would take it for a list separator.)
  string(CONCAT rc_note "native code of the game: compiling the files written anew takes a while (all of them, "
                        "as after an import: several minutes, 2 to 4 on a machine with 8 cores to spare, 10 or "
                        "more on a slower or busy one), a line follows each file compiled, and the program is "
                        "linked after the last")
  list(APPEND rc_game_input WRITTEN_NOTE "${rc_note}" PROGRESS "native code of the game")
endif()
rc_generate(NAME rc_generated DIR ${CMAKE_BINARY_DIR}/gen ${rc_game_input} ${rc_game_strict}
            BANKS ${TBQ_RC_BANKS} PARTS ${TBQ_RC_PARTS} COMMENT "Generating the native code of the game")

# ---- test programs for the public test ROMs

# The trace tool (interpreter with the trace hook, writes a coverage file) and
# the verify loop, each built once.
add_executable(rc_trace ${RC_SRC}/tools/recomp/trace_main.cpp)
target_link_libraries(rc_trace rc_table_null rc_runtime)
rc_build_tool(rc_trace)
add_library(rc_verify_main OBJECT ${RC_SRC}/tools/recomp/verify_main.cpp)
target_link_libraries(rc_verify_main PUBLIC rc_runtime)

# rc_add_rom_test(NAME ROM FRAMES [LIST extra-list...] [PARTS n] [FLAGS compile-flags...])
# Traces ROM for FRAMES frames in the interpreter, generates code from the
# coverage file (and the extra lists), builds the program rcv_NAME and adds
# the test rc_verify_NAME: the verify loop over FRAMES frames, at least 99% of
# the executed instructions native. Without the ROM the test reports a skip.
function(rc_add_rom_test name rom frames)
  cmake_parse_arguments(RT "" "PARTS" "LIST;FLAGS" ${ARGN})
  if(NOT EXISTS ${rom})
    file(RELATIVE_PATH rel ${TBQ_SHARED_DIR} ${rom})
    add_test(NAME rc_verify_${name} COMMAND ${CMAKE_COMMAND} -E echo "SKIPPED: test ROM ../shared/${rel} is absent")
    set_tests_properties(rc_verify_${name} PROPERTIES SKIP_REGULAR_EXPRESSION "SKIPPED")
    return()
  endif()
  rc_trace(${name} ${rom} ${frames})
  set(parts "")
  if(RT_PARTS)
    set(parts PARTS ${RT_PARTS})
  endif()
  rc_generate(NAME rcv_${name}_gen DIR ${CMAKE_BINARY_DIR}/rcrom/${name} IMAGE ${rom} STRICT
              LISTS ${RC_TRACE_${name}} ${RT_LIST} BANKS 00 80 ${parts} FLAGS ${RT_FLAGS}
              COMMENT "Generating native code for ${name}")
  add_executable(rcv_${name} $<TARGET_OBJECTS:rc_verify_main>)
  target_link_libraries(rcv_${name} rcv_${name}_gen rc_runtime)
  if(TBQ_TEST_LAUNCHER)
    add_dependencies(rcv_${name} tbq_test_launcher)
    add_test(NAME rc_verify_${name} COMMAND ${TBQ_TEST_LAUNCHER} $<TARGET_FILE:rcv_${name}> ${rom} ${frames}
             --min-share 99)
  else()
    add_test(NAME rc_verify_${name} COMMAND rcv_${name} ${rom} ${frames} --min-share 99)
  endif()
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
if(TBQ_TESTS)
  set(RC_TEST_FLAGS -O0 -DRC_NO_FORCE_INLINE)
  set(RC_ROMS_CPU ADC AND ASL BIT BRA CMP DEC EOR INC JMP LDR LSR MOV MSC ORA PHL PSR RET ROL ROR
                  SBC STR TRN)
  foreach(r ${RC_ROMS_CPU})
    rc_add_rom_test(cpu_${r} ${TBQ_SHARED_DIR}/testroms/cpu/peterlemon/CPU${r}.sfc 120 PARTS 4
                    FLAGS ${RC_TEST_FLAGS})
  endforeach()
  rc_add_rom_test(cputest ${TBQ_SHARED_DIR}/testroms/cpu/gilyon/cputest.sfc 600 PARTS 4
                  FLAGS ${RC_TEST_FLAGS})
  foreach(r ADC AND DEC EOR INC ORA SBC)
    rc_add_rom_test(spc_${r} ${TBQ_SHARED_DIR}/testroms/spc/peterlemon/SPC700${r}.sfc 2000
                    FLAGS ${RC_TEST_FLAGS})
  endforeach()
  rc_add_rom_test(spctest ${TBQ_SHARED_DIR}/testroms/spc/gilyon/spctest.sfc 600 FLAGS ${RC_TEST_FLAGS})
  rc_add_rom_test(spc_smp ${TBQ_SHARED_DIR}/testroms/spc/blargg/spc_smp.sfc 600 FLAGS ${RC_TEST_FLAGS})
  rc_add_rom_test(spc_timer ${TBQ_SHARED_DIR}/testroms/spc/blargg/spc_timer.sfc 600
                  FLAGS ${RC_TEST_FLAGS})
  rc_add_rom_test(overgen_cpu_ADC ${TBQ_SHARED_DIR}/testroms/cpu/peterlemon/CPUADC.sfc 120
                  LIST ${RC_SRC}/tools/recomp/overgen_lorom32k.txt PARTS 16
                  FLAGS ${RC_TEST_FLAGS})
endif()

if(TBQ_TESTS)
  # The synthetic image and its generated code (opcode sweep and contract
  # programs), for the chunk tests (tests/gen/). Its bank is split over four
  # files as the game's are: as one file, optimised, it was the longest
  # single step of a parallel build (the sweep's eight chunks are windows
  # $8000-$9FFF, two in each file).
  add_executable(rc_synth ${RC_SRC}/tools/recomp/synth_main.cpp)
  target_include_directories(rc_synth PRIVATE ${RC_SRC}/tools/recomp)
  rc_build_tool(rc_synth)
  set(RC_SYNTH_DIR ${CMAKE_BINARY_DIR}/rcsynth)
  file(MAKE_DIRECTORY ${RC_SYNTH_DIR})
  add_custom_command(
    OUTPUT ${RC_SYNTH_DIR}/synth.img ${RC_SYNTH_DIR}/synth.txt
    COMMAND rc_synth ${RC_SYNTH_DIR}/synth.img ${RC_SYNTH_DIR}/synth.txt
    DEPENDS rc_synth
    VERBATIM)
  rc_generate(NAME rc_synth_gen DIR ${RC_SYNTH_DIR} IMAGE ${RC_SYNTH_DIR}/synth.img LISTS ${RC_SYNTH_DIR}/synth.txt
              STRICT BANKS 00 PARTS 4 COMMENT "Generating native code for the synthetic image")
  # The player's compiler flags for generated code (the Release build of
  # rc_generated), with which bench_speed builds the over-generated program.
  string(TOUPPER "${CMAKE_BUILD_TYPE}" rc_bt)
  string(REPLACE ";" " " rc_emu "${TBQ_EMU_FLAGS}")
  set(RC_PLAYER_FLAGS "-std=c++20 ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${rc_bt}} ${rc_emu} -I${RC_SRC}/gen -I${RC_SRC}/src/runtime -I${RC_SRC}/snes")
  # The traced entries of cputest and of CPUADC as native code built like
  # the game's, each once: cputest's for the host's test programs of that
  # image (tests/host/) and for bench_speed, CPUADC's for bench_speed alone
  # (benchmarks are not cross-built), which measures each in a program of its
  # own (tests/bench/native_speed.cpp). Like the game's banks, each bank is
  # split over several files (window w in part w mod N): as one file of
  # 110,000 lines, optimised, CPUADC's alone would hold up a parallel build.
  # rc_traced_native(NAME ROM TRACED FRAMES [NATIVE_ONLY]) makes the object
  # library rc_NAME_native from the trace of rcv_TRACED (FRAMES frames, as
  # that test traces it); NATIVE_ONLY: not in a cross build.
  function(rc_traced_native name rom traced frames)
    cmake_parse_arguments(TN "NATIVE_ONLY" "" "" ${ARGN})
    if(NOT EXISTS ${rom} OR (TN_NATIVE_ONLY AND CMAKE_CROSSCOMPILING))
      return()
    endif()
    rc_trace(${traced} ${rom} ${frames})
    rc_generate(NAME rc_${name}_native DIR ${CMAKE_BINARY_DIR}/native_${name} IMAGE ${rom} STRICT
                LISTS ${RC_TRACE_${traced}} BANKS 00 80 PARTS 8
                COMMENT "Generating the native code of ${name} built like the game's")
  endfunction()
  rc_traced_native(cputest ${TBQ_SHARED_DIR}/testroms/cpu/gilyon/cputest.sfc cputest 600)
  rc_traced_native(cpuadc ${TBQ_SHARED_DIR}/testroms/cpu/peterlemon/CPUADC.sfc cpu_ADC 120 NATIVE_ONLY)
endif()
