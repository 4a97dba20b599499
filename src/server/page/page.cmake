# The settings page, compiled into orvane_server: the CSS framework's npm package (pinned in
# package-lock.json) generates the styles the page uses, then embed_page.cmake inlines styles and
# scripts into index.html and writes the bytes as a C++ source.
find_program(ORVANE_NODE node REQUIRED)
set(ORVANE_PAGE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(_page_gen ${CMAKE_CURRENT_BINARY_DIR}/page)
set(_page_inputs ${ORVANE_PAGE_DIR}/index.html ${ORVANE_PAGE_DIR}/page.js ${ORVANE_PAGE_DIR}/strings.js
                 ${ORVANE_PAGE_DIR}/style.css ${ORVANE_PAGE_DIR}/tailwind.config.js)
list(APPEND _page_inputs ${ORVANE_PAGE_DIR}/search.js ${ORVANE_PAGE_DIR}/mcp_tab.js
     ${ORVANE_PAGE_DIR}/settings_tab.js ${ORVANE_PAGE_DIR}/explorer.js ${ORVANE_PAGE_DIR}/graph.js)
add_custom_command(
  OUTPUT ${_page_gen}/page.css
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_page_gen}
  COMMAND ${ORVANE_NODE} ${CMAKE_SOURCE_DIR}/node_modules/tailwindcss/lib/cli.js
          -c ${ORVANE_PAGE_DIR}/tailwind.config.js -i ${ORVANE_PAGE_DIR}/style.css -o ${_page_gen}/page.css --minify
  DEPENDS ${_page_inputs} ${CMAKE_SOURCE_DIR}/package-lock.json
  COMMENT "Generating the settings page styles"
  VERBATIM)
add_custom_command(
  OUTPUT ${_page_gen}/settings_page_html.cc
  COMMAND ${CMAKE_COMMAND} -DPAGE_DIR=${ORVANE_PAGE_DIR} -DCSS=${_page_gen}/page.css
          -DOUT=${_page_gen}/settings_page_html.cc -P ${ORVANE_PAGE_DIR}/embed_page.cmake
  DEPENDS ${_page_inputs} ${_page_gen}/page.css ${ORVANE_PAGE_DIR}/embed_page.cmake
  COMMENT "Embedding the settings page"
  VERBATIM)
target_sources(orvane_server PRIVATE ${_page_gen}/settings_page_html.cc)
