# Online co-op: the lockstep link, host discovery and the portable socket
# layer under them, as one static library. The program links `tbqnet`; the
# tests named test_net*, test_lan* and bench_net* are linked with it here.
add_library(tbqnet STATIC
  ${CMAKE_SOURCE_DIR}/src/net/netplay.cpp
  ${CMAKE_SOURCE_DIR}/src/net/lan.cpp
  ${CMAKE_SOURCE_DIR}/src/net/netsys.cpp)
target_include_directories(tbqnet PUBLIC ${CMAKE_SOURCE_DIR}/src/net)
target_link_libraries(tbqnet PUBLIC snes)
if(WIN32)
  target_link_libraries(tbqnet PUBLIC ws2_32 iphlpapi)
endif()

if(TBQ_TESTS)
  get_property(_tbqnet_tests DIRECTORY ${CMAKE_SOURCE_DIR}/tests PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS _tbqnet_tests)
    if(t MATCHES "^(test_net|test_lan|bench_net)")
      target_link_libraries(${t} tbqnet)
    endif()
  endforeach()
endif()
