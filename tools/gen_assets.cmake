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
      woff2=application/font-woff2 webmanifest=application/manifest+json)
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

# Beside the records, OUT_TABLE gets embedded_extras: per file a strong
# ETag and, for the text formats, a gzip copy made here (next to OUT_DATA)
# when it is smaller. Pictures and WOFF fonts are compressed already.
set(GZIP_EXTENSIONS html css js svg ttf eot webmanifest)
find_program(GZIP_PROGRAM gzip)
if(NOT GZIP_PROGRAM)
  message(FATAL_ERROR "gzip is needed to embed the compressed copies")
endif()
get_filename_component(gen_dir ${OUT_DATA} DIRECTORY)
set(gzip_dir ${gen_dir}/gzip)
file(REMOVE_RECURSE ${gzip_dir}) # no copy of a file that has gone

# A strong validator computed from the bytes themselves, quotes included.
function(etag_of file out)
  file(SHA256 ${file} digest)
  string(SUBSTRING ${digest} 0 20 short)
  set(${out} "\\\"${short}\\\"" PARENT_SCOPE)
endfunction()

# Makes `gz` from `src` with gzip -9 -n (no name or time stamp, so the same
# bytes always give the same copy). Sets `out` to TRUE when the copy is
# smaller than the original and so worth keeping.
function(gzip_copy src gz out)
  get_filename_component(dir ${gz} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  execute_process(COMMAND ${GZIP_PROGRAM} -9 -n -c ${src}
                  OUTPUT_FILE ${gz} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${src}")
  endif()
  file(SIZE ${src} raw_size)
  file(SIZE ${gz} gz_size)
  if(gz_size LESS raw_size)
    set(${out} TRUE PARENT_SCOPE)
  else()
    file(REMOVE ${gz})
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

set(asm "\t.section .rodata\n")
set(decls "")
set(records "")
set(extras "")
set(i 0)
foreach(f ${ordered})
  file(SIZE ${HTDOCS}/${f} size)
  content_type(${f} type)
  etag_of(${HTDOCS}/${f} etag)
  string(APPEND asm "\t.global kelp_asset_${i}\n\t.balign 16\nkelp_asset_${i}:\n\t.incbin \"${HTDOCS}/${f}\"\n\t.byte 0\n")
  string(APPEND decls "extern \"C\" const unsigned char kelp_asset_${i}[];\n")
  string(APPEND records "  {\"/${f}\", kelp_asset_${i}, \"${type}\", ${size}u},\n")

  string(REGEX MATCH "[^.]*$" ext "${f}")
  list(FIND GZIP_EXTENSIONS "${ext}" text_index)
  set(kept FALSE)
  if(text_index GREATER -1)
    gzip_copy(${HTDOCS}/${f} ${gzip_dir}/${f}.gz kept)
  endif()
  if(kept)
    file(SIZE ${gzip_dir}/${f}.gz gz_size)
    etag_of(${gzip_dir}/${f}.gz gz_etag)
    # The tag in the comment changes whenever the copy does, so the
    # assembler runs again even when only the gzip program changed.
    string(APPEND asm "\t.global kelp_gzip_${i}\n\t.balign 16\nkelp_gzip_${i}: /* ${gz_etag} */\n\t.incbin \"${gzip_dir}/${f}.gz\"\n")
    string(APPEND decls "extern \"C\" const unsigned char kelp_gzip_${i}[];\n")
    string(APPEND extras "  {\"${etag}\", kelp_gzip_${i}, ${gz_size}u, \"${gz_etag}\"},\n")
  else()
    string(APPEND extras "  {\"${etag}\", nullptr, 0, nullptr},\n")
  endif()
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND asm "\t.section .note.GNU-stack,\"\",%progbits\n")

set(table "// Generated from htdocs/ at build time; do not edit.\n#include \"embedded_files.h\"\n\n${decls}\nconst struct embedded_file embedded_files[] = {\n${records}  {nullptr, nullptr, nullptr, 0},\n};\n\nconst struct embedded_extra embedded_extras[] = {\n${extras}  {nullptr, nullptr, 0, nullptr},\n};\n")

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
