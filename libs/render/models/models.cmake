# Embeds the committed key model files into the render library.
set(key_model_files white-none white-left white-right white-both black)
list(TRANSFORM key_model_files PREPEND ${CMAKE_CURRENT_LIST_DIR}/ )
list(TRANSFORM key_model_files APPEND .glb)
set(key_model_source ${CMAKE_CURRENT_BINARY_DIR}/key_model_data.cpp)
add_custom_command(
  OUTPUT ${key_model_source}
  COMMAND ${CMAKE_COMMAND} -DMODELS=${CMAKE_CURRENT_LIST_DIR} -DOUTPUT=${key_model_source}
          -P ${CMAKE_CURRENT_LIST_DIR}/embed.cmake
  DEPENDS ${key_model_files} ${CMAKE_CURRENT_LIST_DIR}/embed.cmake
  COMMENT "Embedding the key models")
target_sources(render PRIVATE ${key_model_source})
