# Online co-op: the lockstep link, host discovery and the portable socket
# layer under them, as one static library, which the program and the online
# tests (tests/net/) link.
add_library(tbqnet STATIC
  ${CMAKE_SOURCE_DIR}/src/net/netplay.cpp
  ${CMAKE_SOURCE_DIR}/src/net/net_link.cpp
  ${CMAKE_SOURCE_DIR}/src/net/net_status.cpp
  ${CMAKE_SOURCE_DIR}/src/net/net_frame.cpp
  ${CMAKE_SOURCE_DIR}/src/net/net_account.cpp
  ${CMAKE_SOURCE_DIR}/src/net/net_pace.cpp
  ${CMAKE_SOURCE_DIR}/src/net/net_host.cpp
  ${CMAKE_SOURCE_DIR}/src/net/net_gate.cpp
  ${CMAKE_SOURCE_DIR}/src/net/net_cool.cpp
  ${CMAKE_SOURCE_DIR}/src/net/net_hold.cpp
  ${CMAKE_SOURCE_DIR}/src/net/net_transfer.cpp
  ${CMAKE_SOURCE_DIR}/src/net/net_transfer_judge.cpp
  ${CMAKE_SOURCE_DIR}/src/net/net_partner.cpp
  ${CMAKE_SOURCE_DIR}/src/net/net_log.cpp
  ${CMAKE_SOURCE_DIR}/src/net/net_join.cpp
  ${CMAKE_SOURCE_DIR}/src/net/net_turns.cpp
  ${CMAKE_SOURCE_DIR}/src/net/net_crowd.cpp
  ${CMAKE_SOURCE_DIR}/src/net/lan.cpp
  ${CMAKE_SOURCE_DIR}/src/net/lan_search.cpp
  ${CMAKE_SOURCE_DIR}/src/net/netsys.cpp)
target_include_directories(tbqnet PUBLIC ${CMAKE_SOURCE_DIR}/src/net)
target_link_libraries(tbqnet PUBLIC snes)
if(WIN32)
  target_link_libraries(tbqnet PUBLIC ws2_32 iphlpapi advapi32)
endif()
