# The Windows-only parts of the build: the resources (icon, manifest, the
# Host and Join dialogs), the GUI subsystem of the program, and the system
# libraries of the Win32 shell. The functions do nothing on other systems.

set(TBQ_RES_DIR ${CMAKE_SOURCE_DIR}/res)
set(TBQ_RES ${TBQ_RES_DIR}/tbq.rc)
if(WIN32)
  set_source_files_properties(${TBQ_RES} PROPERTIES
    OBJECT_DEPENDS "${TBQ_RES_DIR}/tbq.ico;${TBQ_RES_DIR}/tbq.manifest;${TBQ_RES_DIR}/resource.h")
endif()

# Adds the resources to an executable (a static library cannot bring them),
# with the resource identifiers and the shell's system libraries.
function(tbq_add_resources target)
  if(NOT WIN32)
    return()
  endif()
  target_sources(${target} PRIVATE ${TBQ_RES})
  target_include_directories(${target} PRIVATE ${TBQ_RES_DIR})
  target_link_libraries(${target} comctl32 comdlg32 user32 gdi32)
endfunction()

# A target built with the shell (src/host/shell.cpp) gets the resource
# identifiers and the shell's system libraries; a program among them gets the
# resources and starts as a GUI program (no console window of its own).
function(tbq_win_shell target)
  if(NOT WIN32)
    return()
  endif()
  target_include_directories(${target} PUBLIC ${TBQ_RES_DIR})
  target_link_libraries(${target} PUBLIC comctl32 comdlg32 user32 gdi32)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_sources(${target} PRIVATE ${TBQ_RES})
    target_include_directories(${target} PRIVATE ${TBQ_RES_DIR})
    set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE ON)
  endif()
endfunction()
