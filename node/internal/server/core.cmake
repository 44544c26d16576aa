# Listener (TLS, HTTP/1.1, HTTP/2), request/response model, router, JSON answers and the API.
list(APPEND QUILBAN_SERVER_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/http.cpp
  ${CMAKE_CURRENT_LIST_DIR}/router.cpp
  ${CMAKE_CURRENT_LIST_DIR}/respond.cpp
  ${CMAKE_CURRENT_LIST_DIR}/limits.cpp
  ${CMAKE_CURRENT_LIST_DIR}/listener.cpp
  ${CMAKE_CURRENT_LIST_DIR}/answer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_limiter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http1.cpp
  ${CMAKE_CURRENT_LIST_DIR}/h1_request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/h2_stream_order.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api.cpp
)
