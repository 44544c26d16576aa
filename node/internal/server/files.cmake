# Uploads, downloads and the invite page. The parsers and planners have no I/O of their own and
# form an object library, so their unit tests and fuzz targets build without the listener.
add_library(quilban_node_files_core OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/mime_params.cpp
  ${CMAKE_CURRENT_LIST_DIR}/multipart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_serving.cpp
  ${CMAKE_CURRENT_LIST_DIR}/disposition.cpp
  ${CMAKE_CURRENT_LIST_DIR}/invite_page.cpp)
target_link_libraries(quilban_node_files_core PUBLIC quilban_common)
list(APPEND QUILBAN_SERVER_SOURCES
  $<TARGET_OBJECTS:quilban_node_files_core>
  ${CMAKE_CURRENT_LIST_DIR}/file_response.cpp
  ${CMAKE_CURRENT_LIST_DIR}/upload.cpp
  ${CMAKE_CURRENT_LIST_DIR}/messages_handlers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/files_handlers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/invite_handlers.cpp)
