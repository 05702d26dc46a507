# Builds the page with Vite and compiles its files into a library.
set(QUILLMAR_WEB_DIR ${CMAKE_SOURCE_DIR}/web)
set(QUILLMAR_PAGE_DIR ${CMAKE_BINARY_DIR}/page)

add_executable(embed_page ${CMAKE_SOURCE_DIR}/tools/embed_page.cpp)
target_link_libraries(embed_page PRIVATE PkgConfig::BROTLI)
set_target_properties(embed_page PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

function(quillmar_page_library target)
  if(NOT EXISTS ${QUILLMAR_WEB_DIR}/node_modules)
    message(FATAL_ERROR "web/node_modules is missing: run scripts/setup first")
  endif()
  find_program(NPM npm REQUIRED)
  file(GLOB_RECURSE web_sources CONFIGURE_DEPENDS ${QUILLMAR_WEB_DIR}/src/*)
  set(web_inputs ${web_sources} ${QUILLMAR_WEB_DIR}/index.html ${QUILLMAR_WEB_DIR}/package.json
      ${QUILLMAR_WEB_DIR}/package-lock.json ${QUILLMAR_WEB_DIR}/vite.config.ts ${QUILLMAR_WEB_DIR}/tsconfig.json)
  set(generated ${CMAKE_BINARY_DIR}/generated/page_files.cpp)
  add_custom_command(
    OUTPUT ${generated}
    COMMAND ${NPM} run --silent build -- --outDir ${QUILLMAR_PAGE_DIR} --emptyOutDir
    COMMAND embed_page ${QUILLMAR_PAGE_DIR} ${generated}
    WORKING_DIRECTORY ${QUILLMAR_WEB_DIR}
    DEPENDS ${web_inputs} embed_page
    COMMENT "Building and embedding the page"
    VERBATIM)
  add_library(${target} STATIC ${generated} ${CMAKE_SOURCE_DIR}/src/page_assets/page_assets.cpp)
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PRIVATE PkgConfig::BROTLI)
endfunction()
