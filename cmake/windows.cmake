# The Windows-only parts of the build: the resources (icon, manifest, the
# Host and Join dialogs), the GUI subsystem of the program, and the system
# libraries of the Win32 shell. Included at the end of the top-level list,
# when every target exists.
if(NOT WIN32)
  return()
endif()

set(TBQ_RES_DIR ${CMAKE_SOURCE_DIR}/res)
set(TBQ_RES ${TBQ_RES_DIR}/tbq.rc)
set_source_files_properties(${TBQ_RES} PROPERTIES
  OBJECT_DEPENDS "${TBQ_RES_DIR}/tbq.ico;${TBQ_RES_DIR}/tbq.manifest;${TBQ_RES_DIR}/resource.h")

# Adds the resources to an executable.
function(tbq_add_resources target)
  target_sources(${target} PRIVATE ${TBQ_RES})
  target_include_directories(${target} PRIVATE ${TBQ_RES_DIR})
endfunction()

# Every target built with the shell (src/host/mpmenu.cpp) gets the resource
# identifiers and the shell's system libraries; the programs among them get
# the resources and start as GUI programs (no console window of their own).
if(EXISTS ${CMAKE_SOURCE_DIR}/src/CMakeLists.txt)
  get_property(_tbq_src_targets DIRECTORY ${CMAKE_SOURCE_DIR}/src PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS _tbq_src_targets)
    get_target_property(_srcs ${t} SOURCES)
    if(NOT "${_srcs}" MATCHES "mpmenu\\.cpp")
      continue()
    endif()
    target_include_directories(${t} PUBLIC ${TBQ_RES_DIR})
    target_link_libraries(${t} PUBLIC comctl32 comdlg32 user32 gdi32)
    get_target_property(_type ${t} TYPE)
    if(_type STREQUAL "EXECUTABLE")
      tbq_add_resources(${t})
      set_target_properties(${t} PROPERTIES WIN32_EXECUTABLE ON)
    endif()
  endforeach()
endif()

# The tests of the resources and of the shell's dialogs carry the resources
# too (a static library cannot bring them).
if(TBQ_TESTS)
  get_property(_tbq_test_targets DIRECTORY ${CMAKE_SOURCE_DIR}/tests PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS _tbq_test_targets)
    if(t MATCHES "^test_(win|host)")
      tbq_add_resources(${t})
      target_link_libraries(${t} comctl32 comdlg32 user32 gdi32)
    endif()
  endforeach()
endif()
