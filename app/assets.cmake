# The built-in page's asset tables. asset_gen (a program of this build) compresses the files under fallback/
# with Brotli at quality 11 into one C++ source per table; it runs again whenever a file or the generator
# changes. Each program gets a table of its own, because the page's document carries the program's site host.
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)

# The page's 22 files, in table order: the page's own files first, then the design layer.
set(CORVELLE_FALLBACK_FILES
  index.html fallback.js fallback.css design/styles.css
  design/tokens/base.css design/tokens/colors.css design/tokens/elevation.css design/tokens/focus.css
  design/tokens/fonts.css design/tokens/motion.css design/tokens/radius.css design/tokens/spacing.css
  design/tokens/typography.css
  design/tokens/fonts/marl_slate.woff2 design/tokens/fonts/marl_slate_bold.woff2
  design/tokens/fonts/gabarito.woff2 design/tokens/fonts/instrument_sans.woff2
  design/tokens/fonts/ibm_plex_mono.woff2
  design/tokens/fonts/LICENCE-MarlSlate.txt design/tokens/fonts/OFL-Gabarito.txt
  design/tokens/fonts/OFL-IBMPlexMono.txt design/tokens/fonts/OFL-InstrumentSans.txt)
set(CORVELLE_FALLBACK_DIR ${CMAKE_CURRENT_SOURCE_DIR}/fallback)

add_executable(asset_gen ${CMAKE_CURRENT_SOURCE_DIR}/tools/asset_gen.cpp)
target_include_directories(asset_gen PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(asset_gen PRIVATE PkgConfig::BROTLIENC OpenSSL::Crypto)

# Every table lives in this one library; a program's settings point at its own table, and the linker keeps only
# the tables some program or test refers to.
add_library(asset_tables STATIC)
target_include_directories(asset_tables PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)

# corvelle_asset_table(<name> <site origin>): the table `corvelle::assets::table_<name>` ("-" becomes "_").
function(corvelle_asset_table name site_origin)
  string(MAKE_C_IDENTIFIER "table_${name}" table)
  string(REGEX REPLACE "^[A-Za-z][A-Za-z0-9+.-]*://([^/:?#]+).*$" "\\1" host "${site_origin}")
  set(files)
  foreach(f IN LISTS CORVELLE_FALLBACK_FILES)
    list(APPEND files ${CORVELLE_FALLBACK_DIR}/${f})
  endforeach()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/assets/${table}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/assets
    COMMAND asset_gen ${CORVELLE_FALLBACK_DIR} ${host} ${table} ${out} ${CORVELLE_FALLBACK_FILES}
    DEPENDS asset_gen ${files}
    COMMENT "Asset table ${table} for ${host}"
    VERBATIM)
  target_sources(asset_tables PRIVATE ${out})
endfunction()

# The table of the build's own site; the application's tests serve it.
corvelle_asset_table(default ${CORVELLE_SITE_ORIGIN})
