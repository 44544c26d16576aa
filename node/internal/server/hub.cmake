# Real-time hub: the set of open WebSockets, event fan-out, and the sockets themselves (with the
# TLS stream they and the listener share). An object
# library of its own, so that its tests build beside a listener that is still changing.
add_library(quilban_node_hub_core OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/hub.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ws.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ws_handshake.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tls_stream.cpp)
target_link_libraries(quilban_node_hub_core PUBLIC quilban_common quilban_node_deps quilban_node_model quilban_node_id)
list(APPEND QUILBAN_SERVER_SOURCES $<TARGET_OBJECTS:quilban_node_hub_core>)
