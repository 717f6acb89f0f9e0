# Turns every regular file under HTDOCS into the embedded asset table.
# Writes OUT_DATA (assembler: the bytes via .incbin, each followed by a NUL)
# and OUT_TABLE (C++: the embedded_files records). Sizes come from the files.

# A tree without one of the bundle's files would still build, and the page
# would fail only in the browser: refuse it here, naming what is missing.
include(${CMAKE_CURRENT_LIST_DIR}/bundle_files.cmake)
kelp_missing_bundle_files(${HTDOCS} missing_files)
if(missing_files)
  list(JOIN missing_files "\n  " missing_text)
  message(FATAL_ERROR "htdocs/ lacks files that the page loads:\n  ${missing_text}\n"
          "The published libraries come from npm: run tools/install.sh "
          "(npm ci, then tools/stage_libs.sh) and build again.")
endif()

function(content_type path out)
  string(REGEX MATCH "[^.]*$" ext "${path}")
  set(types html=text/html css=text/css js=application/javascript
      png=image/png jpg=image/jpeg ico=image/vnd.microsoft.icon
      svg=image/svg+xml eot=application/octet-stream
      ttf=application/x-font-ttf woff=application/font-woff
      woff2=application/font-woff2)
  set(result text/plain)
  foreach(pair ${types})
    string(REPLACE "=" ";" kv "${pair}")
    list(GET kv 0 k)
    list(GET kv 1 v)
    if(ext STREQUAL k)
      set(result ${v})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# js/, assets/, css/, fonts/ in that order, then any other directory, then the
# top-level files; inside each group ascending byte order.
file(GLOB_RECURSE all RELATIVE ${HTDOCS} ${HTDOCS}/*)
list(SORT all)
set(ordered "")
foreach(dir js assets css fonts)
  foreach(f ${all})
    if(f MATCHES "^${dir}/")
      list(APPEND ordered ${f})
    endif()
  endforeach()
endforeach()
foreach(f ${all})
  if(f MATCHES "/" AND NOT f MATCHES "^(js|assets|css|fonts)/")
    list(APPEND ordered ${f})
  endif()
endforeach()
foreach(f ${all})
  if(NOT f MATCHES "/")
    list(APPEND ordered ${f})
  endif()
endforeach()

set(asm "\t.section .rodata\n")
set(decls "")
set(records "")
set(i 0)
foreach(f ${ordered})
  file(SIZE ${HTDOCS}/${f} size)
  content_type(${f} type)
  string(APPEND asm "\t.global kelp_asset_${i}\n\t.balign 16\nkelp_asset_${i}:\n\t.incbin \"${HTDOCS}/${f}\"\n\t.byte 0\n")
  string(APPEND decls "extern \"C\" const unsigned char kelp_asset_${i}[];\n")
  string(APPEND records "  {\"/${f}\", kelp_asset_${i}, \"${type}\", ${size}u},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND asm "\t.section .note.GNU-stack,\"\",%progbits\n")

set(table "// Generated from htdocs/ at build time; do not edit.\n#include \"embedded_files.h\"\n\n${decls}\nconst struct embedded_file embedded_files[] = {\n${records}  {nullptr, nullptr, nullptr, 0},\n};\n")

# Rewrite only on change so that an unchanged tree compiles nothing again.
foreach(pair "OUT_DATA;asm" "OUT_TABLE;table")
  list(GET pair 0 file_var)
  list(GET pair 1 text_var)
  set(old "")
  if(EXISTS ${${file_var}})
    file(READ ${${file_var}} old)
  endif()
  if(NOT old STREQUAL "${${text_var}}")
    file(WRITE ${${file_var}} "${${text_var}}")
  endif()
endforeach()
